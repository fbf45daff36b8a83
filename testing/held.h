// Requests a test holds inside a handler until it lets them go: how a test
// fills a server's slots or workers to see what the next request meets.
// Header-only; for test binaries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "testing/wait.h"

namespace kestiva::testing {

class HeldRequests {
 public:
  // Lets the held go when it goes out of scope. Made after the threads that
  // wait on the held requests, it goes before they are joined, so a test
  // that ends early (a failed ASSERT) ends instead of waiting for ever.
  class LetGoOnExit {
   public:
    explicit LetGoOnExit(HeldRequests& held) : held_(held) {}
    LetGoOnExit(const LetGoOnExit&) = delete;
    LetGoOnExit& operator=(const LetGoOnExit&) = delete;
    ~LetGoOnExit() { held_.LetGo(); }

   private:
    HeldRequests& held_;
  };

  ~HeldRequests() { LetGo(); }

  // In a handler: holds its request until LetGo.
  void Hold() {
    std::unique_lock lock(mu_);
    ++entered_;
    most_ = std::max(most_, ++held_now_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --held_now_;
  }

  // Lets every held request go, and every later one through.
  void LetGo() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  // Until `n` requests have come in all, at most `limit`.
  ::testing::AssertionResult WaitEntered(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return entered_ >= n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << DescribeLimit(limit) << " for " << n
                                         << " held requests; " << entered_ << " came";
  }

  // The most requests held at one time.
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int held_now_ = 0;
  int most_ = 0;
};

}  // namespace kestiva::testing
