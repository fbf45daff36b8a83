// The Gmail quota limiter and its process-wide registry.
#include "core/mailprovider/gmailapi/limiter.h"

#include <algorithm>
#include <map>

#include "core/base/text.h"

namespace kestiva::mailprovider::gmailapi {

limiter::limiter(Clock& clock) : clock_(clock), tokens_(kBucketUnits), last_(clock.Now()) {}

void limiter::RefillLocked(TimePoint now) const {
  double elapsed = std::chrono::duration<double>(now - last_).count();
  // A clock that steps back must not drain the bucket.
  if (elapsed > 0) tokens_ = std::min(max_, tokens_ + elapsed * rate_);
  last_ = now;
}

Error limiter::wait(const Context& ctx, double cost, double reserve) {
  cost = std::min(cost, max_);
  reserve = std::max(0.0, std::min(reserve, max_ - cost));
  for (;;) {
    Duration sleep;
    {
      std::lock_guard lock(mu_);
      RefillLocked(clock_.Now());
      if (tokens_ - reserve >= cost) {
        tokens_ -= cost;
        return {};
      }
      double seconds = (reserve + cost - tokens_) / rate_;
      // Rounded up: a sleep cut short by the truncation wakes a hair before
      // the units are there and then sleeps the 1 ms floor once more.
      sleep = std::chrono::ceil<Duration>(std::chrono::duration<double>(seconds));
    }
    sleep = std::max<Duration>(sleep, std::chrono::milliseconds(1));
    if (!SleepFor(ctx, sleep)) return ctx.Err();
  }
}

void limiter::noteThrottle(Duration delay) {
  delay = std::clamp<Duration>(delay, std::chrono::seconds(2), std::chrono::seconds(120));
  std::lock_guard lock(mu_);
  TimePoint until = clock_.Now() + delay;
  if (until > throttledUntil_) throttledUntil_ = until;
}

bool limiter::throttled() const {
  std::lock_guard lock(mu_);
  return clock_.Now() < throttledUntil_;
}

double limiter::Available() const {
  std::lock_guard lock(mu_);
  RefillLocked(clock_.Now());
  return tokens_;
}

namespace {

struct Registry {
  std::mutex mu;  // guards limiters
  std::map<std::string, std::shared_ptr<limiter>> limiters;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

}  // namespace

std::shared_ptr<limiter> limiterFor(const std::string& address) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto& slot = r.limiters[address];
  if (!slot) slot = std::make_shared<limiter>();
  return slot;
}

bool Throttled(const std::string& address) {
  std::shared_ptr<limiter> found;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.limiters.find(address);
    if (it == r.limiters.end()) it = r.limiters.find(ToLowerASCII(TrimSpace(address)));
    if (it == r.limiters.end()) return false;
    found = it->second;
  }
  return found->throttled();
}

}  // namespace kestiva::mailprovider::gmailapi
