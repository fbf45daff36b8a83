// The reconnect schedule, its wake, the outage log bookkeeping and the
// refused-password park, on a fake clock.
#include "core/services/sync/conn/backoff.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/services/sync/conn/health.h"

namespace kestiva::services::sync {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, ScheduleWithJitterAndRetryAfterFloor) {
  struct Case {
    double r;
    std::vector<Duration> want;
    double pace = 1.0;  // a program test's (SetPace)
  };
  // Each row follows the factor 0.8 + 0.4 * r. With 0.5 a step stays as it is. With 0.999 the
  // factor is 1.1996, so 300 s becomes 359.88 s, while 900 s would become 1079.64 s and is cut to
  // 900 s. Each row asks for one delay more than the schedule has steps, to show that the last one
  // repeats.
  const Case cases[] = {
      {0.5, {1s, 2s, 4s, 8s, 15s, 30s, 60s, 120s, 300s, 900s, 900s}},
      // Jitter may raise a delay by 20 %, never past the 900 s ceiling.
      {0.999, {1199600us, 2399200us, 4798400us, 9596800us, 17994ms, 35988ms, 71976ms, 143952ms, 359880ms, 900s, 900s}},
      {0.0, {800ms, 1600ms, 3200ms, 6400ms, 12s, 24s, 48s, 96s, 240s, 720s, 720s}},
      // At a tenth of the pace every step and the ceiling are a tenth.
      {0.5, {100ms, 200ms, 400ms, 800ms, 1500ms, 3s, 6s, 12s, 30s, 90s, 90s}, 0.1},
      {0.999, {119960us, 239920us, 479840us, 959680us, 1799400us, 3598800us, 7197600us, 14395200us, 35988ms, 90s, 90s},
       0.1},
  };
  for (const auto& c : cases) {
    reconnectState st;
    st.SetRandom([r = c.r] { return r; });
    if (c.pace != 1.0) st.SetPace(c.pace);
    for (size_t i = 0; i < c.want.size(); ++i) {
      Duration got = st.nextDelay(0s);
      // Compared as seconds with a microsecond of slack, since a step scaled by a fraction need
      // not land on an exact tick.
      EXPECT_NEAR(std::chrono::duration<double>(got).count(), std::chrono::duration<double>(c.want[i]).count(), 1e-6)
          << "r=" << c.r << " pace " << c.pace << " failure " << i + 1;
    }
    // By now the schedule stands at its last step. The reset takes it back to the first one but
    // leaves the pace and the random source alone, so the first entry of the same row is due
    // again.
    st.resetSchedule();
    EXPECT_EQ(st.nextDelay(0s), std::chrono::duration_cast<Duration>(c.want[0])) << "reset starts over";
  }

  reconnectState st;
  st.SetRandom([] { return 0.5; });
  EXPECT_EQ(st.nextDelay(2h), 1h) << "a hint is capped at an hour";
  st.resetSchedule();
  // The hint replaces the 1 s step for this call, yet the schedule still advances, which is why
  // the next call starts from 2 s.
  EXPECT_EQ(st.nextDelay(10s), 10s) << "a hint above the jittered delay wins";
  EXPECT_EQ(st.nextDelay(1s), 2s) << "a hint below it changes nothing";
  st.SetPace(0.1);
  st.resetSchedule();
  EXPECT_EQ(st.nextDelay(10s), 10s) << "the server's hint is kept at any pace";
}

TEST(Backoff, OutageReportsFirstFailureThenEveryFifteenMinutes) {
  reconnectState st;
  TimePoint t0 = TimePoint(std::chrono::seconds(1700000000));
  std::vector<int> kinds;
  FailureNote last;
  // One failure a minute, 32 in all. The first is reported at once, and each summary falls due 15
  // minutes after the report before it, hence at minutes 15 and 30.
  for (int minute = 0; minute <= 31; ++minute) {
    last = st.noteFailure(t0 + std::chrono::minutes(minute));
    kinds.push_back(static_cast<int>(last.report));
  }
  for (int minute = 0; minute <= 31; ++minute) {
    int want = minute == 0 ? 1 : (minute == 15 || minute == 30) ? 2 : 0;
    EXPECT_EQ(kinds[minute], want) << "minute " << minute;
  }
  EXPECT_EQ(last.tries, 32);
  EXPECT_EQ(last.outage, 31min);

  // Moves the schedule off its first step; otherwise the 1 s expected after the connect would
  // prove nothing about the reset.
  st.nextDelay(0s);
  // The outage runs from the first failure to this moment, 40 minutes, not to the last failure at
  // minute 31. Connecting adds no try, so the count stays at 32.
  ConnectedNote up = st.noteConnected(t0 + 40min);
  EXPECT_TRUE(up.outage_ended);
  EXPECT_EQ(up.outage, 40min);
  EXPECT_EQ(up.tries, 32);
  EXPECT_FALSE(st.noteConnected(t0 + 41min).outage_ended) << "no outage, nothing to report";
  st.SetRandom([] { return 0.5; });
  EXPECT_EQ(st.nextDelay(0s), 1s) << "connecting resets the schedule";
  EXPECT_EQ(static_cast<int>(st.noteFailure(t0 + 50min).report), 1) << "a new outage reports again";
}

