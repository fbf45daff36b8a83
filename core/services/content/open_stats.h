// Counts of how message opens and warm requests were served, written to
// the log as one line at most every 10 minutes (and only when something
// happened), each line starting a fresh window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kestiva::services::content {

class BodyOpenStatistics {
 public:
  std::atomic<int64_t> OpenLocal{0}, OpenPending{0}, OpenJoined{0}, OpenHub{0}, OpenMiss{0}, HubTotalMillis{0};
  std::atomic<int64_t> WarmLocal{0}, WarmHub{0}, WarmBusy{0}, WarmMiss{0};

  // Unix nanoseconds; unset: the system clock.
  std::function<int64_t()> Clock;
  // Where the line goes; unset: the process log.
  std::function<void(const std::string& line)> Sink;

  // The first call starts the window; a call more than 10 minutes after the
  // window began writes the line and starts the next window.
  void maybeLog();
  // The line of the counters (empty when no event was counted); with reset
  // each counter is taken and zeroed.
  std::string snapshotLine(bool reset);

 private:
  std::atomic<int64_t> last_log_{0};
};

// The one instance of the process.
BodyOpenStatistics& ProcessBodyOpenStats();

}  // namespace kestiva::services::content
