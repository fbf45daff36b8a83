/*
 * Runs the client against a test relay over HTTP, a mailbox in memory and a clock that moves only
 * when a test advances it. A typical test starts an attempt, builds a notice or hub answer from
 * that attempt's key and nonce, and calls Check to take both in. Later steps need the clock moved
 * by at least the search or poll period, or Check does nothing new. Results are read from the
 * Status, the attempt's accessors, the relay's counters and the captured log.
 */
#include "core/join/client.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/join/testrelay_test.h"

namespace kestiva::join {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The id that the test relay gives out by default, so two attempts started in one test share it.
const std::string kRid = "0123456789abcdef0123456789abcdef";
const std::string kEmail = "ann@example.com";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spaces and the slash are there on purpose: each request in these tests also checks that
    // Relay() strips them.
    client_.RelayURL = " " + relay_.url() + "/ ";
    // The client's own fallback reaches public addresses only, so the tests bring a transport with
    // the control option cleared to reach the test relay.
    client_.HTTP = std::make_shared<net::ClientRoundTripper>(net::Client([] { net::ClientOptions o; o.control = {}; return o; }()));
    client_.Now = &clock_;
    client_.Logf = [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_ += line + "\n";
    };
  }
  // Pads the address with spaces, so the tests that compare it with kEmail also cover the trimming
  // in Client::Start.
  std::shared_ptr<Attempt> Start() {
    auto a = client_.Start(Context::Background(), "  " + kEmail + " ", "Ann's laptop", {});
    EXPECT_OK(a);
    return *a;
  }
  // The notice `hub` writes for the attempt, put into the mailbox.
  void PlaceNotice(const TestJoinHub& hub, const Attempt& a, MemoryMailbox& box) {
    // Key and nonce come from the attempt, which is why the notice verifies and why Start must
    // come first. A changed nonce gives a mismatch, as a later test shows.
    Notice n = hub.NoticeFor(kEmail, a.RequestID, a.DevicePublic(), a.Nonce());
    box.Add(BuildNotice(n)->raw);
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Declared before client_, which keeps a plain pointer to it.
  FakeClock clock_;
  TestRelay relay_;
  Client client_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ClientTest, StartSendsTheRequestAndReadsTheRelaysAnswers) {
  auto a = Start();
  EXPECT_EQ(a->RequestID, kRid);
  EXPECT_EQ(a->Email, kEmail);
  EXPECT_EQ(a->DeviceName, "Ann's laptop");
  EXPECT_EQ(a->Started, clock_.Now());
  EXPECT_TRUE(a->CanCancel());
  Request sent = relay_.last_request();
  EXPECT_EQ(sent.Email, kEmail);
  EXPECT_EQ(*DecodeKey(sent.DevicePub, 32), a->DevicePublic());
  EXPECT_EQ(*DecodeKey(sent.Nonce, 16), a->Nonce());
  EXPECT_EQ(sent.CancelHash.size(), 64u);

  // The last argument is the relay's retry time, which must come back as 30 seconds in the
  // BusyError.
  relay_.set_request_answer(409, "", "30");
  auto busy = client_.Start(Context::Background(), kEmail, "x", {});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrBusy));
  EXPECT_EQ(FindBusyError(busy.error())->RetryAfter, seconds(30));
  // The status is right but the id has upper-case letters in its first half. ValidRequestID
  // refuses it, so the client reports it as if no id had come.
  relay_.set_request_answer(202, R"({"requestId":"0123456789ABCDEF0123456789abcdef"})");
  auto upper = client_.Start(Context::Background(), kEmail, "x", {});
  ASSERT_FALSE(upper);
  EXPECT_TRUE(Is(upper.error(), ErrRelayAnswered));
  EXPECT_EQ(upper.error().Message(), "join: the relay answered with an error: no request id in the answer");
  relay_.set_request_answer(500, "{}");
  EXPECT_EQ(client_.Start(Context::Background(), kEmail, "x", {}).error().Message(),
            "join: the relay answered with an error (HTTP 500)");
  Client dead = client_;
  dead.RelayURL = "http://127.0.0.1:1";
  auto unreachable = dead.Start(Context::Background(), kEmail, "x", {});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(Is(unreachable.error(), ErrRelayUnreachable));
  // Compares only the start of the message, since the rest is the transport's own text.
  EXPECT_EQ(unreachable.error().Message().rfind("join: the relay is unreachable: ", 0), 0u);
  // This client has neither transport nor clock. The check for an empty relay comes first, so
  // neither is needed.
  Client none;
  EXPECT_EQ(none.Start(Context::Background(), kEmail, "x", {}).error().Message(), "join: no relay configured");
}

