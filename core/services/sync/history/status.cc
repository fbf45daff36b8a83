// The history-download panel: how far back each account's mail reaches,
// the next step of the ladder, stored against server counts, and the
// automatic passes with a rolling 24-hour tally of what they added.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/lists.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;

namespace {

// Must stay in ascending order: nextHistoryTarget returns the first rung above the current window.
constexpr int kTargetLadder[] = {30, 90, 180, 365};
constexpr Duration kTallyWindow = std::chrono::hours(24);

}  // namespace

nlohmann::ordered_json ToJSON(const AccountDownloadStatus& s) {
  return nlohmann::ordered_json{{"account_id", s.AccountID},
                                {"email", s.Email},
                                {"source", s.Source},
                                {"window_days", s.WindowDays},
                                {"target_days", s.TargetDays},
                                {"local_count", s.LocalCount},
                                {"server_total", s.ServerTotal},
                                {"complete", s.Complete},
                                {"last_pass_at", s.LastPassAt},
                                {"downloaded_today", s.DownloadedToday},
                                {"imbox_local_count", s.ImboxLocalCount}};
}

// The downloading key is written only while a download runs, so a reader must take its absence as
// false.
nlohmann::ordered_json ToJSON(const GroupDownloadStatus& s) {
  nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
  for (const auto& a : s.Accounts) accounts.push_back(ToJSON(a));
  nlohmann::ordered_json j{{"group_id", s.GroupID}, {"auto_enabled", s.AutoEnabled}, {"accounts", std::move(accounts)}};
  if (s.Downloading) j["downloading"] = true;
  return j;
}

// Folds the folders in scope into one set of facts. Oldest is the earliest message time over all
// of them, while Frontier is the latest of the per-folder oldest times among folders not yet
// marked HistoryComplete. If two such folders reach back to 1 March and 1 February, Oldest is 1
// February and Frontier is 1 March, the point down to which both are filled.
historyFacts HistoryService::accountHistoryFacts(int64_t accountID, const std::string& scope) {
  historyFacts f;
  auto rows = db::ListFoldersByAccount(db(), accountID);
  if (!rows) return f;  // Complete stays false: nothing is known
  f.Complete = true;
  for (const auto& folder : *rows) {
    if (!folderInScope(folder, scope)) continue;
    f.FolderIDs.push_back(folder.ID);
    if (folder.TotalMessages.value_or(0) > 0) f.ServerTotal += *folder.TotalMessages;
    if (!folder.HistoryComplete) f.Complete = false;
    auto oldest = db::FolderOldestTimestamp(db(), accountID, folder.ID);
    // A folder without a known oldest message has already counted towards the total and Complete
    // above; it just has no say in the times.
    if (!oldest || !oldest->Found) continue;
    if (!f.HasOldest || oldest->Time < f.Oldest) f.Oldest = oldest->Time;
    f.HasOldest = true;
    if (!folder.HistoryComplete && (!f.Frontier || oldest->Time > *f.Frontier)) f.Frontier = oldest->Time;
  }
  return f;
}

// Whole days since the oldest message, rounded down: 100 hours give 4. Under 24 hours that yields
// 0, and the window configured on the account is used instead, or 30 days if that is below 1.
int accountWindowDays(const db::Account& account, const historyFacts& facts, TimePoint now) {
  if (facts.HasOldest) {
    auto days = std::chrono::duration_cast<std::chrono::hours>(now - facts.Oldest).count() / 24;
    if (days >= 1) return static_cast<int>(days);
  }
  if (account.HistoryWindowDays >= 1) return static_cast<int>(account.HistoryWindowDays);
  return 30;
}

// The comparison is strict, so a window of 45 days leads to 90 and one of exactly 90 to 180. Past
// the last rung, or once complete, the target equals the window and there is nothing further to
// reach.
int nextHistoryTarget(int windowDays, bool complete) {
  if (complete) return windowDays;
  for (int rung : kTargetLadder) {
    if (rung > windowDays) return rung;
  }
  return windowDays;
}

// The stored stamp lets the last automatic pass be reported after a restart. If writing it fails,
// the in-memory record is still updated.
void HistoryService::recordHistoryPass(int64_t accountID, int64_t added, bool automatic) {
  if (automatic && sync_.DB) {
    if (Error err = db::SetHistoryLastPassAt(db(), accountID, sync_.clockRef().Now())) {
      Logf("history pass stamp: account %lld: %s", ll(accountID), err.Message().c_str());
    }
  }
  recordHistoryPassInMemory(accountID, added, automatic);
}

void HistoryService::recordHistoryPassInMemory(int64_t accountID, int64_t added, bool automatic) {
  const TimePoint now = sync_.clockRef().Now();
  std::lock_guard lk(passMu_);
  historyPassRecord& r = passes_[accountID];
  if (automatic) r.lastAutoPassAt = now;
  if (added > 0) {
    // The window opens at the first pass that adds mail and closes 24 hours later; it does not
    // slide. With 10 added at 09:00 and 5 at 20:00 the tally is 15, and an addition at 09:00 the
    // next day starts again from 0.
    if (!r.tallySince || now - *r.tallySince >= kTallyWindow) {
      r.tallySince = now;
      r.addedInWindow = 0;
    }
    r.addedInWindow += added;
  }
}

