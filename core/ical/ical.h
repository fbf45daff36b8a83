// iCalendar objects (RFC 5545) as mail carries them: invitations, replies,
// counters and cancellations in text/calendar parts.
//
// Parse reads one object into a Calendar of Events. It is tolerant:
// malformed lines are skipped, unknown properties and components ignored,
// and what a user may want to know is kept as warning texts instead of
// failing the parse. Hard limits bound the work for hostile input (1 MiB,
// 50,000 lines, 500 events, 500 attendees per event, 200 RDATE and EXDATE
// entries, fixed byte lengths for texts). Times are Moments: a whole day,
// an instant in UTC, a wall clock in a named zone that may or may not be
// known, or a floating wall clock read in the reader's zone.
//
// Every routine here is pure and may run on any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/tz/tz.h"

namespace kestiva::ical {

// ---- Moments.

using TimeKind = std::string;
inline constexpr const char* kKindDate = "date";          // a whole day
inline constexpr const char* kKindUTC = "utc";            // a date-time with a trailing Z
inline constexpr const char* kKindZoned = "zoned";        // a date-time with a TZID
inline constexpr const char* kKindFloating = "floating";  // neither
inline constexpr const char* kKindDuration = "duration";  // a DURATION's text until FinishTimes

struct Moment {
  TimeKind Kind;      // empty for the empty moment
  std::string TZID;   // only for "zoned"
  std::string Local;  // YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS, or a DURATION's text
  TimePoint UTC{};
  bool HasUTC = false;
  bool TZKnown = false;

  bool IsZero() const { return Kind.empty() && Local.empty(); }
};

// The parameters of one content line, keys upper-cased. A line without
// parameters has no map (present false).
struct Params {
  bool present = false;
  std::map<std::string, std::string> values;

  // The value of `name` (upper-cased first); "" when absent.
  std::string get(std::string_view name) const;
};

// ---- The calendar.

struct Attendee {
  std::string Email;     // as Address gives it, never empty
  std::string Name;      // CN, unescaped, at most 256 bytes
  std::string PartStat;  // upper-cased; "NEEDS-ACTION" when absent or blank
  std::string Role;      // upper-cased; empty when absent
  bool RSVP = false;
};

struct Event {
  std::string UID;
  std::string RecurrenceID;     // as written, trimmed
  std::string RecurrenceRange;  // RANGE of RECURRENCE-ID, upper-cased
  int64_t Sequence = 0;
  Moment DTStamp;
  std::string Method;  // the calendar's
  std::string Status;
  std::string Summary;
  std::string Location;
  std::string Description;
  std::string OrganizerEmail;
  std::string OrganizerName;
  std::vector<Attendee> Attendees;
  Moment Start;
  Moment End;
  bool AllDay = false;
  std::string RRule;
  std::vector<std::string> ExDates;  // one entry per EXDATE property, date-list form
  std::vector<std::string> RDates;
  std::vector<std::string> Warnings;

  // The first attendee whose address (lower-cased) is in `own`.
  std::optional<Attendee> SelfAttendee(const std::set<std::string>& own) const;
};

struct Calendar {
  std::string Method;
  std::string ProdID;
  std::vector<Event> Events;  // in the order in which they ended
  std::vector<std::string> Warnings;
};

extern const Error kErrTooLarge;      // "ical: object too large"
extern const Error kErrNotICalendar;  // "ical: not an iCalendar object"
extern const Error kErrNoVEvent;      // "ical: no VEVENT found"

struct ParseResult {
  // Absent only with kErrTooLarge or kErrNotICalendar; present beside
  // kErrNoVEvent (its Method, ProdID and Warnings).
  std::optional<Calendar> calendar;
  Error err;
};

// `reader` is the zone floating times are read in; none means UTC.
ParseResult Parse(std::string_view data, const std::optional<tz::Zone>& reader = std::nullopt);

// A calendar address reduced to a lower-cased mail address: "mailto:" (any
// case) taken off, angle brackets honoured; empty when the text holds no
// usable address (another scheme, blanks, quotes, commas, line breaks or
// the characters ";", ":", "<", ">" inside it). At most 320 bytes.
std::string Address(std::string_view text);

// ---- Moments and zones.

// DTSTART, DTEND or DTSTAMP (only VALUE and TZID are read). An unreadable
// value gives the empty moment.
Moment parseMoment(std::string_view name, const Params& params, std::string_view value,
                   const std::optional<tz::Zone>& reader);
// A TZID resolved to a zone: IANA names, UTC spellings, vendor paths ending
// in an IANA name, Windows names, and names with a numeric UTC offset.
std::optional<tz::Zone> LoadLocation(std::string_view tzid);
// An iCalendar DURATION; nullopt when invalid or beyond a signed 64-bit
// count of nanoseconds.
std::optional<Duration> ParseDuration(std::string_view text);
// The end of an event from its DURATION, the default end, and an end
// before the start clamped to it, with their warnings.
void FinishTimes(Event& event, const std::optional<tz::Zone>& reader);

}  // namespace kestiva::ical
