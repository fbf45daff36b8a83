// Accounts whose mail the hub syncs: their mailbox changes travel to the
// hub in batches, their sends go through the hub, and no provider runs for
// them on this device. The hub route is a recording fake.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/attempt.h"
#include "core/net/transient.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/fixture_test.h"

namespace kestiva::services::operations {
namespace {

using namespace std::chrono_literals;

// The email id picks the answer: a change to an id that begins with "refused" is turned down and
// any other is taken, so a test scripts the hub by naming its rows. The recording methods lock mu
// because a drainer's worker may call them while the test body reads the lists.
class RecordingCloudRoute : public CloudRoute {
 public:
  // The first value is true for a refused change as well; only the Error tells the two cases
  // apart.
  std::pair<bool, Error> routeCloudTriage(const db::Operation& op) override {
    std::lock_guard lk(mu);
    routed.push_back(op.EmailID);
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test: "refused-flag" matches, "not-refused" would not.
    if (op.EmailID.rfind("refused", 0) == 0) return {true, Wrap("cloud triage", errCloudTriageRejected)};
    return {true, Error()};
  }
  bool cloudTriageBatchable(const db::Operation& op) override {
    return op.Kind == db::kOpMove || op.Kind == db::kOpDelete || op.Kind == db::kOpSetFlag;
  }
  // Gives one Error per operation in the order of ops, so entry i is the verdict on ops[i] and an
  // empty Error means taken. For the rows a, refused, b, c, d it records one batch of 5 and
  // answers with an error in the second place only.
  std::vector<Error> runCloudTriageBatch(const Context&, const std::vector<db::Operation>& ops) override {
    std::lock_guard lk(mu);
    batches.push_back(ops.size());
    std::vector<Error> out;
    for (const auto& op : ops) {
      out.push_back(op.EmailID.rfind("refused", 0) == 0 ? Wrap("cloud triage", errCloudTriageRejected) : Error());
    }
    return out;
  }
  // Counts the call before it decides, so raw_attempts holds the calls that failed too, while
  // raw_sends holds only those that went. With unreachable_for at 2, the first two calls fail and
  // the third is recorded: 3 attempts, 1 send.
  Error SendRawViaServer(int64_t, const std::vector<std::string>& recipients, const std::string& raw,
                         const std::string& message_id, const std::string& sent_folder,
                         const std::optional<db::SendRSVPRef>&) override {
    std::lock_guard lk(mu);
    ++raw_attempts;
    if (unreachable_for > 0) {
      --unreachable_for;
      return Error::New("can't reach the sync server \xE2\x80\x94 is it running?: dial tcp 127.0.0.1:8443: connect: "
                        "connection refused");
    }
    // Only the first recipient is kept, and at(0) throws if the list is empty. The fields are
    // joined by spaces, as in "raw@x b@x Sent plain raw".
    raw_sends.push_back(message_id + " " + recipients.at(0) + " " + sent_folder + " " + raw);
    return {};
  }
  // Succeeds on each call: unreachable_for holds back raw sends only.
  Error SendStructuredViaServer(const Context&, int64_t, const std::string& message_id,
                                const db::StructuredSend& s) override {
    std::lock_guard lk(mu);
    structured_sends.push_back(message_id + " " + s.Subject);
    return {};
  }
  bool FetchCloudCredentialIfMissing(int64_t) override { return false; }

  std::mutex mu;  // guards everything below
  std::vector<std::string> routed;
  std::vector<size_t> batches;
  std::vector<std::string> raw_sends, structured_sends;
  int unreachable_for = 0;  // raw sends answered "unreachable" before one goes
  int raw_attempts = 0;
};

// Puts the recording route into the service and turns a1_ into an account the hub syncs. The
// account a2_ is left as it was, which the re-arm test uses as its counterexample.
class CloudQueueTest : public testing::QueueTest {
 protected:
  // The options take a plain pointer. As a member of the derived fixture, route_ is destroyed
  // before the members of QueueTest, so work that can reach the route has to end before the
  // fixture is destroyed.
  void Configure(ServiceOptions& o) override { o.CrossDevice = &route_; }
  void SetUp() override {
    // The base set-up comes first: the update below needs the open database and the id in a1_.
    testing::QueueTest::SetUp();
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {a1_}));
  }
  RecordingCloudRoute route_;
};

