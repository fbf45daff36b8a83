// The workers that run the page's calls (bound methods, asset lookups) off
// the main thread, in the order the calls came.
//
// The stop is bounded. StopWithin closes the queue, lets the workers finish
// what was queued and waits for them at most the time given: the window's
// end must not wait on a call that does not stop when the program's stop
// tells it to. A worker still inside a call then is left to end with the
// process. What the workers share stays alive with them, and the caller
// learns that work is still running, so that it frees nothing such a call
// may still use.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/sync.h"

namespace kestiva::shell {

class CallPool {
 public:
  // Calls queued and not yet taken by a worker, at most.
  static constexpr size_t kQueued = 4096;

  explicit CallPool(int workers);
  // Waits for every worker, however long, unless StopWithin ran.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False when the queue is full or closed (the call is dropped).
  bool Submit(std::function<void()> fn);

  // Closes the queue and waits for the workers: at most `wait`, or until
  // they end when nullopt. True when all of them ended (they are joined);
  // false when some were still inside a call at the end of the wait (all
  // are then let go). Once only; later calls answer the first one's result.
  bool StopWithin(std::optional<Duration> wait);

 private:
  struct Shared {
    Shared() : jobs(kQueued) {}
    Channel<std::function<void()>> jobs;
    std::mutex mu;  // guards running
    std::condition_variable ended;
    int running = 0;  // workers that have not ended
  };
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  std::optional<bool> stopped_;  // StopWithin's result once it ran
};

}  // namespace kestiva::shell
