#include "core/db/sqlite/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/sync.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {
namespace {

TEST(DatabaseTest, NewWithEmptyPathFails) {
  auto db = OpenMailDatabase("");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "db.New: basePath required");
}

TEST(DatabaseTest, ReadConnectionsRefuseWrites) {
  TestDir dir;
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE IF NOT EXISTS probe (x INTEGER)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO probe (x) VALUES (?)", {7}));

  for (auto* read : {+[](Database& d) { return d.QueryRow("INSERT INTO probe (x) VALUES (1) RETURNING x"); },
                     +[](Database& d) { return d.pointQueryRow("INSERT INTO probe (x) VALUES (1) RETURNING x"); }}) {
    Row r = read(**db);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.Err().Message().find("readonly"), std::string::npos) << r.Err().Message();
  }
  Row n = (*db)->QueryRow("SELECT count(*) FROM probe");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.Int64(0), 1);
}

TEST(DatabaseTest, FilesArePrivateToTheUser) {
  // Files that an earlier start left open to others, and a umask that
  // would make new ones so.
  TestDir dir;
  std::string db_path = dir.path() + "/kestiva.db";
  {
    auto db = OpenMailDatabase(dir.path());
    ASSERT_OK(db);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((db_path + suffix).c_str(), 0644);
  mode_t old_mask = ::umask(022);
  auto db = OpenMailDatabase(dir.path());
  ::umask(old_mask);
  ASSERT_OK(db);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st;
    ASSERT_EQ(::stat((db_path + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "kestiva.db" << suffix;
  }
}

// Spins (without sleeping) until cond holds; the bound only guards a hang.
template <class F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(DatabaseTest, HeldReadPoolMakesReadersWaitButNotPointReads) {
  TestDir dir;
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  Database& d = **db;

  for (int64_t leave : {8, 9, -1}) {
    auto held = d.HoldReadConnsLeaving(Context::Background(), leave);
    ASSERT_FALSE(held) << leave;
    EXPECT_EQ(held.error().Message(), "hold read conns: the read pool is unbounded") << leave;
  }

  // Leaving 3 holds 5: exactly 3 more can be had, the ninth caller waits.
  auto five = d.HoldReadConnsLeaving(Context::Background(), 3);
  ASSERT_OK(five);
  int64_t waits = d.ReadPoolWaitCount();
  auto three = d.HoldReadConnsLeaving(Context::Background(), 5);
  ASSERT_OK(three);
  EXPECT_EQ(d.ReadPoolWaitCount(), waits);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto none = d.HoldReadConnsLeaving(ctx, 7);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().rfind("hold read conns: ", 0), 0u) << none.error().Message();
  (*three)();
  (*three)();  // a second release is harmless

  // All 8 held: a reader waits (and is counted), a point read answers.
  (*five)();
  auto all = d.HoldReadConns(Context::Background());
  ASSERT_OK(all);
  waits = d.ReadPoolWaitCount();
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    Row r = d.QueryRow("SELECT 42");
    EXPECT_TRUE(r.ok());
    answered = true;
  });
  ASSERT_TRUE(Eventually([&] { return d.ReadPoolWaitCount() == waits + 1; }));
  EXPECT_FALSE(answered.load());
  EXPECT_EQ(d.pointQueryRow("SELECT 7").Int64(0), 7);
  (*all)();
  reader.join();
  EXPECT_TRUE(answered.load());
}

