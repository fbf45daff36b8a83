// Sessions with local servers kept between calls: starting a server and
// its handshake cost far more than a call (a node server takes about half
// a second), so a session stays open while it is used and for a while
// after. Sessions are shared: a client may carry several calls at once.
// One thread closes sessions that have been idle too long, and every
// session left when the pool is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/mcp/stdio.h"

namespace kestiva::services::mcp {

class StdioPool {
 public:
  explicit StdioPool(Duration idle);
  ~StdioPool();

  using Factory = std::function<Result<std::shared_ptr<::kestiva::mcp::StdioClient>>()>;
  // The live session of `key`, or a new one from `make` (at most one start
  // per key at a time). Every successful Acquire is paired with a Release.
  Result<std::shared_ptr<::kestiva::mcp::StdioClient>> Acquire(const std::string& key, const Factory& make);
  // A broken session, or one whose child has gone, is closed instead of
  // kept.
  void Release(const std::string& key, const std::shared_ptr<::kestiva::mcp::StdioClient>& c, bool healthy);
  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<::kestiva::mcp::StdioClient> client;
    int users = 0;
    std::chrono::steady_clock::time_point last_used;
  };
  void Run();
  void Retire(std::shared_ptr<::kestiva::mcp::StdioClient> c);  // mu_ held

  const Duration idle_;
  mutable std::mutex mu_;  // guards entries_, starting_, retiring_, stop_
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<std::mutex>> starting_;
  std::vector<std::shared_ptr<::kestiva::mcp::StdioClient>> retiring_;
  bool stop_ = false;
  std::thread janitor_;
};

}  // namespace kestiva::services::mcp
