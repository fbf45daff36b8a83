#include "desktop/internal/uiloop/liveness.h"

#include <dirent.h>
#include <malloc.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::uiloop {

namespace {

constexpr Duration kWatchdogTick = std::chrono::seconds(5);
constexpr Duration kWatchdogGap = std::chrono::seconds(15);
constexpr Duration kTickSkew = std::chrono::seconds(10);
constexpr Duration kSamplePeriod = std::chrono::seconds(30);
// Freed memory goes back soon after a burst of work (conversations opened
// one after another free most of what they took within seconds); the
// store's caches, which cost reads to fill again, only every third time.
constexpr Duration kTrimPeriod = std::chrono::seconds(10);
constexpr int kTrimsPerCacheRelease = 3;
// The start's work (opening the store, the first reads of the page, the
// first sync pass) frees most of what it takes within its first seconds:
// trimmed then, not half a minute later.
constexpr Duration kEarlyTrims[] = {std::chrono::seconds(3), std::chrono::seconds(7), std::chrono::seconds(15)};
constexpr int kDumpStep = 150;

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return std::string(TrimSpace(s));
}

int64_t WholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

void LogStackProfile(int n, const std::string& reason) {
  const std::string tag = "[stackdump] " + std::to_string(n) + " task(s)" + (reason.empty() ? "" : " " + reason);
  DIR* dir = opendir("/proc/self/task");
  if (!dir) {
    Logf("%s: can't collect task stacks: %s", tag.c_str(), std::strerror(errno));
    return;
  }
  // Native stacks of other threads are not readable without ptrace; each
  // task's name, run state and kernel wait channel tell parked tasks apart.
  std::map<std::string, int> groups;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm = ReadSmallFile(base + "/comm");
    std::string stat = ReadSmallFile(base + "/stat");
    std::string wchan = ReadSmallFile(base + "/wchan");
    char state = '?';
    if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size()) state = stat[p + 2];
    groups[comm + " [" + state + (wchan.empty() || wchan == "0" ? "" : " " + wchan) + "]"]++;
  }
  closedir(dir);
  std::string out;
  for (const auto& [key, count] : groups) out += " | " + std::to_string(count) + "x " + key;
  Logf("%s:%s", tag.c_str(), out.c_str());
}

UILiveness::UILiveness(Clock* clock) : clock_(clock ? clock : &RealClock()) {}

Error UILiveness::Ping(const std::string& visibility) {
  hidden_.store(visibility == "hidden");
  last_ping_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count());
  return {};
}

UILiveness::LastPing UILiveness::LastUIPing() const {
  LastPing p;
  p.at = TimePoint(std::chrono::nanoseconds(last_ping_ns_.load()));
  p.hidden = hidden_.load();
  return p;
}

WebviewWatchdog::Outcome WebviewWatchdog::Check(TimePoint now, TimePoint last_ping, bool hidden) {
  const TimePoint previous = last_tick_;
  last_tick_ = now;
  // A long gap between ticks means the computer slept or this task was held:
  // the ping age says nothing about the page then.
  if ((previous != TimePoint{} && now - previous > kTickSkew) || last_ping == TimePoint{}) return {};
  const Duration gap = now - last_ping;
  if (gap >= kWatchdogGap) {
    if (!hidden && !unresponsive_) {
      unresponsive_ = true;
      outage_ping_ = last_ping;
      return {kUnresponsive, gap};
    }
    return {};
  }
  if (unresponsive_) {
    unresponsive_ = false;
    return {kRecovered, last_ping - outage_ping_};
  }
  return {};
}

