// Snooze, set aside and scheduled sends on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/messages/cloud_copies.h"
#include "core/db/triage/triage.h"
#include "core/services/mailbox/fixture_test.h"

namespace kestiva::services::mailbox {
namespace {

using namespace std::chrono_literals;

class SnoozeTest : public MailboxTest {
 protected:
  void Tune(Options& o) override {
    // The store stamps created_at with the real clock; the fake one starts
    // there so that the two agree.
    clock_ = std::make_unique<FakeClock>(std::chrono::time_point_cast<std::chrono::seconds>(RealClock().Now()));
    o.clock = clock_.get();
    o.send_draft = [this](const ScheduledDraft& d) {
      if (slow_send_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> l(sends_mu_);
      sends_.push_back(d.ID + " " + d.MessageID);
      return next_outcome_;
    };
  }
  std::string At(Duration from_now) {
    return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(clock_->Now() + from_now));
  }
  Error SnoozeFor(const std::string& id, Duration d, const std::string& condition = "") {
    SnoozeRequest r{id, At(d), condition};
    return svc_->Snooze(&r);
  }
  void AddReply(const std::string& id, const std::string& thread, const std::string& sender, Duration at) {
    db::TestMsg m;
    m.id = id;
    m.thread_id = thread;
    m.sender = sender;
    m.provider_message_id = "1:" + std::to_string(++next_uid_);
    m.timestamp = At(at);
    Insert(m);
  }
  std::unique_ptr<FakeClock> clock_;
  std::mutex sends_mu_;
  std::vector<std::string> sends_;
  DraftSendOutcome next_outcome_{true, false, ""};
  bool slow_send_ = false;
};

TEST_F(SnoozeTest, RequestsAreCheckedBeforeAnythingIsWritten) {
  Add("m1");
  Add("t1", trash_);
  struct Case {
    std::string id, until;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", At(1h), "snooze: emailId required"},
      {"m1", "tomorrow", "snooze: bad snoozeUntil \"tomorrow\": "},
      {"m1", At(-3min), "snooze: snoozeUntil is in the past"},
      // Another device moved or deleted it a moment before.
      {"nope", At(1h), "the message is no longer here: it was moved or deleted meanwhile"},
      {"t1", At(1h), "snooze: cannot snooze emails in trash"},
  };
  for (const auto& c : cases) {
    SnoozeRequest r{c.id, c.until, ""};
    Error err = svc_->Snooze(&r);
    EXPECT_EQ(err.Message().substr(0, std::string(c.error).size()), c.error) << c.until;
  }
  EXPECT_EQ(svc_->Snooze(nullptr).Message(), "snooze: nil request");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze"), 0);
  // Up to two minutes late is still accepted.
  ASSERT_OK(SnoozeFor("m1", -90s));
}

// The window shows a copy that the mirror of the hub's mail replaced a
// moment before by another copy of the message: a snooze, an archive or a
// set-aside of it acts on the copy that stands for the message now. With
// no copy left the words say the message is no longer here.
TEST_F(SnoozeTest, AnActionOnACopyReplacedAMomentBeforeActsOnTheCopyThatStandsForIt) {
  auto replace = [&](const std::string& shown, const std::string& heir) {
    Add(shown);
    if (!heir.empty()) {
      db::TestMsg m;
      m.id = heir;
      m.folder = custom_;
      m.uid = ++next_uid_;
      m.message_id = "<" + shown + "@example.com>";
      Insert(m);
    }
    ASSERT_OK(db().WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      auto gone = db::RemoveMirroredCopyTx(tx, shown, heir, clock_->Now());
      return gone ? Error() : gone.error();
    }));
    ASSERT_FALSE(Exists(shown));
  };
  replace("snoozed-there", "snoozed-heir");
  ASSERT_OK(SnoozeFor("snoozed-there", 1h));
  EXPECT_EQ(FolderOf("snoozed-heir"), snoozed_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze WHERE email_id = 'snoozed-heir' AND fired_at IS NULL"), 1);
  EXPECT_EQ(events_.Take().back(), R"(emails:new {"emailId":"snoozed-heir","reason":"snooze"})");

  replace("archived-there", "archived-heir");
  ASSERT_OK(svc_->ArchiveEmail("archived-there"));
  EXPECT_EQ(FolderOf("archived-heir"), archive_);

  replace("pinned-there", "pinned-heir");
  SetAsideRequest pin{"pinned-there", true};
  ASSERT_OK(svc_->SetAside(&pin));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_set_aside WHERE email_id = 'pinned-heir'"), 1);

  replace("gone", "");
  EXPECT_EQ(SnoozeFor("gone", 1h).Message().rfind("the message is no longer here: ", 0), 0u);
  EXPECT_EQ(svc_->ArchiveEmail("gone").Message().rfind("the message is no longer here: ", 0), 0u);
}

TEST_F(SnoozeTest, SnoozedThreadWakesUnreadInTheInbox) {
  Add("m1", 0, "T");
  Add("m2", 0, "T");
  Add("m3", archive_, "T");
  ASSERT_TRUE(db().Exec("UPDATE emails SET is_read = 1"));
  SnoozeRequest r{"m1", FormatRFC3339(clock_->Now() + 1h, true), "IF_NO_REPLY"};
  ASSERT_OK(svc_->Snooze(&r));
  auto row = db::GetEmailSnoozeRow(db(), "m1");
  ASSERT_OK(row);
  EXPECT_EQ(row->row.Condition, "always") << "only the exact text keeps the reply condition";
  EXPECT_EQ(row->row.SnoozeUntil, At(1h)) << "stored in UTC with whole seconds";
  EXPECT_EQ(FolderOf("m1"), snoozed_);
  EXPECT_EQ(FolderOf("m2"), snoozed_);
  EXPECT_EQ(FolderOf("m3"), archive_) << "archived copies stay where they are";
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{R"(emails:new {"refresh":true})",
                                                      R"(emails:new {"emailId":"m1","reason":"snooze"})"}));
  // Every message the snooze reached is snoozed on the other devices too;
  // the archived copy it left alone is not.
  std::vector<std::string> snoozes;
  for (const auto& s : synced_) {
    if (s.starts_with("email_snooze ")) snoozes.push_back(s.substr(0, s.find(' ', 13)));
  }
  EXPECT_EQ(snoozes, (std::vector<std::string>{"email_snooze m1", "email_snooze m2"}));

  EXPECT_EQ(*svc_->ProcessDueSnoozes(Context()), 0);
  clock_->Advance(2h);
  // The moves to Snoozed are still on their way to the server: not yet.
  EXPECT_EQ(*svc_->ProcessDueSnoozes(Context()), 0);
  ConfirmAllOps();
  EXPECT_EQ(*svc_->ProcessDueSnoozes(Context()), 2);
  for (const char* id : {"m1", "m2"}) {
    EXPECT_EQ(FolderOf(id), inbox_) << id;
    EXPECT_EQ(Col(id, "is_read"), "0") << id;
  }
  EXPECT_EQ(*svc_->ProcessDueSnoozes(Context()), 0) << "a fired row is not due again";
  int seen_false = 0;
  for (const auto& op : Ops()) seen_false += op.payload == R"({"flag":"seen","value":false})";
  EXPECT_EQ(seen_false, 2);
}

