// Background work that outlives the call that started it. Every such task
// runs under one process-wide registry: it has a name and a scope ("global",
// "account:<id>", "group:<id>", "thread-mute"), its context ends when its
// scope is cancelled or the process shuts down, an exception that escapes it
// is logged instead of ending the process, and shutdown waits a bounded time
// for all of them, naming those that did not stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/base/context.h"
#include "core/base/sync.h"

namespace kestiva::services {

using DetachedFunc = std::function<void(const Context&)>;

class DetachedRegistry {
 public:
  // `parent` is the process's background context; the registry's root is a
  // cancellable child of it.
  explicit DetachedRegistry(const Context& parent = Context::Background());
  ~DetachedRegistry();

  // Starts fn on a thread of its own and returns at once.
  void Run(const std::string& scope, const std::string& name, DetachedFunc fn);
  // Cancels the contexts of the scope's live tasks without waiting for them.
  void CancelScope(const std::string& scope);
  // Cancels everything and waits at most `wait` for the tasks to return.
  // True when all returned; otherwise the rest are named in the log and left
  // behind (their threads hold the registry's state alive, never freed
  // memory).
  bool Shutdown(Duration wait);
  // "scope/name, scope/name" or "no detached task".
  std::string LiveNames() const;
  // The parent of every task's context; ended by Shutdown.
  const Context& Root() const { return root_; }

 private:
  struct Task {
    uint64_t id;
    std::string name;
    CancelFunc cancel;
  };
  struct Shared {
    mutable std::mutex mu;  // guards tasks, next_id
    std::map<std::string, std::map<uint64_t, Task>> tasks;
    uint64_t next_id = 1;
    WaitGroup wg;
  };

  Context root_;
  CancelFunc root_cancel_;
  std::shared_ptr<Shared> shared_;
};

std::string AccountScope(int64_t account_id);
std::string GroupScope(int64_t group_id);

// The process registry, made by InitDetachedRegistry at start-up (the
// entry points below make one on first use if start-up did not).
void InitDetachedRegistry(const Context& parent);
void GoDetached(const std::string& scope, const std::string& name, DetachedFunc fn);
void CancelDetached(const std::string& scope);
// The registry's root: background contexts of the services derive from it
// so that shutdown ends them too.
Context BackgroundContext();
// Shutdown with a wait of 3 s, or of `wait`.
bool ShutdownBackground();
bool ShutdownBackground(Duration wait);
// The process registry's live tasks ("scope/name, ..." or "no detached
// task"), for waiting until a scope's work has returned.
std::string LiveDetachedNames();

}  // namespace kestiva::services