// Follows one attempt on a single time line. Times in the comments below count from its start, and
// each Advance is chosen to fall just short of a period or exactly on it.
TEST_F(ClientTest, ChecksSearchAndPollAtTheirPeriodsAndShowTheState) {
  auto a = Start();
  MemoryMailbox box;
  EXPECT_EQ(client_.Check(Context::Background(), *a, &box).State, "checking");
  EXPECT_EQ(box.searches, 1);
  EXPECT_EQ(relay_.polls, 1);
  EXPECT_EQ(box.last_since, a->Started - std::chrono::minutes(2));
  // One second is below both the 3 s search period and the 2 s poll period, so neither counter may
  // move.
  clock_.Advance(seconds(1));
  client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(box.searches, 1);
  EXPECT_EQ(relay_.polls, 1);
  // At 3 s both periods have passed, and the search falls exactly on its limit.
  clock_.Advance(seconds(2));
  client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(box.searches, 2);
  EXPECT_EQ(relay_.polls, 2);
  clock_.Advance(milliseconds(11900));  // 14.9 s after the start
  EXPECT_EQ(client_.Peek(*a).State, "checking");
  // At exactly 15 s "checking" ends. Only Peek was called, so the change comes from time alone.
  clock_.Advance(milliseconds(100));
  EXPECT_EQ(client_.Peek(*a).State, "not_found");

  // A failing search shows, with the address masked, until one succeeds.
  box.error = Error::New("imap: login failed for ann@example.com");
  // At 18 s the search is due again and fails this time.
  clock_.Advance(seconds(3));
  Status s = client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(s.State, "not_found");  // an earlier search succeeded
  EXPECT_EQ(a->Diag().LastError, "could not read the Sent folder: imap: login failed for a***@example.com");

  // From here on the long-wait periods apply: 20 s for the search and 15 s for the poll, both
  // counted from the step at 18 s.
  a->SetLongWait();
  box.error = {};
  const int searches = box.searches, polls = relay_.polls;
  // At 32 s, 14 s have passed, which is too soon for either.
  clock_.Advance(seconds(14));
  client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(box.searches, searches);
  EXPECT_EQ(relay_.polls, polls);
  // At 33 s the poll is due after 15 s, while the search still has 5 s to wait.
  clock_.Advance(seconds(1));
  client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(relay_.polls, polls + 1);
  EXPECT_EQ(box.searches, searches);
  // At 38 s the search is due after 20 s. The last poll was only 5 s ago, so this step searches
  // without polling.
  clock_.Advance(seconds(5));
  EXPECT_EQ(client_.Check(Context::Background(), *a, &box).State, "waiting");
  EXPECT_EQ(box.searches, searches + 1);
  // The failed search quoted the full address, so this also shows that the log received the masked
  // form.
  EXPECT_EQ(Log().find("ann@example.com"), std::string::npos) << Log();
}

TEST_F(ClientTest, StatesAtTheEdgesAndTheirPrecedence) {
  auto a = Start();
  MemoryMailbox failing;
  failing.error = Error::New("no route");
  // No search has run yet, so at 15 s the state is "unreadable" with a general text. The failing
  // Check below replaces that text with the mailbox's own error.
  clock_.Advance(seconds(15));
  EXPECT_EQ(client_.Peek(*a).State, "unreadable");
  EXPECT_EQ(client_.Peek(*a).Error, "the Sent folder of this account could not be read");
  client_.Check(Context::Background(), *a, &failing);
  EXPECT_EQ(client_.Peek(*a).Error, "could not read the Sent folder: no route");
  // Brings the clock to exactly ten minutes after the start. The deadline itself still belongs to
  // the attempt; one millisecond more ends it.
  clock_.Advance(std::chrono::minutes(10) - seconds(15));
  EXPECT_EQ(client_.Peek(*a).State, "unreadable");  // exactly at the deadline
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(client_.Peek(*a).State, "expired");
  const int polls = relay_.polls;
  client_.Check(Context::Background(), *a, &failing);
  EXPECT_EQ(relay_.polls, polls);  // an ended attempt makes no network call
}

