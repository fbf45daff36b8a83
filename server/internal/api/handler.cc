// The handler chain, its stages and the helpers every endpoint uses.
#include <arpa/inet.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <list>
#include <unordered_map>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/sqlite/sqlite.h"
#include "core/keys/bytes.h"
#include "core/mailprovider/factory/factory.h"
#include "core/oauth/oauth.h"
#include "server/internal/api/internal.h"
#include "server/internal/reqstats/reqstats.h"
#include "server/internal/transport/transport.h"

namespace kestiva::server::api {

const char kUIDKey = 0;
const char kDIDKey = 0;
const char kSrcIPKey = 0;
const char kIdemKey = 0;
const char kSealedSessionKey = 0;

namespace {

std::string TextValue(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return "";
  const std::string* s = std::any_cast<std::string>(v);
  return s ? *s : "";
}

constexpr size_t kTrimAfterBody = 4u << 20;

constexpr std::string_view kSealedRequiredMessage =
    "this sync server only accepts this request through the end-to-end encrypted channel — update Kestiva";

constexpr std::string_view kFrontMustForwardMessage =
    "this sync server runs behind a front (KESTIVA_TRUSTED_FRONT) that passed this request on without saying whose it "
    "is — the front must add the header X-Forwarded-For with the client's address to every request it passes on";

// A request that came through the front without the client's address: had
// it been let through it would pass for one made on this machine. Requests
// already classed (sealed inner requests, the relay tunnel's) and the
// sibling processes' signed hand-overs, whose right is their signature, are
// not the front's.
bool FrontHidesClient(const net::ServerRequest& r, std::string_view front) {
  if (front.empty() || transport::From(r.ctx) != transport::Class::kNone) return false;
  if (net::PeerHost(r.remote_addr) != front) return false;
  if (r.method == "POST" && r.path == "/internal/engine") return false;
  // The front appends the address it took the request from: the last
  // element is that, whatever a client wrote before it.
  const std::vector<std::string> values = r.headers.Values("X-Forwarded-For");
  if (values.empty()) return true;
  std::string_view last = values.back();
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  const std::string client(TrimSpace(last));
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, client.c_str(), &v4) != 1 && inet_pton(AF_INET6, client.c_str(), &v6) != 1;
}

// This machine's own sub-commands reach the hub on the front's address
// too; they prove themselves with a token only this machine holds.
bool HoldsMachineSecret(const net::ServerRequest& r, const std::string& operator_token,
                        const std::string& local_token) {
  const std::string token = Bearer(r);
  return !token.empty() && ((!operator_token.empty() && keys::ConstantTimeEqual(token, operator_token)) ||
                            (!local_token.empty() && keys::ConstantTimeEqual(token, local_token)));
}

}  // namespace

// The in-flight body budget: 140 MiB in all, 70 MiB and 8 bodies per
// source, charged with the bytes actually read; loopback callers are not
// charged.
class Server::Inflight : public net::BodyBudget, public std::enable_shared_from_this<Inflight> {
 public:
  struct Charge : net::BodyCharge {
    Charge(std::shared_ptr<Inflight> b, std::string src, bool over) : b(std::move(b)), src(std::move(src)), over(over) {}
    ~Charge() override { b->Release(src, mine); }
    bool Add(size_t n) override {
      if (over) return false;
      return b->Take(src, static_cast<int64_t>(n), mine);
    }
    // A head whose declared length would not be taken is refused before
    // its body is read, not once most of it was.
    bool Fits(size_t n) const override { return !over && b->Room(src, static_cast<int64_t>(n)); }
    std::shared_ptr<Inflight> b;
    std::string src;
    bool over;
    int64_t mine = 0;
  };

  std::unique_ptr<net::BodyCharge> Open(const net::ServerRequest& head) override {
    std::lock_guard lock(mu_);
    // The operator's calls on this machine come from the front's address
    // as well, and are this machine's own, however many run at once.
    if (transport::Private(transport::Classify(head)) &&
        (!FrontHidesClient(head, front_) || HoldsMachineSecret(head, operator_token_, local_token_))) {
      return nullptr;
    }
    std::string src = OuterSourceIP(head, front_);
    Source& s = sources_[src];
    s.bodies++;
    return std::make_unique<Charge>(shared_from_this(), std::move(src), s.bodies > kBodiesPerSource);
  }
  int64_t used() {
    std::lock_guard lock(mu_);
    return used_;
  }
  void SetFront(std::string front) {
    std::lock_guard lock(mu_);
    front_ = std::move(front);
  }
  void SetMachineTokens(std::string operator_token, std::string local_token) {
    std::lock_guard lock(mu_);
    operator_token_ = std::move(operator_token);
    local_token_ = std::move(local_token);
  }

