/*
 * Turns kicks into paced snapshot builds. A kick arms a numbered timer under lumbetMu, the timer
 * queues the user, and a pool worker runs the build, records its cost and arms another timer if a
 * kick came in meanwhile. A forced build skips timer and queue but takes the same per-user mutex.
 * Neither lumbetMu nor poolMu_ is held while a build runs, so kicks stay quick. Teardown shuts the
 * gate first, then joins the workers, then the background tasks.
 */
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"

#include <algorithm>
#include <cstring>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/keys/bytes.h"
#include "core/keys/keys.h"
#include "core/services/actionbox/service.h"
#include "core/wire/wire.h"
#include "core/services/sync/conn/status.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_cal.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

using namespace std::chrono_literals;

const char kHubLeaseOwner[] = "kestiva-hub";
const char kProactiveBudgetUsed[] = "agent: proactive budget used";

const std::vector<std::string>& LumbetHubCaps() {
  static const std::vector<std::string> caps = {
      "open",   "sendstate", "daylabel",     "tasks",     "emailtask",   "tasksuggest", "eventwrite",
      "calvis", "freebusy",  "images",       "trackers",  "notes",       "setaside",    "availability",
      "agentactions", "focusask", "joinapprove", "dismissask", "edition", "receipts"};
  return caps;
}

// The gap counts from the end of the last build, so time already passed is subtracted. If that
// build took 2 s and ended 1 s ago, an ordinary kick has a gap of max(3, 8) = 8 s and waits 7 s; a
// soon one has a gap of 2 s and waits 1 s.
Duration lumbetUserSched::delay(TimePoint now, bool soon) const {
  if (lastEnd == TimePoint{}) return kLumbetFirstDelay;
  Duration gap;
  if (soon) {
    gap = std::min(std::max(kLumbetFirstDelay, lastDur), kLumbetSoonMaxGap);
  } else {
    gap = seeding ? kLumbetSeedingGap : kLumbetGap;
    // Four times the build's duration keeps a user's builds to about a fifth of the time, until
    // the cap: a 10 s build would ask for 40 s and gets 30 s.
    gap = std::min(std::max(gap, 4 * lastDur), kLumbetMaxGap);
  }
  Duration d = lastEnd + gap - now;
  // Even a long overdue build waits the first delay, so that a burst of kicks ends up in one
  // build.
  return d <= kLumbetFirstDelay ? kLumbetFirstDelay : d;
}

// ---- lumbetTasks

void lumbetTasks::Go(const char* what, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Threads that ended since the last start are joined here, so the list
  // stays as long as the work still running.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (std::find(done_.begin(), done_.end(), it->get_id()) != done_.end()) {
      // Joining under mu_ cannot deadlock: a thread lists its id as its last step under this lock,
      // so it needs the lock no more.
      it->join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  // Ids of joined threads may be reused by new ones; a stale id would make a later call join a
  // thread that is still running.
  done_.clear();
  // The thread keeps the pointer `what`, not a copy, so callers must pass text that outlives the
  // work, such as a literal.
  threads_.emplace_back([this, what, fn = std::move(fn)] {
    // An exception that left the thread's function would end the whole process.
    try {
      fn();
    } catch (const std::exception& e) {
      Logf("lumbet: %s failed: %s", what, e.what());
    } catch (...) {
      Logf("lumbet: %s failed", what);
    }
    std::lock_guard lock(mu_);
    done_.push_back(std::this_thread::get_id());
  });
}

// Joins without holding mu_, since ending tasks need it to list themselves, and repeats because a
// task may start another while being joined.
void lumbetTasks::Wait() {
  for (;;) {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
    std::lock_guard lock(mu_);
    done_.clear();
  }
}

// ---- Scheduling

int LumbetSnapshots::DefaultMaxBuilds() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may report 0 when the count is unknown; that gives 2, as one core does,
  // while 8 cores give 4.
  return std::max(2, cores / 2);
}