TEST_F(CloudQueueTest, MailboxChangesTravelInOneBatchAndRefusalsAreFinal) {
  std::vector<std::string> ids;
  for (const char* email : {"a", "refused", "b", "c"}) {
    ids.push_back(Enqueue(email, db::kOpMove, db::MovePayloadJSON("archive", true)));
  }
  ids.push_back(Enqueue("d", db::kOpDelete, "{}"));
  // Started only once all five rows are queued. A drainer already running could claim the first
  // few on their own, and the changes would then travel in more than one batch.
  StartDrainer();
  ASSERT_TRUE(
      WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state IN ('confirmed', 'failed')") == 5; }));
  {
    std::lock_guard lk(route_.mu);
    EXPECT_EQ(route_.batches, std::vector<size_t>{5});
  }
  // The refusal stays with its own row: its neighbours in the same batch are confirmed below.
  EXPECT_EQ(State(ids[1]), "failed");
  EXPECT_EQ(Attempts(ids[1]), 1) << "a hub refusal is not retried";
  for (size_t i : {0, 2, 3, 4}) EXPECT_EQ(State(ids[i]), "confirmed") << i;
  EXPECT_TRUE(script_->Calls().empty()) << "no provider on this device";
}

// What the cross-device engine is handed: every change recorded.
class RefusalRecordSink : public ChangeSink, public SyncedStateReader {
 public:
  // Keeps each change as "kind key payload", with " deleted" added for a removal, so a test can
  // compare whole records as strings.
  Result<std::string> EnqueueChange(const std::string& kind, const std::string& key, const std::string& payload,
                                    bool deleted, const std::string&) override {
    std::lock_guard lk(mu);
    records.push_back(kind + " " + key + " " + payload + (deleted ? " deleted" : ""));
    return std::string("1-0-dev");
  }
  Result<SyncKey> EmailSyncKey(const std::string& email_id) override {
    return SyncKey{"me@example.com", email_id + "@example.com", true, true};
  }
  // Whatever setting is asked for reads as present with the value "1".
  std::optional<std::string> GetUserSetting(const std::string&, const std::string&) override { return "1"; }
  Result<std::vector<SetAsideRow>> AllSetAsideRows() override { return std::vector<SetAsideRow>{}; }
  Result<std::vector<NoteRow>> AllEmailNotes() override { return std::vector<NoteRow>{}; }
  Result<std::vector<SnoozeRow>> AllUnfiredSnoozes() override { return std::vector<SnoozeRow>{}; }
  Result<std::vector<OverrideRow>> AllManualSplitOverrides() override { return std::vector<OverrideRow>{}; }

  std::mutex mu;  // guards records
  std::vector<std::string> records;
};

class RefusedCloudChangeTest : public CloudQueueTest {
 protected:
  void Configure(ServiceOptions& o) override {
    // The parent's Configure has to run as well, or the service would have no hub route and
    // nothing would be refused.
    CloudQueueTest::Configure(o);
    o.Synced = &synced_;
  }
  // Declared before synced_, which keeps pointers to it: members are built in this order and
  // destroyed in reverse, so the sink outlives its user. The one object serves both as the place
  // changes go and as the state they are read from.
  RefusalRecordSink sink_;
  SyncedChanges synced_{&sink_, &sink_};
};

// The hub refused a change this device had already made to its copy, and
// whose record the other devices may have applied: the copy goes back to
// what the hub holds, and a record of that state follows the first one, so
// every device ends where the hub is.
TEST_F(RefusedCloudChangeTest, ARefusedChangeIsUndoneHereAndOnTheOtherDevices) {
  // The copies start out as they look after the change was made here: the move's message already
  // lies in the archive, and the flagged one gets is_important = 1 below. Without that there would
  // be nothing to undo. "taken" is the control, a change the hub accepts.
  AddMessage("refused-flag", inbox_, 11);
  AddMessage("refused-read", inbox_, 12, "", true);
  AddMessage("refused-move", archive_, 13);
  AddMessage("taken", inbox_, 14, "", true);
  ASSERT_OK(db().Exec("UPDATE emails SET is_important = 1 WHERE id = 'refused-flag'"));
  const std::string flag = Enqueue("refused-flag", db::kOpSetFlag, db::SetFlagPayloadJSON("flagged", true), a1_,
                                   "refused-flag@example.com", "7:11");
  const std::string read = Enqueue("refused-read", db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true), a1_,
                                   "refused-read@example.com", "7:12");
  const std::string move = Enqueue("refused-move", db::kOpMove, db::MovePayloadJSON("archive", false), a1_,
                                   "refused-move@example.com", "7:13");
  const std::string taken = Enqueue("taken", db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true), a1_,
                                    "taken@example.com", "7:14");
  // Set on all the rows before the drainer starts, so none is worked on without a source folder.
  // The refused move is expected back in inbox_.
  ASSERT_OK(db().Exec("UPDATE operations SET source_remote = 'INBOX'"));
  StartDrainer();
  // The columns and records are read as soon as these states show, so the test also requires that
  // the undo and its record are in place by the time a row reads "failed".
  ASSERT_TRUE(WaitUntil([&] {
    return State(flag) == "failed" && State(read) == "failed" && State(move) == "failed" && State(taken) == "confirmed";
  }));
  EXPECT_EQ(Col("refused-flag", "is_important"), "0");
  EXPECT_EQ(Col("refused-read", "is_read"), "0");
  EXPECT_EQ(Col("refused-move", "folder_id"), std::to_string(inbox_));
  EXPECT_EQ(Col("taken", "is_read"), "1") << "a change the hub took stays";
  std::vector<std::string> records;
  {
    std::lock_guard lk(sink_.mu);
    records = sink_.records;
  }
  // Sorting takes the order in which the changes were recorded out of the comparison. Comparing
  // the whole list also shows that "taken" got no correcting record.
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{
                         "email_flagged me@example.com|refused-flag@example.com " + boolValuePayload(false),
                         "email_folder me@example.com|refused-move@example.com " + folderChangePayload("inbox", false),
                         "email_read me@example.com|refused-read@example.com " + boolValuePayload(false),
                     }));
}

