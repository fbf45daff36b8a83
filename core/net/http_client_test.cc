#include "core/net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/net/http_server.h"
#include "core/net/transient.h"
#include "core/netguard/netguard.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::net {
namespace {

using std::chrono::seconds;

class AllowPrivate {
 public:
  explicit AllowPrivate(bool on) : was_(netguard::AllowPrivateForTesting()) { netguard::SetAllowPrivateForTesting(on); }
  ~AllowPrivate() { netguard::SetAllowPrivateForTesting(was_); }

 private:
  bool was_;
};

int ListenLoopback(uint16_t* port, bool nonblocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A listening socket nobody serves: PendingAccepts shows whether anything
// connected to it.
class Listener {
 public:
  Listener() : fd_(ListenLoopback(&port_, true)) {}
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  int PendingAccepts() {
    int n = 0;
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }

 private:
  uint16_t port_ = 0;
  int fd_;
};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

struct Seen {
  std::string head;  // request line and header lines
  std::string body;
  std::string Header(std::string_view name) const {
    std::string lower_head = ToLower(head), key = "\r\n" + ToLower(std::string(name)) + ":";
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size(), end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    return std::string(TrimSpace(v));
  }
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
  static std::string ToLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

// A scripted HTTP/1.1 peer on 127.0.0.1: one connection at a time, one
// request per connection; the script writes the raw answer. A script that
// must stall calls WaitForHangup, which returns when the client goes away
// or the server is destroyed.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, const Seen& req, int n)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)), listen_fd_(ListenLoopback(&port_, false)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      if (client_fd_ >= 0) shutdown(client_fd_, SHUT_RDWR);
    }
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  int requests() const { return requests_.load(); }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  static void WaitForHangup(int fd) {
    char b[256];
    while (recv(fd, b, sizeof b, 0) > 0) {
    }
  }
  // Notified each time a request has been read.
  Signal& got_request() { return got_request_; }

 private:
  void Serve() {
    for (;;) {
      int c = accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lk(mu_);
        if (stopping_) {
          close(c);
          return;
        }
        client_fd_ = c;
      }
      Seen req;
      std::string buf;
      char tmp[4096];
      while (buf.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        close(c);
        continue;
      }
      req.head = buf.substr(0, end + 2);
      req.body = buf.substr(end + 4);
      size_t want = static_cast<size_t>(std::atoll(req.Header("Content-Length").c_str()));
      while (req.body.size() < want) {
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        req.body.append(tmp, static_cast<size_t>(n));
      }
      int n = ++requests_;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(req);
      }
      got_request_.Notify();
      script_(c, req, n);
      shutdown(c, SHUT_WR);
      {
        std::lock_guard lk(mu_);
        client_fd_ = -1;
      }
      close(c);
    }
  }

  Script script_;
  uint16_t port_ = 0;
  int listen_fd_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;  // guards seen_, client_fd_, stopping_
  std::vector<Seen> seen_;
  int client_fd_ = -1;
  bool stopping_ = false;
  Signal got_request_;
  std::thread thread_;
};

std::string Answer(int status, std::string_view extra_headers, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Gzip of n zero bytes, compressed piece by piece so that a bomb's
// decoded size never sits in memory.
std::string GzipZeros(size_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  const std::string zeros(64 * 1024, '\0');
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    size_t piece = std::min(n, zeros.size());
    n -= piece;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (n == 0) break;
  }
  deflateEnd(&z);
  return out;
}

// A client with the default options; the tests that use it with loopback
// peers turn the address guard's test allowance on.
Client PlainClient(ClientOptions o = {}) { return Client(std::move(o)); }

