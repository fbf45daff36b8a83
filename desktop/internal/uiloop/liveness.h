// Watchdogs of the page and of the process.
//
// The page calls Ping of UILiveness every 5 s. The web-view watchdog checks
// the age of the last ping every 5 s and reports when the page stopped
// running its scripts although the back end is alive, and when it came back.
// In debug mode the memory sampler logs the process's memory every 30 s and
// profiles all tasks when their number climbs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "desktop/internal/uiloop/settings.h"

namespace kestiva::uiloop {

using StackProfiler = std::function<void(int n, const std::string& reason)>;

// Logs one "[stackdump]" line: n, the reason when not empty, and the tasks of
// the process grouped by name, state and wait channel with their counts.
void LogStackProfile(int n, const std::string& reason);

// The page's heartbeat. Bound to the frontend.
class UILiveness {
 public:
  explicit UILiveness(Clock* clock = nullptr);

  // visibility is the page's visibility state ("visible" or "hidden").
  // Never fails.
  Error Ping(const std::string& visibility);

  struct LastPing {
    TimePoint at;  // the zero time before the first ping
    bool hidden = false;
  };
  LastPing LastUIPing() const;

 private:
  Clock* clock_;
  std::atomic<int64_t> last_ping_ns_{0};
  std::atomic<bool> hidden_{false};
};

// Decides, tick by tick, whether the page went quiet. Only the watchdog task
// touches it.
class WebviewWatchdog {
 public:
  enum Verdict { kNothing = 0, kUnresponsive = 1, kRecovered = 2 };
  struct Outcome {
    Verdict verdict = kNothing;
    // kUnresponsive: time since the last ping; kRecovered: the outage.
    Duration duration{};
  };
  Outcome Check(TimePoint now, TimePoint last_ping, bool hidden);

 private:
  TimePoint last_tick_{};
  bool unresponsive_ = false;
  TimePoint outage_ping_{};
};

// Every 5 s on ctx's clock until ctx ends: checks the heartbeat and logs
// "[webview-unresponsive] ..." with a stack profile, or "[webview-recovered]
// ...". The caller keeps the thread and ends it through ctx.
std::jthread StartWebviewWatchdog(const Context& ctx, const UILiveness& liveness,
                                  LiveTaskCounter live_tasks = LiveTaskCount,
                                  StackProfiler profile = LogStackProfile);

// The resident set size in kilobytes from the "VmRSS:" line of a status
// file; 0 when it can't be read.
int64_t ReadVmRSSKB(const std::string& status_path = "/proc/self/status");

class MemSampler {
 public:
  explicit MemSampler(std::string status_path = "/proc/self/status", LiveTaskCounter live_tasks = LiveTaskCount,
                      StackProfiler profile = LogStackProfile);
  // One "[memsample]" line, then MaybeDumpStacks.
  void LogSample();
  // Profiles all tasks when their count first reaches 150, at each further
  // rise of 150 above the last profile, and anew after a fall below 150.
  void MaybeDumpStacks(int n);

 private:
  std::string status_path_;
  LiveTaskCounter live_tasks_;
  StackProfiler profile_;
  int dump_level_ = 0;
};

// Hands the allocator's free pages back to the system a few times in the
// first seconds, then every 10 s until ctx ends. The start's warm-ups and
// the renderer's set-up free tens of MiB that would otherwise stay
// resident, scattered over the arenas, for the whole session. before_trim,
// when given, runs first at the early trims and then every 30 s (to free
// what is only a cache).
std::jthread StartHeapTrimmer(const Context& ctx, std::function<void()> before_trim = {});

// With debug on: a sample at once, then every 30 s on ctx's clock until ctx
// ends. With debug off: an empty thread handle.
std::jthread StartMemSampler(const Context& ctx, bool debug);

}  // namespace kestiva::uiloop
