// Sync records: one row per record identity (the winning write) and a
// per-user sequence that numbers every accepted write, which is the feed's
// cursor.
#include <map>
#include <set>

#include "server/internal/store/content.h"
#include "server/internal/store/pg/internal.h"
#include "server/internal/store/pg/pg_store.h"

namespace kestiva::server::store {

namespace pg = db::pg;

namespace {

Error WriteSeq(pg::Tx& tx, const std::string& user_id, int64_t seq) {
  auto r = tx.Exec("UPDATE user_seq SET seq = ? WHERE user_id = ?", {seq, user_id});
  return r ? Error() : r.error();
}

Error Upsert(pg::Tx& tx, const std::string& user_id, const metasync::SyncRecord& r, int64_t seq) {
  auto res = tx.Exec(
      "INSERT INTO sync_records (user_id, namespace, logical_key, payload, hlc, deleted, server_seq) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (user_id, namespace, logical_key) DO UPDATE SET payload = excluded.payload, hlc = excluded.hlc, "
      "deleted = excluded.deleted, server_seq = excluded.server_seq",
      {user_id, r.Namespace, r.LogicalKey, r.Payload, r.HLC, r.Deleted ? 1 : 0, seq});
  return res ? Error() : res.error();
}

}  // namespace

Result<PgStore::PutResult> PgStore::PutRecordsAccepted(const std::string& user_id,
                                                   const std::vector<metasync::SyncRecord>& records) {
  return putRecords(user_id, records, false);
}

Result<PgStore::PutResult> PgStore::PushRecords(const std::string& user_id,
                                            const std::vector<metasync::SyncRecord>& records) {
  return putRecords(user_id, records, !records.empty());
}

Result<PgStore::PutResult> PgStore::putRecords(const std::string& user_id,
                                           const std::vector<metasync::SyncRecord>& records, bool publish) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  auto batch = PreparePush(records, NowMillis());
  if (!batch) return Fail(batch.error());
  // The batch's distinct records, for the read of their stored clocks.
  std::vector<std::string> namespaces, keys;
  for (auto& [ns, key] : DistinctRecordIDs(*batch)) {
    namespaces.push_back(std::move(ns));
    keys.push_back(std::move(key));
  }
  return pool_.With([&](pg::Conn& c) -> Result<PutResult> {
    // Two round trips: the lock and the stored clocks, then the writes
    // with the commit. The user's counter row stays locked until commit:
    // pushes of one user from any process run one after another, so
    // sequence order is commit order, and the clocks read after the lock
    // stay the stored ones until then.
    auto begun = pg::Tx::BeginWith(c, {{kLockUserSeqSQL, {user_id}},
                                       {kStoredClocksSQL, {pg::TextArray(namespaces), pg::TextArray(keys), user_id}}});
    if (!begun) return Fail(begun.error());
    auto& [tx, answers] = *begun;
    auto locked = ReadUserSeq(answers[0]);
    if (!locked) return Fail(locked.error());
    std::set<RecordID> present;
    auto plan = PlanPush(*batch, [&](const std::vector<RecordID>&) -> Result<std::map<RecordID, StoredClock>> {
      std::map<RecordID, StoredClock> out;
      pg::Rows& stored = answers[1];
      while (stored.Next()) {
        RecordID id{stored.Text(0), stored.Text(1)};
        present.insert(id);
        out[std::move(id)] = StoredClock{stored.Text(2), stored.Int64(3) != 0, stored.Text(4)};
      }
      return out;
    });
    if (!plan) return Fail(plan.error());
    const int64_t seq =
        locked->seq + static_cast<int64_t>(plan->accepted.size()) + static_cast<int64_t>(plan->reserved.size());
    // New records and replaced ones apart: under the lock, what the read
    // did not find is not there, so the new ones go in without the
    // conflict check and its extra log record per row.
    struct Columns {
      std::vector<std::string> ns, ks, payloads, hlcs;
      std::vector<int64_t> deleted, seqs;
    } fresh, replaced;
    for (size_t at : plan->rows) {
      const metasync::SyncRecord& r = plan->accepted[at];
      Columns& to = present.contains({r.Namespace, r.LogicalKey}) ? replaced : fresh;
      to.ns.push_back(r.Namespace);
      to.ks.push_back(r.LogicalKey);
      to.payloads.push_back(r.Payload);
      to.hlcs.push_back(r.HLC);
      to.deleted.push_back(r.Deleted ? 1 : 0);
      to.seqs.push_back(locked->seq + 1 + static_cast<int64_t>(at));
    }
    std::vector<pg::Conn::Step> writes;
    if (!plan->rows.empty()) {
      // Every winner and the counter in one statement.
      db::Args args;
      for (const Columns* c : {&fresh, &replaced}) {
        args.push_back(user_id);
        for (const auto* texts : {&c->ns, &c->ks, &c->payloads, &c->hlcs}) args.push_back(pg::TextArray(*texts));
        args.push_back(pg::IntArray(c->deleted));
        args.push_back(pg::IntArray(c->seqs));
      }
      args.push_back(seq);
      args.push_back(user_id);
      writes.push_back(
          {"WITH fresh AS (INSERT INTO sync_records (user_id, namespace, logical_key, payload, hlc, deleted, "
           "server_seq) SELECT ?::text, * FROM unnest(?::text[], ?::text[], ?::text[], ?::text[], ?::bigint[], "
           "?::bigint[])), "
           "replaced AS (INSERT INTO sync_records (user_id, namespace, logical_key, payload, hlc, deleted, server_seq) "
           "SELECT ?::text, * FROM unnest(?::text[], ?::text[], ?::text[], ?::text[], ?::bigint[], ?::bigint[]) "
           "ON CONFLICT (user_id, namespace, logical_key) DO UPDATE SET payload = excluded.payload, hlc = "
           "excluded.hlc, deleted = excluded.deleted, server_seq = excluded.server_seq) "
           "UPDATE user_seq SET seq = ? WHERE user_id = ?",
           std::move(args)});
    }
    if (!plan->reserved.empty()) {
      // The stored rows that beat a write of the batch, numbered again
      // after the accepted ones.
      std::vector<std::string> ns, ks;
      std::vector<int64_t> seqs;
      int64_t next = locked->seq + static_cast<int64_t>(plan->accepted.size());
      for (const RecordID& id : plan->reserved) {
        ns.push_back(id.first);
        ks.push_back(id.second);
        seqs.push_back(++next);
      }
      writes.push_back({"WITH moved AS (UPDATE sync_records AS r SET server_seq = v.seq FROM unnest(?::text[], "
                        "?::text[], ?::bigint[]) AS v(ns, k, seq) WHERE r.user_id = ? AND r.namespace = v.ns AND "
                        "r.logical_key = v.k) "
                        "UPDATE user_seq SET seq = ? WHERE user_id = ?",
                        {pg::TextArray(ns), pg::TextArray(ks), pg::IntArray(seqs), user_id, seq, user_id}});
    }
    // The news of the push to every process, behind the commit in the same
    // round trip. In a transaction of its own: a notifying transaction
    // holds the server's one notification lock through its commit, and the
    // push's commit waits for the disk, which would line every user's
    // pushes up behind one another. A notification is not kept across a
    // crash anyway, so its commit need not wait.
    std::vector<pg::Conn::Step> news;
    if (publish) {
      news = {{"BEGIN", {}},
              {"SET LOCAL synchronous_commit = off", {}},
              {"SELECT pg_notify(?, ?)", {kNotifyChannel, user_id}},
              {"COMMIT", {}}};
    }
    auto wrote = tx.CommitWith(writes, news);
    if (!wrote) return Fail(wrote.error());
    PutResult out;
    out.accepted = std::move(plan->accepted);
    out.cursor = std::to_string(seq);
    // The caller publishes when this did not.
    out.published = publish && !wrote->after;
    return out;
  });
}

