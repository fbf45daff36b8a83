// Two desktops and the fake hub through the whole road: pairing, the key
// grant, sealed payloads, the cycle and its run loop, the tokens' origin,
// unpairing and unlinking, and the wake grace.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/base/log_capture.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/crossdevice/pending.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "core/services/crossdevice/sealing.h"
#include "testing/fake_hub/notify/fake_hub_notify.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"

namespace kestiva::services::crossdevice {
namespace {

using kestiva::testing::FakeHub;
using kestiva::testing::FakeHubNotify;
using kestiva::testing::FakeHubPairing;
using kestiva::testing::FakeHubRecords;
using testdesk::Desktop;
using testdesk::Eventually;

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "cycle-test-key", 0);
    auto hub = FakeHub::Start("no-shared-token");
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    records_ = FakeHubRecords::Attach(*hub_);
    pairing_ = FakeHubPairing::Attach(*hub_);
    a_.Open(kUUID, *hub_);
    b_.Open(kUUID, *hub_);
    b_.clock.AdvanceMs(1000);
    ASSERT_OK(a_.engine->SetServerURL(hub_->BaseURL()));
    ASSERT_OK(b_.engine->SetServerURL(hub_->BaseURL()));
  }

  // A creates the sync user; B claims a code and, after A's next key
  // exchange, holds the group's key. (Both reach the hub over loopback,
  // where a device without a grant would mint a key of its own: A grants
  // before B asks.)
  void PairBoth() {
    auto code = a_.engine->PairNew(Context());
    ASSERT_OK(code);
    ASSERT_OK(b_.engine->PairClaim(Context(), *code));
    ASSERT_OK(a_.engine->syncNow(Context()));
    ASSERT_OK(b_.engine->syncNow(Context()));
    ASSERT_TRUE(b_.engine->dek().has_value());
  }

  // The desktop's engine on clock_ (its timers fire only when the test
  // moves it), started; its live stream is open.
  void StartOnTheFakeClock(Desktop& d, FakeHubNotify& notify) {
    d.engine->EngineClock = &clock_;
    d.engine->Drift = [](TimePoint) { return Duration::zero(); };
    d.metasync->SetNotify([e = d.engine.get()] { e->WakeSync(); });
    std::tie(loop_, stop_loop_) = WithCancel(Context());
    d.engine->start(loop_);
    ASSERT_TRUE(notify.WaitOpened(1));
  }
  // The cycles the start and the stream's opening asked for are over: the
  // loop waits, and still waits a moment later with no cycle run between.
  bool CameToRest(Desktop& d) {
    return Eventually([&] {
      const int64_t ran = d.engine->CyclesRun();
      if (ran == 0 || !d.engine->LoopWaiting()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return d.engine->LoopWaiting() && d.engine->CyclesRun() == ran;
    });
  }
  // The hub goes away: connections are cut and every request dropped until
  // ClearModes.
  void HubGoesAway() {
    FakeHub::RouteMode down;
    down.drop = true;
    hub_->SetMode("", down);
    ASSERT_OK(hub_->Restart());
  }

  std::string MakeTab(Desktop& d, const std::string& name) {
    tabs::CreateSplitInboxRequest req;
    req.GroupID = d.group;
    req.Name = name;
    req.Query = "from:shop@example.com";
    auto made = d.tabs->CreateSplitInbox(&req);
    EXPECT_OK(made);
    return made ? made->ID : "";
  }

  static constexpr const char* kUUID = "9d1c2b3a-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
  std::unique_ptr<FakeHub> hub_;
  std::shared_ptr<FakeHubRecords> records_;
  std::shared_ptr<FakeHubPairing> pairing_;
  // Outlives the desktops: their engines' threads read it until they end.
  FakeClock clock_;
  Context loop_;
  CancelFunc stop_loop_ = [] {};
  Desktop a_, b_;
};

