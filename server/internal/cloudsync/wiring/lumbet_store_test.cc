// The phone work's store seam: the adaptor over the real store and the
// in-memory store the phone tests use keep one contract, so a test that
// passes on the memory store says something about the hub.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/base/assert_ok.h"
#include "server/internal/cloudsync/wiring/store_adaptor.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"
#include "testing/tempdir.h"

namespace kestiva::server::cloudsync {
namespace lumbet_store_test {
namespace {

// Members are destroyed from last to first, so the order is needed: the adaptor goes before the
// store it refers to, and the store before the directory that holds its files. In the memory
// backend dir and real stay null.
struct Backend {
  std::unique_ptr<kestiva::testing::TempDir> dir;
  std::unique_ptr<store::Store> real;
  std::unique_ptr<LumbetStore> s;
  std::string user, other;
  std::function<void(const LumbetPushSubscription&)> addSub;
};

Backend Real() {
  Backend b;
  b.dir = std::make_unique<kestiva::testing::TempDir>("lumbet-store");
  auto st = store::Store::Open(b.dir->path());
  EXPECT_OK(st);
  b.real = std::move(*st);
  b.user = *b.real->CreateUser();
  b.other = *b.real->CreateUser();
  b.s = std::make_unique<StoreLumbet>(*b.real);
  // The lambda takes the raw pointer, not b, because b is moved out to the fixture. The store
  // itself stays where it is on the heap, so the pointer holds as long as the Backend does.
  store::Store* raw = b.real.get();
  b.addSub = [raw](const LumbetPushSubscription& p) {
    EXPECT_OK(raw->PutPushSubscription(p.Endpoint, p.UserID, p.DeviceID, p.P256dh, p.Auth));
  };
  return b;
}

Backend Memory() {
  Backend b;
  auto m = std::make_unique<cloudsync::testing::MemoryLumbetStore>();
  cloudsync::testing::MemoryLumbetStore* raw = m.get();
  // The raw pointer was taken before this move, since AddSubscription belongs to the memory store
  // and cannot be reached through LumbetStore.
  b.s = std::move(m);
  b.user = "u1";
  b.other = "u2";
  b.addSub = [raw](const LumbetPushSubscription& p) { raw->AddSubscription(p); };
  return b;
}

// The parameter is a factory, not a finished backend, so each test builds its own empty store in
// SetUp and no state passes between tests.
class LumbetStoreContract : public ::testing::TestWithParam<std::function<Backend()>> {
 protected:
  void SetUp() override { b_ = GetParam()(); }
  Backend b_;
};

// The namespace is fixed, so the record tests below must read back from "sender_decision".
metasync::SyncRecord Rec(std::string key, std::string hlc, std::string payload, bool deleted = false) {
  metasync::SyncRecord r;
  r.Namespace = "sender_decision";
  r.LogicalKey = std::move(key);
  r.HLC = std::move(hlc);
  r.Payload = std::move(payload);
  r.Deleted = deleted;
  return r;
}

// The steps build on each other: each claim meets the lease that the step before left. A refused
// claim is still a successful call, and it names the present holder and expiry. The forced claim
// has a length of 0, so the last step can test expiry without waiting.
TEST_P(LumbetStoreContract, TheLeaseGoesToItsHolderAForcedClaimOrAfterItExpires) {
  LumbetStore& s = *b_.s;
  struct Step {
    std::string owner;
    int64_t ttl;
    bool force;
    bool granted;
    std::string holder;
  } steps[] = {
      {"desk", 60000, false, true, "desk"},          // nothing stored
      {"phone-hub", 60000, false, false, "desk"},    // held by another
      {"desk", 60000, false, true, "desk"},          // the holder renews
      {"kestiva-hub", 0, true, true, "kestiva-hub"},  // forced, expiring at once
      {"desk", 60000, false, true, "desk"},          // expired
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.owner);
    auto got = s.ClaimLumbetLease(b_.user, st.owner, st.ttl, st.force);
    ASSERT_OK(got);
    EXPECT_EQ(got->Granted, st.granted);
    EXPECT_EQ(got->Owner, st.holder);
    EXPECT_GT(got->ExpiresAt, 0);
  }
}

// Five commands are drained as 2 and then 3, which shows that a drain removes what it returns and
// keeps the order.
TEST_P(LumbetStoreContract, TheQueueDrainsOldestFirstOnceAndNeverReusesAnID) {
  LumbetStore& s = *b_.s;
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(*s.EnqueueLumbetCommand(b_.user, "c" + std::to_string(i)));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
  auto first = s.DrainLumbetCommands(b_.user, 2);
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].ID, ids[0]);
  EXPECT_EQ((*first)[0].Ciphertext, "c0");
  EXPECT_EQ((*first)[1].Ciphertext, "c1");
  // Outside 1..500 counts as 100: the rest.
  auto rest = s.DrainLumbetCommands(b_.user, 0);
  ASSERT_OK(rest);
  ASSERT_EQ(rest->size(), 3u);
  EXPECT_EQ((*rest)[2].Ciphertext, "c4");
  EXPECT_TRUE(s.DrainLumbetCommands(b_.user, 10)->empty());
  // The queue is empty at this point, so an ID worked out from the rows still present would start
  // over. The new one must still be above the last one handed out.
  EXPECT_GT(*s.EnqueueLumbetCommand(b_.user, "later"), ids.back());
  // "later" is still waiting for the first user, so an empty drain here shows that queues are kept
  // apart by user.
  EXPECT_TRUE(s.DrainLumbetCommands(b_.other, 10)->empty());
}

