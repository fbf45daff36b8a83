// Recurring series: RRULE parsing, a short label, and expansion of a series
// (start, rule, EXDATE and RDATE lists, RECURRENCE-ID overrides) into the
// occurrences inside a time window.
//
// Only a subset of RFC 5545 is accepted, chosen so that every accepted rule
// is expanded exactly; everything else is refused with the one error
// kErrRuleNotSupported, and expansion never half-succeeds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/ical/ical.h"

namespace kestiva::ical {

// "ical: recurrence rule not supported".
extern const Error kErrRuleNotSupported;

using Freq = std::string;  // "DAILY", "WEEKLY", "MONTHLY", "YEARLY"

struct WeekdayNum {
  int Ord = 0;  // 0: every such weekday; 1..53 from the period's start; -1..-53 from its end
  int Day = 0;  // Sunday 0 .. Saturday 6
};

struct Rule {
  std::string Freq;  // a Freq
  int Interval = 1;
  int64_t Count = 0;  // 0: no COUNT
  TimePoint Until{};
  bool HasUntil = false;
  std::vector<WeekdayNum> ByDay;
  std::vector<int> ByMonthDay;
  std::vector<int> ByMonth;  // as written
  int WeekStart = 1;         // Monday
  std::string Raw;

  // "daily", "weekly", ... or "every 3 months".
  std::string Label() const;
};

Result<Rule> ParseRule(std::string_view text);

struct Override {
  std::string RecurrenceID;  // as the parser stores it
  std::string Range;
};

struct Occurrence {
  TimePoint Start;    // UTC
  std::string Local;  // YYYY-MM-DDTHH:MM:SS, or YYYY-MM-DD for a date-only series
  bool First = false;
  bool FromRDate = false;
};

struct Series {
  Moment Start;  // Kind, TZID, Local and TZKnown are read
  std::string RRule;
  std::vector<std::string> ExDates;
  std::vector<std::string> RDates;
  std::vector<Override> Overrides;
  std::optional<tz::Zone> Zone;  // for a floating series; none means UTC
  int Limit = 0;
};

// The occurrences with from <= Start < to, ascending, at most Limit.
Result<std::vector<Occurrence>> Expand(TimePoint from, TimePoint to, const Series& series);

}  // namespace kestiva::ical