 private:
  struct Source {
    int bodies = 0;
    int64_t bytes = 0;
  };
  bool Room(const std::string& src, int64_t n) {
    std::lock_guard lock(mu_);
    auto it = sources_.find(src);
    const int64_t held = it == sources_.end() ? 0 : it->second.bytes;
    return used_ + n <= kInflightBudget && held + n <= kInflightPerSource;
  }
  bool Take(const std::string& src, int64_t n, int64_t& mine) {
    std::lock_guard lock(mu_);
    Source& s = sources_[src];
    if (used_ + n > kInflightBudget || s.bytes + n > kInflightPerSource) return false;
    used_ += n;
    s.bytes += n;
    mine += n;
    return true;
  }
  void Release(const std::string& src, int64_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
    auto it = sources_.find(src);
    if (it == sources_.end()) return;
    it->second.bytes -= n;
    if (--it->second.bodies <= 0) sources_.erase(it);
  }
  std::mutex mu_;  // guards used_, sources_, front_, operator_token_, local_token_
  int64_t used_ = 0;
  std::string front_;
  std::string operator_token_, local_token_;
  std::map<std::string, Source> sources_;
};

std::string UserOf(const net::ServerRequest& r) { return TextValue(r.ctx, &kUIDKey); }
std::string DeviceOf(const net::ServerRequest& r) { return TextValue(r.ctx, &kDIDKey); }
std::string SourceOf(const net::ServerRequest& r) {
  std::string s = TextValue(r.ctx, &kSrcIPKey);
  return s.empty() ? OuterSourceIP(r) : s;
}

IdemSlot* IdemSlotOf(const net::ServerRequest& r) {
  const std::any* v = r.ctx.Value(&kIdemKey);
  if (v == nullptr) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<IdemSlot>>(v);
  return p ? p->get() : nullptr;
}

std::string OuterSourceIP(const net::ServerRequest& r, std::string_view trusted_front) {
  if (transport::Classify(r) == transport::Class::kRelay) {
    std::string xff = r.headers.Get("X-Forwarded-For");
    std::string first(TrimSpace(std::string_view(xff).substr(0, xff.find(','))));
    return first.empty() ? "relay" : first;
  }
  return net::ClientAddress(r, trusted_front);
}

std::string LiveKey(const std::string& user_id) {
  return keys::Hex(keys::SHA256({"kestiva-live:", user_id}).substr(0, 12));
}

void WriteJSON(net::ResponseWriter& w, int status, std::string json_text) {
  w.SetHeader("Content-Type", "application/json");
  w.SetStatus(status);
  json_text.push_back('\n');
  Ignore(w.Write(json_text));
}

std::string ErrorJSON(std::string_view code) {
  OrderedJson j;
  j["error"] = std::string(code);
  return DumpJSON(j);
}

void WriteError(net::ResponseWriter& w, int status, std::string_view code) { WriteJSON(w, status, ErrorJSON(code)); }

void Plain(net::ResponseWriter& w, int status, std::string_view message) { net::WritePlainError(w, status, message); }

void StoreFailure(net::ResponseWriter& w, const Error& err) {
  StoreFailure(w, err, [&] { Plain(w, 500, "server error"); });
}

void StoreFailure(net::ResponseWriter& w, const Error& err, const std::function<void()>& otherwise) {
  // A database that cannot be reached is waited out, not redialled for
  // every request.
  if (Is(err, db::kErrUnavailable)) {
    w.SetHeader("Retry-After", "5");
    if (Is(err, db::kErrCommitUnknown)) {
      return Plain(w, 503,
                   "the sync server lost its connection to its database before the database confirmed this change, "
                   "so it may or may not have been saved; send it again shortly and the sync server finds out");
    }
    if (Is(err, db::kErrDiskFull)) {
      return Plain(w, 503, "the sync server's database has run out of disk space; try again once it has room");
    }
    if (Is(err, db::kErrBusy)) return Plain(w, 503, "the sync server's database is busy; try again shortly");
    if (Is(err, db::kErrSignInRefused)) {
      return Plain(w, 503, "the sync server's database refuses the sync server's sign-in right now; try again later");
    }
    return Plain(w, 503, "the sync server's database is unreachable right now; try again shortly");
  }
  otherwise();
}

