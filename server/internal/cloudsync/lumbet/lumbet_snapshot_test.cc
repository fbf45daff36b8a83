// The hub's phone glance per user: the pacing of builds (the delay rule,
// kicks folding into one build and one follow-up, forced builds waiting
// for a scheduled one, the start-up refresh, the process-wide bound), and
// one build over a real mail store: sealed with the user's key, stored
// only when it changed or ten minutes passed or someone else replaced it,
// and every failure leaving the stored snapshot as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "core/base/text.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/keys/keys.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/lumbet_fixture_test.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync {
namespace lumbet_snapshot_test {
namespace {

using namespace std::chrono_literals;
using lumbet_fixture::Eventually;
using lumbet_fixture::FakeUsers;

// Timers the test fires by hand, with the delay each was armed with.
struct ManualTimers {
  std::mutex mu;
  std::vector<std::pair<Duration, std::function<void()>>> armed;
  void Install(LumbetSnapshots& s) {
    s.lumbetAfter = [this](Duration d, std::function<void()> fn) {
      std::lock_guard lock(mu);
      armed.emplace_back(d, std::move(fn));
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return armed.size();
  }
  Duration Delay(size_t i) {
    std::lock_guard lock(mu);
    return armed.at(i).first;
  }
  void Fire(size_t i) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = armed.at(i).second;
    }
    fn();
  }
};

// A build the test holds open.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, done = 0;
  std::vector<std::string> order;
  bool Build(const std::string& who) {
    std::unique_lock lock(mu);
    ++running;
    most = std::max(most, running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    ++done;
    order.push_back(who);
    cv.notify_all();
    return false;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return running >= n; });
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return done >= n; });
  }
};

class LumbetScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users_.records = &store_;
    timers_.Install(snaps_);
  }
  FakeClock clock_{*ParseRFC3339("2026-12-19T12:00:00Z")};
  testing::MemoryLumbetStore store_{&clock_};
  FakeUsers users_;
  Lumbet lumbet_{&store_, &users_, &clock_};
  LumbetSnapshots snaps_{lumbet_};
  ManualTimers timers_;
  std::vector<std::string> log_;
};

TEST_F(LumbetScheduleTest, TheNextBuildWaitsAfterTheLastOneByItsCost) {
  const TimePoint now = clock_.Now();
  struct Case {
    const char* name;
    Duration ended_ago, took;
    bool seeding, first, soon;
    Duration want;
  } cases[] = {
      {"first build", 0s, 0s, false, true, false, 1s},
      {"quick build 2 s ago", 2s, 100ms, false, false, false, 1s},
      {"slow build: gap capped at 30 s", 0s, 10s, false, false, false, 30s},
      {"seeding, 1 s build", 0s, 1s, true, false, false, 15s},
      {"seeding, 5 s build", 0s, 5s, true, false, false, 20s},
      {"long ago", 45s, 100ms, false, false, false, 1s},
      {"4 x 2 s ended 3 s ago", 3s, 2s, false, false, false, 5s},
      // After a change a user made: as long again as the last build took,
      // between 1 s and 5 s, seeding or not.
      {"a user's change, seeding, 1 s build just ended", 0s, 1s, true, false, true, 1s},
      {"a user's change, seeding, 3 s build", 0s, 3s, true, false, true, 3s},
      {"a user's change after a 20 s build: 5 s", 0s, 20s, false, false, true, 5s},
      {"a user's change, the first build", 0s, 0s, true, true, true, 1s},
  };
  for (const auto& c : cases) {
    lumbetUserSched s;
    if (!c.first) {
      s.lastEnd = now - c.ended_ago;
      s.lastDur = c.took;
      s.seeding = c.seeding;
    }
    EXPECT_EQ(s.delay(now, c.soon), c.want) << c.name;
  }
}

