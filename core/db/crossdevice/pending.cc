/*
 * Parks synced records in three tables until they can be applied: changes to messages, config
 * records, and records to be tried again. A put reads the stored clock and writes in one
 * transaction, and the caller's clock order decides whether the new record replaces the old.
 * Callers then list the records and delete them one by one or, except for config records, count a
 * failed attempt. Message records can also be taken by key in one call, and some kinds expire when
 * no message turns up.
 */
#include "core/db/crossdevice/pending.h"

#include <chrono>

#include "core/base/text.h"
#include "core/db/crossdevice/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

// kRefresh renews the arrival time of a record already held; kKeep leaves the row untouched
// because the incoming clock is not later.
enum class Put { kInsert, kReplace, kRefresh, kKeep };

// What a put does to a row that holds `stored` (nullopt: no row).
Put Decide(const std::optional<std::string>& stored, const std::string& incoming, const ClockLater& later) {
  // Equality is tested before the order, so `later` is asked only about two different clocks. With
  // clock 5 stored, an incoming 5 refreshes, 7 replaces and 3 is dropped.
  if (!stored) return Put::kInsert;
  if (*stored == incoming) return Put::kRefresh;
  return later(incoming, *stored) ? Put::kReplace : Put::kKeep;
}

// The stored clock of the row `where` selects inside tx.
Result<std::optional<std::string>> StoredClock(Tx& tx, const std::string& table, const std::string& where,
                                               const Args& args) {
  // `table` and `where` are this file's own fixed texts.
  Row r = tx.QueryRow("SELECT hlc FROM " + table + " WHERE " + where, args);
  if (Is(r.Err(), kErrNoRows)) return std::optional<std::string>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<std::string>(r.Text(0));
}

}  // namespace

// ---------------------------------------------------------------- metadata

Error PutPendingMetadata(Database& db, const std::string& account, const std::string& message_id,
                         const std::string& ns, const std::string& payload, const std::string& hlc, bool deleted,
                         const ClockLater& later) {
  const int64_t now = crossdeviceNowMs(db);
  // The stored clock is read and the row written in the same transaction, so the decision and the
  // write it leads to belong together.
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    const Args key{account, message_id, ns};
    auto stored = StoredClock(tx, "pending_metadata", "account_email = ? AND message_id = ? AND namespace = ?", key);
    if (!stored) return stored.error();
    switch (Decide(*stored, hlc, later)) {
      case Put::kKeep:
        return {};
      case Put::kRefresh:
        // An equal clock means the same record, so its payload stays; the later arrival time moves
        // it back in the drain's order and restarts the 30 days of ExpireUnmatchedPendingMetadata.
        return ExecError(tx.Exec(
            "UPDATE pending_metadata SET received_at = ? WHERE account_email = ? AND message_id = ? AND namespace = ?",
            {now, account, message_id, ns}));
      case Put::kInsert:
      case Put::kReplace:
        return ExecError(tx.Exec(
            "INSERT INTO pending_metadata (account_email, message_id, namespace, payload, hlc, deleted, received_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account_email, message_id, namespace) DO UPDATE SET "
            "payload = excluded.payload, hlc = excluded.hlc, deleted = excluded.deleted, "
            "received_at = excluded.received_at",
            {account, message_id, ns, payload, hlc, deleted, now}));
    }
    return {};
  });
  db.pendingDrain.gen.fetch_add(1);
  return err;
}

Result<std::vector<MetasyncRecord>> TakePendingMetadata(Database& db, const std::string& account,
                                                        const std::string& message_id) {
  auto rows = db.Query(
      "SELECT namespace, payload, hlc, deleted FROM pending_metadata WHERE account_email = ? AND message_id = ?",
      {account, message_id});
  if (!rows) return Fail(rows.error());
  std::vector<MetasyncRecord> out;
  while (rows->Next()) {
    MetasyncRecord r;
    r.Namespace = rows->Text(0);
    r.Payload = rows->Text(1);
    r.HLC = rows->Text(2);
    r.Deleted = rows->Int64(3) != 0;
    // Rebuilt in the "address|Message-ID" form that RecordWaitsInBuffer splits again. Fields not
    // set here, such as ID and State, keep their defaults.
    r.LogicalKey = account + "|" + message_id;
    out.push_back(std::move(r));
  }
  if (Error err = rows->Err()) return Fail(err);
  // Deleting waits until the whole read has succeeded, so a broken read leaves the rows buffered.
  if (!out.empty()) {
    Ignore(db.Exec("DELETE FROM pending_metadata WHERE account_email = ? AND message_id = ?", {account, message_id}));
  }
  return out;
}

