// The supervised first pass and the stall watchdog, on fake clocks: runs
// that hang, retries with back-off, the seed slot, the judge's table, and
// the watchdog's restarts and alerts.
#include <nlohmann/json.hpp>

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/settings.h"
#include "core/mailprovider/factory/factory.h"
#include "core/oauth/oauth.h"
#include "server/internal/cloudsync/fixture_test.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;

// A run that stays inside the provider until released, whatever its
// context says, as a hung connection would.
struct Hang {
  std::mutex mu;  // guards released, ended
  std::condition_variable cv;
  bool released = false;
  bool ended = false;
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  void End() {
    std::lock_guard lk(mu);
    ended = true;
  }
  bool Ended() {
    std::lock_guard lk(mu);
    return ended;
  }
};

class FirstPassTest : public EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(true);
    ASSERT_NO_FATAL_FAILURE(UserWithAccount("u1", "a@example.com", &us_, &id_));
    us_->firstPassWindowFilledFn = [](int64_t) { return false; };
    auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), fp_clock_));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    cancel_();
    for (auto& h : hangs_) h->Release();
    us_.reset();
    EngineTest::TearDown();
  }
  // Moves the first pass's clock on until `done` holds, only while `mayAdvance`
  // says so when it is given.
  bool Drive(const std::function<bool()>& done, Duration step = 30s,
             const std::function<bool()>& mayAdvance = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (fp_clock_.PendingTimers() > 0 && (!mayAdvance || mayAdvance())) fp_clock_.Advance(step);
      // Lets the woken task re-arm before the next step.
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::vector<std::string> FirstPassEvents() {
    std::vector<std::string> out;
    for (const auto& e : store_.Events()) {
      if (e.Kind.rfind("first_pass_", 0) == 0) out.push_back(e.Kind);
    }
    return out;
  }
  std::string Marker() { return db::GetAppSetting(*us_->db, "hub.first_pass." + std::to_string(id_))->value; }

  std::shared_ptr<userSync> us_;
  int64_t id_ = 0;
  std::atomic<int64_t> rows_{0};
  FakeClock fp_clock_;  // the first pass's own timers only
  std::vector<std::shared_ptr<Hang>> hangs_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(FirstPassTest, HungRunsAreAbandonedRetriedAndHoldTheSeedSlotUntilTheyEnd) {
  std::atomic<int> runs{0}, noted{0};
  for (int i = 0; i < 2; ++i) hangs_.push_back(std::make_shared<Hang>());
  us_->firstPassRun = [&](const Context& ctx, int64_t) -> Result<HubFirstPassResult> {
    const int n = runs.fetch_add(1);
    services::sync::history::noteFirstPassProgress(ctx, 5);
    ++noted;
    if (n < 2) {
      hangs_[n]->Wait();
      hangs_[n]->End();
      return Fail(Error::New("connection reset"));
    }
    rows_ = 40;
    return HubFirstPassResult{3, 40, {}};
  };

  std::atomic<bool> firstDone{false};
  std::pair<bool, bool> first;
  std::thread t([&] {
    first = us_->firstPassFirstAttempt(ctx_, id_);
    firstDone = true;
  });
  EXPECT_TRUE(Eventually([&] { return Marker() == "pending|a@example.com"; }));
  EXPECT_EQ(us_->firstPassSnapshot(id_)->phase, "running");
  EXPECT_TRUE(us_->firstPassSnapshot(id_)->supervising);
  // The watchdog's clock moves only once the run has told its progress: a
  // loaded machine may start the run late, and eight minutes of a clock
  // that ran ahead of it would abandon it with nothing done.
  ASSERT_TRUE(Drive([&] { return firstDone.load(); }, 30s, [&] {
    const int started = runs.load();
    return started > 0 && noted.load() == started;
  }));
  t.join();
  EXPECT_EQ(first, std::make_pair(false, true)) << "a retry is asked for";
  auto st = us_->firstPassSnapshot(id_);
  EXPECT_EQ(st->phase, "retrying");
  EXPECT_EQ(st->lastError, "no progress for 8m0s (5 units of work done) (attempt abandoned)");
  EXPECT_TRUE(us_->seedSlot(id_)->held()) << "the abandoned run still holds the slot";

  // An extension of the window waits behind the abandoned run.
  std::atomic<bool> extendSawRunEnded{false}, extended{false};
  us_->extendWindow = [&](const Context&, int64_t, int) -> Error {
    extendSawRunEnded = hangs_[0]->Ended();
    extended = true;
    return {};
  };
  db::Folder inbox;
  inbox.AccountID = id_;
  inbox.RemoteName = "INBOX";
  ASSERT_OK(db::CreateFolder(*us_->db, inbox));  // as the run would have made it
  std::thread ext([&] { Ignore(us_->runExtendWindow(ctx_, id_, 90)); });
  hangs_[0]->Release();
  const bool ran = Eventually([&] { return extended.load(); });
  ext.join();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(extendSawRunEnded.load());

  us_->startFirstPassRetries(ctx_, id_);
  us_->startFirstPassRetries(ctx_, id_);  // one loop per account
  ASSERT_TRUE(Drive([&] { return runs.load() >= 2; }));
  ASSERT_TRUE(Drive([&] { return store_.EventsOf("first_pass_retry").size() == 2; }));
  EXPECT_EQ(store_.EventsOf("first_pass_retry")[0].Message, "first pass attempt 1 did not finish; retry in 30s");
  EXPECT_EQ(store_.EventsOf("first_pass_retry")[1].Message, "first pass attempt 2 did not finish; retry in 1m0s")
      << "the back-off doubled";
  hangs_[1]->Release();
  // The third run returns at once, but a loaded machine may be slow to
  // schedule it: the clock moves through the back-off only, never while the
  // attempt runs, or its watchdog would abandon it for want of progress.
  ASSERT_TRUE(Drive([&] { return us_->firstPassSnapshot(id_)->phase == "complete"; }, 30s,
                    [&] { return us_->firstPassSnapshot(id_)->nextRetryAt != TimePoint{}; }));
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(us_->firstPassSnapshot(id_)->attempts, 3);
  EXPECT_EQ(FirstPassEvents(), (std::vector<std::string>{"first_pass_retry", "first_pass_retry", "first_pass_complete"}));
  EXPECT_EQ(Marker().rfind("done|a@example.com|", 0), 0u) << Marker();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(us_->mu);
    return us_->firstPassRetrying.empty();
  }));
}

