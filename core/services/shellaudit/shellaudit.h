// The audit of the phone web app's shell: a few times a day the desktop
// fetches what the relay serves as the phone's start page, the release's
// signed code list (manifest.json and manifest.json.sig) and every listed
// file, checks the signature against the release key and each file's
// SHA-256 against the list, and refuses a build older than one it accepted
// before for that hub. The outcome is stored per hub in the app setting
// "lumbet.shell_audit", logged, and sent to the page as "lumbet:shell-audit";
// "tampered" and "rollback" raise the alert the settings show.
//
// Where the shell is served comes from the cross-device sync of this
// desktop through ShellAuditTarget (the program's wiring adapts its
// cross-device service); without a target the audit reads "off".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/net/http_client.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::events {
class Emitter;
}

namespace kestiva::services::shellaudit {

// What the cross-device sync says about this desktop.
struct DeviceSync {
  std::string mode;           // "local_server" or "remote_hub"
  std::string hub_id;         // this desktop's hub
  std::string relay_address;  // the relay's address; may be empty
  bool no_server = false;     // this computer is paired with no sync server at all
};

class ShellAuditTarget {
 public:
  virtual ~ShellAuditTarget() = default;
  // nullopt: cross-device sync is not set up, so the audit is off.
  virtual std::optional<DeviceSync> DeviceSyncMode() = 0;
};

// Answers "not set up".
class OffTarget final : public ShellAuditTarget {
 public:
  std::optional<DeviceSync> DeviceSyncMode() override { return std::nullopt; }
};

struct Info {
  std::string state;  // ok, tampered, rollback, unavailable, unsigned, off; empty before the first audit
  std::string build;
  std::string highestBuild;
  std::string detail;
  int64_t checkedAt = 0;  // Unix milliseconds
  int64_t lastOkAt = 0;
  std::string hubId;
  bool alert = false;
};
OrderedJson ToJSON(const Info& info);
Info InfoFromJSON(const Json& j);

struct Latch {
  bool signedSeen = false;
  int64_t highestBuild = 0;
  Info last;
};

inline constexpr char kSettingKey[] = "lumbet.shell_audit";
inline constexpr char kEventName[] = "lumbet:shell-audit";
// Where the phone app and the relay live unless the environment says
// otherwise.
inline constexpr char kDefaultLumbetHost[] = "lumbet.kestiva.app";
inline constexpr char kDefaultRelayHost[] = "relay.kestiva.app";

class LumbetShellAuditService {
 public:
  std::shared_ptr<db::Database> DB;              // absent: nothing stored
  std::shared_ptr<ShellAuditTarget> Target;      // absent: off
  std::shared_ptr<events::Emitter> Events;       // may be absent
  std::optional<net::Client> HTTPClient;         // absent: a client with a 30 s limit per fetch
  std::string PubKey;                            // empty: the build's release key
  std::function<std::string(const std::string& hub_id)> BaseURLFor;
  std::function<TimePoint()> Now;                // absent: the system clock
  // The environment (KESTIVA_LUMBET_HOST); absent: the process's.
  std::function<std::optional<std::string>(const char* name)> Env;
  std::string DefaultLumbetHost = kDefaultLumbetHost;
  std::string DefaultRelayHost = kDefaultRelayHost;

  // The last stored result for the hub audited now, or an "off" result.
  Info LumbetShellAudit();
  // One audit with its recording, log line and event.
  Info RunAndRecord(const Context& ctx);
  // The checks themselves, against the shell served at base (ending "/").
  std::pair<Info, Latch> Audit(const Context& ctx, const std::string& base, const std::string& key, Latch latch);

  struct Where {
    std::string hub_id, base;
    bool on = false;
    // Off only because this computer's own hub has no address on the relay
    // yet (it is registering, or the relay cannot be reached): the phone
    // does go through the relay, there is just nothing there to check.
    bool awaiting_relay = false;
    // Off because there is no sync server, so no phone app either.
    bool no_server = false;
  };
  Where TargetNow();
  std::string Key() const;

 private:
  std::map<std::string, Latch> LoadLatchesLocked();

  std::mutex run_mu_;
  std::mutex latch_mu_;
};

// The schedule: the first audit 2 to 6 minutes after start, later ones every
// 5 to 7 hours, until ctx ends. Nothing for a null service.
void StartLumbetShellAudit(const Context& ctx, std::shared_ptr<LumbetShellAuditService> svc);

// Pieces with rules of their own.
std::string ShellQuery(std::string_view name, std::string_view build_number);
bool SafeShellPath(std::string_view name);
std::optional<int64_t> ParseShellBuild(std::string_view text);
std::string ShellSHA256Hex(std::string_view bytes);
std::string AcceptFor(std::string_view name);
Duration JitterBetween(Duration a, Duration b);

extern const Error ErrShellNetwork;   // "lumbet shell: network"
extern const Error ErrShellTooLarge;  // "lumbet shell: too large"

}  // namespace kestiva::services::shellaudit
