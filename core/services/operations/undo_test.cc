// A change the server refuses for good, in the window: the mailbox actions
// make it here at once, the drainer meets the server's refusal, and the
// message is shown again as the server has it, in its tab; "Retry all"
// makes it here again as its try begins, and once the server takes it both
// agree. The real mailbox actions and tab choice on a SQLite file, with a
// provider that answers as each test scripts.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/base/attempt.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/fixture_test.h"

namespace kestiva::services::operations {
namespace {

using testing::Latch;

// The server's refusal of the request, as the IMAP client records it.
Error Refused(const std::string& what) {
  AttemptOutcome no;
  no.said = AttemptOutcome::Said::kAnswer;
  no.protocol = AttemptOutcome::Protocol::kIMAP;
  no.status = "NO";
  no.reason = "NOPERM";
  no.words = "Permission denied";
  return WithOutcome(Error::New(what + ": imap: NO [NOPERM] Permission denied"), no);
}

class UndoTest : public testing::QueueTest {
 protected:
  void Configure(ServiceOptions& o) override {
    o.MessageChanged = [this](int64_t, const std::string& email_id, bool retab) {
      if (retab) mailbox::retabAfterChange(db(), email_id);
    };
  }
  void SetUp() override {
    QueueTest::SetUp();
    trash_ = AddFolder(a1_, "Trash", "trash");
    mailbox::Options mo;
    mo.db = db_;
    mo.wake_drainer = [this] {
      if (drainer_) drainer_->Wake();
    };
    actions_ = std::make_unique<mailbox::MailboxActions>(std::move(mo));
  }

  // A message of the inbox (or of `folder`) as the window lists it, in
  // the tab the tab choice gives it.
  void AddListed(const std::string& id, int64_t uid, int64_t folder = 0) {
    AddMessage(id, folder ? folder : inbox_, uid);
    // As sync stores it: with its folder's name, which the tab choice reads.
    ASSERT_OK(db().Exec("UPDATE emails SET folder_name = (SELECT remote_name FROM folders WHERE id = folder_id), "
                        "sender_email = 'ann@example.com' WHERE id = ?",
                        {id}));
    mailbox::retabAfterChange(db(), id);
  }
  // Everything of the message the window shows.
  std::string Shown(const std::string& id) {
    return "folder=" + Col(id, "folder_id") + " tab=" + Col(id, "split_inbox_id") + " read=" + Col(id, "is_read") +
           " important=" + Col(id, "is_important") + " deleted=" + Col(id, "is_deleted") +
           " done=" + std::to_string(Count("SELECT COUNT(*) FROM email_marks_done WHERE email_id = ?", {id}));
  }
  std::string OpOf(const std::string& email_id) {
    db::Row r = db().QueryRow("SELECT id FROM operations WHERE email_id = ? ORDER BY created_at DESC, rowid DESC",
                              {email_id});
    return r.ok() ? r.Text(0) : "";
  }

