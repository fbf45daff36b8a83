/*
 * Keeps a request from being run twice, by checking its time stamp, remembering the keys already
 * accepted, and holding the answers of finished requests for repeats. ReplayCache groups
 * fingerprints by the second of their stamp, so whole seconds can be dropped once they expire.
 * IdemCache works by key: Begin claims it, then Finish records the end or Forget withdraws the
 * claim. Both caches charge their entries to shares with limits, and a charge must be given back
 * when its entry goes, or the share stays full. Methods ending in Locked expect the caller to hold
 * the mutex.
 */
#include "core/e2e/caches.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/base/random.h"
#include "core/base/text.h"

namespace kestiva::e2e {

const Error ErrNotFresh = Error::New("e2e: request timestamp outside the freshness window");

namespace {

// Ten minutes, counted from Begin and again from Finish.
constexpr int64_t kIdemLifetimeMs = 600000;
constexpr size_t kIdemSweepAbove = 4096;
// An answer above 1 MiB is not kept. The total below is 32 MiB, room for 32 answers of the largest
// size.
constexpr size_t kMaxKeptBody = 1048576;
constexpr size_t kMaxKeptTotal = 33554432;

}  // namespace

// Both ends of the window are included. A not_before that is set also refuses stamps from before
// that moment; a default TimePoint switches this check off.
Error CheckFreshness(int64_t ts_ms, TimePoint now, TimePoint not_before) {
  const int64_t now_ms = UnixMillis(now);
  if (ts_ms < now_ms - kFreshnessWindowMs || ts_ms > now_ms + kFreshnessWindowMs) return ErrNotFresh;
  if (not_before != TimePoint{} && ts_ms < UnixMillis(not_before)) return ErrNotFresh;
  return {};
}

namespace {

// A set of 64-bit fingerprints, open addressing with linear probing; zero
// marks a free slot (a fingerprint of zero is stored as one).
class FingerprintSet {
 public:
  bool Contains(uint64_t f) const {
    if (slots_.empty()) return false;
    // Must match the mapping in Insert, or a fingerprint of zero would be taken for a free slot.
    f = f ? f : 1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = f & mask;; i = (i + 1) & mask) {
      if (slots_[i] == f) return true;
      if (slots_[i] == 0) return false;
    }
  }
  // Does not look for duplicates, so the caller asks Contains first. The table grows before it is
  // more than three quarters full: with 16 slots the 13th entry gives 52 > 48 and doubles it. That
  // leaves a free slot at all times, which is what ends the probing loops.
  void Insert(uint64_t f) {
    f = f ? f : 1;
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    Place(f);
    ++used_;
  }

 private:
  void Place(uint64_t f) {
    const size_t mask = slots_.size() - 1;
    size_t i = f & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = f;
  }
  void Grow() {
    std::vector<uint64_t> old = std::move(slots_);
    // Sizes are 16 and its doublings, because the probing uses size minus one as a bit mask. The
    // count stays the same; entries are just placed anew.
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    for (uint64_t f : old) {
      if (f) Place(f);
    }
  }
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

// The second a stamp falls in, and the instant after which every stamp of
// a second has left the freshness window.
int64_t SecondOf(int64_t ts_ms) { return ts_ms >= 0 ? ts_ms / 1000 : (ts_ms - 999) / 1000; }
int64_t ExpiryOf(int64_t second) { return second * 1000 + 999 + kReplayKeptAfterStampMs; }

}  // namespace

// Everything accepted under one stamp second. The charges are listed here so that ExpireLocked can
// give them back when the second goes.
struct ReplayCache::Second {
  FingerprintSet keys;
  size_t count = 0;
  std::vector<uint32_t> charges;  // the share slot of every charge made in this second
};

// Each cache draws its own random hash key, so fingerprints from one instance mean nothing in
// another.
ReplayCache::ReplayCache(size_t capacity) : capacity_(capacity) {
  const std::string k = RandomBytes(sizeof hash_key_);
  std::memcpy(hash_key_, k.data(), sizeof hash_key_);
}

// Defined here because the stored Second objects can be destroyed only where that type is
// complete.
ReplayCache::~ReplayCache() = default;

uint64_t ReplayCache::Fingerprint(uint32_t kid, std::string_view enc) const {
  // The replay key: the key id as 4 bytes big-endian, then the first 32
  // bytes of the encapsulated key (zero-filled if shorter).
  uint8_t in[36] = {};
  in[0] = static_cast<uint8_t>(kid >> 24);
  in[1] = static_cast<uint8_t>(kid >> 16);
  in[2] = static_cast<uint8_t>(kid >> 8);
  in[3] = static_cast<uint8_t>(kid);
  // Longer input is cut at 32 bytes, so keys that differ just after that share a fingerprint.
  std::memcpy(in + 4, enc.data(), std::min<size_t>(enc.size(), 32));
  uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, sizeof in, hash_key_);
  uint64_t f;
  std::memcpy(&f, out, sizeof f);
  return f;
}

