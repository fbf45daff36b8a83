// What large requests cost the relay (the built kestiva-relay, a child
// process) in memory, with the hub side (the relay agent) in this process:
//
//   one 50 MB request (garbage, no valid envelope)   peak RSS <= 2x its size above the idle relay
//   ten 50 MB requests at once                        peak RSS < 600 MB
//   small calls meanwhile                             all answered
//   a body over the hub's largest route limit         refused at its head, before its body is sent
//
// Peak RSS is the relay's VmHWM, reset before each round (clear_refs).
// Usage: relay_memory_bench [megabytes [relay binary]] (default 50, the
// one built with this bench), so that an earlier build can be measured too.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/relay/relay_port.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "server/internal/relayagent/relayagent.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using Clock_ = std::chrono::steady_clock;

double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double MB(long kib) { return kib * 1024.0 / 1e6; }

// A "/proc/<pid>/status" field in KiB.
long StatusKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Starts the peak (VmHWM) again from the current RSS.
bool ResetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// The status of the answer's first line, 0 when none came within the wait.
int ReadStatus(int fd, int timeout_ms) {
  std::string got;
  char buf[4096];
  auto end = Clock_::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find("\r\n") == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock_::now()).count());
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// One garbage envelope of body.size() bytes to the hub's sealed endpoint,
// sent as a client on a fast link would; the answer's status.
int SendLarge(uint16_t port, const std::string& hub_id, const std::string& body) {
  int fd = bench::Connect(port);
  if (fd < 0) return 0;
  std::string head = "POST /e2e/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestiva-Hub: " + hub_id +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (size_t at = 0; ok && at < body.size();) {
    ssize_t n = ::send(fd, body.data() + at, std::min<size_t>(body.size() - at, 1 << 20), MSG_NOSIGNAL);
    if (n <= 0) break;  // refused early: the answer says why
    at += static_cast<size_t>(n);
  }
  int status = ReadStatus(fd, 120000);
  ::close(fd);
  return status;
}

// The hub: refuses the garbage envelope as a real hub does, answers pings.
net::Handler Hub() {
  return [](net::ServerRequest& r, net::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    if (r.path == "/e2e/v1") {
      w.SetStatus(400);
      Ignore(w.Write(R"({"error":"bad_envelope"})"));
      return;
    }
    Ignore(w.Write(R"({"ok":true})"));
  };
}

