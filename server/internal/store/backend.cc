// Where the hub's databases live, how they are opened and their schema.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "server/internal/store/internal.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {

const Error ErrChallengeInvalid = Error::New("challenge invalid, expired, or already used");
const Error ErrSessionInvalid = Error::New("session token invalid, expired, or already used");
// Must stay below ErrSessionInvalid: these constants are initialised from top to bottom, and this
// one reads the other.
const Error ErrRefreshReused = Wrap("refresh token reused — device sessions revoked", ErrSessionInvalid);
const Error ErrRefreshAlreadyUsed = Error::New("refresh token already used");
const Error ErrPairingInvalid = Error::New("pairing code invalid, expired, or already used");
const Error ErrDeviceIDInUse = Error::New("device id already in use");
const Error ErrDatabaseClosed = Error::New("store: database closed");

namespace {

// Run at each opening of the control database. IF NOT EXISTS turns a repeat into a no-op, so a
// column added to a CREATE TABLE here would not reach a database that already has the table; such
// a column needs an entry in kControlMigrations. For the full shape of sessions and pairing_codes,
// read both lists.
constexpr const char* kControlSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS user_identities (
  email TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  verified_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS user_accounts (
  email TEXT NOT NULL,
  user_id TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  PRIMARY KEY (email, user_id)
);
CREATE INDEX IF NOT EXISTS idx_user_accounts_email ON user_accounts(email);
CREATE TABLE IF NOT EXISTS control_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  public_key TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  enrolled_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS challenges (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  token TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pairing_codes (
  code TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS refresh_spent (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  spent_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_refresh_spent_at ON refresh_spent(spent_at);
CREATE TABLE IF NOT EXISTS device_keys (
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  wrapped_dek TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, device_id)
);
CREATE TABLE IF NOT EXISTS user_keys (
  user_id TEXT PRIMARY KEY,
  sealed_dek TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS beta_signups (
  email TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS server_events (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  user_id TEXT NOT NULL DEFAULT '',
  account TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  severity TEXT NOT NULL DEFAULT 'info',
  message TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_server_events_ts ON server_events(ts);
CREATE INDEX IF NOT EXISTS idx_server_events_sev ON server_events(severity, id);
CREATE TABLE IF NOT EXISTS user_notify_prefs (
  user_id TEXT PRIMARY KEY,
  telegram_enabled INTEGER NOT NULL DEFAULT 0,
  telegram_chat_id TEXT NOT NULL DEFAULT '',
  telegram_token_sealed BLOB,
  min_severity TEXT NOT NULL DEFAULT 'warn',
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS push_subscriptions (
  endpoint TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  p256dh TEXT NOT NULL,
  auth TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_push_subscriptions_user ON push_subscriptions(user_id);
CREATE TABLE IF NOT EXISTS join_held (
  request_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  account TEXT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  hold_until INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_join_held_user ON join_held(user_id, created_at);
CREATE TABLE IF NOT EXISTS join_pending (
  request_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  account TEXT NOT NULL,
  address TEXT NOT NULL,
  device_name TEXT NOT NULL,
  device_pub BLOB NOT NULL,
  nonce BLOB NOT NULL,
  ip_tag TEXT NOT NULL,
  sealed_key BLOB NOT NULL,
  sas TEXT NOT NULL,
  sealed_code BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  forget_at INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  released INTEGER NOT NULL DEFAULT 0,
  writing INTEGER NOT NULL DEFAULT 0,
  superseded INTEGER NOT NULL DEFAULT 0,
  code_tries INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_join_pending_user ON join_pending(user_id);
CREATE TABLE IF NOT EXISTS join_binds (
  request_id TEXT NOT NULL,
  bind_tag TEXT NOT NULL,
  PRIMARY KEY (request_id, bind_tag)
);
CREATE INDEX IF NOT EXISTS idx_join_binds_tag ON join_binds(bind_tag);
CREATE TABLE IF NOT EXISTS join_marks (
  address TEXT NOT NULL,
  tag TEXT NOT NULL,
  request_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  superseded INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_join_marks_address ON join_marks(address, at);
CREATE TABLE IF NOT EXISTS join_joined (
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  account TEXT NOT NULL,
  joined_at INTEGER NOT NULL,
  how TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_join_joined_user ON join_joined(user_id, id);
CREATE TABLE IF NOT EXISTS erased_users (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  accounts INTEGER NOT NULL DEFAULT 0,
  erased_at INTEGER NOT NULL,
  noticed INTEGER NOT NULL DEFAULT 0,
  finished INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_erased_users_at ON erased_users(erased_at);
CREATE TABLE IF NOT EXISTS engine_owners (
  user_id TEXT PRIMARY KEY,
  process TEXT NOT NULL,
  address TEXT NOT NULL,
  since INTEGER NOT NULL
);
)sql";

// SQLite has no "ADD COLUMN IF NOT EXISTS", so each statement is tried at each opening and the
// duplicate column error is taken to mean it was applied before. A NOT NULL column added this way
// needs a non-null default, which existing rows then show.
constexpr const char* kControlMigrations[] = {
    "ALTER TABLE sessions ADD COLUMN scope TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN e2e INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE pairing_codes ADD COLUMN failures INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE pairing_codes ADD COLUMN kind TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE pairing_codes ADD COLUMN bind_tag TEXT NOT NULL DEFAULT ''",
};

// The schema of one user's own database, which is why its tables have no user_id column: the file
// decides the user, and rows are told apart by account or key. It is applied like the control
// schema, so later columns go into kContentMigrations.
constexpr const char* kContentSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_records (
  namespace TEXT NOT NULL,
  logical_key TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  hlc TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER NOT NULL,
  PRIMARY KEY (namespace, logical_key)
);
CREATE INDEX IF NOT EXISTS idx_sync_records_seq ON sync_records(server_seq);
CREATE TABLE IF NOT EXISTS body_cache (
  account_email TEXT NOT NULL,
  message_id TEXT NOT NULL,
  body_plain TEXT NOT NULL DEFAULT '',
  body_html TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_email, message_id)
);
CREATE TABLE IF NOT EXISTS standin_credentials (
  account_email TEXT PRIMARY KEY,
  provider TEXT NOT NULL DEFAULT '',
  auth_type TEXT NOT NULL DEFAULT '',
  imap_host TEXT NOT NULL DEFAULT '',
  imap_port INTEGER NOT NULL DEFAULT 0,
  sealed BLOB NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS user_secrets (
  secret_key TEXT PRIMARY KEY,
  sealed BLOB NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS triage_failures (
  id INTEGER PRIMARY KEY,
  account_email TEXT NOT NULL,
  message_id TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_triage_failures_acct ON triage_failures(account_email, id);
)sql";

// These run whenever a user's database is opened, also when it is reopened after an idle close, so
// existing databases catch up one at a time as their users come back.
constexpr const char* kContentMigrations[] = {
    "ALTER TABLE standin_credentials ADD COLUMN transport TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE standin_credentials ADD COLUMN group_uuid TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE standin_credentials ADD COLUMN group_name TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE standin_credentials ADD COLUMN smtp_host TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE standin_credentials ADD COLUMN smtp_port INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE triage_failures ADD COLUMN outcome TEXT NOT NULL DEFAULT ''",
};

// Written by OpenControl and compared by CheckHubStore. An existing row is never overwritten, so
// with a changed value here CheckHubStore would refuse the folders marked before. The text is put
// into the SQL between single quotes and must not contain one.
constexpr const char* kStoreMark = "kestiva-sync";

// SQLite reports this case with its general error code, so the message text is the only thing that
// tells it from other failures.
bool IsDuplicateColumnErr(const Error& err) { return ToLowerASCII(err.Message()).find("duplicate column") != std::string::npos; }

// Pragmas of every connection: the write-ahead log and a 5000 ms busy
// retry; content databases keep a small page cache, since a hub holds one
// open per active user.
Result<std::unique_ptr<db::Conn>> OpenSQLite(const std::string& dsn, bool on_disk, bool content) {
  // NOMUTEX switches off SQLite's own locking of the connection, so two threads must not use one
  // connection at the same time; the callers wrap it in a DB, which has a mutex.
  auto conn = db::Conn::Open(dsn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  // The busy timeout comes first so that it already applies when the switch to the write-ahead log
  // has to wait for a lock.
  std::string pragmas = "PRAGMA busy_timeout = 5000;";
  if (on_disk) pragmas += "PRAGMA journal_mode = WAL;";
  // A negative cache_size counts KiB, not pages: 256 KiB for a content database and 2 MiB for the
  // control database.
  pragmas += content ? "PRAGMA cache_size = -256;" : "PRAGMA cache_size = -2048;";
  if (Error e = (*conn)->ExecScript(pragmas)) return Fail(e);
  return conn;
}

// The tables must exist before the migrations alter them. No transaction is opened here: if a step
// fails, the earlier ones may remain, and the next opening passes over them and tries the rest
// again.
Error ApplySchema(db::Conn& conn, const char* schema, const char* const* migrations, size_t n) {
  if (Error e = conn.ExecScript(schema)) return e;
  for (size_t i = 0; i < n; ++i) {
    auto r = conn.Exec(migrations[i]);
    if (!r && !IsDuplicateColumnErr(r.error())) return r.error();
  }
  return {};
}

// A file that is already gone counts as removed, since a database need not have its -wal and -shm
// files at any given moment.
Error RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("remove %s: %s", path.c_str(), std::strerror(errno));
  return {};
}

// Keeps one control database and a map of content databases by user id, opened on demand. The map
// holds one reference to each DB and callers hold others, so a use count of 1 means that nobody
// outside is using it. The clock is kept by reference and must outlive the backend.
class LocalBackend : public Backend {
 public:
  LocalBackend(bool mem, std::string dir, Clock& clock)
      : mem_(mem), dir_(std::move(dir)), prefix_(mem ? NewUUID() : ""), clock_(clock) {}

  // Must succeed before Control is called. control_ is set only after the schema and the mark are
  // in place, so after a failure it is still null, which Close allows for.
  Error OpenControl() {
    const std::string dsn = mem_ ? "file:" + prefix_ + "-control?mode=memory&cache=shared"
                                 : "file:" + dir_ + "/control.db";
    auto conn = OpenSQLite(dsn, !mem_, false);
    if (!conn) return conn.error();
    if (Error e = ApplySchema(**conn, kControlSchema, kControlMigrations, std::size(kControlMigrations))) return e;
    // What marks the folder as a hub's (CheckHubStore).
    if (auto r = (*conn)->Exec(std::string("INSERT INTO control_meta (key, value) VALUES ('store', '") + kStoreMark +
                               "') ON CONFLICT (key) DO NOTHING");
        !r) {
      return r.error();
    }
    control_ = std::make_unique<DB>(std::move(*conn), clock_);
    return {};
  }

  // Goes on after an error so that each database gets closed, and reports the first error. Callers
  // that still hold a content DB keep a valid object without a connection. control_ stays set, so
  // a second call finds only closed databases.
  Error Close() override {
    std::lock_guard lock(mu_);
    Error first;
    for (auto& [id, h] : users_) {
      if (Error e = h->Close(); e && !first) first = e;
    }
    users_.clear();
    if (control_) {
      if (Error e = control_->Close(); e && !first) first = e;
    }
    return first;
  }

  // Dereferences without a check, so it relies on OpenControl having succeeded.
  DB& Control() override { return *control_; }

  // The lookup and the opening happen under one lock, so two threads asking for the same user get
  // the same DB and not two connections. The price is that other users wait while a database is
  // opened. Keeping the returned pointer protects the DB from the idle sweep, but not from Close
  // or DropUserContent.
  Result<std::shared_ptr<DB>> UserContent(const std::string& user_id) override {
    // Has to come before the id is put into a file name.
    if (Error e = CheckUserID(user_id)) return Fail(e);
    std::lock_guard lock(mu_);
    // Runs before the lookup because it may erase entries, which would leave a found iterator
    // dangling. A database idle for over an hour may thus be closed here and opened again just
    // below.
    CloseIdleLocked();
    if (auto it = users_.find(user_id); it != users_.end()) return it->second;
    const std::string dsn = mem_ ? "file:" + prefix_ + "-u-" + user_id + "?mode=memory&cache=shared"
                                 : "file:" + dir_ + "/users/" + user_id + ".db";
    auto conn = OpenSQLite(dsn, !mem_, true);
    if (!conn) return Fail(conn.error());
    if (Error e = ApplySchema(**conn, kContentSchema, kContentMigrations, std::size(kContentMigrations))) {
      return Fail(e);
    }
    auto h = std::make_shared<DB>(std::move(*conn), clock_);
    // Stored only once the schema is applied, so a failed opening leaves no entry and the next
    // call tries again.
    users_[user_id] = h;
    return h;
  }

  // Closes the user's database even if others still hold it, then deletes its files. A user
  // without an open database is handled the same way, minus the closing.
  Error DropUserContent(const std::string& user_id) override {
    if (Error e = CheckUserID(user_id)) return e;
    std::shared_ptr<DB> h;
    {
      std::lock_guard lock(mu_);
      if (auto it = users_.find(user_id); it != users_.end()) {
        // Taken out of the map under the lock but closed after it is released, since DB::Close may
        // have to wait for the DB's own mutex and would hold up the other users meanwhile.
        h = std::move(it->second);
        users_.erase(it);
      }
    }
    Error first;
    if (h) first = h->Close();
    // There are no files to delete here; SQLite discards a memory database when its last
    // connection closes.
    if (mem_) return first;
    const std::string base = dir_ + "/users/" + user_id + ".db";
    // The write-ahead log can hold recent pages of the user's data, so removing the main file
    // alone would leave content behind. A failure on one file does not stop the others from being
    // tried.
    for (const std::string& p : {base, base + "-wal", base + "-shm"}) {
      if (Error e = RemoveIfPresent(p); e && !first) first = e;
    }
    return first;
  }

  // Counts the map's entries, including idle ones that no sweep has closed yet; the control
  // database is not among them.
  size_t OpenContentDatabases() override {
    std::lock_guard lock(mu_);
    return users_.size();
  }

 private:
  // Content databases nobody used for an hour are closed (and reopened on
  // the next use), so a hub with thousands of users does not hold a file
  // descriptor pair for every one of them. In-memory databases would lose
  // their data, so they stay.
  void CloseIdleLocked() {
    if (mem_) return;
    const int64_t now = UnixMillis(clock_.Now());
    // At most one sweep a minute, since this is called for each UserContent and walks the whole
    // map.
    if (now - last_sweep_ < 60'000) return;
    last_sweep_ = now;
    for (auto it = users_.begin(); it != users_.end();) {
      // While mu_ is held a count of 1 cannot rise: new references come from UserContent, which
      // needs the lock, or from copying one that a caller already has.
      if (it->second.use_count() == 1 && now - it->second->LastUsed() >= kContentIdleCloseMs) {
        Ignore(it->second->Close());
        it = users_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const bool mem_;
  const std::string dir_;
  const std::string prefix_;
  Clock& clock_;
  // Not guarded by mu_: OpenControl sets it once, before the backend is handed to a store.
  std::unique_ptr<DB> control_;
  std::mutex mu_;  // guards users_, last_sweep_
  std::map<std::string, std::shared_ptr<DB>> users_;
  int64_t last_sweep_ = 0;
};

}  // namespace

// Waits for whoever holds the DB's mutex, then destroys the connection. The DB object itself lives
// on without one, and closing it again changes nothing.
Error DB::Close() {
  std::lock_guard lock(mu_);
  conn_.reset();
  return {};
}

// The id becomes part of a file path and a database name, so anything that could have a meaning
// there is refused: "../x" fails on the dot and the slash, "a?b" on the question mark. The ranges
// are spelled out so that the result does not depend on the locale.
Error CheckUserID(const std::string& user_id) {
  bool ok = !user_id.empty();
  for (char c : user_id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (!ok) return Error::New("invalid user id " + Quote(user_id));
  return {};
}

// Looks without changing anything: the file must exist, open as a database and carry the mark that
// OpenControl writes.
Error CheckHubStore(const std::string& dir) {
  std::error_code ec;
  const std::string path = std::filesystem::absolute(std::filesystem::path(dir) / "control.db", ec).string();
  if (ec || !std::filesystem::is_regular_file(path, ec)) {
    return Errorf("%s holds no hub store (control.db)", dir.c_str());
  }
  // Read-only and without the CREATE flag, so a check cannot leave a new empty database behind.
  auto conn = db::Conn::Open(path, SQLITE_OPEN_READONLY);
  if (!conn) return Errorf("%s does not open as a hub store: %s", path.c_str(), conn.error().Message().c_str());
  db::Row row = (*conn)->QueryRow("SELECT value FROM control_meta WHERE key = 'store'");
  if (!row.ok() || row.Text(0) != kStoreMark) {
    // A missing row or another value gets the plain message; other failures, such as a missing
    // control_meta table, add their own text. The temporary string behind c_str() lives until the
    // end of the full expression, so it is still there during the call to Errorf.
    return Errorf("%s is not the store of a kestiva-sync hub%s", path.c_str(),
                  row.ok() || Is(row.Err(), db::kErrNoRows) ? "" : (": " + row.Err().Message()).c_str());
  }
  return {};
}

// The same token always gives the same 64 hex digits, so the hash can be looked up directly
// without the token being stored.
std::string HashToken(std::string_view token) { return keys::Hex(keys::SHA256({token})); }

// The base is initialised before be_, so be.get() is read while be still owns the backend; the
// move afterwards does not change the address. On destruction be_ goes first, so the base's
// destructor must not use the backend.
SqliteStore::SqliteStore(std::unique_ptr<Backend> be, Clock& clock)
    : SqlStore(clock, SqliteAccess{be.get()}), be_(std::move(be)) {}

Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& dir, Clock* clock) {
  Clock& c = clock ? *clock : RealClock();
  const bool mem = dir == ":memory:";
  if (!mem) {
    // Any missing parent too; the hub's umask of 077 makes them 0700.
    std::string users = dir + "/users";
    // Creates the path one level at a time: for "/srv/hub" it tries "/srv", "/srv/hub" and
    // "/srv/hub/users". Starting at position 1 skips a leading slash, and the loop ends once no
    // further slash is found and the whole path has been tried.
    for (size_t pos = 1; pos != std::string::npos;) {
      pos = users.find('/', pos);
      std::string part = pos == std::string::npos ? users : users.substr(0, pos);
      if (pos != std::string::npos) ++pos;
      // An existing directory is the normal case on a restart. EEXIST is also given for a plain
      // file of that name, which then shows up as an error at the next level or when a database is
      // opened.
      if (part.empty() || ::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
      return Fail(Errorf("mkdir %s: %s", part.c_str(), std::strerror(errno)));
    }
  }
  auto be = std::make_unique<LocalBackend>(mem, mem ? "" : dir, c);
  if (Error e = be->OpenControl()) {
    Ignore(be->Close());
    return Fail(e);
  }
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(be), c));
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, Clock* clock) {
  auto s = SqliteStore::Open(dir, clock);
  if (!s) return Fail(s.error());
  return std::unique_ptr<Store>(std::move(*s));
}

// The result is a reference, so there is no way to return "none": asking a store of another kind
// is a programming error and ends the process with a message.
Backend& Store::backend() {
  Backend* be = sqliteBackend();
  if (!be) {
    std::fprintf(stderr, "store: a %.*s store has no SQLite backend\n", static_cast<int>(Kind().size()), Kind().data());
    std::abort();
  }
  return *be;
}

// Also runs after an explicit Close, which is fine because Close can be repeated. An error here
// has nowhere to go and is dropped.
SqliteStore::~SqliteStore() { Ignore(Close()); }

// be_ is closed but not released, so the pointer given to the base in the constructor stays valid
// afterwards.
Error SqliteStore::Close() {
  if (!be_) return {};
  Error e = be_->Close();
  return e;
}

}  // namespace kestiva::server::store
