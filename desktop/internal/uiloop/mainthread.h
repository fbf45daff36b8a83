// Bounded waiting on the window's main thread.
//
// Every GTK and WebKit call belongs to the main loop; back-end tasks reach it
// through a synchronous main-thread call that parks them until the loop has
// run their job. When the loop stalls, those parked tasks pile up. This guard
// bounds the waits and makes a stall visible:
//
//  - AwaitMainThread queues an empty job (a barrier) behind each event the
//    emitter delivered and waits for it at most the main-thread timeout.
//    A barrier that times out is abandoned, and until it drains the main
//    thread counts as wedged: the emitter drops deliveries and
//    InvokeBounded refuses at once, instead of parking more tasks.
//  - InvokeBounded runs one function that makes its own main-thread calls on
//    a task of its own and releases the caller after the timeout. The task
//    finishes by itself if the loop comes back.
//
// The shell's synchronous call is passed in as a plain function so that the
// start-up wires it to the App and tests drive a "main thread" they control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "desktop/internal/uiloop/settings.h"

namespace kestiva::uiloop {

// What the stall and recovery lines report of the emitter.
struct EmitStats {
  size_t queue_length = 0;
  size_t queue_capacity = 0;
  uint64_t drops = 0;
};

struct MainThreadOptions {
  // Runs fn on the main loop and returns once it has run (App::InvokeSync).
  std::function<void(const std::function<void()>& fn)> invoke_sync;
  // 0 or less: every wait is unbounded and no stall is ever reported.
  Duration timeout = std::chrono::seconds(20);
  Clock* clock = nullptr;          // RealClock() when null
  LiveTaskCounter live_tasks;      // LiveTaskCount when empty
  // Logs the stacks of all tasks (n live tasks, reason); LogStackProfile
  // when empty.
  std::function<void(int n, const std::string& reason)> stack_profile;
};

class MainThreadGuard {
 public:
  explicit MainThreadGuard(MainThreadOptions options);
  // Stops the barrier worker; waits up to 3 s for bounded calls still parked.
  ~MainThreadGuard();
  MainThreadGuard(const MainThreadGuard&) = delete;
  MainThreadGuard& operator=(const MainThreadGuard&) = delete;

  // True when the main loop drained a barrier queued now within the timeout
  // (or the wait is unbounded). False at once while wedged, and false when
  // the barrier timed out: then the stall is logged with a stack profile, the
  // main thread counts as wedged until the barrier drains, and the recovery
  // is logged when it does. Meant for one caller at a time (the emitter's
  // dispatch worker), so at most one barrier is outstanding.
  bool AwaitMainThread(const std::string& name);

  // An abandoned barrier exists and has not drained yet.
  bool MainThreadWedged() const;

  // Runs fn on a task of its own and waits for it at most the timeout.
  // True when fn completed in time or there is no fn; false when refused
  // because the main thread is wedged (fn is not run) or when the caller was
  // released by the timeout (fn goes on until the loop runs its job). A
  // timed-out call does not mark the main thread wedged. An exception
  // thrown by fn is logged and counts as completion.
  bool InvokeBounded(const std::string& name, std::function<void()> fn);

  // The shutdown runs on the main loop and waits for workers that may be
  // parked on it: from here on every wait ends at once and later calls are
  // refused (false), instead of each holding the stop for the timeout.
  void ReleaseWaiters();

  // The emitter's counters for the stall and recovery lines.
  void SetEmitStats(std::function<EmitStats()> stats);

  Duration timeout() const;

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace kestiva::uiloop