// A read that would never end stops when its caller's context ends, on
// every read path that takes a context, and fails with the context's own
// error; the connection then serves its next caller as if nothing had
// happened, and a context that ends after its read was over reaches no
// later read.
TEST(DatabaseTest, AReadStopsWhenItsContextEndsWhereverItsStatementIs) {
  TestDir dir;
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  Database& d = **db;
  // One step that never returns: the count of an endless series.
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  struct Path {
    const char* name;
    std::function<Error(const Context&)> read;
  } paths[] = {
      {"QueryContext",
       [&](const Context& ctx) -> Error {
         auto rows = d.QueryContext(ctx, endless);
         if (!rows) return rows.error();
         while (rows->Next()) {
         }
         return rows->Err();
       }},
      {"QueryRowContext", [&](const Context& ctx) { return d.QueryRowContext(ctx, endless).Err(); }},
      {"WithReadConn",
       [&](const Context& ctx) { return d.WithReadConn(ctx, [&](Conn& c) { return c.QueryRow(endless).Err(); }); }},
      {"WithPointConn",
       [&](const Context& ctx) { return d.WithPointConn(ctx, [&](Conn& c) { return c.QueryRow(endless).Err(); }); }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    // Cancelled from another thread once the reader is on its way (before
    // or inside its step: it must stop either way).
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::promise<void> started;
    std::promise<Error> ended;
    std::thread reader([&, ctx = ctx] {
      started.set_value();
      ended.set_value(p.read(ctx));
    });
    started.get_future().wait();
    cancel();
    auto result = ended.get_future();
    const bool stopped = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!stopped) {
      // The test cannot go on with the read still running; the process
      // goes with it.
      ADD_FAILURE() << "the read did not stop within 60 s of its cancel";
      std::_Exit(1);
    }
    reader.join();
    Error err = result.get();
    EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();

    // A deadline stops it the same way.
    auto [timed, release] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    err = p.read(timed);
    release();
    EXPECT_TRUE(Is(err, kErrDeadlineExceeded)) << err.Message();

    // The connection just given back (the pools lend the most recently
    // returned one first) answers the next read.
    Row next = std::string(p.name) == "WithPointConn" ? d.pointQueryRow("SELECT 41 + 1") : d.QueryRow("SELECT 41 + 1");
    ASSERT_OK(next.Err());
    EXPECT_EQ(next.Int64(0), 42);
  }

  // A context that ends once its read is over touches no later read of
  // the same connection.
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    auto rows = d.QueryContext(ctx, "SELECT 1");
    ASSERT_OK(rows);
    EXPECT_TRUE(rows->Next());
  }
  cancel();
  Row after = d.QueryRow(
      "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 200000) SELECT x FROM c)");
  ASSERT_OK(after.Err());
  EXPECT_EQ(after.Int64(0), 200000);
}

TEST(DatabaseTest, ExecWaitsForOpenTransactionAndClosedHandleRefusesWork) {
  TestDir dir;
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  Database& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE IF NOT EXISTS probe (x INTEGER)"));

  auto tx = d.Begin();
  ASSERT_OK(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO probe (x) VALUES (1)"));
  int64_t waits = d.WriteStats().wait_count;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(d.Exec("INSERT INTO probe (x) VALUES (2)"));
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return d.WriteStats().wait_count > waits; }));
  EXPECT_FALSE(done.load());
  // Readers see the last committed state meanwhile.
  EXPECT_EQ(d.QueryRow("SELECT count(*) FROM probe").Int64(0), 0);
  ASSERT_FALSE(tx->Commit());
  writer.join();
  EXPECT_EQ(d.QueryRow("SELECT count(*) FROM probe").Int64(0), 2);

  EXPECT_FALSE(d.Close());
  EXPECT_FALSE(d.Close());
  auto exec = d.Exec("SELECT 1");
  ASSERT_FALSE(exec);
  for (const Error& e : {exec.error(), d.QueryRow("SELECT 1").Err(), d.pointQueryRow("SELECT 1").Err()}) {
    EXPECT_TRUE(Is(e, kErrClosed)) << e.Message();
  }
}

uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// A file whose one table holds rows × 400 bytes of random blobs: enough
// pages for a scan to fill a connection's cache.
Schema WideTableSchema(const char* file_name, int rows) {
  Schema schema;
  schema.file_name = file_name;
  schema.prepare = [rows](Conn& conn, const OpenOptions&, const std::function<void(std::string_view)>&)
      -> Result<MigrationStats> {
    if (Error e = conn.ExecScript(
            "CREATE TABLE IF NOT EXISTS wide (id INTEGER PRIMARY KEY, v BLOB);"
            "INSERT INTO wide (v) SELECT randomblob(400) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
            "SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
            ") SELECT i FROM n) WHERE (SELECT COUNT(*) FROM wide) = 0")) {
      return Fail(e);
    }
    return MigrationStats{};
  };
  return schema;
}

int CacheUsed(Conn& c) {
  int used = -1, high = 0;
  sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0);
  return used;
}