TEST_F(CycleTest, PairedDesktopsShareTheKeyByGrantAndSyncSealedRecords) {
  auto code = a_.engine->PairNew(Context());
  ASSERT_OK(code);
  EXPECT_FALSE(code->empty());
  ASSERT_TRUE(a_.engine->dek().has_value());
  EXPECT_EQ(pairing_->Escrowed(), encryption::Base64Encode(*a_.engine->dek()));

  ASSERT_OK(b_.engine->PairClaim(Context(), *code));
  EXPECT_FALSE(b_.engine->Bearer().empty());
  EXPECT_FALSE(b_.engine->dek().has_value());
  // Without the key B exchanges keys only: nothing goes out.
  const std::string tab_b = MakeTab(b_, "Early");
  FakeHub::RouteMode down;
  down.error = "unavailable";
  down.error_status = 503;
  hub_->SetMode("/keys/for", down);
  auto idle = b_.engine->syncNow(Context());
  ASSERT_OK(idle);
  EXPECT_EQ(idle->Pushed, 0);
  EXPECT_EQ(hub_->Count("/sync/changes"), 0u);
  hub_->ClearModes();

  // A grants to B and not to itself; B then opens the box.
  ASSERT_OK(a_.engine->syncNow(Context()));
  const std::string a_id = pairing_->Devices()[0].id;
  int grants = 0;
  for (const auto& r : hub_->Requests()) {
    if (r.path != "/keys/grant") continue;
    ++grants;
    EXPECT_EQ(r.body.find(a_id), std::string::npos);
  }
  EXPECT_EQ(grants, 1);
  ASSERT_OK(b_.engine->syncNow(Context()));
  ASSERT_TRUE(b_.engine->dek().has_value());
  EXPECT_EQ(*b_.engine->dek(), *a_.engine->dek());

  const std::string tab = MakeTab(a_, "Receipts");
  auto pushed = a_.engine->syncNow(Context());
  ASSERT_OK(pushed);
  EXPECT_GE(pushed->Pushed, 1);
  // The hub holds ciphertext only.
  for (const auto& r : records_->Records()) EXPECT_EQ(r.dump().find("Receipts"), std::string::npos) << r.dump();
  auto got = b_.engine->syncNow(Context());
  ASSERT_OK(got);
  EXPECT_GE(got->Applied, 1);
  EXPECT_EQ(b_.One("SELECT name FROM split_inboxes WHERE id = ?", {tab}), "Receipts");
  EXPECT_EQ(a_.One("SELECT name FROM split_inboxes WHERE id = ?", {tab_b}), "Early");
  EXPECT_FALSE(b_.One("SELECT value FROM app_settings WHERE key = 'crossdevice.last_sync'").empty());
}

TEST_F(CycleTest, ClaimOutcomes) {
  auto code = a_.engine->PairNew(Context());
  ASSERT_OK(code);
  // A claim that brings a key of the wrong size stores the session only.
  hub_->Handle("POST", "/pair/claim", [](const FakeHub::Request&) {
    FakeHub::Response r;
    r.body = nlohmann::json{{"accessToken", "t"}, {"refreshToken", "r"},
                            {"dek", encryption::Base64Encode(std::string(31, 'k'))}}
                 .dump();
    return r;
  });
  ASSERT_OK(b_.engine->PairClaim(Context(), "any"));
  EXPECT_FALSE(b_.engine->dek().has_value());
  EXPECT_EQ(b_.One("SELECT value FROM app_settings WHERE key = 'crossdevice.dek_escrowed'"), "");

  struct Case {
    int status;
    const char* error;
  } cases[] = {{401, "invalid or expired code"}, {409, "device_id_in_use"}, {410, "superseded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    hub_->Handle("POST", "/pair/claim", [c](const FakeHub::Request&) {
      FakeHub::Response r;
      r.status = c.status;
      r.body = nlohmann::json{{"error", c.error}}.dump();
      return r;
    });
    Error err = b_.engine->PairClaim(Context(), "code");
    EXPECT_EQ(hubclient::StatusCode(err), c.status);
  }
}

TEST_F(CycleTest, APairedDeviceNeverCreatesASecondSyncUser) {
  ASSERT_OK(db::SetAppSetting(*b_.db, "crossdevice.paired_once", "1", false));
  LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    auto code = b_.engine->PairNew(Context());
    ASSERT_FALSE(code);
    EXPECT_TRUE(Is(code.error(), kErrSessionLost));
  }
  EXPECT_EQ(hub_->Count("/pair/new"), 0u);
  EXPECT_EQ(b_.engine->reachErr(), kErrSessionLost.Message());
  const std::string text = logs.Text();
  EXPECT_EQ(text.find("refusing to create a NEW sync user"), text.rfind("refusing to create a NEW sync user"));
}

