// The sync event log behind the monitoring view: every discrete sync action
// (a seed, a forward sync, a reconcile, a body fetch, a connect) is measured
// by a Recorder and written as one row when it ends, then pushed to the page
// as "sync:event". MonitoringService answers the view's questions and prunes
// the log and a few other tables in the background.
//
// The hub builds its sync engines without a MonitoringService, so there a
// Recorder writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/sync_events.h"

namespace kestiva::db {
class Database;
}  // namespace kestiva::db
namespace kestiva::events {
class Emitter;
}  // namespace kestiva::events

namespace kestiva::services::monitoring {

// A short code for the view's error column: the IMAP response code in
// square brackets when the text has one, else a code for a known phrase
// ("BUSY", "TIMEOUT", "DNS", "AUTH", ...); none otherwise.
std::optional<std::string> classifySyncError(const Error& err);

struct FolderHealth {
  db::Folder Folder;
  int64_t LocalCount = 0;
};

struct LogsLocation {
  std::string LogsDir;
  std::string LogPath;
};

struct BuildInfo {
  std::string BuildTime;
  std::string Mode;
  std::string Version;
};

OrderedJson ToJSON(const FolderHealth& h);
OrderedJson ToJSON(const LogsLocation& l);
OrderedJson ToJSON(const BuildInfo& b);

class MonitoringService;

// One action being measured. The acting code fills the counts, the error
// and the folder snapshot, and calls Commit when the action ends.
struct Recorder {
  MonitoringService* Service = nullptr;  // null: nothing is recorded
  TimePoint Start{};
  int64_t AccountID = 0;
  std::optional<int64_t> FolderID;
  std::string OpType;
  int64_t Added = 0;
  int64_t FlagsChanged = 0;
  int64_t Deleted = 0;
  int64_t Recovered = 0;
  int64_t Skipped = 0;
  int64_t Attempts = 1;
  Error Err;
  std::optional<int64_t> LastUID;
  std::optional<int64_t> UIDValidity;
  std::optional<int64_t> LastModSeq;

  // Writes the row and emits it; safe on a recorder without a service.
  void Commit();
};

class MonitoringService {
 public:
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<events::Emitter> Events;
  std::string LogsDir;
  std::string LogPath;
  // The connection pool's per-account state for the view; empty without a
  // pool.
  std::function<Json()> PoolSnapshot;
  std::string BuildTime;
  std::string BuildMode;
  std::string Version;
  Clock* clock = nullptr;  // RealClock() when null
  // Opens a folder in the desktop's file manager (RevealLogsFolder).
  std::function<Error(const std::string& path)> OpenPath;
  // Deletes expired assistant rows: (context, now, at most) → rows gone.
  // Optional until the assistant's store exists.
  std::function<Result<int64_t>(const Context&, TimePoint, int)> PruneExpiredAgentOutputs;

  ~MonitoringService();

  // Writes one finished event: its error code from its error text, the
  // row, then the live "sync:event" (throttled). For the engines that fill
  // events themselves.
  void Record(db::SyncEvent ev);

  // A recorder for an action that starts now.
  Recorder Begin(int64_t account_id, std::optional<int64_t> folder_id, std::string op_type);

  // Bound to the page.
  Result<std::vector<db::SyncEvent>> ListRecentEvents(int64_t account_id, int64_t folder_id, int64_t limit);
  Result<db::AccountSyncSummary> GetAccountSummary(int64_t account_id);
  Result<std::vector<FolderHealth>> ListFolderHealth(int64_t account_id);
  Error PruneOldEvents(int64_t days);
  LogsLocation GetLogsLocation() const { return {LogsDir, LogPath}; }
  BuildInfo GetBuildInfo() const { return {BuildTime, BuildMode, Version}; }
  Json GetConnPoolSnapshot();
  Error RevealLogsFolder();

  // Prunes once now, then every 6 hours on a task of its own until ctx
  // ends, StopHousekeeping is called or the service goes.
  void RunHousekeeping(const Context& ctx);
  // Ends the housekeeping task and waits for it: a prune under way stops
  // at its next step. For the program's shutdown, before the store closes;
  // idempotent.
  void StopHousekeeping();
  // One pass of the pruning, labelled for the log ("initial", "scheduled").
  void Prune(const Context& ctx, const std::string& label);

  // The live event's token bucket: bursts of 16, 8 per second sustained.
  bool allowEmit();

 private:
  friend struct Recorder;
  Clock& Now() const { return clock ? *clock : RealClock(); }
  void emitEvent(const db::SyncEvent& ev);

  std::mutex emit_mu_;
  double emit_tokens_ = 0;
  std::optional<TimePoint> emit_last_fill_;
  int64_t emit_dropped_ = 0;
  std::jthread housekeeping_;
};

}  // namespace kestiva::services::monitoring
