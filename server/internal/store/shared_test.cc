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
#include "testing/tcp_proxy.h"
#include "testing/wait.h"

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
  using V = e2e::ReplayVerdict;
  const std::string enc(32, '\x01');
  auto record = [](Store& s, uint32_t kid, const std::string& e, int64_t expires, int64_t now) {
    auto v = s.Shared()->RecordEnvelope(kid, e, expires, now, {{"src:192.0.2.1", 100}}, 1000);
    EXPECT_OK(v);
    return v ? *v : V::kFull;
  };
  EXPECT_EQ(record(*a, 7, enc, 1000, 0), V::kFresh);
  EXPECT_EQ(record(*b, 7, enc, 1000, 10), V::kReplay);
  EXPECT_EQ(record(*b, 8, enc, 1000, 10), V::kFresh);                        // another key id
  EXPECT_EQ(record(*b, 7, std::string(32, '\x02'), 1000, 10), V::kFresh);  // another key
  // Once its lifetime is over, the pair may be recorded again.
  EXPECT_EQ(record(*b, 7, enc, 3000, 1000), V::kFresh);
  EXPECT_EQ(record(*a, 7, enc, 3000, 2999), V::kReplay);
}

// A process whose clock runs ahead of another's (the database's clock
// stepped, and one of them has read it since) sweeps by its own: keys go
// ten minutes after their expiry by it, and a key that expired before what
// any sweep has let go is refused as not fresh at every process, not taken
// as new; one that expired after is taken.
TEST_F(SharedStateTest, AKeyASweepMayHaveLetGoIsNotTakenAsNewByAProcessBehind) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  using V = e2e::ReplayVerdict;
  const int64_t ahead = 1'800'000'000'000;  // a's clock
  const int64_t behind = ahead - 20 * 60 * 1000;
  const int64_t gone = ahead - 10 * 60 * 1000;  // what a's sweep lets go
  auto record = [](Store& s, char key, int64_t expires, int64_t now) {
    auto v = s.Shared()->RecordEnvelope(1, std::string(32, key), expires, now, {{"src:192.0.2.1", 100}}, 1000);
    EXPECT_OK(v);
    return v ? *v : V::kFull;
  };
  EXPECT_EQ(record(*b, 'o', gone - 1000, behind), V::kFresh);  // recorded before a swept
  EXPECT_EQ(record(*a, 'a', ahead + 300000, ahead), V::kFresh);  // a's first call sweeps
  struct Case {
    char key;
    int64_t expires;
    V want;
  } cases[] = {
      {'o', gone - 1000, V::kStale},  // its key went with the sweep
      {'x', gone, V::kStale},         // never seen, but it could have been
      {'y', gone + 1, V::kFresh},
      {'y', gone + 1, V::kReplay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.key) + " " + std::to_string(c.expires - gone));
    EXPECT_EQ(record(*b, c.key, c.expires, behind), c.want);
  }
}

