// The read side of the calendar store for everything that shows or plans by
// time: rows overlapping a window, recurring series with their overrides
// and replies, rows whose zone is unknown, rows from given messages, the
// invitations still to answer, and overlapping events.
//
// Every event query leaves out a mail row when its account holds a provider
// row of the same UID (the provider shadow rule). A limit of 0 or less is
// the query's default. All of them read on the read pool.
//
// Every row they give carries the user's answer in `MyPartStat`, whatever
// road the answer took: the user's own reply to the row while its
// SEQUENCE is not below the row's (an organiser's change numbered higher is
// asked again, as the row's stored status then says); else, for an
// occurrence, the user's answer to the whole series while that answer is
// current for the series and was given with the occurrence as it stands
// (a provider occurrence: any answer to its series); else the stored
// status. An occurrence answered alone keeps its own answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/calendar/calendar.h"
#include "core/db/sqlite/database.h"
#include "core/tz/tz.h"

namespace kestiva::db {

// A window from `from` (inclusive) to `to` (exclusive), stored UTC texts.
// A timed row lies in it when it starts before `to` and starts at or after
// `from` or ends after it (a row without an end ends at its start). An
// all-day row lies in it when its own dates meet the calendar days that the
// window covers in the viewer's zone: an event of 5 March is on the viewer's
// 5 March whatever the viewer's offset.
struct CalendarWindow {
  std::string from;
  std::string to;
  tz::Zone viewer;
};

// Rows in the window, earliest start first; cancelled ones only when asked.
// Default limit 500.
Result<std::vector<CalendarEvent>> ListCalendarEventsBetween(Database& db, const AccountScope& accounts,
                                                             const CalendarWindow& window, bool include_cancelled,
                                                             int limit);
// Series masters (a rule or RDATEs, no recurrence id) that start before
// `before`, newest first; the caller expands them. Default limit 200.
Result<std::vector<CalendarEvent>> ListRecurringCalendarSeries(Database& db, const AccountScope& accounts,
                                                               const std::string& before, bool include_cancelled,
                                                               int limit);
// Override and occurrence rows of those UIDs, cancelled and provider rows
// included, by UID then recurrence id. Default limit 1000.
Result<std::vector<CalendarEvent>> ListCalendarSeriesOverrides(Database& db, const AccountScope& accounts,
                                                               const std::vector<std::string>& uids, int limit);
// Replies of those UIDs, any occurrence, by UID then newest. Default 2000.
Result<std::vector<CalendarReply>> ListCalendarRepliesForUIDs(Database& db, const AccountScope& accounts,
                                                              const std::vector<std::string>& uids, int limit);
// Replies whose event lies in the window, is live and not shadowed, by the
// event's start then newest. Default 2000.
Result<std::vector<CalendarReply>> ListCalendarRepliesBetween(Database& db, const AccountScope& accounts,
                                                              const CalendarWindow& window, int limit);
// Rows whose start zone could not be resolved, by wall-clock start.
// Default 200.
Result<std::vector<CalendarEvent>> ListCalendarEventsWithUnknownZone(Database& db, const AccountScope& accounts,
                                                                     int limit);
// Up to 20 rows written by those messages, live masters first, any account.
Result<std::vector<CalendarEvent>> ListCalendarEventsBySourceEmails(Database& db, const std::vector<std::string>& ids);

// Invitations the user has not answered that start at or after `now`: live,
// "NEEDS-ACTION", no own reply. A provider series shows once, as its first
// open occurrence with RecurrenceID "" and API.Series set when more than
// one is open. Earliest first; default limit 100.
Result<std::vector<CalendarEvent>> ListUnansweredInvitations(Database& db, const AccountScope& accounts,
                                                             const std::string& now, int limit);

struct CalendarConflict {
  CalendarEvent A;  // stored first; starts in the window
  CalendarEvent B;
};
// Pairs of timed, live, not declined events of one account that overlap
// strictly, A starting in [from, to). By A's start; default limit 100.
Result<std::vector<CalendarConflict>> FindCalendarConflicts(Database& db, const AccountScope& accounts,
                                                            const std::string& from, const std::string& to,
                                                            int limit);

}  // namespace kestiva::db
