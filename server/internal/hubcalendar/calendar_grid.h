// The hub's calendar grid for devices: an account's calendar list with the
// sync state of each calendar, free/busy of other people, and event
// creates, updates and deletes at the provider, each stored at once as a
// provider row with a new revision. Failures reach devices as
// CalendarGridError (an HTTP status, a machine code and a message).
//
// The operations are methods of the user's CalendarLoop (calendar_loop.h),
// which holds the account's calendar client state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/calendar/lists.h"
#include "core/db/sqlite/database.h"
#include "server/internal/api/mail_engine.h"

namespace kestiva::server::hubcalendar {

// The routes' own record, so that they find it on the error.
using CalendarGridError = api::CalendarGridError;
// Its text is "<code>: <message>".
Error gridError(int status, std::string code, std::string message);
const CalendarGridError* FindGridError(const Error& err);
// A provider failure as devices see it; `write` tells a write's missing
// scope from a read's.
CalendarGridError classifyGridErr(const Error& err, bool write);

// The account's calendar list rows with "syncState" and "syncError".
Result<std::vector<db::CalendarListEntry>> HubCalendarList(db::Database& db, int64_t account_id);
// The account may write to the calendar: its write right is recorded and
// the calendar is listed as its owner's or a writer's.
bool HubCalendarWritable(db::Database* db, int64_t account_id, const std::string& calendar_id);

}  // namespace kestiva::server::hubcalendar
