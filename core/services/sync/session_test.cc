// The persistent session on a fake clock: dead sign-ins park the session
// until re-authorisation instead of retrying, repeated signals coalesce,
// and a reconnect request rebuilds the connection at once.
#include <gtest/gtest.h>

#include "core/imap/connection.h"
#include "core/oauth/oauth.h"
#include "core/services/sync/account_hooks.h"
#include "core/services/sync/fixture_test.h"

namespace kestiva::services::sync {
namespace {

using namespace testing;

class SessionTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    svc_->clock = &clock_;
    svc_->ProviderFactory = [this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      int n = ++builds_;
      if (build_error_ && n <= build_error_count_) return Fail(build_error_);
      return std::unique_ptr<mailprovider::MailProvider>(new PassCountingProvider(script_, states_, gate_));
    };
  }
  // Moves the fake clock in steps (so that back-off waits end) until cond
  // holds or a real-time bound passes.
  bool AdvanceUntil(const std::function<bool()>& cond, Duration step = std::chrono::seconds(1)) {
    return Eventually([&] {
      if (cond()) return true;
      clock_.Advance(step);
      return cond();
    });
  }

  // The account's loop over a provider that watches INBOX and serves the
  // events the test puts in the queue it returns.
  std::shared_ptr<mailprovider::EventQueue> StartWatching();

  FakeClock clock_;
  std::shared_ptr<FakeScript> script_ = std::make_shared<FakeScript>();
  std::shared_ptr<std::atomic<int>> states_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<PassCountingProvider::Gate> gate_;
  std::atomic<int> builds_{0};
  Error build_error_;
  int build_error_count_ = 0;
};

TEST_F(SessionTest, DeadSignInParksUntilReauthorised) {
  struct Case {
    const char* name;
    Error connect_err;  // returned by every Connect
    Error build_err;    // returned by the first provider build
    int attempts_before_park;
    const char* shown;  // part of the text in the state and the event
  };
  // As the IMAP client records the server's refusal of the sign-in.
  AttemptOutcome refusal;
  refusal.said = AttemptOutcome::Said::kAnswer;
  refusal.protocol = AttemptOutcome::Protocol::kIMAP;
  refusal.stage = AttemptOutcome::Stage::kSignIn;
  refusal.status = "NO";
  refusal.reason = "AUTHENTICATIONFAILED";
  const Error refused = WithOutcome(
      Error::WithPayload("imap: failed to login: NO [AUTHENTICATIONFAILED] Authentication failed.",
                         kestiva::imap::StatusError{"NO", "AUTHENTICATIONFAILED", "Authentication failed."}),
      refusal);
  const Case cases[] = {
      {"revoked refresh token", Error(), Wrap("token refresh", oauth::ErrRefreshTokenRevoked), 1,
       "oauth refresh token revoked"},
      {"refused password", refused, Error(), kLoginRefusalsBeforePark, "Authentication failed."},
  };
  int64_t account = account_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builds_ = 0;
    script_->connects = 0;
    script_->connect_err = c.connect_err;
    build_error_ = c.build_err;
    build_error_count_ = c.build_err ? 1 : 0;
    emitter_->Clear();

    svc_->startLoop(account);
    ASSERT_TRUE(AdvanceUntil([&] { return ConnState(account) == kConnAuthError; })) << ConnState(account);
    int attempts = builds_.load();
    EXPECT_EQ(attempts, c.attempts_before_park);
    auto parked = emitter_->WaitFor("sync:auth_error", nullptr);
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->payload["account_id"], account);
    EXPECT_NE(parked->payload["error"].get<std::string>().find(c.shown), std::string::npos) << parked->payload.dump();
    // The server's refusal goes to the page on record; a revoked token has
    // none.
    EXPECT_EQ(parked->payload["outcome"].is_null(), !OutcomeOf(c.connect_err)) << parked->payload.dump();
    if (OutcomeOf(c.connect_err)) {
      EXPECT_EQ(parked->payload["outcome"]["stage"], "sign-in");
    }
    StatusSnapshot snap = svc_->session(account)->Snapshot();
    EXPECT_EQ(snap.Health.State, kHealthAuthError);
    EXPECT_NE(snap.Health.LastError.find(c.shown), std::string::npos) << snap.Health.LastError;

    // Parked: hours go by (the service's watchdog ticking through them)
    // and the session still waits for the user with nothing to take.
    auto s = svc_->session(account);
    ASSERT_TRUE(Eventually([&] { return s->waitingIdle(); }));
    for (int i = 0; i < 6; ++i) {
      clock_.Advance(std::chrono::hours(1));
      clock_.BlockUntilPending(1);  // the watchdog asleep again after its tick
    }
    EXPECT_TRUE(s->waitingIdle());
    EXPECT_EQ(builds_.load(), attempts);
    EXPECT_EQ(ConnState(account), kConnAuthError);

    // The user signs in again: the next attempt starts at once.
    script_->connect_err = Error();
    svc_->RestartAccountSession(account);
    ASSERT_TRUE(WaitState(account, kConnPoll)) << ConnState(account);
    EXPECT_EQ(builds_.load(), attempts + 1);
    EXPECT_EQ(svc_->session(account)->Snapshot().Health.State, kHealthOK);
    ASSERT_OK(svc_->StopSync(account));
    account = AddAccount(std::string("next-") + c.name + "@example.com");
    AddFolder(account, "INBOX", "inbox");
  }
}

