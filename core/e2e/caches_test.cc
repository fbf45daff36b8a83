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
      // Stamped before the process started: the caches cannot know it.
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

TEST(ReplayCacheTest, SeenThenReplayAndKeysOutliveTheirStampsWindow) {
  ReplayCache cache;
  const int64_t ts = UnixMillis(kCacheNow);
  EXPECT_EQ(cache.Seen(1, Enc(1), ts, kCacheNow).verdict, ReplayVerdict::kFresh);
  EXPECT_EQ(cache.Seen(1, Enc(1), ts, kCacheNow + milliseconds(599999)).verdict, ReplayVerdict::kReplay);
  EXPECT_EQ(cache.Seen(2, Enc(1), ts, kCacheNow).verdict, ReplayVerdict::kFresh);  // another key id
  EXPECT_EQ(cache.Seen(1, Enc(1), ts, kCacheNow + milliseconds(600000)).verdict, ReplayVerdict::kFresh);

  // A request stamped 5 minutes ahead stays fresh until 10 minutes from
  // now, both ends included: its key must still be held on that last
  // millisecond, when a key kept 10 minutes from recording is gone.
  ReplayCache edge;
  const int64_t ahead = ts + 300000;
  EXPECT_EQ(edge.Seen(9, Enc(9), ahead, kCacheNow).verdict, ReplayVerdict::kFresh);
  const TimePoint late = kCacheNow + milliseconds(600000);
  ASSERT_TRUE(CheckFreshness(ahead, late).ok());
  EXPECT_EQ(edge.Seen(9, Enc(9), ahead, late).verdict, ReplayVerdict::kReplay);
  const TimePoint gone = kCacheNow + milliseconds(600001);
  EXPECT_FALSE(CheckFreshness(ahead, gone).ok());
}

TEST(ReplayCacheTest, AFullCacheRefusesInsteadOfForgettingALiveKey) {
  ReplayCache cache(1000);
  const int64_t ts = UnixMillis(kCacheNow);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(cache.Seen(1, Enc(i), ts, kCacheNow).verdict, ReplayVerdict::kFresh);
  ReplayResult full = cache.Seen(1, Enc(5000), ts, kCacheNow + milliseconds(1000));
  EXPECT_EQ(full.verdict, ReplayVerdict::kFull);
  EXPECT_EQ(full.retry_after, milliseconds(599000));
  // The first key is still known: the flood did not push it out.
  EXPECT_EQ(cache.Seen(1, Enc(0), ts, kCacheNow + milliseconds(2000)).verdict, ReplayVerdict::kReplay);
  // Once the keys expire there is room again.
  EXPECT_EQ(cache.Seen(1, Enc(5000), ts, kCacheNow + milliseconds(600000)).verdict, ReplayVerdict::kFresh);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ReplayCacheTest, DefaultCapacityHoldsTwoHundredThousandKeys) {
  ReplayCache cache;
  const int64_t ts = UnixMillis(kCacheNow);
  for (int i = 0; i < 200000; ++i) ASSERT_EQ(cache.Seen(3, Enc(i), ts, kCacheNow).verdict, ReplayVerdict::kFresh);
  EXPECT_EQ(cache.Seen(3, Enc(200000), ts, kCacheNow).verdict, ReplayVerdict::kFull);
  EXPECT_EQ(cache.Seen(3, Enc(0), ts, kCacheNow).verdict, ReplayVerdict::kReplay);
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
