// The assistant's stores over a real mail database: conversation history,
// ask states and verdicts with their argument checks, and learnings with
// their content-hash identity.
#include "core/db/assistant/assistant.h"
#include "core/db/assistant/directives.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

// Runs the stores against the database of the base fixture, which supplies db(), group_, account_
// and the helpers for rows and counts. Since refused arguments often return no error, many tests
// pair an OK call with a row count or a read that shows what was really stored. Within a test the
// steps build on each other, so their order matters. The id group_ + 1 or a second account serves
// to show that one owner's calls leave the other's rows alone. Persona directives, from a
// neighbouring header, are covered as well.
class AssistantStoreTest : public MailStoreTest {};

TEST_F(AssistantStoreTest, TurnsAreKeptPerGroupAndConversationOldestFirst) {
  AskTurnRow t;
  t.Question = "who?";
  t.Answer = "Ann";
  t.ReadCount = 2;
  t.Partial = true;
  // A time that no real clock reading would give, so its absence later shows that the store used
  // its own.
  t.CreatedAt = "1999-01-01T00:00:00Z";
  t.FocusSubject = "Lunch";
  ASSERT_OK(AddAskTurn(db(), group_, "th", t));
  // The same struct is reused with a new question; the two turns may fall within one second, so
  // only their ids tell the order.
  t.Question = "when?";
  ASSERT_OK(AddAskTurn(db(), group_, "th", t));
  ASSERT_OK(AddAskTurn(db(), group_ + 1, "th", t));
  auto got = GetAskTurns(db(), group_, "th");
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Question, "who?");
  EXPECT_EQ((*got)[1].Question, "when?");
  EXPECT_TRUE((*got)[0].Partial);
  EXPECT_EQ((*got)[0].FocusSubject, "Lunch");
  EXPECT_NE((*got)[0].CreatedAt, "1999-01-01T00:00:00Z") << "the turn's own time is not used";
  ASSERT_OK(ClearAskTurns(db(), group_, "th"));
  EXPECT_TRUE(GetAskTurns(db(), group_, "th")->empty());
  // The other group has the same thread key "th", so this fails if clearing ignores the group.
  EXPECT_EQ(GetAskTurns(db(), group_ + 1, "th")->size(), 1u);
}

