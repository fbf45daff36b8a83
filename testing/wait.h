// Waits in tests for a peer, a stream, a page or a process: each has an
// overall deadline, and at that deadline fails with what it waited for and
// what it saw last, instead of holding a run until ctest's limit with no
// word of what it was waiting on. Header-only; for test binaries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace kestiva::testing {

// "250 ms", "30 s".
inline std::string DescribeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Asks `probe` every `every` until it returns true or `limit` has passed in
// all; it is asked once more at the deadline. A probe that takes a
// std::string& puts what it saw there (a status, a count, a file's text):
// the failure names `what` was awaited, for how long, and the last thing
// seen. The result converts to bool, and in ASSERT_TRUE prints that.
//
//   ASSERT_TRUE(WaitUntil("the hub's tunnel", 30s, [&](std::string& seen) {
//     seen = ReadStatusFile();
//     return seen.find("\"connected\":true") != std::string::npos;
//   })) << ReadFileTail(log);
template <typename Probe>
::testing::AssertionResult WaitUntil(std::string_view what, std::chrono::milliseconds limit, Probe&& probe,
                                     std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::string seen;
  for (int looks = 1;; ++looks) {
    bool done;
    if constexpr (std::is_invocable_v<Probe&, std::string&>) {
      done = probe(seen);
    } else {
      done = probe();
    }
    if (done) return ::testing::AssertionSuccess();
    const auto now = Clock::now();
    if (now >= deadline) {
      return ::testing::AssertionFailure() << "waited " << DescribeLimit(limit) << " for " << what << " (" << looks
                                           << " looks); last seen: " << (seen.empty() ? "nothing" : seen);
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(every, deadline - now));
  }
}

}  // namespace kestiva::testing
