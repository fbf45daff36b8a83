// What the status page and the command line show of each account.
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/accounts/settings.h"
#include "core/db/messages/feed.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

nlohmann::ordered_json toJSON(const AccountStatus& s) {
  nlohmann::ordered_json j;
  j["email"] = s.email;
  if (!s.group.empty()) j["group"] = s.group;
  if (!s.provider.empty()) j["provider"] = s.provider;
  j["sessionState"] = s.sessionState;
  if (!s.lastError.empty()) j["lastError"] = s.lastError;
  if (s.lastReconciled) j["lastReconciled"] = FormatRFC3339(*s.lastReconciled);
  j["watched"] = s.watched;
  j["folders"] = s.folders;
  j["messages"] = s.messages;
  j["unread"] = s.unread;
  if (s.newestAt) j["newestAt"] = FormatRFC3339(*s.newestAt);
  j["feedCursor"] = s.feedCursor;
  j["backfillDays"] = s.backfillDays;
  j["backfillComplete"] = s.backfillComplete;
  if (s.backfillCapped) j["backfillCapped"] = true;
  if (!s.backfillError.empty()) j["backfillError"] = s.backfillError;
  j["bodiesWarmed"] = s.bodiesWarmed;
  j["bodiesPending"] = s.bodiesPending;
  if (!s.bodyWarmError.empty()) j["bodyWarmError"] = s.bodyWarmError;
  if (!s.firstPass.empty()) j["firstPass"] = s.firstPass;
  if (!s.firstPassError.empty()) j["firstPassError"] = s.firstPassError;
  if (s.firstPassAttempts > 0) j["firstPassAttempts"] = s.firstPassAttempts;
  if (s.firstPassNextRetryAt) j["firstPassNextRetryAt"] = FormatRFC3339(*s.firstPassNextRetryAt);
  if (s.firstPassCompletedAt) j["firstPassCompletedAt"] = FormatRFC3339(*s.firstPassCompletedAt);
  if (s.push) {
    nlohmann::ordered_json p;
    p["mechanism"] = s.push->Mechanism;
    p["state"] = s.push->State;
    if (s.push->ConfirmedAt) p["confirmedAt"] = FormatRFC3339(*s.push->ConfirmedAt);
    if (s.push->ExpiresAt) p["expiresAt"] = FormatRFC3339(*s.push->ExpiresAt);
    j["push"] = std::move(p);
  }
  if (!s.syncHealth.empty()) j["syncHealth"] = s.syncHealth;
  if (s.calendarPush) j["calendarPush"] = hubcalendar::CalendarPushStatusJSON(*s.calendarPush);
  // Devices read the aliases as objects, and a missing list as "not known":
  // an account without aliases sends an empty one.
  auto aliases = nlohmann::ordered_json::array();
  for (const auto& al : s.selfAliases) aliases.push_back({{"address", al.Address}, {"source", al.Source}});
  j["selfAliases"] = std::move(aliases);
  return j;
}

AccountStatus statusOf(userSync& us, const db::Account& a) {
  AccountStatus s;
  s.email = a.Email;
  s.provider = a.Provider;
  if (auto g = db::GetAccountGroup(*us.db, a.GroupID)) s.group = g->Name;
  std::shared_ptr<services::sync::PersistentSession> session;
  {
    std::lock_guard lk(us.mu);
    auto it = us.sessions.find(a.ID);
    if (it != us.sessions.end()) session = it->second.session;
    auto be = us.backfillErr.find(a.ID);
    if (be != us.backfillErr.end()) s.backfillError = be->second;
  }
  if (session) {
    auto snap = session->Snapshot();
    s.sessionState = snap.ConnState;
    s.lastError = snap.LastError;
    s.lastReconciled = snap.LastReconciledAt;
    s.watched = snap.WatchedFolders;
    s.syncHealth = snap.Health.State.empty() ? std::string(services::sync::kHealthOK) : snap.Health.State;
  } else {
    s.sessionState = "stopped";
  }
  if (auto aliases = db::DetectedAliases(*us.db, a.ID)) s.selfAliases = std::move(*aliases);
  // Live rows only: the inbox's unread, the newest time and the feed
  // cursor a device compares with its own.
  if (auto st = db::CloudMailStatsForAccount(*us.db, a.ID)) {
    s.folders = st->Folders;
    s.messages = st->Messages;
    s.unread = st->Unread;
    s.feedCursor = st->FeedMaxSeq;
    if (!st->NewestAt.empty()) {
      if (auto t = db::ParseTime(st->NewestAt)) s.newestAt = *t;
    }
  }
  s.backfillDays = a.BackfillCeilingDays;
  auto [done, capped] = us.backfillDone(a);
  s.backfillComplete = done;
  s.backfillCapped = capped;
  auto [warmed, pending, werr] = us.bodyWarmStatus(a.ID);
  s.bodiesWarmed = warmed;
  s.bodiesPending = pending;
  s.bodyWarmError = werr;
  auto marker = us.firstPassMarker(a.ID, a.Email);
  if (marker && marker->state == "done" && !marker->legacy && marker->at != TimePoint{}) {
    s.firstPassCompletedAt = marker->at;
  }
  if (auto fp = us.firstPassSnapshot(a.ID)) {
    s.firstPass = fp->phase;
    s.firstPassError = fp->lastError;
    s.firstPassAttempts = fp->attempts;
    if (fp->nextRetryAt != TimePoint{}) s.firstPassNextRetryAt = fp->nextRetryAt;
  } else if (marker && marker->state == "done") {
    s.firstPass = "complete";
  }
  if (EngineCalendar* cal = us.engine->calendar()) s.calendarPush = cal->PushStatus(us.shared_from_this(), a.ID);
  if (us.engine) {
    const TimePoint now = us.engine->clock().Now();
    s.push = us.engine->pushStatus(&us, a.ID, a.Email, now);
    if (!s.push) s.push = us.engine->graphPushStatus(&us, a.ID, now);
  }
  return s;
}

std::vector<AccountStatus> statusesOf(userSync& us) {
  std::vector<AccountStatus> out;
  auto accounts = db::ListAccounts(*us.db);
  if (!accounts) return out;
  for (const auto& a : *accounts) out.push_back(statusOf(us, a));
  return out;
}

}  // namespace

std::string AccountStatusJSON(const AccountStatus& s) { return DumpJSON(toJSON(s)); }

std::string AccountStatusesJSON(const std::vector<AccountStatus>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : list) arr.push_back(toJSON(s));
  return DumpJSON(arr);
}

Result<std::vector<AccountStatus>> Engine::StatusFor(const std::string& user_id) {
  auto us = getUserSync(user_id);
  if (!us) return Fail(us.error());
  return statusesOf(**us);
}

std::vector<api::UserStatus> Engine::Status() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, _] : users_) ids.push_back(id);
  }
  std::vector<api::UserStatus> out;
  for (const auto& id : ids) {
    auto us = loadedUser(id);
    if (!us) continue;
    out.push_back({id, AccountStatusesJSON(statusesOf(*us))});
  }
  return out;
}

}  // namespace kestiva::server::cloudsync
