// The queue store over a real database file: coalescing, claims, settling,
// recovery, the bulk flag merge, failed rows, collection and the upgrade of
// a table made before the retry gate existed.
#include "core/db/operations/operations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "core/db/operations/ops_fixture_test.h"
#include "core/db/operations/sends.h"
#include "core/db/sqlite/sqlite.h"

namespace kestiva::db {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- Coalescing ------------------------------------------------------------

struct CoalesceCase {
  const char* name;
  const char* first_kind;
  std::string first_payload;
  bool first_inflight;  // the older row is already claimed
  const char* second_kind;
  std::string second_payload;
  std::string second_key;  // the coalescing key of the newer row
  bool replaced;           // the older row is gone
};

TEST_F(OpsTest, CoalescingReplacesOnlyPendingIntentsOfTheSameKey) {
  const CoalesceCase cases[] = {
      {"seen replaces seen", "set_flag", SetFlagPayloadJSON("seen", true), false, "set_flag",
       SetFlagPayloadJSON("seen", false), "set_flag:seen", true},
      {"flagged stands beside seen", "set_flag", SetFlagPayloadJSON("seen", true), false, "set_flag",
       SetFlagPayloadJSON("flagged", true), "set_flag:flagged", false},
      {"move replaces move whatever the target", "move", MovePayloadJSON("archive", true), false, "move",
       MoveToFolderPayloadJSON("Projects", true, false), "move", true},
      {"labels stand side by side", "move", MoveToFolderPayloadJSON("A", false, true), false, "move",
       MoveToFolderPayloadJSON("B", false, true), "move:label:B", false},
      {"same label replaces", "move", MoveToFolderPayloadJSON("A", false, true), false, "move",
       MoveToFolderPayloadJSON("A", true, true), "move:label:A", true},
      {"label addition beside a plain move", "move", MovePayloadJSON("trash", false), false, "move",
       MoveToFolderPayloadJSON("A", false, true), "move:label:A", false},
      {"delete beside move", "move", MovePayloadJSON("archive", true), false, "delete", "{}", "delete", false},
      {"delete replaces delete", "delete", "{}", false, "delete", "{}", "delete", true},
      {"pending send replaced", "send", SendPayloadJSON("a.eml", {"x@example.com"}, "Sent"), false, "send",
       SendPayloadJSON("b.eml", {"y@example.com"}, "Sent"), "send", true},
      {"in-flight send kept", "send", SendPayloadJSON("a.eml", {"x@example.com"}, "Sent"), true, "send",
       SendPayloadJSON("b.eml", {"y@example.com"}, "Sent"), "send", false},
      {"in-flight move kept", "move", MovePayloadJSON("archive", true), true, "move", MovePayloadJSON("trash", false),
       "move", false},
      {"unparsable flag payloads share the empty flag", "set_flag", "not json", false, "set_flag", "{\"flag\":7}",
       "set_flag:", true},
      {"bulk key carries flag and value", "set_flag_bulk", R"({"flag":"seen","value":true,"email_ids":["a"]})", false,
       "set_flag_bulk", R"({"flag":"seen","value":false,"email_ids":["a"]})", "set_flag_bulk:seen:false", false},
      {"append_sent replaces append_sent", "append_sent", AppendSentPayloadJSON("Sent", "a.eml"), false, "append_sent",
       AppendSentPayloadJSON("Sent", "b.eml"), "append_sent", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = "msg-" + std::to_string(++n);
    std::string first = Enqueue(email, c.first_kind, c.first_payload);
    if (c.first_inflight) SetRow(first, "state = 'inflight'");
    std::string second = Enqueue(email, c.second_kind, c.second_payload);
    EXPECT_EQ(coalesceKey(c.second_kind, c.second_payload), c.second_key);
    EXPECT_EQ(Field(second, "coalesce_key"), c.second_key);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id = ?", {first}), c.replaced ? 0 : 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id = ?", {second}), 1);
  }
}

TEST_F(OpsTest, AppendStoresTheRecordAndRefusesABlankTarget) {
  Operation blank;
  blank.EmailID = "  ";
  blank.AccountID = a1_;
  blank.Kind = "delete";
  blank.Payload = "{}";
  auto bad = AppendOperation(db(), blank);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "AppendOperation: empty email_id");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 0);

  Operation op;
  op.EmailID = "e1";
  op.AccountID = a1_;
  op.Kind = "move";
  op.Payload = MovePayloadJSON("archive", true);
  op.SourceRemote = "INBOX";
  op.ProviderMsgID = "7:42";
  op.RFCMessageID = "<m@x>";
  op.BatchID = "b1";
  op.State = "failed";  // ignored: a new row is always pending
  auto stored = AppendOperation(db(), op);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->ID.size(), 36u);
  EXPECT_EQ(stored->State, "pending");
  EXPECT_EQ(stored->CreatedAt, clock_.Now());
  auto claimed = ClaimNextOperationAny(db());
  ASSERT_OK(claimed);
  ASSERT_TRUE(claimed->has_value());
  const Operation& got = **claimed;
  EXPECT_EQ(got.ID, stored->ID);
  EXPECT_EQ(got.EmailID, "e1");
  EXPECT_EQ(got.AccountID, a1_);
  EXPECT_EQ(got.Payload, R"({"target_folder_type":"archive","mark_done":true})");
  EXPECT_EQ(got.SourceRemote, "INBOX");
  EXPECT_EQ(got.ProviderMsgID, "7:42");
  EXPECT_EQ(got.RFCMessageID, "<m@x>");
  EXPECT_EQ(got.BatchID, "b1");
  EXPECT_EQ(got.State, "inflight");
  EXPECT_EQ(got.CreatedAt, clock_.Now());
}

