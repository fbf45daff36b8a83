// Send rows, their unsent copies and the discard of failed sends, over a
// real database with message rows.
#include "core/db/operations/sends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/db/messages/drafts_store.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/ops_fixture_test.h"

namespace kestiva::db {
namespace {

// Two accounts come from the base fixture: a1_ gets a Sent and a Drafts folder, a2_ only a Sent
// one. With them a test can store one Message-ID in both accounts and see that a query or a
// discard stays within the account it was given.
class SendsTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    sent1_ = AddFolder(a1_, "Sent", "sent");
    drafts1_ = AddFolder(a1_, "Drafts", "drafts");
    sent2_ = AddFolder(a2_, "Sent", "sent");
  }
  // Passes the Message-ID twice, as email_id and as rfc_message_id, which is the shape the queries
  // expect of a send row. `raw` is the outbox file named in the payload, the value a discard later
  // reports in RawRefs. A second call for the same account and Message-ID replaces a send that is
  // still pending, so tests that need two rows must first fail or re-key the earlier one.
  std::string Send(int64_t account, const std::string& mid, const std::string& raw = "out.eml") {
    return Enqueue(mid, "send", SendPayloadJSON(raw, {"to@example.com"}, "Sent"), account, mid);
  }
  int64_t sent1_ = 0, drafts1_ = 0, sent2_ = 0;
};

TEST_F(SendsTest, SendRecordReportsTheLatestSendAndWhereACopyLives) {
  auto none = SendRecordFor(db(), a1_, "<a@x>");
  ASSERT_OK(none);
  EXPECT_EQ(none->OpState, "");
  EXPECT_FALSE(none->HasCopy);

  // A copy in Drafts is no evidence that the message went out, so HasCopy must stay false for it.
  AddEmail("draft", a1_, drafts1_, 1, "<a@x>");
  auto in_drafts = SendRecordFor(db(), a1_, "<a@x>");
  ASSERT_OK(in_drafts);
  EXPECT_FALSE(in_drafts->HasCopy);

  // No send row exists for this Message-ID: OpState stays empty while HasCopy turns true, so the
  // two fields are answered independently of each other.
  AddEmail("sent", a1_, sent1_, 2, "<b@x>");
  auto in_sent = SendRecordFor(db(), a1_, "<b@x>");
  ASSERT_OK(in_sent);
  EXPECT_EQ(in_sent->OpState, "");
  EXPECT_TRUE(in_sent->HasCopy);
  auto other_account = SendRecordFor(db(), a2_, "<b@x>");
  ASSERT_OK(other_account);
  EXPECT_FALSE(other_account->HasCopy);

  // The provider replaced our Message-ID; the copy carries its own.
  ASSERT_OK(RecordMessageIDAlias(db(), a1_, "<c@x>", "<provider@x>"));
  AddEmail("replaced", a1_, sent1_, 3, "<provider@x>");
  auto aliased = SendRecordFor(db(), a1_, "<c@x>");
  ASSERT_OK(aliased);
  EXPECT_TRUE(aliased->HasCopy);

  std::string first = Send(a1_, "<d@x>");
  ASSERT_OK(MarkOperationFailed(db(), first, "first failure"));
  SetRow(first, "email_id = 'old-row'");  // keep it from being replaced
  // The later clock time makes the second row the latest beyond doubt. The record must then
  // describe that pending row alone, without the "first failure" text of the older one.
  clock_.Advance(std::chrono::milliseconds(5));
  Send(a1_, "<d@x>");
  auto latest = SendRecordFor(db(), a1_, "<d@x>");
  ASSERT_OK(latest);
  EXPECT_EQ(latest->OpState, "pending");
  EXPECT_EQ(latest->LastError, "");
  auto blank = SendRecordFor(db(), a1_, "  ");
  ASSERT_OK(blank);
  EXPECT_EQ(blank->OpState, "");
}

