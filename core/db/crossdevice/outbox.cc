/*
 * Stores changes and clocks as given and reads them back, over two tables that no statement here
 * joins. A change goes in by enqueue, comes out in the pending list, and is then either deleted or
 * given a new state; the applied clocks are read and replaced on their own. The forms that take a
 * Database and those that take a Tx share their SQL and argument building, so an edit there
 * reaches both.
 */
#include "core/db/crossdevice/outbox.h"

#include "core/base/text.h"
#include "core/db/crossdevice/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

// ScanOutbox reads these by position: a column added or moved here shifts the indexes there.
constexpr const char* kOutboxColumns =
    "id, namespace, logical_key, payload, hlc, deleted, origin_device, state, attempts";

MetasyncRecord ScanOutbox(Rows& rows) {
  MetasyncRecord r;
  r.ID = rows.Text(0);
  r.Namespace = rows.Text(1);
  r.LogicalKey = rows.Text(2);
  r.Payload = rows.Text(3);
  r.HLC = rows.Text(4);
  r.Deleted = rows.Int64(5) != 0;
  r.OriginDevice = rows.Text(6);
  r.State = rows.Text(7);
  r.Attempts = rows.Int64(8);
  return r;
}

// On a known id, created_at and attempts are absent from the update list, so the row keeps its
// place in the queue and its failure count. A row with attempts 3 enqueued again with Attempts 0
// still reads 3.
constexpr const char* kEnqueueSQL =
    "INSERT INTO metasync_outbox (id, namespace, logical_key, payload, hlc, deleted, origin_device, state, "
    "attempts, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET payload = excluded.payload, hlc = excluded.hlc, deleted = excluded.deleted, "
    "state = excluded.state, updated_at = excluded.updated_at";
constexpr const char* kAppliedSQL = "SELECT hlc FROM metasync_applied_hlc WHERE namespace = ? AND logical_key = ?";
constexpr const char* kRecordAppliedSQL =
    "INSERT INTO metasync_applied_hlc (namespace, logical_key, hlc) VALUES (?, ?, ?) "
    "ON CONFLICT(namespace, logical_key) DO UPDATE SET hlc = excluded.hlc";

// The order follows the column list of kEnqueueSQL; the two closing values are created_at and
// updated_at, equal for a new row.
Args EnqueueArgs(const MetasyncRecord& r, int64_t now) {
  return {r.ID, r.Namespace, r.LogicalKey, r.Payload, r.HLC, r.Deleted, r.OriginDevice,
          r.State.empty() ? std::string("pending") : r.State, r.Attempts, now, now};
}

Result<std::string> StoredClock(Row r) {
  // No row becomes the empty string, while a failed read stays an error and cannot be mistaken for
  // a key without a clock.
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

}  // namespace

Error EnqueueOutbox(Database& db, const MetasyncRecord& r) {
  return ExecError(db.Exec(kEnqueueSQL, EnqueueArgs(r, crossdeviceNowMs(db))));
}

Error EnqueueOutboxTx(Tx& tx, Database& db, const MetasyncRecord& r) {
  return ExecError(tx.Exec(kEnqueueSQL, EnqueueArgs(r, crossdeviceNowMs(db))));
}

Result<std::vector<MetasyncRecord>> ListOutboxPending(Database& db, int limit) {
  if (limit <= 0) limit = 200;
  // Rows enqueued within one millisecond share created_at, so rowid settles their order. A row in
  // another state is neither listed here nor counted by CountOutboxPending.
  auto rows = db.Query(std::string("SELECT ") + kOutboxColumns +
                           " FROM metasync_outbox WHERE state IN ('pending', 'failed') "
                           "ORDER BY created_at, rowid LIMIT ?",
                       {limit});
  if (!rows) return Fail(rows.error());
  std::vector<MetasyncRecord> out;
  while (rows->Next()) out.push_back(ScanOutbox(*rows));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> CountOutboxPending(Database& db) {
  Row r = db.QueryRow("SELECT COUNT(*) FROM metasync_outbox WHERE state IN ('pending', 'failed')");
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Error SetOutboxState(Database& db, const std::string& id, const std::string& state) {
  // The state is bound twice, once to store and once to test. A row at attempts 1 set to 'failed'
  // goes to 2; setting it to 'pending' afterwards leaves 2.
  return ExecError(db.Exec(
      "UPDATE metasync_outbox SET state = ?, updated_at = ?, "
      "attempts = attempts + CASE WHEN ? = 'failed' THEN 1 ELSE 0 END WHERE id = ?",
      {state, crossdeviceNowMs(db), state, id}));
}

Error DeleteOutbox(Database& db, const std::string& id) {
  return ExecError(db.Exec("DELETE FROM metasync_outbox WHERE id = ?", {id}));
}

Error DeleteOutboxVersion(Database& db, const std::string& id, const std::string& hlc) {
  return ExecError(db.Exec("DELETE FROM metasync_outbox WHERE id = ? AND hlc = ?", {id, hlc}));
}

Error ClearOutbox(Database& db) { return ExecError(db.Exec("DELETE FROM metasync_outbox")); }

Result<std::vector<std::string>> OutboxClocks(Database& db, const std::string& ns, const std::string& key) {
  auto rows = db.Query("SELECT hlc FROM metasync_outbox WHERE namespace = ? AND logical_key = ?", {ns, key});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::string> AppliedHLC(Database& db, const std::string& ns, const std::string& key) {
  return StoredClock(db.QueryRow(kAppliedSQL, {ns, key}));
}

Result<std::string> AppliedHLCTx(Tx& tx, const std::string& ns, const std::string& key) {
  return StoredClock(tx.QueryRow(kAppliedSQL, {ns, key}));
}

Error RecordAppliedHLC(Database& db, const std::string& ns, const std::string& key, const std::string& hlc) {
  return ExecError(db.Exec(kRecordAppliedSQL, {ns, key, hlc}));
}

Error RecordAppliedHLCTx(Tx& tx, const std::string& ns, const std::string& key, const std::string& hlc) {
  return ExecError(tx.Exec(kRecordAppliedSQL, {ns, key, hlc}));
}

}  // namespace kestiva::db
