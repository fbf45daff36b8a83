/*
 * Tests the thread-wide marks, lists and tab count, and also the conversation sets and completion
 * latch from thread_sets.h. The shared rows put one thread id in two accounts, so each test can
 * tell a scoped call from an unscoped one. Checks read columns and counts straight from the tables
 * instead of relying on the functions under test. An Error is true when something failed and a
 * Result is true when it succeeded, hence ASSERT_FALSE on the marks and ASSERT_TRUE on the
 * queries.
 */
#include "core/db/messages/thread_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/assert_ok.h"
#include "core/db/messages/thread_sets.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class ThreadStateTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    other_ = AddAccount("other@example.com");
    other_inbox_ = AddFolder(other_, "INBOX", "inbox");
    // Thread T has a live row, a deleted row and a row in the second account. Row z is in another
    // thread and shows whether a change spreads too far.
    Insert({.id = "a1", .thread_id = "T", .split_inbox_id = "primary"});
    Insert({.id = "a2", .thread_id = "T", .split_inbox_id = "primary", .deleted = true});
    Insert({.id = "b1", .account = other_, .folder = other_inbox_, .thread_id = "T", .split_inbox_id = "primary"});
    Insert({.id = "z", .thread_id = "U", .split_inbox_id = "primary"});
  }
  // The list queries have no ORDER BY, so results are sorted before they are compared.
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  int64_t other_ = 0, other_inbox_ = 0;
};

TEST_F(ThreadStateTest, ThreadMarksRespectTheAccountScope) {
  ASSERT_FALSE(MarkThreadRead(db(), "T", {account_}, true));
  EXPECT_EQ(Col("a1", "is_read"), "1");
  EXPECT_EQ(Col("a2", "is_read"), "1");  // deleted rows are in scope
  EXPECT_EQ(Col("b1", "is_read"), "0");
  EXPECT_EQ(Col("z", "is_read"), "0");
  ASSERT_FALSE(MarkThreadImportant(db(), "T", {}, true));  // no accounts: every account
  EXPECT_EQ(Col("b1", "is_important"), "1");
  ASSERT_FALSE(MarkThreadRead(db(), "", {}, true));
  EXPECT_EQ(Col("z", "is_read"), "0");
}

