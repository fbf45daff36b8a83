// The governor's slot, bucket, priority and pause rules on a fake clock.
//
// Try() acquires with an already-cancelled context: Acquire checks the
// rules before it would wait, so that is a non-blocking "may it start now".
#include "core/graphlimit/governor.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/log.h"

namespace kestiva::graphlimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test gets its own clock and governor, so no bucket level, pause or held slot carries over
// from another test. The clock stands still between Advance calls, which makes the expected token
// counts computable by hand.
class GovernorTest : public ::testing::Test {
 protected:
  FakeClock clock;  // before gov, which keeps a reference to it
  std::shared_ptr<Governor> gov = Governor::New("box@example.com", GovernorConfig{4, 1, 12, 20, 8, 0.5}, clock);

  // A request that cannot start at once comes back with the context's error and holds nothing. An
  // admitted one really takes its slots and tokens; calling its release gives back the slots but
  // not the tokens.
  Result<GovernorRelease> Try(GovernorRequest req) {
    auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock));
    cancel();
    return gov->Acquire(ctx, req);
  }
  static GovernorRequest Fg(int slots = 1, double cost = 1) { return {slots, cost, false}; }
  static GovernorRequest Bg(int slots = 1, double cost = 1) { return {slots, cost, true}; }
};

TEST_F(GovernorTest, SlotsCapForegroundAtFourAndBackgroundAtThreeCountingAllHeldSlots) {
  std::vector<GovernorRelease> held;
  // Four requests of cost 1 leave 16 of the 20 tokens, so the refusal after the loop can only come
  // from the slots.
  for (int i = 0; i < 4; ++i) {
    auto r = Try(Fg());
    ASSERT_OK(r);
    held.push_back(*r);
  }
  EXPECT_FALSE(Try(Fg()));
  held[0]();
  auto fifth = Try(Fg());
  ASSERT_OK(fifth);
  EXPECT_EQ(gov->MaxInFlight(), 4);
  // held[0] was released above already; its second call here must not free the slot that the fifth
  // request holds.
  for (auto& h : held) h();
  (*fifth)();

  // One foreground request in flight: two background ones fit, a third
  // does not although a slot is free, and that slot still takes foreground.
  auto fg = Try(Fg());
  ASSERT_OK(fg);
  auto b1 = Try(Bg());
  auto b2 = Try(Bg());
  ASSERT_OK(b1);
  ASSERT_OK(b2);
  // Six foreground starts and two background ones have left 12 tokens, so a third would stay above
  // the floor of 8. It is refused because three slots are held, which is the background cap of 4 -
  // 1.
  EXPECT_FALSE(Try(Bg()));
  EXPECT_OK(Try(Fg()));
}

TEST_F(GovernorTest, SlotsAndCostAreClampedSoNoRequestWaitsForever) {
  // 99 slots become 4 and a cost of 1000 becomes 20, the whole bucket, hence the zero tokens
  // below.
  auto big = Try(Fg(/*slots=*/99, /*cost=*/1000));
  ASSERT_OK(big);
  EXPECT_EQ(gov->InUseForTest(), 4);
  EXPECT_NEAR(gov->TokensForTest(), 0, 1e-9);
  (*big)();
  (*big)();  // a second release frees nothing more
  EXPECT_EQ(gov->InUseForTest(), 0);
  EXPECT_EQ(gov->MaxSlots(false), 4);
  EXPECT_EQ(gov->MaxSlots(true), 3);
}

TEST_F(GovernorTest, BucketAdmitsABurstOfTwentyThenRefillsAtTwelvePerSecond) {
  // Releasing inside the loop keeps slots out of play, and the clock does not move, so exactly the
  // 20 tokens of the burst are spent.
  for (int i = 0; i < 20; ++i) {
    auto r = Try(Fg());
    ASSERT_OK(r) << "request " << i;
    (*r)();
  }
  EXPECT_FALSE(Try(Fg()));
  // 80 ms at 12 tokens per second yield 0.96 of a token, too little for a cost of 1; 84 ms yield
  // 1.008.
  clock.Advance(milliseconds(80));
  EXPECT_FALSE(Try(Fg()));
  clock.Advance(milliseconds(4));  // past 1/12 s
  EXPECT_OK(Try(Fg()));
}

