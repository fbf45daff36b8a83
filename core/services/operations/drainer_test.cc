// The drainer on a fake clock: retry schedules as rows in the table, the
// watchdog, changes held behind a send, and a stop that joins its tasks.
#include "core/services/operations/drainer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/sends.h"
#include "core/mailprovider/factory/factory.h"
#include "core/net/transient.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/fixture_test.h"
#include "core/services/sync/conn/deadline.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::services::operations {
namespace {

using namespace std::chrono_literals;

using testing::Latch;
using testing::QueueTest;

class DrainerTest : public QueueTest {
 protected:
  // Moves the fake clock on in steps until cond holds (the drainer reacts
  // on its own threads).
  bool AdvanceUntil(const std::function<bool()>& cond, Duration step, int max_steps) {
    for (int i = 0; i < max_steps; ++i) {
      if (testing::Eventually(cond, 200ms)) return true;
      clock_.Advance(step);
    }
    return WaitUntil(cond);
  }
  void QueueMove(const std::string& email_id, int64_t uid) {
    AddMessage(email_id, inbox_, uid);
    db::Operation op;
    op.EmailID = email_id;
    op.AccountID = a1_;
    op.Kind = db::kOpMove;
    op.Payload = db::MovePayloadJSON("archive", true);
    op.SourceRemote = "INBOX";
    op.ProviderMsgID = "7:" + std::to_string(uid);
    EXPECT_OK(svc_->enqueueOp(op));
  }
  // Once a row's try has settled, moves the fake clock on to the time the
  // row names for its next one, and waits for cond. The clock never moves
  // under a try in flight, whose deadline would pass with it, and never
  // beyond the next try, which would run one more.
  bool AdvanceToNextTry(const std::string& id, const std::function<bool()>& cond) {
    if (const int64_t ms = GateMs(id); ms > 0) clock_.Advance(std::chrono::milliseconds(ms));
    return WaitUntil(cond);
  }
  std::string OnlyOpID() {
    db::Row r = db().QueryRow("SELECT id FROM operations ORDER BY created_at DESC, rowid DESC LIMIT 1");
    return r.ok() ? r.Text(0) : "";
  }
};

TEST_F(DrainerTest, TransientFailuresFollowTheScheduleThenFailOnce) {
  struct Case {
    bool unattended;
    std::vector<Duration> gates;  // after attempts 1, 2, ...
    double pace = 1.0;            // a program test's (SetRetryPace)
  };
  const Case cases[] = {
      {false, {5s, 10s, 15s, 20s, 25s}},
      {true, {5s, 10s, 15s, 20s, 25s, 1min, 5min, 30min, 2h}},
      {true, {500ms, 1s, 1500ms, 2s, 2500ms, 6s, 30s, 3min, 12min}, 0.1},
  };
  // The server answers every try, and refuses for now.
  const std::string refusal = "move message: imap: NO [INUSE] Mailbox is locked by another session";
  script_->move = [refusal](auto&, auto&, auto&) -> Result<std::string> { return Fail(Error::New(refusal)); };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unattended ? "unattended" : "attended") + " at pace " + std::to_string(c.pace));
    if (drainer_) drainer_->Stop();
    events_.Clear();
    DrainerOptions opts;
    opts.unattended = c.unattended;
    StartDrainer(opts);
    if (c.pace != 1.0) drainer_->SetRetryPace(c.pace);
    std::string email = "m" + std::to_string(++n);
    QueueMove(email, 10 + n);
    std::string id = OnlyOpID();
    for (size_t i = 0; i < c.gates.size(); ++i) {
      ASSERT_TRUE(WaitUntil([&] { return Attempts(id) == static_cast<int64_t>(i + 1); })) << "attempt " << i + 1;
      ASSERT_TRUE(WaitUntil([&] { return State(id) == "pending"; }));
      EXPECT_EQ(GateMs(id), std::chrono::duration_cast<std::chrono::milliseconds>(c.gates[i]).count())
          << "after attempt " << i + 1;
      ASSERT_TRUE(AdvanceToNextTry(id, [&] { return Attempts(id) == static_cast<int64_t>(i + 2); }))
          << "attempt " << i + 2;
    }
    ASSERT_TRUE(WaitUntil([&] { return State(id) == "failed"; }));
    EXPECT_EQ(Attempts(id), static_cast<int64_t>(c.gates.size() + 1));
    EXPECT_EQ(Field(id, "last_error"), refusal);
    // The failure report is gathered for 250 ms on the clock, whose timer
    // may start only after the row shows the failure.
    ASSERT_TRUE(AdvanceUntil([&] { return events_.Named("operations:failed").size() == 1; }, 250ms, 20));
    Json items = events_.Named("operations:failed")[0].payload["failures"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["kind"], "move");
    EXPECT_EQ(items[0]["email_id"], email);
    EXPECT_EQ(items[0]["message"],
              "Couldn't move an email on the server — your mail server refused it: Mailbox is locked by another "
              "session.");
    EXPECT_EQ(events_.Named("operations:retry_exhausted").size(), c.unattended ? 1u : 0u);
  }
}

