// Database: the one handle on a local SQLite file.
//
// Three pools sit behind it: a write pool of exactly one connection, through
// which every write of the process to this file is serialised; a read pool
// of 8 query-only connections for ordinary reads; and a point-read pool of 4
// query-only connections for small latency-sensitive reads that must not
// queue behind long list queries. The file runs in WAL mode, so readers
// never wait for the writer.
//
// Writes: plain statements go through Exec; multi-statement writes through
// Begin/BeginTx or, better, WriteTx, which also takes part in foreground
// priority (see write_priority.cc): user-facing writes pass
// WritePriority::kForeground, background chunks WritePriority::kBulk.
//
// A caller that holds a transaction must do all its writes through it: a
// write through the handle would wait for the one write connection that the
// caller already holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/sqlite.h"

namespace kestiva::db {

class ConnPool;
class Checkpointer;
class Database;
struct BodyWrittenHookCell;  // bodies.h

// Counters of a pool.
struct PoolStats {
  int max_open = 0;
  int open = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;
  Duration wait_duration{0};
  int64_t max_idle_closed = 0;
  int64_t max_idle_time_closed = 0;
  int64_t max_lifetime_closed = 0;
};

struct TxOptions {
  bool read_only = false;  // kept for callers' intent; the tx still runs on the write connection
};

enum class WritePriority {
  kForeground,  // a user action: brackets itself so background writers yield
  kBulk,        // a background chunk: yields to pending foreground writes first
};

// Marks of the last pending-metadata drain (owned by the cross-device sync
// engine; the handle only holds them).
struct pendingDrainMarks {
  int64_t emailsFeedSeq = 0;
  int64_t aliasesMaxRowid = 0;
  int64_t pendingGen = 0;
  int64_t pendingCount = 0;
  int64_t pendingMaxRowid = 0;
};

struct pendingDrainState {
  std::mutex mu;
  std::atomic<bool> rerun{false};
  std::atomic<uint64_t> gen{0};
  bool have = false;
  pendingDrainMarks last;
  TimePoint lastFull{};
  std::atomic<int64_t> passes{0};
  std::atomic<int64_t> skips{0};
};

// Lets tests and benchmarks replace what an open runs; production code
// passes nothing.
struct OpenOptions {
  Clock* clock = nullptr;  // default RealClock(); drives foreground-priority timing
  // Replaces the migration list (tests of the runner); start-up repairs are
  // then skipped.
  const std::vector<std::string>* migrations = nullptr;
  // Receives the duration of each start-up step, by name.
  std::function<void(std::string_view step, Duration took)> on_step;
  // Runs on the checkpointer's thread before each checkpoint that a commit
  // asked for (tests hold the checkpointer there).
  std::function<void()> before_checkpoint;
};

// What the WAL checkpointer has done since the open.
struct CheckpointStats {
  int64_t finished = 0;      // checkpoints run because a commit asked for one
  int64_t commit_waits = 0;  // commits that waited for one, holding the write connection
  int64_t catch_ups = 0;     // background writers that waited for one between chunks
};

// Statistics of the last open's migration run.
struct MigrationStats {
  int ran = 0;
  int skipped = 0;
  int64_t row_updates = 0;
};

// The tables of one kind of database file. The engine knows no table: each
// kind (the mail database, the hub's databases) hands its own schema to
// Database::Open.
struct Schema {
  // The file's name inside the base directory.
  std::string file_name;
  // Runs on the write connection before the pools open: creates the base
  // schema and runs the migration list (the options' list when given).
  // `mark` names each finished step for OpenOptions::on_step.
  std::function<Result<MigrationStats>(Conn& conn, const OpenOptions& opts,
                                       const std::function<void(std::string_view)>& mark)>
      prepare;
  // Runs on the open handle before it is returned: best-effort repairs that
  // log their own failures. `mark` names each finished repair.
  std::function<void(Database& db, const OpenOptions& opts, const std::function<void(std::string_view)>& mark)> repairs;
};

class Database {
 public:
  // Opens (creating when absent) basePath/schema.file_name, brings its
  // schema up to date and opens the pools. A failure leaves no connection
  // open.
  static Result<std::shared_ptr<Database>> Open(const std::string& basePath, const Schema& schema,
                                                const OpenOptions& opts = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- Writes (write pool). Exec/ExecContext count into WriteGeneration.
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args = {});
  // A transaction holding the write connection until Commit/Rollback/drop.
  Result<Tx> Begin();
  Result<Tx> BeginTx(const Context& ctx, const TxOptions& opts = {});
  // Runs fn inside one write transaction, committing when fn returns no
  // error and rolling back otherwise. kForeground brackets the whole call
  // (including the wait for the connection) as a foreground write and is
  // served ahead of waiting bulk writers; kBulk first yields to pending
  // foreground writes.
  Error WriteTx(const Context& ctx, WritePriority prio, const std::function<Error(Tx&)>& fn);
  // Runs fn with the write connection held exclusively (no transaction).
  Error WithWriteConn(const Context& ctx, const std::function<Error(Conn&)>& fn);