TEST(Backoff, DurationTexts) {
  struct Case {
    Duration d;
    const char* outage;
    const char* next;
  };
  // The unit is chosen before rounding, so 59.7 s reads "60s" and not "1m". From a minute up the
  // value is rounded to whole minutes before it is split, so 2 h 59 min 40 s carries over to
  // "3h00m".
  const Case cases[] = {
      {45s, "45s", "45s"},
      {12min + 20s, "12m", "12m"},
      {65min, "1h05m", "1h05m"},
      {850ms, "1s", "850ms"},
      {29600ms, "30s", "30s"},
      {59700ms, "60s", "60s"},
      {2h + 59min + 40s, "3h00m", "3h00m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmtOutageDur(c.d), c.outage) << c.d.count();
    EXPECT_EQ(fmtNextDur(c.d), c.next) << c.d.count();
  }
}

TEST(Backoff, RetryAfterFromErrors) {
  auto headers = [](std::string v) {
    return Error::WithPayload("gmail: http 429", HttpErrorHeaders{{{"Retry-After", std::move(v)}}});
  };
  EXPECT_EQ(reconnectRetryAfter(Error()), 0s);
  EXPECT_EQ(reconnectRetryAfter(headers(" 120 ")), 120s);
  EXPECT_EQ(reconnectRetryAfter(headers("soon")), 0s);
  EXPECT_EQ(reconnectRetryAfter(headers("0")), 0s);
  EXPECT_EQ(reconnectRetryAfter(Error::New("plain failure")), 0s);
  // A typed hint or one in the text comes first.
  EXPECT_EQ(reconnectRetryAfter(Wrap("sync", Error::WithPayload("graph: throttled", RetryAfterHint{42s}))), 42s);
  EXPECT_EQ(reconnectRetryAfter(Error::New("NO [LIMIT] retry-after: 30")), 30s);

  char date[64];
  // The three date forms that HTTP allows, all in UTC. They carry whole seconds only, so the
  // fraction of a second is lost and the hint comes out a little under 90 s; the range below also
  // leaves room for a slow run.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 90s);
    struct tm tm {};
    gmtime_r(&at, &tm);
    strftime(date, sizeof date, fmt, &tm);
    Duration got = reconnectRetryAfter(headers(date));
    EXPECT_GT(got, 80s) << date;
    EXPECT_LE(got, 90s) << date;
  }
  time_t past = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 90s);
  struct tm tm {};
  gmtime_r(&past, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  EXPECT_EQ(reconnectRetryAfter(headers(date)), 0s) << "a date in the past";
}

class WaitReconnectTest : public ::testing::Test {
 protected:
  // waitReconnect blocks, so it gets a thread of its own. A future from std::async waits for its
  // task when destroyed, so a test has to bring the wait to an end or it hangs.
  std::future<WaitOutcome> StartWait(Duration delay) {
    return std::async(std::launch::async, [this, delay] { return waitReconnect(ctx_, delay, state_); });
  }
  FakeClock clock_;
  // Must stay below clock_: members are initialised in the order they are declared, and this one
  // is built on the clock.
  Context ctx_ = WithClock(Context(), clock_);
  reconnectState state_;
};

TEST_F(WaitReconnectTest, RunsItsCourseWithoutWake) {
  auto f = StartWait(300s);
  // Lets the waiting thread set its timer first. If the clock moved earlier, the 300 s would count
  // from the later time and the wait would outlast the steps below.
  clock_.BlockUntilPending(1);
  clock_.Advance(299s);
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  clock_.Advance(1s);
  WaitOutcome out = f.get();
  EXPECT_TRUE(out.ok);
  EXPECT_FALSE(out.early);
}