// The 1200 usable ids fall into slices of 500, 500 and 200, and the three listed sends sit in one
// slice each. Order by change time holds only inside a slice: <600@x> is enqueued after <1199@x>
// has failed, yet comes before it because its slice is read first.
TEST_F(SendsTest, SendOpStatesListsOpenAndFailedSendsInSlices) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back("<" + std::to_string(i) + "@x>");
  // A blank id in the middle of the list must be dropped without disturbing the others.
  ids.insert(ids.begin() + 3, "  ");
  std::string s0 = Send(a1_, "<0@x>");
  clock_.Advance(std::chrono::milliseconds(1));
  std::string s1199 = Send(a2_, "<1199@x>");
  ASSERT_OK(MarkOperationFailed(db(), s1199, "refused"));
  std::string s600 = Send(a1_, "<600@x>");
  // This one shares the first slice with <0@x>, so its absence from the result comes from its
  // confirmed state and not from the slicing.
  std::string done = Send(a1_, "<7@x>");
  ASSERT_OK(MarkOperationConfirmed(db(), done, 0));

  auto states = SendOpStates(db(), ids);
  ASSERT_OK(states);
  ASSERT_EQ(states->size(), 3u);
  EXPECT_EQ((*states)[0].OpID, s0);
  EXPECT_EQ((*states)[1].OpID, s600);
  EXPECT_EQ((*states)[2].OpID, s1199);
  EXPECT_EQ((*states)[2].State, "failed");
  EXPECT_EQ((*states)[2].LastError, "refused");
  EXPECT_EQ((*states)[2].Attempts, 1);
  EXPECT_EQ((*states)[2].AccountID, a2_);
}

TEST_F(SendsTest, LifecycleTransitionsOfOneSend) {
  std::string id = Send(a1_, "<m@x>");
  EXPECT_TRUE(*HasUnsentSend(db(), a1_, "<m@x>"));
  EXPECT_FALSE(*HasUnsentSend(db(), a2_, "<m@x>"));
  EXPECT_FALSE(*HasUnsentSend(db(), 0, "<m@x>"));

  // Re-arm only applies to a failed send.
  EXPECT_FALSE(*RearmFailedSend(db(), id));
  ASSERT_OK(MarkOperationFailed(db(), id, "550 rejected"));
  EXPECT_TRUE(*HasUnsentSend(db(), a1_, "<m@x>"));
  auto candidates = FailedSendsForRearm(db());
  ASSERT_OK(candidates);
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ((*candidates)[0].OpID, id);
  EXPECT_EQ((*candidates)[0].Rearms, 0);
  // Re-arming clears attempts, which the failure had raised, and counts itself in rearms (0 to 1),
  // so the number of automatic retries stays known after attempts starts over. The repeated call
  // below returns false because the row is pending by then.
  EXPECT_TRUE(*RearmFailedSend(db(), id));
  EXPECT_EQ(Field(id, "state"), "pending");
  EXPECT_EQ(Field(id, "attempts"), "0");
  EXPECT_EQ(Field(id, "rearms"), "1");
  EXPECT_FALSE(*RearmFailedSend(db(), id));

  const std::string record = R"({"said":"nothing","protocol":"smtp","stage":"request","handed":true})";
  ASSERT_OK(MarkOperationFailed(db(), id, "again", record));
  EXPECT_EQ(*RequeueFailedSend(db(), "  "), 0);
  EXPECT_EQ(*RequeueFailedSend(db(), "<m@x>"), 1);
  EXPECT_EQ(Field(id, "state"), "pending");
  EXPECT_EQ(Field(id, "outcome"), record) << "how its last try ended holds until the next try ends";

  ASSERT_OK(MarkOperationConfirmed(db(), id, 0));
  EXPECT_FALSE(*HasUnsentSend(db(), a1_, "<m@x>"));
  EXPECT_EQ(*MarkConfirmedSendFailed(db(), a2_, "<m@x>", "hub: failed"), 0);
  // The error text is 5 + 600 = 605 characters long and is stored cut to 500. The row's attempts
  // stay at 0, since the hub's report is not a try made by this queue.
  EXPECT_EQ(*MarkConfirmedSendFailed(db(), a1_, "<m@x>", "hub: " + std::string(600, 'z')), 1);
  EXPECT_EQ(Field(id, "state"), "failed");
  EXPECT_EQ(Field(id, "last_error").size(), 500u);
  EXPECT_EQ(Field(id, "attempts"), "0");
}

