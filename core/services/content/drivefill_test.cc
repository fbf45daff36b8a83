// The drive-link background fill with scripted passes: window sizes, the
// give-up rule, the drained mark, coalesced kicks and the filled event.
#include "core/services/content/drivefill.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/db/attachments/drive_links.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"

namespace kestiva::services::content {
namespace {

using namespace std::chrono_literals;

// Emit is called from the filler's run, which may be on another thread, so events is written under
// mu and the tests read it through Events().
class FilledEventLog : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(name, payload);
  }
  bool IsAppFocused() const override { return false; }
  std::mutex mu;  // guards events
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// What one scripted pass answers.
struct Step {
  enum { kFill, kDone, kOverBudget, kFail } what = kFill;
  int filled = 0;
};

// Replaces the real pass with a script per account: each pass records its window, takes one step
// off the front and answers it. The waits are cut to 1 ms so that retries and pauses finish
// quickly.
class DriveFillTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    emitter_ = std::make_shared<FilledEventLog>();
    filler_ = std::make_shared<DriveLinkFiller>();
    filler_->DB = db_;
    filler_->Emitter = emitter_;
    filler_->pause = 1ms;
    filler_->RetryWait = 1ms;
    filler_->Pass = [this](const Context&, int64_t account,
                           const db::DriveLinksFillPass& pass) -> Result<db::DriveLinksFillResult> {
      std::lock_guard lk(mu_);
      windows_[account].push_back(pass.Window);
      auto& script = script_[account];
      // An empty script answers kDone with nothing filled, so an account without steps finishes
      // after one pass.
      Step s = script.empty() ? Step{Step::kDone} : script.front();
      if (!script.empty()) script.pop_front();
      // Runs with mu_ held, so a gate must not call Script or Windows, which would lock it a
      // second time.
      if (gate_) gate_();
      switch (s.what) {
        case Step::kOverBudget:
          // The sentinel is wrapped as a cause, so the filler has to recognise it with Is and not
          // by its message.
          return Fail(Error::WithCause("drive links fill: pass out of budget: slow", db::ErrDriveLinksFillOutOfBudget));
        case Step::kFail:
          return Fail(Error::New("disk I/O error"));
        case Step::kFill:
          return db::DriveLinksFillResult{s.filled, pass.Before + 100, false};
        case Step::kDone:
          return db::DriveLinksFillResult{s.filled, 0, true};
      }
      return db::DriveLinksFillResult{};
    };
  }
  void TearDown() override {
    // The pass captures this and the run uses db_, so the run has to be over before the base class
    // tears down.
    filler_->Stop();
    ASSERT_TRUE(filler_->WaitIdle(30s));
    MailStoreTest::TearDown();
  }
  void Script(int64_t account, std::vector<Step> steps) {
    std::lock_guard lk(mu_);
    script_[account] = std::deque<Step>(steps.begin(), steps.end());
  }
  std::vector<int> Windows(int64_t account) {
    std::lock_guard lk(mu_);
    return windows_[account];
  }
  std::vector<std::pair<std::string, nlohmann::json>> Events() {
    std::lock_guard lk(emitter_->mu);
    return emitter_->events;
  }
  void KickAndWait(std::vector<int64_t> ids) {
    filler_->kickDriveLinkFill(ids);
    ASSERT_TRUE(filler_->WaitIdle(30s));
  }

  std::shared_ptr<FilledEventLog> emitter_;
  std::shared_ptr<DriveLinkFiller> filler_;
  std::mutex mu_;  // guards script_, windows_
  std::map<int64_t, std::deque<Step>> script_;
  std::map<int64_t, std::vector<int>> windows_;
  std::function<void()> gate_;
};

TEST_F(DriveFillTest, WindowShrinksOnOverBudgetAndGrowsBack) {
  Step over{Step::kOverBudget};
  // Seven over-budget passes run at 2000, 1000, 500, 250, 125, 100 and 100. The first fill still
  // runs at 100, then the window doubles, so the second fill gets 200 and the last pass 400.
  Script(account_, {over, over, over, over, over, over, over, {Step::kFill, 3}, {Step::kFill}, {Step::kDone}});
  KickAndWait({account_});
  EXPECT_EQ(Windows(account_), (std::vector<int>{2000, 1000, 500, 250, 125, 100, 100, 100, 200, 400}));
  EXPECT_TRUE(db::DriveLinksDrained(db(), account_));
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "drive_links:filled");
  EXPECT_EQ(ev[0].second, (nlohmann::json{{"accountIds", {account_}}}));

  KickAndWait({account_});
  EXPECT_EQ(Windows(account_).size(), 10u) << "a finished account is not walked again";
}

TEST_F(DriveFillTest, DrainedAccountsAndGivingUp) {
  int64_t drained = AddAccount("drained@example.com");
  ASSERT_OK(db::MarkDriveLinksDrained(db(), drained));
  Step fail{Step::kFail};
  // The first run uses up the three failures and gives up; the remaining two steps are left for
  // the second kick, which brings the count of passes to five.
  Script(account_, {fail, fail, fail, {Step::kFill}, {Step::kDone}});
  KickAndWait({drained, account_});
  EXPECT_TRUE(Windows(drained).empty()) << "already drained: no pass";
  EXPECT_EQ(Windows(account_).size(), 3u) << "given up after three failures in a row";
  EXPECT_FALSE(db::DriveLinksDrained(db(), account_));
  EXPECT_TRUE(Events().empty()) << "nothing filled, no event";

  KickAndWait({account_});
  EXPECT_EQ(Windows(account_).size(), 5u) << "the next kick queues a given-up account again";
  EXPECT_TRUE(db::DriveLinksDrained(db(), account_));
}

TEST_F(DriveFillTest, KicksDuringARunJoinItAndOneEventNamesEveryAccount) {
  int64_t second = AddAccount("two@example.com");
  Script(account_, {{Step::kFill, 1}, {Step::kDone}});
  Script(second, {{Step::kDone, 2}});
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false, open = false;
  // Holds the first pass inside the run until the second kick is queued; later passes find open
  // already true and go straight through.
  gate_ = [&] {
    std::unique_lock lk(gate_mu);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait_for(lk, 30s, [&] { return open; });
  };
  filler_->kickDriveLinkFill({account_});
  {
    std::unique_lock lk(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lk, 30s, [&] { return entered; }));
  }
  filler_->kickDriveLinkFill({second});
  {
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(filler_->WaitIdle(30s));
  // The gate refers to locals of this test, so it is cleared once no run can call it.
  gate_ = nullptr;
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  auto ids = ev[0].second["accountIds"].get<std::vector<int64_t>>();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{account_, second}));
}

TEST_F(DriveFillTest, StoppedRunEmitsNothing) {
  Script(account_, {{Step::kFill, 4}, {Step::kFill, 4}, {Step::kDone}});
  std::atomic<int> passes{0};
  gate_ = [&] {
    // Stops from within the first pass, which still returns its 4 filled rows. The account
    // therefore counts as filled, and only the cancelled context holds back the event.
    if (++passes == 1) filler_->Stop();
  };
  KickAndWait({account_});
  EXPECT_TRUE(Events().empty()) << "a run ended from outside announces nothing";
  EXPECT_FALSE(db::DriveLinksDrained(db(), account_));
}

TEST(SleepCtx, EndsEarlyOnCancel) {
  EXPECT_TRUE(sleepCtx(Context(), 1ms));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // A cancelled context must return at once; otherwise this line would take an hour.
  EXPECT_FALSE(sleepCtx(ctx, 1h));
}

}  // namespace
}  // namespace kestiva::services::content
