// A one-shot "done" signal that several tasks can wait on with a bound on a
// Clock, so that tests move the bound with FakeClock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/base/clock.h"
#include "core/base/context.h"

namespace kestiva::uiloop {

class Latch {
 public:
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Waits until the latch closes, `stop` ends, or `bound` passes on `clock`
  // (a bound of 0 or less: no bound). True when the latch closed.
  static bool Wait(const std::shared_ptr<Latch>& l, Clock& clock, Duration bound, const Context& stop) {
    auto fired = std::make_shared<bool>(false);  // guarded by l->mu_
    std::shared_ptr<Timer> timer;
    if (bound > Duration::zero()) {
      timer = clock.AfterFunc(bound, [l, fired] {
        {
          std::lock_guard lk(l->mu_);
          *fired = true;
        }
        l->cv_.notify_all();
      });
    }
    auto reg = stop.OnCancel([l] {
      { std::lock_guard lk(l->mu_); }
      l->cv_.notify_all();
    });
    bool closed;
    {
      std::unique_lock lk(l->mu_);
      l->cv_.wait(lk, [&] { return l->closed_ || *fired || stop.Done(); });
      closed = l->closed_;
    }
    if (timer) timer->Stop();
    return closed;
  }

 private:
  mutable std::mutex mu_;  // guards closed_ and the waiters' fired flags
  std::condition_variable cv_;
  bool closed_ = false;
};

// Go-style rounding of a duration to whole milliseconds (half away from 0).
inline Duration RoundToMillis(Duration d) {
  using std::chrono::milliseconds;
  const auto half = std::chrono::microseconds(500);
  auto ms = d >= Duration::zero() ? std::chrono::duration_cast<milliseconds>(d + half)
                                  : -std::chrono::duration_cast<milliseconds>(-d + half);
  return ms;
}

}  // namespace kestiva::uiloop
