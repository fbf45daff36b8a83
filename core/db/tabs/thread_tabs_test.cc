/*
 * Checks the tab operations against a fixture database by storing conversations, running one
 * operation and reading back the tabs and the count of changed rows. SQL triggers serve as probes:
 * some refuse an update to force a failure, another counts the writes that really happen. The
 * security-code hook lives outside the database, so the fixture clears it after each test. The
 * last test runs none of the batch statements and reads their query plans instead.
 */
#include "core/db/tabs/thread_tabs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/tabs/first_contact.h"
#include "core/db/tabs/internal.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;

// A stand-in for the security-code test: a subject with "code" counts.
bool CodeSubject(const std::string& subject, const std::optional<std::string>&, const std::optional<std::string>&) {
  // The match is case-sensitive, and the two optional values play no part.
  return subject.find("code") != std::string::npos;
}

class ThreadTabsTest : public MailStoreTest {
 protected:
  void TearDown() override {
    // A hook left in place would exempt "code" subjects in whatever test runs next.
    SetSecurityCodeHook(nullptr);
    MailStoreTest::TearDown();
  }
  // Members of one conversation, each "id=tab" ("id=" for no tab).
  void Thread(const std::string& tid, const std::vector<std::pair<std::string, std::string>>& members) {
    for (const auto& [id, tab] : members) {
      TestMsg m{.id = id, .thread_id = tid};
      // An empty tab leaves the column NULL; it does not store an empty string.
      if (!tab.empty()) m.split_inbox_id = tab;
      Insert(m);
    }
  }
  // Writes only the side table. The message's own tab stays as inserted, so a test sets both when
  // they should agree.
  void Manual(const std::string& id, const std::string& tab) {
    ASSERT_OK(db().Exec("INSERT INTO email_manual_split_inbox (email_id, split_inbox_id, set_at) VALUES (?, ?, 'x')",
                        {id, tab}));
  }
  // A NULL tab reads as "<null>", which keeps it apart from an empty one.
  std::string Tab(const std::string& id) { return Col(id, "split_inbox_id"); }
};

