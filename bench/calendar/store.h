// The generated calendar store the calendar benchmarks share: 5 accounts
// of one group, 50,000 events over two and a half years (a fifth of them
// provider rows, a tenth all-day, a few running for days), 400 recurring
// series started one to ten years ago with 2,000 overrides, 5,000 replies
// and a checklist of 10,000 items. The generated "now" is 2025-06-01.
#pragma once

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/provider.h"
#include "core/db/checklist/checklist.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db::calbench {

inline constexpr int kAccounts = 5;
// Also the threshold by which GenerateStore decides that a store is full.
inline constexpr int kEvents = 50000;
inline constexpr int kSeries = 400;
// The agenda's window: 92 days around the generated "now", 2025-06-01.
inline const char* kFrom = "2025-06-01T00:00:00Z";
inline const char* kTo = "2025-09-01T00:00:00Z";

inline std::string Stamp(int64_t minutes_since_2023) { return bench::StampMinutes(minutes_since_2023); }

// Turns an RFC 3339 time into iCalendar's basic form. Every hyphen goes, including the sign of a
// negative offset, so the input must be in UTC with a Z.
inline std::string Compact(const std::string& rfc3339) {
  std::string out;
  for (char c : rfc3339) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;  // 20250601T000000Z
}

struct SeriesDef {
  // The start is an RFC 3339 string; an empty tzid means a series kept in UTC.
  std::string uid, start, rule, tzid;
};

inline std::vector<SeriesDef> SeriesDefs() {
  // A fixed seed and a generator of its own give the same list on every call, whatever
  // GenerateStore has drawn.
  std::mt19937 rng(7);
  std::vector<SeriesDef> out;
  const char* rules[] = {"FREQ=WEEKLY", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU",
                         "FREQ=MONTHLY;BYDAY=-1FR", "FREQ=MONTHLY;BYMONTHDAY=15", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR",
                         "FREQ=YEARLY;BYMONTH=3,9;BYMONTHDAY=1"};
  for (int i = 0; i < kSeries; ++i) {
    int years = 1 + static_cast<int>(rng() % 10);
    // The result is negative for starts before 2023: with years at 3 it is -525600 plus an offset
    // of less than a year.
    int64_t minutes = (2025 - 2023 - years) * 525600LL + static_cast<int64_t>(rng() % 525600) / 60 * 60;
    std::string start = Stamp(minutes);
    // Keeps the date with its T, 11 characters, and sets the time to nine o'clock.
    start = start.substr(0, 11) + "09:00:00Z";
    // Seven rules against two zones repeat only after 14 series, so each rule occurs both with and
    // without a zone.
    out.push_back({"series-" + std::to_string(i), start, rules[i % 7], i % 2 ? "Europe/Berlin" : ""});
  }
  return out;
}

