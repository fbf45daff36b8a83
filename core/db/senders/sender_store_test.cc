// Rules, suggestion answers, statistics and profiles over a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/senders/profiles.h"
#include "core/db/senders/sender_rules.h"
#include "core/db/senders/sender_stats.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;

// Adds nothing to the mail store fixture; it gives these tests a suite name of their own.
class SenderStoreTest : public MailStoreTest {};

TEST_F(SenderStoreTest, RulesAreNormalisedIdempotentAndIndependent) {
  auto first = SetSenderMuted(db(), account_, " Ann@Example.com ", true);
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  // Back-dates the rule so that a repeated set which rewrote the row would show: the count below
  // finds the old date only if the row was left alone.
  ASSERT_OK(db().Exec("UPDATE sender_rules SET created_at = '2000-01-01T00:00:00Z'"));
  auto again = SetSenderMuted(db(), account_, "ann@example.com", true);
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_rules WHERE created_at = '2000-01-01T00:00:00Z'"), 1);
  // A second kind of rule for the same sender, which must survive when the mute is removed below.
  ASSERT_OK(SetSenderShowImages(db(), account_, "ann@example.com", true));
  auto off = SetSenderMuted(db(), account_, "ANN@example.com", false);
  ASSERT_OK(off);
  EXPECT_TRUE(*off);
  auto muted = IsSenderMuted(db(), account_, "ann@example.com");
  ASSERT_OK(muted);
  EXPECT_FALSE(*muted);
  auto images = IsSenderShowImages(db(), account_, " ann@EXAMPLE.com");
  ASSERT_OK(images);
  EXPECT_TRUE(*images);
  // Account 0 and a pattern of blanks each have to succeed and answer false, as nothing was
  // written.
  for (auto [account, pattern] : {std::pair<int64_t, const char*>{0, "a@b.c"}, {account_, "   "}}) {
    auto r = SetSenderAllowTrackers(db(), account, pattern, true);
    ASSERT_OK(r);
    EXPECT_FALSE(*r);
  }
  // The lists span all accounts, so they also show that the two ignored calls left no rule of
  // these kinds behind.
  EXPECT_TRUE(ListMutedSenders(db()).rows.empty());
  EXPECT_EQ(ListShowImagesSenders(db()).rows.size(), 1u);
}

TEST_F(SenderStoreTest, SuggestionAnswersKeepOnlyValidStates) {
  struct Case {
    const char* state;
    bool stored;
  };
  // The state must match exactly, while target and kind may carry blanks around them. A refused
  // state is no error, so only the row count shows it. "accepted" has to come last, since the
  // count covers the whole table.
  for (const Case& c : {Case{"Accepted", false}, Case{" dismissed ", false}, Case{"accepted", true}}) {
    ASSERT_OK(SetSenderSuggestionState(db(), account_, " Ann@Example.com ", " make_vip ", c.state, ""));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_suggestion_state"), c.stored ? 1 : 0) << c.state;
  }
  // The same target and kind again: the answer and its time are replaced in the existing row.
  ASSERT_OK(SetSenderSuggestionState(db(), account_, "ann@example.com", "make_vip", "dismissed", "2024-01-01"));
  auto got = GetSenderSuggestionState(db(), account_, "ANN@example.com", "make_vip");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->State, "dismissed");
  EXPECT_EQ((*got)->DecidedAt, "2024-01-01");
  // Two spellings of one address, an empty target and one without an answer share a batch; the
  // result is keyed by the normalised address.
  SuggestionStateMap m = SenderSuggestionStates(db(), account_, {"ann@example.com", " ANN@example.com", "", "*"});
  ASSERT_OK(m.err);
  EXPECT_EQ(m.states["ann@example.com"]["make_vip"], "dismissed");
  // Clearing an answer that does not exist succeeds with false.
  auto cleared = ClearSenderSuggestionState(db(), account_, "nobody@x", "make_vip");
  ASSERT_OK(cleared);
  EXPECT_FALSE(*cleared);
}

// Addresses and typed text are LIKE operands: "_" and "%" match only
// themselves.
TEST_F(SenderStoreTest, LikeOperandsAreEscaped) {
  // As a LIKE wildcard the "_" would also match the "x" of axb.com, and the count for "feed" would
  // be 2 instead of 1.
  Insert({.id = "a", .split_inbox_id = "feed", .sender = "x@a_b.com"});
  Insert({.id = "b", .split_inbox_id = "feed", .sender = "x@axb.com"});
  TabCounts counts = DomainTabCounts(db(), group_, "a_b.com", "", "2000-01-01T00:00:00Z");
  ASSERT_OK(counts.err);
  EXPECT_EQ(counts.counts["feed"], 1);
  // Unescaped, the "%" in "100%" would match any text after "100", so "1000 Real" would be found
  // as well.
  ASSERT_OK(UpsertSenderProfileName(db(), group_, "percent@x.com", "100% Real"));
  ASSERT_OK(UpsertSenderProfileName(db(), group_, "plain@x.com", "1000 Real"));
  auto found = SearchSenderProfiles(db(), group_, "100%", 0);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Email, "percent@x.com");
}

