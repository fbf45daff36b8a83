// The date finder's records, calendar arithmetic and recognisers, shared by
// its files and its tests.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/dates/dates.h"

namespace kestiva::services::dates {

// One candidate reading of a stretch of the text being read.
struct dateCand {
  int start = 0;
  int end = 0;
  int priority = 0;
  std::string rule;
  bool timeOnly = false;
  DateHit hit;
  // For a time-only reading: the clock the text gave, in minutes of the
  // day (its When may have moved through a daylight-saving gap).
  int clock = -1;
};

// One match of a recogniser's pattern: the whole match is group 0; an
// absent group has a null data pointer.
struct DateMatch {
  std::string_view text;  // the whole text being read
  std::vector<re2::StringPiece> groups;

  bool Has(int i) const { return i < static_cast<int>(groups.size()) && groups[i].data() != nullptr; }
  std::string_view Group(int i) const {
    return Has(i) ? std::string_view(groups[i].data(), groups[i].size()) : std::string_view();
  }
  int Start(int i = 0) const { return static_cast<int>(groups[i].data() - text.data()); }
  int End(int i = 0) const { return Start(i) + static_cast<int>(groups[i].size()); }
};

// Defaults put into the options (hours outside 1..23, caps of 0 or less).
DateFindOptions WithDefaults(DateFindOptions o);

// ---- Calendar arithmetic: all on the wall clock of the moment's zone.

struct CivilDate {
  int year = 0, month = 0, day = 0;
};
// The moment's calendar date in its zone.
CivilDate civilDateOf(const ZonedTime& m);

ZonedTime startOfDateDay(const ZonedTime& m);
ZonedTime atDateClock(const ZonedTime& m, int hour, int minute);
// Midnight of that date in the zone; nullopt unless 1970 <= year <= 2200
// and the date exists.
std::optional<ZonedTime> makeDateDay(int year, int month, int day, const tz::Zone& zone);
std::optional<int> parseDateYear(std::string_view text);
std::optional<ZonedTime> resolveMonthDay(const ZonedTime& now, int year, bool has_year, int month, int day);
ZonedTime addDateDays(const ZonedTime& m, int days);
// Keeps the day number; a day the target month lacks runs on into the next.
ZonedTime addDateMonths(const ZonedTime& m, int months);
ZonedTime addDateDuration(const ZonedTime& m, Duration d);
int weekdayOf(const ZonedTime& m);  // Sunday 0 .. Saturday 6
ZonedTime weekdayForward(const ZonedTime& m, int weekday);
ZonedTime weekdayNextWeek(const ZonedTime& m, int weekday);
ZonedTime weekdayBack(const ZonedTime& m, int weekday);
ZonedTime endOfWorkWeek(const ZonedTime& m);
ZonedTime endOfMonth(const ZonedTime& m);
ZonedTime startOfNextMonth(const ZonedTime& m);
ZonedTime startOfNextWeek(const ZonedTime& m);
ZonedTime nextBusinessDay(const ZonedTime& m);
ZonedTime nextMorning(const ZonedTime& m, int hour);
// The deadline word that ends just before `offset`, normalised; empty when
// there is none.
std::string deadlineMarkerBefore(std::string_view text, size_t offset);

// ---- Recognisers: one candidate or none for one match.

std::optional<dateCand> candISO(const DateMatch& m, const DateFindOptions& o);
std::optional<dateCand> candDayMonth(const DateMatch& m, const DateFindOptions& o);
std::optional<dateCand> candMonthDay(const DateMatch& m, const DateFindOptions& o);
std::optional<dateCand> candNumeric(const DateMatch& m, const DateFindOptions& o);
std::optional<dateCand> candShortNumeric(const DateMatch& m, const DateFindOptions& o);
std::optional<dateCand> candDayOfMonth(const DateMatch& m, const DateFindOptions& o);
std::optional<dateCand> candRelative(const DateMatch& m, const DateFindOptions& o);
std::optional<dateCand> candWeekday(const DateMatch& m, const DateFindOptions& o, bool abbreviated);
std::optional<dateCand> candInN(const DateMatch& m, const DateFindOptions& o);
std::optional<dateCand> candClock(const DateMatch& m, const DateFindOptions& o);
std::optional<dateCand> candClockDaypart(const DateMatch& m, const DateFindOptions& o);

// ---- The finder's steps.

std::vector<dateCand> collectDateCandidates(std::string_view text, const DateFindOptions& o);
std::vector<dateCand> mergeDateAndTime(std::string_view text, std::vector<dateCand> cands);

// ---- Masking.

void maskNotThisSender(std::string& buf, std::string_view text);
void maskTokens(std::string& buf, const std::vector<const re2::RE2*>& patterns);

}  // namespace kestiva::services::dates