TEST_F(FirstPassTest, TheJudge) {
  us_->firstPassProgressFn = [this](int64_t) { return std::make_pair(rows_.load(), int64_t{0}); };
  const firstPassTuning t;
  struct Case {
    const char* name;
    firstPassOutcome o;
    int n, r;
    int64_t rows;
    verdict want;
    std::string phase, lastError;
  };
  const std::string big(500, 'x');
  const Case cases[] = {
      {"clean", {2, 10, {}, {}, false, false, ""}, 1, 0, 10, verdict::kComplete, "complete", ""},
      {"partial before the limit", {2, 10, Error::New("folder X failed"), {}, false, false, ""}, 4, 3, 10,
       verdict::kRetry, "stalled", "folder X failed"},
      {"partial at the limit with mail", {2, 10, Error::New("folder X failed"), {}, false, false, ""}, 5, 4, 10,
       verdict::kComplete, "complete", "folder X failed"},
      {"partial at the limit without mail", {2, 0, Error::New("folder X failed"), {}, false, false, ""}, 5, 4, 0,
       verdict::kRetry, "stalled", "folder X failed"},
      {"stalled while progressing with mail",
       {0, 0, {}, {}, true, true, "attempt budget 30m0s spent"}, 1, 0, 7, verdict::kComplete, "complete",
       "attempt budget 30m0s spent while still progressing; accepted"},
      {"stalled while progressing, nothing stored", {0, 0, {}, {}, true, true, "attempt budget 30m0s spent"}, 1, 0,
       0, verdict::kRetry, "retrying", "attempt budget 30m0s spent"},
      {"revoked token", {0, 0, {}, Wrap("refresh", oauth::ErrRefreshTokenRevoked), false, false, ""}, 1, 0, 0,
       verdict::kGaveUp, "gave_up", "credential needs re-authorization: refresh: oauth refresh token revoked"},
      {"no credential", {0, 0, {}, mailprovider::factory::ErrNoDeviceCredential, false, false, ""}, 2, 1, 0,
       verdict::kGaveUp, "gave_up",
       "credential needs re-authorization: this device holds no sign-in credential for the account"},
      {"a long error is cut", {0, 0, {}, Error::New(big), false, false, ""}, 2, 1, 0, verdict::kRetry, "retrying",
       std::string(300, 'x') + "…"},
      {"the second retry turns stalled", {0, 0, {}, Error::New("e"), false, false, ""}, 3, 2, 0, verdict::kRetry,
       "stalled", "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rows_ = c.rows;
    EXPECT_EQ(us_->firstPassJudge(ctx_, id_, "a@example.com", c.n, c.o, t, c.r, false), c.want);
    EXPECT_EQ(us_->firstPassSnapshot(id_)->phase, c.phase);
    EXPECT_EQ(us_->firstPassSnapshot(id_)->lastError, c.lastError);
    EXPECT_EQ(us_->firstPassSnapshot(id_)->attempts, c.n);
  }
  cancel_();
  EXPECT_EQ(us_->firstPassJudge(ctx_, id_, "a@example.com", 1, {}, t, 0, false), verdict::kCancelled);
}

TEST_F(FirstPassTest, TheMarkerDecidesWhetherAPassIsOwed) {
  EXPECT_TRUE(us_->firstPassNeeded(id_, "a@example.com")) << "no folders";
  ASSERT_OK(db::SetAppSetting(*us_->db, "hub.first_pass." + std::to_string(id_), "done|other@example.com|x", false));
  EXPECT_TRUE(us_->firstPassNeeded(id_, "a@example.com")) << "a marker of another address is ignored";
  db::Folder f;
  f.AccountID = id_;
  f.RemoteName = "INBOX";
  ASSERT_OK(db::CreateFolder(*us_->db, f));
  EXPECT_TRUE(us_->firstPassNeeded(id_, "a@example.com")) << "folders but no mail";
  ASSERT_OK(db::SetAppSetting(*us_->db, "hub.first_pass." + std::to_string(id_), "pending|A@Example.com", false));
  EXPECT_TRUE(us_->firstPassNeeded(id_, "a@example.com"));
  ASSERT_OK(db::SetAppSetting(*us_->db, "hub.first_pass." + std::to_string(id_),
                              "done|a@example.com|2026-01-02T03:04:05Z", false));
  EXPECT_FALSE(us_->firstPassNeeded(id_, "a@example.com"));
  auto m = us_->firstPassMarker(id_, "a@example.com");
  ASSERT_TRUE(m);
  EXPECT_EQ(FormatRFC3339(m->at), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(m->legacy);
}

TEST_F(FirstPassTest, GivingUpAfterTheRetryBudget) {
  firstPassTuning t;
  t.maxRetryAttempts = 2;
  us_->firstPassTune = t;
  us_->firstPassRun = [](const Context&, int64_t) -> Result<HubFirstPassResult> { return Fail(Error::New("down")); };
  us_->setFirstPass(id_, {"retrying", 1, "down", {}, false});
  us_->startFirstPassRetries(ctx_, id_);
  ASSERT_TRUE(Drive([&] { return us_->firstPassSnapshot(id_)->phase == "gave_up"; }));
  EXPECT_EQ(us_->firstPassSnapshot(id_)->attempts, 3);
  EXPECT_EQ(FirstPassEvents(), (std::vector<std::string>{"first_pass_retry", "first_pass_retry", "first_pass_stalled",
                                                          "first_pass_gave_up"}));
}

// ---- The watchdog.

class WatchdogTest : public EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(true);
    ASSERT_NO_FATAL_FAILURE(UserWithAccount("u1", "a@example.com", &us_, &id_));
    accountSession s;
    s.session = std::make_shared<services::sync::PersistentSession>(*us_->svc, id_);
    s.cancel = [] {};
    s.email = "a@example.com";
    s.startedAt = clock_.Now();
    us_->sessions[id_] = s;
    engine_->statusFn = [this](const std::string&, int64_t) { return status_; };
    engine_->restartFn = [this](const Context&, const std::string&, int64_t, const std::string&) -> Result<int> {
      restarts_.push_back(clock_.Now());
      return 2;
    };
    status_.ConnState = "connecting";
  }
  void TearDown() override {
    {
      // The session never ran: nothing to stop.
      std::lock_guard lk(us_->mu);
      us_->sessions.clear();
    }
    us_.reset();
    EngineTest::TearDown();
  }
  void ScanAt(Duration since_start) {
    const TimePoint at = start_ + since_start;
    if (at > clock_.Now()) clock_.Advance(at - clock_.Now());
    engine_->scanStalls(Context::Background(), 12min, clock_.Now());
  }
  size_t Count(const std::string& kind) { return store_.EventsOf(kind).size(); }

  std::shared_ptr<userSync> us_;
  int64_t id_ = 0;
  services::sync::StatusSnapshot status_;
  std::vector<TimePoint> restarts_;
  const TimePoint start_ = FakeClock().Now();
};

