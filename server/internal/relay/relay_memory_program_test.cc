// What hubs' answers cost the relay program (the built kestiva-relay, with
// its own TLS certificate) in memory, read from the kernel's count of its
// resident pages: a hub that posts large answers for requests that do not
// exist must cost it little, however often it does, and a real large
// answer little more than its size.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/net/http_client.h"
#include "server/internal/relayagent/relayagent.h"
#include "testing/process.h"
#include "testing/raw_client.h"
#include "testing/tempdir.h"
#include "testing/tls.h"
#include "testing/wait.h"

#ifdef KESTIVA_RELAY_BINARY
namespace kestiva::server::relay {
namespace {

using namespace std::chrono_literals;

constexpr double kMB = 1e6;

// A "/proc/<pid>/status" field, in bytes.
double StatusBytes(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::atof(line.c_str() + std::strlen(field)) * 1024;
  }
  return -1;
}

// The relay's resident memory from now on: its peak (VmHWM) is started
// again from what it holds now.
class Watch {
 public:
  explicit Watch(pid_t pid) : pid_(pid) {
    std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
    f << "5";
    f.flush();
    reset_ = static_cast<bool>(f);
    base_ = StatusBytes(pid, "VmRSS:");
  }
  bool reset() const { return reset_; }
  // The highest it held since, above what it held at the start.
  double PeakAbove() const { return StatusBytes(pid_, "VmHWM:") - base_; }
  double NowAbove() const { return StatusBytes(pid_, "VmRSS:") - base_; }

 private:
  const pid_t pid_;
  bool reset_ = false;
  double base_ = 0;
};

class RelayProgram {
 public:
  RelayProgram() {
    auto cert = ::kestiva::testing::MakeTestCert(dir_.path() + "/tls", {"relay.localhost", "*.relay.localhost"});
    EXPECT_OK(cert);
    ca = cert->ca_file;
    const std::string log = dir_.path() + "/relay.log";
    auto p = ::kestiva::testing::Process::Start(
        {KESTIVA_RELAY_BINARY, "serve", "--host", "relay.localhost", "--listen", "127.0.0.1:0", "--cert",
         cert->cert_file, "--key", cert->key_file, "--data-dir", dir_.path() + "/data", "--rate-limits", "0,0,0,0"},
        ::kestiva::testing::ProcessIO{false, false, log});
    EXPECT_OK(p);
    if (!p) return;
    proc = std::move(*p);
    std::string text;
    EXPECT_TRUE(::kestiva::testing::WaitUntil("the relay to say its port", 30s, [&](std::string& seen) {
      text = ::kestiva::testing::ReadFileTail(log);
      seen = proc->Exited() ? "the relay has exited; its log: " + text : "its log: " + text;
      return text.find(" on port ") != std::string::npos || proc->Exited();
    }));
    const size_t at = text.find(" on port ");
    if (at != std::string::npos) port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 9));
  }
  ~RelayProgram() {
    if (proc) proc->Stop(10s);
  }

  std::string url() const { return "https://relay.localhost:" + std::to_string(port); }
  std::string HubURL(const std::string& id) const { return "https://" + id + ".relay.localhost:" + std::to_string(port); }
  net::Client Client() const {
    net::ClientOptions co;
    co.control = {};
    co.ca_file = ca;
    co.timeout = 120s;
    co.max_body_bytes = 0;
    return net::Client(co);
  }
  // A hub's identity, from POST /hub/register alone.
  std::pair<std::string, std::string> Register() const {
    net::Request req;
    req.method = "POST";
    req.url = url() + "/hub/register";
    req.body = "{}";
    req.headers.Set("Content-Type", "application/json");
    auto r = Client().Do(Context::Background(), req);
    EXPECT_OK(r);
    if (!r || r->status != 200) return {};
    auto j = ParseJSON(r->body);
    EXPECT_OK(j);
    if (!j) return {};
    return {(*j)["id"].get<std::string>(), (*j)["token"].get<std::string>()};
  }

  std::string ca;
  std::unique_ptr<::kestiva::testing::Process> proc;
  uint16_t port = 0;

 private:
  ::kestiva::testing::TempDir dir_{"relay-memory"};
};

