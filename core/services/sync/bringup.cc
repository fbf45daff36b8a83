// Staggered bring-up and the launch catch-up.
//
// Starting every account at once would make them fight over connections
// and the database, so StartAllSyncLoops starts them one after another,
// group by group, the group on screen first, each after the previous one
// settled (or 45 s). Alongside, the launch catch-up remembers which accounts
// were stale at launch and tells the page as each catches up, so it can say
// "catching up" rather than show old mail as if it were current.
#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/sqlite/database.h"
#include "core/services/detached/detached.h"
#include "core/services/sync/internal.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::sync {

using internal::ll;

namespace {
// Orders accounts for start-up, starts their loops one at a time, and tracks those that were stale
// at launch until they catch up. startPlan fills startQueue, a detached task takes one account
// after another and waits for it to settle, and PrioritizeGroup can reorder what is left
// meanwhile. The catch-up lives in catchup_ under catchupMu_: beginLaunchCatchup creates it once,
// finishCatchup counts it down, and a timer closes it if accounts are still pending.
// StartAllSyncLoops creates it before it starts a loop itself, so that an account finishing
// quickly is found there. Events are sent after the lock is released.
int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
}  // namespace

// ---- Start plan ----------------------------------------------------------------

std::vector<std::vector<int64_t>> groupsInPriorityOrder(const std::vector<db::Account>& accounts,
                                                        int64_t preferred_group) {
  // The map sorts by group id, so the order in which groups first appear is kept apart: accounts
  // of groups 20, 10, 20 give 20, 10.
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<int64_t>> by_group;
  for (const auto& a : accounts) {
    if (!by_group.count(a.GroupID)) order.push_back(a.GroupID);
    by_group[a.GroupID].push_back(a.ID);
  }
  std::vector<std::vector<int64_t>> out;
  // Zero means no preference, and a group without accounts here changes nothing.
  if (preferred_group != 0 && by_group.count(preferred_group)) out.push_back(by_group[preferred_group]);
  for (int64_t g : order) {
    if (preferred_group != 0 && g == preferred_group) continue;
    out.push_back(by_group[g]);
  }
  return out;
}

// Flattens the ordered groups: with accounts 1 and 2 in group 10, 3 in group 20, and 20 preferred,
// the plan is 3, 1, 2.
std::vector<queuedStart> startPlan(const std::vector<db::Account>& accounts, int64_t preferred_group) {
  std::map<int64_t, int64_t> group_of;
  for (const auto& a : accounts) group_of[a.ID] = a.GroupID;
  std::vector<queuedStart> plan;
  for (const auto& group : groupsInPriorityOrder(accounts, preferred_group)) {
    for (int64_t id : group) plan.push_back({id, group_of[id]});
  }
  return plan;
}

// Replaces whatever was still waiting; it does not append.
void startQueue::reset(std::vector<queuedStart> plan) {
  std::lock_guard lk(mu_);
  pending_ = std::move(plan);
}

// An account leaves the queue before its loop starts, so a later prioritize moves just those still
// waiting.
std::optional<queuedStart> startQueue::next() {
  std::lock_guard lk(mu_);
  if (pending_.empty()) return std::nullopt;
  queuedStart s = pending_.front();
  pending_.erase(pending_.begin());
  return s;
}

int startQueue::prioritize(int64_t group_id) {
  std::lock_guard lk(mu_);
  // The partition is stable, so both halves keep their order. The result counts the group's queued
  // accounts, including any that were at the front already.
  auto mid = std::stable_partition(pending_.begin(), pending_.end(),
                                   [&](const queuedStart& s) { return s.groupID == group_id; });
  return static_cast<int>(mid - pending_.begin());
}

std::vector<queuedStart> startQueue::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

// ---- Bring-up --------------------------------------------------------------------

