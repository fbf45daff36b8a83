/*
 * Runs periodic ticks on threads of their own and hands idle passes and write probes to further
 * threads, so slow work does not hold up the loop that asked for it. A clock gap leads into the
 * same recovery routine that callers may invoke directly, and wake_mu_ guards the times both
 * depend on. Spawned threads are kept in tasks_, where later spawns reap the finished ones and the
 * destructor joins the rest. An unset hook skips its step.
 */
#include "desktop/internal/loops/loops.h"

#include "core/base/log.h"

namespace kestiva::loops {

namespace {

constexpr auto kWakeDebounce = std::chrono::seconds(5);
constexpr auto kBackfillPause = std::chrono::seconds(60);
constexpr auto kGapEvery = std::chrono::seconds(20);
constexpr auto kGapThreshold = std::chrono::seconds(60);
constexpr auto kDueEvery = std::chrono::seconds(60);
constexpr auto kIdleEvery = std::chrono::minutes(20);
constexpr auto kProbeEvery = std::chrono::seconds(10);
constexpr auto kProbeLimit = std::chrono::seconds(12);

std::string Millis(Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

Loops::Loops(Hooks hooks, Clock* clock)
    : hooks_(std::move(hooks)), clock_(clock ? clock : &RealClock()), last_tick_(clock_->Now()) {}

Loops::~Loops() {
  // The loops are joined before the tasks because a tick still running may add to tasks_.
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lk(tasks_mu_);
  for (auto& t : tasks_) {
    if (t.th.joinable()) t.th.join();
  }
}

// Reaps before adding: the 10 s probe alone would otherwise leave 360 finished threads an hour
// unjoined. Only threads whose flag is set are joined, so a running task does not block the
// caller. fn must not throw, since an exception leaving a std::thread ends the process.
void Loops::spawn(std::function<void()> fn) {
  std::lock_guard lk(tasks_mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->th.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

bool Loops::WakeRecovery(const std::string& reason) {
  {
    std::lock_guard lk(wake_mu_);
    TimePoint now = clock_->Now();
    if (last_recovery_ && now - *last_recovery_ < kWakeDebounce) return false;
    // Stamped before the work begins, so a trigger arriving during a slow recovery is dropped too.
    // A dropped call leaves the stamp alone and does not lengthen the window.
    last_recovery_ = now;
  }
  Logf("wake recovery (%s) — draining pool + reconnecting sessions", reason.c_str());
  if (hooks_.SuppressBackfillFor) hooks_.SuppressBackfillFor(kBackfillPause);
  if (hooks_.DrainAll) hooks_.DrainAll();
  int n = hooks_.ReconnectAll ? hooks_.ReconnectAll() : 0;
  if (hooks_.RecoverCrossDevice) hooks_.RecoverCrossDevice();
  Logf("wake recovery (%s): nudged %d session(s) to reconnect", reason.c_str(), n);
  return true;
}

void Loops::ClockGapTick() {
  // The wall clock runs on while the computer sleeps; the gap between two
  // ticks 20 s apart then tells how long it slept.
  Duration gap;
  {
    std::lock_guard lk(wake_mu_);
    TimePoint now = clock_->Now();
    gap = now - last_tick_;
    last_tick_ = now;
  }
  // Called after the block has released wake_mu_, which WakeRecovery locks itself; a std::mutex
  // cannot be locked twice by one thread.
  if (gap > kGapThreshold) WakeRecovery("clock-gap");
}

void Loops::DueTick(const Context& ctx) {
  if (hooks_.ProcessDueSnoozes) {
    auto n = hooks_.ProcessDueSnoozes(ctx);
    if (!n) {
      Logf("snooze tick: %s", n.error().Message().c_str());
    } else if (*n > 0) {
      if (hooks_.MarkAllViewsDirty) hooks_.MarkAllViewsDirty();
      Logf("snooze tick: woke %lld email(s)", static_cast<long long>(*n));
    }
  }
  if (hooks_.ProcessDueScheduledSends) {
    auto n = hooks_.ProcessDueScheduledSends(ctx);
    if (!n) {
      Logf("scheduled-send tick: %s", n.error().Message().c_str());
    } else if (*n >= 1) {
      if (hooks_.MarkAllViewsDirty) hooks_.MarkAllViewsDirty();
      Logf("scheduled-send tick: sent %lld scheduled message(s)", static_cast<long long>(*n));
    }
  }
}

bool Loops::IdleTick(const Context& ctx) {
  if (hooks_.WindowFocused && hooks_.WindowFocused()) return false;
  {
    std::lock_guard lk(idle_mu_);
    if (idle_running_) return false;
    // Set on the calling thread before the spawn, so two ticks close together cannot both start a
    // pass.
    idle_running_ = true;
  }
  spawn([this, ctx] {
    // Clears the flag on leaving the pass, after the last hook has returned.
    struct Free {
      Loops* l;
      ~Free() {
        std::lock_guard lk(l->idle_mu_);
        l->idle_running_ = false;
      }
    } free{this};
    if (hooks_.AutoExtendIdle && hooks_.AutoExtendIdle(ctx) > 0 && hooks_.MarkAllViewsDirty) {
      hooks_.MarkAllViewsDirty();
    }
    if (hooks_.SentAllowListIdlePass && hooks_.SentAllowListIdlePass() > 0 && hooks_.MarkAllViewsDirty) {
      hooks_.MarkAllViewsDirty();
    }
    if (hooks_.PrivacyIdlePass) hooks_.PrivacyIdlePass(ctx);
  });
  return true;
}

void Loops::WriterProbeTick(const Context& ctx) {
  if (!hooks_.WriteConnAvailable) return;
  // The 12 s limit is longer than the 10 s between ticks, so a stuck probe can overlap the next
  // one; separate tasks keep the ticks on time.
  spawn([this, ctx] {
    auto [c, cancel] = WithTimeout(ctx, kProbeLimit);
    TimePoint start = clock_->Now();
    if (Error err = hooks_.WriteConnAvailable(c)) {
      if (hooks_.DumpAllStacks) {
        hooks_.DumpAllStacks("sqlite writer wedged: write-conn probe failed after " + Millis(clock_->Now() - start) +
                             ": " + err.Message());
      }
    }
    cancel();
  });
}

void Loops::loop(const Context& ctx, Duration every, bool tick_first, std::function<void()> tick) {
  loops_.emplace_back([ctx, every, tick_first, tick = std::move(tick)] {
    if (tick_first && !ctx.Done()) tick();
    while (!ctx.WaitFor(every)) tick();
  });
}

void Loops::Start(const Context& ctx) {
  {
    // Restarts the gap measurement. Without it, an object built 90 s before Start would see about
    // 110 s at its first tick and recover from a sleep that never was.
    std::lock_guard lk(wake_mu_);
    last_tick_ = clock_->Now();
  }
  loop(ctx, kGapEvery, false, [this] { ClockGapTick(); });
  loop(ctx, kDueEvery, true, [this, ctx] { DueTick(ctx); });
  loop(ctx, kIdleEvery, false, [this, ctx] { IdleTick(ctx); });
  loop(ctx, kProbeEvery, false, [this, ctx] { WriterProbeTick(ctx); });
}

}  // namespace kestiva::loops
