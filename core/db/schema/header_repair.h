// The start-up repair of header texts stored before encoded words were
// decoded at ingest: subjects, sender names and recipient lists that still
// hold RFC 2047 words are decoded in place.
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Decodes what is left in `subject`, `sender_name` and `to_addrs` of every
// row (deleted ones too) in one transaction; the number of rows changed.
// All or nothing: a failing update keeps none of the run.
Result<int64_t> BackfillHeaderDecode(Database& db);

}  // namespace kestiva::db
