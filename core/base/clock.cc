/*
 * Provides a real clock, a manually driven clock and a sleep that a context can cut short. Both
 * clocks keep pending callbacks ordered by due time, with a sequence number to break ties, and run
 * them without holding the clock's mutex. The real one fires them from a worker thread, the manual
 * one from whichever thread calls Advance. SleepFor works on either, since it only arms a timer
 * and a cancel callback and waits for the first of them.
 */
#include "core/base/clock.h"

#include <algorithm>
#include <queue>
#include <thread>
#include <vector>

#include "core/base/context.h"

namespace kestiva {

namespace {

// The real clock keeps every timer in one heap served by one thread; the
// heap is ordered on the monotonic clock so that a wall-clock jump does not
// fire or delay timers.
class RealClockImpl : public Clock {
 public:
  RealClockImpl() : thread_([this](std::stop_token st) { Run(st); }) {}
  ~RealClockImpl() override {
    thread_.request_stop();
    {
      std::lock_guard lk(mu_);
    }
    cv_.notify_all();
  }

  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<RealTimer>();
    t->fn = std::move(fn);
    {
      std::lock_guard lk(mu_);
      heap_.push(Item{std::chrono::steady_clock::now() + d, seq_++, t});
    }
    cv_.notify_all();
    return t;
  }

 private:
  struct RealTimer : Timer {
    std::mutex mu;  // guards fn
    std::function<void()> fn;
    // Stop and Take compete for fn under mu, so only one of them gets it. A stopped timer stays in
    // the heap until due, when Take returns an empty function and Run skips it. Stop does not wait
    // for a callback already taken.
    bool Stop() override {
      std::lock_guard lk(mu);
      bool had = static_cast<bool>(fn);
      fn = nullptr;
      return had;
    }
    std::function<void()> Take() {
      std::lock_guard lk(mu);
      auto f = std::move(fn);
      fn = nullptr;
      return f;
    }
  };
  struct Item {
    std::chrono::steady_clock::time_point when;
    uint64_t seq;
    std::shared_ptr<RealTimer> timer;
    bool operator>(const Item& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void Run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (heap_.empty()) {
        cv_.wait(lk, st, [&] { return !heap_.empty(); });
        continue;
      }
      auto when = heap_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        // Wakes early only for a new earliest timer: while waiting for 10 s, one due at 3 s ends
        // the wait, one due at 12 s does not.
        cv_.wait_until(lk, st, when, [&] { return !heap_.empty() && heap_.top().when < when; });
        continue;
      }
      auto item = heap_.top();
      heap_.pop();
      // The callback may call AfterFunc, which locks mu_.
      lk.unlock();
      if (auto fn = item.timer->Take()) fn();
      lk.lock();
    }
  }

  std::mutex mu_;  // guards heap_, seq_
  std::condition_variable_any cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;
  uint64_t seq_ = 0;
  // Declared last so that Run starts after the members it uses exist, and is joined before they
  // are destroyed.
  std::jthread thread_;
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl* clock = new RealClockImpl();  // lives for the process
  return *clock;
}

struct FakeClock::Entry {
  std::function<void()> fn;
};

class FakeClock::FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* c, std::weak_ptr<Entry> e) : clock_(c), entry_(std::move(e)) {}
  bool Stop() override {
    auto e = entry_.lock();
    if (!e) return false;
    std::lock_guard lk(clock_->mu_);
    for (auto it = clock_->timers_.begin(); it != clock_->timers_.end(); ++it) {
      if (it->second == e) {
        clock_->timers_.erase(it);
        clock_->changed_.notify_all();
        return true;
      }
    }
    return false;
  }

 private:
  FakeClock* clock_;
  std::weak_ptr<Entry> entry_;
};

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>(Entry{std::move(fn)});
  {
    std::lock_guard lk(mu_);
    timers_.emplace(std::make_pair(now_ + d, next_seq_++), e);
  }
  changed_.notify_all();
  return std::make_shared<FakeTimer>(this, e);
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lk(mu_);
    target = now_ + d;
  }
  // The earliest entry is looked up afresh each round, so timers added by callbacks count too: in
  // a 5 s advance, a callback at 2 s that arms another for 3 s later sees it fire in this same
  // call.
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lk(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) {
        // A timer's callback may have moved the clock on from another
        // thread meanwhile: that time is kept. Only a test's own negative
        // step sets it back.
        now_ = d < Duration::zero() ? target : std::max(now_, target);
        break;
      }
      // A callback sees its own due time as Now(), unless the clock is already past it.
      now_ = std::max(now_, it->first.first);
      e = it->second;
      timers_.erase(it);
    }
    changed_.notify_all();
    if (e->fn) e->fn();
  }
  changed_.notify_all();
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

void FakeClock::BlockUntilPending(size_t n) const {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return timers_.size() >= n; });
}

bool SleepFor(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  if (d <= Duration::zero()) return true;
  // Shared with both callbacks because a real timer's callback may still be running after Stop,
  // when this frame is gone.
  auto fired = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  auto wake = [fired, done] {
    {
      std::lock_guard lk(fired->first);
      *done = true;
    }
    fired->second.notify_all();
  };
  auto timer = ctx.clock().AfterFunc(d, wake);
  // If ctx ended after the first check, this runs wake at once and the wait below returns
  // immediately.
  auto reg = ctx.OnCancel(wake);
  {
    std::unique_lock lk(fired->first);
    fired->second.wait(lk, [&] { return *done; });
  }
  timer->Stop();
  reg.Stop();
  // Cancellation wins a tie: false even if the timer fired too.
  return !ctx.Done();
}

}  // namespace kestiva
