// Extracted tasks onto the user's calendar days: "now" in the zone of the
// user's working hours, each task's due text read against the time its
// message was sent, and the store that keeps a task once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/checklist/checklist.h"
#include "core/db/sqlite/database.h"
#include "core/services/dates/dates.h"

namespace kestiva::services::triage {

// `now` in the working hours' zone; in the process's zone when no working
// hours are stored (or their zone does not load).
dates::ZonedTime TaskNow(db::Database* db, TimePoint now);
// Sets DueAt and WeekOf of each item whose due text names a date no more
// than 183 days after now: DueAt that day, WeekOf that day or today,
// whichever is later. The text is read against the sent time of the
// item's message (now when it has none or it cannot be read).
void placeExtractedTasks(db::Database& db, std::vector<db::ChecklistItem>& items, const dates::ZonedTime& now);
// Places and stores the items as open "ai" to-dos of the group; a task
// already extracted from the same message (in any state) is not added
// again.
Error storeExtractedTasks(db::Database& db, int64_t group_id, std::vector<db::ChecklistItem> items);

}  // namespace kestiva::services::triage