LumbetSnapshots::LumbetSnapshots(Lumbet& lumbet) : lumbet_(lumbet), important_(lumbet, tasks_) {
  std::tie(life_, stop_) = WithCancel(WithClock(Context::Background(), lumbet.clock()));
}

bool LumbetSnapshots::liveGate::Enter() {
  std::lock_guard lock(mu);
  if (!open) return false;
  ++inside;
  return true;
}

void LumbetSnapshots::liveGate::Leave() {
  std::lock_guard lock(mu);
  if (--inside == 0) cv.notify_all();
}

// Once open is false the count can only fall, so the wait ends when the last caller leaves.
// Calling this from inside the gate would wait forever.
void LumbetSnapshots::liveGate::Shut() {
  std::unique_lock lock(mu);
  open = false;
  cv.wait(lock, [&] { return inside == 0; });
}

// The order matters: stop_ cuts the start-up pause short, and the shut gate keeps timers and kicks
// from queueing more. The workers are joined without poolMu_, which they need in order to see
// closing_.
LumbetSnapshots::~LumbetSnapshots() {
  stop_();
  gate_->Shut();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(poolMu_);
    closing_ = true;
    workers.swap(workers_);
  }
  poolCv_.notify_all();
  for (auto& w : workers) w.join();
  tasks_.Wait();
}

// Call with lumbetMu held. The shared pointer lets a build keep using the entry after the lock is
// released.
std::shared_ptr<lumbetUserSched> LumbetSnapshots::schedLocked(const std::string& user_id) {
  auto& s = lumbetSched[user_id];
  if (!s) s = std::make_shared<lumbetUserSched>();
  return s;
}

std::shared_ptr<lumbetUserSched> LumbetSnapshots::sched(const std::string& user_id) {
  std::lock_guard lock(lumbetMu);
  return schedLocked(user_id);
}

LumbetSnapshots::schedState LumbetSnapshots::state(const std::string& user_id) {
  std::lock_guard lock(lumbetMu);
  auto s = schedLocked(user_id);
  // The values follow the field order of schedState; swapped bools would still compile.
  return {s->scheduled, s->running, s->dirty, s->aiRunning, s->soon, s->lastEnd, s->aiFailed, s->lastDur};
}

// With a null store, or a phone already attached, the existing phone is returned and the passed
// store is destroyed. Moving the store afterwards keeps its address, so the pointer given to the
// engine stays valid.
EnginePhone* AttachPhone(Engine& engine, std::unique_ptr<LumbetStore> store) {
  if (!store || engine.phone()) return PhoneOf(engine);
  EnginePhone* phone = AttachPhone(engine, store.get());
  phone->storeOwned = std::move(store);
  return phone;
}

void EnginePhone::EnableSnapshots(Lumbet::Logger log) {
  if (snapshots) return;
  snapshots = std::make_unique<LumbetSnapshots>(*lumbet);
  Engine* e = &engine_;
  // The accounts whose sync is in trouble carry their health to the phone.
  snapshots->SyncHealth = [e](const std::string& user_id) {
    std::map<int64_t, OrderedJson> out;
    auto us = e->loadedUser(user_id);
    if (!us) return out;
    // Ids and addresses are copied out so that AccountSyncHealth is called without the user's
    // lock.
    std::vector<std::pair<int64_t, std::string>> accounts;
    {
      std::lock_guard lk(us->mu);
      for (const auto& [id, sess] : us->sessions) accounts.emplace_back(id, sess.email);
    }
    for (const auto& [id, email] : accounts) {
      auto h = e->AccountSyncHealth(user_id, email);
      if (!h || !h->Incident()) continue;
      // The right side is evaluated first, so a record that does not parse leaves no entry for its
      // account and the others still go out.
      try {
        out[id] = OrderedJson::parse(services::sync::SyncHealthJSON(*h));
      } catch (const std::exception&) {
      }
    }
    return out;
  };
  snapshots->CapWired = [this](const std::string& word) { return CapWired(word); };
  snapshots->OnTaskReverted = [e](const std::string& user_id, int64_t group_id, const db::ChecklistItem& item) {
    publishRevertedTask(*e, user_id, group_id, item);
  };
  snapshots->EnableLumbetSnapshots(std::move(log));
}