// Each share is bounded for all processes together, at once; a full share
// turns away its own party only. The store's own bound counts each key
// once, as of the last sweep plus what the process itself recorded since.
TEST_F(SharedStateTest, ReplaySharesAreBoundedAcrossProcesses) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  using V = e2e::ReplayVerdict;
  const std::vector<e2e::ReplayShare> anon = {{"anon:192.0.2.1", 3}, {"anon", 50}};
  auto enc = [](int i) { return std::string(31, '\x07') + static_cast<char>(i); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*a->Shared()->RecordEnvelope(1, enc(i), 100000, 0, anon, 1000), V::kFresh);
  EXPECT_EQ(*a->Shared()->RecordEnvelope(1, enc(3), 100000, 1, anon, 1000), V::kFull);
  EXPECT_EQ(*b->Shared()->RecordEnvelope(1, enc(4), 100000, 2, anon, 1000), V::kFull);
  // A replay of a recorded key is still told as one when its share is full.
  EXPECT_EQ(*b->Shared()->RecordEnvelope(1, enc(0), 100000, 2, anon, 1000), V::kReplay);
  EXPECT_EQ(*b->Shared()->RecordEnvelope(1, enc(4), 100000, 2, {{"anon:192.0.2.9", 3}, {"anon", 50}}, 1000),
            V::kFresh);
  EXPECT_EQ(*b->Shared()->RecordEnvelope(1, enc(5), 100000, 3, {{"user:u1", 2}}, 1000), V::kFresh);
  EXPECT_EQ(*a->Shared()->RecordEnvelope(1, enc(6), 100000, 3, {{"user:u1", 2}}, 1000), V::kFresh);
  EXPECT_EQ(*b->Shared()->RecordEnvelope(1, enc(7), 100000, 3, {{"user:u1", 2}}, 1000), V::kFull);
  EXPECT_EQ(*a->Shared()->RecordEnvelope(1, enc(7), 100000, 3, {{"user:u1", 2}}, 1000), V::kFull);
  EXPECT_EQ(*b->Shared()->RecordEnvelope(1, enc(8), 100000, 3, {{"user:u2", 2}}, 1000), V::kFresh);
  // The store's own bound: seven live keys against a capacity of seven,
  // as b counted them at its first sweep (a's three) and since (its four).
  EXPECT_EQ(*b->Shared()->RecordEnvelope(1, enc(9), 100000, 20000, {{"user:u3", 2}}, 7), V::kFull);
  // Expired keys free their shares once their ten-second bucket is over
  // (these expire at 100,000, the end of theirs).
  EXPECT_EQ(*a->Shared()->RecordEnvelope(1, enc(10), 200000, 99999, anon, 1000), V::kFull);
  EXPECT_EQ(*a->Shared()->RecordEnvelope(1, enc(10), 200000, 100000, anon, 1000), V::kFresh);
}

TEST_F(SharedStateTest, IdempotencyEntriesAreSharedWithTheirAnswers) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  using St = SharedState::IdemState;
  using C = SharedState::IdemCommit;
  // A relaxed begin (a record push's) must behave as a durable one, and
  // leave its connection out of any transaction for the durable calls
  // that come after it on the same pool.
  for (C commit : {C::kRelaxed, C::kDurable}) {
    SCOPED_TRACE(commit == C::kRelaxed ? "relaxed" : "durable");
    const std::string p = commit == C::kRelaxed ? "r-" : "d-";
    const std::vector<e2e::IdemShare> u1 = {{"user:u1" + p, 10, 1 << 20}};
    EXPECT_EQ(a->Shared()->IdemBegin(p + "k1", 0, 100, u1, commit)->state, St::kStarted);
    EXPECT_EQ(b->Shared()->IdemBegin(p + "k1", 1, 100, u1, commit)->state, St::kPending);
    ASSERT_OK(a->Shared()->IdemFinish(p + "k1", std::string("{\"ok\":1}"), 600, 2, u1));
    auto kept = b->Shared()->IdemBegin(p + "k1", 3, 100, u1, commit);
    ASSERT_OK(kept);
    EXPECT_EQ(kept->state, St::kDone);
    EXPECT_EQ(kept->answer, "{\"ok\":1}");
    // An answer over its share's kept bytes is not kept; the entry is done.
    const std::vector<e2e::IdemShare> small = {{"user:u2" + p, 10, 50}};
    EXPECT_EQ(a->Shared()->IdemBegin(p + "k2", 3, 100, small, commit)->state, St::kStarted);
    ASSERT_OK(a->Shared()->IdemFinish(p + "k2", std::string(100, 'x'), 600, 3, small));
    kept = b->Shared()->IdemBegin(p + "k2", 4, 100, small, commit);
    EXPECT_EQ(kept->state, St::kDone);
    EXPECT_FALSE(kept->answer);
    // A pending entry whose request died is taken over once it expires.
    EXPECT_EQ(a->Shared()->IdemBegin(p + "k3", 0, 100, u1, commit)->state, St::kStarted);
    EXPECT_EQ(b->Shared()->IdemBegin(p + "k3", 100, 200, u1, commit)->state, St::kStarted);
    // A full share records nothing.
    const std::vector<e2e::IdemShare> one = {{"user:u3" + p, 1, 1 << 20}};
    EXPECT_EQ(a->Shared()->IdemBegin(p + "k4", 0, 100, one, commit)->state, St::kStarted);
    EXPECT_EQ(b->Shared()->IdemBegin(p + "k5", 0, 100, one, commit)->state, St::kFull);
  }
}