// The mail server is away for longer than the quick retries take, in each
// way a user meets it: its address refusing every connection, a front that
// takes the connection and closes it, one that takes it and never answers,
// a network that drops every packet; on the desktop as on the hub. The
// account's changes and its send wait without spending an attempt, however
// many tries that takes, one try per wait for all of them; nothing fails
// and nothing is undone. The account's session connecting again brings
// them forward, and they land without waiting out their back-off.
TEST_F(DrainerTest, ChangesAndASendWaitForAServerThatIsAwayAndGoWhenItAnswers) {
  struct Away {
    const char* name;
    Error change, send;
  };
  const Away shapes[] = {
      {"refused", Error::New("imap_pool: connect: dial tcp 127.0.0.1:993: connect: connection refused"),
       Error::New("smtp dial: dial tcp 127.0.0.1:587: connect: connection refused")},
      {"closed before the greeting",
       Error::New("imap_pool: connect: failed to connect to IMAP server: imap: connection closed"),
       Error::New("smtp new client: read: connection closed by server")},
      {"accepted and never answered",
       Error::WithCause("imap_pool: connect: failed to connect to IMAP server: context deadline exceeded",
                        kErrDeadlineExceeded),
       Error::WithCause("smtp new client: read: context deadline exceeded", kErrDeadlineExceeded)},
      {"every packet dropped",
       Error::New("imap_pool: connect: failed to connect to IMAP server: dial tcp 127.0.0.1:993: i/o timeout"),
       Error::New("smtp dial: dial tcp 127.0.0.1:587: i/o timeout")},
  };
  auto up = std::make_shared<std::atomic<bool>>(false);
  auto shape = std::make_shared<Away>(shapes[0]);
  script_->move = [up, shape](auto&, auto&, auto&) -> Result<std::string> {
    if (!*up) return Fail(shape->change);
    return std::string();
  };
  script_->send = [up, shape](auto&, auto&, auto&, auto&) -> Result<std::string> {
    if (!*up) return Fail(shape->send);
    return std::string();
  };
  int run = 0;
  for (const Away& away : shapes) {
    for (bool unattended : {false, true}) {
      SCOPED_TRACE(std::string(away.name) + (unattended ? ", unattended" : ", attended"));
      *shape = away;
      const Error& change_err = away.change;
      ++run;
      if (drainer_) drainer_->Stop();
      *up = false;
      events_.Clear();
      script_->calls.clear();
      const std::string tag = (unattended ? "h" : "d") + std::to_string(run) + "-";
      // Queued before the drainer starts: the first try finds the others
      // waiting to be claimed.
      std::vector<std::string> moves;
      for (int i = 0; i < 3; ++i) {
        QueueMove(tag + std::to_string(i), 10 * run + i);
        moves.push_back(OnlyOpID());
        // Archived here at once, as the mailbox action does.
        ASSERT_OK(db().Exec("UPDATE emails SET folder_id = ? WHERE id = ?", {archive_, tag + std::to_string(i)}));
      }
      const std::string msgid = tag + "-send@x";
      ASSERT_OK(svc_->Files().saveOutboxRaw("ref-" + msgid, "Message-ID: <" + msgid + ">\r\n\r\nhi\r\n"));
      const std::string send = Enqueue(msgid, db::kOpSend, db::SendPayloadJSON("ref-" + msgid, {"b@x"}, ""), a1_, msgid);
      DrainerOptions opts;
      opts.unattended = unattended;
      opts.workers = 1;
      StartDrainer(opts);
      auto all = moves;
      all.push_back(send);
      auto all_waiting = [&] {
        for (const auto& id : all) {
          if (State(id) != "pending" || !Op(id).WaitingServer) return false;
        }
        return true;
      };
      // Nine tries of the first move: three beyond the six a change had.
      for (int claims = 1; claims <= 9; ++claims) {
        ASSERT_TRUE(WaitUntil([&] { return Op(moves[0]).Claims == claims && all_waiting(); }))
            << "try " << claims << ": " << State(moves[0]) << " " << Field(moves[0], "last_error");
        EXPECT_EQ(script_->CountPrefix("move "), claims) << "one try per wait, not one per change";
        EXPECT_EQ(Op(moves[1]).Claims, 0);
        EXPECT_EQ(GateMs(moves[0]), 5000 * claims > 30000 && !unattended ? 30000 : 5000 * claims);
        EXPECT_EQ(GateMs(moves[2]), GateMs(moves[0])) << "waits with the first";
        for (const auto& id : all) EXPECT_EQ(Attempts(id), 0) << id;
        if (claims < 9) {
          ASSERT_TRUE(AdvanceToNextTry(moves[0], [&] { return Op(moves[0]).Claims == claims + 1; }));
        }
      }
      EXPECT_EQ(Field(moves[2], "last_error"), change_err.Message());
      auto waiting = svc_->WaitingOperations();
      ASSERT_OK(waiting);
      ASSERT_EQ(waiting->size(), 4u);
      for (const auto& w : *waiting) {
        EXPECT_EQ(w.Summary, w.Kind == "Send" ? "Waiting for your mail server — it's sent when the server answers."
                                              : "Waiting for your mail server — it runs when the server answers.");
      }
      auto failed = svc_->FailedOperations();
      ASSERT_OK(failed);
      EXPECT_TRUE(failed->empty());
      for (int i = 0; i < 3; ++i) EXPECT_EQ(Col(tag + std::to_string(i), "folder_id"), std::to_string(archive_));

      const int sends_before = script_->CountPrefix("send " + msgid);
      EXPECT_EQ(sends_before, Op(send).Claims);

      // The session connects again: everything goes now, without the clock.
      *up = true;
      EXPECT_EQ(drainer_->BringForwardWaiting(a1_ + 1000), 0) << "another account's server";
      EXPECT_EQ(drainer_->BringForwardWaiting(a1_), 4);
      for (const auto& id : all) {
        ASSERT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; })) << id << " " << State(id);
        EXPECT_EQ(Attempts(id), 0);
        EXPECT_FALSE(Op(id).WaitingServer);
      }
      EXPECT_EQ(script_->CountPrefix("send " + msgid), sends_before + 1) << "sent once";
      clock_.Advance(250ms);
      EXPECT_TRUE(events_.Named("operations:failed").empty());
      ASSERT_TRUE(WaitUntil([&] {
        return Count("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight')") == 0;
      }));
    }
  }
}

