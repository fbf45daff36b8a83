// The page's JSON forms of the calendar records. Every key of the agenda
// and invitation records is always present (lists empty, never null).
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/calendar/day_labels.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/availability.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/email_tasks.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/meeting_request.h"
#include "core/services/calendar/reminders.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/calendar/tasks.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/calendar/writes.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::services::calendar {

OrderedJson AgendaEventJSON(const AgendaEvent& e);
OrderedJson AgendaEventsJSON(const std::vector<AgendaEvent>& list);
OrderedJson InvitationJSON(const AgendaInvitation& i);
OrderedJson InvitationsJSON(const std::vector<AgendaInvitation>& list);
OrderedJson CalendarAccountsJSON(const std::vector<CalendarAccountInfo>& list);
OrderedJson RSVPResultJSON(const SendCalendarRSVPResult& r);
OrderedJson ReminderSettingsJSON(const EventReminderSettings& s);
OrderedJson FreeBusyResultsJSON(const std::vector<hubclient::FreeBusyResult>& list);
OrderedJson DayLabelsJSON(const std::vector<db::CalendarDayLabel>& list);
// The stored form with the output fields.
OrderedJson WorkingHoursJSON(const WorkingHours& h);
OrderedJson FreeSlotsJSON(const std::vector<FreeSlot>& list);
OrderedJson ReplyAvailabilityJSON(const ReplyAvailability& a);
OrderedJson MeetingRequestJSON(const MeetingRequestResult& m);
OrderedJson ChecklistItemJSON(const db::ChecklistItem& t);
OrderedJson TaskTrayJSON(const TaskTray& t);
OrderedJson EmailTaskSuggestionJSON(const EmailTaskSuggestion& s);

// Request objects from the page; a field of the wrong type fails.
Result<SendCalendarRSVPRequest> ParseRSVPRequest(const Json& j);
Result<CalendarEventRequest> ParseEventRequest(const Json& j);
Result<WorkingHours> ParseWorkingHours(const Json& j);

}  // namespace kestiva::services::calendar