TEST_F(GovernorTest, BackgroundLeavesAFloorOfTokensForForeground) {
  for (int i = 0; i < 11; ++i) (*Try(Fg()))();  // 9 tokens left
  auto b = Try(Bg());
  ASSERT_OK(b);
  (*b)();
  EXPECT_NEAR(gov->TokensForTest(), 8, 1e-9);
  // With 8 tokens left a background request of cost 1 would go down to 7, below the floor.
  // Foreground work ignores the floor and may take that token.
  EXPECT_FALSE(Try(Bg()));
  EXPECT_OK(Try(Fg()));
  // A background request of the full burst needs a full bucket.
  clock.Advance(seconds(2));
  // Cost plus floor would be 28, more than the bucket ever holds, so without a limit at Burst this
  // request could never start. The 2 s add 24 tokens to the remaining 7, capped at 20.
  EXPECT_OK(Try(Bg(1, 20)));
}

TEST_F(GovernorTest, WaiterWakesWhenTheTokensItLacksHaveAccrued) {
  for (int i = 0; i < 20; ++i) (*Try(Fg()))();
  auto waiter =
      std::async(std::launch::async, [&] { return gov->Acquire(WithClock(Context::Background(), clock), Fg()); });
  // The clock may move only once the waiter's timer is registered. Advanced earlier, the token
  // would already be there and Acquire would return without having waited. The token is due after
  // 83.3 ms, so 90 ms suffice.
  clock.BlockUntilPending(1);
  clock.Advance(milliseconds(90));
  auto r = waiter.get();
  ASSERT_OK(r);
  (*r)();
}

TEST_F(GovernorTest, WaitingForegroundHoldsBackBackgroundUntilItGivesUp) {
  auto one = Try(Fg());
  ASSERT_OK(one);
  // Wants all four slots: waits while one is held.
  auto [fg_ctx, cancel_fg] = WithCancel(WithClock(Context::Background(), clock));
  auto fg = std::async(std::launch::async, [&, c = fg_ctx] { return gov->Acquire(c, Fg(4)); });
  while (gov->ForegroundWaitingForTest() == 0) std::this_thread::sleep_for(milliseconds(1));
  // Started only after the foreground request is counted as waiting; before that, nothing would
  // hold the background request back and it would start at once.
  auto bg = std::async(std::launch::async, [&] { return gov->Acquire(WithClock(Context::Background(), clock), Bg()); });
  // Slots and tokens would let the background request start; the waiting
  // foreground request must hold it back.
  EXPECT_EQ(bg.wait_for(milliseconds(150)), std::future_status::timeout);
  // The clock never moves in this test, so the background request can only be woken by the
  // foreground request giving up, not by a timer.
  cancel_fg();
  auto fr = fg.get();
  ASSERT_FALSE(fr);
  EXPECT_TRUE(Is(fr.error(), kErrCanceled));
  auto br = bg.get();
  ASSERT_OK(br);
  // One slot belongs to the first request and one to the background request; the cancelled request
  // kept none of the four it wanted.
  EXPECT_EQ(gov->InUseForTest(), 2);
}

TEST_F(GovernorTest, ThrottledPausesForegroundAndLongerBackground) {
  struct Case {
    Duration retry_after;
    Duration fg, bg;
  } cases[] = {
      {Duration::zero(), seconds(2), seconds(3)},
      {-seconds(5), seconds(2), seconds(3)},
      {seconds(7), seconds(7), milliseconds(10500)},
      {std::chrono::minutes(10), seconds(300), seconds(450)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after.count());
    // A fresh governor per case, because a pause left from the case before could outlast the one
    // under test. The clock is shared and simply runs on.
    gov = Governor::New("t", GovernorConfig{4, 1, 12, 20, 8, 0.5}, clock);
    EXPECT_EQ(gov->Throttled(c.retry_after, "429 x"), c.fg);
    EXPECT_EQ(gov->PausedFor(), c.fg);
    clock.Advance(c.fg - milliseconds(1));
    EXPECT_FALSE(Try(Fg()));
    clock.Advance(milliseconds(1));
    EXPECT_EQ(gov->PausedFor(), Duration::zero());
    EXPECT_OK(Try(Fg()));
    // Brings the time since the throttle to 1 ms before the end of the background pause, for
    // example 10.499 s for a delay of 7 s. The bucket is full again by then, so the refusal is due
    // to the pause alone.
    clock.Advance(c.bg - c.fg - milliseconds(1));
    EXPECT_FALSE(Try(Bg(1, 1)));
    clock.Advance(seconds(2));  // past the background pause, bucket refilled
    EXPECT_OK(Try(Bg()));
  }
}

