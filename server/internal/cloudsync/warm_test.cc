// The body warmer's passes over scripted candidates and fetches: failure
// streaks and stalls, slow fetches and pressure, and arrival batches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/base/clock.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;

// Drives a bodyWarmer with scripted callbacks and a fake clock, so that fetch times and pauses
// cost no real time.
class WarmerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = WithClock(Context::Background(), clock_);
    w_.accountID = 1;
    w_.email = "a@example.com";
    w_.ctx = ctx_;
    // Notes the limits it was asked for and returns the first `limit` candidates, ignoring the day
    // window and the folder share.
    w_.list = [this](int, int per_folder, int limit) -> Result<std::vector<std::string>> {
      std::lock_guard lk(mu_);
      lists_.push_back({per_folder, limit});
      std::vector<std::string> out;
      for (size_t i = 0; i < candidates_.size() && static_cast<int>(i) < limit; ++i) out.push_back(candidates_[i]);
      return out;
    };
    w_.warm = [this](const std::string& id) -> Error {
      // Called before mu_ is taken, so a fetch held here does not block the helpers that read the
      // vectors.
      if (fetch_hold_) fetch_hold_(id);
      // Moves the clock runPass reads before and after the fetch; this is how a test makes a fetch
      // slow.
      clock_.Advance(fetch_takes_);
      std::lock_guard lk(mu_);
      fetched_.push_back(id);
      if (fail_) return Error::New("fetch failed");
      // A warmed body leaves the candidates, so later passes shrink towards an empty list; a
      // failed one stays and is listed again.
      candidates_.erase(std::remove(candidates_.begin(), candidates_.end(), id), candidates_.end());
      return {};
    };
    w_.underPressure = [this] { return pressure_.load(); };
    w_.markPressure = [this](Duration d) {
      // Stays on for the rest of the test, as nothing here lets the mark run out.
      pressure_ = true;
      marked_ = d;
    };
    w_.emit = [this](const std::string& kind, const std::string&, const std::string&, const nlohmann::json*) {
      std::lock_guard lk(mu_);
      events_.push_back(kind);
    };
    w_.spawn = [this](std::function<void()> fn) { threads_.emplace_back(std::move(fn)); };
  }
  void TearDown() override {
    // The batches use w_ and the vectors, so they have to end before the fixture's members are
    // destroyed.
    for (auto& t : threads_) t.join();
  }
  void Candidates(int n) {
    std::lock_guard lk(mu_);
    candidates_.clear();
    for (int i = 0; i < n; ++i) candidates_.push_back("m" + std::to_string(i));
  }
  size_t ListCalls() {
    std::lock_guard lk(mu_);
    return lists_.size();
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  FakeClock clock_;
  Context ctx_;
  bodyWarmer w_;
  std::mutex mu_;  // guards the vectors below
  std::vector<std::string> candidates_, fetched_, events_;
  std::vector<std::pair<int, int>> lists_;
  std::atomic<bool> fail_{false}, pressure_{false};
  Duration fetch_takes_ = 100ms;
  Duration marked_{0};
  std::function<void(const std::string&)> fetch_hold_;
  std::vector<std::thread> threads_;
};

TEST_F(WarmerTest, FailureStreaksStallsAndRecovery) {
  Candidates(5);
  fail_ = true;
  // The third failure of pass 1 emits provider_error, and passes 2 and 3 stay quiet about the same
  // streak. Pass 3 is the third without progress and emits the stall; pass 4 adds nothing.
  for (int pass = 1; pass <= 4; ++pass) {
    auto [warmed, seen] = w_.runPass(ctx_);
    EXPECT_EQ(warmed, 0);
    EXPECT_EQ(seen, 5);
  }
  EXPECT_EQ(Events(), (std::vector<std::string>{"provider_error", "body_warm_stalled"}))
      << "one report per streak, one stall after three passes";
  EXPECT_EQ(w_.lastErr(), "fetch failed");
  fail_ = false;
  auto [warmed, seen] = w_.runPass(ctx_);
  EXPECT_EQ(warmed, 5);
  EXPECT_EQ(w_.warmed.load(), 5);
  EXPECT_EQ(w_.lastErr(), "");
  EXPECT_EQ(Events().back(), "body_warm_recovered");
  EXPECT_EQ(w_.runPass(ctx_), std::make_pair(0, 0)) << "drained";
  // The stall was already closed by the pass that warmed five, so the drained pass has no second
  // recovery to report.
  EXPECT_EQ(Events().size(), 3u);
  std::lock_guard lk(mu_);
  EXPECT_EQ(lists_.back(), std::make_pair(20, 100));
}

