#include "core/db/pg/pg.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "testing/postgres.h"
#include "testing/tcp_proxy.h"
#include "testing/wait.h"

namespace kestiva::db::pg {
namespace {

TEST(PgParamsTest, QuestionMarksOutsideQuotesAndCommentsAreNumbered) {
  struct Case {
    const char* in;
    const char* out;
    int n;
  } cases[] = {
      {"SELECT 1", "SELECT 1", 0},
      {"SELECT ? + ?", "SELECT $1 + $2", 2},
      {"SELECT '?', ?", "SELECT '?', $1", 1},
      {"SELECT 'it''s ?' || ?", "SELECT 'it''s ?' || $1", 1},
      {"SELECT \"a?\" FROM t WHERE x = ?", "SELECT \"a?\" FROM t WHERE x = $1", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
  };
  for (const Case& c : cases) {
    int n = -1;
    EXPECT_EQ(NumberParams(c.in, &n), c.out) << c.in;
    EXPECT_EQ(n, c.n) << c.in;
  }
}

TEST(PgConninfoTest, PasswordIsFoundInBothFormsAndAddedQuoted) {
  struct Case {
    const char* conninfo;
    bool has;
  } cases[] = {
      {"host=/run/postgresql dbname=kestiva", false},
      {"host=db dbname=kestiva password=hunter2", true},
      {"postgresql://kestiva@db/kestiva", false},
      {"postgresql://kestiva:hunter2@db/kestiva", true},
  };
  for (const Case& c : cases) {
    auto has = HasPassword(c.conninfo);
    ASSERT_OK(has) << c.conninfo;
    EXPECT_EQ(*has, c.has) << c.conninfo;
  }
  EXPECT_FALSE(HasPassword("host='unclosed"));
  auto with = WithPassword("postgresql://kestiva@db:5433/kestiva", "it's a \\ pass");
  ASSERT_OK(with);
  EXPECT_NE(with->find("password='it\\'s a \\\\ pass'"), std::string::npos) << *with;
  EXPECT_NE(with->find("port='5433'"), std::string::npos) << *with;
  EXPECT_TRUE(*HasPassword(*with));
}

struct PgFixture : ::testing::Test {
  void SetUp() override {
    auto d = kestiva::testing::PostgresDatabase::Create();
    ASSERT_OK(d);
    db = std::move(*d);
    auto c = Conn::Open(db->conninfo());
    ASSERT_OK(c);
    conn = std::move(*c);
  }
  std::unique_ptr<kestiva::testing::PostgresDatabase> db;
  std::unique_ptr<Conn> conn;
};

TEST_F(PgFixture, ValuesRoundTripWithTheirTypes) {
  ASSERT_OK(conn->ExecScript("CREATE TABLE t (i BIGINT, s TEXT, b BYTEA, f DOUBLE PRECISION, n BIGINT)"));
  const Blob blob = {0, 1, 0xff, '\\', 'x'};
  auto r = conn->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                      {int64_t{-9007199254740993}, std::string("é'\"?"), blob, 2.5, nullptr});
  ASSERT_OK(r);
  EXPECT_EQ(r->rows_affected, 1);
  Row row = conn->QueryRow("SELECT i, s, b, f, n, COUNT(*) OVER () FROM t");
  ASSERT_OK(row.Err());
  EXPECT_EQ(row.Int64(0), -9007199254740993);
  EXPECT_EQ(row.Text(1), "é'\"?");
  EXPECT_EQ(row.BlobAt(2), blob);
  EXPECT_DOUBLE_EQ(row.Double(3), 2.5);
  EXPECT_TRUE(row.IsNull(4));
  EXPECT_EQ(row.Int64(5), 1);
  EXPECT_TRUE(Is(conn->QueryRow("SELECT i FROM t WHERE i = ?", {int64_t{3}}).Err(), kErrNoRows));
  // A NUL in text would be cut short by the wire form: refused, not stored.
  EXPECT_FALSE(conn->Exec("INSERT INTO t (s) VALUES (?)", {std::string("a\0b", 3)}));
}

TEST_F(PgFixture, ErrorsCarryTheirStateAndAFailedTransactionDoesNotCommit) {
  ASSERT_OK(conn->ExecScript("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_OK(conn->Exec("INSERT INTO u VALUES (?)", {"a"}));
  auto dup = conn->Exec("INSERT INTO u VALUES (?)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  {
    auto tx = Tx::Begin(*conn);
    ASSERT_OK(tx);
    ASSERT_OK(tx->Exec("INSERT INTO u VALUES (?)", {"b"}));
    EXPECT_FALSE(tx->Exec("INSERT INTO u VALUES (?)", {"a"}));
    EXPECT_FALSE(tx->Commit().ok());
  }
  {
    auto tx = Tx::Begin(*conn);
    ASSERT_OK(tx);
    ASSERT_OK(tx->Exec("INSERT INTO u VALUES (?)", {"c"}));
  }  // dropped: rolled back
  EXPECT_EQ(conn->QueryRow("SELECT COUNT(*) FROM u").Int64(0), 1);
  EXPECT_FALSE(conn->InTransaction());
}

// What a caller is told to wait out (kErrUnavailable) and what it is not,
// by the state the server answers a statement with, alone and in a
// pipeline: a server short of disk, memory or slots is waited out as one
// that is away, and one that could not do the work in time as busy; a
// refusal of the statement itself is not.
TEST_F(PgFixture, AServerShortOfRoomIsWaitedOutAndARefusedStatementIsNot) {
  struct Case {
    const char* state;
    bool away;
    bool busy = false;  // it answered, but could not do the work in time
  } cases[] = {
      {"53100", true},         // disk_full
      {"53200", true},         // out_of_memory
      {"53400", true},         // configuration_limit_exceeded
      {"55P03", true, true},   // lock_not_available
      {"57014", true, true},   // query_canceled (a statement timeout too)
      {"40P01", true, true},   // deadlock_detected
      {"23505", false},        // unique_violation
      {"22012", false},        // division_by_zero
      {"42501", false},        // insufficient_privilege
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string raise = std::string("DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '") + c.state +
                              "'; END $$";
    auto alone = conn->Exec(raise);
    ASSERT_FALSE(alone);
    EXPECT_EQ(SqlState(alone.error()), c.state);
    EXPECT_EQ(Is(alone.error(), kErrUnavailable), c.away) << alone.error().Message();
    EXPECT_EQ(Is(alone.error(), kErrDiskFull), std::string_view(c.state) == "53100") << alone.error().Message();
    EXPECT_EQ(Is(alone.error(), kErrBusy), c.busy) << alone.error().Message();
    auto piped = conn->Pipeline({{"SELECT 1", {}}, {raise, {}}});
    ASSERT_FALSE(piped);
    EXPECT_EQ(Is(piped.error(), kErrUnavailable), c.away) << piped.error().Message();
  }
}

// A pool whose server cannot be reached answers every shape of call with
// that, a row included: an empty row would read as an answer with nothing
// in it.
TEST(PgPoolTest, EveryShapeOfCallSaysTheServerIsAway) {
  Pool pool("host=127.0.0.1 port=1 dbname=none connect_timeout=5", 1);
  int ran = 0;
  for (int round = 0; round < 2; ++round) {  // the dial, then the back-off
    SCOPED_TRACE(round);
    Error e = pool.With([&](Conn&) -> Error {
      ++ran;
      return {};
    });
    EXPECT_TRUE(Is(e, kErrUnavailable)) << e.Message();
    EXPECT_FALSE(Is(e, kErrSignInRefused)) << e.Message();
    auto result = pool.With([&](Conn&) -> Result<int> {
      ++ran;
      return 1;
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), kErrUnavailable)) << result.error().Message();
    db::Row row = pool.With([&](Conn&) -> db::Row {
      ++ran;
      return db::Row(std::vector<db::Value>{db::Value(int64_t{1})});
    });
    EXPECT_FALSE(row.ok());
    EXPECT_TRUE(Is(row.Err(), kErrUnavailable)) << row.Err().Message();
  }
  EXPECT_EQ(ran, 0);
}

// A server that answers but refuses the sign-in while the pool serves (a
// password changed under it, its role dropped) is told apart from one that
// is away, in the log and to the callers, through the back-off as well.
TEST_F(PgFixture, ASignInTheServerRefusesIsNotToldAsAnAbsentServer) {
  std::string info = db->conninfo();
  const size_t at = info.find("user=postgres");
  ASSERT_NE(at, std::string::npos) << info;
  info.replace(at, std::string_view("user=postgres").size(), "user=kt_no_such_role");
  LogCapture log;
  Pool pool(info, 1);
  for (int round = 0; round < 2; ++round) {  // the dial, then the back-off
    SCOPED_TRACE(round);
    Error e = pool.With([](Conn&) -> Error { return {}; });
    EXPECT_TRUE(Is(e, kErrSignInRefused)) << e.Message();
    EXPECT_TRUE(Is(e, kErrUnavailable)) << e.Message();
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("the database refuses this process's sign-in"), std::string::npos) << text;
  EXPECT_EQ(text.find("unreachable"), std::string::npos) << text;
}

TEST_F(PgFixture, PipelineAnswersInOrderAndStopsAtTheFirstFailure) {
  ASSERT_OK(conn->ExecScript("CREATE TABLE p (k TEXT PRIMARY KEY, v BIGINT)"));
  const std::string insert = "INSERT INTO p VALUES (?, ?)";
  auto got = conn->Pipeline({{"BEGIN", {}},
                             {insert, {"a", int64_t{1}}},
                             {insert, {"b", int64_t{2}}},
                             {"SELECT k, v FROM p ORDER BY k", {}},
                             {"COMMIT", {}}});
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[1].Affected(), 1);
  Rows& rows = (*got)[3];
  ASSERT_EQ(rows.size(), 2);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Text(0), "a");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Int64(1), 2);
  EXPECT_FALSE(conn->InTransaction());
  // What the pipeline prepared serves the one-at-a-time calls too.
  ASSERT_OK(conn->Exec(insert, {"c", int64_t{3}}));

