#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/tempdir.h"

extern char** environ;

namespace kestiva::testing {
namespace {

using Clock = std::chrono::steady_clock;

Error SysErr(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The child side between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(char* const* argv, pid_t parent, int in, int out, int err,
                            int report) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // the parent died before prctl
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) goto fail;
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) goto fail;
  }
  // Nothing else of the test process leaks into the peer: a listening socket
  // held open by a child would outlive the test that owns it.
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
  }
  ::execve(argv[0], argv, environ);
fail:
  int e = errno;
  (void)!::write(3, &e, sizeof e);
  ::_exit(127);
}

// write(2) to a pipe without SIGPIPE killing the test when the reader is gone.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  if (w < 0 && errno == EPIPE) {
    int saved = errno;
    struct timespec zero {};
    sigtimedwait(&pipe_set, nullptr, &zero);
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return w;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                const ProcessIO& io) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Fail(Errorf("start process: need an absolute program path"));
  }
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // Every descriptor is made close-on-exec so that a process started by
  // another thread at the same moment cannot inherit it.
  int child_in = -1, child_out = -1, child_err = -1, our_in = -1, our_out = -1;
  int report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&child_in, &child_out, &child_err, &our_in, &our_out, &report[0], &report[1]}) {
      CloseFd(*fd);
    }
  };
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Fail(SysErr("open /dev/null"));
  int sink = -1;
  if (!io.output_file.empty()) {
    sink = ::open(io.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (sink < 0) {
      Error e = SysErr(("open " + io.output_file).c_str());
      ::close(null_fd);
      return Fail(e);
    }
  }
  child_err = ::fcntl(sink >= 0 ? sink : null_fd, F_DUPFD_CLOEXEC, 3);
  if (io.pipe_stdin) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      cleanup();
      return Fail(SysErr("pipe"));
    }
    child_in = p[0];
    our_in = p[1];
  } else {
    child_in = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  }
  if (io.pipe_stdout) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      cleanup();
      return Fail(SysErr("pipe"));
    }
    our_out = p[0];
    child_out = p[1];
  } else {
    child_out = ::fcntl(sink >= 0 ? sink : null_fd, F_DUPFD_CLOEXEC, 3);
  }
  ::close(null_fd);
  if (sink >= 0) ::close(sink);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    cleanup();
    return Fail(SysErr("pipe"));
  }

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    cleanup();
    return Fail(SysErr("fork"));
  }
  if (pid == 0) ExecChild(cargv.data(), parent, child_in, child_out, child_err, report[1]);

  // Both sides set the group, so a kill of the group right after Start
  // cannot miss the child.
  ::setpgid(pid, pid);
  CloseFd(child_in);
  CloseFd(child_out);
  CloseFd(child_err);
  CloseFd(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(report[0]);

  auto proc = std::unique_ptr<Process>(new Process());
  proc->pid_ = pid;
  proc->pidfd_ = OpenPidfd(pid);
  proc->stdin_fd_ = our_in;
  proc->stdout_fd_ = our_out;
  if (n > 0) {
    proc->Stop(std::chrono::milliseconds(0));
    return Fail(Errorf("start %s: %s", argv[0].c_str(), std::strerror(child_errno)));
  }
  return proc;
}

Process::~Process() {
  Stop();
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(pidfd_);
}

void Process::CloseStdin() { CloseFd(stdin_fd_); }

