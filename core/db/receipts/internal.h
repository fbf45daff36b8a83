// Pieces the receipts store's files share: the one column list of
// `receipts`, the change counter, the row and coverage writes and the
// recompute that the write path and reconciliation both run.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/db/receipts/receipts.h"

namespace kestiva::db::receipts_internal {

// The store's one column list of `receipts`, in scanReceipt's order.
inline constexpr const char* kReceiptCols =
    "account_id, rkey, seq, deleted, month, occurred_at, kind, vendor, vendor_domain, amount_minor, currency, "
    "status, due_at, expected_at, order_number, track_url, message_id, first_message_id, message_count";
inline constexpr int kReceiptColCount = 19;

// The same list with a table alias in front of every column.
std::string ReceiptColsAs(const std::string& alias);

// Reads kReceiptCols starting at column `first`.
template <class R>
ReceiptRow scanReceipt(const R& r, int first = 0) {
  ReceiptRow row;
  row.AccountID = r.Int64(first + 0);
  row.Key = r.Text(first + 1);
  row.Seq = r.Int64(first + 2);
  row.Deleted = r.Int64(first + 3) != 0;
  row.Month = r.Text(first + 4);
  row.OccurredAt = r.Text(first + 5);
  row.Kind = r.Text(first + 6);
  row.Vendor = r.Text(first + 7);
  row.VendorDomain = r.Text(first + 8);
  if (!r.IsNull(first + 9)) row.AmountMinor = r.Int64(first + 9);
  row.Currency = r.Text(first + 10);
  row.Status = r.Text(first + 11);
  row.DueAt = r.Text(first + 12);
  row.ExpectedAt = r.Text(first + 13);
  row.OrderNumber = r.Text(first + 14);
  row.TrackURL = r.Text(first + 15);
  row.MessageID = r.Text(first + 16);
  row.FirstMessageID = r.Text(first + 17);
  row.MessageCount = r.Int64(first + 18);
  return row;
}

// An affected receipt: (account, key).
using extractKey = std::pair<int64_t, std::string>;

// The current time as the store writes it.
std::string NowText(Database& db);

// The next number of the receipts change counter, inside the caller's write
// transaction (a roll-back gives it back).
Result<int64_t> mintReceiptSeqTx(Tx& tx);
// Inserts or replaces the row (all 19 columns and updated_at = now).
Error upsertReceiptTx(Tx& tx, const std::string& now, const ReceiptRow& row);
// Inserts or replaces the coverage row with updated_at = now.
Error putCoverageTx(Tx& tx, const std::string& now, const ReceiptCoverage& c);
Result<std::vector<ReceiptExtract>> extractsForKeyTx(Tx& tx, int64_t account_id, const std::string& key);
// (row, found); a missing row is (empty, false).
Result<std::pair<ReceiptRow, bool>> receiptRowTx(Tx& tx, int64_t account_id, const std::string& key);
// Collapses each affected key again and writes what changed (a new seq per
// changed row, a tombstone for a key left without extracts). Answers the
// rows written.
Result<int64_t> recomputeReceiptsTx(Tx& tx, const std::set<extractKey>& affected, const tz::Zone& zone,
                                    const std::string& now);
// Upserts an unsealed app setting inside a transaction.
Error setAppSettingTx(Tx& tx, const std::string& key, const std::string& value);

}  // namespace kestiva::db::receipts_internal
