#include "core/db/open.h"

#include "core/base/log.h"
#include "core/db/schema/schema.h"
#include "core/db/schema/startup_repairs.h"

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
  return *ran;
}

}  // namespace

const Schema& MailSchema() {
  static const Schema schema{
      .file_name = "kestiva.db",
      .prepare = PrepareMail,
      .repairs =
          [](Database& db, const OpenOptions& opts) {
            if (!opts.migrations) RunStartupRepairs(db);
          },
  };
  return schema;
}

Result<std::shared_ptr<Database>> OpenMailDatabase(const std::string& basePath, const OpenOptions& opts) {
  return Database::Open(basePath, MailSchema(), opts);
}

}  // namespace kestiva::db
