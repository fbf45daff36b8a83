// The reply mail of an answer: its subject, plain and HTML bodies, and how
// the event's time is written (English, 12-hour clock).
#include <chrono>
#include <cstdio>

#include "core/base/text.h"
#include "core/ical/ical.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/rsvp.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

// The tables are indexed by the calendar's own numbers: c_encoding() runs from 0 for Sunday, while
// months run from 1 and so need the - 1. 2025-03-04 gives "Tue Mar 4, 2025", with no zero before
// the day.
std::string DateText(sys_days d) {
  year_month_day ymd{d};
  weekday wd{d};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %s %u, %d", kShortWeekdays[wd.c_encoding()], kShortMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
  return buf;
}

// Expects a time within one day, 0 up to but not including 24 hours. Hours 0 and 12 both leave 0
// after h % 12 and are written as 12, so midnight is "12am" and noon "12pm". Full hours drop the
// minutes: 09:00 is "9am", 15:30 is "3:30pm".
std::string ClockText(seconds since_midnight) {
  hh_mm_ss hms{since_midnight};
  int h = static_cast<int>(hms.hours().count());
  int m = static_cast<int>(hms.minutes().count());
  const char* ampm = h < 12 ? "am" : "pm";
  int h12 = h % 12 == 0 ? 12 : h % 12;
  char buf[16];
  if (m == 0) {
    std::snprintf(buf, sizeof buf, "%d%s", h12, ampm);
  } else {
    std::snprintf(buf, sizeof buf, "%d:%02d%s", h12, m, ampm);
  }
  return buf;
}