// A server that answers and asks for a later try: an SMTP server deferring
// a send, an IMAP server busy at its greeting, a sync server busy with a
// time to come back. Each answer spends an attempt and the next try comes
// a growing wait later (the server's Retry-After when that is longer);
// nothing fails or is undone meanwhile, and the Outbox says why and when
// the next try is. The account's session connecting again brings that try
// forward; once the server takes it, it goes once.
TEST_F(DrainerTest, AServerThatAsksToTryLaterIsWaitedOutOnAGrowingSchedule) {
  struct Shape {
    const char* name;
    bool send;
    Error later;
    Duration hint;  // the answer's Retry-After
    const char* says;
    const char* waits_for;
  };
  // As the hub's client words a 503 that carried "Retry-After: 600".
  const std::string busy_text = "sync server returned 503, retry after 10m0s";
  const Error busy_hub =
      Error::WithPayload(busy_text, HubStatus{503}, Error::WithPayload(busy_text, net::RetryAfterHint{10min}));
  const Shape shapes[] = {
      {"an SMTP server deferring the send", true,
       Error::New("smtp rcpt to \"b@x\": 451 4.7.1 Greylisted, try again later"), 0s,
       "Waiting — your mail server asked to try later (451 4.7.1 Greylisted, try again later).",
       "mail"},
      {"an IMAP server busy at its greeting", false,
       Error::New("imap_pool: connect: imap connect: failed to connect to IMAP server: greeting: imap: BYE Server is "
                  "busy, try again later"),
       0s,
       "Waiting — your mail server is busy and asked to try later (Server is busy, try again later).",
       "mail"},
      {"a sync server busy with a time to come back", false, busy_hub, 10min,
       "Waiting — your sync server is busy and asked to try later.", "sync"},
  };
  auto up = std::make_shared<std::atomic<bool>>(false);
  auto later = std::make_shared<Error>();
  auto took = std::make_shared<std::atomic<int>>(0);
  script_->move = [up, later, took](auto&, auto&, auto&) -> Result<std::string> {
    if (!*up) return Fail(*later);
    ++*took;
    return std::string();
  };
  script_->send = [up, later, took](auto&, auto&, auto&, auto&) -> Result<std::string> {
    if (!*up) return Fail(*later);
    ++*took;
    return std::string();
  };
  StartDrainer();
  int n = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    *later = shape.later;
    *up = false;
    *took = 0;
    events_.Clear();
    const std::string tag = "later" + std::to_string(++n);
    std::string id;
    if (shape.send) {
      const std::string msgid = tag + "@x";
      ASSERT_OK(svc_->Files().saveOutboxRaw("ref-" + msgid, "Message-ID: <" + msgid + ">\r\n\r\nhi\r\n"));
      id = Enqueue(msgid, db::kOpSend, db::SendPayloadJSON("ref-" + msgid, {"b@x"}, ""), a1_, msgid);
      drainer_->Wake();
    } else {
      QueueMove(tag, 100 + n);
      id = OnlyOpID();
      ASSERT_OK(db().Exec("UPDATE emails SET folder_id = ? WHERE id = ?", {archive_, tag}));
    }
    TimePoint first{};
    Duration last_gate{0};
    for (int answers = 1; answers <= 4; ++answers) {
      ASSERT_TRUE(WaitUntil([&] { return Attempts(id) == answers && State(id) == "pending"; }))
          << "answer " << answers << ": " << State(id) << " " << Field(id, "last_error");
      const db::Operation op = Op(id);
      if (answers == 1) first = op.AskedLaterAt;
      EXPECT_EQ(op.AskedLaterAt, first) << "the first answer's time is kept";
      EXPECT_NE(op.WaitingServer, 0);
      // As long again as the server has said so, at least a minute, or its
      // Retry-After when longer: never shorter than the wait before.
      const Duration gate = op.NextAttemptAt - op.UpdatedAt;
      EXPECT_EQ(gate, std::max(askedLaterRetryDelay(op.UpdatedAt - first), shape.hint)) << "answer " << answers;
      EXPECT_GE(gate, last_gate);
      last_gate = gate;
      auto waiting = svc_->WaitingOperations();
      ASSERT_OK(waiting);
      ASSERT_EQ(waiting->size(), 1u);
      EXPECT_EQ((*waiting)[0].Summary, shape.says);
      EXPECT_EQ((*waiting)[0].WaitsFor, shape.waits_for);
      ASSERT_TRUE((*waiting)[0].RetryAt.has_value());
      EXPECT_EQ(*(*waiting)[0].RetryAt, op.NextAttemptAt);
      auto failed = svc_->FailedOperations();
      ASSERT_OK(failed);
      EXPECT_TRUE(failed->empty());
      if (!shape.send) {
        EXPECT_EQ(Col(tag, "folder_id"), std::to_string(archive_)) << "not undone";
      }
      if (answers < 3) {
        ASSERT_TRUE(AdvanceToNextTry(id, [&] { return Attempts(id) == answers + 1; }));
      } else if (answers == 3) {
        // The account's session connects again: the next try is now.
        EXPECT_EQ(drainer_->BringForwardWaiting(a1_), 1);
      }
    }
    // The server takes it at the next connect.
    *up = true;
    EXPECT_EQ(drainer_->BringForwardWaiting(a1_), 1);
    ASSERT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; })) << State(id) << " " << Field(id, "last_error");
    clock_.Advance(2h);
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state = 'pending'") == 0; }));
    EXPECT_EQ(took->load(), 1) << "carried out once";
    clock_.Advance(250ms);
    EXPECT_TRUE(events_.Named("operations:failed").empty());
  }
}

// A server that keeps asking for a later try has the change tried on its
// growing schedule for a day, and the first answer after that fails it,
// with the server's words and the way on. A permanent answer fails it at
// once.
TEST_F(DrainerTest, AServerThatKeepsAskingToTryLaterForADayFailsTheSendWithItsWords) {
  auto refusal = std::make_shared<Error>(Error::New("smtp new client: 421 4.3.2 Service not available"));
  script_->send = [refusal](auto&, auto&, auto&, auto&) -> Result<std::string> { return Fail(*refusal); };
  StartDrainer();
  const std::string msgid = "kept-later@x";
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-" + msgid, "Message-ID: <" + msgid + ">\r\n\r\nhi\r\n"));
  const std::string id = Enqueue(msgid, db::kOpSend, db::SendPayloadJSON("ref-" + msgid, {"b@x"}, ""), a1_, msgid);
  drainer_->Wake();
  ASSERT_TRUE(WaitUntil([&] { return Attempts(id) == 1 && State(id) == "pending"; }));
  const TimePoint first = Op(id).AskedLaterAt;
  int answers = 1;
  Duration asked_for{0};
  while (State(id) != "failed") {
    ASSERT_LT(answers, 40) << "tried too often for a day";
    const db::Operation op = Op(id);
    asked_for = op.UpdatedAt - first;
    ASSERT_LT(asked_for, kAskedLaterGiveUp) << "still waiting after a day";
    ASSERT_TRUE(AdvanceToNextTry(id, [&] { return Attempts(id) == answers + 1; })) << "answer " << answers + 1;
    ++answers;
    ASSERT_TRUE(WaitUntil([&] { return State(id) == "pending" || State(id) == "failed"; }));
  }
  EXPECT_GE(Op(id).UpdatedAt - first, kAskedLaterGiveUp);
  EXPECT_GT(answers, 10) << "a growing schedule, not six quick tries";
  ASSERT_TRUE(AdvanceUntil([&] { return events_.Named("operations:failed").size() == 1; }, 250ms, 20));
  EXPECT_EQ(events_.Named("operations:failed")[0].payload["failures"][0]["message"],
            "Couldn't send your email — your mail server kept asking to try again later (421 4.3.2 Service not "
            "available) for a day. It's saved in your Outbox; Retry sends it.");

  // A permanent answer to the next one fails it at its first try.
  *refusal =
      Error::WithPayload("smtp data close: 554 5.7.1 Message refused", smtp::ReplyError{554, "5.7.1 Message refused"});
  const std::string refused = "refused@x";
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-" + refused, "Message-ID: <" + refused + ">\r\n\r\nhi\r\n"));
  const std::string id2 =
      Enqueue(refused, db::kOpSend, db::SendPayloadJSON("ref-" + refused, {"b@x"}, ""), a1_, refused);
  drainer_->Wake();
  ASSERT_TRUE(WaitUntil([&] { return State(id2) == "failed"; })) << State(id2);
  EXPECT_EQ(Attempts(id2), 1);
}