std::string BearerToken(std::string_view h) {
  if (h.size() < 7 || h.substr(0, 7) != "Bearer ") return "";
  return std::string(h.substr(7));
}

std::string Bearer(const net::ServerRequest& r) { return BearerToken(r.headers.Get("Authorization")); }

std::string RequestAccount(const net::ServerRequest& r, std::string_view explicit_value) {
  if (auto v = TrimSpace(explicit_value); !v.empty()) return std::string(v);
  if (auto v = std::string(TrimSpace(r.headers.Get("X-Kestiva-Account"))); !v.empty()) return v;
  return std::string(TrimSpace(r.query.Get("account")));
}

bool IsAuthDeath(const Error& err) {
  if (!err) return false;
  if (Is(err, oauth::ErrRefreshTokenRevoked) || Is(err, mailprovider::factory::ErrNoDeviceCredential)) return true;
  const std::string t = ToLowerASCII(err.Message());
  return t.find("invalid_grant") != std::string::npos || t.find("refresh token revoked") != std::string::npos ||
         t.find("authenticationfailed") != std::string::npos;
}

std::string DeviceName(std::string_view s) {
  std::string mapped;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = DecodeRune(s, i, &len);
    if (c == '\n' || c == '\r' || c == '\t') {
      mapped.push_back(' ');
    } else if (!(c <= 0x1f || (c >= 0x7f && c <= 0x9f))) {
      mapped.append(s.substr(i, len));
    }
    i += len;
  }
  std::string out;
  size_t count = 0;
  bool pending_space = false;
  for (size_t i = 0; i < mapped.size() && count < 64;) {
    size_t len = 1;
    char32_t c = DecodeRune(mapped, i, &len);
    if (IsUnicodeSpace(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out.push_back(' ');
        if (++count == 64) break;
        pending_space = false;
      }
      out.append(mapped, i, len);
      ++count;
    }
    i += len;
  }
  return out;
}

namespace {

// Captures an answer for GzipJSON and, once it reaches 1024 bytes,
// compresses it as it is written (gzip, level 1): a feed page of megabytes
// is then never held a second time, whole, only to be compressed tenfold.
class GzipCapture : public net::ResponseWriter {
 public:
  static constexpr size_t kThreshold = 1024;
  ~GzipCapture() override {
    if (deflating_) deflateEnd(&zs_);
  }

  Error Write(std::string_view data) override {
    bytes_written_ += data.size();
    if (!deflating_) {
      if (plain_.size() + data.size() < kThreshold || failed_) {
        plain_.append(data);
        return {};
      }
      if (deflateInit2(&zs_, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        failed_ = true;  // answered as it is
        plain_.append(data);
        return {};
      }
      deflating_ = true;
      // What the Content-Type is judged from.
      head_ = plain_ + std::string(data.substr(0, 512));
      out_.resize(64 * 1024);
      if (Error e = Pump(plain_, Z_NO_FLUSH)) return e;
      plain_.clear();
    }
    return Pump(data, Z_NO_FLUSH);
  }
  Error Flush() override { return {}; }
  bool CanFlush() const override { return false; }
  bool Reset() override {
    status_ = 0;
    headers_.Clear();
    bytes_written_ = 0;
    plain_.clear();
    if (deflating_) deflateEnd(&zs_);
    zs_ = z_stream{};
    deflating_ = failed_ = false;
    produced_ = 0;
    return true;
  }

  // The answer's body, compressed when `gzip` comes back true.
  Result<std::string> Finish(bool& gzip) {
    gzip = deflating_;
    if (!headers_.Has("Content-Type") && bytes_written_ > 0) {
      headers_.Set("Content-Type", net::DetectContentType(deflating_ ? head_ : plain_));
    }
    if (!deflating_) return std::move(plain_);
    if (Error e = Pump({}, Z_FINISH)) return Fail(e);
    out_.resize(produced_);
    return std::move(out_);
  }

 private:
  Error Pump(std::string_view in, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (produced_ == out_.size()) out_.resize(out_.size() * 2);
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data() + produced_);
      zs_.avail_out = static_cast<uInt>(out_.size() - produced_);
      const int rc = deflate(&zs_, flush);
      produced_ = out_.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Error::New("gzip: deflate failed");
      if (flush != Z_FINISH && zs_.avail_in == 0 && zs_.avail_out > 0) return {};
    }
  }

