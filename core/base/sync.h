// Small concurrency building blocks: bounded channels with close, wait
// groups, a one-slot wake-up signal and single-flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/context.h"

namespace kestiva {

// A bounded FIFO queue that can be closed. After Close, sends fail and
// receives drain what is left, then report the end.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False when the channel is closed or ctx ended.
  bool Send(T v, const Context& ctx = Context()) {
    auto reg = ctx.OnCancel([this] { Poke(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < capacity_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Never blocks: false when full or closed (the value is dropped).
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Blocks until a value, the end of a closed channel (nullopt) or the end of
  // ctx (nullopt).
  std::optional<T> Recv(const Context& ctx = Context()) {
    auto reg = ctx.OnCancel([this] { Poke(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    return PopLocked(lk);
  }
  // Waits at most d of real time.
  std::optional<T> RecvFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
    return PopLocked(lk);
  }
  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    return PopLocked(lk);
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // Every notification is made under the lock: the thread it wakes (a
  // receiver that took the last value, a sender let in, a wait ended by
  // its context) may destroy the channel as soon as it has the lock.
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    lk.unlock();
    return v;
  }
  void Poke() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards q_, closed_
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Counts outstanding work; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // Real time; true when the count reached zero.
  bool WaitFor(std::chrono::steady_clock::duration d);

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  long count_ = 0;
};

// A one-slot wake-up: any number of Notify calls before a Wait collapse into
// one wake-up.
class Signal {
 public:
  void Notify();
  // Consumes a pending notification; false when ctx ended first.
  bool Wait(const Context& ctx = Context());
  // Real time; true when a notification was consumed.
  bool WaitFor(std::chrono::steady_clock::duration d);
  // Consumes a pending notification without blocking.
  bool TryConsume();

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  bool pending_ = false;
};

// One mutex per key, made on first use and dropped once nobody holds it:
// work on one thing runs one at a time while work on others goes on.
class KeyedMutex {
 public:
  class Held {
   public:
    explicit Held(std::shared_ptr<std::mutex> mu) : mu_(std::move(mu)), lock_(*mu_) {}

   private:
    std::shared_ptr<std::mutex> mu_;  // outlives lock_
    std::unique_lock<std::mutex> lock_;
  };
  // Blocks until the key's mutex is free; it stays held for the life of the
  // result.
  Held Lock(const std::string& key);

 private:
  std::mutex mu_;  // guards locks_
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// Collapses concurrent calls with the same key into one: the first caller
// runs fn, the others wait for and share its result.
template <class T>
class SingleFlight {
 public:
  struct Outcome {
    T value;
    bool shared;  // true for callers that did not run fn themselves
  };

  Outcome Do(const std::string& key, const std::function<T()>& fn) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lk(mu_);
      if (auto it = calls_.find(key); it != calls_.end()) {
        call = it->second;
        ++call->waiters;
        changed_.notify_all();
        call->cv.wait(lk, [&] { return call->done; });
        return Outcome{call->value, true};
      }
      call = std::make_shared<Call>();
      calls_[key] = call;
    }
    T v = fn();
    {
      std::lock_guard lk(mu_);
      call->value = v;
      call->done = true;
      calls_.erase(key);
    }
    call->cv.notify_all();
    return Outcome{std::move(v), false};
  }

  // Blocks until at least n callers wait on the call in flight for key.
  void BlockUntilWaiting(const std::string& key, int n) {
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] {
      auto it = calls_.find(key);
      return it != calls_.end() && it->second->waiters >= n;
    });
  }

 private:
  struct Call {
    std::condition_variable cv;
    bool done = false;
    int waiters = 0;
    T value{};
  };
  std::mutex mu_;  // guards calls_ and every Call's fields
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace kestiva