// One party's writes fill its own share of the idempotency records and no
// one else's, whichever process they reach; the shares' running totals
// stay equal to what the table holds through finishes, forgets, takeovers
// and sweeps.
TEST_F(SharedStateTest, IdempotencySharesBoundEachPartyAndTheirTotalsHold) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  using St = SharedState::IdemState;
  auto user = [](const std::string& id) { return std::vector<e2e::IdemShare>{{"user:" + id, 3, 100}}; };
  const std::vector<e2e::IdemShare> open9 = {{"open:192.0.2.9", 2, 100}, {"open", 3, 100}};
  const std::vector<e2e::IdemShare> open8 = {{"open:192.0.2.8", 2, 100}, {"open", 3, 100}};
  struct Step {
    Store* s;
    std::string key;
    std::vector<e2e::IdemShare> shares;
    int64_t now;
    St want;
  };
  const std::vector<Step> steps = {
      {a.get(), "u1-a", user("u1"), 0, St::kStarted},   {b.get(), "u1-b", user("u1"), 0, St::kStarted},
      {a.get(), "u1-c", user("u1"), 0, St::kStarted},   {b.get(), "u1-d", user("u1"), 0, St::kFull},
      {a.get(), "u1-a", user("u1"), 1, St::kPending},   {b.get(), "u2-a", user("u2"), 1, St::kStarted},
      {a.get(), "o9-a", open9, 1, St::kStarted},        {b.get(), "o9-b", open9, 1, St::kStarted},
      {a.get(), "o9-c", open9, 1, St::kFull},           {b.get(), "o8-a", open8, 1, St::kStarted},
      {a.get(), "o8-b", open8, 1, St::kFull},  // all open routes together: 3
  };
  for (const Step& st : steps) {
    auto got = st.s->Shared()->IdemBegin(st.key, st.now, st.now + 1000, st.shares);
    ASSERT_OK(got);
    EXPECT_EQ(got->state, st.want) << st.key;
  }
  // Answers count against the kept bytes of every share charged.
  ASSERT_OK(b->Shared()->IdemFinish("u1-a", std::string(60, 'a'), 600000, 2, user("u1")));
  ASSERT_OK(a->Shared()->IdemFinish("u1-b", std::string(60, 'b'), 600000, 2, user("u1")));  // over 100: not kept
  ASSERT_OK(a->Shared()->IdemFinish("u1-c", std::string(40, 'c'), 600000, 2, user("u1")));
  EXPECT_EQ(b->Shared()->IdemBegin("u1-a", 3, 1003, user("u1"))->answer, std::string(60, 'a'));
  EXPECT_FALSE(b->Shared()->IdemBegin("u1-b", 3, 1003, user("u1"))->answer);
  EXPECT_EQ(b->Shared()->IdemBegin("u1-c", 3, 1003, user("u1"))->answer, std::string(40, 'c'));
  // A forgotten pending entry gives its room back.
  ASSERT_OK(b->Shared()->IdemForget("o9-a"));
  EXPECT_EQ(a->Shared()->IdemBegin("o9-c", 4, 1004, open9)->state, St::kStarted);

  auto recount_holds = [&](const char* when) {
    EXPECT_EQ(CountSQL(*a, "SELECT COUNT(*) FROM (SELECT s, COUNT(*) AS n, COALESCE(SUM(e.answer_bytes), 0) AS b "
                           "FROM idem_entries e, unnest(e.shares) AS s GROUP BY s) c FULL JOIN idem_shares o ON "
                           "o.share = c.s WHERE COALESCE(c.n, 0) <> COALESCE(o.entries, 0) OR COALESCE(c.b, 0) <> "
                           "COALESCE(o.kept, 0)"),
              0)
        << when;
  };
  recount_holds("after the writes");
  // The pending entries (expired at 1,000-odd) are taken over by a new
  // begin before the next sweep (each process sweeps every 10 s), or
  // swept; done ones live on.
  EXPECT_EQ(b->Shared()->IdemBegin("u2-a", 5000, 15000, user("u2"))->state, St::kStarted);
  recount_holds("after a takeover");
  EXPECT_EQ(a->Shared()->IdemBegin("u3-a", 40000, 50000, user("u3"))->state, St::kStarted);  // sweeps at a
  recount_holds("after a sweep");
  EXPECT_EQ(CountSQL(*a, "SELECT COALESCE(SUM(entries), 0) FROM idem_shares WHERE share = 'open'"), 0);
  EXPECT_EQ(CountSQL(*a, "SELECT entries FROM idem_shares WHERE share = 'user:u1'"), 3);
  EXPECT_EQ(a->Shared()->IdemBegin("u1-d", 40001, 50001, user("u1"))->state, St::kFull);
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
  // Its session ends at the server a moment after its connection closed,
  // and the name is free only then.
  EXPECT_TRUE(kestiva::testing::WaitUntil("the ended owner's session to let the name go", std::chrono::seconds(30), [&] {
    return CountSQL(*b, "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 AND "
                        "((classid::bigint << 32) | objid::bigint) = (hashtextextended('kestiva-owner:primary', 0) & "
                        "x'ffffffffffffffff'::bigint)") == 0;
  }));
  EXPECT_TRUE(*b->Shared()->TryOwn("primary"));
  // The owner's connection is cut (a killed process looks the same to the
  // server): another takes the name, and the old owner no longer claims it.
  // The server ends a backend after pg_terminate_backend returns, and only
  // then is its lock free: each call waits until its backend is gone.
  auto c = OpenPeerStore(*b);
  EXPECT_EQ(CountSQL(*c, "SELECT COUNT(*) FROM (SELECT CASE WHEN pid = pg_backend_pid() THEN TRUE ELSE "
                         "pg_terminate_backend(pid, 60000) END AS ended FROM pg_stat_activity WHERE datname = "
                         "current_database()) s WHERE NOT ended"),
            0)
      << "every other session of the database ended";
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


