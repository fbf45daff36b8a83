// A TLS client over a connected, blocking socket, shared by the mail
// protocols (IMAP with implicit TLS, SMTP with STARTTLS or implicit TLS).
//
// The stream starts out plain, so a protocol can talk in clear text until it
// upgrades with Handshake(). Writes go through send(MSG_NOSIGNAL), so a peer
// that goes away while we write gives an error instead of SIGPIPE. Shutdown()
// may be called from any thread (a context's cancel callback): it wakes every
// blocked read and write at once. The socket itself is closed only by the
// destructor, so its number cannot be reused under a reader still returning.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "core/base/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kestiva::netguard {

struct TLSClientConfig {
  // Checked against the certificate: a host name (also sent as SNI) or an
  // address literal, with or without brackets around IPv6.
  std::string server_name;
  // PEM bundle of trusted roots; empty means the system trust store.
  std::string ca_file;
  // With a ca_file: trust the system store as well instead of only the file.
  bool ca_file_adds_to_system = false;
};

// Where a handshake failed, carried as the payload of Handshake's error so
// that each protocol words its own message.
struct TLSFailure {
  enum Stage { kSetup, kTrustStore, kHandshake };
  Stage stage = kSetup;
  // The certificate check's reason when that is what failed; else empty.
  std::string verify_error;
  // What answered the handshake does not speak TLS: its first bytes are no
  // TLS record (a plain HTTP server answering the ClientHello with "HTTP/1.1
  // 400 Bad Request", a server of the protocol in the clear).
  bool not_tls = false;
};

// The text of the first queued OpenSSL error (the queue is cleared), else
// of errno, else "unknown TLS error".
std::string TLSErrorText();

class TLSStream {
 public:
  // Takes the socket; the destructor closes it.
  explicit TLSStream(int fd);
  ~TLSStream();
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  // TLS 1.2 or later with the peer's certificate checked against
  // server_name. On failure the error's text is OpenSSL's reason
  // (TLSErrorText) and its payload a TLSFailure; the stream stays plain and
  // should be dropped.
  Error Handshake(const TLSClientConfig& cfg);
  bool tls() const { return ssl_ != nullptr; }

  // One read of at most n bytes: the count, 0 when the peer closed the
  // stream cleanly, -1 on failure with the reason left in errno and the
  // OpenSSL error queue. EINTR is retried.
  ssize_t Read(char* buf, size_t n);
  // One write of at most n bytes (it may write fewer): the count, or -1 on
  // failure as for Read.
  ssize_t Write(const char* buf, size_t n);
  // Decrypted bytes waiting inside TLS, which a poll on fd() cannot see.
  bool HasPending() const;

  int fd() const { return fd_; }
  // Safe from any thread; idempotent.
  void Shutdown();

 private:
  int fd_;
  std::mutex mu_;  // orders Shutdown() against the close in the destructor
  bool shut_down_ = false;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace kestiva::netguard
