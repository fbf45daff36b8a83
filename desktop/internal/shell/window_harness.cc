#include "desktop/internal/shell/window_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/base/sync.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/automation.h"

namespace kestiva::shell {
namespace {
pid_t g_xvfb = 0;

// SIGTERM, and SIGKILL for a server still there after 10 s; reaps it.
// Bounded: the X server lock is held meanwhile.
void EndXServer(pid_t pid) {
  kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    usleep(10 * 1000);
  }
}

}  // namespace

// Every holder lets go within a few seconds (an X server's start is
// bounded, and so is its stop); a lock held far longer belongs to a program
// that hangs, and the wait for it ends with a word rather than hanging this
// program too.
XServerLock::XServerLock() : fd_(::open("/tmp/kestiva-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_ < 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "the X server lock (/tmp/kestiva-xvfb.lock) was held for 120 s; going on without it\n");
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::usleep(20 * 1000);
  }
}

XServerLock::~XServerLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool StartPrivateXServer(const std::string& screen) {
  XServerLock lock;
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    // -noreset: a server whose last client has gone resets itself, and a
    // program that connects meanwhile (the next program a test starts, on a
    // loaded machine) is told it cannot open the display.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) return false;
  g_xvfb = pid;
  // Xvfb writes its display number once it accepts clients.
  std::string display;
  pollfd p{fds[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      display.clear();  // no whole line within the bound
      break;
    }
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    display += c;
  }
  close(fds[0]);
  if (display.empty()) {
    // Not through StopPrivateXServer: this thread holds the lock.
    EndXServer(g_xvfb);
    g_xvfb = 0;
    return false;
  }
  setenv("DISPLAY", (":" + display).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  // No GPU on a virtual server.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  return true;
}

void StopPrivateXServer() {
  if (g_xvfb > 0) {
    XServerLock lock;
    EndXServer(g_xvfb);
    g_xvfb = 0;
  }
}

Result<Json> EvalInPage(App& app, const std::string& body, const Json& args, std::chrono::seconds wait,
                        const std::string& world) {
  struct State {
    Signal done;
    std::mutex mu;  // guards result
    Result<Json> result = Fail(Error::New("no result"));
  };
  auto st = std::make_shared<State>();
  EvaluateInPageAsync(app, body, args, world, [st](Result<Json> r) {
    {
      std::lock_guard lk(st->mu);
      st->result = std::move(r);
    }
    st->done.Notify();
  });
  if (!st->done.WaitFor(wait)) return Fail(Error::New("the page did not answer in time"));
  std::lock_guard lk(st->mu);
  return st->result;
}

}  // namespace kestiva::shell
