// What the hub's receipts pass needs of the store besides the write path:
// its progress mark, the three candidate queries, reconciliation of
// extracts whose message went away, month re-keying for a new zone, the
// oldest mail of an account and the per-account coverage rows.
#include <chrono>
#include <type_traits>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/receipts/internal.h"
#include "core/db/receipts/receipts.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

using namespace receipts_internal;

namespace {

// The scan mark is stored as one JSON value under this key. With another key, GetReceiptScanMark
// would no longer find an existing mark and would report none.
constexpr const char* kScanMarkKey = "receipts.scan_mark";
// Holds the name of the zone that the stored receipt months were last fully keyed to.
constexpr const char* kZoneAppliedKey = "receipts.zone_applied";
// Folders whose messages never feed a receipt.
constexpr const char* kHeldBackTypes = "('spam', 'trash', 'blocked', 'sent', 'drafts')";

// Runs one candidate query and turns its rows into C. Columns are read by position, so each query
// must select id, account, timestamp and mail rowid in that order, with the body rowid fifth when
// body_row is set.
template <class C>
Result<std::vector<C>> ReadCandidates(Database& db, const std::string& sql, const Args& args, bool body_row) {
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<C> out;
  while (rows->Next()) {
    C c;
    c.ID = rows->Text(0);
    c.AccountID = rows->Int64(1);
    c.Timestamp = rows->Text(2);
    c.Row = rows->Int64(3);
    // For other candidate types this branch is discarded at compile time, so they need no BodyRow
    // member.
    if constexpr (std::is_same_v<C, ReceiptLateBodyCandidate>) {
      if (body_row) c.BodyRow = rows->Int64(4);
    }
    out.push_back(std::move(c));
  }
  // Next() returning false can mean the end or a failure, so a broken read must not pass for a
  // short but complete list.
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace

// ---- The scan mark.

std::pair<ReceiptScanMark, bool> GetReceiptScanMark(Database& db) {
  auto v = GetAppSetting(db, kScanMarkKey);
  // The bool tells a caller whether a mark was found. A failed read, an empty value and unusable
  // JSON all give a default mark with false.
  if (!v || v->value.empty()) return {ReceiptScanMark{}, false};
  auto j = ParseJSON(v->value);
  if (!j || !j->is_object()) return {ReceiptScanMark{}, false};
  ReceiptScanMark m;
  // A missing number reads as 0, but one of the wrong type throws. The whole mark is then dropped,
  // so no half-filled mark gets out.
  try {
    m.Version = j->value("v", int64_t{0});
    m.MailRow = j->value("mail", int64_t{0});
    m.BodyRow = j->value("bodies", int64_t{0});
    m.FullAt = j->value("fullAt", int64_t{0});
    if (auto it = j->find("accts"); it != j->end() && !it->is_null()) m.Accounts = it->get<std::vector<int64_t>>();
  } catch (const Json::exception&) {
    return {ReceiptScanMark{}, false};
  }
  return {m, true};
}

// Passing nullopt deletes the setting, after which GetReceiptScanMark returns false. An empty
// account list is left out of the JSON, and the reader takes the missing "accts" as empty.
Error SetReceiptScanMark(Database& db, const std::optional<ReceiptScanMark>& mark) {
  if (!mark) return DeleteAppSetting(db, kScanMarkKey);
  OrderedJson j = {{"v", mark->Version}, {"mail", mark->MailRow}, {"bodies", mark->BodyRow}, {"fullAt", mark->FullAt}};
  if (!mark->Accounts.empty()) j["accts"] = mark->Accounts;
  return SetAppSetting(db, kScanMarkKey, DumpJSON(j), false);
}

// ---- Candidates.

Result<std::vector<TagScanCandidate>> ReceiptNewMailCandidates(Database& db, int64_t version, int64_t after,
                                                               int limit) {
  // SQLite treats a negative LIMIT as no limit at all, so this guard also prevents an unbounded
  // read.
  if (limit <= 0) return std::vector<TagScanCandidate>{};
  // Mail past the rowid `after` qualifies if it has no receipts scan row, was scanned at a lower
  // version, or is marked partial = 1 and now has a body. With version 3, a mail scanned at 2
  // comes back. One scanned at 3 with partial = 0 does not, and with partial = 1 it waits for a
  // body row.
  return ReadCandidates<TagScanCandidate>(
      db,
      "SELECT e.id, e.account_id, COALESCE(e.timestamp, ''), e.rowid FROM emails e "
      "LEFT JOIN classification_scans s ON s.email_id = e.id AND s.pass = 'receipts' "
      "WHERE e.rowid > ? AND COALESCE(e.is_deleted, 0) = 0 AND (s.email_id IS NULL OR s.version < ? OR "
      "(s.partial = 1 AND EXISTS (SELECT 1 FROM email_bodies b WHERE b.email_id = e.id))) "
      "ORDER BY e.rowid LIMIT ?",
      {after, version, limit}, false);
}

// Here `after` is a body rowid, not a mail rowid. A body can be stored long after its mail: with
// mail row 40 and body row 900, a walk past mail row 40 misses it, while this one finds it by 900.
// Resume from BodyRow, not Row.
Result<std::vector<ReceiptLateBodyCandidate>> ReceiptLateBodyCandidates(Database& db, int64_t after, int limit) {
  if (limit <= 0) return std::vector<ReceiptLateBodyCandidate>{};
  // CROSS JOIN keeps the body rows the outer loop, walked by rowid.
  return ReadCandidates<ReceiptLateBodyCandidate>(
      db,
      "SELECT e.id, e.account_id, COALESCE(e.timestamp, ''), e.rowid, b.rowid FROM email_bodies b "
      "CROSS JOIN emails e ON e.id = b.email_id "
      "CROSS JOIN classification_scans s ON s.email_id = e.id AND s.pass = 'receipts' "
      "WHERE b.rowid > ? AND COALESCE(e.is_deleted, 0) = 0 AND s.partial = 1 ORDER BY b.rowid LIMIT ?",
      {after, limit}, true);
}

// Finds mail that ReconcileReceiptExtracts parked with partial = 2 and that now sits outside the
// held-back folders and is not deleted. There is no cursor, so a mail keeps qualifying until its
// scan row changes. Mail without a folder counts as restored. INDEXED BY makes SQLite reject the
// statement if the named index cannot be used.
Result<std::vector<TagScanCandidate>> ReceiptRestoredCandidates(Database& db, int limit) {
  if (limit <= 0) return std::vector<TagScanCandidate>{};
  return ReadCandidates<TagScanCandidate>(
      db,
      std::string("SELECT e.id, e.account_id, COALESCE(e.timestamp, ''), e.rowid "
                  "FROM classification_scans s INDEXED BY idx_classification_scans_parked "
                  "CROSS JOIN emails e ON e.id = s.email_id LEFT JOIN folders f ON f.id = e.folder_id "
                  "WHERE s.pass = 'receipts' AND s.partial = 2 AND COALESCE(e.is_deleted, 0) = 0 "
                  "AND COALESCE(f.folder_type, '') NOT IN ") +
          kHeldBackTypes + " LIMIT ?",
      {limit}, false);
}

// ---- Reconciliation.

Result<int64_t> ReconcileReceiptExtracts(Database& db, int limit, const tz::Zone& zone) {
  // Unlike the candidate queries, a limit of zero or less means a default batch here, not an empty
  // result.
  if (limit <= 0) limit = 500;
  // `exists` separates mail that is still stored, but deleted or in a held-back folder, from mail
  // whose row is gone. The two need different scan rows below.
  struct Gone {
    std::string email_id;
    int64_t account = 0;
    std::string key;
    bool exists = false;
  };
  std::vector<Gone> gone;
  {
    // The read is finished and its rows released at the end of this block, before the write
    // transaction starts. Extracts beyond the limit are left for a later call, which no longer
    // meets those removed here.
    auto rows = db.Query(
        std::string("SELECT x.email_id, x.account_id, x.rkey, e.id IS NOT NULL FROM receipt_extracts x "
                    "LEFT JOIN emails e ON e.id = x.email_id LEFT JOIN folders f ON f.id = e.folder_id "
                    "WHERE e.id IS NULL OR e.is_deleted = 1 OR COALESCE(f.folder_type, '') IN ") +
            kHeldBackTypes + " LIMIT ?",
        {limit});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) gone.push_back({rows->Text(0), rows->Int64(1), rows->Text(2), rows->Bool(3)});
    if (Error e = rows->Err()) return Fail(e);
  }
  if (gone.empty()) return int64_t{0};
  const std::string now = NowText(db);
  int64_t changed = 0;
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    // A set, so three removed extracts with the same account and key lead to one recomputation,
    // not three.
    std::set<extractKey> affected;
    for (const Gone& g : gone) {
      if (Error e = ExecError(tx.Exec("DELETE FROM receipt_extracts WHERE email_id = ?", {g.email_id}))) return e;
      // Mail that still exists is parked with partial = 2, which lets ReceiptRestoredCandidates
      // find it again. An existing scan row keeps its version. For mail that is gone the scan row
      // is deleted, as nothing is left to restore.
      if (g.exists) {
        if (Error e = ExecError(tx.Exec(
                "INSERT INTO classification_scans (email_id, pass, version, partial, scanned_at) "
                "VALUES (?, 'receipts', 1, 2, ?) ON CONFLICT(email_id, pass) DO UPDATE SET partial = 2, "
                "scanned_at = excluded.scanned_at",
                {g.email_id, now}))) {
          return e;
        }
      } else if (Error e = ExecError(tx.Exec("DELETE FROM classification_scans WHERE email_id = ? AND pass = 'receipts'",
                                             {g.email_id}))) {
        return e;
      }
      affected.insert({g.account, g.key});
    }
    // Must follow the deletes in the same transaction, so that what it reads no longer contains
    // the removed extracts. Its result, not the number of extracts removed, is what the caller
    // gets.
    auto n = recomputeReceiptsTx(tx, affected, zone, now);
    if (!n) return n.error();
    changed = *n;
    return Error();
  });
  if (err) return Fail(err);
  return changed;
}

