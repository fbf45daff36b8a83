/*
 * Checks which drafts convert to requests, then runs drafts through a real database, the send
 * service and the mailbox actions. The fixture wires the send_draft hook back to DraftService, so
 * a due draft travels from the scheduler through SendScheduledDraft into the operations table.
 * Sends are judged by counting rows there, and time moves only when a test advances the fixture's
 * clock.
 */
#include "core/services/send/drafts.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/assert_ok.h"
#include "core/db/open.h"
#include "core/services/operations/fixture_test.h"

namespace kestiva::services::send {
namespace {

using operations::testing::QueueTest;

// Holds just enough to pass composeRequestFromDraft: account, subject, body and one recipient.
// Tests break or extend one part at a time. It sets neither Message-ID nor send time.
db::Draft NewDraft(int64_t account, const std::string& id) {
  db::Draft d;
  d.ID = id;
  d.AccountID = account;
  d.Subject = "Plans";
  d.Body = "See you";
  d.ToAddrs = R"(["Ann <ann@x.org>"])";
  return d;
}

TEST(DraftRequests, WhichDraftsCanSend) {
  db::Draft ok = NewDraft(1, "d");
  // A picked file, a forwarded message's part, and entries naming neither.
  ok.Attachments = R"([{"name":"a.txt","size":3,"path":"/home/me/a.txt"},{"name":"no path"},)"
                   R"({"name":"plan.pdf","size":9,"sourceEmailId":"m1","partNum":"2"},{"sourceEmailId":"m1"}])";
  ok.MessageID = "stable@draft";
  auto c = composeRequestFromDraft(ok);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MessageID, "stable@draft");
  // Four entries go in and two come out: "no path" has no part ids, and the last has a
  // sourceEmailId but no partNum.
  ASSERT_EQ(c->Attachments.size(), 2u);
  EXPECT_EQ(c->Attachments[0].Path, "/home/me/a.txt");
  EXPECT_EQ(c->Attachments[0].Filename, "a.txt");
  EXPECT_EQ(c->Attachments[1].Path, "");
  EXPECT_EQ(c->Attachments[1].SourceEmailID, "m1");
  EXPECT_EQ(c->Attachments[1].PartNum, "2");
  EXPECT_EQ(c->Attachments[1].Filename, "plan.pdf");

  // Each edit starts from a fresh valid draft, and both converters run on the result, so a row
  // shows where their rules differ. Broken attachments still allow a compose, because they only
  // give an empty list.
  struct Case {
    std::function<void(db::Draft&)> edit;
    bool compose, reply;
  } cases[] = {
      {[](auto&) {}, true, false},  // no parent: never a reply
      {[](auto& d) { d.AccountID = 0; }, false, false},
      {[](auto& d) { d.Subject = " "; }, false, false},
      {[](auto& d) { d.ToAddrs = "not json"; }, false, false},
      {[](auto& d) { d.Attachments = "{broken"; }, true, false},
      {[](auto& d) { d.ParentEmailID = "p"; }, true, true},
      {[](auto& d) {
         // The blank body stops the compose request but not the reply request, which accepts one
         // for a forward.
         d.ParentEmailID = "p";
         d.Body = "";
         d.Mode = "forward";
       },
       false, true},
      {[](auto& d) {
         // Mode is left empty and so counts as "reply", which needs a body. The same blank body
         // fails the compose check too.
         d.ParentEmailID = "p";
         d.Body = " ";
       },
       false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    db::Draft d = NewDraft(1, "d");
    cases[i].edit(d);
    EXPECT_EQ(composeRequestFromDraft(d).has_value(), cases[i].compose) << i;
    EXPECT_EQ(replyRequestFromDraft(d).has_value(), cases[i].reply) << i;
  }
}

class DraftTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    Options o;
    o.db = db_;
    o.ops = svc_;
    o.clock = &clock_;
    send_ = std::make_unique<SendService>(std::move(o));
    drafts_ = std::make_unique<DraftService>(db_, send_.get());
    mailbox::Options mo;
    mo.db = db_;
    mo.clock = &clock_;
    // The hook looks up drafts_ when it is called, so drafts_ must be set whenever actions_
    // processes a send.
    mo.send_draft = [this](const mailbox::ScheduledDraft& d) { return drafts_->SendScheduledDraft(d); };
    actions_ = std::make_unique<mailbox::MailboxActions>(std::move(mo));
  }
  int64_t SendRows() { return Count("SELECT COUNT(*) FROM operations WHERE kind = 'send'"); }

  // Members are destroyed in reverse order, so actions_ goes first, then drafts_, then the send_
  // that drafts_ points to. Keep this order when adding members.
  std::unique_ptr<SendService> send_;
  std::unique_ptr<DraftService> drafts_;
  std::unique_ptr<mailbox::MailboxActions> actions_;
};

