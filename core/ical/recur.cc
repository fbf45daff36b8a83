// Recurrence rules and their expansion; see recur.h.
//
// The walk counts calendar days as day numbers and wall clocks as seconds
// in the series zone, and turns each visited date into an instant through
// the zone (a reading in a daylight-saving gap moves forward, one in an
// overlap is its earlier instant), so a zoned 09:00 series stays at 09:00
// local time across a change.
#include "core/ical/recur.h"

#include <date/date.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <unordered_set>

#include "core/ical/internal.h"

namespace kestiva::ical {

// ParseRule reads the text of a recurrence rule, and Expand lists the occurrences of a series
// within a window. Expand first fixes the start and zone through seriesClock and collects what
// EXDATE entries and overrides exclude. Then walkRule hands it candidate instants, which it
// filters, and the RDATE entries are added before the final sort. What cannot be expanded exactly
// is refused, and every failure here carries the same error, so a caller gets either a list or a
// refusal, not an approximation.
const Error kErrRuleNotSupported = Error::New("ical: recurrence rule not supported");

namespace {

// Bounds the period index counted from the series start, not the dates visited. A daily rule with
// interval 1 reaches about 273 years.
constexpr int kMaxPeriods = 100000;
constexpr int64_t kDay = 86400;

tl::unexpected<Error> Unsupported() { return Fail(kErrRuleNotSupported); }

// Rounds down where C++ division rounds towards zero, so times before 1970 fall on the right day:
// -1 second is day -1, not day 0. The divisor must be positive.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Days since 1970-01-01, which is 0. CivilOfDay is the inverse.
int64_t DayNumber(int y, int m, int d) {
  return date::sys_days(date::year(y) / date::month(static_cast<unsigned>(m)) / date::day(static_cast<unsigned>(d)))
      .time_since_epoch()
      .count();
}

struct Civil {
  int y = 0, m = 0, d = 0;
};

Civil CivilOfDay(int64_t day) {
  date::year_month_day ymd{date::sys_days(date::days(day))};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Sunday is 0 and Saturday 6, the same numbering as the code table in weekdayCode.
int WeekdayOfDay(int64_t day) { return static_cast<int>(date::weekday(date::sys_days(date::days(day))).c_encoding()); }

int daysInMonth(int y, int m) {
  return static_cast<int>(static_cast<unsigned>(
      date::year_month_day_last(date::year(y), date::month_day_last(date::month(static_cast<unsigned>(m)))).day()));
}

std::optional<int> weekdayCode(std::string_view s) {
  std::string u = UpperASCII(Trim(s));
  static const char* kCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (int i = 0; i < 7; ++i) {
    if (u == kCodes[i]) return i;
  }
  return std::nullopt;
}

// An item is a weekday with an optional ordinal: "-1FR" gives Ord -1 and Day 5, while "MO" gives
// Ord 0, meaning every Monday. On failure `out` may hold the items read so far.
bool parseByDay(std::string_view v, std::vector<WeekdayNum>& out) {
  for (std::string_view raw : splitUnquoted(v, ',')) {
    std::string item = UpperASCII(Trim(raw));
    if (item.size() < 2) return false;
    auto day = weekdayCode(std::string_view(item).substr(item.size() - 2));
    if (!day) return false;
    WeekdayNum w{0, *day};
    if (item.size() > 2) {
      auto ord = ParseInt(std::string_view(item).substr(0, item.size() - 2));
      // Zero is refused because Ord 0 already stands for an item without an ordinal.
      if (!ord || *ord == 0 || *ord < -53 || *ord > 53) return false;
      w.Ord = static_cast<int>(*ord);
    }
    out.push_back(w);
  }
  return !out.empty();
}

bool parseIntList(std::string_view v, int lo, int hi, bool allow_negative, std::vector<int>& out) {
  for (std::string_view raw : splitUnquoted(v, ',')) {
    auto n = ParseInt(Trim(raw));
    if (!n) return false;
    // With negatives allowed the range is mirrored: 1 to 31 also admits -31 to -1, but never 0.
    bool ok = (*n >= lo && *n <= hi) || (allow_negative && *n <= -lo && *n >= -hi);
    if (!ok) return false;
    out.push_back(static_cast<int>(*n));
  }
  return !out.empty();
}

// An instant from seconds, clamped to what a TimePoint holds: an UNTIL in
// year 9999 means "never".
TimePoint ClampedInstant(int64_t unix_seconds) {
  if (auto t = InstantOf(unix_seconds)) return *t;
  // Both bounds are dereferenced without a test, so they must remain values that InstantOf
  // accepts.
  return unix_seconds < 0 ? *InstantOf(-8520336000) : *InstantOf(8835955199);
}

std::optional<TimePoint> parseUntil(std::string_view v) {
  std::string_view s = Trim(v);
  // A date without a time covers its whole day: midnight plus 86400 minus 1 is 23:59:59, so an
  // occurrence at 09:00 that day still counts.
  if (auto day = ReadBasicDate(s)) return ClampedInstant(*day + kDay - 1);
  while (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.remove_suffix(1);
  if (auto wall = ReadBasicDateTime(s, false)) return ClampedInstant(*wall);
  return std::nullopt;
}

// ---- Series values.

struct SeriesClock {
  // seriesClock sets this for zoned and floating starts; UTC and all-day starts keep the default
  // zone.
  tz::Zone zone;
  int64_t start_wall = 0;  // wall clock in the zone
  TimePoint start;
  bool date_only = false;
};

std::optional<TimePoint> InZone(const tz::Zone& zone, int64_t wall) {
  // The range is tested before the conversion and again after it, as the zone's offset can push a
  // value near the edge out of range.
  if (!InstantOf(wall)) return std::nullopt;
  auto t = zone.FromLocal(tz::LocalSeconds(std::chrono::seconds(wall)));
  if (!InstantOf(UnixSeconds(t))) return std::nullopt;
  return t;
}

// Wall clocks are seconds counted as if the local reading were UTC, so dividing by kDay gives the
// local date.
int64_t WallOf(const tz::Zone& zone, TimePoint t) { return zone.ToLocal(t).time_since_epoch().count(); }

std::optional<SeriesClock> seriesClock(const Series& s) {
  const Moment& m = s.Start;
  if (m.Local.empty()) return std::nullopt;
  SeriesClock c;
  std::optional<int64_t> wall;
  if (m.Kind == kKindUTC) {
    wall = ReadLocalText(m.Local, false);
  } else if (m.Kind == kKindDate) {
    wall = ReadLocalText(m.Local, true);
    c.date_only = true;
  } else if (m.Kind == kKindZoned) {
    if (!m.TZKnown) return std::nullopt;
    // TZKnown may have been set through the object's own VTIMEZONE, which gives the start an
    // instant but no loadable zone. Such a series is refused here.
    auto zone = LoadLocation(m.TZID);
    if (!zone) return std::nullopt;
    c.zone = *zone;
    wall = ReadLocalText(m.Local, false);
  } else if (m.Kind == kKindFloating) {
    // A floating start is read in the zone the series supplies, or in UTC without one.
    c.zone = s.Zone ? *s.Zone : tz::Zone::UTC();
    wall = ReadLocalText(m.Local, false);
  } else {
    return std::nullopt;
  }
  if (!wall) return std::nullopt;
  auto start = InZone(c.zone, *wall);
  if (!start) return std::nullopt;
  c.start_wall = *wall;
  c.start = *start;
  return c;
}

struct DateValue {
  TimePoint instant;
  std::optional<std::string> date;  // YYYY-MM-DD of an eight-digit value
};

// Reads three forms: eight digits are midnight in `zone` and also yield the date, a trailing Z
// means UTC, and anything else is a wall clock in `zone`.
std::optional<DateValue> parseDateValue(std::string_view v, const tz::Zone& zone) {
  std::string_view s = Trim(v);
  if (s.empty()) return std::nullopt;
  if (auto day = ReadBasicDate(s)) {
    auto t = InZone(zone, *day);
    if (!t) return std::nullopt;
    return DateValue{*t, FormatLocalDate(*day)};
  }
  if (s.back() == 'Z' || s.back() == 'z') {
    while (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.remove_suffix(1);
    auto wall = ReadBasicDateTime(s, false);
    if (!wall) return std::nullopt;
    auto t = InstantOf(*wall);
    if (!t) return std::nullopt;
    return DateValue{*t, std::nullopt};
  }
  auto wall = ReadBasicDateTime(s, false);
  if (!wall) return std::nullopt;
  auto t = InZone(zone, *wall);
  if (!t) return std::nullopt;
  return DateValue{*t, std::nullopt};
}

struct DateList {
  std::vector<TimePoint> instants;
  // Local days, which Expand uses to exclude whatever falls on them, at any time of day.
  std::vector<std::string> dates;
};

std::optional<DateList> parseDateList(std::string_view text, const tz::Zone& series_zone) {
  std::string_view s = Trim(text);
  DateList out;
  // Blank text is an empty list, not a failure.
  if (s.empty()) return out;
  // Values without a TZID of their own are read in the zone of the series.
  tz::Zone zone = series_zone;
  bool dates = false;
  std::string_view values = s;
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    values = s.substr(colon + 1);
    for (std::string_view p : splitUnquoted(s.substr(0, colon), ';')) {
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = UpperASCII(Trim(p.substr(0, eq)));
      std::string value(Trim(p.substr(eq + 1)));
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      if (name == "TZID") {
        auto z = LoadLocation(value);
        // An unknown zone fails the whole list, since reading its times in another zone would
        // shift them.
        if (!z) return std::nullopt;
        zone = *z;
      } else if (name == "VALUE") {
        std::string up = UpperASCII(value);
        if (up == "DATE") {
          dates = true;
        } else if (up != "DATE-TIME") {
          return std::nullopt;
        }
      }
    }
  }
  for (std::string_view raw : splitUnquoted(values, ',')) {
    std::string_view item = Trim(raw);
    if (item.empty()) continue;
    // A slash marks a period, which is not supported.
    if (item.find('/') != std::string_view::npos) return std::nullopt;
    auto v = parseDateValue(item, zone);
    if (!v) return std::nullopt;
    out.instants.push_back(v->instant);
    if (v->date) {
      out.dates.push_back(*v->date);
    } else if (dates) {
      // With VALUE=DATE even a value that carries a time stands for its whole local day.
      out.dates.push_back(FormatLocalDate(WallOf(zone, v->instant)));
    }
  }
  return out;
}

// ---- The walk.

std::vector<int> monthDaySet(int y, int m, const Rule& r) {
  int n = daysInMonth(y, m);
  std::vector<int> out;
  for (int v : r.ByMonthDay) {
    // Negative days count from the end: -1 in a month of 30 days is 30 + 1 - 1 = 30. A day the
    // month lacks is left out, not moved to another date.
    int d = v < 0 ? n + 1 + v : v;
    if (d >= 1 && d <= n) out.push_back(d);
  }
  return out;
}

std::optional<int> nthWeekdayOfMonth(int y, int m, int ord, int weekday) {
  int n = daysInMonth(y, m);
  int first_wd = WeekdayOfDay(DayNumber(y, m, 1));
  if (ord > 0) {
    // For the second Monday of a month that starts on a Wednesday: 1 + (1 - 3 + 7) % 7 + 7 = 13.
    int d = 1 + (weekday - first_wd + 7) % 7 + 7 * (ord - 1);
    return d <= n ? std::optional<int>(d) : std::nullopt;
  }
  int last_wd = WeekdayOfDay(DayNumber(y, m, n));
  // Counts back from the month's end. For the last Friday of a 31-day month ending on a Wednesday:
  // 31 - (3 - 5 + 7) % 7 = 26.
  int d = n - (last_wd - weekday + 7) % 7 - 7 * (-ord - 1);
  return d >= 1 ? std::optional<int>(d) : std::nullopt;
}

std::vector<int> monthlyDays(int y, int m, int start_day, const Rule& r) {
  // Sets drop duplicates and keep the days ascending. The intersection below needs that order, and
  // so does walkRule, which stops at the first date past UNTIL.
  std::set<int> by_month_day, by_day;
  if (!r.ByMonthDay.empty()) {
    for (int d : monthDaySet(y, m, r)) by_month_day.insert(d);
  }
  if (!r.ByDay.empty()) {
    int n = daysInMonth(y, m);
    for (const WeekdayNum& w : r.ByDay) {
      if (w.Ord != 0) {
        if (auto d = nthWeekdayOfMonth(y, m, w.Ord, w.Day)) by_day.insert(*d);
      } else {
        for (int d = 1; d <= n; ++d) {
          if (WeekdayOfDay(DayNumber(y, m, d)) == w.Day) by_day.insert(d);
        }
      }
    }
  }
  std::vector<int> out;
  // With both parts given a day must satisfy both: BYMONTHDAY=13 with BYDAY=FR leaves only a
  // Friday the 13th.
  if (!r.ByMonthDay.empty() && !r.ByDay.empty()) {
    std::set_intersection(by_month_day.begin(), by_month_day.end(), by_day.begin(), by_day.end(),
                          std::back_inserter(out));
  } else if (!r.ByMonthDay.empty()) {
    out.assign(by_month_day.begin(), by_month_day.end());
  } else if (!r.ByDay.empty()) {
    out.assign(by_day.begin(), by_day.end());
  } else if (start_day <= daysInMonth(y, m)) {
    out.push_back(start_day);
  }
  return out;
}

// Walks the rule's instances in date order from the series start, handing
// each to `emit` (false: stop). Ends normally at UNTIL, COUNT, `emit`'s
// stop or the horizon; fails when the horizon is not reached within the
// period cap. Without COUNT the periods that end before `skip_to` are not
// visited: nothing in them could be emitted.
Error walkRule(const SeriesClock& c, TimePoint skip_to, TimePoint to, const Rule& r,
               const std::function<bool(TimePoint, bool)>& emit) {
  // Seconds since local midnight. Flooring keeps this positive before 1970: a wall clock of -54000
  // lies on day -1 and gives 32400, which is 09:00.
  int64_t tod = c.date_only ? 0 : c.start_wall - FloorDiv(c.start_wall, kDay) * kDay;
  if (r.HasUntil && c.start > r.Until) return {};
  int64_t count = 1;
  // The start is the first instance and counts towards COUNT even if the rule itself would not
  // produce it.
  if (!emit(c.start, true) || (r.Count > 0 && count >= r.Count)) return {};

  // Periods are compared by local day while `to` is an instant. The two spare days cover the
  // zone's offset, so no instance inside the window is cut off.
  int64_t horizon = UnixSeconds(to) + 2 * kDay;
  std::set<int> months(r.ByMonth.begin(), r.ByMonth.end());
  std::set<int> weekdays;
  // Ordinals are lost here, which is harmless: only the daily and weekly branches use this set,
  // and ParseRule refuses ordinals for both.
  for (const WeekdayNum& w : r.ByDay) weekdays.insert(w.Day);
  int64_t start_day = FloorDiv(c.start_wall, kDay);
  Civil s = CivilOfDay(start_day);

  bool stopped = false;
  // Visits one date; false when the walk must stop.
  auto visit = [&](int y, int m, int d) {
    if (d < 1 || d > daysInMonth(y, m)) return true;
    auto t = InZone(c.zone, DayNumber(y, m, d) * kDay + tod);
    // Skips dates of the first period that precede the start, and the start itself, which has
    // already been emitted.
    if (!t || *t <= c.start) return true;
    if (r.HasUntil && *t > r.Until) return false;
    // Counted before `emit` sees it, so instances outside the window or excluded by EXDATE still
    // use up COUNT.
    ++count;
    if (!emit(*t, false)) return false;
    return !(r.Count > 0 && count >= r.Count);
  };

  // Where the walk may start without COUNT: a little before the window in
  // the series zone.
  int64_t skip_day = FloorDiv(WallOf(c.zone, skip_to), kDay) - 3;
  Civil k = CivilOfDay(skip_day);
  int v0 = 0;
  // Goes back to the first day of the start's week: a Wednesday start with weeks beginning on
  // Monday goes back (3 - 1 + 7) % 7 = 2 days. With an interval above 1 this decides which weeks
  // take part.
  int64_t week_start = start_day - ((WeekdayOfDay(start_day) - r.WeekStart + 7) % 7);
  // With COUNT the walk has to begin at the start, because every earlier instance must be counted.
  if (r.Count == 0) {
    int64_t ahead = 0;
    if (r.Freq == "DAILY") {
      ahead = FloorDiv(skip_day - start_day, r.Interval);
    } else if (r.Freq == "WEEKLY") {
      ahead = FloorDiv(skip_day - week_start, 7LL * r.Interval);
    } else if (r.Freq == "MONTHLY") {
      ahead = FloorDiv((k.y * 12LL + k.m) - (s.y * 12LL + s.m), r.Interval);
    } else {
      ahead = FloorDiv(k.y - s.y, r.Interval);
    }
    // One more period of margin. For a daily rule with interval 2 and a skip day 101 days after
    // the start, 50 becomes 49, so the walk begins at day 98. A result of zero or less means
    // starting at the beginning.
    ahead -= 1;
    if (ahead > 0) v0 = static_cast<int>(std::min<int64_t>(ahead, kMaxPeriods));
  }

  std::vector<int> year_months(months.begin(), months.end());  // ascending
  // Used by yearly rules: without BYMONTH they stay in the month of the start.
  if (year_months.empty()) year_months.push_back(s.m);
  for (int v = v0; v < kMaxPeriods && !stopped; ++v) {
    if (r.Freq == "DAILY") {
      int64_t day = start_day + static_cast<int64_t>(v) * r.Interval;
      if (day * kDay > horizon) return {};
      Civil d = CivilOfDay(day);
      if (!months.empty() && !months.count(d.m)) continue;
      if (!weekdays.empty() && !weekdays.count(WeekdayOfDay(day))) continue;
      if (!r.ByMonthDay.empty()) {
        auto set = monthDaySet(d.y, d.m, r);
        if (std::find(set.begin(), set.end(), d.d) == set.end()) continue;
      }
      stopped = !visit(d.y, d.m, d.d);
    } else if (r.Freq == "WEEKLY") {
      int64_t first = week_start + static_cast<int64_t>(v) * r.Interval * 7;
      if (first * kDay > horizon) return {};
      for (int i = 0; i < 7 && !stopped; ++i) {
        int64_t day = first + i;
        int wd = WeekdayOfDay(day);
        // Without BYDAY a weekly rule repeats on the weekday of the start.
        bool in = weekdays.empty() ? wd == WeekdayOfDay(start_day) : weekdays.count(wd) > 0;
        Civil d = CivilOfDay(day);
        if (!in || (!months.empty() && !months.count(d.m))) continue;
        stopped = !visit(d.y, d.m, d.d);
      }
    } else if (r.Freq == "MONTHLY") {
      int64_t number = s.y * 12LL + s.m + static_cast<int64_t>(v) * r.Interval;
      // Months run from 1 to 12, hence the minus 1: December 2024 is number 24300, and 24299 / 12
      // = 2024 leaves month 12. Without it December would become month 0 of the next year.
      int year = static_cast<int>((number - 1) / 12);
      int month = static_cast<int>(number - year * 12LL);
      if (DayNumber(year, month, 1) * kDay > horizon) return {};
      if (!months.empty() && !months.count(month)) continue;
      for (int d : monthlyDays(year, month, s.d, r)) {
        if (!visit(year, month, d)) {
          stopped = true;
          break;
        }
      }
    } else {
      // Cannot overflow: the index stays below kMaxPeriods and ParseRule caps the interval at
      // 1000, so the product stays below 100 million.
      int year = s.y + v * r.Interval;
      if (DayNumber(year, 1, 1) * kDay > horizon) return {};
      for (int month : year_months) {
        for (int d : monthlyDays(year, month, s.d, r)) {
          if (!visit(year, month, d)) {
            stopped = true;
            break;
          }
        }
        if (stopped) break;
      }
    }
  }
  if (stopped) return {};
  // The cap was reached before the horizon. Expand then discards what it has collected and reports
  // the error.
  return kErrRuleNotSupported;
}

}  // namespace

// Describes frequency and interval alone, such as "weekly" or "every 2 weeks"; an unset frequency
// gives "".
std::string Rule::Label() const {
  const char* adjective = nullptr;
  const char* unit = nullptr;
  if (Freq == "DAILY") {
    adjective = "daily", unit = "days";
  } else if (Freq == "WEEKLY") {
    adjective = "weekly", unit = "weeks";
  } else if (Freq == "MONTHLY") {
    adjective = "monthly", unit = "months";
  } else if (Freq == "YEARLY") {
    adjective = "yearly", unit = "years";
  } else {
    return "";
  }
  if (Interval <= 1) return adjective;
  return "every " + std::to_string(Interval) + " " + unit;
}

// Refuses any part it does not know, because ignoring one would produce wrong dates. Parts may
// come in any order, so checks that involve several of them wait until the end.
Result<Rule> ParseRule(std::string_view text) {
  std::string_view s = Trim(text);
  if (s.empty()) return Unsupported();
  Rule r;
  r.Raw = std::string(s);
  std::set<std::string> seen;
  for (std::string_view raw : splitUnquoted(s, ';')) {
    std::string_view part = Trim(raw);
    // Allows stray semicolons, such as one at the end.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return Unsupported();
    std::string name = UpperASCII(Trim(part.substr(0, eq)));
    std::string_view value = Trim(part.substr(eq + 1));
    // A repeated part is refused, which also keeps the list parts from being filled twice.
    if (!seen.insert(name).second) return Unsupported();
    if (name == "FREQ") {
      std::string f = UpperASCII(value);
      if (f != "DAILY" && f != "WEEKLY" && f != "MONTHLY" && f != "YEARLY") return Unsupported();
      r.Freq = f;
    } else if (name == "INTERVAL") {
      auto n = ParseInt(value);
      if (!n || *n < 1 || *n > 1000) return Unsupported();
      r.Interval = static_cast<int>(*n);
    } else if (name == "COUNT") {
      auto n = ParseInt(value);
      if (!n || *n <= 0) return Unsupported();
      r.Count = *n;
    } else if (name == "UNTIL") {
      auto u = parseUntil(value);
      if (!u) return Unsupported();
      r.Until = *u;
      r.HasUntil = true;
    } else if (name == "BYDAY") {
      if (!parseByDay(value, r.ByDay)) return Unsupported();
    } else if (name == "BYMONTHDAY") {
      if (!parseIntList(value, 1, 31, true, r.ByMonthDay)) return Unsupported();
    } else if (name == "BYMONTH") {
      if (!parseIntList(value, 1, 12, false, r.ByMonth)) return Unsupported();
    } else if (name == "WKST") {
      auto d = weekdayCode(value);
      if (!d) return Unsupported();
      r.WeekStart = *d;
    } else if (name == "X-EVOLUTION-ENDDATE") {
      // An extension some programs add; it changes nothing.
    } else {
      return Unsupported();
    }
  }
  bool ordinals = std::any_of(r.ByDay.begin(), r.ByDay.end(), [](const WeekdayNum& w) { return w.Ord != 0; });
  // Combinations the walk cannot honour. For example, a yearly BYDAY without BYMONTH would range
  // over the whole year, while monthlyDays works within a single month.
  if (r.Freq.empty() || (r.Count > 0 && r.HasUntil) || ((r.Freq == "DAILY" || r.Freq == "WEEKLY") && ordinals) ||
      (r.Freq == "WEEKLY" && !r.ByMonthDay.empty()) || (r.Freq == "YEARLY" && !r.ByDay.empty() && r.ByMonth.empty())) {
    return Unsupported();
  }
  return r;
}

// The window includes `from` and excludes `to`. A series with neither a rule nor RDATEs gives an
// empty list, not its single start.
Result<std::vector<Occurrence>> Expand(TimePoint from, TimePoint to, const Series& series) {
  std::vector<Occurrence> out;
  if (series.Limit <= 0 || !(to > from)) return out;
  bool has_rule = !Trim(series.RRule).empty();
  if (!has_rule && series.RDates.empty()) return out;
  auto clock = seriesClock(series);
  if (!clock) return Unsupported();
  Rule rule;
  if (has_rule) {
    auto r = ParseRule(series.RRule);
    if (!r) return Fail(r.error());
    rule = std::move(*r);
  }
  // Exclusions match in two ways: by exact instant, and by local date for values written without a
  // time.
  std::unordered_set<int64_t> excluded;
  std::set<std::string> excluded_dates;
  for (const std::string& entry : series.ExDates) {
    auto list = parseDateList(entry, clock->zone);
    if (!list) return Unsupported();
    for (TimePoint t : list->instants) excluded.insert(UnixSeconds(t));
    excluded_dates.insert(list->dates.begin(), list->dates.end());
  }
  for (const Override& o : series.Overrides) {
    std::string range = UpperASCII(Trim(o.Range));
    // An override that reaches beyond its own instance would move later ones as well, so it is
    // refused.
    if (!range.empty() && range != "THISONLY") return Unsupported();
    auto v = parseDateValue(Trim(o.RecurrenceID), clock->zone);
    if (!v) return Unsupported();
    // The slot that an override replaces is left out of the result.
    excluded.insert(UnixSeconds(v->instant));
    if (v->date) excluded_dates.insert(*v->date);
  }
  out.reserve(16);
  std::unordered_set<int64_t> emitted;
  auto emit = [&](TimePoint t, bool first, bool from_rdate) {
    if (t < from || !(t < to)) return;
    int64_t second = UnixSeconds(t);
    if (excluded.count(second)) return;
    int64_t wall = WallOf(clock->zone, t);
    if (!excluded_dates.empty() && excluded_dates.count(FormatLocalDate(wall))) return;
    // An instant is listed once. Rule instances come first, so an RDATE that repeats one does not
    // mark it as coming from RDATE.
    if (!emitted.insert(second).second) return;
    out.push_back({t, clock->date_only ? FormatLocalDate(wall) : FormatLocalDateTime(wall), first, from_rdate});
  };
  if (has_rule) {
    Error err = walkRule(*clock, from, to, rule, [&](TimePoint t, bool first) {
      emit(t, first, false);
      // Ends the walk as soon as the limit is reached.
      return static_cast<int>(out.size()) < series.Limit;
    });
    if (err) return Fail(err);
  } else {
    // With RDATEs but no rule, the start is still the first instance.
    emit(clock->start, true, false);
  }
  for (const std::string& entry : series.RDates) {
    auto list = parseDateList(entry, clock->zone);
    if (!list) return Unsupported();
    for (TimePoint t : list->instants) {
      if (static_cast<int>(out.size()) >= series.Limit) break;
      emit(t, false, true);
    }
  }
  // RDATEs were appended after the rule's instances, so the list has to be put in time order.
  std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) { return a.Start < b.Start; });
  if (static_cast<int>(out.size()) > series.Limit) out.resize(static_cast<size_t>(series.Limit));
  return out;
}

}  // namespace kestiva::ical
