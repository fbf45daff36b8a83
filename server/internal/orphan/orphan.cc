#include "server/internal/orphan/orphan.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pwd.h>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::server::orphan {

const Error ErrNotFound = Error::New("orphan: no such file");

std::optional<Managed> FromEnv(const std::function<std::string(const char*)>& getenv) {
  auto get = [&](const char* n) { return std::string(TrimSpace(getenv(n))); };
  if (get("KESTIVA_MANAGED_BY") != "desktop" || get("KESTIVA_HUB_SELF_REGISTER") == "1") return std::nullopt;
  Managed m{get("KESTIVA_MANAGED_SERVICE"), get("KESTIVA_MANAGED_SERVICE_NAME"), get("KESTIVA_MANAGED_SERVICE_FILE"),
            get("KESTIVA_MANAGED_APP_PATH")};
  if (m.Service != "systemd" && m.Service != "launchd" && m.Service != "subprocess") return std::nullopt;
  return m;
}

std::vector<std::string> TrashDirs(const std::string& home, const std::string& xdg) {
  std::vector<std::string> out;
  if (!home.empty()) {
    out.push_back(home + "/.Trash");
    out.push_back(home + "/.local/share/Trash");
  }
  if (!xdg.empty()) out.push_back(xdg + "/Trash");
  return out;
}

