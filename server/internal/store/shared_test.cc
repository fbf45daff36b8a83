// What hub processes share through the hosted store; each case uses two
// stores on one database, as two processes would.
#include "server/internal/store/shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/assert_ok.h"
#include "server/internal/store/kinds_test.h"

namespace kestiva::server::store {
namespace {

// The embedded store shares nothing: one process holds it alone.
TEST(SharedStateSqliteTest, TheEmbeddedStoreHasNone) {
  auto s = Store::Open(":memory:");
  ASSERT_OK(s);
  EXPECT_EQ((*s)->Shared(), nullptr);
}

using SharedStateTest = StoreKindTest<PgKind>;

TEST_F(SharedStateTest, APublishReachesTheListenersOfEveryProcess) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> at_a, at_b;
  auto listen = [&](Store& s, std::vector<std::string>& into) {
    return s.Shared()->Listen([&](const std::string& user) {
      std::lock_guard lock(mu);
      into.push_back(user);
      cv.notify_all();
    });
  };
  ASSERT_OK(listen(*a, at_a));
  ASSERT_OK(listen(*b, at_b));
  ASSERT_OK(b->Shared()->Publish("u1"));
  ASSERT_OK(a->Shared()->Publish("u2"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return at_a.size() == 2 && at_b.size() == 2; }));
  EXPECT_EQ(at_a, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(at_b, (std::vector<std::string>{"u1", "u2"}));
}

// The sealed channel's keys change one process at a time (every edit sees
// what the one before it wrote), and every process hears of each change
// once it is committed; an edit that fails or changes nothing is not heard.
TEST_F(SharedStateTest, KeyEditsRunOneAtATimeAndEveryProcessHearsOfThem) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> heard_a, heard_b;
  for (auto [s, heard] : {std::pair{a.get(), &heard_a}, std::pair{b.get(), &heard_b}}) {
    s->Shared()->OnKeysChanged([&, heard](const std::string& kind) {
      std::lock_guard lock(mu);
      ++(*heard)[kind];
      cv.notify_all();
    });
    ASSERT_OK(s->Shared()->Listen([](const std::string&) {}));
  }
  // Each edit adds the key after the highest it read.
  const std::string sealed("\x00sealed\xff", 8);
  auto add_next = [&](const std::vector<SharedState::KeyRow>& rows) -> Result<SharedState::KeyChange> {
    uint32_t top = 0;
    for (const auto& r : rows) top = std::max(top, r.kid);
    std::this_thread::yield();
    return SharedState::KeyChange{{{top + 1, sealed, 100}}, {}};
  };
  std::vector<std::thread> editors;
  for (int i = 0; i < 8; ++i) {
    editors.emplace_back([&, s = i % 2 ? a.get() : b.get()] { EXPECT_OK(s->Shared()->UpdateKeys("epoch", add_next)); });
  }
  for (auto& t : editors) t.join();
  auto rows = b->Shared()->Keys("epoch");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 8u);
  for (size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].kid, i + 1);
    EXPECT_EQ((*rows)[i].sealed, sealed);
    EXPECT_EQ((*rows)[i].created, 100);
  }

  EXPECT_FALSE(a->Shared()
                   ->UpdateKeys("epoch",
                                [](const std::vector<SharedState::KeyRow>&) -> Result<SharedState::KeyChange> {
                                  return Fail(Error::New("no random bytes"));
                                })
                   .ok());
  ASSERT_OK(a->Shared()->UpdateKeys("epoch", [](const std::vector<SharedState::KeyRow>&) -> Result<SharedState::KeyChange> {
    return SharedState::KeyChange{};
  }));
  ASSERT_OK(a->Shared()->UpdateKeys("epoch", [](const std::vector<SharedState::KeyRow>&) -> Result<SharedState::KeyChange> {
    return SharedState::KeyChange{{{3, "new", 200}}, {1, 2}};
  }));
  rows = a->Shared()->Keys("epoch");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 6u);
  EXPECT_EQ(rows->front().kid, 3u);
  EXPECT_EQ(rows->front().sealed, "new");
  EXPECT_TRUE(b->Shared()->Keys("other")->empty());
  // Notices come in commit order: once the last edit's is heard, nothing
  // of the two that changed nothing can still be on its way.
  ASSERT_OK(b->Shared()->UpdateKeys("last", add_next));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return heard_a["last"] == 1 && heard_b["last"] == 1; }));
  EXPECT_EQ(heard_a["epoch"], 9);
  EXPECT_EQ(heard_b["epoch"], 9);
  lock.unlock();
  a->Shared()->OnKeysChanged(nullptr);
  b->Shared()->OnKeysChanged(nullptr);
}

