// The real kestiva-sync as a hostile client meets it: bodies built to cost
// the hub far more than their size, a flood of sealed requests nobody
// authenticated, requests that used to look like the hub's own failures,
// and `remove --purge` pointed at a folder that is not the hub's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/e2e/config.h"
#include "core/e2e/transport.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "server/cmd/kestiva-sync/hub_group_test.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva::server::hostile {
namespace {

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
int64_t ProcBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

using hubgroup::PlainClient;
using hubgroup::Slurp;

// The hub as its README starts it on this machine, with its data in `dir`.
class Hub {
 public:
  explicit Hub(const std::string& dir, const std::string& trusted_front = "") : dir_(dir) {
    ::unlink((dir + "/endpoint").c_str());
    ::setenv("KESTIVA_SYNC_DATA_DIR", dir.c_str(), 1);
    ::setenv("KESTIVA_SYNC_ADDR", "127.0.0.1:0", 1);
    ::setenv("KESTIVA_LOCAL_AUTH", "1", 1);
    for (const char* v :
         {"KESTIVA_SYNC_KEY_FILE", "KESTIVA_SYNC_KEY", "KESTIVA_SYNC_BACKEND", "KESTIVA_TRUSTED_FRONT"}) {
      ::unsetenv(v);
    }
    if (!trusted_front.empty()) ::setenv("KESTIVA_TRUSTED_FRONT", trusted_front.c_str(), 1);
    auto p = testing::Process::Start({KESTIVA_SYNC_BINARY}, testing::ProcessIO{false, false, dir + ".log"});
    EXPECT_OK(p);
    if (!p) return;
    proc_ = std::move(*p);
    auto addr = testing::WaitForFileText(*proc_, dir + "/endpoint", dir + ".log");
    EXPECT_OK(addr);
    if (addr) addr_ = *addr;
    if (auto pin = e2e::ReadIdentityPub(dir + "/e2e")) pin_ = *pin;
  }
  ~Hub() {
    if (proc_) proc_->Stop(std::chrono::seconds(20));
    ::unsetenv("KESTIVA_TRUSTED_FRONT");
  }
  uint16_t port() const { return static_cast<uint16_t>(std::atoi(addr_.c_str() + addr_.rfind(':') + 1)); }
  bool up() const { return !addr_.empty() && !pin_.empty(); }
  std::string url() const { return "http://" + addr_; }
  pid_t pid() const { return proc_->pid(); }
  std::string log() const { return testing::ReadFileTail(dir_ + ".log"); }

  // A device paired on this machine: its access token.
  std::string Pair(const std::string& device_id) {
    net::Request r;
    r.method = "POST";
    r.url = url() + "/pair/new";
    r.body = Json{{"deviceId", device_id}, {"publicKey", "00"}, {"deviceName", "Desk"}}.dump();
    auto resp = client_.Do(Context::Background(), r);
    EXPECT_OK(resp);
    if (!resp || resp->status != 200) return "";
    return (*ParseJSON(resp->body))["accessToken"].get<std::string>();
  }
  std::shared_ptr<e2e::Transport> Sealed() const {
    auto t = std::make_shared<e2e::Transport>();
    t->Endpoint = url();
    t->Pins = std::make_shared<hubgroup::HubPin>(pin_);
    return t;
  }
  // One call, sealed or in plain text from this machine: its status, or
  // the transport's outer status (503 and the like) when it had none.
  int Call(bool sealed, const std::string& method, const std::string& path, std::string body,
           const std::string& token = "", std::string* answer = nullptr) {
    net::Request r;
    r.method = method;
    r.url = url() + path;
    r.body = std::move(body);
    r.headers.Set("Content-Type", "application/json");
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    Result<net::Response> resp = sealed ? Sealed()->RoundTrip(Context::Background(), std::move(r))
                                        : client_.Do(Context::Background(), std::move(r));
    if (!resp) {
      const std::string text = resp.error().Message();
      size_t at = text.find("transport status ");
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 17);
    }
    if (answer) *answer = resp->body;
    return resp->status;
  }