TEST_F(SendsTest, ReleaseHeldOpsUngatesOnlyMailboxChangesOfTheMessage) {
  // A next attempt one minute ahead holds every row back, so a row that reads 0 afterwards can
  // only have been released by the call under test.
  int64_t later = NowMs() + 60000;
  struct Held {
    std::string id;
    bool released;
  };
  // Rows expected to stay held differ from the released ones in operation type, account or
  // Message-ID. The send row and its Sent copy carry the right account and Message-ID but keep
  // their own retry time, because only moves, deletes and single flag changes wait for the send.
  std::vector<Held> held = {
      {Enqueue("e1", "move", MovePayloadJSON("archive", true), a1_, "<m@x>"), true},
      {Enqueue("e2", "delete", "{}", a1_, "<m@x>"), true},
      {Enqueue("e3", "set_flag", SetFlagPayloadJSON("seen", true), a1_, "<m@x>"), true},
      {Send(a1_, "<m@x>"), false},
      {Enqueue("<m@x>:sent", "append_sent", AppendSentPayloadJSON("Sent", "r"), a1_, "<m@x>"), false},
      {Enqueue("bulk", "set_flag_bulk", R"({"flag":"seen","value":true,"email_ids":[]})", a1_, "<m@x>"), false},
      {Enqueue("e4", "delete", "{}", a2_, "<m@x>"), false},
      {Enqueue("e5", "delete", "{}", a1_, "<other@x>"), false},
  };
  for (const auto& h : held) SetRow(h.id, "next_attempt_at = ?", {later});
  ASSERT_OK(ReleaseHeldOps(db(), a1_, "<m@x>"));
  for (const auto& h : held) {
    EXPECT_EQ(Field(h.id, "next_attempt_at"), h.released ? "0" : std::to_string(later)) << h.id;
  }
}

TEST_F(SendsTest, DiscardFailedSendRemovesRowsAndUnsentCopiesPerAccount) {
  // Each is failed before the next is enqueued: a pending send of the same
  // Message-ID would be replaced.
  std::string f1 = Send(a1_, "<m@x>", "one.eml");
  ASSERT_OK(MarkOperationFailed(db(), f1, "x"));
  std::string f2 = Send(a2_, "<m@x>", "two.eml");
  // An unreadable payload yields no outbox file, but its row must still be deleted: RawRefs ends
  // up with one.eml and three.eml while the operations table is empty.
  SetRow(f2, "payload = 'not json'");
  ASSERT_OK(MarkOperationFailed(db(), f2, "x"));
  std::string f3 = Send(a2_, "<m@x>", "three.eml");
  ASSERT_OK(MarkOperationFailed(db(), f3, "x"));
  // a1 has only its placeholder (with a body and an operation) and the
  // server's copy of the draft it was written in, which carries the same
  // Message-ID and is no sent message; a2 already holds the server copy in
  // Sent beside its placeholder.
  AddEmail("ph1", a1_, sent1_, PlaceholderUID("<m@x>"), "<m@x>");
  AddEmail("draft1", a1_, drafts1_, 45, "<m@x>");
  ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('ph1', 'body')"));
  // This operation hangs on the placeholder itself and is the one counted in DroppedOps. The Sent
  // copy queued below is removed as well but does not add to that count.
  Enqueue("ph1", "set_flag", SetFlagPayloadJSON("flagged", true), a1_);
  AddEmail("ph2", a2_, sent2_, PlaceholderUID("<m@x>"), "<m@x>");
  AddEmail("server2", a2_, sent2_, 44, "<m@x>");
  std::string pending_copy = Enqueue("<m@x>:sent", "append_sent", AppendSentPayloadJSON("Sent", "one.eml"), a1_);

  auto out = DiscardFailedSend(db(), "<m@x>");
  ASSERT_OK(out);
  EXPECT_EQ(out->AccountIDs, (std::vector<int64_t>{a1_, a2_}));
  EXPECT_EQ(out->RawRefs, (std::vector<std::string>{"one.eml", "three.eml"}));
  EXPECT_EQ(out->EmailIDs, std::vector<std::string>{"ph1"});
  EXPECT_EQ(out->DroppedOps, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id IN ('ph1')"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_bodies WHERE email_id = 'ph1'"), 0);
  // ph2 stays because server2 shows that the server already holds the message in a2's Sent folder.
  // draft1 does not protect ph1 in that way, and as a server row it is not deleted either.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id IN ('ph2', 'server2', 'draft1')"), 3);
  (void)pending_copy;

  auto nothing = DiscardFailedSend(db(), "<m@x>");
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->AccountIDs.empty());
}