TEST(HttpClient, RequestAndResponseRoundTrip) {
  ScriptedServer server([](int fd, const Seen& req, int) {
    if (req.RequestLine().starts_with("GET /missing")) {
      WriteAll(fd, Answer(404, "", "nope"));
      return;
    }
    WriteAll(fd, Answer(201, "Set-Cookie: a=1\r\nX-Kind: first\r\nset-cookie: b=2\r\n", "got:" + req.body));
  });
  AllowPrivate on(true);
  Client client = PlainClient();

  Request post;
  post.method = "POST";
  post.url = server.URL("/items?token=s3cret");
  post.headers.Add("X-Trace", "abc");
  post.body = "payload";
  auto resp = client.Do(Context(), post);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "got:payload");
  EXPECT_EQ(resp->headers.Get("x-kind"), "first");
  EXPECT_EQ(resp->headers.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  Seen seen = server.seen().at(0);
  EXPECT_EQ(seen.RequestLine(), "POST /items?token=s3cret HTTP/1.1");
  EXPECT_EQ(seen.Header("X-Trace"), "abc");
  // No form label slipped in for a body the caller did not label.
  EXPECT_EQ(seen.Header("Content-Type"), "");

  // An error status is an answer, not a failure.
  auto missing = client.Get(Context(), server.URL("/missing"));
  ASSERT_OK(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
}

// The guard is on unless a caller turns it off: a default client and the
// named guarded one refuse alike.
TEST(HttpClient, GuardRefusesLoopbackBeforeConnecting) {
  AllowPrivate off(false);
  Listener target;
  struct Case {
    const char* name;
    Client client;
  } clients[] = {{"Client()", Client()}, {"HTTPClient", HTTPClient(seconds(10))}};
  for (const Case& c : clients) {
    for (std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
      std::string url = "http://" + host + ":" + std::to_string(target.port()) + "/?access_token=s3cret";
      auto resp = c.client.Get(Context(), url);
      ASSERT_FALSE(resp) << c.name << " " << host;
      EXPECT_TRUE(Is(resp.error(), netguard::ErrServerNotPublic)) << resp.error().Message();
      EXPECT_TRUE(Is(resp.error(), netguard::ErrPrivateAddress));
      ASSERT_NE(FindTransportError(resp.error()), nullptr);
      EXPECT_EQ(FindTransportError(resp.error())->kind, TransportErrorKind::kPrivateAddress);
      // The token never reaches an error text that may be logged.
      EXPECT_EQ(resp.error().Message().find("s3cret"), std::string::npos) << resp.error().Message();
    }
  }
  EXPECT_EQ(target.PendingAccepts(), 0);
}

TEST(HttpClient, Redirects) {
  AllowPrivate on(true);
  ScriptedServer server([](int fd, const Seen& req, int) {
    std::string line = req.RequestLine();
    if (line.starts_with("POST /see-other")) {
      WriteAll(fd, Answer(303, "Location: /landing\r\n", ""));
    } else if (line.starts_with("POST /temporary")) {
      WriteAll(fd, Answer(307, "Location: landing\r\n", ""));
    } else if (line.find(" /loop") != std::string::npos) {
      WriteAll(fd, Answer(302, "Location: /loop\r\n", ""));
    } else if (line.find(" /elsewhere") != std::string::npos) {
      // Same server under another name: credentials must not follow.
      std::string port = req.Header("Host").substr(req.Header("Host").find(':'));
      WriteAll(fd, Answer(302, "Location: http://localhost" + port + "/landing\r\n", ""));
    } else {
      WriteAll(fd, Answer(200, "", line + "|" + req.body + "|" + req.Header("Authorization")));
    }
  });
  Client client = PlainClient();
  struct Case {
    const char* method;
    const char* path;
    std::string want_body;
  } cases[] = {
      {"POST", "/see-other", "GET /landing HTTP/1.1||secret"},
      {"POST", "/temporary", "POST /landing HTTP/1.1|data|secret"},
      {"GET", "/elsewhere", "GET /landing HTTP/1.1||"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server.URL(c.path);
    req.body = c.method == std::string("POST") ? "data" : "";
    req.headers.Add("Authorization", "secret");
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want_body) << c.path;
    EXPECT_NE(resp->url.find("/landing"), std::string::npos);
  }

  // The default policy gives up after ten redirects.
  int before = server.requests();
  auto looped = client.Get(Context(), server.URL("/loop"));
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().Message().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(FindTransportError(looped.error())->kind, TransportErrorKind::kRedirect);
  EXPECT_EQ(server.requests() - before, 10);

  // A caller's policy can refuse, or keep the redirect answer itself.
  ClientOptions refusing;
  Error no = Error::New("no redirects here");
  refusing.redirect_policy = [&](const Request& next, const std::vector<std::string>& via) {
    EXPECT_EQ(via.size(), 1u);
    EXPECT_NE(next.url.find("/loop"), std::string::npos);
    return no;
  };
  auto refused = PlainClient(refusing).Get(Context(), server.URL("/loop"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), no));

  ClientOptions keep;
  keep.redirect_policy = [](const Request&, const std::vector<std::string>&) { return ErrUseLastResponse; };
  auto kept = PlainClient(keep).Get(Context(), server.URL("/loop"));
  ASSERT_OK(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.Get("Location"), "/loop");
}

