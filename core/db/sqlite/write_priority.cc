// Foreground write priority, the write generation and the per-file commit
// counters.
//
// Every write of a file goes through one write connection, so a long
// background write would make a user's click wait behind it. User-facing
// writes bracket themselves (BeginForegroundWrite/EndForegroundWrite, or
// WriteTx with WritePriority::kForeground); background writers call
// YieldToForegroundWrites between chunks, outside any transaction, and size
// their chunks with AdaptiveChunkSize. The same call lets the checkpointer
// catch up with a long log (database.cc), so that the waits for it fall
// between chunks rather than inside a commit.

#include <sqlite3.h>

#include <map>
#include <mutex>

#include "core/base/context.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/internal.h"

namespace kestiva::db {

namespace {

// Per-file counters keyed by open string. Entries are never removed, so a
// handle closed and reopened on the same file continues the same count.
std::mutex counters_mu;  // guards the two maps
std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>>& CommitGens() {
  static auto* m = new std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>>();
  return *m;
}
std::map<std::string, std::shared_ptr<std::atomic<int32_t>>>& CommitSuppressions() {
  static auto* m = new std::map<std::string, std::shared_ptr<std::atomic<int32_t>>>();
  return *m;
}

// The counters a connection's commit callback works on; the connection
// keeps them alive until it is closed.
struct CommitCounters {
  std::shared_ptr<std::atomic<uint64_t>> gen;
  std::shared_ptr<std::atomic<int32_t>> suppress;
};

int OnCommit(void* arg) {
  auto* c = static_cast<CommitCounters*>(arg);
  if (c->suppress->load() == 0) c->gen->fetch_add(1);
  return 0;  // never veto a commit
}

int64_t NowNanos(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<std::atomic<uint64_t>> commitGenFor(const std::string& dsn) {
  std::lock_guard lk(counters_mu);
  auto& slot = CommitGens()[dsn];
  if (!slot) slot = std::make_shared<std::atomic<uint64_t>>(0);
  return slot;
}

std::shared_ptr<std::atomic<int32_t>> commitSuppressFor(const std::string& dsn) {
  std::lock_guard lk(counters_mu);
  auto& slot = CommitSuppressions()[dsn];
  if (!slot) slot = std::make_shared<std::atomic<int32_t>>(0);
  return slot;
}

std::shared_ptr<void> installCommitHook(sqlite3* conn, const std::string& dsn) {
  auto counters = std::make_shared<CommitCounters>(CommitCounters{commitGenFor(dsn), commitSuppressFor(dsn)});
  sqlite3_commit_hook(conn, OnCommit, counters.get());
  return counters;
}

// ---------------------------------------------------------------- priority

void Database::BeginForegroundWrite() { fgWritesActive.fetch_add(1); }

void Database::EndForegroundWrite() {
  // The end time goes first: a reader that sees the count drop to 0 must
  // also see the new end time and keep yielding for the window after it.
  fgWriteLastNano.store(NowNanos(*clock_));
  fgWritesActive.fetch_sub(1);
}

bool Database::ForegroundWritePending(Duration window) const {
  if (fgWritesActive.load() > 0) return true;
  int64_t last = fgWriteLastNano.load();
  if (last == 0) return false;
  return Duration(NowNanos(*clock_) - last) < window;
}

void Database::YieldToForegroundWrites() {
  // Outside any transaction is also where a long log is best checkpointed:
  // the writer waits with the connection free, so a user's write that comes
  // meanwhile goes straight through.
  CatchUpCheckpoint();
  if (!ForegroundWritePending(kForegroundPriorityWindow)) return;
  Context ctx = WithClock(Context::Background(), *clock_);
  TimePoint deadline = clock_->Now() + kMaxYield;
  while (ForegroundWritePending(kForegroundPriorityWindow) && clock_->Now() < deadline) {
    SleepFor(ctx, kYieldStep);
  }
}

Duration Database::ForegroundWriteIdle() const {
  if (fgWritesActive.load() > 0) return Duration(0);
  int64_t last = fgWriteLastNano.load();
  if (last == 0) return kIdleThreshold + std::chrono::seconds(1);
  return Duration(NowNanos(*clock_) - last);
}

int Database::AdaptiveChunkSize() const { return ForegroundWriteIdle() < kIdleThreshold ? kSmallChunk : kLargeChunk; }

bool Database::BackfillAggressive() const { return ForegroundWriteIdle() >= kIdleThreshold; }

// ---------------------------------------------------------------- generation

uint64_t Database::WriteGeneration() const { return execGen.load() + commitGen->load(); }

Error Database::writeTxWithoutGenBump(const Context& ctx, const std::function<Error(Tx&)>& fn) {
  auto tx = BeginTx(ctx);
  if (!tx) return tx.error();
  if (Error e = fn(*tx)) {
    Ignore(tx->Rollback());
    return e;
  }
  // The write pool has one connection, so no other commit of this handle
  // can happen while the depth is raised: exactly this commit goes uncounted.
  struct Suppress {
    std::atomic<int32_t>& depth;
    explicit Suppress(std::atomic<int32_t>& d) : depth(d) { depth.fetch_add(1); }
    ~Suppress() { depth.fetch_sub(1); }
  } suppress(*commitSuppress);
  return tx->Commit();
}

}  // namespace kestiva::db
