/*
 * Turns stored recurring events into one row for each occurrence inside a time window, within a
 * limit per series and one for all. expandCalendarSeries groups the overrides by seriesKey, has
 * ical::Expand work out the occurrences and lets occurrenceRow copy the master with new times. The
 * keys of series that gave rows go back in handled; passing them to dropHandledMasters removes
 * those masters from a list, so a series isn't shown both as itself and as its occurrences. The
 * smaller helpers read and shift wall-clock text and make IDs and labels.
 */
#include "core/services/calendar/series.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "core/base/text.h"
#include "core/db/calendar/calendar.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS" as wall-clock seconds.
std::optional<tz::LocalSeconds> ReadLocal(std::string_view s, bool all_day) {
  s = TrimSpace(s);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // An all-day text may be longer, as its first ten characters are enough; a timed one must have
  // exactly 19.
  if (all_day) {
    if (s.size() < 10 || std::sscanf(std::string(s.substr(0, 10)).c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3) {
      return std::nullopt;
    }
  } else {
    if (s.size() != 19 || s[10] != 'T' ||
        std::sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) {
      return std::nullopt;
    }
    // Second 60 is let through for leap seconds and carries into the next minute.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return tz::LocalSeconds(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(sec);
}

std::string WriteLocal(tz::LocalSeconds t, bool all_day) {
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{sys_days(days.time_since_epoch())};
  char buf[32];
  if (all_day) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
  } else {
    hh_mm_ss hms{t - days};
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
  }
  return buf;
}

std::optional<TimePoint> ReadUTC(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  auto t = ParseRFC3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// The NUL keeps the parts apart: without it UID "a1" in account 2 and UID "a" in account 12 would
// share a key. It is made with std::string(1, '\0') because a "\0" literal would append nothing.
std::string seriesKey(const db::CalendarEvent& row) {
  return std::string(TrimSpace(row.ICalUID)) + std::string(1, '\0') + std::to_string(row.AccountID);
}

// Expanded rows share the master's UID and empty RecurrenceID, so the start is what tells them
// apart. Overrides have their own RecurrenceID and single events need no suffix.
std::string occurrenceID(const std::string& start_utc, const db::CalendarEvent& row) {
  std::string id = row.ICalUID + std::string(1, '\0') + row.RecurrenceID;
  if (row.RecurrenceID.empty() && !TrimSpace(row.RRule).empty()) id += "@" + start_utc;
  return id;
}

// A rule that can't be parsed or has no label still shows as "repeats"; "" means no rule.
std::string recurrenceLabel(const std::string& rrule) {
  if (TrimSpace(rrule).empty()) return "";
  auto rule = ical::ParseRule(rrule);
  if (rule) {
    std::string label = rule->Label();
    if (!label.empty()) return label;
  }
  return "repeats";
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  if (TrimSpace(text).empty()) return out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (std::string_view t = TrimSpace(piece); !t.empty()) out.emplace_back(t);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Keeps the order of first appearance; the set just filters repeats.
std::vector<std::string> seriesUIDs(const std::vector<db::CalendarEvent>& rows) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    std::string uid(TrimSpace(r.ICalUID));
    if (!uid.empty() && seen.insert(uid).second) out.push_back(uid);
  }
  return out;
}

// nullopt means the length is unknown, which differs from a known length of zero.
std::optional<Duration> utcSpan(const db::CalendarEvent& row) {
  auto s = ReadUTC(row.StartUTC);
  auto e = ReadUTC(row.EndUTC);
  if (!s || !e || *e < *s) return std::nullopt;
  return *e - *s;
}

// Measured on the wall clock, apart from utcSpan: across a clock change the two can differ by an
// hour. Unreadable or reversed times count as zero.
Duration localSpan(const db::CalendarEvent& row) {
  auto s = ReadLocal(row.StartLocal, row.AllDay);
  auto e = ReadLocal(row.EndLocal, row.AllDay);
  if (!s || !e || *e < *s) return Duration(0);
  return duration_cast<Duration>(*e - *s);
}

// Text that can't be read comes back unchanged. "2025-03-04" moved by 72 hours as all-day gives
// "2025-03-07".
std::string shiftLocal(const std::string& text, Duration d, bool all_day) {
  auto t = ReadLocal(text, all_day);
  if (!t) return text;
  return WriteLocal(*t + duration_cast<seconds>(d), all_day);
}

db::CalendarEvent occurrenceRow(const ical::Occurrence& occ, const db::CalendarEvent& master) {
  db::CalendarEvent row = master;
  row.StartUTC = db::FormatCalendarTime(occ.Start);
  row.StartLocal = occ.Local;
  // With no known length the end is cleared; otherwise the copy would keep the end of the master's
  // first occurrence.
  if (auto span = utcSpan(master)) {
    row.EndUTC = db::FormatCalendarTime(occ.Start + *span);
  } else {
    row.EndUTC.reset();
  }
  row.EndLocal = shiftLocal(occ.Local, localSpan(master), master.AllDay);
  return row;
}

Expansion expandCalendarSeries(const std::vector<db::CalendarEvent>& masters,
                               const std::vector<db::CalendarEvent>& overrides, TimePoint from, TimePoint to,
                               int per_series, int total, const std::optional<tz::Zone>& floating) {
  Expansion out;
  if (masters.empty() || per_series <= 0 || total <= 0 || to <= from) return out;
  std::map<std::string, std::vector<ical::Override>> by_series;
  for (const auto& o : overrides) {
    std::string rid(TrimSpace(o.RecurrenceID));
    if (rid.empty()) continue;
    // The key includes the account, so an override in one account doesn't touch the same UID in
    // another.
    by_series[seriesKey(o)].push_back(ical::Override{rid, o.RecurrenceRange});
  }
  int budget = total;
  for (const auto& m : masters) {
    if (budget <= 0) break;
    ical::Series s;
    s.Start.Kind = m.StartKind;
    s.Start.TZID = m.StartTZID;
    s.Start.Local = m.StartLocal;
    s.Start.TZKnown = m.TZKnown;
    s.RRule = m.RRule;
    s.ExDates = splitLines(m.ExDates);
    s.RDates = splitLines(m.RDates);
    if (auto it = by_series.find(seriesKey(m)); it != by_series.end()) s.Overrides = it->second;
    s.Zone = floating;
    // The budget is shared in the order of the masters: with total 5 and per_series 3, a first
    // series that uses 3 leaves 2 for the next.
    s.Limit = std::min(per_series, budget);
    // An occurrence that began before the window and still runs at its
    // start belongs to it: expand from the start minus the length.
    const Duration span = utcSpan(m).value_or(Duration(0));
    auto occs = ical::Expand(from - span, to, s);
    if (!occs || occs->empty()) continue;
    bool any = false;
    for (const auto& occ : *occs) {
      if (budget <= 0) break;
      // Drops what ended by the window's start. With a window from 10:00 and a length of two
      // hours, 08:00 goes and 08:30 stays; one starting exactly at 10:00 stays even with no
      // length.
      if (occ.Start < from && occ.Start + span <= from) continue;
      out.rows.push_back(occurrenceRow(occ, m));
      --budget;
      any = true;
    }
    // Marked just when a row was added, so a series that failed to expand or ran out of budget
    // keeps its master in dropHandledMasters.
    if (any) out.handled.insert(seriesKey(m));
  }
  return out;
}

std::vector<db::CalendarEvent> dropHandledMasters(std::vector<db::CalendarEvent> rows,
                                                  const std::set<std::string>& handled) {
  if (handled.empty()) return rows;
  std::vector<db::CalendarEvent> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // Overrides have a RecurrenceID and stay, even when their series was expanded.
    if (r.RecurrenceID.empty() && handled.count(seriesKey(r))) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kestiva::services::calendar