// Parked after the server refused its password, the session hears that
// another connection of the account signed in (a send, a Sent copy, a
// queued change): it tries once. Still refused, it parks again at that
// first refusal, not after three more; taken, it connects and the page
// hears that the account works (its sign-in prompt goes). A session that
// is not parked is left alone.
TEST_F(SessionTest, AnotherConnectionsSignInWakesAParkedSessionForOneTry) {
  AttemptOutcome refusal = SaidAt(AttemptOutcome::Said::kAnswer, AttemptOutcome::Protocol::kIMAP,
                                  AttemptOutcome::Stage::kSignIn);
  refusal.status = "NO";
  refusal.reason = "AUTHENTICATIONFAILED";
  script_->connect_err =
      WithOutcome(Error::New("imap: failed to login: NO [AUTHENTICATIONFAILED] Authentication failed."), refusal);
  svc_->startLoop(account_);
  ASSERT_TRUE(AdvanceUntil([&] { return ConnState(account_) == kConnAuthError; })) << ConnState(account_);
  auto s = svc_->session(account_);
  ASSERT_TRUE(Eventually([&] { return s->waitingIdle(); }));
  const int parked_at = builds_.load();
  EXPECT_EQ(parked_at, kLoginRefusalsBeforePark);

  emitter_->Clear();
  svc_->SignedInElsewhere(account_);
  ASSERT_TRUE(AdvanceUntil([&] { return builds_.load() > parked_at && s->waitingIdle(); }));
  EXPECT_EQ(builds_.load(), parked_at + 1) << "one try, then parked again";
  EXPECT_EQ(ConnState(account_), kConnAuthError);
  EXPECT_TRUE(emitter_->WaitFor("sync:auth_error", nullptr)) << "the prompt stays";
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::minutes(20));
    clock_.BlockUntilPending(1);
  }
  EXPECT_EQ(builds_.load(), parked_at + 1);

  script_->connect_err = Error();
  emitter_->Clear();
  svc_->SignedInElsewhere(account_);
  ASSERT_TRUE(WaitState(account_, kConnPoll)) << ConnState(account_);
  EXPECT_TRUE(emitter_->WaitFor("sync:connected", nullptr));
  EXPECT_EQ(s->Snapshot().Health.State, kHealthOK);

  ASSERT_TRUE(Eventually([&] { return s->waitingIdle(); }));
  const int connected_at = builds_.load();
  svc_->SignedInElsewhere(account_);
  EXPECT_TRUE(s->waitingIdle()) << "a session that is not parked has nothing to do";
  EXPECT_EQ(builds_.load(), connected_at);
}

