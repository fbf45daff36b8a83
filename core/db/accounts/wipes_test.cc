/*
 * Fills accounts with one row of each kind, runs the wipes and counts what is left, both for the
 * wiped account and for its neighbours. The wipe lists name neither the mail bodies nor the
 * full-text index, so the tests look at those separately through direct counts, searches and an
 * index check. The display-name test works differently: it builds mail histories whose counts sit
 * right at the 50-message window and at a tie.
 */
#include "core/db/accounts/wipes.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class WipesTest : public MailStoreTest {
 protected:
  // ASSERT_TRUE leaves only the function it stands in, so a failed statement is reported but the
  // calling test goes on.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Mail, a body, an attachment, a sync event and the per-account rows of
  // one account.
  void Populate(int64_t account, int64_t folder, const std::string& tag) {
    // The tag makes both the message id and the searchable words distinct per account: "mine"
    // gives message mine1 with the subject "mine findme". The body and attachment below refer to
    // that id, so the message has to be inserted first.
    Insert({.id = tag + "1", .account = account, .folder = folder, .subject = tag + " findme"});
    Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?)", {tag + "1", tag + " bodyword"});
    Exec("INSERT INTO attachments (email_id, account_id, part_num, filename, mime_type) VALUES (?, ?, '1', 'a', 'b')",
         {tag + "1", account});
    Exec("INSERT INTO sync_events (account_id, folder_id, op_type, started_at, duration_ms, status) VALUES (?, ?, 'sync', 'now', 1, 'ok')",
         {account, folder});
    Exec("INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) VALUES (?, 'x@y', 'feed', 'user', 'now')", {account});
    Exec("INSERT INTO account_credentials (account_id, auth_type) VALUES (?, 'password')", {account});
    Exec("INSERT INTO account_signatures (account_id, text) VALUES (?, 'sig')", {account});
    Exec("INSERT INTO app_settings (key, value) VALUES (?, 'cursor')", {"gmail.history_id." + std::to_string(account)});
  }
  // The table name is joined into the SQL because a placeholder can only stand for a value. It
  // works only for tables that have an account_id column.
  int64_t Rows(const std::string& table, int64_t account) {
    return Count("SELECT COUNT(*) FROM " + table + " WHERE account_id = ?", {account});
  }
  int64_t Hits(const std::string& word) {
    return Count("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH ?", {word});
  }
  // This insert is an FTS5 command and adds no row; it fails when the index is inconsistent. With
  // rank 1, FTS5 also compares an external-content index with the table it was built from.
  void ExpectIndexIntegrity() {
    auto r = db().Exec("INSERT INTO emails_fts(emails_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_OK(r);
  }
};

