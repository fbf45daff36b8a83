// The pieces of kestiva-sync: the hub's start-up (serve.cc) and its
// sub-commands, one file each. Sub-commands write to the stream they are
// given and return an error; main.cc prints the error with the command's
// prefix and picks the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace kestiva::encryption {
class KeySource;
}

namespace kestiva::server::cli {

// ---- version and help (help.cc)

// The build version, trimmed; "dev" when the build carries none.
std::string CurrentVersion();
std::string UsageText();

// ---- programs the sub-commands run (local.cc)

// Where the service managers' tools are. Tests point them at scripts that
// record their arguments.
struct Tools {
  std::string systemctl = "systemctl";
  std::string loginctl = "loginctl";
  // Effective user id; decides between the user's and the system's service
  // manager.
  uid_t euid = 0;
  static Tools Default();
};

// Runs argv (argv[0] found on the search path). With `silent`, output goes
// to /dev/null. Returns the wait status, or why the program did not start.
Result<int> RunProgram(const std::vector<std::string>& argv, bool silent = false);
// Whether a program of that name is on the search path (or, with a "/",
// executable at that path).
bool HasCmd(const std::string& name);
// ["--user"], or nothing for root.
std::vector<std::string> SystemctlArgs(const Tools& tools);
// systemctl [--user] <action> <extra...> kestiva-sync.service; a non-zero
// exit is an error carrying "exit status N".
Error RunServiceAction(const Tools& tools, const std::string& action, const std::vector<std::string>& extra = {});

// ---- local control calls (local.cc)

std::string OneShotDataDir();
Result<std::string> ReadTrimmedFile(const std::string& path);
// GET http://<endpoint><path> with the local token; the JSON answer of a 200.
Result<Json> LocalGet(const std::string& endpoint, const std::string& token, const std::string& path);
Error LocalPost(const std::string& endpoint, const std::string& token, const std::string& path, const Json& body);
// The endpoint and token of the running hub in dir, with the sub-commands'
// errors.
Result<std::pair<std::string, std::string>> LocalHub(const std::string& dir);
// The endpoint of the process that wrote the folder's "endpoint" file last
// and the token of the operator routes: the operator token of a hub whose
// processes share one store, else the local-auth token (`local`).
struct OperatorAccess {
  std::string endpoint;
  std::string token;
  bool local = false;
};
Result<OperatorAccess> OperatorHub(const std::string& dir);

// "never", "just now", "%ds ago", "%dm ago", "%dh ago", "%dd ago".
std::string Ago(int64_t unix_ms, TimePoint now);
// A local calendar date, "2025-03-07".
std::string LocalDate(int64_t unix_ms);
// Aligns tab-separated lines: every cell but a line's last is padded to the
// widest cell of its column plus two blanks.
std::string AlignTable(const std::vector<std::string>& lines);

// `status`: systemctl's status, then the tunnel block. Returns the exit
// status of the program.
int RunServiceStatus(const Tools& tools, const std::string& dir, std::ostream& out, std::ostream& err);
Error RunDevices(const std::string& dir, const std::vector<std::string>& args, std::ostream& out);
void PrintDevices(std::ostream& out, const Json& devices, TimePoint now);

// ---- relay tunnel status (tunnel_status.cc)

struct TunnelStatus {
  bool Connected = false;
  int64_t LastConnectMS = 0;
  int64_t LastDisconnectMS = 0;
  std::string LastError;
  int64_t Connects = 0;
  int64_t Reconnects = 0;
  std::string TunnelID;
  int64_t UpdatedMS = 0;
};
std::string DetailJSON(const TunnelStatus& s);
OrderedJson TunnelStatusJSON(const TunnelStatus& s);
Error WriteTunnelStatusFile(const std::string& dir, const TunnelStatus& s);
std::optional<TunnelStatus> ReadTunnelStatusFile(const std::string& dir);
void PrintTunnelStatus(std::ostream& out, const std::string& dir);
std::string FmtMS(int64_t unix_ms);

// One tunnel event for the store's log: severity, message, detail JSON.
struct TunnelEvent {
  std::string Severity;
  std::string Message;
  std::string Detail;
};

class TunnelTracker {
 public:
  using Recorder = std::function<void(const TunnelEvent&)>;
  // Writes the initial record at once (empty dir: memory only).
  TunnelTracker(std::string dir, std::string tunnel_id, Recorder recorder, Clock* clock = nullptr);
  void OnConnect();
  void OnDisconnect(const Error& err);
  TunnelStatus Snapshot() const;

 private:
  TunnelStatus PersistLocked();