TEST(HttpClient, CredentialsNeverFollowARedirectOutOfTLS) {
  AllowPrivate on(true);
  kestiva::testing::TempDir dir("http-downgrade");
  auto cert = kestiva::testing::MakeTestCert(dir.path());
  ASSERT_OK(cert);
  ScriptedServer plain([](int fd, const Seen& req, int) {
    WriteAll(fd, Answer(200, "", "plain|" + req.Header("Authorization") + "|" + req.Header("Cookie")));
  });
  HttpServerOptions o;
  o.tls_cert_file = cert->cert_file;
  o.tls_key_file = cert->key_file;
  auto tls = HttpServer::Start(std::move(o), [&](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/down") {
      // The same host, without TLS.
      w.SetHeader("Location", plain.URL("/landing"));
      w.SetStatus(302);
      return;
    }
    if (r.path == "/across") {
      w.SetHeader("Location", "/landing");
      w.SetStatus(302);
      return;
    }
    (void)w.Write("tls|" + r.headers.Get("Authorization"));
  });
  ASSERT_OK(tls);
  ClientOptions co;
  co.ca_file = cert->ca_file;
  Client client(co);
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/down", "plain||"},
      {"/across", "tls|secret"},  // within TLS on the same host they still follow
  };
  for (const Case& c : cases) {
    Request req;
    req.url = "https://" + (*tls)->address() + c.path;
    req.headers.Add("Authorization", "secret");
    req.headers.Add("Cookie", "session=1");
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, c.want) << c.path;
  }
}

TEST(HttpClient, HostBoundHeadersStayWithTheFirstHost) {
  AllowPrivate on(true);
  ScriptedServer other([](int fd, const Seen& req, int) {
    WriteAll(fd, Answer(200, "", "other|" + req.Header("X-Token") + "|" + req.Header("X-Kept")));
  });
  ScriptedServer server([&](int fd, const Seen& req, int) {
    std::string line = req.RequestLine();
    std::string port = req.Header("Host").substr(req.Header("Host").find(':'));
    if (line.find(" /same ") != std::string::npos) {
      WriteAll(fd, Answer(302, "Location: /landing\r\n", ""));
    } else if (line.find(" /port ") != std::string::npos) {
      WriteAll(fd, Answer(302, "Location: " + other.URL("/landing") + "\r\n", ""));
    } else if (line.find(" /name ") != std::string::npos) {
      // Away under another name, then back: once dropped it stays dropped.
      WriteAll(fd, Answer(302, "Location: http://localhost" + port + "/back\r\n", ""));
    } else if (line.find(" /back ") != std::string::npos) {
      WriteAll(fd, Answer(302, "Location: http://127.0.0.1" + port + "/landing\r\n", ""));
    } else {
      WriteAll(fd, Answer(200, "", "first|" + req.Header("X-Token") + "|" + req.Header("X-Kept")));
    }
  });
  ClientOptions o;
  o.host_bound_headers = {"x-token"};
  Client client = PlainClient(o);
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/same", "first|t|k"},
      {"/port", "other||k"},
      {"/name", "first||k"},
  };
  for (const Case& c : cases) {
    Request req;
    req.url = server.URL(c.path);
    req.headers.Add("X-Token", "t");
    req.headers.Add("X-Kept", "k");
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, c.want) << c.path;
  }
}

