// Mail of an account this computer had only from the sync server, kept
// after another device removed the account there: it stays listed, and
// every action on it is refused in words, with nothing changed here or
// queued for the server, until the user signs in to the account here; from
// then on it takes every action, whose changes wait for the matching with
// the mail server's copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/crossdevice/groups.h"
#include "core/services/mailbox/action_service.h"
#include "core/services/mailbox/fixture_test.h"

namespace kestiva::services::mailbox {
namespace {

using namespace std::chrono_literals;

constexpr char kGone[] = "gone@example.com";

using Act = std::function<Error(MailboxActions&)>;
struct Case {
  const char* name;
  Act act;
};

class RemovedElsewhereTest : public MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    gone_ = AddAccount(kGone);
    gone_inbox_ = AddFolder(gone_, "INBOX", "inbox");
    AddFolder(gone_, "Archive", "archive");
    AddFolder(gone_, "Junk", "spam");
    AddFolder(gone_, "Kestiva/Snoozed", "snoozed");
    gone_trash_ = AddFolder(gone_, "Trash", "trash");
    // As the device came to hold it: made from the sync server's record,
    // then the record's deletion when another device removed it there.
    ASSERT_OK(db().Exec("UPDATE accounts SET auth_method = ?, cloud_mode = 1 WHERE id = ?",
                        {std::string(db::kHubMadeAuthMethod), gone_}));
    auto removed = db::DeprovisionCloudAccount(db(), kGone);
    ASSERT_OK(removed);
    ASSERT_FALSE(removed->KeptActive);

    AddTo(gone_, "g1", gone_inbox_, "t-gone");
    AddTo(gone_, "g2", gone_inbox_, "t-gone");
    AddTo(gone_, "g-trash", gone_trash_, "t-gone-trash");
    Add("own", inbox_, "t-own");
    // One conversation that reached both accounts.
    Add("x-own", inbox_, "t-both");
    AddTo(gone_, "x-gone", gone_inbox_, "t-both");
    registerActionHandlers([this](const std::string& kind, ActionHandler h) { handlers_[kind] = std::move(h); },
                           *svc_);
  }

  void AddTo(int64_t account, const std::string& id, int64_t folder, const std::string& thread) {
    db::TestMsg m;
    m.id = id;
    m.account = account;
    m.folder = folder;
    m.uid = ++next_uid_;
    m.provider_message_id = "1:" + std::to_string(m.uid);
    m.message_id = "<" + id + "@example.com>";
    m.thread_id = thread;
    Insert(m);
  }

  // Everything an action could change: each row's place and marks, and the
  // rows of the tables the actions write.
  std::string State() {
    std::string out;
    auto rows = db().Query(
        "SELECT id, folder_id, is_read, is_important, COALESCE(split_inbox_id, ''), is_deleted FROM emails "
        "ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      for (int i = 0; i < 6; ++i) out += rows->Text(i) + (i < 5 ? "," : "\n");
    }
    for (const char* table : {"operations", "email_marks_done", "email_snooze", "email_set_aside",
                              "email_manual_split_inbox", "thread_mutes"}) {
      out += std::string(table) + "=" + std::to_string(Count(std::string("SELECT COUNT(*) FROM ") + table)) + "\n";
    }
    return out;
  }

  Error Queued(const std::string& kind, std::vector<std::string> ids, Json params = Json::object()) {
    QueuedAction a;
    a.ID = "a1";
    a.Kind = kind;
    a.EmailIDs = std::move(ids);
    a.Params = std::move(params);
    return handlers_.at(kind)(a);
  }

