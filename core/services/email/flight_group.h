// Single-flight for the mail service's reads: identical requests that
// arrive while one is running share its one query.
//
// Unlike kestiva::SingleFlight (core/base/sync.h), where the first caller
// runs the work on its own thread, a flight here runs on a task of its own
// under a context of its own with a time bound, so that no caller's deadline
// or cancellation decides what the others receive. A caller whose context
// ends leaves at once with its context's error; when the last caller has
// left, the flight's context is cancelled and its key is free for a new
// flight straight away, while the abandoned task finishes in the background
// holding only shared state.
//
// Nothing outlives a flight: once its work ended, the next request with the
// same key starts a new one. Callers put whatever makes two results differ
// (the database's write generation included) into the key.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::email {

template <class T>
class flightGroup {
 public:
  using Work = std::function<Result<T>(const Context&)>;

  // Runs `work` under a fresh context bounded by `bound`, or joins the flight
  // already running under `key`. Each caller gets its own copy of the result.
  Result<T> Do(const Context& caller, const std::string& key, Duration bound, Work work) {
    if (caller.Done()) return Fail(caller.Err());  // no flight for a caller that already left
    std::shared_ptr<Shared> sh = shared_;
    std::shared_ptr<flight> f;
    bool lead = false;
    {
      std::lock_guard lk(sh->mu);
      auto it = sh->flights.find(key);
      if (it != sh->flights.end()) {
        f = it->second;
        ++f->waiters;
      } else {
        f = std::make_shared<flight>();
        auto [fctx, cancel] = WithTimeout(Context::Background(), bound);
        f->ctx = fctx;
        f->cancel = cancel;
        sh->flights[key] = f;
        ++sh->started;
        lead = true;
      }
    }
    sh->cv.notify_all();
    if (lead) {
      GoDetached("global", "list flight", [sh, f, key, work = std::move(work)](const Context& root) {
        // Shutdown of the process ends the flight too.
        CancelRegistration on_shutdown = root.OnCancel(f->cancel);
        Result<T> r = Fail(Error::New("flight: no result"));
        try {
          r = work(f->ctx);
        } catch (const std::exception& e) {
          r = Fail(Errorf("flight: %s", e.what()));
        }
        f->cancel();
        {
          std::lock_guard lk(sh->mu);
          if (auto it = sh->flights.find(key); it != sh->flights.end() && it->second == f) sh->flights.erase(it);
          f->res = std::move(r);
          f->done = true;
        }
        sh->cv.notify_all();
      });
    }
    CancelRegistration wake = caller.OnCancel([sh] {
      { std::lock_guard lk(sh->mu); }
      sh->cv.notify_all();
    });
    std::unique_lock lk(sh->mu);
    sh->cv.wait(lk, [&] { return f->done || caller.Done(); });
    if (f->done) {
      // Each caller its own list: copies for all but the last, who takes it.
      if (--f->waiters == 0) return std::move(f->res);
      return f->res;
    }
    if (--f->waiters == 0) {
      f->cancel();
      if (auto it = sh->flights.find(key); it != sh->flights.end() && it->second == f) sh->flights.erase(it);
    }
    return Fail(caller.Err());
  }

  // For tests and benchmarks: flights started so far, and whether `key` has
  // one in flight with at least `waiters` callers.
  int64_t Started() const {
    std::lock_guard lk(shared_->mu);
    return shared_->started;
  }
  // Blocks until the flight under `key` has at least `waiters` callers.
  void WaitForWaiters(const std::string& key, int waiters) {
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait(lk, [&] {
      auto it = shared_->flights.find(key);
      return it != shared_->flights.end() && it->second->waiters >= waiters;
    });
  }
  bool InFlight(const std::string& key) const {
    std::lock_guard lk(shared_->mu);
    return shared_->flights.count(key) > 0;
  }

 private:
  struct flight {
    bool done = false;  // set once, with res, under Shared::mu
    Result<T> res;
    int waiters = 1;
    Context ctx;
    CancelFunc cancel;
  };
  struct Shared {
    mutable std::mutex mu;  // guards flights, started and every flight's done, res and waiters
    std::condition_variable cv;
    std::map<std::string, std::shared_ptr<flight>> flights;
    int64_t started = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kestiva::services::email