Result<bool> PendingMetadataEmpty(Database& db) {
  Row r = db.QueryRow("SELECT EXISTS(SELECT 1 FROM pending_metadata)");
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0) == 0;
}

Result<pendingDrainMarks> ReadPendingDrainCounts(Database& db) {
  // One statement reads all four marks, so they describe the same moment. Count and highest rowid
  // complement each other: with rowids 4 and 7, deleting 4 lowers the count from 2 to 1 while the
  // highest stays 7. Empty tables read 0.
  Row r = db.QueryRow(
      "SELECT (SELECT COALESCE(MAX(next_seq), 0) FROM email_feed_state WHERE id = 1), "
      "(SELECT COALESCE(MAX(rowid), 0) FROM message_id_aliases), (SELECT COUNT(*) FROM pending_metadata), "
      "(SELECT COALESCE(MAX(rowid), 0) FROM pending_metadata)");
  if (!r.ok()) return Fail(r.Err());
  pendingDrainMarks m;
  m.emailsFeedSeq = r.Int64(0);
  m.aliasesMaxRowid = r.Int64(1);
  m.pendingCount = r.Int64(2);
  m.pendingMaxRowid = r.Int64(3);
  return m;
}

// Pairs buffered records with live local messages. Only the account's address is lowered in the
// join, so a record buffered under an address with capitals would not match. The unary plus in
// `+e.is_deleted` keeps SQLite from choosing an index on that column over the one on account and
// Message-ID.
Result<std::vector<ReadyPending>> ListReadyPendingMetadata(Database& db) {
  // Two joins, each served by the (account, Message-ID) index of the
  // messages: the exact Message-ID, and the Message-ID a recorded change
  // gave the message since. The CROSS JOINs fix the order buffer, account,
  // message: left to itself the planner walks every live message and
  // probes the buffer per message, minutes over a large mailbox.
  static const char* kSQL =
      "WITH hits AS ("
      " SELECT p.received_at, p.account_email, p.message_id, p.namespace, p.payload, p.hlc, p.deleted, "
      "  e.id AS eid, 0 AS via_alias, "
      "  (COALESCE(b.content, '') <> '' OR COALESCE(b.content_html, '') <> '') AS has_body "
      " FROM pending_metadata p CROSS JOIN accounts a CROSS JOIN emails e "
      " LEFT JOIN email_bodies b ON b.email_id = e.id "
      " WHERE lower(a.email) = p.account_email AND e.account_id = a.id AND e.message_id = p.message_id "
      "  AND +e.is_deleted = 0 "
      " UNION ALL "
      " SELECT p.received_at, p.account_email, p.message_id, p.namespace, p.payload, p.hlc, p.deleted, e.id, 1, "
      "  (COALESCE(b.content, '') <> '' OR COALESCE(b.content_html, '') <> '') "
      " FROM pending_metadata p CROSS JOIN accounts a CROSS JOIN message_id_aliases m CROSS JOIN emails e "
      " LEFT JOIN email_bodies b ON b.email_id = e.id "
      " WHERE lower(a.email) = p.account_email AND m.account_id = a.id AND m.old_message_id = p.message_id "
      "  AND e.account_id = a.id AND e.message_id = m.new_message_id AND +e.is_deleted = 0) "
      "SELECT account_email, message_id, namespace, payload, hlc, deleted, eid FROM hits "
      "ORDER BY received_at, account_email, message_id, namespace, via_alias, has_body DESC, eid";
  auto rows = db.Query(kSQL);
  if (!rows) return Fail(rows.error());
  std::vector<ReadyPending> out;
  while (rows->Next()) {
    ReadyPending r;
    r.acct = rows->Text(0);
    r.mid = rows->Text(1);
    r.ns = rows->Text(2);
    // One record can hit several messages, and the sort puts its hits side by side, best first:
    // exact Message-ID before alias, with a body before without, then lowest id. Given exact hits
    // e4 with a body and e9 without, plus alias hit e1, the order is e4, e9, e1 and e4 is kept.
    // Comparing with the last kept row is enough only while the sort groups by key ahead of
    // via_alias.
    if (!out.empty() && out.back().acct == r.acct && out.back().mid == r.mid && out.back().ns == r.ns) continue;
    r.payload = rows->Text(3);
    r.hlc = rows->Text(4);
    r.deleted = rows->Int64(5) != 0;
    r.emailID = rows->Text(6);
    out.push_back(std::move(r));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

namespace {
constexpr const char* kDeleteMetadataSQL =
    "DELETE FROM pending_metadata WHERE account_email = ? AND message_id = ? AND namespace = ?";
constexpr const char* kBumpMetadataSQL =
    "UPDATE pending_metadata SET attempts = attempts + 1 WHERE account_email = ? AND message_id = ? AND namespace = ? "
    "RETURNING attempts";

Result<int64_t> BumpedAttempts(Row r) {
  // No row was updated because the record is gone; 0 reports that without an error.
  if (Is(r.Err(), kErrNoRows)) return int64_t{0};
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}
}  // namespace

Error DeletePendingMetadata(Database& db, const std::string& account, const std::string& message_id,
                            const std::string& ns) {
  return ExecError(db.Exec(kDeleteMetadataSQL, {account, message_id, ns}));
}

Error DeletePendingMetadataTx(Tx& tx, const std::string& account, const std::string& message_id,
                              const std::string& ns) {
  return ExecError(tx.Exec(kDeleteMetadataSQL, {account, message_id, ns}));
}

Result<int64_t> BumpPendingMetadataAttempts(Database& db, const std::string& account, const std::string& message_id,
                                            const std::string& ns) {
  // Carries the count out of the lambda. It is returned only after WriteTx reports success, so a
  // count whose transaction failed is not handed out.
  Result<int64_t> out = int64_t{0};
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    out = BumpPendingMetadataAttemptsTx(tx, account, message_id, ns);
    return out ? Error() : out.error();
  });
  if (err) return Fail(err);
  return out;
}

