// The Linux install: a private copy checked once more against the signed
// manifest, installed through pkexec or by sudo in a terminal, and the
// restart into the installed version.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "core/services/detached/detached.h"
#include "core/services/update/internal.h"
#include "core/services/update/update.h"

// Takes a held download to a restarted program. InstallAndRestart claims the install under mu_,
// makes a private verified copy and runs the package tool through pkexec, or in a terminal when
// that is the method or pkexec finds no agent. The pkexec path goes straight on to
// RestartOrRecover; the terminal path leaves a detached watcher polling for the new version, and
// the restart comes later through RestartToUpdate. installing_ admits one install at a time and
// stays set until the path that claimed it ends. Files, tools, events and hooks are used with mu_
// released.
extern char** environ;

namespace kestiva::services::update {

// Callers test for these three with Is, so code that adds detail must keep them as the cause.
// InstallNotice picks the user's text by the first two; the third makes InstallAndRestart switch
// to a terminal.
const Error ErrNotSignedManifestFile = Error::New("the file does not match the signed manifest");
const Error ErrDialogRefused = Error::New("the password dialog was closed or refused");
const Error ErrNoPolkitAgent = Error::New("no polkit authentication agent");

namespace {

constexpr size_t kOutputTail = 64 * 1024;


// Reads at most limit bytes of fd into the digest; the count read.
Result<int64_t> DigestFd(int fd, int64_t limit, EVP_MD_CTX* md, int out_fd) {
  std::string buf(256 * 1024, '\0');
  int64_t total = 0;
  // limit is a cap, not a demand: a shorter file ends the loop at n == 0. Callers pass the
  // expected size plus one, so for an artifact of 100 bytes a total of 101 reveals extra data
  // without reading all of a huge file.
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read"));
    if (n == 0) break;
    if (md) EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    if (out_fd >= 0) {
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      // write may take only part of the chunk, so the rest is offered again until nothing is left.
      while (!chunk.empty()) {
        ssize_t w = ::write(out_fd, chunk.data(), chunk.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Fail(Errno("write"));
        chunk.remove_prefix(static_cast<size_t>(w));
      }
    }
    total += n;
  }
  return total;
}

}  // namespace

Error CopyNoFollow(const std::string& source, const std::string& destination, int64_t size) {
  // O_NOFOLLOW makes a symlink in the last path part fail with ELOOP, which is reported as a
  // manifest mismatch. O_NONBLOCK keeps the open from hanging on a FIFO, which the fstat check
  // then turns away.
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0 && errno == ELOOP) {
    return Error::WithCause(ErrNotSignedManifestFile.Message() + ": not a regular file", ErrNotSignedManifestFile);
  }
  if (in < 0) return Wrap("open download", Errno(source));
  struct stat st;
  // Type and size come from the open descriptor, so they describe the very file that is copied,
  // even if the path is replaced in the meantime.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Error::WithCause(ErrNotSignedManifestFile.Message() + ": not a regular file", ErrNotSignedManifestFile);
  }
  if (st.st_size != size) {
    ::close(in);
    return Error::WithCause(Errorf("%s: size %lld, manifest says %lld", ErrNotSignedManifestFile.Message().c_str(),
                                   static_cast<long long>(st.st_size), static_cast<long long>(size))
                                .Message(),
                            ErrNotSignedManifestFile);
  }
  // O_EXCL refuses a name that already exists, so the copy is always a file created here, readable
  // by this user alone.
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    Error e = Errno("create " + destination);
    ::close(in);
    return e;
  }
  // The extra byte matters when the source grows after fstat: the copy then comes out too long and
  // VerifyFile rejects it. Nothing is hashed here, so a copy must not be used before VerifyFile
  // has passed it.
  auto copied = DigestFd(in, size + 1, nullptr, out);
  ::close(in);
  Error close_err = ::fsync(out) == 0 && ::close(out) == 0 ? Error() : Errno("close " + destination);
  if (!copied) return copied.error();
  return close_err;
}

