// Helpers shared by the operations store's own files; not for other folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db::ops_internal {

// The handle's clock as Unix milliseconds.
int64_t NowMillis(Database& db);
// The first 500 bytes of an error text, ending on a character boundary.
std::string CutError(const std::string& text);
// Nothing left after trimming spaces.
bool Blank(const std::string& s);
// Every row of a query selected with kOperationColumns.
Result<std::vector<Operation>> ReadOperations(Result<Rows> rows);
// The number of rows a statement changed.
Result<int64_t> Changed(const Result<ExecResult>& r);
// Inserts `op` as a new pending row (replacing a pending row of the same
// message and coalesce key); fills its id and times.
Error appendOperationTx(Tx& tx, Operation& op, int64_t now);

}  // namespace kestiva::db::ops_internal
