// The page's JSON forms of the calendar records. Every key of the agenda
// and invitation records is always present (lists empty, never null).
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/reminders.h"
#include "core/services/calendar/rsvp.h"

namespace kestiva::services::calendar {

OrderedJson AgendaEventJSON(const AgendaEvent& e);
OrderedJson AgendaEventsJSON(const std::vector<AgendaEvent>& list);
OrderedJson InvitationJSON(const AgendaInvitation& i);
OrderedJson InvitationsJSON(const std::vector<AgendaInvitation>& list);
OrderedJson CalendarAccountsJSON(const std::vector<CalendarAccountInfo>& list);
OrderedJson RSVPResultJSON(const SendCalendarRSVPResult& r);
OrderedJson ReminderSettingsJSON(const EventReminderSettings& s);
// A request object from the page; a field of the wrong type fails.
Result<SendCalendarRSVPRequest> ParseRSVPRequest(const Json& j);

}  // namespace kestiva::services::calendar