TEST(HttpClient, RedirectToPrivateAddressIsRefused) {
  AllowPrivate off(false);
  Listener inner;
  ScriptedServer outer([&](int fd, const Seen&, int) {
    WriteAll(fd, Answer(302, "Location: http://localhost:" + std::to_string(inner.port()) + "/admin\r\n", ""));
  });
  // Stand-in for a public server: the guard lets only the outer server's
  // address through.
  ClientOptions opts = Transport();
  netguard::ConnectionHook guard = opts.control;
  std::string outer_addr = "127.0.0.1:" + std::to_string(outer.port());
  opts.control = [guard, outer_addr](std::string_view network, std::string_view address) {
    return address == outer_addr ? Error() : guard(network, address);
  };
  auto resp = Client(opts).Get(Context(), outer.URL("/start"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), netguard::ErrServerNotPublic)) << resp.error().Message();
  EXPECT_EQ(outer.requests(), 1);
  EXPECT_EQ(inner.PendingAccepts(), 0);
}

TEST(HttpClient, DecodesGzipAndCapsBodies) {
  AllowPrivate on(true);
  const std::string big(5000, 'z');
  const std::string packed = Gzip(big);
  ASSERT_LT(packed.size(), 1000u);
  ScriptedServer server([&](int fd, const Seen& req, int) {
    std::string line = req.RequestLine();
    std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    bool gz = path.starts_with("/gz/");
    size_t len = static_cast<size_t>(std::atoi(path.substr(path.rfind('/') + 1).c_str()));
    std::string body = big.substr(0, len);
    WriteAll(fd, gz ? Answer(200, "Content-Encoding: gzip\r\n", Gzip(body)) : Answer(200, "", body));
  });
  ClientOptions capped;
  capped.max_body_bytes = 1000;
  Client client = PlainClient(capped);
  struct Case {
    const char* path;
    bool too_large;
  } cases[] = {
      {"/plain/1000", false},
      {"/plain/1001", true},
      {"/gz/1000", false},
      {"/gz/5000", true},  // small on the wire, too large once decoded
  };
  for (const Case& c : cases) {
    auto resp = client.Get(Context(), server.URL(c.path));
    if (c.too_large) {
      ASSERT_FALSE(resp) << c.path;
      EXPECT_TRUE(Is(resp.error(), ErrBodyTooLarge)) << resp.error().Message();
      EXPECT_EQ(FindTransportError(resp.error())->kind, TransportErrorKind::kBodyTooLarge);
    } else {
      ASSERT_TRUE(resp) << c.path << ": " << resp.error().Message();
      EXPECT_EQ(resp->body, std::string(1000, 'z')) << c.path;
      EXPECT_FALSE(resp->headers.Has("Content-Encoding"));
    }
  }
  EXPECT_NE(server.seen().at(0).Header("Accept-Encoding").find("gzip"), std::string::npos);
}

