#include "core/net/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/sync.h"
#include "core/net/http_router.h"
#include "testing/raw_client.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::net {
namespace {

using namespace std::chrono_literals;
using kestiva::testing::RawClient;
using kestiva::testing::ReadAnswer;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Fetched Fetch(const std::string& url, const std::string& method = "GET",
              const std::optional<std::string>& body = std::nullopt, const std::string& ca_file = "") {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);  // bound for answers that must come
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  f.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(c);
  return f;
}

std::unique_ptr<HttpServer> MustStart(HttpServerOptions opts, Handler h) {
  auto s = HttpServer::Start(std::move(opts), std::move(h));
  if (!s) ADD_FAILURE() << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

std::string Url(const HttpServer& s, const std::string& path) {
  return (s.tls() ? "https://" : "http://") + s.address() + path;
}


TEST(HttpServerTest, ServesRoutesKeepAliveAndLargeAnswers) {
  Router router;
  router.Handle("GET /hello/{name}", [](ServerRequest& r, ResponseWriter& w) {
    (void)w.Write("hello " + r.PathValue("name") + " q=" + r.query.Get("q") + "\n");
  });
  router.Handle("POST /echo", [](ServerRequest& r, ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/octet-stream");
    (void)w.Write(r.body);
  });
  // Many small writes past the writer's buffer: the answer turns into a
  // chunked stream and must still arrive intact.
  router.Handle("GET /big", [](ServerRequest&, ResponseWriter& w) {
    for (int i = 0; i < 4000; ++i) (void)w.Write(std::string(63, static_cast<char>('a' + i % 26)) + "\n");
  });
  router.Handle("GET /throw", [](ServerRequest&, ResponseWriter&) { throw std::runtime_error("handler bug"); });
  auto server = MustStart({}, router.AsHandler());
  ASSERT_TRUE(server);

  Fetched f = Fetch(Url(*server, "/hello/ann?q=a%20b"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "hello ann q=a b\n");
  EXPECT_EQ(Fetch(Url(*server, "/hello/ann"), "POST").status, 405);
  EXPECT_EQ(Fetch(Url(*server, "/nowhere")).status, 404);

  std::string payload(300 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  f = Fetch(Url(*server, "/echo"), "POST", payload);
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(f.body == payload) << "echoed " << f.body.size() << " bytes";

  f = Fetch(Url(*server, "/big"));
  EXPECT_EQ(f.status, 200);
  ASSERT_EQ(f.body.size(), 4000u * 64);
  EXPECT_EQ(f.body.substr(64 * 3999, 64), std::string(63, 'a' + 3999 % 26) + "\n");

  // An exception answers 500 and the server keeps serving.
  f = Fetch(Url(*server, "/throw"));
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.body, "Internal Server Error\n");
  EXPECT_EQ(Fetch(Url(*server, "/hello/bob")).body, "hello bob q=\n");

  // Two pipelined requests on one connection are answered in order.
  RawClient c(server->port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Write("GET /hello/one HTTP/1.1\r\nHost: x\r\n\r\nGET /hello/two HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"hello one q=\n", "hello two q=\n"}) {
    auto a = ReadAnswer(c);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->body, want);
  }
}

// Requests sent one at a time on a kept-alive connection, each as soon as
// the previous answer has arrived, are answered each with its own response:
// the next request may reach the server before its handler has finished.
TEST(HttpServerTest, BackToBackRequestsOnOneConnectionGetTheirOwnAnswers) {
  auto server = MustStart({}, [](ServerRequest& r, ResponseWriter& w) { (void)w.Write(r.path.substr(3) + "\n"); });
  ASSERT_TRUE(server);
  RawClient c(server->port());
  ASSERT_TRUE(c.connected());
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(c.Write("GET /x/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = ReadAnswer(c);
    ASSERT_TRUE(a) << "request " << i;
    ASSERT_EQ(a->body, std::to_string(i) + "\n") << "request " << i;
  }
}

TEST(HttpServerTest, LimitsRefuseBeforeTheHandlerRuns) {
  std::atomic<int> calls{0};
  Router router;
  auto count = [&](ServerRequest& r, ResponseWriter& w) {
    ++calls;
    (void)w.Write(std::to_string(r.body.size()));
  };
  router.Handle("POST /small", count);
  router.Handle("POST /upload", count, {.max_body_bytes = 4 << 20});
  HttpServerOptions opts;
  opts.max_body_bytes = 1024;
  opts.max_header_bytes = 4096;
  opts.body_limit = [router](const ServerRequest& head) { return router.BodyLimit(head, 1024); };
  auto server = MustStart(opts, router.AsHandler());
  ASSERT_TRUE(server);

  struct Case {
    std::string name, request;
    std::string status_line, body;
  };
  std::vector<Case> cases = {
      {"declared length over the limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "request body too large\n"},
      {"chunked body crossing the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
           "\r\n10\r\n" + std::string(16, 'y') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "request body too large\n"},
      {"head over the limit", "GET /small HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    client.Write(c.request);
    auto a = ReadAnswer(client);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status_line, c.status_line);
    EXPECT_EQ(a->body, c.body);
  }
  EXPECT_EQ(calls.load(), 0);

  // Within limits, including a route whose own limit is larger (curl sends
  // "Expect: 100-continue" for this size).
  Fetched f = Fetch(Url(*server, "/small"), "POST", std::string(1024, 'z'));
  EXPECT_EQ(f.body, "1024");
  f = Fetch(Url(*server, "/upload"), "POST", std::string(3 << 20, 'z'));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, std::to_string(3 << 20));
  EXPECT_EQ(calls.load(), 2);
}

TEST(HttpServerTest, SlowClientsAreDropped) {
  HttpServerOptions opts;
  opts.header_timeout = 200ms;
  opts.write_timeout = 200ms;
  Signal write_failed;
  Error write_err;
  auto server = MustStart(opts, [&](ServerRequest& r, ResponseWriter& w) {
    if (r.path != "/flood") {
      (void)w.Write("ok");
      return;
    }
    // Far more than socket buffers hold, to a client that reads nothing.
    std::string chunk(1 << 20, 'f');
    for (int i = 0; i < 1024; ++i) {
      if ((write_err = w.Write(chunk))) break;
    }
    write_failed.Notify();
  });
  ASSERT_TRUE(server);
  {
    RawClient c(server->port());
    ASSERT_TRUE(c.Write("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(write_failed.WaitFor(30s)) << "a writer blocked on a client that does not read";
    EXPECT_TRUE(Is(write_err, kErrClosed)) << write_err.Message();
  }
  for (std::string sent : {"", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "}) {
    SCOPED_TRACE("sent: " + sent);
    RawClient c(server->port(), 10s);  // far above the timeout: the drop must come first
    ASSERT_TRUE(c.connected());
    if (!sent.empty()) {
      ASSERT_TRUE(c.Write(sent));
    }
    EXPECT_FALSE(c.ReadLine());
    EXPECT_TRUE(c.eof()) << "no drop within the read bound";
  }
}

// An upload from 127.0.0.2 (another client address than the tests' own
// requests) that dribbles a chunked body, one byte per chunk, until the
// server drops it or the test ends.
class SlowUpload {
 public:
  explicit SlowUpload(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "connect from 127.0.0.2: " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { Dribble(); });
  }
  ~SlowUpload() {
    stop_.Notify();
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // Waits (bounded) for the server to drop the connection.
  bool WaitDropped() { return dropped_.WaitFor(30s); }
  bool dropped() const { return is_dropped_.load(); }

 private:
  void Dribble() {
    std::string out = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Bounded: a server that never drops it fails the waits above instead.
    for (int i = 0; i < 600; ++i) {
      char b;
      bool gone = send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()) ||
                  recv(fd_, &b, 1, MSG_DONTWAIT) == 0;
      if (gone) {
        is_dropped_ = true;
        dropped_.Notify();
        return;
      }
      out = "1\r\nx\r\n";
      if (stop_.WaitFor(50ms)) return;
    }
  }

  int fd_ = -1;
  std::thread thread_;
  Signal stop_, dropped_;
  std::atomic<bool> is_dropped_{false};
};

// Slow request bodies from one address cannot keep another client's
// request from being answered: connections past the per-client limit are
// closed at once, and a body that stalls or trickles is cut.
TEST(HttpServerTest, SlowBodiesDoNotCrowdOutOtherClients) {
  struct Case {
    const char* name;
    size_t max_connections, per_client;
    Duration body_timeout;
    int uploads;
    int kept;  // uploads the server keeps (the first ones)
    bool cap_loopback = true;
    std::vector<std::string> uncapped = {};
  } cases[] = {
      // Body checks off: only the per-client limit helps.
      {"per-client limit", 8, 3, Duration::zero(), 10, 3},
      // Every slot taken by trickling bodies: the rate check frees them.
      {"body rate", 4, 0, 300ms, 4, 0},
      // Loopback left out of the per-client limit: all are kept.
      {"loopback uncapped", 16, 3, Duration::zero(), 10, 10, false},
      // A front's own address is left out of the limit, and only that one.
      {"the front's address uncapped", 16, 3, Duration::zero(), 10, 10, true, {"127.0.0.2"}},
      {"another address's front", 16, 3, Duration::zero(), 10, 3, true, {"127.0.0.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions opts;
    opts.max_connections = c.max_connections;
    opts.max_connections_per_client = c.per_client;
    opts.cap_loopback = c.cap_loopback;
    opts.uncapped_clients = c.uncapped;
    opts.body_timeout = c.body_timeout;
    opts.min_body_rate = 1024;
    auto server = MustStart(opts, [](ServerRequest&, ResponseWriter& w) { (void)w.Write("ok"); });
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<SlowUpload>> uploads;
    for (int i = 0; i < c.uploads; ++i) uploads.push_back(std::make_unique<SlowUpload>(server->port()));

    Fetched f = Fetch(Url(*server, "/"));
    EXPECT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "ok");
    for (int i = c.kept; i < c.uploads; ++i) EXPECT_TRUE(uploads[i]->WaitDropped()) << "upload " << i;
    for (int i = 0; i < c.kept; ++i) EXPECT_FALSE(uploads[i]->dropped()) << "upload " << i;
  }
}

// Writes "data: <n>" events as the test asks, then waits for its context.
struct EventSource {
  Channel<int> next{16};
  Signal ended;
  std::atomic<bool> cancelled{false};

  Handler Handle() {
    return [this](ServerRequest& r, ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/event-stream");
      w.SetHeader("Cache-Control", "no-cache");
      if (w.Write(": connected\n\n") || w.Flush()) return;
      while (auto n = next.Recv(r.ctx)) {
        if (w.Write("data: " + std::to_string(*n) + "\n\n") || w.Flush()) break;
      }
      cancelled = r.ctx.Done();
      ended.Notify();
    };
  }
};

std::vector<std::string> ReadEvents(RawClient& c, size_t n) {
  std::vector<std::string> events;
  while (events.size() < n) {
    auto line = c.ReadLine();
    if (!line) break;
    if (line->rfind("data: ", 0) == 0) events.push_back(*line);
  }
  return events;
}

TEST(HttpServerTest, EventStreamDeliversInOrderAndEndsWhenClientLeaves) {
  EventSource src;
  auto server = MustStart({}, src.Handle());
  ASSERT_TRUE(server);
  auto c = std::make_unique<RawClient>(server->port());
  ASSERT_TRUE(c->Write("GET /notify HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Each event is read before the next is produced: nothing waits in a buffer.
  for (int i = 1; i <= 3; ++i) {
    src.next.Send(i);
    EXPECT_EQ(ReadEvents(*c, 1), std::vector<std::string>{"data: " + std::to_string(i)});
  }
  c.reset();  // the client goes away while the handler waits for news
  EXPECT_TRUE(src.ended.WaitFor(10s));
  EXPECT_TRUE(src.cancelled);
  // The handler ending did not take the server with it.
  EXPECT_TRUE(RawClient(server->port()).connected());
}

TEST(HttpServerTest, StopDrainsRequestsRefusesNewOnesAndEndsStreams) {
  Signal entered, release;
  EventSource src;
  Router router;
  router.Handle("GET /slow", [&](ServerRequest&, ResponseWriter& w) {
    entered.Notify();
    release.WaitFor(30s);
    (void)w.Write("finished\n");
  });
  router.Handle("GET /notify", src.Handle());
  auto server = MustStart({}, router.AsHandler());
  ASSERT_TRUE(server);

  RawClient stream(server->port());
  ASSERT_TRUE(stream.Write("GET /notify HTTP/1.1\r\nHost: x\r\n\r\n"));
  src.next.Send(1);
  ASSERT_EQ(ReadEvents(stream, 1).size(), 1u);
  auto idle = std::make_unique<RawClient>(server->port());
  ASSERT_TRUE(idle->Write("GET /slow HTTP/1.0\r\n\r\n"));  // served before the stop, keep-alive off
  ASSERT_TRUE(entered.WaitFor(10s));

  RawClient keepalive(server->port());  // connected, no request yet
  ASSERT_TRUE(keepalive.connected());
  server->BeginStop();
  EXPECT_FALSE(RawClient(server->port()).connected()) << "listener still open";
  EXPECT_TRUE(src.ended.WaitFor(10s)) << "stream not ended by the stop";
  EXPECT_TRUE(src.cancelled);
  EXPECT_FALSE(keepalive.ReadLine());
  EXPECT_TRUE(keepalive.eof()) << "idle connection not closed";

  Error stopped;
  std::thread stopper([&] { stopped = server->Stop(60s); });
  release.Notify();
  auto a = ReadAnswer(*idle);
  idle.reset();  // lets the server finish closing that connection
  stopper.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->body, "finished\n");
  EXPECT_OK(stopped);
}

TEST(HttpServerTest, StopCutsWhatOutlastsTheGracePeriod) {
  Signal entered;
  std::atomic<bool> saw_cancel{false};
  auto server = MustStart({}, [&](ServerRequest& r, ResponseWriter&) {
    entered.Notify();
    saw_cancel = r.ctx.WaitFor(30s);
  });
  ASSERT_TRUE(server);
  RawClient c(server->port());
  ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(10s));
  Error err = server->Stop(0s);
  EXPECT_TRUE(err);
  EXPECT_TRUE(saw_cancel);
}

TEST(HttpServerTest, ServesTls) {
  kestiva::testing::TempDir dir("http-tls");
  auto cert = kestiva::testing::MakeTestCert(dir.path());
  ASSERT_OK(cert);
  HttpServerOptions opts;
  opts.tls_cert_file = cert->cert_file;
  opts.tls_key_file = cert->key_file;
  auto server = MustStart(opts, [](ServerRequest& r, ResponseWriter& w) {
    (void)w.Write(r.tls ? "secure" : "plain");
  });
  ASSERT_TRUE(server);
  Fetched f = Fetch(Url(*server, "/"), "GET", std::nullopt, cert->ca_file);
  EXPECT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.body, "secure");
  // A client that does not trust the CA gets no answer.
  EXPECT_NE(Fetch(Url(*server, "/")).code, CURLE_OK);

  HttpServerOptions half;
  half.tls_cert_file = cert->cert_file;
  EXPECT_FALSE(HttpServer::Start(half, [](ServerRequest&, ResponseWriter&) {}));
}

// Counts every charge under one cap.
class CapBudget : public BodyBudget {
 public:
  explicit CapBudget(size_t cap) : cap_(cap) {}
  std::unique_ptr<BodyCharge> Open(const ServerRequest& head) override {
    if (head.path == "/free") return nullptr;
    return std::make_unique<Charge>(*this);
  }
  size_t used() {
    std::lock_guard lk(mu_);
    return used_;
  }

 private:
  struct Charge : BodyCharge {
    explicit Charge(CapBudget& b) : b(b) {}
    ~Charge() override {
      std::lock_guard lk(b.mu_);
      b.used_ -= mine;
    }
    bool Fits(size_t n) const override {
      std::lock_guard lk(b.mu_);
      return b.used_ + n <= b.cap_;
    }
    bool Add(size_t n) override {
      std::lock_guard lk(b.mu_);
      if (b.used_ + n > b.cap_) return false;
      b.used_ += n;
      mine += n;
      return true;
    }
    CapBudget& b;
    size_t mine = 0;
  };
  const size_t cap_;
  std::mutex mu_;  // guards used_
  size_t used_ = 0;
};

TEST(HttpServerTest, BodyBudgetChargesWhatABodyTakesUntilTheHandlerReturns) {
  auto budget = std::make_shared<CapBudget>(1000);
  Signal release;
  std::atomic<int> holding{0};
  HttpServerOptions opts;
  opts.body_budget = budget;
  auto server = MustStart(opts, [&](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/hold") {
      holding++;
      release.Wait();
    }
    (void)w.Write("got " + std::to_string(r.body.size()) + "\n");
  });
  ASSERT_TRUE(server);
  // A declared length is charged as it comes: a client that sends a head
  // and then dribbles holds only what it sent.
  RawClient slow(server->port());
  ASSERT_TRUE(slow.Write("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n" + std::string(300, 'a')));
  for (int i = 0; i < 2500 && budget->used() < 300; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(budget->used(), 300u);
  // A head declaring more than is left is refused at once, not after its
  // body was read.
  RawClient late(server->port());
  ASSERT_TRUE(late.Write("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n"));
  auto busy = ReadAnswer(late);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status_line.substr(9, 3), "503");
  EXPECT_EQ(busy->body, "{\"error\":\"busy\"}\n");
  ASSERT_TRUE(slow.Write(std::string(300, 'a')));
  for (int i = 0; i < 2500 && holding.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(holding.load(), 1);
  EXPECT_EQ(budget->used(), 600u);
  // An uncounted route and a body that fits go on meanwhile.
  EXPECT_EQ(Fetch(Url(*server, "/free"), "POST", std::string(900, 'b')).body, "got 900\n");
  EXPECT_EQ(Fetch(Url(*server, "/x"), "POST", std::string(300, 'b')).body, "got 300\n");
  // A chunked body is charged by the room its buffer grows to, so it is
  // refused once that passes what is left, whatever its chunks add up to.
  RawClient chunked(server->port());
  std::string chunks = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) chunks += "64\r\n" + std::string(100, 'c') + "\r\n";
  ASSERT_TRUE(chunked.Write(chunks + "0\r\n\r\n"));
  auto refused = ReadAnswer(chunked);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line.substr(9, 3), "503");
  release.Notify();
  auto answer = ReadAnswer(slow);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "got 600\n");
  for (int i = 0; i < 2500 && budget->used() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(Fetch(Url(*server, "/x"), "POST", std::string(900, 'b')).body, "got 900\n");
  RawClient chunked_fits(server->port());
  ASSERT_TRUE(chunked_fits.Write("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "1f4\r\n" + std::string(500, 'c') + "\r\n0\r\n\r\n"));
  auto fits = ReadAnswer(chunked_fits);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "got 500\n");
}

// Detached streams: the handler returns at once, so idle streams hold no
// worker; writes from any thread reach the client in order; the stream ends
// (and the request's Context with it) when the client leaves, when the owner
// closes it with a proper end of body, and when the server stops.
TEST(HttpServerTest, DetachedStreamsOutliveTheirHandler) {
  struct Held {
    std::shared_ptr<DetachedStream> stream;
    Context ctx;
    std::shared_ptr<Signal> cancelled = std::make_shared<Signal>();
    std::shared_ptr<CancelRegistration> reg;
  };
  std::mutex mu;
  std::map<std::string, Held> held;  // by path
  std::atomic<int> returned{0};
  auto server = MustStart({}, [&](ServerRequest& r, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    Held h;
    h.stream = w.Detach();
    ASSERT_TRUE(h.stream);
    EXPECT_FALSE(w.Detach()) << "a second detach";
    h.ctx = r.ctx;
    h.reg = std::make_shared<CancelRegistration>(r.ctx.OnCancel([c = h.cancelled] { c->Notify(); }));
    ASSERT_TRUE(h.stream->Send(": connected\n\n"));
    std::lock_guard lock(mu);
    held[r.path] = std::move(h);
    returned++;
  });
  ASSERT_TRUE(server);
  auto held_at = [&](size_t i) {
    std::lock_guard lock(mu);
    return held["/s" + std::to_string(i)];
  };
  auto c0 = std::make_unique<RawClient>(server->port());
  RawClient c1(server->port()), c2(server->port());
  int n = 0;
  for (RawClient* c : {c0.get(), &c1, &c2}) {
    ASSERT_TRUE(c->Write("GET /s" + std::to_string(n++) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (RawClient* c : {c0.get(), &c1, &c2}) {
    auto line = c->ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "HTTP/1.1 200 OK");
  }
  for (int i = 0; i < 200 && returned.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(returned.load(), 3);
  for (size_t i = 0; i < 3; ++i) {
    std::thread([s = held_at(i).stream] {
      for (int n = 1; n <= 3; ++n) s->Send("data: " + std::to_string(n) + "\n\n");
    }).join();
  }
  for (RawClient* c : {c0.get(), &c1, &c2}) {
    EXPECT_EQ(ReadEvents(*c, 3), (std::vector<std::string>{"data: 1", "data: 2", "data: 3"}));
  }

  // The client leaves: the Context ends and Send reports the end.
  c0.reset();
  Held h0 = held_at(0);
  EXPECT_TRUE(h0.ctx.WaitFor(10s));
  EXPECT_TRUE(h0.cancelled->WaitFor(10s)) << "the owner's cancel callback did not run";
  for (int i = 0; i < 200 && !h0.stream->closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h0.stream->Send("data: late\n\n"));

  // The owner closes: the chunked body ends properly, then the connection.
  held_at(1).stream->Close();
  bool saw_end = false;
  while (auto line = c1.ReadLine()) saw_end = saw_end || *line == "0";
  EXPECT_TRUE(saw_end);
  EXPECT_TRUE(c1.eof());
  EXPECT_TRUE(held_at(1).ctx.WaitFor(10s));

  // The server stops: the last stream ends, and Stop does not wait for it.
  EXPECT_OK(server->Stop(10s));
  EXPECT_TRUE(held_at(2).ctx.Done());
  EXPECT_FALSE(held_at(2).stream->Send("data: after stop\n\n"));
}

// A client that reads nothing loses its stream once the unsent bytes pass
// the queue limit, instead of growing the server's memory.
TEST(HttpServerTest, DetachedStreamOfAClientThatDoesNotReadIsCut) {
  std::shared_ptr<DetachedStream> stream;
  Signal got;
  auto server = MustStart({}, [&](ServerRequest&, ResponseWriter& w) {
    stream = w.Detach();
    got.Notify();
  });
  ASSERT_TRUE(server);
  RawClient c(server->port());
  ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(got.WaitFor(10s));
  const std::string chunk(64 * 1024, 'x');
  bool cut = false;
  for (int i = 0; i < 4096 && !cut; ++i) cut = !stream->Send(chunk);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(stream->closed());
}

}  // namespace
}  // namespace kestiva::net
