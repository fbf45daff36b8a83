// The page's own diagnostics: when the debug switch is on, each line the
// page sends goes to the process log and to "frontend-debug.log" in the
// archive folder, stamped with the local time and its source.
#pragma once

#include <string>

#include "core/base/clock.h"

namespace kestiva::appservices {

class DebugLogger {
 public:
  // `dir`: the archive folder; empty keeps the lines in the process log only.
  explicit DebugLogger(std::string dir, Clock* clock = nullptr);
  // Never fails: a file that cannot be opened only loses the file copy.
  void Log(const std::string& source, const std::string& message);

 private:
  std::string dir_;
  Clock* clock_;
};

// The page's text as one log line: CR and LF written as \r and \n, so a
// message cannot forge lines of its own.
std::string EscapeLogLine(const std::string& text);

}  // namespace kestiva::appservices
