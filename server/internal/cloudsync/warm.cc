// Body warming: one warmer per running account fetches bodies ahead of
// time (a burst of the newest at start, paced batches of recent mail,
// small batches on arrival), and steps back whenever the account's
// connections are under pressure.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/db/messages/bodies.h"
#include "core/services/content/content_service.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

// Limits for one paced pass: runPass hands both to list, the first as the share of each folder and
// the second as the cap on the whole batch.
constexpr int kPerFolder = 20;
constexpr int kPassLimit = 100;
constexpr int kEagerMax = 40;
constexpr int kArrivalMax = 20;
// Only a fetch shorter than this counts as quick, so one of exactly 3 s is already slow; three
// slow ones in a row end the pass.
constexpr Duration kSlowFetch = 3s;
constexpr Duration kSlowPause = 60s;

}  // namespace

// Cancellation is dropped, so a session that ends does not leave its own shutdown behind as the
// last error. The lock is needed because bodyWarmStatus reads the text while the warming tasks
// write it.
void bodyWarmer::noteErr(const Error& err) {
  if (!err || Is(err, kErrCanceled)) return;
  std::lock_guard lk(errMu_);
  lastErr_ = err.Message();
}

std::string bodyWarmer::lastErr() {
  std::lock_guard lk(errMu_);
  return lastErr_;
}

// Logs a state once, on entering it. A loop that finds the window drained ten times in a row
// writes one line.
void bodyWarmer::logState(const std::string& state, const std::string& line) {
  if (state == state_) return;
  state_ = state;
  Logf("%s", line.c_str());
}

// Runs on its own task beside the paced loop, so it leaves noProg_, stalled_ and reported_ alone:
// those are unlocked and belong to run. Passing count twice lets a single folder fill the whole
// batch.
void bodyWarmer::runEagerRecent(const Context& c, int count) {
  if (count <= 0 || c.Done()) return;
  count = std::min(count, kEagerMax);
  auto ids = list(kWarmWindowDays, count, count);
  if (!ids) {
    Logf("cloudsync: account=%lld eager recent warm: list candidates: %s", ll(accountID), ids.error().Message().c_str());
    return;
  }
  int fails = 0;
  for (const auto& id : *ids) {
    if (c.Done()) return;
    if (Error err = warm(id)) {
      noteErr(err);
      // A success sets the streak back to zero, so two failures, a success and two more failures
      // do not stop the burst. What it leaves unwarmed is still up for the paced passes.
      if (++fails >= 3) {
        Logf("cloudsync: account=%lld eager recent warm: %d consecutive failures — handing off to the paced loop "
             "(last error: %s)",
             ll(accountID), fails, err.Message().c_str());
        return;
      }
      continue;
    }
    warmed.fetch_add(1);
    {
      std::lock_guard lk(errMu_);
      lastErr_.clear();
    }
    fails = 0;
  }
  Logf("cloudsync: account=%lld eager recent warm: warmed up to %zu of the newest inbox bodies", ll(accountID),
       ids->size());
}

