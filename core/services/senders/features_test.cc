// Reply features: staleness order, the median, the fold over message and
// thread rows (first writers at the same instant, own addresses, senders
// without mail, settled mail), and the refresh through the store with its
// one-refresh-per-group rule.
#include "core/services/senders/features.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/services/senders/fixture_test.h"

namespace kestiva::services::senders {
namespace {

// Covers the six-hour boundary, normalising, duplicates, blanks and both kinds of address without
// a usable computation time.
TEST(SenderFeatures, StaleOrderAndLimit) {
  const TimePoint now = *ParseRFC3339("2024-06-01T12:00:00Z");
  auto at = [&](Duration ago) {
    db::SenderFeatures f;
    f.ComputedAt = FormatRFC3339(now - ago);
    return f;
  };
  // The row at 5 hours 59 minutes is the only one that stays fresh; the one at exactly six hours
  // is due. The two at 24 hours tie, so their order falls to the address.
  StoredFeatures stored = {
      {"six@x.example", at(std::chrono::hours(6))},
      {"fresh@x.example", at(std::chrono::hours(5) + std::chrono::minutes(59))},
      {"day@x.example", at(std::chrono::hours(24))},
      {"b-day@x.example", at(std::chrono::hours(24))},
      {"bad@x.example", db::SenderFeatures{}},
  };
  // The spaced, mixed-case spelling has to find the stored row by its normalised form. "new" has
  // no row and "bad" has one without a readable time, so both rank as never computed.
  std::vector<std::string> in = {"six@x.example",  "fresh@x.example", " Day@X.example", "b-day@x.example",
                                 "new@x.example",  "bad@x.example",   "",               "six@x.example"};
  EXPECT_EQ(staleSenderFeatures(in, stored, now, 10),
            (std::vector<std::string>{"bad@x.example", "new@x.example", "b-day@x.example", "day@x.example",
                                      "six@x.example"}));
  // With room for two, only the never computed ones remain, which shows that sorting comes before
  // the limit.
  EXPECT_EQ(staleSenderFeatures(in, stored, now, 2), (std::vector<std::string>{"bad@x.example", "new@x.example"}));
}

TEST(SenderFeatures, Median) {
  struct Case {
    // Two values pick index 1, the larger; 0.4 is raised to 1; 5, 1, 3 must be sorted first to
    // give 3; 2.9 is truncated, not rounded.
    std::vector<double> in;
    int64_t want;
  } cases[] = {{{}, 0}, {{3, 10}, 10}, {{0.4}, 1}, {{5, 1, 3}, 3}, {{2.9}, 2}};
  for (const auto& c : cases) EXPECT_EQ(medianMinutes(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(SenderFeatures, FoldCountsThreadsAnswersAndSettledMail) {
  const TimePoint now = *ParseRFC3339("2024-06-01T12:00:00Z");
  const std::set<std::string> own = {"me@example.com"};
  // The settled cutoff is 18 May, so the April and March messages are settled by age alone; none
  // is marked done. Only the March one is read.
  std::vector<db::SenderFeatureMessage> msgs = {
      {"bob@x.example", "2024-05-30T10:00:00Z", false, R"(["me@example.com"])", "[]", false},  // recent, unread
      {"bob@x.example", "2024-04-01T10:00:00Z", false, R"(["other@x.example"])", R"(["Me <me@example.com>"])", false},
      {"bob@x.example", "2024-03-01T10:00:00Z", true, "", "", false},  // To and Cc unreadable
  };
  std::vector<db::SenderFeatureThreadPart> parts = {
      // t1: bob starts, the user answers 30 minutes later with two messages.
      {"t1", "bob@x.example", "2024-04-01T10:00:00Z", 1, "[]"},
      {"t1", "me@example.com", "2024-04-01T10:30:00Z", 2, R"(["bob@x.example"])"},
      // t2: both first wrote at the same instant.
      {"t2", "bob@x.example", "2024-04-02T09:00:00Z", 1, "[]"},
      {"t2", "me@example.com", "2024-04-02T09:00:00Z", 1, R"(["bob@x.example"])"},
      // t3: the user wrote to bob and to ann; bob answered 10 minutes later.
      {"t3", "me@example.com", "2024-04-03T08:00:00Z", 1, R"(["bob@x.example", "ann@x.example"])"},
      {"t3", "bob@x.example", "2024-04-03T08:10:00Z", 1, "[]"},
  };
  // The list holds an own address and a second spelling of bob on purpose.
  auto rows = foldSenderFeatures(7, {"bob@x.example", "me@example.com", "ann@x.example", "BOB@x.example"}, msgs, own,
                                 parts, now);
  ASSERT_EQ(rows.size(), 2u) << "own addresses get no row, repeats share one";
  // Rows come in address order, so ann precedes bob although she was asked for later.
  const db::SenderFeatures& ann = rows[0];
  EXPECT_EQ(ann.SenderEmail, "ann@x.example");
  EXPECT_EQ(ann.MessageCount, 0);
  EXPECT_EQ(ann.SenderResponseSamples, 1);
  // She was in To of the user's opening message in t3 but never wrote in that thread: one
  // outreach, no answer.
  EXPECT_EQ(ann.SenderResponseRate, 0);
  EXPECT_EQ(ann.ComputedAt, "2024-06-01T12:00:00Z");
  const db::SenderFeatures& bob = rows[1];
  EXPECT_EQ(bob.GroupID, 7);
  EXPECT_EQ(bob.MessageCount, 3);
  EXPECT_EQ(bob.FirstSeen, "2024-03-01T10:00:00Z");
  EXPECT_EQ(bob.LastSeen, "2024-05-30T10:00:00Z");
  // The March message has neither list readable and is no sample. Of the other two, the April one
  // names the user only in Cc, which makes 1 of 2.
  EXPECT_EQ(bob.ToSamples, 2);
  EXPECT_DOUBLE_EQ(bob.ToRate, 0.5);
  EXPECT_EQ(bob.ArchiveUnreadSamples, 2) << "the unread message of the last 14 days is not settled";
  // Of the two settled messages, April's is unread and March's is read.
  EXPECT_DOUBLE_EQ(bob.ArchiveUnreadRate, 0.5);
  EXPECT_EQ(bob.ThreadCount, 3);
  EXPECT_EQ(bob.ReplyRateSamples, 3);
  EXPECT_DOUBLE_EQ(bob.ReplyRate, 1.0);
  EXPECT_EQ(bob.InitiationSamples, 3);
  EXPECT_NEAR(bob.InitiationRate, 1.0 / 3, 1e-9) << "only t1; a tie is not started by them";
  // Only t1 counts, from 10:00 to 10:30. The tie in t2 gives no gap for either side, and in t3 the
  // user wrote first.
  EXPECT_EQ(bob.UserReplyLatencySamples, 1);
  EXPECT_EQ(bob.UserReplyLatencyMinutes, 30);
  EXPECT_EQ(bob.SenderReplyLatencySamples, 1);
  EXPECT_EQ(bob.SenderReplyLatencyMinutes, 10);
  EXPECT_EQ(bob.SenderResponseSamples, 2) << "t3, and t2 whose tie counts as started by the user";
  EXPECT_DOUBLE_EQ(bob.SenderResponseRate, 1.0);
  EXPECT_EQ(bob.EngagementSamples, 3);
  // The user wrote 2, 1 and 1 messages in the three threads, so 4 over 3.
  EXPECT_NEAR(bob.EngagementDepth, 4.0 / 3, 1e-9);
}

TEST(SenderFeatures, Counterparts) {
  const std::set<std::string> own = {"me@example.com"};
  // Row 0 gives ann from a display-name form. Row 1 is the user's own mail and adds bob, while the
  // own address and the repeated ann are left out. Row 2 has no sender and row 3 no readable
  // recipients, so neither adds anything.
  std::vector<db::EmailDB> rows(4);
  rows[0].SenderEmail = "Ann <ANN@x.example>";
  rows[1].SenderEmail = "me@example.com";
  rows[1].ToAddrs = R"(["bob@x.example", "me@example.com", "ann@x.example"])";
  rows[2].SenderEmail = "";
  rows[3].SenderEmail = "me@example.com";
  rows[3].ToAddrs = "not json";
  EXPECT_EQ(distinctCounterparts(rows, own), (std::vector<std::string>{"ann@x.example", "bob@x.example"}));
}

class FeatureRefreshTest : public SendersStoreTest {};

TEST_F(FeatureRefreshTest, OneRefreshPerGroupAndTheStoreHoldsTheRows) {
  // Twenty days old lies well inside the 180-day window the refresh reads. The time is cut to
  // whole seconds before formatting.
  const std::string recent = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now()) -
                                           std::chrono::hours(24 * 20));
  Mail m;
  m.id = "a1";
  m.sender = "bob@x.example";
  m.timestamp = recent;
  m.thread = "t1";
  Put(m);
  SenderFeatureService svc;
  svc.DB = db_;
  std::vector<std::function<void(const Context&)>> held;
  // Holds the tasks instead of running them, so the refresh stays in flight until the test calls
  // it.
  svc.RunDetached = [&](const std::string&, const std::string&, std::function<void(const Context&)> fn) {
    held.push_back(std::move(fn));
  };
  svc.kickSenderFeatureRefresh(group_, {"bob@x.example"}, {}, RealClock().Now());
  ASSERT_EQ(held.size(), 1u);
  // While the background refresh of the group is in flight, another is
  // dropped, not queued.
  svc.kickSenderFeatureRefresh(group_, {"bob@x.example"}, {}, RealClock().Now());
  EXPECT_EQ(held.size(), 1u);
  // The synchronous form checks the same key and returns at once instead of waiting.
  EXPECT_FALSE(svc.refreshStaleSenderFeatures(group_, {"bob@x.example"}, {}));
  // Runs the refresh and releases the key at its end; the synchronous refresh further down depends
  // on that.
  held[0](Context::Background());
  auto stored = db::SenderFeaturesFor(db(), group_, {"bob@x.example"});
  ASSERT_OK(stored);
  ASSERT_EQ(stored->count("bob@x.example"), 1u);
  EXPECT_EQ(stored->at("bob@x.example").MessageCount, 1);
  // Fresh now: nothing to do; for a new address the synchronous form runs.
  EXPECT_FALSE(svc.refreshStaleSenderFeatures(group_, {"bob@x.example"}, *stored));
  ASSERT_OK(svc.EnsureSenderFeatures(group_, {"carol@x.example"}));
  auto carol = db::SenderFeaturesFor(db(), group_, {"carol@x.example"});
  ASSERT_OK(carol);
  // Her row comes from the entry the fold makes for every requested counterpart, before it looks
  // at messages.
  EXPECT_EQ(carol->count("carol@x.example"), 1u) << "a counterpart without mail gets a zero row";
}

}  // namespace
}  // namespace kestiva::services::senders