  std::string plain_;  // the answer until it reaches the threshold
  std::string head_;
  std::string out_;
  size_t produced_ = 0;
  z_stream zs_{};
  bool deflating_ = false;
  bool failed_ = false;
};

}  // namespace

net::Handler GzipJSON(net::Handler next) {
  return [next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.headers.Get("Accept-Encoding").find("gzip") == std::string::npos) return next(r, w);
    GzipCapture buf;
    next(r, buf);
    bool gzip = false;
    auto body = buf.Finish(gzip);
    if (!body) {
      Logf("gzip: %s %s: %s", r.method.c_str(), r.path.c_str(), body.error().Message().c_str());
      return Plain(w, 500, "server error");
    }
    for (const auto& [n, v] : buf.headers().fields()) w.AddHeader(n, v);
    w.AddHeader("Vary", "Accept-Encoding");
    if (gzip) w.SetHeader("Content-Encoding", "gzip");
    w.SetHeader("Content-Length", std::to_string(body->size()));
    w.SetStatus(buf.status());
    Ignore(w.Write(*body));
  };
}

namespace {

net::Handler LoopbackOnly(net::Handler next) {
  return [next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    if (transport::Classify(r) != transport::Class::kLoopback) return net::NotFound(r, w);
    next(r, w);
  };
}

net::Handler NoIndex(net::Handler next) {
  return [next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    w.SetHeader("X-Robots-Tag", "noindex, nofollow");
    next(r, w);
  };
}

}  // namespace

Server::Server(store::Store* store, auth::Service* auth)
    : Store(store),
      Auth(auth),
      notify_(std::make_unique<NotifyHub>()),
      throttles_(std::make_unique<Throttles>()),
      inflight_(std::make_shared<Inflight>()) {
  worker_ = std::thread([this] {
    while (auto task = tasks_.Recv()) (*task)();
  });
}

Server::~Server() {
  stopSharedListener();
  stopAreas();
  tasks_.Close();
  if (worker_.joinable()) worker_.join();
}

void Server::Background(std::function<void()> task) {
  if (!tasks_.TrySend(std::move(task))) Logf("api: background queue full; an alert was dropped");
}

std::shared_ptr<net::BodyBudget> Server::BodyBudget() { return inflight_; }

size_t Server::BodyLimit(const net::ServerRequest& head) const { return router_.BodyLimit(head, kSmallBody); }

void Server::ConfigureListener(net::HttpServerOptions& o) {
  o.max_body_bytes = kSmallBody;
  o.body_limit = [this](const net::ServerRequest& head) { return BodyLimit(head); };
  o.body_budget = inflight_;
  o.too_large = net::HttpServerOptions::Refusal{
      "application/json", ErrorJSON("request body too large") + "\n", {{"X-Robots-Tag", "noindex, nofollow"}}};
  inflight_->SetFront(TrustedFront);
  inflight_->SetMachineTokens(OperatorToken, LocalAuthToken);
  // Every client behind the front comes from its address; anyone else
  // reaching the hub directly stays capped.
  if (!TrustedFront.empty()) o.uncapped_clients = {TrustedFront};
  // The other processes of this hub hand it the requests of the users whose
  // engines it runs, over loopback and as many at once as those users'
  // devices make: a cap on loopback would turn those users away.
  if (!EngineForwardKey.empty()) o.cap_loopback = false;
}