// Where a move or delete made from a row read a moment ago starts on the
// server: a move of the message may have landed in between, or the
// matching with the mail server's copies given a row the sync server gave
// its first address.
TEST_F(OpsTest, AQueuedMoveStartsWhereTheServerHoldsTheMessageNow) {
  const int64_t archive = AddFolder(a1_, "Archive", "archive");
  struct Case {
    const char* name;
    std::string read;           // the row's address as the caller read it
    const char* earlier_state;  // of an earlier move from INBOX 7:42, or "" for none
    bool landed;                // the earlier move's answer re-addressed the row (and its open moves)
    std::string now;            // the row's address when the operation is written
    std::string source, id;     // where the new one starts
  };
  const Case cases[] = {
      {"nothing moved since the read", "7:42", "", false, "7:42", "Archive", "7:42"},
      {"an open move not yet landed: from where it starts", "7:42", "inflight", false, "7:42", "INBOX", "7:42"},
      {"an open move that landed hands on its new address", "7:42", "inflight", true, "9:5", "Archive", "9:5"},
      {"a landed and settled move leaves the row's new address", "7:42", "confirmed", true, "9:5", "Archive", "9:5"},
      {"matched with the server's copy since the read", "", "", false, "9:5", "Archive", "9:5"},
      {"still waiting for the matching", "", "", false, "", "Archive", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "row-" + std::to_string(++n);
    // The caller's read: the row filed in Archive ahead of the answer, with
    // its INBOX address still.
    AddEmail(email, a1_, archive, 42 + n, "<m" + std::to_string(n) + "@x>");
    ASSERT_OK(db().Exec("UPDATE emails SET provider_message_id = ? WHERE id = ?", {c.read, email}));
    if (*c.earlier_state) {
      const std::string earlier = Enqueue(email, "move", MovePayloadJSON("archive", true), 0, "", "7:42");
      SetRow(earlier, "state = ?, source_remote = 'INBOX'", {std::string(c.earlier_state)});
      if (c.landed) SetRow(earlier, "source_remote = 'Archive', provider_msgid = '9:5'");
    }
    ASSERT_OK(db().Exec("UPDATE emails SET provider_message_id = ? WHERE id = ?", {c.now, email}));
    Operation op;
    op.EmailID = email;
    op.AccountID = a1_;
    op.Kind = "delete";
    op.Payload = "{}";
    op.SourceRemote = "Archive";
    op.ProviderMsgID = c.read;
    auto stored = AppendOperation(db(), op);
    ASSERT_OK(stored);
    EXPECT_EQ(Field(stored->ID, "source_remote"), c.source);
    EXPECT_EQ(Field(stored->ID, "provider_msgid"), c.id);
  }
}

// ---- Claims ----------------------------------------------------------------

TEST_F(OpsTest, ClaimTakesSendsFirstThenOldestAndNeverTwoOfOneTarget) {
  std::string move1 = Enqueue("e1", "move", MovePayloadJSON("archive", true));
  clock_.Advance(milliseconds(1));
  std::string flag2 = Enqueue("e2", "set_flag", SetFlagPayloadJSON("seen", true));
  // Same millisecond as flag2: insertion order decides.
  std::string flag3 = Enqueue("e3", "set_flag", SetFlagPayloadJSON("seen", true));
  clock_.Advance(milliseconds(1));
  std::string move1b = Enqueue("e1", "set_flag", SetFlagPayloadJSON("flagged", true));
  clock_.Advance(milliseconds(1));
  std::string send = Enqueue("<s@x>", "send", SendPayloadJSON("s.eml", {"a@x"}, ""), 0, "<s@x>");

  std::vector<std::string> order;
  for (;;) {
    auto c = ClaimNextOperationAny(db());
    ASSERT_OK(c);
    if (!c->has_value()) break;
    order.push_back((*c)->ID);
  }
  // e1's flag change waits behind its in-flight move.
  EXPECT_EQ(order, (std::vector<std::string>{send, move1, flag2, flag3}));
  ASSERT_OK(MarkOperationConfirmed(db(), move1, 0));
  auto next = ClaimNextOperationAny(db());
  ASSERT_OK(next);
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->ID, move1b);
}

TEST_F(OpsTest, ClaimHonoursTheRetryGateAndTheAccount) {
  std::string a = Enqueue("e1", "delete", "{}", a1_);
  std::string b = Enqueue("e2", "delete", "{}", a2_);
  SetRow(a, "next_attempt_at = ?", {NowMs() + 1000});

  auto none = ClaimNextOperation(db(), a1_);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto other = ClaimNextOperation(db(), a2_);
  ASSERT_OK(other);
  ASSERT_TRUE(other->has_value());
  EXPECT_EQ((*other)->ID, b);

  clock_.Advance(milliseconds(1000));
  auto due = ClaimNextOperation(db(), a1_);
  ASSERT_OK(due);
  ASSERT_TRUE(due->has_value());
  EXPECT_EQ((*due)->ID, a);
  EXPECT_EQ((*due)->Claims, 1);

  // A crash leaves rows in flight; the reset makes them claimable at once,
  // even one that had been put back with a future gate before.
  SetRow(a, "next_attempt_at = ?", {NowMs() + 60000});
  auto reset = ResetInflightOperations(db());
  ASSERT_OK(reset);
  EXPECT_EQ(*reset, 2);
  auto again = ClaimNextOperation(db(), a1_);
  ASSERT_OK(again);
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->ID, a);
  EXPECT_EQ((*again)->Claims, 2);
}

// A send that a worker may already have delivered must be recognisable as
// such on every way back to the queue, so that it is looked for in Sent
// before it goes out again.
TEST_F(OpsTest, SendsHandedOutBeforeCarryTheirClaims) {
  auto claim = [&]() -> Operation {
    auto c = ClaimNextOperationAny(db());
    EXPECT_OK(c);
    return c && c->has_value() ? **c : Operation{};
  };
  std::string id = Enqueue("<s@x>", "send", SendPayloadJSON("s.eml", {"a@x"}, ""), 0, "<s@x>");
  EXPECT_EQ(claim().Claims, 1);
  // Recovered after a crash.
  ASSERT_OK(ResetInflightOperations(db()));
  EXPECT_EQ(claim().Claims, 2);
  // Failed with a rate limit and requeued at start.
  ASSERT_OK(MarkOperationFailed(db(), id, "421 rate limit"));
  ASSERT_OK(RequeueRateLimitedFailures(db()));
  EXPECT_EQ(claim().Claims, 3);
  // Put back for a later attempt, then replaced by a new send of the same
  // Message-ID before it ran again.
  ASSERT_OK(MarkOperationRetry(db(), id, "timeout", clock_.Now()));
  std::string replacement = Enqueue("<s@x>", "send", SendPayloadJSON("s2.eml", {"a@x"}, ""), 0, "<s@x>");
  Operation again = claim();
  EXPECT_EQ(again.ID, replacement);
  EXPECT_EQ(again.Claims, 4);
  // A send never handed out is claimed for the first time.
  Enqueue("<t@x>", "send", SendPayloadJSON("t.eml", {"a@x"}, ""), 0, "<t@x>");
  EXPECT_EQ(claim().Claims, 1);
}