TEST_F(WaitReconnectTest, WakeMovesTheAttemptToThirtySecondsAfterThePreviousOne) {
  TimePoint start = clock_.Now();
  // With the attempt 10 s in the past, the earliest next one is 20 s after the start. The wake at
  // 5 s therefore shortens the wait from 300 s to 20 s rather than ending it.
  state_.noteTry(start - 10s);
  auto f = StartWait(300s);
  clock_.BlockUntilPending(1);
  clock_.Advance(5s);
  // The loop that follows holds the test until the waiter has taken the wake, so the clock does
  // not move on while the wake is still pending.
  state_.Wake();
  while (state_.WakePending()) std::this_thread::yield();
  clock_.Advance(14s);  // 19 s after the wait began, 29 s after the attempt
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  clock_.BlockUntilPending(1);
  clock_.Advance(1s);
  WaitOutcome out = f.get();
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.early);
  EXPECT_EQ(clock_.Now(), start + 20s);
}

TEST_F(WaitReconnectTest, WakeLongAfterThePreviousAttemptStartsAtOnce) {
  // Without a noted attempt the earliest time is the zero TimePoint, long past, so the wake is
  // held back no more than after 45 s. The clock never advances here, so only the wake can end the
  // wait.
  for (bool noted : {true, false}) {
    reconnectState fresh;
    if (noted) fresh.noteTry(clock_.Now() - 45s);
    auto f = std::async(std::launch::async, [&] { return waitReconnect(ctx_, 300s, fresh); });
    clock_.BlockUntilPending(1);
    fresh.Wake();
    WaitOutcome out = f.get();
    EXPECT_TRUE(out.ok) << noted;
    EXPECT_TRUE(out.early) << noted;
  }
}

TEST_F(WaitReconnectTest, EndOfContextEndsTheWait) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // The context gets its own name in the capture because lambdas could not capture a structured
  // binding directly before C++20.
  auto f = std::async(std::launch::async, [&, c = ctx] { return waitReconnect(c, 300s, state_); });
  clock_.BlockUntilPending(1);
  cancel();
  WaitOutcome out = f.get();
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.early);
}

TEST(Backoff, WakesCoalesceAndStaleOnesAreDropped) {
  reconnectState st;
  st.Wake();
  st.Wake();
  EXPECT_TRUE(st.DrainWake());
  EXPECT_FALSE(st.DrainWake()) << "two wakes leave one pending";
}

TEST(Backoff, StatesArePerAccountAndPerRegistry) {
  ReconnectStates a, b;
  EXPECT_EQ(a.For(7), a.For(7));
  EXPECT_NE(a.For(7), a.For(8));
  EXPECT_NE(a.For(7), b.For(7)) << "two databases never share a schedule";
  // Account 9 has no state yet: the wake creates it and stays pending until the state is fetched
  // and drained.
  a.WakeReconnect(9);
  EXPECT_TRUE(a.For(9)->DrainWake());
  // A pace reaches the registry's states made before and after it, and no
  // other registry's.
  a.SetPace(0.1);
  // The list holds shared pointers, so the random source reaches the registries' own states.
  // Account 10 is first created here, after the pace was set.
  for (auto st : {a.For(7), a.For(10), b.For(7)}) st->SetRandom([] { return 0.5; });
  EXPECT_EQ(a.For(7)->nextDelay(0s), 100ms);
  EXPECT_EQ(a.For(10)->nextDelay(0s), 100ms);
  EXPECT_EQ(b.For(7)->nextDelay(0s), 1s);
}

TEST(Backoff, RefusedLoginsParkAfterAFewTries) {
  reconnectState st;
  EXPECT_FALSE(st.noteLoginRefused());
  EXPECT_FALSE(st.noteLoginRefused());
  // Were the two refusals above still counted, the next one would be the third and would already
  // park.
  st.clearLoginRefusals();  // a network failure in between starts the count again
  EXPECT_FALSE(st.noteLoginRefused());
  EXPECT_FALSE(st.noteLoginRefused());
  EXPECT_TRUE(st.noteLoginRefused());
  st.noteConnected(TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_EQ(st.loginRefusals(), 0);

  Error refused = Error::New("imap connect: failed to login: imap: NO [AUTHENTICATIONFAILED] Authentication failed.");
  Error park = loginRefusedPark(refused);
  EXPECT_TRUE(Is(park, errLoginRefusedPark));
  EXPECT_EQ(park.Message(), refused.Message()) << "the user sees the server's refusal";
  // The health is classified from the message text alone, so the parked error has to keep the
  // wording of the refusal.
  EXPECT_EQ(classifySyncHealth(park.Message()), kHealthAuthError);
}

}  // namespace
}  // namespace kestiva::services::sync