// Drops seconds from the oldest on and stops at the first still valid one. A share slot whose last
// charge goes is cleared and put up for reuse.
void ReplayCache::ExpireLocked(int64_t now_ms) {
  while (!seconds_.empty() && ExpiryOf(seconds_.begin()->first) < now_ms) {
    const Second& gone = *seconds_.begin()->second;
    for (uint32_t slot : gone.charges) {
      if (--slots_[slot].live == 0) {
        shares_.erase(slots_[slot].key);
        slots_[slot].key.clear();
        free_slots_.push_back(slot);
      }
    }
    size_ -= gone.count;
    seconds_.erase(seconds_.begin());
  }
}

// Checks and records in one locked step, so of two equal requests arriving together just one is
// fresh. A replay or full verdict records nothing. Freshness of the stamp is not tested here.
ReplayResult ReplayCache::Seen(uint32_t kid, std::string_view enc, int64_t ts_ms, TimePoint now,
                               const std::vector<ReplayShare>& shares) {
  const uint64_t f = Fingerprint(kid, enc);
  const int64_t now_ms = UnixMillis(now);
  const int64_t second = SecondOf(ts_ms);

  std::lock_guard lock(mu_);
  ExpireLocked(now_ms);
  auto it = seconds_.find(second);
  // Comes before the capacity test, so a repeat is reported as a replay even when the cache is
  // full.
  if (it != seconds_.end() && it->second->keys.Contains(f)) return {ReplayVerdict::kReplay, {}};
  bool full = size_ >= capacity_;
  for (const ReplayShare& s : shares) {
    auto sh = shares_.find(s.key);
    // A share with no slot yet holds nothing, so it is full just when its limit is zero.
    if (sh != shares_.end() ? slots_[sh->second].live >= s.limit : s.limit == 0) full = true;
  }
  if (full) {
    // Room comes back when the oldest second goes.
    int64_t wait = seconds_.empty() ? 1000 : ExpiryOf(seconds_.begin()->first) - now_ms + 1;
    return {ReplayVerdict::kFull, std::chrono::milliseconds(std::max<int64_t>(wait, 1000))};
  }
  // Created after the refusals above, so a refused request leaves no empty second behind.
  if (it == seconds_.end()) it = seconds_.emplace(second, std::make_unique<Second>()).first;
  Second& sec = *it->second;
  sec.keys.Insert(f);
  ++sec.count;
  ++size_;
  for (const ReplayShare& s : shares) {
    auto [sh, added] = shares_.try_emplace(s.key, 0);
    if (added) {
      if (free_slots_.empty()) {
        sh->second = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
      } else {
        sh->second = free_slots_.back();
        free_slots_.pop_back();
      }
      slots_[sh->second].key = s.key;
    }
    ++slots_[sh->second].live;
    sec.charges.push_back(sh->second);
  }
  return {ReplayVerdict::kFresh, {}};
}

size_t ReplayCache::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

size_t ReplayCache::held(const std::string& share) const {
  std::lock_guard lock(mu_);
  auto it = shares_.find(share);
  return it == shares_.end() ? 0 : slots_[it->second].live;
}

