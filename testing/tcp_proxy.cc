#include "testing/tcp_proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestiva::testing {

struct TcpProxy::Conn {
  int client = -1;
  int upstream = -1;
  bool cut = false;  // shut down from outside
  bool reset = false;  // the client's side ends with a RST when closed
  int pumps_done = 0;
  bool closed = false;
  std::thread to_upstream, to_client;
};

namespace {

int ConnectTo(const std::string& host, uint16_t port) {
  if (host.starts_with("/")) {
    // A Unix socket's path (a server without a TCP listener).
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (host.size() >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path, host.data(), host.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void TcpProxy::AlternateWith(std::string host, uint16_t port) {
  std::lock_guard lock(mu_);
  other_host_ = std::move(host);
  other_port_ = port;
  other_turn_ = false;
}

Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(std::string target_host, uint16_t target_port,
                                                  int client_receive_buffer, const std::string& listen_address) {
  auto p = std::unique_ptr<TcpProxy>(new TcpProxy());
  p->target_host_ = std::move(target_host);
  p->target_port_ = target_port;
  p->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before listen(), so that accepted sockets start with it (and the
  // window they announce fits it).
  if (p->listen_fd_ >= 0 && client_receive_buffer > 0) {
    ::setsockopt(p->listen_fd_, SOL_SOCKET, SO_RCVBUF, &client_receive_buffer, sizeof client_receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, listen_address.c_str(), &a.sin_addr) != 1) {
    if (p->listen_fd_ >= 0) ::close(p->listen_fd_);
    return Fail(Errorf("tcp proxy: not an IPv4 address: %s", listen_address.c_str()));
  }
  socklen_t len = sizeof a;
  if (p->listen_fd_ < 0 || ::bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(p->listen_fd_, 64) != 0 ||
      ::getsockname(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail(Errorf("tcp proxy: listen: %s", std::strerror(errno)));
  }
  p->port_ = ntohs(a.sin_port);
  p->acceptor_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

Result<std::unique_ptr<TcpProxy>> TcpProxy::Adopt(int listen_fd, std::string target_host, uint16_t target_port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (listen_fd < 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listen_fd >= 0) ::close(listen_fd);
    return Fail(Errorf("tcp proxy: adopt: %s", std::strerror(errno)));
  }
  auto p = std::unique_ptr<TcpProxy>(new TcpProxy());
  p->target_host_ = std::move(target_host);
  p->target_port_ = target_port;
  p->listen_fd_ = listen_fd;
  p->port_ = ntohs(a.sin_port);
  p->acceptor_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

TcpProxy::~TcpProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) ShutdownLocked(*c);
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }
  changed_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  if (acceptor_.joinable()) acceptor_.join();
  // No new connection can appear now; every pump is woken and ends.
  for (auto& c : conns_) {
    if (c->to_upstream.joinable()) c->to_upstream.join();
    if (c->to_client.joinable()) c->to_client.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(busy_tls_));
}

Error TcpProxy::SetBusyGreeting(std::string line, const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* tls = nullptr;
  if (!cert_file.empty()) {
    tls = SSL_CTX_new(TLS_server_method());
    if (!tls || SSL_CTX_use_certificate_chain_file(tls, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(tls);
      return Errorf("tcp proxy: busy greeting: certificate %s not usable", cert_file.c_str());
    }
  }
  std::lock_guard lock(mu_);
  busy_line_ = std::move(line) + "\r\n";
  SSL_CTX_free(static_cast<SSL_CTX*>(busy_tls_));
  busy_tls_ = tls;
  return {};
}

void TcpProxy::GreetBusy(int fd) {
  std::string line;
  SSL_CTX* tls_ctx = nullptr;
  {
    std::lock_guard lock(mu_);
    line = busy_line_;
    tls_ctx = static_cast<SSL_CTX*>(busy_tls_);
    if (tls_ctx) SSL_CTX_up_ref(tls_ctx);
  }
  // A client that stops half way through its handshake holds the acceptor
  // no longer than this.
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  // Counted before the greeting goes, so that a client that read it finds
  // it counted.
  if (tls_ctx) {
    SSL* tls = SSL_new(tls_ctx);
    SSL_set_fd(tls, fd);
    if (SSL_accept(tls) == 1) {
      busy_greetings_.fetch_add(1);
      if (SSL_write(tls, line.data(), static_cast<int>(line.size())) > 0) SSL_shutdown(tls);
    }
    SSL_free(tls);
    SSL_CTX_free(tls_ctx);
  } else {
    busy_greetings_.fetch_add(1);
    SendAll(fd, line.data(), line.size());
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void TcpProxy::SetForeignAnswer(std::string bytes) {
  std::lock_guard lock(mu_);
  foreign_answer_ = std::move(bytes);
}

void TcpProxy::AnswerForeign(int fd) {
  std::string answer;
  {
    std::lock_guard lock(mu_);
    answer = foreign_answer_;
  }
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  // What the client says first, whatever it is; then the answer of a
  // server that does not speak its protocol.
  char first[16384];
  if (::recv(fd, first, sizeof first, 0) > 0) {
    foreign_answers_.fetch_add(1);
    SendAll(fd, answer.data(), answer.size());
  }
  // Closed only once the client has had the answer and let go: unread
  // bytes at the close would reset the connection and lose the answer.
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, first, sizeof first, 0) > 0) {
  }
  ::close(fd);
}

namespace {

// A socket bound to a loopback port of its own, for a connection from the
// proxy to its own listener; -1 on failure. Its port is put in *local
// before it connects, so that the acceptor can tell it from a client.
int SelfSocket(uint16_t* local) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof me;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *local = ntohs(me.sin_port);
  return fd;
}

// Connects fd to the proxy's own port; false when the connection is not
// made within a second (its SYN was dropped: the queue was full already).
bool ConnectSelf(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

uint16_t PeerPort(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return 0;
  return ntohs(peer.sin_port);
}

}  // namespace

void TcpProxy::SetMode(Mode mode) {
  std::unique_lock lock(mu_);
  const bool was_hole = mode_ == Mode::kBlackHole;
  mode_ = mode;
  if (mode == Mode::kCut || mode == Mode::kBusy || mode == Mode::kForeign) {
    for (auto& c : conns_) ShutdownLocked(*c);
  }
  if (mode == Mode::kBlackHole && !was_hole) {
    // The acceptor may be inside accept(): a connection of our own wakes
    // it, and it parks instead of taking the next.
    uint16_t local = 0;
    int waker = SelfSocket(&local);
    if (waker >= 0) {
      filler_ports_.insert(local);
      fillers_.push_back(waker);
      lock.unlock();
      const bool made = ConnectSelf(waker, port_);
      lock.lock();
      if (!made) filler_ports_.erase(local);
    }
    changed_.wait(lock, [&] { return acceptor_parked_ || stopping_; });
    FillListenQueueLocked();
  } else if (was_hole && mode != Mode::kBlackHole) {
    EmptyListenQueueLocked();
  }
  lock.unlock();
  changed_.notify_all();
}

void TcpProxy::FillListenQueueLocked() {
  // A listen queue of one place, taken by a connection of our own (unless
  // the waker still holds it): the kernel drops every SYN that finds it
  // full, as a network that lost its way drops them.
  ::listen(listen_fd_, 0);
  uint16_t local = 0;
  int filler = SelfSocket(&local);
  if (filler < 0) return;
  filler_ports_.insert(local);
  fillers_.push_back(filler);
  if (!ConnectSelf(filler, port_)) filler_ports_.erase(local);
}

void TcpProxy::EmptyListenQueueLocked() {
  // Closed before the queue opens again, so that no SYN of theirs gets in
  // after; the acceptor takes those queued and closes them unrelayed.
  for (int fd : fillers_) ::close(fd);
  fillers_.clear();
  ::listen(listen_fd_, 64);
}

void TcpProxy::SetDelay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }
  changed_.notify_all();
}

void TcpProxy::MeterUpstream(size_t allowed) {
  {
    std::lock_guard lock(mu_);
    metered_ = true;
    allowed_ = upstream_ + allowed;
  }
  changed_.notify_all();
}

void TcpProxy::AllowUpstream(size_t more) {
  {
    std::lock_guard lock(mu_);
    allowed_ += more;
  }
  changed_.notify_all();
}

size_t TcpProxy::UpstreamBytes() const {
  std::lock_guard lock(mu_);
  return upstream_;
}

bool TcpProxy::WaitUpstreamBytes(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return upstream_ >= n; });
}

bool TcpProxy::Stopped(const Conn& conn) const { return stopping_ || conn.cut; }

void TcpProxy::ShutdownLocked(Conn& conn) {
  conn.cut = true;
  if (conn.closed) return;
  // shutdown, not close: the pumps still hold the descriptors, and a closed
  // number could be reused under them. A client to be reset gets no FIN
  // first: its RST comes with the close.
  if (!conn.reset) ::shutdown(conn.client, SHUT_RDWR);
  ::shutdown(conn.upstream, SHUT_RDWR);
}

void TcpProxy::ResetLocked(Conn& conn) {
  if (conn.closed) return;
  linger now{1, 0};  // a close that discards and sends RST
  ::setsockopt(conn.client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  conn.reset = true;
  ShutdownLocked(conn);
}

void TcpProxy::ReapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->closed) {
      // Both pumps have left their loops; joining only waits for their return.
      (*it)->to_upstream.join();
      (*it)->to_client.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpProxy::AcceptLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (mode_ == Mode::kBlackHole) {
        acceptor_parked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return mode_ != Mode::kBlackHole || stopping_; });
        acceptor_parked_ = false;
      }
      if (stopping_) return;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    {
      // The proxy's own connections (the black hole's waker and fillers)
      // are no clients.
      std::lock_guard lock(mu_);
      if (filler_ports_.erase(PeerPort(fd)) > 0) {
        ::close(fd);
        continue;
      }
    }
    accepted_.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      ReapLocked();
      if (stopping_ || mode_ == Mode::kCut) {
        ::close(fd);
        if (stopping_) return;
        continue;
      }
    }
    Mode met;
    {
      std::lock_guard lock(mu_);
      met = mode_;
    }
    if (met == Mode::kBusy) {
      GreetBusy(fd);
      continue;
    }
    if (met == Mode::kForeign) {
      AnswerForeign(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string host = target_host_;
    uint16_t port = target_port_;
    {
      std::lock_guard lock(mu_);
      if (other_port_ != 0) {
        if (other_turn_) {
          host = other_host_;
          port = other_port_;
        }
        other_turn_ = !other_turn_;
      }
    }
    int up = ConnectTo(host, port);
    if (up < 0) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mu_);
    auto conn = std::make_unique<Conn>();
    conn->client = fd;
    conn->upstream = up;
    Conn* c = conn.get();
    if (stopping_ || mode_ == Mode::kCut || mode_ == Mode::kBusy || mode_ == Mode::kForeign) {
      ShutdownLocked(*c);  // changed while connecting
    }
    c->to_upstream = std::thread([this, c] { Pump(c, true); });
    c->to_client = std::thread([this, c] { Pump(c, false); });
    conns_.push_back(std::move(conn));
  }
}