// A connection refused, and one the server closed after its greeting
// before it answered the sign-in: nothing answered, so no password was
// refused, however often it happens and whatever the words say of the
// login. The page gets the record with the text.
TEST_F(SessionTest, NetworkFailuresRetryOnTheScheduleWithoutParking) {
  AttemptOutcome unanswered;
  unanswered.said = AttemptOutcome::Said::kNothing;
  unanswered.protocol = AttemptOutcome::Protocol::kIMAP;
  unanswered.stage = AttemptOutcome::Stage::kSignIn;
  const struct {
    const char* name;
    Error err;
  } cases[] = {
      {"refused", Error::New("dial tcp 127.0.0.1:993: connect: connection refused")},
      {"closed before the sign-in was answered",
       WithOutcome(Error::New("imap connect: failed to login: imap: connection closed"), unanswered)},
  };
  int64_t account = account_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emitter_->Clear();
    script_->connects = 0;
    script_->connect_err = c.err;
    svc_->startLoop(account);
    ASSERT_TRUE(AdvanceUntil([&] { return script_->connects.load() >= kLoginRefusalsBeforePark + 2; }));
    EXPECT_NE(ConnState(account), kConnAuthError);
    EXPECT_TRUE(emitter_->Named("sync:auth_error").empty());
    EXPECT_NE(svc_->session(account)->Snapshot().Health.State, kHealthAuthError);
    auto err = emitter_->WaitFor("sync:error", nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->payload["error"], c.err.Message());
    EXPECT_EQ(err->payload["outcome"], OutcomeJSON(c.err)) << err->payload.dump();
    ASSERT_OK(svc_->StopSync(account));
    account = AddAccount(std::string("next-") + c.name + "@example.com");
    AddFolder(account, "INBOX", "inbox");
  }
}

// The hub's queue owes this account's server the changes it could not
// carry while the server was away: the session tells when the server
// answers again, once connected and caught up, and not before.
TEST_F(SessionTest, AConnectionAfterAnOutageTellsThatTheServerAnswersAgain) {
  build_error_ = Error::New("dial tcp 127.0.0.2:993: connect: connection refused");
  build_error_count_ = 3;
  // Shared with the hook, which the session may still run after the body.
  struct Told {
    std::mutex mu;
    std::vector<std::pair<int64_t, int>> calls;  // (account, builds by then); guarded by mu
  };
  auto told = std::make_shared<Told>();
  svc_->OnServerAnswered = [told, builds = &builds_](int64_t account_id) {
    std::lock_guard lk(told->mu);
    told->calls.emplace_back(account_id, builds->load());
  };
  svc_->startLoop(account_);
  ASSERT_TRUE(AdvanceUntil([&] { return ConnState(account_) == kConnPoll; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(told->mu);
    return !told->calls.empty();
  }));
  std::lock_guard lk(told->mu);
  EXPECT_EQ(told->calls, (std::vector<std::pair<int64_t, int>>{{account_, 4}}))
      << "told once, by the connection that succeeded";
}

// What the page shows of an earlier failure can reach it after the session
// connected (a first sync's own error, say): the next good pass takes it
// down, though no connect comes in between.
TEST_F(SessionTest, EveryGoodPassTellsThePageTheAccountWorks) {
  svc_->startLoop(account_);
  ASSERT_TRUE(WaitState(account_, kConnPoll));
  const int connects = script_->connects.load();
  auto s = svc_->session(account_);
  for (int pass = 0; pass < 2; ++pass) {
    emitter_->Clear();
    s->TriggerReconcile();
    EXPECT_TRUE(emitter_->WaitFor("sync:connected", nullptr)) << "pass " << pass;
  }
  EXPECT_EQ(script_->connects.load(), connects) << "the connection stayed up";
  EXPECT_TRUE(emitter_->Named("sync:error").empty());
}

