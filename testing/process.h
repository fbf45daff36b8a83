// Child processes for the test peers: started in their own process group so
// that stopping one takes its helpers along, and tied to the life of the
// starting thread so that a crashed test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace kestiva::testing {

struct ProcessIO {
  bool pipe_stdin = false;   // else /dev/null
  bool pipe_stdout = false;  // else output_file or /dev/null
  // Where stdout (unless piped) and stderr go, appended; "" = /dev/null.
  std::string output_file;
};

class Process {
 public:
  // Runs argv[0] (an absolute path) with argv and the current environment.
  // The child gets SIGTERM when the thread that started it ends
  // (PR_SET_PDEATHSIG), so start long-lived peers from a thread that
  // outlives them, as a test body or a suite set-up does.
  static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                const ProcessIO& io);
  // Stops the whole group (see Stop).
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the pipes asked for in ProcessIO, -1 otherwise.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  void CloseStdin();
  // Writes all of data to the stdin pipe; false when the child is gone.
  bool WriteStdin(std::string_view data);

  // True once the child has exited (it is not reaped, so its id stays ours).
  bool Exited() const;
  // Waits up to `limit` for the child to exit by itself; true when it has.
  bool Wait(std::chrono::milliseconds limit) const;
  // Sends SIGTERM to the child, waits up to `grace` for it to exit, then
  // SIGKILLs what is left of the group and reaps the child. Returns the wait
  // status; later calls return the same.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Process() = default;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
};

struct CommandOutput {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out, err;
};

// Runs a command to completion, feeding it `input` on stdin and collecting
// stdout and stderr. The command is killed when it runs longer than `limit`.
Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, std::string_view input,
                                 std::chrono::milliseconds limit);

// The Debian interpreter, which has the test peers' modules (aiosmtpd),
// even when another python3 comes first on PATH.
std::string DebianPython();

// Writes a file through a temporary name, fsync and rename, with `mode`.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The last `max_bytes` of a file ("" when it cannot be read): for error
// messages that show a peer's log.
std::string ReadFileTail(const std::string& path, size_t max_bytes = 4096);

// Every sanitizer report in a program's output file, each whole, from its
// first line to its SUMMARY line ("" when there is none): a report printed
// early is long past a log's tail by the time the program exits with it.
std::string SanitizerReports(const std::string& path);

// Waits for a program started by a test to say it is ready, up to `limit`
// in all. Each fails, once the program has exited or the deadline has
// passed, with what it waited for, what it saw last and the tail of the
// program's log (`log`, "" for none).
//
// Until the file at `path` holds text, as a server writes its address
// there once it listens; returns the text without surrounding space.
Result<std::string> WaitForFileText(const Process& p, const std::string& path, const std::string& log,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60));
// Until the log holds `text`; returns the log as it was then.
Result<std::string> WaitForLogText(const Process& p, const std::string& log, std::string_view text,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kestiva::testing