// The database restarts under a process that holds a user's lock; before
// its next check, a request makes it take another user (a new session),
// and another process takes the first user, whose lock went with the old
// session. The first process hears that it lost its locks: were the new
// session taken for the old one, both would run that user's engine.
TEST_F(SharedStateTest, UserLocksLostInARestartAreReportedLostThoughANewSessionHoldsOthers) {
  auto a = OpenTestStore();
  auto b = OpenPeerStore(*a);
  SharedState &sa = *a->Shared(), &sb = *b->Shared();
  ASSERT_TRUE(*sa.TryOwnUser("u1"));
  EXPECT_FALSE(*sb.TryOwnUser("u1"));
  ASSERT_OK(kestiva::testing::PostgresDatabase::RestartServer());
  // The first call after the restart may meet its dead session; the next
  // asks on a new one.
  auto take = [](SharedState& s, const char* user) {
    auto got = s.TryOwnUser(user);
    if (!got) got = s.TryOwnUser(user);
    EXPECT_OK(got);
    return got && *got;
  };
  EXPECT_TRUE(take(sa, "u2"));
  EXPECT_TRUE(take(sb, "u1")) << "the restart freed the first user's lock";
  EXPECT_FALSE(sa.UserLocksHeld());
  // Told once; the new session and what it holds are this process's.
  EXPECT_TRUE(sa.UserLocksHeld());
  EXPECT_TRUE(take(sa, "u2"));
  EXPECT_FALSE(take(sa, "u1"));
}