TEST_F(SessionTest, TriggersWhileBusyCoalesceIntoOnePass) {
  gate_ = std::make_shared<PassCountingProvider::Gate>();
  svc_->startLoop(account_);
  ASSERT_TRUE(WaitState(account_, kConnPoll));
  ASSERT_EQ(states_->load(), 1) << "the initial catch-up reads the one folder once";

  {
    std::lock_guard lk(gate_->mu);
    gate_->held = true;
  }
  auto s = svc_->session(account_);
  s->TriggerSync();
  {
    std::unique_lock lk(gate_->mu);
    ASSERT_TRUE(gate_->cv.wait_for(lk, 20s, [&] { return gate_->waiting == 1; }));
  }
  // Busy in that pass: three more requests, and a fourth through the
  // service.
  s->TriggerSync();
  s->TriggerSync();
  s->TriggerSync();
  ASSERT_OK(svc_->TriggerSync(account_));
  {
    std::lock_guard lk(gate_->mu);
    gate_->held = false;
  }
  gate_->cv.notify_all();
  // Once the loop waits with nothing left to take, no further pass can come.
  ASSERT_TRUE(Eventually([&] { return states_->load() >= 3 && s->waitingIdle(); }));
  EXPECT_EQ(states_->load(), 3) << "the held pass and exactly one more";
  EXPECT_EQ(script_->connects.load(), 1);
}

TEST_F(SessionTest, ReconnectRequestRebuildsTheConnectionAfterAboutASecond) {
  svc_->startLoop(account_);
  ASSERT_TRUE(WaitState(account_, kConnPoll));
  svc_->session(account_)->Reconnect();
  ASSERT_TRUE(Eventually([&] { return script_->closes.load() >= 1; })) << "the old connection is closed";
  // The old loop's timers went with it: the one timer now is the back-off.
  clock_.BlockUntilPending(1);
  EXPECT_EQ(script_->connects.load(), 1) << "the next attempt waits for its back-off";
  clock_.Advance(std::chrono::milliseconds(1300));
  // A timer of the old connection's event pump may still have been pending
  // when the wait above returned, with the back-off armed only after the
  // advance: time moves on in small steps until the attempt is made.
  ASSERT_TRUE(Eventually([&] {
    if (script_->connects.load() == 2) return true;
    if (clock_.PendingTimers() > 0) clock_.Advance(std::chrono::milliseconds(100));
    return false;
  }));
  EXPECT_TRUE(WaitState(account_, kConnPoll));
}

TEST_F(SessionTest, StopWhileParkedEndsTheSessionDisconnected) {
  build_error_ = Wrap("token refresh", oauth::ErrRefreshTokenRevoked);
  build_error_count_ = 1;
  svc_->startLoop(account_);
  ASSERT_TRUE(WaitState(account_, kConnAuthError));
  auto s = svc_->session(account_);
  ASSERT_OK(svc_->StopSync(account_));
  EXPECT_EQ(svc_->session(account_), nullptr);
  EXPECT_EQ(s->Snapshot().ConnState, kConnDisconnected);
}

TEST_F(SessionTest, AnAccountLeavingCloudModeGetsASessionOnlyWhenThisComputerSyncsIt) {
  struct Case {
    const char* name;
    bool sync_enabled;  // false: switched off, or made from the sync server's record and withdrawn there
    bool session;
  };
  const Case cases[] = {{"synced here before it went to the sync server", true, true},
                        {"without a sign-in of its own", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = AddAccount(std::string("mode-") + (c.session ? "on" : "off") + "@example.com");
    AddFolder(id, "INBOX", "inbox");
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1, is_active = 1, sync_enabled = ? WHERE id = ?",
                        {c.sync_enabled, id}));
    svc_->ApplyAccountMode(id);
    EXPECT_EQ(svc_->session(id), nullptr) << "in cloud mode";
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 0, is_active = ? WHERE id = ?", {c.sync_enabled, id}));
    svc_->ApplyAccountMode(id);
    EXPECT_EQ(svc_->session(id) != nullptr, c.session);
    if (c.session) {
      ASSERT_TRUE(WaitState(id, kConnPoll)) << ConnState(id);
    }
    ASSERT_OK(svc_->StopSync(id));
  }
}

