#include "core/e2e/caches.h"

#include <cstring>

#include "core/base/text.h"

namespace kestiva::e2e {

const Error ErrNotFresh = Error::New("e2e: request timestamp outside the freshness window");

namespace {

constexpr int64_t kReplayMemoryMs = 600000;
constexpr int64_t kWindowExitMs = kFreshnessWindowMs + 1000;
constexpr size_t kCompactDeadFront = 1024;
constexpr int64_t kIdemLifetimeMs = 600000;
constexpr size_t kIdemSweepAbove = 4096;
constexpr size_t kMaxKeptBody = 1048576;
constexpr size_t kMaxKeptTotal = 33554432;

}  // namespace

Error CheckFreshness(int64_t ts_ms, TimePoint now, TimePoint not_before) {
  const int64_t now_ms = UnixMillis(now);
  if (ts_ms < now_ms - kFreshnessWindowMs || ts_ms > now_ms + kFreshnessWindowMs) return ErrNotFresh;
  if (not_before != TimePoint{} && ts_ms < UnixMillis(not_before)) return ErrNotFresh;
  return {};
}

size_t ReplayCache::KeyHash::operator()(const ReplayKey& k) const {
  // The encapsulated key is a fresh random X25519 point: its bytes are
  // already uniform, so a few of them make a good hash.
  uint64_t h;
  std::memcpy(&h, k.data() + 4, sizeof h);
  return static_cast<size_t>(h ^ (uint64_t(k[0]) << 56 | uint64_t(k[1]) << 48 | uint64_t(k[2]) << 40 | uint64_t(k[3]) << 32));
}

ReplayResult ReplayCache::Seen(uint32_t kid, std::string_view enc, int64_t ts_ms, TimePoint now) {
  ReplayKey key{};
  key[0] = static_cast<uint8_t>(kid >> 24);
  key[1] = static_cast<uint8_t>(kid >> 16);
  key[2] = static_cast<uint8_t>(kid >> 8);
  key[3] = static_cast<uint8_t>(kid);
  std::memcpy(key.data() + 4, enc.data(), std::min<size_t>(enc.size(), 32));
  const int64_t now_ms = UnixMillis(now);

  std::lock_guard lock(mu_);
  while (head_ < queue_.size()) {
    const Entry& e = queue_[head_];
    auto it = map_.find(e.key);
    if (it != map_.end() && it->second > now_ms) break;
    if (it != map_.end()) map_.erase(it);
    ++head_;
  }
  if (head_ > kCompactDeadFront && head_ > queue_.size() / 2) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (auto it = map_.find(key); it != map_.end() && it->second > now_ms) return {ReplayVerdict::kReplay, {}};
  if (map_.size() >= capacity_) {
    int64_t oldest = head_ < queue_.size() ? queue_[head_].expiry : now_ms + 1000;
    return {ReplayVerdict::kFull, std::chrono::milliseconds(std::max<int64_t>(oldest - now_ms, 1000))};
  }
  const int64_t expiry = std::max(now_ms + kReplayMemoryMs, ts_ms + kWindowExitMs);
  map_[key] = expiry;
  queue_.push_back(Entry{key, expiry});
  return {ReplayVerdict::kFresh, {}};
}

size_t ReplayCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

void IdemCache::SweepLocked(int64_t now_ms) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expiry <= now_ms) {
      if (it->second.answer) kept_ -= it->second.answer->Body.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

IdemOutcome IdemCache::Begin(const std::string& key, TimePoint now, IdemResult* kept) {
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
  if (it == entries_.end() && entries_.size() >= max_entries_) return IdemOutcome::kFull;
  if (it != entries_.end() && it->second.answer) kept_ -= it->second.answer->Body.size();
  entries_[key] = Entry{now_ms + kIdemLifetimeMs, true, std::nullopt};
  return IdemOutcome::kStarted;
}

void IdemCache::Finish(const std::string& key, const IdemResult* answer, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.pending = false;
  e.expiry = UnixMillis(now) + kIdemLifetimeMs;
  if (answer == nullptr) return;
  const size_t old_size = e.answer ? e.answer->Body.size() : 0;
  if (answer->Body.size() <= kMaxKeptBody && kept_ - old_size + answer->Body.size() <= kMaxKeptTotal) {
    kept_ = kept_ - old_size + answer->Body.size();
    e.answer = *answer;
  } else if (e.answer) {
    kept_ -= old_size;
    e.answer.reset();
  }
}

size_t IdemCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t IdemCache::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_;
}

}  // namespace kestiva::e2e