// A commit that takes the log past 1000 pages is copied into the database
// by the checkpointer, not left for the 20 s ticker: the wait below is
// shorter than a tick.
// The migrations and start-up repairs read whole tables on the write
// connection; the pages they leave in its cache (up to 64 MiB, kept for the
// life of the program) serve no later write, so the open lets them go.
TEST(DatabaseTest, TheWritersCacheIsEmptiedOfWhatTheOpenRead) {
  TestDir dir;
  Schema schema = WideTableSchema("cache.db", 20000);
  int64_t scanned = 0;
  schema.repairs = [&](Database& db, const OpenOptions&, const std::function<void(std::string_view)>&) {
    Ignore(db.WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
      Row r = c.QueryRow("SELECT SUM(length(v)) FROM wide");
      scanned = r.ok() ? r.Int64(0) : 0;
      return r.ok() ? Error() : r.Err();
    }));
  };
  auto db = Database::Open(dir.path(), schema);
  ASSERT_OK(db);
  EXPECT_EQ(scanned, int64_t{20000} * 400);
  int used = -1;
  ASSERT_OK((*db)->WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
    used = CacheUsed(c);
    return used >= 0 ? Error() : Error::New("db status");
  }));
  EXPECT_LT(used, 1 << 20) << "bytes of page cache the writer kept";
}

// Idle connections give their page caches back and answer afterwards from
// the file; a connection a caller holds keeps its cache untouched.
TEST(DatabaseTest, IdleConnectionsGiveBackTheirCachesButAHeldOneKeepsIt) {
  TestDir dir;
  Schema schema = WideTableSchema("idle.db", 5000);
  auto opened = Database::Open(dir.path(), schema);
  ASSERT_OK(opened);
  Database& d = **opened;
  constexpr char kScan[] = "SELECT SUM(length(v)) FROM wide";
  constexpr int64_t kBytes = int64_t{5000} * 400;
  auto scan = [&](Conn& c, int* used) -> Error {
    Row r = c.QueryRow(kScan);
    if (!r.ok()) return r.Err();
    EXPECT_EQ(r.Int64(0), kBytes);
    *used = CacheUsed(c);
    return {};
  };
  int writer = 0, reader = 0;
  ASSERT_OK(d.WithWriteConn(Context::Background(), [&](Conn& c) { return scan(c, &writer); }));
  ASSERT_OK(d.WithReadConn(Context::Background(), [&](Conn& c) { return scan(c, &reader); }));
  ASSERT_GT(writer, 1 << 20);
  ASSERT_GT(reader, 1 << 20);

  // Held while the others are emptied: its cache stays as it was.
  int held_before = 0, held_after = 0;
  ASSERT_OK(d.WithReadConn(Context::Background(), [&](Conn& c) -> Error {
    if (Error e = scan(c, &held_before)) return e;
    d.ReleaseIdleCaches();
    held_after = CacheUsed(c);
    return {};
  }));
  EXPECT_EQ(held_after, held_before);

  d.ReleaseIdleCaches();
  ASSERT_OK(d.WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
    writer = CacheUsed(c);
    return {};
  }));
  ASSERT_OK(d.WithReadConn(Context::Background(), [&](Conn& c) -> Error {
    reader = CacheUsed(c);
    return {};
  }));
  EXPECT_LT(writer, 1 << 18);
  EXPECT_LT(reader, 1 << 18);
  EXPECT_EQ(d.QueryRow(kScan).Int64(0), kBytes);
  ASSERT_OK(d.Exec("UPDATE wide SET v = zeroblob(400) WHERE id = 1"));
  EXPECT_EQ(d.pointQueryRow(kScan).Int64(0), kBytes);
}

TEST(DatabaseTest, LargeCommitIsCheckpointedInTheBackground) {
  TestDir dir;
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  std::string file = dir.path() + "/kestiva.db";
  ASSERT_TRUE((*db)->Exec("CREATE TABLE bulk (b BLOB)"));
  uintmax_t before = FileSize(file);
  constexpr int kBytes = 1500 * 4096;
  ASSERT_TRUE((*db)->Exec("INSERT INTO bulk (b) VALUES (randomblob(?))", {kBytes}));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FileSize(file) < before + kBytes && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(FileSize(file), before + kBytes);
}