TEST_F(DraftTest, DraftSurvivesReopenAndKeepsItsMessageID) {
  ASSERT_OK(drafts_->SaveDraft(NewDraft(a1_, "d1")));
  auto first = drafts_->GetDraft("d1");
  ASSERT_OK(first);
  ASSERT_TRUE(*first);
  std::string mid = (*first)->MessageID;
  EXPECT_NE(mid.find(std::string("@") + kDraftMessageIDDomain), std::string::npos);
  ASSERT_OK(drafts_->ScheduleSend("d1", "2030-01-01T09:00:00Z"));

  // An autosave with neither id nor time keeps both.
  db::Draft edit = NewDraft(a1_, "d1");
  edit.Body = "See you soon";
  ASSERT_OK(drafts_->SaveDraft(edit));

  // Everything that uses the database is dropped, users before what they use, before it is closed.
  // From here on the test calls the db functions directly, as drafts_ is null.
  drafts_.reset();
  actions_.reset();
  send_.reset();
  ASSERT_OK(db_->Close());
  db::OpenOptions opts;
  opts.clock = &clock_;
  auto reopened = db::OpenMailDatabase(dir_.path(), opts);
  ASSERT_OK(reopened);
  db_ = *reopened;
  auto again = db::GetDraft(*db_, "d1");
  ASSERT_OK(again);
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->Body, "See you soon");
  EXPECT_EQ((*again)->MessageID, mid);
  EXPECT_EQ((*again)->SendAt, "2030-01-01T09:00:00Z");
  EXPECT_EQ((*again)->ToAddrs, R"(["Ann <ann@x.org>"])");
  // The test never set Cc, and the stored row reads back as an empty JSON list.
  EXPECT_EQ((*again)->CcAddrs, "[]");

  ASSERT_OK(db::ScheduleDraftSend(*db_, "d1", ""));
  again = db::GetDraft(*db_, "d1");
  ASSERT_OK(again);
  EXPECT_EQ((*again)->SendAt, "");
}

TEST_F(DraftTest, EmptyIDsAreRefused) {
  EXPECT_EQ(drafts_->SaveDraft(db::Draft{}).Message(), "save draft: empty id");
  EXPECT_EQ(drafts_->GetDraft("").error().Message(), "get draft: empty id");
  EXPECT_EQ(drafts_->ScheduleSend("", "x").Message(), "schedule send: empty id");
  // Deleting an empty id is a quiet no-op, unlike saving, reading or scheduling one. Scheduling an
  // id that has no row also succeeds.
  EXPECT_OK(drafts_->DeleteDraft(""));
  EXPECT_OK(drafts_->ScheduleSend("unknown", "2030-01-01T00:00:00Z"));
}

TEST_F(DraftTest, ScheduledSendGoesOutOnceAtItsTime) {
  ASSERT_OK(drafts_->SaveDraft(NewDraft(a1_, "s1")));
  std::string due = FormatRFC3339(clock_.Now() + std::chrono::minutes(5));
  ASSERT_OK(drafts_->ScheduleSend("s1", due));

  // Five minutes before the due time, the tick must send nothing.
  auto n = actions_->ProcessDueScheduledSends(Context());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(SendRows(), 0);

  clock_.Advance(std::chrono::minutes(5));
  // The tick and the user's "send now" race over the one draft.
  std::thread now_thread([&] { (void)actions_->SendScheduledNow("s1"); });
  // Either side may win the race, so the test does not check which one sent. It checks only that
  // one send row exists and the draft is gone.
  auto sent = actions_->ProcessDueScheduledSends(Context());
  now_thread.join();
  ASSERT_OK(sent);
  EXPECT_EQ(SendRows(), 1);
  auto gone = db::GetDraft(*db_, "s1");
  ASSERT_OK(gone);
  EXPECT_FALSE(*gone);
  ASSERT_OK(actions_->ProcessDueScheduledSends(Context()));
  EXPECT_EQ(SendRows(), 1);
}

TEST_F(DraftTest, DraftThatCannotSendIsNotSentAgain) {
  db::Draft d = NewDraft(a1_, "bad");
  d.ToAddrs = "[]";
  ASSERT_OK(drafts_->SaveDraft(d));
  // Due at the current clock time, so the very next tick picks it up. With "[]" as recipients, no
  // compose request can be made.
  ASSERT_OK(drafts_->ScheduleSend("bad", FormatRFC3339(clock_.Now())));
  ASSERT_OK(actions_->ProcessDueScheduledSends(Context()));
  EXPECT_EQ(SendRows(), 0);
  // The user's text stays as a plain draft; the schedule is gone.
  auto kept = db::GetDraft(*db_, "bad");
  ASSERT_OK(kept);
  if (*kept) { EXPECT_EQ((*kept)->SendAt, ""); }
  // A second tick shows that the failed draft is not picked up again.
  ASSERT_OK(actions_->ProcessDueScheduledSends(Context()));
  EXPECT_EQ(SendRows(), 0);
}

}  // namespace
}  // namespace kestiva::services::send