Error SyncService::StartAllSyncLoops(int64_t preferred_group_id) {
  if (!DB) return Error::New("sync: no database");
  // The exchange comes last, so the flag is used up only when there is a hook and the service is
  // not stopping. Later calls then skip the resume.
  if (ResumeIncompleteSetup && !stopping_.load() && !resumeStarted_.exchange(true)) {
    // Counted before the task is launched, so a wait on the group cannot slip in between the
    // launch and the task's first line.
    resumes_.Add(1);
    GoDetached("global", "resume onboarding", [this, resume = ResumeIncompleteSetup](const Context& task) {
      struct Done {
        WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{resumes_};
      // Ends with the task's registry or with this service, whichever goes
      // first: a seed cut off there leaves the set-up for the next start.
      auto [ctx, cancel] = WithCancel(baseContext());
      CancelRegistration reg = task.OnCancel(cancel);
      resume(ctx);
      cancel();
    });
  }
  auto accounts = db::ListSyncEnabledAccounts(*DB);
  if (!accounts) return accounts.error();
  beginLaunchCatchup(*accounts);
  // With a single account there is nothing to stagger, so it starts directly on the caller's
  // thread.
  if (accounts->size() > 1) {
    startQ_.reset(startPlan(*accounts, preferred_group_id));
    bringups_.Add(1);
    GoDetached("global", "staggered bring-up", [this](const Context& ctx) {
      struct Done {
        WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{bringups_};
      while (!ctx.Done() && !stopping_.load()) {
        // Taken afresh each round, which is how a PrioritizeGroup call made during the wait below
        // takes effect.
        auto next = startQ_.next();
        if (!next) return;
        startLoop(next->accountID);
        waitForGroupSettle(ctx, {next->accountID}, kGroupSettleWait);
      }
    });
  } else {
    for (const auto& a : *accounts) startLoop(a.ID);
  }
  return Error();
}

// An account without a session counts as settled, so one that failed to start or was stopped does
// not hold up the queue.
bool SyncService::groupSettled(const std::vector<int64_t>& account_ids) {
  for (int64_t id : account_ids) {
    auto s = session(id);
    if (s && !s->initialCatchupDone()) return false;
  }
  return true;
}

// Polls twice a second and returns without a verdict: settled, timed out, cancelled and stopping
// look the same, and the caller checks the last two itself.
void SyncService::waitForGroupSettle(const Context& ctx, const std::vector<int64_t>& account_ids, Duration timeout) {
  TimePoint start = ctx.clock().Now();
  while (!stopping_.load() && !groupSettled(account_ids)) {
    if (ctx.clock().Now() - start >= timeout) return;
    if (!SleepFor(ctx, std::chrono::milliseconds(500))) return;
  }
}

Error SyncService::PrioritizeGroup(int64_t group_id) {
  if (group_id <= 0) return Error();
  // The queue is reordered before the database is needed, so this part works even when the listing
  // below fails.
  int moved = startQ_.prioritize(group_id);
  if (!DB) return Error();
  auto accounts = db::ListSyncEnabledAccounts(*DB);
  if (!accounts) return accounts.error();
  int nudged = 0;
  for (const auto& a : *accounts) {
    // Sessions that already caught up, or never were behind, are left alone.
    if (a.GroupID != group_id || !inLaunchCatchup(a.ID)) continue;
    if (auto s = session(a.ID)) {
      s->TriggerReconcile();
      ++nudged;
    }
  }
  if (moved > 0 || nudged > 0) {
    Logf("sync: prioritize group %lld — %d queued account(s) moved up, %d live session(s) nudged", ll(group_id), moved,
         nudged);
  }
  return Error();
}

// ---- Launch catch-up ---------------------------------------------------------------

void SyncService::beginLaunchCatchup(const std::vector<db::Account>& accounts) {
  // If the read fails this stays empty, and every account below is then treated as never synced,
  // which means stale.
  std::map<int64_t, TimePoint> last;
  if (DB) {
    if (auto r = db::LastSyncedAtByAccount(*DB); r) {
      last = std::move(*r);
    } else {
      Logf("launch catch-up: read last_synced_at: %s", r.error().Message().c_str());
    }
  }
  TimePoint now = clockRef().Now();
  int64_t total = 0;
  Duration stalest{0};
  {
    std::lock_guard lk(catchupMu_);
    if (catchup_) return;  // once per process
    catchupRun run;
    for (const auto& a : accounts) {
      // Cloud accounts get no entry, so later completions for them find nothing and stay silent.
      if (a.CloudMode) continue;
      catchupAccount ca;
      ca.groupID = a.GroupID;
      // Stale until a recorded sync time shows otherwise; a never-synced account is in the
      // catch-up with its staleness unknown.
      bool stale = true;
      if (auto it = last.find(a.ID); it != last.end()) {
        // A sync time ahead of the clock would give a negative age; it is clamped to zero and so
        // counts as fresh.
        ca.staleness = std::max(Duration(0), Duration(now - it->second));
        ca.known = true;
        stale = ca.staleness > kStaleAfter;
      }
      if (stale) {
        // inCatchup is cleared when the account finishes, while loud stays set, so the status can
        // still tell a finished account from one that was fresh at launch.
        ca.loud = ca.inCatchup = true;
        ++run.total;
        ++run.pending;
        if (ca.known) run.stalest = std::max(run.stalest, ca.staleness);
      }
      run.accounts[a.ID] = ca;
    }
    run.started = run.total > 0;
    total = run.total;
    stalest = run.stalest;
    // Stored even when nothing is stale, so that a second call stops at the check above.
    catchup_ = std::move(run);
    if (total > 0) {
      // The timer may fire after the service is gone. It holds a weak pointer to a cell with the
      // service's address, and a dead cell or a null address makes it do nothing.
      std::weak_ptr<std::atomic<SyncService*>> weak = self_;
      catchupExpiry_ = clockRef().AfterFunc(kCatchupExpiry, [weak] {
        if (auto self = weak.lock()) {
          if (SyncService* svc = self->load()) svc->expireLaunchCatchup();
        }
      });
    }
  }
  // Sent outside the lock, so a listener may call GetCatchupStatus, which takes the same lock.
  if (total > 0) emit("catchup:started", Json{{"accounts", total}, {"stalest_seconds", wholeSeconds(stalest)}});
}

bool SyncService::inLaunchCatchup(int64_t account_id) {
  std::lock_guard lk(catchupMu_);
  if (!catchup_) return false;
  auto it = catchup_->accounts.find(account_id);
  return it != catchup_->accounts.end() && it->second.inCatchup;
}

void SyncService::finishCatchup(int64_t account_id, bool abandoned) {
  std::optional<Json> account_event, done_event;
  {
    std::lock_guard lk(catchupMu_);
    if (!catchup_) return;
    auto it = catchup_->accounts.find(account_id);
    // A repeated completion, or one for an account that was fresh, ends here without an event.
    if (it == catchup_->accounts.end() || !it->second.inCatchup) return;
    catchupAccount& ca = it->second;
    ca.inCatchup = false;
    // An abandoned account leaves the count like a completed one, but its status never shows it as
    // done.
    if (!abandoned) ca.completed = true;
    if (ca.loud && catchup_->pending > 0) {
      --catchup_->pending;
      Json ev{{"account_id", account_id}, {"group_id", ca.groupID}, {"remaining", catchup_->pending}};
      if (abandoned) ev["abandoned"] = true;
      account_event = std::move(ev);
    }
    // After an expiry the count still goes down and account events still go out, but done is set
    // already, so no second "catchup:done" follows.
    if (catchup_->pending == 0 && !catchup_->done) {
      catchup_->done = true;
      done_event = Json{{"accounts", catchup_->total}, {"expired", false}, {"pending", 0}};
    }
  }
  if (account_event) emit("catchup:account", *account_event);
  if (done_event) emit("catchup:done", *done_event);
}

void SyncService::completeLaunchCatchup(int64_t account_id) { finishCatchup(account_id, false); }
void SyncService::abandonLaunchCatchup(int64_t account_id) { finishCatchup(account_id, true); }

void SyncService::expireLaunchCatchup() {
  int64_t total = 0, pending = 0;
  {
    std::lock_guard lk(catchupMu_);
    // The timer is not stopped when the catch-up ends by itself; it finds done set and returns.
    if (!catchup_ || !catchup_->started || catchup_->done) return;
    catchup_->done = true;
    catchup_->expired = true;
    total = catchup_->total;
    pending = catchup_->pending;
  }
  Logf("launch catch-up: expired after %s with %lld account(s) still pending", FormatDuration(kCatchupExpiry).c_str(),
       ll(pending));
  emit("catchup:done", Json{{"accounts", total}, {"expired", true}, {"pending", pending}});
}

CatchupStatus SyncService::GetCatchupStatus() {
  CatchupStatus s;
  std::lock_guard lk(catchupMu_);
  if (!catchup_) return s;
  s.Accounts = catchup_->total;
  s.Remaining = catchup_->pending;
  s.StalestSeconds = wholeSeconds(catchup_->stalest);
  s.Done = catchup_->done;
  s.Expired = catchup_->expired;
  for (const auto& [id, ca] : catchup_->accounts) {  // the map keeps ids ascending
    CatchupAccountStatus a;
    a.AccountID = id;
    a.GroupID = ca.groupID;
    a.StalenessKnown = ca.known;
    if (ca.known) a.StalenessSeconds = wholeSeconds(ca.staleness);
    // Accounts that were fresh at launch are listed too, with both flags false.
    a.InCatchup = ca.loud && ca.inCatchup;
    a.Done = ca.loud && ca.completed;
    s.InCatchup = s.InCatchup || a.InCatchup;
    s.AccountStates.push_back(a);
  }
  return s;
}

std::string CatchupStatusJSON(const CatchupStatus& s) {
  // The ordered type keeps the keys as written here, and a test compares the start of this text.
  OrderedJson states = OrderedJson::array();
  for (const auto& a : s.AccountStates) {
    states.push_back(OrderedJson{{"account_id", a.AccountID},
                                 {"group_id", a.GroupID},
                                 {"staleness_seconds", a.StalenessSeconds},
                                 {"staleness_known", a.StalenessKnown},
                                 {"in_catchup", a.InCatchup},
                                 {"done", a.Done}});
  }
  OrderedJson j{{"in_catchup", s.InCatchup},
                {"done", s.Done},
                {"expired", s.Expired},
                {"accounts", s.Accounts},
                {"remaining", s.Remaining},
                {"stalest_seconds", s.StalestSeconds},
                {"account_states", std::move(states)}};
  return DumpJSON(j);
}

}  // namespace kestiva::services::sync
