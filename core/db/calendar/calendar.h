// The calendar store's events and replies: one row of calendar_events per
// account, iCalendar UID and recurrence id, from the iCalendar parts of mail
// or from a provider's calendar (provider rows, provider.h), and one row of
// calendar_event_replies per attendee answer. The desktop and the hub carry
// the same store.
//
// Every instant in these tables is RFC 3339 text in UTC with whole seconds
// and "Z" (FormatCalendarTime); range queries compare the texts, so every
// writer and every bound uses exactly that form. Day keys are YYYY-MM-DD.
//
// Mail writes follow winner rules: a copy replaces the stored row only with
// a higher SEQUENCE, or the same SEQUENCE and a DTSTAMP at least as new
// (never over a provider row); at the same SEQUENCE a cancellation is never
// undone, and the user's own answer survives a re-delivery. Every write
// transaction that changes rows spends revisions from one store-wide
// counter (the largest api_rev plus one), the change feed of provider.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct APICalendarAttendee {
  std::string Email;
  std::string Name;
  std::string PartStat;
  bool Self = false;
};

// The provider part of a row (provider.h); never serialised with the event.
struct CalendarEventAPI {
  std::string Source;
  std::string CalendarID;
  std::string EventID;
  std::vector<APICalendarAttendee> Attendees;
  std::string Description;
  std::string VideoURL;
  bool Transparent = false;
  bool OrganizerSelf = false;
  std::string Reminders;
  // Set only by ListUnansweredInvitations on a provider occurrence that
  // stands for its whole series.
  bool Series = false;
};

struct CalendarEvent {
  int64_t AccountID = 0;
  std::string ICalUID;
  std::string RecurrenceID;
  int64_t Sequence = 0;
  std::string DTStamp;
  std::string Method;
  std::string Status;
  bool Cancelled = false;
  std::string Summary;
  std::string Location;
  std::string OrganizerEmail;
  std::string OrganizerName;
  std::string StartKind;
  std::string StartTZID;
  bool TZKnown = true;
  std::string StartLocal;
  std::string EndLocal;
  std::optional<std::string> StartUTC;
  std::optional<std::string> EndUTC;
  bool AllDay = false;
  std::string RRule;
  std::string ExDates;
  std::string RDates;
  std::string RecurrenceRange;
  // As stored by the point read (GetCalendarEvent); as the user's answer
  // stands by every list read (queries.h): the user's own reply to the row
  // while it is current, else for an occurrence the user's answer to its
  // whole series, else the stored status.
  std::string MyPartStat;
  std::optional<std::string> SourceEmailID;
  std::string UpdatedAt;
  CalendarEventAPI API;
};

struct CalendarReply {
  int64_t AccountID = 0;
  std::string ICalUID;
  std::string RecurrenceID;
  std::string AttendeeEmail;  // stored lower-cased
  std::string AttendeeName;
  std::string PartStat;
  int64_t Sequence = 0;
  std::string DTStamp;
  bool IsSelf = false;
  std::optional<std::string> SourceEmailID;  // none: an answer given in this program
  std::string UpdatedAt;
};

// Which accounts a query reads: every account, or exactly the listed ones.
// An empty list reads nothing (a caller whose filter left no account must
// not see every account's calendar).
struct AccountScope {
  bool all = false;
  std::vector<int64_t> ids;

  static AccountScope All() { return {true, {}}; }
  static AccountScope Only(std::vector<int64_t> ids) { return {false, std::move(ids)}; }
};

// ---- Text forms.

// "2006-01-02T15:04:05Z".
std::string FormatCalendarTime(TimePoint t);
// The current time in that form.
std::string nowUTCString();
// "col IN (?,?,?)" for n placeholders (n > 0).
std::string inClause(std::string_view column, size_t n);
// Each name of a comma-separated list trimmed and prefixed, joined by ", ".
std::string prefixCols(std::string_view columns, std::string_view prefix);

// The provider's reminder list ('' unknown, "none" known empty, else
// minutes joined by ","): the minutes within 0..40320 as written, and
// whether the list is known.
struct Reminders {
  std::vector<int> minutes;
  bool known = false;
};
Reminders ParseReminders(std::string_view text);

// ---- Writes from mail and from the user's answers.

// Returns the number of rows inserted or changed.
Result<int64_t> UpsertCalendarEvents(Database& db, const std::vector<CalendarEvent>& events);
Result<int64_t> UpsertCalendarReplies(Database& db, const std::vector<CalendarReply>& replies);
// The user's answer on the row of that exact key; whether a row changed.
Result<bool> SetCalendarMyPartStat(Database& db, int64_t account_id, const std::string& uid,
                                   const std::string& recurrence_id, const std::string& partstat);
// Deleting a missing reply is no error.
Error DeleteCalendarReply(Database& db, int64_t account_id, const std::string& uid, const std::string& recurrence_id,
                          const std::string& attendee);

// The user's own answer as one of the user's other devices holds it now:
// `answer` given ("ACCEPTED", "DECLINED" or "TENTATIVE"; the own reply row
// of `attendee` replaced whatever its SEQUENCE and DTSTAMP, since the
// devices' order of answers decided already) or, empty, taken back (the
// own reply row removed); the user's status on the row set to `status`
// when there is one. One transaction; whether anything changed.
struct OwnAnswer {
  std::string Answer;
  std::optional<std::string> Status;
  int64_t Sequence = 0;
  std::string DTStamp;
};
Result<bool> SetOwnCalendarAnswer(Database& db, int64_t account_id, const std::string& uid,
                                  const std::string& recurrence_id, const std::string& attendee, const OwnAnswer& a);

// ---- Point reads.

// The row (with its provider part) or none.
Result<std::optional<CalendarEvent>> GetCalendarEvent(Database& db, int64_t account_id, const std::string& uid,
                                                      const std::string& recurrence_id);
// The replies of exactly that key, newest first.
Result<std::vector<CalendarReply>> ListCalendarReplies(Database& db, int64_t account_id, const std::string& uid,
                                                       const std::string& recurrence_id);

}  // namespace kestiva::db
