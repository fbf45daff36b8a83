// HttpServer on Boost.Beast and Asio: an accept loop, one Session per
// connection driven on its own strand, and a worker pool for handlers.
//
// A Session reads with one async_read_some at a time into its buffer and
// feeds Beast's request parser by hand. That single reader serves three
// jobs: reading a request, watching for the client going away while the
// handler runs (bytes that arrive meanwhile are kept for the next request),
// and draining the socket while a connection closes. Writes go through a
// queue so that a "100 Continue" and an answer never overlap.
#include "core/net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// Unflushed body bytes a writer keeps before it commits the answer as a
// stream; smaller answers go out whole, with a Content-Length.
constexpr size_t kCommitThreshold = 64 * 1024;
// Bytes of a next request kept while a handler runs; beyond this the
// connection stops reading until the answer is done.
constexpr size_t kWatchBufferLimit = 64 * 1024;
// After an answer that closes the connection, unread input is drained for
// this long (or this much) so that the close does not reset the connection
// before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;
// Workers idle this long retire.
constexpr auto kWorkerIdle = std::chrono::seconds(60);

// Grows with demand, retires idle threads, and joins every thread it ever
// started.
class WorkerPool {
 public:
  ~WorkerPool() { Join(); }

  void Submit(std::function<void()> fn) {
    std::vector<std::thread> retired;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
      if (queue_.size() > idle_) {
        std::thread t([this] { Loop(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      } else {
        cv_.notify_one();
      }
      retired.swap(retired_);
    }
    for (auto& t : retired) t.join();
  }

  // Runs what is queued, then joins every thread.
  void Join() {
    std::unordered_map<std::thread::id, std::thread> threads;
    std::vector<std::thread> retired;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    // Threads may still be added by a Submit racing with Join; loop until
    // none are left.
    while (true) {
      {
        std::lock_guard lk(mu_);
        threads.swap(threads_);
        retired.swap(retired_);
      }
      if (threads.empty() && retired.empty()) return;
      for (auto& [id, t] : threads) t.join();
      for (auto& t : retired) t.join();
      threads.clear();
      retired.clear();
    }
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    while (true) {
      ++idle_;
      bool woke = cv_.wait_for(lk, kWorkerIdle, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
        continue;
      }
      if (stopping_) return;
      if (!woke) {
        auto it = threads_.find(std::this_thread::get_id());
        if (it != threads_.end()) {
          retired_.push_back(std::move(it->second));
          threads_.erase(it);
        }
        return;
      }
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Header values never carry a line break into the answer.
std::string CleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string StatusLine(int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") reason = "";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

// A complete answer the connection sends on its own (bad request, body too
// large), after which it closes.
std::string PlainAnswer(int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  return StatusLine(status) + "Date: " + HttpDate() +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer to a body over its limit, in the form the server was given.
std::string TooLargeAnswer(const HttpServerOptions& o) {
  if (!o.too_large) return PlainAnswer(413, "request body too large");
  std::string head =
      StatusLine(413) + "Date: " + HttpDate() + "\r\nContent-Type: " + o.too_large->content_type + "\r\n";
  for (const auto& [name, value] : o.too_large->headers) head += name + ": " + value + "\r\n";
  return head + "Connection: close\r\nContent-Length: " + std::to_string(o.too_large->body.size()) + "\r\n\r\n" +
         o.too_large->body;
}

// The answer to a body the server's budget refused.
std::string BusyAnswer() {
  static const std::string body = "{\"error\":\"busy\"}\n";
  return StatusLine(503) + "Date: " + HttpDate() +
         "\r\nContent-Type: application/json\r\nRetry-After: 5\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A sink's refusal.
std::string SinkAnswer(const BodySink::Refusal& no) {
  std::string head = StatusLine(no.status) + "Date: " + HttpDate() + "\r\n";
  if (!no.content_type.empty()) head += "Content-Type: " + no.content_type + "\r\n";
  return head + "Connection: close\r\nContent-Length: " + std::to_string(no.body.size()) + "\r\n\r\n" + no.body;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The key a client's connections are counted under: its IPv4 address, or
// the /64 of an IPv6 one, which one subscriber usually holds whole.
std::string ClientKey(const asio::ip::address& addr) {
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return addr.to_string();
}

class SessionBase;

}  // namespace

struct HttpServer::Core {
  HttpServerOptions opts;
  Handler handler;  // the caller's handler inside Recover

  std::mutex mu;  // guards sessions, per_client, next_id, accept_paused
  std::condition_variable changed;
  std::unordered_map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  std::unordered_map<std::string, size_t> per_client;  // open sessions by ClientKey
  std::unordered_set<std::string> uncapped;            // ClientKeys of opts.uncapped_clients
  uint64_t next_id = 0;
  bool accept_paused = false;
  std::atomic<bool> stopping{false};

  std::mutex stop_mu;  // serialises Stop
  bool stopped = false;

  Context root;
  CancelFunc cancel_root;
  WorkerPool workers;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<ssl::context> tls;
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_retry{accept_strand};
  std::vector<std::thread> io_threads;
  uint16_t port = 0;
  std::string address;

  void DoAccept();
  void OnAccept(ErrorCode ec, tcp::socket socket);
  void Unregister(uint64_t id, const std::string& client);
  std::vector<std::shared_ptr<SessionBase>> Snapshot();
};

namespace {

class ConnStream;

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  // Both post to the session's strand.
  virtual void OnStopBegin() = 0;
  virtual void ForceClose() = 0;
  // Called from the handler's worker thread.
  virtual Error Send(std::string bytes) = 0;
  virtual void MarkStreaming() = 0;
  // For a detached stream; all three return at once.
  virtual void SendAsync(std::string bytes, std::function<void(bool ok)> done) = 0;
  // Writes `last` after everything queued, then closes the connection.
  virtual void EndDetached(std::string last) = 0;
  virtual void SetDetached(std::weak_ptr<ConnStream> stream) = 0;
};

// The stream of a detached answer. Holds its session until the stream ends
// from either side.
class ConnStream final : public DetachedStream, public std::enable_shared_from_this<ConnStream> {
 public:
  ConnStream(std::shared_ptr<SessionBase> session, bool chunked, size_t limit)
      : session_(std::move(session)), chunked_(chunked), limit_(limit) {}

  bool Send(std::string data) override {
    std::shared_ptr<SessionBase> s;
    const size_t n = data.size();
    bool over = false;
    {
      std::lock_guard lock(mu_);
      if (!session_) return false;
      if (n == 0) return true;
      over = queued_ + n > limit_;
      if (over) {
        s = std::move(session_);
      } else {
        queued_ += n;
        s = session_;
      }
    }
    if (over) {
      room_.notify_all();
      s->EndDetached("");
      return false;
    }
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      data.insert(0, size);
      data += "\r\n";
    }
    s->SendAsync(std::move(data), [weak = weak_from_this(), n](bool ok) {
      if (auto self = weak.lock()) self->Written(n, ok);
    });
    return true;
  }

  void Close() override {
    std::shared_ptr<SessionBase> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(session_);
      room_.notify_all();
    }
    if (s) s->EndDetached(chunked_ ? "0\r\n\r\n" : "");
  }

  bool closed() const override {
    std::lock_guard lock(mu_);
    return !session_;
  }

  bool WaitUnsentBelow(size_t below, Duration timeout) override {
    std::unique_lock lock(mu_);
    room_.wait_for(lock, timeout, [&] { return !session_ || queued_ < below; });
    return session_ && queued_ < below;
  }

  // The connection ended first (on its strand).
  void Ended() {
    std::shared_ptr<SessionBase> s;
    std::lock_guard lock(mu_);
    s = std::move(session_);
    room_.notify_all();
  }

 private:
  void Written(size_t n, bool ok) {
    std::shared_ptr<SessionBase> gone;
    {
      std::lock_guard lock(mu_);
      queued_ -= std::min(queued_, n);
      if (!ok) gone = std::move(session_);
      room_.notify_all();
    }
  }

  mutable std::mutex mu_;  // guards session_, queued_
  std::condition_variable room_;
  std::shared_ptr<SessionBase> session_;
  const bool chunked_;
  const size_t limit_;
  size_t queued_ = 0;
};

// The ResponseWriter of a request read from a socket. Lives on the
// handler's worker thread.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(SessionBase& session, HttpServer::Core& core, bool head_request, int version, bool keep_alive,
             CancelFunc cancel)
      : session_(session),
        core_(core),
        head_request_(head_request),
        version_(version),
        close_(!keep_alive),
        cancel_(std::move(cancel)) {}

  Error Write(std::string_view data) override {
    if (broken_) return broken_;
    bytes_written_ += data.size();
    if (head_request_ || !BodyAllowed(status())) return {};
    buf_.append(data);
    if (buf_.size() >= kCommitThreshold) return SendBuffered();
    return {};
  }

  Error Flush() override {
    if (broken_) return broken_;
    return SendBuffered();
  }

  bool CanFlush() const override { return true; }

  bool Reset() override {
    if (committed_) return false;
    status_ = 0;
    headers_.Clear();
    buf_.clear();
    bytes_written_ = 0;
    return true;
  }

  // After the handler returned: sends what is left and ends the body.
  void Finish() {
    if (aborted_ || broken_) {
      close_ = true;
      return;
    }
    if (!committed_) {
      std::string out = Head(true);
      if (BodyAllowed(status())) out += buf_;  // a body written before a 204 or 304 status stays unsent
      buf_.clear();
      if (Send(std::move(out))) close_ = true;
      return;
    }
    Error err = SendBuffered();
    if (!err && mode_ == Mode::kChunked) err = Send("0\r\n\r\n");
    if (!err && mode_ == Mode::kLength && sent_ != declared_) close_ = true;
    if (err) close_ = true;
  }

  bool close_needed() const { return close_; }
  bool detached() const { return detached_ != nullptr; }
  const std::shared_ptr<ConnStream>& detached_stream() const { return detached_; }

  std::shared_ptr<DetachedStream> Detach(size_t queue_limit) override {
    if (committed_ || broken_ || head_request_ || detached_ || !BodyAllowed(status())) return nullptr;
    headers_.Del("Content-Length");
    if (SendBuffered()) return nullptr;
    detached_ = std::make_shared<ConnStream>(session_.shared_from_this(), mode_ == Mode::kChunked, queue_limit);
    session_.SetDetached(detached_);
    return detached_;
  }

 private:
  enum class Mode { kNone, kChunked, kLength, kUntilClose };

  Error SendBuffered() {
    std::string out;
    if (!committed_) out = Head(false);
    if (!buf_.empty()) {
      switch (mode_) {
        case Mode::kChunked: {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
          out += size;
          out += buf_;
          out += "\r\n";
          break;
        }
        case Mode::kLength: {
          uint64_t room = declared_ - sent_;
          if (buf_.size() > room) {
            out.append(buf_, 0, room);
            sent_ += room;
            buf_.clear();
            if (Error e = Send(std::move(out))) return e;
            return Errorf("http: body longer than its declared Content-Length");
          }
          sent_ += buf_.size();
          out += buf_;
          break;
        }
        case Mode::kUntilClose:
          out += buf_;
          break;
        case Mode::kNone:
          break;
      }
      buf_.clear();
    }
    if (out.empty()) return {};
    return Send(std::move(out));
  }

  Error Send(std::string bytes) {
    Error err = session_.Send(std::move(bytes));
    if (err) broken_ = err;
    return err;
  }

  // Status line and headers. `final` means the whole body is in buf_.
  std::string Head(bool final) {
    committed_ = true;
    int st = status();
    bool body = BodyAllowed(st);
    if (EqualFoldASCII(TrimSpace(headers_.Get("Connection")), "close")) close_ = true;
    if (core_.stopping.load()) close_ = true;
    if (final) {
      headers_.Del("Transfer-Encoding");
      if (!body) {
        headers_.Del("Content-Length");
      } else if (head_request_) {
        if (!headers_.Has("Content-Length")) headers_.Set("Content-Length", std::to_string(bytes_written_));
      } else {
        headers_.Set("Content-Length", std::to_string(buf_.size()));
      }
    } else {
      session_.MarkStreaming();
      // A stop that began before this answer turned into a stream did not
      // see it streaming; end it here instead.
      if (core_.stopping.load() && cancel_) cancel_();
      uint64_t declared = 0;
      std::string cl = headers_.Get("Content-Length");
      bool has_length = !cl.empty() && std::all_of(cl.begin(), cl.end(), ::isdigit) && cl.size() < 20;
      if (has_length) declared = std::stoull(cl);
      if (!body || head_request_) {
        mode_ = Mode::kNone;
      } else if (has_length) {
        mode_ = Mode::kLength;
        declared_ = declared;
        headers_.Del("Transfer-Encoding");
      } else if (version_ >= 11) {
        mode_ = Mode::kChunked;
        headers_.Del("Content-Length");
        headers_.Set("Transfer-Encoding", "chunked");
      } else {
        mode_ = Mode::kUntilClose;
        close_ = true;
        headers_.Del("Content-Length");
      }
    }
    if (body && !headers_.Has("Content-Type") && !buf_.empty()) headers_.Set("Content-Type", DetectContentType(buf_));
    if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
    if (close_) {
      headers_.Set("Connection", "close");
    } else if (version_ < 11) {
      headers_.Set("Connection", "keep-alive");
    }
    std::string out = StatusLine(st);
    for (const auto& [name, value] : headers_.fields()) {
      if (!IsToken(name)) continue;
      out += name;
      out += ": ";
      out += CleanValue(value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  SessionBase& session_;
  HttpServer::Core& core_;
  const bool head_request_;
  const int version_;
  bool close_;
  CancelFunc cancel_;
  std::string buf_;
  Mode mode_ = Mode::kNone;
  uint64_t declared_ = 0;
  uint64_t sent_ = 0;
  Error broken_;
  std::shared_ptr<ConnStream> detached_;
};

template <class Stream>
class Session final : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Session(HttpServer::Core* core, uint64_t id, std::string client, Stream stream, std::string remote)
      : core_(core),
        id_(id),
        client_(std::move(client)),
        stream_(std::move(stream)),
        ex_(stream_.get_executor()),
        read_timer_(ex_),
        write_timer_(ex_),
        remote_(std::move(remote)) {}

  ~Session() override {
    if (cancel_) cancel_();
    core_->Unregister(id_, client_);
  }

  void Start() override {
    asio::dispatch(ex_, [self = Self()] { self->Begin(); });
  }

  void OnStopBegin() override {
    asio::post(ex_, [self = Self()] {
      if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kHandshake) {
        self->Close();
      } else if (self->phase_ == Phase::kHandling && self->streaming_.load() && self->cancel_) {
        self->cancel_();
        if (auto st = self->DetachedNow()) st->Close();
      }
    });
  }

  void ForceClose() override {
    asio::post(ex_, [self = Self()] {
      if (self->cancel_) self->cancel_();
      self->Close();
    });
  }

  Error Send(std::string bytes) override {
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto fut = done->get_future();
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::post(ex_, [self = Self(), done, data] {
      self->QueueWrite(data, [done](ErrorCode ec) { done->set_value(ec); });
    });
    ErrorCode ec;
    try {
      ec = fut.get();
    } catch (const std::future_error&) {
      ec = asio::error::operation_aborted;
    }
    if (ec) return Error::WithCause("http: client connection lost: " + ec.message(), kErrClosed);
    return {};
  }

  void MarkStreaming() override { streaming_.store(true); }

  void SendAsync(std::string bytes, std::function<void(bool)> done) override {
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::post(ex_, [self = Self(), data, done = std::move(done)] {
      self->QueueWrite(data, [done](ErrorCode ec) { done(!ec); });
    });
  }

  void EndDetached(std::string last) override {
    auto data = std::make_shared<std::string>(std::move(last));
    asio::post(ex_, [self = Self(), data] {
      {
        std::lock_guard lock(self->detach_mu_);
        self->detached_.reset();
      }
      // The connection closes once everything queued before has gone out.
      self->QueueWrite(data, [self](ErrorCode) { self->OnHandlerDone(true); });
    });
  }

  void SetDetached(std::weak_ptr<ConnStream> stream) override {
    std::lock_guard lock(detach_mu_);
    detached_ = std::move(stream);
  }

 private:
  std::shared_ptr<ConnStream> DetachedNow() {
    std::lock_guard lock(detach_mu_);
    return detached_.lock();
  }

  enum class Phase { kHandshake, kIdle, kReading, kHandling, kClosing, kClosed };
  using WriteDone = std::function<void(ErrorCode)>;

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  auto& Socket() { return beast::get_lowest_layer(stream_); }

  void Begin() {
    if constexpr (kTls) {
      phase_ = Phase::kHandshake;
      ArmReadTimerAt(HeadDeadline());
      stream_.async_handshake(ssl::stream_base::server, [self = Self()](ErrorCode ec) {
        if (self->phase_ != Phase::kHandshake) return;
        if (ec) {
          Debugf("%sTLS handshake with %s: %s", self->core_->opts.log_prefix.c_str(), self->remote_.c_str(),
                 ec.message().c_str());
          self->Close();
          return;
        }
        self->phase_ = Phase::kIdle;
        if (self->core_->stopping.load()) {
          self->Close();
          return;
        }
        self->Advance();
      });
    } else {
      phase_ = Phase::kIdle;
      Advance();
    }
  }

  // Read timer: one deadline at a time; a timer that fires for an old
  // deadline is ignored.
  void ArmReadTimer(Duration d) { ArmReadTimerAt(std::chrono::steady_clock::now() + d); }
  void ArmReadTimerAt(std::chrono::steady_clock::time_point at) {
    uint64_t gen = ++read_gen_;
    read_timer_.expires_at(at);
    read_timer_.async_wait([self = Self(), gen](ErrorCode ec) {
      if (ec || gen != self->read_gen_) return;
      self->Close();
    });
  }
  // While a request's body is read: the whole request's limit, the wait for
  // more of the body and the body's average rate, whichever ends first. A
  // client trickling a body keeps no connection for longer than that.
  void ArmBodyTimer() {
    using Clock = std::chrono::steady_clock;
    const HttpServerOptions& o = core_->opts;
    Clock::time_point at = request_start_ + std::chrono::duration_cast<Clock::duration>(o.read_timeout);
    if (body_watched_ && o.body_timeout > Duration::zero()) {
      auto grace = std::chrono::duration_cast<Clock::duration>(o.body_timeout);
      at = std::min(at, Clock::now() + grace);
      if (o.min_body_rate > 0) {
        auto earned = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(body_bytes_) / static_cast<double>(o.min_body_rate)));
        at = std::min(at, body_start_ + grace + earned);
      }
    }
    ArmReadTimerAt(at);
  }
  std::chrono::steady_clock::time_point HeadDeadline() const {
    return opened_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(core_->opts.header_timeout);
  }
  void DisarmReadTimer() {
    ++read_gen_;
    read_timer_.cancel();
  }

  void StartRead() {
    if (reading_ || phase_ == Phase::kClosed || phase_ == Phase::kHandshake) return;
    if (phase_ == Phase::kHandling && buf_.size() >= kWatchBufferLimit) return;
    reading_ = true;
    // The read lands in its own chunk, not in buf_: the parser consumes
    // buf_ while a read is outstanding, and a flat buffer that empties
    // moves its write position back to the start, so bytes read into a
    // region prepared earlier would be committed from the wrong place and
    // an old request parsed a second time.
    stream_.async_read_some(asio::buffer(read_chunk_),
                            [self = Self()](ErrorCode ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(ErrorCode ec, size_t n) {
    reading_ = false;
    if (!ec && n > 0) {
      auto room = buf_.prepare(n);
      std::memcpy(room.data(), read_chunk_.data(), n);
    }
    switch (phase_) {
      case Phase::kClosed:
        return;
      case Phase::kClosing:
        if (ec) {
          Close();
          return;
        }
        buf_.commit(n);
        lingered_ += buf_.size();
        buf_.consume(buf_.size());
        if (lingered_ > linger_limit_) {
          Close();
        } else {
          // An invited body that still comes keeps the connection, a
          // pause of kLingerTime at a time, within the request's own limit.
          if (linger_follows_ && lingering_) {
            ArmReadTimerAt(std::min(std::chrono::steady_clock::now() + kLingerTime, linger_until_));
          }
          StartRead();
        }
        return;
      case Phase::kHandling:
        if (ec) {
          // The client went away (or half-closed): tell the handler; the
          // answer is still attempted and the connection closes after it.
          peer_gone_ = true;
          if (cancel_) cancel_();
          // No handler runs for a detached stream: nobody else ends it.
          if (auto st = DetachedNow()) {
            st->Ended();
            OnHandlerDone(true);
          }
          return;
        }
        buf_.commit(n);
        StartRead();
        return;
      default:
        if (ec) {
          Close();
          return;
        }
        buf_.commit(n);
        if (phase_ == Phase::kReading && body_watched_) {
          body_bytes_ += n;
          ArmBodyTimer();
        }
        Advance();
    }
  }

  // Parses what is buffered; reads more, rejects, or dispatches.
  void Advance() {
    if (phase_ != Phase::kIdle && phase_ != Phase::kReading) return;
    if (phase_ == Phase::kIdle) {
      if (buf_.size() == 0) {
        if (served_any_) {
          ArmReadTimer(core_->opts.idle_timeout);
        } else {
          ArmReadTimerAt(HeadDeadline());
        }
        StartRead();
        return;
      }
      phase_ = Phase::kReading;
      request_start_ = std::chrono::steady_clock::now();
      continued_ = false;
      // A first request's head counts from the connection's start: a client
      // that sends a byte now and then holds no slot for longer.
      if (served_any_) {
        ArmReadTimer(core_->opts.header_timeout);
      } else {
        ArmReadTimerAt(HeadDeadline());
      }
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(core_->opts.max_header_bytes, UINT32_MAX)));
      // No body limit yet: the head decides which limit applies (CheckHead),
      // and Beast would otherwise judge a declared length by its default.
      parser_->body_limit(boost::none);
      parser_->eager(false);
      header_checked_ = false;
      body_watched_ = false;
      sink_.reset();
    }
    while (true) {
      if (header_checked_ && parser_->is_done()) {
        Dispatch();
        return;
      }
      ErrorCode ec;
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (sink_ && header_checked_) {
        auto& body = parser_->get().body();
        if (!body.empty()) {
          sink_->Take(body);
          body.clear();
          if (auto no = sink_->Refused()) {
            AnswerRaw(SinkAnswer(*no));
            return;
          }
        }
      }
      if (!ChargeBody()) {
        AnswerRaw(BusyAnswer());
        return;
      }
      if (ec == http::error::need_more) {
        StartRead();
        return;
      }
      if (ec) {
        Reject(ec);
        return;
      }
      if (!header_checked_ && parser_->is_header_done()) {
        header_checked_ = true;
        if (!CheckHead()) return;
        continue;
      }
      if (n == 0 && !parser_->is_done()) {
        StartRead();
        return;
      }
    }
  }

  // Applies the body limit and answers "Expect: 100-continue". False when
  // the request was refused.
  bool CheckHead() {
    auto& msg = parser_->get();
    ServerRequest head;
    head.method = std::string(msg.method_string());
    if (head.SetTarget(msg.target())) {
      Answer(400, "400 Bad Request");
      return false;
    }
    for (const auto& f : msg) head.headers.Add(f.name_string(), f.value());
    head.remote_addr = remote_;
    head.tls = kTls;
    size_t limit = core_->opts.body_limit ? core_->opts.body_limit(head) : core_->opts.max_body_bytes;
    auto declared = parser_->content_length();
    if (declared && *declared > limit) {
      AnswerRaw(TooLargeAnswer(core_->opts));
      return false;
    }
    parser_->body_limit(static_cast<std::uint64_t>(limit));
    body_limit_ = limit;
    if (core_->opts.body_sink) {
      sink_ = core_->opts.body_sink(head);
      if (sink_) {
        if (auto no = sink_->Refused()) {
          AnswerRaw(SinkAnswer(*no));
          return false;
        }
      }
    }
    parser_->eager(true);
    bool body_expected = parser_->chunked() || (declared && *declared > 0);
    if (body_expected) {
      body_watched_ = true;
      body_start_ = std::chrono::steady_clock::now();
      body_bytes_ = buf_.size();
      charged_ = 0;
      if (core_->opts.body_budget) {
        charge_ = core_->opts.body_budget->Open(head);
        // A body that could not be held whole is refused now, not once
        // most of it was read; it is charged as it comes (ChargeBody).
        if (charge_ && declared && *declared > 0 && !charge_->Fits(static_cast<size_t>(*declared))) {
          AnswerRaw(BusyAnswer());
          return false;
        }
      }
    }
    ArmBodyTimer();
    if (msg.version() >= 11 && body_expected && buf_.size() == 0 &&
        EqualFoldASCII(TrimSpace(std::string(msg[http::field::expect])), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      continued_ = true;
      QueueWrite(std::make_shared<std::string>(kContinue), [self = Self()](ErrorCode ec) {
        if (ec) self->Close();
      });
    }
    return true;
  }

  // Charges a body by the memory its string really holds: the bytes read
  // of a declared length (its room is reserved, not yet touched), the room
  // a chunked body has grown to, which runs ahead of the bytes read.
  bool ChargeBody() {
    if (!charge_ || !header_checked_) return true;
    const auto& body = parser_->get().body();
    const size_t held = parser_->chunked() ? body.capacity() : body.size();
    if (held <= charged_) return true;
    if (!charge_->Add(held - charged_)) return false;
    charged_ = held;
    return true;
  }

  void Reject(ErrorCode ec) {
    if (ec == http::error::header_limit) {
      Answer(431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      AnswerRaw(TooLargeAnswer(core_->opts));
    } else {
      Answer(400, "400 Bad Request");
    }
  }

  // Answers from the connection itself, then closes.
  void Answer(int status, std::string_view text) { AnswerRaw(PlainAnswer(status, text)); }
  void AnswerRaw(std::string answer) {
    DisarmReadTimer();
    // A client told to continue sends its whole body before it reads what
    // comes back (a hub's client posting a large answer does): the rest of
    // the body is read to its end, and dropped, before the connection
    // closes, so that the close does not reset the connection under this
    // answer while the body still comes, and the client hears why.
    linger_limit_ = kLingerBytes;
    linger_follows_ = false;
    if (continued_ && parser_ && header_checked_ && !parser_->is_done()) {
      const auto left = parser_->content_length_remaining();
      linger_limit_ = (left ? static_cast<size_t>(*left) : body_limit_) + kLingerBytes;
      linger_follows_ = true;
    }
    phase_ = Phase::kClosing;
    parser_.reset();
    charge_.reset();
    sink_.reset();
    QueueWrite(std::make_shared<std::string>(std::move(answer)), [self = Self()](ErrorCode) {
      self->CloseLingering();
    });
  }

  void Dispatch() {
    DisarmReadTimer();
    phase_ = Phase::kHandling;
    served_any_ = true;
    auto msg = parser_->release();
    parser_.reset();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    if (req.SetTarget(msg.target())) {
      Answer(400, "400 Bad Request");
      return;
    }
    for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.body_sink = std::move(sink_);
    req.remote_addr = remote_;
    req.tls = kTls;
    req.version = static_cast<int>(msg.version());
    keep_alive_ = msg.keep_alive();
    auto [ctx, cancel] = WithCancel(core_->root);
    req.ctx = ctx;
    cancel_ = cancel;
    streaming_.store(false);
    peer_gone_ = false;
    StartRead();
    bool head_request = req.method == "HEAD";
    int version = req.version;
    bool keep_alive = keep_alive_;
    // The body stays charged until its handler is done with it.
    std::shared_ptr<BodyCharge> charge = std::move(charge_);
    core_->workers.Submit([self = Self(), req = std::move(req), cancel = cancel, head_request, version, keep_alive,
                           charge]() mutable {
      ConnWriter w(*self, *self->core_, head_request, version, keep_alive, cancel);
      self->core_->handler(req, w);
      req.body.clear();
      req.body.shrink_to_fit();
      req.body_sink.reset();
      charge.reset();
      if (w.detached()) {
        // The stream's owner ends it; a client already gone ends it now.
        if (req.ctx.Done()) w.detached_stream()->Close();
        return;
      }
      w.Finish();
      bool close = w.close_needed();
      asio::post(self->ex_, [self, close] { self->OnHandlerDone(close); });
    });
  }

  void OnHandlerDone(bool close) {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    if (phase_ == Phase::kClosed) return;
    if (close || !keep_alive_ || peer_gone_ || core_->stopping.load()) {
      // Unread input would make the close a reset that can destroy the
      // answer in flight; only then is lingering worth its wait.
      ErrorCode ec;
      if (buf_.size() > 0 || Socket().available(ec) > 0) {
        CloseLingering();
      } else {
        Close();
      }
      return;
    }
    phase_ = Phase::kIdle;
    Advance();
  }

  void QueueWrite(std::shared_ptr<std::string> data, WriteDone done) {
    if (phase_ == Phase::kClosed) {
      done(asio::error::not_connected);
      return;
    }
    writes_.emplace_back(std::move(data), std::move(done));
    if (!writing_) NextWrite();
  }

  void NextWrite() {
    if (writes_.empty()) return;
    if (phase_ == Phase::kClosed) {
      auto pending = std::move(writes_);
      writes_.clear();
      for (auto& [data, done] : pending) done(asio::error::not_connected);
      return;
    }
    writing_ = true;
    uint64_t gen = ++write_gen_;
    write_timer_.expires_after(core_->opts.write_timeout);
    write_timer_.async_wait([self = Self(), gen](ErrorCode ec) {
      if (ec || gen != self->write_gen_ || !self->writing_) return;
      self->Close();
    });
    auto data = writes_.front().first;
    asio::async_write(stream_, asio::buffer(*data), [self = Self(), data](ErrorCode ec, size_t) {
      self->writing_ = false;
      ++self->write_gen_;
      self->write_timer_.cancel();
      WriteDone done = std::move(self->writes_.front().second);
      self->writes_.pop_front();
      done(ec);
      self->NextWrite();
    });
  }

  // Sends FIN, then drains input briefly so the client reads the answer
  // instead of a reset.
  void CloseLingering() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosing;
    ErrorCode ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    // An invited body counts from its first byte after the answer; other
    // input gets the linger's own allowance from here.
    lingered_ = linger_follows_ ? lingered_ + buf_.size() : 0;
    buf_.consume(buf_.size());
    lingering_ = true;
    linger_until_ = request_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         core_->opts.read_timeout);
    if (lingered_ > linger_limit_) {
      Close();
      return;
    }
    ArmReadTimer(kLingerTime);
    StartRead();
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    if (auto st = DetachedNow()) {
      st->Ended();
      if (cancel_) cancel_();
    }
    charge_.reset();
    sink_.reset();
    ++read_gen_;
    read_timer_.cancel();
    write_timer_.cancel();
    ErrorCode ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  HttpServer::Core* core_;
  const uint64_t id_;
  const std::string client_;  // ClientKey of the peer
  Stream stream_;
  asio::any_io_executor ex_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  const std::string remote_;

  // Everything below is used on the strand only, except streaming_.
  Phase phase_ = Phase::kIdle;
  beast::flat_buffer buf_;
  std::array<char, 16 * 1024> read_chunk_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // What the body being read has been charged against the server's budget.
  std::unique_ptr<BodyCharge> charge_;
  size_t charged_ = 0;  // what charge_ holds
  // What takes the body being read instead of the parser's string.
  std::shared_ptr<BodySink> sink_;
  bool header_checked_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool keep_alive_ = true;
  bool peer_gone_ = false;
  bool served_any_ = false;
  uint64_t read_gen_ = 0;
  uint64_t write_gen_ = 0;
  size_t lingered_ = 0;
  // What the linger of a closing connection reads before it closes, and
  // whether each read extends it (a body the client was told to send).
  size_t linger_limit_ = kLingerBytes;
  bool linger_follows_ = false;
  bool lingering_ = false;  // CloseLingering has begun
  std::chrono::steady_clock::time_point linger_until_;
  // The request being read was told to continue, within this body limit.
  bool continued_ = false;
  size_t body_limit_ = 0;
  std::chrono::steady_clock::time_point request_start_;
  const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  // The body of the request being read: whether one is expected, when it
  // began and how many bytes of it (framing included) have come.
  bool body_watched_ = false;
  std::chrono::steady_clock::time_point body_start_;
  uint64_t body_bytes_ = 0;
  std::deque<std::pair<std::shared_ptr<std::string>, WriteDone>> writes_;
  CancelFunc cancel_;
  std::atomic<bool> streaming_{false};
  std::mutex detach_mu_;  // guards detached_ (set from the handler's thread)
  std::weak_ptr<ConnStream> detached_;
};

}  // namespace

void HttpServer::Core::DoAccept() {
  acceptor.async_accept(asio::make_strand(ioc),
                        [this](ErrorCode ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpServer::Core::OnAccept(ErrorCode ec, tcp::socket socket) {
  if (stopping.load() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and similar: try again shortly rather than spin.
    Logf("%saccept: %s", opts.log_prefix.c_str(), ec.message().c_str());
    accept_retry.expires_after(std::chrono::milliseconds(100));
    accept_retry.async_wait([this](ErrorCode wait_ec) {
      if (!wait_ec && !stopping.load()) DoAccept();
    });
    return;
  }
  ErrorCode peer_ec;
  auto peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) {
    DoAccept();
    return;
  }
  // An answer's head and body go out in separate writes; with Nagle's
  // algorithm the body would wait for the client's delayed ACK of the head
  // (about 40 ms on Linux) on every answer that is not streamed.
  ErrorCode nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  std::shared_ptr<SessionBase> session;
  std::string client = ClientKey(peer.address());
  uint64_t id;
  bool refused = false;
  {
    // Only this strand adds to per_client, so the count cannot grow
    // between this check and the registration below.
    std::lock_guard lk(mu);
    auto it = per_client.find(client);
    refused = opts.max_connections_per_client > 0 && (opts.cap_loopback || !peer.address().is_loopback()) &&
              it != per_client.end() && it->second >= opts.max_connections_per_client && uncapped.count(client) == 0;
    id = ++next_id;
  }
  if (refused) {
    Debugf("%s%s holds %zu connections already; closing a new one", opts.log_prefix.c_str(), client.c_str(),
           opts.max_connections_per_client);
    ErrorCode close_ec;
    socket.close(close_ec);
    DoAccept();
    return;
  }
  if (tls) {
    session = std::make_shared<Session<ssl::stream<tcp::socket>>>(
        this, id, client, ssl::stream<tcp::socket>(std::move(socket), *tls), FormatEndpoint(peer));
  } else {
    session = std::make_shared<Session<tcp::socket>>(this, id, client, std::move(socket), FormatEndpoint(peer));
  }
  bool pause;
  {
    std::lock_guard lk(mu);
    if (stopping.load()) return;
    sessions[id] = session;
    ++per_client[client];
    pause = sessions.size() >= opts.max_connections;
    if (pause) accept_paused = true;
  }
  session->Start();
  if (!pause) DoAccept();
}

void HttpServer::Core::Unregister(uint64_t id, const std::string& client) {
  std::lock_guard lk(mu);
  if (sessions.erase(id) > 0) {
    auto it = per_client.find(client);
    if (it != per_client.end() && --it->second == 0) per_client.erase(it);
  }
  if (accept_paused && !stopping.load() && sessions.size() < opts.max_connections) {
    accept_paused = false;
    asio::post(accept_strand, [this] {
      if (!stopping.load()) DoAccept();
    });
  }
  changed.notify_all();
}

std::vector<std::shared_ptr<SessionBase>> HttpServer::Core::Snapshot() {
  std::vector<std::shared_ptr<SessionBase>> out;
  std::lock_guard lk(mu);
  for (auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

HttpServer::HttpServer(std::unique_ptr<Core> core) : core_(std::move(core)) {}

HttpServer::~HttpServer() { (void)Stop(Duration::zero()); }

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options, Handler handler) {
  auto core = std::make_unique<Core>();
  core->opts = std::move(options);
  HttpServerOptions& o = core->opts;
  if (o.io_threads < 1) o.io_threads = 1;
  if (o.max_connections < 1) o.max_connections = 1;
  for (const std::string& a : o.uncapped_clients) {
    ErrorCode parse_ec;
    auto addr = asio::ip::make_address(a, parse_ec);
    if (parse_ec) return Fail(Errorf("http server: uncapped client %s is not an IP address", Quote(a).c_str()));
    core->uncapped.insert(ClientKey(addr));
  }
  core->handler = Recover(o.log_prefix)(std::move(handler));
  std::tie(core->root, core->cancel_root) = WithCancel(Context::Background());

  ErrorCode ec;
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    if (o.tls_cert_file.empty() || o.tls_key_file.empty())
      return Fail(Errorf("http server: TLS needs both a certificate and a key file"));
    core->tls.emplace(ssl::context::tls_server);
    core->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    core->tls->use_certificate_chain_file(o.tls_cert_file, ec);
    if (ec) return Fail(Errorf("http server: certificate %s: %s", o.tls_cert_file.c_str(), ec.message().c_str()));
    core->tls->use_private_key_file(o.tls_key_file, ssl::context::pem, ec);
    if (ec) return Fail(Errorf("http server: key %s: %s", o.tls_key_file.c_str(), ec.message().c_str()));
  }

  tcp::endpoint endpoint;
  if (o.host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), o.port);
  } else {
    auto addr = asio::ip::make_address(o.host == "localhost" ? "127.0.0.1" : o.host, ec);
    if (ec) return Fail(Errorf("http server: listen address %s: %s", Quote(o.host).c_str(), ec.message().c_str()));
    endpoint = tcp::endpoint(addr, o.port);
  }
  std::string where = FormatEndpoint(endpoint);
  auto& acc = core->acceptor;
  if (acc.open(endpoint.protocol(), ec); ec) return Fail(Errorf("http server: listen on %s: %s", where.c_str(), ec.message().c_str()));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(endpoint, ec); ec) return Fail(Errorf("http server: listen on %s: %s", where.c_str(), ec.message().c_str()));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Fail(Errorf("http server: listen on %s: %s", where.c_str(), ec.message().c_str()));
  auto bound = acc.local_endpoint(ec);
  if (ec) return Fail(Errorf("http server: listen on %s: %s", where.c_str(), ec.message().c_str()));
  core->port = bound.port();
  core->address = FormatEndpoint(bound);

  core->work.emplace(core->ioc.get_executor());
  Core* c = core.get();
  asio::post(c->accept_strand, [c] { c->DoAccept(); });
  for (int i = 0; i < o.io_threads; ++i) c->io_threads.emplace_back([c] { c->ioc.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

uint16_t HttpServer::port() const { return core_->port; }
std::string HttpServer::address() const { return core_->address; }
bool HttpServer::tls() const { return core_->tls.has_value(); }

void HttpServer::BeginStop() {
  Core& c = *core_;
  {
    std::lock_guard lk(c.mu);
    if (c.stopping.load()) return;
    c.stopping.store(true);
  }
  std::promise<void> closed;
  asio::post(c.accept_strand, [&c, &closed] {
    ErrorCode ec;
    c.acceptor.close(ec);
    c.accept_retry.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& s : c.Snapshot()) s->OnStopBegin();
}

Error HttpServer::Stop(Duration grace) {
  Core& c = *core_;
  std::lock_guard stop_lk(c.stop_mu);
  if (c.stopped) return {};
  BeginStop();
  size_t cut = 0;
  {
    std::unique_lock lk(c.mu);
    bool drained = c.changed.wait_for(lk, grace, [&] { return c.sessions.empty(); });
    if (!drained) {
      cut = c.sessions.size();
      lk.unlock();
      c.cancel_root();
      for (auto& s : c.Snapshot()) s->ForceClose();
      lk.lock();
      // Sockets are closed and contexts cancelled; what is left is handlers
      // returning.
      c.changed.wait(lk, [&] { return c.sessions.empty(); });
    }
  }
  c.cancel_root();
  c.workers.Join();
  c.work.reset();
  c.ioc.stop();
  for (auto& t : c.io_threads) t.join();
  c.io_threads.clear();
  c.stopped = true;
  if (cut > 0) return Errorf("http server: %zu connections still busy after the grace period were cut", cut);
  return {};
}

}  // namespace kestiva::net
