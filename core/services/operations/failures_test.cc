// Failure reporting: batched events on a fake clock, and the frontend's
// list, retry and dismiss of failed operations.
#include "core/services/operations/failures.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/fixture_test.h"

namespace kestiva::services::operations {
namespace {

using namespace std::chrono_literals;
using testing::QueueTest;
using testing::RecordingEmitter;

// One element per recorded "operations:failed" event, holding the length of its failures array.
// The vector's length therefore counts events and its elements count items, and one comparison
// checks both.
std::vector<size_t> BatchSizes(RecordingEmitter& ev) {
  std::vector<size_t> out;
  for (const auto& e : ev.Named("operations:failed")) out.push_back(e.payload["failures"].size());
  return out;
}

// The fake clock stands still during the loop, so the first 100 items can leave only by reaching
// kFailureChunk. Items 0 to 49 and 50 to 99 flush from inside Add; items 100 to 119 stay pending
// until the timer armed by item 100 fires.
TEST(FailureBatcherTest, FullBatchesGoAtOnceAndTheRestAfterTheWindow) {
  // Declared before the batcher so that both outlive it: the batcher keeps a pointer to the clock,
  // and its emitter callback refers to ev.
  FakeClock clock;
  RecordingEmitter ev;
  opFailureBatcher batcher([&] { return &ev; }, kFailureWindow, clock);
  for (int i = 0; i < 120; ++i) batcher.Add(Json{{"n", i}});
  EXPECT_EQ(BatchSizes(ev), (std::vector<size_t>{50, 50})) << "the 50th and the 100th item flush";
  // One millisecond short of kFailureWindow. Each full flush stopped and cleared its timer, so the
  // window now running began with item 100, at the same fake time as the loop.
  clock.Advance(249ms);
  EXPECT_EQ(BatchSizes(ev).size(), 2u);
  clock.Advance(1ms);
  EXPECT_EQ(BatchSizes(ev), (std::vector<size_t>{50, 50, 20}));
  auto events = ev.Named("operations:failed");
  // The third event holds items 100 to 119, so index 19 is the last one added.
  EXPECT_EQ(events[2].payload["failures"][19]["n"], 119) << "order kept";

  // A lone failure waits for the window; Flush sends what is pending.
  batcher.Add(Json{{"n", "late"}});
  EXPECT_EQ(BatchSizes(ev).size(), 3u);
  // Flush clears the timer and takes the pending items under the lock, then emits after releasing
  // it.
  batcher.Flush();
  EXPECT_EQ(BatchSizes(ev).size(), 4u);
  // Well past the window that "late" had opened. Flush stopped that timer and left nothing
  // pending, and an empty list emits no event.
  clock.Advance(1s);
  EXPECT_EQ(BatchSizes(ev).size(), 4u) << "the flushed timer does not fire again";

  // Without an emitter at flush time the items are dropped.
  opFailureBatcher silent([] { return nullptr; }, kFailureWindow, clock);
  // The timer's flush takes the item out of the pending list before it asks for the emitter, so a
  // null emitter loses the item instead of keeping it for a later flush.
  silent.Add(Json{{"n", 1}});
  clock.Advance(1s);
  EXPECT_EQ(BatchSizes(ev).size(), 4u);
}

TEST(FailureItemTest, CarriesTheStoredDetailAndTheSentence) {
  db::Operation op;
  op.AccountID = 4;
  op.Kind = "send";
  op.EmailID = "m@x";
  op.RFCMessageID = "m@x";
  // The text that marks an unknown outcome sits after 900 filler bytes, beyond the cut.
  // failureItem picks the sentence from the cut detail, not from the whole error, so the general
  // sentence for a send is expected.
  Json item = failureItem(op, Error::New(std::string(900, 'e') + errSendOutcomeUnknown.Message()));
  EXPECT_EQ(item["detail"].get<std::string>().size(), 500u);
  EXPECT_EQ(item["message"], "Couldn't send your email after several tries — it's saved in your Outbox.")
      << "the sentence reads the stored 500 bytes";
  // Passing the error constant itself lets Is match it, which is what sets outcome_unknown on a
  // send.
  Json unknown = failureItem(op, errSendOutcomeUnknown);
  // Comparing the whole object also proves which keys are absent: no "subject", because the
  // operation has no invitation reply, and no "outcome", because the error carries no record of
  // the try.
  EXPECT_EQ(unknown, (Json{{"account_id", 4},
                           {"batch_id", ""},
                           {"kind", "send"},
                           {"rfc_message_id", "m@x"},
                           {"message",
                            "Kestiva couldn't confirm that your email was sent — the connection ended while the mail "
                            "server was taking it, so it may have been delivered. Sending it again may deliver a "
                            "second copy."},
                           {"detail", errSendOutcomeUnknown.Message()},
                           {"email_id", "m@x"},
                           {"outcome_unknown", true}}));
}

// A reply to an invitation that failed says, in words, what became of the
// answer and what sends it; the server's own text stays under Details.
TEST(FailureItemTest, AnInvitationReplySaysWhatBecameOfTheAnswer) {
  db::Operation op;
  op.AccountID = 4;
  op.Kind = "send";
  op.RFCMessageID = op.EmailID = "r@x";
  // A payload with an invitation reference makes failureItem use rsvpReplyFailureMessage instead
  // of failureMessage. The title "Planning" then appears twice, quoted in the sentence and alone
  // as "subject".
  op.Payload = db::SendRSVPPayloadJSON(
      "ref", {"olga@x"}, "", {4, "u1", "", "me@x", "ACCEPTED", "NEEDS-ACTION", 0, "2025-03-04T12:00:00Z", "Planning"});
  struct Case {
    const char* name;
    std::string error;
    std::string message;
  };
  // Each case ends in a different branch. The 535 reply counts as a refused sign-in, so signing in
  // again sends the answer. The 554 reply gets past that check and is quoted without its "send:
  // smtp data close:" prefix, with Retry as the remedy. The unknown outcome is tested before both,
  // and there the invitation keeps its answer.
  const std::vector<Case> cases = {
      {"password refused", "send: smtp auth: 535 5.7.8 Authentication credentials invalid",
       "Your answer to \xE2\x80\x9CPlanning\xE2\x80\x9D wasn't sent \xE2\x80\x94 your mail provider refused the "
       "password for sending. The invitation is unanswered again; Kestiva sends your answer when you sign in again."},
      {"refused by the server", "send: smtp data close: 554 5.6.0 Message rejected",
       "Your answer to \xE2\x80\x9CPlanning\xE2\x80\x9D wasn't sent \xE2\x80\x94 your mail server refused it: 554 "
       "5.6.0 Message rejected. The invitation is unanswered again; Retry sends your answer."},
      {"may have been delivered", errSendOutcomeUnknown.Message(),
       "Kestiva couldn't confirm that your answer to \xE2\x80\x9CPlanning\xE2\x80\x9D was sent \xE2\x80\x94 it may "
       "have reached the organiser, so the invitation keeps your answer. Check your Sent folder before you retry."},
  };
  for (const auto& c : cases) {
    Json item = failureItem(op, Error::New(c.error));
    EXPECT_EQ(item["message"], c.message) << c.name;
    // These errors are shorter than the stored limit, so the detail comes back uncut.
    EXPECT_EQ(item["detail"], c.error) << c.name;
    EXPECT_EQ(item["subject"], "Planning") << c.name;
  }
}

class FailedOpsTest : public QueueTest {};

// Whatever an open change waits for, or though it waits for nothing but
// its turn, the Outbox lists it with its words: the count of changes
// waiting and being sent is the list's length.
TEST_F(FailedOpsTest, EveryChangeTheOutboxCountsIsListedWithItsWords) {
  // A minute ahead, so that the rows given this time are not yet due.
  const int64_t later = NowMs() + 60000;
  // assignments is an SQL fragment that SetRow applies to the queued row, with args bound to its
  // question marks in order. retry_at says only whether a retry time is expected; the row waiting
  // for its mail server has next_attempt_at set and still reports none.
  struct Case {
    const char* name;
    std::string assignments;
    db::Args args;
    const char* waits_for;
    std::string says;
    bool retry_at;
  } cases[] = {
      {"not tried yet", "state = 'pending'", {}, "queued", "Waiting to be made on the server.", false},
      {"being tried", "state = 'inflight'", {}, "queued", "Being made on the server now.", false},
      {"waiting for its next try after an answer",
       "state = 'pending', attempts = 2, last_error = 'imap: NO [SERVERBUG] Internal error', next_attempt_at = ?",
       {later},
       "retry",
       "Waiting to try again \xE2\x80\x94 your mail server refused it: Internal error.",
       true},
      {"held behind its message's send", "state = 'pending', last_error = ?, next_attempt_at = ?",
       {errWaitingForSend.Message(), later}, "retry", "Waiting for its message to be sent first.", true},
      {"waiting for its mail server", "state = 'pending', waiting_server = 1, last_error = ?, next_attempt_at = ?",
       {std::string("dial tcp: connect: connection refused"), later}, "mail",
       "Waiting for your mail server \xE2\x80\x94 it runs when the server answers.", false},
  };
  // Keyed by operation ID so that the test does not depend on the order of the list. The pointers
  // refer into cases, which lives to the end of the test.
  std::map<std::string, const Case*> by_id;
  int i = 0;
  for (const Case& c : cases) {
    const std::string email = "w" + std::to_string(i++);
    // i has already been incremented here, so the first message is "w0" with number 101.
    AddMessage(email, inbox_, 100 + i);
    const std::string id = Enqueue(email, db::kOpMove, db::MovePayloadJSON("archive", true));
    SetRow(id, c.assignments, c.args);
    by_id[id] = &c;
  }
  auto status = svc_->OutboxStatus();
  ASSERT_OK(status);
  auto listed = svc_->WaitingOperations();
  ASSERT_OK(listed);
  // With these cases the sum is four pending and one inflight.
  EXPECT_EQ(static_cast<int64_t>(listed->size()), status->Pending + status->Inflight);
  ASSERT_EQ(listed->size(), std::size(cases));
  for (const auto& w : *listed) {
    // Must stop the test on an unknown ID: by_id[w.ID] would otherwise insert a null pointer, and
    // the next line would dereference it.
    ASSERT_TRUE(by_id.count(w.ID)) << w.ID;
    const Case& c = *by_id[w.ID];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.WaitsFor, c.waits_for);
    EXPECT_EQ(w.Summary, c.says);
    EXPECT_EQ(w.RetryAt.has_value(), c.retry_at);
  }
}

TEST_F(FailedOpsTest, ListRetryAndDismiss) {
  // With nothing failed, the retry succeeds with zero and raises no "operations:changed" event,
  // which the count of one after the dismissal below relies on.
  auto none = svc_->RetryFailedOperations();
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(events_.Named("operations:changed").empty());
  EXPECT_EQ(svc_->DismissFailedOperation("   ").Message(), "dismiss failed operation: id required");

  // A failed send with its outbox file and its unsent copy in Sent, and a
  // failed move of a message deleted locally since.
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-s", "raw"));
  AddEmail("copy", a1_, sent_, db::PlaceholderUID("s@x"), "s@x");
  ASSERT_OK(db().Exec("UPDATE emails SET subject = 'Quarterly plan' WHERE id = 'copy'"));
  // The operation carries the Message-ID "s@x" as its email ID, while the local row's ID is
  // "copy", so looking up the row ID alone would not find the subject.
  std::string send = Enqueue("s@x", db::kOpSend, db::SendPayloadJSON("ref-s", {"b@x"}, "Sent"), a1_, "s@x");
  SetRow(send, "state = 'failed', attempts = 1, last_error = ?", {errSendOutcomeUnknown.Message()});
  // No message "gone" is ever added, so this operation has no local row to take a subject from.
  std::string move = Enqueue("gone", db::kOpMove, db::MovePayloadJSON("archive", true));
  SetRow(move, "state = 'failed', attempts = 6, last_error = 'read: connection reset by peer'");
  AddMessage("m1", inbox_, 10);
  std::string flag = Enqueue("m1", db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true));
  SetRow(flag, "state = 'failed', attempts = 6, last_error = 'NO [SERVERBUG]'");