TEST_F(WipesTest, DeletingOneAccountLeavesTheOthersWhole) {
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  Populate(account_, inbox_, "mine");
  Populate(other, other_inbox, "theirs");
  Exec("INSERT INTO sender_features (group_id, sender_email) VALUES (?, 'x@y')", {group_});
  Exec("INSERT INTO group_default_from (group_id, account_id) VALUES (?, ?)", {group_, account_});

  // An Error is true when something failed, so ASSERT_FALSE here means the wipe succeeded.
  ASSERT_FALSE(DeleteAccountAndData(db(), account_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts WHERE id = ?", {account_}), 0);
  for (const char* t : {"emails", "folders", "attachments", "sync_events", "sender_preferences",
                        "account_credentials", "account_signatures", "group_default_from"}) {
    EXPECT_EQ(Rows(t, account_), 0) << t;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM app_settings WHERE key = ?", {"gmail.history_id." + std::to_string(account_)}),
            0);
  // Searching for the tag shows that the index entries went with the messages, not just the rows
  // in emails.
  EXPECT_EQ(Hits("mine"), 0);
  // The group's sender features go; the other account keeps everything.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_features"), 0);
  // group_default_from is left out of this list because the test adds such a row only for the
  // deleted account.
  for (const char* t : {"emails", "folders", "attachments", "sync_events", "sender_preferences",
                        "account_credentials", "account_signatures"}) {
    EXPECT_EQ(Rows(t, other), 1) << t;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_bodies WHERE email_id = 'theirs1'"), 1);
  EXPECT_EQ(Hits("theirs"), 1);
  // Both bodies contained "bodyword", so exactly one hit means one was removed and the other is
  // still searchable.
  EXPECT_EQ(Hits("bodyword"), 1);
  ExpectIndexIntegrity();
  EXPECT_FALSE(DeleteAccountAndData(db(), 424242));
}

TEST_F(WipesTest, ResyncClearKeepsTheAccount) {
  Populate(account_, inbox_, "mine");
  Exec("UPDATE accounts SET last_sync = '2024-01-01 00:00:00' WHERE id = ?", {account_});
  // The second round runs on an account that is already empty, showing that the clear can be
  // repeated.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(ClearAccountSyncedData(db(), account_));
    for (const char* t : {"emails", "folders", "attachments", "sync_events"}) EXPECT_EQ(Rows(t, account_), 0) << t;
    // sender_preferences belongs to the account list and not to the synced-data list, so the
    // user's decisions about senders outlive a re-sync.
    for (const char* t : {"account_credentials", "account_signatures", "sender_preferences"}) {
      EXPECT_EQ(Rows(t, account_), 1) << t;
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts WHERE id = ? AND last_sync IS NULL", {account_}), 1);
  }
  ExpectIndexIntegrity();
}

TEST_F(WipesTest, ClearFailedOnboarding) {
  auto none = ClearFailedOnboarding(db(), "nobody@example.com");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Exec("UPDATE accounts SET setup_completed = 1 WHERE id = ?", {account_});
  auto done = ClearFailedOnboarding(db(), "me@example.com");
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), ErrAccountAlreadyOnboarded));
  // The refusal must not have deleted the finished account on the way.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 1);

  int64_t half = AddAccount("half@example.com");
  Populate(half, AddFolder(half, "INBOX", "inbox"), "half");
  auto cleared = ClearFailedOnboarding(db(), "half@example.com");
  ASSERT_OK(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(Rows("emails", half), 0);
  EXPECT_NE(AddAccount("half@example.com"), 0);  // the address can be added again
}

TEST_F(WipesTest, DisplayNameFromOwnSentMail) {
  struct Case {
    int first, second;
    const char* want;
  } cases[] = {{30, 20, "Ann Smith"}, {25, 25, "Annie"}};
  for (const auto& c : cases) {
    // Both cases number their messages from e1, so the first case's rows must go before the second
    // starts.
    Exec("DELETE FROM emails");
    int n = 0;
    auto add = [&](const std::string& name, int day) {
      std::string id = "e" + std::to_string(++n);
      // The capitals in the sender check that the address is matched without regard to case. The
      // zero padding turns day 2 into 2024-03-02, a date SQLite can read.
      Insert({.id = id, .sender = "ME@example.com", .timestamp = "2024-03-" + std::string(day < 10 ? "0" : "") +
                                                                 std::to_string(day) + "T00:00:00Z"});
      Exec("UPDATE emails SET sender_name = ? WHERE id = ?", {name, id});
    };
    // i % 20 spreads the messages over days 2 to 21, newer than every "Old Name" and older than
    // the two single messages added afterwards.
    for (int i = 0; i < c.first; ++i) add("Ann Smith", 2 + i % 20);
    for (int i = 0; i < c.second; ++i) add("Annie", 2 + i % 20);
    add("Annie", 25);  // the newest message, outside the Ann Smith majority
    add("me@example.com", 28);  // the address itself never counts
    // 51 usable messages are already newer than these, so none of the ten can enter the window.
    for (int i = 0; i < 10; ++i) add("Old Name", 1);  // beyond the 50 newest
    auto name = AutoDiscoverAccountDisplayName(db(), account_);
    ASSERT_OK(name);
    EXPECT_EQ(*name, c.want) << c.first << "/" << c.second;
  }
}

}  // namespace
}  // namespace kestiva::db