Result<int64_t> BumpPendingMetadataAttemptsTx(Tx& tx, const std::string& account, const std::string& message_id,
                                              const std::string& ns) {
  return BumpedAttempts(tx.QueryRow(kBumpMetadataSQL, {account, message_id, ns}));
}

Result<int64_t> ExpireUnmatchedPendingMetadata(Database& db, const Context& ctx, TimePoint now) {
  // Thirty days back from the caller's `now`, not from the handle's clock: 2,592,000,000 ms, so a
  // `now` of 3,000,000,000 gives 408,000,000. A row received exactly at the cutoff stays, since
  // the comparison is strict.
  const int64_t cutoff = UnixMillis(now - std::chrono::hours(24 * 30));
  // Four conditions must hold together: one of three namespaces, old enough, an account with that
  // address on this device, and no live message by either way of matching. Records for an unknown
  // account are thus kept however old they are, as are those the drain's listing could still pair.
  auto r = db.ExecContext(
      ctx,
      "DELETE FROM pending_metadata WHERE namespace IN ('email_read', 'email_flagged', 'email_folder') "
      "AND received_at < ? AND EXISTS (SELECT 1 FROM accounts a WHERE lower(a.email) = pending_metadata.account_email) "
      // One probe of the (account, Message-ID) index per way of matching,
      // as in the drain's listing.
      "AND NOT EXISTS (SELECT 1 FROM accounts a CROSS JOIN emails e "
      " WHERE lower(a.email) = pending_metadata.account_email AND e.account_id = a.id "
      " AND e.message_id = pending_metadata.message_id AND +e.is_deleted = 0) "
      "AND NOT EXISTS (SELECT 1 FROM accounts a CROSS JOIN message_id_aliases m CROSS JOIN emails e "
      " WHERE lower(a.email) = pending_metadata.account_email AND m.account_id = a.id "
      " AND m.old_message_id = pending_metadata.message_id AND e.account_id = a.id "
      " AND e.message_id = m.new_message_id AND +e.is_deleted = 0)",
      {cutoff});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// ---------------------------------------------------------------- config and retry

Error PutPendingConfig(Database& db, const std::string& ns, const std::string& key, const std::string& payload,
                       const std::string& hlc, bool deleted, const ClockLater& later) {
  const int64_t now = crossdeviceNowMs(db);
  // Same decision as for metadata, keyed by namespace and logical key; this put leaves
  // db.pendingDrain alone.
  return db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    auto stored = StoredClock(tx, "pending_config", "namespace = ? AND logical_key = ?", {ns, key});
    if (!stored) return stored.error();
    switch (Decide(*stored, hlc, later)) {
      case Put::kKeep:
        return {};
      case Put::kRefresh:
        return ExecError(tx.Exec("UPDATE pending_config SET received_at = ? WHERE namespace = ? AND logical_key = ?",
                                 {now, ns, key}));
      case Put::kInsert:
      case Put::kReplace:
        return ExecError(tx.Exec(
            "INSERT INTO pending_config (namespace, logical_key, payload, hlc, deleted, received_at) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(namespace, logical_key) DO UPDATE SET payload = excluded.payload, "
            "hlc = excluded.hlc, deleted = excluded.deleted, received_at = excluded.received_at",
            {ns, key, payload, hlc, deleted, now}));
    }
    return {};
  });
}