bool Process::WriteStdin(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = WriteNoSigpipe(stdin_fd_, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

bool Process::Exited() const {
  if (status_) return true;
  siginfo_t info{};
  // WNOWAIT keeps the zombie, so the group id cannot be reused before Stop.
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid_;
}

bool Process::Wait(std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (Exited()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      struct pollfd p {pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (!Exited()) {
    // The leader is asked first: a server shuts its own helpers down in
    // order, which a signal to the whole group would upset.
    ::kill(pid_, SIGTERM);
    if (!Wait(grace)) {
      ::kill(-pid_, SIGKILL);
      Wait(std::chrono::hours(1));
    }
  }
  // Helpers of the group that outlived their leader; the unreaped leader
  // still holds the group id, so this cannot hit a stranger.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, std::string_view input,
                                 std::chrono::milliseconds limit) {
  // stderr goes through a file: one pipe less to drain.
  TempDir dir("kestiva-cmd");
  const std::string err_path = dir.path() + "/stderr";

  auto proc = Process::Start(argv, {.pipe_stdin = true, .pipe_stdout = true, .output_file = err_path});
  if (!proc) return Fail(proc.error());
  Process& p = **proc;
  ::fcntl(p.stdin_fd(), F_SETFL, O_NONBLOCK);
  CommandOutput result;
  size_t sent = 0;
  if (input.empty()) p.CloseStdin();
  auto deadline = Clock::now() + limit;
  bool out_open = true;
  while (out_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      p.Stop(std::chrono::milliseconds(0));
      return Fail(Errorf("%s: killed after %lld ms", argv[0].c_str(),
                         static_cast<long long>(limit.count())));
    }
    struct pollfd fds[2] = {{p.stdout_fd(), POLLIN, 0}, {p.stdin_fd(), POLLOUT, 0}};
    int nfds = p.stdin_fd() >= 0 ? 2 : 1;
    if (::poll(fds, nfds, static_cast<int>(left.count()) + 1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("poll"));
    }
    if (nfds == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = WriteNoSigpipe(p.stdin_fd(), input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) p.CloseStdin();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[8192];
      ssize_t r = ::read(p.stdout_fd(), buf, sizeof buf);
      if (r > 0) {
        result.out.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        out_open = false;
      }
    }
  }
  p.CloseStdin();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A command that closed its output may still be finishing its work.
  p.Wait(std::max(left, std::chrono::milliseconds(0)));
  int status = p.Stop(std::chrono::milliseconds(0));
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = ReadFileTail(err_path, 1 << 20);
  return result;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysErr(("write " + path).c_str());
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      Error e = SysErr(("write " + path).c_str());
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e = SysErr(("write " + path).c_str());
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SysErr(("rename " + path).c_str());
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

std::string DebianPython() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "/bin/python3";
}

std::string ReadFileTail(const std::string& path, size_t max_bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  return all.size() > max_bytes ? all.substr(all.size() - max_bytes) : all;
}

std::string SanitizerReports(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string out, line;
  bool in_report = false;
  while (std::getline(f, line)) {
    // ThreadSanitizer opens a report with "WARNING: ThreadSanitizer: ...",
    // AddressSanitizer and LeakSanitizer with "==pid==ERROR: ...Sanitizer: ...".
    // Looked for anywhere in the line: a program that relays a child's
    // output (the desktop its sync server's) puts its own prefix first.
    if (!in_report && (line.find("WARNING: ThreadSanitizer:") != std::string::npos ||
                       (line.find("==ERROR: ") != std::string::npos && line.find("Sanitizer") != std::string::npos))) {
      in_report = true;
    }
    if (!in_report) continue;
    out += line + "\n";
    if (line.find("SUMMARY: ") != std::string::npos && line.find("Sanitizer") != std::string::npos) {
      in_report = false;
      out += "\n";
    }
  }
  return out;
}

namespace {

std::string Trimmed(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t at = 0;
  while (at < s.size() && space(s[at])) ++at;
  return s.substr(at);
}

// How a child that has exited ended; it is not reaped, so its id stays ours.
std::string ExitText(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) return "ended";
  if (info.si_code == CLD_EXITED) return "exited with " + std::to_string(info.si_status);
  return std::string("was killed by ") + ::strsignal(info.si_status);
}

// Polls `ready` every 10 ms until it returns true, `p` exits or `limit`
// passes; `what` and the log's tail name the failure.
Error WaitForProgram(const Process& p, const std::string& log, std::string_view what,
                     std::chrono::milliseconds limit, const std::function<bool(std::string&)>& ready) {
  const auto deadline = Clock::now() + limit;
  std::string seen;
  for (;;) {
    if (ready(seen)) return {};
    std::string ended;
    if (p.Exited()) {
      // A last look: what it wrote just before it ended counts.
      if (ready(seen)) return {};
      ended = "the program " + ExitText(p.pid());
    } else if (Clock::now() >= deadline) {
      ended = "not within " + std::to_string(limit.count()) + " ms";
    }
    if (!ended.empty()) {
      std::string msg = "waited for " + std::string(what) + ": " + ended + "; last seen: " +
                        (seen.empty() ? "nothing" : seen);
      if (!log.empty()) msg += "; its log ends:\n" + ReadFileTail(log);
      return Error::New(msg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<std::string> WaitForFileText(const Process& p, const std::string& path, const std::string& log,
                                    std::chrono::milliseconds limit) {
  std::string text;
  Error e = WaitForProgram(p, log, "text in " + path, limit, [&](std::string& seen) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      seen = "no such file";
      return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    text = Trimmed(ss.str());
    seen = text.empty() ? "an empty file" : text;
    return !text.empty();
  });
  if (e) return Fail(e);
  return text;
}

Result<std::string> WaitForLogText(const Process& p, const std::string& log, std::string_view text,
                                   std::chrono::milliseconds limit) {
  std::string all;
  Error e = WaitForProgram(p, log, "\"" + std::string(text) + "\" in " + log, limit, [&](std::string& seen) {
    all = ReadFileTail(log, 1 << 24);
    seen = all.empty() ? "an empty log" : "a log of " + std::to_string(all.size()) + " bytes";
    return all.find(text) != std::string::npos;
  });
  if (e) return Fail(e);
  return all;
}

}  // namespace kestiva::testing