TEST_F(SharedStateTest, AnEnvelopeSeenByOneProcessIsAReplayAtTheOther) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  const std::string enc(32, '\x01');
  EXPECT_TRUE(*a->Shared()->RecordEnvelope(7, enc, 1000, 0));
  EXPECT_FALSE(*b->Shared()->RecordEnvelope(7, enc, 1000, 10));
  EXPECT_TRUE(*b->Shared()->RecordEnvelope(8, enc, 1000, 10));                       // another key id
  EXPECT_TRUE(*b->Shared()->RecordEnvelope(7, std::string(32, '\x02'), 1000, 10));  // another key
  // Once its lifetime is over, the pair may be recorded again.
  EXPECT_TRUE(*b->Shared()->RecordEnvelope(7, enc, 3000, 1000));
  EXPECT_FALSE(*a->Shared()->RecordEnvelope(7, enc, 3000, 2999));
}

TEST_F(SharedStateTest, IdempotencyEntriesAreSharedWithTheirAnswers) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  using St = SharedState::IdemState;
  EXPECT_EQ(a->Shared()->IdemBegin("k1", 0, 100, 10)->state, St::kStarted);
  EXPECT_EQ(b->Shared()->IdemBegin("k1", 1, 100, 10)->state, St::kPending);
  ASSERT_OK(a->Shared()->IdemFinish("k1", std::string("{\"ok\":1}"), 600, 2, 1 << 20));
  auto kept = b->Shared()->IdemBegin("k1", 3, 100, 10);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->state, St::kDone);
  EXPECT_EQ(kept->answer, "{\"ok\":1}");
  // An answer over the kept bytes' budget is not kept; the entry is done.
  EXPECT_EQ(a->Shared()->IdemBegin("k2", 3, 100, 10)->state, St::kStarted);
  ASSERT_OK(a->Shared()->IdemFinish("k2", std::string(100, 'x'), 600, 3, 50));
  kept = b->Shared()->IdemBegin("k2", 4, 100, 10);
  EXPECT_EQ(kept->state, St::kDone);
  EXPECT_FALSE(kept->answer);
  // A pending entry whose request died is taken over once it expires.
  EXPECT_EQ(a->Shared()->IdemBegin("k3", 0, 100, 10)->state, St::kStarted);
  EXPECT_EQ(b->Shared()->IdemBegin("k3", 100, 200, 10)->state, St::kStarted);
}

