#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/base/assert_ok.h"
#include "server/internal/store/content.h"
#include "server/internal/store/kinds_test.h"
#include "server/internal/store/store.h"
#include "testing/tempdir.h"

namespace kestiva::server::store {
namespace {

template <class K>
class RecordStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(RecordStoreTest, StoreKinds, StoreKindNames);


using metasync::SyncRecord;

SyncRecord Rec(std::string k, std::string h, std::string p = "payload", bool d = false) {
  return SyncRecord{"settings", std::move(k), std::move(p), std::move(h), d, "origin-device"};
}

struct RecordFixture {
  FakeClock clock;
  std::unique_ptr<Store> s = OpenTestStore(&clock);
  const std::string user = "u1";
  std::string Wall(int64_t offset_ms) { return std::to_string(s->NowMillis() + offset_ms); }
};

TYPED_TEST(RecordStoreTest, WinsByClock) {
  struct Case {
    const char* name;
    std::vector<SyncRecord> first;
    std::vector<SyncRecord> second;
    int accepted_second;
    std::string stored_hlc;
  };
  const Case cases[] = {
      {"a later clock replaces", {Rec("k", "10-0-a")}, {Rec("k", "11-0-a")}, 1, "11-0-a"},
      {"the same clock again is not accepted", {Rec("k", "10-0-a")}, {Rec("k", "10-0-a")}, 0, "10-0-a"},
      {"numeric order, not text order", {Rec("k", "9-5-z")}, {Rec("k", "10-0-a")}, 1, "10-0-a"},
      {"an earlier clock loses", {Rec("k", "10-0-a")}, {Rec("k", "9-9-z")}, 0, "10-0-a"},
      {"two in one batch, rising", {}, {Rec("k", "1-0-a"), Rec("k", "2-0-a")}, 2, "2-0-a"},
      {"two in one batch, falling", {}, {Rec("k", "2-0-a"), Rec("k", "1-0-a")}, 1, "2-0-a"},
      {"each of a batch faces the stored row or the batch's winner before it",
       {Rec("k", "5-0-a")},
       {Rec("k", "4-0-a"), Rec("j", "1-0-a"), Rec("k", "6-0-a"), Rec("k", "5-9-z"), Rec("k", "7-0-a")},
       3,
       "7-0-a"},
  };
  for (const Case& c : cases) {
    RecordFixture f;
    ASSERT_OK(f.s->PutRecordsAccepted(f.user, c.first)) << c.name;
    const std::string before = *f.s->PutRecords(f.user, {});
    auto r = f.s->PutRecordsAccepted(f.user, c.second);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(static_cast<int>(r->accepted.size()), c.accepted_second) << c.name;
    // A stored row that beat the push is numbered again (it is served
    // once more): the cursor moves past it too.
    const int served_again = std::string(c.name) == "an earlier clock loses" ? 1 : 0;
    EXPECT_EQ(std::stoll(r->cursor) - std::stoll(before), c.accepted_second + served_again) << c.name;
    EXPECT_EQ(**f.s->RecordHLC(f.user, "settings", "k"), c.stored_hlc) << c.name;
  }
}

// Whatever text a device puts in a record comes back as it was, many
// records of one push at once.
TYPED_TEST(RecordStoreTest, RecordsOfAnyTextRoundTrip) {
  RecordFixture f;
  const std::vector<std::string> texts = {"",       "plain",     "quote \" inside", "back\\slash \\\"", "{a,b}",
                                          "NULL",   "comma, and", "ünïcødé ✓",       "tab\tline\nend",   "'single'"};
  std::vector<SyncRecord> batch;
  for (size_t i = 0; i < texts.size(); ++i) {
    batch.push_back(SyncRecord{texts[i], texts[i] + "#" + std::to_string(i), texts[i], std::to_string(i + 1) + "-0-d",
                               i % 2 == 1, ""});
  }
  auto r = f.s->PutRecordsAccepted(f.user, batch);
  ASSERT_OK(r);
  ASSERT_EQ(r->accepted.size(), texts.size());
  auto page = f.s->RecordsSince(f.user, "");
  ASSERT_OK(page);
  ASSERT_EQ(page->records.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(page->records[i].Namespace, texts[i]);
    EXPECT_EQ(page->records[i].LogicalKey, texts[i] + "#" + std::to_string(i));
    EXPECT_EQ(page->records[i].Payload, texts[i]);
    EXPECT_EQ(page->records[i].Deleted, i % 2 == 1);
  }
}

TYPED_TEST(RecordStoreTest, ClockBoundAndRefusedClocks) {
  RecordFixture f;
  const int64_t now = f.s->NowMillis();
  struct Case {
    const char* name;
    int64_t lead_ms;      // of the pushed wall over the hub's time
    int64_t kept_lead_ms;  // of the stored wall
  };
  const Case cases[] = {
      {"ten days ahead is taken as the hub's time", 10LL * 24 * 3600 * 1000, 0},
      {"ten minutes ahead is taken as the hub's time", 10LL * 60 * 1000, 0},
      {"one past the allowance is taken as the hub's time", kMaxClockLeadMs + 1, 0},
      {"at the allowance is kept", kMaxClockLeadMs, kMaxClockLeadMs},
      {"a little ahead is kept", 1000, 1000},
      {"behind is kept", -60 * 1000, -60 * 1000},
  };
  for (const Case& c : cases) {
    auto r = f.s->PutRecordsAccepted(f.user, {Rec(c.name, std::to_string(now + c.lead_ms) + "-7-dev-x")});
    ASSERT_OK(r);
    const std::string want = std::to_string(now + c.kept_lead_ms) + "-7-dev-x";
    EXPECT_EQ(**f.s->RecordHLC(f.user, "settings", c.name), want) << c.name;
    ASSERT_EQ(r->accepted.size(), 1u) << c.name;
    EXPECT_EQ(r->accepted[0].HLC, want) << c.name;
  }

  // A device ten minutes ahead sets a value; a device with the right time
  // sets it again a minute later, and its change is the one kept. So is
  // the next change of the device that ran ahead, once its clock is put
  // right (its own clock still carries the old lead): that also counts as
  // the hub's time, later than the change it follows.
  ASSERT_OK(f.s->PutRecordsAccepted(f.user, {Rec("signature", f.Wall(10 * 60 * 1000) + "-0-ahead", "B")}));
  f.clock.Advance(std::chrono::minutes(1));
  auto after = f.s->PutRecordsAccepted(f.user, {Rec("signature", f.Wall(0) + "-0-right", "A")});
  ASSERT_OK(after);
  EXPECT_EQ(after->accepted.size(), 1u);
  f.clock.Advance(std::chrono::minutes(1));
  auto again = f.s->PutRecordsAccepted(f.user, {Rec("signature", f.Wall(9 * 60 * 1000) + "-1-ahead", "B2")});
  ASSERT_OK(again);
  EXPECT_EQ(again->accepted.size(), 1u);
  EXPECT_EQ(**f.s->RecordHLC(f.user, "settings", "signature"), f.Wall(0) + "-1-ahead");

  // A clock that does not parse refuses the whole batch.
  for (const char* bad : {"", "zz", "1-x-d"}) {
    auto refused = f.s->PutRecordsAccepted(f.user, {Rec("fine", "1-0-a"), Rec("bad", bad)});
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(Is(refused.error(), ErrBadRecordClock)) << bad;
    EXPECT_FALSE(*f.s->RecordHLC(f.user, "settings", "fine"));
  }
  // A row stored with a bad clock before (an older hub) is replaced by a
  // well-formed one.
  ASSERT_OK(f.s->PutRecordIfAbsent(f.user, Rec("old", "zz")));
  ASSERT_EQ(f.s->PutRecordsAccepted(f.user, {Rec("old", "10-0-a")})->accepted.size(), 1u);
}

TYPED_TEST(RecordStoreTest, AStoredRecordThatBeatsAPushIsReadAgainAfterIt) {
  struct Case {
    const char* name;
    std::vector<SyncRecord> push;
    std::string feed;  // key@clock of the feed after the push's cursor
  };
  const Case cases[] = {
      {"a write that loses serves the winner again", {Rec("k", "9-0-b")}, "k@10-0-a"},
      {"beside one that wins", {Rec("k", "9-0-b"), Rec("j", "11-0-b")}, "j@11-0-b k@10-0-a"},
      {"a later write of the batch that wins is the one served", {Rec("k", "9-0-b"), Rec("k", "12-0-b")},
       "k@12-0-b"},
      {"the same clock again serves nothing", {Rec("k", "10-0-a")}, ""},
  };
  for (const Case& c : cases) {
    RecordFixture f;
    ASSERT_OK(f.s->PutRecordsAccepted(f.user, {Rec("k", "10-0-a"), Rec("j", "1-0-a")}));
    const std::string before = *f.s->PutRecords(f.user, {});
    auto r = f.s->PutRecordsAccepted(f.user, c.push);
    ASSERT_OK(r) << c.name;
    auto page = f.s->RecordsSince(f.user, before);
    ASSERT_OK(page) << c.name;
    std::string feed;
    for (const auto& rec : page->records) feed += (feed.empty() ? "" : " ") + rec.LogicalKey + "@" + rec.HLC;
    EXPECT_EQ(feed, c.feed) << c.name;
    EXPECT_EQ(page->cursor, r->cursor) << c.name;
    if (c.feed == "k@10-0-a") {
      EXPECT_EQ(r->accepted.size(), 0u) << c.name;
      EXPECT_EQ(**f.s->RecordHLC(f.user, "settings", "k"), "10-0-a") << c.name;
    }
  }
}

// A sender's decisions are kept under one kind each; a live decision is
// weighed against the sender's other live ones whatever order they come
// in, and only the newest by clock stays live.
TYPED_TEST(RecordStoreTest, ASenderKeepsOnlyItsNewestDecisionLive) {
  const std::string bea = "me@example.com|bea@example.com", carl = "me@example.com|carl@example.com";
  auto decision = [](const char* ns, const std::string& key, const char* h, bool d = false) {
    return SyncRecord{ns, key, d ? "" : "{}", h, d, "dev"};
  };
  struct Case {
    const char* name;
    std::vector<SyncRecord> first, second;
    std::vector<std::string> accepted_second;  // "<ns> <live|deleted> <clock>" in feed order
    std::string stored;  // every decision row of bea, then carl, in namespace order
  };
  const Case cases[] = {
      {"a newer VIP withdraws the older block",
       {decision("sender_block", bea, "10-0-a")},
       {decision("sender_vip", bea, "11-0-b")},
       {"sender_vip live 11-0-b", "sender_block deleted 11-0-b"},
       "sender_block bea deleted 11-0-b; sender_vip bea live 11-0-b"},
      {"a VIP older than the block held is taken as withdrawn",
       {decision("sender_block", bea, "11-0-a")},
       {decision("sender_vip", bea, "10-0-b")},
       // and the block is fed again, for the device that put its VIP over it
       {"sender_vip deleted 10-0-b", "sender_block live 11-0-a"},
       "sender_block bea live 11-0-a; sender_vip bea deleted 10-0-b"},
      {"both in one batch, the older after",
       {},
       {decision("sender_vip", bea, "11-0-b"), decision("sender_block", bea, "10-0-a")},
       {"sender_vip live 11-0-b", "sender_block deleted 10-0-a"},
       "sender_block bea deleted 10-0-a; sender_vip bea live 11-0-b"},
      {"a device's own change: the old decision's tombstone, then the new one",
       {decision("sender_block", bea, "10-0-a")},
       {decision("sender_block", bea, "11-0-a", true), decision("sender_vip", bea, "12-0-a")},
       {"sender_block deleted 11-0-a", "sender_vip live 12-0-a"},
       "sender_block bea deleted 11-0-a; sender_vip bea live 12-0-a"},
      {"an older decision's tombstone after the newer one changes nothing",
       {decision("sender_vip", bea, "11-0-b")},
       {decision("sender_block", bea, "10-0-a"), decision("sender_block", bea, "10-5-a", true)},
       {"sender_block deleted 10-0-a", "sender_vip live 11-0-b", "sender_block deleted 10-5-a"},
       "sender_block bea deleted 10-5-a; sender_vip bea live 11-0-b"},
      {"another sender's decision is not weighed",
       {decision("sender_block", bea, "11-0-a")},
       {decision("sender_vip", carl, "10-0-b")},
       {"sender_vip live 10-0-b"},
       "sender_block bea live 11-0-a; sender_vip carl live 10-0-b"},
  };
  for (const Case& c : cases) {
    RecordFixture f;
    ASSERT_OK(f.s->PutRecordsAccepted(f.user, c.first)) << c.name;
    auto r = f.s->PutRecordsAccepted(f.user, c.second);
    ASSERT_OK(r) << c.name;
    std::vector<std::string> got;
    for (const auto& a : r->accepted) {
      got.push_back(a.Namespace + (a.Deleted ? " deleted " : " live ") + a.HLC);
      EXPECT_EQ(a.Payload, a.Deleted ? "" : "{}") << c.name;
    }
    EXPECT_EQ(got, c.accepted_second) << c.name;
    std::string stored;
    for (const char* ns : {"sender_allow", "sender_block", "sender_feed", "sender_vip"}) {
      auto rows = f.s->RecordsInNamespace(f.user, ns);
      ASSERT_OK(rows);
      for (const auto& row : *rows) {
        stored += std::string(stored.empty() ? "" : "; ") + ns + " " + (row.LogicalKey == bea ? "bea" : "carl") +
                  (row.Deleted ? " deleted " : " live ") + row.HLC;
      }
    }
    EXPECT_EQ(stored, c.stored) << c.name;
  }
  // Two live decisions of one sender left by an earlier hub: the next
  // decision faces both, and only the newest of the three stays live.
  RecordFixture f;
  ASSERT_OK(f.s->PutRecordIfAbsent(f.user, decision("sender_block", bea, "10-0-a")));
  ASSERT_OK(f.s->PutRecordIfAbsent(f.user, decision("sender_vip", bea, "12-0-b")));
  ASSERT_OK(f.s->PutRecordsAccepted(f.user, {decision("sender_feed", bea, "11-0-c")}));
  std::string live;
  for (const char* ns : {"sender_block", "sender_feed", "sender_vip"}) {
    auto rows = f.s->RecordsInNamespace(f.user, ns);
    ASSERT_OK(rows);
    for (const auto& row : *rows) {
      live += std::string(live.empty() ? "" : ", ") + ns + (row.Deleted ? " deleted " : " live ") + row.HLC;
    }
  }
  EXPECT_EQ(live, "sender_block deleted 12-0-b, sender_feed deleted 11-0-c, sender_vip live 12-0-b");
}

TYPED_TEST(RecordStoreTest, FeedPages) {
  RecordFixture f;
  ASSERT_OK(f.s->PutRecordsAccepted(f.user, {Rec("a", "1-0-d"), Rec("b", "1-0-d", "", true)}));
  auto p1 = f.s->RecordsSincePage(f.user, "", 1);
  ASSERT_OK(p1);
  ASSERT_EQ(p1->records.size(), 1u);
  EXPECT_TRUE(p1->more);
  EXPECT_EQ(p1->cursor, "1");
  EXPECT_EQ(p1->records[0].Origin, "");
  auto p2 = f.s->RecordsSincePage(f.user, p1->cursor, 1);
  ASSERT_EQ(p2->records.size(), 1u);
  EXPECT_FALSE(p2->more);
  EXPECT_TRUE(p2->records[0].Deleted);
  auto beyond = f.s->RecordsSincePage(f.user, "9", 10);
  EXPECT_TRUE(beyond->records.empty());
  EXPECT_FALSE(beyond->more);
  EXPECT_EQ(beyond->cursor, "9");
  EXPECT_EQ(f.s->RecordsSincePage(f.user, "junk", 10)->records.size(), 2u);
  EXPECT_EQ(f.s->RecordsSincePage(f.user, "9", 10)->cursor, "9");
  EXPECT_EQ(f.s->RecordsSince(f.user, "junk")->cursor, "2");
  // A rewrite moves the record to its new position only.
  ASSERT_OK(f.s->PutRecords(f.user, {Rec("a", "2-0-d")}));
  auto after = f.s->RecordsSince(f.user, "1");
  ASSERT_EQ(after->records.size(), 2u);
  EXPECT_EQ(after->records[0].LogicalKey, "b");
  EXPECT_EQ(after->records[1].LogicalKey, "a");
  EXPECT_EQ(f.s->RecordsInNamespace(f.user, "settings")->size(), 2u);

  EXPECT_FALSE(*f.s->PutRecordIfAbsent(f.user, Rec("a", "9-0-x")));
  EXPECT_EQ(f.s->RecordsSince(f.user, "")->cursor, "3");
  EXPECT_TRUE(*f.s->PutRecordIfAbsent(f.user, Rec("c", "1-0-x")));
  EXPECT_EQ(f.s->RecordsSince(f.user, "")->cursor, "4");
}

// Pages of records near their size limit stay within what one answer can
// carry, and every record is reached.
TYPED_TEST(RecordStoreTest, FeedPagesAreBoundedByTheirPayloadBytes) {
  RecordFixture f;
  const std::string big(1000 * 1000, 'x');
  std::vector<SyncRecord> batch;
  for (int i = 0; i < 40; ++i) batch.push_back(Rec("big-" + std::to_string(i), "1-0-d", big));
  ASSERT_OK(f.s->PutRecordsAccepted(f.user, batch));
  std::string cursor;
  size_t seen = 0, pages = 0;
  for (bool more = true; more && pages < 10; ++pages) {
    auto page = f.s->RecordsSincePage(f.user, cursor, 5000);
    ASSERT_OK(page);
    size_t bytes = 0;
    for (const auto& r : page->records) bytes += r.Payload.size();
    EXPECT_LE(bytes, kFeedPageBytes);
    EXPECT_FALSE(page->records.empty());
    seen += page->records.size();
    cursor = page->cursor;
    more = page->more;
  }
  EXPECT_EQ(seen, 40u);
  EXPECT_EQ(pages, 3u) << "16 records of 1 MB to a page";
}

TYPED_TEST(RecordStoreTest, FailureMidBatchStoresNothing) {
  RecordFixture f;
  ASSERT_OK(f.s->PutRecords(f.user, {Rec("first", "1-0-a")}));
  ASSERT_OK(InjectInsertFailure(*f.s, "sync_records", "NEW.logical_key = 'boom'", f.user));
  auto r = f.s->PutRecordsAccepted(f.user, {Rec("x", "2-0-a"), Rec("boom", "2-0-a"), Rec("y", "2-0-a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(f.s->RecordsSince(f.user, "")->records.size(), 1u);
  EXPECT_EQ(*f.s->PutRecords(f.user, {}), "1");
}

TYPED_TEST(RecordStoreTest, PullerPagingDuringConcurrentPushesSeesEveryRecordOnceInOrder) {
  // Two writers (on the hosted store, two hub processes with a pool each)
  // push batches for one user while a reader pages through the feed. A
  // sequence handed out before an earlier one commits would let the reader
  // step past a write for good.
  auto a = OpenTestStore();
  auto b = a->Kind() == "postgres" ? OpenPeerStore(*a) : nullptr;
  Store* writers[] = {a.get(), b ? b.get() : a.get()};
  constexpr int kPerThread = 120, kThreads = 4, kBatch = 3;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store* w = writers[t % 2];
      for (int i = 0; i < kPerThread; i += kBatch) {
        std::vector<SyncRecord> batch;
        for (int j = i; j < i + kBatch; ++j) batch.push_back(Rec("w" + std::to_string(t) + "-" + std::to_string(j), "1-0-d"));
        EXPECT_OK(w->PutRecords("u1", batch));
      }
      ++done;
    });
  }
  std::set<std::string> seen;
  std::string cursor;
  int64_t last = 0;
  for (;;) {
    const bool finished = done == kThreads;
    auto page = a->RecordsSincePage("u1", cursor, 7);
    ASSERT_OK(page);
    for (const SyncRecord& r : page->records) EXPECT_TRUE(seen.insert(r.LogicalKey).second) << r.LogicalKey;
    EXPECT_GE(std::stoll(page->cursor), last);
    last = std::stoll(page->cursor);
    cursor = page->cursor;
    if (finished && page->records.empty()) break;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(last, kThreads * kPerThread);
}

TEST(RecordFileStoreTest, ConcurrentPushesGetUniqueRisingSequences) {
  testing::TempDir dir("hubrecords");
  auto s = std::move(*Store::Open(dir.path()));
  constexpr int kThreads = 6, kPushes = 30;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> cursors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPushes; ++i) {
        auto c = s->PutRecords("u1", {Rec("t" + std::to_string(t) + "-" + std::to_string(i), "1-0-d")});
        if (c) cursors[t].push_back(*c);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& per : cursors) {
    ASSERT_EQ(per.size(), static_cast<size_t>(kPushes));
    for (size_t i = 1; i < per.size(); ++i) EXPECT_LT(std::stoll(per[i - 1]), std::stoll(per[i]));
    for (const auto& c : per) all.insert(std::stoll(c));
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPushes));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kPushes);
  // Every write appears once in the feed, in sequence order.
  auto feed = s->RecordsSince("u1", "");
  ASSERT_EQ(feed->records.size(), static_cast<size_t>(kThreads * kPushes));
}

}  // namespace
}  // namespace kestiva::server::store