 private:
  std::string dir_;
  std::unique_ptr<testing::Process> proc_;
  std::string addr_, pin_;
  net::Client client_ = PlainClient();
};

// One request never costs more than a small multiple of its size: a body
// of nothing but "[" (every byte a nested list), or a flat list of
// zeros, is refused by its route's limit or by the reader's depth and
// element bounds before it grows, and what a large request took goes back
// to the system afterwards. Also: a data folder made before the first
// start with a mode others may read is made the owner's alone.
TEST(HostileClientTest, ALargeBodyCostsTheHubASmallMultipleOfItsSize) {
  testing::TempDir root("hostile");
  const std::string dir = root.path() + "/data";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Hub hub(dir);
  ASSERT_TRUE(hub.up()) << hub.log();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string token = hub.Pair("desk-1");
  ASSERT_FALSE(token.empty());

  auto zeros = [](size_t bytes, const std::string& open = "[", const std::string& close = "]") {
    std::string s = open + "0";
    s.reserve(bytes + close.size());
    while (s.size() + 2 + close.size() <= bytes) s += ",0";
    return s + close;
  };
  // A push of one settings record whose payload is `bytes` long.
  auto record = [](size_t bytes) {
    return R"({"records":[{"ns":"settings","k":"big","p":")" + std::string(bytes, 'p') +
           R"(","h":"1000-0-dev","d":false,"o":"desk-1"}]})";
  };
  struct Case {
    const char* name;
    bool sealed;
    const char* path;
    std::string body;
    bool with_token;
    int want;
  };
  const std::vector<Case> cases = {
      {"50 MB of [ sealed to the refresh route, no session", true, "/session/refresh",
       std::string(50'000'000, '['), false, 413},
      {"50 MB of zeros sealed to the refresh route", true, "/session/refresh", zeros(50'000'000), false, 413},
      {"50 MB of [ in plain text to the records feed", false, "/sync/changes", std::string(50'000'000, '['), true,
       413},
      {"30 MB of [ in plain text to the records feed", false, "/sync/changes", std::string(30'000'000, '['), true,
       400},
      {"30 MB of zeros as records", false, "/sync/changes", zeros(30'000'000, R"({"records":[)", "]}"), true, 400},
      {"one record of 31 MiB", false, "/sync/changes", record(31u << 20), true, 413},
      {"one record of 31 MiB, sealed", true, "/sync/changes", record(31u << 20), true, 413},
      {"30 MB of [ sealed to the records feed", true, "/sync/changes", std::string(30'000'000, '['), true, 400},
      {"39 MB of [ sealed as a phone upload", true, "/lumbet/upload", std::string(39'000'000, '['), true, 400},
  };
  const int64_t rest = ProcBytes(hub.pid(), "VmRSS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hub.Call(c.sealed, "POST", c.path, c.body, c.with_token ? token : ""), c.want);
  }
  const int64_t peak = ProcBytes(hub.pid(), "VmHWM");
  const int64_t after = ProcBytes(hub.pid(), "VmRSS");
  std::printf("hub RSS at rest %.0f MiB, peak %.0f MiB, after %.0f MiB\n", rest / 1048576.0, peak / 1048576.0,
              after / 1048576.0);
  EXPECT_LT(peak, 600LL << 20);
  EXPECT_LT(after - rest, 64LL << 20) << "the large requests' memory stayed with the hub";
  // The hub still serves.
  EXPECT_EQ(hub.Call(true, "GET", "/devices", "", token), 200);
  // A record at the payload cap is taken; one byte more is refused, and
  // the answer says what the cap is.
  EXPECT_EQ(hub.Call(false, "POST", "/sync/changes", record(1u << 20), token), 200);
  std::string why;
  EXPECT_EQ(hub.Call(false, "POST", "/sync/changes", record((1u << 20) + 1), token, &why), 413);
  EXPECT_NE(why.find("a record may carry at most 1 MiB"), std::string::npos) << why;
}

