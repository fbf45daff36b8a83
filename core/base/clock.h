// Time sources. Code that waits or schedules takes a Clock (usually through
// its Context) so that tests can drive time with FakeClock instead of
// sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kestiva {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Context;

// A scheduled callback. Stop() returns true when it prevented the call.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Calls fn once, d from now. On the real clock fn runs on the shared timer
  // thread, so it must be short (signal, cancel, hand off); on FakeClock it
  // runs inside Advance().
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(TimePoint t) const { return Now() - t; }
};

// The process's wall clock, with one shared timer thread.
Clock& RealClock();

// A clock that moves only when told. Advance fires every timer that falls due,
// in due order, before it returns, so a sleeper woken by it has been released
// by then.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  // Number of timers waiting to fire.
  size_t PendingTimers() const;
  // Blocks (in real time) until at least n timers are pending: lets a test
  // wait for a worker to reach its sleep before advancing.
  void BlockUntilPending(size_t n) const;

 private:
  struct Entry;
  class FakeTimer;
  mutable std::mutex mu_;  // guards now_, timers_, next_seq_
  mutable std::condition_variable changed_;
  TimePoint now_;
  std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> timers_;
  uint64_t next_seq_ = 0;
};

// Sleeps for d on ctx's clock. Returns true when the whole duration passed,
// false when ctx ended first.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace kestiva
