#include "core/db/accounts/folders.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/internal.h"
#include "core/db/accounts/sync_events.h"
#include "core/db/messages/emails.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class FoldersTest : public MailStoreTest {
 protected:
  std::string FCol(int64_t id, const std::string& column) {
    Row r = db().QueryRow("SELECT " + column + " FROM folders WHERE id = ?", {id});
    if (!r.ok()) return "<" + r.Err().Message() + ">";
    return r.IsNull(0) ? "<null>" : r.Text(0);
  }
};

TEST_F(FoldersTest, CreateFolderMergesOnRemoteName) {
  Folder f;
  f.AccountID = account_;
  f.RemoteName = "Work";
  f.FolderType = "custom";
  f.TotalMessages = 5;
  f.LastUID = 10;
  auto first = CreateFolder(db(), f);
  ASSERT_OK(first);

  Folder again = f;
  again.FolderType = "archive";
  again.TotalMessages.reset();
  again.LastUID = 99;          // stored bookkeeping is not overwritten...
  again.UIDValidity = 7;       // ...but a missing value is filled
  again.IsExcluded = true;     // and the excluded flag is ignored
  auto merged = CreateFolder(db(), again);
  ASSERT_OK(merged);
  EXPECT_EQ(merged->ID, first->ID);
  EXPECT_EQ(merged->FolderType, "archive");
  EXPECT_EQ(merged->TotalMessages, 5);
  EXPECT_EQ(merged->LastUID, 10);
  EXPECT_EQ(merged->UIDValidity, 7);
  EXPECT_FALSE(merged->IsExcluded);

  Folder other_case = f;
  other_case.RemoteName = "work";
  EXPECT_NE(CreateFolder(db(), other_case)->ID, first->ID);
  EXPECT_TRUE(Is(GetFolderByRemoteName(db(), account_, "WORK").error(), kErrNoRows));
}

