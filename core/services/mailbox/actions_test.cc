// Flag actions and moves to folder types on a real database: what changes
// locally, which operation is queued for the server, and the fallbacks
// when a folder of the type is missing.
#include <gtest/gtest.h>

#include <functional>

#include "core/base/assert_ok.h"
#include "core/db/messages/message_state.h"
#include "core/db/triage/triage.h"
#include "core/services/mailbox/fixture_test.h"

namespace kestiva::services::mailbox {
namespace {

class ActionsTest : public MailboxTest {};

// One action on a message in the inbox: the local state it leaves and the
// single pending operation it queues.
TEST_F(ActionsTest, EachActionChangesLocallyAndQueuesItsOperation) {
  struct Case {
    const char* name;
    std::function<Error(MailboxActions&, const std::string&)> act;
    const char* kind;
    const char* payload;
    const char* folder;  // where the row ends
    bool done;
  };
  const std::vector<Case> cases = {
      {"read", [](MailboxActions& s, const std::string& id) { return s.MarkEmailRead(id); }, "set_flag",
       R"({"flag":"seen","value":true})", "INBOX", false},
      {"unread", [](MailboxActions& s, const std::string& id) { return s.MarkEmailUnread(id); }, "set_flag",
       R"({"flag":"seen","value":false})", "INBOX", false},
      {"important", [](MailboxActions& s, const std::string& id) { return s.MarkEmailImportant(id, true); }, "set_flag",
       R"({"flag":"flagged","value":true})", "INBOX", false},
      {"archive", [](MailboxActions& s, const std::string& id) { return s.ArchiveEmail(id); }, "move",
       R"({"target_folder_type":"archive","mark_done":true})", "Archive", true},
      {"done", [](MailboxActions& s, const std::string& id) { return s.MarkEmailDone(id); }, "move",
       R"({"target_folder_type":"archive","mark_done":true})", "Archive", true},
      {"trash", [](MailboxActions& s, const std::string& id) { return s.TrashEmail(id); }, "move",
       R"({"target_folder_type":"trash","mark_done":false})", "Trash", false},
      {"delete", [](MailboxActions& s, const std::string& id) { return s.DeleteEmail(id); }, "move",
       R"({"target_folder_type":"trash","mark_done":false})", "Trash", false},
      {"spam", [](MailboxActions& s, const std::string& id) { return s.MarkSpamEmail(id); }, "move",
       R"({"target_folder_type":"spam","mark_done":false})", "Junk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::string("m-") + c.name;
    Add(id);
    ASSERT_OK(c.act(*svc_, id));
    auto ops = Ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].email_id, id);
    EXPECT_EQ(ops[0].kind, c.kind);
    EXPECT_EQ(ops[0].payload, c.payload);
    if (std::string(c.kind) == "move") {
      EXPECT_EQ(ops[0].source, "INBOX");
      EXPECT_EQ(ops[0].provider_id, Col(id, "provider_message_id"));
      EXPECT_EQ(ops[0].batch, "") << "a single move carries no batch";
    }
    EXPECT_EQ(FolderName(id), c.folder);
    EXPECT_EQ(IsDone(id), c.done);
    ConfirmAllOps();
  }
  // Back from spam: the inbox is a folder type like any other.
  ASSERT_OK(svc_->MarkNotSpamEmail("m-spam"));
  EXPECT_EQ(FolderOf("m-spam"), inbox_);
  EXPECT_EQ(Col("m-read", "is_read"), "1");
  EXPECT_EQ(Col("m-unread", "is_read"), "0");
  EXPECT_EQ(Col("m-important", "is_important"), "1");
}

// On an account the hub syncs, each change's operation carries the clock of
// its cross-device record, so that the hub weighs it against the other
// devices' changes of the message.
TEST_F(ActionsTest, ACloudModeChangeCarriesTheClockOfItsRecord) {
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  struct Case {
    const char* name;
    std::function<Error(MailboxActions&, const std::string&)> act;
    const char* record;
    const char* payload;  // with "%s" for the record's clock
  };
  const std::vector<Case> cases = {
      {"unread", [](MailboxActions& s, const std::string& id) { return s.MarkEmailUnread(id); }, "email_read",
       R"({"flag":"seen","value":false,"hlc":"%s"})"},
      {"flagged", [](MailboxActions& s, const std::string& id) { return s.MarkEmailImportant(id, true); },
       "email_flagged", R"({"flag":"flagged","value":true,"hlc":"%s"})"},
      {"archive", [](MailboxActions& s, const std::string& id) { return s.ArchiveEmail(id); }, "email_folder",
       R"({"target_folder_type":"archive","mark_done":true,"hlc":"%s"})"},
      {"deleted for good", [](MailboxActions& s, const std::string& id) { return s.PermanentlyDeleteEmail(id); },
       "email_folder", R"({"hlc":"%s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("c-") + c.name;
    Add(id);
    ASSERT_OK(c.act(*svc_, id));
    ASSERT_FALSE(synced_.empty());
    EXPECT_EQ(synced_.back().substr(0, synced_.back().find(' ')), c.record);
    const std::string clock = std::to_string(synced_.size()) + "-0-fixture";
    auto ops = Ops();
    ASSERT_EQ(ops.size(), 1u);
    std::string want = c.payload;
    want.replace(want.find("%s"), 2, clock);
    EXPECT_EQ(ops[0].payload, want);
    ConfirmAllOps();
  }
}

TEST_F(ActionsTest, NewerFlagChangeReplacesThePendingOneOfTheSameFlagOnly) {
  Add("m1");
  ASSERT_OK(svc_->MarkEmailImportant("m1", true));
  ASSERT_OK(svc_->MarkEmailRead("m1"));
  ASSERT_OK(svc_->MarkEmailImportant("m1", false));
  auto ops = Ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].payload, R"({"flag":"seen","value":true})");
  EXPECT_EQ(ops[1].payload, R"({"flag":"flagged","value":false})");
  // A newer move replaces the pending one: the server sees only the last.
  ASSERT_OK(svc_->TrashEmail("m1"));
  ASSERT_OK(svc_->ArchiveEmail("m1"));
  ops = Ops();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[2].payload, R"({"target_folder_type":"archive","mark_done":true})");
}

