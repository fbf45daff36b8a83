/*
 * Keeps one client session per key and lends it to callers. Acquire hands out the current session
 * or starts one, Release gives back one use, and the janitor thread collects sessions that have
 * sat unused past idle_. A session due for closing is put into retiring_ under mu_, and its Close
 * runs later with mu_ released, so a slow server does not hold up Acquire or Release.
 */
#include "core/services/mcp/pool.h"

namespace kestiva::services::mcp {

using ::kestiva::mcp::StdioClient;

// janitor_ is declared last in the class, so the mutex, the maps and stop_ already exist when Run
// starts on the new thread.
StdioPool::StdioPool(Duration idle) : idle_(idle), janitor_([this] { Run(); }) {}

StdioPool::~StdioPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  janitor_.join();
  std::vector<std::shared_ptr<StdioClient>> left;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, e] : entries_) left.push_back(e.client);
    entries_.clear();
    left.insert(left.end(), retiring_.begin(), retiring_.end());
    retiring_.clear();
  }
  // The program is stopping: no grace for servers that linger.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  for (auto& c : left) Ignore(c->Close(ctx));
}

Result<std::shared_ptr<StdioClient>> StdioPool::Acquire(const std::string& key, const Factory& make) {
  std::shared_ptr<std::mutex> start;
  {
    std::lock_guard lk(mu_);
    auto& m = starting_[key];
    if (!m) m = std::make_shared<std::mutex>();
    start = m;
  }
  // Held through make() while mu_ is free: a second caller for the same key waits here and then
  // finds the entry below, and other keys are not delayed.
  std::lock_guard starting(*start);
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (!it->second.client->Dead()) {
        it->second.users++;
        return it->second.client;
      }
      if (it->second.users == 0) {
        Retire(it->second.client);
        entries_.erase(it);
      }
    }
  }
  auto made = make();
  if (!made) return made;
  std::lock_guard lk(mu_);
  auto& e = entries_[key];
  if (e.client && e.client != *made) {
    // A dead session still in use elsewhere: it leaves with its last user.
    Retire(e.client);
  }
  e.client = *made;
  e.users = 1;
  e.last_used = std::chrono::steady_clock::now();
  return *made;
}

void StdioPool::Release(const std::string& key, const std::shared_ptr<StdioClient>& c, bool healthy) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.client != c) {
      Retire(c);
    } else {
      it->second.users--;
      it->second.last_used = std::chrono::steady_clock::now();
      if ((!healthy || c->Dead()) && it->second.users <= 0) {
        Retire(c);
        entries_.erase(it);
      }
    }
  }
  cv_.notify_all();
}

size_t StdioPool::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void StdioPool::Retire(std::shared_ptr<StdioClient> c) { retiring_.push_back(std::move(c)); }

void StdioPool::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto due = it->second.last_used + idle_;
      if (it->second.users <= 0 && (due <= now || it->second.client->Dead())) {
        Retire(it->second.client);
        it = entries_.erase(it);
        continue;
      }
      // Sleep until the earliest expiry: with idle_ at 5 minutes and a last use 2 minutes ago,
      // that is 3 minutes from now.
      if (it->second.users <= 0 && due < next) next = due;
      ++it;
    }
    if (!retiring_.empty()) {
      std::vector<std::shared_ptr<StdioClient>> closing;
      closing.swap(retiring_);
      // Close runs without the lock. The entries can change meanwhile, hence a fresh scan instead
      // of a wait.
      lk.unlock();
      for (auto& c : closing) Ignore(c->Close(Context()));
      closing.clear();
      lk.lock();
      continue;
    }
    cv_.wait_until(lk, next);
  }
}

}  // namespace kestiva::services::mcp