// A send found in flight when the program starts may have been handed to the
// server: it is marked, the mark survives the automatic ways back to the
// queue and a replacement, and only the user's retry clears it.
TEST_F(OpsTest, SendsFoundInFlightAreMarkedInterruptedUntilTheUserRetries) {
  auto claim = [&]() -> Operation {
    auto c = ClaimNextOperationAny(db());
    EXPECT_OK(c);
    return c && c->has_value() ? **c : Operation{};
  };
  std::string send = Enqueue("<s@x>", "send", SendPayloadJSON("s.eml", {"a@x"}, ""), 0, "<s@x>");
  std::string move = Enqueue("m1", "move", MovePayloadJSON("trash", false));
  EXPECT_FALSE(claim().Interrupted);
  EXPECT_EQ(claim().ID, move);
  ASSERT_OK(ResetInflightOperations(db()));
  Operation s = claim();
  EXPECT_EQ(s.ID, send);
  EXPECT_TRUE(s.Interrupted);
  EXPECT_FALSE(claim().Interrupted) << "only sends may have been handed over";

  // Waiting for a later attempt, requeued at start, replaced: still marked.
  ASSERT_OK(MarkOperationRetry(db(), send, "sent check: connection reset", clock_.Now()));
  EXPECT_TRUE(claim().Interrupted);
  ASSERT_OK(MarkOperationFailed(db(), send, "rate limit"));
  ASSERT_OK(RequeueRateLimitedFailures(db()));
  EXPECT_TRUE(claim().Interrupted);
  ASSERT_OK(MarkOperationRetry(db(), send, "timeout", clock_.Now()));
  std::string replacement = Enqueue("<s@x>", "send", SendPayloadJSON("s2.eml", {"a@x"}, ""), 0, "<s@x>");
  Operation r = claim();
  EXPECT_EQ(r.ID, replacement);
  EXPECT_TRUE(r.Interrupted);

  // Stale in the collector's eyes: marked as at a start.
  std::string stale = Enqueue("<t@x>", "send", SendPayloadJSON("t.eml", {"a@x"}, ""), 0, "<t@x>");
  EXPECT_EQ(claim().ID, stale);
  clock_.Advance(seconds(200));
  ASSERT_OK(ResetStaleInflightOperations(db(), clock_.Now() - seconds(180)));
  EXPECT_TRUE(claim().Interrupted);

  // Only the send's own retry clears it, which the user reaches after its
  // warning; a retry of the failed changes leaves the send as it is.
  for (const std::string& id : {replacement, stale}) ASSERT_OK(MarkOperationFailed(db(), id, "send outcome unknown"));
  ASSERT_OK(RequeueFailedSend(db(), "<s@x>"));
  EXPECT_FALSE(claim().Interrupted);
  ASSERT_OK(RequeueFailedChanges(db()));
  EXPECT_EQ(Field(stale, "state") + " " + Field(stale, "interrupted"), "failed 1");
  ASSERT_OK(RequeueFailedSend(db(), "<t@x>"));
  Operation t = claim();
  EXPECT_EQ(t.ID, stale);
  EXPECT_FALSE(t.Interrupted);
}

// "Retry all" under the changes that failed takes back every failed change
// and no send: a send that may have been delivered, and one told "Not
// sent", wait for their own Retry. No row loses the record of how its last
// try ended.
TEST_F(OpsTest, RetryingTheFailedChangesLeavesEverySendAndEveryRecord) {
  const std::string unknown_outcome = R"({"said":"nothing","stage":"data-ended"})";
  struct Row {
    const char* name;
    const char* kind;
    std::string payload;
    const char* outcome;
    bool retried;
    std::string id = "";
  };
  Row rows[] = {
      {"an archive", "move", MovePayloadJSON("archive", true), R"({"said":"no","code":"NOPERM"})", true},
      {"a flag change", "set_flag", SetFlagPayloadJSON("flagged", true), R"({"said":"no"})", true},
      {"a deletion", "delete", "{}", "", true},
      {"a copy for Sent", "append_sent", AppendSentPayloadJSON("Sent", "c.eml"), R"({"said":"no","code":"OVERQUOTA"})",
       true},
      {"a send that may have gone", "send", SendPayloadJSON("u.eml", {"a@x"}, ""), unknown_outcome.c_str(), false},
      {"a send not sent", "send", SendPayloadJSON("n.eml", {"a@x"}, ""), R"({"said":"no","code":"554"})", false},
  };
  int n = 0;
  for (Row& r : rows) {
    const std::string key = std::string(r.kind) == "send" ? "<s" + std::to_string(++n) + "@x>" : "e" + std::to_string(++n);
    r.id = Enqueue(key, r.kind, r.payload, a1_, std::string(r.kind) == "send" ? key : "");
    SetRow(r.id, "state = 'failed', attempts = 6, next_attempt_at = 99, last_error = 'refused', outcome = ?, "
                 "data_ended = ?",
           {std::string(r.outcome), std::string(r.name) == "a send that may have gone"});
  }
  auto retried = RequeueFailedChanges(db());
  ASSERT_OK(retried);
  EXPECT_EQ(*retried, 4);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Field(r.id, "state") + " " + Field(r.id, "attempts") + " " + Field(r.id, "next_attempt_at"),
              r.retried ? "pending 0 0" : "failed 6 99");
    EXPECT_EQ(Field(r.id, "outcome"), r.outcome);
    EXPECT_EQ(Field(r.id, "last_error"), "refused");
  }
  EXPECT_EQ(Field(rows[4].id, "data_ended"), "1") << "the evidence that the mail may have gone";
}

// Whether a later change of the message owns the state a failed one
// changed: only a change of the same part of it, queued after it, and not
// failed itself.
TEST_F(OpsTest, ALaterChangeOfTheSamePartOfTheMessageOwnsIt) {
  struct Case {
    const char* name;
    const char* first_kind;
    std::string first_payload;
    const char* later_kind;  // "" for none
    std::string later_payload;
    const char* later_state;
    bool owns;
  };
  const Case cases[] = {
      {"nothing after it", "move", MovePayloadJSON("archive", true), "", "", "", false},
      {"a later move", "move", MovePayloadJSON("archive", true), "move", MovePayloadJSON("trash", false), "pending",
       true},
      {"a later move that landed", "move", MovePayloadJSON("archive", true), "move", MovePayloadJSON("inbox", false),
       "confirmed", true},
      {"a later move that failed too", "move", MovePayloadJSON("archive", true), "move",
       MovePayloadJSON("trash", false), "failed", false},
      {"a later deletion", "move", MovePayloadJSON("archive", true), "delete", "{}", "inflight", true},
      {"a later flag change", "move", MovePayloadJSON("archive", true), "set_flag", SetFlagPayloadJSON("seen", true),
       "pending", false},
      {"a label added later", "move", MovePayloadJSON("archive", true), "move",
       MoveToFolderPayloadJSON("Travel", false, true), "pending", false},
      {"a later change of the same flag", "set_flag", SetFlagPayloadJSON("flagged", true), "set_flag",
       SetFlagPayloadJSON("flagged", false), "pending", true},
      {"a later change of the other flag", "set_flag", SetFlagPayloadJSON("flagged", true), "set_flag",
       SetFlagPayloadJSON("seen", true), "pending", false},
      {"a later move of a flagged message", "set_flag", SetFlagPayloadJSON("seen", true), "move",
       MovePayloadJSON("archive", true), "pending", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "m" + std::to_string(++n);
    const std::string first = Enqueue(email, c.first_kind, c.first_payload);
    SetRow(first, "state = 'failed'");
    if (*c.later_kind) {
      clock_.Advance(std::chrono::milliseconds(1));
      SetRow(Enqueue(email, c.later_kind, c.later_payload), "state = ?", {std::string(c.later_state)});
    }
    auto op = GetOperation(db(), first);
    ASSERT_OK(op);
    ASSERT_TRUE(op->has_value());
    auto owns = LaterChangeOwns(db(), **op);
    ASSERT_OK(owns);
    EXPECT_EQ(*owns, c.owns);
  }
  // One queued before it owns nothing of what it did.
  const std::string earlier = Enqueue("e", "move", MovePayloadJSON("trash", false));
  clock_.Advance(std::chrono::milliseconds(1));
  const std::string failed = Enqueue("e", "delete", "{}");
  SetRow(failed, "state = 'failed'");
  auto op = GetOperation(db(), failed);
  ASSERT_OK(op);
  auto owns = LaterChangeOwns(db(), **op);
  ASSERT_OK(owns);
  EXPECT_FALSE(*owns) << earlier;
}

TEST_F(OpsTest, AccountClaimAlsoPutsSendsFirst) {
  std::string move = Enqueue("e1", "move", MovePayloadJSON("trash", false), a1_);
  Enqueue("<o@x>", "send", SendPayloadJSON("o.eml", {}, ""), a2_, "<o@x>");
  clock_.Advance(milliseconds(5));
  std::string sent = Enqueue("<s@x>:sent", "append_sent", AppendSentPayloadJSON("Sent", "s.eml"), a1_, "<s@x>");
  auto c = ClaimNextOperation(db(), a1_);
  ASSERT_OK(c);
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->ID, sent);
  auto d = ClaimNextOperation(db(), a1_);
  ASSERT_OK(d);
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->ID, move);
}