TEST_F(CloudQueueTest, SendsAndSentCopiesGoThroughTheHub) {
  Context ctx = WithClock(Context(), clock_);
  db::StructuredSend form;
  form.Kind = "new";
  form.Subject = "Lunch";
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-st", "structured raw"));
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-raw", "plain raw"));
  // Calls the send step directly with no drainer running, so the result is there on return and no
  // waiting is needed. The payload decides the path: one with a form goes out as a structured
  // send, one without it as the raw bytes.
  ASSERT_OK(svc_->runSendOp(
      ctx,
      Op(Enqueue("st@x", db::kOpSend, db::SendPayloadStructuredJSON("ref-st", {"b@x"}, "Sent", form), a1_, "st@x"))));
  ASSERT_OK(svc_->runSendOp(
      ctx, Op(Enqueue("raw@x", db::kOpSend, db::SendPayloadJSON("ref-raw", {"b@x"}, "Sent"), a1_, "raw@x"))));
  {
    std::lock_guard lk(route_.mu);
    EXPECT_EQ(route_.structured_sends, std::vector<std::string>{"st@x Lunch"});
    EXPECT_EQ(route_.raw_sends, std::vector<std::string>{"raw@x b@x Sent plain raw"});
  }
  // A load that fails is the proof here that the outbox file was removed once the hub had taken
  // the message.
  EXPECT_FALSE(svc_->Files().loadOutboxRaw("ref-st"));
  EXPECT_FALSE(svc_->Files().loadOutboxRaw("ref-raw"));
  EXPECT_EQ(events_.Named("email:sent").size(), 2u);

  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-copy", "raw"));
  ASSERT_OK(svc_->runAppendSentOp(
      ctx, Op(Enqueue("c@x:sent", db::kOpAppendSent, db::AppendSentPayloadJSON("Sent", "ref-copy"), a1_, "c@x"))));
  // The step succeeds and drops its file without a provider call, which the last check confirms.
  EXPECT_FALSE(svc_->Files().loadOutboxRaw("ref-copy")) << "the hub keeps the Sent copy";
  EXPECT_TRUE(script_->Calls().empty());
}

// The message's bytes are gone (a damaged data folder): the send fails for
// the user to see in the Outbox; it is never confirmed as sent.
TEST_F(CloudQueueTest, ARawSendWithoutItsOutboxFileFailsWithoutCallingTheHub) {
  // Nothing is ever saved under "ref-gone", so the worker finds no bytes to send.
  const std::string id =
      Enqueue("gone@x", db::kOpSend, db::SendPayloadJSON("ref-gone", {"b@x"}, "Sent"), a1_, "gone@x");
  StartDrainer();
  ASSERT_TRUE(WaitUntil([&] { return State(id) == "failed"; }));
  EXPECT_EQ(Attempts(id), 1) << "no retry brings the bytes back";
  {
    std::lock_guard lk(route_.mu);
    // With unreachable_for at 0, a raw send that reached the route would be listed here, so an
    // empty list means that the hub was not called.
    EXPECT_TRUE(route_.raw_sends.empty());
  }
  EXPECT_TRUE(events_.Named("email:sent").empty());
  auto failed = svc_->FailedOperations();
  ASSERT_OK(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].Kind, "Send");
  EXPECT_EQ((*failed)[0].MessageID, "gone@x");
}