TEST_F(WatchdogTest, StuckConnectingIsRestartedWithBackoffAndRecovers) {
  ScanAt(20min);
  EXPECT_EQ(Count("sync_stalled"), 0u) << "not past 20 min yet";
  ScanAt(21min);
  ASSERT_EQ(Count("sync_stalled"), 1u);
  EXPECT_EQ(store_.EventsOf("sync_stalled")[0].Severity, "info");
  EXPECT_EQ(store_.EventsOf("sync_stalled")[0].Message,
            "no successful sync since the session started 21m0s ago (state=connecting)");
  EXPECT_EQ(restarts_.size(), 1u) << "the first restart comes at once";
  ScanAt(26min);
  ScanAt(31min);
  EXPECT_EQ(restarts_.size(), 1u);
  ScanAt(36min);
  ASSERT_EQ(restarts_.size(), 2u) << "15 min after the first";
  ASSERT_EQ(Count("sync_unrecovered"), 1u) << "from the second restart on";
  EXPECT_EQ(store_.EventsOf("sync_unrecovered")[0].Message, "still stalled after 1 auto-restarts over 15m0s");
  ScanAt(61min);
  EXPECT_EQ(restarts_.size(), 2u);
  ScanAt(66min);
  EXPECT_EQ(restarts_.size(), 3u) << "30 min after the second";
  EXPECT_EQ(Count("sync_unrecovered"), 1u) << "at most one an hour";
  ScanAt(126min);
  EXPECT_EQ(restarts_.size(), 4u) << "then every 60 min";
  EXPECT_EQ(Count("sync_unrecovered"), 2u);
  EXPECT_EQ(Count("sync_remediated"), 4u);
  EXPECT_EQ(Count("sync_stalled"), 1u);

  status_.ConnState = "push";
  status_.LastReconciledAt = clock_.Now();
  ScanAt(131min);
  ASSERT_EQ(Count("sync_recovered"), 1u);
  EXPECT_EQ(store_.EventsOf("sync_recovered")[0].Message, "sync resumed");
  // A new stall starts from scratch: restart at once.
  status_.ConnState = "poll";
  ScanAt(131min + 13min);
  EXPECT_EQ(Count("sync_stalled"), 2u);
  EXPECT_EQ(restarts_.size(), 5u);
}

