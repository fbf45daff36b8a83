// The zones an object defines itself. Outlook writes TZIDs such as
// "Customized Time Zone" that no zone name resolves, with a VTIMEZONE that
// holds the zone's offsets and its yearly changes; those let such an event
// have an instant. Only the shape mail programs write is read: a fixed
// onset, RDATEs, or a yearly rule on the nth (or nth last) weekday of a
// month.
#include <date/date.h>

#include <cctype>

#include "core/ical/internal.h"

namespace kestiva::ical {

namespace {

int64_t DaysOf(int y, unsigned m, unsigned d) {
  return date::sys_days(date::year(y) / date::month(m) / date::day(d)).time_since_epoch().count();
}

// The day (in days since 1970) of the nth (or nth last) weekday of a month.
std::optional<int64_t> NthWeekday(int year, int month, int ordinal, int weekday) {
  if (ordinal == 0 || month < 1 || month > 12) return std::nullopt;
  date::year_month ym(date::year(year), date::month(static_cast<unsigned>(month)));
  date::weekday wd(static_cast<unsigned>(weekday));
  if (ordinal > 0) {
    date::year_month_weekday ymw(ym.year(), ym.month(), wd[static_cast<unsigned>(ordinal)]);
    if (!ymw.ok()) {
      // A fifth weekday the month lacks means its last one.
      date::year_month_weekday_last last(ym.year(), ym.month(), date::weekday_last(wd));
      return date::sys_days(last).time_since_epoch().count();
    }
    return date::sys_days(ymw).time_since_epoch().count();
  }
  date::year_month_weekday_last last(ym.year(), ym.month(), date::weekday_last(wd));
  int64_t day = date::sys_days(last).time_since_epoch().count() + 7 * (ordinal + 1);
  int64_t first = DaysOf(year, static_cast<unsigned>(month), 1);
  if (day < first) return std::nullopt;
  return day;
}

int YearOf(int64_t wall) {
  int64_t day = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  return static_cast<int>(date::year_month_day(date::sys_days(date::days(day))).year());
}

// The latest onset of an observance at or before `wall`, or nullopt.
std::optional<int64_t> LatestOnset(const Observance& o, int64_t wall) {
  std::optional<int64_t> best;
  auto consider = [&](int64_t onset) {
    if (onset <= wall && (!best || onset > *best)) best = onset;
  };
  if (o.onset <= wall) consider(o.onset);
  for (int64_t r : o.rdates) consider(r);
  if (o.has_rule) {
    int64_t tod = o.onset - (o.onset >= 0 ? o.onset / 86400 : (o.onset - 86399) / 86400) * 86400;
    int year = YearOf(wall);
    for (int y : {year, year - 1}) {
      if (y < YearOf(o.onset)) continue;
      auto day = NthWeekday(y, o.rule_month, o.rule_ordinal, o.rule_weekday);
      if (!day) continue;
      int64_t onset = *day * 86400 + tod;
      if (onset < o.onset) continue;
      // UNTIL is UTC; the onset's UTC is its wall clock less the offset before it.
      if (o.rule_until != 0 && onset - o.offset_from > o.rule_until) continue;
      consider(onset);
    }
  }
  return best;
}

}  // namespace

std::optional<int> CustomZone::OffsetAtLocal(int64_t wall) const {
  const Observance* in_force = nullptr;
  int64_t best = 0;
  const Observance* earliest = nullptr;
  for (const Observance& o : observances) {
    if (!o.ok) continue;
    if (!earliest || o.onset < earliest->onset) earliest = &o;
    if (auto onset = LatestOnset(o, wall); onset && (!in_force || *onset > best)) {
      in_force = &o;
      best = *onset;
    }
  }
  if (in_force) return in_force->offset_to;
  if (earliest) return earliest->offset_from;
  return std::nullopt;
}

std::optional<int> ParseUTCOffset(std::string_view s) {
  if (s.size() != 5 && s.size() != 7) return std::nullopt;
  int sign = s[0] == '+' ? 1 : s[0] == '-' ? -1 : 0;
  if (sign == 0) return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  int h = (s[1] - '0') * 10 + (s[2] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
  int sec = s.size() == 7 ? (s[5] - '0') * 10 + (s[6] - '0') : 0;
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  return sign * (h * 3600 + m * 60 + sec);
}

bool ParseObservanceRule(std::string_view rule, Observance& o) {
  bool yearly = false;
  o.rule_month = 0;
  o.rule_ordinal = 0;
  o.rule_until = 0;
  for (std::string_view part : splitUnquoted(rule, ';')) {
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = UpperASCII(Trim(part.substr(0, eq)));
    std::string value = UpperASCII(Trim(part.substr(eq + 1)));
    if (name == "FREQ") {
      yearly = value == "YEARLY";
    } else if (name == "BYMONTH") {
      auto n = ParseInt(value);
      if (!n || *n < 1 || *n > 12) return false;
      o.rule_month = static_cast<int>(*n);
    } else if (name == "BYDAY") {
      if (value.size() < 3) return false;
      static const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
      std::string code = value.substr(value.size() - 2);
      int wd = -1;
      for (int i = 0; i < 7; ++i) {
        if (code == kDays[i]) wd = i;
      }
      auto ord = ParseInt(value.substr(0, value.size() - 2));
      if (wd < 0 || !ord || *ord == 0 || *ord < -5 || *ord > 5) return false;
      o.rule_weekday = wd;
      o.rule_ordinal = static_cast<int>(*ord);
    } else if (name == "UNTIL") {
      std::string_view u = value;
      while (!u.empty() && u.back() == 'Z') u.remove_suffix(1);
      auto wall = ReadBasicDateTime(u, false);
      if (!wall) wall = ReadBasicDate(u);
      if (!wall) return false;
      o.rule_until = *wall;
    }
  }
  return yearly && o.rule_month != 0 && o.rule_ordinal != 0;
}

}  // namespace kestiva::ical
