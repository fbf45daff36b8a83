// Recurring series as rows: the masters of a window expanded into one row
// per occurrence, so that every consumer (agenda, clash search, reminders)
// handles an occurrence exactly like a single event; the occurrence id,
// which names one occurrence everywhere; and the label of a rule.
//
// An occurrence row is a copy of its master with the four time fields
// replaced; its recurrence id stays empty. A series is keyed by its UID and
// account, so equal UIDs in two accounts are two series. A series the
// expander refuses stays as its stored master.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/db/calendar/calendar.h"
#include "core/ical/recur.h"
#include "core/tz/tz.h"

namespace kestiva::services::calendar {

// The trimmed UID, a NUL, the account id.
std::string seriesKey(const db::CalendarEvent& row);
// The UID, a NUL, the recurrence id; for a row without recurrence id and
// with a rule, "@" and the occurrence's start (RFC 3339 UTC).
std::string occurrenceID(const std::string& start_utc, const db::CalendarEvent& row);
std::string recurrenceLabel(const std::string& rrule);
// Non-blank trimmed lines.
std::vector<std::string> splitLines(std::string_view text);
// Distinct trimmed non-empty UIDs in first-seen order.
std::vector<std::string> seriesUIDs(const std::vector<db::CalendarEvent>& rows);

struct Expansion {
  std::vector<db::CalendarEvent> rows;  // masters in input order, each master's occurrences by start
  std::set<std::string> handled;        // series keys that made at least one occurrence
};
// Occurrences that overlap [from, to): also those that began before `from`
// and still run at it. At most `per_series` per master and `total` in all.
Expansion expandCalendarSeries(const std::vector<db::CalendarEvent>& masters,
                               const std::vector<db::CalendarEvent>& overrides, TimePoint from, TimePoint to,
                               int per_series, int total, const std::optional<tz::Zone>& floating);
std::vector<db::CalendarEvent> dropHandledMasters(std::vector<db::CalendarEvent> rows,
                                                  const std::set<std::string>& handled);

db::CalendarEvent occurrenceRow(const ical::Occurrence& occ, const db::CalendarEvent& master);
// End minus start in real time, when both instants read and the end is not
// before the start.
std::optional<Duration> utcSpan(const db::CalendarEvent& row);
// End minus start on the wall clock; 0 when either does not read or the end
// comes first.
Duration localSpan(const db::CalendarEvent& row);
std::string shiftLocal(const std::string& text, Duration d, bool all_day);

}  // namespace kestiva::services::calendar