TEST_F(WatchdogTest, ASignInFailureIsReportedOnceAndNeverRestarted) {
  status_.ConnState = "auth_error";
  for (Duration at : {5min, 10min, 30min, 90min}) ScanAt(at);
  ASSERT_EQ(Count("sync_stalled"), 1u);
  EXPECT_EQ(store_.EventsOf("sync_stalled")[0].Severity, "error");
  EXPECT_EQ(store_.EventsOf("sync_stalled")[0].Message, "auth expired — account needs re-authorization");
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(WatchdogTest, AStarvedWriterWithholdsRestartsAndAlertsHourly) {
  int64_t waits = 10;
  engine_->writerHealthFn = [&](const Context&, const std::string&) -> std::optional<writerHealth> {
    writerHealth h;
    h.probeBlocked = true;
    h.stats.in_use = 1;
    h.stats.wait_count = waits;
    waits += 5;
    return h;
  };
  ScanAt(15min);  // the first sample
  for (Duration at : {21min, 26min, 31min, 50min, 80min, 85min}) ScanAt(at);
  EXPECT_TRUE(restarts_.empty());
  ASSERT_EQ(Count("sync_stalled"), 1u);
  EXPECT_EQ(nlohmann::json::parse(store_.EventsOf("sync_stalled")[0].Detail)["cause"], "writer_starved");
  auto starved = store_.EventsOf("sync_writer_starved");
  ASSERT_EQ(starved.size(), 2u) << "at 21 and 85 min";
  auto d = nlohmann::json::parse(starved[0].Detail);
  EXPECT_EQ(d["queuedThisWindow"], 5);
  EXPECT_EQ(d["windowSeconds"], 360);
  EXPECT_EQ(d["probeTimeoutSeconds"], 5);
}

TEST(StallDecisionTest, Thresholds) {
  const TimePoint now = FakeClock().Now();
  struct Case {
    const char* name;
    std::string state;
    std::optional<Duration> since_reconcile;
    Duration cadence, since_start;
    bool stalled;
  };
  const Case cases[] = {
      {"cadence 10 min: 25 min is the limit", "poll", 25min, 10min, 2h, false},
      {"cadence 10 min: past 25 min", "poll", 26min, 10min, 2h, true},
      {"default threshold", "push", 13min, 0min, 2h, true},
      {"never reconciled, pushing", "push", std::nullopt, 0min, 2h, false},
      {"never reconciled, connecting 21 min", "connecting", std::nullopt, 0min, 21min, true},
      {"never reconciled, connecting 19 min", "connecting", std::nullopt, 0min, 19min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services::sync::StatusSnapshot s;
    s.ConnState = c.state;
    s.ReconcileCadence = c.cadence;
    if (c.since_reconcile) s.LastReconciledAt = now - *c.since_reconcile;
    EXPECT_EQ(stallDecision(now - c.since_start, 12min, now, s).stalled, c.stalled);
  }
}

}  // namespace
}  // namespace kestiva::server::cloudsync
