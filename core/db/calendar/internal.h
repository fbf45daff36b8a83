// The calendar store's shared SQL pieces: the row reader's columns and
// scanner, the account filter, the provider shadow rule and the revision
// counter.
#pragma once

#include <string>
#include <vector>

#include "core/db/calendar/calendar.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// The 27 base columns, account_id through updated_at, in table order.
extern const char* const kCalendarBaseCols;
// The base columns and the nine provider columns the row reader reads.
extern const char* const kCalendarEventCols;
// The same under a table alias ("e."), and the base columns alone, with
// `my_partstat` read as UserAnswerOf: what every list read hands on.
std::string CalendarEventColsOf(const std::string& alias);
std::string CalendarBaseColsOf(const std::string& alias);
// The user's answer to the row under `alias`, as SQL: the user's own
// current reply to it, else (an occurrence) the user's current answer to
// its whole series, else the row's `my_partstat`.
std::string UserAnswerOf(const std::string& alias);
// The 11 reply columns in table order.
extern const char* const kCalendarReplyCols;

std::vector<APICalendarAttendee> DecodeAttendees(const std::string& text);

// Reads the 27 base columns starting at `first`.
template <class R>
CalendarEvent scanCalendarBase(const R& r, int first = 0) {
  CalendarEvent e;
  int i = first;
  e.AccountID = r.Int64(i++);
  e.ICalUID = r.Text(i++);
  e.RecurrenceID = r.Text(i++);
  e.Sequence = r.Int64(i++);
  e.DTStamp = r.Text(i++);
  e.Method = r.Text(i++);
  e.Status = r.Text(i++);
  e.Cancelled = r.Int64(i++) != 0;
  e.Summary = r.Text(i++);
  e.Location = r.Text(i++);
  e.OrganizerEmail = r.Text(i++);
  e.OrganizerName = r.Text(i++);
  e.StartKind = r.Text(i++);
  e.StartTZID = r.Text(i++);
  e.TZKnown = r.Int64(i++) != 0;
  e.StartLocal = r.Text(i++);
  e.EndLocal = r.Text(i++);
  if (!r.IsNull(i)) e.StartUTC = r.Text(i);
  ++i;
  if (!r.IsNull(i)) e.EndUTC = r.Text(i);
  ++i;
  e.AllDay = r.Int64(i++) != 0;
  e.RRule = r.Text(i++);
  e.ExDates = r.Text(i++);
  e.RDates = r.Text(i++);
  e.RecurrenceRange = r.Text(i++);
  e.MyPartStat = r.Text(i++);
  if (!r.IsNull(i)) e.SourceEmailID = r.Text(i);
  ++i;
  e.UpdatedAt = r.Text(i++);
  return e;
}

// Reads the 36 columns of the row reader starting at `first`. Attendees
// that do not decode are left out; the row is still read.
template <class R>
CalendarEvent scanCalendarEvent(const R& r, int first = 0) {
  CalendarEvent e = scanCalendarBase(r, first);
  int i = first + 27;
  e.API.Source = r.Text(i++);
  e.API.CalendarID = r.Text(i++);
  e.API.EventID = r.Text(i++);
  e.API.Attendees = DecodeAttendees(r.Text(i++));
  e.API.Description = r.Text(i++);
  e.API.VideoURL = r.Text(i++);
  e.API.Transparent = r.Int64(i++) != 0;
  e.API.OrganizerSelf = r.Int64(i++) != 0;
  e.API.Reminders = r.Text(i++);
  return e;
}

template <class R>
CalendarReply scanCalendarReply(const R& r, int first = 0) {
  CalendarReply c;
  int i = first;
  c.AccountID = r.Int64(i++);
  c.ICalUID = r.Text(i++);
  c.RecurrenceID = r.Text(i++);
  c.AttendeeEmail = r.Text(i++);
  c.AttendeeName = r.Text(i++);
  c.PartStat = r.Text(i++);
  c.Sequence = r.Int64(i++);
  c.DTStamp = r.Text(i++);
  c.IsSelf = r.Int64(i++) != 0;
  if (!r.IsNull(i)) c.SourceEmailID = r.Text(i);
  ++i;
  c.UpdatedAt = r.Text(i++);
  return c;
}
// Every row of an open result set; stops at the first error.
Result<std::vector<CalendarEvent>> scanCalendarEvents(Rows& rows);

// "<alias>account_id IN (...)" and its argument; "0" (reads nothing) for an
// empty list.
std::string AccountCondition(const AccountScope& scope, const std::string& alias, Args& args);
// The provider shadow rule for a row under `alias`: mail rows whose account
// holds a provider row of the same UID are left out.
std::string NotShadowed(const std::string& alias);

// The revision the next changed row receives, inside one write transaction.
struct apiRevCounter {
  int64_t next = 0;
};
Result<apiRevCounter> newAPIRevCounter(Tx& tx);

// The attendee list as stored ("[]" for none) and as fingerprinted.
std::string AttendeesJSON(const std::vector<APICalendarAttendee>& attendees);
Result<std::vector<CalendarReply>> scanCalendarReplies(Rows& rows);

// A byte cut that ends on a character.
std::string CutText(const std::string& s, size_t max_bytes);

}  // namespace kestiva::db