// ---- Month re-keying.

std::string ReceiptZoneApplied(Database& db) {
  // An empty string stands for both a zone never recorded and a setting that could not be read.
  auto v = GetAppSetting(db, kZoneAppliedKey);
  return v ? v->value : std::string();
}

// Collects the receipts whose month changes in the new zone, then updates them in chunks. After a
// failure, count covers the committed chunks only, and a repeat run skips those rows because their
// month already matches.
CountResult RekeyReceiptMonths(Database& db, const tz::Zone& zone) {
  CountResult out;
  struct Move {
    int64_t account;
    std::string key, month;
  };
  std::vector<Move> moves;
  {
    auto rows = db.Query("SELECT account_id, rkey, occurred_at, month FROM receipts WHERE deleted = 0");
    if (!rows) {
      out.err = rows.error();
      return out;
    }
    while (rows->Next()) {
      auto at = parseMailTime(rows->Text(2));
      // A receipt whose time cannot be parsed keeps its stored month.
      if (!at) continue;
      std::string month = ReceiptMonthOf(*at, zone);
      // Only real changes are written. A receipt at 23:30 UTC on January 31 belongs to February in
      // a zone one hour ahead, while one at noon that day stays put and takes no new seq.
      if (month != rows->Text(3)) moves.push_back({rows->Int64(0), rows->Text(1), month});
    }
    if (Error e = rows->Err()) {
      out.err = e;
      return out;
    }
  }
  const std::string now = NowText(db);
  constexpr size_t kChunk = 125;
  // Each chunk is its own transaction, which keeps single writes short. 300 moves run as 125, 125
  // and 50.
  for (size_t at = 0; at < moves.size(); at += kChunk) {
    size_t end = std::min(moves.size(), at + kChunk);
    Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
      for (size_t i = at; i < end; ++i) {
        auto seq = mintReceiptSeqTx(tx);
        if (!seq) return seq.error();
        auto r = tx.Exec("UPDATE receipts SET month = ?, seq = ?, updated_at = ? WHERE account_id = ? AND rkey = ?",
                         {moves[i].month, *seq, now, moves[i].account, moves[i].key});
        if (!r) return r.error();
      }
      return Error();
    });
    if (err) {
      out.err = err;
      return out;
    }
    out.count += static_cast<int64_t>(end - at);
  }
  // Reached only when all chunks succeeded, or when nothing had to move. An earlier return leaves
  // the old zone name, so ReceiptZoneApplied does not claim unfinished work.
  out.err = SetAppSetting(db, kZoneAppliedKey, zone.Name(), false);
  return out;
}