// A server at its limit of connections answered: the quick tries, each
// spending an attempt, never an endless cool-down. Only this program's own
// cut at the hard deadline spends none.
TEST_F(DrainerTest, ALimitOfConnectionsGetsTheQuickTriesAndTheWatchdogSpendsNone) {
  // Shared with the script: the call cut off below finishes on its own time.
  auto counter = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& calls = *counter;
  script_->move = [counter](auto&, auto&, auto&) -> Result<std::string> {
    if (++*counter <= 3) {
      AttemptOutcome limit;
      limit.said = AttemptOutcome::Said::kAnswer;
      limit.protocol = AttemptOutcome::Protocol::kIMAP;
      limit.status = "NO";
      limit.reason = "LIMIT";
      return Fail(WithOutcome(Error::New("move message: imap: NO [LIMIT] Too many concurrent connections"), limit));
    }
    return std::string();
  };
  StartDrainer();
  QueueMove("m1", 11);
  std::string id = OnlyOpID();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return calls == i && State(id) == "pending"; }));
    EXPECT_EQ(Attempts(id), i);
    EXPECT_EQ(GateMs(id), 5000 * i);
    EXPECT_NE(Field(id, "outcome").find("\"reason\":\"LIMIT\""), std::string::npos) << Field(id, "outcome");
    clock_.Advance(std::chrono::seconds(5 * i));
  }
  ASSERT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; }));

  // A move that hangs past its deadline (here: while its provider is being
  // built) is cut off and cools down; its late result is dropped.
  auto gate = GateTheFactory();
  QueueMove("m2", 12);
  std::string slow = OnlyOpID();
  ASSERT_TRUE(gate->WaitForWaiter());
  clock_.Advance(kOpDeadline);
  ASSERT_TRUE(WaitUntil([&] { return State(slow) == "pending"; }));
  EXPECT_EQ(Attempts(slow), 0);
  EXPECT_EQ(GateMs(slow), 90000);
  EXPECT_EQ(Field(slow, "last_error"), "op watchdog: exec exceeded hard deadline (move)");
  gate->Open();
  clock_.Advance(90s);
  ASSERT_TRUE(WaitUntil([&] { return State(slow) == "confirmed"; })) << "a later attempt in time confirms it";
}

TEST_F(DrainerTest, SendCutByTheWatchdog) {
  struct Case {
    const char* name;
    bool result_in_grace;
    std::string state;
  };
  const Case cases[] = {
      {"no result within the grace: outcome unknown, never retried", false, "failed"},
      {"success within the grace counts", true, "confirmed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (drainer_) drainer_->Stop();
    auto gate = GateTheFactory();
    StartDrainer();
    std::string msgid = "w" + std::to_string(++n) + "@x";
    ASSERT_OK(svc_->Files().saveOutboxRaw("ref" + msgid, "raw"));
    std::string id = Enqueue(msgid, db::kOpSend, db::SendPayloadJSON("ref" + msgid, {"b@x"}, ""), a1_, msgid);
    drainer_->Wake();
    ASSERT_TRUE(gate->WaitForWaiter());
    clock_.Advance(kSendDeadline);
    if (c.result_in_grace) {
      gate->Open();
    }
    ASSERT_TRUE(AdvanceUntil([&] { return State(id) == c.state; }, 1s, 12));
    if (c.state == "failed") {
      EXPECT_EQ(Field(id, "last_error"), errSendOutcomeUnknown.Message());
      EXPECT_EQ(Attempts(id), 1);
      clock_.Advance(10min);
      drainer_->Wake();
      EXPECT_FALSE(testing::Eventually([&] { return State(id) != "failed"; }, 300ms)) << "not retried automatically";
      gate->Open();
    }
  }
}

// A send found in flight at start may have been handed over before the
// program died: it looks for its copy in Sent and is never sent on its own.
TEST_F(DrainerTest, ASendFoundInFlightAtStartOnlyLooksInSent) {
  using Found = Result<std::optional<mailprovider::MessageLocation>>;
  struct Case {
    const char* name;
    std::function<Found()> find;
    std::string state;  // after the first look
    std::string last_error;
    bool data_ended = false;  // the whole message had reached the server
  };
  const Case cases[] = {
      {"the copy is in Sent", [] { return Found(mailprovider::MessageLocation{"Sent", "7:4"}); }, "confirmed", ""},
      {"no copy", [] { return Found(std::nullopt); }, "failed", errSendOutcomeUnknown.Message()},
      {"the check cannot run now", [] { return Found(Fail(Error::New("read: connection reset by peer"))); }, "pending",
       errSendOutcomeUnknown.Message() + " (the Sent check failed: read: connection reset by peer)"},
      // It went out: sent, and its copy (which looks in Sent first) is
      // filed.
      {"its data had ended, no copy", [] { return Found(std::nullopt); }, "confirmed", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (drainer_) drainer_->Stop();
    script_->calls.clear();
    script_->find = [&c](auto&, auto& folders) -> Found {
      EXPECT_EQ(folders, std::vector<std::string>{"Sent"});
      return c.find();
    };
    std::string msgid = "i" + std::to_string(++n) + "@x";
    ASSERT_OK(svc_->Files().saveOutboxRaw("ref-" + msgid, "Message-ID: <" + msgid + ">\r\n\r\nhi\r\n"));
    std::string id = Enqueue(msgid, db::kOpSend, db::SendPayloadJSON("ref-" + msgid, {"b@x"}, "Sent"), a1_, msgid);
    SetRow(id, std::string("state = 'inflight', claims = 1, data_ended = ") + (c.data_ended ? "1" : "0"));
    StartDrainer();
    ASSERT_TRUE(WaitUntil([&] { return State(id) == c.state && script_->CountPrefix("find " + msgid) == 1; }))
        << State(id);
    EXPECT_EQ(Field(id, "last_error"), c.last_error);
    EXPECT_EQ(script_->CountPrefix("send " + msgid), 0) << "sent again without the user";
    if (c.state == "pending") {
      // The check runs again later and still never sends; a check the
      // server never answered spent nothing.
      EXPECT_EQ(Attempts(id), 0);
      EXPECT_EQ(Op(id).WaitingServer, db::kWaitsForMailServer);
      script_->find = [](auto&, auto&) -> Found { return Found(std::nullopt); };
      ASSERT_TRUE(AdvanceUntil([&] { return State(id) == "failed"; }, 5s, 12));
      EXPECT_EQ(Field(id, "last_error"), errSendOutcomeUnknown.Message());
      EXPECT_EQ(script_->CountPrefix("send " + msgid), 0);
    }
    if (State(id) == "failed") {
      // The user's retry sends it, after one more look.
      ASSERT_OK(db::RequeueFailedSend(db(), msgid));
      drainer_->Wake();
      ASSERT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; })) << Field(id, "last_error");
      EXPECT_EQ(script_->CountPrefix("send " + msgid), 1);
    }
    // Its Sent copy done too, so that nothing of this case runs in the next.
    ASSERT_TRUE(WaitUntil([&] {
      return Count("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight')") == 0;
    }));
    if (c.data_ended) {
      EXPECT_EQ(script_->CountPrefix("append Sent"), 1) << "its copy was filed";
      EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE email_id = ? AND state = 'confirmed'", {msgid + ":sent"}),
                1);
    }
  }
}

