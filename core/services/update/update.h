// The desktop program's self-update: the signed update manifest and the
// check, the artifact download with its streaming verification, the
// AppImage swap and relaunch, the Linux package install through pkexec or a
// terminal, the restart into an installed version, and the watch for a
// newer version installed underneath the running program.
//
// One UpdateService per process, bound to the page and used by the tray.
// Every request to the update server follows one rule set (RequestRules):
// GET only, the beta token only to the update host, at most four redirects,
// never from https to http. Nothing is used from a manifest whose Ed25519
// signature does not verify against the release key, and no file counts as
// downloaded before its size and SHA-256 match that manifest.
//
// Restarts never overlap two programs: the successor starts with
// kWaitForPreviousFlag and waits (bounded) until this process has gone
// through its normal shutdown and released the single-instance claim, so a
// successor that cannot start leaves this program running and intact.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/net/http_client.h"
#include "core/version/version.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::events {
class Emitter;
}

namespace kestiva::services::update {

// What the page and the tray show. Every field is always present in JSON.
struct UpdateStatus {
  bool Enabled = false;
  bool AutoCheck = true;
  std::string CurrentVersion;
  std::string Channel;
  std::string InstallKind;
  // How a "package" copy came to be here (version::InstalledFrom).
  std::string InstalledFrom;
  bool CanSelfUpdate = false;
  std::string State = "idle";  // idle, checking, available, downloading, ready, installing, error
  std::string AvailableVersion;
  std::string ManualHint;
  std::string LastCheckedAt;  // RFC 3339, local time with offset
  std::string LastError;
  bool CanDownload = false;
  int64_t Received = 0;
  int64_t Total = 0;
  std::string DownloadedPath;
  std::string InstallMethod;  // pkexec, terminal, flatpak, manual
  std::string InstallCommand;
  bool InstallFailed = false;
  std::string Notice;
  std::string RestartVersion;
};
OrderedJson ToJSON(const UpdateStatus& s);

struct Artifact {
  std::string Filename;
  std::string SHA256;
  int64_t Size = 0;
  std::string URL;  // optional
};

struct Manifest {
  int64_t Schema = 0;
  std::string Channel;
  std::string Version;
  std::string PublishedAt;
  std::map<std::string, Artifact> Artifacts;
};

// "parse manifest: ...", "unsupported manifest schema %d", "manifest has no
// version". Members that are not listed are ignored.
Result<Manifest> ParseManifest(std::string_view bytes);
// Raw Ed25519 over the exact manifest bytes; the signature and key are
// base64 in any of its four forms, white space around them ignored.
Error VerifyManifestSignature(std::string_view manifest, std::string_view signature, std::string_view pub_key);
// Standard then URL-safe alphabet, each padded then unpadded.
Result<std::string> DecodeB64(std::string_view text);
// The path of an address ("/updates/prod/manifest.json"), or the whole text.
std::string PathOf(std::string_view url);

// Refusals of the redirect rule.
extern const Error ErrTooManyRedirects;     // "too many redirects"
extern const Error ErrRedirectDowngrade;    // "redirect downgrades https to http — refused"
// Wrapped by every refusal of a private copy that does not match.
extern const Error ErrNotSignedManifestFile;  // "the file does not match the signed manifest"
extern const Error ErrDialogRefused;          // "the password dialog was closed or refused"
extern const Error ErrNoPolkitAgent;          // "no polkit authentication agent"

// What an update server or a signed manifest offers that is refused for
// what it is (a signature that does not verify, a release older than one
// already offered, another channel, an artifact whose address, name or
// bytes do not pass), as opposed to a failure a retry may mend (the
// network, a status, a cut transfer). Such an error keeps its text and
// carries the sentence the user reads instead.
struct Refusal {
  std::string notice;
};
Error Refused(std::string message, std::string notice, Error cause = {});
// The refusal's sentence; "" for an error a retry may mend.
std::string RefusalNotice(const Error& err);

// The program flag a successor starts with: "--wait-for-previous=<pid>".
inline constexpr std::string_view kWaitForPreviousFlag = "--wait-for-previous=";
// Removes the flag from argv (argc shrinks) and waits at most `bound` until
// that process has gone and the application id has no owner on the session
// bus. Call before the single-instance claim. A start without the flag
// returns at once.
void WaitForPrevious(int& argc, char** argv, const std::string& application_id,
                     Duration bound = std::chrono::seconds(30));

// The build values the service runs with; tests point them at their own
// update server.
struct UpdateConfig {
  std::string Version;
  std::string Channel;
  std::string BaseURL;
  std::string Token;
  std::string PubKey;
  std::vector<std::string> ArtifactHosts;
  std::string CAFile;  // extra trusted CA; empty in releases
  // Where the package databases are read; empty (the real root) in
  // releases.
  std::string PackageRoot;
  std::string Kind;    // "flatpak", "appimage", "package"
  std::string SelfPath;
  version::EnvLookup Env = version::GetEnv;
  // The program's command-line arguments after its name, for restarts.
  std::vector<std::string> Args;

