// The relay's lasting state. Addresses are never stored: the directory and
// the join slots hold HMAC tags of the lower-cased address under the
// relay's secret, and tokens only as their SHA-256.
#include <sqlite3.h>
#include <sys/stat.h>

#include "core/base/text.h"
#include "server/internal/relay/internal.h"

namespace kestiva::server::relay {

namespace {

// Keeps the relay's hubs, their address tags and the traffic of join requests in one SQLite
// database behind a single connection. Open creates the tables and hands over the connection, and
// the methods that use it lock mu_ first. A join request is a slot from PutSlot, the hubs noted by
// AddTarget, a body parked by Queue until Unqueue or Release removes it, and the answers from
// AddAnswer. Lookups of slots, queued bodies and directory tags compare stored times with the
// clock, so expired rows are hidden at once and Sweep can delete them later.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS hubs (
  id TEXT PRIMARY KEY,
  token_sha256 TEXT NOT NULL,
  env TEXT NOT NULL DEFAULT 'prod',
  label TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS hubs_unconnected ON hubs (created_ms) WHERE last_seen_ms = 0;
CREATE TABLE IF NOT EXISTS revoked (id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS directory (
  tag TEXT NOT NULL,
  hub_id TEXT NOT NULL,
  seen_ms INTEGER NOT NULL,
  PRIMARY KEY (tag, hub_id)
);
CREATE INDEX IF NOT EXISTS directory_hub ON directory (hub_id);
CREATE TABLE IF NOT EXISTS join_slots (
  rid TEXT PRIMARY KEY,
  tag TEXT NOT NULL,
  cancel_hash TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS join_slots_tag ON join_slots (tag, created_ms);
CREATE TABLE IF NOT EXISTS join_targets (
  rid TEXT NOT NULL,
  hub_id TEXT NOT NULL,
  released INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (rid, hub_id)
);
CREATE TABLE IF NOT EXISTS join_answers (
  rid TEXT NOT NULL,
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  blob TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS join_answers_rid ON join_answers (rid);
CREATE TABLE IF NOT EXISTS join_queue (
  hub_id TEXT NOT NULL,
  rid TEXT NOT NULL,
  body TEXT NOT NULL,
  queued_ms INTEGER NOT NULL,
  PRIMARY KEY (hub_id, rid)
);
)sql";

// Reduces a statement's result to its Error, which is empty on success. The count of changed rows
// is lost here, so DropAddresses calls the connection directly.
Error Exec(db::Conn& c, std::string_view sql, const db::Args& args) {
  auto r = c.Exec(sql, args);
  return r ? Error() : r.error();
}

// Reads columns by position, so the order here, in JoinSlot and in kSlotColumns must change
// together. Tag comes before rid, unlike in the table and in PutSlot's INSERT.
JoinSlot SlotOf(const db::Row& row) {
  return JoinSlot{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Int64(4), row.Int64(5)};
}

constexpr const char* kSlotColumns = "SELECT tag, rid, cancel_hash, state, created_ms, expires_ms FROM join_slots ";

}  // namespace

// The directory is created with access for its owner alone. The result of mkdir is not checked
// because the directory usually exists already; if it could not be made, opening the database
// below reports the failure.
Result<std::unique_ptr<Store>> Store::Open(const std::string& data_dir, Clock& clock) {
  if (data_dir.empty()) return Fail(Error::New("relay: data directory is empty"));
  ::mkdir(data_dir.c_str(), 0700);
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // once. That is what mu_ ensures in the methods below.
  auto conn = db::Conn::Open("file:" + data_dir + "/relay.db",
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return Fail(Wrap("relay: open store", conn.error()));
  // A statement that meets another connection's lock waits up to 5000 ms before it fails. With
  // WAL, synchronous NORMAL can lose the last commits on a power cut but does not corrupt the
  // file.
  if (Error e = (*conn)->ExecScript("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;")) {
    return Fail(e);
  }
  // Runs at each start and leaves existing tables alone. A column added to the schema text
  // therefore does not reach a database file that already has the table.
  if (Error e = (*conn)->ExecScript(kSchema)) return Fail(Wrap("relay: schema", e));
  return std::unique_ptr<Store>(new Store(std::move(*conn), clock));
}

// Takes no lock, since callers run it with mu_ held. Times in the tables are milliseconds from
// this clock.
int64_t Store::Now() const { return UnixMillis(clock_.Now()); }

// A plain INSERT, so an id that is already registered fails on the primary key and its token hash
// stays as it was.
Error Store::AddHub(const std::string& id, const std::string& token_sha256, const std::string& env) {
  std::lock_guard lock(mu_);
  return Exec(*conn_, "INSERT INTO hubs (id, token_sha256, env, created_ms) VALUES (?, ?, ?, ?)",
              {id, token_sha256, env, Now()});
}

// Restores a lost registration. False means the claim is refused, by revocation or by a different
// token hash, while an error means the insert failed.
Result<bool> Store::ReclaimHub(const std::string& id, const std::string& token_sha256) {
  std::lock_guard lock(mu_);
  // Revocation is checked before anything else, because DeleteHub removes the hubs row and a
  // revoked id would otherwise look merely lost and be inserted again.
  if (conn_->QueryRow("SELECT 1 FROM revoked WHERE id = ?", {id}).ok()) return false;
  auto row = conn_->QueryRow("SELECT token_sha256 FROM hubs WHERE id = ?", {id});
  if (row.ok()) return row.Text(0) == token_sha256;
  // The new row takes the default env 'prod' and last_seen_ms 0, so the time allowed for a first
  // connection starts over.
  if (Error e = Exec(*conn_, "INSERT INTO hubs (id, token_sha256, created_ms) VALUES (?, ?, ?)", {id, token_sha256, Now()})) {
    return Fail(e);
  }
  return true;
}

std::optional<HubAuth> Store::Hub(const std::string& id) {
  std::lock_guard lock(mu_);
  auto row = conn_->QueryRow("SELECT token_sha256, label FROM hubs WHERE id = ?", {id});
  if (!row.ok()) return std::nullopt;
  return HubAuth{row.Text(0), row.Text(1)};
}

// COUNT yields a row even for an empty table, so the fallback 0 stands for a failed query. Callers
// can't tell the two apart.
int64_t Store::HubCount() {
  std::lock_guard lock(mu_);
  auto row = conn_->QueryRow("SELECT COUNT(*) FROM hubs");
  return row.ok() ? row.Int64(0) : 0;
}

// The first touch moves last_seen_ms away from 0, which takes the hub out of Sweep's rule for
// unconnected hubs for good.
Error Store::TouchHub(const std::string& id) {
  std::lock_guard lock(mu_);
  return Exec(*conn_, "UPDATE hubs SET last_seen_ms = ? WHERE id = ?", {Now(), id});
}

Error Store::SetLabel(const std::string& id, const std::string& label) {
  std::lock_guard lock(mu_);
  // A report is not a connection: a hub that never opened its tunnel stays
  // never seen, so that its registration expires.
  return Exec(*conn_,
              "UPDATE hubs SET label = ?, last_seen_ms = CASE WHEN last_seen_ms = 0 THEN 0 ELSE ? END WHERE id = ?",
              {label, Now(), id});
}

// Removes the hub with its directory and queue rows in one transaction, so a failure can't leave
// tags or queued bodies behind for a hub that is gone. Commit is reached only when each statement
// worked.
Error Store::DeleteHub(const std::string& id, bool revoke) {
  std::lock_guard lock(mu_);
  auto tx = db::Tx::Begin(*conn_);
  if (!tx) return tx.error();
  for (const char* sql : {"DELETE FROM hubs WHERE id = ?", "DELETE FROM directory WHERE hub_id = ?",
                          "DELETE FROM join_queue WHERE hub_id = ?"}) {
    auto r = tx->Exec(sql, {id});
    if (!r) return r.error();
  }
  if (revoke) {
    // Revoking an id twice keeps the first row and its time. The entry is what makes ReclaimHub
    // refuse this id later.
    auto r = tx->Exec("INSERT INTO revoked (id, at_ms) VALUES (?, ?) ON CONFLICT (id) DO NOTHING", {id, Now()});
    if (!r) return r.error();
  }
  return tx->Commit();
}

Result<std::vector<HubRow>> Store::Hubs() {
  std::lock_guard lock(mu_);
  auto rows = conn_->Query(
      "SELECT h.id, h.label, h.created_ms, h.last_seen_ms, (SELECT COUNT(*) FROM directory d WHERE d.hub_id = h.id) "
      "FROM hubs h ORDER BY h.created_ms, h.id");
  if (!rows) return Fail(rows.error());
  std::vector<HubRow> out;
  while (rows->Next()) out.push_back(HubRow{rows->Text(0), rows->Text(1), rows->Int64(2), rows->Int64(3), rows->Int64(4)});
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// Replaces the hub's whole set of tags, so an empty list clears it. Delete and inserts share a
// transaction, and a failed insert does not cost the hub its former tags.
Error Store::SetAddresses(const std::string& hub_id, const std::vector<std::string>& tags) {
  std::lock_guard lock(mu_);
  auto tx = db::Tx::Begin(*conn_);
  if (!tx) return tx.error();
  auto r = tx->Exec("DELETE FROM directory WHERE hub_id = ?", {hub_id});
  if (!r) return r.error();
  const int64_t now = Now();
  for (const auto& tag : tags) {
    // A tag listed twice would break the (tag, hub_id) key; the conflict clause turns the second
    // insert into a harmless update.
    auto ins = tx->Exec(
        "INSERT INTO directory (tag, hub_id, seen_ms) VALUES (?, ?, ?) ON CONFLICT (tag, hub_id) DO UPDATE SET seen_ms = excluded.seen_ms",
        {tag, hub_id, now});
    if (!ins) return ins.error();
  }
  return tx->Commit();
}

// Clears the directory only: the hub stays registered and keeps its queue. Returns how many tags
// were removed, 0 if it had none.
Result<int64_t> Store::DropAddresses(const std::string& hub_id) {
  std::lock_guard lock(mu_);
  auto r = conn_->Exec("DELETE FROM directory WHERE hub_id = ?", {hub_id});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// Finds the hubs that claimed a tag within kDirectoryLife. With joins false the third condition
// reads 0 = 0 and any env passes; with joins true it reads 1 = 0, so hubs whose env is 'push' drop
// out.
Result<std::vector<std::string>> Store::HubsFor(const std::string& tag, bool joins) {
  std::lock_guard lock(mu_);
  auto rows = conn_->Query(
      "SELECT d.hub_id FROM directory d JOIN hubs h ON h.id = d.hub_id "
      "WHERE d.tag = ? AND d.seen_ms >= ? AND (? = 0 OR h.env <> 'push') ORDER BY d.hub_id",
      {tag, Now() - std::chrono::duration_cast<std::chrono::milliseconds>(kDirectoryLife).count(),
       static_cast<int64_t>(joins ? 1 : 0)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// Returns the newest unexpired slot of the tag. Released slots are included, so the caller has to
// look at state to know whether the request is still open; cancelled and superseded ones are
// passed over.
std::optional<JoinSlot> Store::SlotByTag(const std::string& tag) {
  std::lock_guard lock(mu_);
  auto row = conn_->QueryRow(std::string(kSlotColumns) +
                                 "WHERE tag = ? AND state IN ('live', 'released') AND expires_ms > ? "
                                 "ORDER BY created_ms DESC LIMIT 1",
                             {tag, Now()});
  if (!row.ok()) return std::nullopt;
  return SlotOf(row);
}

// Looks at expiry but not at state, so a cancelled or superseded request can still be found by its
// rid until it expires.
std::optional<JoinSlot> Store::SlotByRID(const std::string& rid) {
  std::lock_guard lock(mu_);
  auto row = conn_->QueryRow(std::string(kSlotColumns) + "WHERE rid = ? AND expires_ms > ?", {rid, Now()});
  if (!row.ok()) return std::nullopt;
  return SlotOf(row);
}

// Stores a new slot and, if a rid is given, retires the one it replaces. Both happen in one
// transaction, so the old request is not lost when the new insert fails.
Error Store::PutSlot(const JoinSlot& slot, const std::string& superseded_rid) {
  std::lock_guard lock(mu_);
  auto tx = db::Tx::Begin(*conn_);
  if (!tx) return tx.error();
  if (!superseded_rid.empty()) {
    auto r = tx->Exec("UPDATE join_slots SET state = 'superseded' WHERE rid = ?", {superseded_rid});
    if (!r) return r.error();
    // Without this the body of the replaced request would lie in the queue until its slot expired,
    // although Queued no longer returns it.
    r = tx->Exec("DELETE FROM join_queue WHERE rid = ?", {superseded_rid});
    if (!r) return r.error();
  }
  auto r = tx->Exec(
      "INSERT INTO join_slots (rid, tag, cancel_hash, state, created_ms, expires_ms) VALUES (?, ?, ?, ?, ?, ?)",
      {slot.rid, slot.tag, slot.cancel_hash, slot.state, slot.created_ms, slot.expires_ms});
  if (!r) return r.error();
  return tx->Commit();
}

Error Store::SetSlotState(const std::string& rid, const std::string& state) {
  std::lock_guard lock(mu_);
  if (Error e = Exec(*conn_, "UPDATE join_slots SET state = ? WHERE rid = ?", {state, rid})) return e;
  // Cancelling also drops the bodies still waiting for hubs. Other states leave the queue
  // untouched.
  if (state == "cancelled") return Exec(*conn_, "DELETE FROM join_queue WHERE rid = ?", {rid});
  return {};
}

Error Store::AddTarget(const std::string& rid, const std::string& hub_id) {
  std::lock_guard lock(mu_);
  return Exec(*conn_, "INSERT INTO join_targets (rid, hub_id) VALUES (?, ?) ON CONFLICT (rid, hub_id) DO NOTHING",
              {rid, hub_id});
}

bool Store::IsTarget(const std::string& rid, const std::string& hub_id) {
  std::lock_guard lock(mu_);
  return conn_->QueryRow("SELECT 1 FROM join_targets WHERE rid = ? AND hub_id = ?", {rid, hub_id}).ok();
}

// Marks one hub as done with the request and removes its queued body. With two targets the first
// release leaves a count of 1 and the slot stays live; the second brings it to 0 and frees the
// slot.
Error Store::Release(const std::string& rid, const std::string& hub_id) {
  std::lock_guard lock(mu_);
  if (Error e = Exec(*conn_, "UPDATE join_targets SET released = 1 WHERE rid = ? AND hub_id = ?", {rid, hub_id})) return e;
  if (Error e = Exec(*conn_, "DELETE FROM join_queue WHERE rid = ? AND hub_id = ?", {rid, hub_id})) return e;
  // Once every hub that got the request is done with it, the address is
  // free for a new request at once.
  auto open = conn_->QueryRow("SELECT COUNT(*) FROM join_targets WHERE rid = ? AND released = 0", {rid});
  if (open.ok() && open.Int64(0) == 0) {
    // The test for 'live' keeps a slot that was cancelled or superseded in the meantime from being
    // turned into a released one.
    return Exec(*conn_, "UPDATE join_slots SET state = 'released' WHERE rid = ? AND state = 'live'", {rid});
  }
  return {};
}

Error Store::AddAnswer(const std::string& rid, const std::string& blob_b64) {
  std::lock_guard lock(mu_);
  return Exec(*conn_, "INSERT INTO join_answers (rid, blob) VALUES (?, ?)", {rid, blob_b64});
}

// Answers come back in the order they were added, because seq grows with each insert. An unknown
// rid gives an empty list, not an error.
Result<std::vector<std::string>> Store::Answers(const std::string& rid) {
  std::lock_guard lock(mu_);
  auto rows = conn_->Query("SELECT blob FROM join_answers WHERE rid = ? ORDER BY seq", {rid});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

int64_t Store::AnswerCount(const std::string& rid) {
  std::lock_guard lock(mu_);
  auto row = conn_->QueryRow("SELECT COUNT(*) FROM join_answers WHERE rid = ?", {rid});
  return row.ok() ? row.Int64(0) : 0;
}

// Queueing the same request again for a hub replaces the body but keeps queued_ms, so it holds its
// place in the order.
Error Store::Queue(const std::string& hub_id, const std::string& rid, const std::string& body) {
  std::lock_guard lock(mu_);
  return Exec(*conn_,
              "INSERT INTO join_queue (hub_id, rid, body, queued_ms) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (hub_id, rid) DO UPDATE SET body = excluded.body",
              {hub_id, rid, body, Now()});
}

// Reading does not remove anything: a body is returned again until Unqueue, Release or a cancel
// deletes it. The join on join_slots holds back bodies whose request is no longer live or has
// expired.
Result<std::vector<QueuedForward>> Store::Queued(const std::string& hub_id) {
  std::lock_guard lock(mu_);
  auto rows = conn_->Query(
      "SELECT q.rid, q.body FROM join_queue q JOIN join_slots s ON s.rid = q.rid "
      "WHERE q.hub_id = ? AND s.state = 'live' AND s.expires_ms > ? ORDER BY q.queued_ms",
      {hub_id, Now()});
  if (!rows) return Fail(rows.error());
  std::vector<QueuedForward> out;
  while (rows->Next()) out.push_back(QueuedForward{rows->Text(0), rows->Text(1)});
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Error Store::Unqueue(const std::string& hub_id, const std::string& rid) {
  std::lock_guard lock(mu_);
  return Exec(*conn_, "DELETE FROM join_queue WHERE hub_id = ? AND rid = ?", {hub_id, rid});
}

Error Store::Sweep() {
  std::lock_guard lock(mu_);
  const int64_t now = Now();
  // The same cut as in HubsFor, which accepts seen_ms >= cut; this deletes only rows that lookups
  // already ignore.
  const int64_t dir_cut = now - std::chrono::duration_cast<std::chrono::milliseconds>(kDirectoryLife).count();
  if (Error e = Exec(*conn_, "DELETE FROM directory WHERE seen_ms < ?", {dir_cut})) return e;
  // Registering is anonymous: a hub that never opened its tunnel within a
  // day of registering is dropped with its claims (a real hub that comes
  // back later reclaims with its certificate).
  const int64_t reg_cut = now - std::chrono::duration_cast<std::chrono::milliseconds>(kUnconnectedLife).count();
  {
    auto tx = db::Tx::Begin(*conn_);
    if (!tx) return tx.error();
    // The hubs go last, since the other three statements find their rows through them. The single
    // parameter reg_cut fits all four.
    for (const char* sql : {"DELETE FROM directory WHERE hub_id IN (SELECT id FROM hubs WHERE last_seen_ms = 0 AND created_ms < ?)",
                            "DELETE FROM join_queue WHERE hub_id IN (SELECT id FROM hubs WHERE last_seen_ms = 0 AND created_ms < ?)",
                            "DELETE FROM join_targets WHERE hub_id IN (SELECT id FROM hubs WHERE last_seen_ms = 0 AND created_ms < ?)",
                            "DELETE FROM hubs WHERE last_seen_ms = 0 AND created_ms < ?"}) {
      auto r = tx->Exec(sql, {reg_cut});
      if (!r) return r.error();
    }
    if (Error e = tx->Commit()) return e;
  }
  // The slots go last for the same reason: once they were deleted, the subqueries would find no
  // rid and the answers, targets and queue rows would stay for good. Each statement commits by
  // itself, and after a failure the remaining slots let the next sweep finish the work.
  for (const char* sql : {"DELETE FROM join_answers WHERE rid IN (SELECT rid FROM join_slots WHERE expires_ms <= ?)",
                          "DELETE FROM join_targets WHERE rid IN (SELECT rid FROM join_slots WHERE expires_ms <= ?)",
                          "DELETE FROM join_queue WHERE rid IN (SELECT rid FROM join_slots WHERE expires_ms <= ?)",
                          "DELETE FROM join_slots WHERE expires_ms <= ?"}) {
    if (Error e = Exec(*conn_, sql, {now})) return e;
  }
  return {};
}

}  // namespace kestiva::server::relay