// A stop cuts a send short. One that surely never reached the server (its
// provider call ended with a plain error) waits as pending, unmarked; one
// whose end of data may have gone out stays in flight for the Sent check.
TEST_F(DrainerTest, ASendCutByTheStopIsMarkedOnlyWhenItMayHaveGoneOut) {
  struct Case {
    const char* name;
    Error cut;
    std::string state;
    bool interrupted_at_next_start;
  };
  const Case cases[] = {
      {"cut before the hand-over", Error::New("smtp data write: context canceled"), "pending", false},
      {"cut after the end of data", Wrap("send", smtp::ErrDeliveryOutcomeUnknown), "inflight", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sending = std::make_shared<Latch>();
    script_->send = [&c, sending](const Context& ctx, auto&, auto&, auto&) -> Result<std::string> {
      sending->Wait();
      ctx.Wait();
      return Fail(c.cut);
    };
    DrainerOptions opts;
    opts.stop_wait = 10s;
    opts.send_stop_wait = 0s;  // the server's answer is never coming
    StartDrainer(opts);
    std::string msgid = "c" + std::to_string(++n) + "@x";
    ASSERT_OK(svc_->Files().saveOutboxRaw("ref-" + msgid, "raw"));
    std::string id = Enqueue(msgid, db::kOpSend, db::SendPayloadJSON("ref-" + msgid, {"b@x"}, "Sent"), a1_, msgid);
    drainer_->Wake();
    ASSERT_TRUE(sending->WaitForWaiter());
    sending->Open();
    EXPECT_TRUE(drainer_->Stop());
    EXPECT_EQ(State(id), c.state);
    EXPECT_EQ(Attempts(id), 0);
    ASSERT_OK(db::ResetInflightOperations(db()));
    EXPECT_EQ(Op(id).Interrupted, c.interrupted_at_next_start);
    ASSERT_OK(db().Exec("DELETE FROM operations WHERE id = ?", {id}));
  }
}

// A delivered message's copy that the server does not take: the user reads
// why, beside the message's subject, once; the copy is tried again on its
// own (1 min, then 5 min, ...) and filed as soon as the server takes it.
// A full mailbox does not wait through the quick retries first.
TEST_F(DrainerTest, AFailedSentCopySaysWhyAndIsFiledByItselfOnceTheServerTakesIt) {
  struct Case {
    const char* name;
    Error refusal;
    std::vector<Duration> quick;  // the quick retries before it fails
    std::string says;
  } cases[] = {
      {"the mailbox is full", Error::New("NO [OVERQUOTA] Quota exceeded (mailbox for user is full)"), {},
       "Couldn't save a copy to your Sent folder — your mailbox on the server is full. The message was still "
       "delivered; Kestiva saves the copy once there is room."},
      {"the server refuses", Error::New("appendsent: imap: NO [SERVERBUG] Internal error occurred"),
       {5s, 10s, 15s, 20s, 25s}, "Couldn't save a copy to your Sent folder — the message was still delivered."},
  };
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  auto refusal = std::make_shared<Error>();
  script_->append_sent = [refuse, refusal](auto&, auto&) { return refuse->load() ? *refusal : Error(); };
  StartDrainer();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Clear();
    *refusal = c.refusal;
    refuse->store(true);
    const std::string msgid = "copy" + std::to_string(++n) + "@x", subject = std::string("Minutes: ") + c.name;
    AddEmail("local-" + msgid, a1_, sent_, db::PlaceholderUID(msgid), msgid);
    ASSERT_OK(db().Exec("UPDATE emails SET subject = ? WHERE id = ?", {subject, "local-" + msgid}));
    ASSERT_OK(svc_->Files().saveOutboxRaw("ref-" + msgid, "Message-ID: <" + msgid + ">\r\n\r\nhi\r\n"));
    const std::string id =
        Enqueue(msgid + ":sent", db::kOpAppendSent, db::AppendSentPayloadJSON("Sent", "ref-" + msgid), a1_, msgid);
    drainer_->Wake();
    for (size_t i = 0; i < c.quick.size(); ++i) {
      ASSERT_TRUE(WaitUntil([&] { return Attempts(id) == static_cast<int64_t>(i + 1) && State(id) == "pending"; }));
      ASSERT_TRUE(AdvanceToNextTry(id, [&] { return Attempts(id) == static_cast<int64_t>(i + 2); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return State(id) == "failed"; })) << State(id) << " " << Field(id, "last_error");
    EXPECT_EQ(Attempts(id), static_cast<int64_t>(c.quick.size() + 1));
    ASSERT_TRUE(AdvanceUntil([&] { return events_.Named("operations:failed").size() == 1; }, 250ms, 20));
    EXPECT_EQ(events_.Named("operations:failed")[0].payload["failures"][0]["message"], c.says);
    auto listed = svc_->FailedOperations();
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].Subject, subject);
    EXPECT_EQ((*listed)[0].Summary, c.says);
    EXPECT_EQ((*listed)[0].Detail, c.refusal.Message());

    // A minute on it is tried once more; the server still refuses, and the
    // next try is five minutes later. The user is not told again.
    const int appends = script_->CountPrefix("append Sent");
    ASSERT_TRUE(AdvanceUntil([&] { return script_->CountPrefix("append Sent") == appends + 1; }, 1min, 3));
    ASSERT_TRUE(WaitUntil([&] { return State(id) == "failed"; }));
    const TimePoint failed_again = FromUnixMillis(Count("SELECT updated_at FROM operations WHERE id = ?", {id}));
    EXPECT_EQ(drainer_->rearmSentCopies(failed_again + 5min - 1s), 0) << "tried again too soon";

    // Space is back: the next try files the copy.
    refuse->store(false);
    ASSERT_TRUE(AdvanceUntil([&] { return State(id) == "confirmed"; }, 1min, 8)) << Field(id, "last_error");
    EXPECT_FALSE(svc_->Files().loadOutboxRaw("ref-" + msgid)) << "filed: its file goes";
    clock_.Advance(250ms);
    EXPECT_EQ(events_.Named("operations:failed").size(), 1u) << "told once";
    auto after = svc_->FailedOperations();
    ASSERT_OK(after);
    EXPECT_TRUE(after->empty());
  }
}