TEST_F(SessionTest, GroupSyncNowNudgesLiveSessionsAndTheCloudOnce) {
  int cloud_nudges = 0;
  svc_->CloudPullNudge = [&] { ++cloud_nudges; };
  int64_t cloud = AddAccount("cloud@example.com");
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1, is_active = 1 WHERE id = ?", {cloud}));
  ASSERT_OK(db::UpdateAccountSyncEnabled(db(), account_, true));

  svc_->startLoop(cloud);
  EXPECT_EQ(svc_->session(cloud), nullptr) << "a cloud-mode account has no local session";
  ASSERT_OK(svc_->TriggerSync(cloud));
  EXPECT_EQ(cloud_nudges, 1) << "a cloud-mode account's trigger asks the hub";

  svc_->startLoop(account_);
  svc_->startLoop(account_);
  ASSERT_TRUE(WaitState(account_, kConnPoll));
  EXPECT_EQ(builds_.load(), 1) << "a second start of the same account does nothing";
  int before = states_->load();
  ASSERT_OK(svc_->SyncNowForGroup(0));
  ASSERT_OK(svc_->SyncNowForGroup(group_ + 1000));
  EXPECT_EQ(cloud_nudges, 1);
  ASSERT_OK(svc_->SyncNowForGroup(group_));
  EXPECT_EQ(cloud_nudges, 2);
  EXPECT_TRUE(Eventually([&] { return states_->load() > before; })) << "the live session ran a pass";

  emitter_->Clear();
  EXPECT_EQ(svc_->ReconnectAll(), 1);
  EXPECT_EQ(emitter_->Named("inbox:refresh").size(), 1u);
  SyncService empty;
  empty.Events = emitter_;
  emitter_->Clear();
  EXPECT_EQ(empty.ReconnectAll(), 0);
  EXPECT_TRUE(emitter_->Named("inbox:refresh").empty());
}

TEST_F(SessionTest, DeletingTheAccountStopsItsSeedBeforeReturning) {
  gate_ = std::make_shared<PassCountingProvider::Gate>();
  {
    std::lock_guard lk(gate_->mu);
    gate_->held = true;
  }
  AccountSyncControl control(*svc_);
  Error seed_err;
  std::thread seeding([&] { seed_err = control.SeedHistory(Context(), account_, 30); });
  {
    std::unique_lock lk(gate_->mu);
    ASSERT_TRUE(gate_->cv.wait_for(lk, 20s, [&] { return gate_->waiting == 1; }));
  }
  EXPECT_TRUE(svc_->extendInFlight(account_));
  control.CancelAccountWork(account_);
  EXPECT_FALSE(svc_->extendInFlight(account_)) << "the seed had ended when the cancel returned";
  seeding.join();
  EXPECT_TRUE(Is(seed_err, kErrCanceled)) << seed_err.Message();
  auto acc = db::GetAccount(db(), account_);
  ASSERT_OK(acc);
  EXPECT_FALSE(acc->SyncEnabled) << "a cancelled seed does not switch sync on";
  EXPECT_EQ(svc_->session(account_), nullptr) << "nor start a session";
  {
    std::lock_guard lk(gate_->mu);
    gate_->held = false;
  }
  gate_->cv.notify_all();
}