// ---- Settling --------------------------------------------------------------

TEST_F(OpsTest, SettleCallsWriteStateAttemptsErrorAndGate) {
  struct Case {
    const char* name;
    std::function<Error(Database&, const std::string&)> settle;
    const char* state;
    int attempts;  // starting from 2
    std::string last_error;
    int64_t gate;  // next_attempt_at afterwards
    int64_t mod_seq;
    bool waiting_server = false;
  };
  TimePoint later = clock_.Now() + seconds(30);
  int64_t later_ms = UnixMillis(later);
  const Case cases[] = {
      {"confirmed", [](Database& d, const std::string& id) { return MarkOperationConfirmed(d, id, 9001); }, "confirmed",
       2, "", 5, 9001},
      {"failed", [](Database& d, const std::string& id) { return MarkOperationFailed(d, id, "boom"); }, "failed", 3,
       "boom", 5, 0},
      {"retry", [&](Database& d, const std::string& id) { return MarkOperationRetry(d, id, "later", later); },
       "pending", 3, "later", later_ms, 0},
      {"soft retry", [&](Database& d, const std::string& id) { return MarkOperationRetrySoft(d, id, "wait", later); },
       "pending", 2, "wait", later_ms, 0},
      {"waiting for the server",
       [&](Database& d, const std::string& id) {
         auto held = MarkOperationWaitingForServer(d, id, a1_, kWaitsForMailServer, false, "refused", later);
         return held ? Error() : held.error();
       },
       "pending", 2, "refused", later_ms, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Enqueue("e" + std::to_string(++n), "delete", "{}");
    // It waited for its server before this try: any other outcome ends that.
    SetRow(id, "state = 'inflight', attempts = 2, last_error = 'old', next_attempt_at = 5, waiting_server = 1");
    clock_.Advance(milliseconds(7));
    ASSERT_OK(c.settle(db(), id));
    EXPECT_EQ(Field(id, "waiting_server"), c.waiting_server ? "1" : "0");
    EXPECT_EQ(Field(id, "state"), c.state);
    EXPECT_EQ(Field(id, "attempts"), std::to_string(c.attempts));
    EXPECT_EQ(Field(id, "last_error"), c.last_error);
    EXPECT_EQ(Field(id, "mod_seq"), std::to_string(c.mod_seq));
    EXPECT_EQ(Field(id, "updated_at"), std::to_string(NowMs()));
    EXPECT_EQ(Field(id, "next_attempt_at"), std::to_string(c.gate));
  }
}

TEST_F(OpsTest, StoredErrorTextsAreCutTo500BytesOnACharacterBoundary) {
  std::string id = Enqueue("e1", "delete", "{}");
  ASSERT_OK(MarkOperationFailed(db(), id, std::string(2000, 'x')));
  EXPECT_EQ(Field(id, "last_error").size(), 500u);
  // 499 ASCII bytes then a two-byte character: the character does not fit.
  ASSERT_OK(MarkOperationRetry(db(), id, std::string(499, 'y') + "\xc3\xa9tail", clock_.Now()));
  EXPECT_EQ(Field(id, "last_error"), std::string(499, 'y'));
}

// ---- Recovery --------------------------------------------------------------

// Rows of older builds, which kept no record of their try, are read by
// their words: overload and the watchdog at every start, a lost sign-in at
// the user's own.
TEST_F(OpsTest, MarkerRequeuesPickTheirFailures) {
  struct Row {
    std::string id;
    int64_t account;
    const char* error;
    bool by_rate_limit;
    bool by_auth_a1;
  };
  std::vector<Row> rows = {
      {"", a1_, "Server said RATE LIMIT exceeded", true, false},
      {"", a1_, "op watchdog: exec exceeded hard deadline", true, false},
      {"", a1_, "NO [BUSY] try later", true, false},
      {"", a1_, "server busy", true, false},
      {"", a1_, "Too Many Concurrent connections", true, false},
      {"", a1_, "oauth: invalid_grant", false, true},
      {"", a1_, "oauth: invalid-grant", false, true},  // "_" is a LIKE wildcard
      {"", a1_, "Token has been expired or revoked.", false, true},
      // No sign-in here (the account was removed on another device), or
      // the SMTP server refused the password: a new sign-in mends both.
      {"", a1_, "build provider: this device holds no sign-in credential for the account", false, true},
      {"", a1_, "send: smtp auth: 535 5.7.8 Authentication credentials invalid", false, true},
      {"", a1_, "send: smtp auth: 454 4.7.0 Temporary authentication failure", false, false},
      {"", a2_, "oauth: invalid_grant", false, false},
      {"", a1_, "mailbox does not exist", false, false},
      {"", a1_, "nobusy", false, false},
  };
  int n = 0;
  for (auto& r : rows) {
    r.id = Enqueue("e" + std::to_string(++n), "delete", "{}", r.account);
    SetRow(r.id, "state = 'failed', attempts = 4, next_attempt_at = 99, last_error = ?", {r.error});
  }
  auto auth = RequeueSignInFailures(db(), a1_, SignedInBy::kUser);
  ASSERT_OK(auth);
  auto rate = RequeueRateLimitedFailures(db());
  ASSERT_OK(rate);
  int want_auth = 0, want_rate = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    want_auth += r.by_auth_a1;
    want_rate += r.by_rate_limit;
    bool requeued = r.by_auth_a1 || r.by_rate_limit;
    EXPECT_EQ(Field(r.id, "state"), requeued ? "pending" : "failed");
    EXPECT_EQ(Field(r.id, "attempts"), requeued ? "0" : "4");
    EXPECT_EQ(Field(r.id, "next_attempt_at"), requeued ? "0" : "99");
  }
  EXPECT_EQ(*auth, want_auth);
  EXPECT_EQ(*rate, want_rate);

  auto all = RequeueFailedChanges(db());
  ASSERT_OK(all);
  EXPECT_EQ(*all, static_cast<int64_t>(rows.size()) - want_auth - want_rate);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE state <> 'pending'"), 0);
}

