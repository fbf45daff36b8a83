// The name service that knows no name. See name_server.h.
#include "testing/name_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "testing/netns.h"
#include "testing/process.h"

namespace kestiva::testing {

namespace {

constexpr char kResolvConf[] = "/etc/resolv.conf";

std::string NamespaceOf(const std::string& pid, const char* kind) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + pid + "/ns/" + kind, ec);
  return ec ? "" : target.string();
}

Error Refused(const std::string& why) { return Error::WithPayload("name server: " + why, NetworkRefused{why}); }

// The answer to one question: its header and question section as asked,
// marked an answer ("the name does not exist", recursion available), with
// nothing after the question. Empty for what is no question.
std::string NoSuchName(const unsigned char* q, size_t n) {
  constexpr size_t kHeader = 12;
  if (n < kHeader) return "";
  const bool is_query = (q[2] & 0x80) == 0;
  const int questions = (q[4] << 8) | q[5];
  if (!is_query || questions != 1) return "";
  size_t at = kHeader;
  while (at < n && q[at] != 0) {
    if ((q[at] & 0xC0) != 0) return "";  // no compression in a question
    at += 1 + q[at];
  }
  if (at + 1 + 4 > n) return "";
  const size_t end = at + 1 + 4;  // the root label, type and class
  std::string a(reinterpret_cast<const char*>(q), end);
  a[2] = static_cast<char>(0x80 | (q[2] & 0x79));  // an answer, with the opcode and RD asked
  a[3] = static_cast<char>(0x80 | 3);               // recursion available; NXDOMAIN
  for (size_t i = 6; i < kHeader; ++i) a[i] = 0;    // no answers, authorities or additions
  return a;
}

}  // namespace

Result<std::unique_ptr<NameServer>> NameServer::Start() {
  // Bound over the machine's own file, it would change every program's
  // resolver: only in namespaces of the test's own, which its starter (the
  // test runner, outside them) does not share. One that cannot be told
  // apart counts as shared.
  const std::string parent = std::to_string(::getppid());
  const std::string mnt = NamespaceOf("self", "mnt"), net = NamespaceOf("self", "net");
  const std::string parent_mnt = NamespaceOf(parent, "mnt"), parent_net = NamespaceOf(parent, "net");
  if (mnt.empty() || net.empty() || parent_mnt.empty() || parent_net.empty() || mnt == parent_mnt ||
      net == parent_net) {
    return Fail(Refused("the test does not run in a network and mount namespace of its own (kestiva_own_network)"));
  }
  auto s = std::unique_ptr<NameServer>(new NameServer());
  s->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return Fail(Errorf("name server: socket: %s", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Fail(Refused(std::string("bind 127.0.0.1:53: ") + std::strerror(errno)));
  }
  if (::pipe2(s->stop_, O_CLOEXEC) != 0) return Fail(Errorf("name server: pipe: %s", std::strerror(errno)));

  const std::string conf = s->dir_.path() + "/resolv.conf";
  if (Error e = WriteFileAtomic(conf, "nameserver 127.0.0.1\noptions attempts:1 timeout:5\n", 0644)) {
    return Fail(Wrap("name server", e));
  }
  // Mounts made here must not reach the machine's namespace, whatever the
  // propagation the namespace was made with.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf.c_str(), kResolvConf, nullptr, MS_BIND, nullptr) != 0) {
    return Fail(Refused(std::string("bind a resolv.conf over ") + kResolvConf + ": " + std::strerror(errno)));
  }
  s->mounted_ = true;
  s->thread_ = std::thread([srv = s.get()] { srv->Serve(); });
  return s;
}

NameServer::~NameServer() {
  if (stop_[1] >= 0) {
    const char b = 0;
    ssize_t ignored = ::write(stop_[1], &b, 1);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
  if (mounted_) ::umount2(kResolvConf, MNT_DETACH);
  for (int fd : {fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void NameServer::Serve() {
  std::vector<unsigned char> buf(4096);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const std::string answer = NoSuchName(buf.data(), static_cast<size_t>(n));
    if (answer.empty()) continue;
    ++questions_;
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

}  // namespace kestiva::testing
