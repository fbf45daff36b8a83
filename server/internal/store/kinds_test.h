// Store tests run against every kind of store: the embedded SQLite store
// and the hosted PostgreSQL one (a database of its own per test, on the
// test binary's throwaway cluster).
//
//   template <class K> class FooTest : public StoreKindTest<K> {};
//   TYPED_TEST_SUITE(FooTest, StoreKinds, StoreKindNames);
//   TYPED_TEST(FooTest, Bar) { auto s = OpenTestStore(&clock); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "server/internal/store/pg/pg_store.h"
#include "server/internal/store/store.h"
#include "testing/postgres.h"

namespace kestiva::server::store {

enum class StoreKind { kSqlite, kPostgres };
struct SqliteKind {
  static constexpr StoreKind kKind = StoreKind::kSqlite;
};
struct PgKind {
  static constexpr StoreKind kKind = StoreKind::kPostgres;
};
using StoreKinds = ::testing::Types<SqliteKind, PgKind>;
struct StoreKindNames {
  template <class T>
  static std::string GetName(int) {
    return T::kKind == StoreKind::kSqlite ? "Sqlite" : "Postgres";
  }
};

inline StoreKind& CurrentStoreKind() {
  static StoreKind kind = StoreKind::kSqlite;
  return kind;
}
// The databases of the current test's PostgreSQL stores, dropped after it.
inline std::vector<std::unique_ptr<kestiva::testing::PostgresDatabase>>& TestDatabases() {
  static std::vector<std::unique_ptr<kestiva::testing::PostgresDatabase>> dbs;
  return dbs;
}

template <class K>
class StoreKindTest : public ::testing::Test {
 protected:
  void SetUp() override { CurrentStoreKind() = K::kKind; }
  void TearDown() override { TestDatabases().clear(); }
};

// The connection string of a new empty database.
inline std::string NewTestDatabase() {
  auto db = kestiva::testing::PostgresDatabase::Create();
  if (!db) {
    ADD_FAILURE() << "postgres: " << db.error().Message();
    std::abort();
  }
  std::string conninfo = (*db)->conninfo();
  TestDatabases().push_back(std::move(*db));
  return conninfo;
}

// A new empty store of the current test's kind.
inline std::unique_ptr<Store> OpenTestStore(Clock* clock = nullptr) {
  if (CurrentStoreKind() == StoreKind::kSqlite) {
    auto s = Store::Open(":memory:", clock);
    if (!s) std::abort();
    return std::move(*s);
  }
  auto s = PgStore::Open(PgOptions{NewTestDatabase()}, clock);
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    std::abort();
  }
  return std::move(*s);
}

// A second PostgreSQL store on the same database as `s`: what another hub
// process sees.
inline std::unique_ptr<Store> OpenPeerStore(Store& s, Clock* clock = nullptr) {
  auto peer = PgStore::Open(PgOptions{static_cast<PgStore&>(s).conninfo()}, clock);
  if (!peer) std::abort();
  return std::move(*peer);
}

// Raw statements on the control tables (the same SQL on both kinds).
inline Error ExecSQL(Store& s, const std::string& sql) {
  if (s.Kind() == "sqlite") return s.backend().Control().With([&](db::Conn& c) { return c.ExecScript(sql); });
  return static_cast<PgStore&>(s).pool().With([&](db::pg::Conn& c) { return c.ExecScript(sql); });
}
inline int64_t CountSQL(Store& s, const std::string& sql) {
  if (s.Kind() == "sqlite") {
    return s.backend().Control().With([&](db::Conn& c) { return c.QueryRow(sql).Int64(0); });
  }
  return static_cast<PgStore&>(s).pool().With(
      [&](db::pg::Conn& c) -> Result<int64_t> { return c.QueryRow(sql).Int64(0); }).value_or(-1);
}

// Makes inserts into `table` fail while `when` (an expression over NEW)
// holds, and lifts that again: the store's failure paths. The sync records
// of the embedded store live in the user's own file.
inline Error InjectInsertFailure(Store& s, const std::string& table, const std::string& when,
                                 const std::string& user_id = "") {
  if (s.Kind() == "sqlite") {
    const std::string sql = "CREATE TRIGGER boom BEFORE INSERT ON " + table + " WHEN " + when +
                            " BEGIN SELECT RAISE(ABORT, 'injected'); END;";
    if (table == "sync_records") {
      auto h = s.backend().UserContent(user_id);
      if (!h) return h.error();
      return (*h)->With([&](db::Conn& c) { return c.ExecScript(sql); });
    }
    return ExecSQL(s, sql);
  }
  return ExecSQL(s, "CREATE FUNCTION boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                    "'injected'; END $$; CREATE TRIGGER boom BEFORE INSERT ON " +
                        table + " FOR EACH ROW WHEN (" + when + ") EXECUTE FUNCTION boom();");
}
inline Error LiftInsertFailure(Store& s, const std::string& table, const std::string& user_id = "") {
  if (s.Kind() == "sqlite") {
    if (table == "sync_records") {
      auto h = s.backend().UserContent(user_id);
      if (!h) return h.error();
      return (*h)->With([&](db::Conn& c) { return c.ExecScript("DROP TRIGGER boom"); });
    }
    return ExecSQL(s, "DROP TRIGGER boom");
  }
  return ExecSQL(s, "DROP TRIGGER boom ON " + table + "; DROP FUNCTION boom();");
}

}  // namespace kestiva::server::store
