/*
 * Checks the labels, the percentile positions, the exact log lines of Stats and the passing of a
 * note through a context. The Stats tests move time by hand through a FakeClock and collect the
 * output in a Logged, so periods and rounding come out the same on each run.
 */
#include "server/internal/reqstats/reqstats.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestiva::server::reqstats {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The function from fn captures this, so a Logged must stay in place and outlive the Stats that
// holds it. The tests declare it before the Stats, so it is destroyed after it.
struct Logged {
  std::vector<std::string> lines;
  Stats::LogFunc fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

TEST(RouteTest, Labels) {
  struct Case {
    const char* method;
    const char* pattern;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "GET /mail/changes", "GET /mail/changes"},
      {"POST", "/graph/notify", "POST /graph/notify"},
      {"", "/healthz", "GET /healthz"},
      {"GET", "", "GET (unmatched)"},
      {"PUT", "", "PUT (unmatched)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Route(c.method, c.pattern), c.want) << c.method << " " << c.pattern;
  EXPECT_EQ(WithOutcome("GET /mail/body", ""), "GET /mail/body");
  // The outcome is cut to 16 bytes, which ends at the t of "the".
  EXPECT_EQ(WithOutcome("GET /mail/body", "cache-hit-from-the-hub"), "GET /mail/body outcome=cache-hit-from-t");
}

TEST(PercentileTest, Positions) {
  auto ms = [](std::initializer_list<int> v) {
    std::vector<Duration> out;
    for (int x : v) out.push_back(milliseconds(x));
    return out;
  };
  EXPECT_EQ(Percentiles({}), std::make_pair(Duration(0), Duration(0)));
  EXPECT_EQ(Percentiles(ms({7})), std::make_pair(Duration(milliseconds(7)), Duration(milliseconds(7))));
  auto ten = Percentiles(ms({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(ten.first, milliseconds(5));
  EXPECT_EQ(ten.second, milliseconds(10));
  std::vector<Duration> twenty;
  // With 20 samples p50 takes position trunc(10.5) - 1 = 9 and p95 position trunc(19.5) - 1 = 18,
  // hence 10 ms and 19 ms.
  for (int i = 1; i <= 20; ++i) twenty.push_back(milliseconds(i));
  EXPECT_EQ(Percentiles(twenty), std::make_pair(Duration(milliseconds(10)), Duration(milliseconds(19))));
}

TEST(StatsTest, SlowRequestsAndSummary) {
  FakeClock clock;
  Logged log;
  Stats s(&clock, log.fn());
  s.Observe("relay", "POST /e2e/v1 > GET /mail/changes", 200, 10, 20, milliseconds(500));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "slow-request: relay POST /e2e/v1 > GET /mail/changes status=200 in=10B out=20B dur=500ms");
  s.Observe("relay", "POST /e2e/v1 > GET /mail/changes", 200, 1, 1, milliseconds(499));
  s.Observe("sealed", "GET /b", 200, 1, 1, milliseconds(3));
  s.Observe("sealed", "GET /a", 200, 1, 1, milliseconds(4));
  EXPECT_EQ(log.lines.size(), 1u);  // a hair under the threshold is not slow
  // 3570 s is 59.5 minutes, which rounds half up to 60.
  clock.Advance(seconds(59 * 60 + 30));
  log.lines.clear();
  s.Flush();
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[0], "route-stats: 3 routes over the last 60m");
  // With two samples p50 takes position trunc(1.5) - 1 = 0 and p95 position trunc(2.4) - 1 = 1.
  // This route has the highest count, so it comes first.
  EXPECT_EQ(log.lines[1],
            "route-stats: relay POST /e2e/v1 > GET /mail/changes count=2 slow=1 p50=499ms p95=500ms max=500ms");
  // Equal counts: ascending order of the key.
  EXPECT_EQ(log.lines[2], "route-stats: sealed GET /a count=1 slow=0 p50=4ms p95=4ms max=4ms");
  EXPECT_EQ(log.lines[3], "route-stats: sealed GET /b count=1 slow=0 p50=3ms p95=3ms max=3ms");

  // An empty period says nothing; the next period still starts at the flush.
  log.lines.clear();
  clock.Advance(seconds(29));
  s.Flush();
  EXPECT_TRUE(log.lines.empty());
  s.Observe("sealed", "GET /a", 200, 1, 1, milliseconds(1));
  // Only 29 s have passed since the silent flush, 0.48 minutes, so the head says 0m. Had that
  // flush left the start of the period alone, it would be 58 s and round to 1m.
  clock.Advance(seconds(29));
  s.Flush();
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines[0], "route-stats: 1 routes over the last 0m");
}

TEST(StatsTest, OverflowKeyAndReservoir) {
  FakeClock clock;
  Logged log;
  Stats s(&clock, log.fn());
  // Fills the table to exactly 256 keys, r0 to r255, so the next unknown route goes over the
  // limit.
  for (size_t i = 0; i < Stats::kMaxRoutes; ++i) s.Observe("relay", "GET /r" + std::to_string(i), 200, 0, 0, milliseconds(1));
  s.Observe("relay", "GET /new", 200, 0, 0, milliseconds(1));
  s.Observe("relay", "GET /r0", 200, 0, 0, milliseconds(1));  // a known key keeps its own line
  s.Observe("sealed", "GET /new", 200, 0, 0, milliseconds(1));
  // Pushes r1 past the 512 kept samples: the count must still be exact, 1 + 1000, and durations of
  // 0 to 6 ms are not slow.
  for (int i = 0; i < 1000; ++i) s.Observe("relay", "GET /r1", 200, 0, 0, milliseconds(i % 7));
  s.Flush();
  // Matches the start of a line. The space that ends the prefixes with a count keeps "count=1 "
  // from matching count=10.
  auto has = [&](const std::string& prefix) {
    for (const auto& l : log.lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("route-stats: relay other count=1 "));
  EXPECT_TRUE(has("route-stats: sealed other count=1 "));
  EXPECT_TRUE(has("route-stats: relay GET /r0 count=2 "));
  EXPECT_TRUE(has("route-stats: relay GET /r1 count=1001 slow=0 "));
  EXPECT_FALSE(has("route-stats: relay GET /new"));
}

TEST(NoteTest, AbsentNoteAndCapture) {
  EXPECT_EQ(PatternOf(nullptr), "");
  EXPECT_EQ(InnerOf(nullptr), "");
  EXPECT_EQ(OutcomeOf(nullptr), "");
  SetInner(nullptr, "x");
  SetOutcome(nullptr, "x");

  net::ServerRequest r;
  auto [ctx, note] = WithNote(r.ctx);
  // CapturePattern looks for the note in the request's own context, so the child context must be
  // put there before the call.
  r.ctx = ctx;
  net::CapturingResponseWriter w;
  CapturePattern([](net::ServerRequest& in, net::ResponseWriter&) { in.pattern = "GET /devices"; })(r, w);
  EXPECT_EQ(note->Pattern(), "GET /devices");
  EXPECT_EQ(NoteFrom(r.ctx), note.get());
  EXPECT_EQ(NoteFrom(Context::Background()), nullptr);
}

}  // namespace
}  // namespace kestiva::server::reqstats