// A conversation snoozed from the archive (there in Archive view, or archived
// by another device a moment before while this window still showed it in
// the inbox) goes to Snoozed whole and comes back whole; one snoozed from
// the inbox leaves the messages filed in the archive before (above).
TEST_F(SnoozeTest, AConversationSnoozedFromTheArchiveGoesAndWakesWhole) {
  Add("a1", archive_, "T");
  Add("a2", archive_, "T");
  Add("a3", 0, "T");
  Add("other", archive_, "U");
  ASSERT_OK(SnoozeFor("a1", 1h));
  for (const char* id : {"a1", "a2", "a3"}) {
    EXPECT_EQ(FolderOf(id), snoozed_) << id;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze WHERE email_id = ? AND fired_at IS NULL", {id}), 1) << id;
  }
  EXPECT_EQ(FolderOf("other"), archive_);
  std::vector<std::string> snoozes;
  for (const auto& r : synced_) {
    if (r.starts_with("email_snooze ")) snoozes.push_back(r.substr(13, r.find(' ', 13) - 13));
  }
  std::sort(snoozes.begin(), snoozes.end());
  EXPECT_EQ(snoozes, (std::vector<std::string>{"a1", "a2", "a3"})) << "every device snoozes the same messages";
  ConfirmAllOps();
  clock_->Advance(2h);
  EXPECT_EQ(*svc_->ProcessDueSnoozes(Context()), 3);
  for (const char* id : {"a1", "a2", "a3"}) EXPECT_EQ(FolderOf(id), inbox_) << id;
}