TEST_F(CycleTest, ARecordSealedWithAnotherKeyIsParkedUntilTheKeyArrives) {
  PairBoth();
  const std::string right = *a_.engine->dek();
  // B holds a key of its own for a while.
  ASSERT_OK(b_.engine->storeDEK(std::string(32, 'w')));
  const std::string tab1 = MakeTab(a_, "One");
  ASSERT_OK(a_.engine->syncNow(Context()));
  // B cannot open A's record: it is parked sealed, the cursor moves on.
  auto got = b_.engine->syncNow(Context());
  ASSERT_OK(got);
  EXPECT_EQ(got->Applied, 0);
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM split_inboxes WHERE id = ?", {tab1}), "0");
  EXPECT_NE(b_.One("SELECT COUNT(*) FROM pending_retry WHERE sealed = 1"), "0");
  EXPECT_FALSE(b_.One("SELECT value FROM app_settings WHERE key = 'crossdevice.cursor'").empty());
  // The tab's place in its group was parked before the tab itself: the order
  // they come back in must not matter.
  ASSERT_NE(b_.One("SELECT COUNT(*) FROM pending_retry WHERE namespace = 'split_inbox_arrangement'"), "0");
  ASSERT_OK(b_.db->Exec("UPDATE pending_retry SET received_at = received_at - 1000 "
                        "WHERE namespace = 'split_inbox_arrangement'"));

  ASSERT_OK(b_.engine->storeDEK(right));
  auto after = b_.engine->syncNow(Context());
  ASSERT_OK(after);
  EXPECT_GE(after->Applied, 1);
  EXPECT_EQ(b_.One("SELECT name FROM split_inboxes WHERE id = ?", {tab1}), "One");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM pending_retry"), "0");
}

TEST_F(CycleTest, ASessionGoesOnlyToTheHubThatIssuedIt) {
  PairBoth();
  auto second = FakeHub::Start("second-hub-token");
  ASSERT_OK(second);
  auto second_records = FakeHubRecords::Attach(**second);
  auto second_pairing = FakeHubPairing::Attach(**second);
  ASSERT_OK(b_.engine->SetServerURL((*second)->BaseURL()));

  EXPECT_TRUE(b_.engine->PairClaim(Context(), "not-a-code"));
  auto claims = (*second)->Requests();
  ASSERT_FALSE(claims.empty());
  EXPECT_EQ(claims.back().path, "/pair/claim");
  EXPECT_EQ(claims.back().Header("Authorization"), "");

  // A request to the second hub presents nothing, and its 401 starts no
  // refresh anywhere.
  auto got = b_.engine->Requester()->Get(Context(), "/devices/count", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(hubclient::StatusCode(got.error()), 401);
  for (const auto& r : (*second)->Requests()) EXPECT_EQ(r.Header("Authorization"), "") << r.path;
  EXPECT_EQ((*second)->Count("/session/refresh"), 0u);
  EXPECT_EQ(hub_->Count("/session/refresh"), 0u);

  // Back at the issuer, the session is presented again.
  ASSERT_OK(b_.engine->SetServerURL(hub_->BaseURL()));
  EXPECT_OK(b_.engine->Requester()->Get(Context(), "/devices/count", ""));
}

TEST_F(CycleTest, UnpairAndUnlinkDropWhatWasMeantForTheOldSyncUser) {
  PairBoth();
  MakeTab(b_, "Unsent");
  ASSERT_OK(db::PutPendingRetry(*b_.db, db::PendingRetry{"tab_rule", "k", "p", "1-0-x", false, false, 0},
                                [](std::string_view, std::string_view) { return true; }));

  // Another device is still linked: the hub keeps the data (409), this
  // device is unlinked all the same.
  LogCapture logs;
  auto kept = b_.engine->UnlinkLastDevice(Context());
  ASSERT_OK(kept);
  EXPECT_EQ(kept->State, "refused");
  EXPECT_EQ(kept->Message,
            "This device is unlinked. The sync server kept your synced data, because other devices are still linked "
            "to it.");
  EXPECT_NE(logs.Text().find("the sync server did not erase this account's data"), std::string::npos);
  EXPECT_FALSE(pairing_->Erased());
  EXPECT_EQ(b_.engine->Bearer(), "");
  EXPECT_FALSE(b_.engine->dek().has_value());
  EXPECT_FALSE(b_.engine->Enabled());
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM metasync_outbox"), "0");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM pending_retry"), "0");
  EXPECT_EQ(b_.engine->pairingEvidence(), "");

  // The last device erases the user's data. The hub answers twice that
  // it is still deleting what it stored: the device asks again with the
  // same session until it is done, and says so.
  pairing_->RemoveDevice(pairing_->Devices()[1].id);
  MakeTab(a_, "Last");
  pairing_->HoldEraseFinish(2);
  auto erased = a_.engine->UnlinkLastDevice(Context());
  ASSERT_OK(erased);
  EXPECT_EQ(erased->State, "done");
  EXPECT_EQ(erased->Message, "Your synced data is erased from the sync server.");
  EXPECT_EQ(pairing_->EraseAnswers(), 3);
  EXPECT_NE(logs.Text().find("crossdevice: the sync server erased this account's data"), std::string::npos);
  EXPECT_TRUE(pairing_->Erased());
  EXPECT_EQ(a_.One("SELECT COUNT(*) FROM metasync_outbox"), "0");
}