// The callbacks hold their own reference to the gate and touch `this` only inside it, so they may
// outlive the scheduler.
void LumbetSnapshots::EnableLumbetSnapshots(Lumbet::Logger log) {
  lumbet_.setSnapshotKick([this, gate = gate_](const std::string& user, bool soon) {
    Through(gate, [&] { kickLumbetSnapshot(user, soon); });
  });
  lumbet_.setSnapshotBuild([this, gate = gate_](const std::string& user) {
    Through(gate, [&] { buildAndStoreLumbetSnapshot(user); });
  });
  lumbet_.enableSnapshots(std::move(log));
  tasks_.Go("startup refresh", [this] { startupRefresh(life_); });
}

// Waits up to 12 pauses of 5 s, one minute, for users to appear. The first round that finds some
// kicks them all and ends the task.
void LumbetSnapshots::startupRefresh(const Context& ctx) {
  for (int attempt = 0; attempt < kLumbetStartupAttempts; ++attempt) {
    if (!SleepFor(ctx, kLumbetStartupPause)) return;
    if (!lumbetSnapshotsOn()) return;
    auto users = lumbet_.users()->LiveUserIDs();
    if (users.empty()) continue;
    lumbet_.snapshotLogf("lumbet: startup refresh for %d user(s)", static_cast<int>(users.size()));
    for (const auto& u : users) kickLumbetSnapshot(u);
    return;
  }
}

// Call with lumbetMu held. During a build the kick only marks the schedule dirty, and the end of
// that build arms the timer; when idle it arms one here.
LumbetSnapshots::lumbetArm LumbetSnapshots::armLumbetLocked(const std::string& user_id, TimePoint now, bool soon) {
  auto s = schedLocked(user_id);
  if (s->running) {
    s->dirty = true;
    s->soon = s->soon || soon;
    return {};
  }
  if (s->scheduled) {
    // The pending build picks the change up; one a user made brings it
    // forward when it is due later than a build for that change would be.
    if (!soon || s->soon) return {};
    s->soon = true;
    const Duration d = s->delay(now, true);
    // Say the last build took 5 s and ended at 0, so the pending one is due at 20 s. A soon kick
    // at 6 s could build at 7 s and replaces the timer, which is not cancelled but made stale by
    // the new number.
    if (now + d >= s->due) return {};
    s->due = now + d;
    return {d, true, ++s->timer};
  }
  s->scheduled = true;
  s->soon = soon;
  const Duration d = s->delay(now, soon);
  s->due = now + d;
  return {d, true, ++s->timer};
}

void LumbetSnapshots::kickLumbetSnapshot(const std::string& user_id, bool soon) {
  if (user_id.empty() || !lumbetSnapshotsOn()) return;
  lumbetArm armed;
  {
    std::lock_guard lock(lumbetMu);
    armed = armLumbetLocked(user_id, lumbet_.clock().Now(), soon);
  }
  // Armed after lumbetMu is released, because a callback run at once would lock it again.
  if (armed.arm) {
    lumbetAfterFunc(armed.delay, [this, user_id, t = armed.timer] { lumbetTimerFired(user_id, t); });
  }
}

void LumbetSnapshots::lumbetTimerFired(const std::string& user_id, uint64_t timer) {
  {
    std::lock_guard lock(lumbetMu);
    auto s = schedLocked(user_id);
    if (!s->scheduled || s->timer != timer) return;
  }
  // `scheduled` stays set while the user waits in the queue, so further kicks join this build
  // instead of queueing another.
  submitBuild(user_id);
}

void LumbetSnapshots::lumbetAfterFunc(Duration d, std::function<void()> fn) {
  // A timer that fires after this scheduler is gone finds the gate shut.
  auto gated = [gate = gate_, fn = std::move(fn)] { Through(gate, fn); };
  if (lumbetAfter) {
    lumbetAfter(d, std::move(gated));
    return;
  }
  lumbet_.clock().AfterFunc(d, std::move(gated));
}

