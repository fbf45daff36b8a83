// What the hub checks after opening a sealed request and before running
// it: the stamp is fresh, the envelope was not seen before, and a write
// repeated under the same request id does not run twice.
//
// The caches live in memory and die with the process. Two guards keep that
// from opening a replay window: freshness refuses stamps older than the
// process's start (the client's transport corrects its clock once from the
// sealed 425 and sends again), and a replay key is kept until its stamp has
// left the freshness window, never evicted while live: a full cache
// refuses new requests (503) instead of forgetting, because the epoch key
// is public and a flood would otherwise let a relay replay a captured
// envelope.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::e2e {

// "e2e: request timestamp outside the freshness window"
extern const Error ErrNotFresh;

inline constexpr int64_t kFreshnessWindowMs = 5 * 60 * 1000;

// Fresh when now - 5 min <= ts <= now + 5 min, both ends included, and the
// stamp is not older than `not_before` (the process's start; zero: no such
// bound).
Error CheckFreshness(int64_t ts_ms, TimePoint now, TimePoint not_before = {});

enum class ReplayVerdict {
  kFresh,   // not seen; now recorded
  kReplay,  // seen within its lifetime: answer 409 "replay"
  kFull,    // every slot holds a live key: answer 503 with RetryAfter
};

struct ReplayResult {
  ReplayVerdict verdict = ReplayVerdict::kFresh;
  Duration retry_after{0};  // for kFull: until the oldest key expires
};

class ReplayCache {
 public:
  static constexpr size_t kDefaultCapacity = 200000;
  explicit ReplayCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Records the pair (key id, first 32 bytes of the encapsulated key) of a
  // request stamped `ts_ms`. A key lives 10 minutes from recording and at
  // least until its stamp leaves the freshness window (ts + 5 min + 1 s).
  ReplayResult Seen(uint32_t kid, std::string_view enc, int64_t ts_ms, TimePoint now);

  size_t size() const;

 private:
  using ReplayKey = std::array<uint8_t, 36>;
  struct KeyHash {
    size_t operator()(const ReplayKey& k) const;
  };
  struct Entry {
    ReplayKey key;
    int64_t expiry;
  };
  const size_t capacity_;
  mutable std::mutex mu_;  // guards map_, queue_, head_
  std::unordered_map<ReplayKey, int64_t, KeyHash> map_;
  std::vector<Entry> queue_;  // in recording order; queue_[head_] is the oldest live element
  size_t head_ = 0;
};

struct IdemResult {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Header;
  std::string Body;
};

enum class IdemOutcome {
  kStarted = 0,     // recorded as pending: run the request, then Finish
  kInProgress = 1,  // the same request is running
  kReplay = 2,      // done; the kept answer comes with it
  kDuplicate = 3,   // done, no answer kept
  kFull = 4,        // the map is at its cap: answer 503
};

class IdemCache {
 public:
  static constexpr size_t kDefaultMaxEntries = 65536;
  explicit IdemCache(size_t max_entries = kDefaultMaxEntries) : max_entries_(max_entries) {}

  // Call only once the inner request is authenticated, with a key made of
  // the request id, the authorisation's hash and the method and path.
  IdemOutcome Begin(const std::string& key, TimePoint now, IdemResult* kept = nullptr);
  // Marks the entry done for 10 more minutes and keeps the answer when its
  // body is at most 1 MiB and the kept bodies stay within 32 MiB.
  void Finish(const std::string& key, const IdemResult* answer, TimePoint now);

  size_t size() const;
  size_t kept_bytes() const;

 private:
  struct Entry {
    int64_t expiry = 0;
    bool pending = false;
    std::optional<IdemResult> answer;
  };
  void SweepLocked(int64_t now_ms);
  const size_t max_entries_;
  mutable std::mutex mu_;  // guards entries_, kept_
  std::unordered_map<std::string, Entry> entries_;
  size_t kept_ = 0;
};

}  // namespace kestiva::e2e
