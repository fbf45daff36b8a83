/*
 * Checks the wording and the rate limit of DumpAllStacks, with a fake clock for the minute and a
 * log writer that collects the output in a string.
 */
#include "core/base/stall.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/log.h"

namespace kestiva {
namespace {

TEST(DumpAllStacks, NamesEveryThreadAndDumpsAtMostOnceAMinute) {
  std::thread sleeper([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  std::string logged;
  SetLogWriter([&](std::string_view line) { logged += line; });
  FakeClock clock;
  EXPECT_TRUE(DumpAllStacks("sqlite writer wedged", clock));
  clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(DumpAllStacks("again", clock));
  // 61 s after the first dump. The refused call at 30 s did not restart the interval; had it done
  // so, this one would be refused too.
  clock.Advance(std::chrono::seconds(31));
  EXPECT_TRUE(DumpAllStacks("later", clock));
  // The writer refers to the local string, so it is removed before that string goes away.
  SetLogWriter(nullptr);
  sleeper.join();

  EXPECT_NE(logged.find("STALL WATCHDOG: sqlite writer wedged — dumping all threads stacks:\n"), std::string::npos);
  EXPECT_NE(logged.find("=== STALL WATCHDOG: end threads dump ==="), std::string::npos);
  EXPECT_EQ(logged.find("again"), std::string::npos);
  EXPECT_NE(logged.find("later"), std::string::npos);
  // This thread and the sleeper at least.
  size_t threads = 0;
  for (size_t at = logged.find("thread "); at != std::string::npos; at = logged.find("\nthread ", at + 1)) ++threads;
  EXPECT_GE(threads, 4u);  // two threads, two dumps
}

}  // namespace
}  // namespace kestiva
