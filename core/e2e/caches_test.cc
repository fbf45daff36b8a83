#include "core/e2e/caches.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/base/text.h"

namespace kestiva::e2e {
namespace {

const TimePoint kCacheNow = FromUnixMillis(1700000000000);
using std::chrono::milliseconds;

TEST(FreshnessTest, WindowEdgesAndProcessStart) {
  const int64_t now = UnixMillis(kCacheNow);
  struct Case {
    int64_t ts;
    TimePoint not_before;
    bool fresh;
  } cases[] = {
      {now, {}, true},
      {now - 300000, {}, true},
      {now + 300000, {}, true},
      {now - 300001, {}, false},
      {now + 300001, {}, false},
      {0, {}, false},
      // Stamped before the first stamp the caches can judge.
      {now - 1000, kCacheNow - milliseconds(999), false},
      {now - 1000, kCacheNow - milliseconds(1000), true},
  };
  for (const auto& c : cases) {
    Error err = CheckFreshness(c.ts, kCacheNow, c.not_before);
    EXPECT_EQ(err.ok(), c.fresh) << c.ts - now;
    if (err) {
      EXPECT_TRUE(err.SameAs(ErrNotFresh));
    }
  }
}

std::string Enc(int i) {
  std::string e(32, '\0');
  std::memcpy(e.data(), &i, sizeof i);
  return e;
}

TEST(ReplayCacheTest, AKeyLivesExactlyWhileItsStampIsFresh) {
  ReplayCache cache;
  const int64_t ts = UnixMillis(kCacheNow);
  EXPECT_EQ(cache.Seen(1, Enc(1), ts, kCacheNow).verdict, ReplayVerdict::kFresh);
  EXPECT_EQ(cache.Seen(1, Enc(1), ts, kCacheNow + milliseconds(1)).verdict, ReplayVerdict::kReplay);
  EXPECT_EQ(cache.Seen(2, Enc(1), ts, kCacheNow).verdict, ReplayVerdict::kFresh);  // another key id
  // The stamp's last fresh millisecond still finds the key.
  ASSERT_TRUE(CheckFreshness(ts, kCacheNow + milliseconds(300000)).ok());
  EXPECT_EQ(cache.Seen(1, Enc(1), ts, kCacheNow + milliseconds(300000)).verdict, ReplayVerdict::kReplay);
  EXPECT_EQ(cache.size(), 2u);
  // Once no stamp of its second can be fresh the key is gone, and with it
  // the room it took: a replay now fails freshness instead.
  EXPECT_FALSE(CheckFreshness(ts, kCacheNow + milliseconds(301000)).ok());
  EXPECT_EQ(cache.Seen(7, Enc(7), ts + 302000, kCacheNow + milliseconds(302000)).verdict, ReplayVerdict::kFresh);
  EXPECT_EQ(cache.size(), 1u);

  // A request stamped 5 minutes ahead stays fresh until 10 minutes from
  // now, both ends included, and its key with it.
  ReplayCache edge;
  const int64_t ahead = ts + 300000;
  EXPECT_EQ(edge.Seen(9, Enc(9), ahead, kCacheNow).verdict, ReplayVerdict::kFresh);
  const TimePoint late = kCacheNow + milliseconds(600000);
  ASSERT_TRUE(CheckFreshness(ahead, late).ok());
  EXPECT_EQ(edge.Seen(9, Enc(9), ahead, late).verdict, ReplayVerdict::kReplay);
}

TEST(ReplayCacheTest, SharesAndTheWholeStoreRefuseInsteadOfForgettingALiveKey) {
  ReplayCache cache(1000);
  const int64_t ts = UnixMillis(kCacheNow);
  const std::vector<ReplayShare> anon = {{"anon:198.51.100.7", 10}, {"anon", 100}};
  const std::vector<ReplayShare> device = {{"src:198.51.100.7", 900}};
  int i = 0;
  for (; i < 10; ++i) ASSERT_EQ(cache.Seen(1, Enc(i), ts, kCacheNow, anon).verdict, ReplayVerdict::kFresh);
  // The anonymous share of the source is full: its next envelope waits
  // until the oldest second leaves the window...
  ReplayResult full = cache.Seen(1, Enc(i), ts, kCacheNow + milliseconds(1000), anon);
  EXPECT_EQ(full.verdict, ReplayVerdict::kFull);
  EXPECT_EQ(full.retry_after, milliseconds(301000));
  // ...while a device behind the same address, and another anonymous
  // source, still get in, and no key was pushed out.
  EXPECT_EQ(cache.Seen(1, Enc(500), ts, kCacheNow, device).verdict, ReplayVerdict::kFresh);
  EXPECT_EQ(cache.Seen(1, Enc(501), ts, kCacheNow, {{"anon:192.0.2.1", 10}, {"anon", 100}}).verdict,
            ReplayVerdict::kFresh);
  EXPECT_EQ(cache.Seen(1, Enc(0), ts, kCacheNow, anon).verdict, ReplayVerdict::kReplay);
  EXPECT_EQ(cache.held("anon:198.51.100.7"), 10u);
  EXPECT_EQ(cache.held("anon"), 11u);
  EXPECT_EQ(cache.held("src:198.51.100.7"), 1u);

  // The anonymous pool of all sources together is bounded too.
  for (int s = 0; s < 20; ++s) {
    for (int k = 0; k < 10; ++k) {
      (void)cache.Seen(2, Enc(s * 100 + k), ts, kCacheNow, {{"anon:10.0.0." + std::to_string(s), 10}, {"anon", 100}});
    }
  }
  EXPECT_EQ(cache.held("anon"), 100u);
  // The whole store: 100 anonymous keys and 899 device keys leave room for one.
  int fresh = 0;
  for (int k = 0; k < 1000; ++k) {
    if (cache.Seen(3, Enc(k), ts, kCacheNow, device).verdict == ReplayVerdict::kFresh) fresh++;
  }
  EXPECT_EQ(fresh, 899);
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_EQ(cache.Seen(4, Enc(1), ts, kCacheNow).verdict, ReplayVerdict::kFull);

  // When the keys leave the window, the shares are empty again.
  const TimePoint later = kCacheNow + milliseconds(302000);
  EXPECT_EQ(cache.Seen(1, Enc(i), ts + 302000, later, anon).verdict, ReplayVerdict::kFresh);
  EXPECT_EQ(cache.held("anon:198.51.100.7"), 1u);
  EXPECT_EQ(cache.held("src:198.51.100.7"), 0u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ReplayCacheTest, SustainsFiveMinutesOfTheHubsRateAndThenForgetsThem) {
  // 13,000 envelopes a second for five minutes, one stamp per second.
  ReplayCache cache;
  const int64_t t0 = UnixMillis(kCacheNow);
  int n = 0;
  for (int sec = 0; sec < 300; ++sec) {
    const TimePoint now = kCacheNow + std::chrono::seconds(sec);
    for (int k = 0; k < 13000; ++k, ++n) {
      ASSERT_EQ(cache.Seen(5, Enc(n), t0 + sec * 1000, now).verdict, ReplayVerdict::kFresh) << sec;
    }
  }
  EXPECT_EQ(cache.size(), 3900000u);
  EXPECT_EQ(cache.Seen(5, Enc(0), t0, kCacheNow + std::chrono::seconds(299)).verdict, ReplayVerdict::kReplay);
  EXPECT_EQ(cache.Seen(5, Enc(n - 1), t0 + 299000, kCacheNow + std::chrono::seconds(299)).verdict,
            ReplayVerdict::kReplay);
  // Once the last of those stamps has left the window, all of them have gone.
  EXPECT_EQ(cache.Seen(6, Enc(1), t0 + 602000, kCacheNow + std::chrono::seconds(602)).verdict, ReplayVerdict::kFresh);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(IdemCacheTest, OutcomesLifetimesAndBounds) {
  IdemCache cache;
  IdemResult kept;
  EXPECT_EQ(cache.Begin("k", kCacheNow), IdemOutcome::kStarted);
  EXPECT_EQ(cache.Begin("k", kCacheNow), IdemOutcome::kInProgress);
  IdemResult answer{201, {{"X-A", {"1"}}}, "0123456789"};
  // A request that ran 9 minutes stays answerable for 10 more.
  cache.Finish("k", &answer, kCacheNow + std::chrono::minutes(9));
  EXPECT_EQ(cache.Begin("k", kCacheNow + std::chrono::minutes(18), &kept), IdemOutcome::kReplay);
  EXPECT_EQ(kept.Status, 201);
  EXPECT_EQ(kept.Header.at("X-A"), std::vector<std::string>{"1"});
  EXPECT_EQ(kept.Body, "0123456789");
  EXPECT_EQ(cache.Begin("k", kCacheNow + std::chrono::minutes(19)), IdemOutcome::kStarted);

  IdemResult big{200, {}, std::string(1048577, 'b')};
  EXPECT_EQ(cache.Begin("big", kCacheNow), IdemOutcome::kStarted);
  cache.Finish("big", &big, kCacheNow);
  EXPECT_EQ(cache.Begin("big", kCacheNow), IdemOutcome::kDuplicate);

  // A pending entry is gone 10 minutes after its Begin.
  EXPECT_EQ(cache.Begin("stuck", kCacheNow), IdemOutcome::kStarted);
  EXPECT_EQ(cache.Begin("stuck", kCacheNow + milliseconds(599999)), IdemOutcome::kInProgress);
  EXPECT_EQ(cache.Begin("stuck", kCacheNow + milliseconds(600000)), IdemOutcome::kStarted);

  // Finish for an unknown key changes nothing.
  cache.Finish("never", &answer, kCacheNow);
  EXPECT_EQ(cache.Begin("never", kCacheNow), IdemOutcome::kStarted);

  // Kept bodies total at most 32 MiB.
  IdemCache totals;
  IdemResult mib{200, {}, std::string(1048576, 'm')};
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(totals.Begin("m" + std::to_string(i), kCacheNow), IdemOutcome::kStarted);
    totals.Finish("m" + std::to_string(i), &mib, kCacheNow);
  }
  EXPECT_EQ(totals.kept_bytes(), 32u * 1048576u);
  EXPECT_EQ(totals.Begin("m31", kCacheNow), IdemOutcome::kReplay);
  EXPECT_EQ(totals.Begin("m32", kCacheNow), IdemOutcome::kDuplicate);
}

// A party's entries and kept answers are bounded by its share: one user
// writing fast is turned away (503) while another still writes, and what a
// finished or forgotten entry held comes back to the share.
TEST(IdemCacheTest, SharesBoundEachPartyAlone) {
  IdemCache cache;
  const std::vector<IdemShare> u1 = {{"user:u1", 2, 15}}, u2 = {{"user:u2", 2, 15}};
  const std::vector<IdemShare> open = {{"open:192.0.2.1", 5, 100}, {"open", 3, 100}};
  EXPECT_EQ(cache.Begin("a", kCacheNow, nullptr, u1), IdemOutcome::kStarted);
  EXPECT_EQ(cache.Begin("b", kCacheNow, nullptr, u1), IdemOutcome::kStarted);
  EXPECT_EQ(cache.Begin("c", kCacheNow, nullptr, u1), IdemOutcome::kFull);
  EXPECT_EQ(cache.Begin("a", kCacheNow, nullptr, u1), IdemOutcome::kInProgress);  // known keys still answer
  EXPECT_EQ(cache.Begin("c", kCacheNow, nullptr, u2), IdemOutcome::kStarted);
  IdemResult ten{200, {}, "0123456789"};
  cache.Finish("a", &ten, kCacheNow);
  cache.Finish("b", &ten, kCacheNow);  // 20 bytes would pass the share's 15: done, not kept
  IdemResult kept;
  EXPECT_EQ(cache.Begin("a", kCacheNow, &kept, u1), IdemOutcome::kReplay);
  EXPECT_EQ(cache.Begin("b", kCacheNow, &kept, u1), IdemOutcome::kDuplicate);
  EXPECT_EQ(cache.held("user:u1"), (std::pair<size_t, size_t>{2, 10}));
  // An entry charged to two shares counts in both.
  for (const char* k : {"o1", "o2", "o3"}) EXPECT_EQ(cache.Begin(k, kCacheNow, nullptr, open), IdemOutcome::kStarted);
  EXPECT_EQ(cache.Begin("o4", kCacheNow, nullptr, {{"open:192.0.2.2", 5, 100}, {"open", 3, 100}}), IdemOutcome::kFull);
  cache.Forget("o1");
  EXPECT_EQ(cache.held("open"), (std::pair<size_t, size_t>{2, 0}));
  EXPECT_EQ(cache.Begin("o4", kCacheNow, nullptr, {{"open:192.0.2.2", 5, 100}, {"open", 3, 100}}),
            IdemOutcome::kStarted);
  // Past their lifetime, an expired entry replaced gives its charge back.
  const TimePoint later = kCacheNow + std::chrono::minutes(11);
  EXPECT_EQ(cache.Begin("a", later, nullptr, u1), IdemOutcome::kStarted);
  EXPECT_EQ(cache.Begin("b", later, nullptr, u1), IdemOutcome::kStarted);
  EXPECT_EQ(cache.held("user:u1"), (std::pair<size_t, size_t>{2, 0}));
}

TEST(IdemCacheTest, TheMapIsCappedAndSweptOnceLarge) {
  IdemCache cache(5000);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(cache.Begin(std::to_string(i), kCacheNow), IdemOutcome::kStarted);
  EXPECT_EQ(cache.Begin("one more", kCacheNow), IdemOutcome::kFull);
  EXPECT_EQ(cache.Begin("0", kCacheNow), IdemOutcome::kInProgress);  // known keys still answer
  // Past their lifetime the sweep (over 4,096 entries) makes room.
  EXPECT_EQ(cache.Begin("one more", kCacheNow + std::chrono::minutes(10)), IdemOutcome::kStarted);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace kestiva::e2e
