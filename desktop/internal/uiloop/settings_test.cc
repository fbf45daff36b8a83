/*
 * Feeds the settings readers from in-memory tables in place of the process environment and
 * compares each result with the expected value. The live-task count is the exception: it is
 * checked against a real extra thread.
 */
#include "desktop/internal/uiloop/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace kestiva::uiloop {
namespace {

// The lambda returns pointers into the table, so it shares ownership of it: the strings stay valid
// as long as some copy of the function exists.
GetEnv Env(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

// Whole numbers are taken even at 0 or below, and " 50 " is trimmed first, while "1.5" and "abc"
// keep the defaults. The queue is stricter: "-5" and "0" leave it at 1024.
TEST(Settings, EmitterValuesFallBackOnlyWhenNotWholeNumbers) {
  using std::chrono::milliseconds;
  struct Case {
    std::map<std::string, std::string> env;
    int ceiling, breaker;
    Duration stall;
    size_t queue;
    bool debug;
  } cases[] = {
      {{}, 600, 175, milliseconds(250), 1024, false},
      {{{"KESTIVA_EMIT_HARD_CEILING", " 50 "}, {"KESTIVA_EMIT_BREAKER_TASKS", "0"}}, 50, 0, milliseconds(250), 1024,
       false},
      {{{"KESTIVA_EMIT_STALL_MS", "0"}, {"KESTIVA_EMIT_QUEUE", "-5"}}, 600, 175, milliseconds(0), 1024, false},
      {{{"KESTIVA_EMIT_STALL_MS", "1.5"}, {"KESTIVA_EMIT_QUEUE", "8"}, {"KESTIVA_EMIT_HARD_CEILING", "-1"}}, -1, 175,
       milliseconds(250), 8, false},
      {{{"KESTIVA_EMIT_BREAKER_TASKS", "abc"}, {"KESTIVA_EMIT_QUEUE", "0"}, {"KESTIVA_DEBUG", " ON "}}, 600, 175,
       milliseconds(250), 1024, true},
  };
  for (const auto& c : cases) {
    auto s = EmitterSettingsFromEnv(Env(c.env));
    // Adds the case's variables to a failure message, as the checks below do not say which row
    // they belong to.
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(s.hard_ceiling, c.ceiling);
    EXPECT_EQ(s.breaker_tasks, c.breaker);
    EXPECT_EQ(s.stall, c.stall);
    EXPECT_EQ(s.queue, c.queue);
    EXPECT_EQ(s.debug, c.debug);
  }
}

TEST(Settings, DebugSwitch) {
  for (const char* off : {"", " ", "0", "no", "OFF", " False "}) {
    EXPECT_FALSE(DebugSwitchFromEnv(Env({{"KESTIVA_DEBUG", off}}))) << '"' << off << '"';
  }
  for (const char* on : {"1", "yes", "true", "anything"}) {
    EXPECT_TRUE(DebugSwitchFromEnv(Env({{"KESTIVA_DEBUG", on}}))) << on;
  }
  EXPECT_FALSE(DebugSwitchFromEnv(Env({})));
}

TEST(Settings, MainThreadTimeout) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;  // nullptr: unset
    Duration want;
  } cases[] = {
      {nullptr, std::chrono::seconds(20)}, {"", std::chrono::seconds(20)},  {"abc", std::chrono::seconds(20)},
      {"0", milliseconds(0)},              {"-3", milliseconds(-3)},         {" 1500 ", milliseconds(1500)},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // A null value leaves the variable out altogether, which keeps the unset case apart from the
    // one set to an empty text.
    if (c.value) env["KESTIVA_MAIN_THREAD_TIMEOUT_MS"] = c.value;
    EXPECT_EQ(MainThreadTimeoutFromEnv(Env(env)), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(Settings, LiveTaskCountSeesNewThreads) {
  int before = LiveTaskCount();
  EXPECT_GE(before, 1);
  std::mutex mu;
  // Taken before the thread starts, so the thread blocks on mu and still exists when it is
  // counted. The exact +1 relies on no other thread starting or ending in between.
  std::unique_lock hold(mu);
  std::thread t([&] { std::lock_guard lk(mu); });
  EXPECT_EQ(LiveTaskCount(), before + 1);
  // Has to come before the join, which would otherwise wait forever for a thread stuck on mu.
  hold.unlock();
  t.join();
}

}  // namespace
}  // namespace kestiva::uiloop
