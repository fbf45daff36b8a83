/*
 * Runs each background function on a detached thread of its own and tracks it in a map of scope to
 * id to task. Run enters the task before its thread starts, and the thread removes it once the
 * function has returned or thrown. Cancelling the root context reaches the tasks through their
 * child contexts, while one scope is ended through its stored cancel functions. The registry and
 * its threads co-own the map, so either may go first. The free functions at the end forward to one
 * process registry.
 */
#include "core/services/detached/detached.h"

#include <execinfo.h>

#include <exception>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"

namespace kestiva::services {

namespace {

std::string StackTrace() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  // A null syms, when the symbol lookup fails, skips the loop and leaves the trace empty.
  for (int i = 0; i < n && syms; ++i) {
    out += syms[i];
    out += '\n';
  }
  // backtrace_symbols allocates one block for the array and its strings, so only the array is
  // freed.
  free(syms);
  return out;
}

}  // namespace

DetachedRegistry::DetachedRegistry(const Context& parent) : shared_(std::make_shared<Shared>()) {
  auto [ctx, cancel] = WithCancel(parent);
  root_ = ctx;
  root_cancel_ = cancel;
}

// Cancels without waiting: threads still running keep Shared alive through their own pointer.
DetachedRegistry::~DetachedRegistry() { root_cancel_(); }

void DetachedRegistry::Run(const std::string& scope, const std::string& name, DetachedFunc fn) {
  auto [ctx, cancel] = WithCancel(root_);
  uint64_t id;
  {
    // Registered before the thread exists, so a CancelScope or Shutdown right after Run already
    // finds the task.
    std::lock_guard lk(shared_->mu);
    id = shared_->next_id++;
    shared_->tasks[scope].emplace(id, Task{id, name, cancel});
    shared_->wg.Add();
  }
  // The thread owns everything it touches (the shared state, its context and
  // function), so a task left behind at shutdown never reaches freed memory.
  std::thread([shared = shared_, scope, name, id, ctx = ctx, cancel = cancel, fn = std::move(fn)]() mutable {
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      Logf("detached[%s/%s]: recovered panic: %s\n%s", scope.c_str(), name.c_str(), e.what(), StackTrace().c_str());
    } catch (...) {
      Logf("detached[%s/%s]: recovered panic: %s\n%s", scope.c_str(), name.c_str(), "unknown exception",
           StackTrace().c_str());
    }
    cancel();
    // What the task holds goes before it counts as ended, so that a wait for
    // the tasks (shutdown, a test's end) covers their teardown too.
    fn = nullptr;
    ctx = Context();
    {
      std::lock_guard lk(shared->mu);
      auto it = shared->tasks.find(scope);
      if (it != shared->tasks.end()) {
        it->second.erase(id);
        // Dropping empty scopes keeps the map from growing with every account or group ever used.
        if (it->second.empty()) shared->tasks.erase(it);
      }
    }
    // Comes after the erase, so a successful wait never leaves a finished task in LiveNames.
    shared->wg.Done();
  }).detach();
}

void DetachedRegistry::CancelScope(const std::string& scope) {
  // Copied out so that the cancels run without mu, which ending tasks need to remove themselves.
  // Tasks started in this scope later are unaffected.
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(shared_->mu);
    auto it = shared_->tasks.find(scope);
    if (it == shared_->tasks.end()) return;
    for (auto& [id, t] : it->second) cancels.push_back(t.cancel);
  }
  for (auto& c : cancels) c();
}

bool DetachedRegistry::Shutdown(Duration wait) {
  size_t live = 0;
  {
    std::lock_guard lk(shared_->mu);
    // Counted before the cancel, across scopes: two tasks in "account:1" and one in "global" give
    // 3.
    for (auto& [scope, set] : shared_->tasks) live += set.size();
  }
  root_cancel_();
  if (live == 0) return true;
  Logf("shutdown: cancelling %zu detached task(s), waiting up to %s", live, FormatDuration(wait).c_str());
  if (shared_->wg.WaitFor(wait)) return true;
  Logf("shutdown: %s did not finish within %s — exiting anyway", LiveNames().c_str(), FormatDuration(wait).c_str());
  return false;
}

std::string DetachedRegistry::LiveNames() const {
  std::lock_guard lk(shared_->mu);
  std::string out;
  // Sorted by scope, then by id, which is the order of starting.
  for (auto& [scope, set] : shared_->tasks) {
    for (auto& [id, t] : set) {
      if (!out.empty()) out += ", ";
      out += scope + "/" + t.name;
    }
  }
  return out.empty() ? "no detached task" : out;
}

std::string AccountScope(int64_t account_id) { return "account:" + std::to_string(account_id); }
std::string GroupScope(int64_t group_id) { return "group:" + std::to_string(group_id); }

namespace {

std::mutex g_registry_mu;  // guards g_registry
DetachedRegistry* g_registry = nullptr;  // lives for the process: tasks may outlast main

DetachedRegistry& Registry() {
  std::lock_guard lk(g_registry_mu);
  if (!g_registry) g_registry = new DetachedRegistry(Context::Background());
  return *g_registry;
}

}  // namespace

void InitDetachedRegistry(const Context& parent) {
  std::lock_guard lk(g_registry_mu);
  // The first creation wins: once a registry exists, the parent given here is ignored.
  if (!g_registry) g_registry = new DetachedRegistry(parent);
}

void GoDetached(const std::string& scope, const std::string& name, DetachedFunc fn) {
  Registry().Run(scope, name, std::move(fn));
}

void CancelDetached(const std::string& scope) { Registry().CancelScope(scope); }

Context BackgroundContext() { return Registry().Root(); }

bool ShutdownBackground() { return ShutdownBackground(std::chrono::seconds(3)); }

bool ShutdownBackground(Duration wait) { return Registry().Shutdown(wait); }

std::string LiveDetachedNames() { return Registry().LiveNames(); }

}  // namespace kestiva::services
