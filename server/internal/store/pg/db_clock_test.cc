#include "server/internal/store/pg/db_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/base/text.h"
#include "server/internal/store/kinds_test.h"

namespace kestiva::server::store {
namespace {

using namespace std::chrono_literals;

// This machine's wall clock, off by what the test says; the database runs
// on the real one.
class WrongClock : public Clock {
 public:
  std::atomic<int64_t> off_ms{0};
  TimePoint Now() const override { return RealClock().Now() + std::chrono::milliseconds(off_ms.load()); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return RealClock().AfterFunc(d, std::move(fn));
  }
};

// The difference the log's last line about this process's clock names
// (ahead positive), or none.
std::optional<Duration> Told(const std::string& log) {
  const std::string lead = "clock: this process's clock (pid " + std::to_string(::getpid()) + ") is ";
  const size_t at = log.rfind(lead);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + lead.size(), space = log.find(' ', from);
  auto span = ParseDuration(log.substr(from, space - from));
  if (!span) return std::nullopt;
  return log.compare(space, 10, " ahead of ") == 0 ? *span : -*span;
}

// A process whose machine's clock is ten minutes wrong keeps the database's
// time all the same, and its log names the difference, not again at the
// next reading, and says when the clocks agree again; a right clock is not
// worth a line.
TEST(DatabaseClockTest, KeepsTheDatabasesTimeAndNamesHowFarThisMachinesClockIsOff) {
  db::pg::Pool pool(NewTestDatabase(), 1);
  for (int64_t off_ms : {600'000, -600'000, 0}) {
    SCOPED_TRACE(off_ms);
    WrongClock wall;
    wall.off_ms = off_ms;
    LogCapture log;
    DatabaseClock clock(&wall);
    EXPECT_FALSE(clock.LeadMillis());
    ASSERT_OK(clock.Read(pool));
    // Minutes from this machine's clock, and no more than a loaded
    // machine's round trip from the database's.
    EXPECT_LT(std::chrono::abs(clock.Now() - RealClock().Now()), 30s);
    EXPECT_LT(std::llabs(*clock.LeadMillis() - off_ms), 30'000);
    ASSERT_OK(clock.Read(pool));
    const std::string text = log.Text();
    if (off_ms == 0) {
      EXPECT_EQ(text.find("clock:"), std::string::npos) << text;
      continue;
    }
    auto told = Told(text);
    ASSERT_TRUE(told) << text;
    EXPECT_LT(std::chrono::abs(*told - std::chrono::milliseconds(off_ms)), 30s) << text;
    EXPECT_EQ(text.find("clock: this process's clock"), text.rfind("clock: this process's clock")) << text;
    wall.off_ms = 0;
    ASSERT_OK(clock.Read(pool));
    EXPECT_NE(log.Text().find("agrees with the database's again"), std::string::npos) << log.Text();
    EXPECT_LT(std::llabs(*clock.LeadMillis()), 30'000);
  }
}

}  // namespace
}  // namespace kestiva::server::store
