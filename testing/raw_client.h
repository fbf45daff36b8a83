// A line-oriented TCP/TLS client for tests: just enough to speak a few raw
// protocol lines to a loopback peer. Header-only; for test binaries.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace kestiva::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port. Reads give up after `read_limit`: a bound
  // for answers that must come, so a broken peer fails the test instead of
  // hanging it.
  explicit RawClient(uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    SetReadLimit(read_limit);
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void SetReadLimit(std::chrono::milliseconds limit) {
    read_limit_ = limit;
    SetSocketTimeout(limit);
  }

  // TLS handshake that trusts only `ca_file` and checks the certificate is
  // for 127.0.0.1. Returns "" on success, else the OpenSSL error.
  std::string StartTls(const std::string& ca_file) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) return SslError();
    ssl_ = SSL_new(ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return SslError();
    return "";
  }

  bool Write(const std::string& data) {
    if (ssl_) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  bool WriteLine(const std::string& line) { return Write(line + "\r\n"); }

  // One line without its CRLF; nullopt on end of stream, error or timeout
  // (eof() tells them apart). A line cut by a timeout is kept, and the next
  // read goes on with it.
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        char tmp[4096];
        int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
        read_errno_ = n < 0 ? errno : 0;
        if (n <= 0) {
          // A timeout is the only failure that is not the end of the stream.
          bool timeout = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
          if (ssl_) timeout = SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
          eof_ = !timeout;
          return std::nullopt;
        }
        buf_.assign(tmp, static_cast<size_t>(n));
      }
      char c = buf_[pos_++];
      if (c == '\n') {
        std::string line = std::move(partial_);
        partial_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      partial_.push_back(c);
    }
  }
  // Whether the last failed read met the end of the stream (not a timeout).
  bool eof() const { return eof_; }
  // The errno of the last failed plain read (ECONNRESET for a reset), or 0
  // for a clean end of stream.
  int read_errno() const { return read_errno_; }

  // Reads lines until `want` takes one, and returns it: however often the
  // peer sends other lines (a stream's keep-alive comments), it gives up
  // once `limit` has passed in all. The error names `what` was awaited, how
  // the wait ended and the last lines read.
  Result<std::string> ReadUntil(std::string_view what, std::chrono::milliseconds limit,
                                const std::function<bool(const std::string&)>& want) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> first;  // a stream's head says much of why
    std::deque<std::string> last;
    size_t lines = 0;
    std::string ended = "nothing more came";
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      // A read limit of zero is none: the deadline bounds the read alone.
      SetSocketTimeout(read_limit_.count() > 0 ? std::min(left, read_limit_) : left);
      auto line = ReadLine();
      SetSocketTimeout(read_limit_);
      if (!line) {
        if (!eof_) continue;
        ended = "the peer closed the stream";
        break;
      }
      if (want(*line)) return *line;
      ++lines;
      std::string shown = line->size() > 300 ? line->substr(0, 300) + "..." : *line;
      if (first.size() < 3) {
        first.push_back(std::move(shown));
      } else {
        last.push_back(std::move(shown));
        if (last.size() > 8) last.pop_front();
      }
    }
    std::string seen;
    for (const auto& l : first) seen += "\n  " + l;
    if (lines > first.size() + last.size()) seen += "\n  ...";
    for (const auto& l : last) seen += "\n  " + l;
    return Fail(Error::New("no " + std::string(what) + " within " + std::to_string(limit.count()) + " ms (" + ended +
                           "); " + std::to_string(lines) + " other lines read" + (seen.empty() ? "" : ":" + seen)));
  }

  // An SMTP reply: reads "NNN-..." lines up to the last "NNN ..." line and
  // returns them joined by "\n"; "" on failure.
  std::string ReadReply() {
    std::string all;
    while (auto line = ReadLine()) {
      all += (all.empty() ? "" : "\n") + *line;
      if (line->size() < 4 || (*line)[3] != '-') return all;
    }
    return "";
  }

  // IMAP: lines up to and including the tagged reply to `tag`, joined by
  // "\n"; "" on failure.
  std::string ReadTagged(const std::string& tag) {
    std::string all;
    while (auto line = ReadLine()) {
      all += (all.empty() ? "" : "\n") + *line;
      if (line->rfind(tag + " ", 0) == 0) return all;
    }
    return "";
  }

 private:
  void SetSocketTimeout(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  static std::string SslError() {
    char buf[256] = "TLS error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  int read_errno_ = 0;
  std::chrono::milliseconds read_limit_{0};
  std::string partial_;  // the start of a line whose end has not come yet
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  size_t pos_ = 0;
};

// Status line, headers and a Content-Length body of one HTTP answer read
// off `c`; nullopt when no status line comes. Bodies are read as lines of
// text, which is what the tests that use this send.
struct RawAnswer {
  std::string status_line;
  std::vector<std::string> headers;
  std::string body;
};

inline std::optional<RawAnswer> ReadAnswer(RawClient& c) {
  RawAnswer a;
  auto line = c.ReadLine();
  if (!line) return std::nullopt;
  a.status_line = *line;
  size_t length = 0;
  while ((line = c.ReadLine()) && !line->empty()) {
    a.headers.push_back(*line);
    if (line->rfind("Content-Length: ", 0) == 0) length = std::stoul(line->substr(16));
  }
  while (a.body.size() < length && (line = c.ReadLine())) a.body += *line + "\n";
  return a;
}

}  // namespace kestiva::testing