// "if_no_reply": a later message from someone else ends the snooze quietly;
// one from the user's own address does not count as a reply.
TEST_F(SnoozeTest, IfNoReplyWakesOnlyWithoutAnOutsidersReply) {
  Add("q1", 0, "Q");
  Add("p1", 0, "P");
  ASSERT_TRUE(db().Exec("UPDATE emails SET is_read = 1"));
  ASSERT_OK(SnoozeFor("q1", 1h, "if_no_reply"));
  ASSERT_OK(SnoozeFor("p1", 1h, "if_no_reply"));
  ConfirmAllOps();
  AddReply("q-reply", "Q", "someone@else.org", 10min);
  AddReply("p-own", "P", "Me@Example.com", 10min);
  clock_->Advance(2h);
  events_.Take();
  EXPECT_EQ(*svc_->ProcessDueSnoozes(Context()), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze WHERE email_id = 'q1'"), 0);
  EXPECT_EQ(FolderOf("q1"), inbox_);
  EXPECT_EQ(Col("q1", "is_read"), "1") << "a replied snooze is not marked unread";
  EXPECT_EQ(Col("p1", "is_read"), "0");
  EXPECT_EQ(events_.Take().back(), R"(emails:new {"count":1,"reason":"snooze_woke"})");
}

TEST_F(SnoozeTest, UnsnoozeRestoresOnlyTheNamedMessage) {
  Add("m1", 0, "T");
  Add("m2", 0, "T");
  ASSERT_OK(SnoozeFor("m1", 1h));
  ASSERT_OK(svc_->Unsnooze("m1"));
  EXPECT_EQ(FolderOf("m1"), inbox_);
  EXPECT_EQ(FolderOf("m2"), snoozed_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze"), 1);
  EXPECT_EQ(svc_->Unsnooze("").Message(), "unsnooze: emailId required");
  EXPECT_EQ(synced_.back(), "email_snooze m1  deleted");
}

TEST_F(SnoozeTest, SetAsidePinsAndUnpins) {
  Add("m1");
  Add("s1", spam_);
  SetAsideRequest pin{"m1", true};
  ASSERT_OK(svc_->SetAside(&pin));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_set_aside WHERE email_id = 'm1'"), 1);
  SetAsideRequest spam{"s1", true};
  EXPECT_EQ(svc_->SetAside(&spam).Message(), "set_aside: cannot pin emails in spam");
  SetAsideRequest missing{"nope", true};
  EXPECT_EQ(svc_->SetAside(&missing).Message(), "set_aside: email not found: nope");
  events_.Take();
  SetAsideRequest unpin_missing{"nope", false};
  ASSERT_OK(svc_->SetAside(&unpin_missing));
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{R"(set_aside:changed {"emailId":"nope","on":false})",
                                                      R"(emails:new {"emailId":"nope","reason":"set_aside"})"}));
  EXPECT_EQ(synced_.size(), 1u) << "a message that does not exist has no key to sync";
  EXPECT_TRUE(svc_->ListSetAside(std::nullopt)->empty());
  EXPECT_EQ(svc_->ListSetAside(group_)->size(), 1u);
}