// A failed row's record says whether the server refused the sign-in, and
// which server: a connection's sign-in mends the rows its own server
// refused, the user's own sign-in every one. The words are no evidence
// where a record is kept.
TEST_F(OpsTest, SignInFailuresComeBackByTheRecordOfTheirTry) {
  const std::string imap_refused =
      R"({"said":"answer","protocol":"imap","stage":"sign-in","status":"NO","reason":"AUTHENTICATIONFAILED"})";
  const std::string smtp_refused = R"({"said":"answer","protocol":"smtp","stage":"sign-in","code":535})";
  struct Row {
    const char* name;
    int64_t account;
    const char* kind;
    std::string outcome;
    const char* error;
    bool by_incoming, by_outgoing, by_user;
  } rows[] = {
      {"the IMAP server refused the password", a1_, "move", imap_refused, "failed to login: Authentication failed",
       true, false, true},
      {"the SMTP server refused the password", a1_, "send", smtp_refused, "smtp auth: 535 5.7.8 Invalid", false, true,
       true},
      {"an older build's text of a refusal", a1_, "send", "", "smtp auth: 535 5.7.8 Invalid", false, false, true},
      {"words of a refusal, but nothing answered", a1_, "send",
       R"({"said":"nothing","protocol":"smtp","stage":"sign-in"})",
       "smtp auth: 535-looking words: read: connection closed by server", false, false, false},
      {"the sign-in service failing for now", a1_, "move",
       R"({"said":"later","protocol":"imap","stage":"sign-in","status":"NO","reason":"UNAVAILABLE"})",
       "failed to login: Temporary authentication failure", false, false, false},
      {"a refusal of the change itself", a1_, "move",
       R"({"said":"answer","protocol":"imap","stage":"request","status":"NO","reason":"TRYCREATE"})",
       "move: imap: NO [TRYCREATE] Mailbox doesn't exist", false, false, false},
      {"another account's refusal", a2_, "move", imap_refused, "failed to login", false, false, false},
  };
  for (SignedInBy by : {SignedInBy::kIncoming, SignedInBy::kOutgoing, SignedInBy::kUser}) {
    std::vector<std::string> ids;
    int want = 0;
    for (const Row& r : rows) {
      ids.push_back(Enqueue("si" + std::to_string(ids.size()) + "-" + std::to_string(static_cast<int>(by)), r.kind,
                            "{}", r.account));
      SetRow(ids.back(), "state = 'failed', attempts = 6, last_error = ?, outcome = ?",
             {std::string(r.error), r.outcome});
      want += by == SignedInBy::kIncoming ? r.by_incoming : by == SignedInBy::kOutgoing ? r.by_outgoing : r.by_user;
    }
    auto n = RequeueSignInFailures(db(), a1_, by);
    ASSERT_OK(n);
    EXPECT_EQ(*n, want);
    for (size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(rows[i].name);
      const bool back = by == SignedInBy::kIncoming   ? rows[i].by_incoming
                        : by == SignedInBy::kOutgoing ? rows[i].by_outgoing
                                                      : rows[i].by_user;
      EXPECT_EQ(Field(ids[i], "state"), back ? "pending" : "failed");
      EXPECT_EQ(Field(ids[i], "attempts"), back ? "0" : "6");
    }
    ASSERT_OK(db().Exec("DELETE FROM operations"));
  }
}

// The account's server answers again: what waits out a back-off after a
// failed try may go now; nothing else of the queue changes.
TEST_F(OpsTest, BringingForwardTakesOnlyTheAccountsRowsWaitingAfterAFailure) {
  struct Row {
    const char* name;
    int64_t account;
    const char* kind;
    const char* set;  // the row's state, gate and error
    bool brought;
  };
  const int64_t later = NowMs() + 1800000;
  const Row rows[] = {
      {"a move waiting after a failure", a1_, "move", "next_attempt_at = ?, last_error = 'connection refused'", true},
      {"a flag change too", a1_, "set_flag", "next_attempt_at = ?, last_error = 'timed out'", true},
      {"a send keeps its own schedule", a1_, "send", "next_attempt_at = ?, last_error = '451 try later'", false},
      {"a send waiting for its server", a1_, "send",
       "next_attempt_at = ?, last_error = 'connection refused', waiting_server = 1", true},
      {"a send waiting for its sync server", a1_, "send",
       "next_attempt_at = ?, last_error = 'sync server returned 503', waiting_server = 2", true},
      {"another account's row", a2_, "move", "next_attempt_at = ?, last_error = 'connection refused'", false},
      {"a row that never failed", a1_, "move", "next_attempt_at = ?, last_error = ''", false},
      {"a row already due", a1_, "delete", "next_attempt_at = 0, last_error = 'connection refused'", false},
      {"a failed row", a1_, "move", "state = 'failed', next_attempt_at = ?, last_error = 'connection refused'", false},
  };
  std::vector<std::string> ids;
  int n = 0;
  for (const Row& r : rows) {
    ids.push_back(Enqueue("bf" + std::to_string(++n), r.kind, "{}", r.account));
    if (std::string(r.set).find('?') != std::string::npos) {
      SetRow(ids.back(), r.set, {later});
    } else {
      SetRow(ids.back(), r.set);
    }
  }
  auto brought = BringForwardWaitingOperations(db(), a1_);
  ASSERT_OK(brought);
  EXPECT_EQ(*brought, 4);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string at = Field(ids[i], "next_attempt_at");
    if (rows[i].brought) {
      EXPECT_EQ(at, std::to_string(NowMs()));
    } else {
      EXPECT_NE(at, std::to_string(NowMs()));
    }
  }
}

// The account served by the sync server again brings forward only what
// waited for that: a row the sync server asked to come back later, or one
// waiting for a server that is away, keeps its wait.
TEST_F(OpsTest, TheAccountServedAgainBringsForwardOnlyItsRowsWaitingForASignIn) {
  struct Row {
    const char* name;
    int64_t account;
    const char* kind;
    const char* set;
    bool brought;
  };
  const int64_t later = NowMs() + 300000;
  const Row rows[] = {
      {"a move the hub refused", a1_, "move", "next_attempt_at = ?, last_error = 'gone', waiting_server = 3", true},
      {"a send waiting for the sign-in", a1_, "send", "next_attempt_at = ?, last_error = 'gone', waiting_server = 3",
       true},
      {"a move the hub asked to come later", a1_, "move",
       "next_attempt_at = ?, last_error = '503', waiting_server = 2, asked_later_at = 1", false},
      {"a move waiting for the mail server", a1_, "move",
       "next_attempt_at = ?, last_error = 'refused', waiting_server = 1", false},
      {"another account's", a2_, "move", "next_attempt_at = ?, last_error = 'gone', waiting_server = 3", false},
  };
  std::vector<std::string> ids;
  int n = 0;
  for (const Row& r : rows) {
    ids.push_back(Enqueue("sw" + std::to_string(++n), r.kind, "{}", r.account));
    SetRow(ids.back(), r.set, {later});
  }
  auto brought = BringForwardSignInWaits(db(), a1_);
  ASSERT_OK(brought);
  EXPECT_EQ(*brought, 2);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(Field(ids[i], "next_attempt_at"), std::to_string(rows[i].brought ? NowMs() : later));
  }
}

