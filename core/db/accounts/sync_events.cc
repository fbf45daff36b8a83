// The sync event log. See sync_events.h.
#include "core/db/accounts/sync_events.h"

#include <chrono>

#include "core/base/text.h"
#include "core/db/sqlite/scan_util.h"

namespace kestiva::db {
namespace {

using namespace scan;

// The order here is a contract with scanSyncEvent, which reads by position; a column added in the
// middle shifts the indexes after it. The text stops before WHERE, so users append a clause that
// begins with a space.
constexpr const char* kEventColumns =
    "SELECT id, account_id, folder_id, op_type, started_at, duration_ms, status, count_added, count_flags_changed, "
    "count_deleted, count_recovered, count_skipped, attempts, error_code, error_message, snapshot_last_uid, "
    "snapshot_uid_validity, snapshot_last_mod_seq FROM sync_events";

SyncEvent scanSyncEvent(const Rows& r) {
  SyncEvent ev;
  ev.ID = r.Int64(0);
  ev.AccountID = r.Int64(1);
  // Nullable columns go through OptInt and OptText, which keep a NULL apart from a real 0 or an
  // empty text.
  ev.FolderID = OptInt(r, 2);
  ev.OpType = r.Text(3);
  ev.StartedAt = r.Text(4);
  ev.DurationMs = r.Int64(5);
  ev.Status = r.Text(6);
  ev.CountAdded = r.Int64(7);
  ev.CountFlagsChanged = r.Int64(8);
  ev.CountDeleted = r.Int64(9);
  ev.CountRecovered = r.Int64(10);
  ev.CountSkipped = r.Int64(11);
  ev.Attempts = r.Int64(12);
  ev.ErrorCode = OptText(r, 13);
  ev.ErrorMessage = OptText(r, 14);
  ev.SnapshotLastUID = OptInt(r, 15);
  ev.SnapshotUIDValidity = OptInt(r, 16);
  ev.SnapshotLastModSeq = OptInt(r, 17);
  return ev;
}

// Cut to whole seconds to match the form of the stored started_at values. The time comes from the
// database's clock, as it does for the summary window.
std::string NowUTC(Database& db) {
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(db.clock().Now()));
}

}  // namespace

Result<int64_t> InsertSyncEvent(Database& db, const SyncEvent& ev) {
  // Seventeen columns, placeholders and values have to stay in the same order. ev.ID is not among
  // them, since the database assigns the id.
  auto r = db.Exec(
      "INSERT INTO sync_events (account_id, folder_id, op_type, started_at, duration_ms, status, count_added, "
      "count_flags_changed, count_deleted, count_recovered, count_skipped, attempts, error_code, error_message, "
      "snapshot_last_uid, snapshot_uid_validity, snapshot_last_mod_seq) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {ev.AccountID, ev.FolderID, ev.OpType, ev.StartedAt, ev.DurationMs, ev.Status, ev.CountAdded,
       ev.CountFlagsChanged, ev.CountDeleted, ev.CountRecovered, ev.CountSkipped, ev.Attempts, ev.ErrorCode,
       ev.ErrorMessage, ev.SnapshotLastUID, ev.SnapshotUIDValidity, ev.SnapshotLastModSeq});
  if (!r) return Fail(r.error());
  // Events of the account as a whole, such as a connect, have no folder to stamp. The stamp
  // follows the order of calls, not of start times: recording an older event later overwrites a
  // newer one's status.
  if (ev.FolderID) {
    // A success writes a NULL code, clearing the last failure's.
    (void)db.Exec(
        "UPDATE folders SET last_sync_at = ?, last_sync_op = ?, last_sync_status = ?, last_sync_error_code = ? "
        "WHERE id = ?",
        {ev.StartedAt, ev.OpType, ev.Status, ev.ErrorCode, *ev.FolderID});
  }
  // Taken from the result of the INSERT, so the UPDATE in between does not affect it.
  return r->last_insert_id;
}

Result<std::vector<SyncEvent>> ListSyncEventsByAccount(Database& db, int64_t account_id, int64_t folder_id,
                                                       int64_t limit) {
  if (limit <= 0) limit = 100;
  // Sorting started_at as text gives time order because the values share one fixed-width UTC form.
  // Events that started in the same second are ordered by id, the later recorded first.
  Result<Rows> rows = folder_id <= 0
                          ? db.Query(std::string(kEventColumns) +
                                         " WHERE account_id = ? ORDER BY started_at DESC, id DESC LIMIT ?",
                                     {account_id, limit})
                          : db.Query(std::string(kEventColumns) +
                                         " WHERE account_id = ? AND folder_id = ? ORDER BY started_at DESC, id DESC "
                                         "LIMIT ?",
                                     {account_id, folder_id, limit});
  if (!rows) return Fail(rows.error());
  std::vector<SyncEvent> out;
  while (rows->Next()) out.push_back(scanSyncEvent(*rows));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<AccountSyncSummary> GetAccountSyncSummary(Database& db, int64_t account_id) {
  std::string since = FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(db.clock().Now() - std::chrono::hours(24)));
  // In SQLite a comparison yields 0 or 1, so summing it counts the matching rows: attempts of 1, 1
  // and 3 give one retried event. SUM and MAX over no rows are NULL, which COALESCE turns into 0
  // or an empty text.
  Row r = db.QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(count_added), 0), COALESCE(SUM(status = 'failed'), 0), "
      "COALESCE(SUM(attempts > 1), 0), COALESCE(MAX(started_at), '') FROM sync_events "
      "WHERE account_id = ? AND julianday(started_at) >= julianday(?)",
      {account_id, since});
  if (!r.ok()) return Fail(r.Err());
  AccountSyncSummary s;
  s.AccountID = account_id;
  s.EventsLast24h = r.Int(0);
  s.AddedLast24h = r.Int(1);
  s.FailedLast24h = r.Int(2);
  s.RetriedLast24h = r.Int(3);
  // Comes from the same 24-hour query, so it is empty for an account that has been quiet for a
  // day, even if older events exist.
  s.LastEventAt = r.Text(4);
  // This query has no time window: a reconcile from a month ago is still reported. If the query
  // fails, the field stays empty and the summary is returned regardless.
  Row rec = db.QueryRow(
      "SELECT COALESCE(MAX(started_at), '') FROM sync_events WHERE account_id = ? AND op_type = 'reconcile'",
      {account_id});
  if (rec.ok()) s.LastReconcileAt = rec.Text(0);
  return s;
}

Error PruneSyncEvents(Database& db, int64_t days) {
  if (days <= 0) days = 90;
  // julianday counts in fractional days, so the limit can be subtracted directly. With days = 1 an
  // event 25 hours old is deleted and one exactly 24 hours old stays. A started_at that is not a
  // date gives NULL, which matches nothing, and the row is kept.
  auto r = db.Exec("DELETE FROM sync_events WHERE julianday(started_at) < julianday(?) - ?", {NowUTC(db), days});
  return r ? Error() : r.error();
}

}  // namespace kestiva::db