// POSTs one answer as a hub that does not wait for the relay would: the
// whole body, unless the relay stops taking it. The status of the answer,
// 0 when none could be read (a relay that refused the rest may close
// before the client has read it).
int PostAnswer(const RelayProgram& relay, const std::string& id, const std::string& token, const std::string& query_rid,
               const std::string& body) {
  ::kestiva::testing::RawClient c(relay.port, 60s);
  if (!c.connected() || !c.StartTls(relay.ca).empty()) return 0;
  std::string head = "POST /agent/response?id=" + id + (query_rid.empty() ? "" : "&rid=" + query_rid) +
                     " HTTP/1.1\r\nHost: relay.localhost\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!c.Write(head)) return 0;
  constexpr size_t kPiece = 1 << 20;
  for (size_t at = 0; at < body.size(); at += kPiece) {
    if (!c.Write(body.substr(at, kPiece))) break;
  }
  auto line = c.ReadLine();
  return line && line->size() > 12 ? std::atoi(line->c_str() + 9) : 0;
}

// The next status line the relay sends.
std::optional<std::string> NextStatus(::kestiva::testing::RawClient& c) {
  auto line = c.ReadLine();
  while (line && line->empty()) line = c.ReadLine();
  return line;
}

// The request a line of a hub's stream carries to the hub for `path` ("" for
// a line that is no such frame).
std::string RequestFor(const std::string& line, const std::string& path) {
  if (!line.starts_with("data: ")) return "";
  auto frame = ParseJSON(line.substr(6));
  if (!frame || !frame->is_object() || (*frame)["path"] != path || !(*frame)["rid"].is_string()) return "";
  return (*frame)["rid"].get<std::string>();
}

