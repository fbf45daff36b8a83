// The snapshot's calendar half: stored rows to the phone's events (days,
// clocks, all-day and cancelled rows, odd local texts), attendee and
// description limits, the sort of events that start together, and the
// answer normaliser.
#include "core/services/lumbet/calendar.h"

#include <gtest/gtest.h>

namespace kestiva::services::lumbet {
namespace {

db::CalendarEvent Row(const std::string& uid, const std::string& start_local, const std::string& start_utc) {
  db::CalendarEvent r;
  r.AccountID = 1;
  r.ICalUID = uid;
  r.Summary = uid;
  r.StartLocal = start_local;
  r.StartUTC = start_utc;
  return r;
}

TEST(LumbetEventTest, StoredRowsBecomeDaysAndClocks) {
  struct Case {
    const char* name;
    std::string start, end;
    bool all_day, cancelled;
    bool ok;
    std::string day, time, end_time;
  } cases[] = {
      {"timed", "2025-03-04T09:05:00", "2025-03-04T13:30:00", false, false, true, "2025-03-04", "9:05 AM", "1:30 PM"},
      {"midnight and noon", "2025-03-04T00:00:00", "2025-03-04T12:00:00", false, false, true, "2025-03-04", "12:00 AM",
       "12:00 PM"},
      {"all day", "2025-03-04T00:00:00", "2025-03-05T00:00:00", true, false, true, "2025-03-04", "", ""},
      {"date only", "2025-03-04", "", false, false, true, "2025-03-04", "", ""},
      {"blank instead of T", "2025-03-04 09:00", "2025-03-04 10:00", false, false, true, "2025-03-04", "", ""},
      {"end without a clock", " 2025-03-04T09:00:00 ", "2025-03-04", false, false, true, "2025-03-04", "9:00 AM", ""},
      {"too short", "2025-3-4", "", false, false, false, "", "", ""},
      {"empty", "  ", "", false, false, false, "", "", ""},
      {"cancelled", "2025-03-04T09:00:00", "", false, true, false, "", "", ""},
  };
  for (const auto& c : cases) {
    db::CalendarEvent r = Row("Stand  up", c.start, "");
    r.EndLocal = c.end;
    r.AllDay = c.all_day;
    r.Cancelled = c.cancelled;
    r.Location = " Room\t 4\n B ";
    auto ev = toLumbetEvent(r);
    ASSERT_EQ(ev.has_value(), c.ok) << c.name;
    if (!ev) continue;
    EXPECT_EQ(ev->DayKey, c.day) << c.name;
    EXPECT_EQ(ev->Time, c.time) << c.name;
    EXPECT_EQ(ev->EndTime, c.end_time) << c.name;
    EXPECT_EQ(ev->AllDay, c.all_day) << c.name;
    EXPECT_EQ(ev->Title, "Stand up") << c.name;
    EXPECT_EQ(ev->Location, "Room 4 B") << c.name;
  }
}

TEST(LumbetEventTest, AttendeesOrganizersFirstEachOnceAtMost25) {
  std::vector<calendar::AgendaAttendee> people;
  for (int i = 0; i < 30; ++i) people.push_back({"p" + std::to_string(i) + "@x.org", " P ", "accepted", false, false});
  people.push_back({"P3@X.org", "", "", false, false});  // listed twice
  people.push_back({" Boss@X.org ", "Boss", " tentative ", /*Self=*/false, /*Organizer=*/true});
  people.push_back({"", "nobody", "", false, false});
  people[0].Self = true;
  auto [list, more] = lumbetAttendees(people);
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(more, 6);  // 31 distinct addresses
  EXPECT_EQ(list[0].Email, "boss@x.org");
  EXPECT_TRUE(list[0].Organizer);
  EXPECT_EQ(list[0].Status, "TENTATIVE");
  EXPECT_EQ(list[1].Email, "p0@x.org");
  EXPECT_TRUE(list[1].Self);
  EXPECT_EQ(list[1].Name, "P");
  EXPECT_EQ(list[1].Status, "ACCEPTED");

  auto guests = otherGuests({{"Me@x.org", "", "", true, false}, {" Ann@X.org", "", "", false, false},
                             {"", "", "", false, false}, {"ann@x.org", "", "", false, false}});
  EXPECT_EQ(guests, (std::vector<std::string>{"ann@x.org", "ann@x.org"}));
}

TEST(LumbetEventTest, DescriptionsAreCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"short", 2000, "short"},
      {"exactly", 7, "exactly"},
      {"one two three", 8, "one two\xE2\x80\xA6"},
      {"ab\xC3\xA9z", 3, "ab\xE2\x80\xA6"},  // the é would be split
      {"a \t\n b", 4, "a\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(capText(c.text, c.n), c.want) << c.text;
  std::string long_text = std::string(1999, 'x') + "\xC3\xA9" + std::string(1000, 'y');
  std::string cut = capText(long_text, kMaxReadOnlyDescription);
  EXPECT_EQ(cut, std::string(1999, 'x') + "\xE2\x80\xA6");
}

TEST(LumbetEventTest, AnswersNormalise) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" accepted ", "ACCEPTED"}, {"Declined", "DECLINED"}, {"TENTATIVE", "TENTATIVE"},
               {"NEEDS-ACTION", ""},       {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(answeredPartStat(c.in), c.want) << c.in;
}

TEST(LumbetEventTest, EventsStartingTogetherSortByLocalTextAndCancelledOnesNeverShow) {
  std::vector<db::CalendarEvent> rows = {
      Row("late", "2025-03-04T10:00:00", "2025-03-04T09:00:00Z"),
      Row("b-same", "2025-03-04T09:30:00", "2025-03-04T08:00:00Z"),
      Row("a-same", "2025-03-04T09:00:00", "2025-03-04T08:00:00Z"),
      Row("gone", "2025-03-04T07:00:00", "2025-03-04T06:00:00Z"),
  };
  rows[3].Cancelled = true;
  rows[0].AccountID = 2;
  calendar::CalendarCtx ctx;
  auto events = lumbetEventsFrom(rows, {}, ctx, {{1, 10}});
  std::vector<std::string> titles;
  for (const auto& e : events) titles.push_back(e.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"a-same", "b-same", "late"}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].StartUTC, "2025-03-04T08:00:00Z");
  EXPECT_EQ(events[0].GroupID, 10);
  EXPECT_EQ(events[2].GroupID, 0);  // an account no group lists
  EXPECT_EQ(events[2].AccountID, 2);
}

}  // namespace
}  // namespace kestiva::services::lumbet