TEST_F(LumbetScheduleTest, KicksDuringABuildCauseExactlyOneMore) {
  Gate gate;
  snaps_.lumbetBuildFn = [&](const std::string& u) { return gate.Build(u); };
  snaps_.kickLumbetSnapshot("u1");  // snapshots are off: nothing
  EXPECT_EQ(timers_.Count(), 0u);
  snaps_.EnableLumbetSnapshots([&](const std::string& line) { log_.push_back(line); });
  snaps_.kickLumbetSnapshot("");
  EXPECT_EQ(timers_.Count(), 0u);

  snaps_.kickLumbetSnapshot("u1");
  snaps_.kickLumbetSnapshot("u1");  // a timer is armed: folded into it
  lumbet_.kickSnapshot("u1");       // the component's kick is this one
  ASSERT_EQ(timers_.Count(), 1u);
  EXPECT_EQ(timers_.Delay(0), 1s);

  timers_.Fire(0);
  ASSERT_TRUE(gate.WaitRunning(1));
  for (int i = 0; i < 10; ++i) snaps_.kickLumbetSnapshot("u1");
  EXPECT_EQ(timers_.Count(), 1u);  // nothing armed during the build
  clock_.Advance(200ms);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return timers_.Count() == 2; }));
  EXPECT_EQ(timers_.Delay(1), 3s);  // from the end of the running build
  timers_.Fire(1);
  ASSERT_TRUE(gate.WaitDone(2));
  ASSERT_TRUE(Eventually([&] { return !snaps_.state("u1").running; }));
  EXPECT_EQ(timers_.Count(), 2u);  // no kick came during the second build
  EXPECT_FALSE(snaps_.state("u1").scheduled);
}

// While the user's accounts seed, the hub's own kicks wait 15 s after a
// build; a change a user made on a device brings the armed build forward
// (the timer armed for later then does nothing), and one made during a
// build has the follow-up wait as briefly.
TEST_F(LumbetScheduleTest, AChangeAUserMadeIsBuiltWithinSecondsWhileTheAccountsSeed) {
  Gate gate;
  std::atomic<int> built{0};
  std::atomic<bool> hold{false};
  snaps_.lumbetBuildFn = [&](const std::string& u) {
    ++built;
    return hold ? gate.Build(u) : false;
  };
  snaps_.lumbetSeedingFn = [](const std::string&) { return true; };
  snaps_.EnableLumbetSnapshots(nullptr);
  const auto idle = [&](int n) { return Eventually([&] { return built == n && !snaps_.state("u1").running; }); };
  snaps_.kickLumbetSnapshot("u1");
  timers_.Fire(0);
  ASSERT_TRUE(idle(1));

  snaps_.kickLumbetSnapshot("u1");  // the hub's own: the seeding gap
  ASSERT_EQ(timers_.Count(), 2u);
  EXPECT_EQ(timers_.Delay(1), 15s);
  lumbet_.kickSnapshot("u1", true);  // a device's archive
  ASSERT_EQ(timers_.Count(), 3u);
  EXPECT_EQ(timers_.Delay(2), 1s);
  snaps_.kickLumbetSnapshot("u1", true);  // already brought forward
  EXPECT_EQ(timers_.Count(), 3u);
  timers_.Fire(2);
  ASSERT_TRUE(idle(2));
  timers_.Fire(1);  // the one armed for later finds nothing to do
  EXPECT_FALSE(snaps_.state("u1").scheduled);

  // During a build: the follow-up waits as long as that build took.
  hold = true;
  snaps_.kickLumbetSnapshot("u1");
  ASSERT_EQ(timers_.Count(), 4u);
  timers_.Fire(3);
  ASSERT_TRUE(gate.WaitRunning(1));
  snaps_.kickLumbetSnapshot("u1", true);
  clock_.Advance(2s);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return timers_.Count() == 5; }));
  EXPECT_EQ(timers_.Delay(4), 2s);
  EXPECT_EQ(built, 3);
}

TEST_F(LumbetScheduleTest, AForcedBuildWaitsForTheScheduledOne) {
  Gate gate;
  snaps_.lumbetBuildFn = [&](const std::string& u) { return gate.Build(u); };
  snaps_.EnableLumbetSnapshots(nullptr);
  snaps_.kickLumbetSnapshot("u1");
  timers_.Fire(0);
  ASSERT_TRUE(gate.WaitRunning(1));
  std::thread forced([&] { lumbet_.buildSnapshotNow("u1"); });
  // The forced build cannot start while the scheduled one holds the lock.
  std::this_thread::yield();
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.running, 1);
  }
  gate.Open();
  forced.join();
  EXPECT_EQ(gate.done, 2);
  EXPECT_EQ(gate.most, 1);
}

TEST_F(LumbetScheduleTest, BuildsOfManyUsersRunAtMostTheBoundAtOnce) {
  Gate gate;
  snaps_.MaxBuilds = 2;
  snaps_.lumbetBuildFn = [&](const std::string& u) { return gate.Build(u); };
  snaps_.EnableLumbetSnapshots(nullptr);
  for (int i = 0; i < 6; ++i) snaps_.kickLumbetSnapshot("u" + std::to_string(i));
  ASSERT_EQ(timers_.Count(), 6u);
  for (size_t i = 0; i < 6; ++i) timers_.Fire(i);
  ASSERT_TRUE(gate.WaitRunning(2));
  gate.Open();
  ASSERT_TRUE(gate.WaitDone(6));
  EXPECT_EQ(gate.most, 2);
}

