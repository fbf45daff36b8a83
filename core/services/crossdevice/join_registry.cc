// Join attempts: the registry of requests sent to the relay, the status
// check that drives one attempt a step, the record the page sees, the
// encrypted store that lets waiting attempts outlive a restart, and the
// cancellation at the relay.
#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/join/join.h"
#include "core/net/http_client.h"
#include "core/services/crossdevice/join_state.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::crossdevice {
namespace {

constexpr char kJoinAttemptsKey[] = "crossdevice.join_attempts";
constexpr char kUnknownRequest[] = "join: unknown request \xE2\x80\x94 start again";

std::string rid8(const std::string& rid) { return rid.substr(0, 8); }

OrderedJson recordJSON(const join::AttemptRecord& r) {
  OrderedJson j;
  j["rid"] = r.RequestID;
  j["email"] = r.Email;
  if (!r.DeviceName.empty()) j["device"] = r.DeviceName;
  j["started"] = r.Started;
  if (r.Long) j["long"] = true;
  if (!r.Priv.empty()) j["priv"] = r.Priv;
  if (!r.Nonce.empty()) j["nonce"] = r.Nonce;
  if (!r.NoticeHubID.empty()) {
    j["hubId"] = r.NoticeHubID;
    j["hubPk"] = r.NoticeHubPK;
    j["k"] = r.NoticeKey;
    j["sas"] = r.NoticeSAS;
  }
  if (r.Final) j["final"] = join::AnswerJSON(*r.Final);
  if (r.Mismatch) j["mismatch"] = true;
  if (r.Conflict) j["conflict"] = true;
  if (r.Superseded) j["sup"] = true;
  if (r.LastSearchOK > 0) j["lastOk"] = r.LastSearchOK;
  if (!r.CancelSecret.empty()) j["cs"] = r.CancelSecret;
  if (!r.TypedKey.empty()) j["tk"] = r.TypedKey;
  return j;
}

std::string text(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
bool flag(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
int64_t num(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::optional<join::AttemptRecord> recordFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  join::AttemptRecord r;
  r.RequestID = text(j, "rid");
  r.Email = text(j, "email");
  r.DeviceName = text(j, "device");
  r.Started = num(j, "started");
  r.Long = flag(j, "long");
  r.Priv = text(j, "priv");
  r.Nonce = text(j, "nonce");
  r.NoticeHubID = text(j, "hubId");
  r.NoticeHubPK = text(j, "hubPk");
  r.NoticeKey = text(j, "k");
  r.NoticeSAS = text(j, "sas");
  if (std::string f = text(j, "final"); !f.empty()) {
    auto a = join::ParseAnswerJSON(f);
    if (!a) return std::nullopt;
    r.Final = *a;
  }
  r.Mismatch = flag(j, "mismatch");
  r.Conflict = flag(j, "conflict");
  r.Superseded = flag(j, "sup");
  r.LastSearchOK = num(j, "lastOk");
  r.CancelSecret = text(j, "cs");
  r.TypedKey = text(j, "tk");
  return r;
}

bool storedInFull(const CrossDeviceSyncService::JoinEntry& e) {
  return !e.stale && (e.mode == "wait" || e.mode == "background");
}

}  // namespace

std::shared_ptr<CrossDeviceSyncService::JoinState> CrossDeviceSyncService::newJoinState() {
  return std::make_shared<JoinState>();
}

nlohmann::json JoinAttemptJSON(const CrossDeviceSyncService::JoinAttempt& a) {
  nlohmann::json j = {{"requestId", a.RequestID}, {"state", a.State}};
  if (a.RetryAt != 0) j["retryAt"] = a.RetryAt;
  j["sas"] = a.SAS;
  j["accountId"] = a.AccountID;
  j["email"] = a.Email;
  j["expiresAt"] = a.ExpiresAt;
  j["mode"] = joinMode(a.Mode);
  if (!a.HubID.empty()) j["hubId"] = a.HubID;
  if (a.MoveAccepted) j["moveAccepted"] = true;
  if (a.HubSeen) j["hubSeen"] = true;
  if (a.CodeReady) j["codeReady"] = true;
  if (a.Legacy) j["legacy"] = true;
  if (a.OwnHub) j["ownHub"] = true;
  return j;
}

std::string CrossDeviceSyncService::joinRelayURL() {
  std::string u(TrimSpace(JoinRelayURL));
  return u.empty() ? std::string(TrimSpace(RelayURL)) : u;
}

Result<join::Client> CrossDeviceSyncService::joinClient() {
  join::Client c;
  c.RelayURL = joinRelayURL();
  if (c.RelayURL.empty()) return Fail(Error::New("no relay is configured on this device"));
  // The relay is the user's choice (a setting), loopback included, as for
  // the directory.
  static const auto relay_http = std::make_shared<net::ClientRoundTripper>([] {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(20);
    o.control = nullptr;
    return net::Client(o);
  }());
  c.HTTP = relay_http;
  c.Now = EngineClock;
  c.Logf = [](const std::string& line) { Logf("%s", line.c_str()); };
  return c;
}

TimePoint CrossDeviceSyncService::joinTime() { return EngineClock->Now(); }

void CrossDeviceSyncService::joinLoad() {
  std::call_once(joinSt->loadOnce, [this] {
    if (!DB) return;
    auto stored = db::GetAppSetting(*DB, kJoinAttemptsKey);
    if (!stored || stored->value.empty()) return;
    auto parsed = ParseJSON(stored->value);
    if (!parsed || !parsed->is_array()) {
      Logf("join: saved attempts do not parse: %s",
           parsed ? "not a list" : parsed.error().Message().c_str());
      return;
    }
    const TimePoint now = joinTime();
    std::lock_guard lk(joinSt->mu);
    for (const Json& saved : *parsed) {
      auto rec = recordFrom(saved.is_object() ? saved.value("rec", Json()) : Json());
      if (!rec || joinSt->attempts.count(rec->RequestID)) continue;
      auto e = std::make_shared<JoinEntry>();
      e->accountID = saved.value("accountId", int64_t{0});
      const std::string mode = joinMode(saved.value("mode", std::string()));
      if (mode == "normal") {
        auto a = join::RestoreCancelOnly(*rec);
        if (!a) continue;
        e->attempt = *a;
        e->mode = "normal";
        e->stale = true;
      } else {
        auto a = join::RestoreAttempt(*rec);
        if (!a) continue;
        e->attempt = *a;
        if (now <= (*a)->Deadline()) {
          e->mode = mode;
          e->moveAccepted = saved.value("moveAccepted", false);
          e->announced = saved.value("announced", std::string());
        } else if ((*a)->CanCancel()) {
          e->mode = "normal";
          e->stale = true;
        } else {
          continue;
        }
      }
      joinSt->attempts[rec->RequestID] = e;
    }
  });
}

void CrossDeviceSyncService::saveJoinAttempts() {
  if (!DB) return;
  struct Snap {
    std::shared_ptr<JoinEntry> e;
    std::string mode, announced;
    bool move = false, full = false, expiry_cancelled = false;
  };
  std::vector<Snap> snaps;
  {
    std::lock_guard lk(joinSt->mu);
    for (const auto& [rid, e] : joinSt->attempts) {
      if (e->attempt->Superseded()) continue;
      const bool full = storedInFull(*e);
      if (!full && e->expiryCancelled) continue;
      snaps.push_back({e, joinMode(e->mode), e->announced, e->moveAccepted, full, e->expiryCancelled});
    }
  }
  const TimePoint now = joinTime();
  struct Saved {
    int64_t started;
    OrderedJson j;
  };
  std::vector<Saved> out;
  for (const Snap& s : snaps) {
    const join::Attempt& a = *s.e->attempt;
    OrderedJson j;
    if (s.full && now <= a.Deadline()) {
      j["rec"] = recordJSON(a.Export());
      j["accountId"] = s.e->accountID;
      j["mode"] = s.mode;
      if (s.move) j["moveAccepted"] = true;
      if (!s.announced.empty()) j["announced"] = s.announced;
    } else if (a.CanCancel() && (!s.full || !s.expiry_cancelled)) {
      j["rec"] = recordJSON(a.ExportCancelOnly());
      j["accountId"] = s.e->accountID;
      j["mode"] = "normal";
    } else {
      continue;
    }
    out.push_back({UnixMillis(a.Started), std::move(j)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Saved& x, const Saved& y) { return x.started < y.started; });
  if (out.empty()) {
    if (Error e = db::DeleteAppSetting(*DB, kJoinAttemptsKey)) Logf("join: save attempts: %s", e.Message().c_str());
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (auto& s : out) list.push_back(std::move(s.j));
  std::string body;
  try {
    body = list.dump();
  } catch (const std::exception&) {
    return;
  }
  if (Error e = db::SetAppSetting(*DB, kJoinAttemptsKey, body, true)) {
    Logf("join: save attempts: %s", e.Message().c_str());
  }
}

Result<std::shared_ptr<CrossDeviceSyncService::JoinEntry>> CrossDeviceSyncService::joinEntry(
    const std::string& request_id) {
  joinLoad();
  std::lock_guard lk(joinSt->mu);
  auto it = joinSt->attempts.find(request_id);
  if (it == joinSt->attempts.end() || it->second->stale) return Fail(Error::New(kUnknownRequest));
  return it->second;
}

Result<CrossDeviceSyncService::JoinAttempt> CrossDeviceSyncService::JoinStatus(const std::string& request_id) {
  auto e = joinEntry(request_id);
  if (!e) return Fail(e.error());
  return checkJoinEntry(*e);
}

Result<CrossDeviceSyncService::JoinAttempt> CrossDeviceSyncService::checkJoinEntry(const std::shared_ptr<JoinEntry>& e) {
  auto client = joinClient();
  if (!client) return Fail(client.error());
  join::Attempt& a = *e->attempt;
  std::unique_ptr<join::Mailbox> mailbox = JoinMailbox ? JoinMailbox(e->accountID) : newProviderJoinMailbox(e->accountID);
  join::Status st;
  {
    auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), std::chrono::seconds(25));
    st = client->Check(ctx, a, mailbox.get());
    cancel();
  }
  bool changed = false;
  std::string prev, mode;
  {
    std::lock_guard lk(joinSt->mu);
    changed = st.State != e->last;
    prev = e->last;
    e->last = st.State;
    mode = joinMode(e->mode);
  }
  if (changed) {
    Logf("join: rid=%s state %s -> %s (mode %s, hub \"%s\"): %s", rid8(a.RequestID).c_str(),
         prev.empty() ? "start" : prev.c_str(), st.State.c_str(), mode.c_str(), st.HubID.c_str(),
         a.Diag().String().c_str());
  }
  bool own = false;
  if (auto hub = a.VerifiedHub(); hub && hub->key.size() == 32) {
    own = ownHub().matches(hub->id, hub->key);
    if (own && changed) {
      Logf("join: rid=%s the found sync server \"%s\" is this computer's own hub; it is not joined remotely",
           rid8(a.RequestID).c_str(), hub->id.c_str());
    }
  }
  JoinAttempt view;
  bool full = false, announces = false, moves = false;
  {
    std::lock_guard lk(joinSt->mu);
    full = storedInFull(*e);
    if (!own && e->mode == "background" && (st.State == "found" || st.State == "approved") &&
        st.State != e->announced) {
      announces = true;
      e->announced = st.State;
    }
    // Decided here so that one move at most starts, whoever checks.
    if (!own && e->mode == "background" && st.State == "approved" && e->moveAccepted && !e->moving) {
      moves = true;
      e->moving = true;
    }
    view = joinViewLocked(*e, st, own);
  }
  if (changed && st.State == "superseded") {
    unnoteJoinRequest(a.Email, a.Started);
    Logf("join: rid=%s superseded: a newer request for %s replaced it (mode %s)", rid8(a.RequestID).c_str(),
         join::RedactEmail(a.Email).c_str(), mode.c_str());
    if (mode == "background") {
      forgetJoin(a.RequestID);
    } else if (mode == "wait") {
      saveJoinAttempts();
    }
    return view;
  }
  if (full && (changed || announces)) saveJoinAttempts();
  if (st.State == "expired") cancelExpiredJoin(e);
  if (announces) {
    Emit("join:found-later", {{"requestId", view.RequestID},
                              {"sas", view.SAS},
                              {"email", view.Email},
                              {"hubId", view.HubID},
                              {"state", view.State}});
  }
  if (moves) {
    runOwned("join move to the found sync server", [this, e](const Context&) { runDeferredJoinMove(e); });
  }
  return view;
}

CrossDeviceSyncService::JoinAttempt CrossDeviceSyncService::joinViewLocked(const JoinEntry& e, const join::Status& st,
                                                                          bool own) {
  JoinAttempt view;
  view.RequestID = st.RequestID.empty() ? e.attempt->RequestID : st.RequestID;
  view.State = st.State;
  view.SAS = join::SpacedSAS(st.SAS);
  view.HubID = st.HubID;
  view.ExpiresAt = st.ExpiresAt;
  view.HubSeen = st.HubSeen;
  view.CodeReady = st.CodeReady;
  view.Legacy = st.Legacy;
  view.AccountID = e.accountID;
  view.Mode = joinMode(e.mode);
  view.MoveAccepted = e.moveAccepted;
  view.Email = e.attempt->Email;
  view.OwnHub = own;
  return view;
}

std::shared_ptr<CrossDeviceSyncService::JoinEntry> CrossDeviceSyncService::forgetJoin(const std::string& request_id) {
  joinLoad();
  std::shared_ptr<JoinEntry> removed;
  {
    std::lock_guard lk(joinSt->mu);
    auto it = joinSt->attempts.find(request_id);
    if (it != joinSt->attempts.end()) {
      removed = it->second;
      joinSt->attempts.erase(it);
    }
  }
  if (removed) saveJoinAttempts();
  return removed;
}

void CrossDeviceSyncService::CancelJoin(const std::string& request_id) {
  auto e = forgetJoin(request_id);
  if (e && join::ValidRequestID(request_id)) postJoinCancel(e);
}

void CrossDeviceSyncService::postJoinCancel(const std::shared_ptr<JoinEntry>& e) {
  auto client = joinClient();
  if (!client) return;
  const join::Status st = client->Peek(*e->attempt);
  if (st.State == "approved" || st.State == "superseded" || !e->attempt->CanCancel()) return;
  auto cancels = joinSt->cancels;
  cancels->Add();
  auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), std::chrono::seconds(5));
  if (Error err = client->Cancel(ctx, e->attempt.get())) Logf("join: cancel at the relay: %s", err.Message().c_str());
  cancel();
  cancels->Done();
}