// Fills the store once; a store that already holds the events is kept.
inline void GenerateStore(Database& d) {
  Row have = d.QueryRow("SELECT COUNT(*) FROM calendar_events");
  if (have.ok() && have.Int64(0) >= kEvents) return;
  bench::Exec(d, "INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')");
  for (int a = 1; a <= kAccounts; ++a) {
    bench::Exec(d,
                "INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES (?, 1, "
                "?, 'imap', 'imap.example.com', 993)",
                {a, "me" + std::to_string(a) + "@example.com"});
  }
  // The draws are taken in sequence, so adding or removing one changes every event after it.
  std::mt19937 rng(42);
  std::vector<CalendarEvent> mail;
  std::vector<APICalendarRow> provider;
  const int64_t span = 30LL * 30 * 24 * 60;  // two and a half years from mid-2023
  for (int i = 0; i < kEvents; ++i) {
    // Rounds down to a quarter of an hour: a draw of 1000 gives 990 minutes, added to the first
    // 180 days.
    int64_t start = 180LL * 24 * 60 + static_cast<int64_t>(rng() % span) / 15 * 15;
    CalendarEvent e;
    e.AccountID = 1 + i % kAccounts;
    e.ICalUID = "ev-" + std::to_string(i);
    e.Sequence = rng() % 3;
    e.DTStamp = Stamp(start - 10000);
    e.Method = "REQUEST";
    e.Summary = "Meeting " + std::to_string(i);
    e.OrganizerEmail = "org" + std::to_string(i % 300) + "@corp.example";
    e.MyPartStat = i % 4 == 0 ? "NEEDS-ACTION" : "ACCEPTED";
    // An all-day event ends on the following date, since the end is exclusive: one on 2025-06-01
    // has 2025-06-02 as its end.
    if (i % 10 == 0) {
      std::string day = Stamp(start).substr(0, 10);
      e.AllDay = true;
      e.StartKind = "date";
      e.StartLocal = day;
      e.StartUTC = day + "T00:00:00Z";
      std::string next = Stamp(start + 24 * 60).substr(0, 10);
      e.EndLocal = next;
      e.EndUTC = next + "T00:00:00Z";
    } else {
      // Event 97 lasts three days, but 970 does not, because the all-day test above catches
      // multiples of ten first. Other lengths are 30, 60, 90 or 120 minutes.
      int64_t length = i % 97 == 0 ? 3 * 24 * 60 : 30 + static_cast<int64_t>(rng() % 4) * 30;
      e.StartKind = "utc";
      e.StartUTC = Stamp(start);
      e.EndUTC = Stamp(start + length);
      e.StartLocal = e.StartUTC->substr(0, 19);
      e.EndLocal = e.EndUTC->substr(0, 19);
    }
    // Dividing by the account count first picks events 0 to 4, then 25 to 29, one per account each
    // time. Testing i % 5 alone would give every provider row to account 1.
    if ((i / kAccounts) % 5 == 0) {  // a fifth of every account
      APICalendarRow r;
      r.Event = e;
      r.Event.Method = "";
      r.APISource = "google";
      r.APICalendarID = "primary";
      r.APIEventID = "g" + std::to_string(i);
      r.Attendees = {{"bob@x.example", "Bob", "ACCEPTED", false}, {"me@example.com", "Me", "ACCEPTED", true}};
      r.Reminders = "10";
      provider.push_back(std::move(r));
    } else {
      mail.push_back(std::move(e));
    }
  }
  for (const SeriesDef& s : SeriesDefs()) {
    CalendarEvent e;
    // std::hash differs between standard libraries, so a series may land in another account
    // elsewhere; its overrides are copies and follow it.
    e.AccountID = 1 + static_cast<int>(std::hash<std::string>()(s.uid) % kAccounts);
    e.ICalUID = s.uid;
    e.RRule = s.rule;
    e.StartKind = s.tzid.empty() ? "utc" : "zoned";
    e.StartTZID = s.tzid;
    e.StartLocal = s.start.substr(0, 19);
    e.StartUTC = s.start;
    e.EndUTC = s.start.substr(0, 11) + "10:00:00Z";
    e.Summary = "Series";
    mail.push_back(e);
    for (int k = 1; k <= 5; ++k) {
      CalendarEvent o = e;
      o.RRule = "";
      // Replaces the day with 11 to 15, which exist in every month: a start of 2023-05-20 gives
      // 20230511T090000Z for k = 1. This id tells the five overrides apart, as they share the
      // series' UID.
      o.RecurrenceID = Compact(s.start.substr(0, 8) + std::to_string(10 + k) + s.start.substr(10));
      o.Summary = "Moved";
      mail.push_back(o);
    }
  }
  // 40,000 mail events and 2,400 series rows make 43 calls, the last with 400 rows.
  for (size_t at = 0; at < mail.size(); at += 1000) {
    std::vector<CalendarEvent> chunk(mail.begin() + at, mail.begin() + std::min(mail.size(), at + 1000));
    auto n = UpsertCalendarEvents(d, chunk);
    if (!n) bench::Check(n.error(), "events");
  }
  for (size_t at = 0; at < provider.size(); at += 1000) {
    std::vector<APICalendarRow> chunk(provider.begin() + at, provider.begin() + std::min(provider.size(), at + 1000));
    auto n = UpsertAPICalendarRows(d, chunk);
    if (!n) bench::Check(n.error(), "provider rows");
  }
  std::vector<CalendarReply> replies;
  for (int i = 0; i < 5000; ++i) {
    CalendarReply r;
    // Repeats the account formula of the events for index i * 10 + 1, so each reply meets its
    // event in the same account, here account 2. The added 1 avoids the all-day events.
    r.AccountID = 1 + (i * 10 + 1) % kAccounts;
    r.ICalUID = "ev-" + std::to_string(i * 10 + 1);
    r.AttendeeEmail = "guest" + std::to_string(i % 50) + "@x.example";
    r.PartStat = "ACCEPTED";
    replies.push_back(r);
  }
  auto n = UpsertCalendarReplies(d, replies);
  if (!n) bench::Check(n.error(), "replies");
  std::vector<ChecklistItem> items;
  for (int i = 0; i < 10000; ++i) {
    ChecklistItem it;
    it.SourceEmailID = "mail-" + std::to_string(i);
    it.Text = "Task " + std::to_string(i);
    // One item per 150 minutes puts nine or ten on each date, spread over about 1,041 days, so a
    // single week holds only a small part of them.
    it.WeekOf = Stamp(static_cast<int64_t>(i) * 150).substr(0, 10);
    items.push_back(it);
  }
  auto c = UpsertChecklistItems(d, 1, items);
  if (!c) bench::Check(c.error(), "checklist");
  // Works on the stored ids, so it has to follow the insert; about a third of the items end up
  // done.
  bench::Exec(d, "UPDATE checklist_items SET state = 'done' WHERE id % 3 = 0");
}

}  // namespace kestiva::db::calbench
