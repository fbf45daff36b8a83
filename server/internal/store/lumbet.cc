// The phone companion's exchange tables in the user's content database:
// the sealed snapshot, the command queue, the results and the executor
// lease. The hub stores and forwards ciphertext only.
#include "core/base/text.h"
#include "server/internal/store/internal.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {

const Error ErrLumbetQueueFull = Error::New("lumbet: command queue full");

namespace {

constexpr const char* kLumbetSchema = R"sql(
CREATE TABLE IF NOT EXISTS lumbet_snapshot (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  ciphertext BLOB NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS lumbet_commands (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ciphertext BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS lumbet_results (
  id INTEGER PRIMARY KEY,
  ciphertext BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS lumbet_lease (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  owner_device_id TEXT,
  expires_at INTEGER
);
)sql";


// A queue made before it used AUTOINCREMENT could hand out an id again
// after draining; the rebuilt table continues above every command and
// result id present.
Error EnsureCommandIDs(db::Conn& c) {
  db::Row def = c.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'lumbet_commands'");
  if (!def.ok()) return def.Err();
  if (ToLowerASCII(def.Text(0)).find("autoincrement") != std::string::npos) return {};
  auto tx = db::Tx::Begin(c);
  if (!tx) return tx.error();
  const char* steps[] = {
      "CREATE TABLE lumbet_commands_v2 (id INTEGER PRIMARY KEY AUTOINCREMENT, ciphertext BLOB NOT NULL, "
      "created_at INTEGER NOT NULL)",
      "INSERT INTO lumbet_commands_v2 (id, ciphertext, created_at) SELECT id, ciphertext, created_at FROM "
      "lumbet_commands",
      "DROP TABLE lumbet_commands",
      "ALTER TABLE lumbet_commands_v2 RENAME TO lumbet_commands",
      "DELETE FROM sqlite_sequence WHERE name = 'lumbet_commands'",
      "INSERT INTO sqlite_sequence (name, seq) VALUES ('lumbet_commands', MAX((SELECT COALESCE(MAX(id), 0) FROM "
      "lumbet_commands), (SELECT COALESCE(MAX(id), 0) FROM lumbet_results)))",
  };
  for (const char* s : steps) {
    if (auto r = tx->Exec(s); !r) return r.error();
  }
  return tx->Commit();
}

}  // namespace

Result<std::shared_ptr<DB>> SqliteStore::ensureLumbet(const std::string& user_id) {
  auto h = Content(user_id);
  if (!h) return h;
  if (Error e = (*h)->With([](db::Conn& c) { return c.ExecScript(kLumbetSchema); })) return Fail(e);
  {
    std::lock_guard lock(lumbet_mu_);
    if (lumbet_ids_ok_.count(user_id)) return h;
  }
  if (Error e = (*h)->With([](db::Conn& c) { return EnsureCommandIDs(c); })) return Fail(e);
  std::lock_guard lock(lumbet_mu_);
  lumbet_ids_ok_.insert(user_id);
  return h;
}

Error SqliteStore::PutLumbetSnapshot(const std::string& user_id, std::string_view ciphertext, int64_t updated_at) {
  auto h = ensureLumbet(user_id);
  if (!h) return h.error();
  return (*h)->With([&](db::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO lumbet_snapshot (id, ciphertext, updated_at) VALUES (1, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "ciphertext = excluded.ciphertext, updated_at = excluded.updated_at",
        {ToBlob(ciphertext), updated_at});
    return r ? Error() : r.error();
  });
}

Result<std::optional<int64_t>> SqliteStore::GetLumbetSnapshotUpdatedAt(const std::string& user_id) {
  auto h = ensureLumbet(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::optional<int64_t>> {
    db::Row row = c.QueryRow("SELECT updated_at FROM lumbet_snapshot WHERE id = 1");
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<int64_t>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<int64_t>(row.Int64(0));
  });
}

Result<std::optional<LumbetSnapshot>> SqliteStore::GetLumbetSnapshot(const std::string& user_id) {
  auto h = ensureLumbet(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::optional<LumbetSnapshot>> {
    db::Row row = c.QueryRow("SELECT ciphertext, updated_at FROM lumbet_snapshot WHERE id = 1");
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<LumbetSnapshot>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<LumbetSnapshot>(LumbetSnapshot{FromBlob(row.BlobAt(0)), row.Int64(1)});
  });
}

Result<int64_t> SqliteStore::EnqueueLumbetCommand(const std::string& user_id, std::string_view ciphertext) {
  auto h = ensureLumbet(user_id);
  if (!h) return Fail(h.error());
  const int64_t now = NowMillis();
  return (*h)->With([&](db::Conn& c) -> Result<int64_t> {
    // A phone that queues faster than anything drains must not grow the
    // user's database without end.
    db::Row n = c.QueryRow("SELECT COUNT(*) FROM lumbet_commands");
    if (!n.ok()) return Fail(n.Err());
    if (n.Int64(0) >= kLumbetQueueCap) return Fail(ErrLumbetQueueFull);
    auto r = c.Exec("INSERT INTO lumbet_commands (ciphertext, created_at) VALUES (?, ?)", {ToBlob(ciphertext), now});
    if (!r) return Fail(r.error());
    return r->last_insert_id;
  });
}

Result<std::vector<LumbetCommand>> SqliteStore::DrainLumbetCommands(const std::string& user_id, int n) {
  if (n < 1 || n > 500) n = 100;
  auto h = ensureLumbet(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::vector<LumbetCommand>> {
    auto tx = db::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    std::vector<LumbetCommand> out;
    {
      auto rows = tx->Query("SELECT id, ciphertext FROM lumbet_commands ORDER BY id LIMIT ?", {n});
      if (!rows) return Fail(rows.error());
      while (rows->Next()) out.push_back(LumbetCommand{rows->Int64(0), FromBlob(rows->BlobAt(1))});
      if (Error e = rows->Err()) return Fail(e);
    }
    for (const LumbetCommand& cmd : out) {
      if (auto r = tx->Exec("DELETE FROM lumbet_commands WHERE id = ?", {cmd.ID}); !r) return Fail(r.error());
    }
    if (Error e = tx->Commit()) return Fail(e);
    return out;
  });
}

Error SqliteStore::PutLumbetResult(const std::string& user_id, int64_t id, std::string_view ciphertext, int64_t created_at) {
  auto h = ensureLumbet(user_id);
  if (!h) return h.error();
  return (*h)->With([&](db::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO lumbet_results (id, ciphertext, created_at) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "ciphertext = excluded.ciphertext, created_at = excluded.created_at",
        {id, ToBlob(ciphertext), created_at});
    if (!r) return r.error();
    // Results the phone never came back for.
    Ignore(c.Exec("DELETE FROM lumbet_results WHERE created_at < ?", {created_at - kLumbetResultKeepMs}));
    return {};
  });
}

Result<std::optional<std::string>> SqliteStore::GetLumbetResult(const std::string& user_id, int64_t id) {
  auto h = ensureLumbet(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::optional<std::string>> {
    auto tx = db::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    db::Row row = tx->QueryRow("SELECT ciphertext FROM lumbet_results WHERE id = ?", {id});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<std::string>();
    if (!row.ok()) return Fail(row.Err());
    if (auto r = tx->Exec("DELETE FROM lumbet_results WHERE id = ?", {id}); !r) return Fail(r.error());
    if (Error e = tx->Commit()) return Fail(e);
    return std::optional<std::string>(FromBlob(row.BlobAt(0)));
  });
}

Result<LumbetLease> SqliteStore::ClaimLumbetLease(const std::string& user_id, const std::string& device_id, int64_t ttl_ms,
                                            bool force) {
  auto h = ensureLumbet(user_id);
  if (!h) return Fail(h.error());
  const int64_t now = NowMillis();
  return (*h)->With([&](db::Conn& c) -> Result<LumbetLease> {
    auto tx = db::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    db::Row row = tx->QueryRow("SELECT owner_device_id, expires_at FROM lumbet_lease WHERE id = 1");
    if (!row.ok() && !Is(row.Err(), db::kErrNoRows)) return Fail(row.Err());
    const bool none = !row.ok();
    const std::string owner = none || row.IsNull(0) ? "" : row.Text(0);
    const int64_t expires = none || row.IsNull(1) ? 0 : row.Int64(1);
    if (!(force || none || expires <= now || owner == device_id)) return LumbetLease{false, owner, expires};
    auto w = tx->Exec(
        "INSERT INTO lumbet_lease (id, owner_device_id, expires_at) VALUES (1, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "owner_device_id = excluded.owner_device_id, expires_at = excluded.expires_at",
        {device_id, now + ttl_ms});
    if (!w) return Fail(w.error());
    if (Error e = tx->Commit()) return Fail(e);
    return LumbetLease{true, device_id, now + ttl_ms};
  });
}

Result<std::optional<LumbetLease>> SqliteStore::GetLumbetLease(const std::string& user_id) {
  auto h = ensureLumbet(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::optional<LumbetLease>> {
    db::Row row = c.QueryRow("SELECT owner_device_id, expires_at FROM lumbet_lease WHERE id = 1");
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<LumbetLease>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<LumbetLease>(
        LumbetLease{true, row.IsNull(0) ? "" : row.Text(0), row.IsNull(1) ? 0 : row.Int64(1)});
  });
}

}  // namespace kestiva::server::store
