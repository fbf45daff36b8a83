// An event of a parsed iCalendar object as a calendar_events row: its
// moments become the start kind, zone name, wall-clock texts and UTC
// instants the store keeps, its lists the stored date-list lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/calendar/calendar.h"
#include "core/ical/ical.h"

namespace kestiva::db {

// `my_partstat` is the user's own answer as the object states it (upper
// case; "" when the user is no attendee); `source_email_id` the message.
CalendarEvent CalendarEventFromICal(const ical::Event& e, int64_t account_id, const std::string& my_partstat,
                                    const std::optional<std::string>& source_email_id);

}  // namespace kestiva::db