// A process cut from the database (every packet of its connections
// dropped, nothing closed) loses its hold on its users: it counts the hold
// as lost within half the lease, while no other process can take them; the
// server's side of it lapses with the lease, whether or not the server has
// noticed anything, and the other process takes them; at no moment do both
// hold a user. Back on the network, the cut process holds nothing of its
// old session. The lease is three seconds here (thirty in service).
TEST_F(SharedStateTest, AProcessCutFromTheDatabaseLosesItsUsersToTheOtherWithinTheLease) {
  auto database = kestiva::testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  auto proxy = kestiva::testing::TcpProxy::Start(kestiva::testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  auto open = [](const std::string& conninfo) {
    PgOptions o;
    o.conninfo = conninfo;
    o.owner_lease = std::chrono::seconds(3);
    auto s = PgStore::Open(o);
    EXPECT_OK(s);
    return s ? std::move(*s) : nullptr;
  };
  auto a = open("host=127.0.0.1 port=" + std::to_string((*proxy)->port()) +
                " user=postgres dbname=" + (*database)->name());
  auto b = open((*database)->conninfo());
  ASSERT_TRUE(a && b);
  SharedState &sa = *a->Shared(), &sb = *b->Shared();
  ASSERT_TRUE(*sa.TryOwnUser("u1"));
  ASSERT_EQ(*sb.OwnerProcesses(), 2);
  // Renewed again and again past the lease, the hold stands: the lease as
  // the other processes read it (by the database's clock) ends a whole
  // lease later than it did when first read, so a renewal came after that
  // first end.
  auto admin = db::pg::Conn::Open((*database)->conninfo());
  ASSERT_OK(admin);
  const int64_t pid = sa.UserLockHolder("u1")->pid;
  ASSERT_NE(pid, 0);
  auto lease_end = [&] {
    return (*admin)
        ->QueryRow("SELECT split_part(application_name, ' ', 2)::bigint FROM pg_stat_activity WHERE pid = ?", {pid})
        .Int64(0);
  };
  const int64_t first_end = lease_end();
  EXPECT_TRUE(kestiva::testing::WaitUntil("the hold to be renewed past its first end", std::chrono::seconds(30),
                                          [&](std::string& seen) {
                                            const int64_t later = lease_end() - first_end;
                                            seen = "the lease ends " + std::to_string(later) + " ms later";
                                            return later >= 3000;
                                          }));
  EXPECT_TRUE(sa.UserLocksHeld());
  EXPECT_FALSE(*sb.TryOwnUser("u1"));

  (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kBlackHole);
  bool both = false;
  EXPECT_TRUE(kestiva::testing::WaitUntil(
      "the other process to take the cut process's user once its lease ran out", std::chrono::seconds(30),
      [&](std::string& seen) {
        // B first: a hold A still claims after B took the user is one both
        // have.
        Ignore(sb.OwnerProcesses());
        auto took = sb.TryOwnUser("u1");
        const bool a_holds = sa.UserLocksHeld();
        seen = std::string(took ? (*took ? "B took it" : "B could not take it") : took.error().Message()) +
               (a_holds ? ", A holds it" : ", A let it go");
        if (took && *took && a_holds) both = true;
        return took && *took;
      },
      std::chrono::milliseconds(50)));
  EXPECT_FALSE(both) << "both processes held the user at once";
  EXPECT_FALSE(sa.UserLocksHeld());

  (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kPass);
  EXPECT_TRUE(kestiva::testing::WaitUntil("the cut process to take users again on a new session",
                                          std::chrono::seconds(30), [&](std::string& seen) {
                                            auto got = sa.TryOwnUser("u2");
                                            seen = got ? "" : got.error().Message();
                                            return got && *got;
                                          }));
  EXPECT_FALSE(*sa.TryOwnUser("u1"));
  EXPECT_EQ(*sb.OwnerProcesses(), 2) << "the cut process's old session is gone";
}

// The database's disk is slower than the lease (in service: a user's erase
// rewriting a shared table on a throttled disk): every commit that waits
// for its record to reach the disk waits. Here such a commit waits for a
// standby that never answers, which holds it as a disk that slow would.
// The erase of one user waits at its commit; all the while, the process's
// hold on its other users is renewed past the lease and stands.
TEST_F(SharedStateTest, TheHoldOnUsersIsRenewedWhileAnEraseWaitsForTheDisk) {
  auto database = kestiva::testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  auto admin = db::pg::Conn::Open((*database)->conninfo());
  ASSERT_OK(admin);
  // Every session of the store commits to the disk (the test cluster's
  // own default does not).
  ASSERT_OK((*admin)->ExecScript("ALTER DATABASE " + (*database)->name() + " SET synchronous_commit = on"));
  PgOptions o;
  o.conninfo = (*database)->conninfo();
  o.owner_lease = std::chrono::seconds(3);
  auto a = PgStore::Open(o);
  ASSERT_OK(a);
  SharedState& sa = *(*a)->Shared();
  ASSERT_TRUE(*sa.TryOwnUser("u1"));
  auto erased = (*a)->CreateUser();
  ASSERT_OK(erased);
  const int64_t pid = sa.UserLockHolder("u1")->pid;
  ASSERT_NE(pid, 0);
  auto lease_end = [&] {
    // The lease as the other processes read it.
    return (*admin)
        ->QueryRow("SELECT split_part(application_name, ' ', 2)::bigint FROM pg_stat_activity WHERE pid = ?", {pid})
        .Int64(0);
  };
  auto waiting = [&] {
    return (*admin)->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'").Int64(0);
  };
  struct SlowDisk {
    db::pg::Conn& c;
    explicit SlowDisk(db::pg::Conn& conn) : c(conn) {
      EXPECT_OK(c.ExecScript("ALTER SYSTEM SET synchronous_standby_names = 'kestiva_absent_standby'"));
      EXPECT_OK(c.ExecScript("SELECT pg_reload_conf()"));
    }
    ~SlowDisk() {
      EXPECT_OK(c.ExecScript("ALTER SYSTEM RESET synchronous_standby_names"));
      EXPECT_OK(c.ExecScript("SELECT pg_reload_conf()"));
    }
  };
  // The erase is not given up on while the test watches it wait.
  struct LongAnswerWait {
    LongAnswerWait() { db::pg::Conn::SetAnswerWait(std::chrono::minutes(3)); }
    ~LongAnswerWait() { db::pg::Conn::SetAnswerWait(db::pg::Conn::kAnswerWait); }
  } patient;
  Error erase;
  std::thread eraser;
  {
    SlowDisk slow(**admin);
    eraser = std::thread([&] { erase = (*a)->DeleteUser(*erased); });
    ASSERT_TRUE(kestiva::testing::WaitUntil("the erase to wait at its commit for the disk", std::chrono::seconds(30),
                                            [&] { return waiting() >= 1; }));
    const int64_t from = lease_end();
    EXPECT_TRUE(kestiva::testing::WaitUntil(
        "the hold to be renewed two leases past the erase's wait", std::chrono::seconds(30), [&](std::string& seen) {
          seen = "lease ends " + std::to_string(lease_end() - from) + " ms later than when the erase began to wait";
          return lease_end() - from >= 6000;
        }));
    EXPECT_TRUE(sa.UserLocksHeld());
    EXPECT_GE(waiting(), 1) << "the erase still waits";
  }
  eraser.join();
  EXPECT_OK(erase);
  EXPECT_FALSE(*(*a)->UserExists(*erased));
  EXPECT_TRUE(sa.UserLocksHeld());
}

}  // namespace
}  // namespace kestiva::server::store
