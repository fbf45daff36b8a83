// Repairs that bring stored mail in line with the rules as they stand now,
// independently of new mail: folder roles from their names, each message's
// tab from the current tab rules (one tab per conversation), and the
// thread-id merge passes. The page's "recategorise" command runs them for
// every syncing account followed by a sync pass; the hub client's repair
// of pulled cloud mail runs them for one account.
//
// Only rows whose value changes are written, and the tab write is guarded
// so an unchanged row is never rewritten (it would get a new feed number
// and travel to other devices for nothing).
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/rethread.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/store_util.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/sync/account_hooks.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"
#include "core/services/tabs/resolve/resolve.h"

namespace kestiva::services::sync::history {

using internal::ll;
using internal::typeOf;

namespace {

// The limit covers one whole RefreshAll call, every account together. recategorizeAccount and
// rethreadAccount take no context, so an account's repairs run to their end even when the time is
// up; the limit is noticed before the next account or sync pass.
constexpr Duration kRefreshLimit = std::chrono::minutes(5);

}  // namespace

// ordered_json keeps the keys in the order written here, where plain nlohmann::json would sort
// them by name.
nlohmann::ordered_json ToJSON(const RefreshResult& r) {
  return nlohmann::ordered_json{{"accounts_processed", r.AccountsProcessed},
                                {"folders_reclassified", r.FoldersReclassed},
                                {"emails_recategorized", r.EmailsRecategorized},
                                {"new_emails_fetched", r.NewEmailsFetched}};
}

// Returns the pair (folders changed, messages changed). Only a failure to list the folders or the
// messages fails the call; any later error is logged and the pass goes on with the next row or
// step, so a success can still leave some rows unrepaired.
Result<std::pair<int64_t, int64_t>> HistoryService::recategorizeAccount(int64_t accountID) {
  monitoring::Recorder rec = Monitor ? Monitor->Begin(accountID, std::nullopt, "recategorize") : monitoring::Recorder{};
  int64_t reclassed = 0, recategorized = 0;
  // The destructor files the monitoring record on every way out, early failures included. It holds
  // references, so it reads the counts as they stand at the return, and it is declared after what
  // it refers to, so it runs while those are still alive.
  struct Commit {
    monitoring::Recorder& rec;
    int64_t& reclassed;
    int64_t& recategorized;
    ~Commit() {
      rec.Added = recategorized;
      rec.FlagsChanged = reclassed;
      rec.Commit();
    }
  } commit{rec, reclassed, recategorized};

  auto rows = db::ListFoldersByAccount(db(), accountID);
  if (!rows) {
    rec.Err = Wrap("list folders", rows.error());
    return Fail(rec.Err);
  }
  std::unordered_map<int64_t, db::Folder> byID;
  for (auto& f : *rows) {
    const std::string type = classifyFolder(f.RemoteName);
    if (type != typeOf(f)) {
      // A failed write is logged and not counted, but the new type still goes into the folder copy
      // below, so the tabs of this pass are resolved with the role that follows from the name.
      if (Error err = db::ExecError(db().Exec("UPDATE folders SET folder_type = ? WHERE id = ?", {type, f.ID}))) {
        Logf("recategorize[%lld]: update folder %s type: %s", ll(accountID), Quote(f.RemoteName).c_str(),
             err.Message().c_str());
      } else {
        ++reclassed;
      }
    }
    f.FolderType = type;
    byID[f.ID] = f;
  }

  auto emails = db::ListEmailDBsByAccount(db(), accountID);
  if (!emails) {
    rec.Err = Wrap("list emails", emails.error());
    return Fail(rec.Err);
  }

  auto acc = db::GetAccount(db(), accountID);
  db::Account account;
  if (acc) {
    account = *acc;
    if (AllowList) {
      if (auto r = AllowList->bootstrapAllowListFromSent(&account); !r) {
        Logf("recategorize[%lld]: bootstrap allow-list: %s", ll(accountID), r.error().Message().c_str());
      }
      if (Error err = AllowList->bootstrapFeedFromInbox(&account)) {
        Logf("recategorize[%lld]: bootstrap feed-list: %s", ll(accountID), err.Message().c_str());
      }
    }
  } else {
    Logf("recategorize[%lld]: load account for bootstrap: %s", ll(accountID), acc.error().Message().c_str());
    account.ID = accountID;  // group 0: the plain built-in tabs
  }
  // Read after the bootstraps, so the senders they allowed count already.
  tabs::catContext cat = tabs::loadCatContext(db(), account);
  cat.firstContact = tabs::stickyFirstContact(&db(), {accountID});

  std::vector<std::string> threads;
  std::unordered_set<std::string> seenThreads;
  for (auto& e : *emails) {
    // Collected before the folder check, so a conversation is unified even if this message's
    // folder is not in the list. The set keeps each id once: insert().second is true just for the
    // first message of a thread.
    if (e.ThreadID && !e.ThreadID->empty() && seenThreads.insert(*e.ThreadID).second) threads.push_back(*e.ThreadID);
    auto it = byID.find(e.FolderID);
    if (it == byID.end()) continue;  // a folder the account no longer has
    const db::Folder& folder = it->second;
    if (e.FolderName.empty() && !folder.RemoteName.empty()) {
      if (Error err =
              db::ExecError(db().Exec("UPDATE emails SET folder_name = ? WHERE id = ?", {folder.RemoteName, e.ID}))) {
        Logf("recategorize[%lld]: backfill folder_name for %s: %s", ll(accountID), e.ID.c_str(), err.Message().c_str());
      }
      // Set on the copy in memory even when the write failed, because the tab is resolved from
      // this copy just below.
      e.FolderName = folder.RemoteName;
    }
    tabs::ResolveResult r = cat.resolve(tabs::parseLabelsJSON(e.Labels), e, folder);
    if (r.tab == e.SplitInboxID) continue;
    const db::Value tab(r.tab);
    // IS NOT compares NULL as a value. For a row without a tab and a new tab 3, "NULL IS NOT 3" is
    // true and the row is written, while "NULL <> 3" would give NULL and skip it.
    if (Error err = db::ExecError(db().Exec(
            "UPDATE emails SET split_inbox_id = ? WHERE id = ? AND split_inbox_id IS NOT ?", {tab, e.ID, tab}))) {
      Logf("recategorize[%lld]: update email %s: %s", ll(accountID), e.ID.c_str(), err.Message().c_str());
    } else {
      ++recategorized;
    }
  }

  // Runs after the loop because messages of one conversation are resolved one by one there and can
  // land in different tabs. The count is added before the error is looked at, so rows reported
  // along with an error are included.
  if (!threads.empty()) {
    db::CountResult unified = db::unifyThreadSplitInboxBatch(db(), accountID, threads, false);
    recategorized += unified.count;
    if (unified.err) {
      Logf("recategorize[%lld]: unify %zu thread(s): %s", ll(accountID), threads.size(), unified.err.Message().c_str());
    }
  }
  return std::pair<int64_t, int64_t>{reclassed, recategorized};
}

// Runs four merge passes one after another. A failed pass is logged and the next still runs, and
// nothing is returned, so merged rows show up in the log but not in a RefreshResult. The prefix
// only tells the log which command was running.
void HistoryService::rethreadAccount(int64_t accountID, const char* prefix) {
  const long long id = ll(accountID);
  if (auto n = db::RethreadAllAccount(db(), accountID); !n) {
    Logf("%s[%lld]: rethread pass failed: %s", prefix, id, n.error().Message().c_str());
  } else if (*n > 0) {
    Logf("%s[%lld]: rethread unified %lld rows onto canonical thread_ids", prefix, id, ll(*n));
  }
  if (auto n = db::RethreadAccountByReferences(db(), accountID); !n) {
    Logf("%s[%lld]: reference-rethread failed: %s", prefix, id, n.error().Message().c_str());
  } else if (*n > 0) {
    Logf("%s[%lld]: reference-rethread merged %lld rows", prefix, id, ll(*n));
  }
  if (auto n = db::RethreadAccountByGmailThreadID(db(), accountID); !n) {
    Logf("%s[%lld]: gmail-thread-rethread failed: %s", prefix, id, n.error().Message().c_str());
  } else if (*n > 0) {
    Logf("%s[%lld]: gmail-thread-rethread merged %lld rows", prefix, id, ll(*n));
  }
  db::CountResult orphans = db::MergeOrphanedSubjectReplies(db(), accountID);
  if (orphans.err) {
    Logf("%s[%lld]: orphan subject-merge failed: %s", prefix, id, orphans.err.Message().c_str());
  } else if (orphans.count > 0) {
    Logf("%s[%lld]: subject-merged %lld orphaned reply row(s) into existing threads", prefix, id, ll(orphans.count));
  }
}

// Repairs one account without a sync pass. If the recategorising fails, it returns before the
// thread merges, the event and the dirty mark; otherwise these follow even when no row changed.
Result<RefreshResult> HistoryService::RecategorizeAccount(int64_t accountID) {
  auto counts = recategorizeAccount(accountID);
  if (!counts) return Fail(counts.error());
  rethreadAccount(accountID, "recategorize");
  emit("emails:new", nlohmann::json{{"refresh", true}});
  sync_.markDirty(accountID);
  RefreshResult out;
  out.AccountsProcessed = 1;
  out.FoldersReclassed = counts->first;
  out.EmailsRecategorized = counts->second;
  return out;
}

// Repairs the accounts one at a time and then syncs each. A failing account is logged and left out
// of the counts, and the others still get their turn; only a failure to list the accounts fails
// the call, and then no event is sent.
Result<RefreshResult> HistoryService::RefreshAll(const Context& parent) {
  sync_.beginActivity(0, "Checking for mail…");
  // Ends the activity on every return. The cancel guard below is declared later and so runs first:
  // the context is cancelled before the activity is reported as over.
  struct End {
    SyncService& svc;
    ~End() { svc.endActivity(0); }
  } end{sync_};
  auto [ctx, cancel] = WithTimeout(parent, kRefreshLimit);
  struct Cancel {
    CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancelAtEnd{cancel};

  auto accounts = db::ListSyncableAccounts(db());
  if (!accounts) return Fail(accounts.error());
  RefreshResult out;
  bool nudged = false;
  for (const auto& acc : *accounts) {
    // Leaves the loop rather than the method, so finished work is still announced. If the limit
    // passes during the second of three accounts, that account's repairs finish, the third is not
    // started, and the result reports two accounts processed.
    if (ctx.Done()) {
      Logf("refresh: stopping after %d account(s): %s", out.AccountsProcessed, ctx.Err().Message().c_str());
      break;
    }
    auto counts = recategorizeAccount(acc.ID);
    if (!counts) {
      Logf("refresh[%lld]: recategorize failed: %s", ll(acc.ID), counts.error().Message().c_str());
      continue;
    }
    rethreadAccount(acc.ID, "refresh");
    // Counted before the sync pass, so an account whose sync fails still counts as processed.
    ++out.AccountsProcessed;
    out.FoldersReclassed += counts->first;
    out.EmailsRecategorized += counts->second;
    // Cloud accounts get no sync pass here. One nudge serves the whole run, however many of them
    // there are.
    if (acc.CloudMode) {
      if (!nudged && sync_.CloudPullNudge) sync_.CloudPullNudge();
      nudged = true;
    } else if (!ctx.Done()) {
      if (Error err = sync_.syncOnce(ctx, acc.ID)) {
        Logf("refresh[%lld]: sync pass failed: %s", ll(acc.ID), err.Message().c_str());
      }
    }
  }
  emit("emails:new", nlohmann::json{{"refresh", true}});
  if (MarkAllDirty) MarkAllDirty();
  emit("split_inboxes:changed", nlohmann::json{{"reason", "recategorize"}});
  return out;
}

}  // namespace kestiva::services::sync::history
