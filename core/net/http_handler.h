// What an HTTP handler sees, independent of where the request came from.
//
// A ServerRequest and a ResponseWriter are all a handler gets, so the same
// handler serves a request read from a socket by HttpServer, one carried in
// through the relay tunnel, or the inner request of a sealed envelope: the
// latter two build a ServerRequest themselves and call ServeOne, which
// answers into memory.
//
// The request travels through middleware as a mutable value: stages attach
// what they learn (context values, path parameters, the matched pattern) to
// the one request object instead of copying a possibly large body per stage.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::net {

class BodySink;  // http_server.h

// Header fields: names compared ignoring ASCII case, several values per
// name allowed, order of arrival kept.
class HeaderFields {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Decoded query parameters ("+" is a blank, %XX escapes undone). Names are
// case-sensitive; a pair with a broken escape is skipped.
class QueryValues {
 public:
  static QueryValues Parse(std::string_view raw_query);
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// "content-type" -> "Content-Type": each letter after a "-" (and the first)
// upper case, the others lower; a name with a blank or a non-ASCII byte is
// returned as it is.
std::string CanonicalHeaderName(std::string_view name);

// The host of a "host:port" or "[v6]:port" peer address; the whole text
// when it does not split that way.
std::string PeerHost(std::string_view remote_addr);

// Undoes %XX escapes; with `plus_is_space`, "+" becomes a blank (query
// form). Fails on a truncated or non-hex escape.
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space);
// The other way: every byte but ASCII letters, digits and "-_.~" as %XX;
// with `plus_is_space` a blank is "+" (query form), else "%20".
std::string PercentEncode(std::string_view s, bool plus_is_space);

struct ServerRequest {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path and query ("/a/b?x=1")
  std::string path;        // the decoded path ("/a/b")
  std::string raw_path;    // the path as sent, escapes kept
  std::string raw_query;   // after "?", escapes kept
  QueryValues query;
  HeaderFields headers;
  std::string body;        // the whole body, already read within its limit
  // Instead of body: what took it as it arrived (HttpServerOptions::body_sink).
  std::shared_ptr<BodySink> body_sink;
  std::string remote_addr; // "ip:port" ("[::1]:port" for IPv6); may be empty for tunnelled requests
  bool tls = false;
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  // Ends when the client goes away or the server stops; long-running
  // handlers (event streams, long polls) wait on it.
  Context ctx;

  // Set by Router: the pattern that matched and its named segments.
  std::string pattern;
  std::map<std::string, std::string, std::less<>> path_params;
  std::string PathValue(std::string_view name) const;

