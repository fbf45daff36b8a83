// Helpers shared by the provider's source files; not for other packages.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace kestiva::mailprovider::gmailapi::internal {

// Requests of one call that may be in flight at once.
inline constexpr int kParallelRequests = 8;

// Runs fn(i) for every i below n on at most `width` threads and returns
// when all have ended. Each index runs once; fn writes only its own slot or
// takes its own lock.
inline void ForEachParallel(size_t n, int width, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  size_t w = std::min<size_t>(static_cast<size_t>(width), n);
  workers.reserve(w);
  for (size_t k = 0; k < w; ++k) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) fn(i);
    });
  }
}

}  // namespace kestiva::mailprovider::gmailapi::internal