// An erase the hub is still finishing when the device stops asking is told
// as started and finishing, never as failed; one the hub does not answer
// at all is told as not confirmed.
TEST_F(CycleTest, AnEraseStillUnderWayIsToldAsFinishingAndAnUnansweredOneAsNotConfirmed) {
  PairBoth();
  pairing_->RemoveDevice(pairing_->Devices()[1].id);
  pairing_->HoldEraseFinish(1000);
  a_.engine->EraseAskFor = std::chrono::seconds(4);
  LogCapture logs;
  auto erased = a_.engine->UnlinkLastDevice(Context());
  ASSERT_OK(erased);
  EXPECT_EQ(erased->State, "finishing");
  EXPECT_EQ(erased->Message,
            "Your sync account is erased. The sync server is still deleting the data it stored for you and finishes by "
            "itself.");
  EXPECT_GE(pairing_->EraseAnswers(), 2);
  EXPECT_NE(logs.Text().find("is still deleting the data it stored for it"), std::string::npos);
  EXPECT_EQ(logs.Text().find("erase failed"), std::string::npos);
  EXPECT_EQ(logs.Text().find("not confirmed"), std::string::npos);

  FakeHub::RouteMode drop;
  drop.drop = true;
  hub_->SetMode("/account", drop);
  b_.engine->EraseAskFor = std::chrono::seconds(4);
  auto unanswered = b_.engine->UnlinkLastDevice(Context());
  ASSERT_OK(unanswered);
  EXPECT_EQ(unanswered->State, "unconfirmed");
  EXPECT_EQ(unanswered->Message,
            "This device is unlinked, but Kestiva couldn't confirm that the sync server erased your synced data; it "
            "may still be there.");
  EXPECT_FALSE(unanswered->Details.empty());
}

TEST_F(CycleTest, DrainOutboxPushesUntilEmptyAndKeepsARowRewrittenMeanwhile) {
  PairBoth();
  ASSERT_OK(a_.engine->drainOutbox(Context(), std::chrono::seconds(20)));
  hub_->ClearRequests();
  // An empty outbox needs no cycle.
  ASSERT_OK(a_.engine->drainOutbox(Context(), std::chrono::seconds(20)));
  EXPECT_EQ(hub_->Count("/sync/changes"), 0u);

  // The same key written again while its push is in flight stays queued
  // with the newer value.
  ASSERT_OK(a_.metasync->Enqueue("sync_manifest", "setup", R"({"v":1})", false));
  bool rewritten = false;
  hub_->Handle("POST", "/sync/changes", [&](const FakeHub::Request&) {
    if (!rewritten) {
      rewritten = true;
      a_.clock.AdvanceMs(5);
      EXPECT_OK(a_.metasync->Enqueue("sync_manifest", "setup", R"({"v":2})", false));
    }
    FakeHub::Response r;
    r.body = R"({"cursor":"1"})";
    return r;
  });
  auto one = a_.engine->syncNow(Context());
  ASSERT_OK(one);
  EXPECT_EQ(a_.One("SELECT COUNT(*) FROM metasync_outbox"), "1");
  EXPECT_NE(a_.One("SELECT payload FROM metasync_outbox").find("2"), std::string::npos);

  // A hub that never answers: the budget ends the drain with the sentence.
  FakeHub::RouteMode slow;
  slow.latency = std::chrono::milliseconds(3000);
  hub_->SetMode("/sync/changes", slow);
  Error err = a_.engine->drainOutbox(Context(), std::chrono::milliseconds(300));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("still uploading 1 change(s) after"), std::string::npos) << err.Message();
  hub_->ClearModes();
}