// Returns how many bodies were warmed and how many candidates were listed. A pass that starts
// under pressure gives {0, 0}, just as a drained window does, so run has to ask about pressure
// again before it reads the pair.
std::pair<int, int> bodyWarmer::runPass(const Context& c) {
  if (underPressure()) return {0, 0};
  auto ids = list(kWarmWindowDays, kPerFolder, kPassLimit);
  if (!ids) {
    Logf("cloudsync: account=%lld body warm: list candidates: %s", ll(accountID), ids.error().Message().c_str());
    return {0, 0};
  }
  if (ids->empty()) {
    noProg_ = 0;
    reported_ = false;
    // With no candidates left there is nothing to be stalled on, so an open stall is closed here
    // even though this pass warmed nothing.
    if (stalled_) {
      stalled_ = false;
      emit("body_warm_recovered", "info", "body warm resumed", nullptr);
    }
    return {0, 0};
  }
  int done = 0, fails = 0, slow = 0;
  Clock& clk = c.clock();
  for (const auto& id : *ids) {
    // Asked again before each fetch, so pressure that builds up midway ends the pass and leaves
    // the remaining candidates for a later one.
    if (c.Done() || underPressure()) break;
    const TimePoint start = clk.Now();
    if (Error err = warm(id)) {
      noteErr(err);
      // fails starts anew with each pass but reported_ outlives it, so a streak running over
      // several passes is reported once, at its third failure. Only a success or an empty list
      // arms the report again.
      if (++fails >= 3 && !reported_) {
        reported_ = true;
        nlohmann::json d = {{"consecutive", 3}, {"error", err.Message()}};
        emit("provider_error", "warn", "body warm: repeated fetch failures", &d);
      }
      continue;
    }
    reported_ = false;
    warmed.fetch_add(1);
    {
      std::lock_guard lk(errMu_);
      lastErr_.clear();
    }
    ++done;
    fails = 0;
    // Only successful fetches are timed; a failed one neither adds to the slow streak nor breaks
    // it. Fetches of 3 s, 1 s and 3 s leave slow at 1, while three of 3 s pause the account.
    if (clk.Now() - start < kSlowFetch) {
      slow = 0;
    } else if (++slow >= 3) {
      Logf("cloudsync: account=%lld body warm: slow-fetch spiral (%d consecutive ≥%s) — pausing %s", ll(accountID),
           slow, FormatDuration(kSlowFetch).c_str(), FormatDuration(kSlowPause).c_str());
      markPressure(kSlowPause);
      break;
    }
  }
  if (done > 0) {
    noProg_ = 0;
    if (stalled_) {
      stalled_ = false;
      emit("body_warm_recovered", "info", "body warm resumed", nullptr);
    }
  } else if (++noProg_ > 2 && !stalled_) {
    stalled_ = true;
    nlohmann::json d = {{"candidates", ids->size()}, {"error", lastErr()}};
    emit("body_warm_stalled", "error", "body warm made no progress for 3 consecutive passes", &d);
  }
  return {done, static_cast<int>(ids->size())};
}

// Sleeps before each pass, the first included, and returns once the sleep is cut short by the end
// of the context. With the default pacing that is 60 s at the start, then 10 s after progress, 10
// min when drained and 2 min after pressure or a fruitless pass.
void bodyWarmer::run(const Context& c) {
  Duration pause = pacing.start;
  while (SleepFor(c, pause)) {
    auto [done, seen] = runPass(c);
    const int64_t total = warmed.load();
    // Must come before the test of seen: a pass skipped for pressure also saw 0 candidates and
    // would otherwise be taken for a drained window and sleep for the idle pause.
    if (underPressure()) {
      logState("paused", "bodywarm[" + email + "]: paused — account under connection pressure (total " +
                             std::to_string(total) + ")");
      pause = pacing.pressure;
    } else if (seen == 0) {
      logState("drained", "bodywarm[" + email + "]: window warm — no candidates left (total " + std::to_string(total) +
                              ")");
      pause = pacing.idle;
    } else if (done > 0) {
      // Set directly because each productive batch gets its own line; the change also lets a later
      // "drained" or "paused" be logged again.
      state_ = "progress";
      Logf("bodywarm[%s]: warmed %d (total %lld, %d in batch)", email.c_str(), done, ll(total), seen);
      pause = pacing.batch;
    } else {
      logState("noprogress", "bodywarm[" + email + "]: warmed 0 of " + std::to_string(seen) + " candidates (total " +
                                 std::to_string(total) + ") — backing off " + FormatDuration(pacing.pressure));
      pause = pacing.pressure;
    }
  }
}

void bodyWarmer::kickArrival(int arrivals) {
  if (arrivals <= 0 || ctx.Done()) return;
  bool expected = false;
  // Claims the single arrival batch before spawning it. A kick that finds it taken is dropped, not
  // queued.
  if (!arrivalBusy.compare_exchange_strong(expected, true)) return;
  const int n = std::min(arrivals, kArrivalMax);
  // The task holds a plain pointer, so whoever sets spawn has to keep the warmer alive until the
  // task returns.
  auto self = this;
  spawn([self, n] {
    self->runArrival(self->ctx, n);
    self->arrivalBusy.store(false);
  });
}

// Has no failure limit: a body that fails is skipped, and the batch is at most kArrivalMax long
// anyway. Like the eager burst it keeps off the paced loop's counters.
void bodyWarmer::runArrival(const Context& c, int count) {
  if (underPressure()) return;
  auto ids = list(kWarmWindowDays, count, count);
  if (!ids) {
    Logf("cloudsync: account=%lld arrival warm: list candidates: %s", ll(accountID), ids.error().Message().c_str());
    return;
  }
  for (const auto& id : *ids) {
    if (c.Done() || underPressure()) return;
    if (Error err = warm(id)) {
      noteErr(err);
      continue;
    }
    warmed.fetch_add(1);
    std::lock_guard lk(errMu_);
    lastErr_.clear();
  }
}

