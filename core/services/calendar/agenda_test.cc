// The agenda over a small calendar seen from two zones far apart: what is
// listed, under which ids, in which order.
#include "core/services/calendar/agenda.h"

#include <gtest/gtest.h>

#include "core/services/calendar/fixture_test.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::calendar {
namespace {

using namespace std::chrono;
using db::AllDay;
using db::Provider;
using db::Timed;

const std::string kNul(1, '\0');

class AgendaTest : public testing::CalendarTest {
 protected:
  void SetUp() override {
    testing::CalendarTest::SetUp();
    ASSERT_OK(patterns::Init());
    Calendars(account_, {{"me@example.com", "owner"}, {"team", "reader"}});
    std::vector<db::CalendarEvent> mail;
    mail.push_back(Timed("single", "2025-03-04T17:00:00Z", "2025-03-04T18:00:00Z", account_));
    // Daily at 15:00 UTC from 1 March for ten days; 5 March excluded, 6
    // March moved to 16:00.
    auto series = Timed("daily", "2025-03-01T15:00:00Z", "2025-03-01T16:00:00Z", account_);
    series.RRule = "FREQ=DAILY;COUNT=10";
    series.ExDates = "20250305T150000Z";
    mail.push_back(series);
    auto moved = Timed("daily", "2025-03-06T16:00:00Z", "2025-03-06T17:00:00Z", account_);
    moved.RecurrenceID = "20250306T150000Z";
    mail.push_back(moved);
    // Every day 06:00-10:00 UTC since February: one occurrence may still
    // run when a window opens.
    auto late = Timed("late", "2025-02-01T06:00:00Z", "2025-02-01T10:00:00Z", account_);
    late.RRule = "FREQ=DAILY";
    mail.push_back(late);
    // An invitation from mail that the provider calendar also holds.
    mail.push_back(Timed("dup", "2025-03-05T12:00:00Z", "2025-03-05T13:00:00Z", account_));
    auto gone = Timed("gone", "2025-03-05T09:00:00Z", "2025-03-05T09:30:00Z", account_);
    gone.Cancelled = true;
    mail.push_back(gone);
    mail.push_back(AllDay("trip", "2025-03-06", "2025-03-09", account_));
    Put(mail);
    auto dup = Provider(Timed("dup", "2025-03-05T12:00:00Z", "2025-03-05T13:00:00Z", account_), "me@example.com",
                        "ev-dup");
    auto team = Provider(Timed("standup", "2025-03-05T18:00:00Z", "2025-03-05T18:15:00Z", account_), "team",
                         "ev-team");
    PutAPI({dup, team});
    ASSERT_OK(db::SetCalendarHidden(db(), account_, "team", true));
    Note("m1", "call at 3pm tomorrow", "2025-03-04T20:00:00Z");
  }