int Main(size_t megabytes, const std::string& binary) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempDir dir("relay-memory-bench");
  const std::string log = dir.path() + "/relay.log";
  auto proc = testing::Process::Start({binary, "serve", "--host", "127.0.0.1", "--listen", "127.0.0.1:0", "--data-dir",
                                       dir.path() + "/data", "--rate-limits", "0,0,0,0"},
                                      testing::ProcessIO{false, false, log});
  if (!proc) {
    std::printf("start relay: %s\n", proc.error().Message().c_str());
    return 1;
  }
  const pid_t pid = proc.value()->pid();
  const uint16_t port = bench::RelayPortFromLog(log);
  if (port == 0) {
    std::printf("relay did not start\n");
    return 1;
  }
  const std::string relay_url = "http://127.0.0.1:" + std::to_string(port);
  net::ClientOptions co;
  co.control = {};
  co.timeout = std::chrono::seconds(60);
  net::Client client(co);
  net::Request reg_req;
  reg_req.method = "POST";
  reg_req.url = relay_url + "/hub/register";
  reg_req.body = "{}";
  reg_req.headers.Set("Content-Type", "application/json");
  auto reg = client.Do(Context::Background(), reg_req);
  if (!reg || reg->status != 200) {
    std::printf("register failed\n");
    return 1;
  }
  auto rj = ParseJSON(reg->body);
  const std::string id = (*rj)["id"], token = (*rj)["token"];
  server::relayagent::Config cfg;
  cfg.RelayURL = relay_url;
  cfg.TunnelID = id;
  cfg.Token = token;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread agent([&, c = ctx] { Ignore(server::relayagent::Run(c, Hub(), cfg)); });

  const std::string hub_host = id + ".127.0.0.1:" + std::to_string(port);
  auto ping = [&] {
    net::Request req;
    req.url = relay_url + "/ping";
    req.headers.Set("Host", hub_host);
    auto r = client.Do(Context::Background(), req);
    return r && r->status == 200;
  };
  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    up = ping();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    std::printf("the tunnel did not come up\n");
    return 1;
  }
  std::string body = RandomBytes(megabytes * 1000 * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = StatusKiB(pid, "VmRSS:");
  std::printf("relay idle: RSS %.1f MB; requests of %zu MB (%zu bytes) of garbage to POST /e2e/v1\n", MB(idle),
              megabytes, body.size());

  // Rounds of n large requests at once, with small calls going meanwhile.
  auto round = [&](int n, double goal_mb, bool above_idle) {
    if (!ResetPeak(pid)) std::printf("(could not reset the relay's peak RSS)\n");
    std::atomic<bool> done{false};
    std::atomic<int> small_ok{0}, small_failed{0};
    std::mutex lat_mu;
    Duration small_max{};
    std::thread smalls([&] {
      while (!done.load()) {
        auto t0 = Clock_::now();
        bool ok = ping();
        auto d = Clock_::now() - t0;
        (ok ? small_ok : small_failed)++;
        std::lock_guard lock(lat_mu);
        small_max = std::max(small_max, d);
      }
    });
    std::vector<int> statuses(static_cast<size_t>(n));
    std::vector<std::thread> senders;
    auto t0 = Clock_::now();
    for (int i = 0; i < n; ++i)
      senders.emplace_back([&, i] { statuses[static_cast<size_t>(i)] = SendLarge(port, id, body); });
    for (auto& t : senders) t.join();
    const double secs = Millis(Clock_::now() - t0) / 1000;
    done = true;
    smalls.join();
    const long peak = StatusKiB(pid, "VmHWM:");
    std::string st;
    for (int s : statuses) st += (st.empty() ? "" : ",") + std::to_string(s);
    const double measured = MB(above_idle ? peak - idle : peak);
    std::printf(
        "%2d x %zu MB at once: relay peak RSS %.1f MB, %.1f MB above idle (%.2fx the bytes sent)   goal: %s %s "
        "%.0f MB -> %s\n",
        n, megabytes, MB(peak), MB(peak - idle), MB(peak - idle) / (static_cast<double>(body.size()) / 1e6) / n,
        above_idle ? "above idle" : "peak", above_idle ? "<=" : "<", goal_mb,
        (above_idle ? measured <= goal_mb : measured < goal_mb) ? "met" : "MISSED");
    std::printf("    answers [%s] in %.1f s; small calls meanwhile: %d answered, %d failed, slowest %.0f ms\n",
                st.c_str(), secs, small_ok.load(), small_failed.load(), Millis(small_max));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("    relay RSS afterwards: %.1f MB\n", MB(StatusKiB(pid, "VmRSS:")));
  };
  round(1, 2.0 * static_cast<double>(body.size()) / 1e6, true);
  round(10, 600, false);

  // A body past the largest limit is refused from its head alone.
  {
    int fd = bench::Connect(port);
    std::string head =
        "POST /e2e/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestiva-Hub: " + id + "\r\nContent-Length: 100000000\r\n\r\n";
    auto t0 = Clock_::now();
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    int status = ReadStatus(fd, 10000);
    std::printf("100 MB declared, no body sent: answered %d in %.1f ms\n", status, Millis(Clock_::now() - t0));
    ::close(fd);
  }
  cancel();
  agent.join();
  ::kill(pid, SIGTERM);
  proc.value()->Stop(std::chrono::seconds(10));
  return 0;
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  return kestiva::Main(argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 50,
                       argc > 2 ? argv[2] : KESTIVA_RELAY_BINARY);
}
