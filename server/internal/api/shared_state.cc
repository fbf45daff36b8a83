// The sealed channel's caches and the live fan-out when several hub
// processes share one store: the store's shared state stands in for the
// in-memory caches, and a publish crosses to every process, which wakes
// its own subscribers.
#include <algorithm>

#include "core/base/log.h"
#include "core/keys/bytes.h"
#include "server/internal/api/internal.h"
#include "server/internal/store/shared.h"

namespace kestiva::server::api {

namespace {

// The in-memory caches' lifetimes and caps (core/e2e/caches.cc).
constexpr int64_t kReplayMemoryMs = 600000;
constexpr int64_t kWindowExitMs = e2e::kFreshnessWindowMs + 1000;
constexpr int64_t kIdemLifetimeMs = 600000;
constexpr int64_t kMaxKeptBody = 1048576;
constexpr int64_t kMaxKeptTotal = 33554432;

std::string EncodeKept(const e2e::IdemResult& r) {
  OrderedJson j;
  j["s"] = r.Status;
  OrderedJson h = OrderedJson::object();
  for (const auto& [name, values] : r.Header) h[name] = values;
  j["h"] = std::move(h);
  j["b"] = keys::Base64URL(r.Body);
  return DumpJSON(j);
}

std::optional<e2e::IdemResult> DecodeKept(const std::string& text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  e2e::IdemResult r;
  r.Status = j->value("s", 0);
  if (auto h = j->find("h"); h != j->end() && h->is_object()) {
    for (const auto& [name, values] : h->items()) {
      if (!values.is_array()) continue;
      for (const auto& v : values) {
        if (v.is_string()) r.Header[name].push_back(v.get<std::string>());
      }
    }
  }
  auto body = keys::DecodeBase64URL(j->value("b", std::string()));
  if (!body) return std::nullopt;
  r.Body = std::move(*body);
  return r;
}

}  // namespace

store::SharedState* Server::shared() { return Store ? Store->Shared() : nullptr; }

e2e::ReplayResult Server::seenEnvelope(uint32_t kid, std::string_view enc, int64_t ts_ms, TimePoint now) {
  store::SharedState* sh = shared();
  if (!sh) return E2E->replay.Seen(kid, enc, ts_ms, now);
  const int64_t now_ms = UnixMillis(now);
  e2e::ReplayResult out;
  auto live = sh->LiveEnvelopes(now_ms);
  if (live && *live >= static_cast<int64_t>(E2E->ReplayCapacity)) {
    out.verdict = e2e::ReplayVerdict::kFull;
    out.retry_after = std::chrono::seconds(30);
    return out;
  }
  const int64_t expiry = std::max(now_ms + kReplayMemoryMs, ts_ms + kWindowExitMs);
  auto fresh = sh->RecordEnvelope(kid, enc.substr(0, 32), expiry, now_ms);
  if (!fresh) {
    // Without the shared record a replay cannot be told apart: refuse.
    Logf("sealed: replay record failed: %s", fresh.error().Message().c_str());
    out.verdict = e2e::ReplayVerdict::kFull;
    out.retry_after = std::chrono::seconds(5);
    return out;
  }
  out.verdict = *fresh ? e2e::ReplayVerdict::kFresh : e2e::ReplayVerdict::kReplay;
  return out;
}

e2e::IdemOutcome Server::idemBegin(const std::string& key, TimePoint now, e2e::IdemResult* kept) {
  store::SharedState* sh = shared();
  if (!sh) return E2E->idem.Begin(key, now, kept);
  const int64_t now_ms = UnixMillis(now);
  auto e = sh->IdemBegin(key, now_ms, now_ms + kIdemLifetimeMs, static_cast<int64_t>(e2e::IdemCache::kDefaultMaxEntries));
  if (!e) return e2e::IdemOutcome::kFull;
  switch (e->state) {
    case store::SharedState::IdemState::kStarted:
      return e2e::IdemOutcome::kStarted;
    case store::SharedState::IdemState::kPending:
      return e2e::IdemOutcome::kInProgress;
    case store::SharedState::IdemState::kDone:
      break;
  }
  if (e->answer) {
    if (auto r = DecodeKept(*e->answer)) {
      if (kept) *kept = std::move(*r);
      return e2e::IdemOutcome::kReplay;
    }
  }
  return e2e::IdemOutcome::kDuplicate;
}

void Server::idemFinish(const std::string& key, const e2e::IdemResult* answer, TimePoint now) {
  store::SharedState* sh = shared();
  if (!sh) return E2E->idem.Finish(key, answer, now);
  const int64_t now_ms = UnixMillis(now);
  std::optional<std::string> kept;
  if (answer && static_cast<int64_t>(answer->Body.size()) <= kMaxKeptBody) kept = EncodeKept(*answer);
  if (Error e = sh->IdemFinish(key, kept, now_ms + kIdemLifetimeMs, now_ms, kMaxKeptTotal * 4 / 3 + 4096)) {
    Logf("sealed: idempotency record failed: %s", e.Message().c_str());
  }
}

void Server::deliverNotify(const std::string& user_id) {
  if (user_id.empty()) {
    notify_->PublishAll();
    return;
  }
  notify_->Publish(user_id);
  if (RelayNotify) RelayNotify(LiveKey(user_id));
}

void Server::listenShared() {
  store::SharedState* sh = shared();
  if (!sh) return;
  std::call_once(shared_listen_once_, [&] {
    if (Error e = sh->Listen([this](const std::string& user_id) { deliverNotify(user_id); })) {
      Logf("live: the cross-process listener is not up yet (%s); it keeps trying", e.Message().c_str());
    }
    shared_listening_ = true;
  });
}

void Server::stopSharedListener() {
  if (store::SharedState* sh = shared(); sh && shared_listening_) sh->StopListening();
}

}  // namespace kestiva::server::api
