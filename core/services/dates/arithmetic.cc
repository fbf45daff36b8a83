// Calendar arithmetic of the date finder and the deadline words before a
// date. Days, weeks and months move the calendar date and keep the wall
// clock (adding a day is not 24 hours); only exact durations move the
// instant.
#include <date/date.h>
#include <date/iso_week.h>

#include <cctype>

#include "core/base/text.h"
#include "core/services/dates/internal.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::dates {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A local date and the time past its midnight. day borrows sys_days just for counting; it is no
// UTC instant until AtWall takes it through a zone.
struct Wall {
  date::sys_days day;  // the civil date, counted like sys_days
  seconds tod{0};
};

Wall WallOf(const ZonedTime& m) {
  tz::LocalSeconds local = m.Zone.ToLocal(m.At);
  // floor, because a cast rounds toward zero: one second before the epoch must be day -1 at
  // 23:59:59, so that tod is never negative.
  auto day = date::floor<date::days>(date::sys_seconds(local.time_since_epoch()));
  return {day, local.time_since_epoch() - day.time_since_epoch()};
}

ZonedTime AtWall(const tz::Zone& zone, date::sys_days day, seconds tod) {
  return {zone.FromLocal(tz::LocalSeconds(day.time_since_epoch() + tod)), zone};
}

}  // namespace

DateFindOptions WithDefaults(DateFindOptions o) {
  // 0 means unset, like any hour outside 1..23, so midnight cannot be configured.
  auto hour = [](int& h, int def) {
    if (h < 1 || h > 23) h = def;
  };
  hour(o.EndOfDayHour, 17);
  hour(o.MorningHour, 9);
  hour(o.AfternoonHour, 14);
  hour(o.EveningHour, 20);
  if (o.MaxHits <= 0) o.MaxHits = 8;
  if (o.MaxBytes <= 0) o.MaxBytes = 8192;
  return o;
}

