/*
 * Turns working hours and a group's calendar rows into a handful of offered meeting times and the
 * paragraph that lists them. AvailabilityForEmailAt resolves an email to its account's group;
 * FreeSlotsForGroupAt then loads hours and zone, asks AvailabilityHorizon how far ahead to read,
 * gathers busy intervals up to there and lets ComputeFreeSlots choose. The horizon and the choice
 * both call availabilityWindows with the same two-hour lead and meeting length, and must go on
 * doing so, or slots could fall on days whose events were not read.
 */
#include "core/services/calendar/availability.h"

#include <algorithm>
#include <cstdio>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

// Equals the upper limit on count in ComputeFreeSlots, so even five picks can each get a day of
// their own.
constexpr int kMaxWindows = 5;
// Leaves room for the sparsest week: with one working weekday whose window today is already too
// short, the fifth window lies 35 days on. It also ends the search when no day is on.
constexpr int kWindowDays = 62;

tz::LocalSeconds LocalMidnight(const tz::Zone& z, TimePoint t) { return floor<days>(z.ToLocal(t)); }

int MinuteOfDay(const tz::Zone& z, TimePoint t) {
  auto l = z.ToLocal(t);
  return static_cast<int>(duration_cast<minutes>(l - floor<days>(l)).count());
}

// Half-open intervals: a meeting from 10:00 to 10:30 does not clash with one that ends at 10:00 or
// starts at 10:30.
bool Overlaps(TimePoint s1, TimePoint e1, TimePoint s2, TimePoint e2) { return s1 < e2 && e1 > s2; }

// Uses the offset in force at t. Sign and size are printed apart: -210 minutes gives '-' with 210
// / 60 = 3 and 210 % 60 = 30, thus -03:30.
std::string Zoned(TimePoint t, const tz::Zone& z) {
  auto off = duration_cast<minutes>(z.OffsetAt(t)).count();
  auto local = z.ToLocal(t);
  auto day = floor<days>(local);
  year_month_day ymd{sys_days(day.time_since_epoch())};
  hh_mm_ss hms{local - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (off == 0) return out + "Z";
  char tzb[24];
  std::snprintf(tzb, sizeof tzb, "%c%02lld:%02lld", off < 0 ? '-' : '+', static_cast<long long>(std::llabs(off) / 60),
                static_cast<long long>(std::llabs(off) % 60));
  return out + tzb;
}

}  // namespace

// A duration below 1 means the configured length, or 30 if that is below 1 too. Applying the
// function twice changes nothing, which matters because FreeSlotsForGroupAt passes its result on
// to functions that call it again.
int meetingLength(int duration, const WorkingHours& hours) {
  int m = duration >= 1 ? duration : hours.MeetingMinutes;
  if (m < 1) m = 30;
  if (m < 15) m = 15;
  if (m > 240) m = 240;
  return m;
}

std::vector<TimeSlot> availabilityWindows(const tz::Zone& zone, TimePoint start, Duration min_length,
                                          const WorkingHours& in) {
  // The loop indexes Days by weekday, 0 to 6, so a list of another size is normalized first.
  const WorkingHours hours = in.Days.size() == 7 ? in : NormalizeWorkingHours(in);
  std::vector<TimeSlot> out;
  const tz::LocalSeconds first = LocalMidnight(zone, start);
  for (int i = 0; i < kWindowDays && static_cast<int>(out.size()) < kMaxWindows; ++i) {
    const tz::LocalSeconds date = first + days(i);
    const int wd = static_cast<int>(weekday{sys_days(floor<days>(date).time_since_epoch())}.c_encoding());
    const WorkingDay& d = hours.Days[wd];
    auto s = parseClock(d.Start), e = parseClock(d.End);
    if (!d.On || !s || !e || *s >= *e) continue;
    // Clock times are added to the local date before conversion, so 09:00 stays 09:00 on a day
    // when the clocks change.
    TimePoint ws = zone.FromLocal(date + minutes(*s));
    TimePoint we = zone.FromLocal(date + minutes(*e));
    // Only the part after start has to hold a meeting, but the whole window is stored:
    // ComputeFreeSlots takes the middle of the full day from it and drops early candidates itself.
    // With start 17:10 and an end of 17:00 the remainder is -10 minutes and the day is passed
    // over.
    if (we - std::max(ws, start) >= min_length) out.push_back({ws, we});
  }
  return out;
}