void CrossDeviceSyncService::waitJoinCancels() { joinSt->cancels->WaitFor(std::chrono::seconds(6)); }

void CrossDeviceSyncService::cancelExpiredJoin(const std::shared_ptr<JoinEntry>& e) {
  auto client = joinClient();
  if (!client) return;
  if (client->Peek(*e->attempt).State != "expired") return;
  {
    std::lock_guard lk(joinSt->mu);
    if (e->expiryCancelled) return;
    e->expiryCancelled = true;
  }
  postJoinCancel(e);
  saveJoinAttempts();
}

std::vector<std::shared_ptr<CrossDeviceSyncService::JoinEntry>> CrossDeviceSyncService::sweepJoinsLocked() {
  std::vector<std::shared_ptr<JoinEntry>> swept;
  const TimePoint now = joinTime();
  for (auto it = joinSt->attempts.begin(); it != joinSt->attempts.end();) {
    if (now - it->second->attempt->Deadline() > std::chrono::seconds(60)) {
      swept.push_back(it->second);
      it = joinSt->attempts.erase(it);
    } else {
      ++it;
    }
  }
  return swept;
}

std::vector<CrossDeviceSyncService::FoundJoinHub> CrossDeviceSyncService::foundJoinHubs() {
  joinLoad();
  std::vector<FoundJoinHub> out;
  std::lock_guard lk(joinSt->mu);
  for (const auto& [rid, e] : joinSt->attempts) {
    if (!e || e->stale || !e->attempt) continue;
    if (auto hub = e->attempt->VerifiedHub(); hub && hub->key.size() == 32) out.push_back({rid, hub->id, hub->key});
  }
  return out;
}

}  // namespace kestiva::services::crossdevice
