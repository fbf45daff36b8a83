// The hub's programs as the benchmarks here drive them: the real
// kestiva-sync on loopback (on the embedded store or a PostgreSQL
// database), devices paired on its machine, and calls plain or sealed.
// A program that includes this defines KESTIVA_SYNC_BINARY.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/e2e/config.h"
#include "core/e2e/transport.h"
#include "core/net/http_client.h"
#include "testing/process.h"

namespace kestiva::benchhub {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Pins : public e2e::PinStore {
 public:
  explicit Pins(std::string pin) : pin_(std::move(pin)) {}
  Result<std::string> Pin(const std::string&) override { return pin_; }
  Error UpdatePin(const std::string&, const std::string&) override { return {}; }

 private:
  std::string pin_;
};

// The hub process, pinned to CPU 0.
class Hub {
 public:
  // With `database`, the hub runs on that PostgreSQL database (several
  // processes may share it and the data folder); `cpu` is the one it runs on.
  explicit Hub(const std::string& dir, const std::string& database = "", const std::string& cpu = "0",
               const std::string& binary = KESTIVA_SYNC_BINARY)
      : dir_(dir) {
    ::unlink((dir + "/endpoint").c_str());
    ::setenv("KESTIVA_SYNC_DATA_DIR", dir.c_str(), 1);
    ::setenv("KESTIVA_SYNC_ADDR", "127.0.0.1:0", 1);
    ::setenv("KESTIVA_LOCAL_AUTH", "1", 1);
    if (database.empty()) {
      ::unsetenv("KESTIVA_SYNC_BACKEND");
      ::unsetenv("KESTIVA_SYNC_DATABASE");
    } else {
      ::setenv("KESTIVA_SYNC_BACKEND", "postgres", 1);
      ::setenv("KESTIVA_SYNC_DATABASE", database.c_str(), 1);
    }
    auto p = testing::Process::Start({"/usr/bin/taskset", "-c", cpu, binary},
                                     testing::ProcessIO{false, false, dir.substr(0, dir.rfind('/')) + "/hub.log"});
    if (!p) Die(p.error().Message());
    proc_ = std::move(*p);
    for (int i = 0; i < 1000 && addr_.empty(); ++i) {
      addr_ = ReadFile(dir + "/endpoint");
      if (addr_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (addr_.empty()) Die("the hub did not start: " + testing::ReadFileTail(dir.substr(0, dir.rfind('/')) + "/hub.log"));
    auto pin = e2e::ReadIdentityPub(dir + "/e2e");
    if (!pin) Die(pin.error().Message());
    pin_ = *pin;
  }
  ~Hub() { proc_->Stop(std::chrono::seconds(20)); }

  std::string url() const { return "http://" + addr_; }
  long long RSS() const {
    std::ifstream in("/proc/" + std::to_string(ChildPid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
  }
  // User and system CPU the hub has used, in seconds.
  double CPUSeconds() const {
    std::ifstream in("/proc/" + std::to_string(ChildPid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoll(f);
      if (i == 15) stime = std::stoll(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::shared_ptr<e2e::Transport> Sealed() const {
    auto t = std::make_shared<e2e::Transport>();
    t->Endpoint = url();
    t->Pins = std::make_shared<Pins>(pin_);
    return t;
  }

 private:
  // taskset execs the hub in place, so the child is the hub itself.
  pid_t ChildPid() const { return proc_->pid(); }
  std::string dir_;
  std::unique_ptr<testing::Process> proc_;
  std::string addr_;
  std::string pin_;
};

inline net::Client Plain() {
  net::ClientOptions o;
  o.control = {};
  o.max_idle_conns = 512;
  o.max_idle_conns_per_host = 512;
  o.timeout = std::chrono::minutes(2);
  return net::Client(o);
}

inline Result<net::Response> Call(net::RoundTripper& rt, const std::string& method, const std::string& url,
                           const std::string& token, std::string body = "") {
  net::Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
  return rt.RoundTrip(Context::Background(), std::move(r));
}

// A device paired on the hub's machine: its access token.
inline std::string PairDevice(const Hub& hub, net::Client& c, const std::string& id) {
  net::Request r;
  r.method = "POST";
  r.url = hub.url() + "/pair/new";
  r.body = R"({"deviceId":")" + id + R"(","publicKey":"00","deviceName":"bench"})";
  auto resp = c.Do(Context::Background(), r);
  if (!resp || resp->status != 200) Die("pair/new failed");
  return (*ParseJSON(resp->body))["accessToken"];
}

}  // namespace kestiva::benchhub
