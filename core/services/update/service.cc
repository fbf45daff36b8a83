// The service itself: construction, the status, the automatic-check
// switch, the check loop and the check.
#include <fstream>
#include <iterator>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/detached/detached.h"
#include "core/services/update/internal.h"
#include "core/services/update/update.h"

namespace kestiva::services::update {
namespace {

// Builds the service, keeps its status and runs the update checks, both on a timer and on request.
// Start launches the detached loops; CheckLoop and CheckNow both go through Check, which runs
// CheckOnce and then stores the time of the check. CheckOnce fetches the verified manifest, picks
// the artifact for this copy, and either downloads an AppImage, leaves that to CheckNow, or
// announces a release for the user to download. The status and the download bookkeeping are shared
// under mu_, which is not recursive, so helpers that lock it are called with it released. Network
// and database calls are also made without it.
constexpr char kAutoCheckScope[] = "global";
constexpr char kAutoCheckKey[] = "update_auto_check";
constexpr char kLastCheckKey[] = "update.last_checked_at";

// The kernel separates the arguments with NUL bytes. "app", NUL, "--a", NUL is 8 bytes: the
// entries end at 3 and 7, and i reaches 8 without adding an empty one. An argument that is itself
// empty is kept, and an unreadable file gives an empty list.
std::vector<std::string> ReadCmdlineArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\0', i);
    if (j == std::string::npos) j = all.size();
    out.emplace_back(all.substr(i, j - i));
    i = j + 1;
  }
  // The first entry is the program's name, which a restart supplies itself.
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// A context that ends with either parent, on the clock of `clock_of`.
Context Joined(const Context& task, const Context& clock_of) {
  Context ctx = WithClock(task, clock_of.clock());
  auto [joined, cancel] = WithCancel(ctx);
  // The registration has to outlast this function, because the loops go on using the joined
  // context long after it returns.
  clock_of.OnCancel(cancel).Release();
  return joined;
}

}  // namespace

UpdateConfig UpdateConfig::FromBuild() {
  UpdateConfig c;
  c.Version = version::Version();
  c.Channel = version::Channel();
  c.BaseURL = version::BaseURL();
  c.Token = version::BetaChannelToken();
  c.PubKey = version::ReleasePublicKey();
  c.ArtifactHosts = version::ArtifactHostAllowlist();
  c.CAFile = version::UpdateCAFile();
  c.PackageRoot = version::PackageDatabaseRoot();
  c.Kind = version::DetectInstallKind();
  // When the path cannot be found it stays empty, and an AppImage check that finds a newer release
  // then ends in an error.
  if (auto self = version::SelfPath()) c.SelfPath = *self;
  c.Args = ReadCmdlineArgs();
  return c;
}

std::shared_ptr<UpdateService> UpdateService::New(std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<events::Emitter> events, UpdateConfig config) {
  return std::shared_ptr<UpdateService>(new UpdateService(std::move(db), std::move(events), std::move(config)));
}

UpdateService::UpdateService(std::shared_ptr<db::Database> db, std::shared_ptr<events::Emitter> events,
                             UpdateConfig config)
    : db_(std::move(db)),
      events_(events ? std::move(events) : std::make_shared<events::Noop>()),
      cfg_([&] {
        // The values are cleaned here because cfg_ is const and the members after it, enabled_ and
        // the two clients, are built from it. The clients also take their timeouts from timing at
        // this point, so changing those two afterwards does not reach them.
        UpdateConfig c = std::move(config);
        c.Version = std::string(TrimSpace(c.Version));
        c.Channel = std::string(TrimSpace(c.Channel));
        // Trailing slashes go because FetchManifest appends "/updates/..." to this text.
        c.BaseURL = std::string(TrimSpace(c.BaseURL));
        while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
        c.Token = std::string(TrimSpace(c.Token));
        c.PubKey = std::string(TrimSpace(c.PubKey));
        if (!c.Env) c.Env = version::GetEnv;
        return c;
      }()),
      enabled_(!cfg_.Version.empty() && !cfg_.PubKey.empty()),
      meta_http_(RequestRules(cfg_.BaseURL, timing.MetaTimeout, cfg_.CAFile)),
      dl_http_(RequestRules(cfg_.BaseURL, timing.DownloadTimeout, cfg_.CAFile)) {
  // No lock is needed in the constructor, since no other thread has the object yet.
  st_.Enabled = enabled_;
  st_.AutoCheck = true;
  st_.CurrentVersion = cfg_.Version;
  st_.Channel = cfg_.Channel;
  st_.InstallKind = cfg_.Kind;
  st_.CanSelfUpdate = version::CanSelfUpdate(cfg_.Kind);
  st_.State = "idle";
  LoadHighestSigned(db_.get(), &highest_signed_);
  if (db_) {
    // saved_check_ and the shown time start out equal, so SaveLastCheck writes nothing until a
    // check has set a new time.
    if (auto v = db::GetAppSetting(*db_, kLastCheckKey)) saved_check_ = std::string(TrimSpace(v->value));
    st_.LastCheckedAt = saved_check_;
  }
}