std::pair<TimePoint, TimePoint> AvailabilityHorizon(const tz::Zone& zone, TimePoint now, int duration,
                                                    const WorkingHours& hours) {
  auto windows = availabilityWindows(zone, now + std::chrono::hours(2), minutes(meetingLength(duration, hours)), hours);
  if (windows.empty()) return {TimePoint{}, TimePoint{}};
  return {now, windows.back().End};
}

bool eventBlocksTime(const CalendarCtx* ctx, const std::string& answer, const db::CalendarEvent& row) {
  if (row.Cancelled || UpperTrim(row.Status) == "CANCELLED") return false;
  if (answer == "DECLINED") return false;
  for (const auto& a : row.API.Attendees) {
    if (a.Self && UpperTrim(a.PartStat) == "DECLINED") return false;
  }
  if (row.API.Transparent) return false;
  // An all-day row without an API source, such as one from a mail invitation, does not take the
  // day.
  if (row.AllDay && row.API.Source.empty()) return false;
  if (ctx) {
    // Without a context or a matching calendar entry there is no role to judge by, and the event
    // blocks.
    if (const db::CalendarListEntry* cal = ctx->entry(row.AccountID, ctx->calendarOf(row))) {
      std::string role = LowerTrim(cal->AccessRole);
      if ((role == "reader" || role == "freebusyreader") && !ctx->involvesSelf(row)) return false;
    }
  }
  return true;
}

std::vector<BusyInterval> busyFromRows(const std::vector<db::CalendarEvent>& rows,
                                       const std::vector<db::CalendarReply>& replies, const CalendarCtx* ctx,
                                       const tz::Zone& zone) {
  std::vector<BusyInterval> out;
  for (const auto& row : rows) {
    if (!eventBlocksTime(ctx, UserAnswerOfRow(row, replies), row)) continue;
    if (!row.StartUTC) continue;
    auto s = ParseRFC3339(*row.StartUTC);
    if (!s) continue;
    std::optional<TimePoint> e;
    if (row.EndUTC) {
      if (auto p = ParseRFC3339(*row.EndUTC)) e = *p;
    }
    if (row.AllDay) {
      int64_t n = 1;
      if (e && *e > *s) {
        // Rounds to the nearest whole day: 47 hours give int(1.96 + 0.5) = 2, and anything under
        // 36 hours gives 1.
        double h = duration_cast<duration<double, std::ratio<3600>>>(*e - *s).count();
        n = std::max<int64_t>(1, static_cast<int64_t>(h / 24.0 + 0.5));
      }
      // The UTC date of the start is taken as a calendar date and laid between midnights of the
      // zone: 2025-03-04 in New York blocks 05:00Z to 05:00Z the next day, not 00:00Z to 00:00Z.
      auto date = floor<days>(*s);
      tz::LocalSeconds midnight{date.time_since_epoch()};
      out.push_back({zone.FromLocal(midnight), zone.FromLocal(midnight + days(n))});
      continue;
    }
    // A missing, unreadable or non-positive length counts as 30 minutes.
    out.push_back({*s, e && *e > *s ? *e : *s + minutes(30)});
  }
  return out;
}

Result<std::vector<BusyInterval>> GroupBusyIntervals(db::Database* db, int64_t group_id, TimePoint from, TimePoint to,
                                                     const tz::Zone& zone, const CalendarZones& zones) {
  std::vector<BusyInterval> out;
  if (!db || group_id <= 0 || to <= from) return out;
  auto ids = db::ListActiveAccountIDsByGroup(*db, group_id);
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return out;
  CalendarCtx ctx = loadCalendarCtxFor(db, *ids, true);
  // The range is widened by a day each way because busyFromRows shifts all-day rows by the zone's
  // offset, so a row just outside in UTC may reach into it.
  auto rows = agendaCalendarRowsOpt(*db, ctx, *ids, from - hours(24), 1000, to + hours(24), false, zones);
  if (!rows) return Fail(rows.error());
  return busyFromRows(rows->rows, rows->replies, &ctx, zone);
}

