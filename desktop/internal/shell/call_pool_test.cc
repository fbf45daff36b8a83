#include "desktop/internal/shell/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace kestiva::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What was queued before the stop still runs, and the stop then joins
// every worker; nothing is taken after it.
TEST(CallPoolTest, AStopRunsWhatWasQueuedAndRefusesMore) {
  std::mutex mu;
  std::vector<int> ran;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  {
    CallPool pool(1);
    // The one worker waits in the first call while the others queue.
    ASSERT_TRUE(pool.Submit([open] { open.wait(); }));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.Submit([&, i] {
        std::lock_guard lk(mu);
        ran.push_back(i);
      }));
    }
    gate.set_value();
    EXPECT_TRUE(pool.StopWithin(std::nullopt));
    EXPECT_FALSE(pool.Submit([] {}));
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A call that does not end holds the stop no longer than its wait: the
// stop says so, and the call, let go with the pool gone, still finishes.
TEST(CallPoolTest, AStopWaitsForACallThatDoesNotEndNoLongerThanItsWait) {
  std::promise<void> entered, gate;
  std::shared_future<void> open = gate.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto pool = std::make_unique<CallPool>(2);
  ASSERT_TRUE(pool->Submit([&entered, open, finished] {
    entered.set_value();
    open.wait();
    finished->set_value();
  }));
  entered.get_future().wait();
  EXPECT_FALSE(pool->StopWithin(milliseconds(100)));
  EXPECT_FALSE(pool->StopWithin(std::nullopt)) << "a second stop answers as the first did";
  pool.reset();

  gate.set_value();
  EXPECT_EQ(finished->get_future().wait_for(seconds(30)), std::future_status::ready)
      << "the call let go by the stop never finished";
}

}  // namespace
}  // namespace kestiva::shell