TEST_F(ClientTest, ANoticeAndAnApprovedAnswerOfItsHubApproveWithoutACode) {
  TestJoinHub hub;
  auto a = Start();
  MemoryMailbox box;
  PlaceNotice(hub, *a, box);
  // Queued before the first Check, so a single step finds the notice and then reads the pending
  // answer. That gives "found" together with HubSeen.
  relay_.Queue(hub.Answer("pending", kRid, a->DevicePublic()));
  Status s = client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(s.State, "found");
  EXPECT_EQ(s.SAS, SAS(hub.identity.Public(), a->DevicePublic(), a->Nonce()));
  EXPECT_EQ(s.HubID, "hub-a");
  EXPECT_TRUE(s.HubSeen);
  EXPECT_TRUE(s.CodeReady);
  ASSERT_TRUE(a->VerifiedHub());
  EXPECT_EQ(a->VerifiedHub()->key, hub.identity.Public());

  relay_.Queue(hub.Answer("approved", kRid, a->DevicePublic(), "PAIR-7"));
  // Two seconds are enough, since only the poll is needed: with a notice in hand Check no longer
  // searches.
  clock_.Advance(seconds(2));
  s = client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(s.State, "approved");
  EXPECT_FALSE(s.CodeReady);
  auto approval = a->Approval();
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->answer.PairCode, "PAIR-7");
  // No code was typed, so the tag is derived from the notice key. The typed-code test expects the
  // exchange's key instead.
  EXPECT_EQ(a->BindTag(), BindTag(hub.notice_key, a->DevicePublic()));
  EXPECT_NE(Log().find("approved by hub-a from the Sent notice"), std::string::npos);

  // Export and restore keep what the user sees.
  auto restored = RestoreAttempt(a->Export());
  ASSERT_OK(restored);
  Status r = (*restored)->StatusAt(clock_.Now());
  EXPECT_EQ(r.State, "approved");
  EXPECT_EQ(r.SAS, s.SAS);
  EXPECT_EQ((*restored)->Deadline(), a->Deadline());
  EXPECT_EQ((*restored)->BindTag(), a->BindTag());
  // Typing a code now changes nothing and calls nobody.
  EXPECT_TRUE(client_.SubmitCode(Context::Background(), *a, "123456", nullptr).ok());
  EXPECT_EQ(relay_.code_runs, 0);
}

TEST_F(ClientTest, AnApprovedAnswerWithAnotherHubKeyLeavesTheAttemptFound) {
  TestJoinHub hub, impostor;
  // The impostor shares the hub's id and notice key and differs only in its identity key. The key
  // comparison in SettleLocked is therefore what keeps this answer from approving the attempt.
  impostor.hub_id = hub.hub_id;
  impostor.notice_key = hub.notice_key;
  auto a = Start();
  MemoryMailbox box;
  PlaceNotice(hub, *a, box);
  relay_.Queue(impostor.Answer("approved", kRid, a->DevicePublic(), "EVIL"));
  Status s = client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(s.State, "found");
  EXPECT_FALSE(s.HubSeen);
}

TEST_F(ClientTest, ForgedAnswersNeverPushOutTheNoticesHub) {
  TestJoinHub hub;
  std::vector<TestJoinHub> forged(9);
  for (size_t i = 0; i < forged.size(); ++i) forged[i].hub_id = "forged-" + std::to_string(i);
  auto a = Start();
  MemoryMailbox box;
  // Nine forged hubs answer before the real one, and before the notice is
  // found: the ninth is not remembered, but neither is the real hub lost.
  for (auto& f : forged) relay_.Queue(f.Answer("approved", kRid, a->DevicePublic(), "EVIL"));
  // Eight of the forged hubs fill cands_. The ninth and this one go to unplaced_, where the real
  // answer waits for its notice.
  relay_.Queue(hub.Answer("approved", kRid, a->DevicePublic(), "REAL"));
  // Neither this text nor the blob of 1023 bytes after it passes FetchAnswers, so they take up no
  // place.
  relay_.QueueText("not base64 !!");
  relay_.Queue(std::string(1023, 'x'));
  client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(a->HubCandidates().size(), 8u);
  PlaceNotice(hub, *a, box);
  // Three seconds make the search due. Within this one Check the notice is verified, the waiting
  // answer becomes the ninth candidate and SettleLocked opens its code.
  clock_.Advance(seconds(3));
  Status s = client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(s.State, "approved");
  EXPECT_EQ(a->Approval()->answer.PairCode, "REAL");
}