  // A failure in a transaction: its state comes back, nothing after it
  // runs, and the transaction is left aborted for the caller to roll back.
  auto dup = conn->Pipeline({{"BEGIN", {}}, {insert, {"d", int64_t{4}}}, {insert, {"a", int64_t{5}}},
                             {insert, {"e", int64_t{6}}}, {"COMMIT", {}}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  EXPECT_TRUE(conn->InTransaction());
  ASSERT_OK(conn->ExecScript("ROLLBACK"));
  // Without a BEGIN the statements stand or fall together.
  EXPECT_FALSE(conn->Pipeline({{insert, {"f", int64_t{7}}}, {insert, {"a", int64_t{8}}}}));
  EXPECT_EQ(conn->QueryRow("SELECT string_agg(k, '' ORDER BY k) FROM p").Text(0), "abc");

  // What goes behind a commit stands apart from it: its failure is
  // reported, and what committed stays committed.
  {
    auto tx = Tx::Begin(*conn);
    ASSERT_OK(tx);
    auto committed = tx->CommitWith({{insert, {"k", int64_t{10}}}}, {{insert, {"a", int64_t{11}}}});
    ASSERT_OK(committed);
    EXPECT_TRUE(IsUniqueViolation(committed->after));
    auto tx2 = Tx::Begin(*conn);
    ASSERT_OK(tx2);
    EXPECT_FALSE(tx2->CommitWith({{insert, {"a", int64_t{12}}}}, {{insert, {"l", int64_t{13}}}}));
    EXPECT_FALSE(conn->InTransaction());
    ASSERT_OK(conn->Exec("DELETE FROM p WHERE k = ?", {"k"}));
  }

  // A statement the server refuses to prepare is not taken for prepared.
  for (int i = 0; i < 2; ++i) {
    auto bad = conn->Pipeline({{"SELECT 1", {}}, {"SELEC nothing", {}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(SqlState(bad.error()), "42601");
  }
  // A bad argument is refused before anything is sent.
  EXPECT_FALSE(conn->Pipeline({{insert, {"g", int64_t{9}}}, {insert, {"h"}}}));
  EXPECT_FALSE(conn->Pipeline({{insert, {std::string("i\0j", 3), int64_t{9}}}}));
  EXPECT_TRUE(conn->Healthy());
  EXPECT_EQ(conn->QueryRow("SELECT COUNT(*) FROM p").Int64(0), 3);

  // Large answers ahead of a large statement: neither side waits on the
  // other with both socket buffers full.
  const std::string big(8 << 20, 'x');
  auto large = conn->Pipeline({{"SELECT repeat('y', 8388608)", {}},
                               {"SELECT length(?::text)", {big}},
                               {"SELECT repeat('z', 8388608)", {}}});
  ASSERT_OK(large);
  ASSERT_TRUE((*large)[1].Next());
  EXPECT_EQ((*large)[1].Int64(0), 8 << 20);
  ASSERT_TRUE((*large)[2].Next());
  EXPECT_EQ((*large)[2].Text(0).size(), 8u << 20);
}

TEST_F(PgFixture, PoolLendsEachConnectionToOneCallerAndReplacesABrokenOne) {
  Pool pool(db->conninfo(), 2);
  std::vector<std::thread> threads;
  ASSERT_OK(conn->ExecScript("CREATE TABLE c (n BIGINT)"));
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Error e = pool.With([&](Conn& c) -> Error {
        auto r = c.Exec("INSERT INTO c VALUES (?)", {i});
        return r ? Error() : r.error();
      });
      EXPECT_OK(e);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(conn->QueryRow("SELECT COUNT(*) FROM c").Int64(0), 8);
  // Kill every pooled backend (as a database restart does): the next
  // callers get fresh connections, and none of them sees an error.
  ASSERT_OK(conn->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ? AND pid <> "
                       "pg_backend_pid()",
                       {db->name()}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_OK(pool.With([](Conn& c) -> Error {
      auto r = c.Exec("SELECT 1");
      return r ? Error() : r.error();
    }));
  }
}

// A call whose idle connection turns out dead at its first statement runs
// once more on a new one; a call that the server already answered on its
// connection is never run twice, nor one on a connection just opened.
TEST_F(PgFixture, PoolRunsACallAgainOnlyWhenItsIdleConnectionAnsweredNothing) {
  Pool pool(db->conninfo(), 1);
  ASSERT_OK(conn->ExecScript("CREATE TABLE w (n BIGINT)"));
  auto die = [](Conn& c) { return c.Exec("SELECT pg_terminate_backend(pg_backend_pid())"); };
  auto insert = [](Conn& c, int n) { return c.Exec("INSERT INTO w VALUES (?)", {int64_t{n}}); };
  // A fresh connection that dies is not tried again.
  int calls = 0;
  EXPECT_FALSE(pool.With([&](Conn& c) -> Result<ExecResult> {
    ++calls;
    return die(c);
  }));
  EXPECT_EQ(calls, 1);
  ASSERT_OK(pool.With([&](Conn& c) { return insert(c, 1); }));  // the pool's one connection, now idle
  calls = 0;
  EXPECT_OK(pool.With([&](Conn& c) -> Result<ExecResult> {
    if (++calls == 1) return die(c);
    return insert(c, 2);
  }));
  EXPECT_EQ(calls, 2);
  // Here the insert was answered before the connection died.
  calls = 0;
  EXPECT_FALSE(pool.With([&](Conn& c) -> Result<ExecResult> {
    ++calls;
    if (auto r = insert(c, 3); !r) return r;
    return die(c);
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(conn->QueryRow("SELECT COUNT(*) FROM w").Int64(0), 3);
}

TEST_F(PgFixture, ListenerHearsNotifyFromAnotherConnectionAndAfterItsOwnLoss) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  int reconnects = 0;
  Listener l(
      db->conninfo(), {"kestiva_wake"},
      [&](const std::string& ch, const std::string& payload) {
        std::lock_guard lock(mu);
        got.push_back(ch + ":" + payload);
        cv.notify_all();
      },
      [&] {
        std::lock_guard lock(mu);
        ++reconnects;
        cv.notify_all();
      });
  ASSERT_OK(l.WaitReady());
  ASSERT_OK(conn->Exec("SELECT pg_notify(?, ?)", {"kestiva_wake", "u1"}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() == 1; }));
    EXPECT_EQ(got[0], "kestiva_wake:u1");
  }
  ASSERT_OK(conn->Exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ? AND pid <> pg_backend_pid()",
      {db->name()}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return reconnects == 1; }));
  }
  ASSERT_OK(conn->Exec("SELECT pg_notify(?, ?)", {"kestiva_wake", "u2"}));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() == 2; }));
  EXPECT_EQ(got[1], "kestiva_wake:u2");
}

