// Opening the mail database: the SQLite engine with the mail schema, its
// migration list and the start-up repairs. Everything that reads or writes
// mail opens its handle here.
#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// The mail database's schema: base tables, reshapes, the ordered migration
// list and the start-up repairs (skipped when the options replace the
// migration list).
const Schema& MailSchema();

// Opens (creating when absent) basePath/"kestiva.db" and brings it up to
// date. A failure leaves no connection open.
Result<std::shared_ptr<Database>> OpenMailDatabase(const std::string& basePath, const OpenOptions& opts = {});

}  // namespace kestiva::db
