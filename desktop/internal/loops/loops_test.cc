/*
 * Drives single ticks by hand instead of calling Start, so the tests do not wait for the real
 * intervals. Hooks count their calls in a shared struct, a fake clock stands in where elapsed time
 * matters, and promises hold or report the work done on spawned threads.
 */
#include "desktop/internal/loops/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kestiva::loops {
namespace {

using namespace std::chrono_literals;

struct Calls {
  std::atomic<int> drains{0}, reconnects{0}, dirty{0}, snoozes{0}, sends{0}, extends{0}, walks{0}, dumps{0};
  std::atomic<bool> focused{false};
};

// The hooks keep references to c, so it must be declared before the Loops that uses them and so
// outlive it.
Hooks MakeHooks(Calls& c) {
  Hooks h;
  h.DrainAll = [&c] { return ++c.drains; };
  h.ReconnectAll = [&c] { return ++c.reconnects; };
  h.MarkAllViewsDirty = [&c] { ++c.dirty; };
  h.WindowFocused = [&c] { return c.focused.load(); };
  return h;
}

TEST(Loops, AClockGapOverAMinuteStartsOneRecovery) {
  struct Case {
    Duration gap;
    bool recovers;
  };
  // The threshold is exclusive: 60 s is still an ordinary gap, 61 s is a sleep.
  const Case cases[] = {{20s, false}, {60s, false}, {61s, true}, {5min, true}};
  for (const auto& c : cases) {
    Calls calls;
    FakeClock clock;
    Loops l(MakeHooks(calls), &clock);
    clock.Advance(c.gap);
    l.ClockGapTick();
    EXPECT_EQ(calls.reconnects.load(), c.recovers ? 1 : 0) << c.gap.count();
  }
  Calls calls;
  FakeClock clock;
  Loops l(MakeHooks(calls), &clock);
  clock.Advance(5min);
  l.ClockGapTick();
  clock.Advance(3s);
  EXPECT_FALSE(l.WakeRecovery("app-active")) << "a second trigger within 5 s is dropped";
  // Now 6 s after the recovery at the clock gap. The call dropped at 3 s did not restart the 5 s
  // window, so this one runs and brings the drains to two.
  clock.Advance(3s);
  EXPECT_TRUE(l.WakeRecovery("apm-resume"));
  EXPECT_EQ(calls.drains.load(), 2);
}

TEST(Loops, AFailingSnoozeTickStillRunsTheScheduledSends) {
  Calls calls;
  Hooks h = MakeHooks(calls);
  h.ProcessDueSnoozes = [&](const Context&) -> Result<int64_t> {
    ++calls.snoozes;
    return Fail(Error::New("database is locked"));
  };
  h.ProcessDueScheduledSends = [&](const Context&) -> Result<int64_t> {
    ++calls.sends;
    return 2;
  };
  Loops l(std::move(h));
  l.DueTick(Context());
  EXPECT_EQ(calls.snoozes.load(), 1);
  EXPECT_EQ(calls.sends.load(), 1);
  // One refresh for the tick, although two messages were sent; the failed snooze step adds none.
  EXPECT_EQ(calls.dirty.load(), 1);
}

TEST(Loops, IdlePassesNeitherWhileFocusedNorOverlapping) {
  Calls calls;
  std::promise<void> release;
  // Holds the first pass open so the overlap can be observed. Once released, the shared future
  // stays ready and the second pass goes straight through.
  std::shared_future<void> gate = release.get_future().share();
  Hooks h = MakeHooks(calls);
  h.AutoExtendIdle = [&](const Context&) -> int64_t {
    ++calls.extends;
    gate.wait();
    return 3;
  };
  h.SentAllowListIdlePass = [&]() -> int64_t {
    ++calls.walks;
    return 0;
  };
  std::atomic<int> privacy{0};
  h.PrivacyIdlePass = [&](const Context&) -> int64_t { return ++privacy; };
  Loops l(std::move(h));
  calls.focused = true;
  EXPECT_FALSE(l.IdleTick(Context()));
  calls.focused = false;
  EXPECT_TRUE(l.IdleTick(Context()));
  EXPECT_FALSE(l.IdleTick(Context())) << "the previous pass still runs";
  release.set_value();
  for (int i = 0; i < 200 && calls.walks.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The walk is counted before the pass ends, so the flag may still be set here; this retries for
  // about a second until a new pass starts.
  for (int i = 0; i < 200 && !l.IdleTick(Context()); ++i) std::this_thread::sleep_for(5ms);
  // The privacy hook comes last in a pass, so a count of two means the other counters are final.
  for (int i = 0; i < 200 && privacy.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(privacy.load(), 2) << "the privacy pass runs with every idle pass";
  EXPECT_EQ(calls.extends.load(), 2);
  EXPECT_EQ(calls.dirty.load(), 2) << "only the extension found mail";
}

TEST(Loops, AWedgedWriterIsReported) {
  Calls calls;
  Hooks h = MakeHooks(calls);
  std::promise<std::string> reason;
  h.WriteConnAvailable = [](const Context& ctx) -> Error {
    ctx.Wait();
    return ctx.Err();
  };
  h.DumpAllStacks = [&](const std::string& r) {
    reason.set_value(r);
    return true;
  };
  Loops l(std::move(h));
  auto [ctx, cancel] = WithCancel(Context());
  l.WriterProbeTick(ctx);
  // Ending the parent context ends the probe's derived one, which makes the hook fail at once
  // instead of after 12 s.
  cancel();
  std::string got = reason.get_future().get();
  EXPECT_EQ(got.rfind("sqlite writer wedged: write-conn probe failed after ", 0), 0u) << got;
}

}  // namespace
}  // namespace kestiva::loops