  // ---- Reads (read pool, query-only connections). A read given a context
  // waits for a connection only while the context lives, and stops soon
  // after it ends, wherever its statement is (StopWhenDone, sqlite.h): it
  // then fails with the context's error. The point reads below do the same.
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql, const Args& args = {});
  Row QueryRow(std::string_view sql, const Args& args = {});
  Row QueryRowContext(const Context& ctx, std::string_view sql, const Args& args = {});
  Error WithReadConn(const Context& ctx, const std::function<Error(Conn&)>& fn);

  // ---- Point reads (point-read pool): small latency-sensitive reads.
  Result<Rows> pointQuery(std::string_view sql, const Args& args = {});
  Row pointQueryRow(std::string_view sql, const Args& args = {});
  Error WithPointConn(const Context& ctx, const std::function<Error(Conn&)>& fn);

  // ---- Prepared statements on the write pool (diagnostics). The statement
  // text is checked now; each run takes the write connection and uses its
  // statement cache.
  class Prepared {
   public:
    Result<ExecResult> Exec(const Args& args = {});
    Result<ExecResult> ExecContext(const Context& ctx, const Args& args = {});
    const std::string& sql() const { return sql_; }

   private:
    friend class Database;
    Prepared(Database* db, std::string sql) : db_(db), sql_(std::move(sql)) {}
    Database* db_;
    std::string sql_;
  };
  Result<Prepared> Prepare(std::string_view sql);
  Result<Prepared> PrepareContext(const Context& ctx, std::string_view sql);

  // ---- Pool diagnostics.
  using ReleaseFunc = std::function<void()>;
  Result<ReleaseFunc> HoldReadConns(const Context& ctx);
  Result<ReleaseFunc> HoldReadConnsLeaving(const Context& ctx, int64_t leave);
  int64_t ReadPoolWaitCount() const;
  PoolStats WriteStats() const;
  // Gives back the page caches of the connections no caller holds. Their
  // pages stay in the operating system's file cache, shared by every
  // connection and process, and come back from there when next read: for a
  // program that, once its start-up reads and a bulk write are over, would
  // otherwise keep up to the caches' whole bound resident while it idles.
  void ReleaseIdleCaches();
  // Whether the write connection can be had before ctx ends.
  Error WriteConnAvailable(const Context& ctx);

  // ---- Foreground write priority (write_priority.cc).
  void BeginForegroundWrite();
  void EndForegroundWrite();
  bool ForegroundWritePending(Duration window) const;
  void YieldToForegroundWrites();
  Duration ForegroundWriteIdle() const;
  int AdaptiveChunkSize() const;
  bool BackfillAggressive() const;
  CheckpointStats Checkpoints() const;

  // ---- Write generation (write_priority.cc).
  uint64_t WriteGeneration() const;
  // For store code that runs a writing statement returning rows directly on
  // the write connection (not through Exec).
  void BumpExecGen() { execGen.fetch_add(1); }
  // Runs fn in one write transaction whose commit is not counted.
  Error writeTxWithoutGenBump(const Context& ctx, const std::function<Error(Tx&)>& fn);

  // Closes all pools, waiting for statements already started. Idempotent;
  // afterwards every operation fails with kErrClosed.
  Error Close();

  const std::string& dsn() const { return dsn_; }
  const std::string& path() const { return path_; }
  Clock& clock() const { return *clock_; }
  const MigrationStats& migration_stats() const { return migration_stats_; }

  // Held for the cross-device sync engine's pending-metadata drain.
  pendingDrainState pendingDrain;
  // The body-written hook (bodies.h), swapped and read atomically.
  std::atomic<std::shared_ptr<const BodyWrittenHookCell>> bodyWrittenHook;
  // The attachment file cache (attachments.h): the only place whose files
  // the store deletes or hands out.
  std::atomic<std::shared_ptr<const std::string>> attachmentCacheDir;
  // Other devices mirror this store's mail through its feed (the hub's
  // per-user databases): a message row that leaves a folder, moved or
  // deleted, leaves that folder's feed tombstone (folder_tombstones.h).
  std::atomic<bool> feedMirrored{false};

 private:
  Database() = default;
  friend class DatabaseOpener;
  // Between chunks of a background writer: lets the checkpointer catch up
  // with a long log before the writer takes the connection again.
  void CatchUpCheckpoint();

  std::shared_ptr<ConnPool> write_;
  std::shared_ptr<ConnPool> read_;
  std::shared_ptr<ConnPool> point_;
  std::unique_ptr<Checkpointer> ckpt_;
  std::once_flag ckptOnce_;

  std::atomic<int64_t> fgWritesActive{0};
  std::atomic<int64_t> fgWriteLastNano{0};
  std::shared_ptr<std::atomic<uint64_t>> commitGen;
  std::atomic<uint64_t> execGen{0};
  std::shared_ptr<std::atomic<int32_t>> commitSuppress;

  std::string path_;
  std::string dsn_;
  Clock* clock_ = nullptr;
  MigrationStats migration_stats_;
};

}  // namespace kestiva::db
