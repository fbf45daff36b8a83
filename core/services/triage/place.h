// Storing extracted tasks: placed on the user's days by the calendar's
// to-do placement, kept once by the checklist store.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/error.h"
#include "core/db/checklist/checklist.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::triage {

// Places and stores the items as open "ai" to-dos of the group; a task
// already extracted from the same message (in any state) is not added
// again.
Error storeExtractedTasks(db::Database& db, int64_t group_id, std::vector<db::ChecklistItem> items);

}  // namespace kestiva::services::triage