TEST_F(SessionTest, BringUpStartsThePreferredGroupFirst) {
  std::mutex mu;
  std::vector<int64_t> order;
  svc_->ProviderFactory = [&](int64_t id) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    {
      std::lock_guard lk(mu);
      order.push_back(id);
    }
    return std::unique_ptr<mailprovider::MailProvider>(new PassCountingProvider(script_, states_, nullptr));
  };
  db::NewAccountGroup g;
  g.Name = "Work";
  auto work = db::CreateAccountGroup(db(), g);
  ASSERT_OK(work);
  int64_t home2 = AddAccount("home2@example.com");
  int64_t office = AddAccount("office@example.com", work->ID);
  int64_t off = AddAccount("off@example.com");  // sync stays off
  for (int64_t id : {account_, home2, office}) ASSERT_OK(db::UpdateAccountSyncEnabled(db(), id, true));

  ASSERT_OK(svc_->StartAllSyncLoops(work->ID));
  for (int64_t id : {account_, home2, office}) EXPECT_TRUE(WaitState(id, kConnPoll)) << id;
  EXPECT_EQ(svc_->session(off), nullptr);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int64_t>{office, account_, home2}));
  EXPECT_EQ(emitter_->Named("catchup:started").size(), 1u) << "never-synced accounts are stale";
}

// Push through a queue the test holds.
class WatchingProvider : public PassCountingProvider {
 public:
  WatchingProvider(std::shared_ptr<FakeScript> script, std::shared_ptr<std::atomic<int>> states,
                   std::shared_ptr<mailprovider::EventQueue> queue)
      : PassCountingProvider(std::move(script), std::move(states), nullptr), queue_(std::move(queue)) {}
  Result<std::shared_ptr<mailprovider::EventQueue>> Watch(const Context&, const std::vector<std::string>&) override {
    return queue_;
  }

 private:
  std::shared_ptr<mailprovider::EventQueue> queue_;
};

std::shared_ptr<mailprovider::EventQueue> SessionTest::StartWatching() {
  auto queue = std::make_shared<mailprovider::EventQueue>(64);
  svc_->ProviderFactory = [this, queue](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    ++builds_;
    return std::unique_ptr<mailprovider::MailProvider>(new WatchingProvider(script_, states_, queue));
  };
  svc_->startLoop(account_);
  return queue;
}

TEST_F(SessionTest, PushEventsAreServedAndAClosedWatchReconnects) {
  auto queue = StartWatching();
  ASSERT_TRUE(WaitState(account_, kConnPush));
  EXPECT_EQ(svc_->session(account_)->Snapshot().WatchedFolders, std::vector<std::string>{"INBOX"});
  emitter_->Clear();

  auto unknown = std::make_shared<mailprovider::EventNewMessages>();
  unknown->Folder = "Nowhere";  // not in the store: logged, the loop goes on
  ASSERT_TRUE(queue->TrySend(unknown));
  auto flags = std::make_shared<mailprovider::EventStateChanged>();
  flags->Folder = "INBOX";
  flags->MessageID = "no-such-row";
  flags->IsRead = true;  // no row: nothing written, nothing announced
  ASSERT_TRUE(queue->TrySend(flags));
  auto gone = std::make_shared<mailprovider::EventMessageGone>();
  gone->Folder = "INBOX";
  ASSERT_TRUE(queue->TrySend(gone));
  auto expunge = emitter_->WaitFor("emails:new", nullptr);
  ASSERT_TRUE(expunge);
  EXPECT_EQ(expunge->payload, (Json{{"account_id", account_}, {"reason", "expunge"}}));
  EXPECT_EQ(emitter_->Named("emails:new").size(), 1u);
  EXPECT_EQ(ConnState(account_), kConnPush);

  queue->Close();
  ASSERT_TRUE(Eventually([&] { return script_->closes.load() >= 1; })) << "a closed watch drops the connection";
  ASSERT_TRUE(AdvanceUntil([&] { return builds_.load() >= 2; }));
  EXPECT_NE(svc_->session(account_)->Snapshot().ConnState, kConnAuthError);
}