// Reading a result removes it, while reading a snapshot leaves it in place. In both, a second put
// replaces the first. Nothing stored is a successful call with an empty optional, not an error.
TEST_P(LumbetStoreContract, AResultIsHandedOutOnceAndTheSnapshotIsReplaced) {
  LumbetStore& s = *b_.s;
  EXPECT_FALSE(s.GetLumbetResult(b_.user, 7)->has_value());
  ASSERT_OK(s.PutLumbetResult(b_.user, 7, "first", 1));
  ASSERT_OK(s.PutLumbetResult(b_.user, 7, "second", 2));
  EXPECT_EQ(s.GetLumbetResult(b_.user, 7)->value_or(""), "second");
  EXPECT_FALSE(s.GetLumbetResult(b_.user, 7)->has_value());

  EXPECT_FALSE(s.GetLumbetSnapshot(b_.user)->has_value());
  EXPECT_FALSE(s.GetLumbetSnapshotUpdatedAt(b_.user)->has_value());
  ASSERT_OK(s.PutLumbetSnapshot(b_.user, "old", 1000));
  ASSERT_OK(s.PutLumbetSnapshot(b_.user, "new", 2000));
  auto snap = s.GetLumbetSnapshot(b_.user);
  ASSERT_OK(snap);
  ASSERT_TRUE(snap->has_value());
  EXPECT_EQ((*snap)->Ciphertext, "new");
  EXPECT_EQ((*snap)->UpdatedAt, 2000);
  // Read after GetLumbetSnapshot, so it also shows that the snapshot was not used up.
  EXPECT_EQ(s.GetLumbetSnapshotUpdatedAt(b_.user)->value_or(0), 2000);
  EXPECT_FALSE(s.GetLumbetSnapshot(b_.other)->has_value());
}

TEST_P(LumbetStoreContract, TheNewestClockWinsAndABadBatchStoresNothing) {
  LumbetStore& s = *b_.s;
  const int64_t now = metasync::NowMillis();
  // A clock is written as milliseconds, counter and device, such as "1000-1-dev". Milliseconds are
  // compared first, then the counter, so 1000-1 beats 1000-0.
  auto clock = [](int64_t ms, int c) { return std::to_string(ms) + "-" + std::to_string(c) + "-dev"; };
  auto put = s.PutRecordsAccepted(b_.user, {Rec("a|x", clock(now, 0), "v1"), Rec("a|y", clock(now, 0), "y1")});
  ASSERT_OK(put);
  EXPECT_EQ(put->Records.size(), 2u);
  EXPECT_FALSE(put->Cursor.empty());

  // An older clock loses, a newer one wins; a deletion is a record too.
  put = s.PutRecordsAccepted(b_.user, {Rec("a|x", clock(now - 5, 0), "stale"), Rec("a|y", clock(now, 1), "", true)});
  ASSERT_OK(put);
  // A record that loses is not an error: the call succeeds and Records lists only those that were
  // stored. Here a|x is 5 ms too old, and a|y wins by its counter alone.
  ASSERT_EQ(put->Records.size(), 1u);
  EXPECT_EQ(put->Records[0].LogicalKey, "a|y");
  EXPECT_EQ(s.RecordHLC(b_.user, "sender_decision", "a|y")->value_or(""), clock(now, 1));

  // One clock that does not parse refuses the whole batch.
  EXPECT_FALSE(s.PutRecordsAccepted(b_.user, {Rec("a|x", clock(now + 9, 0), "lost"), Rec("a|z", "zz", "bad")}));
  auto all = s.RecordsInNamespace(b_.user, "sender_decision");
  ASSERT_OK(all);
  // The deleted a|y is still listed, with its flag set, so that other devices can learn of the
  // deletion.
  ASSERT_EQ(all->size(), 2u);
  for (const auto& r : *all) {
    if (r.LogicalKey == "a|x") {
      EXPECT_EQ(r.Payload, "v1");
    } else {
      EXPECT_TRUE(r.Deleted);
    }
  }
  EXPECT_FALSE(s.RecordHLC(b_.user, "sender_decision", "a|z")->has_value());

  // A clock far in the future is stamped down to the store's limit.
  put = s.PutRecordsAccepted(b_.user, {Rec("a|w", clock(now + 86400000LL * 30, 0), "future")});
  ASSERT_OK(put);
  ASSERT_EQ(put->Records.size(), 1u);
  auto kept = metasync::ParseHLC(put->Records[0].HLC);
  ASSERT_OK(kept);
  // The clock was sent 30 days ahead; what is kept must lie less than one day ahead of now.
  EXPECT_LT(kept->WallMillis, now + 86400000LL);
  EXPECT_TRUE(s.RecordsInNamespace(b_.other, "sender_decision")->empty());
}

