// Free meeting times: which days and half hours are offered, how they are
// spread, what blocks time, and how they read.
#include "core/services/calendar/availability.h"

#include <gtest/gtest.h>

#include "core/db/accounts/user_settings.h"
#include "core/services/calendar/fixture_test.h"

namespace kestiva::services::calendar {
namespace {

using db::Provider;
using db::Timed;

// s has to be a valid time: the parse result is dereferenced without a check.
TimePoint At(const std::string& s) { return *ParseRFC3339(s); }

// Gives each weekday the same start and end; on_days only switches days on, with 0 for Sunday and
// 1 for Monday.
WorkingHours Hours(const std::vector<int>& on_days, const std::string& start, const std::string& end, int meeting = 30,
                   bool clock24h = false) {
  WorkingHours h = DefaultWorkingHours();
  for (auto& d : h.Days) {
    d.On = std::find(on_days.begin(), on_days.end(), d.Day) != on_days.end();
    d.Start = start;
    d.End = end;
  }
  h.MeetingMinutes = meeting;
  h.Clock24h = clock24h;
  return h;
}

// Returns whole 24-hour labels, with date and end, so one string compares day, start and length at
// once.
std::vector<std::string> Starts(const std::vector<TimeSlot>& slots, const tz::Zone& zone) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(FormatSlotLabel(s.Start, s.End, zone, true));
  return out;
}

const std::vector<int> kWeekdays = {1, 2, 3, 4, 5};

TEST(FreeSlots, ChoosesSpreadHalfHoursInsideWorkingHours) {
  const tz::Zone utc = tz::Zone::UTC();
  const tz::Zone berlin = *tz::Load("Europe/Berlin");
  // The label literals are split after \x93 because a hex escape takes in all hex digits that
  // follow it; written in one piece, it would swallow the 09 of 09:30.
  struct Case {
    std::string name;
    tz::Zone zone;
    WorkingHours hours;
    // ComputeFreeSlots adds two hours to this. 15:10 becomes 17:10, past the 17:00 end, so Monday
    // drops out and Tuesday comes first; 08:10 becomes 10:10, and 10:30 is the next half hour.
    std::string now;
    // An upper bound: the busy-hour case asks for 5 and gets 2, since only 09:30 and 11:00 are
    // clear of 10:00 to 11:00.
    int count;
    int duration;
    // Where a case is about a single date, a month-long interval closes the later weeks; otherwise
    // the first pass would give following Mondays or Sundays a pick of their own.
    std::vector<BusyInterval> busy;
    // Sorted by time, not by order of choice. With Wednesday to Friday busy, the first pass takes
    // Tuesday 09:00 and Monday 13:00, the second adds Tuesday 11:30 and Monday 09:00 at least two
    // hours away, and the last fills in Tuesday 09:30.
    std::vector<std::string> want;  // 24-hour labels in the zone
  };
  // Monday 2025-03-03.
  const std::vector<Case> cases = {
      {"late Monday starts on Tuesday, one pick per day, odd picks after midday",
       utc,
       Hours(kWeekdays, "09:00", "17:00"),
       "2025-03-03T15:10:00Z",
       3,
       0,
       {},
       {"Tue, Mar 4, 09:00\xE2\x80\x93" "09:30", "Wed, Mar 5, 13:00\xE2\x80\x93" "13:30",
        "Thu, Mar 6, 09:00\xE2\x80\x93" "09:30"}},
      {"five picks reach the next Monday",
       utc,
       Hours(kWeekdays, "09:00", "17:00"),
       "2025-03-03T15:10:00Z",
       5,
       0,
       {},
       {"Tue, Mar 4, 09:00\xE2\x80\x93" "09:30", "Wed, Mar 5, 13:00\xE2\x80\x93" "13:30",
        "Thu, Mar 6, 09:00\xE2\x80\x93" "09:30", "Fri, Mar 7, 13:00\xE2\x80\x93" "13:30",
        "Mon, Mar 10, 09:00\xE2\x80\x93" "09:30"}},
      {"busy days leave second and filler picks on the free ones",
       utc,
       Hours(kWeekdays, "09:00", "17:00"),
       "2025-03-03T15:10:00Z",
       5,
       30,
       {{At("2025-03-05T00:00:00Z"), At("2025-03-08T00:00:00Z")}},
       {"Tue, Mar 4, 09:00\xE2\x80\x93" "09:30", "Tue, Mar 4, 09:30\xE2\x80\x93" "10:00",
        "Tue, Mar 4, 11:30\xE2\x80\x93" "12:00", "Mon, Mar 10, 09:00\xE2\x80\x93" "09:30",
        "Mon, Mar 10, 13:00\xE2\x80\x93" "13:30"}},
      {"two hours from now, rounded up to the half hour",
       utc,
       Hours(kWeekdays, "09:00", "17:00"),
       "2025-03-03T08:10:00Z",
       1,
       0,
       {},
       {"Mon, Mar 3, 10:30\xE2\x80\x93" "11:00"}},
      {"a busy hour blocks the half hours it overlaps, not the ones it touches",
       utc,
       Hours({1}, "09:30", "11:30"),
       "2025-03-02T12:00:00Z",
       5,
       30,
       {{At("2025-03-03T10:00:00Z"), At("2025-03-03T11:00:00Z")},
        {At("2025-03-10T00:00:00Z"), At("2025-04-10T00:00:00Z")}},
       {"Mon, Mar 3, 09:30\xE2\x80\x93" "10:00", "Mon, Mar 3, 11:00\xE2\x80\x93" "11:30"}},
      {"a day ending at 24:00 offers its last hour",
       utc,
       Hours({1}, "22:00", "24:00", 60),
       "2025-03-03T12:00:00Z",
       2,
       0,
       {{At("2025-03-10T00:00:00Z"), At("2025-04-10T00:00:00Z")}},
       {"Mon, Mar 3, 22:00\xE2\x80\x93" "23:00", "Mon, Mar 3, 23:00\xE2\x80\x93" "00:00"}},
      // Berlin moves from 02:00 to 03:00 that night: 02:00 and 02:30 do not
      // exist, and 01:30 is followed by 03:00 as one real hour.
      {"a daylight-saving gap offers no missing clock times",
       berlin,
       Hours({0}, "01:00", "04:00", 60),
       "2025-03-29T12:00:00Z",
       5,
       0,
       {{At("2025-04-01T00:00:00Z"), At("2025-05-01T00:00:00Z")}},
       {"Sun, Mar 30, 01:00\xE2\x80\x93" "03:00", "Sun, Mar 30, 03:00\xE2\x80\x93" "04:00"}},
      {"all days off offer nothing",
       utc,
       Hours({}, "09:00", "17:00"),
       "2025-03-03T08:00:00Z",
       3,
       0,
       {},
       {}},
  };
  for (const auto& c : cases) {
    // In the 24:00 case the hour-long candidates are 22:00, 22:30 and 23:00. 22:00 is picked
    // first, neither gap fits inside the window, and the last pass rejects 22:30 for overlap but
    // takes 23:00, which only touches. The Berlin night goes the same way: 01:30 is a candidate
    // too, but overlaps the pick at 01:00.
    auto slots = ComputeFreeSlots(c.busy, c.zone, At(c.now), c.count, c.duration, c.hours);
    EXPECT_EQ(Starts(slots, c.zone), c.want) << c.name;
  }
}

TEST(FreeSlots, LengthAndCountLimits) {
  // 45 differs from both limits and from the 30 used as last resort, so the row with duration 0
  // shows that the setting was read.
  const WorkingHours h = Hours(kWeekdays, "09:00", "17:00", 45);
  struct Case {
    int duration;
    int want;
  };
  for (const Case& c : std::vector<Case>{{0, 45}, {10, 15}, {300, 240}, {60, 60}}) {
    EXPECT_EQ(meetingLength(c.duration, h), c.want) << c.duration;
  }
  const TimePoint now = At("2025-03-03T15:10:00Z");
  // A count below 1 falls back to 3 and one above 5 is cut to 5; five open weekdays leave no
  // shortage of candidates.
  EXPECT_EQ(ComputeFreeSlots({}, tz::Zone::UTC(), now, 0, 30, h).size(), 3u);
  EXPECT_EQ(ComputeFreeSlots({}, tz::Zone::UTC(), now, 9, 30, h).size(), 5u);
  // 45-minute candidates every half hour never overlap within a day.
  auto one_day = ComputeFreeSlots({}, tz::Zone::UTC(), At("2025-03-02T12:00:00Z"), 5, 0, Hours({1}, "09:00", "10:30", 45));
  EXPECT_EQ(Starts(one_day, tz::Zone::UTC()).front(), "Mon, Mar 3, 09:00\xE2\x80\x93" "09:45");
  for (size_t i = 1; i < one_day.size(); ++i) {
    if (std::chrono::floor<std::chrono::days>(one_day[i - 1].Start) == std::chrono::floor<std::chrono::days>(one_day[i].Start)) {
      EXPECT_GE(one_day[i].Start, one_day[i - 1].End);
    }
  }
}

TEST(FreeSlots, LabelsOnBothClocks) {
  const tz::Zone utc = tz::Zone::UTC();
  struct Case {
    std::string start, end;
    bool clock24h;
    std::string want;
  };
  // The third row lies wholly after noon, so PM appears once and hour 12 stays 12. The fourth ends
  // on the next date, yet the label names the start's date only.
  const std::vector<Case> cases = {
      {"2025-03-04T09:30:00Z", "2025-03-04T10:00:00Z", false, "Tue, Mar 4, 9:30\xE2\x80\x93" "10:00 AM"},
      {"2025-03-04T11:30:00Z", "2025-03-04T12:30:00Z", false, "Tue, Mar 4, 11:30 AM\xE2\x80\x93" "12:30 PM"},
      {"2025-03-04T12:00:00Z", "2025-03-04T12:30:00Z", false, "Tue, Mar 4, 12:00\xE2\x80\x93" "12:30 PM"},
      {"2025-03-04T23:00:00Z", "2025-03-05T00:00:00Z", false, "Tue, Mar 4, 11:00 PM\xE2\x80\x93" "12:00 AM"},
      {"2025-03-04T09:30:00Z", "2025-03-04T10:00:00Z", true, "Tue, Mar 4, 09:30\xE2\x80\x93" "10:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSlotLabel(At(c.start), At(c.end), utc, c.clock24h), c.want);
  }
  EXPECT_EQ(FormatAvailabilityText({}, "UK Time"),
            "I could not find a free time in my calendar in the next 5 working days.");
  // Start and End can be empty here since the text is built from Label alone.
  EXPECT_EQ(FormatAvailabilityText({{"", "", "A"}, {"", "", "B"}}, "UK Time"),
            "Here are some times that work for me (UK Time):\n\xE2\x80\xA2 A\n\xE2\x80\xA2 B");
}

// Runs the whole path from stored rows to slots against a database. The one open weekday holds two
// meetings end to end, so a blocked first hour shows up as a later start on the same day.
class GroupSlotsTest : public testing::CalendarTest {
 protected:
  void SetUp() override {
    testing::CalendarTest::SetUp();
    // One working day: Tuesday 2025-03-04, 09:00-11:00 UTC, hour meetings.
    WorkingHours h = Hours({2}, "09:00", "11:00", 60);
    h.TimeZone = "UTC";
    ASSERT_OK(writeWorkingHours(db(), NormalizeWorkingHours(h)));
    // The reader calendar serves the two cases about calendars the user only reads; the provider
    // helper below puts rows on the owner calendar by default.
    Calendars(account_, {{"me@example.com", "owner"}, {"shared", "reader"}});
  }
  // The first pick falls on Tuesday 2025-03-04 when that day has room: its
  // first free hour, or "" when nothing there is free.
  std::string Tuesday() {
    // Duration 0 selects the configured hour. Monday noon plus two hours is still Monday, so the
    // lead time does not cut into Tuesday.
    auto got = FreeSlotsForGroupAt(&db(), group_, At("2025-03-03T12:00:00Z"), 1, 0, "", UTCZones());
    EXPECT_OK(got);
    // rfind from position 0 tests for a prefix. With Tuesday full, the slot falls on the Tuesday a
    // week later and must not pass for this one.
    if (!got || got->Slots.empty() || got->Slots.front().Start.rfind("2025-03-04", 0) != 0) return "";
    return got->Slots.front().Start;
  }
  CalendarZones UTCZones() { return CalendarZones{tz::Zone::UTC(), tz::Zone::UTC()}; }
};

TEST_F(GroupSlotsTest, WhatBlocksTime) {
  struct Case {
    std::string name;
    std::function<void(int64_t)> put;  // stores one row of the account, most at 09:00-10:00
    std::string first;                 // Tuesday's first free hour
  };
  auto event = [](int64_t account, const std::string& uid) {
    return Timed(uid, "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z", account);
  };
  // Puts the event on a calendar under an event id built from its UID. The row is returned by
  // value, so a case can alter fields before storing it.
  auto provider = [&](const db::CalendarEvent& e, const std::string& cal = "me@example.com") {
    auto r = Provider(e, cal, "ev-" + e.ICalUID);
    return r;
  };
  // The user's own reply to (uid, recurrence id).
  auto reply = [](int64_t account, const std::string& uid, const std::string& rid, const std::string& answer,
                  int64_t sequence) {
    db::CalendarReply r;
    r.AccountID = account;
    r.ICalUID = uid;
    r.RecurrenceID = rid;
    r.AttendeeEmail = "me@example.com";
    r.PartStat = answer;
    r.Sequence = sequence;
    r.IsSelf = true;
    r.DTStamp = "2025-03-01T00:00:00Z";
    return r;
  };
  // With 09:00 to 10:00 blocked, the candidates 09:00 and 09:30 overlap it, and 10:00 is the first
  // to fit, ending exactly at 11:00.
  const std::string kFree = "2025-03-04T09:00:00Z", kBusy = "2025-03-04T10:00:00Z";
  // The two all-day rows at the end cover the same date and differ in source: the invitation
  // leaves the day open, while the provider's row runs from midnight to midnight, leaves no hour
  // and so expects "".
  const std::vector<Case> cases = {
      {"an accepted provider event", [&](int64_t a) { PutAPI({provider(event(a, "p"))}); }, kBusy},
      {"a mail invitation", [&](int64_t a) { Put({event(a, "m")}); }, kBusy},
      {"declined on the row",
       [&](int64_t a) {
         auto e = event(a, "d");
         // Blanks and small letters have to be normalized before the answer can equal DECLINED in
         // eventBlocksTime.
         e.MyPartStat = " declined ";
         Put({e});
       },
       kFree},
      {"declined by the self attendee",
       [&](int64_t a) {
         auto r = provider(event(a, "s"));
         // The last field marks this attendee as the user; eventBlocksTime ignores a refusal by
         // anyone else in the list.
         r.Attendees = {{"me@example.com", "", "DECLINED", true}};
         PutAPI({r});
       },
       kFree},
      {"declined by a stored reply for the series",
       [&](int64_t a) {
         Put({event(a, "r")});
         // This local variable hides the reply helper. RecurrenceID stays unset, which makes the
         // answer one for the whole series; the row itself is given no refusal.
         db::CalendarReply reply;
         reply.AccountID = a;
         reply.ICalUID = "r";
         reply.AttendeeEmail = "me@example.com";
         reply.PartStat = "DECLINED";
         reply.IsSelf = true;
         reply.DTStamp = "2025-03-01T00:00:00Z";
         ASSERT_OK(db::UpsertCalendarReplies(db(), {reply}));
       },
       kFree},
      {"accepted alone, its series declined",
       [&](int64_t a) {
         auto moved = event(a, "o");
         // The row is a single occurrence moved from 08:00 to 09:00. The reply with the same
         // recurrence id outranks the one for the series, whose id is empty.
         moved.RecurrenceID = "20250304T080000Z";
         Put({moved});
         ASSERT_OK(db::UpsertCalendarReplies(db(), {reply(a, "o", "", "DECLINED", 0),
                                                    reply(a, "o", "20250304T080000Z", "ACCEPTED", 0)}));
       },
       kBusy},
      {"declined before the organiser changed it (a higher SEQUENCE)",
       [&](int64_t a) {
         auto e = event(a, "q");
         // The row is at sequence 2 and the refusal at 1, so the refusal answers an older state of
         // the meeting and no longer counts.
         e.Sequence = 2;
         Put({e});
         ASSERT_OK(db::UpsertCalendarReplies(db(), {reply(a, "q", "", "DECLINED", 1)}));
       },
       kBusy},
      {"shown as free",
       [&](int64_t a) {
         auto r = provider(event(a, "t"));
         r.Transparent = true;
         PutAPI({r});
       },
       kFree},
      {"cancelled by status",
       [&](int64_t a) {
         auto e = event(a, "c");
         e.Status = "Cancelled ";
         Put({e});
       },
       kFree},
      {"someone else's event on a calendar the user only reads",
       [&](int64_t a) {
         auto e = event(a, "ro");
         e.OrganizerEmail = "colleague@corp.example";
         PutAPI({provider(e, "shared")});
       },
       kFree},
      {"the user's own event on a calendar the user only reads",
       [&](int64_t a) {
         auto e = event(a, "own");
         // Same calendar and reader role as in the case before; with the user as organiser,
         // involvesSelf holds and the row blocks.
         e.OrganizerEmail = "me@example.com";
         PutAPI({provider(e, "shared")});
       },
       kBusy},
      {"an all-day day from a mail invitation",
       [&](int64_t a) { Put({db::AllDay("ad", "2025-03-04", "2025-03-05", a)}); },
       kFree},
      {"an all-day day of the provider calendar",
       [&](int64_t a) { PutAPI({provider(db::AllDay("pad", "2025-03-04", "2025-03-05", a))}); },
       ""},
  };
  // Shows that an empty calendar offers 09:00; only against that do the 10:00 results prove that a
  // row blocked something.
  ASSERT_EQ(Tuesday(), "2025-03-04T09:00:00Z");
  for (const auto& c : cases) {
    // Each case starts from empty tables: a leftover event at 09:00 would block the next case's
    // hour too.
    ASSERT_OK(db().Exec("DELETE FROM calendar_events"));
    ASSERT_OK(db().Exec("DELETE FROM calendar_event_replies"));
    c.put(account_);
    EXPECT_EQ(Tuesday(), c.first) << c.name;
  }
}

TEST_F(GroupSlotsTest, ZoneLabelTextAndErrors) {
  // Count 0 falls back to three slots, and duration 0 to the configured hour checked below.
  auto got = FreeSlotsForGroupAt(&db(), group_, At("2025-03-03T12:00:00Z"), 0, 0, "", UTCZones());
  ASSERT_OK(got);
  EXPECT_EQ(got->TimeZone, "UTC");
  EXPECT_EQ(got->TZLabel, "UTC");
  EXPECT_EQ(got->DurationMin, 60);
  EXPECT_EQ(got->GroupID, group_);
  ASSERT_FALSE(got->Slots.empty());
  EXPECT_EQ(got->Slots.front().Start, "2025-03-04T09:00:00Z");
  EXPECT_EQ(got->Slots.front().Label, "Tue, Mar 4, 9:00\xE2\x80\x93" "10:00 AM");
  EXPECT_EQ(got->Text.rfind("Here are some times that work for me (UTC):\n\xE2\x80\xA2 Tue, Mar 4, 9:00", 0), 0u)
      << got->Text;

  // Offsets follow the working zone.
  WorkingHours h = Hours({2}, "09:00", "11:00", 60);
  h.TimeZone = "America/New_York";
  ASSERT_OK(writeWorkingHours(db(), NormalizeWorkingHours(h)));
  got = FreeSlotsForGroupAt(&db(), group_, At("2025-03-03T12:00:00Z"), 1, 0, "", UTCZones());
  ASSERT_OK(got);
  ASSERT_EQ(got->Slots.size(), 1u);
  // New York is still on winter time that day, five hours behind UTC. The clock time is the 09:00
  // of the working hours, now read in the new zone.
  EXPECT_EQ(got->Slots.front().Start, "2025-03-04T09:00:00-05:00");
  EXPECT_EQ(got->TZLabel, "Eastern Time");

  EXPECT_EQ(FreeSlotsForGroupAt(&db(), 0, At("2025-03-03T12:00:00Z"), 1, 0, "", UTCZones()).error().Message(),
            "availability: no group");
  auto [none, err] = AvailabilityForEmailAt(&db(), "missing", At("2025-03-03T12:00:00Z"), 1, 0, "", UTCZones());
  EXPECT_EQ(err.Message(), "availability: email missing not found");
  EXPECT_TRUE(none.Slots.empty());
  // A blank id trims to nothing and is refused before the lookup, hence a different message from
  // the unknown id above.
  EXPECT_EQ(AvailabilityForEmailAt(&db(), " ", At("2025-03-03T12:00:00Z"), 1, 0, "", UTCZones()).second.Message(),
            "availability: no email");
}

}  // namespace
}  // namespace kestiva::services::calendar
