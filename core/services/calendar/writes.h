// Event writes and free/busy through the hub: the desktop never talks to a
// calendar provider itself. The request records, their checks (the same the
// hub applies to every event it receives), the local copy of a written
// event, and whether a stored provider event may be edited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/calendarapi/calendarapi.h"
#include "core/db/calendar/provider.h"
#include "core/db/sqlite/database.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::services::calendar {

struct CalendarEventRequest {
  int64_t AccountID = 0;
  std::string CalendarID;
  std::string EventID;
  std::string Summary;
  std::string Location;
  std::string Description;
  bool AllDay = false;
  std::string StartUTC;
  std::string EndUTC;
  std::string StartDate;
  std::string EndDate;
  std::string TimeZone;
  std::vector<hubclient::CalendarAttendeeInput> Attendees;
  bool SetAttendees = false;
  bool AddVideoCall = false;
  bool KeepDescription = false;
  std::string ClientKey;  // a create: one event per key, whichever device asks
};

// What a provider write takes: the calendar clients' input, checked with
// its Validate before it is written, on the desktop as on the hub.
using EventAttendee = calendarapi::Attendee;
using EventInput = calendarapi::EventInput;

// The event as sent to the hub: "setAttendees" true for a create,
// "keepDescription" only for an update.
hubclient::CalendarEventIn EventInFrom(const std::string& op, const CalendarEventRequest& req);
Result<EventInput> ToInput(const hubclient::CalendarEventIn& in);
// The account's provider row of that event id, when the user may edit it.
std::optional<db::APICalendarRow> HubEditableEvent(db::Database* db, int64_t account_id, const std::string& event_id);
// A provider row as a calendar row with its provider part.
db::CalendarEvent EventOfRow(const db::APICalendarRow& row);

}  // namespace kestiva::services::calendar