// Blocks for as long as ctx lives, since the paced loop runs on the caller's own task. The
// callbacks hold a shared_ptr to this userSync, so it outlives the tasks that use them.
void userSync::warmBodies(const Context& ctx, int64_t account_id) {
  auto w = std::make_shared<bodyWarmer>();
  w->accountID = account_id;
  w->email = accountEmail(account_id);
  auto self = shared_from_this();
  w->list = [self, account_id](int days, int per_folder, int limit) -> Result<std::vector<std::string>> {
    auto refs = db::ListEmailsNeedingBodyWarm(*self->db, account_id, days, per_folder, limit);
    if (!refs) return Fail(refs.error());
    std::vector<std::string> out;
    for (const auto& r : *refs) out.push_back(r.ID);
    return out;
  };
  w->warm = [self](const std::string& id) -> Error {
    auto r = self->content->prefetchBodyNoLinks(id);
    // A body already on its way (a device's open of it) is warm all the same.
    if (!r && Is(r.error(), services::content::errBodyOnItsWay)) return Error();
    return r ? Error() : r.error();
  };
  w->underPressure = [self, account_id] { return self->pool && self->pool->AccountUnderPressure(account_id); };
  w->markPressure = [self, account_id](Duration d) {
    if (self->pool) self->pool->MarkAccountPressure(account_id, d);
  };
  const std::string address = w->email;
  w->emit = [self, address](const std::string& kind, const std::string& severity, const std::string& message,
                            const nlohmann::json* detail) { self->emit(kind, severity, address, message, detail); };
  w->ctx = ctx;
  w->spawn = [self, w](std::function<void()> fn) { self->spawn([w, fn = std::move(fn)] { fn(); }); };
  if (warmPace) w->pacing = *warmPace;
  {
    std::lock_guard lk(mu);
    // Registered before any fetching starts, so that kickBodyWarm and bodyWarmStatus can find the
    // warmer from the first body on.
    warmers[account_id] = w;
  }
  Logf("cloudsync: user=%s account=%lld body warm on (%dd window, %d/folder per batch)", userID.c_str(),
       ll(account_id), kWarmWindowDays, kPerFolder);
  spawn([w, ctx] { w->runEagerRecent(ctx, kEagerMax); });
  w->run(ctx);
  std::lock_guard lk(mu);
  auto it = warmers.find(account_id);
  // Erases only its own entry: if a later call for the same account has put its warmer here
  // meanwhile, that one stays.
  if (it != warmers.end() && it->second == w) warmers.erase(it);
}

void userSync::kickBodyWarm(int64_t account_id, int arrivals) {
  std::shared_ptr<bodyWarmer> w;
  {
    std::lock_guard lk(mu);
    auto it = warmers.find(account_id);
    if (it == warmers.end()) return;
    // The copy keeps the warmer alive if warmBodies erases it meanwhile, and lets the kick run
    // without mu held.
    w = it->second;
  }
  w->kickArrival(arrivals);
}

// Serves a count for up to 60 s before asking the database again, and queries without holding mu.
// If the query fails, the old count is returned, or 0 if there is none, and its time is not
// renewed, so the next call tries again.
int64_t userSync::pendingBodies(int64_t account_id) {
  const TimePoint now = engine->clock().Now();
  int64_t old = 0;
  {
    std::lock_guard lk(mu);
    auto it = bodyPending.find(account_id);
    if (it != bodyPending.end()) {
      if (now - it->second.at < 60s) return it->second.n;
      old = it->second.n;
    }
  }
  auto n = db::CountEmailsNeedingBodyWarm(*db, account_id, kWarmWindowDays);
  if (!n) return old;
  std::lock_guard lk(mu);
  bodyPending[account_id] = pendingCount{*n, now};
  return *n;
}

std::tuple<int64_t, int64_t, std::string> userSync::bodyWarmStatus(int64_t account_id) {
  std::shared_ptr<bodyWarmer> w;
  {
    std::lock_guard lk(mu);
    auto it = warmers.find(account_id);
    if (it != warmers.end()) w = it->second;
  }
  // Has to stay outside the block above: pendingBodies locks mu itself, and a std::mutex cannot be
  // locked twice by one thread.
  const int64_t pending = pendingBodies(account_id);
  if (!w) return {0, pending, ""};
  return {w->warmed.load(), pending, w->lastErr()};
}

}  // namespace kestiva::server::cloudsync
