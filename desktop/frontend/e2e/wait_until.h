// Waiting in a test for a state that another thread or program reaches in
// its own time: the window's page, a desktop program, the hub, a mail
// server. Every wait has an overall deadline, and a wait that runs out
// fails with what it waited for and what it saw last, so that a race shows
// as a message in the run's log rather than as a run that hangs until
// ctest kills it. Header-only, for the page tests, the program tests and
// the package's tests alike.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestiva::e2e {

// Polls cond every `every` until it holds or `limit` has passed; its last
// answer. The building block of the two below; a caller that only wants to
// know (a state that may or may not come) uses it directly.
inline bool PollUntil(std::chrono::milliseconds limit, const std::function<bool()>& cond,
                      std::chrono::milliseconds every = std::chrono::milliseconds(250)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

// Polls cond until it holds; after `limit`, a failure that names what was
// awaited and, when `seen` is given, what it shows then (the last look at
// the state that never came). For ASSERT_TRUE / EXPECT_TRUE.
inline ::testing::AssertionResult WaitUntil(const std::string& awaited, std::chrono::milliseconds limit,
                                            const std::function<bool()>& cond,
                                            const std::function<std::string()>& seen = {},
                                            std::chrono::milliseconds every = std::chrono::milliseconds(250)) {
  if (PollUntil(limit, cond, every)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "waited " << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s for " << awaited;
  if (seen) failure << "; last seen: " << seen();
  return failure;
}

// Polls probe until it answers `want`; after `limit`, a failure with what
// was awaited and the last answer.
template <class Probe, class Want>
::testing::AssertionResult WaitUntilEq(const std::string& awaited, std::chrono::milliseconds limit, Probe probe,
                                       const Want& want,
                                       std::chrono::milliseconds every = std::chrono::milliseconds(250)) {
  using Answer = std::decay_t<decltype(probe())>;
  static_assert(!std::is_pointer_v<Answer>, "a probe answers a value (a std::string, not a char pointer)");
  Answer last{};
  const bool got = PollUntil(
      limit,
      [&] {
        last = probe();
        return last == want;
      },
      every);
  if (got) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                                       << " s for " << awaited << " (" << ::testing::PrintToString(want)
                                       << "); last seen: " << ::testing::PrintToString(last);
}

}  // namespace kestiva::e2e
