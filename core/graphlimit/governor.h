// The request governor of one Microsoft mailbox: every Graph request of the
// process to that mailbox asks it for permission first, so that the mail
// provider's instances (and on the hub the calendar client) share one
// budget and the service sees one well-behaved client instead of several.
//
// Four rules hold at once:
//   - at most Concurrency requests in flight (slots), of which
//     ForegroundSlots are kept for foreground work;
//   - a token bucket limits the start rate, and background work always
//     leaves BackgroundFloor tokens for foreground work;
//   - background requests wait while any foreground request waits;
//   - after a throttling answer every request waits out the service's
//     delay, background requests half as long again.
//
// Waiting costs no polling: a waiter sleeps until a release, a throttle or
// a foreground give-up wakes every waiter, or until a timer computed from
// its token shortfall or the pause end fires. Time comes from the Clock
// given at construction, so tests drive it with FakeClock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::graphlimit {

struct GovernorConfig {
  int Concurrency = 4;
  int ForegroundSlots = 1;
  double RatePerSec = 12;
  double Burst = 20;
  double BackgroundFloor = 8;
  double BackgroundExtraPause = 0.5;
};

struct GovernorRequest {
  int Slots = 0;    // below 1 counts as 1; above the caller's cap as the cap
  double Cost = 0;  // below 1 counts as 1; above Burst as Burst
  bool Background = false;
};

// Frees the slots of one admitted request; later calls do nothing. Safe from
// any thread.
class GovernorRelease {
 public:
  GovernorRelease() = default;
  explicit GovernorRelease(std::function<void()> fn);
  void operator()() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Governor : public std::enable_shared_from_this<Governor> {
 public:
  // A governor with the configuration clamped so that background work always
  // keeps a slot and the bucket can hold at least one request.
  static std::shared_ptr<Governor> New(std::string name, GovernorConfig cfg, Clock& clock = RealClock());

  // Slots a caller may hold at once: Concurrency for foreground work, the
  // non-reserved slots (at least 1) for background work.
  int MaxSlots(bool background) const;
  // Waits until the request may start. The only error is ctx's, and then
  // nothing is held.
  Result<GovernorRelease> Acquire(const Context& ctx, GovernorRequest req);
  // Records a throttling answer and pauses the mailbox for retry_after
  // (0 or less: 2 s; capped at 300 s); returns the pause applied. A pause is
  // never shortened by a later, shorter one.
  Duration Throttled(Duration retry_after, const std::string& reason);
  // Foreground pause left; 0 when none.
  Duration PausedFor() const;
  int MaxInFlight() const;

  // For tests: tokens in the bucket now, and slots held.
  double TokensForTest() const;
  int InUseForTest() const;
  int ForegroundWaitingForTest() const;

  const std::string& name() const { return name_; }
  const GovernorConfig& config() const { return cfg_; }

 private:
  Governor(std::string name, GovernorConfig cfg, Clock& clock);
  void RefillLocked(TimePoint now);
  void BroadcastLocked();
  void ReleaseSlots(int slots);

  const GovernorConfig cfg_;
  const std::string name_;
  Clock& clock_;

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable changed_;
  uint64_t generation_ = 0;  // bumped by every broadcast
  int in_use_ = 0;
  int fg_wait_ = 0;
  double tokens_ = 0;
  TimePoint last_;
  TimePoint paused_{};
  TimePoint bg_paused_{};
  int window_hits_ = 0;
  int max_in_use_ = 0;
};

// The process-wide governor of a mailbox (address trimmed and lower-cased),
// made on first use with the default configuration and never dropped.
std::shared_ptr<Governor> For(const std::string& address);
// The registered governor of the address, or null; never creates one.
std::shared_ptr<Governor> ExistingGovernor(const std::string& address);

}  // namespace kestiva::graphlimit
