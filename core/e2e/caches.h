// What the hub checks after opening a sealed request and before running
// it: the stamp is fresh, the envelope was not seen before, and a write
// repeated under the same request id does not run twice.
//
// The caches live in memory and die with the process. Two guards keep that
// from opening a replay window: freshness refuses, besides stamps outside
// the window, the stamps an earlier process of the hub may have taken (up
// to a ceiling the hub keeps across restarts and raises before it takes a
// later one; the client's transport corrects its clock once from the
// sealed 425 and sends again), and a replay key is kept exactly as long as
// its stamp is fresh, never evicted while live. A replay of a key the store
// forgot would be refused by freshness anyway, so nothing is kept longer.
//
// The replay store is recorded before the inner request is authenticated,
// so anyone holding the public epoch key can add keys to it. It is
// therefore divided into shares: every key is charged to the shares the
// caller names (one per source, one per user on a hosted hub, a small one
// for envelopes whose session does not resolve), and a key that would take
// a share or the whole store past its bound is refused (503) instead of
// pushing a live key out, so one party filling its share costs nobody else
// anything.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
// How long after its stamp a replay key is kept: the window and a second.
inline constexpr int64_t kReplayKeptAfterStampMs = kFreshnessWindowMs + 1000;

// Fresh when now - 5 min <= ts <= now + 5 min, both ends included, and the
// stamp is not older than `not_before` (the first stamp the caches can
// judge; zero: no such bound).
Error CheckFreshness(int64_t ts_ms, TimePoint now, TimePoint not_before = {});

enum class ReplayVerdict {
  kFresh,   // not seen; now recorded
  kReplay,  // seen within its lifetime: answer 409 "replay"
  kFull,    // every slot holds a live key: answer 503 with RetryAfter
  // Its stamp is one whose key the store may already have let go (judged
  // by a clock that ran ahead of this process's): answer as not fresh.
  kStale,
};

struct ReplayResult {
  ReplayVerdict verdict = ReplayVerdict::kFresh;
  Duration retry_after{0};  // for kFull: until the oldest key expires
};

// Who a replay key is charged to: a part of the store that may hold at
// most `limit` live keys.
struct ReplayShare {
  std::string key;
  size_t limit = 0;
};

class ReplayCache {
 public:
  // Sized for the hub's sustained rate: a key lives five minutes for a
  // stamp of now, so this holds about 13,000 envelopes a second (a hub core
  // serves about 4,000), at 16 to 24 bytes a key.
  static constexpr size_t kDefaultCapacity = size_t{1} << 22;
  explicit ReplayCache(size_t capacity = kDefaultCapacity);
  ~ReplayCache();

  // Records the pair (key id, first 32 bytes of the encapsulated key) of a
  // request stamped `ts_ms`, charged to each of `shares`. A key lives while
  // its stamp is inside the freshness window (until ts + 5 min + 1 s), so a
  // replay in that time is caught and a later one fails freshness. kFull
  // when the store or one of the shares already holds as many live keys as
  // it may; nothing is recorded then.
  ReplayResult Seen(uint32_t kid, std::string_view enc, int64_t ts_ms, TimePoint now,
                    const std::vector<ReplayShare>& shares = {});

  size_t size() const;
  // Live keys charged to one share.
  size_t held(const std::string& share) const;

 private:
  struct Second;
  struct ShareSlot {
    std::string key;
    size_t live = 0;
  };
  void ExpireLocked(int64_t now_ms);
  uint64_t Fingerprint(uint32_t kid, std::string_view enc) const;

  const size_t capacity_;
  uint8_t hash_key_[16];  // keys the fingerprints, so a sender cannot aim at one
  mutable std::mutex mu_;  // guards seconds_, shares_, slots_, free_slots_, size_
  // Keys by the second of their stamp: a replay carries the stamp it was
  // sealed with, so it is looked for in that second only, and a second
  // whose stamps left the window goes whole.
  std::map<int64_t, std::unique_ptr<Second>> seconds_;
  std::unordered_map<std::string, uint32_t> shares_;  // share key to its slot
  std::vector<ShareSlot> slots_;
  std::vector<uint32_t> free_slots_;
  size_t size_ = 0;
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
  kFull = 4,        // the map or one of the entry's shares is at its cap: answer 503
};

// Who an idempotency entry is charged to (a user, or the source of an
// unauthenticated request): all entries charged to `key` together hold at
// most `entries` live entries and `kept_bytes` of kept answers, so one
// party writing fast fills its own part and nobody else's.
struct IdemShare {
  std::string key;
  size_t entries = 0;
  size_t kept_bytes = 0;
};

class IdemCache {
 public:
  static constexpr size_t kDefaultMaxEntries = 65536;
  explicit IdemCache(size_t max_entries = kDefaultMaxEntries) : max_entries_(max_entries) {}

  // Call only once the inner request is authenticated, with a key made of
  // the request id, the authorisation's hash and the method and path. A new
  // entry is charged to each of `shares`; kFull when the map or one of them
  // is at its cap (known keys still answer).
  IdemOutcome Begin(const std::string& key, TimePoint now, IdemResult* kept = nullptr,
                    const std::vector<IdemShare>& shares = {});
  // Marks the entry done for 10 more minutes and keeps the answer when its
  // body is at most 1 MiB and the kept bodies stay within 32 MiB and within
  // each of the entry's shares.
  void Finish(const std::string& key, const IdemResult* answer, TimePoint now);
  // Drops a pending entry (its request ended without an answer worth
  // keeping): the next Begin of the key starts afresh.
  void Forget(const std::string& key);

  size_t size() const;
  size_t kept_bytes() const;
  // Live entries and kept bytes charged to one share.
  std::pair<size_t, size_t> held(const std::string& share) const;

 private:
  struct Entry {
    int64_t expiry = 0;
    bool pending = false;
    std::optional<IdemResult> answer;
    std::vector<IdemShare> shares;
  };
  struct Held {
    size_t entries = 0;
    size_t kept = 0;
  };
  void SweepLocked(int64_t now_ms);
  // Takes an entry out of the totals (before it is erased or replaced).
  void UnchargeLocked(const Entry& e);
  void DropAnswerLocked(Entry& e);
  const size_t max_entries_;
  mutable std::mutex mu_;  // guards entries_, kept_, held_
  std::unordered_map<std::string, Entry> entries_;
  size_t kept_ = 0;
  std::unordered_map<std::string, Held> held_;
};

}  // namespace kestiva::e2e