TEST_F(ActionsTest, FlagsOfMessagesNotOnTheServerStayLocal) {
  db::TestMsg placeholder;
  placeholder.id = "local";
  placeholder.uid = -5;
  placeholder.provider_message_id = "1:-5";
  Insert(placeholder);
  ASSERT_OK(svc_->MarkEmailRead("local"));
  EXPECT_EQ(Col("local", "is_read"), "1");
  ASSERT_OK(svc_->MarkEmailRead("gone"));  // no such message: nothing to do, no error
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(dismissed_, (std::vector<std::string>{"local", "gone"}));
  EXPECT_EQ(dirty_.size(), 2u);
}

TEST_F(ActionsTest, ArchivingWhatIsAlreadyArchivedOnlyMarksItDone) {
  Add("a1", archive_);
  ASSERT_OK(svc_->ArchiveEmail("a1"));
  EXPECT_TRUE(IsDone("a1"));
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{R"(emails:new {"refresh":true})"}));
}

TEST_F(ActionsTest, ArchivingAFiredReminderInSentOnlyDismissesIt) {
  Add("r1", sent_);
  ASSERT_OK(db::SetEmailSnooze(db(), "r1", "2024-01-01T00:00:00Z", "always", "reminder"));
  ASSERT_OK(db::MarkSnoozeFired(db(), "r1", "2024-01-01T00:00:01Z"));
  ASSERT_TRUE(db().Exec("UPDATE emails SET split_inbox_id = 'imbox' WHERE id = 'r1'"));
  ASSERT_OK(svc_->ArchiveEmail("r1"));
  EXPECT_EQ(FolderOf("r1"), sent_);
  EXPECT_EQ(Col("r1", "split_inbox_id"), "<null>");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze WHERE email_id = 'r1'"), 0);
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(synced_, (std::vector<std::string>{"email_snooze r1  deleted"}));
}

TEST_F(ActionsTest, MissingFolderOfAPlainTypeFallsBackToLocalOnly) {
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  db::TestMsg m;
  m.id = "o1";
  m.account = other;
  m.folder = other_inbox;
  m.provider_message_id = "1:9";
  Insert(m);
  m.id = "o2";
  m.provider_message_id = "1:10";
  Insert(m);
  ASSERT_OK(svc_->MarkSpamEmail("o1"));  // no spam folder: the row goes
  EXPECT_FALSE(Exists("o1"));
  ASSERT_OK(svc_->TrashEmail("o2"));
  EXPECT_FALSE(Exists("o2"));
  EXPECT_TRUE(Ops().empty());
}

