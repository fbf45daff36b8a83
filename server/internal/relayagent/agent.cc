// The tunnel: one event stream from the relay, one task per relayed request
// (at most `workers`), busy answers past that, the answer posts, the idle
// rule, the reconnect back-off and the mailbox reporter.
#include <condition_variable>
#include <execinfo.h>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "server/internal/relayagent/internal.h"
#include "server/internal/relayagent/relayagent.h"
#include "server/internal/reqstats/reqstats.h"
#include "server/internal/transport/transport.h"

namespace kestiva::server::relayagent {

ProcessLimits& Limits() {
  static ProcessLimits limits;
  return limits;
}

namespace {

// A counting slot taken without waiting.
bool TryTake(std::atomic<int>& used, int max) {
  int n = used.load();
  while (n < max) {
    if (used.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

bool TryCharge(int64_t n) {
  auto& l = Limits();
  int64_t cur = l.body_bytes.load();
  while (cur + n <= l.max_body_bytes || cur == 0) {
    if (l.body_bytes.compare_exchange_weak(cur, cur + n)) return true;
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
        stream_client_(StreamClient(cfg_.CAFile)) {}

  Error Run(const Context& ctx);

 private:
  std::pair<bool, Error> Session(const Context& ctx);
  void HandleFrame(const Context& sctx, TaskGroup& tasks, std::string_view data);
  void HandleCert(std::string_view data);
  void ServeOne(const Context& sctx, RelayRequest req, int64_t charged);
  void ReplyStatus(const Context& ctx, const std::string& rid, int status, const std::string& code);
  Error PostResponse(const Context& ctx, const std::string& json);
  void Reporter(const Context& ctx, Wake& wake);
  bool TryReclaim(const Context& ctx);

  net::Handler handler_;
  const Config cfg_;
  const Tuning tuning_;
  const std::string stream_url_, answer_url_;
  RelayAuth auth_;
  net::Client client_;
  net::Client stream_client_;  // no body cap: the stream bounds its own lines
  std::atomic<int> workers_{0};
  std::optional<TimePoint> last_reclaim_;
  Wake* wake_ = nullptr;
};

Error Tunnel::Run(const Context& ctx) {
  Wake wake;
  std::thread reporter;
  if (cfg_.Mailboxes && !cfg_.Token.empty()) {
    wake_ = &wake;
    reporter = std::thread([this, ctx, &wake] { Reporter(ctx, wake); });
  }
  Duration delay = tuning_.first_delay;
  Error result;
  while (!ctx.Done()) {
    auto [established, err] = Session(ctx);
    if (ctx.Done()) break;
    err = RedactErr(err, cfg_.Token);
    bool reclaimed = false;
    if (Is(err, ErrUnauthorized) || (err && err.Message() == ErrUnauthorized.Message())) {
      reclaimed = TryReclaim(ctx);
      if (reclaimed) {
        auth_.UseHeader();
        delay = tuning_.first_delay;
      } else if (auth_.NoteUnauthorized()) {
        Logf("relayagent: relay refused the header token (id=%s); retrying with the legacy query form — update the "
             "relay",
             cfg_.TunnelID.c_str());
      }
    }
    if (cfg_.OnDisconnect) cfg_.OnDisconnect(err);
    if (established || reclaimed) delay = tuning_.first_delay;
    if (err) {
      Logf("relayagent: stream ended (id=%s): %s; reconnecting in %s", cfg_.TunnelID.c_str(), err.Message().c_str(),
           FormatDuration(delay).c_str());
    } else {
      Logf("relayagent: stream closed (id=%s); reconnecting in %s", cfg_.TunnelID.c_str(),
           FormatDuration(delay).c_str());
    }
    if (!SleepFor(ctx, delay)) break;
    delay = std::min(delay * 2, tuning_.max_delay);
  }
  if (reporter.joinable()) {
    wake.Signal();
    reporter.join();
  }
  result = ctx.Err();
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
  std::string event, data;
  Error parse_err;
  net::Request req;
  req.url = stream_url_;
  req.headers.Set("Accept", "text/event-stream");
  auth_.Apply(req);
  int status = 0;
  req.on_head = [&](const net::Response& head) -> Error {
    status = head.status;
    if (status != 200) return Error::New("not 200");
    established = true;
    Logf("relayagent: connected to relay (id=%s)", cfg_.TunnelID.c_str());
    if (cfg_.OnConnect) cfg_.OnConnect();
    if (wake_) wake_->Signal();
    touch();
    return {};
  };
  req.on_chunk = [&](std::string_view chunk) -> Error {
    if (!chunk.empty()) touch();
    buf.append(chunk);
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (!data.empty()) {
          if (event == "req") HandleFrame(sctx, tasks, data);
          else if (event == "cert") HandleCert(data);
        }
        event.clear();
        data.clear();
      } else if (line[0] == ':') {
      } else if (line.starts_with("event:")) {
        event = std::string(TrimSpace(line.substr(6)));
      } else if (line.starts_with("data:")) {
        std::string_view d = line.substr(5);
        if (!d.empty() && d[0] == ' ') d.remove_prefix(1);
        data.append(d);
        if (data.size() > tuning_.max_line) return Error::New("relayagent: stream line too long");
      }
    }
    buf.erase(0, start);
    if (buf.size() > tuning_.max_line) return Error::New("relayagent: stream line too long");
    return {};
  };
  auto resp = stream_client_.Do(sctx, req);
  {
    std::lock_guard lock(timer_mu);
    if (timer) timer->Stop();
  }
  cancel();
  tasks.JoinAll();
  if (status == 401) return {false, ErrUnauthorized};
  if (status != 0 && status != 200) {
    return {false, Error::New("relayagent: stream connect status " + StatusLine(status))};
  }
  if (idle_fired->load() && !run_ctx.Done()) {
    Logf("relayagent: read-idle timeout (id=%s); redialing", cfg_.TunnelID.c_str());
    return {established, Error::New("relayagent: read-idle timeout")};
  }
  if (!resp) return {established, resp.error()};
  return {established, Error()};
}

void Tunnel::HandleFrame(const Context& sctx, TaskGroup& tasks, std::string_view data) {
  auto req = DecodeFrame(data);
  if (!req) {
    Logf("relayagent: bad req frame (id=%s): %s", cfg_.TunnelID.c_str(), req.error().Message().c_str());
    return;
  }
  const int64_t size = static_cast<int64_t>(req->body.size());
  if (TryTake(workers_, tuning_.workers)) {
    if (TryCharge(size)) {
      tasks.Start([this, sctx, r = std::move(*req), size]() mutable {
        ServeOne(sctx, std::move(r), size);
        workers_--;
      });
      return;
    }
    workers_--;
  }
  if (TryTake(Limits().busy, Limits().max_busy)) {
    tasks.Start([this, sctx, rid = req->rid] {
      ReplyStatus(sctx, rid, 503, "hub busy");
      Limits().busy--;
    });
    return;
  }
  Logf("relayagent: hub saturated, dropping request (id=%s rid=%s)", cfg_.TunnelID.c_str(), ShortRID(req->rid).c_str());
}

void Tunnel::HandleCert(std::string_view data) {
  if (cfg_.CertPath.empty()) return;
  auto j = ParseJSON(data);
  if (!j || !j->is_object() || !(*j)["cert"].is_string()) return;
  std::string cert = (*j)["cert"].get<std::string>();
  if (cert.empty()) return;
  if (Error e = SaveCert(cfg_.CertPath, cfg_.TunnelID, cfg_.Token, cert)) {
    Logf("relayagent: store hub certificate (id=%s): %s", cfg_.TunnelID.c_str(), e.Message().c_str());
  }
}

void Tunnel::ServeOne(const Context& sctx, RelayRequest rr, int64_t charged) {
  struct Release {
    int64_t n;
    ~Release() { Limits().body_bytes -= n; }
  } release{charged};
  const std::string rid = ShortRID(rr.rid);
  auto body = encryption::Base64Decode(rr.body);
  if (!body) {
    Logf("relayagent: bad request body b64 (id=%s rid=%s): %s", cfg_.TunnelID.c_str(), rid.c_str(),
         body.error().Message().c_str());
    return;
  }
  rr.body.clear();
  rr.body.shrink_to_fit();
  TimePoint start = sctx.clock().Now();
  auto [nctx, note] = reqstats::WithNote(sctx);
  net::ServerRequest req;
  req.method = rr.method.empty() ? "GET" : rr.method;
  std::string target = rr.path + (rr.query.empty() ? "" : "?" + rr.query);
  if (rr.path.empty() || rr.path[0] != '/') {
    Logf("relayagent: build request failed (id=%s rid=%s): bad path", cfg_.TunnelID.c_str(), rid.c_str());
    return;
  }
  if (Error e = req.SetTarget(target)) {
    Logf("relayagent: build request failed (id=%s rid=%s): %s", cfg_.TunnelID.c_str(), rid.c_str(),
         e.Message().c_str());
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
  req.ctx = transport::With(nctx, transport::Class::kRelay);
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
    Logf("relayagent: handler panic (id=%s rid=%s %s %s): %s\n%s", cfg_.TunnelID.c_str(), rid.c_str(),
         req.method.c_str(), req.path.c_str(), failure.c_str(), trace.c_str());
    ReplyStatus(sctx, rr.rid, 500, "internal error");
    return;
  }
  net::CapturedResponse got = w.Take();
  std::string label = reqstats::WithOutcome(reqstats::Route(req.method, note->Pattern()), note->Outcome());
  if (std::string inner = note->Inner(); !inner.empty()) label += " > " + inner;
  Duration elapsed = sctx.clock().Now() - start;
  reqstats::Process().Observe("relay", label, got.status, bytes_in, static_cast<int64_t>(got.body.size()), elapsed);

  OrderedJson headers = OrderedJson::object();
  for (const auto& [name, value] : got.headers.fields()) headers[net::CanonicalHeaderName(name)].push_back(value);
  OrderedJson answer;
  answer["rid"] = rr.rid;
  answer["status"] = got.status;
  answer["headers"] = std::move(headers);
  answer["body"] = encryption::Base64Encode(got.body);
  got.body.clear();
  Error e = PostResponse(sctx, DumpJSON(answer));
  if (const int* code = e ? FindPayload<int>(e) : nullptr; code && *code == 404) {
    reqstats::Process().Late(label, got.status, elapsed);
  } else if (e) {
    Logf("relayagent: post response failed (id=%s rid=%s): %s", cfg_.TunnelID.c_str(), rid.c_str(),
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
  if (Error e = PostResponse(ctx, DumpJSON(answer))) {
    Logf("relayagent: post %d failed (id=%s rid=%s): %s", status, cfg_.TunnelID.c_str(), ShortRID(rid).c_str(),
         RedactErr(e, cfg_.Token).Message().c_str());
  }
}

Error Tunnel::PostResponse(const Context& ctx, const std::string& json) {
  net::Request req;
  req.method = "POST";
  req.url = answer_url_;
  req.body = json;
  req.headers.Set("Content-Type", "application/json");
  auth_.Apply(req);
  auto resp = client_.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status < 300) return {};
  return Error::WithPayload("relayagent: /agent/response status " + StatusLine(resp->status), resp->status);
}

void Tunnel::Reporter(const Context& ctx, Wake& wake) {
  auto parts = SplitRelayURL(cfg_.RelayURL);
  if (!parts) {
    Logf("relayagent: mailbox reporter disabled (id=%s): %s", cfg_.TunnelID.c_str(), parts.error().Message().c_str());
    return;
  }
  const std::string url = EndpointURL(*parts, "/hub/mailboxes", true);
  auto cancel_reg = ctx.OnCancel([&wake] { wake.Signal(); });
  TimePoint next = ctx.clock().Now();
  for (;;) {
    if (ctx.Done()) return;
    OrderedJson body;
    body["emails"] = OrderedJson::array();
    for (const auto& m : cfg_.Mailboxes()) body["emails"].push_back(m);
    if (cfg_.Label) {
      body["label"] = {{"platform", cfg_.Label->Platform},
                       {"kind", cfg_.Label->Kind},
                       {"app_version", cfg_.Label->AppVersion}};
    }
    auto resp = PostHub(ctx, client_, url, DumpJSON(body), cfg_);
    Error err;
    if (!resp) err = resp.error();
    else if (resp->status >= 300) err = Error::New("relayagent: /hub/mailboxes status " + StatusLine(resp->status));
    if (err && !ctx.Done()) {
      Logf("relayagent: report mailboxes failed (id=%s): %s", cfg_.TunnelID.c_str(),
           RedactErr(err, cfg_.Token).Message().c_str());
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
      auto t = ctx.clock().AfterFunc(left, [&wake] { wake.Signal(); });
      lock.lock();
      wake.cv.wait(lock, [&] { return wake.pending || ctx.Done(); });
      lock.unlock();
      t->Stop();
    }
  }
}

bool Tunnel::TryReclaim(const Context& ctx) {
  if (cfg_.CertPath.empty() || cfg_.Token.empty()) return false;
  std::string cert = ReadCert(cfg_.CertPath, cfg_.TunnelID, cfg_.Token);
  if (cert.empty()) return false;
  TimePoint now = ctx.clock().Now();
  if (last_reclaim_ && now - *last_reclaim_ < tuning_.reclaim_every) return false;
  last_reclaim_ = now;
  Error e = ReclaimHub(ctx, cert, cfg_.RelayURL, cfg_.TunnelID, cfg_.Token, cfg_.CAFile);
  if (!e) {
    Logf("relayagent: relay lost this hub's registration; restored it from the ownership certificate (id=%s)",
         cfg_.TunnelID.c_str());
    return true;
  }
  if (!Is(e, ErrNoReclaim)) {
    Logf("relayagent: hub reclaim failed (id=%s): %s", cfg_.TunnelID.c_str(), RedactErr(e, cfg_.Token).Message().c_str());
  }
  return false;
}

}  // namespace

Error Run(const Context& ctx, net::Handler handler, Config cfg, const Tuning& tuning) {
  if (cfg.RelayURL.empty()) return ErrEmptyRelayURL;
  if (cfg.TunnelID.empty()) return ErrEmptyTunnelID;
  auto parts = SplitRelayURL(cfg.RelayURL);
  if (!parts) return parts.error();
  const std::string q = "?id=" + QueryEscape(cfg.TunnelID);
  RelayParts no_query = *parts;
  no_query.query.clear();
  std::string stream = EndpointURL(no_query, "/agent/stream", false) + q;
  std::string answer = EndpointURL(no_query, "/agent/response", false) + q;
  Tunnel t(std::move(handler), std::move(cfg), tuning, std::move(stream), std::move(answer));
  return t.Run(ctx);
}

}  // namespace kestiva::server::relayagent
