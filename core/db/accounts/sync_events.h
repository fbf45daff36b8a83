// The sync event log: one row per sync action of an account or one of its
// folders, for the monitoring view. Recording a folder event also stamps
// the folder's last-sync columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct SyncEvent {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::optional<int64_t> FolderID;
  std::string OpType;
  std::string StartedAt;  // RFC 3339, UTC, whole seconds
  int64_t DurationMs = 0;
  std::string Status;  // "success" or "failed"
  int64_t CountAdded = 0;
  int64_t CountFlagsChanged = 0;
  int64_t CountDeleted = 0;
  int64_t CountRecovered = 0;
  int64_t CountSkipped = 0;
  int64_t Attempts = 0;
  std::optional<std::string> ErrorCode;
  std::optional<std::string> ErrorMessage;
  std::optional<int64_t> SnapshotLastUID;
  std::optional<int64_t> SnapshotUIDValidity;
  std::optional<int64_t> SnapshotLastModSeq;
};

struct AccountSyncSummary {
  int64_t AccountID = 0;
  int EventsLast24h = 0;
  int AddedLast24h = 0;
  int FailedLast24h = 0;
  int RetriedLast24h = 0;
  std::string LastEventAt;      // omitted from JSON when empty
  std::string LastReconcileAt;  // omitted from JSON when empty
};

// Stores the event (its ID ignored) and returns the new id; a failing
// stamp of the folder's last-sync columns is not reported.
Result<int64_t> InsertSyncEvent(Database& db, const SyncEvent& ev);
// Newest first; limit <= 0 means 100; folder_id <= 0 means every event of
// the account.
Result<std::vector<SyncEvent>> ListSyncEventsByAccount(Database& db, int64_t account_id, int64_t folder_id,
                                                       int64_t limit);
Result<AccountSyncSummary> GetAccountSyncSummary(Database& db, int64_t account_id);
// Deletes events older than `days` (<= 0 means 90).
Error PruneSyncEvents(Database& db, int64_t days);

}  // namespace kestiva::db