TEST_F(ClientTest, TwoHubsNoticesMakeTheAttemptTamperedAndAMismatchIsRemembered) {
  TestJoinHub one, two;
  two.hub_id = "hub-b";
  auto a = Start();
  MemoryMailbox box;
  PlaceNotice(one, *a, box);
  // Both notices verify on their own, as each is made for this attempt. The second names another
  // hub, so the search stops before notice_ is set and the status shows no SAS or hub.
  PlaceNotice(two, *a, box);
  Status s = client_.Check(Context::Background(), *a, &box);
  EXPECT_EQ(s.State, "tampered");
  EXPECT_EQ(s.Error, ErrTwoHubs.Message());
  EXPECT_EQ(s.SAS, "");
  EXPECT_EQ(s.HubID, "");
  EXPECT_TRUE(a->Tampered());
  EXPECT_FALSE(a->VerifiedHub());
  EXPECT_TRUE(Is(client_.SubmitCode(Context::Background(), *a, "123456", nullptr), ErrNoVerifiedNotice));
  EXPECT_NE(Log().find("tampered: notices from hub hub-a and hub hub-b"), std::string::npos) << Log();

  // A notice that does not match this device is remembered, not shown.
  auto b = Start();
  MemoryMailbox other;
  // Only the nonce is wrong; address, id and device key are those of the attempt.
  Notice n = one.NoticeFor(kEmail, b->RequestID, b->DevicePublic(), std::string(16, 'n'));
  other.Add(BuildNotice(n)->raw);
  // A mismatch alone does not change the state shown. It appears only through Tampered() and the
  // count of rejected notices.
  EXPECT_EQ(client_.Check(Context::Background(), *b, &other).State, "checking");
  EXPECT_TRUE(b->Tampered());
  EXPECT_EQ(b->Diag().Rejected.at("notice does not match this device"), 1);
}

TEST_F(ClientTest, SupersededAtTheRelayOpensNothingMore) {
  TestJoinHub hub;
  auto a = Start();
  // An answer that would open is queued beside the superseded state. The empty candidate list
  // below proves that Check returns before it opens any blob.
  relay_.Queue(hub.Answer("pending", kRid, a->DevicePublic()));
  relay_.set_state("superseded");
  // A null mailbox skips the search and leaves the poll to run.
  EXPECT_EQ(client_.Check(Context::Background(), *a, nullptr).State, "superseded");
  EXPECT_TRUE(a->HubCandidates().empty());
  EXPECT_TRUE(a->Superseded());
}

TEST_F(ClientTest, TypedCodes) {
  TestJoinHub hub;
  auto a = Start();
  MemoryMailbox box;
  PlaceNotice(hub, *a, box);
  // Typed codes need a verified notice, so this step must come before the first SubmitCode.
  client_.Check(Context::Background(), *a, &box);
  relay_.ServeCodeFor(&hub, a->DevicePublic());
  auto hub_url = [this](const std::string& id) { return id == "hub-a" ? relay_.url() : std::string(); };

  // The order of the rows matters, since the hub counts tries across them. The first two are
  // refused on the device with -1 and cost nothing, so the first code that is sent leaves 4 tries
  // and the next leaves 3.
  struct Case {
    std::string typed;
    Error want;
    int tries;
  } wrong[] = {
      {"12345", ErrTypeSixDigits, -1},
      {"1234567", ErrTypeSixDigits, -1},
      {"654 321", ErrWrongCode, 4},
      {"6-5-4-3-2-0", ErrWrongCode, 3},
  };
  for (const auto& c : wrong) {
    Error err = client_.SubmitCode(Context::Background(), *a, c.typed, hub_url);
    EXPECT_TRUE(Is(err, c.want)) << c.typed << ": " << err.Message();
    ASSERT_NE(FindCodeError(err), nullptr);
    EXPECT_EQ(FindCodeError(err)->TriesLeft, c.tries) << c.typed;
  }
  // Without hub_url there is no address to call, so the run ends before anything is sent.
  EXPECT_TRUE(Is(client_.SubmitCode(Context::Background(), *a, "123456", nullptr), ErrHubUnreachable));
  relay_.set_code_status(500);
  EXPECT_TRUE(Is(client_.SubmitCode(Context::Background(), *a, "123456", hub_url), ErrHubUnreachable));
  // Zero puts the relay back to its normal answers. The failures so far must have left the attempt
  // at "found".
  relay_.set_code_status(0);
  EXPECT_EQ(client_.Peek(*a).State, "found");

  Error ok = client_.SubmitCode(Context::Background(), *a, " 1 2 3 4 5 6 ", hub_url);
  ASSERT_TRUE(ok.ok()) << ok.Message();
  Status s = client_.Peek(*a);
  EXPECT_EQ(s.State, "approved");
  EXPECT_TRUE(a->Typed());
  EXPECT_EQ(a->Approval()->answer.PairCode, "PAIR-0001");
  // The bind tag now comes from the exchange's key, which the hub holds too.
  EXPECT_EQ(a->BindTag(), BindTag(hub.bind_key, a->DevicePublic()));
  // The typed key has to survive the record, or the restored attempt would produce a different
  // bind tag.
  auto restored = RestoreAttempt(a->Export());
  ASSERT_OK(restored);
  EXPECT_TRUE((*restored)->Typed());
  EXPECT_EQ((*restored)->BindTag(), a->BindTag());
}