// Without a reachable server the managed Snoozed and Blocked folders cannot
// be created; the message must not vanish locally with nothing queued.
TEST_F(ActionsTest, MoveToAManagedFolderThatCannotBeCreatedIsQueuedWithCreation) {
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  db::TestMsg m;
  m.id = "s1";
  m.account = other;
  m.folder = other_inbox;
  m.provider_message_id = "7:3";
  m.split_inbox_id = "imbox";
  Insert(m);
  ASSERT_OK(svc_->moveEmailToFolderType("s1", "snoozed", false));
  EXPECT_TRUE(Exists("s1"));
  EXPECT_EQ(Col("s1", "split_inbox_id"), "<null>");
  auto ops = Ops();
  ASSERT_EQ(ops.size(), 1u);
  auto payload = ParseJSON(ops[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["target_folder"], "Kestiva/Snoozed");
  EXPECT_EQ((*payload)["create_target"], true);
  EXPECT_EQ(ops[0].source, "INBOX");

  // A message that never reached the server cannot be moved there: a clear
  // error and the row stays.
  m.id = "s2";
  m.uid = -1;
  m.provider_message_id = "";
  Insert(m);
  Error err = svc_->moveEmailToFolderType("s2", "blocked", false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Kestiva/Blocked"), std::string::npos) << err.Message();
  EXPECT_TRUE(Exists("s2"));
}

TEST_F(ActionsTest, BulkMoveTriesEveryMessageAndReportsTheFirstFailure) {
  Add("b1");
  Add("b3");
  Error err = svc_->BulkTrashEmails({"b1", "nope", "b3"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("bulk trash: 1 of 3 failed (first: the message is no longer here: ", 0), 0u) << err.Message();
  EXPECT_TRUE(Is(err, db::kErrNoRows));
  EXPECT_EQ(FolderOf("b1"), trash_);
  EXPECT_EQ(FolderOf("b3"), trash_);
  auto ops = Ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_FALSE(ops[0].batch.empty());
  EXPECT_EQ(ops[0].batch, ops[1].batch);
  EXPECT_EQ(events_.Take().size(), 1u);
  ASSERT_OK(svc_->BulkArchiveEmails({}));
  EXPECT_TRUE(events_.Take().empty());
}

// The drainer takes what is queued when it wakes: a batch woken before it
// is whole goes out in pieces (several hub requests for a cloud-mode
// account's one archive of many).
class WakeTest : public MailboxTest {
 protected:
  void Tune(Options& o) override {
    o.wake_drainer = [this] { queued_at_wake_.push_back(Count("SELECT COUNT(*) FROM operations")); };
  }
  std::vector<int64_t> queued_at_wake_;
};

TEST_F(WakeTest, ABatchWakesTheDrainerOnceItIsAllQueued) {
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"archive of a selection", [&] { ASSERT_OK(svc_->BulkArchiveEmails({"a1", "a2", "a3"})); }},
      {"archive of a conversation", [&] { ASSERT_OK(svc_->ArchiveThread("T", std::nullopt)); }},
      {"block of a selection", [&] { svc_->MoveEmailsToBlocked({"a1", "a2", "a3"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().Exec("DELETE FROM operations"));
    ASSERT_TRUE(db().Exec("DELETE FROM emails"));
    Add("a1", 0, "T");
    Add("a2", 0, "T");
    Add("a3", 0, "T");
    queued_at_wake_.clear();
    c.act();
    EXPECT_EQ(queued_at_wake_, std::vector<int64_t>{3});
  }
}

TEST_F(ActionsTest, ThreadMoveLeavesSentDraftsAndTrashedMembersAlone) {
  Add("t1", 0, "T");
  Add("t2", sent_, "T");
  Add("t3", drafts_, "T");
  Add("t4", trash_, "T");
  Add("t5", custom_, "T");
  ASSERT_OK(svc_->ArchiveThread("T", std::nullopt));
  EXPECT_EQ(FolderOf("t1"), archive_);
  EXPECT_EQ(FolderOf("t2"), sent_);
  EXPECT_EQ(FolderOf("t3"), drafts_);
  EXPECT_EQ(FolderOf("t4"), trash_);
  EXPECT_EQ(FolderOf("t5"), archive_);
  EXPECT_TRUE(IsDone("t1"));
}

TEST_F(ActionsTest, ThreadActionsOfAGroupWithoutActiveAccountsTouchNothing) {
  Add("t1", 0, "T");
  db::NewAccountGroup g;
  g.Name = "Empty";
  auto empty = db::CreateAccountGroup(db(), g);
  ASSERT_OK(empty);
  ASSERT_OK(svc_->MarkThreadRead("T", empty->ID, true));
  EXPECT_EQ(Col("t1", "is_read"), "0");
  EXPECT_TRUE(Ops().empty());
  ASSERT_OK(svc_->MarkThreadRead("T", std::nullopt, true));
  EXPECT_EQ(Col("t1", "is_read"), "1");
  EXPECT_EQ(Ops().size(), 1u);
}

TEST_F(ActionsTest, ThreadFlagsReachEveryMemberOnce) {
  Add("t1", 0, "T");
  Add("t2", custom_, "T");
  Add("t3", drafts_, "T");
  ASSERT_OK(svc_->MarkThreadImportant("T", std::nullopt, true));
  EXPECT_EQ(Col("t1", "is_important"), "1");
  EXPECT_EQ(Col("t2", "is_important"), "1");
  ASSERT_OK(svc_->MarkThreadRead("T", group_, true));
  EXPECT_EQ(dismissed_.size(), 3u) << "every message of the thread, drafts included";
  EXPECT_EQ(dirty_.back(), (std::vector<int64_t>{account_}));
  // One change per member the server knows, drafts left out.
  std::map<std::string, int> per_payload;
  for (const auto& op : Ops()) ++per_payload[op.payload];
  EXPECT_EQ(per_payload[R"({"flag":"flagged","value":true})"], 2);
  EXPECT_EQ(per_payload[R"({"flag":"seen","value":true})"], 2);
}

// Clocks as a device hands them out, one tick per record, with another
// device's action on the same conversation taking its clock the moment this
// device's action has made its first record.
class ConversationClockTest : public MailboxTest {
 protected:
  void Tune(Options& o) override {
    o.synced_change = [this](const db::EmailDB&, const std::string&, const std::string&, bool,
                             const std::string& at) {
      if (!at.empty()) return at;
      const std::string clock = std::to_string(++tick_) + "-0-here";
      if (other_ == 0) other_ = ++tick_;
      return clock;
    };
  }
  int tick_ = 0;
  int other_ = 0;  // the other device's action
};

// The hub and every device weigh two conflicting actions message by
// message by their clocks. An action on a whole conversation is one moment
// for them: every change it carries to the hub is earlier than the other
// device's action made while it ran, or every one later, never some of
// each, so that the conversation goes whole to one of the two.
TEST_F(ConversationClockTest, AnActionOnAConversationIsOneMomentForTheOtherDevices) {
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  const struct {
    const char* name;
    int64_t folder;  // where the conversation lies (0: the inbox)
    std::function<Error(MailboxActions&, const std::string& thread, const std::string& reply)> act;
  } cases[] = {
      {"archive", 0, [](MailboxActions& s, const std::string& t, const std::string&) { return s.ArchiveThread(t, {}); }},
      {"trash", 0, [](MailboxActions& s, const std::string& t, const std::string&) { return s.TrashThread(t, {}); }},
      {"snooze", 0,
       [](MailboxActions& s, const std::string&, const std::string& reply) {
         SnoozeRequest r{reply, "2099-01-01T00:00:00Z", "always"};
         return s.Snooze(&r);
       }},
      {"read", 0,
       [](MailboxActions& s, const std::string& t, const std::string&) { return s.MarkThreadRead(t, {}, true); }},
      {"flag", 0,
       [](MailboxActions& s, const std::string& t, const std::string&) {
         return s.MarkThreadImportant(t, {}, true);
       }},
      {"back to the inbox", archive_,
       [](MailboxActions& s, const std::string& t, const std::string&) { return s.RestoreThreadToInbox(t, {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread = std::string("T-") + c.name;
    for (const char* m : {"-1", "-2", "-3"}) Add(thread + m, c.folder, thread);
    other_ = 0;
    ASSERT_OK(c.act(*svc_, thread, thread + "-3"));
    ASSERT_GT(other_, 0) << "nothing was recorded";
    int earlier = 0, later = 0;
    for (const auto& op : Ops()) {
      auto clock = ParseJSON(op.payload);
      ASSERT_OK(clock);
      ASSERT_TRUE(clock->contains("hlc")) << op.payload;
      const int tick = std::stoi(clock->at("hlc").get<std::string>());
      (tick < other_ ? earlier : later)++;
    }
    EXPECT_EQ(earlier + later, 3) << "one change per message";
    EXPECT_TRUE(earlier == 0 || later == 0) << earlier << " change(s) before the other device's action, " << later
                                            << " after it";
    ConfirmAllOps();
  }
}

TEST_F(ActionsTest, MarkingAThreadDoneKeepsEarlierDoneTimes) {
  Add("d1", 0, "T");
  Add("d2", 0, "T");
  ASSERT_TRUE(db().Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES ('d1', '2020-01-01 00:00:00')"));
  ASSERT_OK(svc_->MarkThreadDone("T", std::nullopt, true));
  db::Row r = db().QueryRow("SELECT done_at FROM email_marks_done WHERE email_id = 'd1'");
  EXPECT_EQ(r.Text(0), "2020-01-01 00:00:00");
  EXPECT_TRUE(IsDone("d2"));
  EXPECT_TRUE(Ops().empty()) << "done on a thread stays local";
  ASSERT_OK(svc_->MarkThreadDone("T", std::nullopt, false));
  EXPECT_FALSE(IsDone("d1"));
}

TEST_F(ActionsTest, RestoreAndPermanentDelete) {
  Add("x1", archive_, "X");
  Add("x2", spam_, "X");
  Add("x3");
  ASSERT_TRUE(db().Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES ('x1', '2020-01-01 00:00:00')"));
  ASSERT_OK(svc_->RestoreThreadToInbox("X", std::nullopt));
  EXPECT_EQ(FolderOf("x1"), inbox_);
  // Archived as Done and put back: active again, in a tab of the inbox.
  EXPECT_FALSE(IsDone("x1"));
  EXPECT_FALSE(db().QueryRow("SELECT split_inbox_id FROM emails WHERE id = 'x1'").IsNull(0));
  EXPECT_EQ(FolderOf("x2"), spam_) << "spam is not brought back with the thread";
  ASSERT_OK(svc_->RestoreToInbox("x3"));  // already there: nothing queued
  auto ops = Ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].payload, R"({"target_folder_type":"inbox","mark_done":false})");
  EXPECT_EQ(ops[0].source, "Archive");

  ASSERT_OK(svc_->PermanentlyDeleteEmail("x3"));
  EXPECT_TRUE(Hidden("x3"));
  ops = Ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].kind, "delete");
  EXPECT_EQ(ops[1].payload, "{}");
  EXPECT_EQ(ops[1].source, "INBOX");
  Error err = svc_->PermanentlyDeleteEmail("x3");
  EXPECT_TRUE(Is(err, db::kErrNoRows)) << err.Message();
}

// Trash's Restore puts a message back where the user trashed it from; what
// has no such record, or whose folder went, goes to the inbox.
TEST_F(ActionsTest, RestoreFromTrashGoesBackWhereTheMessageWasTrashedFrom) {
  struct Case {
    const char* name;
    int64_t* from;     // where it is trashed from; null: it is in Trash already
    bool drop_folder;  // the folder is gone by the time of the restore
    int64_t* back;
    const char* payload;
  };
  const std::vector<Case> cases = {
      {"archive", &archive_, false, &archive_, R"({"target_folder_type":"archive","mark_done":false})"},
      {"own folder", &custom_, false, &custom_, R"({"target_folder_type":"","mark_done":false,"target_folder":"Projects"})"},
      {"inbox", &inbox_, false, &inbox_, R"({"target_folder_type":"inbox","mark_done":false})"},
      {"trashed elsewhere", nullptr, false, &inbox_, R"({"target_folder_type":"inbox","mark_done":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::string("t-") + c.name;
    Add(id, c.from ? *c.from : trash_);
    if (c.from) { ASSERT_OK(svc_->TrashEmail(id)); }
    ASSERT_EQ(FolderOf(id), trash_);
    ConfirmAllOps();
    ASSERT_OK(svc_->RestoreFromTrash(id));
    EXPECT_EQ(FolderOf(id), *c.back);
    auto ops = Ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, "move");
    EXPECT_EQ(ops[0].source, "Trash");
    EXPECT_EQ(ops[0].payload, c.payload);
    ConfirmAllOps();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM email_trash_origins WHERE email_id = ?", {id}), 0);
  }

  // Trashed from a folder that is deleted before the restore: the inbox.
  const int64_t gone = AddFolder(account_, "Old project", "custom");
  Add("t-gone", gone);
  ASSERT_OK(svc_->TrashEmail("t-gone"));
  ASSERT_TRUE(db().Exec("DELETE FROM folders WHERE id = ?", {gone}));
  ASSERT_OK(svc_->RestoreFromTrash("t-gone"));
  EXPECT_EQ(FolderOf("t-gone"), inbox_);

  // A conversation: its trashed members go back each to its own folder, an
  // archived member stays.
  Add("c1", archive_, "C");
  Add("c2", custom_, "C");
  Add("c3", archive_, "C");
  ASSERT_OK(svc_->TrashEmail("c1"));
  ASSERT_OK(svc_->TrashEmail("c2"));
  ASSERT_OK(svc_->RestoreThreadFromTrash("C", std::nullopt));
  EXPECT_EQ(FolderOf("c1"), archive_);
  EXPECT_EQ(FolderOf("c2"), custom_);
  EXPECT_EQ(FolderOf("c3"), archive_);

  // The record goes with its message.
  Add("t-deleted", archive_);
  ASSERT_OK(svc_->TrashEmail("t-deleted"));
  ASSERT_OK(svc_->PermanentlyDeleteEmail("t-deleted"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_trash_origins"), 1)
      << "kept while the server may still refuse the deletion, which shows the message in Trash again";
  ASSERT_OK(db::DeleteEmail(db(), "t-deleted"));  // as the drainer does once the server deleted it
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_trash_origins"), 0);
}

TEST_F(ActionsTest, EmptyTrashDeletesOnlyTheGroupsTrashForGood) {
  // A second group's account with its own Trash.
  db::NewAccountGroup g;
  g.Name = "Work";
  auto work = db::CreateAccountGroup(db(), g);
  ASSERT_OK(work);
  const int64_t other = AddAccount("work@example.com", work->ID);
  const int64_t other_trash = AddFolder(other, "Trash", "trash");
  Add("t1", trash_);
  Add("t2", trash_);
  Add("kept", archive_);
  db::TestMsg w;
  w.id = "w1";
  w.account = other;
  w.folder = other_trash;
  Insert(w);
  auto n = svc_->EmptyTrash(group_);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(Hidden("t1"));
  EXPECT_TRUE(Hidden("t2"));
  EXPECT_TRUE(Exists("kept"));
  EXPECT_TRUE(Exists("w1")) << "another group's trash stays";
  auto ops = Ops();
  ASSERT_EQ(ops.size(), 2u);
  for (const auto& op : ops) {
    EXPECT_EQ(op.kind, "delete");
    EXPECT_EQ(op.source, "Trash");
  }
  ASSERT_FALSE(dirty_.empty()) << "the cached lists are told";
  EXPECT_EQ(dirty_.back(), std::vector<int64_t>{account_});
  // Nothing left: nothing to do, and no error.
  auto again = svc_->EmptyTrash(group_);
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(ActionsTest, RecategorizationRefusesEmptyIdsAndReportsNoChange) {
  EXPECT_EQ(svc_->RecategorizeEmail("").Message(), "RecategorizeEmail: empty emailID");
  auto empty = svc_->RecategorizeEmailResult("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "RecategorizeEmailResult: empty emailID");
  Add("c1");
  auto first = svc_->RecategorizeEmailResult("c1");
  ASSERT_OK(first);
  auto again = svc_->RecategorizeEmailResult("c1");
  ASSERT_OK(again);
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->Category, first->Category);
  EXPECT_EQ(events_.Take().size(), 2u) << "the refresh is sent even when nothing changed";
}

TEST(ManagedFolders, NamesAreClassifiedWithEitherSeparator) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Kestiva/Done", "archive"},          {"INBOX.Kestiva.Done", "archive"}, {"Work/kestiva/done", "archive"},
      {"TovrinMail/Done", "archive"},       {"kestiva/done-old", "custom"},    {"Kestiva/Snoozed", "snoozed"},
      {"INBOX/Kestiva/Snoozed", "snoozed"}, {"tovrinmail/snoozed", "snoozed"}, {"Kestiva/Blocked", "blocked"},
      {"TovrinMail/Blocked", "custom"},     {"MyKestiva/Done", "custom"},      {"", "custom"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(classifyManagedFolderType(name), type) << name;
}

TEST(ManagedFolders, ValidityIsReadFromTheCursorHead) {
  EXPECT_EQ(*parseValidityFromCursor("1700:42"), 1700);
  EXPECT_EQ(parseValidityFromCursor("").error().Message(), "empty cursor");
  EXPECT_EQ(parseValidityFromCursor("12345").error().Message(), "malformed cursor \"12345\"");
  auto bad = parseValidityFromCursor("x1:2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("parse validity: ", 0), 0u);
}

}  // namespace
}  // namespace kestiva::services::mailbox