// Gives back what an entry holds, its place and its answer's bytes, and removes a share that has
// no entries left. The entry itself is left for the caller to erase or overwrite.
void IdemCache::UnchargeLocked(const Entry& e) {
  const size_t bytes = e.answer ? e.answer->Body.size() : 0;
  kept_ -= bytes;
  for (const IdemShare& s : e.shares) {
    auto it = held_.find(s.key);
    if (it == held_.end()) continue;
    it->second.kept -= bytes;
    if (--it->second.entries == 0) held_.erase(it);
  }
}

// Gives back the bytes alone; the entry keeps its place in each share.
void IdemCache::DropAnswerLocked(Entry& e) {
  if (!e.answer) return;
  const size_t bytes = e.answer->Body.size();
  kept_ -= bytes;
  for (const IdemShare& s : e.shares) {
    if (auto it = held_.find(s.key); it != held_.end()) it->second.kept -= bytes;
  }
  e.answer.reset();
}

void IdemCache::SweepLocked(int64_t now_ms) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expiry <= now_ms) {
      UnchargeLocked(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Claims a key. A live entry yields in progress, a replay with the kept answer, or duplicate if it
// finished without one. Otherwise the limits are checked and a pending entry is stored. After
// kStarted the caller ends with Finish or Forget, or the key reads as in progress until it
// expires.
IdemOutcome IdemCache::Begin(const std::string& key, TimePoint now, IdemResult* kept,
                             const std::vector<IdemShare>& shares) {
  const int64_t now_ms = UnixMillis(now);
  std::lock_guard lock(mu_);
  if (entries_.size() > kIdemSweepAbove) SweepLocked(now_ms);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.expiry > now_ms) {
    if (it->second.pending) return IdemOutcome::kInProgress;
    if (it->second.answer) {
      if (kept != nullptr) *kept = *it->second.answer;
      return IdemOutcome::kReplay;
    }
    return IdemOutcome::kDuplicate;
  }
  // An expired entry under the same key is replaced, not added, so it needs no extra room.
  if (it == entries_.end() && entries_.size() >= max_entries_) return IdemOutcome::kFull;
  for (const IdemShare& s : shares) {
    auto h = held_.find(s.key);
    // An expired entry about to be replaced gives its own charge back.
    size_t live = h == held_.end() ? 0 : h->second.entries;
    if (it != entries_.end()) {
      // With a limit of 1 and the expired entry as the share's one charge, live goes from 1 to 0
      // and the request may start.
      for (const IdemShare& o : it->second.shares) live -= o.key == s.key ? 1 : 0;
    }
    if (live >= s.entries) return IdemOutcome::kFull;
  }
  // Old charges go back before new ones are made, as overwriting the entry would lose the list of
  // shares to credit.
  if (it != entries_.end()) UnchargeLocked(it->second);
  for (const IdemShare& s : shares) ++held_[s.key].entries;
  entries_[key] = Entry{now_ms + kIdemLifetimeMs, true, std::nullopt, shares};
  return IdemOutcome::kStarted;
}

// Marks the request as done and restarts its lifetime. An answer that doesn't fit the limits is
// left out, and repeats then get kDuplicate. An unknown key is ignored.
void IdemCache::Finish(const std::string& key, const IdemResult* answer, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.pending = false;
  e.expiry = UnixMillis(now) + kIdemLifetimeMs;
  if (answer == nullptr) return;
  // Frees the room of an earlier answer first, so it doesn't count against the new one.
  DropAnswerLocked(e);
  const size_t size = answer->Body.size();
  bool fits = size <= kMaxKeptBody && kept_ + size <= kMaxKeptTotal;
  for (const IdemShare& s : e.shares) fits = fits && held_[s.key].kept + size <= s.kept_bytes;
  if (!fits) return;
  kept_ += size;
  for (const IdemShare& s : e.shares) held_[s.key].kept += size;
  e.answer = *answer;
}

// Withdraws a claim so that the key can be started again at once. A finished entry stays, since
// its request has run.
void IdemCache::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.pending) return;
  UnchargeLocked(it->second);
  entries_.erase(it);
}

size_t IdemCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t IdemCache::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_;
}

std::pair<size_t, size_t> IdemCache::held(const std::string& share) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(share);
  return it == held_.end() ? std::pair<size_t, size_t>{0, 0} : std::pair{it->second.entries, it->second.kept};
}

}  // namespace kestiva::e2e