TEST_F(SendsTest, DiscardUnsentCopyWaitsForAnOpenSendAndSparesAnInFlightCopy) {
  AddEmail("ph", a1_, sent1_, PlaceholderUID("<m@x>"), "<m@x>");
  std::string send = Send(a1_, "<m@x>");
  std::string copy = Enqueue("<m@x>:sent", "append_sent", AppendSentPayloadJSON("Sent", "r"), a1_);
  // In flight means that a try is already under way for this row, so the discard must leave it
  // alone even when it removes the placeholder.
  SetRow(copy, "state = 'inflight'");

  // The send is still pending and may yet go out, so its local copy has to stay; the result is
  // empty, not an error. Once the send is confirmed, the same call removes the placeholder.
  auto held = DiscardUnsentCopy(db(), a1_, "<m@x>");
  ASSERT_OK(held);
  EXPECT_TRUE(held->AccountIDs.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'ph'"), 1);

  ASSERT_OK(MarkOperationConfirmed(db(), send, 0));
  auto out = DiscardUnsentCopy(db(), a1_, "<m@x>");
  ASSERT_OK(out);
  EXPECT_EQ(out->AccountIDs, std::vector<int64_t>{a1_});
  EXPECT_EQ(out->EmailIDs, std::vector<std::string>{"ph"});
  EXPECT_EQ(Field(copy, "state"), "inflight");
  auto blank = DiscardUnsentCopy(db(), 0, "<m@x>");
  ASSERT_OK(blank);
  EXPECT_TRUE(blank->AccountIDs.empty());
}

// A cancel takes the send only while no try has it, and takes along what
// hangs on it: its local copy with the copy's body and reminder, the
// changes held behind it, its Sent copy; the draft comes in with it.
TEST_F(SendsTest, CancelTakesAWaitingSendWithWhatHangsOnItAndItsDraft) {
  struct Case {
    const char* state;
    bool cancelled;
  } cases[] = {{"pending", true}, {"failed", true}, {"inflight", false}, {"confirmed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Each round reuses the same email id and Message-ID, so rows left by the previous state would
    // distort the counts.
    ASSERT_OK(db().Exec("DELETE FROM operations"));
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    ASSERT_OK(db().Exec("DELETE FROM drafts"));
    const std::string send = Send(a1_, "<m@x>", "one.eml");
    SetRow(send, "state = ?", {std::string(c.state)});
    AddEmail("ph", a1_, sent1_, PlaceholderUID("<m@x>"), "<m@x>");
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('ph', 'body')"));
    ASSERT_OK(db().Exec("INSERT INTO email_snooze (email_id, snooze_until, condition, created_at, kind) "
                        "VALUES ('ph', '2030-01-01T00:00:00Z', 'always', '2024-01-01T00:00:00Z', 'reminder')"));
    const std::string held = Enqueue("ph", "move", MovePayloadJSON("archive", true), a1_, "<m@x>");
    const std::string copy = Enqueue("<m@x>:sent", "append_sent", AppendSentPayloadJSON("Sent", "one.eml"), a1_);
    // A change waiting on another message is the control: it must stay pending whatever the cancel
    // does.
    const std::string other = Enqueue("e9", "delete", "{}", a1_, "<other@x>");
    bool also_ran = false;
    // The draft is written through the cancel's own transaction, so the message is either back as
    // a draft or still queued as a send. For an in-flight or confirmed send the callback must not
    // run at all, or a draft would appear beside a message that may have gone out.
    auto out = CancelUnsentSend(db(), send, [&](Tx& tx) -> Error {
      also_ran = true;
      Draft d;
      d.ID = "compose:back";
      d.Subject = "s";
      auto put = InsertDraftTx(tx, d, "compose:other");
      return put ? Error() : put.error();
    });
    ASSERT_OK(out);
    EXPECT_EQ(out->Cancelled, c.cancelled);
    EXPECT_EQ(also_ran, c.cancelled);
    EXPECT_EQ(out->Op.ID, send);
    if (c.cancelled) {
      EXPECT_EQ(out->State, "");
      EXPECT_EQ(out->Removed.RawRefs, std::vector<std::string>{"one.eml"});
      EXPECT_EQ(out->Removed.EmailIDs, std::vector<std::string>{"ph"});
      // Only the held move counts here; the Sent copy goes too but is not a change that waited for
      // the send.
      EXPECT_EQ(out->HeldOps, 1);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id IN (?, ?, ?)", {send, held, copy}), 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM email_bodies WHERE email_id = 'ph'"), 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze WHERE email_id = 'ph'"), 0) << "the reminder went along";
      EXPECT_EQ(Count("SELECT COUNT(*) FROM drafts WHERE id = 'compose:back'"), 1);
    } else {
      // On a refusal State names what stood in the way, and Op is filled in both outcomes. After a
      // successful cancel State is empty, so callers must tell success by Cancelled.
      EXPECT_EQ(out->State, c.state);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id IN (?, ?, ?)", {send, held, copy}), 3);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'ph'"), 1);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM drafts"), 0);
    }
    EXPECT_EQ(Field(other, "state"), "pending");
  }

  // The draft that cannot be written keeps the send where it was.
  const std::string send = Send(a1_, "<n@x>", "two.eml");
  // The callback fails after the send was found cancellable, so this checks the rollback: its
  // error comes back unchanged and the row is still pending.
  auto refused = CancelUnsentSend(db(), send, [](Tx&) { return Error::New("disk full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "disk full");
  EXPECT_EQ(Field(send, "state"), "pending");
  // An empty callback is allowed, and an unknown id is an ordinary answer: no error, Cancelled
  // false and an empty State.
  auto gone = CancelUnsentSend(db(), "no-such-op", {});
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->Cancelled);
  EXPECT_EQ(gone->State, "");
}

// The drainer's claim and a cancel meet on the one write connection:
// whichever comes first wins, never both, never neither; in either order
// and when they run at once.
TEST_F(SendsTest, ACancelAndAClaimNeverBothWin) {
  enum Order { kClaimFirst, kCancelFirst, kAtOnce };
  for (int i = 0; i < 30; ++i) {
    // Thirty rounds give each order ten turns: i = 0 claims first, i = 1 cancels first, i = 2 runs
    // both at once.
    const Order order = static_cast<Order>(i % 3);
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string send = Send(a1_, "<race" + std::to_string(i) + "@x>");
    // The claiming thread spins on this flag, so that its start-up time does not hand the cancel
    // an easy win.
    std::atomic<bool> go{false};
    bool claimed = false;
    auto claim = [&] {
      auto got = ClaimNextOperationAny(db());
      ASSERT_OK(got);
      claimed = got->has_value() && (*got)->ID == send;
    };
    // A placeholder error: should no branch assign a real result, the check after the race fails.
    Result<CancelledSend> cancel = Fail(Error::New("not run"));
    if (order == kClaimFirst) claim();
    if (order == kAtOnce) {
      std::thread claimer([&] {
        while (!go.load()) std::this_thread::yield();
        claim();
      });
      go.store(true);
      cancel = CancelUnsentSend(db(), send, {});
      // `claimed` is a plain bool written by the other thread; the join must come before it is
      // read.
      claimer.join();
    } else {
      cancel = CancelUnsentSend(db(), send, {});
    }
    if (order == kCancelFirst) claim();
    ASSERT_OK(cancel);
    // With both running at once either may win, so the winner is checked only in the two fixed
    // orders.
    if (order != kAtOnce) {
      EXPECT_EQ(claimed, order == kClaimFirst);
    }
    // Exactly one side wins: a claimed send keeps its row, a cancelled one is deleted. Two true
    // values would mean a message sent although its cancel was reported; two false ones, a send
    // that neither side took.
    EXPECT_NE(cancel->Cancelled, claimed);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id = ?", {send}), claimed ? 1 : 0);
    // ClaimNextOperationAny takes whatever is due, so a row left over from this round could be
    // claimed in place of the next round's send.
    ASSERT_OK(db().Exec("DELETE FROM operations"));
  }
}

}  // namespace
}  // namespace kestiva::db
