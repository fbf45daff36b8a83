// The receipts change feed: the hub side reads an account's rows after a
// cursor; the device side applies a pulled page, resets a mirror and keeps
// its pull settings. Device writes do not advance the write generation: the
// mirror is not the user's mail, and the pull tells the page itself.
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/receipts/internal.h"
#include "core/db/receipts/receipts.h"

namespace kestiva::db {

using namespace receipts_internal;

// The id handed out is what the table holds after the insert, not the UUID made here, so a caller
// whose insert lost the race still answers the winner's id.
Result<std::string> ReceiptFeedID(Database& db) {
  auto read = [&]() -> Result<std::string> {
    Row r = db.QueryRow("SELECT value FROM app_settings WHERE key = 'receipts.feed_id'");
    if (Is(r.Err(), kErrNoRows)) return std::string();
    if (!r.ok()) return Fail(r.Err());
    return r.Text(0);
  };
  auto got = read();
  if (!got || !got->empty()) return got;
  // Two first calls settle on whichever id was stored first; an empty
  // value counts as none.
  auto ins = db.Exec(
      "INSERT INTO app_settings (key, value, encrypted, updated_at) VALUES ('receipts.feed_id', ?, 0, "
      "CURRENT_TIMESTAMP) ON CONFLICT(key) DO UPDATE SET value = excluded.value, encrypted = 0, "
      "updated_at = CURRENT_TIMESTAMP WHERE app_settings.value = ''",
      {NewUUID()});
  if (!ins) return Fail(ins.error());
  got = read();
  if (got && got->empty()) return Fail(Error::New("receipts feed id missing after insert"));
  return got;
}

// Rows and coverage draw seqs from one counter, so the higher of the two is the head: rows up to 2
// and coverage at 3 give 3. Leaving coverage out would hide a coverage-only change from a reader
// that compares its cursor with the head.
Result<int64_t> ReceiptFeedHead(Database& db, int64_t account_id) {
  Row r = db.QueryRow("SELECT COALESCE(MAX(seq), 0) FROM receipts WHERE account_id = ?", {account_id});
  if (!r.ok()) return Fail(r.Err());
  int64_t head = r.Int64(0);
  Row c = db.QueryRow("SELECT seq FROM receipt_coverage WHERE account_id = ?", {account_id});
  if (!c.ok() && !Is(c.Err(), kErrNoRows)) return Fail(c.Err());
  if (c.ok()) head = std::max(head, c.Int64(0));
  return head;
}

Result<std::vector<ReceiptRow>> ReceiptFeedAfter(Database& db, int64_t account_id, int64_t after, int limit) {
  // An out-of-range limit is replaced, not clamped: 2001 reads 1000 rows, not 2000.
  if (limit < 1 || limit > 2000) limit = 1000;
  // Strictly above the cursor and in seq order, so the last row's seq of a cut-off page serves as
  // the next `after`.
  auto rows = db.Query(
      std::string("SELECT ") + kReceiptCols + " FROM receipts WHERE account_id = ? AND seq > ? ORDER BY seq LIMIT ?",
      {account_id, after, limit});
  if (!rows) return Fail(rows.error());
  std::vector<ReceiptRow> out;
  while (rows->Next()) out.push_back(scanReceipt(*rows));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<int64_t> ApplyRemoteReceipts(const Context& ctx, Database& db, int64_t account_id,
                                    const std::vector<ReceiptRow>& rows, const std::optional<ReceiptCoverage>& coverage,
                                    const std::string& cursor_key, int64_t cursor) {
  // A bad account id or a call with nothing to store succeeds with 0 and opens no transaction.
  if (account_id <= 0 || (rows.empty() && !coverage && cursor_key.empty())) return int64_t{0};
  const std::string now = NowText(db);
  int64_t applied = 0;
  Error err = db.writeTxWithoutGenBump(ctx, [&](Tx& tx) -> Error {
    for (const ReceiptRow& in : rows) {
      ReceiptRow row = in;
      row.Key = std::string(TrimSpace(row.Key));
      if (row.Key.empty()) continue;
      row.AccountID = account_id;  // the page's account, whatever the row says
      if (row.Deleted) {
        // The mirror drops the row instead of keeping a tombstone. Deleting a row it never had is
        // no error, but is not counted either.
        auto r = tx.Exec("DELETE FROM receipts WHERE account_id = ? AND rkey = ?", {account_id, row.Key});
        if (!r) return r.error();
        if (r->rows_affected > 0) ++applied;
        continue;
      }
      // The row keeps the seq it was pulled with; no number is minted on this side.
      if (Error e = upsertReceiptTx(tx, now, row)) return e;
      ++applied;
    }
    if (coverage) {
      ReceiptCoverage c = *coverage;
      c.AccountID = account_id;
      if (Error e = putCoverageTx(tx, now, c)) return e;
    }
    // The cursor is written last in the same transaction. If it could commit without the rows, the
    // next pull would start behind rows that were never stored; after a roll-back the page can
    // simply be applied again.
    if (!cursor_key.empty()) return setAppSettingTx(tx, cursor_key, std::to_string(cursor));
    return Error();
  });
  if (err) return Fail(err);
  return applied;
}

// Rows, coverage and named settings go together, so a cursor named in `keys` cannot outlive the
// rows it vouches for.
Error ResetRemoteReceipts(const Context& ctx, Database& db, int64_t account_id, const std::vector<std::string>& keys) {
  return db.writeTxWithoutGenBump(ctx, [&](Tx& tx) -> Error {
    if (Error e = ExecError(tx.Exec("DELETE FROM receipts WHERE account_id = ?", {account_id}))) return e;
    if (Error e = ExecError(tx.Exec("DELETE FROM receipt_coverage WHERE account_id = ?", {account_id}))) return e;
    for (const std::string& key : keys) {
      if (key.empty()) continue;
      if (Error e = ExecError(tx.Exec("DELETE FROM app_settings WHERE key = ?", {key}))) return e;
    }
    return Error();
  });
}

Error SetReceiptPullSetting(const Context& ctx, Database& db, const std::string& key, const std::string& value) {
  if (key.empty()) return Error();
  return db.writeTxWithoutGenBump(ctx, [&](Tx& tx) -> Error { return setAppSettingTx(tx, key, value); });
}

}  // namespace kestiva::db