namespace {

std::string Clean(const std::string& p) {
  std::string c = std::filesystem::path(p).lexically_normal().string();
  if (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

}  // namespace

bool InTrash(const std::string& path, const std::string& home, const std::string& xdg) {
  if (path.empty()) return false;
  const std::string p = Clean(path);
  for (const auto& d : TrashDirs(home, xdg)) {
    const std::string t = Clean(d);
    if (p == t || p.starts_with(t + "/")) return true;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string el = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (el == ".Trash" || el == ".Trashes" || el.starts_with(".Trash-")) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

std::pair<bool, std::string> Checker::Check() const {
  std::string exe;
  if (Exe) {
    if (auto e = Exe()) exe = std::string(TrimSpace(*e));
  }
  if (!exe.empty() && InTrash(exe, Home, XDGDataHome)) {
    return {true, "the sync server's executable is in the Trash (" + exe + ")"};
  }
  std::string target = !managed.AppPath.empty() ? managed.AppPath : exe;
  std::string subject = !managed.AppPath.empty() ? "the app" : "the sync server's executable";
  if (!target.empty()) {
    if (InTrash(target, Home, XDGDataHome)) return {true, subject + " is in the Trash (" + target + ")"};
    if (Stat) {
      if (Error e = Stat(target); e && Is(e, ErrNotFound)) return {true, subject + " is gone (" + target + ")"};
    }
  }
  return {false, ""};
}

Result<std::string> ExecRunner::Run(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: %s", std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Errorf("fork: %s", std::strerror(errno)));
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  auto reg = ctx.OnCancel([pid] { ::kill(pid, SIGKILL); });
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reg.Stop();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return Fail(Errorf("exec: %s: not found", program.c_str()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("%s", WIFEXITED(status) ? ("exit status " + std::to_string(WEXITSTATUS(status))).c_str()
                                               : "signal: killed"));
  }
  return out;
}

namespace {

void RemoveFile(const Managed& m, const std::string& suffix, const std::function<Error(const std::string&)>& remove,
                std::vector<std::string>& errs) {
  if (m.ServiceFile.empty() || m.ServiceName.empty()) return;
  std::string base = std::filesystem::path(m.ServiceFile).filename().string();
  if (base != m.ServiceName + suffix) {
    errs.push_back("orphan: service file " + m.ServiceFile + " does not match " + m.ServiceName + suffix +
                   "; left in place");
    return;
  }
  Error e;
  if (remove) {
    e = remove(m.ServiceFile);
  } else if (::unlink(m.ServiceFile.c_str()) != 0 && errno != ENOENT) {
    e = Errorf("%s", std::strerror(errno));
  }
  if (e && !Is(e, ErrNotFound)) errs.push_back("orphan: remove " + m.ServiceFile + ": " + e.Message());
}

Error Joined(const std::vector<std::string>& errs) {
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e;
  return Error::New(text);
}

}  // namespace

Error RemoveService(const Context& ctx, Runner& runner, int uid, const std::function<Error(const std::string&)>& remove,
                    const Managed& m) {
  std::vector<std::string> errs;
  if (m.Service == "systemd") {
    if (m.ServiceName.empty()) return Error::New("orphan: no systemd unit");
    if (auto r = runner.Run(ctx, "systemctl", {"--user", "disable", m.ServiceName}); !r) {
      errs.push_back("orphan: systemctl disable: " + r.error().Message());
    }
    RemoveFile(m, "", remove, errs);
    if (auto r = runner.Run(ctx, "systemctl", {"--user", "daemon-reload"}); !r) {
      errs.push_back("orphan: systemctl daemon-reload: " + r.error().Message());
    }
    if (auto r = runner.Run(ctx, "systemctl", {"--user", "--no-block", "stop", m.ServiceName}); !r) {
      errs.push_back("orphan: systemctl stop: " + r.error().Message());
    }
    return Joined(errs);
  }
  if (m.Service == "launchd") {
    if (m.ServiceName.empty()) return Error::New("orphan: no launchd label");
    RemoveFile(m, ".plist", remove, errs);
    auto a = runner.Run(ctx, "launchctl", {"bootout", "gui/" + std::to_string(uid) + "/" + m.ServiceName});
    if (!a) {
      auto b = runner.Run(ctx, "launchctl", {"remove", m.ServiceName});
      if (!b) {
        errs.push_back("orphan: launchctl bootout (and remove fallback): " + a.error().Message() + " / " +
                       b.error().Message());
      }
    }
    return Joined(errs);
  }
  if (m.Service == "subprocess") return {};
  return Errorf("orphan: unknown service kind %s", Quote(m.Service).c_str());
}

void Watcher::Defaults() {
  if (Interval <= Duration::zero()) Interval = std::chrono::seconds(60);
  if (Confirm <= 0) Confirm = 2;
  if (!Done) Done = [](const Error& e) { return !e; };
  if (LeaveRetry <= Duration::zero()) LeaveRetry = std::chrono::seconds(60);
  if (LeaveGiveUp <= Duration::zero()) LeaveGiveUp = std::chrono::minutes(10);
  if (ExitGrace <= Duration::zero()) ExitGrace = std::chrono::seconds(15);
  if (!Exit) Exit = [](int status) { std::exit(status); };
  if (!Logf) Logf = [](const std::string&) {};
}

void Watcher::Run(const Context& ctx) {
  Defaults();
  int count = 0;
  for (;;) {
    if (!SleepFor(ctx, Interval)) return;
    auto [orphaned, reason] = checker.Check();
    if (orphaned) {
      count++;
      Logf("orphan: " + reason + " (check " + std::to_string(count) + " of " + std::to_string(Confirm) + ")");
      if (count >= Confirm) {
        Teardown(ctx, reason);
        return;
      }
      continue;
    }
    if (count > 0) Logf("orphan: the app is back; keep running");
    count = 0;
  }
}

void Watcher::Teardown(const Context& ctx, const std::string& reason) {
  Defaults();
  Logf("orphan: " + reason + " — this sync server stops for good (data dir kept)");
  if (StopRelay) {
    StopRelay();
    if (!SleepFor(ctx, std::chrono::seconds(2))) return;
  }
  if (Leave) {
    TimePoint start = ctx.clock().Now();
    for (int attempt = 1;; ++attempt) {
      auto [lctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
      Error err = Leave(lctx);
      cancel();
      if (Done(err)) {
        Logf(err ? "orphan: relay claims not dropped (" + err.Message() + "); the relay's sweep drops them"
                 : "orphan: dropped this hub's relay directory claims");
        break;
      }
      if (ctx.clock().Now() - start >= LeaveGiveUp) {
        Logf("orphan: dropping the relay claims failed for " + FormatDuration(LeaveGiveUp) + " (" + err.Message() +
             "); giving up — the relay's 7-day sweep drops them");
        break;
      }
      Logf("orphan: dropping the relay claims failed (attempt " + std::to_string(attempt) + ": " + err.Message() +
           "); retry in " + FormatDuration(LeaveRetry));
      if (!SleepFor(ctx, LeaveRetry)) return;
    }
  }
  if (RemoveService) {
    // A fresh context: the removal must not be cut short by the relay's end.
    auto [rctx, cancel] = WithTimeout(WithClock(Context::Background(), ctx.clock()), std::chrono::seconds(30));
    Error err = RemoveService(rctx);
    cancel();
    Logf(err ? "orphan: removing the service registration: " + err.Message()
             : "orphan: removed the service registration");
    // The service manager's stop normally arrives now and runs the normal
    // shutdown, which ends ctx.
    if (!SleepFor(ctx, ExitGrace)) return;
  }
  Logf("orphan: exiting");
  Exit(0);
}

std::thread StartOrphanWatch(const Context& ctx, std::function<void()> stop_relay,
                             const std::optional<relayagent::Config>& relay) {
  auto m = FromEnv([](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  });
  if (!m) return {};
  Watcher w;
  w.checker.managed = *m;
  w.checker.Exe = []() -> Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail(Errorf("%s", ec.message().c_str()));
    std::string s = p.string();
    // A deleted program file still names its former path.
    if (s.ends_with(" (deleted)")) s.resize(s.size() - 10);
    return s;
  };
  w.checker.Stat = [](const std::string& path) -> Error {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    if (errno == ENOENT) return ErrNotFound;
    return Errorf("stat %s: %s", path.c_str(), std::strerror(errno));
  };
  const char* home = std::getenv("HOME");
  w.checker.Home = home ? home : "";
  if (w.checker.Home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) w.checker.Home = pw->pw_dir;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  w.checker.XDGDataHome = xdg ? xdg : "";
  w.StopRelay = std::move(stop_relay);
  w.Done = relayagent::LeaveDone;
  Managed managed = *m;
  w.RemoveService = [managed](const Context& c) {
    ExecRunner runner;
    return RemoveService(c, runner, static_cast<int>(::getuid()), nullptr, managed);
  };
  w.Logf = [](const std::string& line) { kestiva::Logf("%s", line.c_str()); };
  // Tests shorten the waits; a bad value keeps the default.
  auto env_duration = [](const char* name) {
    const char* v = std::getenv(name);
    auto d = v && *v ? ParseDuration(v) : Result<Duration>(Duration::zero());
    return d ? *d : Duration::zero();
  };
  w.Interval = env_duration("KESTIVA_ORPHAN_INTERVAL");
  w.ExitGrace = env_duration("KESTIVA_ORPHAN_EXIT_GRACE");
  // The normal shutdown: drain, close the store, exit 0.
  w.Exit = [](int) { ::kill(::getpid(), SIGTERM); };
  if (relay && !relay->TunnelID.empty() && !relay->Token.empty()) {
    relayagent::Config cfg = *relay;
    w.Leave = [cfg](const Context& c) { 
      auto r = relayagent::Leave(c, false, cfg);
      return r ? Error() : r.error();
    };
  }
  kestiva::Logf("orphan: desktop-managed hub (%s); checking every minute that the app is still installed",
                m->Service.c_str());
  return std::thread([w, ctx]() mutable { w.Run(ctx); });
}

}  // namespace kestiva::server::orphan
