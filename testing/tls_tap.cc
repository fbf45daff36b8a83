/*
 * Accepts TLS clients on a loopback port, opens a second TLS connection to the target for each,
 * and copies decrypted bytes between the two while recording them. One thread accepts, and each
 * connection gets its own thread running Relay. The threads share the connection list, the capture
 * and the held prefix under mu_, while stopping_ tells them to end. Sockets are shut down to wake
 * a blocked thread but closed only after that thread has been joined, so a descriptor number can't
 * be reused under it.
 */
#include "testing/tls_tap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace kestiva::testing {

// Owned by conns_ until the destructor takes the list over. The SSL objects belong to the Relay
// thread, which creates and frees them; the descriptors are closed by the destructor.
struct TlsTap::Conn {
  size_t id = 0;
  int client_fd = -1, server_fd = -1;
  SSL* client = nullptr;  // this tap as the server
  SSL* server = nullptr;  // this tap as the client
  std::thread thread;
  std::string request;  // the start of the last request the client sent
};

namespace {

std::string TapSSLError(const char* what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Takes a numeric IPv4 address only: inet_pton does no name lookup, so "localhost" gives -1.
int TapConnect(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One read from `from` and its write to `to`. False when the connection is
// over. A record that carried no application data (a session ticket) reads
// as nothing; the caller polls again.
bool TapMove(SSL* from, SSL* to, std::string* got) {
  // 16384 bytes is the largest plaintext a TLS record may carry.
  char buf[16384];
  const int n = SSL_read(from, buf, sizeof buf);
  if (n <= 0) {
    const int err = SSL_get_error(from, n);
    // Wanting more input means the connection still lives. `got` stays empty, so the caller
    // records nothing and goes round again.
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }
  got->assign(buf, static_cast<size_t>(n));
  for (int off = 0; off < n;) {
    const int w = SSL_write(to, buf + off, n - off);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<TlsTap>> TlsTap::Start(TlsTapOptions options) {
  // A peer that hangs up mid-write must not end the test's process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TlsTap> t(new TlsTap());
  t->opts_ = std::move(options);
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  // Stored before any check, so that the destructor frees whichever context was made when Start
  // fails part-way.
  t->server_ctx_ = server;
  t->client_ctx_ = client;
  if (!server || !client) return Fail(Error::New(TapSSLError("tls tap: context")));
  if (SSL_CTX_use_certificate_chain_file(server, t->opts_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server, t->opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(Error::New(TapSSLError("tls tap: certificate")));
  }
  if (SSL_CTX_load_verify_locations(client, t->opts_.ca_file.c_str(), nullptr) != 1) {
    return Fail(Error::New(TapSSLError("tls tap: CA")));
  }
  // Without this a client context would accept any certificate, and the name set in Relay would
  // not be enforced.
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  // A read that meets a record without data returns at once, so that a
  // session ticket never holds the other direction up.
  SSL_CTX_clear_mode(server, SSL_MODE_AUTO_RETRY);
  SSL_CTX_clear_mode(client, SSL_MODE_AUTO_RETRY);

  t->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (t->listen_fd_ < 0) return Fail(Error::New("tls tap: socket"));
  int one = 1;
  ::setsockopt(t->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks a free port; getsockname below reads back which
  // one.
  if (::bind(t->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(t->listen_fd_, 128) != 0) {
    return Fail(Error::New(std::string("tls tap: listen: ") + std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(t->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  t->port_ = ntohs(addr.sin_port);
  // Started last, when everything the thread reads is set. The plain pointer stays valid because
  // the destructor joins the thread.
  t->acceptor_ = std::thread([p = t.get()] { p->AcceptLoop(); });
  return t;
}

// The acceptor is joined first, so that no connection can be added after the list is taken. The
// Relay threads are joined outside the lock, because each of them takes mu_ on its way out and
// would otherwise deadlock.
TlsTap::~TlsTap() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      ::shutdown(c->client_fd, SHUT_RDWR);
      if (c->server_fd >= 0) ::shutdown(c->server_fd, SHUT_RDWR);
    }
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->client_fd);
    if (c->server_fd >= 0) ::close(c->server_fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(server_ctx_));
  SSL_CTX_free(static_cast<SSL_CTX*>(client_ctx_));
}

std::string TlsTap::Captured() const {
  std::lock_guard lk(mu_);
  return captured_;
}

void TlsTap::HoldAnswers(std::string request_start) {
  std::lock_guard lk(mu_);
  held_ = std::move(request_start);
}

// A piece from the first client is headed "== 1 client>server ==". The pieces of all connections
// share one string in the order they were read.
void TlsTap::Record(size_t conn, bool upstream, const char* data, size_t n) {
  std::lock_guard lk(mu_);
  captured_ += "\n== " + std::to_string(conn) + (upstream ? " client>server ==\n" : " server>client ==\n");
  captured_.append(data, n);
}

void TlsTap::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // The client gave up before it was accepted, or a signal came in; neither ends the tap.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto c = std::make_unique<Conn>();
    c->id = ++accepted_;
    c->client_fd = fd;
    // `raw` outlives the move: the list holds the object until its thread has been joined.
    Conn* raw = c.get();
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { Relay(raw); });
  }
}

// Runs one connection from handshake to shutdown. A failed step skips the blocks nested below it
// and falls through to the shared cleanup.
void TlsTap::Relay(Conn* c) {
  c->client = SSL_new(static_cast<SSL_CTX*>(server_ctx_));
  SSL_set_fd(c->client, c->client_fd);
  if (SSL_accept(c->client) == 1) {
    const char* name = SSL_get_servername(c->client, TLSEXT_NAMETYPE_host_name);
    const std::string host = name ? name : "localhost";
    {
      std::lock_guard lk(mu_);
      // Checked and stored under mu_: either the destructor later finds server_fd and shuts it
      // down, or this thread sees stopping_ and doesn't connect.
      c->server_fd = stopping_ ? -1 : TapConnect(opts_.target_host, opts_.target_port);
    }
    if (c->server_fd >= 0) {
      c->server = SSL_new(static_cast<SSL_CTX*>(client_ctx_));
      SSL_set_fd(c->server, c->server_fd);
      // The first call sends the client's name to the server, the second requires the server's
      // certificate to match it. Both must precede SSL_connect.
      SSL_set_tlsext_host_name(c->server, host.c_str());
      SSL_set1_host(c->server, host.c_str());
      if (SSL_connect(c->server) == 1) {
        std::string got;
        for (bool open = true; open && !stopping_;) {
          bool held;
          {
            std::lock_guard lk(mu_);
            held = !held_.empty() && c->request.starts_with(held_);
          }
          // A held answer is left unread: the server's bytes wait in the
          // socket and its leg stays open.
          pollfd fds[2] = {{c->client_fd, POLLIN, 0}, {c->server_fd, POLLIN, 0}};
          // Bytes OpenSSL has already decrypted are invisible to poll, so waiting while some are
          // pending could stall the relay.
          const bool buffered = SSL_pending(c->client) > 0 || (!held && SSL_pending(c->server) > 0);
          // While held, only the client is watched; unread server bytes would otherwise make poll
          // return at once, over and over. The one-second limit is also how soon a released hold
          // or stopping_ gets noticed on an idle connection.
          if (!buffered && ::poll(fds, held ? 1 : 2, 1000) < 0 && errno != EINTR) break;
          if (buffered || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (SSL_pending(c->client) > 0 || fds[0].revents) {
              got.clear();
              open = TapMove(c->client, c->server, &got);
              if (!got.empty()) {
                // A request's first bytes begin a read (HTTP/1.1 sends one
                // request at a time on a connection).
                if (got.size() >= 4 && std::isupper(static_cast<unsigned char>(got[0]))) c->request = got.substr(0, 256);
                Record(c->id, true, got.data(), got.size());
              }
            }
          }
          if (open && !held && (SSL_pending(c->server) > 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))) {
            got.clear();
            open = TapMove(c->server, c->client, &got);
            if (!got.empty()) Record(c->id, false, got.data(), got.size());
          }
        }
      }
    }
  }
  if (c->server) {
    SSL_shutdown(c->server);
    SSL_free(c->server);
  }
  // SSL_free leaves the descriptors open, since SSL_set_fd does not hand over ownership. They are
  // only shut down here, so the peers see the end now.
  SSL_shutdown(c->client);
  SSL_free(c->client);
  std::lock_guard lk(mu_);
  ::shutdown(c->client_fd, SHUT_RDWR);
  if (c->server_fd >= 0) ::shutdown(c->server_fd, SHUT_RDWR);
}

}  // namespace kestiva::testing