// What the record of a failed send's last try says decides, never its
// words: only a try that nothing answered, with the message not yet handed
// over, may have met a cause that passes.
TEST(RearmTest, WhichSendFailuresMayPass) {
  using Said = AttemptOutcome::Said;
  using Protocol = AttemptOutcome::Protocol;
  using Stage = AttemptOutcome::Stage;
  // An answer from the mail server after the message was handed over: a refusal that stands.
  AttemptOutcome smtp_refused = SaidAt(Said::kAnswer, Protocol::kSMTP, Stage::kRequest);
  smtp_refused.code = 554;
  smtp_refused.handed = true;
  // Differs from a passing cause in that the message was handed over. The silence may hide a send
  // that went, so another try could deliver it twice.
  AttemptOutcome handed = SaidAt(Said::kNothing, Protocol::kSMTP, Stage::kRequest);
  handed.handed = true;
  struct Case {
    const char* name;
    std::optional<AttemptOutcome> recorded;
    bool rearm;
  } cases[] = {
      {"the sync server out of reach", SaidAt(Said::kNothing, Protocol::kHTTP, Stage::kConnect), true},
      {"a front answering for an absent sync server",
       net::HTTPAnswerOutcome(503, Duration(0), Protocol::kHub, "", "busy"), true},
      {"the name service: the hub's name does not exist", SaidAt(Said::kAnswer, Protocol::kDNS, Stage::kConnect),
       false},
      {"the sync server refused it", net::HTTPAnswerOutcome(422, Duration(0), Protocol::kHub), false},
      {"the sync server failed at it", net::HTTPAnswerOutcome(500, Duration(0), Protocol::kHub), false},
      {"the sync server asked for later", net::HTTPAnswerOutcome(429, std::chrono::seconds(60), Protocol::kHub),
       false},
      {"the hub's mail server refused it", smtp_refused, false},
      {"handed over, and nothing answered", handed, false},
      {"no record", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A missing record is passed as an empty string and must not re-arm.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rearmableSendFailure(c.recorded ? EncodeAttemptOutcome(*c.recorded) : ""), c.rearm);
  }
  // The words describe a refused connection, yet they are no encoded outcome, so they must not
  // re-arm the send.
  EXPECT_FALSE(rearmableSendFailure("not a record: dial tcp 10.0.0.2:443: connection refused"));
}

// The hub is away for longer than a send's quick retries took: the send
// waits for it without spending an attempt, the Outbox says so, nothing
// fails or is re-armed, and once the hub answers it goes once.
TEST_F(CloudQueueTest, ASendMadeWhileTheHubIsAwayWaitsAndGoesOnce) {
  // Three more failures than the quick retries cover, so the send has to go on into the longer
  // wait. Written without the lock because no drainer runs yet.
  route_.unreachable_for = kQuickAttempts + 3;
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-down", "raw"));
  const std::string id =
      Enqueue("down@x", db::kOpSend, db::SendPayloadJSON("ref-down", {"b@x"}, "Sent"), a1_, "down@x");
  StartDrainer();
  // The clock moves only between tries, to the time the row names for its
  // next one: a try in flight never has its deadline pass under it.
  for (int tries = 1; tries <= kQuickAttempts + 3; ++tries) {
    // Claims counts the tries and already includes one still in flight, so the state must be
    // pending too before the try is known to be over.
    ASSERT_TRUE(WaitUntil([&] {
      const db::Operation op = Op(id);
      return op.Claims == tries && op.State == db::kOpPending;
    })) << "try " << tries << ": " << State(id) << " " << Field(id, "last_error");
    // Reading the row again is steady: its next try waits for a clock that only this test moves.
    const db::Operation op = Op(id);
    EXPECT_EQ(op.WaitingServer, db::kWaitsForSyncServer) << "try " << tries;
    EXPECT_EQ(op.Attempts, 0) << "try " << tries;
    auto waiting = svc_->WaitingOperations();
    ASSERT_OK(waiting);
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ((*waiting)[0].WaitsFor, "sync");
    EXPECT_EQ((*waiting)[0].Summary, "Waiting for your sync server — it's sent when the sync server answers.");
    // A gate of 0 would leave the clock where it is and let the next try start before this one's
    // row was checked.
    ASSERT_GT(GateMs(id), 0);
    clock_.Advance(std::chrono::milliseconds(GateMs(id)));
  }
  ASSERT_TRUE(WaitUntil([&] { return State(id) != "pending" && State(id) != "inflight"; }));
  ASSERT_EQ(State(id), "confirmed") << Field(id, "last_error");
  EXPECT_EQ(Attempts(id), 0);
  EXPECT_EQ(Count("SELECT rearms FROM operations WHERE id = ?", {id}), 0);
  std::lock_guard lk(route_.mu);
  // The kQuickAttempts + 3 calls that failed and the one that went. The single entry in raw_sends
  // shows that the message was not sent twice.
  EXPECT_EQ(route_.raw_attempts, kQuickAttempts + 4);
  EXPECT_EQ(route_.raw_sends, std::vector<std::string>{"down@x b@x Sent raw"});
  EXPECT_TRUE(events_.Named("operations:failed").empty());
}