  // This build's values, install kind and self path; Args from
  // /proc/self/cmdline.
  static UpdateConfig FromBuild();
};

// The waits of the service; tests shorten the ones they wait through.
struct Timing {
  Duration FirstCheck = std::chrono::seconds(30);
  Duration CheckInterval = std::chrono::hours(24);
  Duration AutomaticCheckBound = std::chrono::minutes(10);
  Duration RequestedCheckBound = std::chrono::seconds(45);
  Duration MetaTimeout = std::chrono::seconds(30);
  Duration DownloadTimeout = std::chrono::minutes(20);
  Duration ProgressSpacing = std::chrono::milliseconds(500);
  Duration InstalledLoop = std::chrono::minutes(10);
  Duration InstalledRequestSpacing = std::chrono::seconds(60);
  Duration TerminalPoll = std::chrono::seconds(3);
  Duration TerminalDeadline = std::chrono::minutes(20);
  Duration InstallBound = std::chrono::minutes(15);
};

// What a tool run answers: its exit code (-1 when it did not run to an
// exit), the tail of its output and the run's own failure.
struct RunResult {
  int Code = -1;
  std::string Output;
  Error Err;
};
using RunFunc = std::function<RunResult(const Context& ctx, const std::vector<std::string>& argv)>;

// The system operations of the Linux roads, each unset in the program so the
// real one runs.
struct LinuxHooks {
  std::function<std::string(const std::string& name)> tool;  // default version::SystemTool
  RunFunc run;                                                // default RunUpdateTool
  // Starts the successor for a restart into an installed version; the
  // program's own starts it detached and asks for the normal shutdown.
  std::function<Error(const std::vector<std::string>& argv)> restart;
  std::string flatpakInfo;  // default "/.flatpak-info"
  std::string downloadDir;
  std::string tempBase;
  std::function<Result<std::string>()> selfExeLink;  // readlink /proc/self/exe
  std::function<Result<std::string>()> executable;
  std::optional<std::string> pm;
  std::function<bool()> polkitAgent;
  std::function<Error(const std::vector<std::string>& argv)> terminal;
  std::function<Error()> flatpakRespawn;
  std::function<Result<std::string>(const std::string& path)> resolve;
  std::function<bool(const std::string& dir)> dirWritable;
  // The AppImage relaunch (kind, application path); returns once the
  // successor runs and the shutdown was asked for, or with the failure.
  std::function<Error(const std::string& kind, const std::string& path)> relaunch;
  // Shows a file in the file manager (FileManager1, the portal, xdg-open).
  std::function<Error(const std::string& path)> showFile;
};

// Runs a tool without standard input, its output kept in a private log of
// which the last 64 KiB are answered; ended when ctx ends.
RunResult RunUpdateTool(const Context& ctx, const std::vector<std::string>& argv);

class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  // The database may be null (the automatic-check switch then reads on and
  // cannot be stored); so may the emitter.
  static std::shared_ptr<UpdateService> New(std::shared_ptr<db::Database> db,
                                            std::shared_ptr<events::Emitter> events,
                                            UpdateConfig config = UpdateConfig::FromBuild());
  ~UpdateService();

  // Set by the desktop start-up before start: run just before the successor
  // starts, and after a successor could not be started.
  std::function<void()> BeforeRestart;
  std::function<void()> AfterRestartFailed;
  // Asks the program to quit through its normal shutdown once a successor
  // runs; unset, the process exits at once.
  std::function<void()> ExitForRestart;
  LinuxHooks Hooks;
  Timing timing;