Result<std::vector<MetasyncRecord>> ListPendingConfig(Database& db, int limit,
                                                      const std::set<std::string>& skip_namespaces) {
  std::vector<std::string> skip(skip_namespaces.begin(), skip_namespaces.end());
  // The skipped namespaces travel as one JSON list that json_each unpacks, so a single placeholder
  // serves a set of any size. They are filtered out before LIMIT counts: with limit 2 and rows x,
  // x, y, skipping x still returns y. A limit of 0 returns nothing and a negative one lifts the
  // limit, as SQLite defines it.
  auto rows = db.Query(
      "SELECT namespace, logical_key, payload, hlc, deleted FROM pending_config "
      "WHERE namespace NOT IN (SELECT value FROM json_each(?)) ORDER BY received_at, namespace, logical_key LIMIT ?",
      {JSONList(skip), limit});
  if (!rows) return Fail(rows.error());
  std::vector<MetasyncRecord> out;
  while (rows->Next()) {
    MetasyncRecord r;
    r.Namespace = rows->Text(0);
    r.LogicalKey = rows->Text(1);
    r.Payload = rows->Text(2);
    r.HLC = rows->Text(3);
    r.Deleted = rows->Int64(4) != 0;
    out.push_back(std::move(r));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Error DeletePendingConfig(Database& db, const std::string& ns, const std::string& key) {
  return ExecError(db.Exec("DELETE FROM pending_config WHERE namespace = ? AND logical_key = ?", {ns, key}));
}

// Unlike the other two puts, a refresh here also rewrites the payload and the deleted and sealed
// flags, so the row holds them as last parked even under an unchanged clock.
Error PutPendingRetry(Database& db, const PendingRetry& p, const ClockLater& later) {
  const int64_t now = crossdeviceNowMs(db);
  return db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    auto stored = StoredClock(tx, "pending_retry", "namespace = ? AND logical_key = ?", {p.Namespace, p.LogicalKey});
    if (!stored) return stored.error();
    switch (Decide(*stored, p.HLC, later)) {
      case Put::kKeep:
        return {};
      case Put::kRefresh:
        // The same record parked again: its failures so far still count.
        return ExecError(tx.Exec(
            "UPDATE pending_retry SET payload = ?, deleted = ?, sealed = ?, received_at = ? WHERE namespace = ? "
            "AND logical_key = ?",
            {p.Payload, p.Deleted, p.Sealed, now, p.Namespace, p.LogicalKey}));
      case Put::kInsert:
      case Put::kReplace:
        // A later clock is a different record, so its count starts over: a row at 4 attempts goes
        // back to 0 here, but stays at 4 on a refresh.
        return ExecError(tx.Exec(
            "INSERT INTO pending_retry (namespace, logical_key, payload, hlc, deleted, sealed, attempts, received_at) "
            "VALUES (?, ?, ?, ?, ?, ?, 0, ?) ON CONFLICT(namespace, logical_key) DO UPDATE SET "
            "payload = excluded.payload, hlc = excluded.hlc, deleted = excluded.deleted, sealed = excluded.sealed, "
            "attempts = 0, received_at = excluded.received_at",
            {p.Namespace, p.LogicalKey, p.Payload, p.HLC, p.Deleted, p.Sealed, now}));
    }
    return {};
  });
}

