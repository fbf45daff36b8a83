/*
 * Runs queued calls on worker threads that share one heap-held state with the pool. Submit feeds
 * the queue, the workers drain it until it is closed and empty, and StopWithin closes it and waits
 * for the running count to reach 0.
 */
#include "desktop/internal/shell/call_pool.h"

#include <algorithm>

namespace kestiva::shell {

CallPool::CallPool(int workers) : shared_(std::make_shared<Shared>()) {
  const int n = std::max(1, workers);
  // Set before the first thread starts, so the count covers workers not yet started.
  shared_->running = n;
  for (int i = 0; i < n; ++i) {
    // Each worker holds the shared state: a worker let go by StopWithin
    // finishes its call after the pool is gone.
    threads_.emplace_back([s = shared_] {
      while (auto job = s->jobs.Recv()) (*job)();
      {
        std::lock_guard lk(s->mu);
        --s->running;
      }
      s->ended.notify_all();
    });
  }
}

CallPool::~CallPool() { StopWithin(std::nullopt); }

bool CallPool::Submit(std::function<void()> fn) { return shared_->jobs.TrySend(std::move(fn)); }

bool CallPool::StopWithin(std::optional<Duration> wait) {
  if (stopped_) return *stopped_;
  shared_->jobs.Close();
  bool all_ended;
  {
    std::unique_lock lk(shared_->mu);
    auto done = [this] { return shared_->running == 0; };
    if (wait) {
      all_ended = shared_->ended.wait_for(lk, *wait, done);
    } else {
      shared_->ended.wait(lk, done);
      all_ended = true;
    }
  }
  // Destroying a joinable std::thread ends the program.
  for (std::thread& t : threads_) {
    if (all_ended) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
  stopped_ = all_ended;
  return all_ended;
}

}  // namespace kestiva::shell