  auto status = svc_->OutboxStatus();
  ASSERT_OK(status);
  EXPECT_EQ(status->Failed, 3);
  auto listed = svc_->FailedOperations();
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 3u);
  std::map<std::string, FailedOpInfo> by_id;
  for (const auto& f : *listed) by_id[f.ID] = f;
  EXPECT_EQ(by_id[send].Kind, "Send");
  EXPECT_EQ(by_id[send].Summary,
            "Kestiva couldn't confirm that your email was sent — the connection ended while the mail server was "
            "taking it, so it may have been delivered. Sending it again may deliver a second copy.");
  EXPECT_EQ(by_id[send].Subject, "Quarterly plan") << "a send names its Message-ID: the subject is its Sent copy's";
  EXPECT_EQ(by_id[flag].Subject, "s");
  EXPECT_EQ(by_id[flag].Kind, "Flag change");
  EXPECT_EQ(by_id[move].Subject, "") << "the message is gone locally";
  EXPECT_EQ(by_id[move].Attempts, 6);

  ASSERT_OK(svc_->DismissFailedOperation(send));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id = ?", {send}), 0);
  EXPECT_FALSE(svc_->Files().loadOutboxRaw("ref-s")) << "the outbox file went with it";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'copy'"), 0) << "and the unsent copy";
  auto changed = events_.Named("operations:changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, (Json{{"dismissed", 1}}));

  auto retried = svc_->RetryFailedOperations();
  ASSERT_OK(retried);
  // The send was dismissed above, which leaves the move and the flag change.
  EXPECT_EQ(*retried, 2);
  EXPECT_EQ(State(move), "pending");
  // A retry starts the count over, from 6 back to 0.
  EXPECT_EQ(Attempts(move), 0);
  EXPECT_EQ(events_.Named("operations:changed").back().payload, (Json{{"retried", 2}}));
}