// A default client caps what an answer decompresses to, however small it
// is on the wire.
TEST(HttpClient, DefaultClientCapsDecompressedBodies) {
  AllowPrivate on(true);
  const std::string bomb = GzipZeros(kDefaultMaxBodyBytes + 1);
  ASSERT_LT(bomb.size(), kDefaultMaxBodyBytes / 100);
  ScriptedServer server(
      [&](int fd, const Seen&, int) { WriteAll(fd, Answer(200, "Content-Encoding: gzip\r\n", bomb)); });
  auto resp = Client().Get(Context(), server.URL("/bomb"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrBodyTooLarge));
  EXPECT_EQ(FindTransportError(resp.error())->kind, TransportErrorKind::kBodyTooLarge);
  EXPECT_NE(
      resp.error().Message().find("larger than " + std::to_string(kDefaultMaxBodyBytes) + " bytes once decompressed"),
      std::string::npos)
      << resp.error().Message();
}

// A request's own limit, and with none the default client's: a caller that
// sets nothing still gets an answer or an error.
TEST(HttpClient, DeadlineEndsStalledRequest) {
  AllowPrivate on(true);
  ScriptedServer server([](int fd, const Seen&, int) { ScriptedServer::WaitForHangup(fd); });
  struct Case {
    const char* name;
    Duration request_timeout;
    Duration advance;
  } cases[] = {
      {"request limit", seconds(30), seconds(31)},
      {"default client limit", Duration::zero(), kDefaultRequestTimeout + seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Context ctx = WithClock(Context(), clock);
    Request req;
    req.url = server.URL("/slow");
    req.timeout = c.request_timeout;
    auto pending = std::async(std::launch::async, [&] { return PlainClient().Do(ctx, req); });
    ASSERT_TRUE(server.got_request().WaitFor(seconds(30)));
    clock.Advance(c.advance);
    ASSERT_EQ(pending.wait_for(seconds(30)), std::future_status::ready);
    auto resp = pending.get();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), kErrDeadlineExceeded)) << resp.error().Message();
    EXPECT_EQ(FindTransportError(resp.error())->kind, TransportErrorKind::kTimeout);
    EXPECT_EQ(classifyReconnectErr(resp.error()), "provider-or-local");
  }
}

// A server that takes the request and says nothing fails at the header
// limit, long before the request's own limit; the error says which limit.
TEST(HttpClient, SilentServerFailsAtTheResponseHeaderLimit) {
  AllowPrivate on(true);
  ScriptedServer server([](int fd, const Seen&, int) { ScriptedServer::WaitForHangup(fd); });
  FakeClock clock;
  Context ctx = WithClock(Context(), clock);
  ClientOptions o;
  o.control = nullptr;
  o.response_header_timeout = seconds(10);
  o.timeout = std::chrono::minutes(5);
  Client client(o);
  auto pending = std::async(std::launch::async, [&] { return client.Get(ctx, server.URL("/quiet")); });
  ASSERT_TRUE(server.got_request().WaitFor(seconds(30)));
  clock.BlockUntilPending(2);  // the request's limit and the header wait
  clock.Advance(seconds(11));
  ASSERT_EQ(pending.wait_for(seconds(30)), std::future_status::ready);
  auto resp = pending.get();
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("timeout awaiting response headers"), std::string::npos)
      << resp.error().Message();
  EXPECT_TRUE(Is(resp.error(), kErrDeadlineExceeded));
  ASSERT_NE(FindTransportError(resp.error()), nullptr);
  EXPECT_EQ(FindTransportError(resp.error())->kind, TransportErrorKind::kTimeout);
}