Error VerifyFile(const std::string& path, const Artifact& art) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno("open " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // Length and hash come from one pass over one descriptor. Reading stops one byte past art.Size,
  // so with a manifest size of 100 a file of 5000 bytes is reported as 101.
  auto n = DigestFd(fd, art.Size + 1, md.get(), -1);
  ::close(fd);
  if (!n) return n.error();
  if (*n != art.Size) {
    return Error::WithCause(Errorf("%s: size %lld, manifest says %lld", ErrNotSignedManifestFile.Message().c_str(),
                                   static_cast<long long>(*n), static_cast<long long>(art.Size))
                                .Message(),
                            ErrNotSignedManifestFile);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (!EqualFoldASCII(keys::Hex(std::string_view(reinterpret_cast<const char*>(digest), len)), TrimSpace(art.SHA256))) {
    return Error::WithCause(ErrNotSignedManifestFile.Message() + ": sha256", ErrNotSignedManifestFile);
  }
  return {};
}

std::string ToolName(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  // Looks past pkexec so that an error names the package tool: /usr/bin/pkexec /usr/bin/apt-get
  // install gives apt-get.
  if (argv.size() >= 2 && BaseName(argv[0]) == "pkexec") return BaseName(argv[1]);
  return BaseName(argv[0]);
}

std::string LastLine(std::string_view text) {
  // Trimmed first, or a final newline would leave an empty last line. "Reading" and "E: broken" on
  // two lines give "E: broken".
  std::string_view t = TrimSpace(text);
  if (size_t nl = t.rfind('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
  return std::string(CutUTF8(t, 200));
}

std::string InstallNotice(const Error& err) {
  if (Is(err, ErrDialogRefused)) return "The install did not start. You can run the command yourself, then click Restart.";
  if (Is(err, ErrNotSignedManifestFile)) return "The downloaded file did not pass the check. Download it again.";
  return "The install did not finish. You can run the command yourself, then click Restart.";
}

// Runs argv[0] by its path, without a PATH search, and blocks until it ends. Output goes to a
// temporary file instead of a pipe, so a talkative tool cannot stall on a full pipe while this
// thread waits. When the tool cannot start or is ended by a signal, Err is set and Code keeps its
// initial value.
RunResult RunUpdateTool(const Context& ctx, const std::vector<std::string>& argv) {
  RunResult out;
  if (argv.empty()) {
    out.Err = Error::New("nothing to run");
    return out;
  }
  auto log = CreateExclusive(std::string(std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"),
                             "kestiva-install-log-", "");
  if (!log) {
    out.Err = log.error();
    return out;
  }
  const int log_fd = log->first;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own lets cancellation signal the tool's children too, since kill with a
  // negative pid addresses the group, and keeps this program out of it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn takes mutable char pointers. They point into this copy, which must stay alive
  // until the spawn returns.
  std::vector<std::string> a = argv;
  std::vector<char*> cargv;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, a[0].c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    out.Err = Errorf("%s: %s", a[0].c_str(), std::strerror(rc));
  } else {
    CancelRegistration reg = ctx.OnCancel([pid] { ::kill(-pid, SIGKILL); });
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reg.Stop();
    if (WIFEXITED(status)) {
      out.Code = WEXITSTATUS(status);
      if (out.Code != 0) out.Err = Errorf("exit status %d", out.Code);
    } else {
      out.Err = ctx.Done() ? ctx.Err() : Errorf("ended by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
  }
  struct stat st;
  if (::fstat(log_fd, &st) == 0) {
    // A log of 100 KiB is read from 36 KiB on, which keeps the last 64 KiB; a shorter one is read
    // from 0. pread names its offset because the child's writes moved the one shared with log_fd.
    off_t from = st.st_size > static_cast<off_t>(kOutputTail) ? st.st_size - static_cast<off_t>(kOutputTail) : 0;
    out.Output.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = ::pread(log_fd, out.Output.data(), out.Output.size(), from);
    out.Output.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(log_fd);
  ::unlink(log->second.c_str());
  return out;
}

Result<std::string> UpdateService::ExecutablePath() {
  if (Hooks.executable) return Hooks.executable();
  Result<std::string> link = Fail(Error::New("no link"));
  if (Hooks.selfExeLink) {
    link = Hooks.selfExeLink();
  } else {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Fail(Errno("readlink /proc/self/exe"));
    link = std::string(buf, static_cast<size_t>(n));
  }
  if (!link) return link;
  std::string path = *link;
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the link once the running file has been unlinked, as a package
  // upgrade does. Without the cut the restart would look for a program with " (deleted)" in its
  // name.
  if (std::string_view(path).ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Result<std::string> UpdateService::PrivateVerifiedCopy(const LinuxDownload& held, std::string* folder) {
  auto dir = MakePrivateFolder(TempBase(), "kestiva-install-");
  if (!dir) return Fail(Wrap("make private folder", dir.error()));
  auto fail = [&](Error e) -> Result<std::string> {
    RemoveAll(*dir);
    return Fail(e);
  };
  auto name = SafeArtifactName(BaseName(held.path), held.key);
  if (!name) return fail(name.error());
  const std::string copy = *dir + "/" + *name;
  if (Error e = CopyNoFollow(held.path, copy, held.art.Size)) return fail(e);
  // The hash is taken from the copy and not from held.path, so a later change to the download does
  // not reach the installer. folder is set only on success; on failure the new folder has already
  // been removed and the caller has nothing to clean up.
  if (Error e = VerifyFile(copy, held.art)) return fail(e);
  *folder = *dir;
  return copy;
}

Error UpdateService::RunPkexec(const Context& ctx, const std::string& file) {
  auto argv = InstallArgv(file);
  if (!argv) return argv.error();
  RunResult r = Hooks.run ? Hooks.run(ctx, *argv) : RunUpdateTool(ctx, *argv);
  if (r.Code < 0) return Wrap("run " + BaseName((*argv)[0]), r.Err ? r.Err : Error::New("did not run"));
  if (r.Code == 0) return {};
  if (r.Code == 126) return ErrDialogRefused;
  // pkexec exits 126 when the dialog is dismissed, but its 127 covers a refused authorization as
  // well as other errors. With an agent running and no "agent" in the output it counts as refused;
  // otherwise the caller falls back to a terminal.
  if (r.Code == 127) {
    if (HasPolkitAgent() && ToLowerASCII(r.Output).find("agent") == std::string::npos) return ErrDialogRefused;
    return ErrNoPolkitAgent;
  }
  return Errorf("%s exited %d: %s", ToolName(*argv).c_str(), r.Code, LastLine(r.Output).c_str());
}

Error UpdateService::InstallAndRestart() {
  if (!enabled_) return Error::New("this build does not receive updates");
  LinuxDownload held;
  std::string method;
  {
    // The checks and the claim of installing_ share one lock, so two quick clicks cannot both get
    // through. held is a copy because lx_ may change once the lock is gone.
    std::lock_guard lk(mu_);
    if (cfg_.Kind != version::kPackage) return Error::New("run the command shown, then click Restart");
    if (!lx_ || lx_->path.empty()) return Error::New("download the update first");
    if (installing_) return Error::New("the update is already installing");
    method = st_.InstallMethod;
    if (method == "pkexec" || method == "terminal") {
      if (!version::IsNewer(lx_->version, cfg_.Version)) {
        return Errorf("refusing %s: it is not newer than the running %s", lx_->version.c_str(), cfg_.Version.c_str());
      }
    } else {
      return Error::New("install this update with the command shown");
    }
    held = *lx_;
    installing_ = true;
    st_.State = "installing";
    st_.LastError.clear();
  }
  Emit("update:changed", Json{{"state", "installing"}});
  // Only the pkexec run gets this context, and its time includes the user's wait at the password
  // dialog. A terminal install has its own deadline in WatchTerminalInstall.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timing.InstallBound);
  std::string folder;
  Error err;
  auto copy = PrivateVerifiedCopy(held, &folder);
  if (!copy) err = copy.error();
  if (!err && method == "pkexec") {
    err = RunPkexec(ctx, *copy);
    // Without an agent there is no dialog to show, so the same verified copy goes on to sudo in a
    // terminal.
    if (Is(err, ErrNoPolkitAgent)) {
      err = Error();
      method = "terminal";
    }
  }
  if (!err && method == "terminal") {
    err = OpenInstallTerminal(*copy, held, folder);
    // From here the watcher owns folder and installing_. The terminal still needs the copy, so
    // neither is released on this return.
    if (!err) {
      cancel();
      return {};
    }
  }
  cancel();
  if (!folder.empty()) RemoveAll(folder);
  if (err) {
    Logf("update: install %s: %s", held.version.c_str(), err.Message().c_str());
    {
      std::lock_guard lk(mu_);
      // lx_ stays in place, so the user can try again without another download.
      st_.State = "ready";
      st_.InstallFailed = true;
      st_.Notice = InstallNotice(err);
      installing_ = false;
    }
    Emit("update:changed", Json{{"state", "ready"}});
    return err;
  }
  {
    std::lock_guard lk(mu_);
    lx_.reset();
    st_.State = "idle";
    st_.AvailableVersion.clear();
  }
  // Must come before the restart, which normally ends this process. With lx_ empty it deletes the
  // stored entry, so the next start finds no held update to restore.
  SaveHeld();
  Error r = RestartOrRecover(held.version);
  std::lock_guard lk(mu_);
  installing_ = false;
  return r;
}

Error UpdateService::OpenInstallTerminal(const std::string& file, const LinuxDownload& held, const std::string& folder) {
  auto script = InstallScript(file);
  if (!script) return script.error();
  auto argv = TerminalArgv(*script);
  if (!argv) return argv.error();
  if (Error e = Hooks.terminal ? Hooks.terminal(*argv) : StartTerminal(*argv)) return Wrap("open a terminal", e);
  {
    std::lock_guard lk(mu_);
    st_.State = "installing";
    st_.InstallMethod = "terminal";
    st_.Notice = "Finish the install in the terminal window. Kestiva offers Restart when it is done.";
  }
  Emit("update:changed", Json{{"state", "installing"}});
  auto self = shared_from_this();
  const std::string version = held.version;
  // self keeps the service alive while the watch runs. The folder goes only after the watch,
  // because the package tool in the terminal reads the copy from it.
  GoDetached("global", "update terminal watch", [self, version, folder](const Context& ctx) {
    self->WatchTerminalInstall(ctx, version);
    if (!folder.empty()) RemoveAll(folder);
    std::lock_guard lk(self->mu_);
    self->installing_ = false;
  });
  return {};
}

void UpdateService::WatchTerminalInstall(const Context& ctx, const std::string& v) {
  const TimePoint deadline = ctx.clock().Now() + timing.TerminalDeadline;
  while (ctx.clock().Now() < deadline) {
    if (!SleepFor(ctx, timing.TerminalPoll)) return;
    CheckInstalled(ctx);
    std::lock_guard lk(mu_);
    // The script's exit status does not reach this watch, so success shows only in RestartVersion:
    // waiting for v1.1.0 ends at v1.1.0 or anything later.
    if (!st_.RestartVersion.empty() && !version::IsNewer(v, st_.RestartVersion)) return;
  }
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // Changes the state only if it is still installing, so news that came in meanwhile is kept. A
    // cancelled sleep returns above and never gets here.
    if (st_.State == "installing") {
      st_.State = "ready";
      st_.InstallFailed = true;
      st_.Notice = "The install did not finish. You can run the command yourself, then click Restart.";
      changed = true;
    }
  }
  if (changed) Emit("update:changed", Json{{"state", "ready"}});
}

Error UpdateService::RestartToUpdate() {
  {
    std::lock_guard lk(mu_);
    // A held download is enough: the user may have run the command by hand and clicked Restart
    // before RestartVersion was set.
    if (st_.RestartVersion.empty() && !(lx_ && !lx_->path.empty())) {
      return Error::New("there is no update to restart into");
    }
  }
  return RestartOrRecover("");
}

Error UpdateService::RestartOrRecover(const std::string& v) {
  std::function<void()> before, after;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and called outside it, so a callback may use the service without a
    // deadlock on mu_.
    before = BeforeRestart;
    after = AfterRestartFailed;
  }
  if (before) before();
  Error e = RestartIntoInstalled();
  if (!e) return {};
  Logf("update: restart failed: %s", e.Message().c_str());
  if (after) after();
  std::string state;
  {
    std::lock_guard lk(mu_);
    // v is the version just installed. It is recorded because lx_ has been cleared by now, and
    // RestartVersion keeps RestartToUpdate available. RestartToUpdate itself passes an empty v,
    // which leaves the field alone.
    if (!v.empty() && version::IsNewer(v, cfg_.Version)) st_.RestartVersion = v;
    st_.Notice = "Kestiva could not restart itself. Quit Kestiva and open it again.";
    state = st_.State;
  }
  Emit("update:changed", Json{{"state", state}});
  return e;
}

namespace {

Error FlatpakPortalRespawn() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    Error e = Errorf("session bus: %s", err->message);
    g_error_free(err);
    return e;
  }
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "/");
  // The successor waits for this sandbox's program to be gone; its own
  // sandbox has other process ids, so only the application id is waited on.
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("aay"));
  g_variant_builder_add(&argv, "@ay", g_variant_new_bytestring("/app/bin/kestiva"));
  const std::string flag = std::string(kWaitForPreviousFlag) + "0";
  g_variant_builder_add(&argv, "@ay", g_variant_new_bytestring(flag.c_str()));
  GVariantBuilder fds, envs, opts;
  g_variant_builder_init(&fds, G_VARIANT_TYPE("a{uh}"));
  g_variant_builder_init(&envs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  // The call takes over the floating variants and the builders inside them, so on both outcomes
  // only the bus, the error or the reply is left to free.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Flatpak", "/org/freedesktop/portal/Flatpak", "org.freedesktop.portal.Flatpak",
      "Spawn", g_variant_new("(@ayaaya{uh}a{ss}ua{sv})", g_variant_new_bytestring(cwd), &argv, &fds, &envs, 2u, &opts),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    Error e = Errorf("flatpak portal: %s", err->message);
    g_error_free(err);
    return e;
  }
  g_variant_unref(r);
  return {};
}

}  // namespace

Result<std::vector<std::string>> UpdateService::RestartArgv() {
  if (cfg_.Kind == version::kFlatpak) return Fail(Error::New("a Flatpak restarts through the portal"));
  auto exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  std::vector<std::string> argv = {*exe};
  argv.insert(argv.end(), cfg_.Args.begin(), cfg_.Args.end());
  return argv;
}

Error UpdateService::RestartArgvAndExit(const std::vector<std::string>& argv) {
  // The wait flag, ending in this process id, goes right after the program path and before the
  // saved arguments, so the successor knows which process to wait for.
  std::vector<std::string> with_wait = {argv[0], std::string(kWaitForPreviousFlag) + std::to_string(::getpid())};
  with_wait.insert(with_wait.end(), argv.begin() + 1, argv.end());
  if (Error e = SpawnDetached(with_wait, RestartEnv(ProcessEnv()))) return Wrap("restart into the new version", e);
  Logf("update: restarting into %s", argv[0].c_str());
  if (ExitForRestart) {
    ExitForRestart();
  } else {
    // _Exit runs no destructors or atexit handlers, so work that must be finished belongs in
    // BeforeRestart or ExitForRestart.
    std::_Exit(0);
  }
  return {};
}

Error UpdateService::RestartIntoInstalled() {
  if (cfg_.Kind == version::kFlatpak) {
    if (Error e = Hooks.flatpakRespawn ? Hooks.flatpakRespawn() : FlatpakPortalRespawn()) return e;
    // The hook gets an empty argv because the respawn step has already asked for the successor.
    if (Hooks.restart) return Hooks.restart({});
    Logf("update: respawned the newest Flatpak version; exiting");
    if (ExitForRestart) {
      ExitForRestart();
    } else {
      std::_Exit(0);
    }
    return {};
  }
  auto argv = RestartArgv();
  if (!argv) return argv.error();
  return Hooks.restart ? Hooks.restart(*argv) : RestartArgvAndExit(*argv);
}

}  // namespace kestiva::services::update