// The timer's callback only queues the user: the builds of the whole hub
// run on MaxBuilds workers, so a start-up kick of every user, or many
// timers falling due together, cannot start a build per user at once.
void LumbetSnapshots::submitBuild(const std::string& user_id) {
  {
    std::lock_guard lock(poolMu_);
    if (closing_) return;
    queue_.push_back(user_id);
    // Each submission adds a worker until the limit is reached, and workers then stay. A MaxBuilds
    // below 1 counts as 1.
    if (static_cast<int>(workers_.size()) < std::max(1, MaxBuilds)) workers_.emplace_back([this] { buildWorker(); });
  }
  poolCv_.notify_one();
}

void LumbetSnapshots::buildWorker() {
  for (;;) {
    std::string user;
    {
      std::unique_lock lock(poolMu_);
      poolCv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Checked before the queue, so users still waiting at shutdown are dropped, not built.
      if (closing_) return;
      user = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      runScheduledLumbetBuild(user);
    } catch (const std::exception& e) {
      lumbet_.snapshotLogf("lumbet: build for %s failed: %s", user.c_str(), e.what());
    }
  }
}

void LumbetSnapshots::runScheduledLumbetBuild(const std::string& user_id) {
  std::shared_ptr<lumbetUserSched> s;
  {
    std::lock_guard lock(lumbetMu);
    s = schedLocked(user_id);
    s->scheduled = false;
    s->soon = false;
    if (!lumbetSnapshotsOn()) return;
    s->running = true;
    // Cleared before the build reads anything: a kick from here on sets it again and leads to one
    // more build, while earlier kicks are covered by this one.
    s->dirty = false;
  }
  const TimePoint start = lumbet_.clock().Now();
  const bool want_ai = buildLumbetSerial(user_id, false);
  const TimePoint end = lumbet_.clock().Now();
  const bool seeding = userSeeding(user_id);
  lumbetArm again;
  {
    std::lock_guard lock(lumbetMu);
    s->running = false;
    s->seeding = seeding;
    s->lastEnd = end;
    s->lastDur = end - start;
    if (s->dirty && lumbetSnapshotsOn()) {
      s->scheduled = true;
      // lastEnd was just set to `end`, so the full gap applies: after a 2 s build 8 s, or 2 s if a
      // kick during it was soon.
      const Duration d = s->delay(end, s->soon);
      s->due = end + d;
      again = {d, true, ++s->timer};
    } else {
      s->soon = false;
    }
    s->dirty = false;
  }
  if (again.arm) lumbetAfterFunc(again.delay, [this, user_id, t = again.timer] { lumbetTimerFired(user_id, t); });
  if (want_ai) startLumbetAIRefresh(user_id);
}

// Returns whether an AI refresh is wanted. sched releases lumbetMu before the build mutex is
// taken, so a caller waiting for another build of this user does not block kicks.
bool LumbetSnapshots::buildLumbetSerial(const std::string& user_id, bool force) {
  auto s = sched(user_id);
  std::lock_guard build(s->build);
  return lumbetBuildFn ? lumbetBuildFn(user_id) : buildLumbetSnapshot(user_id, force);
}

// Runs on the caller's thread and sets neither `running` nor `lastEnd` itself, leaving the pacing
// to scheduled builds.
void LumbetSnapshots::buildAndStoreLumbetSnapshot(const std::string& user_id) {
  if (buildLumbetSerial(user_id, true)) startLumbetAIRefresh(user_id);
}

bool LumbetSnapshots::userSeeding(const std::string& user_id) {
  if (lumbetSeedingFn) return lumbetSeedingFn(user_id);
  auto u = lumbet_.users()->User(user_id, false);
  // A missing user or an unset hook counts as not seeding, which selects the shorter gap.
  return u && u->Seeding && u->Seeding();
}

}  // namespace kestiva::server::cloudsync