  // Bound to the page.
  UpdateStatus Status();
  std::string CurrentVersion();
  bool GetAutoCheck();
  Error SetAutoCheck(bool on);
  Result<UpdateStatus> CheckNow(const Context& ctx);
  Result<UpdateStatus> DownloadUpdate();
  void CancelDownload();
  Error ApplyAndRestart();
  Error ShowDownloadedUpdate();
  Error InstallAndRestart();
  Error RestartToUpdate();
  UpdateStatus CheckInstalledVersion();

  // Once: the clean-up of leftovers, the automatic check loop and, for a
  // package install, the installed-version loop. Nothing when disabled.
  void Start(const Context& ctx);

  // Parts the tests reach.
  Error Check(const Context& ctx, bool automatic);
  Result<Manifest> FetchManifest(const Context& ctx);
  void CheckInstalled(const Context& ctx);
  std::string InstallMethod();
  Result<std::vector<std::string>> PkgInstallArgv(const std::string& file);
  Result<std::vector<std::string>> TerminalArgv(const std::string& shell_command);
  std::string FallbackCommand(const std::string& file);
  Result<std::string> InstallScript(const std::string& file);
  std::vector<std::string> ArtifactKeysForThisCopy();
  Result<std::string> ResolveDownloadDir(mode_t* mode);
  void CleanupLeftovers();
  // Offers the download an earlier run of the program kept (Start runs it).
  void RestoreHeld();
  Result<std::vector<std::string>> RestartArgv();

 private:
  struct Pending {
    std::string version;
    Artifact art;
  };
  struct Staged {
    std::string version, tmp_path, target;
  };
  struct LinuxDownload {
    std::string version, path, key;
    Artifact art;
  };
  struct Probe {
    std::string key, version;
    TimePoint at;
  };

  UpdateService(std::shared_ptr<db::Database> db, std::shared_ptr<events::Emitter> events, UpdateConfig config);

  void Emit(const std::string& name, const Json& payload);
  void SetState(const std::string& state, const std::string& error_text);
  // One check, without keeping its time (Check keeps it).
  Error CheckOnce(const Context& ctx, bool automatic);
  // The time of the last check is kept in the database, so that the next
  // start (the new version after an update among them) shows when Kestiva
  // last looked instead of "Never".
  void SaveLastCheck();
  void RecordCheck(const std::string& error_text);
  void FinishCheck(const std::string& state, const std::string& error_text);
  // The state "error" with the error's text, and its refusal's sentence as
  // the notice.
  void FailCheck(const Error& err);
  bool LinuxHeldLocked() const;
  bool LinuxDownloadable(const std::string& key);
  version::PackageManager PackageManager();
  std::string InstalledFrom();
  std::string HookTool(const std::string& name);
  Result<std::string> ExecutablePath();
  net::Request NewRequest(const std::string& url) const;
  Result<std::string> GetBytes(const Context& ctx, const net::Client& client, const std::string& url, size_t limit);
  Error CheckReplay(const Manifest& m);

  // Download and verification.
  Result<std::string> ArtifactDownloadURL(const Artifact& art) const;
  Error FetchInto(const Context& ctx, const std::function<Result<int>()>& open_file,
                  const std::function<void(int64_t, int64_t)>& report, const Artifact& art);
  Error DownloadPending(const Context& ctx, const std::string& version, const Artifact& art);
  void StartPendingDownload();
  Error DownloadToFolder(const Context& ctx, const std::string& key, const std::string& version, const Artifact& art);
  Result<std::string> DownloadDir();
  // A verified Linux download becomes the held one, kept in the database:
  // the status offers its install.
  void Hold(const LinuxDownload& d);
  // The held download is kept in the database, so that a restart before it
  // is installed offers it again (RestoreHeld, at Start): this writes the
  // current one, or removes the record when none is held.
  void SaveHeld();

