/*
 * Builds one stamped, escaped line from a page message and sends it to the process log, then to a
 * file opened and closed for that line alone. The debug switch is read on each call, so a change
 * applies from the next message.
 */
#include "desktop/internal/appservices/debuglog.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "core/base/log.h"

namespace kestiva::appservices {

std::string EscapeLogLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The clock is borrowed and must outlive the logger.
DebugLogger::DebugLogger(std::string dir, Clock* clock) : dir_(std::move(dir)), clock_(clock ? clock : &RealClock()) {}

void DebugLogger::Log(const std::string& source, const std::string& message) {
  if (!DebugEnabled()) return;
  TimePoint now = clock_->Now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Keeps the part below a second: 61234 ms gives 234.
  int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, millis);
  std::string line = std::string(stamp) + " [webview:" + EscapeLogLine(source) + "] " + EscapeLogLine(message);
  Logf("%s", line.c_str());
  if (dir_.empty()) return;
  int fd = open((dir_ + "/frontend-debug.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Added after Logf, so only the file copy carries this newline.
  line += "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace kestiva::appservices
