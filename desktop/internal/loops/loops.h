// The desktop's timed background loops: a clock-gap detector that notices a
// suspend and starts a wake recovery, a one-minute tick for due snoozes and
// scheduled sends, an idle pass every 20 minutes while the window is not
// focused, and a watchdog probing the database's write connection every
// 10 seconds. Each loop runs on a task of its own until the application's
// background context ends. The work they call comes in through hooks, so
// each tick runs the same in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::loops {

struct Hooks {
  // Wake recovery.
  std::function<void(Duration)> SuppressBackfillFor;
  std::function<int()> DrainAll;
  std::function<int()> ReconnectAll;
  std::function<void()> RecoverCrossDevice;
  // Due snoozes and scheduled sends: count woken or sent.
  std::function<Result<int64_t>(const Context&)> ProcessDueSnoozes;
  std::function<Result<int64_t>(const Context&)> ProcessDueScheduledSends;
  std::function<void()> MarkAllViewsDirty;
  // Idle passes.
  std::function<bool()> WindowFocused;
  std::function<int64_t(const Context&)> AutoExtendIdle;
  std::function<int64_t()> SentAllowListIdlePass;
  // Privacy summaries for stored bodies that have none.
  std::function<int64_t(const Context&)> PrivacyIdlePass;
  // The writer watchdog.
  std::function<Error(const Context&)> WriteConnAvailable;
  std::function<bool(const std::string& reason)> DumpAllStacks;
};

class Loops {
 public:
  explicit Loops(Hooks hooks, Clock* clock = nullptr);
  // Waits for the loops and for passes or probes still running; cancel their
  // context first.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Starts the four loops under ctx.
  void Start(const Context& ctx);

  // Drains the pool and nudges every session to reconnect; a second call
  // within 5 s of the last one is dropped. Returns whether it ran.
  bool WakeRecovery(const std::string& reason);

  // One tick of each loop.
  void ClockGapTick();
  void DueTick(const Context& ctx);
  // Starts an idle pass unless the window is focused or one still runs;
  // returns whether it started.
  bool IdleTick(const Context& ctx);
  void WriterProbeTick(const Context& ctx);

 private:
  void spawn(std::function<void()> fn);
  void loop(const Context& ctx, Duration every, bool tick_first, std::function<void()> tick);

  Hooks hooks_;
  Clock* clock_;
  std::mutex wake_mu_;
  TimePoint last_tick_;
  std::optional<TimePoint> last_recovery_;
  std::mutex idle_mu_;
  bool idle_running_ = false;

  struct Task {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::list<Task> tasks_;
  std::list<std::thread> loops_;
};

}  // namespace kestiva::loops
