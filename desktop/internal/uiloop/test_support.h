// Helpers for this package's tests: a "main thread" the test controls and a
// capture of the process log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/sync.h"

namespace kestiva::uiloop::testing {

// Generous bound on the wait for something that must happen.
constexpr auto kMust = std::chrono::seconds(20);

// A main loop on a thread of its own that the test can hold still.
class FakeLoop {
 public:
  FakeLoop() : thread_([this] {
    while (auto job = jobs_.Recv()) (*job)();
  }) {}
  ~FakeLoop() {
    Release();
    jobs_.Close();
  }

  // What App::InvokeSync does: run fn on the loop and wait for it.
  void InvokeSync(const std::function<void()>& fn) {
    Signal done;
    jobs_.Send([&] {
      fn();
      done.Notify();
    });
    done.Wait();
  }
  // Holds the loop in a job until Release; returns once it is held.
  void Block() {
    Signal held;
    jobs_.Send([this, &held] {
      held.Notify();
      release_.Wait();
    });
    held.Wait();
  }
  void Release() { release_.Notify(); }

  // Waits (bounded by kMust) for a call that parked on this loop to come
  // back. One still waiting then fails the test, and the loop is let go
  // first, so that the call ends and the wait for its future (its
  // destructor's too) returns instead of hanging the test.
  template <class T>
  ::testing::AssertionResult Returned(std::future<T>& call, const std::string& what) {
    if (call.wait_for(kMust) == std::future_status::ready) return ::testing::AssertionSuccess();
    Release();
    return ::testing::AssertionFailure() << what << " had not come back " << kMust.count() << " s later";
  }

 private:
  Channel<std::function<void()>> jobs_{1024};
  Signal release_;
  std::jthread thread_;
};

// Waits (bounded by kMust) until the clock holds `n` timers: the code under
// test has armed what the test then moves the clock past. A failure says
// how many it armed, and lets `held` go first (a loop the test holds),
// so that what parked on it ends rather than hang the test's way out.
inline ::testing::AssertionResult TimersArmed(const FakeClock& clock, size_t n, FakeLoop* held = nullptr) {
  const auto until = std::chrono::steady_clock::now() + kMust;
  while (clock.PendingTimers() < n) {
    if (std::chrono::steady_clock::now() >= until) {
      if (held) held->Release();
      return ::testing::AssertionFailure() << "waited " << kMust.count() << " s for " << n
                                           << " timer(s) on the clock; it holds " << clock.PendingTimers();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    SetLogWriter([this](std::string_view line) {
      {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    SetLogWriter([](std::string_view line) { (void)!write(2, line.data(), line.size()); });
  }
  // Lines holding `part`.
  std::vector<std::string> Matching(const std::string& part) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits (bounded) for a line holding `part` and answers it ("" on timeout).
  std::string WaitFor(const std::string& part) {
    std::unique_lock lk(mu_);
    std::string found;
    cv_.wait_for(lk, kMust, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kestiva::uiloop::testing
