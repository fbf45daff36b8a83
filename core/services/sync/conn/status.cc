// The account status record, its JSON form and the stall watchdog.
#include "core/services/sync/conn/status.h"

#include <algorithm>

#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"

namespace kestiva::services::sync {

namespace {

// "oauth2" or "password" for a credential kind or sign-in method; empty when
// it names neither.
std::string authTypeOf(const std::string& kind) {
  if (kind == "oauth2") return "oauth2";
  if (kind == "password" || kind == "app_password") return "password";
  // An empty answer sends accountSyncStatus on to its next source for the sign-in type.
  return "";
}

// Health is attached only when it adds something. An empty or OK state has nothing to report, and
// an auth error is left out, as the cloud branch shows that one through ConnState.
bool attachable(const SyncHealth& h) { return !h.State.empty() && h.State != kHealthOK && h.State != kHealthAuthError; }

OrderedJson healthJSON(const SyncHealth& h) {
  OrderedJson j = OrderedJson::object();
  j["state"] = h.State;
  // Fields that are unset, empty or zero are left out from here on, so a reader must take a
  // missing key as none.
  if (h.Since) j["since"] = FormatRFC3339(*h.Since, true);
  if (!h.LastError.empty()) j["lastError"] = h.LastError;
  // A stored outcome that does not decode just leaves its key out and does not spoil the rest of
  // the status.
  if (auto o = DecodeAttemptOutcome(h.LastOutcome)) j["outcome"] = OutcomeJSON(*o);
  if (!h.Provider.empty()) j["provider"] = h.Provider;
  if (h.RetryAfterSeconds != 0) j["retryAfterSeconds"] = h.RetryAfterSeconds;
  if (h.FailedPasses != 0) j["failedPasses"] = h.FailedPasses;
  return j;
}

OrderedJson statusJSON(const AccountSyncStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["account_id"] = s.AccountID;
  j["email"] = s.Email;
  j["provider"] = s.Provider;
  j["group_id"] = s.GroupID;
  j["sync_enabled"] = s.SyncEnabled;
  j["disabled"] = s.Disabled;
  j["conn_state"] = s.ConnState;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  if (auto o = DecodeAttemptOutcome(s.LastOutcome)) j["last_outcome"] = OutcomeJSON(*o);
  if (s.LastSync) j["last_sync"] = FormatRFC3339(*s.LastSync, true);
  if (s.LastReconciledAt) j["last_reconciled_at"] = FormatRFC3339(*s.LastReconciledAt, true);
  j["cloud_mode"] = s.CloudMode;
  // Created before the loop, so an account without watched folders gets an empty array and not a
  // missing key.
  j["watched_folders"] = OrderedJson::array();
  for (const auto& f : s.WatchedFolders) j["watched_folders"].push_back(f);
  j["auth_type"] = s.AuthType;
  // Unlike the optional keys above, this one is always present and is null when no name is set.
  j["display_name"] = s.DisplayName ? OrderedJson(*s.DisplayName) : OrderedJson(nullptr);
  if (s.Health) j["sync_health"] = healthJSON(*s.Health);
  return j;
}

}  // namespace

// Collects one account's status from its row, its sign-in type and then either the cloud sources
// or the local session, depending on CloudMode. The caller passes reach_error in, so that a list
// can ask for it once. Only a failed account read fails the call.
Result<AccountSyncStatus> accountSyncStatus(db::Database& db, int64_t account_id, const std::string& reach_error,
                                            const StatusSources& sources) {
  auto acct = db::GetAccount(db, account_id);
  if (!acct) return Fail(acct.error());
  AccountSyncStatus s;
  s.AccountID = acct->ID;
  s.Email = acct->Email;
  s.Provider = acct->Provider;
  s.GroupID = acct->GroupID;
  s.SyncEnabled = acct->SyncEnabled;
  s.Disabled = !acct->IsActive;
  s.LastSync = acct->LastSync;
  s.DisplayName = acct->DisplayName;
  s.CloudMode = acct->CloudMode;
  // Stands when a local account has no session source or no snapshot.
  s.ConnState = kConnDisconnected;

  auto cred = db::GetAccountAuthType(db, account_id);
  // A failed read is logged and leaves AuthType empty, so the fallbacks below decide.
  if (!cred) {
    Logf("sync status: account %lld: auth type: %s", static_cast<long long>(account_id),
         cred.error().Message().c_str());
  } else {
    s.AuthType = authTypeOf(*cred);
  }
  if (s.AuthType.empty() && acct->AuthMethod) s.AuthType = authTypeOf(*acct->AuthMethod);
  // Last resort, by provider. An outlook account with neither a usable credential nor a sign-in
  // method counts as password over "imap" and as oauth2 over other transports.
  if (s.AuthType.empty()) {
    if (acct->Provider == "gmail") {
      s.AuthType = "oauth2";
    } else if (acct->Provider == "outlook") {
      s.AuthType = acct->SyncTransport == "imap" ? "password" : "oauth2";
    } else {
      s.AuthType = "password";
    }
  }

  if (acct->CloudMode) {
    s.ConnState = kConnCloud;
    std::optional<CloudAccountHealthAnswer> hub;
    if (sources.cloud_account_health && !acct->Email.empty()) hub = sources.cloud_account_health(acct->Email);
    // The order sets what the user sees first: a sign-in error known to the hub wins over a
    // failure to reach the cloud, and sync health is asked for only when neither applies.
    if (hub && hub->state == kHealthAuthError) {
      s.ConnState = kConnAuthError;
      s.LastError = hub->detail;
    } else if (!reach_error.empty()) {
      s.ConnState = kConnCloudOffline;
      s.LastError = reach_error;
    } else if (sources.cloud_sync_health) {
      if (auto h = sources.cloud_sync_health(acct->Email); h && attachable(*h)) {
        // A provider named by the cloud is kept and only a missing one is filled in, while the
        // session branch below sets it from the account in each case.
        if (h->Provider.empty()) h->Provider = acct->Provider;
        s.Health = *h;
      }
    }
  } else if (sources.session_snapshot) {
    if (auto snap = sources.session_snapshot(account_id)) {
      s.ConnState = snap->ConnState;
      s.LastError = snap->LastError;
      s.LastOutcome = snap->LastOutcome;
      s.LastReconciledAt = snap->LastReconciledAt;
      s.WatchedFolders = snap->WatchedFolders;
      if (attachable(snap->Health)) {
        s.Health = snap->Health;
        s.Health->Provider = acct->Provider;
      }
    }
  }
  return s;
}

Result<AccountSyncStatus> GetAccountSyncStatus(db::Database& db, int64_t account_id, const StatusSources& sources) {
  std::string reach = sources.cloud_reach_error ? sources.cloud_reach_error() : "";
  return accountSyncStatus(db, account_id, reach, sources);
}

Result<std::vector<AccountSyncStatus>> ListAccountSyncStatuses(db::Database& db, const StatusSources& sources) {
  auto accounts = db::ListAccounts(db);
  if (!accounts) return Fail(accounts.error());
  // Oldest account first. The stable sort keeps the order ListAccounts gave for accounts created
  // at the same time.
  std::stable_sort(accounts->begin(), accounts->end(),
                   [](const db::Account& a, const db::Account& b) { return a.CreatedAt < b.CreatedAt; });
  // Asked once, so that the rows of one list are judged by the same answer.
  std::string reach = sources.cloud_reach_error ? sources.cloud_reach_error() : "";
  std::vector<AccountSyncStatus> out;
  for (const auto& a : *accounts) {
    auto s = accountSyncStatus(db, a.ID, reach, sources);
    if (!s) {
      Logf("sync status: account %lld: %s", static_cast<long long>(a.ID), s.error().Message().c_str());
      // An account that cannot be read, say because it was deleted after the listing, is left out
      // and the others are still returned.
      continue;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

std::string AccountSyncStatusJSON(const AccountSyncStatus& s) { return DumpJSON(statusJSON(s)); }

std::string AccountSyncStatusesJSON(const std::vector<AccountSyncStatus>& list) {
  OrderedJson j = OrderedJson::array();
  for (const auto& s : list) j.push_back(statusJSON(s));
  return DumpJSON(j);
}

std::string SyncHealthJSON(const SyncHealth& h) { return DumpJSON(healthJSON(h)); }

StallWatchdog::StallWatchdog(std::function<std::vector<WatchedSession>()> list_sessions)
    : list_sessions_(std::move(list_sessions)) {}

void StallWatchdog::Run(const Context& ctx) {
  // The first tick only sets the starting time, so it runs at once and not after a full period.
  Tick(ctx.clock().Now());
  while (SleepFor(ctx, kWatchdogPeriod)) Tick(ctx.clock().Now());
}

// Forces a reconnect on sessions that look connected but have not reconciled for too long, and
// returns their account ids. It keeps its times between calls in started_, last_tick_, grace_end_
// and forced_, so now is expected to move forward.
std::vector<int64_t> StallWatchdog::Tick(TimePoint now) {
  std::vector<int64_t> forced;
  if (!started_) {
    started_ = now;
    last_tick_ = now;
    return forced;
  }
  // A long gap between ticks means the process was not running, as when the machine slept.
  // Sessions look silent after that through no fault of their own, so they get time to recover
  // first.
  if (now - *last_tick_ > kWatchdogSleepGap) grace_end_ = now + kWatchdogSleepGrace;
  // Has to come before the return below. If it stayed old during the grace, the gap would be seen
  // again on each tick and push the end further out.
  last_tick_ = now;
  if (now < grace_end_) return forced;
  bool young = now - *started_ < kWatchdogYoungFor;
  for (auto& ws : list_sessions_()) {
    const StatusSnapshot& snap = ws.snapshot;
    // Sessions in other states are not expected to reconcile, so their silence means nothing here.
    if (snap.ConnState != kConnPush && snap.ConnState != kConnPoll) continue;
    // Three missed cadences, but not below the floor: a cadence of 10 minutes gives 30 minutes if
    // the floor is lower, and a cadence of zero gives the floor.
    Duration threshold = std::max<Duration>(3 * snap.ReconcileCadence, kWatchdogMinThreshold);
    Duration silence;
    if (snap.LastReconciledAt) {
      silence = now - *snap.LastReconciledAt;
    } else {
      if (young) continue;
      // There is no time to measure from, so the silence is set just over the threshold to pass
      // the check below. The log line then shows this figure, not a measured one.
      silence = threshold + std::chrono::seconds(1);
    }
    if (silence < threshold) continue;
    // Without this spacing, a session that stays silent would be torn down again on each tick,
    // before a new connection had time to reconcile.
    if (auto it = forced_.find(ws.account_id); it != forced_.end() && now - it->second < kWatchdogForceSpacing) {
      continue;
    }
    forced_[ws.account_id] = now;
    // Half a second is added before the cut to whole seconds, which rounds to the nearest: 90.6 s
    // becomes 91.1 s and is logged as 91 s.
    std::string sil =
        FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(silence + std::chrono::milliseconds(500)));
    Logf("session[%lld]: stall watchdog \xE2\x80\x94 no reconcile in %s (threshold %s, state %s); forcing reconnect",
         static_cast<long long>(ws.account_id), sil.c_str(), FormatDuration(threshold).c_str(), snap.ConnState.c_str());
    // The callback may be unset. The account is then still logged, spaced and returned as forced.
    if (ws.reconnect) ws.reconnect();
    forced.push_back(ws.account_id);
  }
  return forced;
}

}  // namespace kestiva::services::sync
