// The hub's side of the sealed channel: the signed key configuration and
// POST /e2e/v1, which opens an envelope, checks freshness and replay, runs
// the inner request through the hub's own chain with the class sealed and
// seals the recorded answer back.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/e2e/envelope.h"
#include "server/internal/api/internal.h"
#include "server/internal/reqstats/reqstats.h"
#include "server/internal/transport/transport.h"

namespace kestiva::server::api {

namespace {

// Names a sealed inner request may not carry into the hub's chain: they
// describe the outer hop, and the relay's own markers are trusted only on
// the outer request.
bool DroppedInnerHeader(const std::string& canonical) {
  static const char* const kHopByHop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Te", "Trailer",
                                          "Transfer-Encoding", "Upgrade", "Host", "Content-Length"};
  for (const char* h : kHopByHop) {
    if (canonical == h) return true;
  }
  return canonical.starts_with("X-Kestiva-Relay-");
}

void OuterError(net::ResponseWriter& w, int status, std::string_view code) {
  w.SetHeader("Cache-Control", "no-store");
  WriteError(w, status, code);
}

// Sealed-request rate per source address outside the machine: a burst of
// 600, then 100 a second.
constexpr double kSealedBurst = 600;
constexpr double kSealedPerSecond = 100;

}  // namespace

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool tchar = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

void E2E::SetHubID(std::string id) {
  std::unique_lock lock(mu_);
  hub_id_ = std::move(id);
}

std::string E2E::HubID() const {
  std::shared_lock lock(mu_);
  return hub_id_;
}

Result<e2e::Config> E2E::Config() const {
  e2e::Config c;
  c.HubID = HubID();
  c.Keys = Ring->Public();
  c.Time = UnixMillis(now->Now()) / 1000;
  c.Rot = Rotation;
  if (Error err = e2e::SignConfig(Identity, c)) return Fail(err);
  return c;
}

Result<std::unique_ptr<E2E>> LoadE2E(const std::string& data_dir, e2e::Sealer* sealer, Clock* clock,
                                     store::SharedState* shared) {
  const std::string dir = data_dir + "/e2e";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir %s: %s", dir.c_str(), std::strerror(errno)));
  }
  Clock* now = clock != nullptr ? clock : &RealClock();
  std::optional<e2e::Identity> identity;
  std::optional<e2e::Rotation> rotation;
  std::unique_ptr<e2e::KeyTable> table;
  std::unique_ptr<e2e::Ring> ring;
  if (shared != nullptr) {
    auto loaded = LoadSharedIdentity(*shared, dir, sealer, now->Now());
    if (!loaded) return Fail(Wrap("identity", loaded.error()));
    identity = std::move(loaded->first);
    rotation = std::move(loaded->second);
    auto opened = OpenSharedRing(*shared, dir + "/epoch", sealer, clock);
    if (!opened) return Fail(Wrap("epoch keys", opened.error()));
    table = std::move(opened->first);
    ring = std::move(opened->second);
  } else {
    auto loaded = e2e::LoadOrCreateIdentity(dir, sealer);
    if (!loaded) return Fail(Wrap("identity", loaded.error()));
    identity = std::move(*loaded);
    rotation = e2e::LoadRotation(dir, identity->Public(), now->Now());
    auto opened = e2e::Ring::Open(dir + "/epoch", sealer, clock);
    if (!opened) return Fail(Wrap("epoch keys", opened.error()));
    ring = std::move(*opened);
  }
  auto out = std::make_unique<E2E>(std::move(*identity), std::move(ring));
  out->Table = std::move(table);
  if (clock) out->now = clock;
  out->started = out->now->Now();
  out->Rotation = std::move(rotation);
  return out;
}