  int64_t trash_ = 0;
  std::unique_ptr<mailbox::MailboxActions> actions_;
};

TEST_F(UndoTest, ARefusedChangeIsUndoneInFullAndRetryAllMakesItAgainAsItGoes) {
  struct Case {
    const char* name;
    int64_t uid;
    bool in_trash;
    std::function<Error(mailbox::MailboxActions&, const std::string&)> act;
    std::string before = "", after = "", op = "";
  };
  Case cases[] = {
      {"archived", 11, false, [](auto& m, const std::string& id) { return m.ArchiveEmail(id); }},
      {"flagged", 12, false, [](auto& m, const std::string& id) { return m.MarkEmailImportant(id, true); }},
      {"read", 13, false, [](auto& m, const std::string& id) { return m.MarkEmailRead(id); }},
      {"deleted", 14, true, [](auto& m, const std::string& id) { return m.PermanentlyDeleteEmail(id); }},
  };
  script_->move = [](auto&, auto&, auto&) -> Result<std::string> { return Fail(Refused("move message")); };
  script_->mark_flagged = [](auto&, auto&, bool) { return Refused("store flags"); };
  script_->mark_read = [](auto&, auto&, bool) { return Refused("store flags"); };
  script_->del = [](auto&, auto&) { return Refused("store flags"); };
  for (Case& c : cases) {
    AddListed(c.name, c.uid, c.in_trash ? trash_ : 0);
    c.before = Shown(c.name);
    if (!c.in_trash) {
      ASSERT_NE(Col(c.name, "split_inbox_id"), "<null>") << c.name << " is listed in a tab";
    }
    ASSERT_OK(c.act(*actions_, c.name));
    c.after = Shown(c.name);
    ASSERT_NE(c.after, c.before) << c.name;
    c.op = OpOf(c.name);
  }
  // One try of each at a time, all at once, so each can be seen mid-try.
  DrainerOptions four;
  four.workers = 4;
  StartDrainer(four);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return State(c.op) == "failed" && Field(c.op, "undone") != "0"; }))
        << State(c.op) << " " << Field(c.op, "last_error");
    EXPECT_EQ(Attempts(c.op), 1) << "refused for good at its one try";
    EXPECT_EQ(Shown(c.name), c.before) << "as the server has it, in its tab";
  }

  // Retry all: each change shows again as its try begins, and is on its
  // way to the server again.
  auto gate = GateTheFactory();
  auto retried = svc_->RetryFailedOperations();
  ASSERT_OK(retried);
  EXPECT_EQ(*retried, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return Shown(c.name) == c.after; })) << Shown(c.name) << " " << State(c.op);
    EXPECT_EQ(State(c.op), "inflight");
    EXPECT_EQ(Field(c.op, "undone"), "0");
  }
  // This time the server takes them: the window keeps what it shows, and
  // the deleted message goes for good.
  script_->move = [](auto&, auto&, auto&) -> Result<std::string> { return std::string(); };
  script_->mark_flagged = [](auto&, auto&, bool) { return Error(); };
  script_->mark_read = [](auto&, auto&, bool) { return Error(); };
  script_->del = [](auto&, auto&) { return Error(); };
  gate->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return State(c.op) == "confirmed"; })) << State(c.op) << " " << Field(c.op, "last_error");
    if (c.in_trash) {
      EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = ?", {std::string(c.name)}), 0);
    } else {
      EXPECT_EQ(Shown(c.name), c.after);
    }
  }
}

// Dismissed, a refused change stays undone: the window keeps the message
// as the server has it, also after the next start.
TEST_F(UndoTest, ADismissedRefusalLeavesTheMessageAsTheServerHasIt) {
  const std::pair<const char*, std::function<Error(mailbox::MailboxActions&, const std::string&)>> acts[] = {
      {"archived", [](auto& m, const std::string& id) { return m.ArchiveEmail(id); }},
      {"flagged", [](auto& m, const std::string& id) { return m.MarkEmailImportant(id, true); }},
      {"read", [](auto& m, const std::string& id) { return m.MarkEmailRead(id); }},
  };
  script_->move = [](auto&, auto&, auto&) -> Result<std::string> { return Fail(Refused("move message")); };
  script_->mark_flagged = [](auto&, auto&, bool) { return Refused("store flags"); };
  script_->mark_read = [](auto&, auto&, bool) { return Refused("store flags"); };
  std::map<std::string, std::string> before, op;
  int64_t uid = 41;
  for (const auto& [name, act] : acts) {
    AddListed(name, uid++);
    before[name] = Shown(name);
    ASSERT_OK(act(*actions_, name));
    op[name] = OpOf(name);
  }
  StartDrainer();
  for (const auto& [name, act] : acts) {
    ASSERT_TRUE(WaitUntil([&] { return State(op[name]) == "failed" && Field(op[name], "undone") != "0"; })) << name;
  }
  auto dismissed = svc_->DismissAllFailedOperations();
  ASSERT_OK(dismissed);
  EXPECT_EQ(*dismissed, 3);
  for (const auto& [name, act] : acts) EXPECT_EQ(Shown(name), before[name]) << name << ", dismissed";
  drainer_->Stop();
  drainer_.reset();
  StartDrainer();
  for (const auto& [name, act] : acts) EXPECT_EQ(Shown(name), before[name]) << name << ", after a start";
}

