/*
 * Exercises MainThreadGuard, and in one test the emitter working through it, against a FakeLoop
 * that can be blocked and released and a FakeClock advanced by hand. A test blocks the loop,
 * starts a wait, then ends it by advancing the clock, releasing the loop or releasing the waiters.
 * Waits that would hold up the test itself run on std::async tasks. Outcomes are read from return
 * values, captured log lines and the recorded stack-profile reasons.
 */
#include "desktop/internal/uiloop/mainthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/base/json.h"
#include "desktop/internal/uiloop/emitter.h"
#include "desktop/internal/uiloop/liveness.h"
#include "desktop/internal/uiloop/test_support.h"

namespace kestiva::uiloop {
namespace {

using namespace std::chrono_literals;
using testing::FakeLoop;
using testing::kMust;
using testing::LogCapture;

// Records the reasons handed to the guard's stack profiler. The emitter's worker may call it while
// the test reads, so mu covers the list and called lets the test wait for a profile. Fn captures
// this, so a Profiles object has to outlive the guard that uses it; the tests declare it first.
struct Profiles {
  std::mutex mu;
  std::vector<std::string> reasons;
  Signal called;
  StackProfiler Fn() {
    return [this](int, const std::string& reason) {
      {
        std::lock_guard lk(mu);
        reasons.push_back(reason);
      }
      // Notified after the reason is stored and the lock is dropped, so a test woken by it finds
      // the entry in Get().
      called.Notify();
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return reasons;
  }
};

// The options refer to loop, clock and profiles without owning them, so all three must be declared
// before the guard. The fixed live-task count of 42 keeps the text of the stall line predictable.
MainThreadOptions Options(FakeLoop& loop, FakeClock& clock, Duration timeout, Profiles& profiles) {
  MainThreadOptions o;
  o.invoke_sync = [&loop](const std::function<void()>& fn) { loop.InvokeSync(fn); };
  o.timeout = timeout;
  o.clock = &clock;
  o.live_tasks = [] { return 42; };
  o.stack_profile = profiles.Fn();
  return o;
}

// The main loop blocks during a delivery: after the timeout one stall line
// and one profile; deliveries are dropped while wedged, coalesced emits are
// parked and bounded calls refused; when the loop comes back, one recovery
// line with the drop count, and the next event is delivered.
TEST(MainThread, StuckLoopWedgesUntilTheAbandonedBarrierDrains) {
  LogCapture logs;
  FakeClock clock;
  FakeLoop loop;
  Profiles profiles;
  MainThreadGuard guard(Options(loop, clock, 20s, profiles));
  ShellEmitter em(ShellEmitterOptions{EmitterSettings{}, &guard, &clock, [] { return 42; }});
  Channel<std::string> delivered(64);
  em.SetDeliver([&](const std::string& name, const std::string&) { delivered.TrySend(name); });

  // The deliver function above never touches the loop, so "test:one" still arrives while the loop
  // is blocked; what gets stuck is the barrier queued behind it.
  loop.Block();
  em.Emit("test:one", Json::object());
  ASSERT_EQ(delivered.RecvFor(kMust), "test:one");
  // Advancing the clock before the timer exists would start the 20 s from the later time, and the
  // stall would never be reported.
  ASSERT_TRUE(testing::TimersArmed(clock, 1, &loop));  // the barrier's bound
  clock.Advance(20s);
  std::string stall = logs.WaitFor("[main-thread-stall] emit \"test:one\" waited 20s on the main thread (timeout "
                                   "20s) — the GTK main loop has not drained a g_idle_add job.");
  ASSERT_FALSE(stall.empty());
  // The queue reads 0 because "test:one" has already been taken off it for delivery; 1024 is the
  // default capacity.
  EXPECT_NE(stall.find("Emit queue 0/1024, 42 live task(s), 0 total drop(s)"), std::string::npos) << stall;
  EXPECT_TRUE(guard.MainThreadWedged());
  // The stall line alone does not show that the profiler has run, so this is waited for
  // separately.
  ASSERT_TRUE(profiles.called.WaitFor(kMust));
  EXPECT_EQ(profiles.Get(), std::vector<std::string>{"main-thread-stall"});

  em.Emit("test:two", Json::object());
  EXPECT_FALSE(logs.WaitFor("events: dropped 1 emit(s) [main-thread-wedged] (latest \"test:two\")").empty());
  // The count stays at the 1 left by "test:two", since this name is held back for a later
  // delivery.
  em.Emit("emails:new", Json::object());
  EXPECT_EQ(em.DropCount(), 1u) << "coalesced emits are parked, not dropped";

  bool ran = false;
  EXPECT_FALSE(guard.InvokeBounded("tray.menu", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(logs.Matching("events: skipped tray.menu — the main thread is wedged").size(), 1u);
  // Nothing advances the clock here, so a guard that queued a second barrier instead of refusing
  // would hang the test.
  EXPECT_FALSE(guard.AwaitMainThread("other"));

  // The recovery line measures from the start of the wait, not from the stall report: 20 s to the
  // timeout plus these 5 s gives 25 s.
  clock.Advance(5s);
  loop.Release();
  std::string recovered = logs.WaitFor("[main-thread-recovered]");
  EXPECT_NE(recovered.find("the GTK main loop drained the abandoned barrier after 25s (emit \"test:one\"); emit "
                           "dispatch resumes — 1 total drop(s) recorded"),
            std::string::npos)
      << recovered;
  EXPECT_FALSE(guard.MainThreadWedged());
  em.Emit("test:three", Json::object());
  EXPECT_EQ(delivered.RecvFor(kMust), "test:three");
  // The refused call and the refused barrier add no stall line or profile of their own; one stall
  // is reported once.
  EXPECT_EQ(logs.Matching("[main-thread-stall]").size(), 1u);
  EXPECT_EQ(profiles.Get().size(), 1u);
}

TEST(MainThread, NoTimeoutWaitsAsLongAsTheLoopTakes) {
  LogCapture logs;
  FakeClock clock;
  FakeLoop loop;
  Profiles profiles;
  MainThreadGuard guard(Options(loop, clock, 0s, profiles));
  loop.Block();
  // Both waits are unbounded with a timeout of 0, so they run on tasks of their own; called
  // directly, they would block the test before it could release the loop.
  auto barrier = std::async(std::launch::async, [&] { return guard.AwaitMainThread("test:slow"); });
  auto call = std::async(std::launch::async, [&] {
    return guard.InvokeBounded("window.show", [&] { loop.InvokeSync([] {}); });
  });
  clock.Advance(1h);
  // Polls without blocking: an hour on the fake clock must not have ended the wait.
  EXPECT_EQ(barrier.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  loop.Release();
  ASSERT_TRUE(loop.Returned(barrier, "the barrier, the loop back"));
  ASSERT_TRUE(loop.Returned(call, "the bounded call, the loop back"));
  EXPECT_TRUE(barrier.get());
  EXPECT_TRUE(call.get());
  EXPECT_TRUE(logs.Matching("[main-thread-stall]").empty());
}

// The shutdown runs on the loop itself: callers parked on it must be let go
// at once, not after the timeout, and nothing new may park there.
TEST(MainThread, ReleasedWaitersReturnAtOnceAndLaterCallsAreRefused) {
  LogCapture logs;
  FakeClock clock;
  FakeLoop loop;
  Profiles profiles;
  MainThreadGuard guard(Options(loop, clock, 20s, profiles));
  loop.Block();
  auto barrier = std::async(std::launch::async, [&] { return guard.AwaitMainThread("test:stop"); });
  auto call = std::async(std::launch::async, [&] {
    return guard.InvokeBounded("tray.menu", [&] { loop.InvokeSync([] {}); });
  });
  // The two tasks may not have parked yet, but either order gives false: a parked wait is ended
  // and a later one is refused. The clock is never advanced, so the timeout cannot be what lets
  // them go.
  guard.ReleaseWaiters();
  ASSERT_TRUE(loop.Returned(barrier, "the barrier parked at the release"));
  ASSERT_TRUE(loop.Returned(call, "the bounded call parked at the release"));
  EXPECT_FALSE(barrier.get());
  EXPECT_FALSE(call.get());
  bool ran = false;
  EXPECT_FALSE(guard.InvokeBounded("tray.menu", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(logs.Matching("[main-thread-stall]").empty());
  // Lets the job still parked on the loop finish before the guard is destroyed, as its destructor
  // waits up to 3 s for such calls.
  loop.Release();
}

TEST(MainThread, InvokeBounded) {
  LogCapture logs;
  FakeClock clock;
  FakeLoop loop;
  Profiles profiles;
  MainThreadGuard guard(Options(loop, clock, 20s, profiles));

  EXPECT_TRUE(guard.InvokeBounded("none", nullptr));
  // Atomic because the increments happen in jobs handed to the loop while the test reads the value
  // from its own thread.
  std::atomic<int> ran{0};
  EXPECT_TRUE(guard.InvokeBounded("window.focus", [&] { loop.InvokeSync([&] { ++ran; }); }));
  EXPECT_EQ(ran.load(), 1);
  // The exception is thrown on the guard's own task and has to be caught there; the caller just
  // sees a completed call.
  EXPECT_TRUE(guard.InvokeBounded("window.maximise", [] { throw std::runtime_error("no window"); }));
  EXPECT_EQ(logs.Matching("events: window.maximise panicked (no window) — treating it as complete").size(), 1u);

  // Stuck: the caller is released after the timeout; the call finishes on
  // its own when the loop returns, and the main thread is not wedged.
  loop.Block();
  // The job captures this by reference and outlives the InvokeBounded call that started it, so the
  // wait for late_run after the release also keeps the reference valid.
  Signal late_run;
  auto call = std::async(std::launch::async, [&] {
    return guard.InvokeBounded("tray.window.show", [&] { loop.InvokeSync([&] { late_run.Notify(); }); });
  });
  ASSERT_TRUE(testing::TimersArmed(clock, 1, &loop));
  clock.Advance(20s);
  ASSERT_TRUE(loop.Returned(call, "the bounded call, its 20 s over"));
  EXPECT_FALSE(call.get());
  EXPECT_EQ(logs.Matching("[main-thread-stall] tray.window.show did not return in 20s").size(), 1u);
  EXPECT_FALSE(guard.MainThreadWedged());
  // A bounded call that times out logs its line but takes no stack profile, unlike a barrier.
  EXPECT_TRUE(profiles.Get().empty());
  loop.Release();
  EXPECT_TRUE(late_run.WaitFor(kMust)) << "the released call runs once the loop is back";
  EXPECT_TRUE(guard.InvokeBounded("after", [&] { loop.InvokeSync([&] { ++ran; }); }));
  EXPECT_EQ(ran.load(), 2);
}

// invoke_sync throws without running the job, so the barrier can never drain normally. Treating
// the failure as drained avoids a wedge that nothing would clear. The clock stands still, so the
// result cannot come from the default 20 s timeout.
TEST(MainThread, AFailingBarrierCountsAsDrained) {
  LogCapture logs;
  FakeClock clock;
  Profiles profiles;
  MainThreadOptions o;
  o.invoke_sync = [](const std::function<void()>&) { throw std::runtime_error("loop gone"); };
  o.clock = &clock;
  o.stack_profile = profiles.Fn();
  MainThreadGuard guard(std::move(o));
  EXPECT_TRUE(guard.AwaitMainThread("x"));
  EXPECT_EQ(logs.Matching("events: main-thread barrier panicked (loop gone) — treating it as drained").size(), 1u);
  EXPECT_FALSE(guard.MainThreadWedged());
}

}  // namespace
}  // namespace kestiva::uiloop