// The answer bound for one test: two seconds, so that a statement given
// up on is given up on soon.
struct ShortAnswerWait {
  ShortAnswerWait() { Conn::SetAnswerWait(std::chrono::seconds(2)); }
  ~ShortAnswerWait() { Conn::SetAnswerWait(Conn::kAnswerWait); }
};

// A statement whose client stopped waiting does not run on at the server,
// holding or waiting for locks: given up on by the answer bound it is
// cancelled there (its connection is still open, so nothing else would end
// it; the server answered, so the call is told as busy, not as a server
// away, and the connection serves on), and one whose connection the client
// closed is ended by the server, which checks that a running statement's
// client is still there.
TEST_F(PgFixture, AStatementWhoseClientStoppedWaitingDoesNotRunOnAtTheServer) {
  ASSERT_OK(conn->Exec("SELECT pg_advisory_lock(4711)"));
  auto active = [&](int pid) {
    return conn->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ? AND state = 'active'", {pid}).Int64(0);
  };
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "its connection closed" : "given up on by the answer bound");
    auto c = Conn::Open(db->conninfo());
    ASSERT_OK(c);
    const int pid = (*c)->BackendPID();
    if (!closed) {
      ShortAnswerWait bound;
      auto r = (*c)->Exec("SELECT pg_advisory_lock(4711)");
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), kErrBusy)) << r.error().Message();
      EXPECT_EQ(SqlState(r.error()), "57014");
      EXPECT_FALSE((*c)->WentSilent());
      EXPECT_EQ((*c)->QueryRow("SELECT 7").Int64(0), 7);
    } else {
      std::thread waiter([&] { EXPECT_FALSE((*c)->Exec("SELECT pg_advisory_lock(4711)")); });
      EXPECT_TRUE(kestiva::testing::WaitUntil("the statement to wait for the lock at the server",
                                              std::chrono::seconds(20), [&] { return active(pid) == 1; }));
      ::shutdown((*c)->Socket(), SHUT_RDWR);
      waiter.join();
    }
    EXPECT_TRUE(kestiva::testing::WaitUntil("the statement to be gone from the server", std::chrono::seconds(20),
                                            [&](std::string& seen) {
                                              seen = std::to_string(active(pid)) + " active";
                                              return active(pid) == 0;
                                            }));
    EXPECT_EQ(conn->QueryRow("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted").Int64(0), 0);
  }
}

