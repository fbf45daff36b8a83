// The AppImage apply: one rename of the verified staging file over the
// application, then the successor in place of this program. Also the
// start of every successor and its wait for this process to be gone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/update/internal.h"
#include "core/services/update/update.h"

// POSIX leaves it to the program to declare this. ProcessEnv is the one place here that reads it;
// the filters below work on copies.
extern char** environ;

namespace kestiva::services::update {
namespace {

// Cuts at the first "=", so a value may hold further ones: "A=b=c" gives "A".
std::string EnvName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// Compares whole path components: /tmp/.mount_KestivaXY/file is not under /tmp/.mount_KestivaX,
// since the next character is not a slash. An empty dir holds nothing.
bool Under(std::string_view path, std::string_view dir) {
  return !dir.empty() && (path == dir || (path.starts_with(dir) && path[dir.size()] == '/'));
}

// Signal 0 delivers nothing and only probes. EPERM means that the process exists but belongs to
// someone else, so ESRCH alone counts as gone.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Asks the bus daemon itself, for at most two seconds. A failed call counts as "no owner", so a
// broken bus does not hold up the start.
bool NameHasOwner(GDBusConnection* bus, const std::string& name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (!r) {
    g_error_free(err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

}  // namespace

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Drops one variable and keeps APPDIR and the mount paths, unlike RelaunchEnv.
std::vector<std::string> RestartEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (!e.starts_with("KESTIVA_ENV_REEXEC=")) out.push_back(e);
  }
  return out;
}

// Two passes, because APPDIR may come after the variables it affects. With
// APPDIR=/tmp/.mount_KestivaX, the value /tmp/.mount_KestivaX/usr/bin:/usr/bin:/bin of PATH
// becomes /usr/bin:/bin, and a variable that held only mount paths disappears.
std::vector<std::string> RelaunchEnv(const std::vector<std::string>& env) {
  std::string appdir;
  for (const auto& e : env) {
    if (e.starts_with("APPDIR=")) appdir = version::CleanPath(e.substr(7));
  }
  // Neither the root nor the current directory names a mount, so in these cases no value is
  // filtered.
  if (appdir == "/" || appdir == ".") appdir.clear();
  std::vector<std::string> out;
  for (const auto& e : env) {
    const std::string name = EnvName(e);
    if (name == "KESTIVA_ENV_REEXEC" || name == "APPDIR") continue;
    if (appdir.empty()) {
      out.push_back(e);
      continue;
    }
    // The old AppImage's mount goes away with this process: a value inside
    // it is dropped, and a search list keeps only its other entries.
    std::string value = e.substr(name.size() + 1);
    std::vector<std::string> kept;
    bool inside = false, any_left = false;
    size_t i = 0;
    // With "<=" the part after a final colon is visited too, so "a:" yields "a" and an empty part.
    // At the end j equals the size, i passes it and the loop stops.
    while (i <= value.size()) {
      size_t j = value.find(':', i);
      if (j == std::string::npos) j = value.size();
      std::string part = value.substr(i, j - i);
      if (!part.empty() && Under(version::CleanPath(part), appdir)) {
        inside = true;
      } else {
        // Empty parts are kept in their place but do not count as something left, so a mount path
        // followed by a bare colon is dropped whole.
        any_left = any_left || !part.empty();
        kept.push_back(std::move(part));
      }
      i = j + 1;
    }
    // A value with no part inside the mount goes through as it was, without being taken apart and
    // joined again.
    if (!inside) {
      out.push_back(e);
    } else if (any_left) {
      std::string joined;
      for (size_t k = 0; k < kept.size(); ++k) joined += (k ? ":" : "") + kept[k];
      out.push_back(name + "=" + joined);
    }
  }
  return out;
}

// Success means only that the program was started; its exit status is thrown away. argv[0] must be
// a path, since posix_spawn does not search PATH.
Error SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return Error::New("nothing to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own cuts the child loose from this program's terminal. Blocked and ignored
  // signals would pass through exec, so the mask is emptied and the handlers are set to default.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // posix_spawn wants pointers to mutable strings. The copies supply them and must not be resized
  // or destroyed before the call.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> cargv, cenv;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : e) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, a[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Errorf("%s: %s", a[0].c_str(), std::strerror(rc));
  // The child runs on; its exit is reaped in the background so it never
  // lingers as a zombie while this program is still shutting down.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Removes the flag from argc and argv so that later option parsing never sees it, and waits only
// if it was there. A normal start returns without touching the bus.
void WaitForPrevious(int& argc, char** argv, const std::string& application_id, Duration bound) {
  long pid = -1;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(kWaitForPreviousFlag)) {
      // Text that is not a number gives 0, which the loop below treats as a process already gone.
      pid = std::strtol(argv[i] + kWaitForPreviousFlag.size(), nullptr, 10);
      continue;
    }
    argv[out++] = argv[i];
  }
  // out counts the arguments kept, program name included; equality means that nothing was removed.
  if (out == argc) return;
  argc = out;
  argv[argc] = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The steady clock keeps the bound true when the wall clock is set during the wait.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    // The test on pid comes first because kill reads 0 and -1 as whole groups of processes.
    bool pid_gone = pid <= 0 || ProcessGone(static_cast<pid_t>(pid));
    bool name_free = !bus || !NameHasOwner(bus, application_id);
    // Both must hold: the process has ended and its bus name is free. When the bound runs out, the
    // start goes on regardless.
    if (pid_gone && name_free) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (bus) g_object_unref(bus);
}

// Both files must share a directory, so that the rename stays on one filesystem and replaces the
// application in one step, with no moment at which the path is empty.
Error SwapAppImage(const std::string& staged, const std::string& app) {
  const std::string sd = DirName(staged), ad = DirName(app);
  if (version::CleanPath(sd) != version::CleanPath(ad)) {
    return Errorf("staged update is not next to the application (%s vs %s)", sd.c_str(), ad.c_str());
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link in place of the staged file fails the
  // regular-file test below.
  if (::lstat(staged.c_str(), &st) != 0) {
    return Wrap("staged update is missing", Errorf("%s: %s", staged.c_str(), std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return Error::New("staged update is a directory");
  if (!S_ISREG(st.st_mode)) return Error::New("staged update is not a regular file");
  if (st.st_size == 0) return Error::New("staged update is empty");
  // Done before the rename, so the application never stands under its final name without the right
  // to run.
  if (::chmod(staged.c_str(), 0755) != 0) {
    return Wrap("make staged update executable", Errorf("%s", std::strerror(errno)));
  }
  if (::rename(staged.c_str(), app.c_str()) != 0) return Wrap("install update", Errorf("%s", std::strerror(errno)));
  return {};
}

Error UpdateService::Relaunch(const std::string& kind, const std::string& path) {
  if (Hooks.relaunch) return Hooks.relaunch(kind, path);
  std::vector<std::string> argv = {path, std::string(kWaitForPreviousFlag) + std::to_string(::getpid())};
  argv.insert(argv.end(), cfg_.Args.begin(), cfg_.Args.end());
  // The successor is started before this process gives way, so a failed start leaves the old
  // program running. The flag makes the new one wait for this pid.
  if (Error e = SpawnDetached(argv, RelaunchEnv(ProcessEnv()))) return Wrap("restart into the new version", e);
  Logf("update: installed, restarting into %s", path.c_str());
  if (ExitForRestart) {
    ExitForRestart();
  } else {
    // Ends at once, without destructors or atexit handlers.
    std::_Exit(0);
  }
  return {};
}

Error UpdateService::ApplyAndRestart() {
  if (!enabled_) return Error::New("this build does not receive updates");
  if (cfg_.Kind == version::kFlatpak || cfg_.Kind == version::kPackage) {
    bool hand_over;
    {
      std::lock_guard lk(mu_);
      // The decision is taken under the lock, but InstallAndRestart is called after its release.
      hand_over = lx_ && !lx_->path.empty() && (st_.InstallMethod == "pkexec" || st_.InstallMethod == "flatpak");
    }
    if (hand_over) return InstallAndRestart();
    if (cfg_.Kind == version::kFlatpak) {
      return Error::New(
          "this copy is installed with Flatpak. Download the update in the banner, or install the new bundle with: "
          "flatpak install --user --bundle <file>");
    }
    return Error::New(
        "this copy is installed by your package manager. Download the update in the banner, or install the new "
        "version the same way you installed this one.");
  }
  std::optional<Staged> p;
  {
    std::lock_guard lk(mu_);
    // Works on a copy, so the lock is not held during the file operations.
    p = pend_;
  }
  if (!p || p->tmp_path.empty() || p->target.empty()) return Error::New("no update is ready yet");
  if (cfg_.Kind != version::kAppImage) return Error::New("this copy cannot update itself");
  // The version is compared again at the moment of installing, so a staged release that is not
  // newer than the running program is refused before any file changes.
  Error e = version::IsNewer(p->version, cfg_.Version)
                ? SwapAppImage(p->tmp_path, p->target)
                : Errorf("refusing %s: it is not newer than the running %s", p->version.c_str(), cfg_.Version.c_str());
  if (e) {
    // pend_ is left alone, so a later call can try the same staged file again.
    SetState("error", e.Message());
    return e;
  }
  std::function<void()> before, after;
  {
    std::lock_guard lk(mu_);
    // The state is settled before the relaunch, because a successful one may end the process and
    // never come back here.
    pend_.reset();
    st_.State = "idle";
    st_.AvailableVersion.clear();
    st_.CurrentVersion = p->version;
    // The hooks are copied under the lock and called outside it, so one that calls back into the
    // service does not find mu_ held.
    before = BeforeRestart;
    after = AfterRestartFailed;
  }
  if (before) before();
  Error r = Relaunch("appimage", p->target);
  if (!r) return {};
  // Reached only when this process has to carry on after all. The new file stays installed, which
  // is why the message asks the user to reopen Kestiva.
  if (after) after();
  {
    std::lock_guard lk(mu_);
    st_.LastError = "Kestiva could not restart itself. Quit Kestiva and open it again.";
  }
  return r;
}

}  // namespace kestiva::services::update
