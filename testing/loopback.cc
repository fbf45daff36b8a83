#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kestiva::testing {
namespace {

// False when host is not an IPv4 literal.
bool Loopback(uint16_t port, const std::string& host, sockaddr_in* a) {
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  return ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

struct Fd {
  int fd;
  Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::vector<uint16_t>> PickFreePorts(size_t n, const std::string& host) {
  // All sockets stay open until every port is known, so the kernel cannot
  // hand out the same port twice.
  std::vector<int> socks;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{socks};
  std::vector<uint16_t> ports;
  sockaddr_in a;
  if (!Loopback(0, host, &a)) return Fail(Errorf("pick free port: %s is not an IPv4 address", host.c_str()));
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) socks.push_back(fd);
    Loopback(0, host, &a);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return Fail(Errorf("pick free port: %s", std::strerror(errno)));
    }
    ports.push_back(ntohs(a.sin_port));
  }
  return ports;
}

Result<int> ListenOnLoopback(uint16_t* port, int backlog, const std::string& host) {
  sockaddr_in a;
  if (!Loopback(0, host, &a)) return Fail(Errorf("listen: %s is not an IPv4 address", host.c_str()));
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  socklen_t len = sizeof a;
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, backlog) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail(Errorf("listen on %s: %s", host.c_str(), std::strerror(errno)));
  }
  *port = ntohs(a.sin_port);
  return std::exchange(s.fd, -1);
}

bool CanConnect(uint16_t port, const std::string& host) {
  sockaddr_in a;
  if (!Loopback(port, host, &a)) return false;
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  return s.fd >= 0 && ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Result<std::string> ReadFirstLine(uint16_t port, std::chrono::milliseconds limit, const std::string& host) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(d.count(), 0));
  };
  sockaddr_in a;
  if (!Loopback(port, host, &a)) return Fail(Errorf("connect: %s is not an IPv4 address", host.c_str()));
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return Fail(Errorf("socket: %s", std::strerror(errno)));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return Fail(Errorf("connect %u: %s", port, std::strerror(errno)));
    pollfd p{s.fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) <= 0) return Fail(Errorf("connect %u: timed out", port));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(Errorf("connect %u: %s", port, std::strerror(err)));
  }
  std::string line;
  for (;;) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms()) <= 0) return Fail(Errorf("read %u: timed out", port));
    char c;
    ssize_t r = ::recv(s.fd, &c, 1, 0);
    if (r == 0) return Fail(Errorf("read %u: connection closed", port));
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Errorf("read %u: %s", port, std::strerror(errno)));
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kestiva::testing