TEST_F(WarmerTest, ThreeSlowFetchesPutTheAccountUnderPressure) {
  Candidates(10);
  // Exactly the threshold, which counts as slow: the pass stops after the third of ten bodies, and
  // those three still count as warmed.
  fetch_takes_ = 3s;
  auto [warmed, seen] = w_.runPass(ctx_);
  EXPECT_EQ(warmed, 3);
  EXPECT_EQ(seen, 10);
  EXPECT_TRUE(pressure_.load());
  EXPECT_EQ(marked_, Duration(60s));
  EXPECT_EQ(w_.runPass(ctx_), std::make_pair(0, 0)) << "under pressure a pass does nothing";
}

TEST_F(WarmerTest, ArrivalBatchesAreCappedAndOneRunsAtATime) {
  Candidates(50);
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool released = false, inside = false;
  // Holds the batch inside its first fetch, so arrivalBusy is still set when the next five kicks
  // come.
  fetch_hold_ = [&](const std::string&) {
    std::unique_lock lk(hold_mu);
    inside = true;
    hold_cv.notify_all();
    hold_cv.wait(lk, [&] { return released; });
  };
  w_.kickArrival(50);
  {
    std::unique_lock lk(hold_mu);
    hold_cv.wait(lk, [&] { return inside; });
  }
  for (int i = 0; i < 5; ++i) w_.kickArrival(3);
  EXPECT_EQ(threads_.size(), 1u) << "kicks while a batch runs are dropped";
  {
    std::lock_guard lk(hold_mu);
    released = true;
  }
  hold_cv.notify_all();
  threads_[0].join();
  // Cleared after the join, since TearDown would otherwise join the same thread a second time, and
  // so that the checks below can tell whether a new one was started.
  threads_.clear();
  // The kick asked for 50 and was cut to 20, although 50 candidates were there.
  EXPECT_EQ(w_.warmed.load(), 20);
  EXPECT_FALSE(w_.arrivalBusy.load());
  w_.kickArrival(0);
  EXPECT_TRUE(threads_.empty());
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  w_.ctx = ended;
  w_.kickArrival(5);
  EXPECT_TRUE(threads_.empty()) << "nothing after the session ended";
}

TEST_F(WarmerTest, ThePacedLoopBacksOffWhenDrained) {
  Candidates(2);
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread loop([&, ctx = ctx] { w_.run(ctx); });
  // start (60 s), a pass that warms both, batch (10 s), a drained pass.
  clock_.BlockUntilPending(1);
  clock_.Advance(60s);
  clock_.BlockUntilPending(1);
  EXPECT_EQ(w_.warmed.load(), 2);
  clock_.Advance(10s);
  clock_.BlockUntilPending(1);
  EXPECT_EQ(w_.state(), "drained");
  const size_t lists = ListCalls();
  // Nine of the ten idle minutes pass without a new listing; the tenth, below, brings exactly one.
  clock_.Advance(9min);
  EXPECT_EQ(ListCalls(), lists) << "the idle pause is 10 min";
  clock_.Advance(1min);
  clock_.BlockUntilPending(1);
  EXPECT_EQ(ListCalls(), lists + 1);
  // Ends the sleep the loop is in, which is its only way out, so the join can return.
  cancel();
  loop.join();
}

}  // namespace
}  // namespace kestiva::server::cloudsync