TEST_F(LumbetScheduleTest, TheStartUpRefreshKicksTheUsersLoadedFirst) {
  snaps_.lumbetBuildFn = [](const std::string&) { return false; };
  snaps_.EnableLumbetSnapshots([&](const std::string& line) { log_.push_back(line); });
  clock_.BlockUntilPending(1);
  clock_.Advance(5s);  // no user loaded yet: the next attempt
  clock_.BlockUntilPending(1);
  {
    std::lock_guard lock(users_.mu);
    users_.live = {"u1", "u2"};
  }
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return timers_.Count() == 2; }));
  EXPECT_EQ(log_, std::vector<std::string>{"lumbet: startup refresh for 2 user(s)"});
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // the task ended
}

TEST_F(LumbetScheduleTest, TheStartUpRefreshGivesUpAfterAMinuteWithoutUsers) {
  snaps_.EnableLumbetSnapshots([&](const std::string& line) { log_.push_back(line); });
  for (int i = 0; i < kLumbetStartupAttempts; ++i) {
    clock_.BlockUntilPending(1);
    clock_.Advance(5s);
  }
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 0; }));
  {
    std::lock_guard lock(users_.mu);
    users_.live = {"u1"};
  }
  clock_.Advance(5s);
  EXPECT_EQ(timers_.Count(), 0u);
  EXPECT_TRUE(log_.empty());
  snaps_.kickLumbetSnapshot("u1");  // later kicks work as ever
  EXPECT_EQ(timers_.Count(), 1u);
}

// ---- One build over a real store.

class LumbetBuildTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    users_.records = &store_;
    users_.dbs["u1"] = db_;
    users_.keys["u1"] = std::string(32, 'k');
    snaps_.lumbetAfter = [](Duration, std::function<void()>) {};
    snaps_.EnableLumbetSnapshots([this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    });
    db::TestMsg m;
    m.id = "m1";
    m.split_inbox_id = "imbox";
    m.message_id = "<m1@x>";
    m.thread_id = "m1";
    m.timestamp = FormatRFC3339(clock_.Now() - 1h);
    Insert(m);
  }
  // The stored snapshot opened with the user's key.
  OrderedJson Stored() {
    auto got = store_.GetLumbetSnapshot("u1");
    EXPECT_TRUE(got && *got);
    if (!got || !*got) return {};
    auto plain = keys::DecryptWithKey(users_.keys["u1"], (*got)->Ciphertext);
    EXPECT_TRUE(plain) << (plain ? "" : plain.error().Message());
    return plain ? OrderedJson::parse(*plain) : OrderedJson{};
  }
  int64_t Stamp() {
    auto got = store_.GetLumbetSnapshotUpdatedAt("u1");
    return got && *got ? **got : 0;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  FakeClock clock_{*ParseRFC3339("2026-12-19T12:00:00Z")};
  testing::MemoryLumbetStore store_{&clock_};
  FakeUsers users_;
  Lumbet lumbet_{&store_, &users_, &clock_};
  LumbetSnapshots snaps_{lumbet_};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(LumbetBuildTest, ABuildIsSealedStoredAndAnnounced) {
  snaps_.CapWired = [](const std::string& w) { return w == "receipts" || w == "open" || w == "notes"; };
  EXPECT_FALSE(snaps_.buildLumbetSnapshot("u1", false));
  auto snap = Stored();
  ASSERT_TRUE(snap.is_object());
  EXPECT_EQ(snap["v"], 3);
  EXPECT_EQ(snap["caps"], (OrderedJson{"open", "notes", "receipts"}));
  ASSERT_EQ(snap["groups"].size(), 1u);
  EXPECT_EQ(snap["groups"][0]["unread"]["items"][0]["id"], "m1");
  EXPECT_TRUE(snap["groups"][0]["unread"]["items"][0]["cloud"].get<bool>());
  EXPECT_EQ(Stamp(), UnixMillis(clock_.Now()));
  EXPECT_EQ(users_.Notified(), 1u);
  // The hub took the responder lease by force: a desktop is refused.
  auto lease = store_.ClaimLumbetLease("u1", "desk-1", 120000, false);
  ASSERT_OK(lease);
  EXPECT_FALSE(lease->Granted);
  EXPECT_EQ(lease->Owner, "kestiva-hub");
  EXPECT_TRUE(Log().empty());
}

TEST_F(LumbetBuildTest, AnUnchangedGlanceIsStoredAgainOnlyWhenItHasTo) {
  snaps_.buildLumbetSnapshot("u1", false);
  ASSERT_EQ(store_.SnapshotWrites(), 1);
  struct Step {
    const char* name;
    std::function<void()> before;
    bool force;
    bool stored;
  } steps[] = {
      {"30 s later, same content", [&] { clock_.Advance(30s); }, false, false},
      {"only the build time differs", [&] { clock_.Advance(1s); }, false, false},
      {"forced", [] {}, true, true},
      {"a desktop uploaded since",
       [&] { ASSERT_OK(store_.PutLumbetSnapshot("u1", "desktop", UnixMillis(clock_.Now()) + 5)); }, false, true},
      {"11 minutes after the last store", [&] { clock_.Advance(11min); }, false, true},
      {"a new message", [&] {
         db::TestMsg m;
         m.id = "m2";
         m.split_inbox_id = "imbox";
         m.timestamp = FormatRFC3339(clock_.Now());
         Insert(m);
       }, false, true},
      {"a new data key", [&] { users_.keys["u1"] = std::string(32, 'n'); }, false, true},
  };
  for (const auto& s : steps) {
    s.before();
    const int writes = store_.SnapshotWrites();
    const size_t notified = users_.Notified();
    snaps_.buildLumbetSnapshot("u1", s.force);
    EXPECT_EQ(store_.SnapshotWrites() - writes, s.stored ? 1 : 0) << s.name;
    EXPECT_EQ(users_.Notified() - notified, s.stored ? 1u : 0u) << s.name;
  }
  EXPECT_EQ(Stored()["groups"][0]["unread"]["items"].size(), 2u);  // opens with the new key
}

TEST_F(LumbetBuildTest, FailuresKeepThePreviousSnapshot) {
  {
    std::lock_guard lock(users_.mu);
    users_.keys.clear();
  }
  snaps_.buildLumbetSnapshot("u1", true);  // no key: nothing, silently
  EXPECT_EQ(store_.SnapshotWrites(), 0);
  EXPECT_TRUE(Log().empty());
  users_.keys["u1"] = std::string(32, 'k');
  snaps_.buildLumbetSnapshot("u1", false);
  const int64_t first = Stamp();
  ASSERT_NE(first, 0);

  clock_.Advance(1min);
  store_.FailSnapshotWrites(1);
  db::TestMsg m;
  m.id = "m2";
  m.split_inbox_id = "imbox";
  Insert(m);
  snaps_.buildLumbetSnapshot("u1", false);
  EXPECT_EQ(Stamp(), first);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].rfind("lumbet: store snapshot for u1: ", 0), 0u) << Log()[0];
  EXPECT_FALSE(snaps_.buildLumbetSnapshot("nobody", true));
}

