#include "core/base/sync.h"

#include <cassert>

namespace kestiva {

void WaitGroup::Add(int n) {
  // Notified under the lock: a waiter that sees zero may destroy the group
  // at once, so the last Done must not touch it after unlocking.
  std::lock_guard lk(mu_);
  count_ += n;
  assert(count_ >= 0 && "WaitGroup count went negative");
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
}

KeyedMutex::Held KeyedMutex::Lock(const std::string& key) {
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard lk(mu_);
    // Keys nobody holds any more go before the map grows past a handful.
    if (locks_.size() >= 64) std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
    auto& slot = locks_[key];
    mu = slot.lock();
    if (!mu) {
      mu = std::make_shared<std::mutex>();
      slot = mu;
    }
  }
  return Held(std::move(mu));
}

void Signal::Notify() {
  // Notified under the lock: a waiter that takes the notification may
  // destroy the signal at once.
  std::lock_guard lk(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool Signal::Wait(const Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending_ || ctx.Done(); });
  if (!pending_) return false;
  pending_ = false;
  return true;
}

bool Signal::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Signal::TryConsume() {
  std::lock_guard lk(mu_);
  bool p = pending_;
  pending_ = false;
  return p;
}

}  // namespace kestiva
