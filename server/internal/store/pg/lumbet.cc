// The phone companion's exchange tables: the sealed snapshot, the command
// queue, the results and the executor lease, one set of rows per user. The
// hub stores and forwards ciphertext only.
#include <algorithm>

#include "server/internal/store/pg/internal.h"
#include "server/internal/store/pg/pg_store.h"

namespace kestiva::server::store {

namespace pg = db::pg;

// One row per user, so each snapshot replaces the last. The stored updated_at is not compared: the
// latest call wins whatever time it carries.
Error PgStore::PutLumbetSnapshot(const std::string& user_id, std::string_view ciphertext, int64_t updated_at) {
  if (Error e = CheckUserID(user_id)) return e;
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO lumbet_snapshot (user_id, ciphertext, updated_at) VALUES (?, ?, ?) ON CONFLICT (user_id) DO "
        "UPDATE SET ciphertext = excluded.ciphertext, updated_at = excluded.updated_at",
        {user_id, ToBlob(ciphertext), updated_at});
    return r ? Error() : r.error();
  });
}

// Reads the time alone, so that asking whether the snapshot changed does not load the ciphertext.
Result<std::optional<int64_t>> PgStore::GetLumbetSnapshotUpdatedAt(const std::string& user_id) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::optional<int64_t>> {
    db::Row row = c.QueryRow("SELECT updated_at FROM lumbet_snapshot WHERE user_id = ?", {user_id});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<int64_t>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<int64_t>(row.Int64(0));
  });
}

Result<std::optional<LumbetSnapshot>> PgStore::GetLumbetSnapshot(const std::string& user_id) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::optional<LumbetSnapshot>> {
    db::Row row = c.QueryRow("SELECT ciphertext, updated_at FROM lumbet_snapshot WHERE user_id = ?", {user_id});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<LumbetSnapshot>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<LumbetSnapshot>(LumbetSnapshot{FromBlob(row.BlobAt(0)), row.Int64(1)});
  });
}

// Counts, numbers and inserts in one transaction and returns the new id only once it is committed.
// A full queue or a failed statement leaves before the commit, so the counter does not move. With
// lumbet_seq at 7, the command gets id 8 and the counter becomes 8.
Result<int64_t> PgStore::EnqueueLumbetCommand(const std::string& user_id, std::string_view ciphertext) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  const int64_t now = NowMillis();
  return pool_.With([&](pg::Conn& c) -> Result<int64_t> {
    auto tx = pg::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    // Under the user's counter lock: the cap holds across processes and an
    // id is never handed out twice, also after the queue drained.
    auto locked = LockUserSeq(*tx, user_id);
    if (!locked) return Fail(locked.error());
    db::Row n = tx->QueryRow("SELECT COUNT(*) FROM lumbet_commands WHERE user_id = ?", {user_id});
    if (!n.ok()) return Fail(n.Err());
    // Draining does not take the counter lock, so the queue can shrink after this count but not
    // grow past the cap: other enqueues of the user wait for the lock.
    if (n.Int64(0) >= kLumbetQueueCap) return Fail(ErrLumbetQueueFull);
    const int64_t id = locked->lumbet_seq + 1;
    if (auto r = tx->Exec("UPDATE user_seq SET lumbet_seq = ? WHERE user_id = ?", {id, user_id}); !r) {
      return Fail(r.error());
    }
    auto r = tx->Exec("INSERT INTO lumbet_commands (user_id, id, ciphertext, created_at) VALUES (?, ?, ?, ?)",
                      {user_id, id, ToBlob(ciphertext), now});
    if (!r) return Fail(r.error());
    if (Error e = tx->Commit()) return Fail(e);
    return id;
  });
}

// Takes up to n of the user's oldest commands off the queue. They are deleted as they are
// returned, so a caller that loses them cannot fetch them again.
Result<std::vector<LumbetCommand>> PgStore::DrainLumbetCommands(const std::string& user_id, int n) {
  // An n out of range becomes 100 rather than the nearest bound: 0 and 501 both give 100, while
  // 500 is kept.
  if (n < 1 || n > 500) n = 100;
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::vector<LumbetCommand>> {
    // One statement takes the rows it returns: a second drain running at
    // the same time skips them.
    auto rows = c.Query(
        "DELETE FROM lumbet_commands WHERE user_id = ? AND id IN (SELECT id FROM lumbet_commands WHERE user_id = ? "
        "ORDER BY id LIMIT ? FOR UPDATE SKIP LOCKED) RETURNING id, ciphertext",
        {user_id, user_id, n});
    if (!rows) return Fail(rows.error());
    std::vector<LumbetCommand> out;
    while (rows->Next()) out.push_back(LumbetCommand{rows->Int64(0), FromBlob(rows->BlobAt(1))});
    // RETURNING promises no order, whatever the subquery's ORDER BY says, so the commands are put
    // back in id order here.
    std::sort(out.begin(), out.end(), [](const LumbetCommand& a, const LumbetCommand& b) { return a.ID < b.ID; });
    return out;
  });
}

