// Account sync status and the stall watchdog.
//
// The frontend shows, per account, whether it is connected and how (push,
// polling, through the hub), its last error and its sync health. The status
// is built from the account row, the live session's snapshot and the cloud
// hooks. The stall watchdog forces a reconnect of any session that claims
// to be live ("push" or "poll") but has not reconciled for three times its
// cadence (at least 15 min); it stays quiet for 12 min after the computer
// slept and forces one account at most every 10 min.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/services/sync/conn/health.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::sync {

// Connection states of a session and of the status.
inline constexpr const char kConnConnecting[] = "connecting";
inline constexpr const char kConnPush[] = "push";
inline constexpr const char kConnPoll[] = "poll";
inline constexpr const char kConnError[] = "error";
inline constexpr const char kConnAuthError[] = "auth_error";
inline constexpr const char kConnDisconnected[] = "disconnected";
inline constexpr const char kConnCloud[] = "cloud";
inline constexpr const char kConnCloudOffline[] = "cloud_offline";

// What a persistent session reports about itself.
struct StatusSnapshot {
  std::string ConnState;
  std::string LastError;
  std::optional<TimePoint> LastReconciledAt;
  std::vector<std::string> WatchedFolders;
  Duration ReconcileCadence{0};
  SyncHealth Health;
  // The record of LastError's try, "" when none (see SyncHealth).
  std::string LastOutcome;
};

struct AccountSyncStatus {
  int64_t AccountID = 0;
  std::string Email;
  std::string Provider;
  int64_t GroupID = 0;
  bool SyncEnabled = false;
  bool Disabled = false;
  std::string ConnState;
  std::string LastError;
  std::string LastOutcome;  // JSON "last_outcome", the record itself
  std::optional<TimePoint> LastSync;
  std::optional<TimePoint> LastReconciledAt;
  bool CloudMode = false;
  std::vector<std::string> WatchedFolders;
  std::string AuthType;
  std::optional<std::string> DisplayName;
  std::optional<SyncHealth> Health;  // JSON "sync_health"
};

struct CloudAccountHealthAnswer {
  std::string state;
  std::string detail;
};

// Where the status reads what the account row does not hold. Unset
// functions count as "nothing known".
struct StatusSources {
  // The live session's snapshot, nullopt without a session.
  std::function<std::optional<StatusSnapshot>(int64_t account_id)> session_snapshot;
  // Hub-reported health per address (state, detail), nullopt when unknown.
  std::function<std::optional<CloudAccountHealthAnswer>(const std::string& address)> cloud_account_health;
  // "Can't reach your sync server" when the hub is unreachable, else "".
  std::function<std::string()> cloud_reach_error;
  std::function<std::optional<SyncHealth>(const std::string& address)> cloud_sync_health;
};

// One account's status; fails only when the account cannot be read.
Result<AccountSyncStatus> accountSyncStatus(db::Database& db, int64_t account_id, const std::string& reach_error,
                                            const StatusSources& sources);
Result<AccountSyncStatus> GetAccountSyncStatus(db::Database& db, int64_t account_id, const StatusSources& sources);
// Every account in creation order; one whose status fails is logged and
// left out.
Result<std::vector<AccountSyncStatus>> ListAccountSyncStatuses(db::Database& db, const StatusSources& sources);

// JSON text of the frontend's record.
std::string AccountSyncStatusJSON(const AccountSyncStatus& s);
std::string AccountSyncStatusesJSON(const std::vector<AccountSyncStatus>& list);
std::string SyncHealthJSON(const SyncHealth& h);

// One live session as the watchdog sees it.
struct WatchedSession {
  int64_t account_id = 0;
  StatusSnapshot snapshot;
  std::function<void()> reconnect;
};

inline constexpr Duration kWatchdogPeriod = std::chrono::seconds(60);
inline constexpr Duration kWatchdogSleepGap = std::chrono::seconds(120);
inline constexpr Duration kWatchdogSleepGrace = std::chrono::minutes(12);
inline constexpr Duration kWatchdogMinThreshold = std::chrono::minutes(15);
inline constexpr Duration kWatchdogYoungFor = std::chrono::minutes(10);
inline constexpr Duration kWatchdogForceSpacing = std::chrono::minutes(10);

class StallWatchdog {
 public:
  // list_sessions copies the service's sessions (called once per tick,
  // without holding any lock of the caller while the sessions are
  // signalled).
  explicit StallWatchdog(std::function<std::vector<WatchedSession>()> list_sessions);

  // Ticks every 60 s on ctx's clock until ctx ends.
  void Run(const Context& ctx);
  // One tick at `now`. The first call (Run makes it at once) only notes the
  // watchdog's start. Returns the accounts it forced.
  std::vector<int64_t> Tick(TimePoint now);

 private:
  std::function<std::vector<WatchedSession>()> list_sessions_;
  std::optional<TimePoint> started_;
  std::optional<TimePoint> last_tick_;
  TimePoint grace_end_{};
  std::map<int64_t, TimePoint> forced_;  // private to the watchdog's task
};

}  // namespace kestiva::services::sync