  std::string SnoozeUntil() {
    return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(RealClock().Now() + 24h));
  }

  // Every family of action, on one message, a selection, a conversation, a
  // queued action and the whole Trash, on the account's mail (and, for a
  // selection or a conversation, on mail of both accounts).
  std::vector<Case> Cases() {
    const std::optional<int64_t> group = group_;
    const std::string until = SnoozeUntil();
    return {
      {"read", [](MailboxActions& s) { return s.MarkEmailRead("g1"); }},
      {"unread", [](MailboxActions& s) { return s.MarkEmailUnread("g1"); }},
      {"important", [](MailboxActions& s) { return s.MarkEmailImportant("g1", true); }},
      {"archive", [](MailboxActions& s) { return s.ArchiveEmail("g1"); }},
      {"done", [](MailboxActions& s) { return s.MarkEmailDone("g1"); }},
      {"trash", [](MailboxActions& s) { return s.TrashEmail("g1"); }},
      {"spam", [](MailboxActions& s) { return s.MarkSpamEmail("g1"); }},
      {"not spam", [](MailboxActions& s) { return s.MarkNotSpamEmail("g1"); }},
      {"bulk archive of both accounts' mail", [](MailboxActions& s) { return s.BulkArchiveEmails({"own", "g1"}); }},
      {"bulk trash", [](MailboxActions& s) { return s.BulkTrashEmails({"g1", "g2"}); }},
      {"archive conversation", [group](MailboxActions& s) { return s.ArchiveThread("t-gone", group); }},
      {"archive conversation, no group", [](MailboxActions& s) { return s.ArchiveThread("t-gone", std::nullopt); }},
      {"archive conversation of both accounts", [group](MailboxActions& s) { return s.ArchiveThread("t-both", group); }},
      {"trash conversation", [group](MailboxActions& s) { return s.TrashThread("t-gone", group); }},
      {"read conversation", [group](MailboxActions& s) { return s.MarkThreadRead("t-gone", group, true); }},
      {"read conversation of both accounts",
       [group](MailboxActions& s) { return s.MarkThreadRead("t-both", group, true); }},
      {"important conversation", [group](MailboxActions& s) { return s.MarkThreadImportant("t-gone", group, true); }},
      {"done conversation", [group](MailboxActions& s) { return s.MarkThreadDone("t-gone", group, true); }},
      {"restore to inbox", [](MailboxActions& s) { return s.RestoreToInbox("g-trash"); }},
      {"restore from trash", [](MailboxActions& s) { return s.RestoreFromTrash("g-trash"); }},
      {"restore conversation",
       [group](MailboxActions& s) { return s.RestoreThreadFromTrash("t-gone-trash", group); }},
      {"restore conversation to inbox",
       [group](MailboxActions& s) { return s.RestoreThreadToInbox("t-gone-trash", group); }},
      {"delete forever", [](MailboxActions& s) { return s.PermanentlyDeleteEmail("g-trash"); }},
      {"empty trash",
       [group](MailboxActions& s) {
         auto r = s.EmptyTrash(group);
         return r ? Error() : r.error();
       }},
      {"snooze",
       [until](MailboxActions& s) {
         SnoozeRequest r{"g1", until, ""};
         return s.Snooze(&r);
       }},
      {"snooze a conversation of both accounts",
       [until](MailboxActions& s) {
         SnoozeRequest r{"x-own", until, ""};
         return s.Snooze(&r);
       }},
      {"unsnooze", [](MailboxActions& s) { return s.Unsnooze("g1"); }},
      {"set aside",
       [](MailboxActions& s) {
         SetAsideRequest r{"g1", true};
         return s.SetAside(&r);
       }},
      {"take out of set aside",
       [](MailboxActions& s) {
         SetAsideRequest r{"g1", false};
         return s.SetAside(&r);
       }},
      {"mute", [](MailboxActions& s) { return s.MuteThread("g1", true); }},
      {"mute a conversation of both accounts", [](MailboxActions& s) { return s.MuteThread("x-own", true); }},
      {"move to a tab",
       [](MailboxActions& s) {
         MoveEmailRequest r;
         r.EmailID = "g1";
         r.SplitInboxID = "feed";
         return s.MoveEmailToSplitInbox(&r);
       }},
      {"clear a tab choice", [](MailboxActions& s) { return s.ClearManualMove("g1"); }},
      {"queued archive of both accounts' mail", [this](MailboxActions&) { return Queued("archive", {"own", "g1"}); }},
      {"queued read", [this](MailboxActions&) { return Queued("mark_read", {"own", "g1"}); }},
      {"queued snooze",
       [this, until](MailboxActions&) { return Queued("snooze", {"g1"}, Json{{"snooze_until", until}}); }},
      {"queued conversation archive",
       [this](MailboxActions&) { return Queued("archive_thread", {"x-own"}, Json{{"thread_id", "t-both"}}); }},
  };
  }

  int64_t gone_ = 0, gone_inbox_ = 0, gone_trash_ = 0;
  std::map<std::string, ActionHandler> handlers_;
};

