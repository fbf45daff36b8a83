// Two counts of the side drawer that no list answers: the group's stored
// drafts, and the calendar tab's unread mail that is still waiting for the
// user (not done), whatever folder it sits in. Both are advisory badges; the
// mail service turns their errors into zeros.
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Drafts stored under the group (drafts.group_id).
Result<int64_t> CountDraftsForGroup(Database& db, int64_t group_id);

// Unread, live messages of tab "calendar" in the group's accounts that have
// no done mark, in any folder (trash and spam included, unlike
// CountUnreadCalendarByGroup, which counts done mail and skips those two).
Result<int64_t> CountUnreadCalendarMail(Database& db, int64_t group_id);

}  // namespace kestiva::db