// A pushed report of a message's marks leaves alone a mark changed here
// that the report may predate (the server's report of this device's
// previous change of the mark, late on a busy machine, undid the user's
// next one): one whose change is still on its way, and one the server
// confirmed at a later modification sequence than the report's. A mark
// nothing here changed, or changed before the report, takes the server's
// word.
TEST_F(SessionTest, PushedMarksLeaveAChangeTheyMayPredateAlone) {
  auto queue = StartWatching();
  ASSERT_TRUE(WaitState(account_, kConnPush));
  const struct {
    const char* id;
    const char* change_state;  // of this device's changes of both marks ("": none)
    int64_t change_seq;        // the sequence they were confirmed at
    uint64_t report_seq;
    const char* want;          // is_read and is_important after the report
  } cases[] = {
      {"on-its-way", "pending", 0, 0, "00"},
      {"confirmed-later", "confirmed", 50, 40, "00"},
      {"confirmed-earlier", "confirmed", 50, 60, "11"},
      {"untouched", "", 0, 0, "11"},
  };
  int uid = 10;
  for (const auto& c : cases) {
    Insert({.id = c.id, .provider_message_id = "7:" + std::to_string(uid++)});
    if (!*c.change_state) continue;
    for (const char* flag : {"seen", "flagged"}) {
      ASSERT_OK(db().Exec("INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, "
                          "mod_seq, created_at, updated_at) VALUES (?, ?, ?, 'set_flag', ?, ?, ?, ?, 0, 0)",
                          {std::string(c.id) + "-" + flag, c.id, account_, std::string("set_flag:") + flag,
                           std::string(R"({"flag":")") + flag + R"(","value":false})", c.change_state, c.change_seq}));
    }
  }
  uid = 10;
  for (const auto& c : cases) {
    auto marks = std::make_shared<mailprovider::EventStateChanged>();
    marks->Folder = "INBOX";
    marks->MessageID = "7:" + std::to_string(uid++);
    marks->IsRead = true;
    marks->Flagged = true;
    marks->ModSeq = c.report_seq;
    ASSERT_TRUE(queue->TrySend(marks));
  }
  // Events are served in order: once the last one is written, all were.
  ASSERT_TRUE(Eventually([&] { return Col("untouched", "is_read") + Col("untouched", "is_important") == "11"; }));
  for (const auto& c : cases) EXPECT_EQ(Col(c.id, "is_read") + Col(c.id, "is_important"), c.want) << c.id;
}

TEST(CadenceTest, GrowsWithBackgroundFolders) {
  struct Case {
    int64_t folders;
    Duration want;
  };
  for (const Case& c :
       {Case{0, std::chrono::minutes(5)}, Case{12, std::chrono::minutes(5)}, Case{13, std::chrono::minutes(10)},
        Case{24, std::chrono::minutes(10)}, Case{25, std::chrono::minutes(15)}, Case{40, std::chrono::minutes(20)},
        Case{400, std::chrono::minutes(20)}}) {
    EXPECT_EQ(CadenceForFolders(c.folders), c.want) << c.folders;
  }
}

TEST(ConnClosedTest, TellsDeadConnectionsFromOtherFailures) {
  struct Case {
    Error err;
    bool closed;
    bool fatal;
  };
  const Case cases[] = {
      {Error(), false, false},
      {mailprovider::ErrNotConnected, true, true},
      {Wrap("fetch", Error::New("read tcp: i/o timeout")), true, true},
      {Error::New("unexpected EOF"), true, true},
      {Wrap("folder \"INBOX\"", errSyncStalled), false, true},
      {Error::New("imap: failed to login: NO [AUTHENTICATIONFAILED] Authentication failed."), false, false},
      {Error::New("NO [NONEXISTENT] Unknown Mailbox"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isConnClosedErr(c.err), c.closed) << c.err.Message();
    EXPECT_EQ(syncPassFatal(c.err), c.fatal) << c.err.Message();
  }
}

}  // namespace
}  // namespace kestiva::services::sync
