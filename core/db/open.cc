#include "core/db/open.h"

#include <sqlite3.h>

#include "core/base/log.h"
#include "core/db/schema/schema.h"
#include "core/db/schema/startup_repairs.h"
#include "core/db/views/tab_summary.h"

namespace kestiva::db {

namespace {

Result<MigrationStats> PrepareMail(Conn& conn, const OpenOptions& opts,
                                   const std::function<void(std::string_view)>& mark) {
  if (Error e = ApplyBaseSchema(conn)) return Fail(Wrap("failed to initialize schema", e));
  mark("base schema");
  reshapeLegacyEmailsFTS(conn);
  if (Error e = rebuildClassificationsTable(conn)) Logf("db: classifications rebuild: %s", e.Message().c_str());
  mark("reshapes");
  const std::vector<std::string>& list = opts.migrations ? *opts.migrations : Migrations();
  Logf("db migrations: running %zu statements", list.size());
  auto ran = RunMigrations(conn, list);
  if (!ran) return Fail(ran.error());
  Logf("db migrations: done — %d ran, %d skipped, %lld total row updates", ran->ran, ran->skipped,
       static_cast<long long>(ran->row_updates));
  mark("migrations");
  // Readers count from the messages while the summary is missing, so a
  // failure here costs speed, not answers.
  if (!opts.migrations) {
    if (Error e = EnsureTabSummary(conn)) Logf("db: %s", e.Message().c_str());
  }
  mark("tab summary");
  return *ran;
}

}  // namespace

const Schema& MailSchema() {
  static const Schema schema{
      .file_name = "kestiva.db",
      .prepare = PrepareMail,
      .repairs =
          [](Database& db, const OpenOptions& opts, const std::function<void(std::string_view)>& mark) {
            if (!opts.migrations) RunStartupRepairs(db, mark);
          },
  };
  return schema;
}

Result<std::shared_ptr<Database>> OpenMailDatabase(const std::string& basePath, const OpenOptions& opts) {
  auto db = Database::Open(basePath, MailSchema(), opts);
  if (db) return db;
  // A damaged file fails somewhere in the schema run with that statement's
  // text; the user needs to know which file and what to do, in one line.
  int code = ErrorCode(db.error()) & 0xff;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    std::string path = basePath + (basePath.empty() || basePath.back() == '/' ? "" : "/") + MailSchema().file_name;
    return Fail(Error::WithCause("the database file " + path + " is damaged (" + sqlite3_errstr(code) +
                                     "): restore it from a backup, or move it away to start with an empty one",
                                 db.error()));
  }
  return db;
}

}  // namespace kestiva::db