// Whether a failed Sent copy is tried again is read from the record of its
// last try, not from its words: the server's own fault whose words say
// "not found" passes, a Sent folder gone from the server does not, and a
// row without a record (an older build's, or the copy's file gone here)
// has its words for all it says.
TEST_F(DrainerTest, AFailedSentCopyIsTriedAgainByTheRecordOfItsTry) {
  const struct {
    const char* name;
    const char* outcome;
    const char* error;
    bool again;
  } cases[] = {
      {"the server's own fault, in words of something not found",
       R"({"said":"answer","protocol":"imap","stage":"request","status":"NO","reason":"SERVERBUG"})",
       "appendsent: imap: NO [SERVERBUG] Internal error: index file not found", true},
      {"the Sent folder gone from the server",
       R"({"said":"answer","protocol":"imap","stage":"request","status":"NO","reason":"TRYCREATE"})",
       "appendsent: imap: NO [TRYCREATE] Mailbox doesn't exist: Sent", false},
      {"the server did not answer, in words of a refusal", R"({"said":"nothing","protocol":"imap","stage":"request"})",
       "appendsent: mailbox does not exist? connection closed", true},
      {"an older build's full mailbox", "", "NO [OVERQUOTA] Quota exceeded (mailbox for user is full)", true},
      {"the copy's file gone here", "", "load pending sent: open ref: No such file or directory", false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const std::string msgid = "again" + std::to_string(ids.size()) + "@x";
    ids.push_back(Enqueue(msgid + ":sent", db::kOpAppendSent, db::AppendSentPayloadJSON("Sent", "ref-" + msgid), a1_,
                          msgid));
    SetRow(ids.back(), "state = 'failed', attempts = 6, last_error = ?, outcome = ?",
           {std::string(c.error), std::string(c.outcome)});
  }
  int want = 0;
  for (const auto& c : cases) want += c.again;
  // Not started: no worker takes up what it re-arms.
  drainer_ = OperationDrainer::New(svc_);
  EXPECT_EQ(drainer_->rearmSentCopies(clock_.Now() + 2min), want);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(State(ids[i]), cases[i].again ? "pending" : "failed");
  }
}

TEST_F(DrainerTest, ChangesWaitBehindTheirMessagesSendAndGoWhenItIsConfirmed) {
  // The local Sent copy of a message whose send is still queued.
  AddEmail("copy", a1_, sent_, 42, "s@x");
  ASSERT_OK(db().Exec("UPDATE emails SET provider_message_id = '7:42' WHERE id = 'copy'"));
  std::string send = Enqueue("s@x", db::kOpSend, db::SendPayloadJSON("ref-s", {"b@x"}, ""), a1_, "s@x");
  SetRow(send, "next_attempt_at = ?", {NowMs() + 3600000});
  db::Operation mv;
  mv.EmailID = "copy";
  mv.AccountID = a1_;
  mv.Kind = db::kOpMove;
  mv.Payload = db::MovePayloadJSON("archive", true);
  mv.SourceRemote = "Sent";
  mv.ProviderMsgID = "7:42";
  mv.RFCMessageID = "s@x";
  ASSERT_OK(svc_->enqueueOp(mv));
  std::string move = OnlyOpID();
  script_->move = [](auto&, auto&, auto&) -> Result<std::string> { return std::string(); };
  StartDrainer();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] {
      return Field(move, "last_error") == errWaitingForSend.Message() && State(move) == "pending" &&
             GateMs(move) == 30000;
    }));
    EXPECT_EQ(Attempts(move), 0);
    if (i < 2) clock_.Advance(30s);
  }
  EXPECT_EQ(script_->CountPrefix("move "), 0);

  // The send is confirmed: the held move is due at once.
  SetRow(send, "state = 'inflight'");
  drainer_->settle(Op(send), 0, Error());
  ASSERT_TRUE(WaitUntil([&] { return State(move) == "confirmed"; }));
  EXPECT_EQ(script_->CountPrefix("move Sent 7:42 Archive"), 1);
}

TEST_F(DrainerTest, UnknownKindFailsAtOnce) {
  StartDrainer();
  std::string id = Enqueue("x1", "frobnicate", "{}");
  drainer_->Wake();
  ASSERT_TRUE(WaitUntil([&] { return State(id) == "failed"; }));
  EXPECT_EQ(Attempts(id), 1);
  EXPECT_EQ(Field(id, "last_error"), "unknown op kind \"frobnicate\"");
}

TEST_F(DrainerTest, StopJoinsRunningWorkAndTheNextStartResumesIt) {
  auto stuck = std::make_shared<Latch>();
  // Shared with the script: the stuck call ends after the stop, on its own.
  auto moves = std::make_shared<std::atomic<int>>(0);
  script_->move = [stuck, moves](auto&, auto&, auto&) -> Result<std::string> {
    if (++*moves == 1) stuck->Wait();
    return std::string();
  };
  DrainerOptions opts;
  opts.stop_wait = 5s;
  StartDrainer(opts);
  QueueMove("m1", 11);
  std::string id = OnlyOpID();
  ASSERT_TRUE(stuck->WaitForWaiter());
  // The provider call is stuck beyond reach; the stop cuts the execution
  // (its deadline wrapper returns at the cancel) and leaves the row in
  // flight rather than settling it as a failure.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    stuck->Open();
  });
  EXPECT_TRUE(drainer_->Stop());
  release.join();
  EXPECT_TRUE(drainer_->Stop()) << "stopping twice is harmless";
  EXPECT_EQ(State(id), "inflight");
  EXPECT_EQ(Attempts(id), 0);

  StartDrainer();
  ASSERT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; }));
  EXPECT_EQ(Attempts(id), 0);
  EXPECT_EQ(Count("SELECT claims FROM operations WHERE id = ?", {id}), 2);
}

TEST_F(DrainerTest, ManyWakeUpsCollapse) {
  // One worker, busy with a move held at a latch while 1,000 wake-ups come.
  auto busy = std::make_shared<Latch>();
  script_->move = [busy](auto&, auto&, auto&) -> Result<std::string> {
    busy->Wait();
    return std::string();
  };
  std::mutex mu;
  std::vector<bool> looks;  // guarded by mu: each look at the queue, and whether it claimed
  auto looked = [&] {
    std::lock_guard lk(mu);
    return looks;
  };
  DrainerOptions opts;
  opts.workers = 1;
  opts.on_look = [&](bool claimed) {
    std::lock_guard lk(mu);
    looks.push_back(claimed);
  };
  StartDrainer(opts);
  QueueMove("m1", 11);
  ASSERT_TRUE(busy->WaitForWaiter());
  const size_t at_claim = looked().size();
  ASSERT_TRUE(looked().back());
  for (int i = 0; i < 1000; ++i) drainer_->Wake();
  busy->Open();
  // The move done, the dispatcher looks for more work once, and once more
  // for the one wake-up the thousand left behind; then it waits.
  ASSERT_TRUE(WaitUntil([&] { return looked().size() >= at_claim + 2; }));
  // A new operation wakes it again. Had the wake-ups not collapsed, the
  // looks they cost would come before this one's claim.
  QueueMove("m2", 12);
  std::string second = OnlyOpID();
  ASSERT_TRUE(WaitUntil([&] { return State(second) == "confirmed" && looked().size() >= at_claim + 4; }));
  std::vector<bool> all = looked();
  EXPECT_EQ(std::vector<bool>(all.begin() + static_cast<std::ptrdiff_t>(at_claim), all.end()),
            (std::vector<bool>{false, false, true, false}));
}