// Sealed requests whose session does not resolve take a small share of
// the replay store, per source: a minute of them from the device's own
// address fills that share and no more, and the paired device's calls
// answer 200 throughout and after.
//
// How many envelopes a minute brings depends on the machine: a loaded one
// sent fewer than the share holds. So the flood goes on past the minute
// until the share is seen full, and some seconds beyond, so that device
// calls meet the full share too; it stays well inside the five minutes a
// key lives, so that every envelope answered is still charged to the share.
TEST(HostileClientTest, AMinuteOfAnonymousSealedTrafficLeavesDevicesServed) {
  testing::TempDir root("hostile");
  Hub hub(root.path() + "/data");
  ASSERT_TRUE(hub.up()) << hub.log();
  const std::string token = hub.Pair("desk-1");
  ASSERT_FALSE(token.empty());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> served{0}, busy{0}, other{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 4; ++i) {
    flood.emplace_back([&] {
      auto t = hub.Sealed();
      for (int n = 0; !stop.load(); ++n) {
        // A route that needs no session, and one whose session fails.
        net::Request r;
        r.url = hub.url() + (n % 2 ? "/healthz" : "/devices");
        r.headers.Set("Authorization", "Bearer not-a-session");
        auto resp = t->RoundTrip(Context::Background(), std::move(r));
        if (resp) {
          served++;
        } else if (resp.error().Message().find("transport status 503") != std::string::npos) {
          busy++;
        } else {
          other++;
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  const auto minute = start + std::chrono::seconds(60);
  const auto limit = start + std::chrono::seconds(180);
  std::optional<std::chrono::steady_clock::time_point> full_at;
  int device_calls = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!full_at && busy.load() > 0) full_at = now;
    if (now >= limit || (now >= minute && full_at && now >= *full_at + std::chrono::seconds(10))) break;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(hub.Call(true, "GET", "/devices", "", token), 200) << "during the flood";
    device_calls++;
  }
  stop = true;
  for (auto& th : flood) th.join();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("anonymous envelopes in %lld s: %lld answered, %lld busy, %lld other; %d device calls\n",
              static_cast<long long>(took.count()), static_cast<long long>(served.load()),
              static_cast<long long>(busy.load()), static_cast<long long>(other.load()), device_calls);
  EXPECT_GT(busy.load(), 0) << "the flood outgrew its share";
  EXPECT_LE(served.load(), 16384) << "the anonymous share of one source";
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(hub.Call(true, "GET", "/devices", "", token), 200) << "after the flood";
  EXPECT_EQ(hub.Call(false, "GET", "/devices", "", token), 200);
}

// A connection from 127.0.0.<last> to the hub's port; -1 when refused.
int ConnectFrom(int last, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(last));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` and reads until an answer's head has come: its status, 0
// when the hub closed the connection first (or nothing came in 30 s).
int Ask(int fd, const std::string& bytes) {
  if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return 0;
  }
  std::string got;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

// "Max open files" of a process: soft and hard.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// A hub reached directly stays reachable while a few addresses hold idle
// connections: each address keeps only its share (the rest are closed at
// once), the total is as many as the descriptors allow (the soft limit it
// was started with raised to the hard one), and a connection that sends
// no head is closed. Behind a front only the front's own address is left
// uncapped, not every peer.
TEST(HostileClientTest, IdleConnectionsFromAFewAddressesLeaveTheHubReachable) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 4096) GTEST_SKIP() << "needs 4,096 open files";
  testing::TempDir root("hostile");
  // Started with a low soft limit, as many systems start services.
  rlimit low = mine;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Hub hub(root.path() + "/data", "127.0.0.1");
  rlimit all = mine;
  all.rlim_cur = mine.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &all), 0);
  ASSERT_TRUE(hub.up()) << hub.log();
  auto [soft, hard] = OpenFileLimits(hub.pid());
  EXPECT_EQ(soft, hard) << "the hub's open-file limit was not raised";

  const size_t share = net::HttpServerOptions{}.max_connections_per_client;
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: hub\r\n\r\n";
  // More addresses than the old total of 1,000 connections takes, each
  // trying a few connections more than its share.
  std::vector<int> held;
  for (int last = 2; last < 2 + 17; ++last) {
    SCOPED_TRACE("from 127.0.0." + std::to_string(last));
    size_t answered = 0, closed = 0;
    for (size_t i = 0; i < share + 6; ++i) {
      int fd = ConnectFrom(last, hub.port());
      ASSERT_GE(fd, 0) << std::strerror(errno);
      if (Ask(fd, get) > 0) {
        answered++;
        held.push_back(fd);
      } else {
        closed++;
        ::close(fd);
      }
    }
    EXPECT_EQ(answered, share);
    EXPECT_EQ(closed, 6u);
  }
  // The front's own address is not capped, and is answered while all the
  // others' idle connections are held.
  std::vector<int> front;
  for (size_t i = 0; i < share + 6; ++i) {
    int fd = ConnectFrom(1, hub.port());
    ASSERT_GE(fd, 0);
    EXPECT_GT(Ask(fd, get), 0) << "connection " << i << " through the front";
    front.push_back(fd);
  }
  // They were held all along: each still answers.
  size_t still = 0;
  for (int fd : held) still += Ask(fd, get) > 0;
  EXPECT_EQ(still, held.size());
  // A connection that sends no complete head loses its slot.
  int silent = ConnectFrom(40, hub.port());
  ASSERT_GE(silent, 0);
  EXPECT_EQ(Ask(silent, "GET /healthz HTTP/1.1\r\nHost"), 0) << "a head that never ends kept its connection";
  ::close(silent);
  for (int fd : held) ::close(fd);
  for (int fd : front) ::close(fd);
}

// Requests a device got wrong are answered as the device's mistakes, not
// as the hub's failures.
TEST(HostileClientTest, TheCallersMistakesAreNotServerErrors) {
  testing::TempDir root("hostile");
  Hub hub(root.path() + "/data");
  ASSERT_TRUE(hub.up()) << hub.log();
  const std::string token = hub.Pair("desk-1");
  ASSERT_FALSE(token.empty());
  struct Case {
    const char* path;
    std::string body;
    int want;
    const char* answer;
  };
  const Case cases[] = {
      {"/lumbet/command", "{}", 400, "blob required\n"},
      {"/lumbet/snapshot", "{}", 400, "blob required\n"},
      {"/mail/triage",
       R"({"account":"nobody@example.com","kind":"flag","rfcMessageId":"<m@x>","flag":"read","value":true})", 404,
       "account not found\n"},
      {"/mail/set-backfill-ceiling", R"({"account":"nobody@example.com","days":30})", 404, "account not found\n"},
  };
  for (const Case& c : cases) {
    for (bool sealed : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (sealed ? " sealed" : " on this machine"));
      std::string answer;
      EXPECT_EQ(hub.Call(sealed, "POST", c.path, c.body, token, &answer), c.want);
      EXPECT_EQ(answer, c.answer);
    }
  }
}

// `remove --purge` deletes a folder only when the hub's own store is in
// it: a folder that merely holds files or folders of the hub's names is
// refused with the reason, and nothing at all is changed.
TEST(HostileClientTest, PurgeRefusesAFolderThatIsNotAHubs) {
  testing::TempDir root("hostile");
  const std::string folder = root.path() + "/documents";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder + "/e2e").c_str(), 0755), 0);
  std::ofstream(folder + "/important.txt") << "do not lose this";
  ::setenv("KESTIVA_SYNC_DATA_DIR", folder.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root.path() + "/config").c_str(), 1);
  auto out = testing::RunCommand({KESTIVA_SYNC_BINARY, "remove", "--purge", "--yes"}, "", std::chrono::minutes(1));
  ASSERT_OK(out);
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_NE(out->err.find("holds no hub store (control.db); not deleting it"), std::string::npos) << out->err;
  EXPECT_EQ(Slurp(folder + "/important.txt"), "do not lose this");
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/e2e"));
  EXPECT_EQ(::access(KESTIVA_SYNC_BINARY, X_OK), 0) << "the program file stays too";
}

}  // namespace
}  // namespace kestiva::server::hostile