// Stores the result under the id the caller gives, and a second result for that id replaces the
// first. Old results are then pruned by age measured from `created_at`, not from the store's
// clock.
Error PgStore::PutLumbetResult(const std::string& user_id, int64_t id, std::string_view ciphertext,
                               int64_t created_at) {
  if (Error e = CheckUserID(user_id)) return e;
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO lumbet_results (user_id, id, ciphertext, created_at) VALUES (?, ?, ?, ?) ON CONFLICT (user_id, "
        "id) DO UPDATE SET ciphertext = excluded.ciphertext, created_at = excluded.created_at",
        {user_id, id, ToBlob(ciphertext), created_at});
    if (!r) return r.error();
    // Results the phone never came back for.
    Ignore(c.Exec("DELETE FROM lumbet_results WHERE user_id = ? AND created_at < ?",
                  {user_id, created_at - kLumbetResultKeepMs}));
    return {};
  });
}

// A result can be fetched once: the DELETE hands back the row it removes, so of two readers at
// once one gets it and the other finds nothing.
Result<std::optional<std::string>> PgStore::GetLumbetResult(const std::string& user_id, int64_t id) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::optional<std::string>> {
    db::Row row = c.QueryRow("DELETE FROM lumbet_results WHERE user_id = ? AND id = ? RETURNING ciphertext",
                             {user_id, id});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<std::string>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<std::string>(FromBlob(row.BlobAt(0)));
  });
}

// Grants or renews the executor lease, or tells who holds it. A claim succeeds when forced, when
// there is no lease, when it has run out, or when the device already owns it. Claimed at 1000 with
// a ttl of 500, it runs to 1500: another device is refused at 1200 and granted at 1500, while the
// owner claiming again at 1200 extends it to 1700.
Result<LumbetLease> PgStore::ClaimLumbetLease(const std::string& user_id, const std::string& device_id,
                                              int64_t ttl_ms, bool force) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  const int64_t now = NowMillis();
  return pool_.With([&](pg::Conn& c) -> Result<LumbetLease> {
    auto tx = pg::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    // FOR UPDATE holds an existing row until the transaction ends, so the decision below stays
    // true up to the write. With no row there is nothing to lock, and the upsert's WHERE has to
    // decide instead.
    db::Row row = tx->QueryRow("SELECT owner_device_id, expires_at FROM lumbet_lease WHERE user_id = ? FOR UPDATE",
                               {user_id});
    if (!row.ok() && !Is(row.Err(), db::kErrNoRows)) return Fail(row.Err());
    const bool none = !row.ok();
    const std::string owner = none || row.IsNull(0) ? "" : row.Text(0);
    // A NULL expiry reads as 0 and so counts as run out.
    const int64_t expires = none || row.IsNull(1) ? 0 : row.Int64(1);
    if (!(force || none || expires <= now || owner == device_id)) return LumbetLease{false, owner, expires};
    // Two first claims at once: the insert of the second waits for the
    // first and then takes the row over only when the first's lease is
    // its own or has run out.
    auto w = tx->Exec(
        "INSERT INTO lumbet_lease (user_id, owner_device_id, expires_at) VALUES (?, ?, ?) ON CONFLICT (user_id) DO "
        "UPDATE SET owner_device_id = excluded.owner_device_id, expires_at = excluded.expires_at "
        "WHERE ? OR lumbet_lease.expires_at IS NULL OR lumbet_lease.expires_at <= ? OR "
        "lumbet_lease.owner_device_id = excluded.owner_device_id OR ?",
        {user_id, device_id, now + ttl_ms, force, now, !none});
    if (!w) return Fail(w.error());
    // No row changed means another device's first claim got in between and is still running, so
    // its owner and expiry are read afresh; the values read earlier were empty.
    if (w->rows_affected == 0) {
      db::Row held = tx->QueryRow("SELECT owner_device_id, expires_at FROM lumbet_lease WHERE user_id = ?", {user_id});
      if (!held.ok()) return Fail(held.Err());
      return LumbetLease{false, held.IsNull(0) ? "" : held.Text(0), held.IsNull(1) ? 0 : held.Int64(1)};
    }
    if (Error e = tx->Commit()) return Fail(e);
    return LumbetLease{true, device_id, now + ttl_ms};
  });
}

// Returns the lease as stored, also when its expiry has passed; the time is not checked here. No
// row gives an empty optional.
Result<std::optional<LumbetLease>> PgStore::GetLumbetLease(const std::string& user_id) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::optional<LumbetLease>> {
    db::Row row = c.QueryRow("SELECT owner_device_id, expires_at FROM lumbet_lease WHERE user_id = ?", {user_id});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<LumbetLease>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<LumbetLease>(
        LumbetLease{true, row.IsNull(0) ? "" : row.Text(0), row.IsNull(1) ? 0 : row.Int64(1)});
  });
}

}  // namespace kestiva::server::store