// A second change of a message queued while its first is in flight (two
// devices' changes reaching the hub at once): the claim passes over it then,
// and it goes when the first settles, without waiting for the idle tick.
TEST_F(DrainerTest, AChangeQueuedBehindItsMessagesFirstGoesWhenThatOneSettles) {
  auto busy = std::make_shared<Latch>();
  script_->move = [busy](auto&, auto&, auto&) -> Result<std::string> {
    busy->Wait();
    return std::string();
  };
  StartDrainer();
  QueueMove("m1", 11);
  const std::string first = OnlyOpID();
  ASSERT_TRUE(busy->WaitForWaiter());
  db::Operation op;
  op.EmailID = "m1";
  op.AccountID = a1_;
  op.Kind = db::kOpSetFlag;
  op.Payload = db::SetFlagPayloadJSON("seen", true);
  ASSERT_OK(svc_->enqueueOp(op));
  const std::string second = OnlyOpID();
  busy->Open();
  ASSERT_TRUE(WaitUntil([&] { return State(first) == "confirmed" && State(second) != "pending"; }))
      << State(first) << " / " << State(second);
}

TEST_F(DrainerTest, APanicInAnExecutorIsAnOrdinaryFailure) {
  ServiceOptions o = svc_->options();
  o.Providers = [](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    throw std::runtime_error("index out of range");
  };
  svc_ = std::make_shared<OperationsService>(o);
  StartDrainer();
  QueueMove("m1", 11);
  std::string id = OnlyOpID();
  ASSERT_TRUE(WaitUntil([&] { return Attempts(id) == 1 && State(id) == "pending"; }));
  EXPECT_EQ(Field(id, "last_error"), "panic in op exec (move): index out of range");
  EXPECT_EQ(GateMs(id), 5000) << "retried like any transient error";
}

// A send queued from an account that was then removed on another device
// finds no sign-in here: it waits for one, spending no try, and goes by
// itself once the user signs in on this computer. A send an older build
// failed for the same want (its words its only evidence) comes back with
// it; another account's, and a failure of another cause, stay for the user.
TEST_F(DrainerTest, ASendThatFindsNoSignInWaitsForItAndGoesOnceTheAccountIsSignedInAgain) {
  auto signed_in = std::make_shared<std::atomic<bool>>(false);
  ServiceOptions o = svc_->options();
  o.Providers = [s = script_, signed_in](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    if (!*signed_in) return Fail(mailprovider::factory::ErrNoDeviceCredential);
    return std::unique_ptr<mailprovider::MailProvider>(new testing::ScriptedProvider(s));
  };
  svc_ = std::make_shared<OperationsService>(o);
  svc_->SetEvents(&events_);
  StartDrainer();
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-away", "Message-ID: <away@x>\r\n\r\nhi\r\n"));
  const std::string send = Enqueue("away@x", db::kOpSend, db::SendPayloadJSON("ref-away", {"b@x"}, ""), a1_, "away@x");
  drainer_->Wake();
  ASSERT_TRUE(WaitUntil([&] { return State(send) == "pending" && Op(send).WaitingServer == db::kWaitsForSignIn; }))
      << State(send) << " " << Field(send, "last_error");
  EXPECT_EQ(Attempts(send), 0) << "no try makes a sign-in";
  auto waiting = svc_->WaitingOperations();
  ASSERT_OK(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].WaitsFor, "signin");
  EXPECT_EQ((*waiting)[0].Summary,
            "Waiting for the sign-in \xE2\x80\x94 Kestiva isn't signed in to this account on this computer. It's "
            "sent once you sign in to it.");
  const std::string no_sign_in = Field(send, "last_error");
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-older", "Message-ID: <older@x>\r\n\r\nhi\r\n"));
  const std::string older =
      Enqueue("older@x", db::kOpSend, db::SendPayloadJSON("ref-older", {"b@x"}, ""), a1_, "older@x");
  SetRow(older, "state = 'failed', attempts = 1, last_error = ?", {no_sign_in});
  const std::string other = Enqueue("other@x", db::kOpSend, "{}", a2_, "other@x");
  SetRow(other, "state = 'failed', attempts = 1, last_error = ?", {no_sign_in});
  const std::string refused = Enqueue("refused@x", db::kOpSend, "{}", a1_, "refused@x");
  SetRow(refused, "state = 'failed', attempts = 1, last_error = 'send: smtp data close: 554 5.6.0 Message rejected'");

  *signed_in = true;
  events_.Clear();
  EXPECT_EQ(drainer_->RequeueAfterSignIn(a1_), 1) << "the older build's failed send";
  ASSERT_TRUE(WaitUntil([&] { return State(send) == "confirmed" && State(older) == "confirmed"; }))
      << Field(send, "last_error") << " / " << Field(older, "last_error");
  EXPECT_EQ(script_->CountPrefix("send away@x"), 1);
  EXPECT_EQ(script_->CountPrefix("send older@x"), 1);
  EXPECT_EQ(State(other), "failed");
  EXPECT_EQ(State(refused), "failed");
  ASSERT_FALSE(events_.Named("operations:changed").empty()) << "the Outbox looks again";
}

// A send that goes signs in to the outgoing server: a send the same server
// refused at the sign-in comes back with it, by the record of its try; a
// change the incoming server refused, and a send refused for its message,
// are no business of that sign-in.
TEST_F(DrainerTest, ASendThatSignsInBringsBackTheSendsTheOutgoingServerRefusedAtTheSignIn) {
  StartDrainer();
  const std::string smtp_refused = R"({"said":"answer","protocol":"smtp","stage":"sign-in","code":535})";
  const std::string imap_refused =
      R"({"said":"answer","protocol":"imap","stage":"sign-in","status":"NO","reason":"AUTHENTICATIONFAILED"})";
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-refused", "Message-ID: <refused@x>\r\n\r\nhi\r\n"));
  const std::string refused =
      Enqueue("refused@x", db::kOpSend, db::SendPayloadJSON("ref-refused", {"b@x"}, ""), a1_, "refused@x");
  SetRow(refused, "state = 'failed', attempts = 1, last_error = 'smtp auth: 535 5.7.8 Invalid', outcome = ?",
         {smtp_refused});
  const std::string move = Enqueue("m", db::kOpMove, db::MovePayloadJSON("archive", true), a1_);
  SetRow(move, "state = 'failed', attempts = 6, last_error = 'failed to login', outcome = ?", {imap_refused});
  const std::string rejected = Enqueue("rejected@x", db::kOpSend, "{}", a1_, "rejected@x");
  SetRow(rejected, "state = 'failed', attempts = 1, last_error = 'smtp data close: 554 5.6.0 Message rejected', "
                   "outcome = '{\"said\":\"answer\",\"protocol\":\"smtp\",\"stage\":\"request\",\"code\":554}'");

  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-next", "Message-ID: <next@x>\r\n\r\nhi\r\n"));
  const std::string next = Enqueue("next@x", db::kOpSend, db::SendPayloadJSON("ref-next", {"b@x"}, ""), a1_, "next@x");
  drainer_->Wake();
  ASSERT_TRUE(WaitUntil([&] { return State(next) == "confirmed" && State(refused) == "confirmed"; }))
      << State(next) << " / " << State(refused) << " " << Field(refused, "last_error");
  EXPECT_EQ(script_->CountPrefix("send refused@x"), 1);
  EXPECT_EQ(State(move), "failed");
  EXPECT_EQ(State(rejected), "failed");
}