TEST_F(SenderStoreTest, ReplyLatencyIsTheUpperMedian) {
  struct Case {
    const char* name;
    std::vector<int> answer_seconds;  // one thread per value
    bool has;
    int64_t minutes;
  };
  // A single sample is too few for a latency. Gaps of 0.5 and 10 minutes give index 2 / 2 = 1, so
  // 10. Gaps of 20 and 40 seconds pick 40, which is raised to one minute.
  const Case cases[] = {
      {"one answered thread", {600}, false, 0},
      {"30 s and 10 min", {30, 600}, true, 10},
      {"20 s and 40 s", {20, 40}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids t0 and t1, so messages from the case before have to go first.
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    int n = 0;
    for (int secs : c.answer_seconds) {
      std::string t = "t" + std::to_string(n++);
      Insert({.id = t + "-in", .thread_id = t, .sender = "ann@example.com", .timestamp = "2024-01-01T10:00:00Z"});
      char ts[32];
      // Minutes and seconds only, so an answer must come less than an hour after the message.
      std::snprintf(ts, sizeof ts, "2024-01-01T10:%02d:%02dZ", secs / 60, secs % 60);
      // The answer counts only if its sender is the address of an account in the group.
      Insert({.id = t + "-out", .thread_id = t, .sender = "me@example.com", .timestamp = ts});
    }
    auto st = GetSenderStats(db(), group_, "ANN@example.com");
    ASSERT_OK(st);
    EXPECT_EQ(st->HasReplyLatency, c.has);
    EXPECT_EQ(st->ReplyLatencyMinutes, c.minutes);
    EXPECT_EQ(st->EmailCount, static_cast<int64_t>(c.answer_seconds.size()));
  }
}

TEST_F(SenderStoreTest, StatsCountCopiesOnceAndParseTimes) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  // c1 and c2 are copies of one message in two folders and share a message id, so they count once.
  // c3 and c4 are given no message id and must still count separately, which makes 3.
  Insert({.id = "c1", .message_id = "<one@x>", .sender = "ann@example.com"});
  Insert({.id = "c2", .folder = archive, .message_id = "<one@x>", .sender = "ann@example.com"});
  Insert({.id = "c3", .sender = "ann@example.com"});
  Insert({.id = "c4", .sender = "ann@example.com"});
  auto st = GetSenderStats(db(), group_, "ann@example.com");
  ASSERT_OK(st);
  EXPECT_EQ(st->EmailCount, 3);
  // An unknown sender is no error: the counts are 0 and the dates stay unset.
  auto none = GetSenderStats(db(), group_, "nobody@example.com");
  ASSERT_OK(none);
  EXPECT_EQ(none->EmailCount, 0);
  EXPECT_FALSE(none->FirstSeen.has_value());
  EXPECT_TRUE(ParseEmailTime("2024-01-01 10:00:00").has_value());
  EXPECT_EQ(ParseEmailTime("2024-01-01 10:00:00"), ParseEmailTime("2024-01-01T10:00:00Z"));
  EXPECT_FALSE(ParseEmailTime("2024-01-01").has_value());
}

TEST_F(SenderStoreTest, ProfileNamesFillOnlyMissingNames) {
  // A name that only repeats the address in other letter case says nothing new, so not even a row
  // is created.
  ASSERT_OK(UpsertSenderProfileName(db(), group_, "Ann@Example.com", "ANN@example.com"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_profiles"), 0);
  // Blank curation still creates the row, with the address standing in as the name and empty
  // overrides.
  ASSERT_OK(UpsertSenderCuration(db(), group_, "ann@example.com", "  ", "", "", ""));
  auto row = GetSenderProfileRow(db(), group_, "ann@example.com");
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->Name, "ann@example.com");
  EXPECT_EQ((*row)->UserOverrides, "{}");
  // The name so far equals the address and counts as missing, so "Ann" replaces it. After that a
  // real name is present and "Someone Else" changes nothing.
  ASSERT_OK(UpsertSenderProfileName(db(), group_, "ann@example.com", "Ann"));
  ASSERT_OK(UpsertSenderProfileName(db(), group_, "ann@example.com", "Someone Else"));
  row = GetSenderProfileRow(db(), group_, "ann@example.com");
  ASSERT_OK(row);
  EXPECT_EQ((*row)->Name, "Ann");
}

TEST_F(SenderStoreTest, ContactIndexRebuildReadsSendersAndRecipients) {
  Insert({.id = "r1", .sender = "Bob <bob@example.com>"});
  Insert({.id = "r2", .sender = "carol@example.com"});
  // The recipient is split into a name and a lower-cased address, and the entry without an address
  // is passed over. The sender name is the four-letter text 'null', not SQL NULL, and must end up
  // as an empty name.
  ASSERT_OK(
      db().Exec("UPDATE emails SET to_addrs = '[\"Dan Doe <Dan@Example.com>\", \"not an address\"]', "
                "sender_name = 'null' WHERE id = 'r2'"));
  auto n = BackfillContactIndex(db(), group_);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);  // carol and dan; Bob's display form is refused
  auto dan = GetSenderProfileRow(db(), group_, "dan@example.com");
  ASSERT_OK(dan);
  ASSERT_TRUE(dan->has_value());
  EXPECT_EQ((*dan)->Name, "Dan Doe");
  auto carol = GetSenderProfileRow(db(), group_, "carol@example.com");
  ASSERT_OK(carol);
  EXPECT_EQ((*carol)->Name, "");
}

}  // namespace
}  // namespace kestiva::db