TEST(HttpClient, StreamsChunksAndCancelsMidTransfer) {
  AllowPrivate on(true);
  ScriptedServer server([](int fd, const Seen&, int n) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    WriteAll(fd, "d\r\ndata: hello\n\n\r\n");
    if (n == 1) ScriptedServer::WaitForHangup(fd);  // the first stream stays open
  });
  auto [ctx, cancel] = WithCancel(Context());
  Signal got_chunk;
  std::string streamed;
  int head_status = 0;
  Request req;
  req.url = server.URL("/events");
  req.on_head = [&](const Response& head) {
    head_status = head.status;
    return Error();
  };
  req.on_chunk = [&](std::string_view chunk) {
    streamed.append(chunk);
    got_chunk.Notify();
    return Error();
  };
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return PlainClient().Do(ctx, req); });
  ASSERT_TRUE(got_chunk.WaitFor(seconds(30)));
  cancel();
  ASSERT_EQ(pending.wait_for(seconds(30)), std::future_status::ready);
  auto resp = pending.get();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kErrCanceled)) << resp.error().Message();
  EXPECT_EQ(FindTransportError(resp.error())->kind, TransportErrorKind::kCanceled);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(streamed, "data: hello\n\n");

  // An error from the consumer ends the stream with that error.
  Error enough = Error::New("enough");
  req.on_chunk = [&](std::string_view) { return enough; };
  auto stopped = PlainClient().Do(Context(), req);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), enough));
}