TEST_F(ClientTest, TypedCodeAnswersOfTheHub) {
  TestJoinHub hub;
  auto a = Start();
  MemoryMailbox box;
  PlaceNotice(hub, *a, box);
  client_.Check(Context::Background(), *a, &box);
  relay_.ServeCodeFor(&hub, a->DevicePublic());
  auto hub_url = [this](const std::string&) { return relay_.url(); };
  // With one try left, a wrong code leaves 0, which SubmitCode reports as ErrTooManyCodes and not
  // as ErrWrongCode.
  hub.tries = 1;
  Error last = client_.SubmitCode(Context::Background(), *a, "000000", hub_url);
  EXPECT_TRUE(Is(last, ErrTooManyCodes));
  EXPECT_EQ(FindCodeError(last)->TriesLeft, 0);
  // Even the right code now fails, because the hub has ended the request.
  Error ended = client_.SubmitCode(Context::Background(), *a, "123456", hub_url);
  EXPECT_TRUE(Is(ended, ErrRequestEnded)) << ended.Message();

  // A hub that checks the code but is not the notice's hub: nothing kept.
  TestJoinHub other;
  other.hub_id = hub.hub_id;
  other.notice_key = hub.notice_key;
  // This hub has the same id and notice key and accepts the code, so the exchange itself succeeds.
  // Only its identity key differs from the notice, which gives ErrWrongHub and leaves the attempt
  // open.
  relay_.ServeCodeFor(&other, a->DevicePublic());
  Error wrong_hub = client_.SubmitCode(Context::Background(), *a, "123456", hub_url);
  EXPECT_TRUE(Is(wrong_hub, ErrWrongHub)) << wrong_hub.Message();
  EXPECT_EQ(client_.Peek(*a).State, "found");
  EXPECT_FALSE(a->Approval());
}

TEST_F(ClientTest, AVersionOnePendingAnswerMarksTheHubLegacy) {
  TestJoinHub hub;
  auto a = Start();
  MemoryMailbox box;
  PlaceNotice(hub, *a, box);
  // A version 1 answer is sealed with the notice key in its info.
  const std::string sas = SAS(hub.identity.Public(), a->DevicePublic(), a->Nonce());
  // Id and SAS equal those of the notice. TakeBlobLocked compares both and would drop the answer
  // if either differed.
  Answer v1{1, "pending", kRid, "hub-a", "", KeyText(hub.identity.Public()), sas, "", "", 0};
  std::string p = AnswerJSON(v1);
  auto sig = hub.identity.SignApp("ks-join-1 answer", kRid + std::string(1, '\0') + a->DevicePublic() + p);
  OrderedJson w;
  w["p"] = p;
  w["s"] = KeyText(*sig);
  std::string wire = DumpJSON(w), padded(976, '\0');
  // The text is preceded by its length in two bytes, high byte first, and followed by zeros up to
  // 976 bytes. A length of 300 is stored as 1 and 44.
  padded[0] = char(wire.size() >> 8);
  padded[1] = char(wire.size());
  std::copy(wire.begin(), wire.end(), padded.begin() + 2);
  relay_.Queue(*keys::SealBase(keys::HPKEAEAD::kAES256GCM, a->DevicePublic(),
                               "ks-join-1 answer" + std::string(1, '\0') + kRid + std::string(1, '\0') + hub.notice_key,
                               "", padded));
  // The search runs before the poll in the same step, so the notice key needed to open this answer
  // is already there.
  Status s = client_.Check(Context::Background(), *a, &box);
  EXPECT_TRUE(s.Legacy);
  EXPECT_FALSE(s.CodeReady);
  // The notice is verified here, so it is legacy_ alone that makes SubmitCode refuse.
  EXPECT_TRUE(Is(client_.SubmitCode(Context::Background(), *a, "123456", nullptr), ErrNoVerifiedNotice));
}