UpdateService::~UpdateService() = default;

void UpdateService::Emit(const std::string& name, const Json& payload) { events_->Emit(name, payload); }

void UpdateService::SetState(const std::string& state, const std::string& error_text) {
  std::lock_guard lk(mu_);
  st_.State = state;
  st_.LastError = error_text;
}

// For a check that fails while a download is held or an install runs: the error and the time
// change, but the state stays, so the offer to install is not lost.
void UpdateService::RecordCheck(const std::string& error_text) {
  std::lock_guard lk(mu_);
  st_.LastError = error_text;
  st_.LastCheckedAt = FormatLocalRFC3339(RealClock().Now());
}

void UpdateService::FinishCheck(const std::string& state, const std::string& error_text) {
  std::lock_guard lk(mu_);
  st_.State = state;
  st_.LastError = error_text;
  st_.LastCheckedAt = FormatLocalRFC3339(RealClock().Now());
}

// For an error that a retry may mend the notice becomes empty, so a sentence from an earlier
// refusal does not stay on show.
void UpdateService::FailCheck(const Error& err) {
  std::lock_guard lk(mu_);
  st_.State = "error";
  st_.LastError = err.Message();
  st_.Notice = RefusalNotice(err);
  st_.LastCheckedAt = FormatLocalRFC3339(RealClock().Now());
}

// Copies the state under the lock and fills in the other two fields afterwards. InstalledFrom
// locks mu_ itself, so calling it inside the block would deadlock.
UpdateStatus UpdateService::Status() {
  UpdateStatus s;
  {
    std::lock_guard lk(mu_);
    s = st_;
  }
  s.AutoCheck = GetAutoCheck();
  s.InstalledFrom = InstalledFrom();
  return s;
}

std::string UpdateService::InstalledFrom() {
  {
    std::lock_guard lk(mu_);
    // The optional tells "not worked out yet" from an empty answer, which is kept as well.
    if (installed_from_) return *installed_from_;
  }
  std::string from;
  if (cfg_.Kind == version::kPackage) {
    auto exe = ExecutablePath();
    const bool build_tree = exe && version::RunsFromBuildTree(*exe);
    from = version::InstalledFrom(cfg_.Kind, build_tree ? "" : PackageManager(), build_tree);
  }
  std::lock_guard lk(mu_);
  // Two callers may both have worked it out while the lock was free; the first result stored is
  // the one both return.
  if (!installed_from_) installed_from_ = from;
  return *installed_from_;
}

std::string UpdateService::CurrentVersion() { return cfg_.Version; }

// Only a stored "false" or "0" turns checks off. Without a database, on a read error or with any
// other text the answer is on.
bool UpdateService::GetAutoCheck() {
  if (!db_) return true;
  auto v = db::GetUserSetting(*db_, kAutoCheckScope, kAutoCheckKey);
  if (!v || !v->found) return true;
  return !(v->value == "false" || v->value == "0");
}

Error UpdateService::SetAutoCheck(bool on) {
  if (!db_) return Error::New("settings unavailable");
  return db::SetUserSetting(*db_, kAutoCheckScope, kAutoCheckKey, on ? "true" : "false");
}

// A second call returns at the started_ flag, which is tested and set under one lock so two
// callers cannot both start the loops.
void UpdateService::Start(const Context& ctx) {
  if (!enabled_) return;
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
  }
  // Each task holds a shared reference, which keeps the service alive while it runs. This needs an
  // object owned by a shared_ptr, which New provides.
  auto self = shared_from_this();
  GoDetached("global", "update clean-up", [self](const Context&) {
    // Both steps share one task so that the held download is restored before the clean-up begins.
    self->RestoreHeld();
    self->CleanupLeftovers();
  });
  GoDetached("global", "update check loop", [self, ctx](const Context& task) { self->CheckLoop(Joined(task, ctx)); });
  if (cfg_.Kind == version::kPackage) {
    GoDetached("global", "update installed check",
               [self, ctx](const Context& task) { self->InstalledLoop(Joined(task, ctx)); });
  }
}

// Waits 30 seconds at first and 24 hours after each round by default, and ends when the sleep is
// cut short by its context. The switch is read in every round, so a change applies without a
// restart.
void UpdateService::CheckLoop(const Context& ctx) {
  Duration wait = timing.FirstCheck;
  while (SleepFor(ctx, wait)) {
    if (GetAutoCheck()) {
      // The bound is much longer than the one in CheckNow because an automatic check of an
      // AppImage also downloads the file inside this call.
      auto [cctx, cancel] = WithTimeout(ctx, timing.AutomaticCheckBound);
      if (Error e = Check(cctx, true)) Logf("update: check failed: %s", e.Message().c_str());
      cancel();
    }
    wait = timing.CheckInterval;
  }
}