TEST_F(SharedStateTest, GraceThrottlesAndSpacingAreOneForAllProcesses) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  ASSERT_OK(a->Shared()->PutGrace("h1", "sealed-pair", 1000, 60000));
  EXPECT_EQ(*b->Shared()->GetGrace("h1", 1000 - 60000), "sealed-pair");
  EXPECT_FALSE(*b->Shared()->GetGrace("h1", 1001));  // older than the grace
  EXPECT_FALSE(*b->Shared()->GetGrace("h2", 0));

  // Three hits a minute, counted across both processes.
  struct Hit {
    Store* s;
    int64_t now;
    bool allowed;
  } hits[] = {{a.get(), 0, true},     {b.get(), 10, true},     {a.get(), 20, true},     {b.get(), 30, false},
              {a.get(), 59999, false}, {b.get(), 60000, true}, {a.get(), 60005, false}, {b.get(), 60011, true}};
  for (const Hit& h : hits) EXPECT_EQ(*h.s->Shared()->AllowHit("ip:1.2.3.4", 60000, 3, h.now), h.allowed) << h.now;
  EXPECT_TRUE(*b->Shared()->AllowHit("ip:5.6.7.8", 60000, 3, 60011));

  EXPECT_TRUE(*a->Shared()->TakeSpacing("u1:warn", 300000, 1000));
  EXPECT_FALSE(*b->Shared()->TakeSpacing("u1:warn", 300000, 2000));
  EXPECT_TRUE(*b->Shared()->TakeSpacing("u1:error", 300000, 2000));
  EXPECT_TRUE(*b->Shared()->TakeSpacing("u1:warn", 300000, 301000));
}

TEST_F(SharedStateTest, OneProcessOwnsANameUntilItDies) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  EXPECT_TRUE(*a->Shared()->TryOwn("primary"));
  EXPECT_TRUE(*a->Shared()->TryOwn("primary"));  // still its own
  EXPECT_FALSE(*b->Shared()->TryOwn("primary"));
  a.reset();  // the owner ends
  EXPECT_TRUE(*b->Shared()->TryOwn("primary"));
  // The owner's connection is cut (a killed process looks the same to the
  // server): another takes the name, and the old owner no longer claims it.
  auto c = OpenPeerStore(*b);
  ASSERT_OK(ExecSQL(*c, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND pid <> pg_backend_pid()"));
  EXPECT_TRUE(*c->Shared()->TryOwn("primary"));
  EXPECT_FALSE(*b->Shared()->TryOwn("primary"));
}

// Users' engine locks: one process holds each, they all go with the
// session that holds them, and the server counts the processes taking
// them.
TEST_F(SharedStateTest, EachUsersLockHasOneHolderAndAllGoWithItsSession) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  SharedState &sa = *a->Shared(), &sb = *b->Shared();
  EXPECT_EQ(*sa.OwnerProcesses(), 1);
  EXPECT_EQ(*sb.OwnerProcesses(), 2);
  struct Take {
    SharedState* s;
    const char* user;
    bool got;
  } takes[] = {{&sa, "u1", true}, {&sa, "u1", true}, {&sb, "u1", false}, {&sb, "u2", true}, {&sa, "u2", false}};
  for (const Take& t : takes) EXPECT_EQ(*t.s->TryOwnUser(t.user), t.got) << t.user;
  // Taken twice, given back once: free (no lock is counted twice).
  ASSERT_OK(sa.ReleaseUser("u1"));
  EXPECT_TRUE(*sb.TryOwnUser("u1"));
  EXPECT_FALSE(*sa.TryOwnUser("u1"));
  EXPECT_TRUE(sa.UserLocksHeld());
  // B's session is cut (as if its process were killed): every lock of
  // it is free for A, B knows it lost them, and it counts again once it
  // asks.
  auto c = OpenPeerStore(*a);
  // (B alone holds user locks now; the wait lets the session end first.)
  ASSERT_OK(ExecSQL(*c, "SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory' AND "
                        "objsubid = 1 AND granted"));
  EXPECT_FALSE(sb.UserLocksHeld());
  EXPECT_TRUE(sa.UserLocksHeld());
  EXPECT_TRUE(*sa.TryOwnUser("u1"));
  EXPECT_TRUE(*sa.TryOwnUser("u2"));
  EXPECT_EQ(*sa.OwnerProcesses(), 1);
  EXPECT_FALSE(*sb.TryOwnUser("u2"));
  EXPECT_EQ(*sa.OwnerProcesses(), 2);
}

}  // namespace
}  // namespace kestiva::server::store