net::Handler Server::Handler() {
  std::call_once(built_, [this] {
    installAreaHooks();
    listenShared();
    // Read before any request: what the store holds now, before this
    // process gave out any session, says what an earlier one may have
    // taken. A store that cannot answer is asked again at the first one.
    if (E2E != nullptr) Ignore(stampHorizon());
    std::vector<Route> all;
    for (Registrar reg : Registrars()) reg(all);
    for (Route& route : all) {
      if (route.when && !route.when(*this)) continue;
      if (route.max_body == 0) {
        const std::string_view method = std::string_view(route.pattern).substr(0, route.pattern.find(' '));
        const bool bodiless = method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS";
        route.max_body = bodiless ? kSmallBody : kDefaultBody;
      }
      routes_.push_back(std::move(route));
    }
    const bool shares = !EngineForwardKey.empty();
    const bool takes_over = shares && Engine != nullptr;
    for (const Route& route : routes_) {
      net::Handler h = [this, serve = route.serve](net::ServerRequest& r, net::ResponseWriter& w) {
        serve(*this, r, w);
      };
      if (route.engine && takes_over) engine_router_.Handle(route.pattern, h);
      if (route.engine && shares) h = toEngineOwner(std::move(h));
      const std::string_view method = std::string_view(route.pattern).substr(0, route.pattern.find(' '));
      const bool writes = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
      switch (route.access) {
        case Access::kOpen:
          if (writes && route.idempotent) h = openIdempotent(std::move(h));
          break;
        case Access::kAuth:
          h = requireAuth(route, std::move(h));
          break;
        case Access::kAuthGzip:
          h = requireAuth(route, GzipJSON(std::move(h)));
          break;
        case Access::kLoopbackOnly:
          h = LoopbackOnly(std::move(h));
          break;
      }
      router_.Handle(route.pattern, std::move(h), net::RouteOptions{route.max_body});
      by_pattern_[route.pattern] = &route;
    }
    if (takes_over) {
      addEngineCalls();
      engine_handler_ = engine_router_.AsHandler();
      // Only the sibling processes on this machine, which sign what they hand over.
      // What is handed over is a device's request as it came, of any size
      // its route takes.
      router_.Handle("POST /internal/engine",
                     LoopbackOnly([this](net::ServerRequest& r, net::ResponseWriter& w) { engineIn(r, w); }),
                     net::RouteOptions{static_cast<size_t>(kMaxBodyBytes)});
    }
    net::Handler inner = reqstats::CapturePattern(router_.AsHandler());
    net::Handler gated = [this, inner](net::ServerRequest& r, net::ResponseWriter& w) { serveGate(r, w, inner); };
    handler_ = NoIndex(std::move(gated));
  });
  return handler_;
}

void Server::serveGate(net::ServerRequest& r, net::ResponseWriter& w, const net::Handler& next) {
  const auto machine_secret = [&] { return HoldsMachineSecret(r, OperatorToken, LocalAuthToken); };
  // A health probe on this machine (a unit's watchdog, a load balancer's
  // check through loopback) names no client, and the answer holds no one's
  // data.
  const bool health_probe = (r.method == "GET" || r.method == "HEAD") && r.path == "/healthz";
  if (!health_probe && FrontHidesClient(r, TrustedFront) && !machine_secret()) {
    // Once: the operator's front is misconfigured, and every request says so.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) Logf("front: %s", std::string(kFrontMustForwardMessage).c_str());
    OrderedJson j;
    j["error"] = "forwarded_for_required";
    j["message"] = std::string(kFrontMustForwardMessage);
    return WriteJSON(w, 400, DumpJSON(j));
  }
  const transport::Class cls = transport::Classify(r);
  r.ctx = transport::With(r.ctx, cls);
  if (r.ctx.Value(&kSrcIPKey) == nullptr) r.ctx = WithValue(r.ctx, &kSrcIPKey, OuterSourceIP(r, TrustedFront));
  auto it = by_pattern_.find(router_.Match(r));
  // Bodies that reach the chain without the listening socket (inside an
  // envelope, through the relay tunnel) meet their route's limit here.
  const size_t limit = BodyLimit(r);
  bool too_large = r.body.size() > limit;
  if (const std::string declared = r.headers.Get("Content-Length"); !declared.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    too_large = too_large || (ec == std::errc() && end == declared.data() + declared.size() && n > limit);
  }
  if (too_large) return WriteError(w, 413, "request body too large");
  if (!transport::Private(cls)) {
    if (it == by_pattern_.end() || !it->second->plaintext) {
      OrderedJson j;
      j["error"] = "sealed_channel_required";
      j["message"] = std::string(kSealedRequiredMessage);
      return WriteJSON(w, 426, DumpJSON(j));
    }
  }
  next(r, w);
  // What a very large request cost on the way (its opened and parsed
  // forms) is free again now: hand the heap's free memory back to the
  // system rather than keep it resident until the next one.
  if (r.body.size() >= kTrimAfterBody) malloc_trim(0);
}

