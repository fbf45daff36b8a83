// Which process runs which users' engines, over one PostgreSQL database as
// two processes see it: shares, the hand-over of a lost session's users,
// and the embedded store's one process owning everyone.
#include "server/cmd/kestiva-sync/ownership.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "server/internal/store/pg/pg_store.h"
#include "server/internal/store/shared.h"
#include "testing/postgres.h"

namespace kestiva::server::cli {
namespace {

struct Owner {
  std::unique_ptr<store::Store> store;
  std::unique_ptr<EngineOwnership> own;
  std::mutex mu;
  std::vector<std::string> started, stopped;

  explicit Owner(std::unique_ptr<store::Store> s, const std::string& address) : store(std::move(s)) {
    own = std::make_unique<EngineOwnership>(store.get());
    own->SetAddress(address);
    own->SetHooks({[this](const std::string& u) {
                     std::lock_guard lk(mu);
                     started.push_back(u);
                   },
                   [this](const std::string& u) {
                     std::lock_guard lk(mu);
                     stopped.push_back(u);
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
