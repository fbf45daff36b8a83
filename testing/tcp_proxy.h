// A TCP relay on loopback in front of a peer, for tests of stalls, cut
// connections and slow links. Each connection is relayed by two threads with
// blocking sockets, one per direction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"

namespace kestiva::testing {

class TcpProxy {
 public:
  // Listens on a free port of listen_address (a loopback address such as
  // 127.0.0.3, which the hub's test switch counts as a host on the
  // internet) and relays each connection to
  // target_host:target_port (a name or an address; or, when target_host
  // begins with "/", the Unix socket of that path), connecting when the
  // client connects. A client whose upstream connection fails is closed.
  // A client_receive_buffer above 0 sets the receive buffer of the client
  // side (SO_RCVBUF), so that the kernel holds little of a client's upload
  // on the proxy's behalf: with MeterUpstream, what the client has written
  // is then close to what the proxy took.
  static Result<std::unique_ptr<TcpProxy>> Start(std::string target_host, uint16_t target_port,
                                                 int client_receive_buffer = 0,
                                                 const std::string& listen_address = "127.0.0.1");
  // The same on a socket the caller made, bound and listening (one made in
  // another network namespace, whose connections then arrive over that
  // namespace's link); the proxy owns it from now on. Its kBlackHole mode
  // needs a listener it can reach itself: use the link's own drop instead.
  static Result<std::unique_ptr<TcpProxy>> Adopt(int listen_fd, std::string target_host, uint16_t target_port);
  // Closes every connection and joins every thread.
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return port_; }

  enum class Mode {
    kPass,   // relay both ways
    kStall,  // accept, forward nothing either way; kPass resumes, losing nothing
    kCut,    // close new and live connections
    // A network that drops every packet: no new connection is accepted
    // (the listen queue is kept full, so the kernel drops new SYNs and a
    // client's connect waits out its own time-out), and nothing is
    // forwarded on live ones. Leaving it lets the SYNs that clients send
    // again in and resumes live connections, losing nothing.
    kBlackHole,
    // A server that greets and then goes at the first command: what a
    // server sends still passes, and each connection, live or new, is reset
    // (a TCP RST, not a close) as soon as its client sends anything, which
    // is not forwarded.
    kReset,
    // A server too busy to take a session: live connections are closed,
    // and each new one is met by the proxy itself, which greets it with
    // the line SetBusyGreeting gave (over TLS with its certificate, when
    // one was given) and closes it; nothing reaches the target.
    kBusy,
    // Something that is not the server answers at its address, as a
    // network's web server that serves every port does: live connections
    // are closed, and each new one is met by the proxy, which reads what
    // the client sends first (a TLS handshake's ClientHello, say) and
    // answers it in the clear with SetForeignAnswer's bytes, then closes;
    // nothing reaches the target. (kBusy with a line of another protocol
    // over TLS is the other such shape: TLS accepted, then lines that are
    // not the protocol.)
    kForeign,
  };
  // Returns once the mode holds (for kBlackHole: once new connections are
  // no longer taken).
  void SetMode(Mode mode);
  // Holds each forwarded chunk this long before sending it on.
  void SetDelay(std::chrono::milliseconds delay);
  // From now on new connections go in turn to the first target and this
  // one, as a front before two servers of one address would send them.
  void AlternateWith(std::string host, uint16_t port);
  // What kBusy greets with: `line` (CRLF is added), over TLS from the first
  // byte with this certificate chain and key when cert_file is not empty
  // (a client must trust its CA). Returns once it holds.
  Error SetBusyGreeting(std::string line, const std::string& cert_file = "", const std::string& key_file = "");
  // What kForeign answers with, as given (e.g. "HTTP/1.1 400 Bad Request\r\n
  // ...\r\n\r\n"). Returns once it holds.
  void SetForeignAnswer(std::string bytes);
  // Connections met as kForeign so far, each counted before its answer goes.
  size_t ForeignAnswers() const { return foreign_answers_.load(); }
  // Connections accepted so far, in every mode.
  size_t ConnectionsAccepted() const { return accepted_.load(); }
  // Connections met as busy so far (for TLS, once its handshake was made),
  // each counted before its greeting goes.
  size_t BusyGreetings() const { return busy_greetings_.load(); }

  // Paces what clients send, for tests of slow uploads: once metered, the
  // proxy takes from its clients (all connections together) only as many
  // bytes as allowed so far, and the rest waits on the client's side.
  // Answers from the server pass freely.
  void MeterUpstream(size_t allowed);
  void AllowUpstream(size_t more);
  // Bytes taken from clients so far, metered or not.
  size_t UpstreamBytes() const;
  // True once UpstreamBytes() has reached n; false after `limit`.
  bool WaitUpstreamBytes(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Conn;
  TcpProxy() = default;
  void AcceptLoop();
  // kBlackHole's listen queue: shrunk to one place and filled by the
  // proxy's own connections (their local ports, to close them once taken).
  void FillListenQueueLocked();
  void EmptyListenQueueLocked();
  void Pump(Conn* conn, bool upstream);
  bool Stopped(const Conn& conn) const;  // needs mu_
  void ShutdownLocked(Conn& conn);
  void ResetLocked(Conn& conn);
  void ReapLocked();
  // kBusy's answer to one accepted connection, which it closes.
  void GreetBusy(int fd);
  // kForeign's.
  void AnswerForeign(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string target_host_;
  uint16_t target_port_ = 0;
  std::string other_host_;  // guarded by mu_, with the turn
  uint16_t other_port_ = 0;
  bool other_turn_ = false;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> busy_greetings_{0};
  std::atomic<size_t> foreign_answers_{0};
  std::string foreign_answer_;  // guarded by mu_
  std::string busy_line_;     // guarded by mu_
  void* busy_tls_ = nullptr;  // SSL_CTX*, guarded by mu_; none: plain text
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards the fields below and every Conn
  mutable std::condition_variable changed_;
  Mode mode_ = Mode::kPass;
  std::chrono::milliseconds delay_{0};
  bool metered_ = false;
  size_t allowed_ = 0;   // upstream bytes allowed while metered
  size_t upstream_ = 0;  // upstream bytes taken
  bool stopping_ = false;
  bool acceptor_parked_ = false;  // kBlackHole: the acceptor takes nothing
  std::vector<int> fillers_;       // our own connections filling the queue
  std::set<uint16_t> filler_ports_;
  std::list<std::unique_ptr<Conn>> conns_;
};

}  // namespace kestiva::testing
