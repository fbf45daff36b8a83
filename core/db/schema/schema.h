// The base schema and the ordered migration list, run at every open.
//
// The file has no schema version. The base schema declares every table in
// its newest layout with IF NOT EXISTS; the migration list follows the
// file's history and is only ever appended to (its index is logged). Every
// statement is safe to run again: a failure counts as skipped when it only
// says the work is already done ("duplicate column name", "already exists",
// "no such column", or a unique index that existing duplicates block); any
// other failure is fatal for the open.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/sqlite.h"

namespace kestiva::db {

// The base schema: CREATE TABLE/INDEX IF NOT EXISTS statements only.
const std::string& BaseSchema();
// The migration list, in order.
const std::vector<std::string>& Migrations();

Error ApplyBaseSchema(Conn& conn);

// Runs `list` in order on conn, each statement committing by itself, with
// the skip rule above. A fatal failure returns
// "migration failed (<statement>): <error>".
Result<MigrationStats> RunMigrations(Conn& conn, const std::vector<std::string>& list);

// Drops an emails_fts that predates the external-content shape (best effort).
void reshapeLegacyEmailsFTS(Conn& conn);
// Rebuilds an old classifications table without a family column.
Error rebuildClassificationsTable(Conn& conn);

}  // namespace kestiva::db
