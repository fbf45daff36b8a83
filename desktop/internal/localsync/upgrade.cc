/*
 * Works out what becomes of a sync hub that an earlier installation left behind as a service, and
 * carries out the part that must happen at once. RunUpgradeCheck drives it: installed unit first,
 * then the device database, then DecideUpgrade, and last either the relay credentials or the
 * folders. DecideUpgrade only weighs the facts it is given, while the functions around it touch
 * the disk, and nothing is remembered between calls. A clean start has a fixed order: uninstall
 * the service, see that no hub holds the data folder's lock, then rename. A failure in either of
 * the first two steps turns the action back into kKeep.
 */
#include "desktop/internal/localsync/upgrade.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/base/folder_lock.h"
#include "core/base/text.h"
#include "core/db/sqlite/sqlite.h"
#include "core/services/crossdevice/service.h"
#include "desktop/internal/localsync/relay.h"

namespace kestiva::localsync {

namespace fs = std::filesystem;

namespace {

// Narrows a ServiceManager to the two calls the check uses. It holds a reference only, so the
// manager must outlive the view.
class ManagerView final : public UpgradeServiceManager {
 public:
  explicit ManagerView(ServiceManager& m) : m_(m) {}
  std::optional<InstalledService> Installed() override { return m_.Installed(); }
  Result<bool> Uninstall(const Context& ctx) override { return m_.Uninstall(ctx); }

 private:
  ServiceManager& m_;
};

// Works on the text alone: "/a/./b/../c" becomes "/a/c" without a look at the disk, so symbolic
// links are not resolved. An empty string stays empty.
std::string Clean(const std::string& p) { return fs::path(std::string(TrimSpace(p))).lexically_normal().string(); }

// lexically_normal keeps a trailing slash, so "/a/b/" and "/a/b" would differ without this step.
// The size test leaves the root "/" whole.
std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A read-only connection with a 3 s busy timeout. The path goes into a
// "file:" URI, so the characters a URI gives meaning to are escaped.
Result<std::unique_ptr<db::Conn>> OpenReadOnly(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char buf[4];
      // '?' becomes "%3F": three characters and the terminating zero, exactly the size of buf.
      // Left bare, it would end the file name and begin the URI's parameters.
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      uri += buf;
    } else {
      uri += c;
    }
  }
  uri += "?mode=ro";
  auto conn = db::Conn::Open(uri, SQLITE_OPEN_READONLY);
  if (!conn) return Fail(conn.error());
  if (Error err = (*conn)->ExecScript("PRAGMA busy_timeout = 3000")) return Fail(err);
  return conn;
}

// lstat looks at the entry itself, so a dangling symbolic link counts as existing. So does a name
// that cannot be examined, for example for lack of permission: only ENOENT means the name is free.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::unique_ptr<UpgradeServiceManager> UpgradeView(ServiceManager& m) { return std::make_unique<ManagerView>(m); }

bool sameDir(const std::string& a, const std::string& b) { return StripSlash(Clean(a)) == StripSlash(Clean(b)); }

bool isUnder(const std::string& path, const std::string& dir) {
  // The relative path tells the answer: "/d/hub" against "/d" gives "hub", "/e" gives "../e".
  // Equal folders give "." and count as under. An empty result means no relative path can be
  // formed, as between an absolute and a relative one. Testing for "../" with its slash keeps a
  // child named "..x" inside.
  std::string rel = fs::path(StripSlash(Clean(path))).lexically_relative(StripSlash(Clean(dir))).string();
  if (rel.empty()) return false;
  return rel != ".." && rel.rfind("../", 0) != 0;
}