// Every family of action, on one message, a selection, a conversation, a
// queued action and the whole Trash; a selection or a conversation that
// holds mail of both accounts is refused as a whole.
TEST_F(RemovedElsewhereTest, EveryActionOnItsMailIsRefusedAndChangesNothing) {
  const std::vector<Case> cases = Cases();
  const std::string before = State();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.act(*svc_);
    ASSERT_TRUE(err) << "the action answered success";
    EXPECT_TRUE(Is(err, errRemovedElsewhere)) << err.Message();
    EXPECT_NE(err.Message().find(kGone), std::string::npos) << err.Message();
    EXPECT_EQ(State(), before);
    EXPECT_EQ(events_.Take(), std::vector<std::string>{});
    EXPECT_EQ(synced_, std::vector<std::string>{});
  }
  EXPECT_EQ(dismissed_, std::vector<std::string>{});
  EXPECT_TRUE(dirty_.empty());

  // The active account's own mail still moves as before.
  ASSERT_OK(svc_->ArchiveThread("t-own", group_));
  EXPECT_EQ(FolderName("own"), "Archive");
  EXPECT_EQ(Ops().size(), 1u);
}

// Signed in here, the account's mail takes the same actions again, carried
// to its mail server.
TEST_F(RemovedElsewhereTest, SignedInHereTheSameActionsWork) {
  ASSERT_OK(db::AdoptOwnSignIn(db(), gone_, "password"));
  ASSERT_OK(svc_->ArchiveThread("t-both", group_));
  ASSERT_OK(svc_->MarkEmailRead("g1"));
  ASSERT_OK(svc_->EmptyTrash(group_));
  EXPECT_EQ(FolderName("x-gone"), "Archive");
  EXPECT_EQ(FolderName("x-own"), "Archive");
  EXPECT_EQ(Col("g1", "is_read"), "1");
  EXPECT_TRUE(Hidden("g-trash"));
  std::vector<std::string> queued;
  for (const auto& op : Ops()) queued.push_back(op.email_id + " " + op.kind);
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"g-trash delete", "g1 set_flag", "x-gone move", "x-own move"}));
}

// Just after the user signs in to such an account here, and until the
// account's own sync has matched the mail the sync server gave it with the
// mail server's copies, that mail takes its actions as any mail does: they
// change it here, and each change for the server is queued, without an
// address there, for the matching to give it one. None is refused, and
// none is left out of the queue (the matching would then undo it).
TEST_F(RemovedElsewhereTest, JustAfterTheSignInHereItsMailTakesEveryActionWhoseChangesWaitForTheMatching) {
  ASSERT_OK(db().Exec("UPDATE accounts SET auth_method = 'password', is_active = 1 WHERE id = ?", {gone_}));
  ASSERT_OK(db().Exec("UPDATE emails SET provider_message_id = '', uid = -uid WHERE account_id = ?", {gone_}));
  ASSERT_OK(svc_->MarkEmailRead("g1"));
  SnoozeRequest snooze{"g2", SnoozeUntil(), ""};
  ASSERT_OK(svc_->Snooze(&snooze));
  ASSERT_OK(svc_->ArchiveThread("t-both", group_));
  ASSERT_OK(svc_->PermanentlyDeleteEmail("g-trash"));
  EXPECT_EQ(Col("g1", "is_read"), "1");
  EXPECT_EQ(FolderName("g2"), "Kestiva/Snoozed");
  EXPECT_EQ(FolderName("x-gone"), "Archive");
  EXPECT_TRUE(Hidden("g-trash"));
  std::vector<std::string> queued;
  for (const auto& op : Ops()) queued.push_back(op.email_id + " " + op.kind + " " + op.source + " " + op.provider_id);
  std::sort(queued.begin(), queued.end());
  // The snooze takes the conversation, g1 with it.
  EXPECT_EQ(queued, (std::vector<std::string>{"g-trash delete Trash ", "g1 move INBOX ", "g1 set_flag  ", "g2 move INBOX ",
                                              "x-gone move INBOX ", "x-own move INBOX 1:" + Col("x-own", "uid")}));
}

}  // namespace
}  // namespace kestiva::services::mailbox
