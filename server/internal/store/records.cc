// Sync records: one row per record identity (the winning write) and a
// per-user sequence that numbers every accepted write, which is the feed's
// cursor.
#include <map>

#include "server/internal/store/content.h"
#include "server/internal/store/internal.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {

namespace {

// A user with no seq row yet reads as 0, so the first write is numbered 1. Other read errors are
// passed on, since treating them as 0 would hand out numbers already used.
Result<int64_t> ReadSeq(db::Tx& tx) {
  db::Row row = tx.QueryRow("SELECT value FROM meta WHERE key = 'seq'");
  if (Is(row.Err(), db::kErrNoRows)) return int64_t{0};
  if (!row.ok()) return Fail(row.Err());
  return ParseSeq(row.Text(0));
}

// Runs in the caller's transaction, so the counter and the rows numbered from it commit or fail
// together.
Error WriteSeq(db::Tx& tx, int64_t seq) {
  auto r = tx.Exec("INSERT INTO meta (key, value) VALUES ('seq', ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                   {std::to_string(seq)});
  return r ? Error() : r.error();
}

// Overwrites whatever row holds the identity without comparing clocks, so callers must settle the
// winner first. A deletion is stored as a row with deleted = 1 and keeps its place in the feed.
// Origin has no column and is not kept.
Error Upsert(db::Tx& tx, const metasync::SyncRecord& r, int64_t seq) {
  auto res = tx.Exec(
      "INSERT INTO sync_records (namespace, logical_key, payload, hlc, deleted, server_seq) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (namespace, logical_key) DO UPDATE SET payload = excluded.payload, hlc = excluded.hlc, "
      "deleted = excluded.deleted, server_seq = excluded.server_seq",
      {r.Namespace, r.LogicalKey, r.Payload, r.HLC, r.Deleted ? 1 : 0, seq});
  return res ? Error() : res.error();
}

}  // namespace

// Judges a push against the stored rows and writes the outcome in one transaction. An early return
// skips Commit, so a batch that fails midway stores nothing and uses up no numbers.
Result<SqliteStore::PutResult> SqliteStore::PutRecordsAccepted(const std::string& user_id,
                                                   const std::vector<metasync::SyncRecord>& records) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  // Runs before the transaction begins, so a batch it refuses, such as one with a clock that does
  // not parse, never reaches the tables.
  auto batch = PreparePush(records, NowMillis());
  if (!batch) return Fail(batch.error());
  return (*h)->With([&](db::Conn& c) -> Result<PutResult> {
    auto tx = db::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    auto seq = ReadSeq(*tx);
    if (!seq) return Fail(seq.error());
    // PlanPush chooses the winners but reads stored clocks through this callback. The reads use
    // the same transaction as the later writes, so the plan is made against the rows it will
    // replace.
    auto plan = PlanPush(*batch, [&](const std::vector<RecordID>& ids) -> Result<std::map<RecordID, StoredClock>> {
      std::map<RecordID, StoredClock> out;
      for (const RecordID& id : ids) {
        // Payloads are fetched just for sender decisions; for other kinds an empty literal fills
        // the third column, so Text(2) works for both queries.
        const bool decision = metasync::IsSenderDecisionKind(id.first);
        db::Row stored = tx->QueryRow(decision ? "SELECT hlc, deleted, payload FROM sync_records WHERE namespace = ? "
                                                 "AND logical_key = ?"
                                               : "SELECT hlc, deleted, '' FROM sync_records WHERE namespace = ? AND "
                                                 "logical_key = ?",
                                      {id.first, id.second});
        // An identity with no row is left out of the map instead of getting an empty clock.
        if (Is(stored.Err(), db::kErrNoRows)) continue;
        if (!stored.ok()) return Fail(stored.Err());
        out[id] = StoredClock{stored.Text(0), stored.Int64(1) != 0, stored.Text(2)};
      }
      return out;
    });
    if (!plan) return Fail(plan.error());
    // Each value is an index into accepted, and the number follows from that index: with seq at 4,
    // the entry at index 2 gets 4 + 1 + 2 = 7. The counter then moves by the full accepted count,
    // whether or not each entry has a row of its own.
    for (size_t at : plan->rows) {
      if (Error e = Upsert(*tx, plan->accepted[at], *seq + 1 + static_cast<int64_t>(at))) return Fail(e);
    }
    *seq += static_cast<int64_t>(plan->accepted.size());
    // These stored rows keep their content but move past the accepted writes, so a device reading
    // on from its old cursor meets them again. With seq at 2, one accepted write takes 3, one
    // reserved row takes 4, and the cursor returned is 4.
    for (const RecordID& id : plan->reserved) {
      auto moved = tx->Exec("UPDATE sync_records SET server_seq = ? WHERE namespace = ? AND logical_key = ?",
                            {++*seq, id.first, id.second});
      if (!moved) return Fail(moved.error());
    }
    if (Error e = WriteSeq(*tx, *seq)) return Fail(e);
    if (Error e = tx->Commit()) return Fail(e);
    PutResult out;
    out.accepted = std::move(plan->accepted);
    out.cursor = std::to_string(*seq);
    return out;
  });
}