  const std::string dir_;
  const Recorder recorder_;
  Clock* clock_;
  mutable std::mutex mu_;  // guards status_ and the file's writes
  TunnelStatus status_;
};

// ---- connect-link and e2e (connect_link.cc)

std::string BuildHubLink(const std::string& hub_url, const std::string& code, const std::string& pub);
Result<std::string> MintPairingCode(const std::string& endpoint, const std::string& token);
// The pairing link; a hub with no address at the relay gets a direct one
// (DirectHubURL), and a line on `note` says so.
Error RunConnectLink(const std::string& dir, std::ostream& out, std::ostream& note);
// "http://host:port" of the listening address in `endpoint`; an address
// listening everywhere becomes the machine's first address on the local
// network (127.0.0.1 when it has none).
std::string DirectHubURL(const std::string& endpoint);
Error RunE2E(const std::string& dir, const std::vector<std::string>& args, std::ostream& out);

// ---- users of a hosted hub (users.cc)

// "users add [--url URL]": a new user and the one-time link that pairs its
// first device, at the address devices reach the hub at (the relay's when
// the hub registered there).
Error RunUsers(const std::string& dir, const std::vector<std::string>& args, std::ostream& out);

// ---- store copy (store_copy.cc)

// "store copy": a stopped hub's SQLite store into the PostgreSQL database
// of the settings.
Error RunStore(const std::string& dir, const std::vector<std::string>& args, std::ostream& out);

// ---- stats (stats.cc)

Error RunStats(const std::string& dir, const std::vector<std::string>& args, std::ostream& out);
// "Store    postgres, primary process (pid …)" from /sync/status's "store";
// nothing when it names no backend.
void PrintStoreLine(std::ostream& out, const Json& store);
// "Lumbet   snapshots on, execution off, Web Push on" from the status's
// "lumbet" object; nothing when the hub did not tell.
void PrintLumbetLine(std::ostream& out, const Json& lumbet);
void PrintStats(std::ostream& out, const std::string& version, const std::string& hub_url, const std::string& dir,
                int64_t mib, const std::optional<TunnelStatus>& tunnel, const Json& accounts, const Json& devices,
                int64_t now_ms, const Json& store = Json(), const Json& lumbet = Json());
// The same head for a hub of many users, with their number instead of
// one user's accounts and devices.
void PrintHostedStats(std::ostream& out, const std::string& version, const std::string& hub_url,
                      const std::string& dir, int64_t mib, const std::optional<TunnelStatus>& tunnel,
                      const Json& status);
std::string FmtMB(int64_t mib);
int64_t DirSizeBytes(const std::string& dir);

// ---- remove (remove.cc)

struct RemoveOptions {
  Tools tools = Tools::Default();
  std::string unit_path;    // empty: none
  std::string binary_path;  // empty: none
  std::string data_dir;
  std::string relay_url;  // KESTIVA_RELAY_URL
  std::function<bool(const std::string& prompt)> confirm;
  std::string user_name;
};
RemoveOptions DefaultRemoveOptions();
Error RunRemove(const std::vector<std::string>& args, const RemoveOptions& opts, std::ostream& out);
std::string DropRelayClaims(const std::string& dir, bool purge, const std::string& relay_url);
// Whether dir may be deleted by --purge: a real directory (no link) that
// holds the hub's own files, and neither "/" nor the home directory.
Error CheckPurgeTarget(const std::string& dir);

// ---- self-update (update.cc)

struct UpdateOptions {
  std::string install_base;  // without trailing "/"
  std::string release_key;   // base64 Ed25519 public key; empty refuses
  std::vector<std::string> allowlist;
  bool allow_downgrade = false;
  std::string running_version;
  std::string binary_path;
  // The package manager that owns binary_path ("dpkg", "rpm", "pacman"),
  // or "" when none does: a packaged hub is updated by its package.
  std::string package_manager;
  std::string ca_file;  // extra CA (tests)
  // Restarts the service after the swap; its failure is only reported.
  std::function<Error()> restart;
  std::string restart_hint;  // the command the user runs by hand
};
UpdateOptions DefaultUpdateOptions(const Tools& tools);
Error RunSelfUpdate(const UpdateOptions& opts, std::ostream& out);
Result<std::string> DecodeB64Any(const std::string& text);
Error VerifyReleaseSignature(const std::string& checksum, const std::string& signature, const std::string& key);
Error CheckNotDowngrade(const std::string& next, const std::string& running, bool allowed);

// ---- the hub's master key (masterkey.cc)

// Installs the key source of core/encryption: a hand-given key
// (KESTIVA_ENCRYPTION_KEY: base64 of 32 bytes, or a pass phrase stretched
// with Argon2id and a per-hub salt), else a random key file in dir.
void InstallMasterKey(const std::string& dir);
// The key source InstallMasterKey installs.
std::shared_ptr<encryption::KeySource> HubMasterKey(const std::string& dir);

// ---- the hub (serve.cc)

// Runs the hub until SIGINT or SIGTERM; returns the exit status.
int Serve();
// The local-auth token file's token, or a new one written to it.
Result<std::string> EnsureLocalAuthToken(const std::string& path);
Duration EnvDays(const char* name);
int64_t EnvMegabytes(const char* name);

}  // namespace kestiva::server::cli
