// The store side of recomputing privacy summaries from stored HTML: which
// bodies have no summary row, and a batch write that fills only rows still
// missing, so a summary that a body write stored meanwhile always wins.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::db {

struct BodyWithoutPrivacy {
  int64_t Rowid = 0;  // the body row's rowid: the walk's cursor
  std::string EmailID;
};

// Bodies with no privacy row and a rowid above after_rowid, in rowid order.
Result<std::vector<BodyWithoutPrivacy>> ListBodiesWithoutPrivacy(Database& db, int64_t after_rowid, int limit);

// Stores each summary (source "local") for a message that still has a body
// and no privacy row, in one background write that first yields to pending
// foreground writes. Returns how many rows it stored.
Result<int64_t> FillMissingPrivacy(const Context& ctx, Database& db,
                                   const std::vector<std::pair<std::string, imageprivacy::Summary>>& summaries);

}  // namespace kestiva::db