  // The ids of a window from Tuesday 4 March to Friday 7 March, midnight
  // to midnight on the viewer's clock.
  std::vector<std::string> Ids(const tz::Zone& z, bool with_hidden, std::vector<std::string>* hidden = nullptr) {
    FakeClock clock(*ParseRFC3339("2025-03-04T12:00:00Z"));
    AgendaService svc;
    svc.DB = db_;
    svc.clock = &clock;
    svc.Zones = [z] { return CalendarZones{z, z}; };
    auto from = z.FromLocal(tz::LocalSeconds(sys_days(2025y / March / 4).time_since_epoch()));
    auto to = z.FromLocal(tz::LocalSeconds(sys_days(2025y / March / 7).time_since_epoch()));
    auto got = with_hidden ? svc.ListAgendaWithHidden(group_, std::nullopt, {}, FormatRFC3339(from), FormatRFC3339(to))
                           : svc.ListAgenda(group_, std::nullopt, {}, FormatRFC3339(from), FormatRFC3339(to));
    EXPECT_OK(got);
    std::vector<std::string> ids;
    if (!got) return ids;
    for (const auto& e : *got) {
      std::string id = e.ID;
      for (char& c : id) {
        if (c == '\0') c = '|';
      }
      ids.push_back(id);
      if (hidden && e.CalendarHidden) hidden->push_back(id);
    }
    return ids;
  }
};

TEST_F(AgendaTest, WindowListsEachOccurrenceOnceInStartOrderInBothZones) {
  struct Case {
    const char* name;
    tz::Zone zone;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // 4 March 08:00 UTC to 7 March 08:00 UTC. The 06:00-10:00 occurrence
      // of 4 March is still running when the window opens; "3pm tomorrow"
      // from a message of 4 March 12:00 local is 5 March 15:00 local.
      {"UTC-8",
       tz::Zone::Fixed("UTC-8", -hours(8)),
       {"invite:late|@2025-03-04T06:00:00Z", "invite:daily|@2025-03-04T15:00:00Z", "invite:single|",
        "invite:late|@2025-03-05T06:00:00Z", "invite:dup|", "parsed:m1:2025-03-05T23:00:00Z", "invite:trip|",
        "invite:late|@2025-03-06T06:00:00Z", "invite:daily|20250306T150000Z", "invite:late|@2025-03-07T06:00:00Z"}},
      // 3 March 11:00 UTC to 6 March 11:00 UTC: the occurrence of 3 March
      // has ended, the moved one of 6 March starts after the window;
      // "3pm tomorrow" is 6 March 15:00 local.
      {"UTC+13",
       tz::Zone::Fixed("UTC+13", hours(13)),
       {"invite:daily|@2025-03-03T15:00:00Z", "invite:late|@2025-03-04T06:00:00Z",
        "invite:daily|@2025-03-04T15:00:00Z", "invite:single|", "invite:late|@2025-03-05T06:00:00Z",
        "invite:dup|", "invite:trip|", "parsed:m1:2025-03-06T02:00:00Z", "invite:late|@2025-03-06T06:00:00Z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(c.zone, false), c.want) << c.name;
  }
}

TEST_F(AgendaTest, ProviderCopyWinsAndHiddenCalendarComesBackMarked) {
  FakeClock clock(*ParseRFC3339("2025-03-04T12:00:00Z"));
  AgendaService svc;
  svc.DB = db_;
  svc.clock = &clock;
  svc.Zones = [] { return CalendarZones{tz::Zone::UTC(), tz::Zone::UTC()}; };
  auto got = svc.ListAgendaWithHidden(group_, std::nullopt, {}, "2025-03-05T00:00:00Z", "2025-03-06T00:00:00Z");
  ASSERT_OK(got);
  std::map<std::string, const AgendaEvent*> by_uid;
  for (const auto& e : *got) by_uid[e.ICalUID] = &e;
  ASSERT_TRUE(by_uid.count("dup"));
  EXPECT_EQ(by_uid["dup"]->APISource, "google");
  EXPECT_FALSE(by_uid["dup"]->CalendarHidden);
  ASSERT_TRUE(by_uid.count("standup"));
  EXPECT_TRUE(by_uid["standup"]->CalendarHidden);
  EXPECT_FALSE(by_uid.count("gone"));
  auto visible = svc.ListAgenda(group_, std::nullopt, {}, "2025-03-05T00:00:00Z", "2025-03-06T00:00:00Z");
  ASSERT_OK(visible);
  for (const auto& e : *visible) EXPECT_NE(e.ICalUID, "standup");
}

TEST_F(AgendaTest, BadAndEmptyWindows) {
  AgendaService svc;
  svc.DB = db_;
  auto bad = svc.ListAgenda(group_, std::nullopt, {}, "yesterday", "2025-03-06T00:00:00Z");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("agenda: bad from: ", 0), 0u) << bad.error().Message();
  auto empty = svc.ListAgenda(group_, std::nullopt, {}, "2025-03-06T00:00:00Z", "2025-03-06T00:00:00Z");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  // Every account of the group hidden from the view: nothing.
  auto none = svc.ListAgenda(group_, std::nullopt, {account_, other_}, "2025-03-01T00:00:00Z", "2025-03-09T00:00:00Z");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST(AgendaRules, DuplicateRowsAndMailTimes) {
  // The same meeting invited to two accounts: one item, the smaller
  // account's row when nothing else tells them apart.
  auto a = Timed("m", "2025-03-05T10:00:00Z", "2025-03-05T11:00:00Z", 7);
  auto b = Timed("m", "2025-03-05T10:00:00Z", "2025-03-05T11:00:00Z", 3);
  auto items = inviteAgendaEventsCtx({a, b}, {}, nullptr);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].AccountID, 3);

  // A mail time within 30 minutes of a calendar item is dropped, one 31
  // minutes away stays; equal starts list the calendar item first.
  AgendaEvent cal;
  cal.Source = "invite";
  cal.ID = "invite:x";
  cal.StartUTC = "2025-03-05T10:00:00Z";
  auto mail = [](const std::string& id, const std::string& start) {
    AgendaEvent m;
    m.Source = "parsed";
    m.ID = id;
    m.SourceEmailID = id;
    m.StartUTC = start;
    return m;
  };
  auto merged = mergeAgenda({cal}, {mail("near", "2025-03-05T10:30:00Z"), mail("far", "2025-03-05T10:31:00Z"),
                                    mail("same", "2025-03-05T10:00:00Z")});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].ID, "invite:x");
  EXPECT_EQ(merged[1].ID, "far");
}

}  // namespace
}  // namespace kestiva::services::calendar