CivilDate civilDateOf(const ZonedTime& m) {
  date::year_month_day ymd(WallOf(m).day);
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

ZonedTime startOfDateDay(const ZonedTime& m) { return AtWall(m.Zone, WallOf(m).day, seconds(0)); }

ZonedTime atDateClock(const ZonedTime& m, int hour, int minute) {
  return AtWall(m.Zone, WallOf(m).day, hours(hour) + minutes(minute));
}

std::optional<ZonedTime> makeDateDay(int year, int month, int day, const tz::Zone& zone) {
  // Tested first because date::month and date::day hold one byte and a large value could wrap.
  // ok() then refuses days the month lacks, such as 2025-02-29.
  if (year < 1970 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                           date::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return AtWall(zone, date::sys_days(ymd), seconds(0));
}

std::optional<int> parseDateYear(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  // At most nine digits, so n cannot overflow an int.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // Three or more digits are taken as written; shorter years pivot at 70: 70 is 1970, 69 is 2069.
  if (s.size() >= 3) return n;
  return n >= 70 ? 1900 + n : 2000 + n;
}

std::optional<ZonedTime> resolveMonthDay(const ZonedTime& now, int year, bool has_year, int month, int day) {
  if (has_year) return makeDateDay(year, month, day, now.Zone);
  ZonedTime today = startOfDateDay(now);
  int this_year = static_cast<int>(date::year_month_day(WallOf(today).day).year());
  auto d = makeDateDay(this_year, month, day, now.Zone);
  if (d) {
    // A recent date stays in this year. On 19 March the limit is 5 March, so 5 March is kept; on
    // 25 March it is 11 March, so 5 March moves to next year.
    if (d->At < addDateDays(today, -14).At) {
      // Next year may lack the day: in May 2024, 29 February has no 2025 date, so the past one is
      // returned.
      if (auto next = makeDateDay(this_year + 1, month, day, now.Zone)) return next;
    }
    return d;
  }
  // Reached when this year lacks the day. Just one more year is tried: 29 February gives 2028 from
  // 2027, but nothing from 2025.
  return makeDateDay(this_year + 1, month, day, now.Zone);
}

ZonedTime addDateDays(const ZonedTime& m, int days) {
  Wall w = WallOf(m);
  return AtWall(m.Zone, w.day + date::days(days), w.tod);
}

ZonedTime addDateMonths(const ZonedTime& m, int months) {
  Wall w = WallOf(m);
  date::year_month_day ymd(w.day);
  date::year_month first = date::year_month(ymd.year(), ymd.month()) + date::months(months);
  // Counting from the 1st lets a missing day spill over: 31 January 2025 plus one month is 1
  // February plus 30 days, 3 March.
  date::sys_days start(first / date::day(1));
  return AtWall(m.Zone, start + date::days(static_cast<unsigned>(ymd.day()) - 1), w.tod);
}

ZonedTime addDateDuration(const ZonedTime& m, Duration d) { return {m.At + d, m.Zone}; }

int weekdayOf(const ZonedTime& m) { return static_cast<int>(date::weekday(WallOf(m).day).c_encoding()); }

ZonedTime weekdayForward(const ZonedTime& m, int weekday) {
  // Weekdays run from 0 for Sunday to 6 for Saturday. The + 7 keeps the remainder non-negative:
  // Friday to Monday is (1 - 5 + 7) % 7 = 3. The same weekday returns m.
  return addDateDays(m, (weekday - weekdayOf(m) + 7) % 7);
}

ZonedTime weekdayNextWeek(const ZonedTime& m, int weekday) {
  ZonedTime w = weekdayForward(m, weekday);
  if (w.At == m.At) w = addDateDays(w, 7);
  iso_week::year_weeknum_weekday a(WallOf(m).day), b(WallOf(w).day);
  // ISO weeks start on Monday. From Monday 3 March 2025, Friday 7 is in the same week and moves to
  // 14; from Wednesday 5, Monday 10 is already in the next week and stays.
  if (a.year() == b.year() && a.weeknum() == b.weeknum()) w = addDateDays(w, 7);
  return w;
}

ZonedTime weekdayBack(const ZonedTime& m, int weekday) {
  int back = (weekdayOf(m) - weekday + 7) % 7;
  // The same weekday goes back a full week, so the result is always before m's date.
  return addDateDays(m, -(back == 0 ? 7 : back));
}

ZonedTime endOfWorkWeek(const ZonedTime& m) {
  int wd = weekdayOf(m);
  if (wd >= 1 && wd <= 5) return addDateDays(m, 5 - wd);
  // Saturday and Sunday belong to the coming week: six or five days ahead to its Friday.
  return addDateDays(m, wd == 6 ? 6 : 5);
}

ZonedTime endOfMonth(const ZonedTime& m) {
  date::year_month_day ymd(WallOf(m).day);
  date::sys_days last(ymd.year() / ymd.month() / date::last);
  return AtWall(m.Zone, last, seconds(0));
}

ZonedTime startOfNextMonth(const ZonedTime& m) {
  date::year_month_day ymd(WallOf(m).day);
  date::year_month next = date::year_month(ymd.year(), ymd.month()) + date::months(1);
  return AtWall(m.Zone, date::sys_days(next / date::day(1)), seconds(0));
}

ZonedTime startOfNextWeek(const ZonedTime& m) {
  // On a Monday this is 0, which becomes 7. Only the date moves; the clock time of m is kept.
  int ahead = (1 - weekdayOf(m) + 7) % 7;
  return addDateDays(m, ahead == 0 ? 7 : ahead);
}

ZonedTime nextBusinessDay(const ZonedTime& m) {
  // Only weekends are skipped; holidays are not known here.
  ZonedTime d = addDateDays(m, 1);
  while (weekdayOf(d) == 0 || weekdayOf(d) == 6) d = addDateDays(d, 1);
  return d;
}

ZonedTime nextMorning(const ZonedTime& m, int hour) {
  ZonedTime same = atDateClock(m, hour, 0);
  // Strictly later: at exactly the given hour the answer is tomorrow.
  if (same.At > m.At) return same;
  return atDateClock(addDateDays(startOfDateDay(m), 1), hour, 0);
}

std::string deadlineMarkerBefore(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  // The 32-byte cut can fall inside a UTF-8 character, so its leftover continuation bytes are
  // skipped next.
  size_t from = offset > 32 ? offset - 32 : 0;
  while (from < offset && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  std::string_view window = text.substr(from, offset - from);
  // A marker in an earlier sentence or line does not count, so only the text after the last stop
  // is searched.
  size_t stop = window.find_last_of(".!?;\n");
  if (stop != std::string_view::npos) window.remove_prefix(stop + 1);
  std::string w = patterns::RepairSameLength(window);
  // The groups point into w, which must stay unchanged until the marker is copied.
  re2::StringPiece groups[2];
  if (!patterns::T().deadlineMarkerBefore->Match(w, 0, w.size(), re2::RE2::UNANCHORED, groups, 2) ||
      groups[1].data() == nullptr) {
    return "";
  }
  std::string marker;
  bool space = false;
  for (char c : std::string_view(groups[1].data(), groups[1].size())) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !marker.empty()) marker.push_back(' ');
    space = false;
    marker.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  }
  if (space) marker.push_back(' ');
  auto drop = [&](std::string_view suffix) {
    if (marker.size() >= suffix.size() && marker.compare(marker.size() - suffix.size(), suffix.size(), suffix) == 0) {
      marker.resize(marker.size() - suffix.size());
    }
  };
  // The colon goes first to uncover the word before it: "deadline is:" becomes "deadline is", then
  // "deadline".
  drop(":");
  drop(" is");
  drop(" on");
  return std::string(TrimSpace(marker));
}

}  // namespace kestiva::services::dates