  // Install commands and installs.
  Result<std::vector<std::string>> InstallArgv(const std::string& file);
  bool CanWrite(const std::string& dir);
  bool HasPolkitAgent();
  std::string TerminalTool(const std::string& name);
  Result<std::string> PrivateVerifiedCopy(const LinuxDownload& held, std::string* folder);
  Error RunPkexec(const Context& ctx, const std::string& file);
  Error OpenInstallTerminal(const std::string& file, const LinuxDownload& held, const std::string& folder);
  void WatchTerminalInstall(const Context& ctx, const std::string& version);
  Error RestartOrRecover(const std::string& version);
  Error RestartIntoInstalled();
  Error RestartArgvAndExit(const std::vector<std::string>& argv);
  Error Relaunch(const std::string& kind, const std::string& path);
  std::string TempBase() const;

  // Installed version.
  std::string ProbePackage(const Context& ctx);

  void CheckLoop(const Context& ctx);
  void InstalledLoop(const Context& ctx);

  const std::shared_ptr<db::Database> db_;
  std::shared_ptr<events::Emitter> events_;
  const UpdateConfig cfg_;
  const bool enabled_;
  net::Client meta_http_;
  net::Client dl_http_;

  std::mutex mu_;  // guards everything below
  UpdateStatus st_;
  std::optional<Staged> pend_;
  std::optional<Pending> want_;
  bool downloading_ = false;
  bool started_ = false;
  std::optional<version::PackageManager> pm_;
  std::optional<std::string> installed_from_;
  std::optional<Pending> lx_want_;
  std::string lx_key_;
  std::optional<LinuxDownload> lx_;
  CancelFunc lx_cancel_;
  std::optional<Probe> probe_;
  std::optional<TimePoint> last_installed_check_;
  bool installing_ = false;
  std::map<std::string, std::string> highest_signed_;  // channel -> version, mirrored in the database
  std::string saved_check_;                            // the last check's time as the database holds it

  // Orders the writes of the held download's record: each takes its
  // snapshot of lx_ under mu_ while holding this, so the last write is of
  // the newest state.
  std::mutex held_store_mu_;
  // The same for the time of the last check.
  std::mutex check_store_mu_;
};

// Pieces with rules of their own, for the tests.
Error CheckArtifactMeta(const Artifact& art);
std::string SanitizeVersion(std::string_view version);
// The staging file's name without its random part: the application's
// directory, ".kestiva-update-", the sanitised version.
std::string StagePrefix(const std::string& app_path, const std::string& version);
Result<std::string> SafeArtifactName(const std::string& name, const std::string& key);
std::string XdgDownloadDir(const std::string& home, const std::string& config_dir);
Error SwapAppImage(const std::string& staged, const std::string& app);
std::string ShellQuote(std::string_view word);
std::string ShellJoin(const std::vector<std::string>& words);
struct FlatpakInfo {
  bool found = false;
  bool system_wide = false;
};
FlatpakInfo ReadFlatpakInfo(const std::string& path);
bool ScanPolkitAgent(const std::string& proc_dir);
bool IsPolkitAgentCmd(std::string_view name, std::string_view cmdline);
// The environment without the web engine's variables and the re-execution
// marker, in order.
std::vector<std::string> TerminalEnv(const std::vector<std::string>& env);
// The environment of an AppImage successor: without the re-execution marker,
// APPDIR, and what points into the old AppImage's mount (search-path entries
// below APPDIR are taken out of their lists).
std::vector<std::string> RelaunchEnv(const std::vector<std::string>& env);
// The environment of a restart into an installed version: without the
// re-execution marker.
std::vector<std::string> RestartEnv(const std::vector<std::string>& env);
// Starts argv in a session of its own with TerminalEnv; a failure within
// 1.5 s is "the terminal exited at once: ...".
Error StartTerminal(const std::vector<std::string>& argv);
Error CopyNoFollow(const std::string& source, const std::string& destination, int64_t size);
Error VerifyFile(const std::string& path, const Artifact& art);
std::string InstallNotice(const Error& err);
std::string ToolName(const std::vector<std::string>& argv);
std::string LastLine(std::string_view text);
std::string ParseVersionOutput(std::string_view text);
bool FileContains(const std::string& path, std::string_view needle, int64_t limit);
// "version: ..." of a program file that carries the version print; empty
// when none.
std::string BinaryVersion(const Context& ctx, const std::string& path, const RunFunc& run);
// The process environment as "NAME=value" entries.
std::vector<std::string> ProcessEnv();
// Starts argv detached (own session, no output, env as given).
Error SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace kestiva::services::update
