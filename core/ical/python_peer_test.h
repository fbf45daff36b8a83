// Runs a Python script of the Debian interpreter (which has the test-only
// packages python3-icalendar and python3-dateutil) as an independent peer:
// the script reads `input` on standard input and answers on standard
// output.
#pragma once

#include <unistd.h>

#include <string>

#include "core/base/error.h"
#include "testing/process.h"

namespace kestiva::ical {

inline const char* DebianPython() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "/bin/python3";
}

struct PythonRun {
  int status = -1;  // the wait status
  std::string out;
};

inline Result<PythonRun> RunPython(const std::string& script, const std::string& input) {
  testing::ProcessIO io;
  io.pipe_stdin = io.pipe_stdout = true;
  auto p = testing::Process::Start({DebianPython(), "-c", script}, io);
  if (!p) return Fail(p.error());
  if (!(*p)->WriteStdin(input)) return Fail(Error::New("python: stdin closed early"));
  (*p)->CloseStdin();
  PythonRun run;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read((*p)->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  run.status = (*p)->Stop();
  return run;
}

}  // namespace kestiva::ical