// Each case writes a failed row by hand and runs the re-arm step once. A row comes back only if
// its recorded outcome may pass, its account is synced by the hub, it has been re-armed fewer than
// four times and its wait is over.
TEST_F(CloudQueueTest, OnlyAPassingCauseOfACloudAccountAfterItsWaitIsReArmed) {
  // The same words appear with and without a recorded outcome in the cases below, which shows that
  // the outcome decides and not the text.
  const std::string unreachable = "sync server returned 503: busy";
  const std::string away =
      EncodeAttemptOutcome(net::HTTPAnswerOutcome(503, Duration(0), AttemptOutcome::Protocol::kHub, "", "busy"));
  AttemptOutcome refused = SaidAt(AttemptOutcome::Said::kAnswer, AttemptOutcome::Protocol::kSMTP,
                                  AttemptOutcome::Stage::kRequest);
  refused.code = 550;
  const std::string no_name = EncodeAttemptOutcome(
      SaidAt(AttemptOutcome::Said::kAnswer, AttemptOutcome::Protocol::kDNS, AttemptOutcome::Stage::kConnect));
  struct Case {
    const char* name;
    int64_t account;
    std::string last_error, outcome;
    int rearms;
    // How long ago the row last changed. The pairs bracket each limit: 1 and 3 minutes around the
    // first wait, 119 and 121 around the fourth.
    Duration ago;
    bool rearmed;
  };
  const Case cases[] = {
      {"first re-arm after two minutes", a1_, unreachable, away, 0, 3min, true},
      {"first re-arm too soon", a1_, unreachable, away, 0, 1min, false},
      {"the fourth after two hours", a1_, unreachable, away, 3, 121min, true},
      {"the fourth too soon", a1_, unreachable, away, 3, 119min, false},
      {"never a fifth", a1_, unreachable, away, 4, 24h, false},
      {"the provider refused", a1_, "sync server could not send: 550 no", EncodeAttemptOutcome(refused), 0, 3min,
       false},
      {"the hub's name does not exist", a1_, "lookup hub.example: no such host", no_name, 0, 3min, false},
      {"the words of an away hub without a record", a1_, unreachable, "", 0, 3min, false},
      {"an account synced here", a2_, unreachable, away, 0, 3min, false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    // Taken before the push, so the rows are named "0@x", "1@x" and so on, and ids[i] belongs to
    // cases[i].
    const std::string mid = std::to_string(ids.size()) + "@x";
    ids.push_back(Enqueue(mid, db::kOpSend, db::SendPayloadJSON("ref-" + mid, {"b@x"}, "Sent"), c.account, mid));
    // The age is counted back from the fixture's clock, the same one handed to the re-arm step, so
    // the time the test itself takes does not shift a case across its limit.
    SetRow(ids.back(), "state = 'failed', last_error = ?, outcome = ?, rearms = ?, updated_at = ?",
           {c.last_error, c.outcome, c.rearms, UnixMillis(clock_.Now() - c.ago)});
  }
  // Never started: a running drainer would claim the re-armed rows, and they would no longer read
  // "pending" below.
  auto drainer = OperationDrainer::New(svc_);
  // The two are the first re-arm after 3 minutes and the fourth after 121.
  EXPECT_EQ(drainer->rearmTransientSends(clock_.Now()), 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(State(ids[i]), cases[i].rearmed ? "pending" : "failed");
    // A re-arm adds one to the row's count, 0 to 1 and 3 to 4 here, and a row passed over keeps
    // its count. That count is what stops a fifth.
    EXPECT_EQ(Count("SELECT rearms FROM operations WHERE id = ?", {ids[i]}),
              cases[i].rearms + (cases[i].rearmed ? 1 : 0));
  }
  // The event carries the same number the call returned.
  EXPECT_EQ(events_.Named("operations:changed").back().payload, (nlohmann::json{{"rearmed", 2}}));
}

}  // namespace
}  // namespace kestiva::services::operations