void TcpProxy::Pump(Conn* conn, bool upstream) {
  const int src = upstream ? conn->client : conn->upstream;
  const int dst = upstream ? conn->upstream : conn->client;
  auto may_forward = [&] { return Stopped(*conn) || (mode_ != Mode::kStall && mode_ != Mode::kBlackHole); };
  bool clean_eof = false;
  char buf[16384];
  auto may_take = [&] { return Stopped(*conn) || !upstream || !metered_ || allowed_ > upstream_; };
  for (;;) {
    size_t want = sizeof buf;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return may_forward() && may_take(); });
      if (Stopped(*conn)) break;
      if (upstream && metered_) want = std::min(want, allowed_ - upstream_);
    }
    ssize_t n = ::recv(src, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      clean_eof = n == 0;
      break;
    }
    {
      std::unique_lock lock(mu_);
      if (upstream && mode_ == Mode::kReset) {
        ResetLocked(*conn);
        break;
      }
      if (upstream) {
        upstream_ += static_cast<size_t>(n);
        changed_.notify_all();
      }
      // A stall that began while we read holds this chunk too.
      changed_.wait(lock, may_forward);
      if (delay_.count() > 0) {
        changed_.wait_for(lock, delay_, [&] { return Stopped(*conn); });
      }
      if (Stopped(*conn)) break;
    }
    if (!SendAll(dst, buf, static_cast<size_t>(n))) break;
  }
  std::lock_guard lock(mu_);
  if (clean_eof && !Stopped(*conn)) {
    ::shutdown(dst, SHUT_WR);  // pass the half-close on
  } else {
    ShutdownLocked(*conn);  // one broken direction ends both
  }
  if (++conn->pumps_done == 2) {
    ::close(conn->client);
    ::close(conn->upstream);
    conn->closed = true;
  }
}

}  // namespace kestiva::testing