// A writer that never pauses must not let the log grow without bound: the
// checkpointer would always be one commit behind and the log could never
// start over.
TEST(DatabaseTest, BackToBackLargeCommitsKeepTheLogBounded) {
  TestDir dir;
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  std::string wal = dir.path() + "/kestiva.db-wal";
  ASSERT_TRUE((*db)->Exec("CREATE TABLE bulk (b BLOB)"));
  constexpr int kPages = 1100;
  constexpr uintmax_t kFrame = 4096 + 24;
  uintmax_t largest = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE((*db)->Exec("INSERT INTO bulk (b) VALUES (randomblob(?))", {kPages * 4096}));
    largest = std::max(largest, FileSize(wal));
  }
  // 96 MiB of pages (the size at which a committing writer waits for the
  // checkpointer) plus the commit that crossed it; the thirty commits
  // together would be about 135 MB.
  EXPECT_LE(largest, (24576 + kPages + 50) * kFrame);
}

// Frames in the log, read on the write connection.
int64_t LogFrames(Database& db) {
  int64_t frames = -1;
  EXPECT_OK(db.WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
    Row r = c.QueryRow("PRAGMA wal_checkpoint(PASSIVE)");
    if (r.ok()) frames = r.Int64(1);
    return r.Err();
  }));
  return frames;
}

// A background writer that has taken the log past 64 MiB waits for the
// checkpointer between its chunks, with the write connection free: a
// user's write that comes meanwhile goes straight through instead of
// queueing behind the checkpoint, and the chunk after the wait starts the
// log over.
TEST(DatabaseTest, BulkWriterWaitsForCheckpointBetweenChunksNotInsideACommit) {
  TestDir dir;
  // Holds the first checkpoint a commit asks for, so that none catches up
  // until the test lets it.
  std::atomic<bool> hold{true};
  Signal checkpoint_held, release_checkpoint;
  OpenOptions opts;
  opts.before_checkpoint = [&] {
    if (!hold.exchange(false)) return;
    checkpoint_held.Notify();
    release_checkpoint.Wait();
  };
  auto opened = OpenMailDatabase(dir.path(), opts);
  ASSERT_OK(opened);
  Database& db = **opened;
  ASSERT_TRUE(db.Exec("CREATE TABLE log (seq INTEGER PRIMARY KEY AUTOINCREMENT, who TEXT, b BLOB)"));

  auto insert = [&](WritePriority prio, const std::string& who, int pages) {
    return db.WriteTx(Context::Background(), prio, [&](Tx& tx) -> Error {
      auto r = tx.Exec("INSERT INTO log (who, b) VALUES (?, randomblob(?))", {who, pages * 4096});
      return r ? Error() : r.error();
    });
  };
  // Just below the limit nobody waits.
  ASSERT_OK(insert(WritePriority::kBulk, "bulk0", 15000));
  checkpoint_held.Wait();
  ASSERT_OK(insert(WritePriority::kBulk, "bulk1", 1));
  EXPECT_EQ(db.Checkpoints().catch_ups, 0);
  ASSERT_OK(insert(WritePriority::kBulk, "bulk2", 2000));  // past 64 MiB
  std::atomic<bool> bulk3_done{false};
  std::thread bulk([&] {
    EXPECT_OK(insert(WritePriority::kBulk, "bulk3", 1));
    bulk3_done = true;
  });
  // The bulk writer is held only by the checkpoint, which is held here.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (db.Checkpoints().catch_ups == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(db.Checkpoints().catch_ups, 1);
  EXPECT_OK(insert(WritePriority::kForeground, "user", 1));
  EXPECT_FALSE(bulk3_done);
  release_checkpoint.Notify();
  bulk.join();

  CheckpointStats st = db.Checkpoints();
  EXPECT_EQ(st.commit_waits, 0);
  EXPECT_EQ(st.catch_ups, 1);
  auto rows = db.Query("SELECT who FROM log ORDER BY seq");
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  while (rows->Next()) order.push_back(rows->Text(0));
  EXPECT_EQ(order, (std::vector<std::string>{"bulk0", "bulk1", "bulk2", "user", "bulk3"}));
  // The chunk after the wait wrote at the start of the log.
  EXPECT_LT(LogFrames(db), 100);
}

}  // namespace
}  // namespace kestiva::db