TEST_F(CycleTest, TheRunLoopCyclesOnANudgeWithoutItsTimer) {
  PairBoth();
  FakeClock& clock = clock_;
  b_.engine->EngineClock = &clock;
  b_.engine->Drift = [](TimePoint) { return Duration::zero(); };
  auto [ctx, cancel] = WithCancel(Context());
  b_.engine->start(ctx);
  // The loop waits on its 60 s timer, which this clock never reaches.
  clock.BlockUntilPending(1);
  EXPECT_EQ(b_.engine->CyclesRun(), 0);

  const std::string tab = MakeTab(a_, "Nudged");
  ASSERT_OK(a_.engine->syncNow(Context()));
  b_.engine->WakeSync();
  ASSERT_TRUE(Eventually([&] { return b_.One("SELECT COUNT(*) FROM split_inboxes WHERE id = ?", {tab}) == "1"; }));

  // The timer alone also runs a turn. A pending timer need not be the
  // loop's (a cycle's request deadlines are timers too), so the clock moves
  // on a minute at a time until a turn has run.
  const int64_t before = b_.engine->CyclesRun();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (b_.engine->CyclesRun() <= before && std::chrono::steady_clock::now() < limit) {
    clock.BlockUntilPending(1);
    clock.Advance(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(b_.engine->CyclesRun(), before);

  // Switched off: turns come but run no cycle.
  ASSERT_OK(b_.engine->SetEnabled(false));
  clock.BlockUntilPending(1);
  const int64_t off = b_.engine->CyclesRun();
  b_.engine->WakeSync();
  clock.BlockUntilPending(1);
  clock.Advance(std::chrono::seconds(60));
  clock.BlockUntilPending(1);
  EXPECT_EQ(b_.engine->CyclesRun(), off);
  cancel();
  b_.engine->Stop();
}

// Work the service starts and leaves running (the backfill after sync is
// switched on, the tail backfills after an enable) uses the service: Stop,
// which its owner calls before the service and what it holds go, returns
// only once that work has returned, and none starts after it.
TEST_F(CycleTest, StopReturnsOnlyOnceTheWorkTheServiceStartedHasReturned) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, stopping = false, ended = false;
    int runs = 0;
  };
  auto gate = std::make_shared<Gate>();
  a_.engine->TailBackfillers = {std::make_shared<FuncBackfiller>("held", [gate] {
    std::unique_lock lk(gate->mu);
    ++gate->runs;
    gate->started = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->stopping; });
    gate->ended = true;
    return Error();
  })};
  ASSERT_OK(a_.engine->SetEnabled(true));
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate->started; }));
  }
  EXPECT_EQ(a_.engine->BackgroundTasks(), 1);
  bool ended_at_stop = false;
  std::thread owner([&] {
    {
      std::lock_guard lk(gate->mu);
      gate->stopping = true;
    }
    gate->cv.notify_all();
    a_.engine->Stop();
    std::lock_guard lk(gate->mu);
    ended_at_stop = gate->ended;
  });
  owner.join();
  EXPECT_TRUE(ended_at_stop);
  EXPECT_EQ(a_.engine->BackgroundTasks(), 0);
  ASSERT_OK(a_.engine->SetEnabled(true));
  EXPECT_EQ(a_.engine->BackgroundTasks(), 0);
  std::lock_guard lk(gate->mu);
  EXPECT_EQ(gate->runs, 1);
}