net::Handler Server::requireAuth(const Route& route, net::Handler next) {
  const bool lumbet_ok = route.lumbet;
  const bool repeat_safe = route.repeat_safe;
  const bool erases = route.pattern == "DELETE /account";
  return [this, lumbet_ok, repeat_safe, erases, next = std::move(next)](net::ServerRequest& r,
                                                                        net::ResponseWriter& w) {
    const std::string token = Bearer(r);
    if (token.empty()) return Plain(w, 401, "unauthorized");
    const transport::Class cls = transport::Classify(r);
    std::string uid, did;
    if (!LocalAuthToken.empty() && cls == transport::Class::kLoopback && keys::ConstantTimeEqual(token, LocalAuthToken)) {
      uid = LocalUserID;
    } else {
      Result<store::SessionInfo> info = [&]() -> Result<store::SessionInfo> {
        const std::any* v = cls == transport::Class::kSealed ? r.ctx.Value(&kSealedSessionKey) : nullptr;
        const auto* known = v ? std::any_cast<std::shared_ptr<const SealedSession>>(v) : nullptr;
        if (known && *known && (*known)->token == token) return (*known)->info;
        return Store->ResolveSessionInfo(token);
      }();
      if (!info) return StoreFailure(w, info.error());
      if (info->UserID.empty()) {
        // An erase asked again with the session it ended (its answer was
        // lost): the account is erased, and the answer says so.
        if (erases) {
          auto erased = Store->ErasureBy(store::HashToken(token));
          if (!erased) return StoreFailure(w, erased.error());
          if (*erased) return answerErased(w, **erased);
        }
        return Plain(w, 401, "unauthorized");
      }
      if (cls == transport::Class::kSealed && !info->E2E) return WriteError(w, 401, "legacy_session");
      if (info->Scope == "lumbet" && !lumbet_ok) return WriteError(w, 403, "lumbet_scope");
      uid = info->UserID;
      did = info->DeviceID;
      noteSeen(uid, did);
    }
    r.ctx = WithValue(WithValue(r.ctx, &kUIDKey, uid), &kDIDKey, did);
    if (IdemSlot* slot = IdemSlotOf(r)) {
      // A write repeated under one request id (a device retrying with a
      // fresh envelope after a lost answer) runs once.
      const std::string auth_hash = keys::Hex(keys::SHA256({r.headers.Get("Authorization")}).substr(0, 8));
      slot->shares = idemShares(SourceOf(r), uid);
      slot->repeat_safe = repeat_safe;
      if (answerFromIdem(w, *slot, slot->rid + "|" + auth_hash + "|" + slot->method + " " + slot->path)) return;
    }
    next(r, w);
  };
}

net::Handler Server::openIdempotent(net::Handler next) {
  return [this, next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    IdemSlot* slot = IdemSlotOf(r);
    if (slot == nullptr || E2E == nullptr) return next(r, w);
    // No session tells one caller from another here: the body does, and a
    // retry carries the same one.
    const std::string body_hash = keys::Hex(keys::SHA256({r.body}).substr(0, 16));
    slot->success_only = true;
    slot->shares = idemShares(SourceOf(r), "");
    if (answerFromIdem(w, *slot, slot->rid + "|open:" + body_hash + "|" + slot->method + " " + slot->path)) return;
    next(r, w);
  };
}

bool Server::answerFromIdem(net::ResponseWriter& w, IdemSlot& slot, const std::string& key) {
  e2e::IdemResult kept;
  switch (idemBegin(key, E2E->now->Now(), !slot.repeat_safe, &kept, slot.shares)) {
    case e2e::IdemOutcome::kStarted:
      slot.key = key;
      return false;
    case e2e::IdemOutcome::kInProgress:
      WriteError(w, 409, "in_progress");
      return true;
    case e2e::IdemOutcome::kDuplicate:
      WriteError(w, 409, "duplicate");
      return true;
    case e2e::IdemOutcome::kFull:
      w.SetHeader("Retry-After", "30");
      WriteError(w, 503, "busy");
      return true;
    case e2e::IdemOutcome::kReplay:
      for (const auto& [name, values] : kept.Header) {
        for (const auto& v : values) w.AddHeader(name, v);
      }
      w.SetStatus(kept.Status);
      Ignore(w.Write(kept.Body));
      return true;
  }
  return false;
}