std::pair<std::optional<TimePoint>, int64_t> HistoryService::historyPassStats(int64_t accountID) {
  const TimePoint now = sync_.clockRef().Now();
  std::lock_guard lk(passMu_);
  auto it = passes_.find(accountID);
  if (it == passes_.end()) return {std::nullopt, 0};
  const historyPassRecord& r = it->second;
  // An expired tally reads as 0 here and is left in place; the next addition resets it.
  const bool live = r.tallySince && now - *r.tallySince < kTallyWindow;
  return {r.lastAutoPassAt, live ? r.addedInWindow : 0};
}

// Memory is asked first, since it holds the newest automatic pass of this run even if its stamp
// could not be stored. The database answers when no such pass has run since the start. No stamp
// and a failed read both give an empty string.
std::string HistoryService::lastHistoryPassAt(int64_t accountID) {
  auto [last, added] = historyPassStats(accountID);
  if (last) return FormatRFC3339(*last);
  auto stored = db::GetHistoryLastPassAt(db(), accountID);
  if (!stored) {
    Logf("history download status: account %lld: read last pass stamp: %s", ll(accountID),
         stored.error().Message().c_str());
    return "";
  }
  return *stored ? FormatRFC3339(**stored) : "";
}

// Count failures are logged and leave the field at its default, so one bad query does not blank
// the whole row.
AccountDownloadStatus HistoryService::accountDownloadStatus(const db::Account& account, const std::string& scope) {
  AccountDownloadStatus s;
  s.AccountID = account.ID;
  s.Email = account.Email;
  s.Source = "device";
  if (auto n = db::GetEmailCountByCategory(db(), "imbox", {account.ID})) {
    s.ImboxLocalCount = *n;
  } else {
    Logf("history download status: account %lld: count imbox split: %s", ll(account.ID), n.error().Message().c_str());
  }
  if (account.CloudMode) {
    // The hub downloads this account's history: its progress report fills
    // the rest, the local count is this desktop's copy.
    s.Source = "server";
    if (auto n = db::CountEmailsByAccount(db(), account.ID)) {
      s.LocalCount = *n;
    } else {
      Logf("history download status: account %lld: count emails: %s", ll(account.ID), n.error().Message().c_str());
    }
    // With no callback set or no report to give, the fields below keep their defaults.
    if (auto p = CloudDownloadProgress ? CloudDownloadProgress(account.Email) : std::nullopt) {
      s.WindowDays = p->WindowDays;
      s.TargetDays = p->TargetDays;
      s.ServerTotal = p->ServerTotal;
      s.Complete = p->Complete;
      s.LastPassAt = p->LastActivity;
    }
    return s;
  }
  historyFacts facts = accountHistoryFacts(account.ID, scope);
  s.Complete = facts.Complete;
  s.ServerTotal = facts.ServerTotal;
  s.WindowDays = accountWindowDays(account, facts, sync_.clockRef().Now());
  s.TargetDays = nextHistoryTarget(s.WindowDays, s.Complete);
  if (!facts.FolderIDs.empty()) {
    if (auto n = db::CountEmailsByFolders(db(), facts.FolderIDs)) {
      s.LocalCount = *n;
    } else {
      Logf("history download status: account %lld: count in-scope emails: %s", ll(account.ID),
           n.error().Message().c_str());
    }
  }
  s.LastPassAt = lastHistoryPassAt(account.ID);
  s.DownloadedToday = historyPassStats(account.ID).second;
  return s;
}

// Failing to read the switch or the account list fails the call, while an account that cannot be
// loaded is logged and left out.
Result<GroupDownloadStatus> HistoryService::HistoryDownloadStatus(int64_t groupID) {
  auto [enabled, err] = db::GetAutoExtendEnabled(db(), groupID);
  if (err) return Fail(Wrap("history download status: read auto-download switch", err));
  auto ids = db::ListActiveAccountIDsByGroup(db(), groupID);
  if (!ids) return Fail(Wrap("history download status: list accounts", ids.error()));
  GroupDownloadStatus out;
  out.GroupID = groupID;
  out.AutoEnabled = enabled;
  out.Downloading = readDownload(groupID).has_value();
  for (int64_t id : *ids) {
    auto acc = db::GetAccount(db(), id);
    if (!acc) {
      Logf("history download status: account %lld: %s", ll(id), acc.error().Message().c_str());
      continue;
    }
    out.Accounts.push_back(accountDownloadStatus(*acc, "inbox"));
  }
  return out;
}

Error HistoryService::SetHistoryAutoDownload(int64_t groupID, bool enabled) {
  if (Error err = db::SetAutoExtendEnabled(db(), groupID, enabled)) return Wrap("set history auto download", err);
  Logf("history auto-download: group %lld set to %s", ll(groupID), enabled ? "true" : "false");
  return {};
}

}  // namespace kestiva::services::sync::history