class ScheduledSendTest : public SnoozeTest {
 protected:
  void AddDraft(const std::string& id, const std::string& send_at) {
    ASSERT_TRUE(
        db().Exec("INSERT INTO drafts (id, account_id, subject, body, to_addrs, send_at) VALUES "
                  "(?, ?, 'Hi', 'Body', '[\"x@y.org\"]', ?)",
                  {id, account_, send_at}));
  }
  std::string SendAt(const std::string& id) {
    db::Row r = db().QueryRow("SELECT COALESCE(send_at, '') FROM drafts WHERE id = ?", {id});
    return r.ok() ? r.Text(0) : "<gone>";
  }
};

TEST_F(ScheduledSendTest, DueDraftsAreSentOnceAndFailuresKeepTheirSchedule) {
  AddDraft("d-sent", At(-1min));
  AddDraft("d-later", At(1h));
  ASSERT_EQ(*svc_->ProcessDueScheduledSends(Context()), 1);
  EXPECT_EQ(SendAt("d-sent"), "<gone>");
  EXPECT_EQ(SendAt("d-later"), At(1h));
  ASSERT_EQ(sends_.size(), 1u);
  EXPECT_NE(sends_[0].find("@example.com>"), std::string::npos) << "the draft got a stable Message-ID";

  // Send now of a draft whose schedule was cleared (undo) does nothing.
  ASSERT_TRUE(db().Exec("UPDATE drafts SET send_at = NULL WHERE id = 'd-later'"));
  EXPECT_FALSE(*svc_->SendScheduledNow("d-later"));

  // A send that did not go through leaves the draft scheduled, same id.
  AddDraft("d-retry", At(-1min));
  next_outcome_ = {false, false, "network"};
  EXPECT_EQ(*svc_->ProcessDueScheduledSends(Context()), 0);
  EXPECT_EQ(SendAt("d-retry"), At(-1min));
  auto now_err = svc_->SendScheduledNow("d-retry");
  ASSERT_FALSE(now_err);
  EXPECT_EQ(now_err.error().Message(), "send scheduled d-retry: send did not complete — ticker will retry");
  next_outcome_ = {true, false, ""};
  EXPECT_TRUE(*svc_->SendScheduledNow("d-retry"));
  ASSERT_EQ(sends_.size(), 4u);
  EXPECT_EQ(sends_[1], sends_[3]) << "every try carries the same Message-ID";
}

// A draft that cannot make a valid send is kept for the user to fix, with
// its schedule cleared, instead of being deleted.
TEST_F(ScheduledSendTest, InvalidDraftIsKeptUnscheduled) {
  AddDraft("d-bad", At(-1min));
  next_outcome_ = {false, true, "no recipient"};
  EXPECT_EQ(*svc_->ProcessDueScheduledSends(Context()), 0);
  EXPECT_EQ(SendAt("d-bad"), "");
  AddDraft("d-bad2", At(-1min));
  auto r = svc_->SendScheduledNow("d-bad2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "send scheduled d-bad2: draft can't produce a valid send (no recipient)");
  EXPECT_EQ(SendAt("d-bad2"), "");
}

// The timed pass and "send now" reaching the same due draft together: the
// one that claims it sends it, the other finds nothing to do.
TEST_F(ScheduledSendTest, TimedPassAndSendNowNeverBothSend) {
  slow_send_ = true;
  for (int i = 0; i < 5; ++i) AddDraft("race-" + std::to_string(i), At(-1min));
  int64_t by_pass = 0;
  std::thread pass([&] { by_pass = *svc_->ProcessDueScheduledSends(Context()); });
  int by_now = 0;
  for (int i = 4; i >= 0; --i) {
    auto r = svc_->SendScheduledNow("race-" + std::to_string(i));
    ASSERT_OK(r);
    by_now += *r;
  }
  pass.join();
  EXPECT_EQ(by_pass + by_now, 5);
  EXPECT_EQ(sends_.size(), 5u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM drafts"), 0);
}

}  // namespace
}  // namespace kestiva::services::mailbox