// "YYYY-MM-DD" at the start of a text.
std::optional<sys_days> DayOf(std::string_view s) {
  // The length is checked first because s[4] and s[7] are read below. Text after the tenth
  // character is ignored, so a full date-time gives its day too.
  if (s.size() < 10) return std::nullopt;
  int y = 0;
  unsigned mo = 0, d = 0;
  if (std::sscanf(std::string(s.substr(0, 10)).c_str(), "%4d-%2u-%2u", &y, &mo, &d) != 3 || s[4] != '-' ||
      s[7] != '-') {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{mo}, day{d}};
  // Numbers that parse can still name no real day, such as 2025-02-30; those count as no date.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// Absent, empty and unparsable times all come out as nullopt, so callers have one case to handle.
std::optional<TimePoint> Instant(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  auto t = ParseRFC3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

// "YYYY-MM-DDTHH:MM:SS" as wall-clock seconds.
std::optional<tz::LocalSeconds> WallOf(std::string_view s) {
  auto d = DayOf(s);
  if (!d || s.size() < 19 || s[10] != 'T') return std::nullopt;
  int h = 0, m = 0, sec = 0;
  if (std::sscanf(std::string(s.substr(11, 8)).c_str(), "%2d:%2d:%2d", &h, &m, &sec) != 3) return std::nullopt;
  return tz::LocalSeconds(d->time_since_epoch()) + hours(h) + minutes(m) + seconds(sec);
}

// A zone ID that loads wins whatever StartKind says. Without one the zone is UTC, and the flag is
// true just for the floating kind: such times are then shown from their local text with no zone
// name, while an unknown zone is shown as UTC.
std::pair<tz::Zone, bool> RsvpZone(const db::CalendarEvent& row) {
  std::string id(TrimSpace(row.StartTZID));
  if (!id.empty()) {
    if (auto z = ical::LoadLocation(id)) return {*z, false};
  }
  return {tz::Zone::UTC(), row.StartKind == ical::kKindFloating};
}

// Half-open range of days: end is the day after the last one.
struct Days {
  sys_days first;
  sys_days end;
};

// Takes the local date where it can be read, else the UTC day of the instant.
std::optional<Days> RsvpDays(const db::CalendarEvent& row) {
  auto day = [](const std::string& local, const std::optional<std::string>& utc) -> std::optional<sys_days> {
    if (auto d = DayOf(local)) return d;
    if (auto t = Instant(utc)) return floor<days>(*t);
    return std::nullopt;
  };
  auto first = day(row.StartLocal, row.StartUTC);
  if (!first) return std::nullopt;
  auto end = day(row.EndLocal, row.EndUTC);
  // A missing end, or one not after the start, makes a one-day event, so end is at least one day
  // past first.
  if (!end || *end <= *first) end = *first + days(1);
  return Days{*first, *end};
}

// Escapes in a single pass over the input, so the & of an entity just written is not escaped
// again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string YYYYMMDD(sys_days d) {
  year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

// Turns control characters, line breaks included, into spaces before collapsing, so a title or
// name stays on one line in the subject. Bytes from 0x80 up are kept, which leaves UTF-8 whole.
// "Design\treview" becomes "Design review".
std::string cleanInviteText(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return CollapseSpace(s);
}

std::string rsvpVerbPhrase(const std::string& partstat) {
  if (partstat == "ACCEPTED") return "has accepted";
  if (partstat == "DECLINED") return "has declined";
  if (partstat == "TENTATIVE") return "has tentatively accepted";
  return "";
}

std::string accountDisplayName(const db::Account& account) {
  return account.DisplayName ? cleanInviteText(*account.DisplayName) : "";
}

// A display name that is empty after cleaning counts as none, and the trimmed address stands in
// for it.
std::string rsvpWho(const db::Account& account) {
  std::string name = accountDisplayName(account);
  return name.empty() ? std::string(TrimSpace(account.Email)) : name;
}

// Returns "" when the start can't be read; rsvpSubject and rsvpBody then leave the time out.
std::string rsvpWhen(const db::CalendarEvent& row) {
  if (row.AllDay) {
    auto d = RsvpDays(row);
    if (!d) return "";
    // Back from the exclusive end to the last day shown: 4 March to 7 March reads "Tue Mar 4, 2025
    // - Thu Mar 6, 2025".
    sys_days last = d->end - days(1);
    if (last > d->first) return DateText(d->first) + " - " + DateText(last);
    return DateText(d->first);
  }
  // StartUTC is required for floating events too, although their text comes from the local fields
  // when those can be read.
  auto start = Instant(row.StartUTC);
  if (!start) return "";
  auto end = Instant(row.EndUTC);
  auto [zone, floating] = RsvpZone(row);
  std::optional<tz::LocalSeconds> ws, we;
  if (floating) {
    ws = WallOf(row.StartLocal);
    we = WallOf(row.EndLocal);
    if (!ws) {
      ws = tz::LocalSeconds(floor<seconds>(*start).time_since_epoch());
      if (end) we = tz::LocalSeconds(floor<seconds>(*end).time_since_epoch());
    }
  } else {
    ws = zone.ToLocal(*start);
    if (end) we = zone.ToLocal(*end);
  }
  // Splits the wall time into its day and the seconds since midnight that ClockText needs.
  auto sday = floor<days>(*ws);
  std::string text = DateText(sys_days(sday.time_since_epoch())) + " " + ClockText(*ws - sday);
  // An end that is missing or not later than the start is dropped, leaving the start alone.
  if (we && *we > *ws) {
    auto eday = floor<days>(*we);
    // The end repeats the date just when it falls on another day: "9am - 10am", but "10:30pm - Wed
    // Mar 5, 2025 1am".
    if (eday == sday) {
      text += " - " + ClockText(*we - eday);
    } else {
      text += " - " + DateText(sys_days(eday.time_since_epoch())) + " " + ClockText(*we - eday);
    }
  }
  // The abbreviation is the one in force at the start, so Berlin shows CET in March's first week
  // and CEST in summer.
  if (!floating) text += " (" + zone.AbbreviationAt(*start) + ")";
  return text;
}

std::string rsvpScopeNote(const std::string& scope, const ical::RecurrenceRef& ref) {
  if (scope == "series") return "This answers the whole recurring meeting.";
  if (scope == "occurrence") {
    if (TrimSpace(ref.ID).empty()) return "This answers one occurrence only.";
    return "This answers the occurrence on " + ref.ID + " only.";
  }
  return "";
}

// Builds for example "Design review @ Tue Mar 4, 2025 9am - 10am (CET) (Events Team)" after the
// answer's prefix; the time and the label are each left out when empty. The organiser argument is
// used when the row has no usable name.
std::string rsvpSubject(const std::string& partstat, const db::CalendarEvent& row, const std::string& organiser) {
  std::string subject = ical::ReplySummary(partstat, cleanInviteText(row.Summary));
  if (std::string when = rsvpWhen(row); !when.empty()) subject += " @ " + when;
  std::string label = cleanInviteText(row.OrganizerName);
  if (label.empty()) label = organiser;
  if (!label.empty()) subject += " (" + label + ")";
  return subject;
}

// Returns the plain text first, then the HTML. Both are built from the same four strings, so they
// say the same; escaping is done just for the HTML.
std::pair<std::string, std::string> rsvpBody(const std::string& partstat, const std::string& who,
                                             const db::CalendarEvent& row, const ical::RecurrenceRef& ref) {
  const std::string first = std::string(TrimSpace(who + " " + rsvpVerbPhrase(partstat))) + " this invitation.";
  const std::string title = cleanInviteText(row.Summary);
  const std::string time = rsvpWhen(row);
  const std::string note = rsvpScopeNote(invitationScope(row), ref);
  std::string plain = first + "\n\n";
  if (!title.empty()) plain += title + "\n";
  if (!time.empty()) plain += time + "\n";
  if (!note.empty()) plain += "\n" + note + "\n";
  std::string html = "<!DOCTYPE html><html><body><p>" + HTMLEscape(first) + "</p>";
  if (!title.empty() || !time.empty()) {
    html += "<p>";
    if (!title.empty()) html += "<b>" + HTMLEscape(title) + "</b>";
    if (!title.empty() && !time.empty()) html += "<br>";
    if (!time.empty()) html += HTMLEscape(time);
    html += "</p>";
  }
  if (!note.empty()) html += "<p>" + HTMLEscape(note) + "</p>";
  html += "</body></html>";
  return {plain, html};
}

// Fills the reply's times from the row and leaves untouched whatever can't be read. All-day events
// get dates with the exclusive end, such as 20250304 and 20250307, not the last day that rsvpWhen
// shows.
void rsvpReplyTimes(ical::ReplyInput& in, const db::CalendarEvent& row) {
  if (row.AllDay) {
    if (auto d = RsvpDays(row)) {
      in.AllDay = true;
      in.StartDate = YYYYMMDD(d->first);
      in.EndDate = YYYYMMDD(d->end);
    }
    return;
  }
  // A floating time is no fixed instant, so Start and End keep their defaults rather than claim
  // one.
  if (RsvpZone(row).second) return;
  if (auto s = Instant(row.StartUTC)) in.Start = *s;
  if (auto e = Instant(row.EndUTC)) in.End = *e;
}

}  // namespace kestiva::services::calendar