TEST_F(CycleTest, ALiveSignalAloneBringsAChangeAcrossAlsoAfterAHubRestart) {
  auto notify = FakeHubNotify::Attach(*hub_);
  records_->SetOnPush([notify] { notify->Signal(); });
  PairBoth();
  // B's timers never fire: only the signal can start its cycles.
  FakeClock& clock = clock_;
  b_.engine->EngineClock = &clock;
  b_.engine->Drift = [](TimePoint) { return Duration::zero(); };
  auto [ctx, cancel] = WithCancel(Context());
  b_.engine->start(ctx);
  ASSERT_TRUE(notify->WaitOpened(1));
  ASSERT_TRUE(Eventually([&] { return b_.engine->streamLive(); }));

  const std::string first = MakeTab(a_, "Signalled");
  ASSERT_OK(a_.engine->syncNow(Context()));
  ASSERT_TRUE(Eventually([&] { return b_.One("SELECT COUNT(*) FROM split_inboxes WHERE id = ?", {first}) == "1"; }));
  auto cursor = [&] {
    const std::string c = b_.One("SELECT value FROM app_settings WHERE key = 'crossdevice.cursor'");
    return c.empty() ? int64_t{0} : std::stoll(c);
  };
  const int64_t pulled = static_cast<int64_t>(records_->Records().size());
  ASSERT_TRUE(Eventually([&] { return cursor() >= pulled; }));

  // The hub restarts: the stream ends, and it is dialled again from the
  // stored cursor, after its short back-off on B's clock or at once when
  // another request of B's (the cycle the first stream's opening started)
  // reaches the restarted hub first. The stream may therefore be down only
  // for a moment: what shows the restart was met is a second stream.
  ASSERT_OK(hub_->Restart());
  // The engine has more timers than the loop's turn and the stream's
  // back-off (its join checks), so the clock moves a second at a time
  // until the stream is open again, well short of the 60 s turn.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int s = 0; notify->Opened() < 2 && s < 20 && std::chrono::steady_clock::now() < limit; ++s) {
    clock.Advance(std::chrono::seconds(1));
    for (int i = 0; i < 40 && notify->Opened() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(notify->WaitOpened(2));
  EXPECT_GE(cursor(), pulled);
  // A cycle that ran while the hub was down holds further attempts back
  // for 30 s; let that pass (still short of the 60 s timer).
  clock.Advance(std::chrono::seconds(30));

  const std::string second = MakeTab(a_, "After restart");
  ASSERT_OK(a_.engine->syncNow(Context()));
  ASSERT_TRUE(Eventually([&] { return b_.One("SELECT COUNT(*) FROM split_inboxes WHERE id = ?", {second}) == "1"; }));
  cancel();
  b_.engine->Stop();
}

TEST_F(CycleTest, AChangeMadeRightAfterTheHubCameBackGoesOutAtOnce) {
  auto notify = FakeHubNotify::Attach(*hub_);
  PairBoth();
  StartOnTheFakeClock(a_, *notify);

  // The hub goes away: the stream ends, and a cycle run meanwhile fails.
  HubGoesAway();
  a_.engine->WakeSync();
  ASSERT_TRUE(Eventually([&] { return !a_.engine->reachErr().empty(); }));

  // Back again: the stream is dialled within its outage probe and opens.
  hub_->ClearModes();
  for (int i = 0; i < 100 && notify->Opened() < 2; ++i) {
    clock_.Advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(notify->WaitOpened(2));
  ASSERT_TRUE(Eventually([&] { return a_.engine->reachErr().empty(); })) << a_.engine->reachErr();

  // A change made now goes out without waiting for any timer: the failure
  // while the hub was down holds nothing back.
  const size_t before = records_->Records().size();
  const std::string tab = MakeTab(a_, "Right after");
  EXPECT_TRUE(Eventually([&] { return records_->Records().size() > before; }))
      << "still in the outbox: " << a_.One("SELECT COUNT(*) FROM metasync_outbox");
  stop_loop_();
  a_.engine->Stop();
}

// The hub going away ends the live stream: the run loop finds out then,
// not at the end of its turn, so that the user is told while it lasts.
TEST_F(CycleTest, AnOutageIsFoundWhenTheStreamEndsNotAtTheEndOfTheTurn) {
  auto notify = FakeHubNotify::Attach(*hub_);
  PairBoth();
  StartOnTheFakeClock(a_, *notify);
  // The next turn is due on the clock, which stands still from here.
  ASSERT_TRUE(CameToRest(a_)) << "the run loop never came to rest";
  ASSERT_TRUE(a_.engine->reachErr().empty()) << a_.engine->reachErr();
  HubGoesAway();
  // The stream is dialled again after its short back-off and fails: the
  // clock moves a second at a time, for well short of the 60 s turn.
  for (int s = 0; s < 10 && a_.engine->reachErr().empty(); ++s) {
    clock_.Advance(std::chrono::seconds(1));
    for (int i = 0; i < 40 && a_.engine->reachErr().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_FALSE(a_.engine->reachErr().empty()) << "10 s after the hub went away, the outage waits for the turn";
  stop_loop_();
  a_.engine->Stop();
}

// A hub frozen with its connections open answers nothing and closes
// nothing. An idle desktop hears it from its live stream, which the hub
// writes to at least every 30 s: 15 s past a missed line (45 s after the
// last one) the sync server is out of reach, long before the next turn of
// the run loop asks it anything, and the hub's next line takes that down.
TEST_F(CycleTest, AStreamSilentPastTheHubsPingsSaysTheHubIsNotAnswering) {
  // The hub's own comments would come every 30 s of real time: here only
  // the lines the test asks for come.
  auto notify = FakeHubNotify::Attach(*hub_, std::chrono::hours(1));
  PairBoth();
  StartOnTheFakeClock(a_, *notify);
  ASSERT_TRUE(CameToRest(a_)) << "the run loop never came to rest";
  const int64_t cycles = a_.engine->CyclesRun();
  ASSERT_TRUE(a_.engine->reachErr().empty()) << a_.engine->reachErr();
  // Moves the engine's clock a second at a time, giving its tasks a moment
  // to act on each step.
  auto wait = [&](int seconds) {
    for (int s = 0; s < seconds; ++s) {
      clock_.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  wait(44);
  EXPECT_TRUE(a_.engine->reachErr().empty()) << "told before a line was due: " << a_.engine->reachErr();
  wait(1);
  EXPECT_TRUE(Eventually([&] { return !a_.engine->reachErr().empty(); }))
      << "45 s after the last line, the hub is still taken as answering";
  EXPECT_EQ(a_.engine->reachErr(), hubclient::kErrHubUnreachable.Message());
  EXPECT_EQ(a_.engine->CyclesRun(), cycles) << "found out by asking the hub";

  // The hub writes again: the comment of a quiet stream is enough.
  notify->Ping();
  EXPECT_TRUE(Eventually([&] { return a_.engine->reachErr().empty(); })) << a_.engine->reachErr();
  stop_loop_();
  a_.engine->Stop();
}

TEST_F(CycleTest, TheStreamIsDialledAtOnceWhenTheHubAnswersAnotherRequest) {
  auto notify = FakeHubNotify::Attach(*hub_);
  PairBoth();
  StartOnTheFakeClock(b_, *notify);
  // A long outage: past its first minutes the stream's back-off has grown
  // to a minute.
  HubGoesAway();
  for (int s = 0; s < 8 * 60; s += 2) {
    clock_.Advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // No turn of the run loop is under way (its next one is due on the
  // clock, which stands still from here).
  ASSERT_TRUE(Eventually([&] { return b_.engine->LoopWaiting(); }));
  hub_->ClearModes();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(notify->Opened(), 1) << "dialled on the clock alone";
  // A request of another part of the engine gets through: the stream is
  // dialled now, not at the end of its back-off.
  ASSERT_OK(b_.engine->Requester()->Get(Context(), "/devices/count", ""));
  EXPECT_TRUE(notify->WaitOpened(2));
  stop_loop_();
  b_.engine->Stop();
}

TEST_F(CycleTest, SignalsRightAfterOwnActionsCostOneWakeUpAtTheWindowsEnd) {
  FakeClock& clock = clock_;
  a_.engine->EngineClock = &clock;
  int hooks = 0;
  a_.engine->AddNotifyHook([&] { ++hooks; });
  a_.engine->noteSelfTriage();
  for (int i = 0; i < 2; ++i) {
    a_.engine->nudgeFromNotify();
    a_.engine->fireNotifyHooks();
  }
  EXPECT_EQ(hooks, 2);
  EXPECT_FALSE(a_.engine->TakeTrigger());
  clock.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(a_.engine->TakeTrigger());
  EXPECT_FALSE(a_.engine->TakeTrigger());
  // Outside the window a signal wakes the loop at once.
  a_.engine->nudgeFromNotify();
  EXPECT_TRUE(a_.engine->TakeTrigger());
}

TEST_F(CycleTest, TheHubsAccountStatusIsReadAndItsOwnAddressesKept) {
  PairBoth();
  std::vector<std::pair<std::string, size_t>> kept;
  a_.engine->ApplySelfAliases = [&](const std::string& address, const std::vector<db::SelfAddress>& list) {
    kept.push_back({address, list.size()});
  };
  hub_->Handle("GET", "/sync/status", [](const FakeHub::Request&) {
    FakeHub::Response r;
    r.body = R"({"accounts":[
      {"email":"me@example.com","sessionState":"running","feedCursor":42,"backfillComplete":true,
       "watched":["INBOX"],"push":{"mechanism":"gmail","state":"active","confirmedAt":null},
       "selfAliases":[{"address":"me@example.org","source":"gmail"}],
       "calendarPush":{"mechanism":"google_channels","state":"ok","calendars":2,"expiresAt":"2026-12-26T10:00:00Z"}},
      {"email":"other@example.com","selfAliases":null,"calendarPush":"not an object"},
      "not an object"]})";
    return r;
  });
  auto got = a_.engine->SyncServerStatus(Context());
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].FeedCursor, 42);
  EXPECT_TRUE((*got)[0].BackfillComplete);
  ASSERT_TRUE((*got)[0].Push.has_value());
  EXPECT_EQ((*got)[0].Push->Mechanism, "gmail");
  EXPECT_FALSE((*got)[0].Push->ConfirmedAt.has_value());
  EXPECT_FALSE((*got)[1].SelfAliases.has_value());
  ASSERT_TRUE((*got)[0].CalendarPush.has_value());
  EXPECT_EQ((*got)[0].CalendarPush->Mechanism, "google_channels");
  EXPECT_EQ((*got)[0].CalendarPush->Calendars, 2);
  EXPECT_EQ((*got)[0].CalendarPush->ExpiresAt, std::optional<std::string>("2026-12-26T10:00:00Z"));
  EXPECT_FALSE((*got)[1].CalendarPush.has_value());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], (std::pair<std::string, size_t>{"me@example.com", 1}));

  FakeHub::RouteMode down;
  down.error = "unavailable";
  down.error_status = 503;
  hub_->SetMode("/sync/status", down);
  EXPECT_FALSE(a_.engine->SyncServerStatus(Context()));
}