std::vector<TimeSlot> ComputeFreeSlots(std::vector<BusyInterval> busy, const tz::Zone& zone, TimePoint now, int count,
                                       int duration, const WorkingHours& hours) {
  if (count < 1) count = 3;
  if (count > 5) count = 5;
  const TimePoint earliest = now + std::chrono::hours(2);
  const Duration length = minutes(meetingLength(duration, hours));
  const auto windows = availabilityWindows(zone, earliest, length, hours);
  std::sort(busy.begin(), busy.end(), [](const BusyInterval& a, const BusyInterval& b) { return a.Start < b.Start; });
  struct Day {
    TimeSlot window;
    std::vector<TimeSlot> cands;
    std::vector<TimeSlot> picks;
  };
  std::vector<Day> day_list;
  for (const auto& w : windows) {
    Day d{w, {}, {}};
    const tz::LocalSeconds date = LocalMidnight(zone, w.Start);
    const int m0 = MinuteOfDay(zone, w.Start);
    // Rounds the window's start up to a half hour of the clock: 09:10 is minute 550, (550 + 29) /
    // 30 * 30 = 570, so 09:30; 570 itself stays.
    for (int off = (m0 + 29) / 30 * 30; off < 1440; off += 30) {
      TimePoint c = zone.FromLocal(date + minutes(off));
      // When the clocks jump forward, a skipped time converts to an instant that reads differently
      // on the clock; the round trip exposes it and the candidate is dropped.
      if (MinuteOfDay(zone, c) != off || LocalMidnight(zone, c) != date) continue;
      TimePoint end = c + length;
      if (end > w.End) break;
      if (c < earliest || c < w.Start) continue;
      bool clash = false;
      for (const auto& b : busy) {
        if (Overlaps(b.Start, b.End, c, end)) {
          clash = true;
          break;
        }
      }
      if (!clash) d.cands.push_back({c, end});
    }
    day_list.push_back(std::move(d));
  }
  int total = 0;
  auto free_of_picks = [](const Day& d, const TimeSlot& c) {
    for (const auto& p : d.picks) {
      if (Overlaps(p.Start, p.End, c.Start, c.End)) return false;
    }
    return true;
  };
  for (auto& d : day_list) {
    if (total >= count || d.cands.empty()) continue;
    const TimeSlot* pick = &d.cands.front();
    // Parity counts picks made, not days, so a fully booked day does not upset the alternation
    // between early and late. For 09:00 to 17:00 the middle is 13:00; with nothing free from there
    // on, the earliest candidate stands.
    if (total % 2 == 1) {
      const TimePoint mid = d.window.Start + (d.window.End - d.window.Start) / 2;
      for (const auto& c : d.cands) {
        if (c.Start >= mid) {
          pick = &c;
          break;
        }
      }
    }
    d.picks.push_back(*pick);
    ++total;
  }
  // Second pass: a day with one pick may get another well apart from it. After 09:00-09:30 the
  // two-hour gap admits 11:30; half an hour is tried when two hours fit nowhere.
  for (auto& d : day_list) {
    if (total >= count || d.picks.size() != 1) continue;
    const TimeSlot p = d.picks.front();
    for (Duration gap : {Duration(std::chrono::hours(2)), Duration(minutes(30))}) {
      const TimeSlot* found = nullptr;
      for (const auto& c : d.cands) {
        if (!free_of_picks(d, c)) continue;
        if (c.Start >= p.End + gap || c.End <= p.Start - gap) {
          found = &c;
          break;
        }
      }
      if (found) {
        d.picks.push_back(*found);
        ++total;
        break;
      }
    }
  }
  // Last pass: fills up in date order with whatever does not overlap a pick, adjacent times
  // included. Fewer than count come back when candidates run out.
  for (auto& d : day_list) {
    for (const auto& c : d.cands) {
      if (total >= count) break;
      if (!free_of_picks(d, c)) continue;
      d.picks.push_back(c);
      ++total;
    }
  }
  std::vector<TimeSlot> out;
  for (const auto& d : day_list) out.insert(out.end(), d.picks.begin(), d.picks.end());
  std::sort(out.begin(), out.end(), [](const TimeSlot& a, const TimeSlot& b) { return a.Start < b.Start; });
  return out;
}

