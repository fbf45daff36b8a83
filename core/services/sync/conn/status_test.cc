// Account status from a real account table with scripted session and hub
// answers, its JSON form, and the stall watchdog on a fake clock.
#include "core/services/sync/conn/status.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/testing/store_fixture_test.h"

namespace kestiva::services::sync {
namespace {

using namespace std::chrono_literals;

// Checks the status record by building it from a real account row and reading it back as JSON, and
// the watchdog by moving its time by hand. Status tests insert accounts and go through StatusJSON;
// where a session or the hub matters they plug lambdas into sources_ that read locals by
// reference, so a test changes a local and asks again. Watchdog tests fill sessions_, which dog_
// copies at a tick, and compare the ids it forced. Time there moves through TickAfter, except in
// the last test, where Run ticks on its own thread under a fake clock.
class StatusTest : public db::StoreTest {
 protected:
  void SetUp() override {
    db::StoreTest::SetUp();
    auto g = db::CreateAccountGroup(db(), {"Mail"});
    ASSERT_OK(g);
    group_ = g->ID;
  }
  // The counter n_ gives each account its own address (user1, user2, ...), so one test can hold
  // several. A failed insert is reported and yields id 0.
  int64_t Account(const std::string& provider, std::optional<std::string> auth_method = std::nullopt) {
    auto a = db::CreateAccount(db(), {group_, "user" + std::to_string(++n_) + "@example.org", provider,
                                      "imap.example.org", 993, std::nullopt, std::nullopt, auth_method});
    EXPECT_OK(a);
    return a ? a->ID : 0;
  }
  // Covers both building the status and writing its JSON, so tests see the keys the frontend gets.
  // A failure is reported and gives a null value. Test for a missing key with contains():
  // operator[] on this non-const object would insert a null instead.
  Json StatusJSON(int64_t id) {
    auto s = GetAccountSyncStatus(db(), id, sources_);
    EXPECT_OK(s);
    if (!s) return Json();
    auto j = ParseJSON(AccountSyncStatusJSON(*s));
    EXPECT_OK(j);
    return j ? *j : Json();
  }
  StatusSources sources_;
  int64_t group_ = 0;
  int n_ = 0;
};

TEST_F(StatusTest, AuthTypeFromCredentialMethodOrProvider) {
  struct Case {
    std::string provider;
    std::optional<std::string> method;
    std::string credential;  // empty: none stored
    std::string transport;
    std::string want;
  };
  // The rows fix which source wins. A stored credential beats the provider: gmail with a
  // "password" credential is "password", and "app_password" is reported as "password" too. Without
  // a credential the account's method decides, as for imap with "oauth2". With neither, the
  // provider does, except that outlook over the "imap" transport is "password".
  const Case cases[] = {
      {"outlook", std::nullopt, "", "", "oauth2"},
      {"outlook", std::nullopt, "", "imap", "password"},
      {"gmail", std::nullopt, "", "", "oauth2"},
      {"imap", std::nullopt, "", "", "password"},
      {"imap", std::nullopt, "app_password", "", "password"},
      {"gmail", std::nullopt, "password", "", "password"},
      {"imap", "oauth2", "", "", "oauth2"},
  };
  for (const auto& c : cases) {
    int64_t id = Account(c.provider, c.method);
    if (!c.credential.empty()) {
      ASSERT_OK(db::CreateAccountCredential(db(), id, c.credential, std::string("sealed"), std::nullopt, std::nullopt));
    }
    if (!c.transport.empty()) { ASSERT_OK(db::SetAccountSyncTransport(db(), id, c.transport)); }
    EXPECT_EQ(StatusJSON(id)["auth_type"], c.want) << c.provider << " " << c.credential << " " << c.transport;
  }
}

TEST_F(StatusTest, SessionSnapshotAndHealth) {
  int64_t live = Account("gmail");
  int64_t idle = Account("imap");
  ASSERT_OK(db::SetAccountActive(db(), idle, false));
  std::map<int64_t, StatusSnapshot> sessions;
  // Looks the session up at call time, so entries put into the map later in the test count. An
  // account without an entry has no session.
  sources_.session_snapshot = [&](int64_t id) -> std::optional<StatusSnapshot> {
    auto it = sessions.find(id);
    return it == sessions.end() ? std::nullopt : std::optional(it->second);
  };

  // Without a session the state falls back to "disconnected". The folder list must still be an
  // empty array, while the error and health keys are left out altogether.
  Json j = StatusJSON(idle);
  EXPECT_EQ(j["conn_state"], "disconnected");
  EXPECT_EQ(j["disabled"], true);
  EXPECT_TRUE(j["watched_folders"].is_array() && j["watched_folders"].empty());
  EXPECT_FALSE(j.contains("last_error"));
  EXPECT_FALSE(j.contains("sync_health"));
  EXPECT_TRUE(j["display_name"].is_null());

  // The flag says whether the state surfaces as "sync_health". A healthy session has nothing to
  // show, and an auth_error is withheld there as well; rate limiting and network trouble are
  // shown.
  const std::pair<const char*, bool> states[] = {
      {kHealthOK, false}, {kHealthAuthError, false}, {kHealthRateLimited, true}, {kHealthNetwork, true}};
  for (const auto& [state, shown] : states) {
    SyncHealth h;
    h.State = state;
    if (shown) h.FailedPasses = 3;
    sessions[live] = StatusSnapshot{"push", "", TimePoint(std::chrono::seconds(1700000000)), {"INBOX"}, 5min, h, ""};
    j = StatusJSON(live);
    EXPECT_EQ(j["conn_state"], "push");
    EXPECT_EQ(j["watched_folders"], Json::array({"INBOX"}));
    EXPECT_EQ(j["last_reconciled_at"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(j.contains("sync_health"), shown) << state;
    // The health put into the snapshot names no provider, so "gmail" must come from the account.
    // Its LastError is empty, which drops the key rather than writing an empty string.
    if (shown) {
      EXPECT_EQ(j["sync_health"]["state"], state);
      EXPECT_EQ(j["sync_health"]["provider"], "gmail");
      EXPECT_EQ(j["sync_health"]["failedPasses"], 3);
      EXPECT_FALSE(j["sync_health"].contains("lastError"));
    }
  }

  // The record of the last error's try rides beside its text.
  SyncHealth h;
  // Two different records are in play: the health's ends in stage "request", the session's own in
  // stage "sign-in". The differing stages prove below that neither is written in the other's
  // place, and comparing with objects proves that the stored text is embedded as JSON, not as a
  // quoted string.
  h.State = kHealthNetwork;
  h.LastError = "folder \"INBOX\" chunk [501,535]: sync stalled";
  h.LastOutcome = R"({"said":"nothing","protocol":"imap","stage":"request"})";
  StatusSnapshot snap{"error", "imap connect: failed to login: imap: connection closed", std::nullopt, {}, 5min, h,
                      R"({"said":"nothing","protocol":"imap","stage":"sign-in"})"};
  sessions[live] = snap;
  j = StatusJSON(live);
  EXPECT_EQ(j["last_outcome"], Json({{"said", "nothing"}, {"protocol", "imap"}, {"stage", "sign-in"}}));
  EXPECT_EQ(j["sync_health"]["outcome"], Json({{"said", "nothing"}, {"protocol", "imap"}, {"stage", "request"}}));
}

TEST_F(StatusTest, CloudAccountsShowTheHub) {
  int64_t id = Account("gmail");
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {id}));
  std::string reach;
  std::optional<CloudAccountHealthAnswer> hub;
  std::optional<SyncHealth> hub_health;
  sources_.cloud_reach_error = [&] { return reach; };
  sources_.cloud_account_health = [&](const std::string&) { return hub; };
  sources_.cloud_sync_health = [&](const std::string&) { return hub_health; };
  // Fails the test if the status so much as asks for a session: a cloud account must be answered
  // from the hub's functions alone.
  sources_.session_snapshot = [](int64_t) -> std::optional<StatusSnapshot> {
    ADD_FAILURE() << "a cloud account has no local session";
    return std::nullopt;
  };

  Json j = StatusJSON(id);
  EXPECT_EQ(j["conn_state"], "cloud");
  EXPECT_EQ(j["cloud_mode"], true);

  hub_health = SyncHealth{kHealthProviderOutage, std::nullopt, "server error", "", 0, 4, ""};
  j = StatusJSON(id);
  EXPECT_EQ(j["sync_health"]["provider"], "gmail");
  EXPECT_EQ(j["sync_health"]["lastError"], "server error");

  // hub_health is still set from the step before, so the missing "sync_health" shows that an
  // unreachable hub suppresses it.
  reach = "Can't reach your sync server";
  j = StatusJSON(id);
  EXPECT_EQ(j["conn_state"], "cloud_offline");
  EXPECT_EQ(j["last_error"], "Can't reach your sync server");
  EXPECT_FALSE(j.contains("sync_health"));

  // reach stays set on purpose, so both problems hold at once. The hub's detail must also replace
  // the reachability text in "last_error".
  hub = CloudAccountHealthAnswer{kHealthAuthError, "sign in again"};
  j = StatusJSON(id);
  EXPECT_EQ(j["conn_state"], "auth_error") << "the hub's sign-in problem wins over its reachability";
  EXPECT_EQ(j["last_error"], "sign in again");
}

TEST_F(StatusTest, ListIsInCreationOrder) {
  int64_t a = Account("imap");
  int64_t b = Account("gmail");
  auto list = ListAccountSyncStatuses(db(), sources_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].AccountID, a);
  EXPECT_EQ((*list)[1].AccountID, b);
  EXPECT_FALSE(GetAccountSyncStatus(db(), 999, sources_)) << "an unknown account is an error";
}

class WatchdogTest : public ::testing::Test {
 protected:
  // Spends the first tick, which only notes the start, so each test begins with a watchdog of age
  // zero at now_.
  WatchdogTest() : dog_([this] { return sessions_; }) { dog_.Tick(now_); }
  std::vector<int64_t> TickAfter(Duration d) {
    now_ += d;
    return dog_.Tick(now_);
  }
  // since_reconcile counts back from now_ at the time of this call; nullopt means never
  // reconciled. The reconnect only records the id and leaves LastReconciledAt alone, so a forced
  // session stays stalled and the spacing between forces can be observed.
  WatchedSession Session(int64_t id, const char* state, Duration cadence, std::optional<Duration> since_reconcile) {
    WatchedSession s;
    s.account_id = id;
    s.snapshot.ConnState = state;
    s.snapshot.ReconcileCadence = cadence;
    if (since_reconcile) s.snapshot.LastReconciledAt = now_ - *since_reconcile;
    s.reconnect = [this, id] { reconnects_.push_back(id); };
    return s;
  }
  TimePoint now_ = TimePoint(std::chrono::seconds(1700000000));
  std::vector<WatchedSession> sessions_;
  std::vector<int64_t> reconnects_;
  StallWatchdog dog_;
};

TEST_F(WatchdogTest, ForcesOnlyLiveSessionsSilentPastTheirThreshold) {
  TickAfter(60s);
  struct Case {
    const char* state;
    Duration cadence;
    Duration silent;
    bool forced;
  };
  // The threshold is the larger of 15 min and three cadences. A 5 min cadence gives 15 min, so 16
  // is forced; 10 min gives 30, so 29 is spared and 31 forced; 1 min would give 3, but the floor
  // of 15 spares 14. The other states claim no live connection and are left alone even after 2 h.
  const Case cases[] = {
      {"poll", 5min, 16min, true},     {"poll", 10min, 29min, false},     {"push", 10min, 31min, true},
      {"push", 1min, 14min, false},    {"error", 5min, 2h, false},        {"connecting", 5min, 2h, false},
      {"auth_error", 5min, 2h, false}, {"disconnected", 5min, 2h, false},
  };
  sessions_.clear();
  int64_t id = 1;
  std::vector<int64_t> want;
  for (const auto& c : cases) {
    sessions_.push_back(Session(id, c.state, c.cadence, c.silent - 60s));  // silent so long at the tick
    if (c.forced) want.push_back(id);
    ++id;
  }
  EXPECT_EQ(TickAfter(60s), want);
  EXPECT_EQ(reconnects_, want);
  // A minute on, the two that were a minute short cross their thresholds;
  // the two forced are left alone for 10 min, then forced again.
  EXPECT_EQ(TickAfter(60s), (std::vector<int64_t>{2, 4}));
  // Sessions 1 and 3 were forced at minute 2, so these eight ticks cover minutes 4 to 11. Minute
  // 12 is exactly 10 min after the force and counts as due, while 2 and 4, forced at minute 3,
  // must wait one tick more.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(TickAfter(60s).empty()) << i;
  EXPECT_EQ(TickAfter(60s), want);
}

TEST_F(WatchdogTest, YoungWatchdogSparesSessionsThatNeverReconciled) {
  sessions_ = {Session(5, "poll", 5min, std::nullopt)};
  // With no reconcile time to measure, the watchdog's own age decides: minutes 1 to 9 are quiet,
  // and minute 10 already forces.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(TickAfter(60s).empty()) << i;
  EXPECT_EQ(TickAfter(60s), std::vector<int64_t>{5});
}

TEST_F(WatchdogTest, QuietForTwelveMinutesAfterSleep) {
  TickAfter(20min);  // a gap above 120 s: the computer slept
  // An hour of silence is far past the 15 min threshold, so only the grace holds the session back.
  // It runs from the tick that noticed the gap: eleven ticks are quiet and the twelfth, exactly 12
  // min on, forces.
  sessions_ = {Session(5, "poll", 5min, 1h)};
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(TickAfter(60s).empty()) << i;
  EXPECT_EQ(TickAfter(60s), std::vector<int64_t>{5});
}

TEST_F(WatchdogTest, RunTicksOnTheContextsClock) {
  FakeClock clock(now_);
  Context base = WithClock(Context(), clock);
  auto [ctx, cancel] = WithCancel(base);
  std::vector<WatchedSession> sessions;
  // Atomic because the reconnect runs on the thread of Run while the test thread reads the count.
  std::atomic<int> forced{0};
  StallWatchdog dog([&] {
    WatchedSession s;
    s.account_id = 9;
    s.snapshot.ConnState = "push";
    // Computed afresh at each call, so the session is an hour behind at every tick, however far
    // the clock has moved.
    s.snapshot.LastReconciledAt = clock.Now() - 1h;
    s.reconnect = [&] { ++forced; };
    return std::vector<WatchedSession>{s};
  });
  // The init capture copies the context, since a structured binding cannot be captured by name
  // before C++20.
  std::thread t([&, c = ctx] { dog.Run(c); });
  // Waiting for Run to sleep on the clock before each advance keeps a step from being missed. The
  // tick at minute 0 only notes the start, minute 1 forces, and minute 11 forces again; the wait
  // after the loop lets that last tick finish before the cancel.
  for (int i = 0; i < 11; ++i) {
    clock.BlockUntilPending(1);
    clock.Advance(60s);
  }
  clock.BlockUntilPending(1);
  cancel();
  t.join();
  EXPECT_EQ(forced.load(), 2) << "forced at the first tick and again ten minutes later";
}

}  // namespace
}  // namespace kestiva::services::sync