TEST_P(LumbetStoreContract, TheKeyPairIsMadeOnceAndAnEndpointBelongsToOneSubscription) {
  LumbetStore& s = *b_.s;
  int made = 0;
  // The generator returns the private key first, but VAPIDKeys returns the public key first, as
  // the checks below show. The counter makes a second call to it visible.
  auto gen = [&]() -> Result<std::pair<std::string, std::string>> {
    ++made;
    return std::make_pair(std::string("private-") + std::to_string(made), std::string("public"));
  };
  auto first = s.VAPIDKeys(gen);
  ASSERT_OK(first);
  EXPECT_EQ(first->first, "public");
  EXPECT_EQ(first->second, "private-1");
  auto again = s.VAPIDKeys(gen);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(made, 1);

  const std::string shared = "https://fcm.googleapis.com/fcm/send/shared";
  b_.addSub({"https://fcm.googleapis.com/fcm/send/one", b_.user, "d1", "p1", "a1"});
  b_.addSub({shared, b_.user, "d2", "p2", "a2"});
  auto subs = s.ListPushSubscriptions(b_.user);
  ASSERT_OK(subs);
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[0].DeviceID, "d1");
  EXPECT_EQ((*subs)[0].P256dh, "p1");
  // The browser handed the same endpoint to another sign-in: it moves.
  b_.addSub({shared, b_.other, "d3", "p3", "a3"});
  EXPECT_EQ(s.ListPushSubscriptions(b_.user)->size(), 1u);
  ASSERT_EQ(s.ListPushSubscriptions(b_.other)->size(), 1u);
  // Deletion goes by the endpoint alone, without a user. The first user's other endpoint must
  // remain.
  ASSERT_OK(s.DeletePushEndpoint(shared));
  EXPECT_EQ(s.ListPushSubscriptions(b_.user)->size(), 1u);
  EXPECT_TRUE(s.ListPushSubscriptions(b_.other)->empty());
}

// The names follow the order of the values, and names within a suite must be unique. A third
// factory would need its own name here.
INSTANTIATE_TEST_SUITE_P(Stores, LumbetStoreContract, ::testing::Values(Real, Memory),
                         [](const ::testing::TestParamInfo<std::function<Backend()>>& info) {
                           return info.index == 0 ? std::string("RealStore") : std::string("MemoryStore");
                         });

// The second record fails after the first was accepted as valid, yet a|1 must not be stored. The
// failure is used up by that call, so the next one succeeds, and RecordCalls counts both calls.
TEST(MemoryLumbetStoreTest, AFailingRecordRefusesItsWholeCall) {
  cloudsync::testing::MemoryLumbetStore s;
  const std::string h = std::to_string(metasync::NowMillis()) + "-0-hub";
  s.FailNthRecord(2);
  EXPECT_FALSE(s.PutRecordsAccepted("u", {Rec("a|1", h, "one"), Rec("a|2", h, "two")}));
  EXPECT_FALSE(s.Record("u", "sender_decision", "a|1"));
  EXPECT_OK(s.PutRecordsAccepted("u", {Rec("a|1", h, "one")}));
  EXPECT_TRUE(s.Record("u", "sender_decision", "a|1"));
  EXPECT_EQ(s.RecordCalls().size(), 2u);
}

}  // namespace
}  // namespace lumbet_store_test
}  // namespace kestiva::server::cloudsync
