#include "server/internal/store/pg/copy.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/base/text.h"
#include "server/internal/store/pg/internal.h"

namespace kestiva::server::store {

namespace pg = db::pg;

namespace {

constexpr const char* kControlTables[] = {
    "users",         "user_identities", "user_accounts",     "control_meta",       "devices",   "challenges",
    "sessions",      "pairing_codes",   "refresh_spent",     "device_keys",        "user_keys", "beta_signups",
    "server_events", "user_notify_prefs", "push_subscriptions", "join_held", "join_pending", "join_binds",
    "join_marks",    "join_joined",
};

// Content tables whose rows gain the user's id. The single-row tables
// (snapshot, lease) key their one row by a constant id in SQLite and by the
// user in PostgreSQL, so that id is dropped.
constexpr const char* kContentTables[] = {
    "sync_records", "body_cache", "standin_credentials", "user_secrets", "triage_failures",
    "lumbet_commands", "lumbet_results", "lumbet_snapshot", "lumbet_lease",
};
bool SingleRow(std::string_view table) { return table == "lumbet_snapshot" || table == "lumbet_lease"; }

Result<std::unique_ptr<db::Conn>> OpenSource(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Errorf("%s: not found", path.c_str()));
  return db::Conn::Open("file:" + path + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Result<std::vector<std::string>> SourceColumns(db::Conn& src, const std::string& table) {
  auto rows = src.Query("SELECT name FROM pragma_table_info(?)", {table});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> cols;
  while (rows->Next()) cols.push_back(rows->Text(0));
  if (Error e = rows->Err()) return Fail(e);
  return cols;
}

struct DestTable {
  std::map<std::string, std::string> types;  // column -> data_type
  std::string identity;                      // the identity column, if any
  bool always = false;                       // GENERATED ALWAYS: kept ids need OVERRIDING SYSTEM VALUE
};

Result<DestTable> DestColumns(pg::Tx& tx, const std::string& table) {
  auto rows = tx.Query(
      "SELECT column_name, data_type, is_identity, COALESCE(identity_generation, '') FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = ?",
      {table});
  if (!rows) return Fail(rows.error());
  DestTable t;
  while (rows->Next()) {
    t.types[rows->Text(0)] = rows->Text(1);
    if (rows->Text(2) == "YES") {
      t.identity = rows->Text(0);
      t.always = rows->Text(3) == "ALWAYS";
    }
  }
  return t;
}

// SQLite keeps whatever type a value was written with; the destination
// wants its column's type (a blob sent into a text column, or text into a
// bytea one, would land mangled).
db::Value AsColumnType(const db::Value& v, const std::string& type) {
  if (v.IsNull()) return v;
  if (type == "bytea") return db::Value(v.AsBlob());
  if (type == "bigint" || type == "integer" || type == "smallint") return db::Value(v.AsInt64());
  if (type == "boolean") return db::Value(static_cast<int64_t>(v.AsInt64() != 0));
  return db::Value(v.AsText());
}

struct Copier {
  explicit Copier(pg::Tx& t) : tx(t) {}
  pg::Tx& tx;
  std::map<std::string, int64_t> counts;
  std::map<std::string, DestTable> dest_cache;

  Result<const DestTable*> Dest(const std::string& table) {
    auto it = dest_cache.find(table);
    if (it == dest_cache.end()) {
      auto cols = DestColumns(tx, table);
      if (!cols) return Fail(cols.error());
      if (cols->types.empty()) return Fail(Errorf("table %s missing in the PostgreSQL database", table.c_str()));
      it = dest_cache.emplace(table, std::move(*cols)).first;
    }
    return &it->second;
  }

  // Copies every row of `table`; `user_id` (content tables) is added as
  // the leading column.
  Error Table(db::Conn& src, const std::string& table, const std::string& user_id) {
    auto present = src.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
    if (!present.ok()) return present.Err();
    if (present.Int64(0) == 0) return {};
    auto src_cols = SourceColumns(src, table);
    if (!src_cols) return src_cols.error();
    auto dest = Dest(table);
    if (!dest) return dest.error();
    std::vector<std::string> cols;
    for (const std::string& c : *src_cols) {
      if (SingleRow(table) && c == "id") continue;
      if (c == "user_id" && !user_id.empty()) continue;
      if ((*dest)->types.count(c)) cols.push_back(c);
    }
    if (cols.empty()) return {};
    const bool keeps_identity =
        (*dest)->always && std::find(cols.begin(), cols.end(), (*dest)->identity) != cols.end();
    std::string select = "SELECT ";
    std::string insert = "INSERT INTO " + table + " (";
    std::string marks;
    if (!user_id.empty()) {
      insert += "user_id, ";
      marks = "?, ";
    }
    for (size_t i = 0; i < cols.size(); ++i) {
      select += (i ? ", \"" : "\"") + cols[i] + "\"";
      insert += (i ? ", " : "") + cols[i];
      marks += i ? ", ?" : "?";
    }
    select += " FROM \"" + table + "\"";
    insert += keeps_identity ? ") OVERRIDING SYSTEM VALUE VALUES (" + marks + ")" : ") VALUES (" + marks + ")";
    auto rows = src.Query(select);
    if (!rows) return rows.error();
    int64_t n = 0;
    while (rows->Next()) {
      db::Args args;
      if (!user_id.empty()) args.push_back(user_id);
      for (size_t i = 0; i < cols.size(); ++i) {
        args.push_back(AsColumnType(rows->ValueAt(static_cast<int>(i)), (*dest)->types.at(cols[i])));
      }
      if (auto r = tx.Exec(insert, args); !r) return Wrap(table, r.error());
      ++n;
    }
    if (Error e = rows->Err()) return Wrap(table, e);
    if (n) counts[table] += n;
    return {};
  }

  // Ids the copied rows kept: the identity continues above them.
  Error ContinueIdentities() {
    for (const auto& [table, dest] : dest_cache) {
      if (dest.identity.empty()) continue;
      const std::string id = pg::QuoteIdent(dest.identity), t = pg::QuoteIdent(table);
      auto r = tx.Exec("SELECT setval(pg_get_serial_sequence(?, ?), COALESCE(MAX(" + id + "), 1), MAX(" + id +
                           ") IS NOT NULL) FROM " + t,
                       {table, dest.identity});
      if (!r) return Wrap(table, r.error());
    }
    return {};
  }

  // The user's counters continue above every number the embedded store
  // handed out, so no device sees a sequence or id twice.
  Error Counters(db::Conn& src, const std::string& user_id) {
    auto scalar = [&](const std::string& sql) -> int64_t {
      db::Row r = src.QueryRow(sql);
      return r.ok() && !r.IsNull(0) ? r.Int64(0) : 0;
    };
    auto has = [&](const char* table) {
      db::Row r = src.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
      return r.ok() && r.Int64(0) > 0;
    };
    int64_t seq = 0, triage = 0, lumbet = 0;
    if (has("meta")) seq = scalar("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'seq'");
    if (has("sync_records")) seq = std::max(seq, scalar("SELECT MAX(server_seq) FROM sync_records"));
    if (has("triage_failures")) triage = scalar("SELECT MAX(id) FROM triage_failures");
    if (has("lumbet_commands")) lumbet = scalar("SELECT MAX(id) FROM lumbet_commands");
    if (has("lumbet_results")) lumbet = std::max(lumbet, scalar("SELECT MAX(id) FROM lumbet_results"));
    if (has("sqlite_sequence")) {
      lumbet = std::max(lumbet, scalar("SELECT seq FROM sqlite_sequence WHERE name = 'lumbet_commands'"));
    }
    auto r = tx.Exec("INSERT INTO user_seq (user_id, seq, triage_seq, lumbet_seq) VALUES (?, ?, ?, ?)",
                     {user_id, seq, triage, lumbet});
    return r ? Error() : r.error();
  }
};

}  // namespace

Result<StoreCopyReport> CopySqliteHub(const std::string& dir, PgStore& dst) {
  auto control = OpenSource(dir + "/control.db");
  if (!control) return Fail(Wrap("open the hub's control database", control.error()));
  StoreCopyReport report;
  Error err = dst.pool().With([&](pg::Conn& c) -> Error {
    auto tx = pg::Tx::Begin(c);
    if (!tx) return tx.error();
    db::Row held = tx->QueryRow("SELECT COUNT(*) FROM users");
    if (!held.ok()) return held.Err();
    if (held.Int64(0) > 0) {
      return Error::New("the PostgreSQL database already holds users: copy only into a new, empty database");
    }
    // Another hub's identity there would be served instead of the one the
    // devices pinned.
    db::Row keys = tx->QueryRow("SELECT COUNT(*) FROM e2e_keys WHERE kind = 'identity'");
    if (!keys.ok()) return keys.Err();
    if (keys.Int64(0) > 0) {
      return Error::New("the PostgreSQL database already holds a hub identity: copy only into a new, empty database");
    }
    Copier copy(*tx);
    for (const char* t : kControlTables) {
      if (Error e = copy.Table(**control, t, "")) return e;
    }
    if (Error e = copy.ContinueIdentities()) return e;
    auto users = (*control)->Query("SELECT id FROM users ORDER BY id");
    if (!users) return users.error();
    std::vector<std::string> ids;
    while (users->Next()) ids.push_back(users->Text(0));
    if (Error e = users->Err()) return e;
    for (const std::string& id : ids) {
      // The id becomes a file name.
      if (Error e = CheckUserID(id)) return Wrap("user " + Quote(id), e);
      ++report.users;
      const std::string path = dir + "/users/" + id + ".db";
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;  // a user who never synced has no file
      auto content = OpenSource(path);
      if (!content) return Wrap("open " + path, content.error());
      for (const char* t : kContentTables) {
        if (Error e = copy.Table(**content, t, id)) return Wrap("user " + id, e);
      }
      if (Error e = copy.Counters(**content, id)) return Wrap("user " + id, e);
    }
    for (const char* t : kControlTables) {
      if (auto it = copy.counts.find(t); it != copy.counts.end()) report.tables.emplace_back(t, it->second);
    }
    for (const char* t : kContentTables) {
      if (auto it = copy.counts.find(t); it != copy.counts.end()) report.tables.emplace_back(t, it->second);
    }
    return tx->Commit();
  });
  if (err) return Fail(err);
  return report;
}

}  // namespace kestiva::server::store
