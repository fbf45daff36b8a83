#include "core/db/calendar/provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/calendar/fixture_test.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {
namespace {

class ProviderRowsTest : public CalendarStoreTest {
 protected:
  APICalendarRow Row(const std::string& uid, const std::string& event_id, const std::string& calendar = "primary",
                     const std::string& rid = "") {
    CalendarEvent e = Timed(uid, "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", account_);
    e.RecurrenceID = rid;
    return Provider(e, calendar, event_id);
  }
  int64_t Upsert(const std::vector<APICalendarRow>& rows) {
    auto n = UpsertAPICalendarRows(db(), rows);
    EXPECT_OK(n);
    return n ? *n : -1;
  }
  void SetRevs(int64_t rev) { ASSERT_OK(db().Exec("UPDATE calendar_events SET api_rev = ?", {rev})); }
};

TEST_F(ProviderRowsTest, FingerprintsAndRevisions) {
  EXPECT_EQ(Upsert({}), 0);
  APICalendarRow skipped = Row("x", "e");
  skipped.APISource = "";
  EXPECT_EQ(Upsert({skipped, Row("", "e")}), 0);

  APICalendarRow a = Row("a", "ev_a"), b = Row("b", "ev_b"), c = Row("c", "ev_c");
  EXPECT_EQ(Upsert({a}), 1);
  SetRevs(41);
  // An unchanged row spends nothing; changed and new ones take 42 and 43.
  a.Event.Summary = "changed";
  EXPECT_EQ(Upsert({a, a, b}), 2);
  EXPECT_EQ(Rev("a"), 42);
  EXPECT_EQ(Rev("b"), 43);
  EXPECT_EQ(Upsert({Row("b", "ev_b"), c}), 1);
  EXPECT_EQ(Rev("b"), 43);
  EXPECT_EQ(Rev("c"), 44);
  // Every fingerprinted field counts: the reminders, the flags, attendees.
  APICalendarRow r = c;
  r.Reminders = "10";
  EXPECT_EQ(Upsert({r}), 1);
  r.Transparent = true;
  EXPECT_EQ(Upsert({r}), 1);
  r.Attendees = {{"Bob@X.example", "Bob", "ACCEPTED", false}};
  EXPECT_EQ(Upsert({r}), 1);
  EXPECT_EQ(Upsert({r}), 0);
  EXPECT_NE(apiRowHash(r), apiRowHash(c));
  EXPECT_EQ(apiRowHash(r).size(), 32u);
}

TEST_F(ProviderRowsTest, TakingOverMailRowsAndKeepingKnownValues) {
  // The invitation of a message, with a higher SEQUENCE than the provider's.
  CalendarEvent mail = Timed("inv", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", account_);
  mail.Sequence = 9;
  mail.RRule = "FREQ=WEEKLY";
  mail.SourceEmailID = "msg-1";
  mail.MyPartStat = "ACCEPTED";
  Put({mail});
  APICalendarRow p = Row("inv", "ev1");
  p.Event.MyPartStat = "";
  p.Reminders = "10,30";
  EXPECT_EQ(Upsert({p}), 1);
  CalendarEvent got = Get("inv");
  EXPECT_EQ(got.API.Source, "google");
  EXPECT_EQ(got.Method, "REQUEST");  // kept
  EXPECT_EQ(got.RRule, "");
  EXPECT_EQ(got.SourceEmailID, std::optional<std::string>("msg-1"));
  EXPECT_EQ(got.MyPartStat, "ACCEPTED");  // an empty answer keeps the stored one
  // An unknown reminder list never erases a known one.
  p.Reminders = "";
  p.Event.Summary = "moved";
  EXPECT_EQ(Upsert({p}), 1);
  EXPECT_EQ(Get("inv").API.Reminders, "10,30");
  // A new occurrence of that UID inherits the message.
  EXPECT_EQ(Upsert({Row("inv", "ev1_2", "primary", "20240312T090000Z")}), 1);
  EXPECT_EQ(Get("inv", "20240312T090000Z").SourceEmailID, std::optional<std::string>("msg-1"));
}

TEST_F(ProviderRowsTest, AttendeeAnswers) {
  APICalendarRow p = Row("team", "ev");
  p.Event.Sequence = 1;
  p.Event.DTStamp = "2024-01-01T00:00:00Z";
  p.Attendees = {{"Bob@X.example", "Bob", "ACCEPTED", false},
                 {"me@example.com", "Me", "DECLINED", true},
                 {"", "Nobody", "ACCEPTED", false},
                 {"cat@x.example", "Cat", "NEEDS-ACTION", false},
                 {"dan@x.example", "Dan", "accepted", false}};
  EXPECT_EQ(Upsert({p}), 1);
  auto replies = ListCalendarReplies(db(), account_, "team", "");
  ASSERT_OK(replies);
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ((*replies)[0].AttendeeEmail, "bob@x.example");
  // A newer answer from mail is not overwritten by an older listing.
  CalendarReply newer;
  newer.AccountID = account_;
  newer.ICalUID = "team";
  newer.AttendeeEmail = "bob@x.example";
  newer.PartStat = "DECLINED";
  newer.Sequence = 2;
  ASSERT_OK(UpsertCalendarReplies(db(), {newer}));
  p.Event.Summary = "listed again";
  p.Attendees[0].PartStat = "TENTATIVE";
  EXPECT_EQ(Upsert({p}), 1);
  EXPECT_EQ(ListCalendarReplies(db(), account_, "team", "")->at(0).PartStat, "DECLINED");
}

TEST_F(ProviderRowsTest, Cancellations) {
  EXPECT_EQ(Upsert({Row("a", "ev_a"), Row("a2", "ev_a", "work"), Row("b", "ev_b"), Row("s1", "ser_1"),
                    Row("s2", "ser%_2"), Row("s3", "SER_3")}),
            6);
  SetRevs(10);
  // One id in two calendars: both rows, one revision; empty ids skipped.
  EXPECT_EQ(*CancelAPICalendarEvents(db(), account_, "google", {"", "ev_a"}), 2);
  EXPECT_EQ(Rev("a"), 11);
  EXPECT_EQ(Rev("a2"), 11);
  EXPECT_TRUE(Get("a").Cancelled);
  EXPECT_EQ(Get("a").Status, "CANCELLED");
  EXPECT_EQ(*CancelAPICalendarEvents(db(), account_, "google", {"ev_a"}), 0);  // already
  EXPECT_EQ(*CancelAPICalendarEvents(db(), account_, "google", {}), 0);
  EXPECT_EQ(*CancelAPICalendarEventsIn(db(), account_, "google", "work", {"ev_b"}), 0);
  // A cancelled row listed again unchanged comes back live, newer.
  EXPECT_EQ(Upsert({Row("a", "ev_a")}), 1);
  EXPECT_FALSE(Get("a").Cancelled);
  EXPECT_EQ(Rev("a"), 12);

  // Series ids match byte for byte: "_" and "%" are themselves, case counts.
  auto series = ListAPICalendarSeriesEventIDs(db(), account_, "google", "primary", "ser");
  ASSERT_OK(series);
  EXPECT_EQ(*series, std::vector<std::string>{"ser_1"});
  EXPECT_EQ(*ListAPICalendarSeriesEventIDs(db(), account_, "google", "primary", "ser%"),
            std::vector<std::string>{"ser%_2"});
  EXPECT_TRUE(ListAPICalendarSeriesEventIDs(db(), account_, "google", "primary", " ")->empty());
  auto window = ListAPICalendarEventIDs(db(), account_, "google", "primary", "2024-03-05T09:00:00Z",
                                        "2024-03-05T09:00:01Z");
  EXPECT_EQ(window->size(), 5u);  // a, b, s1..s3: a2 is in "work"
  EXPECT_TRUE(ListAPICalendarEventIDs(db(), account_, "google", "primary", "2024-03-05T08:00:00Z",
                                      "2024-03-05T09:00:00Z")
                  ->empty());
  auto elsewhere = APICalendarKeysHeldElsewhere(db(), account_, "google", "primary");
  ASSERT_OK(elsewhere);
  EXPECT_TRUE(elsewhere->empty());  // a2 is cancelled

  // Superseded: of one event id at revisions 7 and 9, the row at 7 goes
  // and gets a revision above every other.
  EXPECT_EQ(Upsert({Row("d1", "dup"), Row("d2", "dup"), Row("d3", "twin"), Row("d4", "twin")}), 4);
  ASSERT_OK(db().Exec("UPDATE calendar_events SET api_rev = 7 WHERE ical_uid = 'd1'"));
  ASSERT_OK(db().Exec("UPDATE calendar_events SET api_rev = 9 WHERE ical_uid IN ('d2', 'd3', 'd4')"));
  EXPECT_EQ(*CancelSupersededAPICalendarRows(db(), account_, "google", "primary"), 1);
  EXPECT_TRUE(Get("d1").Cancelled);
  EXPECT_FALSE(Get("d3").Cancelled);
  EXPECT_EQ(Rev("d1"), *MaxAPICalendarRev(db()));
  EXPECT_EQ(*CancelSupersededAPICalendarRows(db(), account_, "google", "primary"), 0);

  // A calendar no longer synced: its rows go, a revision each, except the
  // ones an invitation message is linked to.
  CalendarEvent linked = Timed("b", "2024-03-05T09:00:00Z", std::nullopt, account_);
  linked.RecurrenceID = "x";
  linked.SourceEmailID = "msg";
  Put({linked});
  int64_t before = *MaxAPICalendarRev(db());
  int64_t live = Count("SELECT COUNT(*) FROM calendar_events WHERE api_calendar_id = 'primary' AND cancelled = 0 AND "
                       "source_email_id IS NULL");
  EXPECT_EQ(*CancelAPICalendar(db(), account_, "google", "primary"), live);
  EXPECT_FALSE(Get("b").Cancelled);
  EXPECT_EQ(*MaxAPICalendarRev(db()), before + live);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT api_rev) FROM calendar_events WHERE api_rev > ?", {before}), live);
}

TEST_F(ProviderRowsTest, FeedPagesAndLookups) {
  EXPECT_EQ(*APICalendarHead(db(), account_), 0);
  EXPECT_EQ(*MaxAPICalendarRev(db()), 0);
  EXPECT_EQ(Upsert({Row("a", "ev_a"), Row("b", "ev_b"), Row("c", "ev_c"), Row("d", "ev_d"), Row("e", "ev_e")}), 5);
  // Three rows share revision 2.
  ASSERT_OK(db().Exec("UPDATE calendar_events SET api_rev = CASE ical_uid WHEN 'a' THEN 1 WHEN 'e' THEN 3 ELSE 2 END"));
  ASSERT_OK(db().Exec("UPDATE calendar_events SET source_email_id = 'local'"));
  auto page = ListAPICalendarChanges(db(), account_, 0, 2);
  ASSERT_OK(page);
  EXPECT_EQ(UIDs(page), (std::vector<std::string>{"a", "b", "c", "d"}));  // revision 2 is not split
  EXPECT_FALSE(page->front().Event.SourceEmailID);
  EXPECT_EQ(page->front().APIEventID, "ev_a");
  EXPECT_TRUE(page->front().Event.API.Source.empty());
  EXPECT_EQ(UIDs(ListAPICalendarChanges(db(), account_, 2, 0)), std::vector<std::string>{"e"});
  EXPECT_TRUE(ListAPICalendarChanges(db(), account_, *APICalendarHead(db(), account_), 0)->empty());
  EXPECT_EQ(*APICalendarHead(db(), account_), 3);
  EXPECT_EQ(*APICalendarHead(db(), other_), 0);

  // A live row wins over a cancelled one with a higher revision.
  EXPECT_EQ(Upsert({Row("f", "shared_id", "primary"), Row("g", "shared_id", "work")}), 2);
  ASSERT_OK(CancelAPICalendarEventsIn(db(), account_, "google", "work", {"shared_id"}));
  auto found = GetAPICalendarRowByEventID(db(), account_, "google", "shared_id");
  ASSERT_OK(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Event.ICalUID, "f");
  EXPECT_FALSE(*GetAPICalendarRowByEventID(db(), account_, "google", "missing"));
  EXPECT_EQ(UIDs(ListAPICalendarRowsByUID(db(), account_, "f")), std::vector<std::string>{"f"});
}

// The hub's store and a desktop that pulls its feed by cursor: the desktop
// ends with the same rows, an unchanged re-listing sends nothing new, and
// cancellations arrive as the newest revisions.
TEST_F(ProviderRowsTest, ADesktopPullingTheFeedHoldsTheSameRows) {
  TestDir desktop_dir;
  auto desktop = OpenMailDatabase(desktop_dir.path());
  ASSERT_OK(desktop);
  NewAccountGroup ng;
  ng.Name = "Personal";
  auto g = CreateAccountGroup(**desktop, ng);
  ASSERT_OK(g);
  NewAccount na;
  na.GroupID = g->ID;
  na.Email = "me@example.com";
  na.Provider = "imap";
  na.IMAPHost = "imap.example.com";
  na.IMAPPort = 993;
  auto desk_account = CreateAccount(**desktop, na);
  ASSERT_OK(desk_account);

  int64_t cursor = 0;
  auto pull = [&]() -> int {
    int pulled = 0;
    for (;;) {
      auto page = ListAPICalendarChanges(db(), account_, cursor, 2);
      EXPECT_OK(page);
      if (!page || page->empty()) return pulled;
      for (APICalendarRow r : *page) {
        cursor = std::max(cursor, r.Rev);
        r.Event.AccountID = desk_account->ID;
        auto n = UpsertAPICalendarRows(**desktop, {r});
        EXPECT_OK(n);
        ++pulled;
      }
    }
  };
  auto rows_of = [](Database& d) {
    auto rows = d.Query(
        "SELECT ical_uid, recurrence_id, summary, cancelled, status, start_utc, api_event_id, api_calendar_id, "
        "api_attendees FROM calendar_events ORDER BY ical_uid, recurrence_id");
    std::vector<std::string> out;
    while (rows && rows->Next()) {
      std::string line;
      for (int i = 0; i < 9; ++i) line += rows->Text(i) + "|";
      out.push_back(line);
    }
    return out;
  };

  std::vector<APICalendarRow> listing;
  for (const char* uid : {"a", "b", "c"}) {
    APICalendarRow r = Row(uid, std::string("ev_") + uid);
    r.Attendees = {{"bob@x.example", "Bob", "ACCEPTED", false}};
    listing.push_back(r);
  }
  EXPECT_EQ(Upsert(listing), 3);
  EXPECT_EQ(pull(), 3);
  // The same listing again: no revision, nothing to pull.
  int64_t head = *APICalendarHead(db(), account_);
  EXPECT_EQ(Upsert(listing), 0);
  EXPECT_EQ(*APICalendarHead(db(), account_), head);
  EXPECT_EQ(pull(), 0);
  // One change and a cancellation: the cancellation is the newest revision.
  listing[0].Event.Summary = "renamed";
  EXPECT_EQ(Upsert({listing[0]}), 1);
  EXPECT_EQ(*CancelAPICalendarEvents(db(), account_, "google", {"ev_b"}), 1);
  auto changes = ListAPICalendarChanges(db(), account_, head, 0);
  ASSERT_OK(changes);
  EXPECT_EQ(UIDs(changes), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(changes->back().Event.Cancelled);
  EXPECT_EQ(changes->back().Rev, *MaxAPICalendarRev(db()));
  EXPECT_EQ(pull(), 2);
  EXPECT_EQ(rows_of(db()), rows_of(**desktop));
  ASSERT_OK((*desktop)->Close());
}

}  // namespace
}  // namespace kestiva::db