  // Fills target, path, raw_path, raw_query and query from a request-target.
  // Fails when the path holds a broken escape.
  Error SetTarget(std::string_view target);
};

// Who is calling when a front (a TLS proxy) at `front` may stand between:
// for a request whose peer is that front, the last "X-Forwarded-For"
// element, which is the address the front itself saw (the elements before
// it are whatever the client wrote); otherwise, or when that element is no
// IP address, the peer's host.
std::string ClientAddress(const ServerRequest& r, std::string_view front);

// An event stream that goes on after its handler has returned
// (ResponseWriter::Detach), so that thousands of idle streams hold no
// thread: each Send is queued on the connection's I/O strand and returns at
// once. Any thread may call it.
class DetachedStream {
 public:
  virtual ~DetachedStream() = default;
  // Queues bytes for the client. False once the stream has ended: Close was
  // called, the client went away, the server is stopping, or more than
  // kDetachedQueueLimit bytes were still unsent (a client that does not read
  // loses its stream rather than growing the server's memory; Detach may
  // name another limit).
  virtual bool Send(std::string data) = 0;
  // Waits until fewer than `below` bytes are unsent, so that a sender of a
  // large answer holds only a little of it at a time. False when the stream
  // ended or `timeout` passed first.
  virtual bool WaitUnsentBelow(size_t below, Duration timeout) = 0;
  // Ends the answer properly and closes the connection. Idempotent.
  virtual void Close() = 0;
  virtual bool closed() const = 0;
};
inline constexpr size_t kDetachedQueueLimit = 1024 * 1024;

// Writes one answer. Status and headers may change until the answer is
// committed: by Flush, by a body that outgrows the writer's buffer, or when
// the handler returns. Writers are used by one handler thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  HeaderFields& headers() { return headers_; }
  void SetHeader(std::string_view name, std::string_view value) { headers_.Set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { headers_.Add(name, value); }
  // The first call wins (later calls are ignored), as is any call after the
  // answer was committed. Unset means 200.
  void SetStatus(int code);

  // Appends to the body. Fails (wrapping kErrClosed) once the client is
  // gone; a handler that streams should stop then.
  virtual Error Write(std::string_view data) = 0;
  // Sends status, headers and everything written so far now. A writer that
  // cannot stream (CanFlush false) keeps buffering and returns success.
  virtual Error Flush() = 0;
  virtual bool CanFlush() const = 0;
  // Forgets status, headers and buffered body. False, changing nothing,
  // once bytes have gone out.
  virtual bool Reset() = 0;

  // Sends the status and headers now as the head of a stream and keeps the
  // connection for the returned stream once the handler returns. The
  // request's Context still ends when the client goes away or the server
  // stops; the stream has ended by then, and its owner should drop it.
  // Null (nothing changed) from a writer that cannot stream, or once the
  // answer has been committed.
  virtual std::shared_ptr<DetachedStream> Detach(size_t queue_limit = kDetachedQueueLimit) {
    (void)queue_limit;
    return nullptr;
  }

  // Cuts an answer that is already under way: the connection closes without
  // a proper end of body, so the client sees the answer as broken.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

  int status() const { return status_ == 0 ? 200 : status_; }
  bool status_set() const { return status_ != 0; }
  bool committed() const { return committed_; }
  uint64_t bytes_written() const { return bytes_written_; }

 protected:
  int status_ = 0;
  bool committed_ = false;
  bool aborted_ = false;
  uint64_t bytes_written_ = 0;
  HeaderFields headers_;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;
// A stage wrapped around a handler. Chain applies them outermost first.
using Middleware = std::function<Handler(Handler)>;
Handler Chain(Handler inner, std::initializer_list<Middleware> outer_first);

// An answer kept in memory.
struct CapturedResponse {
  int status = 200;
  HeaderFields headers;
  std::string body;
};

// Buffers the whole answer; cannot stream.
class CapturingResponseWriter : public ResponseWriter {
 public:
  Error Write(std::string_view data) override;
  Error Flush() override { return {}; }
  bool CanFlush() const override { return false; }
  bool Reset() override;

  const std::string& body() const { return body_; }
  // Status, headers (with the default Content-Type) and body.
  CapturedResponse Take();

 private:
  std::string body_;
};

// Runs `handler` on a request that did not come from a socket, containing
// exceptions like the server does, and returns what it answered.
CapturedResponse ServeOne(const Handler& handler, ServerRequest request);

// Plain-text answer in the usual shape of error replies: the status,
// "Content-Type" "text/plain; charset=utf-8", "X-Content-Type-Options"
// "nosniff", and the message followed by a line end.
void WritePlainError(ResponseWriter& w, int status, std::string_view message);
// 404 "404 page not found".
void NotFound(ServerRequest& r, ResponseWriter& w);

// The Content-Type used when a handler sets none: HTML, plain UTF-8 text or
// binary, judged from the first bytes of the body.
std::string DetectContentType(std::string_view body);

// An exception thrown by the inner handler is logged with `log_prefix` and
// answered 500 "Internal Server Error" when nothing has gone out yet; a
// stream already under way is cut. The server applies this around every
// handler too, so an exception never ends a connection thread.
Middleware Recover(std::string log_prefix = "http: ");

// Logs one line per request after it is answered: method, target with
// secrets in the query redacted, status, body bytes, duration and remote
// address.
Middleware LogRequests(std::string log_prefix = "http: ");

}  // namespace kestiva::net