void Server::e2eConfig(net::ServerRequest& r, net::ResponseWriter& w) {
  if (E2E == nullptr) return net::NotFound(r, w);
  auto cfg = E2E->Config();
  if (!cfg) {
    Logf("e2e: sign config: %s", cfg.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  w.SetHeader("Cache-Control", "no-store");
  WriteJSON(w, 200, cfg->MarshalJSON());
}

std::string Server::refreshUser(std::string_view body) const {
  if (Store == nullptr || body.size() > kSmallBody) return "";
  auto j = DecodeObject(body, kSmallBody);
  std::string token;
  if (!j || GetString(*j, "refreshToken", token)) return "";
  const std::string trimmed(TrimSpace(token));
  if (trimmed.empty()) return "";
  auto info = Store->RefreshSessionInfo(trimmed);
  // A session the sealed channel refuses renews nothing through it.
  if (!info || !info->E2E) return "";
  return info->UserID;
}

void Server::e2eDispatch(net::ServerRequest& r, net::ResponseWriter& w) {
  if (E2E == nullptr || !handler_) return net::NotFound(r, w);
  const transport::Class outer_class = transport::Classify(r);
  if (outer_class != transport::Class::kLoopback) {
    // Opening an envelope costs a key agreement: a flood from one address
    // is turned away before that.
    const int64_t now_ms = UnixMillis(clock->Now());
    const std::string source = SourceOf(r);
    bool over = false;
    {
      std::lock_guard lock(throttles_->mu);
      Bucket& b = throttles_->sealed.Get(source);
      if (b.tokens < 0) b = Bucket{kSealedBurst, now_ms};
      b.tokens = std::min(kSealedBurst, b.tokens + static_cast<double>(now_ms - b.at) * kSealedPerSecond / 1000.0);
      b.at = now_ms;
      over = b.tokens < 1;
      if (!over) b.tokens -= 1;
    }
    if (over) {
      noteRefusal(source, 429, "rate_limited (sealed requests over a burst of 600, then 100 a second)");
      w.SetHeader("Retry-After", "1");
      return OuterError(w, 429, "rate_limited");
    }
  }
  if (r.body.size() > static_cast<size_t>(kMaxBodyBytes)) return OuterError(w, 400, "bad_envelope");
  auto opened = e2e::OpenRequest(r.body, E2E->HubID(), *E2E->Ring);
  if (!opened) {
    if (Is(opened.error(), e2e::ErrUnknownEpochKey)) return OuterError(w, 421, "unknown_kid");
    return OuterError(w, 400, "bad_envelope");
  }
  const TimePoint now = E2E->now->Now();

  auto reply = [&](int status, const e2e::HeaderMap& headers, std::string_view body) {
    auto sealed = e2e::SealResponse(*opened, e2e::RespHead{status, headers}, body);
    if (!sealed) return OuterError(w, 500, "seal_failed");
    w.SetHeader("Content-Type", std::string(e2e::kMediaType));
    w.SetHeader("Cache-Control", "no-store");
    w.SetStatus(200);
    Ignore(w.Write(*sealed));
  };
  auto reply_error = [&](int status, const std::string& json) {
    reply(status, {{"Content-Type", {"application/json"}}}, json);
  };

  auto horizon = stampHorizon();
  if (!horizon) {
    noteStoreFailure("sealed: stamp horizon", horizon.error());
    w.SetHeader("Retry-After", "5");
    return OuterError(w, 503, "busy");
  }
  // The clock stamps are judged by: the hub's, or, where an earlier process
  // may have taken stamps ahead of it, the first stamp this one may take.
  // A hub whose clock ran ahead and was put right thus takes the stamps of
  // devices that set their clocks by its 425 at once, instead of refusing
  // every stamp until its clock passes those the earlier process took.
  const bool bounded = *horizon != std::numeric_limits<int64_t>::min();
  const int64_t judge_ms = bounded ? std::max(UnixMillis(now), *horizon + 1) : UnixMillis(now);
  const TimePoint not_before = bounded ? FromUnixMillis(*horizon + 1) : TimePoint{};
  auto clock_skew = [&] {
    OrderedJson j;
    j["error"] = "clock_skew";
    j["time"] = judge_ms;
    return reply_error(425, DumpJSON(j));
  };
  if (e2e::CheckFreshness(opened->head.TS, FromUnixMillis(judge_ms), not_before)) return clock_skew();
  // Whose share of the replay store the envelope takes depends on whether
  // its session resolves; the authentication stage reuses the answer.
  std::shared_ptr<SealedSession> session;
  std::string session_user;
  for (const auto& [name, values] : opened->head.H) {
    if (values.empty() || net::CanonicalHeaderName(name) != "Authorization") continue;
    if (std::string token = BearerToken(values.front()); !token.empty() && Store != nullptr) {
      if (auto info = Store->ResolveSessionInfo(token)) {
        session = std::make_shared<SealedSession>(SealedSession{std::move(token), std::move(*info)});
        // A session the sealed channel refuses (issued before it existed)
        // counts as none.
        if (session->info.E2E) session_user = session->info.UserID;
      }
    }
    break;
  }
  std::vector<e2e::ReplayShare> shares;
  if (session_user.empty() && opened->head.M == "POST" && opened->head.P == "/session/refresh") {
    // A device renewing an expired session has no access token left: the
    // refresh token it brings says whose it is, so an anonymous flood cannot
    // keep a paired device from renewing.
    session_user = refreshUser(opened->Body);
  }
  const bool pairing = session_user.empty() && opened->head.M == "POST" && opened->head.P == "/pair/claim";
  if (pairing) {
    shares = pairingShares(SourceOf(r));
  } else {
    shares = replayShares(SourceOf(r), session_user);
  }
  // A stamp is taken only once a restart would refuse it again.
  if (Error e = coverStamp(opened->head.TS)) {
    noteStoreFailure("sealed: stamp ceiling", e);
    w.SetHeader("Retry-After", "5");
    return OuterError(w, 503, "busy");
  }
  bool unrecorded = false;
  e2e::ReplayResult seen = seenEnvelope(opened->Kid, opened->Enc, opened->head.TS, now, shares,
                                        !repeatSafe(opened->head.M, opened->head.P), &unrecorded);
  if (seen.verdict == e2e::ReplayVerdict::kReplay) return reply_error(409, ErrorJSON("replay"));
  if (seen.verdict == e2e::ReplayVerdict::kStale) return clock_skew();
  if (seen.verdict == e2e::ReplayVerdict::kFull) {
    // The sender's share (or the store) holds only live keys: refusing is
    // safe, forgetting one is not.
    if (!unrecorded) {
      noteRefusal(SourceOf(r), 503,
                  pairing ? "busy (its share of the replay store for pairing claims is full)"
                          : "busy (its share of the replay store is full)");
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(seen.retry_after).count() + 1;
    w.SetHeader("Retry-After", std::to_string(secs));
    return OuterError(w, 503, "busy");
  }
  const e2e::Head& head = opened->head;
  if (head.P == e2e::kSealedPath) return reply_error(400, ErrorJSON("recursion"));
  if (head.M == "GET" && head.P == "/notify") return reply_error(400, ErrorJSON("streaming_not_supported"));

  net::ServerRequest inner;
  inner.method = head.M;
  if (!ValidMethod(inner.method) || inner.SetTarget(head.Q.empty() ? head.P : head.P + "?" + head.Q)) {
    return reply_error(400, ErrorJSON("bad_request"));
  }
  for (const auto& [name, values] : head.H) {
    const std::string canonical = net::CanonicalHeaderName(name);
    if (DroppedInnerHeader(canonical)) continue;
    for (const auto& v : values) inner.headers.Add(canonical, v);
  }
  if (std::string host = r.headers.Get("Host"); !host.empty()) inner.headers.Set("Host", host);
  inner.remote_addr = r.remote_addr;
  inner.tls = r.tls;
  inner.body = std::move(opened->Body);
  const size_t body_len = inner.body.size();
  inner.headers.Set("Content-Length", std::to_string(body_len));
  auto [ctx, inner_note] = reqstats::WithNote(transport::With(r.ctx, transport::Class::kSealed));
  std::shared_ptr<IdemSlot> slot;
  if ((head.M == "PUT" || head.M == "POST" || head.M == "PATCH" || head.M == "DELETE") && !head.RID.empty()) {
    slot = std::make_shared<IdemSlot>(IdemSlot{head.RID, head.M, head.P, "", {}, false});
    ctx = WithValue(ctx, &kIdemKey, slot);
  }
  if (session) ctx = WithValue(ctx, &kSealedSessionKey, std::shared_ptr<const SealedSession>(std::move(session)));
  inner.ctx = ctx;

  const auto began = std::chrono::steady_clock::now();
  net::CapturedResponse res = net::ServeOne(handler_, std::move(inner));
  const auto took = std::chrono::steady_clock::now() - began;

  std::string label = reqstats::WithOutcome(reqstats::Route(head.M, inner_note->Pattern()), inner_note->Outcome());
  reqstats::SetInner(reqstats::NoteFrom(r.ctx), label);
  reqstats::Process().Observe("sealed", label, res.status, static_cast<int64_t>(body_len),
                              static_cast<int64_t>(res.body.size()), took);

  e2e::HeaderMap headers;
  for (const auto& [name, value] : res.headers.fields()) {
    const std::string canonical = net::CanonicalHeaderName(name);
    if (canonical == "X-Robots-Tag") continue;
    headers[canonical].push_back(value);
  }
  if (slot && !slot->key.empty()) {
    // Only an answer small enough to keep is copied for the cache.
    // A 503 says "try again later" (the store away, or a change whose
    // commit went unconfirmed): a retry under the same request id runs
    // again and finds out, rather than being told the same.
    if ((slot->success_only && (res.status < 200 || res.status > 299)) || res.status == 503) {
      idemForget(slot->key);
    } else if (res.body.size() <= (size_t{1} << 20)) {
      e2e::IdemResult kept{res.status, headers, res.body};
      idemFinish(slot->key, &kept, E2E->now->Now(), slot->shares);
    } else {
      idemFinish(slot->key, nullptr, E2E->now->Now(), slot->shares);
    }
  }
  reply(res.status, headers, res.body);
}

}  // namespace kestiva::server::api