// A statement whose rows trickle in (each a little while after the last,
// none of them ever late) is held to the same bound as a whole: given up
// on and cancelled at the server, told as busy, the connection serving on.
TEST_F(PgFixture, AStatementWhoseRowsTrickleInIsBoundAsAWhole) {
  ShortAnswerWait bound;
  // Forty rows, a quarter of a second apart, each larger than the server's
  // send buffer so that it leaves at once: ten seconds in all.
  auto r = conn->Query("SELECT g, repeat('x', 20000), pg_sleep(0.25) FROM generate_series(1, 40) AS g");
  ASSERT_FALSE(r) << "the rows were read to the end";
  EXPECT_TRUE(Is(r.error(), kErrBusy)) << r.error().Message();
  EXPECT_EQ(SqlState(r.error()), "57014");
  EXPECT_FALSE(conn->WentSilent());
  EXPECT_EQ(conn->QueryRow("SELECT 7").Int64(0), 7);
}

// A client that stops in the middle of a transaction without its
// connection showing it (a frozen process; a link whose far end takes the
// bytes and passes nothing on, so that the keepalives see nothing wrong)
// does not keep its rows from everyone else: the server ends the
// transaction once it has been idle for the bound, and the row it was
// writing can be written by another session.
TEST_F(PgFixture, ATransactionWhoseClientStoppedGivesUpItsRowsAtTheBound) {
  auto proxy = kestiva::testing::TcpProxy::Start(kestiva::testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  ASSERT_OK(conn->ExecScript("CREATE TABLE k (n BIGINT PRIMARY KEY)"));
  auto c = Conn::Open("host=127.0.0.1 port=" + std::to_string((*proxy)->port()) + " user=postgres dbname=" +
                      db->name());
  ASSERT_OK(c);
  const int pid = (*c)->BackendPID();
  auto tx = Tx::Begin(**c);
  ASSERT_OK(tx);
  ASSERT_OK(tx->Exec("INSERT INTO k VALUES (1)"));
  (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kStall);
  // Each try waits behind the silent transaction's row for the answer
  // bound at most.
  EXPECT_TRUE(kestiva::testing::WaitUntil("the same row to be written by another session",
                                          Conn::kIdleInTransaction + 2 * Conn::kAnswerWait, [&](std::string& seen) {
                                            auto r = conn->Exec("INSERT INTO k VALUES (1)");
                                            seen = r ? "written" : r.error().Message();
                                            return bool(r);
                                          }));
  // The row is free once the ended session's locks went, a moment before
  // its backend has exited, and the server lists a backend until then.
  EXPECT_TRUE(kestiva::testing::WaitUntil("the ended session to be gone from the server", std::chrono::seconds(20),
                                          [&] {
                                            return conn->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ?",
                                                                  {pid})
                                                       .Int64(0) == 0;
                                          }));
  (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kPass);
  // The stopped client, going on, is told that the server is away.
  auto late = tx->Commit();
  EXPECT_TRUE(Is(late, kErrUnavailable)) << late.Message();
}

