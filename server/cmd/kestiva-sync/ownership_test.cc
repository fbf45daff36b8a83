// Which process runs which users' engines, over one PostgreSQL database as
// two processes see it: shares, the hand-over of a lost session's users,
// and the embedded store's one process owning everyone.
#include "server/cmd/kestiva-sync/ownership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/db/pg/pg.h"
#include "server/internal/store/pg/pg_store.h"
#include "server/internal/store/shared.h"
#include "testing/postgres.h"
#include "testing/tcp_proxy.h"
#include "testing/wait.h"

namespace kestiva::server::cli {
namespace {

// What the engines of both processes did, in order ("A start u1").
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

struct Owner {
  std::unique_ptr<store::Store> store;
  std::unique_ptr<EngineOwnership> own;
  std::mutex mu;
  std::vector<std::string> started, stopped;

  explicit Owner(std::unique_ptr<store::Store> s, const std::string& address, Journal* journal = nullptr,
                 const std::string& name = "")
      : store(std::move(s)) {
    own = std::make_unique<EngineOwnership>(store.get());
    own->SetAddress(address);
    own->SetHooks({[this, journal, name](const std::string& u) {
                     std::lock_guard lk(mu);
                     started.push_back(u);
                     if (journal) journal->Add(name + " start " + u);
                   },
                   [this, journal, name](const std::string& u) {
                     std::lock_guard lk(mu);
                     stopped.push_back(u);
                     if (journal) journal->Add(name + " stop " + u);
                   }});
  }
  int Owned(const std::vector<std::string>& users) {
    int n = 0;
    for (const auto& u : users) n += own->Owns(u) ? 1 : 0;
    return n;
  }
};

std::unique_ptr<store::Store> OpenPg(const std::string& conninfo) {
  auto s = store::PgStore::Open(store::PgOptions{conninfo});
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

TEST(EngineOwnershipTest, TwoProcessesShareTheUsersAndOneTakesOverWhatTheOtherLost) {
  auto database = testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  Owner a(OpenPg((*database)->conninfo()), "127.0.0.1:1001");
  Owner b(OpenPg((*database)->conninfo()), "127.0.0.1:1002");
  // Both count among the owners before any user exists.
  ASSERT_EQ(*a.store->Shared()->OwnerProcesses(), 1);
  ASSERT_EQ(*b.store->Shared()->OwnerProcesses(), 2);
  std::vector<std::string> users;
  for (int i = 0; i < 5; ++i) users.push_back(*a.store->CreateUser());

  a.own->Sweep();
  b.own->Sweep();
  EXPECT_EQ(a.Owned(users), 3);  // its share of five between two
  EXPECT_EQ(b.Owned(users), 2);
  EXPECT_EQ(a.started.size(), 3u);
  for (const auto& u : users) {
    // Each user is one process's, named where the other hands it over.
    EXPECT_NE(a.own->Owns(u), b.own->Owns(u)) << u;
    EngineOwnership::Owner at_a = a.own->Route(u), at_b = b.own->Route(u);
    EXPECT_EQ(at_a.here, a.own->Owns(u));
    EXPECT_EQ(at_b.here, b.own->Owns(u));
    EXPECT_EQ(at_a.here ? at_b.address : at_a.address, at_a.here ? "127.0.0.1:1001" : "127.0.0.1:1002");
  }

  // A's session holding the locks is cut, as if the server or its link
  // failed: A stops every engine it ran, and B takes the users over.
  {
    auto c = OpenPg((*database)->conninfo());
    auto pg = dynamic_cast<store::PgStore*>(c.get());
    ASSERT_NE(pg, nullptr);
    std::string held;
    for (const auto& u : users) {
      if (a.own->Owns(u)) held = u;
    }
    ASSERT_OK(pg->pool().With([&](db::pg::Conn& conn) -> Error {
      auto r = conn.Exec(
          "SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 AND "
          "granted AND classid::bigint = (hashtextextended(?, 0) >> 32) & 4294967295",
          {"kestiva-owner:user:" + held});
      return r ? Error() : r.error();
    }));
  }
  b.own->Sweep();
  EXPECT_EQ(b.Owned(users), 5);
  EXPECT_EQ(b.started.size(), 5u);
  // A finds its session gone: it stops what it ran, joins again under a new
  // one and takes nothing B holds.
  a.own->Sweep();
  EXPECT_EQ(a.stopped.size(), 3u);
  EXPECT_EQ(a.Owned(users), 0);
  EXPECT_EQ(*a.store->Shared()->OwnerProcesses(), 2);
  for (const auto& u : users) EXPECT_EQ(a.own->Route(u).address, "127.0.0.1:1002") << u;
}

// A process's lock session is lost and, before the loss is reported, a
// request takes a user on the session that replaced it: the report stops
// every user run here, that one too, though its lock is held all the same.
// The next sweep runs it again, beyond the share if need be, and the other
// process runs the rest: no user is left to nobody.
TEST(EngineOwnershipTest, AUserTakenBeforeALossIsReportedIsRunAgainAndNoneIsLeftToNobody) {
  auto database = testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  Owner a(OpenPg((*database)->conninfo()), "127.0.0.1:1001");
  Owner b(OpenPg((*database)->conninfo()), "127.0.0.1:1002");
  ASSERT_EQ(*a.store->Shared()->OwnerProcesses(), 1);
  ASSERT_EQ(*b.store->Shared()->OwnerProcesses(), 2);
  for (int i = 0; i < 4; ++i) ASSERT_OK(a.store->CreateUser());
  auto users = a.store->AllUserIDs();  // in the order the sweeps go
  ASSERT_OK(users);
  a.own->Sweep();
  ASSERT_EQ(a.Owned(*users), 2);
  ASSERT_TRUE(a.own->Owns((*users)[0]) && a.own->Owns((*users)[1]));

  {
    auto c = OpenPg((*database)->conninfo());
    auto pg = dynamic_cast<store::PgStore*>(c.get());
    ASSERT_NE(pg, nullptr);
    ASSERT_OK(pg->pool().With([&](db::pg::Conn& conn) -> Error {
      auto r = conn.Exec(
          "SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 AND "
          "granted AND classid::bigint = (hashtextextended(?, 0) >> 32) & 4294967295",
          {"kestiva-owner:user:" + (*users)[0]});
      return r ? Error() : r.error();
    }));
  }
  // The last user in the sweeps' order, asked for: the first ask may meet
  // the dead session, the next takes it on a new one.
  const std::string asked = users->back();
  if (!a.own->Route(asked).here) {
    ASSERT_TRUE(a.own->Route(asked).here);
  }

  a.own->Sweep();
  EXPECT_EQ(a.stopped.size(), 3u);
  EXPECT_TRUE(a.own->Owns(asked)) << "its lock is this process's; nobody else can run it";
  b.own->Sweep();
  for (const auto& u : *users) EXPECT_NE(a.own->Owns(u), b.own->Owns(u)) << u;
}

// What a process says of its users adds up, also right after it lost its
// hold on them: it names what it stopped, then what it took and from where
// (here one user asked for by a device before the sweep, and one it had
// stopped whose lock was free again), and what it runs after the takes.
TEST(EngineOwnershipTest, TheLogSaysWhatAProcessStoppedTookAndRunsAfterALoss) {
  auto database = testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  Owner a(OpenPg((*database)->conninfo()), "127.0.0.1:1001");
  Owner b(OpenPg((*database)->conninfo()), "127.0.0.1:1002");
  ASSERT_EQ(*a.store->Shared()->OwnerProcesses(), 1);
  ASSERT_EQ(*b.store->Shared()->OwnerProcesses(), 2);
  for (int i = 0; i < 4; ++i) ASSERT_OK(a.store->CreateUser());
  auto users = a.store->AllUserIDs();
  ASSERT_OK(users);
  LogCapture log;
  const std::string fresh = "engine owners: this process took 2 user(s): 2 that no process ran; it runs 2\n";
  b.own->Sweep();
  // A sweeps once, then only watches its hold.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run_a([&, ctx = ctx] { a.own->Run(ctx, std::chrono::hours(1)); });
  auto stop = [&] {
    cancel();
    run_a.join();
  };
  // How many of `which` A's hooks have started (or stopped).
  auto at_a = [&](const std::vector<std::string>& done, const std::vector<std::string>& which) {
    std::lock_guard lk(a.mu);
    return std::count_if(which.begin(), which.end(),
                         [&](const std::string& u) { return std::find(done.begin(), done.end(), u) != done.end(); });
  };
  const bool swept =
      testing::WaitUntil("A's sweep to take its share, say so and start them", std::chrono::seconds(30), [&] {
        const std::string text = log.Text();
        const size_t first = text.find(fresh);
        return first != std::string::npos && text.find(fresh, first + 1) != std::string::npos &&
               at_a(a.started, *users) == 2;
      });
  std::vector<std::string> ran_at_a;
  for (const auto& u : *users) {
    if (a.own->Owns(u)) ran_at_a.push_back(u);
  }
  if (!swept || ran_at_a.size() != 2) {
    stop();
    FAIL() << log.Text();
  }

  // A's lock session is cut; its watch stops both users; then a device asks
  // for one of them, which A takes on a session of its own again.
  {
    auto c = OpenPg((*database)->conninfo());
    auto pg = dynamic_cast<store::PgStore*>(c.get());
    ASSERT_NE(pg, nullptr);
    EXPECT_OK(pg->pool().With([&](db::pg::Conn& conn) -> Error {
      auto r = conn.Exec(
          "SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 AND "
          "granted AND classid::bigint = (hashtextextended(?, 0) >> 32) & 4294967295",
          {"kestiva-owner:user:" + ran_at_a.front()});
      return r ? Error() : r.error();
    }));
  }
  EXPECT_TRUE(testing::WaitUntil("A to stop the users of the lost hold", std::chrono::seconds(30),
                                 [&] { return at_a(a.stopped, ran_at_a) == 2; }));
  EXPECT_TRUE(a.own->Route(ran_at_a.front()).here);
  stop();
  a.own->Sweep();

  const std::string text = log.Text();
  const std::vector<std::string> said = {
      "engine owners: the store session holding the user locks was lost, or its hold was not renewed in time; "
      "stopping 2 user(s) here\n",
      "engine owners: stopped 2 user(s) here\n",
      "engine owners: this process took 2 user(s): 1 it had stopped when its hold on them was lost, 1 on their "
      "devices' requests; it runs 2\n"};
  size_t at = text.rfind(fresh);
  for (const std::string& line : said) {
    const size_t next = text.find(line, at == std::string::npos ? 0 : at);
    EXPECT_NE(next, std::string::npos) << "not said after what came before: " << line << "\n" << text;
    if (next != std::string::npos) at = next;
  }
  EXPECT_EQ(a.Owned(*users), 2);
  for (const auto& u : *users) EXPECT_NE(a.own->Owns(u), b.own->Owns(u)) << u;
}

// Two processes run their sweeps; one is cut from the database (its
// packets dropped, its connections left open), its sweep stuck on
// statements that get no answer. It stops every engine it ran within half
// its lease, by itself, and the other starts each of them only after that,
// once the lease ran out; back on the network, the cut process runs none
// of them and sends their requests to the other. The lease is three
// seconds here (thirty in service).
TEST(EngineOwnershipTest, AProcessCutFromTheDatabaseStopsItsEnginesBeforeTheOtherStartsThem) {
  auto database = testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  auto proxy = testing::TcpProxy::Start(testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  auto open = [](const std::string& conninfo) -> std::unique_ptr<store::Store> {
    store::PgOptions o;
    o.conninfo = conninfo;
    o.owner_lease = std::chrono::seconds(3);
    auto s = store::PgStore::Open(o);
    EXPECT_OK(s);
    return s ? std::move(*s) : nullptr;
  };
  Journal journal;
  Owner a(open("host=127.0.0.1 port=" + std::to_string((*proxy)->port()) + " user=postgres dbname=" +
               (*database)->name()),
          "127.0.0.1:1001", &journal, "A");
  Owner b(open((*database)->conninfo()), "127.0.0.1:1002", &journal, "B");
  ASSERT_TRUE(a.store && b.store);
  ASSERT_EQ(*a.store->Shared()->OwnerProcesses(), 1);
  ASSERT_EQ(*b.store->Shared()->OwnerProcesses(), 2);
  std::vector<std::string> users;
  for (int i = 0; i < 4; ++i) users.push_back(*b.store->CreateUser());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run_a([&, ctx = ctx] { a.own->Run(ctx, std::chrono::milliseconds(500)); });
  std::thread run_b([&, ctx = ctx] { b.own->Run(ctx, std::chrono::milliseconds(500)); });
  auto stop = [&] {
    cancel();
    run_a.join();
    run_b.join();
  };
  auto shares = [&](std::string& seen) {
    seen = "A runs " + std::to_string(a.Owned(users)) + ", B " + std::to_string(b.Owned(users));
    return a.Owned(users) == 2 && b.Owned(users) == 2;
  };
  if (!testing::WaitUntil("both processes to run their share", std::chrono::seconds(30), shares)) {
    stop();
    FAIL();
  }
  std::vector<std::string> ran_at_a;
  for (const auto& u : users) {
    if (a.own->Owns(u)) ran_at_a.push_back(u);
  }

  const size_t cut_at = journal.Lines().size();
  (*proxy)->SetMode(testing::TcpProxy::Mode::kBlackHole);
  // Owned as soon as taken, started at the end of the sweep: the wait is
  // for the starts.
  EXPECT_TRUE(testing::WaitUntil("the other process to run every user, the cut one's once its lease ran out",
                                 std::chrono::seconds(60), [&](std::string& seen) {
                                   const std::vector<std::string> now = journal.Lines();
                                   size_t started = 0;
                                   for (const auto& u : ran_at_a) {
                                     started += std::count(now.begin() + cut_at, now.end(), "B start " + u) > 0;
                                   }
                                   seen = "B runs " + std::to_string(b.Owned(users)) + ", started " +
                                          std::to_string(started) + " of the cut one's";
                                   return b.Owned(users) == 4 && started == ran_at_a.size();
                                 }));
  const std::vector<std::string> lines = journal.Lines();
  auto at = [&](const std::string& line) {
    return std::find(lines.rbegin(), lines.rend(), line) - lines.rbegin();  // from the end
  };
  std::string said;
  for (const auto& l : lines) said += l + "\n";
  for (const auto& u : ran_at_a) {
    EXPECT_EQ(a.Owned({u}), 0) << u;
    // Counted from the end: B's start is nearer the end than A's stop.
    const auto stopped_at_a = at("A stop " + u), started_at_b = at("B start " + u);
    EXPECT_LT(stopped_at_a, static_cast<std::ptrdiff_t>(lines.size())) << u << " never stopped at A";
    EXPECT_GT(stopped_at_a, started_at_b) << u << ": B started it before A stopped it:\n" << said;
  }

  (*proxy)->SetMode(testing::TcpProxy::Mode::kPass);
  EXPECT_TRUE(testing::WaitUntil("the cut process to send the users' requests to the other", std::chrono::seconds(60),
                                 [&](std::string& seen) {
                                   EngineOwnership::Owner o = a.own->Route(ran_at_a.front());
                                   seen = o.here ? "here" : o.address;
                                   return !o.here && o.address == "127.0.0.1:1002";
                                 }));
  for (const auto& u : users) EXPECT_FALSE(a.own->Owns(u) && b.own->Owns(u)) << u;
  stop();
}

// A user whose lock a session of no hub process holds (one left from
// before leases, or not the hub's at all) cannot be run anywhere: its
// requests are answered 503, and the log says so with the session that
// holds the lock and how to end it, once a minute however often its
// devices retry. Once that session ends, the next request takes the user.
TEST(EngineOwnershipTest, AUserNoProcessCanTakeIsLoggedWithWhoHoldsItsLockOnceAMinute) {
  auto database = testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  Owner a(OpenPg((*database)->conninfo()), "127.0.0.1:1001");
  const std::string user = *a.store->CreateUser();
  auto holder = db::pg::Conn::Open((*database)->conninfo());
  ASSERT_OK(holder);
  ASSERT_OK((*holder)->Exec("SELECT pg_advisory_lock(hashtextextended(?, 0))", {"kestiva-owner:user:" + user}));
  const std::string pid = std::to_string((*holder)->BackendPID());

  LogCapture log;
  for (int i = 0; i < 5; ++i) {
    const EngineOwnership::Owner got = a.own->Route(user);
    EXPECT_FALSE(got.here);
    EXPECT_EQ(got.address, "");
  }
  const std::string text = log.Text();
  const std::string said = "engine owners: user " + user + " cannot be served now";
  const size_t at = text.find(said);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(said, at + 1), std::string::npos) << "said more than once a minute:\n" << text;
  for (const std::string& words :
       {"its lock is held by database session pid " + pid + " (", std::string("which holds no hub process's lease"),
        "SELECT pg_terminate_backend(" + pid + ")"}) {
    EXPECT_NE(text.find(words, at), std::string::npos) << words << "\n" << text;
  }

  holder->reset();
  EXPECT_TRUE(testing::WaitUntil("the user to be taken once the session holding its lock ended",
                                 std::chrono::seconds(20), [&] { return a.own->Route(user).here; }));
}

// New users are asked for by their first devices while sweeps go on: a
// user taken on a request after a sweep listed the users is not among
// them, and is no deleted user to give back. Were it given back, its
// engine would stop and another process would take it while its devices
// still reach this one.
TEST(EngineOwnershipTest, AUserTakenOnARequestDuringASweepIsKept) {
  auto database = testing::PostgresDatabase::Create();
  ASSERT_OK(database);
  Owner a(OpenPg((*database)->conninfo()), "127.0.0.1:1001");
  std::atomic<bool> done{false};
  std::thread sweeps([&] {
    while (!done) a.own->Sweep();
  });
  std::vector<std::string> users;
  for (int i = 0; i < 60; ++i) {
    auto u = a.store->CreateUser();
    ASSERT_OK(u);
    users.push_back(*u);
    EXPECT_TRUE(a.own->Route(*u).here) << *u;
  }
  done = true;
  sweeps.join();
  EXPECT_EQ(a.Owned(users), static_cast<int>(users.size()));
  std::lock_guard lk(a.mu);
  EXPECT_TRUE(a.stopped.empty()) << a.stopped.size() << " user(s) stopped, the first " << a.stopped.front();
}

TEST(EngineOwnershipTest, TheEmbeddedStoresOneProcessOwnsEveryUserAndRecordsIt) {
  auto s = store::Store::Open(":memory:");
  ASSERT_OK(s);
  Owner only(std::move(*s), "127.0.0.1:8080");
  std::vector<std::string> users = {*only.store->CreateUser(), *only.store->CreateUser()};
  only.own->Sweep();
  EXPECT_EQ(only.Owned(users), 2);
  EXPECT_EQ(only.started.size(), 2u);
  const std::string late = *only.store->CreateUser();
  EXPECT_TRUE(only.own->Route(late).here);
  auto rows = only.store->ListEngineOwners();
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& r : *rows) {
    EXPECT_EQ(r.Process, only.own->process());
    EXPECT_EQ(r.Address, "127.0.0.1:8080");
  }
}

}  // namespace
}  // namespace kestiva::server::cli
