/*
 * Checks the page watchdog, the memory sampler and the stack profile, from pure decisions up to
 * running code. The decision tests feed times or task counts straight in and compare verdicts or
 * recorded dumps. The loop test runs the real watchdog thread on a fake clock, so a tick happens
 * only when the test advances time, and reads the outcome from captured log lines. The last tests
 * read status files written here and the process's own /proc entries.
 */
#include "desktop/internal/uiloop/liveness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/assert_ok.h"
#include "desktop/internal/uiloop/test_support.h"

namespace kestiva::uiloop {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

TEST(WebviewWatchdog, Verdicts) {
  // Far from the epoch, because Check takes the zero time to mean "no earlier tick" or "no ping
  // yet".
  const TimePoint t0 = TimePoint(1700000000s);
  const TimePoint never{};
  // One watchdog walks through the steps in order: its state carries over.
  struct Step {
    const char* what;
    Duration now;        // since t0
    Duration ping;       // since t0; -1s: never pinged
    bool hidden;
    WebviewWatchdog::Verdict want;
    Duration want_duration;
  } steps[] = {
      {"no ping yet", 0s, -1s, false, WebviewWatchdog::kNothing, 0s},
      {"fresh ping", 5s, 4s, false, WebviewWatchdog::kNothing, 0s},
      {"hidden page may go quiet", 25s, 4s, true, WebviewWatchdog::kNothing, 0s},
      {"tick 12 s after the last one", 37s, 4s, false, WebviewWatchdog::kNothing, 0s},
      {"quiet for 38 s", 42s, 4s, false, WebviewWatchdog::kUnresponsive, 38s},
      {"still quiet: reported once", 47s, 4s, false, WebviewWatchdog::kNothing, 0s},
      {"hidden ping closes the outage", 52s, 50s, true, WebviewWatchdog::kRecovered, 46s},
      {"back to normal", 57s, 55s, false, WebviewWatchdog::kNothing, 0s},
      {"quiet for 7 s", 62s, 55s, false, WebviewWatchdog::kNothing, 0s},
      {"quiet for exactly 15 s", 70s, 55s, false, WebviewWatchdog::kUnresponsive, 15s},
      {"recovers", 75s, 74s, false, WebviewWatchdog::kRecovered, 19s},
  };
  WebviewWatchdog dog;
  for (const auto& s : steps) {
    // Check measures an outage from ping to ping, not from the report: quiet since 4 s and pinged
    // again at 50 s gives 46 s, though the outage was reported at 42 s.
    auto out = dog.Check(t0 + s.now, s.ping < 0s ? never : t0 + s.ping, s.hidden);
    EXPECT_EQ(out.verdict, s.want) << s.what;
    if (s.want != WebviewWatchdog::kNothing) {
      EXPECT_EQ(out.duration, s.want_duration) << s.what;
    }
  }
}

// The only ping before the outage comes at 0 s. The tick at 15 s reaches the limit and reports;
// the one at 20 s finds the outage already reported and stays silent.
TEST(WebviewWatchdog, LoopReportsOutageAndRecovery) {
  LogCapture logs;
  FakeClock clock;
  UILiveness liveness(&clock);
  std::vector<std::string> profiles;
  auto [ctx0, cancel] = WithCancel(Context::Background());
  Context ctx = WithClock(ctx0, clock);
  ASSERT_FALSE(liveness.Ping("visible"));
  auto dog = StartWebviewWatchdog(ctx, liveness, [] { return 7; },
                                  [&](int n, const std::string& r) { profiles.push_back(std::to_string(n) + r); });
  // A check that fails on the way ends the watchdog too, before its thread
  // is joined.
  struct EndsTheWatchdog {
    const CancelFunc& cancel;
    // Locals go in reverse order, so this runs before dog's destructor joins. The stop request of
    // a jthread would not end the loop, which listens to ctx alone.
    ~EndsTheWatchdog() { cancel(); }
  } ends_the_watchdog{cancel};
  for (int i = 0; i < 4; ++i) {  // ticks at 5, 10, 15, 20 s
    // The loop must be asleep on the fake clock before time moves; an advance made earlier would
    // be over before the sleep begins, and the tick would not come.
    ASSERT_TRUE(testing::TimersArmed(clock, 1)) << "tick " << i + 1;
    clock.Advance(5s);
  }
  EXPECT_FALSE(logs.WaitFor("[webview-unresponsive] no UI heartbeat in 15s — 7 live task(s)").empty());
  ASSERT_TRUE(testing::TimersArmed(clock, 1)) << "the tick after the outage";
  // This ping lands at 20 s. The tick at 25 s sees it 5 s old, and the outage is 20 s, from ping
  // to ping.
  EXPECT_OK(liveness.Ping("visible"));
  clock.Advance(5s);
  EXPECT_FALSE(logs.WaitFor("[webview-recovered] after 20s — UI heartbeat resumed").empty());
  cancel();
  // The profiler appends to profiles on the watchdog's thread without a lock, so the vector is
  // read only after the join.
  dog.join();
  EXPECT_EQ(profiles, std::vector<std::string>{"7webview-unresponsive"});
  EXPECT_EQ(logs.Matching("[webview-unresponsive]").size(), 1u);
}

TEST(MemSampler, DumpsWhenTheTaskCountClimbs) {
  std::vector<int> dumps;
  MemSampler sampler("/nonexistent", [] { return 1; }, [&](int n, const std::string&) { dumps.push_back(n); });
  // 150 sets the level, 200 is short of the next step at 300, 300 dumps, 120 resets the level to
  // 0, and so 160 dumps again.
  for (int n : {149, 150, 200, 300, 120, 160}) sampler.MaybeDumpStacks(n);
  EXPECT_EQ(dumps, (std::vector<int>{150, 300, 160}));
}

TEST(MemSampler, ResidentSizeFromTheStatusFile) {
  std::string tmpl = ::testing::TempDir() + "/uiloop-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* content;  // nullptr: no file
    int64_t want;
  } cases[] = {
      {"Name:\tkestiva\nVmPeak:\t 9000 kB\nVmRSS:\t   20480 kB\nThreads:\t4\n", 20480},
      {"Name:\tkestiva\nThreads:\t4\n", 0},
      {"VmRSS:\t lots kB\n", 0},
      {nullptr, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir + "/status-" + std::to_string(i++);
    if (c.content) std::ofstream(path) << c.content;
    EXPECT_EQ(ReadVmRSSKB(path), c.want) << (c.content ? c.content : "no file");
  }
  EXPECT_GT(ReadVmRSSKB(), 0);

  LogCapture logs;
  // status-1 is the case without a VmRSS line: the size reads as 0, and outside_heap becomes -1 to
  // mark it unknown.
  MemSampler missing(dir + "/status-1", [] { return 3; }, [](int, const std::string&) {});
  missing.LogSample();
  auto lines = logs.Matching("[memsample] rss=0MB outside_heap=-1MB");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tasks=3"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(StackProfile, GroupsTheProcessTasks) {
  LogCapture logs;
  LogStackProfile(5, "main-thread-stall");
  auto lines = logs.Matching("[stackdump] 5 task(s) main-thread-stall:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("x "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kestiva::uiloop
