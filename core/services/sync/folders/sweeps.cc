// Repairs and sweeps beside the delta path: two one-time repairs latched
// per account in app settings, the unread sweep, the tab-less sweep and the
// quiet history widening.
#include <algorithm>
#include <set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/services/sync/folders/internal.h"
#include "core/services/sync/folders/reconcile.h"

namespace kestiva::services::sync::folders {

namespace {

// Corrects local mail rows that incremental sync left wrong, and slowly lengthens the stored
// history. Each repair sets a member flag against repeats in this Reconciler and an app setting
// against repeats after a restart; a failure during the work clears the member flag so that a
// later call tries again. The sweeps are throttled by a last-run time, take candidates from the
// database, check them with the provider or the tab resolver, and write row by row. Passes that
// finish after changing message rows report through Reconciled. History widening runs on its own
// thread, claimed through an atomic flag.
constexpr char kLabelReapCutoff[] = "2026-08-10T00:00:00Z";
constexpr int64_t kLabelReapLimit = 5000;
constexpr size_t kLabelReapBatch = 200;
constexpr Duration kLabelReapPause = std::chrono::milliseconds(50);
constexpr int64_t kUnreadSweepLimit = 500;
constexpr int64_t kUncategorizedLimit = 300;
constexpr Duration kUncategorizedPause = std::chrono::milliseconds(50);

// Account 7 and name "x" give "heal:x:v1:7". Changing the name or the version part makes the
// repair run again for accounts that already finished it.
std::string HealKey(const char* name, int64_t account_id) {
  return std::string("heal:") + name + ":v1:" + std::to_string(account_id);
}

// Anything but a stored "1" counts as not done, so a failed read leads to running the repair again
// rather than skipping it.
bool Latched(db::Database& db, const std::string& key) {
  auto v = db::GetAppSetting(db, key);
  return v && v->value == "1";
}

// Views are marked dirty before the event goes out, so a listener that reacts at once finds them
// already marked. The event is sent even when no dirty hook is set.
void Reconciled(const Env& env, int64_t account_id) {
  if (env.mark_views_dirty) env.mark_views_dirty(account_id);
  Emit(env, "emails:new", Json{{"account_id", account_id}, {"reason", "reconcile"}});
}

}  // namespace

void Reconciler::healDeltaLabelReap(const Context& ctx) {
  if (labelReapHealed) return;
  // Set before the work and cleared on each early failure or cancellation below. It stays set when
  // the account is already latched, which saves the settings lookup on later calls.
  labelReapHealed = true;
  std::string key = HealKey("gmail_delta_label_reap", account_id_);
  if (Latched(*env_.db, key)) return;
  std::vector<std::string> types = {"inbox", "sent", "drafts", "trash", "spam", "important", "starred"};
  std::sort(types.begin(), types.end());
  auto ids = db::DeltaReapedLabelRowIDs(*env_.db, account_id_, kLabelReapCutoff, types, kLabelReapLimit);
  if (!ids) {
    Logf("session[%lld]: label-reap heal: list candidates: %s", ll(account_id_), ids.error().Message().c_str());
    labelReapHealed = false;
    return;
  }
  int64_t recovered = 0;
  // 450 ids make batches of 200, 200 and 50. A full list of 5000 makes 25 batches with 24 pauses,
  // about 1.2 seconds of waiting in total.
  for (size_t at = 0; at < ids->size(); at += kLabelReapBatch) {
    if (at > 0 && !SleepFor(ctx, kLabelReapPause)) {
      labelReapHealed = false;
      return;
    }
    // The first batch has no pause before it, so this check is what stops an already cancelled
    // context from writing.
    if (ctx.Done()) {
      labelReapHealed = false;
      return;
    }
    std::vector<std::string> batch(ids->begin() + static_cast<ptrdiff_t>(at),
                                   ids->begin() + static_cast<ptrdiff_t>(std::min(ids->size(), at + kLabelReapBatch)));
    db::CountResult r = db::UndeleteEmailsByID(*env_.db, batch);
    recovered += r.count;
    if (r.err) {
      Logf("session[%lld]: label-reap heal: undelete: %s", ll(account_id_), r.err.Message().c_str());
      labelReapHealed = false;
      return;
    }
  }
  // Written only after the last batch, so an interrupted run is listed again later. If this write
  // fails, the member flag still holds and the repair repeats only with a new Reconciler.
  if (Error err = db::SetAppSetting(*env_.db, key, "1", false)) {
    Logf("session[%lld]: label-reap heal: persist flag: %s", ll(account_id_), err.Message().c_str());
  }
  if (recovered > 0) {
    Logf("session[%lld]: label-reap heal: recovered %lld user-label row(s) soft-deleted by the history delta",
         ll(account_id_), ll(recovered));
    Reconciled(env_, account_id_);
  }
}

void Reconciler::healGmailSpamTrashLatch() {
  if (spamTrashLatchHealed) return;
  spamTrashLatchHealed = true;
  std::string key = HealKey("gmail_spam_trash_latch", account_id_);
  if (Latched(*env_.db, key)) return;
  // A single database call does the whole repair, so there is no batching or cancellation here. It
  // changes folder state rather than message rows, and no reconcile event follows.
  auto n = db::ClearFolderHistoryLatch(*env_.db, account_id_, {"trash", "spam", "junk"});
  if (!n) {
    Logf("session[%lld]: spam/trash un-latch: %s", ll(account_id_), n.error().Message().c_str());
    spamTrashLatchHealed = false;
    return;
  }
  if (Error err = db::SetAppSetting(*env_.db, key, "1", false)) {
    Logf("session[%lld]: spam/trash un-latch: persist flag: %s", ll(account_id_), err.Message().c_str());
  }
  if (*n > 0) {
    Logf("session[%lld]: spam/trash un-latch: re-opened %lld folder(s) wrongly retired by an empty Gmail listing",
         ll(account_id_), ll(*n));
  }
}

void Reconciler::maybeVerifyUnreadSweep(const Context& ctx, const ProviderPtr& provider) {
  if (!env_.db) return;
  TimePoint now = env_.clock->Now();
  // The exchange consumes the request, so one request bypasses the interval for one sweep, even if
  // that sweep then fails.
  bool asap = sweepASAP.exchange(false);
  if (!asap && lastUnreadSweepAt != TimePoint{} && now - lastUnreadSweepAt < kUnreadSweepEvery) return;
  // Stamped before the work: a failed lookup or fetch waits for the next interval instead of
  // retrying on each call.
  lastUnreadSweepAt = now;
  auto cands = db::UnreadSweepCandidates(*env_.db, account_id_, kUnreadSweepLimit);
  if (!cands) {
    Logf("session[%lld]: unread sweep candidates: %s", ll(account_id_), cands.error().Message().c_str());
    return;
  }
  if (cands->empty()) return;
  std::vector<std::string> row_ids;
  for (const auto& c : *cands) row_ids.push_back(c.EmailID);
  // Without this answer a pending local read or unread change can't be told from a stale row, so a
  // failure drops the whole sweep.
  auto open = env_.open_ops->OpenOpsForEmails(row_ids);
  if (!open) {
    Logf("session[%lld]: unread sweep open-ops lookup: %s (skipping sweep this cycle)", ll(account_id_),
         open.error().Message().c_str());
    return;
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& c : *cands) {
    // Several rows can share one provider message. The id is fetched once, and the loop below
    // applies its flags to each of those rows.
    if (seen.insert(c.ProviderMessageID).second) ids.push_back(c.ProviderMessageID);
  }
  auto flags = provider->FetchFlags(ctx, "", ids);
  if (!flags) {
    Logf("session[%lld]: unread sweep fetch flags (%zu ids): %s", ll(account_id_), ids.size(),
         flags.error().Message().c_str());
    return;
  }
  int64_t flipped = 0;
  std::set<std::string> done;
  for (const auto& c : *cands) {
    if (!done.insert(c.EmailID).second) continue;
    if (auto it = open->find(c.EmailID); it != open->end() && it->second.Seen) continue;
    auto f = flags->find(c.ProviderMessageID);
    // The sweep only moves rows from unread to read. A message absent from the reply, or still
    // unread on the server, leaves its row alone.
    if (f == flags->end() || !f->second.IsRead) continue;
    if (Error err = db::SetEmailReadState(*env_.db, c.EmailID, true)) {
      Logf("session[%lld]: unread sweep mark read %s: %s", ll(account_id_), c.EmailID.c_str(), err.Message().c_str());
      continue;
    }
    ++flipped;
  }
  if (flipped > 0) {
    Logf("session[%lld]: unread sweep flipped %lld/%zu locally-unread rows to read (server truth)", ll(account_id_),
         ll(flipped), cands->size());
    Reconciled(env_, account_id_);
  }
}

void Reconciler::maybeHealUncategorizedRows(const Context& ctx) {
  if (!env_.db) return;
  TimePoint now = env_.clock->Now();
  if (lastUncategorizedSweepAt != TimePoint{} && now - lastUncategorizedSweepAt < kUncategorizedSweepEvery) return;
  lastUncategorizedSweepAt = now;
  // The tab store and its resolver come with the tabs service; without
  // them there is nothing to file.
  if (!hooks_.UncategorizedTabRowIDs || !hooks_.categorizeContext) return;
  auto ids = hooks_.UncategorizedTabRowIDs(account_id_, kUncategorizedLimit);
  if (!ids) {
    Logf("session[%lld]: uncategorized sweep candidates: %s", ll(account_id_), ids.error().Message().c_str());
    return;
  }
  if (ids->empty()) return;
  auto resolveTab = hooks_.categorizeContext();
  if (!resolveTab) {
    Logf("session[%lld]: uncategorized sweep context: %s", ll(account_id_), resolveTab.error().Message().c_str());
    return;
  }
  // Caches folders for this run, failed lookups included as nullopt, so rows in an unreadable
  // folder cost one query and are then skipped.
  std::map<int64_t, std::optional<db::Folder>> folders;
  std::vector<std::string> threads;
  int64_t filed = 0;
  int64_t position = 0;
  for (const auto& id : *ids) {
    if (ctx.Done()) break;
    ++position;
    auto row = db::GetEmail(*env_.db, id);
    if (!row) continue;
    auto fit = folders.find(row->FolderID);
    if (fit == folders.end()) {
      auto f = db::GetFolderByID(*env_.db, row->FolderID);
      fit = folders.emplace(row->FolderID, f ? std::optional<db::Folder>(*f) : std::nullopt).first;
    }
    if (!fit->second) continue;
    std::string tab = (*resolveTab)(*row, *fit->second);
    if (tab.empty()) continue;
    // IS NOT compares NULL as a value, so a row with no tab matches, where <> would yield NULL and
    // skip it.
    auto r =
        env_.db->Exec("UPDATE emails SET split_inbox_id = ? WHERE id = ? AND split_inbox_id IS NOT ?", {tab, id, tab});
    if (!r) {
      Logf("session[%lld]: uncategorized sweep update %s: %s", ll(account_id_), id.c_str(),
           r.error().Message().c_str());
      continue;
    }
    if (row->ThreadID) threads.push_back(*row->ThreadID);
    ++filed;
    // Position counts ids examined, not rows filed. With 100 ids, filing the 50th pauses, while
    // filing the 100th doesn't because nothing follows. Cancellation breaks out instead of
    // returning, so rows already filed still get thread unification and the event.
    if (position % 50 == 0 && position < static_cast<int64_t>(ids->size())) {
      if (!SleepFor(ctx, kUncategorizedPause)) break;
    }
  }
  if (filed == 0) return;
  if (hooks_.unifyThreadSplitInboxBatch) {
    if (Error err = hooks_.unifyThreadSplitInboxBatch(threads)) {
      Logf("session[%lld]: uncategorized sweep: keep VIP conversations whole: %s", ll(account_id_),
           err.Message().c_str());
    }
  }
  Logf("session[%lld]: uncategorized sweep categorized %lld/%zu INBOX-scope row(s) that were in no tab",
       ll(account_id_), ll(filed), ids->size());
  Reconciled(env_, account_id_);
}

void Reconciler::maybeQuietBackfill(const Context& ctx) {
  TimePoint now = env_.clock->Now();
  // The first call only starts the timer, so widening never begins before a full interval has
  // passed.
  if (quietBackfillAt == TimePoint{}) {
    quietBackfillAt = now;
    return;
  }
  if (now - quietBackfillAt < kQuietBackfillEvery || OwnsHistoryBackfill || quietBackfillActive.load()) return;
  auto account = db::GetAccount(*env_.db, account_id_);
  if (!account || account->CloudMode) return;
  int64_t step = 0;
  // Picks the first step above the current window: 30 days goes to 90, 100 goes to 180, and 365 or
  // more leaves nothing to do.
  for (int64_t d : {30, 90, 180, 365}) {
    if (d > account->HistoryWindowDays) {
      step = d;
      break;
    }
  }
  if (step == 0) return;
  if (hooks_.extendInFlight && hooks_.extendInFlight()) return;
  if (!hooks_.ExtendInitialSync) return;
  // Stamped only once the checks have passed, so a skip for a busy extension is reconsidered on
  // the next call, while a failed extension waits a full interval.
  quietBackfillAt = now;
  if (quietBackfillActive.exchange(true)) return;
  JoinQuietBackfill();
  // The thread uses this Reconciler through the captured pointer, so the object must outlive it.
  // Context and step are captured by copy.
  quiet_task_ = std::jthread([this, ctx, step] {
    Debugf("session[%lld]: quiet backfill → %lldd", ll(account_id_), ll(step));
    if (Error err = hooks_.ExtendInitialSync(ctx, step)) {
      Logf("session[%lld]: quiet backfill %lldd: %s", ll(account_id_), ll(step), err.Message().c_str());
    }
    quietBackfillActive.store(false);
  });
}

// Waits without cancelling: the task takes no stop token, so the wait lasts until
// ExtendInitialSync returns. It must not be called from the quiet thread itself.
void Reconciler::JoinQuietBackfill() {
  if (quiet_task_.joinable()) quiet_task_.join();
}

}  // namespace kestiva::services::sync::folders