// Opens the stream of hub `id` on `stream` as a hub does, and returns once
// the relay routes devices' requests through it. The relay says
// ": connected" before it holds the stream, and a device's request in
// between is answered "hub offline": a probe shows when it holds it, its
// frame coming through the stream (answered, so that the probe ends) where
// a 502 says not yet.
Error OpenStream(const RelayProgram& relay, ::kestiva::testing::RawClient& stream, const std::string& id,
                 const std::string& token) {
  if (!stream.Write("GET /agent/stream?id=" + id + " HTTP/1.1\r\nHost: relay.localhost\r\nAuthorization: Bearer " +
                    token + "\r\nAccept: text/event-stream\r\n\r\n")) {
    return Error::New("the stream's request could not be written");
  }
  if (auto connected =
          stream.ReadUntil("\": connected\" on the stream", 30s, [](const std::string& l) { return l == ": connected"; });
      !connected) {
    return connected.error();
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string last = "no probe answered";
  while (std::chrono::steady_clock::now() < deadline) {
    std::atomic<int> status{-1};
    std::thread probe([&] {
      net::Request req;
      req.url = relay.HubURL(id) + "/ready";
      auto r = relay.Client().Do(Context::Background(), req);
      status = r ? r->status : 0;
    });
    std::string rid;
    while (rid.empty() && status.load() < 0 && std::chrono::steady_clock::now() < deadline) {
      auto line = stream.ReadUntil("the probe's frame", 200ms,
                                   [](const std::string& l) { return !RequestFor(l, "/ready").empty(); });
      if (line) {
        rid = RequestFor(*line, "/ready");
      } else if (stream.eof()) {
        probe.join();
        return line.error();
      }
    }
    if (!rid.empty()) {
      const int posted = PostAnswer(relay, id, token, rid, R"({"rid":")" + rid + R"(","status":204,"headers":{},"body":""})");
      probe.join();
      if (posted != 204 || status.load() != 204) {
        return Errorf("the probe's answer was posted with %d and reached the device as %d", posted, status.load());
      }
      return {};
    }
    probe.join();
    last = "the last probe was answered " + std::to_string(status.load());
    if (status.load() != 502) break;
  }
  return Error::New("the relay did not route a request through the stream within 30 s: " + last);
}

TEST(RelayMemoryProgramTest, AnswersNobodyWaitsForCostLittleAndARealOneLittleMoreThanItsSize) {
  ::signal(SIGPIPE, SIG_IGN);
  RelayProgram relay;
  ASSERT_NE(relay.port, 0);
  const pid_t pid = relay.proc->pid();

  // A real hub, answering a device's request with a large body.
  constexpr size_t kLarge = 40 * 1000 * 1000;
  const std::string large = RandomBytes(kLarge);
  auto [hub_id, hub_token] = relay.Register();
  ASSERT_FALSE(hub_id.empty());
  relayagent::Config cfg;
  cfg.RelayURL = relay.url();
  cfg.TunnelID = hub_id;
  cfg.Token = hub_token;
  cfg.CAFile = relay.ca;
  relayagent::Tuning tuning;
  tuning.first_delay = 20ms;
  tuning.max_delay = 200ms;
  auto [actx, acancel] = WithCancel(Context::Background());
  std::thread agent([&, c = actx] {
    Ignore(relayagent::Run(
        c,
        [&](net::ServerRequest& r, net::ResponseWriter& w) {
          w.SetHeader("Content-Type", "application/octet-stream");
          Ignore(w.Write(r.path == "/large" ? std::string_view(large) : std::string_view("pong")));
        },
        cfg, tuning));
  });
  struct StopAgent {
    CancelFunc cancel;
    std::thread& t;
    ~StopAgent() {
      cancel();
      t.join();
    }
  } stop_agent{acancel, agent};
  net::Client device = relay.Client();
  auto get = [&](const std::string& path) {
    net::Request req;
    req.url = relay.HubURL(hub_id) + path;
    return device.Do(Context::Background(), req);
  };
  ASSERT_TRUE(::kestiva::testing::WaitUntil("the hub's tunnel to carry a request", 30s, [&](std::string& seen) {
    auto r = get("/ping");
    seen = r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : r.error().Message();
    return r && r->status == 200 && r->body == "pong";
  }));

  // The anonymous hub: registered, its tunnel open, no requests for it.
  auto [id, token] = relay.Register();
  ASSERT_FALSE(id.empty());
  ::kestiva::testing::RawClient stream(relay.port, 20s);
  ASSERT_TRUE(stream.connected());
  ASSERT_EQ(stream.StartTls(relay.ca), "");
  // The answers below are for requests the relay does not hold, from a hub
  // whose stream it holds: refused for their request, not for their hub.
  ASSERT_OK(OpenStream(relay, stream, id, token));
  std::this_thread::sleep_for(500ms);  // let the relay settle to its idle size

  {
    Watch watch(pid);
    if (!watch.reset()) GTEST_SKIP() << "this kernel does not let the relay's peak be counted again";
    auto r = get("/large");
    ASSERT_OK(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == large) << "the large answer did not arrive intact (" << r->body.size() << " bytes)";
    const double cost = watch.PeakAbove();
    std::printf("a real answer of %.0f MB: relay peak %.0f MB above idle (%.2fx)\n", kLarge / kMB, cost / kMB,
                cost / kLarge);
    EXPECT_LE(cost, 2.0 * kLarge) << "a real answer cost the relay more than twice its size";
  }

  // Answers of 92 MB for requests that do not exist, their rid in the
  // body only (as older hubs send it) or in the query too.
  const auto answer = [](const std::string& rid) {
    std::string b = R"({"rid":")" + rid + R"(","status":200,"headers":{},"body":")";
    b.append((92 * 1000 * 1000 - b.size() - 6) / 4 * 4, 'A');
    return b + "AAAA\"}";
  };
  const std::string in_body = answer(keys::Hex(RandomBytes(16)));
  const std::string unknown = keys::Hex(RandomBytes(16));
  const std::string in_query = answer(unknown);
  struct Round {
    std::string name;
    int posters;
    std::chrono::seconds loop;  // zero: one post each
  };
  const std::vector<Round> rounds = {
      {"one answer", 1, 0s},
      {"four answers at once", 4, 0s},
      {"four posting for 20 s", 4, 20s},
  };
  for (const auto& round : rounds) {
    Watch watch(pid);
    std::atomic<int> posts{0}, taken{0};
    std::mutex mu;
    std::map<int, int> statuses;  // 0: none could be read
    std::vector<std::thread> posters;
    const auto until = std::chrono::steady_clock::now() + round.loop;
    for (int i = 0; i < round.posters; ++i) {
      posters.emplace_back([&, i] {
        int n = 0;
        do {
          const bool query = (i + n++) % 2 == 1;
          const int status = PostAnswer(relay, id, token, query ? unknown : "", query ? in_query : in_body);
          ++posts;
          if (status >= 200 && status < 300) ++taken;
          std::lock_guard lock(mu);
          ++statuses[status];
        } while (std::chrono::steady_clock::now() < until);
      });
    }
    for (auto& t : posters) t.join();
    const double cost = watch.PeakAbove();
    std::this_thread::sleep_for(500ms);
    std::string seen;
    for (const auto& [st, n] : statuses) seen += " " + std::to_string(st) + " x" + std::to_string(n);
    std::printf("%s (%d posts, answered%s): relay peak %.0f MB above idle, %.0f MB above it after\n",
                round.name.c_str(), posts.load(), seen.c_str(), cost / kMB, watch.NowAbove() / kMB);
    EXPECT_EQ(taken.load(), 0) << round.name;
    EXPECT_LE(cost, 400 * kMB) << round.name << ": answers nobody waits for cost the relay that much";
  }

  // The relay still carries requests.
  auto r = get("/ping");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
}

// A request has room for one answer on its way: while one is being read,
// a second for the same request is refused before its body, and the first
// still reaches the device whole. A hub's own client, which asks to
// continue and then sends the whole body before it reads, hears that
// refusal too, not a connection cut under it.

