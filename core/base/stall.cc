/*
 * Builds a text about the threads listed in /proc/self/task and logs it under a rate limit.
 * DumpAllStacks claims its turn under a static mutex, then lets DescribeAllThreads read the proc
 * files after the lock is released.
 */
#include "core/base/stall.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva {

namespace {

// A file that cannot be opened, such as that of a thread that has just ended, reads as an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string DescribeAllThreads() {
  std::vector<std::string> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  // Shorter ids first gives numeric order: "99" comes before "100".
  std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string out;
  for (const auto& tid : tids) {
    std::string base = "/proc/self/task/" + tid;
    // TrimSpace returns a view into the temporary string, so the result must be copied within this
    // statement.
    std::string comm(TrimSpace(ReadFile(base + "/comm")));
    std::string stat = ReadFile(base + "/stat");
    std::string wchan(TrimSpace(ReadFile(base + "/wchan")));
    char state = '?';
    // The thread name stands in parentheses and may hold ')' itself, hence the search from the
    // end: "7 (a) b) S 1" gives 'S'.
    if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size()) state = stat[p + 2];
    out += "thread " + tid + " \"" + comm + "\" state " + state;
    if (!wchan.empty() && wchan != "0") out += " waiting in " + wchan;
    out += "\n";
    std::string stack = ReadFile(base + "/stack");
    if (!stack.empty()) {
      std::istringstream lines(stack);
      for (std::string line; std::getline(lines, line);) out += "    " + line + "\n";
    }
  }
  return out;
}

bool DumpAllStacks(const std::string& reason, Clock& clock) {
  static std::mutex mu;
  static std::optional<TimePoint> last;
  {
    std::lock_guard lk(mu);
    TimePoint now = clock.Now();
    // One limit covers all reasons: a dump for one silences the others too.
    if (last && now - *last < std::chrono::seconds(60)) return false;
    last = now;
  }
  std::string text = DescribeAllThreads();
  Logf("STALL WATCHDOG: %s — dumping all threads stacks:\n%s=== STALL WATCHDOG: end threads dump ===", reason.c_str(),
       text.c_str());
  return true;
}

}  // namespace kestiva