// A try found the account's server away: the account's other pending rows
// bound for the same server wait with it, listed as waiting; rows for the
// other server (its sends, or its changes), of other accounts, in flight,
// or already waiting longer are left as they are.
TEST_F(OpsTest, RowsBoundForAServerThatIsAwayWaitWithTheFirstThatFoundIt) {
  struct Row {
    const char* name;
    int64_t account;
    const char* kind;
    const char* set;
    bool held;
  };
  const int64_t until = NowMs() + 20000;
  const Row rows[] = {
      {"the move that tried", a1_, "move", "state = 'inflight', attempts = 1", false},
      {"a move due now", a1_, "move", "next_attempt_at = 0", true},
      {"a flag change due soon", a1_, "set_flag", "next_attempt_at = ?", true},
      {"its Sent copy goes to the same server", a1_, "append_sent", "next_attempt_at = 0", true},
      {"a send goes to the other server", a1_, "send", "next_attempt_at = 0", false},
      {"another account's move", a2_, "move", "next_attempt_at = 0", false},
      {"a move in flight", a1_, "move", "state = 'inflight', next_attempt_at = 0", false},
      {"a move waiting longer already", a1_, "delete", "next_attempt_at = ?", false},
  };
  std::vector<std::string> ids;
  int n = 0;
  for (const Row& r : rows) {
    ids.push_back(Enqueue("hold" + std::to_string(++n), r.kind, "{}", r.account));
    const bool soon = std::string(r.name).find("soon") != std::string::npos;
    if (std::string(r.set).find('?') != std::string::npos) {
      SetRow(ids.back(), r.set, {soon ? NowMs() + 5000 : until + 60000});
    } else {
      SetRow(ids.back(), r.set);
    }
  }
  auto held = MarkOperationWaitingForServer(db(), ids[0], a1_, kWaitsForMailServer, false,
                                            "dial tcp: connection refused", FromUnixMillis(until));
  ASSERT_OK(held);
  EXPECT_EQ(*held, 3);
  EXPECT_EQ(Field(ids[0], "state"), "pending");
  EXPECT_EQ(Field(ids[0], "attempts"), "1") << "no attempt spent";
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const bool waits = i == 0 || rows[i].held;
    EXPECT_EQ(Field(ids[i], "waiting_server"), waits ? "1" : "0");
    if (waits) {
      EXPECT_EQ(Field(ids[i], "next_attempt_at"), std::to_string(until));
      EXPECT_EQ(Field(ids[i], "last_error"), "dial tcp: connection refused");
    }
  }
  // Sends wait with a send.
  SetRow(ids[4], "state = 'inflight'");
  ASSERT_OK(MarkOperationWaitingForServer(db(), ids[4], a1_, kWaitsForMailServer, true,
                                          "smtp dial: connection refused", FromUnixMillis(until)));
  EXPECT_EQ(Field(ids[4], "waiting_server"), "1");
  EXPECT_EQ(Field(ids[1], "last_error"), "dial tcp: connection refused") << "a change is not a send";

  auto listed = ListOperationsWaitingForServer(db(), 0);
  ASSERT_OK(listed);
  std::vector<std::string> listed_ids;
  for (const auto& op : *listed) {
    listed_ids.push_back(op.ID);
    EXPECT_EQ(op.WaitingServer, kWaitsForMailServer);
  }
  // Newest first.
  EXPECT_EQ(listed_ids, (std::vector<std::string>{ids[4], ids[3], ids[2], ids[1], ids[0]}));

  // The sync server carries every change of its accounts: what the account
  // owes it waits with the first try that found it away, sends and changes
  // alike, marked as waiting for it.
  const int64_t later = until + 10000;
  SetRow(ids[5], "state = 'inflight'");
  SetRow(ids[1], "next_attempt_at = 0");
  SetRow(ids[4], "next_attempt_at = 0");
  auto by_hub = MarkOperationWaitingForServer(db(), ids[5], a2_, kWaitsForSyncServer, false,
                                              "can't reach the sync server", FromUnixMillis(later));
  ASSERT_OK(by_hub);
  EXPECT_EQ(*by_hub, 0) << "account 2 owes nothing more";
  EXPECT_EQ(Field(ids[5], "waiting_server"), "2");
  ASSERT_OK(MarkOperationWaitingForServer(db(), ids[0], a1_, kWaitsForSyncServer, false,
                                          "can't reach the sync server", FromUnixMillis(later)));
  for (size_t i : {size_t{0}, size_t{1}, size_t{4}}) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(Field(ids[i], "waiting_server"), "2");
    EXPECT_EQ(Field(ids[i], "next_attempt_at"), std::to_string(later));
  }
  EXPECT_FALSE(MarkOperationWaitingForServer(db(), ids[0], a1_, kWaitsForNoServer, false, "x", FromUnixMillis(later)))
      << "a row waits for a server";

  // A refused sign-in is tried again by the row that met it: what waits
  // with it is held twice as far, and a send's refusal holds the sends.
  for (size_t i : {size_t{1}, size_t{2}, size_t{4}}) SetRow(ids[i], "next_attempt_at = 0, waiting_server = 0");
  const int64_t signin = NowMs() + 30000;
  const std::string refused = R"({"said":"answer","protocol":"imap","stage":"sign-in","status":"NO"})";
  ASSERT_OK(MarkOperationWaitingForServer(db(), ids[0], a1_, kWaitsForSignIn, false, "failed to login",
                                          FromUnixMillis(signin), refused));
  EXPECT_EQ(Field(ids[0], "next_attempt_at"), std::to_string(signin));
  for (size_t i : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(Field(ids[i], "waiting_server"), "3");
    EXPECT_EQ(Field(ids[i], "next_attempt_at"), std::to_string(signin + 30000));
    EXPECT_EQ(Field(ids[i], "outcome"), refused) << "why it waits goes with the words";
  }
  EXPECT_EQ(Field(ids[4], "waiting_server"), "0") << "a send has its own sign-in";
  SetRow(ids[4], "state = 'inflight'");
  ASSERT_OK(MarkOperationWaitingForServer(db(), ids[4], a1_, kWaitsForSignIn, true, "smtp auth: 535",
                                          FromUnixMillis(signin)));
  EXPECT_EQ(Field(ids[4], "waiting_server"), "3");
  EXPECT_EQ(Field(ids[1], "last_error"), "failed to login") << "a change is not a send";
}

TEST_F(OpsTest, StaleInflightRowsGoBackAndPlaceholderFailuresAreDropped) {
  std::string old_row = Enqueue("e1", "delete", "{}");
  SetRow(old_row, "state = 'inflight', next_attempt_at = 77");
  clock_.Advance(seconds(200));
  std::string fresh = Enqueue("e2", "delete", "{}");
  SetRow(fresh, "state = 'inflight'");
  // A send untouched as long may still wait for its server's answer for
  // the message: it is stale only past the sends' own cut-off.
  std::string sending = Enqueue("<w@x>", "send", SendPayloadJSON("w.eml", {"a@x"}, ""), 0, "<w@x>");
  SetRow(sending, "state = 'inflight', updated_at = " + std::to_string(UnixMillis(clock_.Now() - seconds(200))));
  auto reset = ResetStaleInflightOperations(db(), clock_.Now() - seconds(180), clock_.Now() - seconds(900));
  ASSERT_OK(reset);
  EXPECT_EQ(*reset, 1);
  EXPECT_EQ(Field(old_row, "state"), "pending");
  EXPECT_EQ(Field(old_row, "next_attempt_at"), "0");
  EXPECT_EQ(Field(fresh, "state"), "inflight");
  EXPECT_EQ(Field(sending, "state"), "inflight");
  clock_.Advance(seconds(800));
  reset = ResetStaleInflightOperations(db(), clock_.Now() - seconds(180), clock_.Now() - seconds(900));
  ASSERT_OK(reset);
  EXPECT_EQ(Field(sending, "state"), "pending");
  EXPECT_EQ(Field(sending, "interrupted"), "1");

  int64_t sent = AddFolder(a1_, "Sent", "sent");
  AddEmail("placeholder", a1_, sent, -5, "<p@x>");
  AddEmail("real", a1_, sent, 5, "<r@x>");
  std::string by_uid = Enqueue("placeholder", "set_flag", SetFlagPayloadJSON("seen", true));
  std::string by_msgid = Enqueue("other", "move", MovePayloadJSON("trash", false), 0, "", "12:-99");
  std::string real = Enqueue("real", "move", MovePayloadJSON("trash", false), 0, "", "12:99");
  std::string pending = Enqueue("placeholder", "delete", "{}");
  for (const auto& id : {by_uid, by_msgid, real}) SetRow(id, "state = 'failed'");
  auto dropped = DropPlaceholderFailedOperations(db());
  ASSERT_OK(dropped);
  EXPECT_EQ(*dropped, 2);
  EXPECT_EQ(Field(real, "state"), "failed");
  EXPECT_EQ(Field(pending, "state"), "pending");
}