TEST(RelayMemoryProgramTest, AnAnswerOnItsWayKeepsOthersForTheSameRequestOut) {
  ::signal(SIGPIPE, SIG_IGN);
  RelayProgram relay;
  ASSERT_NE(relay.port, 0);
  auto [id, token] = relay.Register();
  ASSERT_FALSE(id.empty());
  ::kestiva::testing::RawClient stream(relay.port, 30s);
  ASSERT_TRUE(stream.connected());
  ASSERT_EQ(stream.StartTls(relay.ca), "");
  ASSERT_OK(OpenStream(relay, stream, id, token));
  Result<net::Response> got = Fail(Error::New("no answer"));
  std::thread device([&] {
    net::Request req;
    req.url = relay.HubURL(id) + "/large";
    got = relay.Client().Do(Context::Background(), req);
  });
  // Joined however the test ends (the relay answers the device by its
  // deadline at the latest).
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join_device{device};
  auto frame = stream.ReadUntil("the device's request on the stream", 60s,
                                [](const std::string& l) { return !RequestFor(l, "/large").empty(); });
  ASSERT_OK(frame);
  const std::string rid = RequestFor(*frame, "/large");

  const std::string large = RandomBytes(3 * 1000 * 1000);
  const std::string body = R"({"rid":")" + rid +
                           R"(","status":200,"headers":{"Content-Type":["application/octet-stream"]},"body":")" +
                           encryption::Base64Encode(large) + "\"}";
  const std::string head = " HTTP/1.1\r\nHost: relay.localhost\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  // The relay takes the first answer's head (its rid in the query) before
  // it asks for the body; half of it comes.
  ::kestiva::testing::RawClient first(relay.port, 30s);
  ASSERT_TRUE(first.connected());
  ASSERT_EQ(first.StartTls(relay.ca), "");
  ASSERT_TRUE(first.Write("POST /agent/response?id=" + id + "&rid=" + rid + head));
  auto line = NextStatus(first);
  ASSERT_TRUE(line);
  ASSERT_EQ(*line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(first.Write(body.substr(0, body.size() / 2)));
  // The second names the request in its body only, as older hubs do: it is
  // refused once its rid has been read.
  ::kestiva::testing::RawClient second(relay.port, 30s);
  ASSERT_TRUE(second.connected());
  ASSERT_EQ(second.StartTls(relay.ca), "");
  ASSERT_TRUE(second.Write("POST /agent/response?id=" + id + head));
  line = NextStatus(second);
  ASSERT_TRUE(line);
  ASSERT_EQ(*line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(second.Write(body.substr(0, 200)));
  line = NextStatus(second);
  ASSERT_TRUE(line) << "no answer to the second post";
  EXPECT_EQ(line->substr(0, 12), "HTTP/1.1 409");
  std::vector<std::string> lost;
  for (int i = 0; i < 40; ++i) {
    net::Request req;
    req.method = "POST";
    req.url = relay.url() + "/agent/response?id=" + id;
    req.headers.Set("Authorization", "Bearer " + token);
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    auto r = relay.Client().Do(Context::Background(), req);
    if (!r || r->status != 409) lost.push_back(r ? "status " + std::to_string(r->status) : r.error().Message());
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of 40 such posts heard no refusal: " << lost[0];
  ASSERT_TRUE(first.Write(body.substr(body.size() / 2)));
  line = NextStatus(first);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, 12), "HTTP/1.1 204");
  device.join();
  ASSERT_OK(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == large) << got->body.size() << " bytes";
}

// On a hub's public host the relay's own paths are the hub's, and a body
// over the hub's largest limit is refused from its head there too.
TEST(RelayMemoryProgramTest, ARequestToAHubsHostIsRefusedPastTheHubsLimitBeforeItsBody) {
  RelayProgram relay;
  ASSERT_NE(relay.port, 0);
  auto [id, token] = relay.Register();
  ASSERT_FALSE(id.empty());
  for (const std::string path : {"/agent/response", "/e2e/v1", "/anything"}) {
    SCOPED_TRACE(path);
    ::kestiva::testing::RawClient c(relay.port, 20s);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(c.StartTls(relay.ca), "");
    // 70 MB: past the hub's 66 MiB, within what a hub's answer may take.
    ASSERT_TRUE(c.Write("POST " + path + " HTTP/1.1\r\nHost: " + id +
                        ".relay.localhost\r\nContent-Type: application/json\r\nContent-Length: 70000000\r\n\r\n"));
    auto line = NextStatus(c);
    ASSERT_TRUE(line) << "no answer before the body";
    EXPECT_EQ(line->substr(0, 12), "HTTP/1.1 413");
  }
}

}  // namespace
}  // namespace kestiva::server::relay
#endif
