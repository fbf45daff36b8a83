// The edition builder, its leads and the mail service's edition operations
// over a real database file.
#include "core/services/edition/edition.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/edition/service.h"
#include "core/services/email/email_service.h"

namespace kestiva::services::edition {
namespace {

// Drives the edition builder, the lead picker and the edition service, from pure helpers to full
// requests. The first tests call the day, scope and lead functions directly with literal input.
// The later ones use a fixture that stores messages in a real database and asks the service for a
// day, so one request runs through window, grouping, counts and leads together. The fixture pins
// the clock to 31 March 2025 and asks in Berlin time, and the expected days and neighbours depend
// on both. Flag changes land in a list in the fixture, which the last test compares with the ids
// reported as marked.
TimePoint At(const std::string& rfc3339) { return *ParseRFC3339(rfc3339); }

tz::Zone Berlin() { return *tz::Load("Europe/Berlin"); }

// Window bounds are compared as UTC texts, so a clock change shows up as a 23 or 25 hour distance
// between them. On 30 March Berlin starts at UTC+1 and ends at UTC+2, hence 23:00Z to 22:00Z.
TEST(EditionDays, LocalDaysFollowTheZonesClockChanges) {
  struct Case {
    std::string day, from, to;
  } cases[] = {
      {"2025-03-30", "2025-03-29T23:00:00Z", "2025-03-30T22:00:00Z"},  // spring forward: 23 h
      {"2025-10-26", "2025-10-25T22:00:00Z", "2025-10-26T23:00:00Z"},  // fall back: 25 h
      {"2025-06-01", "2025-05-31T22:00:00Z", "2025-06-01T22:00:00Z"},
  };
  const TimePoint now = At("2025-11-01T12:00:00Z");
  for (const auto& c : cases) {
    auto w = editionDayWindow(c.day, Berlin(), now);
    ASSERT_OK(w);
    EXPECT_EQ(w->From, c.from) << c.day;
    EXPECT_EQ(w->To, c.to) << c.day;
  }
  // 23:30 UTC is already the next day in Berlin.
  auto today = editionDayWindow(" ", Berlin(), At("2025-03-31T23:30:00Z"));
  // The blank day resolves through the zone and not through UTC: 23:30Z on 31 March is 01:30 on 1
  // April at UTC+2.
  ASSERT_OK(today);
  EXPECT_EQ(today->Day, "2025-04-01");
  // One input for each way to fail: a month without its leading zero, a date that does not exist,
  // trailing text after a valid date, and no date at all.
  for (const char* bad : {"2025-3-30", "2025-02-30", "2025-03-30x", "yesterday"}) {
    auto w = editionDayWindow(bad, Berlin(), now);
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(w.error().Message(), "edition: bad day");
  }
  EXPECT_EQ(resolveEditionZone(" Europe/Berlin ").second, "Europe/Berlin");
  // An unknown zone falls back to the machine's own, so the expected name is read from the machine
  // to let the test pass in whatever zone it runs.
  EXPECT_EQ(resolveEditionZone("Mars/Olympus").second, tz::Local().Name());
  // Berlin is still at UTC+1 here, so 23:30Z is 00:30 on the next local date.
  EXPECT_EQ(localDayOf("2025-03-29T23:30:00Z", Berlin()), "2025-03-30");
  EXPECT_EQ(localDayOf("soon", Berlin()), "");
}

TEST(EditionScope, TheSignatureDependsOnlyOnTheSetOfAddresses) {
  EXPECT_EQ(EditionScopeSig({}), "");
  EXPECT_EQ(EditionScopeSig({" ", ""}), "");
  const std::string sig = EditionScopeSig({"b@example.com", "A@Example.com"});
  EXPECT_EQ(sig.size(), 13u);
  EXPECT_EQ(sig[0], 's');
  // The search starts at index 1 because the leading "s" is not a hex digit.
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  // Order, case, surrounding blanks and a repeated address must all leave the signature unchanged.
  EXPECT_EQ(EditionScopeSig({" a@example.com", "B@EXAMPLE.COM", "a@example.com"}), sig);
  EXPECT_NE(EditionScopeSig({"a@example.com"}), sig);
}

TEST(EditionLeads, KickersSayHowManyOfTenIssuesTheUserOpens) {
  struct Case {
    int samples;
    double rate;
    std::string want;
  } cases[] = {
      {5, 1.0, "YOU OPEN EVERY ISSUE"}, {5, 0.9995, "YOU OPEN EVERY ISSUE"}, {20, 0.96, "YOU OPEN 9 OF 10"},
      {20, 0.66, "YOU OPEN 7 OF 10"},   {20, 0.04, ""},                      {4, 1.0, ""},
      {10, 0.95, "YOU OPEN 9 OF 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(editionOpenKicker(c.samples, c.rate), c.want) << c.samples << " " << c.rate;
}

// Sets just the key, the issues in the given order and their count. The count has to match the
// list, since the brief flag of an unrated sender depends on how many issues it has.
EditionGroup Group(const std::string& key, std::vector<std::pair<std::string, int64_t>> issues) {
  EditionGroup g;
  g.Key = key;
  for (auto& [id, ts] : issues) {
    EditionIssue i;
    i.ID = id;
    i.TS = ts;
    g.Issues.push_back(i);
  }
  g.Count = static_cast<int>(g.Issues.size());
  return g;
}

// Three senders tie at 0.8. "ten" drops out with 10 samples against 20, and "early" precedes
// "twenty" because its issue has time 50 against 300.
TEST(EditionLeads, TheTwoMostReadSendersLeadWithTheirFirstIssueOfTheDay) {
  FeedEdition e;
  e.Groups = {Group("ten", {{"t2", 200}, {"t1", 100}}), Group("twenty", {{"w1", 300}}),
              Group("early", {{"e1", 50}}),             Group("edge", {{"x1", 10}}),
              Group("low", {{"l1", 10}, {"l2", 20}}),   Group("single", {{"s1", 10}}),
              Group("pair", {{"p1", 10}, {"p2", 20}})};
  std::map<std::string, OpenRate> rates = {
      {"ten", {0.8, 10, "reads"}},   {"twenty", {0.8, 20, "features"}}, {"early", {0.8, 20, "reads"}},
      {"edge", {0.3, 9, "reads"}},   {"low", {0.123, 8, "reads"}},
  };
  applyEditionLeads(e, rates);
  ASSERT_EQ(e.Leads.size(), 2u);
  // Equal rates: more samples first; equal samples: the earlier issue.
  EXPECT_EQ(e.Leads[0].SenderKey, "early");
  EXPECT_EQ(e.Leads[0].IssueID, "e1");
  EXPECT_EQ(e.Leads[1].SenderKey, "twenty");
  EXPECT_EQ(e.Leads[1].Source, "features");
  EXPECT_EQ(e.Leads[1].Kicker, "YOU OPEN 8 OF 10");
  std::map<std::string, const EditionGroup*> by;
  // The map points into e.Groups, so the groups must not be changed or moved while it is in use.
  for (const auto& g : e.Groups) by[g.Key] = &g;
  EXPECT_FALSE(by["early"]->InBrief);
  EXPECT_FALSE(by["ten"]->InBrief) << "a rate of 0.8 that did not lead is not brief";
  EXPECT_TRUE(by["edge"]->InBrief) << "0.3 may lead but is below 0.5";
  EXPECT_TRUE(by["low"]->InBrief);
  // The stored rate is rounded to two decimals, 0.123 becoming 0.12.
  EXPECT_DOUBLE_EQ(by["low"]->OpenRate, 0.12);
  EXPECT_EQ(by["low"]->OpenSamples, 8);
  EXPECT_TRUE(by["single"]->InBrief) << "no rate and one issue";
  EXPECT_FALSE(by["pair"]->InBrief) << "no rate and two issues";

  // A rate of exactly 0.5 is not brief; 0.3 alone leads.
  FeedEdition f;
  f.Groups = {Group("half", {{"h1", 1}}), Group("edge", {{"x1", 2}, {"x0", 2}})};
  applyEditionLeads(f, {{"half", {0.5, 6, "reads"}}, {"edge", {0.3, 5, "reads"}}});
  ASSERT_EQ(f.Leads.size(), 2u);
  EXPECT_EQ(f.Leads[1].IssueID, "x0") << "equal times: the smaller id";
  EXPECT_FALSE(f.Groups[0].InBrief);
}

// Wires the mail and edition services to the database of the list fixture, with a fixed clock.
class EditionTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    mail_.DB = db_;
    // Stands in for the flag queue: it notes "id flag=1" or "id flag=0" and reports success, so a
    // test can check exactly what would have been queued.
    mail_.EnqueueFlagOp = [this](const std::string& id, const std::string& flag, bool value) {
      flags_.push_back(id + " " + flag + "=" + (value ? "1" : "0"));
      return Error();
    };
    svc_.DB = db_;
    svc_.Mail = &mail_;
    svc_.clock = &clock_;
  }
  // Builds an unsaved feed message; the caller stores it with Put. The Message-ID is derived from
  // the id, so distinct ids never share one, and the thread id stays unset unless a thread is
  // given.
  db::Msg Feed(const std::string& id, const std::string& ts, const std::string& sender = "news@example.com",
               const std::string& thread = "") {
    db::Msg m;
    m.id = id;
    m.tab = std::string("feed");
    m.ts = ts;
    m.sender = sender;
    m.sender_name = "";
    if (!thread.empty()) m.thread_id = thread;
    m.message_id = "<" + id + "@example.com>";
    return m;
  }
  // Passes account 0, so the scope is the whole group minus the excluded accounts.
  Result<FeedEdition> Get(const std::string& day, std::vector<int64_t> excluded = {}) {
    return svc_.GetFeedEdition(Context(), group_, 0, excluded, day, "Europe/Berlin");
  }

  // Noon in Berlin on 31 March. The clock and the mail service are declared before the edition
  // service, which holds pointers to both, so they are destroyed after it.
  FakeClock clock_{At("2025-03-31T10:00:00Z")};
  email::EmailService mail_;
  EditionService svc_;
  std::vector<std::string> flags_;
};

TEST_F(EditionTest, ADayGroupsIssuesPerSenderAndConversationWithItsNeighbours) {
  // The Berlin spring-forward day 2025-03-30 runs 23:00Z to 22:00Z.
  Put(Feed("prev-day", "2025-03-28T12:00:00Z"));
  Put(Feed("prev-evening", "2025-03-29T22:30:00Z"));  // 23:30 on the 29th in Berlin
  Put(Feed("t1", "2025-03-29T23:10:00Z", "news@example.com", "thread-1"));
  Put(Feed("t2", "2025-03-30T08:00:00Z", "News@Example.com", "thread-1"));
  Put(Feed("t3", "2025-03-30T09:00:00Z", "news@example.com", "thread-1"));
  // Leaves only t1 unread, the oldest message of the thread, to show that the issue's unread mark
  // does not come from its newest message alone.
  ASSERT_OK(db().Exec("UPDATE emails SET is_read = 1 WHERE id IN ('t2', 't3')"));
  // The same thread from another sender is another issue.
  Put(Feed("other", "2025-03-30T10:00:00Z", "other@example.com", "thread-1"));
  db::Msg unknown = Feed("nobody", "2025-03-30T07:00:00Z", "");
  Put(unknown);
  Put(Feed("after-window", "2025-03-30T22:00:00Z"));  // midnight of the 31st

  auto e = Get("2025-03-30");
  ASSERT_OK(e);
  EXPECT_EQ(e->Day, "2025-03-30");
  EXPECT_EQ(e->TimeZone, "Europe/Berlin");
  EXPECT_FALSE(e->IsToday);
  // The five are t1, t2, t3, "other" and "nobody"; of these t1, "other" and "nobody" are unread.
  // The message at 22:00Z falls outside because the end of the window is exclusive.
  EXPECT_EQ(e->Messages, 5);
  EXPECT_EQ(e->Unread, 3);
  EXPECT_EQ(e->Senders, 3);
  EXPECT_EQ(e->Issues, 3);
  ASSERT_EQ(e->Groups.size(), 3u);
  // Groups follow their newest message: 10:00Z, 09:00Z, then 07:00Z.
  EXPECT_EQ(e->Groups[0].Key, "other@example.com");
  EXPECT_EQ(e->Groups[1].Key, "news@example.com");
  EXPECT_EQ(e->Groups[2].Key, "(unknown)");
  const EditionIssue& news = e->Groups[1].Issues.at(0);
  EXPECT_EQ(news.ID, "t3") << "the newest message names the issue";
  EXPECT_EQ(news.ThreadCount, 3);
  EXPECT_TRUE(news.Unread) << "one of the three is unread";
  EXPECT_EQ(e->Groups[1].Unread, 1);
  EXPECT_EQ(news.TS, UnixMillis(At("2025-03-30T09:00:00Z")));
  // The previous local day (the 29th, 24 h) holds one unread message.
  EXPECT_EQ(e->PreviousUnread, 1);
  EXPECT_EQ(e->PrevDay, "2025-03-29");
  EXPECT_EQ(e->NextDay, "2025-03-31");
  OrderedJson j = ToJSON(*e);
  // The first group is the one from "other", a conversation of a single message, and its count is
  // still written because it is not zero.
  EXPECT_EQ(j["groups"][0]["issues"][0].count("threadCount"), 1u);
  EXPECT_EQ(j.count("truncated"), 0u);
  EXPECT_EQ(j.count("leads"), 0u);

  // Today (the 31st) has no next day; a past day without later mail points
  // at today; a future day has none.
  auto today = Get("");
  ASSERT_OK(today);
  EXPECT_TRUE(today->IsToday);
  EXPECT_EQ(today->Day, "2025-03-31");
  EXPECT_EQ(today->NextDay, "");
  EXPECT_EQ(today->PrevDay, "2025-03-30");
  auto future = Get("2025-04-05");
  ASSERT_OK(future);
  EXPECT_EQ(future->NextDay, "");
  EXPECT_EQ(future->PrevDay, "2025-03-31");
}

TEST_F(EditionTest, ADayOfMoreThan200MessagesIsCountedInFullAndGroupedFromTheNewest) {
  auto tx = db().Begin();
  ASSERT_OK(tx);
  for (int i = 0; i < 201; ++i) {
    char ts[32];
    // Minute steps from 05:00Z to 08:20Z keep all 201 messages inside one Berlin day with distinct
    // times, so m0 is clearly the oldest.
    std::snprintf(ts, sizeof ts, "2025-03-20T%02d:%02d:00Z", 5 + i / 60, i % 60);
    Put(Feed("m" + std::to_string(i), ts, "s" + std::to_string(i % 7) + "@example.com"), &*tx);
  }
  ASSERT_OK(tx->Commit());
  auto e = Get("2025-03-20");
  ASSERT_OK(e);
  EXPECT_TRUE(e->Truncated);
  // Message and unread counts cover the whole window, while issues are counted after the cap.
  // These messages have no thread, so each grouped one is its own issue: 200.
  EXPECT_EQ(e->Messages, 201);
  EXPECT_EQ(e->Unread, 201);
  EXPECT_EQ(e->Issues, 200);
  for (const auto& g : e->Groups) {
    for (const auto& i : g.Issues) EXPECT_NE(i.ID, "m0") << "the oldest is left out";
  }
  EXPECT_EQ(ToJSON(*e)["truncated"], true);
}

TEST_F(EditionTest, LeadsComeFromSendersWithAtLeastFiveRecentMessages) {
  // reads@: 5 earlier messages, 4 read; four@: 4 earlier messages, all read.
  for (int i = 0; i < 5; ++i) {
    db::Msg m = Feed("r" + std::to_string(i), "2025-03-0" + std::to_string(i + 1) + "T10:00:00Z",
                     "reads@example.com");
    // Four of five read gives the expected 0.8. The unread message of the day itself must stay out
    // of the measure, or it would be 4 of 6.
    m.read = i < 4;
    m.tab = std::string(i % 2 ? "imbox" : "feed");  // every tab counts
    Put(m);
  }
  for (int i = 0; i < 4; ++i) {
    db::Msg m = Feed("f" + std::to_string(i), "2025-03-0" + std::to_string(i + 1) + "T11:00:00Z",
                     "four@example.com");
    m.read = true;
    Put(m);
  }
  Put(Feed("today-reads", "2025-03-30T08:00:00Z", "reads@example.com"));
  Put(Feed("today-four", "2025-03-30T09:00:00Z", "four@example.com"));
  auto e = Get("2025-03-30");
  ASSERT_OK(e);
  ASSERT_EQ(e->Leads.size(), 1u);
  EXPECT_EQ(e->Leads[0].IssueID, "today-reads");
  EXPECT_DOUBLE_EQ(e->Leads[0].OpenRate, 0.8);
  EXPECT_EQ(e->Leads[0].Samples, 5);
  EXPECT_EQ(e->Leads[0].Source, "reads");
  EXPECT_EQ(e->Leads[0].Kicker, "YOU OPEN 8 OF 10");
  for (const auto& g : e->Groups) {
    if (g.Key == "four@example.com") {
      EXPECT_EQ(g.OpenSamples, 0) << "four messages are too few";
      EXPECT_TRUE(g.InBrief) << "one issue and no rate";
    }
  }

  // The group's learnt rate stands in for the whole group only.
  ASSERT_OK(db().Exec(
      "INSERT INTO sender_features (group_id, sender_email, archive_unread_rate, archive_unread_samples) VALUES "
      "(?, 'four@example.com', 0.25, 12)",
      {group_}));
  auto whole = Get("2025-03-30");
  ASSERT_OK(whole);
  // The learnt value is a rate of unread archiving, so the open rate is its complement: 1 - 0.25 =
  // 0.75 over 12 samples, which ranks behind 0.8.
  ASSERT_EQ(whole->Leads.size(), 2u);
  EXPECT_EQ(whole->Leads[1].SenderKey, "four@example.com");
  EXPECT_DOUBLE_EQ(whole->Leads[1].OpenRate, 0.75);
  EXPECT_EQ(whole->Leads[1].Source, "features");
  // With a second account in the group, excluding it makes the view partial. The scope is then
  // signed by the remaining address, and four@ loses its learnt rate.
  const int64_t hidden = AddAccount("hidden@example.com");
  auto partial = Get("2025-03-30", {hidden});
  ASSERT_OK(partial);
  EXPECT_EQ(partial->Scope(), EditionScopeSig({"ME@example.com"}));
  ASSERT_EQ(partial->Leads.size(), 1u) << "a partial view measures from reads only";
  EXPECT_EQ(partial->Leads[0].SenderKey, "reads@example.com");
  EXPECT_EQ(whole->Scope(), "");
}

TEST_F(EditionTest, MarkingTheDayReadLeavesEarlierDaysAndQueuesSeenFlags) {
  Put(Feed("earlier", "2025-03-29T10:00:00Z"));
  Put(Feed("today-1", "2025-03-31T08:00:00Z"));
  Put(Feed("today-2", "2025-03-31T09:00:00Z", "b@example.com"));
  auto before = Get("");
  ASSERT_OK(before);
  EXPECT_EQ(before->EarlierUnread, 1);
  ASSERT_EQ(before->Earlier.size(), 1u);
  EXPECT_EQ(before->Earlier[0].Issues[0].ID, "earlier");

  auto marked = svc_.MarkFeedEditionRead(Context(), group_, 0, {}, "", "Europe/Berlin");
  ASSERT_OK(marked);
  // Both lists are sorted before comparing, so the test does not depend on the order in which
  // messages are marked.
  std::sort(marked->begin(), marked->end());
  EXPECT_EQ(*marked, (std::vector<std::string>{"today-1", "today-2"}));
  std::sort(flags_.begin(), flags_.end());
  EXPECT_EQ(flags_, (std::vector<std::string>{"today-1 seen=1", "today-2 seen=1"}));
  EXPECT_EQ(db().QueryRow("SELECT is_read FROM emails WHERE id = 'earlier'").Int64(0), 0);
  // A repeated call finds nothing unread in the day, so it returns no ids and queues no further
  // flags.
  auto again = svc_.MarkFeedEditionRead(Context(), group_, 0, {}, "", "Europe/Berlin");
  ASSERT_OK(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(flags_.size(), 2u);

  auto no_group = svc_.MarkFeedEditionRead(Context(), 0, 0, {}, "", "Europe/Berlin");
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().Message(), "edition: no group");
  auto bad = svc_.GetFeedEdition(Context(), group_, 0, {}, "31.03.2025", "Europe/Berlin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "edition: bad day");
}

}  // namespace
}  // namespace kestiva::services::edition