TEST_F(DrainerTest, ATerminallyFailedInvitationReplyRestoresTheCalendarAnswer) {
  std::mutex mu;
  std::vector<std::string> reverted;  // guarded by mu
  ServiceOptions o = svc_->options();
  o.RevertCalendarRSVP = [&](const db::SendPayload& p) {
    std::lock_guard lk(mu);
    reverted.push_back(p.RSVP->ICalUID);
    return true;
  };
  svc_ = std::make_shared<OperationsService>(o);
  svc_->SetEvents(&events_);
  StartDrainer();
  // No outbox file and nothing in Sent: the send fails for good.
  std::string id = Enqueue(
      "rsvp@x", db::kOpSend,
      db::SendRSVPPayloadJSON("ref-missing", {"org@x"}, "Sent", a1_, "event-1", "", "me@x", "ACCEPTED", "NEEDS-ACTION"),
      a1_, "rsvp@x");
  drainer_->Wake();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return !reverted.empty();
  }));
  EXPECT_EQ(State(id), "failed");
  std::lock_guard lk(mu);
  EXPECT_EQ(reverted, std::vector<std::string>{"event-1"});
}

// The mail server has the whole message and takes minutes to answer for it,
// as servers that scan or relay it first may. The Outbox says the send
// waits for that answer; the drainer's deadline does not cut it; the
// collector's stale reset runs meanwhile and puts back a claim whose worker
// is gone, but not this one, whose worker still waits (put back, it would
// be claimed and sent a second time). The message goes once.
TEST_F(DrainerTest, ASendWhoseServerTakesMinutesToAnswerIsWaitedForAndGoesOnce) {
  struct Answer {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    bool given = false;
    int waiting = 0;
  };
  auto answer = std::make_shared<Answer>();
  std::atomic<int> tries{0};
  std::string id;
  script_->send = [&, answer](const Context& ctx, auto&, auto&, auto&) -> Result<std::string> {
    ++tries;
    // What the SMTP client records once the end of the message has gone out.
    EXPECT_OK(db::MarkSendDataEnded(db(), id));
    // As the client does, it stops waiting when its request is called off:
    // the server may then have taken the message or not.
    auto reg = ctx.OnCancel([answer] {
      { std::lock_guard lk(answer->mu); }
      answer->cv.notify_all();
    });
    std::unique_lock lk(answer->mu);
    ++answer->waiting;
    answer->cv.notify_all();
    answer->cv.wait(lk, [&] { return answer->given || ctx.Done(); });
    if (answer->given) return std::string();
    AttemptOutcome lost = SaidAt(AttemptOutcome::Said::kNothing, AttemptOutcome::Protocol::kSMTP,
                                 AttemptOutcome::Stage::kRequest);
    lost.handed = true;
    return Fail(WithOutcome(smtp::ErrDeliveryOutcomeUnknown, lost));
  };
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-slow", "Message-ID: <slow@x>\r\n\r\nhello\r\n"));
  id = Enqueue("slow@x", db::kOpSend, db::SendPayloadJSON("ref-slow", {"b@x"}, ""), a1_, "slow@x");
  std::string stuck = Enqueue("m2", "frobnicate", "{}");
  SetRow(stuck, "next_attempt_at = ?", {NowMs() + 3600000});
  StartDrainer();
  // A claim whose worker vanished without a result: the stale reset's due.
  SetRow(stuck, "state = 'inflight'");
  {
    std::unique_lock lk(answer->mu);
    ASSERT_TRUE(answer->cv.wait_for(lk, 10s, [&] { return answer->waiting > 0; }));
  }

  auto waiting = svc_->WaitingOperations();
  ASSERT_OK(waiting);
  auto row = std::find_if(waiting->begin(), waiting->end(), [&](const auto& w) { return w.ID == id; });
  ASSERT_NE(row, waiting->end());
  EXPECT_EQ(row->Summary, kAwaitingSendAnswer);

  // Nine minutes without an answer, a collection among them: once it has
  // put the vanished claim back (and that has run), it has weighed the send.
  // The send's row is made to look untouched for longer than any send's try
  // may last, so that only the claim a worker here still runs keeps it.
  SetRow(id, "updated_at = ?", {NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 kStaleInflightSend + 10min).count()});
  for (int minute = 0; minute < 9; ++minute) clock_.Advance(1min);
  ASSERT_TRUE(WaitUntil([&] { return State(stuck) == "failed"; }));
  EXPECT_EQ(State(id), "inflight");
  EXPECT_EQ(Field(id, "claims"), "1") << "put back while its worker waited, and claimed again";

  {
    std::lock_guard lk(answer->mu);
    answer->given = true;
  }
  answer->cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; })) << Field(id, "last_error");
  EXPECT_EQ(tries.load(), 1);
}

TEST_F(DrainerTest, CollectionKeepsConfirmedSendsADayAndRecoversStaleClaims) {
  std::string move = Enqueue("m1", db::kOpMove, db::MovePayloadJSON("archive", true));
  std::string send = Enqueue("s@x", db::kOpSend, db::SendPayloadJSON("r", {"b@x"}, ""), a1_, "s@x");
  std::string stuck = Enqueue("m2", "frobnicate", "{}");
  SetRow(move, "state = 'confirmed'");
  SetRow(send, "state = 'confirmed'");
  SetRow(stuck, "next_attempt_at = ?", {NowMs() + 3600000});
  StartDrainer();
  // A claim whose worker vanished without a result.
  SetRow(stuck, "state = 'inflight'");
  ASSERT_TRUE(
      AdvanceUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE id = ?", {move}) == 0; }, 1min, 12));
  EXPECT_EQ(State(send), "confirmed") << "the duplicate-send guard still needs it";
  ASSERT_TRUE(WaitUntil([&] { return State(stuck) == "failed"; })) << "put back to pending, then run";
}

}  // namespace
}  // namespace kestiva::services::operations