TEST_F(FoldersTest, WindowsOnlyGrowAndFloorsOnlyFall) {
  struct Step {
    const char* what;
    std::function<Error()> run;
    const char* column;
    const char* want;
  } steps[] = {
      {"raise to 30", [&] { return RaiseFolderSeedWindow(db(), inbox_, 30); }, "seed_window_days", "30"},
      {"raise to 0", [&] { return RaiseFolderSeedWindow(db(), inbox_, 0); }, "seed_window_days", "30"},
      {"raise to -5", [&] { return RaiseFolderSeedWindow(db(), inbox_, -5); }, "seed_window_days", "30"},
      {"raise to 7", [&] { return RaiseFolderSeedWindow(db(), inbox_, 7); }, "seed_window_days", "30"},
      {"floor on NULL", [&] { return LowerFolderOldestUID(db(), inbox_, 500); }, "oldest_uid", "500"},
      {"floor up", [&] { return LowerFolderOldestUID(db(), inbox_, 900); }, "oldest_uid", "500"},
      {"floor 0", [&] { return LowerFolderOldestUID(db(), inbox_, 0); }, "oldest_uid", "500"},
      {"floor down", [&] { return LowerFolderOldestUID(db(), inbox_, 20); }, "oldest_uid", "20"},
      {"reset", [&] { return ClearFolderSeedWindow(db(), inbox_); }, "seed_window_days || '/' || COALESCE(oldest_uid, 'null')",
       "0/null"},
      {"history window", [&] { return RaiseAccountHistoryWindow(db(), account_, 90); }, nullptr, nullptr},
      {"ceiling", [&] { return SetAccountBackfillCeiling(db(), account_, -5); }, nullptr, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_FALSE(s.run());
    if (s.column) {
      EXPECT_EQ(FCol(inbox_, s.column), s.want);
    }
  }
  ASSERT_FALSE(RaiseAccountHistoryWindow(db(), account_, 30));
  EXPECT_EQ(Count("SELECT history_window_days FROM accounts WHERE id = ?", {account_}), 90);
  EXPECT_EQ(*AccountBackfillCeiling(db(), account_), 0);
  EXPECT_TRUE(Is(AccountBackfillCeiling(db(), 999).error(), kErrNoRows));
}

TEST_F(FoldersTest, HistoryLatchesAndProgressMarks) {
  int64_t spam = AddFolder(account_, "Spam", "spam");
  int64_t excluded = AddFolder(account_, "Old", "custom");
  ASSERT_FALSE(UpdateFolderExcluded(db(), excluded, true));
  ASSERT_FALSE(MarkFolderHistoryComplete(db(), account_, spam));
  ASSERT_FALSE(RaiseFolderSeedWindow(db(), inbox_, 30));
  ASSERT_FALSE(LowerFolderOldestUID(db(), inbox_, 100));
  Insert({.id = "m1"});
  Insert({.id = "m2", .deleted = true});

  auto before = BackfillProgressMark(db(), account_, 30);
  ASSERT_FALSE(before.Err);
  EXPECT_EQ(before.Mark.FoldersAtWindow, 1);
  EXPECT_EQ(before.Mark.DeepenOdometer, 4294967296 - 100);
  EXPECT_EQ(before.Mark.Rows, 2);
  EXPECT_FALSE(before.Mark.Advanced(before.Mark));
  ASSERT_FALSE(LowerFolderOldestUID(db(), inbox_, 50));
  EXPECT_TRUE(BackfillProgressMark(db(), account_, 30).Mark.Advanced(before.Mark));

  EXPECT_EQ(*ClearFolderHistoryLatch(db(), account_, {}), 0);
  EXPECT_EQ(*ClearFolderHistoryLatch(db(), account_, {"spam", "trash"}), 1);
  EXPECT_EQ(*ClearFolderHistoryLatch(db(), account_, {"spam", "trash"}), 0);  // nothing left to re-open
  EXPECT_FALSE(*ArchiveSourceUnwalked(db(), account_));
  AddFolder(account_, "[Gmail]/All Mail", "all_mail");
  EXPECT_TRUE(*ArchiveSourceUnwalked(db(), account_));

  // All folders excluded: no folders at the window, but the rows count.
  ASSERT_TRUE(db().Exec("UPDATE folders SET is_excluded = 1"));
  auto none = BackfillProgressMark(db(), account_, 1);
  EXPECT_EQ(none.Mark.FoldersAtWindow, 0);
  EXPECT_EQ(none.Mark.DeepenOdometer, 0);
  EXPECT_EQ(none.Mark.Rows, 2);
  EXPECT_EQ(*CountBackfillFoldersInScope(db(), account_), 0);
}

TEST_F(FoldersTest, IdleMarksAndAllowListCursor) {
  int64_t sent = AddFolder(account_, "Sent", "sent");
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  ASSERT_FALSE(SetIDLEWatchedFolders(db(), other, {other_inbox}));
  ASSERT_FALSE(SetIDLEWatchedFolders(db(), account_, {inbox_, sent, inbox_, other_inbox}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE is_idle_watched = 1"), 3);
  ASSERT_FALSE(SetIDLEWatchedFolders(db(), account_, {sent}));
  EXPECT_EQ(FCol(inbox_, "is_idle_watched"), "0");
  ASSERT_FALSE(SetIDLEWatchedFolders(db(), account_, {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE is_idle_watched = 1"), 1);  // the other account's

  auto unknown = AllowListScanCursor(db(), account_, 999);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->HasFloor);
  EXPECT_FALSE(unknown->Complete);
  auto floor = *ParseRFC3339("2024-02-03T04:05:06+02:00");
  ASSERT_FALSE(SetAllowListScanFloor(db(), account_, sent, floor));
  ASSERT_FALSE(MarkAllowListScanComplete(db(), account_, sent));
  EXPECT_EQ(FCol(sent, "allowlist_scan_floor"), "2024-02-03T02:05:06Z");
  auto c = AllowListScanCursor(db(), account_, sent);
  EXPECT_TRUE(c->HasFloor && c->Complete);
  EXPECT_EQ(c->Floor, floor);
  ASSERT_TRUE(db().Exec("UPDATE folders SET allowlist_scan_floor = 'garbage' WHERE id = ?", {sent}));
  c = AllowListScanCursor(db(), account_, sent);
  EXPECT_FALSE(c->HasFloor);
  EXPECT_TRUE(c->Complete);
}

TEST_F(FoldersTest, LocalCountsAndSets) {
  Insert({.id = "a", .uid = 5, .message_id = "<a@x>", .timestamp = "2024-01-02 03:04:05"});
  Insert({.id = "b", .uid = -7, .message_id = "<b@x>", .timestamp = "2024-03-01T00:00:00Z"});
  Insert({.id = "c", .uid = 9, .message_id = "<c@x>", .timestamp = "2024-02-01T00:00:00Z", .deleted = true});
  EXPECT_EQ(*FolderLocalUIDs(db(), account_, inbox_), (std::set<int64_t>{-7, 5, 9}));
  EXPECT_EQ(*MaxUIDByFolder(db(), inbox_), 9);
  EXPECT_EQ(*CountEmailsInFolder(db(), inbox_), 2);
  EXPECT_EQ(*CountEmailsByFolders(db(), {}), 0);
  EXPECT_EQ(*CountEmailsByFolders(db(), {inbox_, 999}), 2);
  auto oldest = FolderOldestTimestamp(db(), account_, inbox_);
  ASSERT_TRUE(oldest && oldest->Found);
  EXPECT_EQ(FormatRFC3339(oldest->Time), "2024-01-02T03:04:05Z");
  EXPECT_FALSE(FolderOldestTimestamp(db(), account_, 999)->Found);
  auto stats = AccountMessageStats(db(), account_);
  EXPECT_EQ(stats->Count, 3);
  EXPECT_EQ(FormatRFC3339(stats->Newest), "2024-03-01T00:00:00Z");

  std::vector<std::string> ids{" <a@x> ", "", "   ", "<a@x>", "<nope@x>", "<c@x>"};
  for (int i = 0; i < 400; ++i) ids.push_back("<pad" + std::to_string(i) + "@x>");  // a second slice
  EXPECT_EQ(*ExistingRFCMessageIDs(db(), account_, ids), (std::unordered_set<std::string>{"<a@x>", "<c@x>"}));
  EXPECT_TRUE(ExistingRFCMessageIDs(db(), account_, {" ", ""})->empty());

  struct TimeCase {
    const char* text;
    const char* want;  // nullptr: unparsable
  } times[] = {
      {" 2024-01-02T03:04:05.123Z ", "2024-01-02T03:04:05.123Z"},
      {"2024-01-02T03:04:05+01:00", "2024-01-02T02:04:05Z"},
      {"2024-01-02T03:04:05", "2024-01-02T03:04:05Z"},
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
      {"2024-13-02 03:04:05", nullptr},
      {"", nullptr},
      {"yesterday", nullptr},
  };
  for (const TimeCase& t : times) {
    auto got = parseEmailTime(t.text);
    if (!t.want) {
      EXPECT_FALSE(got) << t.text;
    } else {
      ASSERT_TRUE(got) << t.text;
      EXPECT_EQ(FormatRFC3339(*got, true), t.want) << t.text;
    }
  }
}

TEST_F(FoldersTest, DeletingAVanishedFolderWithEventsAndMessages) {
  int64_t gone = AddFolder(account_, "Gone", "custom");
  Insert({.id = "g1", .folder = gone, .message_id = "<g@x>"});
  Insert({.id = "g2", .folder = gone, .message_id = "<g@x>"});  // same message twice: one tombstone
  Insert({.id = "g3", .folder = gone, .uid = -3, .message_id = "<ph@x>"});  // placeholder: none
  Insert({.id = "keep", .message_id = "<k@x>"});
  ASSERT_TRUE(db().Exec("INSERT INTO email_notes (email_id, note) VALUES ('g1', 'n')"));
  SyncEvent ev;
  ev.AccountID = account_;
  ev.FolderID = gone;
  ev.OpType = "forward_sync";
  ev.StartedAt = "2024-01-01T00:00:00Z";
  ev.Status = "success";
  ev.Attempts = 1;
  ASSERT_TRUE(InsertSyncEvent(db(), ev));
  ev.FolderID.reset();
  ASSERT_TRUE(InsertSyncEvent(db(), ev));  // account-level: stays
  // An old tombstone is pruned and its sequence remembered.
  ASSERT_TRUE(db().Exec("INSERT INTO email_feed_tombstones (feed_seq, account_id, folder_name, message_id, created_at) "
                        "VALUES (-5, ?, 'Old', '<o@x>', '2000-01-01T00:00:00Z')",
                        {account_}));
  int64_t seq = Count("SELECT next_seq FROM email_feed_state WHERE id = 1");

  auto n = DeleteFolderByID(db(), gone);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(Is(GetFolderByID(db(), gone).error(), kErrNoRows));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_feed_tombstones WHERE message_id = '<g@x>' AND folder_name = 'Gone' "
                  "AND folder_type = 'custom' AND feed_seq = ?",
                  {seq + 1}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_feed_tombstones"), 1);
  EXPECT_EQ(Count("SELECT through_seq FROM email_feed_tombstone_prunes WHERE folder_name = 'Old'"), -5);
  EXPECT_EQ(Count("SELECT next_seq FROM email_feed_state WHERE id = 1"), seq + 1);

  // An empty folder goes too; a failure leaves everything as it was.
  int64_t empty = AddFolder(account_, "Empty", "custom");
  EXPECT_EQ(*DeleteFolderByID(db(), empty), 0);
  ASSERT_TRUE(db().Exec("CREATE TRIGGER block_folder_delete BEFORE DELETE ON folders BEGIN "
                        "SELECT RAISE(ABORT, 'blocked'); END"));
  Insert({.id = "in-inbox", .message_id = "<i@x>"});
  auto failed = DeleteFolderByID(db(), inbox_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("delete folder row: "), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {inbox_}), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_feed_tombstones"), 1);
}

TEST_F(FoldersTest, AccountSyncMarks) {
  ASSERT_FALSE(MarkAccountSynced(db(), account_, *ParseRFC3339("2024-05-01T10:00:00+02:00")));
  int64_t other = AddAccount("other@example.com");
  ASSERT_TRUE(db().Exec("UPDATE accounts SET last_synced_at = 'bad' WHERE id = ?", {other}));
  auto marks = LastSyncedAtByAccount(db());
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ(FormatRFC3339(marks->at(account_)), "2024-05-01T08:00:00Z");
  ASSERT_FALSE(UpdateAccountLastSync(db(), account_));
  EXPECT_EQ(Count("SELECT last_sync IS NOT NULL FROM accounts WHERE id = ?", {account_}), 1);
}

}  // namespace
}  // namespace kestiva::db
