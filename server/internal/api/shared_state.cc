// The sealed channel's caches and the live fan-out when several hub
// processes share one store: the store's shared state stands in for the
// in-memory caches, and a publish crosses to every process, which wakes
// its own subscribers.
#include <algorithm>
#include <limits>

#include "core/base/log.h"
#include "core/keys/bytes.h"
#include "server/internal/api/internal.h"
#include "server/internal/store/shared.h"

namespace kestiva::server::api {

namespace {

// The in-memory caches' lifetimes and caps (core/e2e/caches.cc).
constexpr int64_t kIdemLifetimeMs = 600000;
constexpr int64_t kMaxKeptBody = 1048576;

// Kept answers are stored sealed and encoded on a shared store: the
// limits of the bodies, in stored bytes.
size_t StoredBytes(size_t body_bytes) { return body_bytes / 3 * 4 + 4096; }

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

vault::Place KeptPlace(const std::string& key) { return {"idempotent answer", "", key}; }

}  // namespace

store::SharedState* Server::shared() { return Store ? Store->Shared() : nullptr; }

std::vector<e2e::ReplayShare> Server::replayShares(const std::string& source, const std::string& user_id) const {
  const size_t cap = E2E->ReplayCapacity;
  if (user_id.empty()) {
    // Anyone holding the public epoch key can send these: a small share
    // per source, and all sources together an eighth of the store, so
    // devices always find room.
    return {{"anon:" + source, std::max<size_t>(cap / 256, 1)}, {"anon", std::max<size_t>(cap / 8, 1)}};
  }
  // A hosted hub's users each get a share wherever they connect from; a
  // personal hub's one user is told apart by source.
  if (Store && Store->Shared()) return {{"user:" + user_id, std::max<size_t>(cap / std::max<size_t>(Limits.replay_user_part, 1), 1)}};
  return {{"src:" + source, std::max<size_t>(cap / 2, 1)}};
}

std::vector<e2e::ReplayShare> Server::pairingShares(const std::string& source) const {
  // A new device has no session yet: pairing claims have a part of the
  // store of their own, apart from the anonymous one, and one address
  // takes only a sliver of it (a device makes a claim or two, and wrong
  // codes are refused after thirty anyway), so it takes thousands of
  // addresses to fill it.
  const size_t cap = E2E->ReplayCapacity;
  return {{"pair:" + source, std::max<size_t>(cap / 131072, 8)}, {"pair", std::max<size_t>(cap / 16, 1)}};
}

std::vector<e2e::IdemShare> Server::idemShares(const std::string& source, const std::string& user_id) const {
  if (!user_id.empty()) return {{"user:" + user_id, Limits.idem_user_entries, Limits.idem_user_kept}};
  return {{"open:" + source, Limits.idem_source_entries, Limits.idem_source_kept},
          {"open", Limits.idem_open_entries, Limits.idem_open_kept}};
}

bool Server::repeatSafe(const std::string& method, const std::string& path) const {
  auto it = by_pattern_.find(method + " " + path);
  return it != by_pattern_.end() && it->second->repeat_safe;
}

e2e::ReplayResult Server::seenEnvelope(uint32_t kid, std::string_view enc, int64_t ts_ms, TimePoint now,
                                       const std::vector<e2e::ReplayShare>& shares, bool durable, bool* unrecorded) {
  store::SharedState* sh = shared();
  if (!sh) return E2E->replay.Seen(kid, enc, ts_ms, now, shares);
  e2e::ReplayResult out;
  // A lost record of a repeat-safe write lets a replay of it through after
  // a crash, which applies the same state again.
  auto verdict = sh->RecordEnvelope(kid, enc.substr(0, 32), ts_ms + e2e::kReplayKeptAfterStampMs, UnixMillis(now),
                                    shares, static_cast<int64_t>(E2E->ReplayCapacity),
                                    durable ? store::SharedState::Commit::kDurable : store::SharedState::Commit::kRelaxed);
  if (!verdict) {
    // Without the shared record a replay cannot be told apart: refuse.
    noteStoreFailure("sealed: replay record", verdict.error());
    if (unrecorded) *unrecorded = true;
    out.verdict = e2e::ReplayVerdict::kFull;
    out.retry_after = std::chrono::seconds(5);
    return out;
  }
  out.verdict = *verdict;
  if (out.verdict == e2e::ReplayVerdict::kFull) out.retry_after = std::chrono::seconds(30);
  return out;
}

namespace {

// How far past a stamp the kept ceiling is raised, so that it is written
// at most once a second under steady traffic; a process started within a
// second of the last stamp taken refuses a later one for that long.
constexpr int64_t kStampCeilingStepMs = 1000;

}  // namespace

Result<int64_t> Server::stampHorizon() {
  std::lock_guard lock(E2E->stamp_mu);
  if (E2E->horizon) return *E2E->horizon;
  if (shared() != nullptr) {
    // The replay memory is the store's, and outlives every process.
    E2E->horizon = std::numeric_limits<int64_t>::min();
  } else if (Store != nullptr) {
    auto kept = Store->StampCeiling();
    if (!kept) return Fail(kept.error());
    if (*kept > 0) {
      E2E->horizon = *kept;
    } else {
      // No ceiling kept. Without a session no request that an earlier
      // process took can be replayed to effect; with one, the hub ran a
      // build that kept none, and took no stamp newer than its stop, which
      // was before this start (for devices whose clocks agree with it).
      auto sessions = Store->AnySessions();
      if (!sessions) return Fail(sessions.error());
      E2E->horizon = *sessions ? UnixMillis(E2E->started) - 1 : std::numeric_limits<int64_t>::min();
    }
    E2E->ceiling = *kept;
  } else {
    E2E->horizon = UnixMillis(E2E->started) - 1;
    E2E->ceiling = std::numeric_limits<int64_t>::max();
  }
  return *E2E->horizon;
}

Error Server::coverStamp(int64_t ts_ms) {
  if (shared() != nullptr || Store == nullptr) return {};
  std::unique_lock lock(E2E->stamp_mu);
  for (;;) {
    if (ts_ms <= E2E->ceiling) return {};
    if (!E2E->raising) break;
    E2E->stamp_cv.wait(lock);
  }
  E2E->raising = true;
  lock.unlock();
  auto raised = Store->RaiseStampCeiling(ts_ms + kStampCeilingStepMs);
  lock.lock();
  E2E->raising = false;
  if (raised) E2E->ceiling = std::max(E2E->ceiling, *raised);
  E2E->stamp_cv.notify_all();
  if (!raised) return raised.error();
  return {};
}

e2e::IdemOutcome Server::idemBegin(const std::string& key, TimePoint now, bool durable, e2e::IdemResult* kept,
                                   const std::vector<e2e::IdemShare>& shares) {
  store::SharedState* sh = shared();
  if (!sh) return E2E->idem.Begin(key, now, kept, shares);
  const int64_t now_ms = UnixMillis(now);
  auto e = sh->IdemBegin(key, now_ms, now_ms + kIdemLifetimeMs, shares,
                         durable ? store::SharedState::IdemCommit::kDurable : store::SharedState::IdemCommit::kRelaxed);
  if (!e) {
    noteStoreFailure("sealed: idempotency record", e.error());
    return e2e::IdemOutcome::kFull;
  }
  switch (e->state) {
    case store::SharedState::IdemState::kFull:
      return e2e::IdemOutcome::kFull;
    case store::SharedState::IdemState::kStarted:
      return e2e::IdemOutcome::kStarted;
    case store::SharedState::IdemState::kPending:
      return e2e::IdemOutcome::kInProgress;
    case store::SharedState::IdemState::kDone:
      break;
  }
  if (e->answer && Sealer != nullptr) {
    auto opened = Sealer->OpenAt(KeptPlace(key), *e->answer);
    if (auto r = opened ? DecodeKept(std::string(std::string_view(*opened))) : std::nullopt) {
      if (kept) *kept = std::move(*r);
      return e2e::IdemOutcome::kReplay;
    }
  }
  return e2e::IdemOutcome::kDuplicate;
}

void Server::idemFinish(const std::string& key, const e2e::IdemResult* answer, TimePoint now,
                        const std::vector<e2e::IdemShare>& shares) {
  store::SharedState* sh = shared();
  if (!sh) return E2E->idem.Finish(key, answer, now);
  const int64_t now_ms = UnixMillis(now);
  // Answers can hold what a device must keep to itself (the tokens of a
  // claim, a pairing code): the shared table holds them sealed, or not at
  // all.
  std::optional<std::string> kept;
  if (answer && static_cast<int64_t>(answer->Body.size()) <= kMaxKeptBody && Sealer != nullptr) {
    if (auto sealed = Sealer->SealAt(KeptPlace(key), EncodeKept(*answer))) kept = std::move(*sealed);
  }
  std::vector<e2e::IdemShare> stored = shares;
  for (e2e::IdemShare& s : stored) s.kept_bytes = StoredBytes(s.kept_bytes);
  if (Error e = sh->IdemFinish(key, kept, now_ms + kIdemLifetimeMs, now_ms, stored)) {
    noteStoreFailure("sealed: idempotency record", e);
  }
}

void Server::idemForget(const std::string& key) {
  store::SharedState* sh = shared();
  if (!sh) return E2E->idem.Forget(key);
  if (Error e = sh->IdemForget(key)) noteStoreFailure("sealed: idempotency record", e);
}

void Server::deliverNotify(const std::string& user_id) {
  if (user_id.empty()) {
    notify_->PublishAll();
    return;
  }
  notify_->Publish(user_id);
  const std::string live_key = LiveKey(user_id);
  notify_->Publish(LiveSubscriber(live_key));
  if (RelayNotify) RelayNotify(live_key);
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