// "Retry all" under the changes that failed tries again what that list
// shows, with the drainer running: the move goes to the server; a send
// that may have been delivered and one told "Not sent" are never handed
// to the server by it, and each keeps the record of how its try ended.
TEST_F(FailedOpsTest, RetryAllTriesTheFailedChangesAndSendsNothing) {
  script_->move = [](auto&, auto&, auto&) -> Result<std::string> { return std::string(); };
  AddMessage("m1", inbox_, 10);
  std::string move = Enqueue("m1", db::kOpMove, db::MovePayloadJSON("archive", true), a1_, "", "7:10");
  SetRow(move, "state = 'failed', attempts = 6, last_error = 'move message: imap: NO [SERVERBUG] Internal error'");
  const std::string record = R"({"said":"nothing","protocol":"smtp","stage":"request","handed":true})";
  struct Send {
    const char* message_id;
    std::string error, outcome;
    bool data_ended;
    std::string id = "";
  };
  Send sends[] = {{"maybe@x", errSendOutcomeUnknown.Message(), record, true},
                  {"refused@x", "smtp: 554 5.7.1 Message rejected", R"({"said":"answer","protocol":"smtp","code":554})",
                   true}};
  // By reference, because the loop stores each new operation ID in s.id for the checks at the end.
  for (Send& s : sends) {
    // The raw message is in place for both sends, so a missing outbox file cannot be why nothing
    // was sent.
    ASSERT_OK(svc_->Files().saveOutboxRaw(std::string("ref-") + s.message_id, "raw"));
    s.id = Enqueue(s.message_id, db::kOpSend,
                   db::SendPayloadJSON(std::string("ref-") + s.message_id, {"b@x"}, "Sent"), a1_, s.message_id);
    SetRow(s.id, "state = 'failed', attempts = 1, last_error = ?, outcome = ?, data_ended = ?",
           {s.error, s.outcome, s.data_ended});
  }
  // Started only after every row is set to failed; a drainer already running could claim a row
  // between Enqueue and SetRow.
  StartDrainer();
  auto retried = svc_->RetryFailedOperations();
  ASSERT_OK(retried);
  // Three rows are failed, but only the move is requeued.
  EXPECT_EQ(*retried, 1);
  // The drainer works alongside the test, so the state is polled; on a timeout the move's state
  // and last error are printed.
  ASSERT_TRUE(WaitUntil([&] { return State(move) == "confirmed"; })) << State(move) << " " << Field(move, "last_error");
  // Sends are claimed before changes: one requeued with the move would have
  // been tried by now.
  EXPECT_EQ(script_->CountPrefix("send "), 0) << "no mail handed to the server";
  for (const Send& s : sends) {
    SCOPED_TRACE(s.message_id);
    EXPECT_EQ(State(s.id), "failed");
    EXPECT_EQ(Field(s.id, "outcome"), s.outcome);
    EXPECT_EQ(Field(s.id, "data_ended"), "1");
    // Still 1, where a requeued operation would have had its attempts reset.
    EXPECT_EQ(Attempts(s.id), 1);
  }
}

}  // namespace
}  // namespace kestiva::services::operations
