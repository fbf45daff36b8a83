/*
 * Turns the event counters into one log line per window. maybeLog settles by compare-and-swap on
 * the last log time which caller writes, and that caller has snapshotLine take and zero the
 * counters. Each counter is taken atomically, so an event arriving meanwhile lands in this line or
 * a later one.
 */
#include "core/services/content/open_stats.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "core/base/log.h"

namespace kestiva::services::content {

namespace {
// One nanosecond under ten minutes: with the <= in maybeLog, a gap of exactly ten minutes ends the
// window.
constexpr int64_t kWindowNanos = 599'999'999'999;
}

BodyOpenStatistics& ProcessBodyOpenStats() {
  static BodyOpenStatistics stats;
  return stats;
}

void BodyOpenStatistics::maybeLog() {
  int64_t now =
      Clock ? Clock()
            : std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  int64_t last = last_log_.load();
  if (last == 0) {
    last_log_.compare_exchange_strong(last, now);
    return;
  }
  // Of several callers past the window, the one whose exchange succeeds goes on. The window
  // restarts even when there is nothing to write.
  if (now - last <= kWindowNanos || !last_log_.compare_exchange_strong(last, now)) return;
  std::string line = snapshotLine(true);
  if (line.empty()) return;
  if (Sink) {
    Sink(line);
  } else {
    Logf("%s", line.c_str());
  }
}

std::string BodyOpenStatistics::snapshotLine(bool reset) {
  auto take = [reset](std::atomic<int64_t>& v) { return reset ? v.exchange(0) : v.load(); };
  int64_t local = take(OpenLocal), pending = take(OpenPending), joined = take(OpenJoined), hub = take(OpenHub),
          miss = take(OpenMiss), total = take(HubTotalMillis), wlocal = take(WarmLocal), whub = take(WarmHub),
          wbusy = take(WarmBusy), wmiss = take(WarmMiss);
  if (local + pending + joined + hub + miss + wlocal + whub + wbusy + wmiss == 0) return "";
  // Misses share the time: 900 ms over 2 hub and 1 miss gives 300.
  int64_t mean = hub + miss > 0 ? total / (hub + miss) : 0;
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "body-stats: open local=%" PRId64 " pending=%" PRId64 " joined=%" PRId64 " hub=%" PRId64
                " miss=%" PRId64 " hubMeanMs=%" PRId64 " | warm local=%" PRId64 " hub=%" PRId64 " busy=%" PRId64
                " miss=%" PRId64,
                local, pending, joined, hub, miss, mean, wlocal, whub, wbusy, wmiss);
  return buf;
}

}  // namespace kestiva::services::content
