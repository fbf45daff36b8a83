// The desktop program's log file: one file per start day in the data
// directory's "logs" folder, the newest seven kept, every line also on
// standard output, and standard error (crash reports included) captured into
// the same file.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::logging {

struct LogFile {
  std::string path;
  int fd = -1;  // kept open for the life of the process; Close() at shutdown
  void Close();
};

// Points the process log at today's file in logs_dir (created when missing)
// and at standard output. The folder is made 0700 and the file 0600, also
// when they exist already with a wider mode. On failure the process log is
// left as it was.
Result<LogFile> Init(const std::string& logs_dir);

// Writes one line to the terminal the program was started from: standard
// error as it was before Init captured it into the log file. For failures a
// user must see even though the log file has them too.
void TellTerminal(std::string_view line);

// Deletes the oldest "kestiva-*.log" files in dir until `keep` remain;
// returns how many were deleted. Other files and folders are never touched.
Result<int> PruneOld(const std::string& dir, int keep);

// "kestiva-YYYY-MM-DD.log" for the local date of `when` (seconds since the
// epoch).
std::string FileNameFor(long when);

}  // namespace kestiva::logging