TEST(SealingTest, RecordsThatDoNotOpenAreHeldAsideInOrder) {
  struct Fixed final : metasync::SyncClient {
    std::vector<metasync::SyncRecord> page, pushed;
    Result<Page> Pull(const Context&, const std::string&) override { return Page{page, "c2", false}; }
    Result<std::string> Push(const Context&, const std::vector<metasync::SyncRecord>& r) override {
      pushed = r;
      return std::string("c");
    }
  } hub;
  const std::string key(32, 'a'), other(32, 'b');
  metasync::SyncRecord r1{"tab", "k1", "one", "1-0-a", false, "a"};
  metasync::SyncRecord r2{"tab", "k2", "two", "2-0-a", false, "a"};
  metasync::SyncRecord r3{"tab", "k3", "", "3-0-a", true, "a"};
  metasync::SyncRecord r4{"tab", "k4", "not base64 !", "4-0-a", false, "a"};
  EncryptingClient mine(hub, key), theirs(hub, other);
  ASSERT_OK(mine.Push(Context(), {r1, r3}));
  auto sealed1 = hub.pushed[0];
  EXPECT_NE(sealed1.Payload, "one");
  EXPECT_EQ(hub.pushed[1].Payload, "");
  ASSERT_OK(theirs.Push(Context(), {r2}));
  auto sealed2 = hub.pushed[0];

  hub.page = {sealed1, sealed2, r3, r4};
  auto page = mine.PullPage(Context(), "", 500);
  ASSERT_OK(page);
  ASSERT_EQ(page->records.size(), 2u);
  EXPECT_EQ(page->records[0].Payload, "one");
  EXPECT_EQ(page->records[1], r3);
  EXPECT_EQ(page->cursor, "c2");
  auto held = mine.takeSealed();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0], sealed2);
  EXPECT_EQ(held[1], r4);
  EXPECT_TRUE(mine.takeSealed().empty());
}

