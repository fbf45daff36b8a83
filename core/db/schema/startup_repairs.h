// The repairs that every open of a database runs once the handle exists:
// threading, header decoding, attachment rows and cache, the search index,
// the envelope sentinels, the per-group sender profiles and the checklist
// uids, in that order.
// Each step finds nothing to do on an up-to-date file; each is best effort,
// reports on standard error, and never stops the open.
#pragma once

#include <functional>
#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// `mark`, when given, is called with each repair's name as it finishes.
void RunStartupRepairs(Database& db, const std::function<void(std::string_view)>& mark = {});

}  // namespace kestiva::db