TEST_F(GovernorTest, ThrottledEmptiesTheBucketAndRefillsDuringThePause) {
  gov->Throttled(milliseconds(250), "429 a");
  clock.Advance(milliseconds(250));
  // The full bucket was emptied by the throttle: 0.25 s at 12 per second gives the 3 tokens, with
  // nothing left of the earlier 20.
  EXPECT_NEAR(gov->TokensForTest(), 3, 1e-9);
  // Background also waits out its own longer pause (375 ms) and then needs 9.
  clock.Advance(milliseconds(498));
  // 748 ms after the throttle there are 8.976 tokens; 5 ms later there are 9.036.
  EXPECT_FALSE(Try(Bg()));
  clock.Advance(milliseconds(5));
  EXPECT_OK(Try(Bg()));

  gov->Throttled(seconds(2), "429 b");
  clock.Advance(seconds(2));
  EXPECT_NEAR(gov->TokensForTest(), 20, 1e-9);
}

TEST_F(GovernorTest, PauseIsNeverShortenedAndWindowsReportWhatTheyAbsorbed) {
  std::vector<std::string> lines;
  SetLogWriter([&](std::string_view l) { lines.emplace_back(l); });
  gov->Throttled(seconds(10), "429 A");
  gov->Throttled(seconds(3), "429 B");  // inside the pause: absorbed, shorter
  EXPECT_EQ(gov->PausedFor(), seconds(10));
  gov->Throttled(seconds(12), "429 C");  // absorbed, extends
  EXPECT_EQ(gov->PausedFor(), seconds(12));
  // The 12 s window is over at 13 s although its background pause runs to 18 s, so the foreground
  // pause decides whether the next throttle opens a new window and logs a line.
  clock.Advance(seconds(13));
  gov->Throttled(milliseconds(1500), "503 ServiceUnavailable");
  clock.Advance(seconds(2));
  gov->Throttled(seconds(300), "429 D");
  // The writer refers to the local vector, so it is removed before the ASSERT below, which could
  // leave the test early.
  SetLogWriter(nullptr);

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("graph: mailbox box@example.com throttled (429 A) — pausing all requests 10s"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("graph: mailbox box@example.com: previous throttle window absorbed 3 throttled "
                          "responses; graph: mailbox box@example.com throttled (503 ServiceUnavailable) — "
                          "pausing all requests 1.5s"),
            std::string::npos)
      << lines[1];
  // The window before this one took a single response, so there is nothing absorbed to report.
  EXPECT_EQ(lines[2].find("absorbed"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("pausing all requests 5m0s"), std::string::npos) << lines[2];
}

TEST_F(GovernorTest, PausedWaiterStartsWhenThePauseEnds) {
  gov->Throttled(seconds(7), "429 x");
  auto waiter =
      std::async(std::launch::async, [&] { return gov->Acquire(WithClock(Context::Background(), clock), Fg()); });
  clock.BlockUntilPending(1);
  EXPECT_EQ(waiter.wait_for(milliseconds(20)), std::future_status::timeout);
  // The throttle also emptied the bucket, but 7 s refill it completely, so one step satisfies both
  // conditions.
  clock.Advance(seconds(7));
  EXPECT_OK(waiter.get());
}

TEST(GovernorRegistry, OneGovernorPerMailboxWhateverTheSpelling) {
  auto a = For("  Someone@Example.COM ");
  auto b = For("someone@example.com");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->name(), "someone@example.com");
  EXPECT_EQ(ExistingGovernor("SOMEONE@example.com").get(), a.get());
  // The registry is shared by the whole process, so this address must not be passed to For by
  // another test.
  EXPECT_EQ(ExistingGovernor("nobody-yet@example.com"), nullptr);
  EXPECT_EQ(a->config().Concurrency, 4);
  EXPECT_EQ(a->MaxSlots(true), 3);
}

TEST(GovernorConfigClamp, BackgroundAlwaysKeepsASlot) {
  // Reserving both of two slots would shut out background work, so the reservation drops to 0, not
  // to 1. A rate of 0 and a burst of 0.5 are both raised to 1.
  auto g = Governor::New("c", GovernorConfig{2, 2, 0, 0.5, 8, 0.5});
  EXPECT_EQ(g->config().ForegroundSlots, 0);
  EXPECT_EQ(g->MaxSlots(true), 2);
  EXPECT_EQ(g->config().RatePerSec, 1);
  EXPECT_EQ(g->config().Burst, 1);
  auto one = Governor::New("d", GovernorConfig{0, 0, 1, 1, 0, 0});
  EXPECT_EQ(one->MaxSlots(false), 1);
  // With a single slot nothing can be reserved, and both kinds of work compete for it.
  EXPECT_EQ(one->MaxSlots(true), 1);
}

}  // namespace
}  // namespace kestiva::graphlimit
