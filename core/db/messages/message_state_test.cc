#include "core/db/messages/message_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/db/accounts/folder_tombstones.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/internal.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class MessageStateTest : public MailStoreTest {
 protected:
  void AddNote(const std::string& id, const std::string& note) {
    ASSERT_TRUE(db().Exec("INSERT INTO email_notes (email_id, note) VALUES (?, ?)", {id, note}));
  }
  std::string Note(const std::string& id) {
    Row r = db().QueryRow("SELECT note FROM email_notes WHERE email_id = ?", {id});
    return r.ok() ? r.Text(0) : "<none>";
  }
  std::string DoneAt(const std::string& id) {
    Row r = db().QueryRow("SELECT done_at FROM email_marks_done WHERE email_id = ?", {id});
    return r.ok() ? r.Text(0) : "<none>";
  }
  void AddOp(const std::string& email_id, const std::string& kind, const std::string& state) {
    static int n = 0;
    ASSERT_TRUE(db().Exec("INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, "
                          "created_at, updated_at) VALUES (?, ?, ?, ?, '', '{}', ?, 0, 0)",
                          {"op" + std::to_string(++n), email_id, account_, kind, state}));
  }
};

TEST_F(MessageStateTest, FlagsAndTabAdvanceTheFeed) {
  Insert({.id = "m", .split_inbox_id = "primary"});
  struct Step {
    const char* name;
    std::function<Error()> run;
    const char* column;
    const char* want;
  } steps[] = {
      {"read", [&] { return MarkEmailRead(db(), "m"); }, "is_read", "1"},
      {"unread", [&] { return SetEmailReadState(db(), "m", false); }, "is_read", "0"},
      {"important", [&] { return MarkEmailImportant(db(), "m", true); }, "is_important", "1"},
      {"untab", [&] { return ClearEmailSplitInbox(db(), "m"); }, "split_inbox_id", "<null>"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string seq = Col("m", "feed_seq");
    ASSERT_FALSE(s.run());
    EXPECT_EQ(Col("m", s.column), s.want);
    EXPECT_NE(Col("m", "feed_seq"), seq);  // other devices must see the change
  }
}

TEST_F(MessageStateTest, DoneMarkLifecycle) {
  Insert({.id = "m", .split_inbox_id = "primary"});
  ASSERT_FALSE(MarkEmailDone(db(), "m"));
  EXPECT_EQ(Col("m", "split_inbox_id"), "<null>");
  // A second Done refreshes the time that orders the Done view.
  ASSERT_TRUE(db().Exec("UPDATE email_marks_done SET done_at = '2000-01-01 00:00:00'"));
  ASSERT_FALSE(MarkEmailDone(db(), "m"));
  EXPECT_NE(DoneAt("m"), "2000-01-01 00:00:00");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done"), 1);

  // A soft delete keeps the mark, a hard delete takes it along.
  ASSERT_FALSE(MarkEmailDeleted(db(), "m"));
  EXPECT_NE(DoneAt("m"), "<none>");
  ASSERT_FALSE(MarkEmailUndone(db(), "m"));
  EXPECT_EQ(DoneAt("m"), "<none>");
  EXPECT_EQ(Col("m", "split_inbox_id"), "<null>");  // the tab is not restored
  ASSERT_FALSE(MarkEmailDone(db(), "m"));
  ASSERT_FALSE(DeleteEmail(db(), "m"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done"), 0);

  // Done of a missing message fails and leaves nothing behind.
  EXPECT_TRUE(MarkEmailDone(db(), "missing"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done"), 0);
}

TEST_F(MessageStateTest, LocalMoveAbsorbsOnlyACopyOfTheSameMessage) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  struct Case {
    const char* name;
    std::optional<std::string> mover_mid, occupant_mid;
    bool absorbed;
  } cases[] = {
      {"same message", "<same@x>", "<same@x>", true},
      {"unrelated message", "<a@x>", "<b@x>", false},
      {"both without Message-ID", std::nullopt, std::nullopt, false},
      {"empty Message-IDs", "", "", false},
  };
  int64_t uid = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    std::string mover = std::string("mv") + std::to_string(uid), occ = std::string("oc") + std::to_string(uid);
    Insert({.id = mover, .uid = uid, .message_id = c.mover_mid, .split_inbox_id = "primary"});
    Insert({.id = occ, .folder = archive, .uid = uid, .message_id = c.occupant_mid});
    AddNote(occ, "occupant's note");
    ASSERT_FALSE(MarkEmailDone(db(), occ));
    ASSERT_FALSE(MarkEmailDone(db(), mover));  // clashes with the occupant's mark

    Error err = MoveEmailLocal(db(), mover, archive, "Archive");
    if (c.absorbed) {
      ASSERT_OK(err);
      EXPECT_EQ(Col(mover, "folder_id"), std::to_string(archive));
      EXPECT_EQ(Col(mover, "folder_name"), "Archive");
      EXPECT_EQ(Col(mover, "split_inbox_id"), "<null>");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = ?", {occ}), 0);
      EXPECT_EQ(Note(mover), "occupant's note");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done WHERE email_id IN (?, ?)", {mover, occ}), 1);
    } else {
      // The move happens beside the unrelated occupant: the mover waits on a
      // UID no server gives until its queued move is answered.
      ASSERT_OK(err);
      EXPECT_EQ(Col(mover, "folder_id"), std::to_string(archive));
      EXPECT_GE(std::stoll(Col(mover, "uid")), kFirstParkingUID);
      EXPECT_EQ(Col(occ, "folder_id"), std::to_string(archive));
      EXPECT_EQ(Col(occ, "uid"), std::to_string(uid));
      EXPECT_EQ(Note(occ), "occupant's note");
      EXPECT_EQ(Note(mover), "<none>");
    }
  }
}

// A move is queued before the row is moved here, so the server's answer
// (the message's UID in the target) can file the row while the local move
// is still deciding where it waits, its UID there being another
// message's. The answer stands: taken off the UID the server gave, the row
// was a second copy of the message once a pass stored the server's.
TEST_F(MessageStateTest, TheServersAnswerLandingDuringALocalMoveKeepsTheUIDItGave) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  // Until `cond` holds or the deadline passes.
  const auto within = [](const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  for (bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "a store devices mirror" : "a device's own store");
    SetFeedMirrored(db(), mirrored);
    const std::string tag = mirrored ? "m" : "p";
    const std::string mover = "back-" + tag, mid = "<back-" + tag + "@x>";
    const int64_t uid = mirrored ? 2 : 1, answered_uid = 100 + uid;
    const std::string answered_id = "9:" + std::to_string(answered_uid);
    Insert({.id = "holder-" + tag, .uid = uid, .message_id = "<holder-" + tag + "@x>"});
    Insert({.id = mover, .folder = archive, .uid = uid, .message_id = mid,
            .provider_message_id = "7:" + std::to_string(uid)});

    // The write connection is held until both writers wait for it, the
    // local move first: the answer is written between the local move's
    // first try (refused by the other message's UID) and what it does then.
    auto hold = db().Begin();
    ASSERT_OK(hold);
    Error moved, answered;
    std::thread move, answer;
    int64_t waits = db().WriteStats().wait_count;
    move = std::thread([&] { moved = MoveEmailLocal(db(), mover, inbox_, "INBOX"); });
    const bool move_waits = within([&] { return db().WriteStats().wait_count > waits; });
    bool answer_waits = false;
    if (move_waits) {
      waits = db().WriteStats().wait_count;
      answer = std::thread([&] { answered = UpdateEmailLocation(db(), mover, inbox_, answered_id, answered_uid); });
      answer_waits = within([&] { return db().WriteStats().wait_count > waits; });
    }
    ASSERT_OK(hold->Rollback());
    move.join();
    if (answer.joinable()) answer.join();
    ASSERT_TRUE(move_waits) << "the local move never waited for the write connection";
    ASSERT_TRUE(answer_waits) << "the answer never waited for the write connection";
    ASSERT_OK(moved);
    ASSERT_OK(answered);

    EXPECT_EQ(Col(mover, "folder_id"), std::to_string(inbox_));
    EXPECT_EQ(Col(mover, "uid"), std::to_string(answered_uid));
    EXPECT_EQ(Col(mover, "provider_message_id"), answered_id);
    // The next pass over the inbox stores the server's copy: it is the row.
    EmailDB copy;
    copy.ID = "pass-" + tag;
    copy.AccountID = account_;
    copy.FolderID = inbox_;
    copy.UID = answered_uid;
    copy.MessageID = mid;
    copy.ProviderMessageID = answered_id;
    copy.Timestamp = "2024-01-01T00:00:00Z";
    ASSERT_OK(BulkUpsertEmails(db(), {copy}));
    Row live = db().QueryRow(
        "SELECT group_concat(id || ' uid ' || uid, ', ') FROM emails WHERE message_id = ? AND is_deleted = 0", {mid});
    ASSERT_TRUE(live.ok()) << live.Err().Message();
    EXPECT_EQ(live.Text(0), mover + " uid " + std::to_string(answered_uid));
  }
}

TEST_F(MessageStateTest, UpdateLocationFromServer) {
  int64_t blocked = AddFolder(account_, "Blocked", "blocked");
  int64_t archive = AddFolder(account_, "Archive", "archive");
  Insert({.id = "m", .uid = 5, .message_id = "<m@x>", .split_inbox_id = "primary", .deleted = true});
  ASSERT_TRUE(db().Exec("UPDATE emails SET folder_name = 'INBOX' WHERE id = 'm'"));

  ASSERT_FALSE(UpdateEmailLocation(db(), "m", blocked, "p-1", 77));
  EXPECT_EQ(Col("m", "split_inbox_id"), "primary");  // a blocked folder keeps the tab
  EXPECT_EQ(Col("m", "uid"), "77");
  EXPECT_EQ(Col("m", "provider_message_id"), "p-1");
  EXPECT_EQ(Col("m", "is_deleted"), "0");
  // The name the lists, the search rows and the in: term read goes with
  // the folder.
  EXPECT_EQ(Col("m", "folder_name"), "Blocked");

  // The server copy fetched separately already sits in the target slot.
  Insert({.id = "copy", .folder = archive, .uid = 88, .message_id = "<m@x>"});
  AddNote("copy", "n");
  ASSERT_FALSE(UpdateEmailLocation(db(), "m", archive, "p-2", 88));
  EXPECT_EQ(Col("m", "split_inbox_id"), "<null>");
  EXPECT_EQ(Col("m", "uid"), "88");
  EXPECT_EQ(Col("copy", "id"), "<sql: no rows in result set>");
  EXPECT_EQ(Note("m"), "n");
  EXPECT_EQ(Col("m", "folder_name"), "Archive");

  // After a UIDVALIDITY reset the slot can hold an unrelated message.
  Insert({.id = "other", .folder = archive, .uid = 99, .message_id = "<other@x>"});
  Error err = UpdateEmailLocation(db(), "m", archive, "p-3", 99);
  EXPECT_TRUE(isUniqueCollision(err)) << err.Message();
  EXPECT_EQ(Col("m", "uid"), "88");
  EXPECT_EQ(Col("other", "uid"), "99");

}

// The server's answer to a move lands while a later move of the row,
// queued after it, has put the row elsewhere: the answer does not file the
// row back into the first move's target, and files it once that later
// move is no longer open.
TEST_F(MessageStateTest, AMovesAnswerFilesTheRowOnlyWhileNoLaterMoveIsOpen) {
  int64_t archive = AddFolder(account_, "Archive", "archive");
  int64_t snoozed = AddFolder(account_, "Kestiva/Snoozed", "snoozed");
  Insert({.id = "m", .folder = snoozed, .uid = 5, .message_id = "<m@x>", .provider_message_id = "7:5"});
  AddOp("m", "move", "inflight");
  AddOp("m", "move", "pending");
  auto filed = UpdateEmailLocationLanded(db(), "m", archive, "8:9", 9);
  ASSERT_OK(filed);
  EXPECT_FALSE(*filed);
  EXPECT_EQ(Col("m", "folder_id") + " " + Col("m", "uid"), std::to_string(snoozed) + " 5");

  ASSERT_TRUE(db().Exec("UPDATE operations SET state = 'confirmed' WHERE email_id = 'm' AND state = 'pending'"));
  filed = UpdateEmailLocationLanded(db(), "m", archive, "8:9", 9);
  ASSERT_OK(filed);
  EXPECT_TRUE(*filed);
  EXPECT_EQ(Col("m", "folder_id") + " " + Col("m", "uid"), std::to_string(archive) + " 9");
}

TEST_F(MessageStateTest, MoveToFolderTypeAndFiling) {
  Insert({.id = "t", .split_inbox_id = "primary"});
  Insert({.id = "a", .split_inbox_id = "primary"});
  Insert({.id = "i", .split_inbox_id = "primary"});
  // No trash folder: the row goes. No archive folder: Done in place.
  ASSERT_FALSE(MoveEmailToFolderTypeLocal(db(), "t", "trash"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 't'"), 0);
  ASSERT_FALSE(MoveEmailToFolderTypeLocal(db(), "a", "archive"));
  EXPECT_EQ(Col("a", "folder_id"), std::to_string(inbox_));
  EXPECT_NE(DoneAt("a"), "<none>");
  // Already in a folder of that type: nothing is written.
  ASSERT_FALSE(MoveEmailToFolderTypeLocal(db(), "i", "inbox"));
  EXPECT_EQ(Col("i", "split_inbox_id"), "primary");
  int64_t archive = AddFolder(account_, "Archive", "archive");
  ASSERT_FALSE(MoveEmailToFolderTypeLocal(db(), "i", "archive"));
  EXPECT_EQ(Col("i", "folder_id"), std::to_string(archive));
  EXPECT_TRUE(Is(MoveEmailToFolderTypeLocal(db(), "ghost", "archive"), kErrNoRows));

  Insert({.id = "f"});
  ASSERT_FALSE(FileEmailToNamedFolderLocal(db(), "f", "Receipts"));
  ASSERT_TRUE(db().Exec("UPDATE email_marks_done SET done_at = '2000-01-01 00:00:00' WHERE email_id = 'f'"));
  ASSERT_FALSE(FileEmailToNamedFolderLocal(db(), "f", "Receipts"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE remote_name = 'Receipts' AND folder_type = 'custom'"), 1);
  EXPECT_EQ(Col("f", "folder_name"), "Receipts");
  EXPECT_NE(DoneAt("f"), "2000-01-01 00:00:00");
}

TEST_F(MessageStateTest, SlotAndProviderLookups) {
  int64_t spam = AddFolder(account_, "Spam", "spam");
  int64_t sent = AddFolder(account_, "Sent", "sent");
  Insert({.id = "a", .uid = 1, .message_id = "<a@x>", .provider_message_id = "p", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "b", .folder = spam, .uid = 1, .provider_message_id = "p", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "c", .folder = sent, .uid = 1, .provider_message_id = "q", .timestamp = "2024-01-03T00:00:00Z"});
  Insert({.id = "d", .uid = 2, .provider_message_id = "p", .deleted = true});

  auto occ = EmailSlotOccupant(db(), account_, inbox_, 1);
  ASSERT_TRUE(occ);
  EXPECT_EQ(occ->ID, "a");
  EXPECT_EQ(occ->MessageID, "<a@x>");
  auto free_slot = FindEmailIDByLocation(db(), account_, inbox_, 42);
  ASSERT_TRUE(free_slot);
  EXPECT_EQ(*free_slot, "");

  auto rows = EmailFolderRowsForProviderMessageID(db(), account_, "p");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);  // the deleted copy is left out
  auto empty = EmailFolderRowsForProviderMessageID(db(), account_, "");
  ASSERT_TRUE(empty && empty->empty());

  // Unread sweep: the spam copy never; the sent copy only as a fired reminder.
  auto sweep = UnreadSweepCandidates(db(), account_, 10);
  ASSERT_TRUE(sweep);
  ASSERT_EQ(sweep->size(), 1u);
  EXPECT_EQ((*sweep)[0].EmailID, "a");
  ASSERT_TRUE(db().Exec("INSERT INTO email_snooze (email_id, snooze_until, created_at, kind, fired_at) "
                        "VALUES ('c', 'x', 'x', 'reminder', 'x')"));
  sweep = UnreadSweepCandidates(db(), account_, 10);
  ASSERT_TRUE(sweep);
  ASSERT_EQ(sweep->size(), 2u);
  EXPECT_EQ((*sweep)[0].EmailID, "c");  // newest first
  auto none = UnreadSweepCandidates(db(), account_, 0);
  ASSERT_TRUE(none && none->empty());

  // Reconciliation sees every row of a folder, deleted ones too.
  auto in_inbox = ListEmailDBsByFolder(db(), inbox_);
  ASSERT_OK(in_inbox);
  EXPECT_EQ(in_inbox->size(), 2u);
}

TEST_F(MessageStateTest, SoftAndHardDeletes) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  int64_t cloud = AddFolder(account_, "Cloud", std::nullopt);
  Insert({.id = "a", .provider_message_id = "p"});
  Insert({.id = "b", .folder = trash, .provider_message_id = "p"});
  ASSERT_FALSE(MarkEmailsDeletedByProviderMessageID(db(), account_, ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_deleted = 1"), 0);
  ASSERT_FALSE(MarkEmailsDeletedByProviderMessageID(db(), account_, "p"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_deleted = 1"), 2);

  // A cloud tombstone spares the copy that a queued move still covers.
  Insert({.id = "c1", .folder = cloud, .message_id = "<c@x>"});
  Insert({.id = "c2", .folder = cloud, .message_id = "<c@x>", .deleted = true});
  Insert({.id = "c3", .folder = cloud, .message_id = "<c@x>"});
  AddOp("c1", "move", "pending");
  AddOp("c3", "move", "done");
  auto gone = DeleteCloudCopy(db(), account_, cloud, "<c@x>");
  ASSERT_FALSE(gone.err);
  EXPECT_EQ(gone.count, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {cloud}), 1);
  EXPECT_EQ(DeleteCloudCopy(db(), account_, cloud, "").count, 0);

  // Moved out of the folder: the copy left in another folder takes the
  // note of the one that goes, and keeps its own where it has one.
  const int64_t archive = AddFolder(account_, "Archive", "archive");
  Insert({.id = "m-old", .folder = cloud, .message_id = "<m@x>"});
  Insert({.id = "m-new", .folder = archive, .message_id = "<m@x>"});
  Insert({.id = "n-old", .folder = cloud, .message_id = "<n@x>"});
  Insert({.id = "n-new", .folder = archive, .message_id = "<n@x>"});
  AddNote("m-old", "call back");
  AddNote("n-old", "older note");
  AddNote("n-new", "own note");
  for (const char* mid : {"<m@x>", "<n@x>"}) {
    auto moved = DeleteCloudCopy(db(), account_, cloud, mid);
    ASSERT_FALSE(moved.err) << moved.err.Message();
    EXPECT_EQ(moved.count, 1) << mid;
  }
  EXPECT_EQ(Note("m-new"), "call back");
  EXPECT_EQ(Note("n-new"), "own note");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id IN ('m-old', 'n-old')"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes WHERE email_id IN ('m-old', 'n-old')"), 0);
}

// A tombstone of the folder this device's own move leaves its only copy in
// (no folder of the target's kind here) comes from another device's change
// met on the way: the copy, and what the user set on it, waits for the
// hub's answer to the move. Beside another copy it goes, handing its note on.
TEST_F(MessageStateTest, ATombstoneMetOnTheWayOfThisDevicesMoveKeepsItsOnlyCopy) {
  const int64_t inbox = inbox_;
  const int64_t archive = AddFolder(account_, "Archive", "archive");
  struct Case {
    std::string name;
    std::string op_kind, op_state;  // of this device's operation on the inbox copy
    bool other_copy;                // the message has a copy in the Archive too
    int64_t removed;
  };
  const std::vector<Case> cases = {
      {"move open, only copy: it stays", "move", "pending", false, 0},
      {"move open, another copy: it goes", "move", "inflight", true, 1},
      {"move settled, only copy: it goes", "move", "confirmed", false, 1},
      {"delete open, only copy: it goes", "delete", "pending", false, 1},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = "<way-" + std::to_string(++k) + "@x>", id = "way-" + std::to_string(k);
    Insert({.id = id, .folder = inbox, .message_id = mid});
    AddNote(id, "call back");
    ASSERT_TRUE(db().Exec("INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, "
                          "source_remote, created_at, updated_at) VALUES (?, ?, ?, ?, '', "
                          "'{\"target_folder_type\":\"snoozed\"}', ?, 'INBOX', 0, 0)",
                          {"op-" + id, id, account_, c.op_kind, c.op_state}));
    if (c.other_copy) Insert({.id = id + "-archived", .folder = archive, .message_id = mid});
    auto gone = DeleteCloudCopy(db(), account_, inbox, mid);
    ASSERT_FALSE(gone.err) << gone.err.Message();
    EXPECT_EQ(gone.count, c.removed);
    if (c.removed == 0) {
      EXPECT_EQ(Note(id), "call back");
    }
    if (c.other_copy) {
      EXPECT_EQ(Note(id + "-archived"), "call back");
    }
  }
}

TEST_F(MessageStateTest, DeltaReapedRowsAndUndelete) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  int64_t label = AddFolder(account_, "Projects", std::nullopt);
  Insert({.id = "reaped", .folder = label, .provider_message_id = "p1", .timestamp = "2024-05-02T00:00:00Z",
          .deleted = true});
  Insert({.id = "in-trash", .folder = label, .provider_message_id = "p2", .timestamp = "2024-05-03T00:00:00Z",
          .deleted = true});
  Insert({.id = "trash-copy", .folder = trash, .provider_message_id = "p2"});
  Insert({.id = "queued", .folder = label, .provider_message_id = "p3", .timestamp = "2024-05-04T00:00:00Z",
          .deleted = true});
  AddOp("queued", "label", "done");
  Insert({.id = "inbox-row", .provider_message_id = "p4", .timestamp = "2024-05-05T00:00:00Z", .deleted = true});
  Insert({.id = "too-old", .folder = label, .provider_message_id = "p5", .timestamp = "2023-01-01T00:00:00Z",
          .deleted = true});

  auto ids = DeltaReapedLabelRowIDs(db(), account_, "2024-01-01T00:00:00Z", {"inbox", "sent"}, 10);
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"reaped"});
  auto bad = DeltaReapedLabelRowIDs(db(), account_, "x", {}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "delta reaped rows: empty reportable folder-type set");

  // 801 ids take two statements; only rows that were deleted count.
  std::vector<std::string> many(799, "nobody");
  many.push_back("inbox-row");
  many.push_back("trash-copy");  // live already
  many.push_back("reaped");      // in the second chunk
  auto res = UndeleteEmailsByID(db(), many);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.count, 2);
  EXPECT_EQ(Col("reaped", "is_deleted"), "0");
}

}  // namespace
}  // namespace kestiva::db