Result<UpdateStatus> UpdateService::CheckNow(const Context& ctx) {
  if (!enabled_) return Status();
  auto [cctx, cancel] = WithTimeout(ctx, timing.RequestedCheckBound);
  Error e = Check(cctx, false);
  cancel();
  if (e) return Fail(e);
  // The check only noted what to fetch in want_, so the download starts here, after the 45-second
  // bound has been released.
  StartPendingDownload();
  return Status();
}

// The caller must hold mu_. True while a package download or an install runs, or while a finished
// file waits to be installed; in these cases a check must not overwrite the state.
bool UpdateService::LinuxHeldLocked() const {
  return static_cast<bool>(lx_cancel_) || installing_ || (lx_ && !lx_->path.empty()) || st_.State == "installing";
}

// The time is stored after a failed check too, since the failure paths also set LastCheckedAt.
Error UpdateService::Check(const Context& ctx, bool automatic) {
  Error e = CheckOnce(ctx, automatic);
  SaveLastCheck();
  return e;
}

void UpdateService::SaveLastCheck() {
  if (!db_) return;
  // Taken before mu_ and kept through the write, so a slower caller cannot put an older time over
  // a newer one. Code that needs both locks must keep this order.
  std::lock_guard store(check_store_mu_);
  std::string at;
  {
    std::lock_guard lk(mu_);
    if (st_.LastCheckedAt.empty() || st_.LastCheckedAt == saved_check_) return;
    at = saved_check_ = st_.LastCheckedAt;
  }
  if (Error e = db::SetAppSetting(*db_, kLastCheckKey, at, false)) {
    Logf("update: keep the time of the last check: %s", e.Message().c_str());
  }
}

// Works in stages with mu_ released between them, so a download may begin or finish during the
// fetch. That is why the later stages look at the state again instead of relying on held alone.
Error UpdateService::CheckOnce(const Context& ctx, bool automatic) {
  bool held;
  {
    std::lock_guard lk(mu_);
    held = LinuxHeldLocked();
    if (!held) {
      st_.State = "checking";
      st_.LastError.clear();
      // The notice was about the last attempt; this check says anew.
      st_.Notice.clear();
    }
  }
  auto m = FetchManifest(ctx);
  if (!m) {
    if (held) {
      RecordCheck(m.error().Message());
    } else {
      FailCheck(m.error());
    }
    return m.error();
  }
  if (held) {
    {
      std::unique_lock lk(mu_);
      // A held file gives way only when nothing is running and the manifest is newer. With 1.5.0
      // held, a manifest for 1.5.0 just updates the time, while 1.6.0 drops the held file from the
      // status and the check goes on.
      bool superseded = !lx_cancel_ && !installing_ && lx_ && version::IsNewer(m->Version, lx_->version);
      if (!superseded) {
        st_.LastError.clear();
        st_.LastCheckedAt = FormatLocalRFC3339(RealClock().Now());
        return {};
      }
      lx_.reset();
      st_.DownloadedPath.clear();
      st_.InstallCommand.clear();
      st_.InstallFailed = false;
      st_.Notice.clear();
      st_.State = "checking";
    }
    // Called with mu_ released, because it takes its own snapshot under that lock. With lx_ now
    // empty it removes the stored record, so the next start does not offer the dropped file.
    SaveHeld();
  }
  if (!version::IsNewer(m->Version, cfg_.Version)) {
    {
      std::lock_guard lk(mu_);
      st_.AvailableVersion.clear();
    }
    FinishCheck("idle", "");
    return {};
  }
  std::string key;
  Artifact art;
  // The order of the keys is the order of preference: the first one the manifest lists with a file
  // name wins.
  for (const std::string& k : ArtifactKeysForThisCopy()) {
    auto it = m->Artifacts.find(k);
    if (it != m->Artifacts.end() && !it->second.Filename.empty()) {
      key = k;
      art = it->second;
      break;
    }
  }
  // A newer release without a file for this kind of copy is not an error; the check ends idle.
  if (key.empty()) {
    FinishCheck("idle", "");
    return {};
  }
  const std::string& v = m->Version;
  if (cfg_.Kind == version::kAppImage) {
    {
      std::unique_lock lk(mu_);
      // This version is already downloaded and staged, so it is announced again instead of being
      // fetched twice. The lock is released first because FinishCheck takes it.
      if (pend_ && pend_->version == v && !pend_->tmp_path.empty()) {
        lk.unlock();
        FinishCheck("ready", "");
        Emit("update:ready", Json{{"version", v}});
        return {};
      }
    }
    if (cfg_.SelfPath.empty()) {
      FinishCheck("error", "cannot locate this application on disk");
      return Error::New("cannot locate this application on disk");
    }
    {
      std::lock_guard lk(mu_);
      st_.AvailableVersion = v;
      want_ = Pending{v, art};
    }
    // A requested check stops here with the state already on "downloading"; CheckNow starts the
    // transfer once this returns.
    if (!automatic) {
      FinishCheck("downloading", "");
      return {};
    }
    {
      std::unique_lock lk(mu_);
      // The flag is tested and set under the same lock, so only one of two automatic checks goes
      // on to download.
      if (downloading_) {
        lk.unlock();
        FinishCheck("downloading", "");
        return {};
      }
      downloading_ = true;
      st_.State = "downloading";
    }
    Error e = DownloadPending(ctx, v, art);
    std::lock_guard lk(mu_);
    // Cleared after success and failure alike; left set, it would make later automatic checks
    // report a download without starting one.
    downloading_ = false;
    return e;
  }
  // Flatpak and package copies download when the user asks.
  const bool can = LinuxDownloadable(key) && !CheckArtifactMeta(art);
  // The hint and the downloadable test are settled before the lock is taken, because
  // LinuxDownloadable asks PackageManager, which locks mu_.
  const std::string hint =
      can ? "Open Kestiva and press Download " + v + " in the update banner."
          : "Kestiva " + v + " is out, but this release cannot be downloaded for this computer yet. Kestiva checks again later.";
  std::unique_lock lk(mu_);
  const std::string now = FormatLocalRFC3339(RealClock().Now());
  if (lx_ && lx_->version == v) {
    st_.State = "ready";
    st_.LastError.clear();
    st_.LastCheckedAt = now;
    return {};
  }
  // With no transfer running, the release and its key are noted for the user's download. The lock
  // is released before the event goes out, so a listener can ask for the status.
  if (!lx_cancel_) {
    st_.AvailableVersion = v;
    st_.ManualHint = hint;
    st_.CanDownload = can;
    lx_want_ = Pending{v, art};
    lx_key_ = key;
    st_.State = "available";
    st_.LastError.clear();
    st_.LastCheckedAt = now;
    const std::string kind = cfg_.Kind;
    lk.unlock();
    Emit("update:available", Json{{"version", v}, {"kind", kind}, {"hint", hint}});
    return {};
  }
  // A transfer was started while the manifest was being fetched. Its state is shown, and the
  // wanted release and key are left as they are.
  st_.State = "downloading";
  st_.LastError.clear();
  st_.LastCheckedAt = now;
  return {};
}