// The winner of a conversation by rank, over a table of member tabs.
TEST_F(ThreadTabsTest, WinnerByRank) {
  struct Case {
    std::vector<std::string> tabs;
    std::string want;  // every voter's tab afterwards
  };
  // In the fourth case the ranked texts are '2calendar', '2feed' and '2preset.github', so byte
  // order decides. In the fifth, '2custom.0011223344556677' beats '3other' although "other" is
  // listed first.
  const Case cases[] = {
      {{"vip", "imbox", "feed"}, "vip"},
      {{"imbox", "paper_trail", "feed"}, "imbox"},
      {{"paper_trail", "feed"}, "feed"},
      {{"calendar", "feed", "preset.github"}, "calendar"},
      {{"other", "custom.0011223344556677"}, "custom.0011223344556677"},
      {{"other", "other"}, "other"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own conversation id, since all cases share one database.
    std::string tid = "t" + std::to_string(++n);
    std::vector<std::pair<std::string, std::string>> members;
    for (size_t i = 0; i < c.tabs.size(); ++i) members.push_back({tid + "-" + std::to_string(i), c.tabs[i]});
    Thread(tid, members);
    auto res = UnifyThreadSplitInbox(db(), account_, tid);
    ASSERT_OK(res.err);
    int64_t moved = 0;
    for (size_t i = 0; i < c.tabs.size(); ++i) {
      EXPECT_EQ(Tab(members[i].first), c.want) << tid;
      // Counts only members that had to change: two in the first case, none for the pair of
      // "other" rows. This pins down that a row already in the winning tab is not written.
      moved += c.tabs[i] != c.want;
    }
    EXPECT_EQ(res.count, moved) << tid;
  }
}

TEST_F(ThreadTabsTest, NonVotersKeepTheirTab) {
  SetSecurityCodeHook(CodeSubject);
  // What keeps "sent" from voting is its missing tab; the unify statement does not look at names
  // or folders.
  Thread("t", {{"vip1", "vip"}, {"manual", "feed"}, {"sent", ""}, {"gone", "paper_trail"}});
  Insert({.id = "code-imbox", .thread_id = "t", .split_inbox_id = "imbox", .subject = "Your code 1234"});
  Insert({.id = "code-feed", .thread_id = "t", .split_inbox_id = "feed", .subject = "Your code 5678"});
  Manual("manual", "feed");
  ASSERT_OK(db().Exec("UPDATE emails SET is_deleted = 1 WHERE id = 'gone'"));

  auto res = UnifyThreadSplitInboxBatch(db(), account_, {"t"});
  ASSERT_OK(res.err);
  // The voters are "vip1" and "code-feed". The first already holds the winning tab, so one row
  // changes.
  EXPECT_EQ(res.count, 1);
  EXPECT_EQ(Tab("manual"), "feed");
  EXPECT_EQ(Tab("sent"), "<null>");
  EXPECT_EQ(Tab("gone"), "paper_trail");
  EXPECT_EQ(Tab("code-imbox"), "imbox");  // exempt security code mail
  EXPECT_EQ(Tab("code-feed"), "vip");     // outside "imbox" it is no exemption
}

// A manual choice does not pull the conversation to its tab either.
TEST_F(ThreadTabsTest, ManualDoesNotVote) {
  // "m" holds the tab that would win if it voted. Without it '2feed' beats '2paper_trail', and
  // both voters end in "feed".
  Thread("t", {{"a", "feed"}, {"b", "paper_trail"}, {"m", "vip"}});
  Manual("m", "vip");
  ASSERT_OK(UnifyThreadSplitInbox(db(), account_, "t").err);
  EXPECT_EQ(Tab("a"), "feed");
  EXPECT_EQ(Tab("b"), "feed");
  EXPECT_EQ(Tab("m"), "vip");
}

TEST_F(ThreadTabsTest, VIPOnlyMode) {
  Thread("plain", {{"p1", "imbox"}, {"p2", "feed"}});
  Thread("vip", {{"v1", "vip"}, {"v2", "feed"}, {"v3", "imbox"}});
  // A full unify would move "p2" to "imbox". Here "plain" has no "vip" voter and stays as it is,
  // so the two changes are "v2" and "v3".
  auto res = PromoteVIPThreadsBatch(db(), account_, {"plain", "vip"});
  ASSERT_OK(res.err);
  EXPECT_EQ(res.count, 2);
  EXPECT_EQ(Tab("p2"), "feed");
  EXPECT_EQ(Tab("v2"), "vip");
  EXPECT_EQ(Tab("v3"), "vip");
}

// Empty ids are dropped; a list of only empty ids runs no statement (a
// refusing trigger would fail it otherwise).
TEST_F(ThreadTabsTest, EmptyThreadIdsAndOtherAccounts) {
  ASSERT_OK(db().Exec("CREATE TRIGGER refuse BEFORE UPDATE ON emails BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto none = UnifyThreadSplitInboxBatch(db(), account_, {"", ""});
  EXPECT_OK(none.err);
  EXPECT_EQ(none.count, 0);
  // The second half needs its update to succeed, so the trigger has to go first.
  ASSERT_OK(db().Exec("DROP TRIGGER refuse"));

  int64_t other = AddAccount("other@example.com");
  Thread("t", {{"a", "vip"}, {"b", "feed"}});
  // Shares the conversation id "t" but belongs to another account, so only the account condition
  // keeps it in "feed".
  Insert({.id = "foreign", .account = other, .thread_id = "t", .split_inbox_id = "feed"});
  auto res = UnifyThreadSplitInboxBatch(db(), account_, {"", "t"});
  ASSERT_OK(res.err);
  EXPECT_EQ(Tab("b"), "vip");
  EXPECT_EQ(Tab("foreign"), "feed");
}

// 301 conversations take two statements; when the second fails, the rows
// of the first stay changed and are counted beside the error.
TEST_F(ThreadTabsTest, SlicesOf300AndPartialFailure) {
  std::vector<std::string> tids;
  for (int i = 0; i < 301; ++i) {
    std::string t = "t" + std::to_string(i);
    tids.push_back(t);
    // Each conversation has exactly one row to move, the "b" one, so the count of changed rows
    // equals the count of finished conversations.
    Thread(t, {{t + "a", "vip"}, {t + "b", "feed"}});
  }
  // The last conversation's row refuses the write.
  ASSERT_OK(
      db().Exec("CREATE TRIGGER refuse BEFORE UPDATE OF split_inbox_id ON emails WHEN old.id = 't300b' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto res = UnifyThreadSplitInboxBatch(db(), account_, tids);
  EXPECT_FALSE(res.err.ok());
  // Both error paths of the batch begin with this text. No hook is set here, so the exempt lookup
  // runs no query and the error comes from the update.
  EXPECT_THAT(res.err.Message(), ::testing::StartsWith("unify thread split inbox batch: "));
  // The first slice covers t0 to t299 and moves 300 rows; t300 is alone in the second, whose
  // aborted statement adds nothing.
  EXPECT_EQ(res.count, 300);
  EXPECT_EQ(Tab("t299b"), "vip");
  EXPECT_EQ(Tab("t300b"), "feed");
}

TEST_F(ThreadTabsTest, GuardedSingleRowWrite) {
  Insert({.id = "m", .split_inbox_id = "feed"});
  ASSERT_OK(db().Exec("CREATE TABLE writes (n INTEGER)"));
  ASSERT_OK(db().Exec("INSERT INTO writes VALUES (0)"));
  // The trigger fires for each row an UPDATE matches, even when the value stays the same. A count
  // of 0 therefore shows that the guard left the row out.
  ASSERT_OK(
      db().Exec("CREATE TRIGGER count_writes AFTER UPDATE OF split_inbox_id ON emails "
                "BEGIN UPDATE writes SET n = n + 1; END"));
  ASSERT_OK(UpdateEmailSplitInbox(db(), "m", std::string("feed")));
  EXPECT_EQ(Count("SELECT n FROM writes"), 0);
  ASSERT_OK(UpdateEmailSplitInbox(db(), "m", std::nullopt));
  EXPECT_EQ(Tab("m"), "<null>");
  // NULL IS NOT NULL is false, so this repeat matches no row and the count stays at 1.
  ASSERT_OK(UpdateEmailSplitInbox(db(), "m", std::nullopt));
  EXPECT_EQ(Count("SELECT n FROM writes"), 1);
}

TEST_F(ThreadTabsTest, UncategorizedRows) {
  int64_t sent = AddFolder(account_, "Sent", "sent");
  int64_t archive = AddFolder(account_, "Archive", "archive");
  // No folder type is stored, which must not shut its messages out.
  int64_t plain = AddFolder(account_, "Lists", std::nullopt);
  Insert({.id = "inbox-old", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "inbox-new", .timestamp = "2024-03-01T00:00:00Z"});
  Insert({.id = "empty-tab", .split_inbox_id = "", .timestamp = "2024-02-01T00:00:00Z"});
  Insert({.id = "tabbed", .split_inbox_id = "feed"});
  Insert({.id = "done"});
  Insert({.id = "deleted", .deleted = true});
  Insert({.id = "sent-plain", .folder = sent});
  Insert({.id = "sent-reminder", .folder = sent, .timestamp = "2023-01-01T00:00:00Z"});
  Insert({.id = "archive-snoozed", .folder = archive});
  Insert({.id = "untyped-folder", .folder = plain, .timestamp = "2022-01-01T00:00:00Z"});
  ASSERT_OK(db().Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES ('done', 'x')"));
  // Both snoozes have fired and both messages sit in excluded folders; only the kind 'reminder'
  // brings one back.
  ASSERT_OK(
      db().Exec("INSERT INTO email_snooze (email_id, snooze_until, created_at, fired_at, kind) VALUES "
                "('sent-reminder', 'x', 'x', '2024-01-01', 'reminder'), "
                "('archive-snoozed', 'x', 'x', '2024-01-01', 'snooze')"));
  auto ids = UncategorizedTabRowIDs(db(), account_, 10);
  ASSERT_OK(ids);
  // The timestamps run from March 2024 down to 2022, so each position is fixed by the sort.
  EXPECT_THAT(*ids, ElementsAre("inbox-new", "empty-tab", "inbox-old", "sent-reminder", "untyped-folder"));
  auto two = UncategorizedTabRowIDs(db(), account_, 2);
  ASSERT_OK(two);
  EXPECT_EQ(two->size(), 2u);
  auto zero = UncategorizedTabRowIDs(db(), account_, 0);
  ASSERT_OK(zero);
  EXPECT_TRUE(zero->empty());
}

}  // namespace
}  // namespace kestiva::db

namespace kestiva::db {
namespace {

// The plans of the statements that run per batch: the conversation list
// and the prompt rows drive them, so their cost follows the batch and not
// the mailbox. An index on the tab or liveness columns would walk every
// tabbed row of the account once per conversation.
TEST_F(ThreadTabsTest, PlansFollowTheBatch) {
  auto plan = [&](const std::string& sql, const Args& args) {
    auto rows = db().Query("EXPLAIN QUERY PLAN " + sql, args);
    EXPECT_OK(rows);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable step, such as "SEARCH e USING INDEX ...".
    std::string out;
    while (rows && rows->Next()) out += rows->Text(3) + "\n";
    return out;
  };
  // The VIP form has an extra HAVING clause, so its plan is checked as well.
  for (bool vip_only : {false, true}) {
    std::string p = plan(tabstore::UnifySQL(vip_only), {JSONList(std::vector<std::string>{"t"}), account_, "[]"});
    SCOPED_TRACE(p);
    // "e" is the read that picks the winner and "emails" the table being updated; each needs its
    // own index lookup.
    EXPECT_THAT(p, ::testing::HasSubstr("SEARCH e USING INDEX idx_emails_thread"));
    EXPECT_THAT(p, ::testing::HasSubstr("SEARCH emails USING INDEX idx_emails_thread"));
    // A plan names the columns an index search is bound by, so this text would show a lookup
    // through the tab column.
    EXPECT_THAT(p, ::testing::Not(::testing::HasSubstr("split_inbox_id=")));
    EXPECT_THAT(p, ::testing::Not(::testing::HasSubstr("split_inbox_id>")));
    // The word boundary keeps "e" from matching longer table names that start with that letter.
    EXPECT_THAT(p, ::testing::Not(::testing::ContainsRegex("SCAN (e|emails)\\b")));
  }
  // This statement takes the account first and the list second, unlike the unify statement.
  std::string exempt = plan(tabstore::kExemptCandidatesSQL, {account_, JSONList(std::vector<std::string>{"t"})});
  EXPECT_THAT(exempt, ::testing::HasSubstr("USING INDEX idx_emails_thread")) << exempt;
  std::string p = plan(tabstore::kFirstContactPromptIDsSQL, {JSONList(std::vector<int64_t>{account_})});
  SCOPED_TRACE(p);
  // A scan is expected here, because "p" drives the join and "e" is then found through an index.
  EXPECT_THAT(p, ::testing::ContainsRegex("SCAN p"));
  EXPECT_THAT(p, ::testing::HasSubstr("SEARCH e USING INDEX"));
}

}  // namespace
}  // namespace kestiva::db