std::string FormatSlotLabel(TimePoint start, TimePoint end, const tz::Zone& zone, bool clock24h) {
  auto ls = zone.ToLocal(start), le = zone.ToLocal(end);
  auto sday = floor<days>(ls);
  year_month_day ymd{sys_days(sday.time_since_epoch())};
  weekday wd{sys_days(sday.time_since_epoch())};
  char day[32];
  std::snprintf(day, sizeof day, "%s, %s %u", kShortWeekdays[wd.c_encoding()], kShortMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<unsigned>(ymd.day()));
  hh_mm_ss hs{ls - sday};
  hh_mm_ss he{le - floor<days>(le)};
  int sh = static_cast<int>(hs.hours().count()), sm = static_cast<int>(hs.minutes().count());
  int eh = static_cast<int>(he.hours().count()), em = static_cast<int>(he.minutes().count());
  const char* dash = "\xE2\x80\x93";
  char buf[64];
  if (clock24h) {
    std::snprintf(buf, sizeof buf, "%s, %02d:%02d%s%02d:%02d", day, sh, sm, dash, eh, em);
    return buf;
  }
  auto h12 = [](int h) { return h % 12 == 0 ? 12 : h % 12; };
  // AM or PM is written once when both ends share a half of the day. An end at midnight has hour
  // 0, so 23:00 to 00:00 reads 11:00 PM to 12:00 AM, under the start's date.
  const bool same_half = (sh < 12) == (eh < 12);
  if (same_half) {
    std::snprintf(buf, sizeof buf, "%s, %d:%02d%s%d:%02d %s", day, h12(sh), sm, dash, h12(eh), em, eh < 12 ? "AM" : "PM");
  } else {
    std::snprintf(buf, sizeof buf, "%s, %d:%02d %s%s%d:%02d %s", day, h12(sh), sm, sh < 12 ? "AM" : "PM", dash, h12(eh),
                  em, eh < 12 ? "AM" : "PM");
  }
  return buf;
}

std::string FormatAvailabilityText(const std::vector<FreeSlot>& slots, const std::string& zone_label) {
  // The 5 is plain text and has to follow kMaxWindows by hand.
  if (slots.empty()) return "I could not find a free time in my calendar in the next 5 working days.";
  std::string text =
      zone_label.empty() ? "Here are some times that work for me:" : "Here are some times that work for me (" + zone_label + "):";
  for (const auto& s : slots) text += "\n\xE2\x80\xA2 " + s.Label;
  return text;
}

Result<ReplyAvailability> FreeSlotsForGroupAt(db::Database* db, int64_t group_id, TimePoint now, int count,
                                              int duration, const std::string& fallback_zone,
                                              const CalendarZones& zones) {
  auto [hours, zone] = LoadWorkingHours(db, fallback_zone, now);
  ReplyAvailability out;
  out.DurationMin = meetingLength(duration, hours);
  out.TZLabel = hours.TimeZoneLabel;
  out.TimeZone = hours.EffectiveTimeZone;
  out.GroupID = group_id;
  if (group_id <= 0) return Fail(Error::New("availability: no group"));
  auto [from, to] = AvailabilityHorizon(zone, now, out.DurationMin, hours);
  std::vector<BusyInterval> busy;
  // A zero end means no working window was found: no events are read, and the call succeeds with
  // no slots and the sentence for that case as its text.
  if (to != TimePoint{}) {
    auto got = GroupBusyIntervals(db, group_id, from, to, zone, zones);
    if (!got) return Fail(got.error());
    busy = std::move(*got);
  }
  for (const auto& s : ComputeFreeSlots(std::move(busy), zone, now, count, out.DurationMin, hours)) {
    out.Slots.push_back({Zoned(s.Start, zone), Zoned(s.End, zone), FormatSlotLabel(s.Start, s.End, zone, hours.Clock24h)});
  }
  out.Text = FormatAvailabilityText(out.Slots, out.TZLabel);
  return out;
}

// Insists on a positive group id, so the group check in FreeSlotsForGroupAt cannot fail for an id
// from here.
Result<int64_t> emailGroupID(db::Database* db, const std::string& email_id) {
  if (!db || TrimSpace(email_id).empty()) return Fail(Error::New("availability: no email"));
  auto msg = db::GetEmail(*db, email_id);
  if (!msg) return Fail(Errorf("availability: email %s not found", email_id.c_str()));
  auto account = db::GetAccount(*db, msg->AccountID);
  if (!account || account->GroupID <= 0) return Fail(Error::New("availability: the email's account has no group"));
  return account->GroupID;
}

std::pair<ReplyAvailability, Error> AvailabilityForEmailAt(db::Database* db, const std::string& email_id,
                                                           TimePoint now, int count, int duration,
                                                           const std::string& fallback_zone,
                                                           const CalendarZones& zones) {
  auto group = emailGroupID(db, email_id);
  if (!group) return {ReplyAvailability{}, group.error()};
  auto got = FreeSlotsForGroupAt(db, *group, now, count, duration, fallback_zone, zones);
  if (!got) return {ReplyAvailability{}, got.error()};
  return {std::move(*got), {}};
}

}  // namespace kestiva::services::calendar
