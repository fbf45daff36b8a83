// The generated 200,000-message mailbox of search_bench.cc, opened (and on
// first use generated) once per process; shared by the benchmarks of the
// store's search and of the search service.
#pragma once

#include "core/db/sqlite/database.h"

namespace kestiva::db {

Database& SearchDB();

}  // namespace kestiva::db
