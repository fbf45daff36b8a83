// Cancellable contexts with deadlines, values and a parent chain.
//
// A Context ends when it is cancelled, when its deadline passes or when its
// parent ends; the end propagates to every child. Callbacks registered with
// OnCancel run exactly once when the context ends (or at once if it already
// has): that is how a blocking socket read is cut short from outside.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva {

// Handle of a callback registered with Context::OnCancel. Dropping the
// handle unregisters the callback, so a callback that points at a local
// object cannot outlive it: when the context is ending on another thread at
// that moment, the callback either never runs or has returned by the time
// Stop does. Stop therefore must not be called holding a lock the callback
// takes. Release() keeps it registered for good.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept : stop_(std::move(o.stop_)) { o.stop_ = nullptr; }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
      Stop();
      stop_ = std::move(o.stop_);
      o.stop_ = nullptr;
    }
    return *this;
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Stop(); }

  // Unregisters. True when the callback had not run and now never will.
  bool Stop();
  // Keeps the callback registered until the context ends.
  void Release() { stop_ = nullptr; }

 private:
  friend class Context;
  explicit CancelRegistration(std::function<bool()> stop) : stop_(std::move(stop)) {}
  std::function<bool()> stop_;
};

class Context {
 public:
  // The background context: never ends, real clock.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Empty while live; kErrCanceled or kErrDeadlineExceeded once ended.
  Error Err() const;
  // The cause given to the cancel function (or Err() when none was given).
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;
  Clock& clock() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks at most `d` of real time; true when the context has ended.
  bool WaitFor(std::chrono::steady_clock::duration d) const;

  // Runs fn once when the context ends; at once, on this thread, when it
  // already has. fn must not block for long.
  CancelRegistration OnCancel(std::function<void()> fn) const;

  // The nearest value stored under key along the parent chain, or nullptr.
  const std::any* Value(const void* key) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
  friend Context WithValue(const Context&, const void*, std::any);
  friend Context WithClock(const Context&, Clock&);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel() is called or the parent ends. cancel is
// idempotent and safe from any thread.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; the error passed to cancel becomes the context's Cause().
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
// A child that also ends at `deadline` (on the parent's clock) with
// kErrDeadlineExceeded. A parent deadline that is earlier stays in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// A child that carries one value; lookups walk up the chain.
Context WithValue(const Context& parent, const void* key, std::any value);
// A child whose clock (for deadlines and sleeps) is `clock`, inherited by its
// descendants. Used by tests to drive time with FakeClock.
Context WithClock(const Context& parent, Clock& clock);
// A child that keeps the parent's values and clock but never ends with it
// (and has no deadline): for work that must run to its own end once begun.
Context WithoutCancel(const Context& parent);

}  // namespace kestiva