// ---- Bulk flag merge -------------------------------------------------------

std::vector<std::string> Ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

TEST_F(OpsTest, BulkFlagMergeGathersIdsUntilTheThreshold) {
  const Duration delay = seconds(45);
  int64_t created = NowMs();
  auto first = MergeBulkFlagOperation(db(), a1_, "seen", true, Ids(0, 10), delay, 500);
  ASSERT_OK(first);
  EXPECT_EQ(first->Count, 10);
  EXPECT_FALSE(first->Ready);
  std::string key = BulkFlagEmailKey(a1_, "seen", true);
  EXPECT_EQ(key, "bulk:" + std::to_string(a1_) + ":seen:true");
  Row row = db().QueryRow("SELECT id, next_attempt_at, coalesce_key, kind FROM operations WHERE email_id = ?", {key});
  ASSERT_TRUE(row.ok()) << row.Err().Message();
  std::string id = row.Text(0);
  EXPECT_EQ(row.Int64(1), created + 45000);
  EXPECT_EQ(row.Text(2), "set_flag_bulk:seen:true");
  EXPECT_EQ(row.Text(3), "set_flag_bulk");

  clock_.Advance(seconds(10));
  // Repeats and empty ids do not count; the gate stays where it was.
  auto second = MergeBulkFlagOperation(db(), a1_, "seen", true, {"m3", "", "m9", "m10", "m10"}, delay, 500);
  ASSERT_OK(second);
  EXPECT_EQ(second->Count, 11);
  EXPECT_FALSE(second->Ready);
  EXPECT_EQ(Field(id, "next_attempt_at"), std::to_string(created + 45000));
  auto payload = ParseBulkFlagPayload(Field(id, "payload"));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->EmailIDs.front(), "m0");
  EXPECT_EQ(payload->EmailIDs.back(), "m10");

  auto full = MergeBulkFlagOperation(db(), a1_, "seen", true, Ids(11, 500), delay, 500);
  ASSERT_OK(full);
  EXPECT_EQ(full->Count, 500);
  EXPECT_TRUE(full->Ready);
  EXPECT_EQ(Field(id, "next_attempt_at"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 1);

  // A different value is a different operation.
  auto unread = MergeBulkFlagOperation(db(), a1_, "seen", false, {"m1"}, delay, 0);
  ASSERT_OK(unread);
  EXPECT_TRUE(unread->Ready);  // a threshold of 0 counts as 1
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 2);
}

TEST_F(OpsTest, BulkFlagMergeWithNothingToAddWritesNothing) {
  for (const auto& [account, ids] :
       std::vector<std::pair<int64_t, std::vector<std::string>>>{{a1_, {"", ""}}, {a1_, {}}, {0, {"m1"}}}) {
    auto r = MergeBulkFlagOperation(db(), account, "seen", true, ids, seconds(45), 500);
    ASSERT_OK(r);
    EXPECT_EQ(r->Count, 0);
    EXPECT_FALSE(r->Ready);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 0);
}

TEST_F(OpsTest, BulkFlagMergeStartsAfreshFromACorruptPayload) {
  auto first = MergeBulkFlagOperation(db(), a1_, "seen", true, {"m1"}, seconds(45), 500);
  ASSERT_OK(first);
  ASSERT_OK(db().Exec("UPDATE operations SET payload = '{broken'"));
  auto second = MergeBulkFlagOperation(db(), a1_, "seen", true, {"m2"}, seconds(45), 500);
  ASSERT_OK(second);
  EXPECT_EQ(second->Count, 1);
  Row r = db().QueryRow("SELECT payload FROM operations");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Text(0), R"({"flag":"seen","value":true,"email_ids":["m2"]})");
  // A payload that names no flag keeps the merge's own.
  ASSERT_OK(db().Exec(R"(UPDATE operations SET payload = '{"email_ids":["m2"]}')"));
  auto third = MergeBulkFlagOperation(db(), a1_, "seen", true, {"m3"}, seconds(45), 500);
  ASSERT_OK(third);
  EXPECT_EQ(third->Count, 2);
  Row after = db().QueryRow("SELECT payload FROM operations");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.Text(0), R"({"flag":"seen","value":true,"email_ids":["m2","m3"]})");
}

// ---- Failed rows, collection and status ------------------------------------

TEST_F(OpsTest, FailedRowsAreListedNewestFirstAndTakenOnlyWhileFailed) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(Enqueue("e" + std::to_string(i), "delete", "{}", i % 2 ? a2_ : a1_));
    clock_.Advance(milliseconds(1));
    ASSERT_OK(MarkOperationFailed(db(), ids.back(), "x"));
  }
  auto all = ListAllFailedOperations(db(), 0);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 50u);
  EXPECT_EQ(all->front().ID, ids.back());
  auto few = ListAllFailedOperations(db(), 3);
  ASSERT_OK(few);
  EXPECT_EQ(few->size(), 3u);
  auto mine = ListFailedOperations(db(), a1_);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 30u);
  EXPECT_EQ(mine->front().ID, ids[58]);
  EXPECT_EQ(mine->back().ID, ids[0]);

  auto one = TakeFailedOperations(db(), ids[0]);
  ASSERT_OK(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id = ?", {ids[0]}), 0);
  auto pending = TakeFailedOperations(db(), Enqueue("p", "delete", "{}"));
  ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
  auto rest = TakeFailedOperations(db(), "");
  ASSERT_OK(rest);
  EXPECT_EQ(rest->size(), 59u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 1);
}