// ---- Oldest mail and coverage.

Result<std::string> OldestMailTimestamp(Database& db, int64_t account_id) {
  // Most accounts' oldest mail lies among the oldest of the whole file;
  // the account's own walk is the fallback.
  Row r = db.QueryRow(
      "SELECT MIN(t.timestamp) FROM (SELECT timestamp, account_id, is_deleted FROM emails INDEXED BY "
      "idx_emails_timestamp ORDER BY timestamp LIMIT 20000) t WHERE t.account_id = ? AND COALESCE(t.is_deleted, 0) = 0",
      {account_id});
  if (!r.ok() && !Is(r.Err(), kErrNoRows)) return Fail(r.Err());
  // MIN without GROUP BY yields a row even when nothing matches, holding NULL, hence the IsNull
  // test. A hit is exact, since mail outside the window is no older than mail within it.
  std::string oldest = r.ok() && !r.IsNull(0) ? r.Text(0) : "";
  if (oldest.empty()) {
    Row a = db.QueryRow(
        "SELECT timestamp FROM emails INDEXED BY idx_emails_account_ts WHERE account_id = ? "
        "AND COALESCE(is_deleted, 0) = 0 AND timestamp IS NOT NULL ORDER BY timestamp ASC LIMIT 1",
        {account_id});
    if (!a.ok() && !Is(a.Err(), kErrNoRows)) return Fail(a.Err());
    if (a.ok()) oldest = a.Text(0);
  }
  auto t = parseMailTime(oldest);
  // No mail and an unparseable time both give an empty string rather than an error.
  if (!t) return std::string();
  // Fractions are floored, so 10:15:30.9 becomes 10:15:30 and the result is never later than the
  // mail itself.
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t));
}

