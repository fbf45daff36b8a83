#include "core/base/context.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/sync.h"

namespace kestiva {
namespace {

TEST(Context, CancelPropagatesToChildrenAndRunsCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  Context grandchild = WithValue(child, &kErrNotFound, std::any(7));
  std::atomic<int> parent_calls = 0, child_calls = 0;
  auto r1 = parent.OnCancel([&] { ++parent_calls; });
  auto r2 = grandchild.OnCancel([&] { ++child_calls; });

  EXPECT_FALSE(grandchild.Done());
  cancel();
  cancel();
  child_cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), kErrCanceled));
  EXPECT_EQ(parent_calls, 1);
  EXPECT_EQ(child_calls, 1);
  ASSERT_NE(grandchild.Value(&kErrNotFound), nullptr);
  EXPECT_EQ(std::any_cast<int>(*grandchild.Value(&kErrNotFound)), 7);

  // Registering on an ended context runs the callback at once, once.
  int late = 0;
  auto r3 = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, WithoutCancelKeepsValuesAndClockButNotTheEnd) {
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(WithValue(WithClock(Context::Background(), clock), &kErrNotFound, std::any(3)),
                                      std::chrono::seconds(5));
  Context free = WithoutCancel(parent);
  int ran = 0;
  auto reg = free.OnCancel([&] { ++ran; });
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(free.Done());
  EXPECT_FALSE(free.Deadline());
  EXPECT_EQ(ran, 0);
  ASSERT_NE(free.Value(&kErrNotFound), nullptr);
  EXPECT_EQ(std::any_cast<int>(*free.Value(&kErrNotFound)), 3);
  EXPECT_EQ(&free.clock(), &clock);

  // A bound of its own still ends it, on the inherited clock.
  auto [bounded, stop] = WithTimeout(free, std::chrono::seconds(2));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(Is(bounded.Err(), kErrDeadlineExceeded));
  stop();
}

TEST(Context, ChildCancelLeavesParentAlive) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, StoppedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.OnCancel([&] { ++calls; });
  }  // dropped: unregistered
  auto reg2 = ctx.OnCancel([&] { ++calls; });
  EXPECT_TRUE(reg2.Stop());
  cancel();
  EXPECT_EQ(calls, 0);
}

// The end runs the callbacks outside its lock, one by one: a registration
// dropped meanwhile on another thread (its waiter returning, about to free
// what the callback points at) must keep its callback from running, not
// find it already taken and let it run after the drop.
TEST(Context, StopWhileTheEndRunsAnEarlierCallbackKeepsThisOneFromRunning) {
  constexpr auto kMust = std::chrono::seconds(30);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal entered, release;
  auto first = ctx.OnCancel([&] {
    entered.Notify();
    release.WaitFor(kMust);
  });
  std::atomic<bool> second_ran{false};
  auto second = ctx.OnCancel([&] { second_ran = true; });
  std::thread ender([c = cancel] { c(); });
  const bool in_first = entered.WaitFor(kMust);
  EXPECT_TRUE(in_first) << "the end did not run the first callback within 30 s";
  if (in_first) {
    EXPECT_TRUE(second.Stop()) << "the second callback was not kept from running";
  }
  release.Notify();
  ender.join();
  EXPECT_FALSE(second_ran) << "the second callback ran after its registration was dropped";
}

// A stop waits for a callback running on another thread, but a callback
// that drops its own registration is not kept waiting for itself.
TEST(Context, ACallbackStoppingItsOwnRegistrationReturns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelRegistration reg;
  std::optional<bool> stopped;
  reg = ctx.OnCancel([&] { stopped = reg.Stop(); });
  cancel();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(*stopped) << "it was running, so it had run";
}

TEST(Context, CauseIsKept) {
  Error boom = Error::New("boom");
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, c2] = WithCancel(ctx);
  cancel(boom);
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
  EXPECT_TRUE(child.Cause().SameAs(boom));
  c2();
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  Context base = WithClock(Context::Background(), clock);
  auto [ctx, cancel] = WithTimeout(base, std::chrono::seconds(10));
  auto [inner, inner_cancel] = WithTimeout(ctx, std::chrono::seconds(60));  // the earlier parent deadline holds
  std::atomic<int> fired = 0;
  auto reg = inner.OnCancel([&] { ++fired; });
  EXPECT_EQ(inner.Deadline(), clock.Now() + std::chrono::seconds(10));

  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(inner.Done());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(inner.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(fired, 1);
  cancel();
  inner_cancel();
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));  // first end wins
}

TEST(Context, PastDeadlineEndsAtOnce) {
  FakeClock clock;
  Context base = WithClock(Context::Background(), clock);
  auto [ctx, cancel] = WithDeadline(base, clock.Now() - std::chrono::seconds(1));
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  cancel();
}

TEST(Context, RealDeadlineWakesWaiter) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  cancel();
}

TEST(Context, CancelFromAnotherThreadWakesBlockedReceive) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = cancel] { c(); });
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  t.join();
}

TEST(SleepFor, FakeClockWakesSleeper) {
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  std::atomic<bool> done = false, result = false;
  std::thread t([&] {
    result = SleepFor(ctx, std::chrono::minutes(5));
    done = true;
  });
  clock.BlockUntilPending(1);
  clock.Advance(std::chrono::minutes(4));
  EXPECT_FALSE(done);
  clock.Advance(std::chrono::minutes(1));
  t.join();
  EXPECT_TRUE(result);
}

TEST(SleepFor, CancelEndsSleepEarly) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock));
  std::thread t([&, c = cancel] {
    clock.BlockUntilPending(1);
    c();
  });
  EXPECT_FALSE(SleepFor(ctx, std::chrono::hours(1)));
  t.join();
}

TEST(FakeClock, TimersFireInDueOrder) {
  FakeClock clock;
  std::vector<int> order;
  auto a = clock.AfterFunc(std::chrono::seconds(3), [&] { order.push_back(3); });
  auto b = clock.AfterFunc(std::chrono::seconds(1), [&] { order.push_back(1); });
  auto c = clock.AfterFunc(std::chrono::seconds(2), [&] { order.push_back(2); });
  EXPECT_TRUE(c->Stop());
  EXPECT_FALSE(c->Stop());
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(a->Stop());
}

// A fired timer's work (a fake fetch, say) may move the clock on itself; the
// Advance that fired it must not wind it back, or the next timer set from
// the later time is never reached by the test's following Advance.
TEST(FakeClock, TimeNeverGoesBackWhenACallbackAdvancesIt) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  auto t = clock.AfterFunc(std::chrono::seconds(1), [&] { clock.Advance(std::chrono::seconds(5)); });
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(6));
  clock.Advance(-std::chrono::seconds(4));  // a test may still step back on purpose
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kestiva
