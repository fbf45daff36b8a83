// The tunnel: one event stream from the relay, one task per relayed request
// (at most `workers`), the answer posts, the idle rule, the reconnect
// back-off and the mailbox reporter.
#include <execinfo.h>

#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/relaytunnel/relaytunnel.h"

namespace kestiva::relaytunnel {

namespace {

// A counting slot taken without waiting.
bool TryTake(std::atomic<int>& used, int max) {
  int n = used.load();
  while (n < max) {
    if (used.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

bool TryCharge(ProcessLimits* l, int64_t n) {
  if (!l) return true;
  int64_t cur = l->body_bytes.load();
  while (cur + n <= l->max_body_bytes || cur == 0) {
    if (l->body_bytes.compare_exchange_weak(cur, cur + n)) return true;
  }
  return false;
}

struct Wake {
  std::mutex mu;  // guards pending
  std::condition_variable cv;
  bool pending = false;
  void Signal() {
    {
      std::lock_guard lock(mu);
      pending = true;
    }
    cv.notify_all();
  }
};

struct RelayRequest {
  std::string rid, method, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> relay_headers;
};

Result<RelayRequest> DecodeFrame(std::string_view data) {
  auto j = ParseJSON(data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("req frame is not an object"));
  RelayRequest r;
  auto str = [&](const char* k) { return (*j)[k].is_string() ? (*j)[k].get<std::string>() : std::string(); };
  r.rid = str("rid");
  r.method = str("method");
  r.path = str("path");
  r.query = str("query");
  r.body = str("body");
  auto take_headers = [](const Json& h, std::vector<std::pair<std::string, std::string>>& out) {
    if (!h.is_object()) return;
    for (auto it = h.begin(); it != h.end(); ++it) {
      if (it->is_array()) {
        for (const auto& v : *it) {
          if (v.is_string()) out.emplace_back(it.key(), v.get<std::string>());
        }
      } else if (it->is_string()) {
        out.emplace_back(it.key(), it->get<std::string>());
      }
    }
  };
  take_headers((*j)["headers"], r.headers);
  take_headers((*j)["relayHeaders"], r.relay_headers);
  return r;
}

bool RelayHeaderName(std::string_view canonical) { return canonical.starts_with("X-Kestiva-Relay-"); }

std::string ShortRID(const std::string& rid) { return rid.substr(0, 8); }

net::Client StreamClient(const std::string& ca_file) {
  net::ClientOptions co = RelayClient(ca_file).options();
  co.max_body_bytes = 0;
  return net::Client(co);
}

class Tunnel {
 public:
  Tunnel(net::Handler handler, Config cfg, Tuning tuning, std::string stream_url, std::string answer_url)
      : handler_(std::move(handler)),
        cfg_(std::move(cfg)),
        tuning_(tuning),
        stream_url_(std::move(stream_url)),
        answer_url_(std::move(answer_url)),
        auth_(cfg_.Token, cfg_.AllowLegacyToken),
        client_(RelayClient(cfg_.CAFile)),
        stream_client_(StreamClient(cfg_.CAFile)),
        p_(cfg_.LogPrefix) {}

  Error Run(const Context& ctx);

 private:
  std::pair<bool, Error> Session(const Context& ctx);
  void HandleFrame(const Context& sctx, TaskGroup& tasks, std::string_view data);
  bool TakeWorker(const Context& sctx);
  void ReleaseWorker();
  void ServeOne(const Context& sctx, RelayRequest req, int64_t charged);
  void ReplyStatus(const Context& ctx, const std::string& rid, int status, const std::string& code);
  Error PostResponse(const Context& ctx, const std::string& rid, std::string json);
  void Reporter(const Context& ctx, std::shared_ptr<Wake> wake);
  const char* id() const { return cfg_.TunnelID.c_str(); }

  net::Handler handler_;
  const Config cfg_;
  const Tuning tuning_;
  const std::string stream_url_, answer_url_;
  RelayAuth auth_;
  net::Client client_;
  net::Client stream_client_;  // no body cap: the stream bounds its own lines
  const std::string p_;        // the log prefix
  std::atomic<int> workers_{0};
  std::mutex worker_mu_;  // with worker_cv_: a waiter for a free worker
  std::condition_variable worker_cv_;
  Wake* wake_ = nullptr;
  bool refused_ = false;  // the last stream attempt was answered 401
};

Error Tunnel::Run(const Context& ctx) {
  // Shared with the callbacks that signal it: a cancel or a timer callback
  // already running when its registration is stopped may still touch it
  // after Run has returned.
  auto wake = std::make_shared<Wake>();
  std::thread reporter;
  if (cfg_.Mailboxes && !cfg_.Token.empty()) {
    wake_ = wake.get();
    reporter = std::thread([this, ctx, wake] { Reporter(ctx, wake); });
    if (cfg_.ReportNow) cfg_.ReportNow->Bind([wake] { wake->Signal(); });
  }
  Duration delay = tuning_.first_delay;
  while (!ctx.Done()) {
    auto [established, err] = Session(ctx);
    if (ctx.Done()) break;
    err = RedactErr(err, cfg_.Token);
    bool restored = false;
    if (refused_) {
      restored = cfg_.OnUnauthorized && cfg_.OnUnauthorized(ctx);
      if (restored) {
        auth_.UseHeader();
      } else if (auth_.NoteUnauthorized()) {
        Logf("%s: relay refused the header token (id=%s); retrying with the legacy query form — update the relay",
             p_.c_str(), id());
      }
    }
    if (cfg_.OnDisconnect) cfg_.OnDisconnect(err);
    if (established || restored) delay = tuning_.first_delay;
    if (err) {
      Logf("%s: stream ended (id=%s): %s; reconnecting in %s", p_.c_str(), id(), err.Message().c_str(),
           FormatDuration(delay).c_str());
    } else {
      Logf("%s: stream closed (id=%s); reconnecting in %s", p_.c_str(), id(), FormatDuration(delay).c_str());
    }
    if (!SleepFor(ctx, delay)) break;
    delay = std::min(delay * 2, tuning_.max_delay);
  }
  if (reporter.joinable()) {
    if (cfg_.ReportNow) cfg_.ReportNow->Bind(nullptr);
    wake->Signal();
    reporter.join();
  }
  Error result = ctx.Err();
  return result ? result : Error::New("context canceled");
}

std::pair<bool, Error> Tunnel::Session(const Context& run_ctx) {
  auto [sctx, cancel] = WithCancel(run_ctx);
  TaskGroup tasks;
  bool established = false;
  auto idle_fired = std::make_shared<std::atomic<bool>>(false);
  std::mutex timer_mu;  // guards timer
  std::shared_ptr<Timer> timer;
  auto touch = [&, cancel = cancel] {
    std::lock_guard lock(timer_mu);
    if (timer) timer->Stop();
    timer = sctx.clock().AfterFunc(tuning_.idle, [idle_fired, cancel] {
      idle_fired->store(true);
      cancel();
    });
  };
  touch();  // no answer head within the idle limit ends the attempt too

  std::string buf;
  // Where the search for the end of the line being read goes on: a large
  // frame's line comes in many chunks and is not searched again each time.
  size_t scanned = 0;
  std::string data;
  bool is_req = false, is_cert = false;
  net::Request req;
  req.url = stream_url_;
  req.headers.Set("Accept", "text/event-stream");
  auth_.Apply(req);
  int status = 0;
  req.on_head = [&](const net::Response& head) -> Error {
    status = head.status;
    if (status != 200) return Error::New("not 200");
    established = true;
    Logf("%s: connected to relay (id=%s)", p_.c_str(), id());
    if (cfg_.OnConnect) cfg_.OnConnect();
    if (wake_) wake_->Signal();
    touch();
    return {};
  };
  const Error too_long = Error::New(p_ + ": stream line too long");
  req.on_chunk = [&](std::string_view chunk) -> Error {
    if (!chunk.empty()) touch();
    buf.append(chunk);
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) {
        scanned = buf.size();
        break;
      }
      std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > tuning_.max_line) return too_long;
      if (line.empty()) {
        if (!data.empty()) {
          if (is_req) HandleFrame(sctx, tasks, data);
          else if (is_cert && cfg_.OnCert) cfg_.OnCert(data);
        }
        is_req = is_cert = false;
        data.clear();
      } else if (line[0] == ':') {
      } else if (line.starts_with("event:")) {
        // A later "event:" line of the same event does not undo "req".
        std::string_view name = TrimSpace(line.substr(6));
        if (name == "req") is_req = true;
        else if (!is_req) is_cert = name == "cert";
      } else if (line.starts_with("data:")) {
        std::string_view d = line.substr(5);
        if (!d.empty() && d[0] == ' ') d.remove_prefix(1);
        data.append(d);
        if (data.size() > tuning_.max_line) return too_long;
      }
    }
    buf.erase(0, start);
    scanned = std::max(scanned, start) - start;
    if (buf.size() > tuning_.max_line) return too_long;
    return {};
  };
  auto resp = stream_client_.Do(sctx, req);
  {
    std::lock_guard lock(timer_mu);
    if (timer) timer->Stop();
  }
  cancel();
  tasks.JoinAll();
  refused_ = status == 401;
  if (refused_ && cfg_.UnauthorizedError) return {false, cfg_.UnauthorizedError};
  if (status != 0 && status != 200) return {false, Error::New(p_ + ": stream connect status " + StatusLine(status))};
  if (idle_fired->load() && !run_ctx.Done()) {
    Logf("%s: read-idle timeout (id=%s); redialing", p_.c_str(), id());
    return {established, Error::New(p_ + ": read-idle timeout")};
  }
  if (!resp) return {established, resp.error()};
  return {established, Error()};
}

bool Tunnel::TakeWorker(const Context& sctx) {
  if (TryTake(workers_, tuning_.workers)) return true;
  if (!tuning_.wait_for_worker) return false;
  // The connection's end wakes the waiter; so does a request that gives its
  // worker back.
  auto wake = sctx.OnCancel([this] {
    std::lock_guard lock(worker_mu_);
    worker_cv_.notify_all();
  });
  std::unique_lock lock(worker_mu_);
  for (;;) {
    if (sctx.Done()) return false;
    if (TryTake(workers_, tuning_.workers)) return true;
    worker_cv_.wait(lock);
  }
}

void Tunnel::ReleaseWorker() {
  {
    std::lock_guard lock(worker_mu_);
    workers_--;
  }
  worker_cv_.notify_all();
}

void Tunnel::HandleFrame(const Context& sctx, TaskGroup& tasks, std::string_view data) {
  auto req = DecodeFrame(data);
  if (!req) {
    Logf("%s: bad req frame (id=%s): %s", p_.c_str(), id(), req.error().Message().c_str());
    return;
  }
  const int64_t size = static_cast<int64_t>(req->body.size());
  ProcessLimits* limits = tuning_.limits;
  if (TakeWorker(sctx)) {
    if (TryCharge(limits, size)) {
      tasks.Start([this, sctx, r = std::move(*req), size]() mutable {
        ServeOne(sctx, std::move(r), size);
        ReleaseWorker();
      });
      return;
    }
    ReleaseWorker();
  }
  if (sctx.Done()) return;
  if (limits && TryTake(limits->busy, limits->max_busy)) {
    tasks.Start([this, sctx, rid = req->rid, limits] {
      ReplyStatus(sctx, rid, 503, "hub busy");
      limits->busy--;
    });
    return;
  }
  Logf("%s: saturated, dropping request (id=%s rid=%s)", p_.c_str(), id(), ShortRID(req->rid).c_str());
}

void Tunnel::ServeOne(const Context& sctx, RelayRequest rr, int64_t charged) {
  struct Release {
    ProcessLimits* l;
    int64_t n;
    ~Release() {
      if (l) l->body_bytes -= n;
    }
  } release{tuning_.limits, charged};
  const std::string rid = ShortRID(rr.rid);
  auto body = encryption::Base64Decode(rr.body);
  if (!body) {
    Logf("%s: bad request body b64 (id=%s rid=%s): %s", p_.c_str(), id(), rid.c_str(), body.error().Message().c_str());
    return;
  }
  rr.body.clear();
  rr.body.shrink_to_fit();
  net::ServerRequest req;
  req.method = rr.method.empty() ? "GET" : rr.method;
  std::string target = rr.path + (rr.query.empty() ? "" : "?" + rr.query);
  if (rr.path.empty() || rr.path[0] != '/') {
    Logf("%s: build request failed (id=%s rid=%s): bad path", p_.c_str(), id(), rid.c_str());
    return;
  }
  if (Error e = req.SetTarget(target)) {
    Logf("%s: build request failed (id=%s rid=%s): %s", p_.c_str(), id(), rid.c_str(), e.Message().c_str());
    return;
  }
  for (const auto& [name, value] : rr.headers) {
    std::string canon = net::CanonicalHeaderName(name);
    // Only the relay sets its own marks; a client's copy is dropped.
    if (RelayHeaderName(canon)) continue;
    req.headers.Add(canon, value);
  }
  for (const auto& [name, value] : rr.relay_headers) {
    std::string canon = net::CanonicalHeaderName(name);
    if (RelayHeaderName(canon)) req.headers.Set(canon, value);
  }
  req.body = std::move(*body);
  req.ctx = sctx;
  RequestObserver obs;
  if (cfg_.Observe) obs = cfg_.Observe(req);
  const int64_t bytes_in = static_cast<int64_t>(req.body.size());

  net::CapturingResponseWriter w;
  std::string failure;
  try {
    handler_(req, w);
    if (w.aborted()) failure = "http: abort handler";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    void* frames[32];
    int n = ::backtrace(frames, 32);
    std::string trace;
    if (char** syms = ::backtrace_symbols(frames, n)) {
      for (int i = 0; i < n; ++i) trace += std::string(syms[i]) + "\n";
      std::free(syms);
    }
    Logf("%s: handler panic (id=%s rid=%s %s %s): %s\n%s", p_.c_str(), id(), rid.c_str(), req.method.c_str(),
         req.path.c_str(), failure.c_str(), trace.c_str());
    ReplyStatus(sctx, rr.rid, 500, "internal error");
    return;
  }
  net::CapturedResponse got = w.Take();
  if (obs.served) obs.served(got.status, bytes_in, static_cast<int64_t>(got.body.size()));

  OrderedJson headers = OrderedJson::object();
  for (const auto& [name, value] : got.headers.fields()) headers[net::CanonicalHeaderName(name)].push_back(value);
  OrderedJson answer;
  answer["rid"] = rr.rid;
  answer["status"] = got.status;
  answer["headers"] = std::move(headers);
  answer["body"] = encryption::Base64Encode(got.body);
  got.body.clear();
  Error e = PostResponse(sctx, rr.rid, DumpJSON(answer));
  if (const int* code = e ? FindPayload<int>(e) : nullptr; code && *code == 404 && obs.late) {
    obs.late(got.status);
  } else if (e) {
    Logf("%s: post response failed (id=%s rid=%s): %s", p_.c_str(), id(), rid.c_str(),
         RedactErr(e, cfg_.Token).Message().c_str());
  }
}

void Tunnel::ReplyStatus(const Context& ctx, const std::string& rid, int status, const std::string& code) {
  OrderedJson headers;
  headers["Content-Type"] = {"application/json"};
  if (status == 503) headers["Retry-After"] = {"2"};
  OrderedJson answer;
  answer["rid"] = rid;
  answer["status"] = status;
  answer["headers"] = std::move(headers);
  answer["body"] = encryption::Base64Encode(DumpJSON(Json{{"error", code}}));
  if (Error e = PostResponse(ctx, rid, DumpJSON(answer))) {
    Logf("%s: post %d failed (id=%s rid=%s): %s", p_.c_str(), status, id(), ShortRID(rid).c_str(),
         RedactErr(e, cfg_.Token).Message().c_str());
  }
}

Error Tunnel::PostResponse(const Context& ctx, const std::string& rid, std::string json) {
  net::Request req;
  req.method = "POST";
  // The rid in the query too lets the relay refuse an answer it no longer
  // waits for before reading it.
  req.url = answer_url_ + "&rid=" + QueryEscape(rid);
  req.body = std::move(json);
  req.headers.Set("Content-Type", "application/json");
  if (tuning_.post_timeout > Duration::zero()) req.timeout = tuning_.post_timeout;
  auth_.Apply(req);
  auto resp = client_.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status < 300) return {};
  return Error::WithPayload(p_ + ": /agent/response status " + StatusLine(resp->status), resp->status);
}

void Tunnel::Reporter(const Context& ctx, std::shared_ptr<Wake> shared) {
  Wake& wake = *shared;
  auto parts = SplitRelayURL(cfg_.RelayURL);
  if (!parts) {
    Logf("%s: mailbox reporter disabled (id=%s): %s", p_.c_str(), id(), parts.error().Message().c_str());
    return;
  }
  const std::string url = EndpointURL(*parts, "/hub/mailboxes", true);
  auto cancel_reg = ctx.OnCancel([shared] { shared->Signal(); });
  TimePoint next = ctx.clock().Now();
  for (;;) {
    if (ctx.Done()) return;
    OrderedJson body;
    body["emails"] = OrderedJson::array();
    for (const auto& m : cfg_.Mailboxes()) body["emails"].push_back(m);
    if (cfg_.DecorateReport) cfg_.DecorateReport(body);
    auto resp = PostAsIdentity(ctx, client_, url, DumpJSON(body), cfg_.TunnelID, cfg_.Token, tuning_.post_timeout);
    Error err;
    if (!resp) err = resp.error();
    else if (resp->status >= 300) err = Error::New(p_ + ": /hub/mailboxes status " + StatusLine(resp->status));
    if (err && !ctx.Done()) {
      Logf("%s: report mailboxes failed (id=%s): %s", p_.c_str(), id(), RedactErr(err, cfg_.Token).Message().c_str());
    }
    next = ctx.clock().Now() + tuning_.report_every;
    // Wait for the next tick or a wake-up.
    for (;;) {
      std::unique_lock lock(wake.mu);
      if (ctx.Done()) return;
      if (wake.pending) {
        wake.pending = false;
        break;
      }
      Duration left = next - ctx.clock().Now();
      if (left <= Duration::zero()) break;
      lock.unlock();
      auto t = ctx.clock().AfterFunc(left, [shared] { shared->Signal(); });
      lock.lock();
      wake.cv.wait(lock, [&] { return wake.pending || ctx.Done(); });
      lock.unlock();
      t->Stop();
    }
  }
}

}  // namespace

Error Run(const Context& ctx, net::Handler handler, Config cfg, const Tuning& tuning) {
  const std::string& p = cfg.LogPrefix;
  if (cfg.RelayURL.empty()) return Error::New(p + ": empty RelayURL");
  if (cfg.TunnelID.empty()) return Error::New(p + ": empty TunnelID");
  auto parts = SplitRelayURL(cfg.RelayURL);
  if (!parts) return Is(parts.error(), ErrNotAbsolute) ? Error::New(p + ": " + ErrNotAbsolute.Message()) : parts.error();
  const std::string q = "?id=" + QueryEscape(cfg.TunnelID);
  RelayParts no_query = *parts;
  no_query.query.clear();
  std::string stream = EndpointURL(no_query, "/agent/stream", false) + q;
  std::string answer = EndpointURL(no_query, "/agent/response", false) + q;
  Tunnel t(std::move(handler), std::move(cfg), tuning, std::move(stream), std::move(answer));
  return t.Run(ctx);
}

}  // namespace kestiva::relaytunnel