// A change made after the one refused owns what it changed: the window is
// not taken back past it.
TEST_F(UndoTest, ALaterChangeOfTheMessageStandsWhenAnEarlierOneIsRefused) {
  auto hold = std::make_shared<Latch>();
  script_->move = [hold](auto&, auto&, const std::string& to) -> Result<std::string> {
    if (to != "Archive") return std::string();
    hold->Wait();
    return Fail(Refused("move message"));
  };
  StartDrainer();
  AddListed("m", 21);
  ASSERT_OK(actions_->ArchiveEmail("m"));
  const std::string archive = OpOf("m");
  ASSERT_TRUE(hold->WaitForWaiter());
  // The user trashes it while the archive is on its way.
  ASSERT_OK(actions_->TrashEmail("m"));
  const std::string trash = OpOf("m");
  ASSERT_NE(trash, archive);
  hold->Open();
  ASSERT_TRUE(WaitUntil([&] { return State(archive) == "failed" && State(trash) == "confirmed"; }))
      << State(archive) << " " << State(trash);
  EXPECT_EQ(Field(archive, "undone"), "0");
  EXPECT_EQ(Col("m", "folder_id"), std::to_string(trash_)) << "where the later change, which the server took, put it";
}

// Changes that failed for good under an older build were left made in the
// window; the start after the update (which marks them owed) undoes them
// once, as a failure now is undone, and leaves alone one whose state a
// later change owns.
TEST_F(UndoTest, AStartUndoesOnceWhatAnOlderBuildLeftMadeOfAFailedChange) {
  struct Case {
    const char* name;
    int64_t uid;
    std::function<Error(mailbox::MailboxActions&, const std::string&)> act;
    std::string before = "", after = "", op = "";
  };
  Case cases[] = {
      {"archived", 31, [](auto& m, const std::string& id) { return m.ArchiveEmail(id); }},
      {"flagged", 32, [](auto& m, const std::string& id) { return m.MarkEmailImportant(id, true); }},
      {"read", 33, [](auto& m, const std::string& id) { return m.MarkEmailRead(id); }},
  };
  for (Case& c : cases) {
    AddListed(c.name, c.uid);
    c.before = Shown(c.name);
    ASSERT_OK(c.act(*actions_, c.name));
    c.after = Shown(c.name);
    c.op = OpOf(c.name);
    // As an older build failed it: the change left made here.
    ASSERT_OK(db().Exec("UPDATE operations SET state = 'failed', attempts = 6, undone = ? WHERE id = ?",
                        {db::kUndoOwed, c.op}));
  }
  // Read again since on another device: the later change, confirmed, owns
  // the read state.
  AddListed("reread", 34);
  ASSERT_OK(actions_->MarkEmailRead("reread"));
  const std::string old_read = OpOf("reread");
  ASSERT_OK(db().Exec("UPDATE operations SET state = 'failed', attempts = 6, undone = ? WHERE id = ?",
                      {db::kUndoOwed, old_read}));
  ASSERT_OK(actions_->MarkEmailUnread("reread"));
  ASSERT_OK(actions_->MarkEmailRead("reread"));
  const std::string later_read = OpOf("reread");
  ASSERT_NE(later_read, old_read);
  ASSERT_OK(db().Exec("UPDATE operations SET state = 'confirmed' WHERE email_id = 'reread' AND id <> ?", {old_read}));

  StartDrainer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(c.name), c.before) << "as the server has it, in its tab";
    EXPECT_NE(Field(c.op, "undone"), "0");
    EXPECT_EQ(State(c.op), "failed") << "still listed for the user to retry or dismiss";
  }
  EXPECT_EQ(Col("reread", "is_read"), "1") << "the later change's state stands";
  EXPECT_EQ(Field(old_read, "undone"), "0");

  // Once: a second start finds nothing owed, and a retry makes the
  // changes here again as it did before the update.
  drainer_->Stop();
  drainer_.reset();
  auto gate = GateTheFactory();
  StartDrainer();
  for (const Case& c : cases) EXPECT_EQ(Shown(c.name), c.before) << c.name;
  auto retried = svc_->RetryFailedOperations();
  ASSERT_OK(retried);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return Shown(c.name) == c.after; })) << Shown(c.name) << " " << State(c.op);
  }
  gate->Open();
}

}  // namespace
}  // namespace kestiva::services::operations