Result<std::vector<PendingRetry>> ListPendingRetry(Database& db, int limit) {
  auto rows = db.Query(
      "SELECT namespace, logical_key, payload, hlc, deleted, sealed, attempts FROM pending_retry "
      "ORDER BY received_at, namespace, logical_key LIMIT ?",
      {limit});
  if (!rows) return Fail(rows.error());
  std::vector<PendingRetry> out;
  while (rows->Next()) {
    // Filled by position: the selected columns must stay in the order in which PendingRetry
    // declares its fields.
    out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Int64(4) != 0,
                   rows->Int64(5) != 0, rows->Int64(6)});
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> BumpPendingRetry(Database& db, const std::string& ns, const std::string& key) {
  if (auto r = db.Exec("UPDATE pending_retry SET attempts = attempts + 1 WHERE namespace = ? AND logical_key = ?",
                       {ns, key});
      !r) {
    return Fail(r.error());
  }
  // If the row is gone, the update changed nothing and this read finds nothing, which gives 0. An
  // existing row yields at least 1, as a put starts it at 0 and the update adds one.
  Row r = db.QueryRow("SELECT attempts FROM pending_retry WHERE namespace = ? AND logical_key = ?", {ns, key});
  if (Is(r.Err(), kErrNoRows)) return int64_t{0};
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Error DeletePendingRetry(Database& db, const std::string& ns, const std::string& key) {
  return ExecError(db.Exec("DELETE FROM pending_retry WHERE namespace = ? AND logical_key = ?", {ns, key}));
}

// True only for a row holding exactly this clock, so a record since replaced by a later one no
// longer counts as waiting. The pending_retry table is not consulted, and a failed read gives the
// same answer as no row.
bool RecordWaitsInBuffer(Database& db, const std::string& ns, const std::string& key, const std::string& hlc) {
  Row c = db.QueryRow("SELECT 1 FROM pending_config WHERE namespace = ? AND logical_key = ? AND hlc = ?",
                      {ns, key, hlc});
  if (c.ok()) return true;
  // The first bar separates address from Message-ID, so later bars stay in the Message-ID:
  // "acct|m|1" gives "acct" and "m|1". A key without a bar cannot name a message row.
  size_t bar = key.find('|');
  if (bar == std::string::npos) return false;
  Row m = db.QueryRow(
      "SELECT 1 FROM pending_metadata WHERE account_email = ? AND message_id = ? AND namespace = ? AND hlc = ?",
      {key.substr(0, bar), key.substr(bar + 1), ns, hlc});
  return m.ok();
}

Error ClearPendingRecords(Database& db) {
  // The three tables are emptied in one transaction, so they are cleared together or not at all;
  // the first failed delete ends the loop and hands its error to WriteTx.
  return db.WriteTx(Context::Background(), WritePriority::kBulk, [](Tx& tx) -> Error {
    for (const char* table : {"pending_metadata", "pending_config", "pending_retry"}) {
      if (auto r = tx.Exec(std::string("DELETE FROM ") + table); !r) return r.error();
    }
    return {};
  });
}

}  // namespace kestiva::db