void Server::healthz(net::ServerRequest&, net::ResponseWriter& w) { Ignore(w.Write("ok")); }

void Server::robots(net::ServerRequest&, net::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Robots-Tag", "noindex, nofollow");
  Ignore(w.Write(
      "# This host is a Kestiva sync server: an API endpoint, not a website.\n"
      "# No indexing, no AI training, no AI input.\n"
      "User-agent: *\n"
      "Content-Signal: search=no, ai-input=no, ai-train=no\n"
      "Disallow: /\n"));
}

void Server::Emit(const std::string& kind, const std::string& severity, const std::string& user_id,
                  const std::string& message, const std::string& detail_json) {
  if (Store == nullptr) return;
  store::Event e;
  e.UserID = user_id;
  e.Kind = kind;
  e.Severity = severity;
  e.Message = message;
  e.Detail = detail_json;
  Ignore(Store->RecordEvent(e));
  if ((severity == "warn" || severity == "error") && !user_id.empty() && Sealer != nullptr && NotifyUserAlert) {
    Background([hook = NotifyUserAlert, user_id, severity, kind, message, detail_json] {
      hook(user_id, severity, kind, message, detail_json);
    });
  }
}

bool Server::WriteReauthIfNeeded(net::ResponseWriter& w, const std::string& user_id, const std::string& account,
                                 const Error& err) {
  bool dead = IsAuthDeath(err);
  if (!dead && Engine != nullptr) {
    auto health = Engine->AccountHealth(user_id, account);
    dead = health && *health == "auth_error";
  }
  if (!dead) return false;
  OrderedJson j;
  j["error"] = "reauth_required";
  j["code"] = "reauth_required";
  j["account"] = account;
  WriteJSON(w, 409, DumpJSON(j));
  return true;
}

bool Server::lineDue(const std::string& key, int64_t* skipped) {
  const int64_t now = UnixMillis(clock->Now());
  std::lock_guard lock(throttles_->mu);
  RefusalNote& n = throttles_->refusals.Get(key);
  if (n.logged_at >= 0 && now >= n.logged_at && now - n.logged_at < 60'000) {
    n.since++;
    return false;
  }
  *skipped = n.since;
  n = RefusalNote{now, 0};
  return true;
}

void Server::noteRefusal(const std::string& source, int status, std::string_view why) {
  int64_t since = 0;
  if (!lineDue(source + " " + std::to_string(status), &since)) return;
  std::string more;
  if (since > 0) more = "; " + std::to_string(since) + " more refused since its last line";
  Logf("api: refused %s: %d %.*s%s", source.c_str(), status, static_cast<int>(why.size()), why.data(), more.c_str());
}

void Server::noteStoreFailure(std::string_view what, const Error& err) {
  int64_t since = 0;
  // A key no source address can take.
  if (!lineDue("\x01store " + std::string(what), &since)) return;
  std::string more;
  if (since > 0) more = "; " + std::to_string(since) + " more failed the same way since its last line";
  Logf("%.*s failed: %s%s", static_cast<int>(what.size()), what.data(), err.Message().c_str(), more.c_str());
}

bool Server::allowPairClaim(const std::string& source) {
  const int64_t now = UnixMillis(clock->Now());
  if (store::SharedState* sh = shared()) {
    // The limit holds for the address, however many processes serve it.
    if (auto ok = sh->AllowHit("pair:ip:" + source, 600'000, 30, now)) return *ok;
  }
  std::lock_guard lock(throttles_->mu);
  std::vector<int64_t>& hits = throttles_->pair_hits.Get("ip:" + source);
  std::erase_if(hits, [&](int64_t t) { return now - t >= 600'000; });
  if (hits.size() >= 30) return false;
  hits.push_back(now);
  return true;
}

}  // namespace kestiva::server::api