std::vector<std::string> UpdateService::ArtifactKeysForThisCopy() {
  if (cfg_.Kind == version::kPackage) {
    const std::string pm = PackageManager();
    if (pm == "dpkg") return {"linux-x86_64-deb"};
    if (pm == "rpm") return {"linux-x86_64-rpm"};
    if (pm == "pacman") return {"linux-x86_64-pkg"};
    // No manager, or one that is not named above, falls back to the tarball.
    return {"linux-x86_64-tarball"};
  }
  return version::ArtifactKeys(cfg_.Kind, "linux", "amd64");
}

// Narrower than the key choice above: the tarball counts only when no package manager was found. A
// copy under some other manager is still told of the release, but gets the hint without a
// download.
bool UpdateService::LinuxDownloadable(const std::string& key) {
  if (cfg_.Kind == version::kFlatpak) return key == "linux-x86_64-flatpak";
  if (cfg_.Kind != version::kPackage) return false;
  const std::string pm = PackageManager();
  return (pm.empty() && key == "linux-x86_64-tarball") || (pm == "rpm" && key == "linux-x86_64-rpm") ||
         (pm == "dpkg" && key == "linux-x86_64-deb") || (pm == "pacman" && key == "linux-x86_64-pkg");
}

// Probes once and keeps the answer for the life of the service, so a hook has to be set before the
// first call. The probe runs without the lock, and the first result stored wins. Other kinds of
// copy keep the default value.
version::PackageManager UpdateService::PackageManager() {
  {
    std::lock_guard lk(mu_);
    if (pm_) return *pm_;
  }
  version::PackageManager pm;
  if (Hooks.pm) {
    pm = *Hooks.pm;
  } else if (cfg_.Kind == version::kPackage) {
    if (auto exe = ExecutablePath()) pm = version::PackageManagerProbe{cfg_.PackageRoot, {}}.DetectPackageManager(*exe);
  }
  std::lock_guard lk(mu_);
  if (!pm_) pm_ = pm;
  return *pm_;
}

std::string UpdateService::HookTool(const std::string& name) {
  return Hooks.tool ? Hooks.tool(name) : version::SystemTool(name);
}

}  // namespace kestiva::services::update