TEST_F(ClientTest, RecordsRestoreAndCancel) {
  auto a = Start();
  // This record leaves out the private key and still lets the restored attempt cancel at the
  // relay.
  AttemptRecord cancel_only = a->ExportCancelOnly();
  EXPECT_EQ(cancel_only.Priv, "");
  auto c = RestoreCancelOnly(cancel_only);
  ASSERT_OK(c);
  ASSERT_TRUE(client_.Cancel(Context::Background(), c->get()).ok());
  EXPECT_EQ(relay_.cancels, 1);
  auto body = *ParseJSON(relay_.cancel_body());
  // Hashing the secret sent now must give the hash sent with the request, which ties the cancel to
  // that request.
  EXPECT_EQ(CancelHash(*keys::DecodeHex(body["cancelSecret"].get<std::string>())), relay_.last_request().CancelHash);

  AttemptRecord r = a->Export();
  // Each row makes one change to a fresh copy of a valid record, so that change alone explains the
  // refusal.
  struct Case {
    const char* what;
    std::function<void(AttemptRecord&)> edit;
    Error want;
  } cases[] = {
      {"upper-case id", [](AttemptRecord& x) { x.RequestID = "0123456789ABCDEF0123456789abcdef"; }, ErrBadRequest},
      {"no start", [](AttemptRecord& x) { x.Started = 0; }, ErrBadRequest},
      {"typed key without notice", [](AttemptRecord& x) { x.TypedKey = KeyText(std::string(32, 't')); }, ErrBadRequest},
      {"incomplete notice", [](AttemptRecord& x) { x.NoticeHubID = "hub-a"; }, ErrBadRequest},
  };
  for (const auto& k : cases) {
    AttemptRecord x = r;
    k.edit(x);
    auto res = RestoreAttempt(x);
    ASSERT_FALSE(res) << k.what;
    EXPECT_TRUE(res.error().SameAs(k.want)) << k.what;
  }
  AttemptRecord bad_priv = r;
  bad_priv.Priv = "short";
  EXPECT_EQ(RestoreAttempt(bad_priv).error().Message(), "join: want 32 base64url bytes");
  AttemptRecord bad_cs = r;
  // An unusable cancel secret does not stop the restore. The attempt comes back without the
  // ability to cancel, and Cancel refuses it without contacting the relay.
  bad_cs.CancelSecret = "zz";
  auto no_cancel = RestoreAttempt(bad_cs);
  ASSERT_OK(no_cancel);
  EXPECT_FALSE((*no_cancel)->CanCancel());
  const int cancels = relay_.cancels;
  EXPECT_TRUE(client_.Cancel(Context::Background(), no_cancel->get()).SameAs(ErrNoCancelSecret));
  EXPECT_EQ(relay_.cancels, cancels);
  AttemptRecord without = cancel_only;
  without.CancelSecret.clear();
  EXPECT_TRUE(RestoreCancelOnly(without).error().SameAs(ErrNoCancelSecret));

  // An empty error text and an empty map leave out their parts of the line.
  Diag d{3, 2, 1, "", {}};
  EXPECT_EQ(d.String(), "searches=3 ok=2 lastCandidates=1");
  d.LastError = "x \"y\"";
  // Given in reverse order on purpose: the map sorts by reason, so "alpha" is printed first.
  d.Rejected = {{"zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(d.String(), "searches=3 ok=2 lastCandidates=1 lastError=\"x \\\"y\\\"\" rejected=[alpha x2; zeta x1]");
}

}  // namespace
}  // namespace kestiva::join
