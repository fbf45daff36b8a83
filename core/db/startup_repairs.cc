// Start-up repairs of the database, in their fixed order. See
// startup_repairs.h.
#include "core/db/startup_repairs.h"

#include <cstdio>

#include "core/base/log.h"
#include "core/db/fts.h"
#include "core/db/rethread.h"

namespace kestiva::db {

void RunStartupRepairs(Database& db) {
  // The index layout first: the repairs below write messages through the
  // index triggers.
  if (auto shaped = EnsureEmailsFTSShape(db); !shaped) {
    std::fprintf(stderr, "=== FTS5 layout check FAILED: %s ===\n", shaped.error().Message().c_str());
  }
  RunStartupThreadingRepairs(db);
  CheckEmailsFTSAtOpen(db);
}

}  // namespace kestiva::db