// Returns whether a row was written. Comparing and writing share one write transaction, so the
// decision rests on the row being replaced.
Result<bool> SetReceiptCoverage(Database& db, const ReceiptCoverage& c) {
  bool changed = false;
  const std::string now = NowText(db);
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    Row r = tx.QueryRow("SELECT scanned_from, held_from, complete FROM receipt_coverage WHERE account_id = ?",
                        {c.AccountID});
    if (!r.ok() && !Is(r.Err(), kErrNoRows)) return r.Err();
    // Seq and UpdatedAt are left out of the comparison. An account without a row always gets one.
    if (r.ok() && r.Text(0) == c.ScannedFrom && r.Text(1) == c.HeldFrom && (r.Int64(2) != 0) == c.Complete) {
      return Error();  // unchanged: nothing written, no seq taken
    }
    auto seq = mintReceiptSeqTx(tx);
    if (!seq) return seq.error();
    ReceiptCoverage row = c;
    // The caller's Seq is ignored in favour of the one minted here.
    row.Seq = *seq;
    if (Error e = putCoverageTx(tx, now, row)) return e;
    changed = true;
    return Error();
  });
  if (err) return Fail(err);
  return changed;
}

namespace receipts_internal {

// Stores c.Seq as given, so the caller must mint it first in the same transaction.
Error putCoverageTx(Tx& tx, const std::string& now, const ReceiptCoverage& c) {
  return ExecError(tx.Exec(
      "INSERT INTO receipt_coverage (account_id, seq, scanned_from, held_from, complete, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET seq = excluded.seq, "
      "scanned_from = excluded.scanned_from, held_from = excluded.held_from, complete = excluded.complete, "
      "updated_at = excluded.updated_at",
      {c.AccountID, c.Seq, c.ScannedFrom, c.HeldFrom, c.Complete, now}));
}

}  // namespace receipts_internal

// Accounts without a coverage row are absent from the map, so look them up with find rather than
// assume an entry.
Result<std::map<int64_t, ReceiptCoverage>> receiptCoverageFor(Conn& conn, const std::vector<int64_t>& account_ids) {
  std::map<int64_t, ReceiptCoverage> out;
  if (account_ids.empty()) return out;
  auto [marks, args] = int64Placeholders(account_ids);
  auto rows = conn.Query("SELECT account_id, seq, scanned_from, held_from, complete, updated_at FROM receipt_coverage "
                         "WHERE account_id IN (" + marks + ")",
                         args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    ReceiptCoverage c;
    c.AccountID = rows->Int64(0);
    c.Seq = rows->Int64(1);
    c.ScannedFrom = rows->Text(2);
    c.HeldFrom = rows->Text(3);
    c.Complete = rows->Int64(4) != 0;
    c.UpdatedAt = rows->Text(5);
    out[c.AccountID] = c;
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// Wraps receiptCoverageFor for callers that hold no connection. An empty list returns before one
// is requested.
Result<std::map<int64_t, ReceiptCoverage>> ReceiptCoverageFor(const Context& ctx, Database& db,
                                                              const std::vector<int64_t>& account_ids) {
  Result<std::map<int64_t, ReceiptCoverage>> out = std::map<int64_t, ReceiptCoverage>{};
  if (account_ids.empty()) return out;
  Error err = db.WithReadConn(ctx, [&](Conn& c) -> Error {
    out = receiptCoverageFor(c, account_ids);
    return out ? Error() : out.error();
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace kestiva::db