TEST(HttpClient, TypedTransportErrors) {
  AllowPrivate on(true);
  uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port();
  }
  auto refused = PlainClient().Get(Context(), "http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(refused);
  const TransportError* te = FindTransportError(refused.error());
  ASSERT_NE(te, nullptr) << refused.error().Message();
  EXPECT_EQ(te->kind, TransportErrorKind::kConnectionRefused);
  EXPECT_EQ(te->sys_errno, ECONNREFUSED);
  EXPECT_EQ(classifyReconnectErr(refused.error()), "network-unreachable");

  auto unresolved = PlainClient().Get(Context(), "http://no-such-host.invalid/");
  ASSERT_FALSE(unresolved);
  te = FindTransportError(unresolved.error());
  ASSERT_NE(te, nullptr) << unresolved.error().Message();
  EXPECT_EQ(te->kind, TransportErrorKind::kDNS);
  EXPECT_NE(te->gai_code, 0);

  ScriptedServer hangup([](int fd, const Seen&, int) {
    linger l{1, 0};  // hang up without an answer
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  auto reset = PlainClient().Get(Context(), hangup.URL("/"));
  ASSERT_FALSE(reset);
  te = FindTransportError(reset.error());
  ASSERT_NE(te, nullptr) << reset.error().Message();
  EXPECT_EQ(te->kind, TransportErrorKind::kConnectionReset) << reset.error().Message();

  // A peer that answers a TLS hello with plain text.
  uint16_t plain_port;
  int plain = ListenLoopback(&plain_port, false);
  std::thread peer([plain] {
    int c = accept(plain, nullptr, nullptr);
    if (c < 0) return;
    WriteAll(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    ScriptedServer::WaitForHangup(c);
    close(c);
  });
  auto tls = PlainClient().Get(Context(), "https://127.0.0.1:" + std::to_string(plain_port) + "/");
  peer.join();
  close(plain);
  ASSERT_FALSE(tls);
  te = FindTransportError(tls.error());
  ASSERT_NE(te, nullptr) << tls.error().Message();
  EXPECT_EQ(te->kind, TransportErrorKind::kTLS) << tls.error().Message();

  auto bad_scheme = PlainClient().Get(Context(), "file:///etc/passwd");
  ASSERT_FALSE(bad_scheme);
  EXPECT_NE(bad_scheme.error().Message().find("unsupported protocol scheme"), std::string::npos);
}

// Holds requests until `want` of them are waiting at once, across servers,
// which makes a client open that many connections.
class Gate {
 public:
  void Expect(int want) {
    std::lock_guard lk(mu_);
    want_ = want;
    inside_ = 0;
  }
  void Pass() {
    std::unique_lock lk(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait_for(lk, seconds(30), [&] { return inside_ >= want_; });
  }

 private:
  std::mutex mu_;  // guards want_, inside_
  std::condition_variable cv_;
  int want_ = 0, inside_ = 0;
};

// A loopback HttpServer that answers each request with the client's
// address, so that a test sees which connection carried it. "/hold" waits
// at the gate first; "/stream" starts an answer and never ends it.
class EchoPortServer {
 public:
  explicit EchoPortServer(Gate* gate = nullptr, const std::string& cert_file = "", const std::string& key_file = "") {
    HttpServerOptions o;
    o.tls_cert_file = cert_file;
    o.tls_key_file = key_file;
    auto s = HttpServer::Start(std::move(o), [gate](ServerRequest& r, ResponseWriter& w) {
      if (r.path == "/hold" && gate) gate->Pass();
      (void)w.Write(r.remote_addr);
      if (r.path == "/stream") {
        (void)w.Flush();
        r.ctx.Wait();
      }
    });
    EXPECT_TRUE(s) << s.error().Message();
    if (s) server_ = std::move(*s);
  }
  std::string URL(std::string_view path) const {
    return std::string(server_->tls() ? "https://" : "http://") + server_->address() + std::string(path);
  }

 private:
  std::unique_ptr<HttpServer> server_;
};

// The client address that carried a request to an EchoPortServer.
std::string Via(const Client& client, const Context& ctx, const std::string& url) {
  auto resp = client.Get(ctx, url);
  EXPECT_TRUE(resp) << url << ": " << resp.error().Message();
  return resp ? resp->body : "failed: " + url;
}

TEST(HttpClientPool, ReusesConnectionsOnlyWhenTheyAreWhole) {
  AllowPrivate on(true);
  kestiva::testing::TempDir dir("http-pool");
  auto cert = kestiva::testing::MakeTestCert(dir.path());
  ASSERT_OK(cert);
  struct Case {
    const char* name;
    bool tls;
  } cases[] = {{"http", false}, {"https", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoPortServer server(nullptr, c.tls ? cert->cert_file : "", c.tls ? cert->key_file : "");
    ClientOptions o;
    o.ca_file = cert->ca_file;
    Client client(o);
    const std::string first = Via(client, Context(), server.URL("/a"));
    EXPECT_EQ(Via(client, Context(), server.URL("/b")), first);
    // A copy shares the idle connections.
    Client copy = client;
    EXPECT_EQ(Via(copy, Context(), server.URL("/c")), first);
    // Another client has its own.
    EXPECT_NE(Via(Client(o), Context(), server.URL("/d")), first);

    client.CloseIdleConnections();
    const std::string second = Via(client, Context(), server.URL("/e"));
    EXPECT_NE(second, first);

    // A stream cut short leaves its connection mid-answer: it is closed,
    // never handed to the next request.
    auto [ctx, cancel] = WithCancel(Context());
    Signal got_chunk;
    std::string stream_via;
    Request req;
    req.url = server.URL("/stream");
    req.on_chunk = [&](std::string_view chunk) {
      stream_via.append(chunk);
      got_chunk.Notify();
      return Error();
    };
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return client.Do(ctx, req); });
    ASSERT_TRUE(got_chunk.WaitFor(seconds(30)));
    cancel();
    ASSERT_EQ(pending.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(stream_via, second);  // the stream took the idle connection
    const std::string after = Via(client, Context(), server.URL("/f"));
    EXPECT_NE(after, second);
    EXPECT_EQ(after.rfind("127.0.0.1:", 0), 0u) << after;
  }
}

// Six connections per server to three servers: each keeps four idle (the
// per-host cap), and of those twelve the two idle longest (the first
// server's) give way to the cap of ten in all.
TEST(HttpClientPool, IdleCapsPerHostAndInAll) {
  AllowPrivate on(true);
  constexpr int kServers = 3, kWide = 6;
  Gate gate;
  std::vector<std::unique_ptr<EchoPortServer>> servers;
  for (int i = 0; i < kServers; ++i) servers.push_back(std::make_unique<EchoPortServer>(&gate));
  Client client;  // the default limits

  auto fan_out = [&](const std::vector<int>& per_server) {
    int total = 0;
    for (int n : per_server) total += n;
    gate.Expect(total);
    std::vector<std::future<std::pair<int, std::string>>> calls;
    for (int i = 0; i < kServers; ++i) {
      for (int k = 0; k < per_server[i]; ++k) {
        calls.push_back(std::async(std::launch::async, [&, i] {
          return std::make_pair(i, Via(client, Context(), servers[i]->URL("/hold")));
        }));
      }
    }
    std::vector<std::set<std::string>> via(kServers);
    for (auto& f : calls) {
      auto [i, addr] = f.get();
      via[i].insert(addr);
    }
    return via;
  };

  // One server at a time, so that their connections go idle in turn.
  std::vector<std::set<std::string>> first(kServers);
  for (int i = 0; i < kServers; ++i) {
    std::vector<int> wide(kServers, 0);
    wide[i] = kWide;
    auto via = fan_out(wide);
    ASSERT_EQ(via[i].size(), static_cast<size_t>(kWide)) << "server " << i;
    first[i] = via[i];
  }
  // Four requests to each at once: every idle connection is taken before
  // any is returned.
  auto again = fan_out(std::vector<int>(kServers, kDefaultMaxIdleConnsPerHost));
  std::vector<int> reused(kServers, 0);
  for (int i = 0; i < kServers; ++i) {
    for (const auto& addr : again[i]) reused[i] += first[i].count(addr);
  }
  EXPECT_EQ(reused, (std::vector<int>{2, 4, 4}));
}

TEST(HttpClientPool, IdleConnectionsExpire) {
  AllowPrivate on(true);
  EchoPortServer server;
  FakeClock clock;
  Context ctx = WithClock(Context(), clock);
  Client client;
  const std::string first = Via(client, ctx, server.URL("/a"));
  clock.Advance(kDefaultIdleConnTimeout - seconds(1));
  EXPECT_EQ(Via(client, ctx, server.URL("/b")), first);  // idle time counts from the last use
  clock.Advance(kDefaultIdleConnTimeout - seconds(1));
  EXPECT_EQ(Via(client, ctx, server.URL("/c")), first);
  clock.Advance(kDefaultIdleConnTimeout);
  EXPECT_NE(Via(client, ctx, server.URL("/d")), first);

  // A client that keeps none.
  ClientOptions none;
  none.max_idle_conns = 0;
  Client fresh(none);
  const std::string one = Via(fresh, ctx, server.URL("/e"));
  EXPECT_NE(Via(fresh, ctx, server.URL("/f")), one);
}

// A server that takes the connection and never answers the TLS hello fails
// the request at the handshake limit, well inside the connect limit and the
// request's own.
TEST(HttpClientPool, StalledTLSHandshakeFailsAtItsLimit) {
  AllowPrivate on(true);
  uint16_t port;
  int fd = ListenLoopback(&port, false);
  Signal hello_read;
  std::thread peer([&] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char b[512];
    if (recv(c, b, sizeof b, 0) > 0) hello_read.Notify();
    ScriptedServer::WaitForHangup(c);
    close(c);
  });
  ClientOptions o;
  o.tls_handshake_timeout = std::chrono::milliseconds(300);
  o.connect_timeout = std::chrono::minutes(5);
  o.timeout = std::chrono::minutes(5);
  auto resp = Client(o).Get(Context(), "https://127.0.0.1:" + std::to_string(port) + "/");
  shutdown(fd, SHUT_RDWR);
  peer.join();
  close(fd);
  EXPECT_TRUE(hello_read.WaitFor(seconds(0)));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("tls handshake timeout"), std::string::npos) << resp.error().Message();
  EXPECT_TRUE(Is(resp.error(), kErrDeadlineExceeded));
  ASSERT_NE(FindTransportError(resp.error()), nullptr);
  EXPECT_EQ(FindTransportError(resp.error())->kind, TransportErrorKind::kTimeout);
}

}  // namespace
}  // namespace kestiva::net