TEST_F(ThreadStateTest, ThreadDoneIsAllOrNothingAndRefreshes) {
  ASSERT_FALSE(MarkThreadDone(db(), "T", {account_}, true));
  // The two marks are for a1 and the deleted a2; b1 belongs to the account left out.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done"), 2);
  EXPECT_EQ(Col("a2", "split_inbox_id"), "<null>");
  EXPECT_EQ(Col("b1", "split_inbox_id"), "primary");
  // datetime('now') counts in whole seconds, so two calls in a row could store the same time.
  // Setting an old date first makes the refresh visible.
  ASSERT_TRUE(db().Exec("UPDATE email_marks_done SET done_at = '2000-01-01 00:00:00'"));
  ASSERT_FALSE(MarkThreadDone(db(), "T", {account_}, true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done WHERE done_at = '2000-01-01 00:00:00'"), 0);
  ASSERT_FALSE(MarkThreadDone(db(), "T", {}, false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done"), 0);
  EXPECT_EQ(Col("a1", "split_inbox_id"), "<null>");  // not restored

  // A failing second step leaves no mark behind.
  ASSERT_TRUE(db().Exec("CREATE TRIGGER fail_untab BEFORE UPDATE OF split_inbox_id ON emails "
                        "BEGIN SELECT RAISE(ABORT, 'no'); END"));
  // Here a true value means the expected error came back. The marks are inserted before the
  // trigger stops the update, so a count of 0 shows that the insert was rolled back.
  EXPECT_TRUE(MarkThreadDone(db(), "U", {}, true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done"), 0);
}

TEST_F(ThreadStateTest, ListsAndTabCount) {
  auto ids = ListEmailIDsInThread(db(), "T", {account_});
  ASSERT_TRUE(ids);
  EXPECT_EQ(Sorted(*ids), (std::vector<std::string>{"a1", "a2"}));
  // With T at index 999, the statements cover indexes 0 to 399, 400 to 799 and 800 to 999. The
  // trailing empty id is dropped before the list is cut.
  std::vector<std::string> threads(999, "nope");
  threads.push_back("T");  // in the third statement
  threads.push_back("");
  auto live = ListLiveEmailIDsInThreads(db(), account_, threads);
  ASSERT_TRUE(live);
  // Row a2 is deleted and b1 is in the other account, so only a1 is left.
  EXPECT_EQ(*live, std::vector<std::string>{"a1"});

  int64_t archive = AddFolder(account_, "Archive", "archive");
  Insert({.id = "a3", .thread_id = "T", .split_inbox_id = "primary"});  // same thread: counted once
  Insert({.id = "arch", .folder = archive, .thread_id = "V", .split_inbox_id = "primary"});
  Insert({.id = "snoozed", .thread_id = "W", .split_inbox_id = "primary"});
  // No fired_at is given, so the snooze is still pending and thread W stays out of the count.
  ASSERT_TRUE(db().Exec("INSERT INTO email_snooze (email_id, snooze_until, created_at) VALUES ('snoozed', 'x', 'x')"));
  auto count = CountThreadsByCategory(db(), "primary", {account_});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);  // T and U
  // A fired reminder makes the message count although its folder is an archive.
  ASSERT_TRUE(db().Exec("INSERT INTO email_snooze (email_id, snooze_until, created_at, kind, fired_at) "
                        "VALUES ('arch', 'x', 'x', 'reminder', 'x')"));
  count = CountThreadsByCategory(db(), "primary", {});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3);  // T (both accounts), U, and the resurfaced archive message
}

TEST_F(ThreadStateTest, ConversationThreadSetsAndCompletionLatch) {
  int64_t drafts = AddFolder(account_, "Drafts", "drafts");
  // g1 and g2 share a Gmail thread but not a thread id, g3 can be reached only by its Message-ID,
  // and d shares the Gmail thread but is a draft, so D must not appear.
  Insert({.id = "g1", .thread_id = "A", .gmail_thread_id = "gt"});
  Insert({.id = "g2", .thread_id = "B", .gmail_thread_id = "gt"});
  Insert({.id = "g3", .message_id = "<m3>", .thread_id = "C"});
  Insert({.id = "d", .folder = drafts, .thread_id = "D", .gmail_thread_id = "gt"});
  Insert({.id = "nogm", .thread_id = "N"});
  // The padded, empty and repeated inputs check the trimming and the removal of repeats.
  auto got = ConversationThreadIDs(db(), account_, " g1 ", {" <m3> ", "", "<m3>"});
  ASSERT_OK(got);
  EXPECT_EQ(Sorted(*got), (std::vector<std::string>{"A", "B", "C"}));
  // A row without a Gmail thread must not match the other rows that have none.
  auto none = ConversationThreadIDs(db(), account_, "nogm", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Twelve threads share one Message-ID, four more than the limit of eight.
  for (int i = 0; i < 12; ++i) {
    Insert({.id = "many" + std::to_string(i), .message_id = "<same>", .thread_id = "M" + std::to_string(i)});
  }
  auto capped = ConversationThreadIDs(db(), account_, "", {"<same>"});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 8u);

  auto done = ThreadCompletionDone(db(), account_, "gt");
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  ASSERT_FALSE(MarkThreadCompletion(db(), account_, "gt"));
  // The marker replaces the stored time, so a second call that overwrote it would be noticed.
  ASSERT_TRUE(db().Exec("UPDATE thread_completions SET completed_at = 'first'"));
  ASSERT_FALSE(MarkThreadCompletion(db(), account_, "gt"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM thread_completions WHERE completed_at = 'first'"), 1);
  done = ThreadCompletionDone(db(), account_, "gt");
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);

  ASSERT_TRUE(db().Exec("UPDATE emails SET provider_message_id = id WHERE gmail_thread_id = 'gt'"));
  ASSERT_TRUE(db().Exec("UPDATE emails SET is_deleted = 1 WHERE id = 'g2'"));
  ProviderIDSet stored = ProviderMessageIDsByGmailThread(db(), account_, "gt");
  ASSERT_FALSE(stored.err);
  // The deleted g2 and the draft d are expected too, since this lookup filters on neither.
  EXPECT_EQ(stored.ids, (std::unordered_set<std::string>{"g1", "g2", "d"}));
  EXPECT_TRUE(ProviderMessageIDsByGmailThread(db(), account_, "").ids.empty());
}

}  // namespace
}  // namespace kestiva::db