TEST(WakeTest, ASuspendOpensAGraceThatHoldsTransientErrorsOnly) {
  auto dir = std::make_unique<db::TestDir>();
  auto opened = db::OpenMailDatabase(dir->path());
  ASSERT_OK(opened);
  FakeClock clock;
  auto events = std::make_shared<testdesk::Recorder>();
  CrossDeviceSyncService s(*opened, nullptr, events);
  s.EngineClock = &clock;
  Duration drift{0};
  s.Drift = [&](TimePoint) { return drift; };

  struct Case {
    Duration jump;
    bool grace;
  } cases[] = {{std::chrono::seconds(29), false}, {std::chrono::seconds(40), true}};
  for (const auto& c : cases) {
    drift += c.jump;
    EXPECT_EQ(s.observeSuspend(clock.Now()), c.grace);
    EXPECT_EQ(s.inWakeGrace(clock.Now()), c.grace);
  }
  clock.Advance(std::chrono::seconds(10));
  const Error transient = Error::WithPayload(hubclient::kErrHubUnreachable.Message(), hubclient::Unreachable{"reset"},
                                             hubclient::kErrHubUnreachable);
  s.setReachErr(transient);
  EXPECT_EQ(s.reachErr(), "");
  EXPECT_EQ(events->Count("cloud:health"), 0);
  // Reachable again: nothing is ever reported.
  s.setReachErr({});
  EXPECT_FALSE(s.wakeHeldErr());

  // A failure that lasts is reported once the grace is over.
  s.setReachErr(transient);
  clock.Advance(std::chrono::seconds(34));
  s.settleWakeGrace(clock.Now());
  EXPECT_EQ(s.reachErr(), "");
  clock.Advance(std::chrono::seconds(1));
  s.settleWakeGrace(clock.Now());
  EXPECT_EQ(s.reachErr(), transient.Message());
  EXPECT_EQ(events->Count("cloud:health"), 1);

  // A computer the hub unlinked is reported at once, grace or not.
  s.setReachErr({});
  s.beginWakeGrace(clock.Now());
  s.setReachErr(kErrUnlinked);
  EXPECT_EQ(s.reachErr(), kErrUnlinked.Message());
}

}  // namespace
}  // namespace kestiva::services::crossdevice
