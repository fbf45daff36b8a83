#include "testing/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "testing/process.h"

namespace kestiva::testing {

namespace {

constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kIPTables[] = "/usr/sbin/iptables";
constexpr char kPrefix[] = "kestiva-";

// The kernel's own refusals, as the tools word them: no rights, or no
// support for what was asked.
bool KernelRefused(const std::string& err) {
  for (const char* w : {"Operation not permitted", "Permission denied", "not supported", "Not supported",
                        "Unknown device type", "Table does not exist", "can't initialize", "Protocol not supported",
                        "Address family not supported"}) {
    if (err.find(w) != std::string::npos) return true;
  }
  return false;
}

Error Run(const std::vector<std::string>& argv) {
  auto out = RunCommand(argv, "", std::chrono::seconds(30));
  if (!out) return out.error();
  if (out->exit_code == 0) return {};
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  if (KernelRefused(out->err)) {
    return Error::WithPayload("test network: " + line + ": " + out->err, NetworkRefused{out->err});
  }
  return Errorf("test network: %s: exit %d: %s", line.c_str(), out->exit_code, out->err.c_str());
}

}  // namespace

std::string NetworkSetUpFailure(const Error& start_failure) {
  if (!FindPayload<NetworkRefused>(start_failure)) return start_failure.Message();
  return "set-up: this machine gives the test no network of its own, so it cannot run here: it makes a network "
         "namespace and a veth link, which needs root (or CAP_NET_ADMIN) and iptables; run the suite as root. " +
         start_failure.Message();
}

namespace {

Result<std::string> Output(const std::vector<std::string>& argv) {
  auto out = RunCommand(argv, "", std::chrono::seconds(30));
  if (!out) return Fail(out.error());
  if (out->exit_code != 0) return Fail(Errorf("test network: %s: exit %d: %s", argv[0].c_str(), out->exit_code,
                                              out->err.c_str()));
  return out->out;
}

// Namespaces an earlier run of a test left behind when it was killed: named
// after a process that is gone.
void RemoveStale() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const std::string rest = name.substr(std::strlen(kPrefix));
    const pid_t pid = static_cast<pid_t>(std::atoi(rest.c_str()));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    Ignore(Run({kIP, "netns", "del", name}));
  }
}

// Makes a socket in the namespace at `path` from this thread, which is back
// in its own namespace before it returns.
Result<int> SocketIn(const std::string& path) {
  const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (self < 0) return Fail(Errorf("test network: open own namespace: %s", std::strerror(errno)));
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    ::close(self);
    return Fail(Errorf("test network: open %s: %s", path.c_str(), std::strerror(errno)));
  }
  int fd = -1, err = 0;
  if (::setns(target, CLONE_NEWNET) != 0) {
    err = errno;
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) err = errno;
    if (::setns(self, CLONE_NEWNET) != 0) {
      // A thread left in the wrong namespace would make every later socket
      // of it there: nothing of the test could be trusted.
      std::abort();
    }
  }
  ::close(target);
  ::close(self);
  if (fd < 0) return Fail(Errorf("test network: socket in the namespace: %s", std::strerror(err)));
  return fd;
}

}  // namespace

Result<std::unique_ptr<VethLink>> VethLink::Start() {
  static std::atomic<int> counter{0};
  RemoveStale();
  const int n = counter++;
  const pid_t pid = ::getpid();
  auto link = std::unique_ptr<VethLink>(new VethLink());
  link->ns_ = kPrefix + std::to_string(pid) + "-" + std::to_string(n);
  const std::string tag = std::to_string(pid % 100000) + "x" + std::to_string(n % 100);
  link->near_dev_ = "kv" + tag + "a";
  link->far_dev_ = "kv" + tag + "b";
  if (Error err = Run({kIP, "netns", "add", link->ns_})) return Fail(err);
  // From here the destructor removes what was made.
  if (Error err = Run({kIP, "link", "add", link->near_dev_, "type", "veth", "peer", "name", link->far_dev_, "netns",
                       link->ns_})) {
    return Fail(err);
  }
  // A /30 of 10.213.0.0/16 that no interface here holds.
  auto taken = Output({kIP, "-o", "-4", "addr", "show"});
  if (!taken) return Fail(taken.error());
  for (int i = 0; i < 16384 && link->far_.empty(); ++i) {
    const int block = (static_cast<int>(pid) * 7 + n * 13 + i) % 16384;
    const std::string base = "10.213." + std::to_string(block / 64) + ".";
    const int host = (block % 64) * 4;
    const std::string near = base + std::to_string(host + 1), far = base + std::to_string(host + 2);
    if (taken->find(" " + near + "/") != std::string::npos || taken->find(" " + far + "/") != std::string::npos) {
      continue;
    }
    link->near_ = near;
    link->far_ = far;
  }
  if (link->far_.empty()) return Fail(Error::New("test network: no free address block"));
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {kIP, "addr", "add", link->near_ + "/30", "dev", link->near_dev_},
           {kIP, "link", "set", link->near_dev_, "up"},
           {kIP, "-n", link->ns_, "addr", "add", link->far_ + "/30", "dev", link->far_dev_},
           {kIP, "-n", link->ns_, "link", "set", link->far_dev_, "up"},
           {kIP, "-n", link->ns_, "link", "set", "lo", "up"},
       }) {
    if (Error err = Run(step)) return Fail(err);
  }
  // The packet filter answers in the namespace (a kernel without it
  // refuses here, before any test relies on it).
  if (Error err = Run({kIP, "netns", "exec", link->ns_, kIPTables, "-w", "-L", "-n"})) return Fail(err);
  return link;
}

VethLink::~VethLink() {
  if (!ns_.empty()) Ignore(Run({kIP, "netns", "del", ns_}));
  // The pair goes with its far end; this is for a far end that was never
  // moved into the namespace.
  if (!near_dev_.empty()) {
    auto out = RunCommand({kIP, "link", "del", near_dev_}, "", std::chrono::seconds(30));
    (void)out;
  }
}

Result<int> VethLink::ListenFar(uint16_t port) {
  auto fd = SocketIn("/run/netns/" + ns_);
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, far_.c_str(), &a.sin_addr);
  const int one = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*fd, 64) != 0) {
    const int err = errno;
    ::close(*fd);
    return Fail(Errorf("test network: listen on %s: %s", far_.c_str(), std::strerror(err)));
  }
  return *fd;
}

Error VethLink::Drop(bool on) {
  for (const char* chain : {"INPUT", "OUTPUT"}) {
    if (Error err = Run({kIP, "netns", "exec", ns_, kIPTables, "-w", on ? "-I" : "-D", chain, "-j", "DROP"})) {
      return err;
    }
  }
  return {};
}

Error VethLink::Carrier(bool up) { return Run({kIP, "-n", ns_, "link", "set", far_dev_, up ? "up" : "down"}); }

}  // namespace kestiva::testing