// The connection goes silent after a commit left and before its answer
// came (here the server committed meanwhile): the caller is told that the
// commit may or may not have taken effect, not that it failed, for a plain
// commit and for one sent with the transaction's last statements.
TEST_F(PgFixture, ACommitWhoseAnswerIsLostIsToldAsOfUnknownFate) {
  auto proxy = kestiva::testing::TcpProxy::Start(kestiva::testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  const std::string through =
      "host=127.0.0.1 port=" + std::to_string((*proxy)->port()) + " user=postgres dbname=" + db->name();
  // Every commit of a row waits, at the commit, for the fixture's lock.
  ASSERT_OK(conn->ExecScript(
      "CREATE TABLE t (n BIGINT); "
      "CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "pg_advisory_xact_lock_shared(4712); RETURN NULL; END $$; "
      "CREATE CONSTRAINT TRIGGER held AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE "
      "FUNCTION hold()"));
  ShortAnswerWait bound;
  for (bool with_steps : {false, true}) {
    SCOPED_TRACE(with_steps ? "committed with its last statement" : "a plain commit");
    const int64_t n = with_steps ? 2 : 1;
    ASSERT_OK(conn->Exec("SELECT pg_advisory_lock(4712)"));
    (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kPass);
    auto c = Conn::Open(through);
    ASSERT_OK(c);
    const int pid = (*c)->BackendPID();
    Error committed;
    std::thread writer([&] {
      auto tx = Tx::Begin(**c);
      ASSERT_OK(tx);
      if (with_steps) {
        auto got = tx->CommitWith({{"INSERT INTO t VALUES (?)", {n}}});
        committed = got ? Error() : got.error();
      } else {
        ASSERT_OK(tx->Exec("INSERT INTO t VALUES (?)", {n}));
        committed = tx->Commit();
      }
    });
    EXPECT_TRUE(kestiva::testing::WaitUntil("the commit to wait at the server", std::chrono::seconds(20), [&] {
      return conn->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ? AND query = 'COMMIT' AND "
                            "wait_event_type = 'Lock'",
                            {pid})
                 .Int64(0) == 1;
    }));
    (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kStall);
    ASSERT_OK(conn->Exec("SELECT pg_advisory_unlock(4712)"));
    writer.join();
    EXPECT_TRUE(Is(committed, kErrCommitUnknown)) << committed.Message();
    EXPECT_TRUE(Is(committed, kErrUnavailable));
    EXPECT_FALSE(Is(committed, kErrBusy)) << "the server never answered";
    EXPECT_EQ(conn->QueryRow("SELECT COUNT(*) FROM t WHERE n = ?", {n}).Int64(0), 1);
  }
  (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kPass);
  // A failure the server answered is no unknown.
  auto tx = Tx::Begin(*conn);
  ASSERT_OK(tx);
  auto got = tx->CommitWith({{"INSERT INTO t VALUES (?::bigint)", {"not a number"}}});
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), kErrCommitUnknown)) << got.error().Message();
}

}  // namespace
}  // namespace kestiva::db::pg