std::string BackupPath(const std::string& path, TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // The slash must go first so that the suffix joins the folder's own name: "/h/data/" gives
  // "/h/data.bak-20260102-030405", a sibling of the folder and not an entry inside it.
  const std::string base = StripSlash(Clean(path)) + ".bak-" + stamp;
  std::string candidate = base;
  // The stamp counts whole seconds, so a second backup within the same second gets "-2", the next
  // "-3".
  for (int n = 2; Exists(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

Error HubStillRunsOn(const std::string& dir) {
  auto held = FolderLock::HeldBy(dir + "/" + kHubLockFile);
  if (!held || !*held) return {};
  const pid_t pid = (*held)->pid;
  // The temporary string for the process part lives until the whole return expression is done, so
  // its pointer is still valid while Errorf formats. A pid of 0 or less is left out of the text.
  return Errorf("a sync server%s still runs on %s",
                pid > 0 ? (" (process " + std::to_string(pid) + ")").c_str() : "", dir.c_str());
}

std::pair<std::vector<std::string>, Error> MoveAside(const std::string& dest, const std::vector<std::string>& paths) {
  std::vector<std::string> moves;
  for (const auto& raw : paths) {
    std::string p = StripSlash(Clean(raw));
    // A blank path cleans to "" and "." would be the working directory; neither is moved. A
    // missing path is skipped without an error.
    if (p.empty() || p == "." || !Exists(p)) continue;
    std::string target;
    // Asked afresh for each path. With "/h/data" and "/srv/hub", the first becomes dest and the
    // second dest + "/hub"; were the first missing, the second would become dest itself.
    if (!Exists(dest)) {
      std::error_code ec;
      fs::create_directories(fs::path(dest).parent_path(), ec);
      if (ec) return {moves, Error::New(ec.message())};
      target = dest;
    } else {
      target = (fs::path(dest) / fs::path(p).filename()).string();
      // Checked beforehand because rename silently replaces an existing file or empty folder.
      if (Exists(target)) return {moves, Errorf("move %s: %s already exists", p.c_str(), target.c_str())};
    }
    if (::rename(p.c_str(), target.c_str()) != 0) {
      // Earlier moves are not undone; they are returned with the error so the caller can report
      // them. A rename across file systems ends here too.
      return {moves, Errorf("move %s to %s: %s", p.c_str(), target.c_str(), std::strerror(errno))};
    }
    moves.push_back(p + " -> " + target);
  }
  return {moves, {}};
}

bool LooksLikeHubData(const std::string& dir) {
  struct stat st {};
  // lstat, so a symbolic link to a folder does not qualify, even when it leads to real hub data.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  for (const char* marker : {"control.db", kEndpointFile, kTokenFile}) {
    struct stat m {};
    if (::lstat((dir + "/" + marker).c_str(), &m) == 0 && S_ISREG(m.st_mode)) return true;
  }
  return false;
}

Result<DeviceFacts> ReadDeviceFacts(const std::string& path) {
  DeviceFacts f;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No database yet means a device that was never set up: the default facts, not an error.
    if (errno == ENOENT) return f;
    return Fail(Errorf("stat %s: %s", path.c_str(), std::strerror(errno)));
  }
  auto conn = OpenReadOnly(path);
  if (!conn) return Fail(conn.error());
  db::Row n = (*conn)->QueryRow("SELECT COUNT(*) FROM accounts WHERE setup_completed = 1");
  if (!n.ok()) {
    // A database without the accounts table also counts as a device never set up. Any other
    // failure goes up, and RunUpgradeCheck then changes nothing.
    if (n.Err().Message().find("no such table") != std::string::npos) return DeviceFacts{};
    return Fail(n.Err());
  }
  f.SetupCompleted = n.Int64(0) > 0;
  // A result that is not ok becomes an empty string, which DecideUpgrade takes as not set.
  auto setting = [&](const char* key) {
    db::Row r = (*conn)->QueryRow("SELECT value FROM app_settings WHERE key = ?", {std::string(key)});
    return r.ok() ? std::string(TrimSpace(r.Text(0))) : std::string();
  };
  f.ServerURL = setting("crossdevice.server_url");
  f.HubChoice = setting("crossdevice.hub_choice");
  return f;
}

std::pair<bool, std::string> CheckHubData(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {false, "data dir " + dir + ": " + std::strerror(errno)};
  if (!S_ISDIR(st.st_mode)) return {false, "data dir " + dir + " is not a directory"};
  if (st.st_uid != ::geteuid()) return {false, "data dir " + dir + " belongs to another user"};
  const std::string control = dir + "/control.db";
  if (::stat(control.c_str(), &st) != 0) return {false, "no control database (the sync server never ran)"};
  auto conn = OpenReadOnly(control);
  if (!conn) return {false, "open control database: " + conn.error().Message()};
  // SQLite answers a sound database with the single row "ok"; otherwise the row describes a
  // problem, and that text becomes part of the reason.
  db::Row r = (*conn)->QueryRow("PRAGMA quick_check");
  if (!r.ok()) return {false, "check control database: " + r.Err().Message()};
  if (r.Text(0) == "ok") return {true, ""};
  return {false, "control database is damaged: " + r.Text(0)};
}

// The first rule that matches wins, so the order matters: every sign that the device is already in
// use is tested before the data folder, and only an unused device can reach kAdopt or kCleanStart.
std::pair<UpgradeAction, std::string> DecideUpgrade(const UpgradeFacts& f) {
  using A = UpgradeAction;
  if (f.Service.Path.empty()) return {A::kKeep, "no earlier local sync service"};
  if (!f.Facts.ServerURL.empty() && !services::crossdevice::isLoopbackHost(f.Facts.ServerURL)) {
    return {A::kKeep, "this device uses a sync server elsewhere"};
  }
  if (f.Facts.SetupCompleted) return {A::kKeep, "existing install (an account finished setup)"};
  if (!f.Facts.ServerURL.empty()) return {A::kKeep, "existing install (pointed at its local sync server)"};
  if (f.Facts.HubChoice == "local") return {A::kKeep, "existing install (\"start here\" was chosen)"};
  if (f.Facts.HubChoice == "connect") return {A::kKeep, "the user chose to connect to a sync server elsewhere"};
  if (!f.Service.DataDir.empty() && !sameDir(f.Service.DataDir, f.ExpectedDataDir)) {
    return {A::kCleanStart, "the earlier service uses another data dir (" + f.Service.DataDir + ")"};
  }
  if (f.DataUsable) return {A::kAdopt, "an earlier install's sync server with usable data"};
  return {A::kCleanStart, "the earlier sync server's data cannot be used: " + f.DataProblem};
}

Result<RecoveredRelay> RecoverRelayCreds(const std::string& creds_path, const std::string& env,
                                         const InstalledService& service) {
  HubCreds have;
  // Credentials already on disk win over those in the unit. The result tells three cases apart:
  // stored is true when written now, an id without stored was there before, and an empty id means
  // there was none to recover.
  if (readHubCreds(creds_path, &have)) return RecoveredRelay{have.id, false};
  if (service.RelayID.empty() || service.RelayToken.empty()) return RecoveredRelay{};
  if (!ValidRelayID(service.RelayID) || !ValidRelayToken(service.RelayToken)) {
    return Fail(Error::New("the earlier service's relay identity has a form this hub does not accept"));
  }
  if (Error err = writeHubCreds(creds_path, HubCreds{service.RelayID, service.RelayToken, normalizeRelayEnv(env)})) {
    return Fail(err);
  }
  return RecoveredRelay{service.RelayID, true};
}

UpgradeCheckResult RunUpgradeCheck(const std::string& data_dir, const std::string& archive_dir, TimePoint now,
                                   UpgradeServiceManager& services, const std::string& relay_env) {
  UpgradeCheckResult res;
  auto installed = services.Installed();
  // With no service to deal with, the result stays kKeep and has no lines.
  if (!installed || !installed->Present()) return res;
  res.Service = *installed;
  auto add = [&](const std::string& line) { res.Lines.push_back("upgrade: " + line); };
  // A unit whose program is gone (the package that put it there was
  // removed) starts nothing but failures: it goes now, whatever is decided
  // below about the data it names. A hub this start runs gets a unit of
  // its own again.
  if (struct stat st {}; !installed->BinPath.empty() && ::stat(installed->BinPath.c_str(), &st) != 0 &&
                         (errno == ENOENT || errno == ENOTDIR)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto removed = services.Uninstall(ctx);
    cancel();
    if (!removed) {
      add("the local sync service " + installed->Path + " starts " + installed->BinPath +
          ", which is gone, and could not be removed: " + removed.error().Message());
    } else if (*removed) {
      add("stopped and removed the local sync service " + installed->Path + ": the program it starts (" +
          installed->BinPath + ") is gone");
    }
  }
  auto facts = ReadDeviceFacts(data_dir + "/kestiva.db");
  if (!facts) {
    add("an earlier local sync service is installed (" + installed->Path +
        "), but the device database could not be read (" + facts.error().Message() + "); no change");
    return res;
  }
  // DataUsable starts as true, so the first decision assumes good data and the database check runs
  // only when the answer would be kAdopt. With a damaged database the first call gives kAdopt,
  // CheckHubData reports the damage, and the second call gives kCleanStart with that problem in
  // its reason.
  UpgradeFacts uf{*installed, data_dir + "/kestiva-sync-data", *facts, true, ""};
  auto [action, reason] = DecideUpgrade(uf);
  const std::string hub_dir = installed->DataDir.empty() ? uf.ExpectedDataDir : installed->DataDir;
  if (action == UpgradeAction::kAdopt) {
    std::tie(uf.DataUsable, uf.DataProblem) = CheckHubData(hub_dir);
    std::tie(action, reason) = DecideUpgrade(uf);
  }
  res.Action = action;
  if (action == UpgradeAction::kKeep) {
    // The wording in DecideUpgrade matters here: reasons that begin "existing install" are the
    // ordinary case and add no line at every start.
    if (reason.rfind("existing install", 0) != 0) {
      add("an earlier local sync service is installed (" + installed->Path + "): " + reason + "; no change");
    }
    return res;
  }
  if (action == UpgradeAction::kAdopt) {
    add("found an earlier install's local sync server (service " + installed->Path + ", binary " +
        installed->BinPath + ", data " + hub_dir + ") and no finished setup on this device: " + reason +
        " — adopting it as this computer's sync server");
    const std::string creds = data_dir + "/relay-hub.json";
    auto rec = RecoverRelayCreds(creds, relay_env, *installed);
    // Losing the relay identity does not stop the adoption; the action stays kAdopt.
    if (!rec) {
      add("could not keep the earlier sync server's relay identity (" + rec.error().Message() +
          "); it registers again");
    } else if (rec->stored) {
      add("kept the earlier sync server's relay identity (hub " + rec->id + ") in " + creds);
    } else if (!rec->id.empty()) {
      add("relay identity already stored (hub " + rec->id + ")");
    } else {
      add("the earlier sync server had no relay identity; it registers with the relay once adopted");
    }
    return res;
  }
  // A clean start.
  add("found an earlier install's local sync server (service " + installed->Path + ", data " + hub_dir + "), but " +
      reason + " — starting clean");
  // The service goes before its data, since an installed unit could start the hub again while the
  // folders are being moved.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto removed = services.Uninstall(ctx);
  cancel();
  if (!removed) {
    add("clean start stopped: the earlier service could not be removed (" + removed.error().Message() +
        "); nothing was moved");
    res.Action = UpgradeAction::kKeep;
    return res;
  }
  if (*removed) add("stopped and removed the earlier service " + installed->Path);
  if (Error running = HubStillRunsOn(hub_dir)) {
    add("clean start stopped: " + running.Message() + "; nothing was moved");
    res.Action = UpgradeAction::kKeep;
    return res;
  }
  // data_dir must come first, as MoveAside turns the first path into the backup folder. A hub
  // folder inside it travels along and needs no entry of its own.
  std::vector<std::string> paths = {data_dir};
  if (!isUnder(hub_dir, data_dir)) {
    // A folder elsewhere is taken along only when it is this user's hub
    // data: a unit file may name any directory at all.
    if (LooksLikeHubData(hub_dir)) {
      paths.push_back(hub_dir);
    } else if (Exists(hub_dir)) {
      add("left " + hub_dir + " in place: it is not a sync server data folder of this user");
    }
  }
  const std::string backup = BackupPath(data_dir, now);
  auto [moves, err] = MoveAside(backup, paths);
  for (const auto& m : moves) add("moved " + m + " (kept, not deleted)");
  // Also set when a later move failed, because part of the old data is already there.
  if (!moves.empty()) res.BackupPath = backup;
  if (err) add("moving the old data aside stopped: " + err.Message() + " (nothing was deleted)");
  std::error_code ec;
  // The move took the folder away, so an empty one is put in its place.
  fs::create_directories(data_dir, ec);
  if (ec) add("could not create " + data_dir + " again: " + ec.message());
  add("clean start: onboarding starts fresh and downloads the mail again; the old data is in " + backup +
      ". The archive folder " + archive_dir + " stays in place (your exported mail files; nothing at startup reads it)");
  return res;
}

}  // namespace kestiva::localsync