// The engine's own wiring: a finished sync pass of an account kicks the
// user's build, whose snapshot is stored sealed with the escrowed key.
class LumbetEngineTest : public EngineTest {
 protected:
  void SetUp() override { MakeEngine(true); }
  testing::MemoryLumbetStore lumbetStore_{&clock_};
};

TEST_F(LumbetEngineTest, ASyncPassLeadsToAStoredSnapshot) {
  AttachPhone(*engine_, &lumbetStore_);
  PhoneOf(*engine_)->EnableSnapshots(nullptr);
  std::shared_ptr<userSync> us;
  int64_t account = 0;
  UserWithAccount("u1", "me@example.com", &us, &account);
  auto sealed = sealer_.Seal(UserKeyPlace("u1"), std::string(32, 'k'));
  ASSERT_OK(sealed);
  store_.SetUserKey("u1", *sealed);

  us->postSync(account);
  EXPECT_EQ(lumbetStore_.SnapshotWrites(), 0);  // a second after the kick
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return lumbetStore_.SnapshotWrites() == 1; }));
  auto got = lumbetStore_.GetLumbetSnapshot("u1");
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  auto plain = keys::DecryptWithKey(std::string(32, 'k'), (*got)->Ciphertext);
  ASSERT_OK(plain);
  auto snap = OrderedJson::parse(*plain);
  EXPECT_EQ(snap["groups"][0]["accounts"][0]["email"], "me@example.com");
  auto lease = lumbetStore_.ClaimLumbetLease("u1", "desk", 1000, false);
  ASSERT_OK(lease);
  EXPECT_EQ(lease->Owner, "kestiva-hub");
}

}  // namespace
}  // namespace lumbet_snapshot_test
}  // namespace kestiva::server::cloudsync
