// The live signal of the fake hub, in the hub's wire shapes:
//   GET  /notify         text/event-stream: a "retry:" line and a comment
//                        first, a comment every `comment_every`, and an
//                        "event: changed" / "data: 1" pair per Signal()
//   POST /notify/ticket  {"ticket", "expiresAt"}
// The streams end when the hub stops or restarts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {

class FakeHubNotify {
 public:
  static std::shared_ptr<FakeHubNotify> Attach(FakeHub& hub,
                                               std::chrono::milliseconds comment_every = std::chrono::seconds(30));
  // A change: every open stream gets one data line.
  void Signal();
  // Every open stream gets the comment of a quiet stream now, ahead of its
  // time.
  void Ping();
  // Streams open now, and opened in all.
  int64_t Open();
  int64_t Opened();
  // Blocks (real time, at most 10 s) until `n` streams have been opened.
  bool WaitOpened(int64_t n);

 private:
  FakeHubNotify() = default;
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  int64_t signals_ = 0, pings_ = 0, open_ = 0, opened_ = 0, tickets_ = 0;
  std::chrono::milliseconds comment_every_{30000};
};

}  // namespace kestiva::testing
