#include "core/mailprovider/gmailapi/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/assert_ok.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs lim.wait on a thread so the test can move the fake clock while it
// sleeps.
struct Waiter {
  Waiter(limiter& lim, const Context& ctx, double cost, double reserve)
      : thread([&lim, ctx, cost, reserve, this] {
          err = lim.wait(ctx, cost, reserve);
          done = true;
        }) {}
  ~Waiter() { Join(); }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  std::atomic<bool> done{false};
  Error err;
  std::thread thread;
};

class LimiterTest : public ::testing::Test {
 protected:
  FakeClock clock;
  Context ctx = WithClock(Context(), clock);
  limiter lim{clock};

  // Advances in steps until the waiter finishes; returns the fake time it
  // took (to a step).
  Duration RunUntilDone(Waiter& w, Duration step) {
    Duration waited{0};
    // A step is taken only while the waiter sleeps on a timer; between its
    // wake-up and its next sleep no timer is pending.
    while (!w.done) {
      if (clock.PendingTimers() > 0) {
        clock.Advance(step);
        waited += step;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    return waited;
  }
};

TEST_F(LimiterTest, FreshBucketPassesItsSizeThenWaitsForTheShortfall) {
  for (int i = 0; i < 250; ++i) ASSERT_OK(lim.wait(ctx, 1, 0));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  Waiter w(lim, ctx, 1, 0);
  clock.BlockUntilPending(1);
  EXPECT_FALSE(w.done);
  // One unit takes 1/225 s (about 4.44 ms).
  clock.Advance(milliseconds(4));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(w.done);
  Duration waited = milliseconds(4) + RunUntilDone(w, milliseconds(1));
  EXPECT_OK(w.err);
  EXPECT_EQ(waited, milliseconds(5));
}

TEST_F(LimiterTest, BackgroundReserveLeavesUnitsForForeground) {
  ASSERT_OK(lim.wait(ctx, 150, 0));  // 100 left
  // Foreground: 100 needed, 100 there.
  ASSERT_OK(lim.wait(ctx, 100, 0));
  EXPECT_NEAR(lim.Available(), 0, 1e-9);
  // Background of cost 100 needs 175 in the bucket: 175/225 s.
  Waiter w(lim, ctx, 100, kBackgroundReserve);
  Duration waited = RunUntilDone(w, milliseconds(10));
  EXPECT_OK(w.err);
  EXPECT_GE(waited, milliseconds(770));
  EXPECT_LE(waited, milliseconds(790));
  EXPECT_NEAR(lim.Available(), 75, 3);
}

TEST_F(LimiterTest, OversizedCostAndReserveAreClampedSoNothingWaitsForEver) {
  // Cost 400 counts as the whole bucket; a reserve of 75 shrinks to 0.
  ASSERT_OK(lim.wait(ctx, 400, kBackgroundReserve));
  EXPECT_NEAR(lim.Available(), 0, 1e-9);
  Waiter w(lim, ctx, 1000, 1000);
  Duration waited = RunUntilDone(w, milliseconds(100));
  EXPECT_OK(w.err);
  EXPECT_LE(waited, milliseconds(1200));  // 250/225 s
}

TEST_F(LimiterTest, WaitEndsWithTheContext) {
  ASSERT_OK(lim.wait(ctx, 250, 0));
  auto [cctx, cancel] = WithCancel(ctx);
  Waiter w(lim, cctx, 250, 0);
  clock.BlockUntilPending(1);
  cancel();
  w.Join();
  EXPECT_TRUE(Is(w.err, kErrCanceled));
}

TEST_F(LimiterTest, ThrottleIsClampedAndNeverShortened) {
  EXPECT_FALSE(lim.throttled());
  lim.noteThrottle(milliseconds(500));  // raised to 2 s
  EXPECT_TRUE(lim.throttled());
  clock.Advance(milliseconds(1999));
  EXPECT_TRUE(lim.throttled());
  clock.Advance(milliseconds(1));
  EXPECT_FALSE(lim.throttled());

  lim.noteThrottle(seconds(300));  // cut to 120 s
  lim.noteThrottle(seconds(5));    // shorter: ignored
  clock.Advance(seconds(119));
  EXPECT_TRUE(lim.throttled());
  clock.Advance(seconds(1));
  EXPECT_FALSE(lim.throttled());
}

TEST(LimiterRegistry, SharedPerAddressAndThrottledFindsFoldedAddress) {
  auto a = limiterFor("Reg.Test@Example.com");
  EXPECT_EQ(a, limiterFor("Reg.Test@Example.com"));
  EXPECT_NE(a, limiterFor("reg.test@example.com"));  // keys are exact

  auto low = limiterFor("folded@example.com");
  EXPECT_FALSE(Throttled(" Folded@Example.COM "));
  low->noteThrottle(seconds(10));
  EXPECT_TRUE(Throttled(" Folded@Example.COM "));
  EXPECT_TRUE(Throttled("folded@example.com"));
  EXPECT_FALSE(Throttled("nobody@example.com"));
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi
