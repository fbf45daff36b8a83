// A TLS tap on 127.0.0.1 in front of a TLS server, for tests that check
// what travels inside TLS: it ends each client's TLS with a certificate of
// the test's CA, opens TLS to the real server (trusting that CA, with the
// name the client asked for) and relays the plaintext both ways, keeping a
// copy of every byte. No protocol is offered by ALPN, so both legs speak
// HTTP/1.1 and the copy reads as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/error.h"

namespace kestiva::testing {

struct TlsTapOptions {
  std::string cert_file, key_file;  // what clients are shown
  std::string ca_file;              // what the server's certificate must chain to
  std::string target_host = "127.0.0.1";
  uint16_t target_port = 0;
};

class TlsTap {
 public:
  static Result<std::unique_ptr<TlsTap>> Start(TlsTapOptions options);
  // Closes every connection and joins every thread.
  ~TlsTap();
  TlsTap(const TlsTap&) = delete;
  TlsTap& operator=(const TlsTap&) = delete;

  uint16_t port() const { return port_; }
  // Every plaintext byte relayed so far, both directions, each piece headed
  // by a line naming its connection and direction.
  std::string Captured() const;
  size_t Connections() const { return accepted_.load(); }
  // From now on, a connection that carries a request beginning with
  // `request_start` (e.g. "GET /relay/notify") gets nothing more from the
  // server, as a network path that went dead under one long answer leaves
  // it: both legs stay open and what the server sends waits, lost in no
  // part, until HoldAnswers("") lets it through again.
  void HoldAnswers(std::string request_start);

 private:
  struct Conn;
  TlsTap() = default;
  void AcceptLoop();
  void Relay(Conn* conn);
  void Record(size_t conn, bool upstream, const char* data, size_t n);

  TlsTapOptions opts_;
  void* server_ctx_ = nullptr;  // SSL_CTX*
  void* client_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards conns_, captured_ and held_
  std::list<std::unique_ptr<Conn>> conns_;
  std::string captured_;
  std::string held_;
};

}  // namespace kestiva::testing