Result<bool> PgStore::PutRecordIfAbsent(const std::string& user_id, const metasync::SyncRecord& record) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<bool> {
    auto tx = pg::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    auto locked = LockUserSeq(*tx, user_id);
    if (!locked) return Fail(locked.error());
    db::Row stored = tx->QueryRow("SELECT 1 FROM sync_records WHERE user_id = ? AND namespace = ? AND logical_key = ?",
                                  {user_id, record.Namespace, record.LogicalKey});
    if (stored.ok()) return false;
    if (!Is(stored.Err(), db::kErrNoRows)) return Fail(stored.Err());
    if (Error e = Upsert(*tx, user_id, record, locked->seq + 1)) return Fail(e);
    if (Error e = WriteSeq(*tx, user_id, locked->seq + 1)) return Fail(e);
    if (Error e = tx->Commit()) return Fail(e);
    return true;
  });
}

Result<std::optional<std::string>> PgStore::RecordHLC(const std::string& user_id, const std::string& ns,
                                                    const std::string& key) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::optional<std::string>> {
    db::Row row = c.QueryRow("SELECT hlc FROM sync_records WHERE user_id = ? AND namespace = ? AND logical_key = ?",
                             {user_id, ns, key});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<std::string>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<std::string>(row.Text(0));
  });
}

Result<RecordsPage> PgStore::RecordsSincePage(const std::string& user_id, const std::string& since, int64_t limit) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  const int64_t after = ParseSeq(since);
  return pool_.With([&](pg::Conn& c) -> Result<RecordsPage> {
    const bool paged = limit > 0;
    auto rows = paged ? c.Query(
                            "SELECT namespace, logical_key, payload, hlc, deleted, server_seq FROM sync_records "
                            "WHERE user_id = ? AND server_seq > ? ORDER BY server_seq LIMIT ?",
                            {user_id, after, limit + 1})
                      : c.Query(
                            "SELECT namespace, logical_key, payload, hlc, deleted, server_seq FROM sync_records "
                            "WHERE user_id = ? AND server_seq > ? ORDER BY server_seq",
                            {user_id, after});
    if (!rows) return Fail(rows.error());
    return ReadRecordsPage(*rows, after, limit);
  });
}

Result<std::vector<metasync::SyncRecord>> PgStore::RecordsInNamespace(const std::string& user_id, const std::string& ns) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::vector<metasync::SyncRecord>> {
    auto rows = c.Query(
        "SELECT namespace, logical_key, payload, hlc, deleted FROM sync_records WHERE user_id = ? AND namespace = ? "
        "ORDER BY server_seq",
        {user_id, ns});
    if (!rows) return Fail(rows.error());
    return ReadRecords(*rows);
  });
}

Result<int64_t> PgStore::RecordsHead(const std::string& user_id, const std::string& ns) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<int64_t> {
    db::Row row = c.QueryRow("SELECT COALESCE(MAX(server_seq), 0) FROM sync_records WHERE user_id = ? AND namespace = ?",
                             {user_id, ns});
    if (!row.ok()) return Fail(row.Err());
    return row.Int64(0);
  });
}

}  // namespace kestiva::server::store