TEST_F(AssistantStoreTest, AskStatesAcceptOnlyTheThreeStates) {
  // "done " is the telling case: the state is compared untrimmed, though thread keys are trimmed.
  // The calls return OK, and only the count of 0 further down shows that nothing was written.
  for (const char* bad : {"Done", "done ", "closed", ""}) {
    ASSERT_OK(SetThreadAskState(db(), account_, "t", bad, ""));
  }
  ASSERT_OK(SetThreadAskState(db(), 0, "t", "done", ""));
  ASSERT_OK(SetThreadAskState(db(), account_, "  ", "done", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM thread_ask_state"), 0);

  // " t " and "t" must meet in one row, so the second call replaces "aside" instead of adding a
  // row.
  ASSERT_OK(SetThreadAskState(db(), account_, " t ", "aside", "2024-01-01T00:00:00Z"));
  ASSERT_OK(SetThreadAskState(db(), account_, "t", "done", "2024-02-01T00:00:00Z"));
  auto got = GetThreadAskState(db(), account_, "t");
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->State, "done");
  EXPECT_EQ((*got)->DecidedAt, "2024-02-01T00:00:00Z");

  // The stored state is "done" by now, so asking for "aside" must neither delete nor report a
  // deletion.
  EXPECT_FALSE(*ClearThreadAskStateIf(db(), account_, "t", "aside"));
  EXPECT_TRUE(*GetThreadAskState(db(), account_, "t"));
  EXPECT_TRUE(*ClearThreadAskStateIf(db(), account_, "t", "done"));
  EXPECT_FALSE(*GetThreadAskState(db(), account_, "t"));

  const int64_t second = AddAccount("two@example.com");
  ASSERT_OK(SetThreadAskState(db(), account_, "a", "done", ""));
  ASSERT_OK(SetThreadAskState(db(), second, "b", "dismissed", ""));
  // An empty account list gives an empty map, not every account's states.
  EXPECT_TRUE(ThreadAskStates(db(), {})->empty());
  auto all = ThreadAskStates(db(), {account_, second});
  ASSERT_OK(all);
  EXPECT_EQ(all->at(account_).at("a").State, "done");
  EXPECT_EQ(all->at(second).at("b").State, "dismissed");
  // Only "a" and "b" are left, as "t" was cleared above.
  EXPECT_EQ(AllThreadAskStates(db())->size(), 2u);
}

TEST_F(AssistantStoreTest, VerdictsAreKeptPerRuleVersion) {
  for (const char* bad : {"Bad", "good", ""}) {
    ASSERT_OK(SetAskFeedback(db(), account_, "t", "reply", 2, bad, "", ""));
  }
  // A negative version is dropped quietly, like the bad verdicts before it; version 0 would be
  // accepted.
  ASSERT_OK(SetAskFeedback(db(), account_, "t", "reply", -1, "bad", "", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ask_feedback"), 0);

  ASSERT_OK(SetAskFeedback(db(), account_, "t", "reply", 2, "bad", "2024-01-01T00:00:00Z", " personal "));
  // Same four-part key as the line before, so it overwrites: the time moves to February and the
  // blank threshold wipes "personal".
  ASSERT_OK(SetAskFeedback(db(), account_, "t", "reply", 2, "bad", "2024-02-01T00:00:00Z", ""));
  ASSERT_OK(SetAskFeedback(db(), account_, "t", "reply", 3, "bad", "2024-03-01T00:00:00Z", "default"));
  ASSERT_OK(SetAskFeedback(db(), account_, "t", "waiting", 1, "bad", "", ""));
  auto v2 = GetAskFeedback(db(), account_, "t", "reply", 2);
  ASSERT_OK(v2);
  ASSERT_TRUE(*v2);
  EXPECT_EQ((*v2)->CreatedAt, "2024-02-01T00:00:00Z");
  EXPECT_EQ((*v2)->Threshold, "");
  EXPECT_EQ((*GetAskFeedback(db(), account_, "t", "reply", 3))->Threshold, "default");
  // Four writes, three rows: reply 2, reply 3 and waiting 1, with the repeated reply 2 counted
  // once.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ask_feedback"), 3);
  auto all = AllAskFeedback(db());
  ASSERT_OK(all);
  // Reply 3 is stored with "default", so a blank here shows that the listing leaves the threshold
  // out.
  for (const auto& f : *all) EXPECT_EQ(f.Threshold, "");

  const int64_t second = AddAccount("two@example.com");
  ASSERT_OK(SetAskFeedback(db(), second, "t", "reply", 2, "bad", "", ""));
  ASSERT_OK(SetAskFeedback(db(), second, "u", "reply", 2, "bad", "", ""));
  auto keys = BadAskThreadKeys(db(), {account_, second});
  ASSERT_OK(keys);
  // "t" is bad in both accounts but appears once, because the result is a set of keys without
  // accounts.
  EXPECT_EQ(*keys, (std::set<std::string>{"t", "u"}));
  EXPECT_TRUE(BadAskThreadKeys(db(), {})->empty());

  EXPECT_TRUE(*ClearAskFeedback(db(), account_, "t", "reply", 2));
  // The second clear finds nothing and says so with false, not with an error.
  EXPECT_FALSE(*ClearAskFeedback(db(), account_, "t", "reply", 2));
  EXPECT_TRUE(*GetAskFeedback(db(), account_, "t", "reply", 3));
}

TEST_F(AssistantStoreTest, ThreadKeyOfAMessage) {
  Insert({.id = "m1", .thread_id = std::string("thr")});
  // An empty thread id must count as none, so the message's own id is the expected key.
  Insert({.id = "m2", .thread_id = std::string("")});
  Insert({.id = "m3"});
  auto key = [&](const std::string& id) {
    auto r = EmailThreadKey(db(), id);
    EXPECT_OK(r);
    return r && *r ? (*r)->ThreadKey : std::string("<none>");
  };
  EXPECT_EQ(key("m1"), "thr");
  EXPECT_EQ(key("m2"), "m2");
  EXPECT_EQ(key("m3"), "m3");
  EXPECT_EQ(key("nope"), "<none>");
  EXPECT_EQ((*EmailThreadKey(db(), "m1"))->AccountID, account_);
}

TEST_F(AssistantStoreTest, LearningsListInTheirTwoOrders) {
  EXPECT_EQ(AddLearning(db(), 0, "x", "", "", "").error().Message(), "learnings: no group");
  EXPECT_EQ(AddLearning(db(), group_, "  ", "", "", "").error().Message(), "learnings: text is required");
  // Blank source and status take the defaults, so this row counts as active in the lists below.
  int64_t a = *AddLearning(db(), group_, "  first  ", "", "", "");
  int64_t b = *AddLearning(db(), group_, "second", "agent", "proposed", R"({"kind":"vip_sender"})");
  int64_t c = *AddLearning(db(), group_, "third", "user", "active", "");
  int64_t d = *AddLearning(db(), group_, "fourth", "agent", "dismissed", "");
  // Must not show up in any list of group_; it is there to catch a missing group condition.
  ASSERT_OK(AddLearning(db(), group_ + 1, "elsewhere", "", "", ""));

  // A status of only blanks is trimmed to nothing and therefore asks for the full list.
  auto all = ListLearnings(db(), group_, " ");
  ASSERT_OK(all);
  std::vector<int64_t> ids;
  for (const auto& l : *all) ids.push_back(l.ID);
  // Active rows c and a come first with the newer one leading, then d and b, again newer first
  // although their statuses differ.
  EXPECT_EQ(ids, (std::vector<int64_t>{c, a, d, b}));
  EXPECT_EQ(all->at(1).Text, "first");
  EXPECT_EQ(all->at(1).Source, "user");
  EXPECT_EQ(all->at(1).GroupID, group_);
  auto active = ListActiveLearnings(db(), group_);
  ASSERT_OK(active);
  ASSERT_EQ(active->size(), 2u);
  // The active list runs the other way, so a, the oldest, leads here while c leads above.
  EXPECT_EQ(active->front().ID, a);
  EXPECT_EQ(ListLearnings(db(), group_, "proposed")->front().Action, R"({"kind":"vip_sender"})");

  EXPECT_FALSE(*GetLearning(db(), group_ + 1, a)) << "another group's id";
  EXPECT_EQ(SetLearningStatus(db(), group_, a, " ").Message(), "learnings: group, id and status are required");
  // Moves b from "proposed" to "active", which the final count relies on.
  ASSERT_OK(SetLearningStatus(db(), group_, b, "active"));
  EXPECT_EQ(UpdateLearningText(db(), group_, 0, "x").Message(), "learnings: group and id are required");
  EXPECT_EQ(UpdateLearningText(db(), group_, a, " ").Message(), "learnings: text is required");
  ASSERT_OK(UpdateLearningText(db(), group_, a, " renamed "));
  EXPECT_EQ((*GetLearning(db(), group_, a))->Text, "renamed");
  EXPECT_EQ(DeleteLearning(db(), group_, 0).Message(), "learnings: group and id are required");
  ASSERT_OK(DeleteLearning(db(), group_, d));
  // a and c were active from the start and b joined them; d was dismissed, so its deletion does
  // not change this number.
  EXPECT_EQ(ListActiveLearnings(db(), group_)->size(), 3u);
}

TEST_F(AssistantStoreTest, ContentHashNamesALearningAcrossCaseAndBlanks) {
  EXPECT_EQ(LearningContentHash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(LearningContentHash("  Mail From X  "), LearningContentHash("mail from x"));
  // The published SHA-1 digest of "abc". It pins algorithm, digit case and byte order, so a change
  // to the hash cannot go unnoticed.
  EXPECT_EQ(LearningContentHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");

  int64_t id = *AddLearning(db(), group_, "Mail from X is important", "user", "active", "");
  // Same content, other case: updated in place, text kept; a blank status
  // is written blank and takes it out of the active list.
  ASSERT_OK(UpsertLearningByContent(db(), group_, "  mail FROM x is important ", "agent", "", R"({"k":1})"));
  auto got = GetLearning(db(), group_, id);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Text, "Mail from X is important");
  EXPECT_EQ((*got)->Source, "agent");
  EXPECT_EQ((*got)->Status, "");
  EXPECT_EQ((*got)->Action, R"({"k":1})");
  EXPECT_TRUE(ListActiveLearnings(db(), group_)->empty());
  // Still one row, so the upsert took the update path.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_learnings"), 1);

  // New content is inserted with the defaults.
  ASSERT_OK(UpsertLearningByContent(db(), group_, "Another", "", "", ""));
  // The first learning has a blank status now, which leaves "Another" as the only active one and
  // makes front() unambiguous.
  EXPECT_EQ(ListActiveLearnings(db(), group_)->front().Source, "user");
  // Adding the same text again does make a second row.
  ASSERT_OK(AddLearning(db(), group_, "Another", "", "", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_learnings WHERE text = 'Another'"), 2);

  // Deletion by text uses the same normalised hash, so upper case still finds the row.
  ASSERT_OK(DeleteLearningByText(db(), group_, "MAIL FROM X IS IMPORTANT"));
  EXPECT_FALSE(*GetLearning(db(), group_, id));
  ASSERT_OK(DeleteLearningByText(db(), group_, "never stored"));
  EXPECT_EQ(DeleteLearningByText(db(), 0, "x").Message(), "learnings: no group");
}

TEST_F(AssistantStoreTest, PersonaDirectivesAreReplacedAndManualOnesStay) {
  // Inserted by hand because it needs the source 'manual'; being inactive, it also tests the sort
  // order.
  ASSERT_OK(db().Exec("INSERT INTO directives (group_id, kind, title, source, is_active, created_at) "
                      "VALUES (?, 'watch', 'Mine', 'manual', 0, 'x')",
                      {group_}));
  // Two of the four entries survive: a blank title or a blank kind drops an entry. With the manual
  // row that makes the 3 expected below.
  ASSERT_OK(ReplaceDirectives(db(), group_,
                              {{.Kind = " watch ", .Title = " School ", .Matcher = " school, pta ", .Spec = " s "},
                               {.Kind = "digest", .Title = " "},
                               {.Kind = " ", .Title = "No kind"},
                               {.Kind = "extract", .Title = "Bills"}}));
  // Replacing another group's directives must leave the three of group_ in place.
  ASSERT_OK(ReplaceDirectives(db(), group_ + 1, {{.Kind = "watch", .Title = "Elsewhere"}}));
  auto got = ListDirectives(db(), group_);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Title, "School");
  EXPECT_EQ((*got)[0].Matcher, "school, pta");
  EXPECT_EQ((*got)[0].Source, "persona");
  EXPECT_EQ((*got)[1].Title, "Bills");
  EXPECT_EQ((*got)[2].Title, "Mine") << "inactive ones last";
  EXPECT_FALSE((*got)[2].IsActive);
  // An empty list removes the persona rows and adds none, so only the manual one remains.
  ASSERT_OK(ReplaceDirectives(db(), group_, {}));
  got = ListDirectives(db(), group_);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Source, "manual");
  EXPECT_EQ(ListDirectives(db(), group_ + 1)->size(), 1u);
}

// The fixed tables need no database, hence no fixture.
TEST(AskTables, VersionsAndStopWords) {
  EXPECT_EQ(AskRuleVersions().at("reply"), 2);
  EXPECT_EQ(AskRuleVersions().at("waiting"), 1);
  // Adding or removing a rule or a stop word means changing the counts here on purpose.
  EXPECT_EQ(AskRuleVersions().size(), 11u);
  EXPECT_FALSE(AskRuleVersions().count("summary"));
  EXPECT_EQ(AskStopWords().size(), 53u);
  EXPECT_TRUE(AskStopWords().count("everything"));
}

}  // namespace
}  // namespace kestiva::db
