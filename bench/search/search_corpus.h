// The generated 200,000-message mailbox of search_bench.cc, opened (and on
// first use generated) once per process, and its bare-index search; shared
// by the benchmarks of the store's search and of the search service.
#pragma once

#include <cstddef>
#include <string>

#include "core/db/sqlite/database.h"

namespace kestiva::db {

Database& SearchDB();
// The match straight against the index: best 50 by rank, with the same
// highlight and snippet calls as the store's search. Returns the rows read.
size_t RawFTS5(Database& db, const std::string& match);

}  // namespace kestiva::db