std::jthread StartWebviewWatchdog(const Context& ctx, const UILiveness& liveness, LiveTaskCounter live_tasks,
                                  StackProfiler profile) {
  return std::jthread([ctx, &liveness, live_tasks = std::move(live_tasks), profile = std::move(profile)] {
    WebviewWatchdog dog;
    while (SleepFor(ctx, kWatchdogTick)) {
      auto ping = liveness.LastUIPing();
      auto out = dog.Check(ctx.clock().Now(), ping.at, ping.hidden);
      if (out.verdict == WebviewWatchdog::kUnresponsive) {
        int n = std::max(1, live_tasks());
        Logf("[webview-unresponsive] no UI heartbeat in %llds — %d live task(s); the back end is alive, but the "
             "web view's main thread has stopped running the page's scripts",
             static_cast<long long>(WholeSeconds(out.duration)), n);
        profile(n, "webview-unresponsive");
      } else if (out.verdict == WebviewWatchdog::kRecovered) {
        Logf("[webview-recovered] after %llds — UI heartbeat resumed",
             static_cast<long long>(WholeSeconds(out.duration)));
      }
    }
  });
}

int64_t ReadVmRSSKB(const std::string& status_path) {
  std::ifstream in(status_path);
  if (!in) return 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line);
    std::string tag, value;
    fields >> tag >> value;
    int64_t kb = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kb);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return 0;
    return kb;
  }
  return 0;
}

MemSampler::MemSampler(std::string status_path, LiveTaskCounter live_tasks, StackProfiler profile)
    : status_path_(std::move(status_path)), live_tasks_(std::move(live_tasks)), profile_(std::move(profile)) {}

void MemSampler::LogSample() {
  const int64_t rss_kb = ReadVmRSSKB(status_path_);
  const int64_t rss_mb = rss_kb / 1024;
  // glibc's allocator: arena (brk) plus mmapped chunks is what the heap
  // obtained from the system; keepcost is what it could hand back at once.
  struct mallinfo2 mi = mallinfo2();
  const int64_t sys = static_cast<int64_t>(mi.arena + mi.hblkhd);
  const int64_t inuse = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  const int64_t idle = static_cast<int64_t>(mi.fordblks);
  const int64_t releasable = static_cast<int64_t>(mi.keepcost);
  const int64_t outside = rss_kb == 0 ? -1 : rss_mb - (sys >> 20);
  const int n = std::max(1, live_tasks_());
  Logf("[memsample] rss=%lldMB outside_heap=%lldMB heap_sys=%lldMB heap_inuse=%lldMB heap_idle=%lldMB "
       "heap_releasable=%lldMB heap_alloc=%lldMB tasks=%d",
       static_cast<long long>(rss_mb), static_cast<long long>(outside), static_cast<long long>(sys >> 20),
       static_cast<long long>(inuse >> 20), static_cast<long long>(idle >> 20),
       static_cast<long long>(releasable >> 20), static_cast<long long>(inuse >> 20), n);
  MaybeDumpStacks(n);
}

void MemSampler::MaybeDumpStacks(int n) {
  if (n < kDumpStep) {
    dump_level_ = 0;
    return;
  }
  if (dump_level_ == 0 || n >= dump_level_ + kDumpStep) {
    dump_level_ = n;
    profile_(n, "");
  }
}

std::jthread StartHeapTrimmer(const Context& ctx, std::function<void()> before_trim) {
  return std::jthread([ctx, before_trim = std::move(before_trim)] {
    int trims = 0;
    auto trim = [&](bool caches) {
      if (caches && before_trim) before_trim();
      malloc_trim(0);
    };
    Duration slept{};
    for (Duration at : kEarlyTrims) {
      if (!SleepFor(ctx, at - slept)) return;
      slept = at;
      trim(true);
    }
    while (SleepFor(ctx, kTrimPeriod)) trim(++trims % kTrimsPerCacheRelease == 0);
  });
}

std::jthread StartMemSampler(const Context& ctx, bool debug) {
  if (!debug) return {};
  return std::jthread([ctx] {
    MemSampler sampler;
    do {
      sampler.LogSample();
    } while (SleepFor(ctx, kSamplePeriod));
  });
}

}  // namespace kestiva::uiloop