// Stores the record just as given: it skips PreparePush and PlanPush, so its clock is neither
// checked nor bounded. A deleted row counts as present too. False means the identity was taken and
// nothing, the sequence included, has changed.
Result<bool> SqliteStore::PutRecordIfAbsent(const std::string& user_id, const metasync::SyncRecord& record) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<bool> {
    auto tx = db::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    db::Row stored = tx->QueryRow("SELECT 1 FROM sync_records WHERE namespace = ? AND logical_key = ?",
                                  {record.Namespace, record.LogicalKey});
    if (stored.ok()) return false;
    if (!Is(stored.Err(), db::kErrNoRows)) return Fail(stored.Err());
    auto seq = ReadSeq(*tx);
    if (!seq) return Fail(seq.error());
    if (Error e = Upsert(*tx, record, *seq + 1)) return Fail(e);
    if (Error e = WriteSeq(*tx, *seq + 1)) return Fail(e);
    if (Error e = tx->Commit()) return Fail(e);
    return true;
  });
}

// An empty optional means no row, which callers can tell from a failed read. A deleted record
// still yields its clock.
Result<std::optional<std::string>> SqliteStore::RecordHLC(const std::string& user_id, const std::string& ns,
                                                    const std::string& key) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::optional<std::string>> {
    db::Row row = c.QueryRow("SELECT hlc FROM sync_records WHERE namespace = ? AND logical_key = ?", {ns, key});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<std::string>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<std::string>(row.Text(0));
  });
}

Result<RecordsPage> SqliteStore::RecordsSincePage(const std::string& user_id, const std::string& since, int64_t limit) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  const int64_t after = ParseSeq(since);
  return (*h)->With([&](db::Conn& c) -> Result<RecordsPage> {
    // A limit of zero or less reads the whole rest of the feed. Otherwise one row beyond the limit
    // is fetched, so that ReadRecordsPage can tell whether more follow: limit 1 with two rows
    // waiting fetches both and returns one.
    const bool paged = limit > 0;
    auto rows = paged ? c.Query(
                            "SELECT namespace, logical_key, payload, hlc, deleted, server_seq FROM sync_records "
                            "WHERE server_seq > ? ORDER BY server_seq LIMIT ?",
                            {after, limit + 1})
                      : c.Query(
                            "SELECT namespace, logical_key, payload, hlc, deleted, server_seq FROM sync_records "
                            "WHERE server_seq > ? ORDER BY server_seq",
                            {after});
    if (!rows) return Fail(rows.error());
    // The starting position goes along so that an empty page can hand the same cursor back;
    // reading after 9 with nothing there returns 9.
    return ReadRecordsPage(*rows, after, limit);
  });
}

// Returns deleted rows as well, in the order of their latest numbering, so a rewritten record
// moves to the end.
Result<std::vector<metasync::SyncRecord>> SqliteStore::RecordsInNamespace(const std::string& user_id, const std::string& ns) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::vector<metasync::SyncRecord>> {
    auto rows = c.Query(
        "SELECT namespace, logical_key, payload, hlc, deleted FROM sync_records WHERE namespace = ? ORDER BY server_seq",
        {ns});
    if (!rows) return Fail(rows.error());
    return ReadRecords(*rows);
  });
}

Result<int64_t> SqliteStore::RecordsHead(const std::string& user_id, const std::string& ns) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<int64_t> {
    // MAX over no rows is NULL, which COALESCE turns into 0. The aggregate yields a row even then,
    // so there is no kErrNoRows case here.
    db::Row row = c.QueryRow("SELECT COALESCE(MAX(server_seq), 0) FROM sync_records WHERE namespace = ?", {ns});
    if (!row.ok()) return Fail(row.Err());
    return row.Int64(0);
  });
}

}  // namespace kestiva::server::store