TEST_F(OpsTest, CollectionKeepsConfirmedSendsLonger) {
  std::string old_move = Enqueue("e1", "move", MovePayloadJSON("trash", false));
  std::string old_send = Enqueue("<a@x>", "send", SendPayloadJSON("a.eml", {}, ""), 0, "<a@x>");
  std::string failed = Enqueue("e2", "delete", "{}");
  for (const auto& id : {old_move, old_send}) ASSERT_OK(MarkOperationConfirmed(db(), id, 0));
  ASSERT_OK(MarkOperationFailed(db(), failed, "x"));
  clock_.Advance(std::chrono::minutes(3));
  std::string new_move = Enqueue("e3", "move", MovePayloadJSON("trash", false));
  ASSERT_OK(MarkOperationConfirmed(db(), new_move, 0));

  auto n = GCConfirmedOperationsKeepingSends(db(), clock_.Now() - std::chrono::minutes(2),
                                             clock_.Now() - std::chrono::hours(24));
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id = ?", {old_move}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id IN (?, ?, ?)", {old_send, failed, new_move}), 3);
  auto all = GCConfirmedOperations(db(), clock_.Now() + milliseconds(1));
  ASSERT_OK(all);
  EXPECT_EQ(*all, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 1);
}

// A reply handed to the hub keeps its file while its row is kept; the
// collection of old confirmed sends names those files, but never one that
// a Sent copy still needs, nor a plain send's, nor a recent reply's.
TEST_F(OpsTest, TheFilesOfCollectedRepliesAreNamedOnce) {
  const SendRSVPRef answer{a1_, "uid", "", "me@x", "ACCEPTED", "NEEDS-ACTION", 0, "", ""};
  std::string old_reply = Enqueue("<r1@x>", "send", SendRSVPPayloadJSON("r1.eml", {"o@x"}, "", answer), 0, "<r1@x>");
  std::string copied = Enqueue("<r2@x>", "send", SendRSVPPayloadJSON("r2.eml", {"o@x"}, "Sent", answer), 0, "<r2@x>");
  Enqueue("<r2@x>:sent", "append_sent", AppendSentPayloadJSON("Sent", "r2.eml"), 0, "<r2@x>");
  std::string plain = Enqueue("<p@x>", "send", SendPayloadJSON("p.eml", {"o@x"}, ""), 0, "<p@x>");
  for (const auto& id : {old_reply, copied, plain}) ASSERT_OK(MarkOperationConfirmed(db(), id, 0));
  clock_.Advance(std::chrono::hours(25));
  std::string recent = Enqueue("<r3@x>", "send", SendRSVPPayloadJSON("r3.eml", {"o@x"}, "", answer), 0, "<r3@x>");
  ASSERT_OK(MarkOperationConfirmed(db(), recent, 0));

  auto files = ConfirmedReplyFilesBefore(db(), clock_.Now() - std::chrono::hours(24));
  ASSERT_OK(files);
  EXPECT_EQ(*files, std::vector<std::string>{"r1.eml"});
}

TEST_F(OpsTest, StatusQueriesCountByState) {
  std::string p1 = Enqueue("e1", "move", MovePayloadJSON("trash", false), a1_);
  std::string p2 = Enqueue("e2", "delete", "{}", a2_);
  std::string f = Enqueue("e3", "delete", "{}", a1_);
  std::string s = Enqueue("<s@x>", "send", SendPayloadJSON("s.eml", {}, ""), a2_, "<s@x>");
  ASSERT_OK(MarkOperationFailed(db(), f, "x"));
  SetRow(s, "state = 'inflight'");
  SetRow(p1, "batch_id = 'b'");
  SetRow(f, "batch_id = 'b'");

  auto counts = OutboxCounts(db());
  ASSERT_OK(counts);
  EXPECT_EQ(counts->Pending, 2);
  EXPECT_EQ(counts->Inflight, 1);
  EXPECT_EQ(counts->Failed, 1);
  EXPECT_EQ(counts->FailedChanges, 1);
  // Tried again while its server is still away: it waits, as the outbox's
  // row for it says, and is not being sent.
  SetRow(s, "waiting_server = 2");
  counts = OutboxCounts(db());
  ASSERT_OK(counts);
  EXPECT_EQ(counts->Pending, 3);
  EXPECT_EQ(counts->Inflight, 0);
  // A failed send counts as failed, but not among the changes that
  // "Retry all" under them tries again.
  SetRow(s, "state = 'failed', waiting_server = 0");
  counts = OutboxCounts(db());
  ASSERT_OK(counts);
  EXPECT_EQ(counts->Failed, 2);
  EXPECT_EQ(counts->FailedChanges, 1);
  SetRow(s, "state = 'inflight', waiting_server = 2");
  auto waiting = ListOperationsWaitingForServer(db(), 0);
  ASSERT_OK(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].ID, s);
  auto accounts = AccountsWithPendingOperations(db());
  ASSERT_OK(accounts);
  EXPECT_EQ(std::set<int64_t>(accounts->begin(), accounts->end()), (std::set<int64_t>{a1_, a2_}));
  auto batch = BatchProgress(db(), "b");
  ASSERT_OK(batch);
  EXPECT_EQ(batch->Total, 2);
  EXPECT_EQ(batch->Pending, 1);
  EXPECT_EQ(batch->Failed, 1);
  auto blank = BatchProgress(db(), "  ");
  ASSERT_OK(blank);
  EXPECT_EQ(blank->Total, 0);

  EXPECT_EQ(*HasPendingMoveOp(db(), "e1"), true);
  EXPECT_EQ(*HasPendingMoveOp(db(), "e2"), false);  // a delete is no move
  EXPECT_EQ(*HasOpenSendOp(db(), a2_, "<s@x>"), true);
  EXPECT_EQ(*HasOpenSendOp(db(), a1_, "<s@x>"), false);
  EXPECT_EQ(*HasOpenSendOp(db(), a2_, ""), false);
  ASSERT_OK(MarkOperationConfirmed(db(), s, 0));
  EXPECT_EQ(*HasOpenSendOp(db(), a2_, "<s@x>"), false);
  (void)p2;
}

// ---- Upgrade ---------------------------------------------------------------

TEST(OperationsUpgradeTest, ATableWithoutTheRetryGateGetsItAndDrains) {
  ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0);
  TestDir dir;
  {
    auto conn = Conn::Open("file:" + dir.path() + "/kestiva.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_OK(conn);
    ASSERT_OK((*conn)->ExecScript(
        "CREATE TABLE operations (id TEXT PRIMARY KEY, email_id TEXT NOT NULL, account_id INTEGER NOT NULL, "
        "kind TEXT NOT NULL, coalesce_key TEXT NOT NULL, payload TEXT NOT NULL, source_remote TEXT NOT NULL "
        "DEFAULT '', provider_msgid TEXT NOT NULL DEFAULT '', rfc_message_id TEXT NOT NULL DEFAULT '', batch_id "
        "TEXT NOT NULL DEFAULT '', state TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0, "
        "last_error TEXT NOT NULL DEFAULT '', mod_seq INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
        "updated_at INTEGER NOT NULL);"
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, created_at, updated_at) "
        "VALUES ('old', 'e1', 1, 'delete', 'delete', '{}', 1, 1);"));
  }
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  Row cols = (*db)->QueryRow(
      "SELECT COUNT(*) FROM pragma_table_info('operations') WHERE name IN ('next_attempt_at', 'rearms', 'claims')");
  ASSERT_TRUE(cols.ok()) << cols.Err().Message();
  EXPECT_EQ(cols.Int64(0), 3);
  auto claimed = ClaimNextOperationAny(**db);
  ASSERT_OK(claimed);
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->ID, "old");
  (void)(*db)->Close();
}

}  // namespace
}  // namespace kestiva::db
