// The HTTP/1.1 server that every part of the system listens with: the hub,
// the desktop's OAuth loopback redirect and the fake services in tests.
//
// Threads. Socket I/O runs asynchronously on a small io_context pool, so an
// idle or slow client costs no thread. Each request, once its head and body
// are read, runs its handler on a worker thread from a pool that grows with
// the number of requests in flight (at most one per connection, so bounded
// by max_connections) and retires idle workers. Handlers may therefore
// block (database, provider calls, an event stream waiting for news)
// without stalling other connections. A handler's writes hand the bytes to
// the connection's I/O strand and wait for them to be written, bounded by
// write_timeout.
//
// While a handler runs the connection keeps reading, so a client that goes
// away ends the request's Context at once; a streaming handler waiting for
// news sees that even when it has nothing to write.
//
// Limits: a body over its limit gets 413 before the handler runs (a
// declared length at once, a chunked body when it crosses the limit); a head
// over max_header_bytes gets 431; a client that takes longer than
// header_timeout to send a head (the first one counted from the connection's
// start; or read_timeout for the whole request) is
// dropped; so is one that accepts no bytes for write_timeout, or sends no
// next request within idle_timeout, or lets a request body stall or trickle
// (body_timeout, min_body_rate). At max_connections the server stops
// accepting until a connection ends; a client already holding
// max_connections_per_client has further connections closed at once, so
// one address cannot take every slot.
//
// Stop: the listener closes (new connections are refused), idle
// connections close, streaming answers have their Context cancelled, and
// other requests in flight may finish within the grace period; then every
// remaining Context is cancelled and every socket closed. Stop returns once
// every handler has returned, so handlers must honour their Context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/net/http_handler.h"

namespace kestiva::net {

// One request's share of a budget for request bodies held in memory
// (BodyBudget). Destroying it gives back everything it was charged.
class BodyCharge {
 public:
  virtual ~BodyCharge() = default;
  // Adds n more bytes of the body just read; false refuses the request.
  virtual bool Add(size_t n) = 0;
  // Whether n more bytes would be taken now. A head whose declared length
  // would not is refused before its body is read.
  virtual bool Fits(size_t) const { return true; }
};

// Bounds the request bodies a server holds at once across connections: a
// body is charged with the memory it takes as it arrives (what has been
// read of a declared length; a chunked body the room its buffer has grown
// to) and stays charged until its handler returns (or the connection ends
// first). Charging a declared length whole at the head would let a client
// that sends a head and then a trickle hold that much for nothing.
class BodyBudget {
 public:
  virtual ~BodyBudget() = default;
  // Judged from the head of a request that carries a body; null when the
  // request is not counted.
  virtual std::unique_ptr<BodyCharge> Open(const ServerRequest& head) = 0;
};

// Takes a request's body piece by piece as it arrives, in place of the
// whole body in ServerRequest::body (HttpServerOptions::body_sink). It runs
// on the connection's I/O strand until the handler starts, which finds it
// in ServerRequest::body_sink; it must not block.
class BodySink {
 public:
  struct Refusal {
    int status = 400;
    std::string content_type;
    std::string body;
  };
  virtual ~BodySink() = default;
  // The next bytes of the body (never called once refused).
  virtual void Take(std::string_view bytes) = 0;
  // Set: the request is answered with it at once, the rest of its body
  // unread, and the connection closes. Asked when the sink is made and
  // after every Take.
  virtual std::optional<Refusal> Refused() const = 0;
};

struct HttpServerOptions {
  // Address to listen on: an IP literal, "localhost", or "" for every
  // interface. Port 0 picks a free port; port() tells which.
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // PEM files; both set serves HTTPS only.
  std::string tls_cert_file;
  std::string tls_key_file;

  size_t max_body_bytes = 10 * 1024 * 1024;
  // Body limit per request, judged from its head (body still empty), e.g.
  // Router::BodyLimit. Unset means max_body_bytes for every request.
  std::function<size_t(const ServerRequest& head)> body_limit;
  size_t max_header_bytes = 1024 * 1024;
  // When set, a body the budget refuses is answered 503 with "Retry-After:
  // 5" and {"error":"busy"}, and the connection closes.
  std::shared_ptr<BodyBudget> body_budget;
  // The answer to a body over its limit (413), so that it looks like the
  // handler's own refusals; unset: the text "request body too large".
  struct Refusal {
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::optional<Refusal> too_large;
  // Judged from a request's head once its body limit has been applied:
  // null reads the body whole as usual; a sink takes it as it comes, so
  // that the request can be judged (and refused) before most of it has
  // arrived, and its bytes are not held twice.
  std::function<std::shared_ptr<BodySink>(const ServerRequest& head)> body_sink;

  Duration header_timeout = std::chrono::seconds(10);
  Duration read_timeout = std::chrono::minutes(5);
  Duration write_timeout = std::chrono::minutes(1);  // per write, so streams may run for ever
  Duration idle_timeout = std::chrono::minutes(2);
  // A request body must keep coming: each wait for more of it ends after
  // body_timeout, and once body_timeout has passed since the body began it
  // must have averaged at least min_body_rate bytes per second. Breaking
  // either drops the connection. Zero turns that check off.
  Duration body_timeout = std::chrono::seconds(10);
  size_t min_body_rate = 256;
  size_t max_connections = 1000;
  // Connections one client address may hold at once (IPv6 clients count per
  // /64, the block one subscriber is usually given); zero: no limit.
  size_t max_connections_per_client = 64;
  // IP addresses the per-client limit leaves out: a trusted front, through
  // which every client comes. Others stay capped.
  std::vector<std::string> uncapped_clients;
  // Whether clients on this machine's loopback count against it too (off
  // where sibling processes hand this one their clients' requests).
  bool cap_loopback = true;
  int io_threads = 2;

  std::string log_prefix = "http: ";
};

class HttpServer {
 public:
  // Listens and starts serving `handler`.
  static Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions options, Handler handler);
  // Stops with no grace period.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // "host:port" as bound ("[::1]:port" for IPv6).
  std::string address() const;
  bool tls() const;

  // First step of Stop, returning at once: the listener is closed when it
  // returns, idle connections close and streaming answers are cancelled,
  // while other requests in flight go on.
  void BeginStop();
  // Stops and waits as described above. The error tells how many
  // connections were still busy when the grace period ran out.
  Error Stop(Duration grace);

  struct Core;

 private:
  explicit HttpServer(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace kestiva::net
