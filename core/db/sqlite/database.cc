// The database handle: its pools, their pragmas, the WAL checkpointer, the
// open sequence and Close. The tables come from the caller's Schema; the
// priority and generation counters live in write_priority.cc.
#include "core/db/sqlite/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/db/sqlite/internal.h"
#include "core/db/sqlite/log_writes.h"

namespace kestiva::db {

namespace {

struct Pragma {
  const char* name;
  const char* value;
};

// Every connection of every pool runs these, in this order, before first use.
constexpr Pragma kPragmas[] = {
    {"foreign_keys", "ON"},         {"journal_mode", "WAL"},    {"journal_size_limit", "67108864"},
    {"wal_autocheckpoint", "1000"}, {"busy_timeout", "5000"},   {"synchronous", "NORMAL"},
    {"cache_size", "-65536"},       {"mmap_size", "268435456"}, {"temp_store", "MEMORY"},
};

// Page cache and memory map of one connection. The open string above keeps
// the file's shared settings; these are set after them, per pool, so that a
// handle's 13 connections stay within a known bound: at most 64 MiB for
// the writer (index pages of large bulk writes), 8 MiB for each of the 8
// readers and 2 MiB for each of the 4 point readers, 136 MiB in all.
// Nothing is memory-mapped: every connection maps the file on its own, so
// the pages a query touches would count once per connection that touched
// them (13 × 256 MiB at worst); without the map, pages the connections'
// caches do not hold come from the operating system's file cache, shared
// by all of them and by every process.
struct ConnMemory {
  const char* cache_size;  // the pragma's value: negative = KiB
  const char* mmap_size;
};
constexpr ConnMemory kWriterMemory{"-65536", "0"};
constexpr ConnMemory kReaderMemory{"-8192", "0"};
constexpr ConnMemory kPointMemory{"-2048", "0"};

constexpr int kWriteConns = 1;
constexpr int kReadConns = 8;
constexpr int kPointConns = 4;
constexpr auto kCheckpointEvery = std::chrono::seconds(20);
// The log size, in pages, at which a commit asks for a checkpoint (the
// value of the wal_autocheckpoint pragma).
constexpr int kAutoCheckpointFrames = 1000;
// The log size at which a background writer, between two chunks and
// holding no connection, waits for the checkpointer to cover the log so the
// next chunk starts it over: 64 MiB of 4 KiB pages, the journal size limit.
// Each such wait costs a checkpoint's syncs, so the log is let grow this far
// to make them rare.
constexpr int kBulkCatchUpFrames = 16384;
// The size at which the committing writer itself waits, holding the
// connection: the bound for writers that never yield. It sits several large
// chunks above the other, so a writer that yields between chunks never gets
// here and a foreground write never queues behind a checkpoint. Both waits
// last at most kCatchUpWait.
constexpr int kCommitCatchUpFrames = 24576;
constexpr auto kCatchUpWait = std::chrono::seconds(5);

std::string EscapeURIPath(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- WAL kick

// Stands in for SQLite's automatic checkpoint on the write connection.
// SQLite runs that checkpoint inside the commit that takes the log past
// the threshold, so the writer holding the connection pays for copying the
// log into the database and syncing both, at every threshold crossing:
// more than half the time of a 500-message bulk upsert into a large
// mailbox. Here the commit only signals, and the checkpointer runs the same
// passive checkpoint on a connection of its own while the writer goes on.
//
// A writer that never pauses keeps the checkpointer one commit behind, and
// the log can only start over once a checkpoint has caught up with every
// commit before a write begins. Background writers give it that chance
// between chunks (CatchUp, from YieldToForegroundWrites), with the write
// connection free for user actions; a writer that never yields is held in
// its commit once the log passes a larger bound. With no checkpointer
// listening (during the open, after Close) the writer runs the checkpoint
// itself, as SQLite would.
class WalKick {
 public:
  static int OnCommit(void* arg, sqlite3* conn, const char* schema, int frames) {
    auto* self = static_cast<WalKick*>(arg);
    self->log_frames.store(frames);
    if (frames < kAutoCheckpointFrames) return SQLITE_OK;
    {
      std::unique_lock lk(self->mu);
      if (self->listening) {
        self->covering = self->started + 1;
        self->pending = true;
        self->cv.notify_all();
        if (frames < kCommitCatchUpFrames) return SQLITE_OK;
        ++self->commit_waits;
        if (self->WaitCovered(lk)) return SQLITE_OK;
      }
    }
    // Errors are ignored, as for SQLite's own automatic checkpoint.
    sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  // Called by a background writer between chunks, holding no connection:
  // once the log has grown past kBulkCatchUpFrames, waits until a
  // checkpoint has covered the last commit. One atomic read otherwise.
  void CatchUp() {
    if (log_frames.load() < kBulkCatchUpFrames) return;
    std::unique_lock lk(mu);
    if (!listening || finished >= covering) return;
    ++catch_ups;
    WaitCovered(lk);
  }

  // Waits, for at most kCatchUpWait, for a checkpoint that began after the
  // last commit to end; false when none did (the checkpointer stopped or
  // is stuck).
  bool WaitCovered(std::unique_lock<std::mutex>& lk) {
    uint64_t need = covering;
    cv.wait_for(lk, kCatchUpWait, [&] { return !listening || finished >= need; });
    return finished >= need;
  }

  std::atomic<int> log_frames{0};  // the log's size after the last commit

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool listening = false;  // a checkpointer runs the checkpoints
  bool pending = false;    // a commit asked for one
  bool stopped = false;    // the checkpointer is told to end
  uint64_t started = 0;    // checkpoints begun on request
  uint64_t finished = 0;   // and ended
  uint64_t covering = 0;   // the first of them that covers the last commit
  int64_t commit_waits = 0;
  int64_t catch_ups = 0;
};

// ---------------------------------------------------------------- pool

// A bounded pool of connections opened on demand and never retired.
// Waiters are served in arrival order, except that urgent waiters
// (foreground writes) go ahead of the others. A closed pool refuses new
// work; Close waits for connections already lent to come back.
class ConnPool {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;

  struct Lease {
    std::shared_ptr<ConnPool> pool;
    Conn* conn = nullptr;
    ~Lease() {
      if (pool && conn) pool->Release(conn);
    }
  };

  ConnPool(int max_open, Opener opener) : max_open_(max_open), opener_(std::move(opener)) {}

  int max_open() const { return max_open_; }

  Result<std::shared_ptr<Lease>> Acquire(const Context& ctx, bool urgent = false);
  Error Close();
  PoolStats Stats() const;
  // Empties the page cache of every connection nobody holds now.
  void ReleaseIdleCaches();

 private:
  // Each waiter sleeps on its own condition: a returned connection wakes
  // only the waiter it is handed to. One shared condition woke every
  // waiter on each return, and under many clients they queued on the
  // pool's mutex just to find the connection was not theirs.
  struct Waiter {
    bool urgent = false;
    Conn* got = nullptr;
    std::condition_variable cv;
  };
  void WakeWaitersLocked() {
    for (Waiter* w : waiters_) w->cv.notify_one();
  }

  void Release(Conn* conn);
  std::shared_ptr<Lease> MakeLease(Conn* conn);

  const int max_open_;
  Opener opener_;
  std::weak_ptr<ConnPool> self_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;  // Close waits here for lent connections
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> idle_;
  std::deque<Waiter*> waiters_;
  int opening_ = 0;
  int in_use_ = 0;
  int64_t wait_count_ = 0;
  Duration wait_duration_{0};
  bool closed_ = false;

  friend std::shared_ptr<ConnPool> NewPool(int, Opener);
};

std::shared_ptr<ConnPool> NewPool(int max_open, ConnPool::Opener opener) {
  auto p = std::make_shared<ConnPool>(max_open, std::move(opener));
  p->self_ = p;
  return p;
}

std::shared_ptr<ConnPool::Lease> ConnPool::MakeLease(Conn* conn) {
  auto l = std::make_shared<Lease>();
  l->pool = self_.lock();
  l->conn = conn;
  return l;
}

Result<std::shared_ptr<ConnPool::Lease>> ConnPool::Acquire(const Context& ctx, bool urgent) {
  std::unique_lock lk(mu_);
  if (closed_) return Fail(Wrap("sql: database is closed", kErrClosed));
  if (Error e = ctx.Err()) return Fail(e);
  if (waiters_.empty() && !idle_.empty()) {
    Conn* c = idle_.back();
    idle_.pop_back();
    ++in_use_;
    return MakeLease(c);
  }
  if (static_cast<int>(all_.size()) + opening_ < max_open_) {
    ++opening_;
    lk.unlock();
    auto conn = opener_();
    lk.lock();
    --opening_;
    if (!conn) {
      cv_.notify_all();
      WakeWaitersLocked();
      return Fail(conn.error());
    }
    Conn* c = conn->get();
    all_.push_back(std::move(*conn));
    ++in_use_;
    return MakeLease(c);
  }

  // Wait for a connection to come back.
  Waiter w;
  w.urgent = urgent;
  auto pos = waiters_.end();
  if (urgent) {
    pos = std::find_if(waiters_.begin(), waiters_.end(), [](Waiter* o) { return !o->urgent; });
  }
  waiters_.insert(pos, &w);
  ++wait_count_;
  auto start = std::chrono::steady_clock::now();
  lk.unlock();
  CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard g(mu_);
    WakeWaitersLocked();
  });
  lk.lock();
  w.cv.wait(lk, [&] { return w.got != nullptr || closed_ || ctx.Done(); });
  // Unregistered without the lock, which the callback takes: a stop waits
  // for a callback already running. Release may hand over a connection in
  // between; it is taken below.
  lk.unlock();
  reg.Stop();
  lk.lock();
  wait_duration_ += std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  if (w.got) {
    // in_use_ was carried over by Release.
    return MakeLease(w.got);
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  if (closed_) return Fail(Wrap("sql: database is closed", kErrClosed));
  return Fail(ctx.Err());
}

void ConnPool::Release(Conn* conn) {
  std::lock_guard lk(mu_);
  // A connection must go back outside any transaction; a caller that left
  // one open (a bug) must not leak it to the next user.
  if (conn->InTransaction()) Ignore(conn->ExecScript("ROLLBACK"));
  if (!waiters_.empty() && !closed_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->got = conn;
    // Under the lock: once it is released the waiter may return and its
    // condition be gone.
    w->cv.notify_one();
    return;
  }
  --in_use_;
  idle_.push_back(conn);
  if (closed_) cv_.notify_all();
}

Error ConnPool::Close() {
  std::vector<std::unique_ptr<Conn>> doomed;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    WakeWaitersLocked();
    cv_.wait(lk, [&] { return in_use_ == 0 && opening_ == 0; });
    doomed.swap(all_);
    idle_.clear();
  }
  return {};
}

void ConnPool::ReleaseIdleCaches() {
  std::vector<Conn*> taken;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !waiters_.empty()) return;
    taken.swap(idle_);
    in_use_ += static_cast<int>(taken.size());
  }
  // Held as if lent, outside the pool's lock: a caller meanwhile opens or
  // waits as for any busy connection, and Release hands each one on.
  for (Conn* c : taken) {
    sqlite3_db_release_memory(c->raw());
    Release(c);
  }
}

PoolStats ConnPool::Stats() const {
  std::lock_guard lk(mu_);
  PoolStats s;
  s.max_open = max_open_;
  s.open = static_cast<int>(all_.size());
  s.in_use = in_use_;
  s.idle = static_cast<int>(idle_.size());
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  return s;
}

namespace {

ConnPool::Opener MakeOpener(const std::string& dsn, bool query_only, ConnMemory memory,
                            std::shared_ptr<WalKick> kick = nullptr) {
  return [dsn, query_only, memory, kick]() -> Result<std::unique_ptr<Conn>> {
    // SQLite's allocation statistics take a global mutex on every allocation
    // and nothing reads them. Off once, before the process's first connection
    // (once SQLite is initialised the call is refused, harmlessly).
    static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memstatus_off;
    // The writer is the only connection that appends to the log; it writes
    // each commit's frames in one piece (log_writes.h).
    auto conn = Conn::Open(dsn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kick ? LogWritesVFS() : nullptr);
    if (!conn) return conn;
    (*conn)->Attach(installCommitHook((*conn)->raw(), dsn));
    for (const Pragma& p : kPragmas) {
      // Fixed names and values from the table above; nothing outside reaches here.
      std::string sql = std::string("PRAGMA ") + p.name + " = " + p.value;
      if (Error e = (*conn)->ExecScript(sql)) return Fail(e);
    }
    for (const Pragma& p : {Pragma{"cache_size", memory.cache_size}, Pragma{"mmap_size", memory.mmap_size}}) {
      if (Error e = (*conn)->ExecScript(std::string("PRAGMA ") + p.name + " = " + p.value)) return Fail(e);
    }
    if (query_only) {
      // Read connections must never write: a stray write fails loudly.
      if (Error e = (*conn)->ExecScript("PRAGMA query_only = ON")) return Fail(e);
    }
    // Replaces the automatic checkpoint the pragma above set up (both are
    // the connection's one WAL hook); the threshold stays the same.
    if (kick) sqlite3_wal_hook((*conn)->raw(), &WalKick::OnCommit, kick.get());
    return conn;
  };
}

}  // namespace

std::string buildDSN(const std::string& path) {
  std::string dsn = "file://" + EscapeURIPath(path);
  char sep = '?';
  for (const Pragma& p : kPragmas) {
    dsn += sep;
    dsn += "_pragma=";
    dsn += p.name;
    dsn += '(';
    dsn += p.value;
    dsn += ')';
    sep = '&';
  }
  return dsn;
}

// ---------------------------------------------------------------- checkpointer

// Runs a passive checkpoint every 20 s on the write pool, behind other
// writers, and one on its own connection whenever a commit asks for it
// (see WalKick). Errors are ignored: a failed checkpoint is retried next
// time.
class Checkpointer {
 public:
  Checkpointer(std::shared_ptr<ConnPool> pool, std::shared_ptr<WalKick> kick, ConnPool::Opener opener,
               std::function<void()> before_checkpoint)
      : pool_(std::move(pool)),
        kick_(std::move(kick)),
        opener_(std::move(opener)),
        before_checkpoint_(std::move(before_checkpoint)) {
    {
      std::lock_guard lk(kick_->mu);
      kick_->listening = true;
    }
    thread_ = std::jthread([this] { Run(); });
  }
  ~Checkpointer() {
    Stop();
    if (thread_.joinable()) thread_.join();
  }
  void Stop() {
    std::lock_guard lk(kick_->mu);
    kick_->stopped = true;
    kick_->listening = false;
    kick_->cv.notify_all();
  }
  WalKick& kick() { return *kick_; }

 private:
  void Run() {
    std::unique_lock lk(kick_->mu);
    auto next_tick = std::chrono::steady_clock::now() + kCheckpointEvery;
    for (;;) {
      kick_->cv.wait_until(lk, next_tick, [this] { return kick_->stopped || kick_->pending; });
      if (kick_->stopped) {
        // Closed here rather than with the handle, so that the last pool
        // connection to close can still checkpoint and remove the log.
        lk.unlock();
        own_.reset();
        return;
      }
      bool asked = kick_->pending;
      kick_->pending = false;
      if (asked) ++kick_->started;
      lk.unlock();
      if (asked) {
        CheckpointBesideWriter();
        lk.lock();
        ++kick_->finished;
        kick_->cv.notify_all();
        lk.unlock();
      } else {
        next_tick = std::chrono::steady_clock::now() + kCheckpointEvery;
        if (auto lease = pool_->Acquire(Context::Background())) {
          Ignore((*lease)->conn->ExecScript("PRAGMA wal_checkpoint(PASSIVE)"));
        }
      }
      lk.lock();
    }
  }

  // A passive checkpoint takes no write lock, so the writer keeps
  // committing while it copies.
  void CheckpointBesideWriter() {
    if (before_checkpoint_) before_checkpoint_();
    if (!own_) {
      // Opened like the pool's connections: a bare connection has not read
      // the file yet, does not know it is in WAL mode and checkpoints nothing.
      auto conn = opener_();
      if (!conn) return;
      own_ = std::move(*conn);
    }
    sqlite3_wal_checkpoint_v2(own_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  std::shared_ptr<ConnPool> pool_;
  std::shared_ptr<WalKick> kick_;
  ConnPool::Opener opener_;
  std::function<void()> before_checkpoint_;
  std::unique_ptr<Conn> own_;  // used by the checkpointer's thread only
  std::jthread thread_;
};

// ---------------------------------------------------------------- open

class DatabaseOpener {
 public:
  static Result<std::shared_ptr<Database>> Open(const std::string& basePath, const Schema& schema,
                                                const OpenOptions& opts);
};

namespace {

class StepTimer {
 public:
  explicit StepTimer(const OpenOptions& opts) : opts_(opts), start_(std::chrono::steady_clock::now()) {}
  void Mark(std::string_view step) {
    auto now = std::chrono::steady_clock::now();
    if (opts_.on_step) opts_.on_step(step, std::chrono::duration_cast<Duration>(now - start_));
    start_ = now;
  }

 private:
  const OpenOptions& opts_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

Result<std::shared_ptr<Database>> DatabaseOpener::Open(const std::string& basePath, const Schema& schema,
                                                       const OpenOptions& opts) {
  if (basePath.empty()) return Fail(Error::New("db.New: basePath required"));
  StepTimer timer(opts);
  // The open string is a file URI, in which a relative path would read as
  // a host name: a relative folder counts from the current one.
  std::string path = basePath;
  if (path.front() != '/') {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(basePath, ec);
    if (ec) return Fail(Errorf("db.New: %s: %s", basePath.c_str(), ec.message().c_str()));
    path = abs.lexically_normal().string();
  }
  if (path.back() != '/') path += '/';
  path += schema.file_name;
  std::string dsn = buildDSN(path);

  auto kick = std::make_shared<WalKick>();
  auto write = NewPool(kWriteConns, MakeOpener(dsn, false, kWriterMemory, kick));
  MigrationStats stats;
  {
    auto lease = write->Acquire(Context::Background());
    if (!lease) {
      Ignore(write->Close());
      return Fail(Wrap("failed to initialize schema", lease.error()));
    }
    Conn& conn = *(*lease)->conn;
    // Mail and sealed secrets: private to the user whatever the umask.
    // SQLite gives the -wal and -shm files the database's mode when it
    // creates them; ones left by an earlier start are set here too.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string file = path + suffix;
      if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
        Logf("db: make %s private: %s", file.c_str(), std::strerror(errno));
      }
    }
    auto ran = schema.prepare(conn, opts, [&](std::string_view step) { timer.Mark(step); });
    if (!ran) {
      lease->reset();
      Ignore(write->Close());
      return Fail(ran.error());
    }
    stats = *ran;
    if (Error e = conn.ExecScript("PRAGMA wal_checkpoint(TRUNCATE)")) {
      Logf("db: startup WAL checkpoint(TRUNCATE) failed: %s (non-fatal)", e.Message().c_str());
    } else {
      Logf("db: startup WAL checkpoint(TRUNCATE) done");
    }
    timer.Mark("checkpoint");
  }

  auto read = NewPool(kReadConns, MakeOpener(dsn, true, kReaderMemory));
  // Open one read connection now so that a file the readers cannot use
  // fails the open instead of the first query.
  if (auto lease = read->Acquire(Context::Background()); !lease) {
    Ignore(write->Close());
    Ignore(read->Close());
    return Fail(Wrap("failed to open read pool", lease.error()));
  }
  auto point = NewPool(kPointConns, MakeOpener(dsn, true, kPointMemory));
  if (auto lease = point->Acquire(Context::Background()); !lease) {
    Ignore(point->Close());
    Ignore(read->Close());
    Ignore(write->Close());
    return Fail(Wrap("failed to open point-read pool", lease.error()));
  }
  timer.Mark("pools");

  std::shared_ptr<Database> db(new Database());
  db->write_ = std::move(write);
  db->read_ = std::move(read);
  db->point_ = std::move(point);
  db->path_ = path;
  db->dsn_ = dsn;
  db->clock_ = opts.clock ? opts.clock : &RealClock();
  db->commitGen = commitGenFor(dsn);
  db->commitSuppress = commitSuppressFor(dsn);
  db->migration_stats_ = stats;
  db->ckpt_ = std::make_unique<Checkpointer>(db->write_, std::move(kick), MakeOpener(dsn, false, kPointMemory),
                                             opts.before_checkpoint);
  if (schema.repairs) schema.repairs(*db, opts, [&](std::string_view step) { timer.Mark(step); });
  // The migrations and repairs read whole tables on the write connection;
  // what they left in its cache would stay for the life of the handle (36
  // MiB of a 100,000-message mailbox's 370 MiB at rest) and serves no later
  // write. Its error changes nothing.
  Ignore(db->WithWriteConn(Context::Background(), [](Conn& c) { return c.ExecScript("PRAGMA shrink_memory"); }));
  return db;
}

Result<std::shared_ptr<Database>> Database::Open(const std::string& basePath, const Schema& schema,
                                                 const OpenOptions& opts) {
  return DatabaseOpener::Open(basePath, schema, opts);
}

Database::~Database() {
  Ignore(Close());
  ckpt_.reset();  // joins the checkpointer thread
}

Error Database::Close() {
  std::call_once(ckptOnce_, [this] {
    if (ckpt_) ckpt_->Stop();
  });
  if (point_) Ignore(point_->Close());
  Error werr = write_ ? write_->Close() : Error();
  Error rerr = read_ ? read_->Close() : Error();
  return werr ? werr : rerr;
}

void Database::CatchUpCheckpoint() {
  if (ckpt_) ckpt_->kick().CatchUp();
}

CheckpointStats Database::Checkpoints() const {
  CheckpointStats st;
  if (!ckpt_) return st;
  WalKick& k = ckpt_->kick();
  std::lock_guard lk(k.mu);
  st.finished = static_cast<int64_t>(k.finished);
  st.commit_waits = k.commit_waits;
  st.catch_ups = k.catch_ups;
  return st;
}

// ---------------------------------------------------------------- writes

Result<ExecResult> Database::Exec(std::string_view sql, const Args& args) {
  return ExecContext(Context::Background(), sql, args);
}

Result<ExecResult> Database::ExecContext(const Context& ctx, std::string_view sql, const Args& args) {
  struct CountOnReturn {
    std::atomic<uint64_t>& gen;
    ~CountOnReturn() { gen.fetch_add(1); }
  } count{execGen};
  auto lease = write_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return (*lease)->conn->Exec(sql, args);
}

Result<Tx> Database::Begin() { return BeginTx(Context::Background()); }

Result<Tx> Database::BeginTx(const Context& ctx, const TxOptions&) {
  auto lease = write_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  Conn& conn = *(*lease)->conn;
  return Tx::Begin(conn, Tx::Mode::kImmediate, std::move(*lease));
}

Error Database::WriteTx(const Context& ctx, WritePriority prio, const std::function<Error(Tx&)>& fn) {
  struct ForegroundBracket {
    Database* db;
    explicit ForegroundBracket(Database* d) : db(d) {
      if (db) db->BeginForegroundWrite();
    }
    ~ForegroundBracket() {
      if (db) db->EndForegroundWrite();
    }
  };
  bool fg = prio == WritePriority::kForeground;
  ForegroundBracket bracket(fg ? this : nullptr);
  if (!fg) YieldToForegroundWrites();
  auto lease = write_->Acquire(ctx, fg);
  if (!lease) return lease.error();
  Conn& conn = *(*lease)->conn;
  auto tx = Tx::Begin(conn, Tx::Mode::kImmediate, std::move(*lease));
  if (!tx) return tx.error();
  if (Error e = fn(*tx)) {
    Ignore(tx->Rollback());
    return e;
  }
  return tx->Commit();
}

Error Database::WithWriteConn(const Context& ctx, const std::function<Error(Conn&)>& fn) {
  auto lease = write_->Acquire(ctx);
  if (!lease) return lease.error();
  return fn(*(*lease)->conn);
}

// ---------------------------------------------------------------- reads

namespace {

// A read connection lent to one caller for one context: its statements
// stop soon after the context ends (StopWhenDone), so that a caller who
// gave up on a long read gets the connection, and its thread, back. The
// guard goes before the lease does, so the connection goes back to the
// pool without it.
struct StoppableLease {
  StoppableLease(std::shared_ptr<ConnPool::Lease> l, const Context& ctx)
      : lease(std::move(l)), stop(*lease->conn, ctx) {}
  std::shared_ptr<ConnPool::Lease> lease;
  StopWhenDone stop;
};

Result<Rows> QueryOn(ConnPool& pool, const Context& ctx, std::string_view sql, const Args& args) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto held = std::make_shared<StoppableLease>(std::move(*lease), ctx);
  auto rows = held->lease->conn->Query(sql, args);
  if (!rows) return rows;
  rows->Hold(std::move(held));
  return rows;
}

Row QueryRowOn(ConnPool& pool, const Context& ctx, std::string_view sql, const Args& args) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return Row(lease.error());
  StoppableLease held(std::move(*lease), ctx);
  return held.lease->conn->QueryRow(sql, args);
}

Error WithConnOn(ConnPool& pool, const Context& ctx, const std::function<Error(Conn&)>& fn) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return lease.error();
  StoppableLease held(std::move(*lease), ctx);
  return fn(*held.lease->conn);
}

}  // namespace

Result<Rows> Database::Query(std::string_view sql, const Args& args) {
  return QueryOn(*read_, Context::Background(), sql, args);
}
Result<Rows> Database::QueryContext(const Context& ctx, std::string_view sql, const Args& args) {
  return QueryOn(*read_, ctx, sql, args);
}
Row Database::QueryRow(std::string_view sql, const Args& args) {
  return QueryRowOn(*read_, Context::Background(), sql, args);
}
Row Database::QueryRowContext(const Context& ctx, std::string_view sql, const Args& args) {
  return QueryRowOn(*read_, ctx, sql, args);
}
Error Database::WithReadConn(const Context& ctx, const std::function<Error(Conn&)>& fn) {
  return WithConnOn(*read_, ctx, fn);
}
Result<Rows> Database::pointQuery(std::string_view sql, const Args& args) {
  return QueryOn(*point_, Context::Background(), sql, args);
}
Row Database::pointQueryRow(std::string_view sql, const Args& args) {
  return QueryRowOn(*point_, Context::Background(), sql, args);
}
Error Database::WithPointConn(const Context& ctx, const std::function<Error(Conn&)>& fn) {
  return WithConnOn(*point_, ctx, fn);
}

// ---------------------------------------------------------------- prepared

Result<Database::Prepared> Database::Prepare(std::string_view sql) {
  return PrepareContext(Context::Background(), sql);
}

Result<Database::Prepared> Database::PrepareContext(const Context& ctx, std::string_view sql) {
  Error err = WithWriteConn(ctx, [&](Conn& conn) -> Error {
    auto st = conn.Cached(sql);
    return st ? Error() : st.error();
  });
  if (err) return Fail(err);
  return Prepared(this, std::string(sql));
}

Result<ExecResult> Database::Prepared::Exec(const Args& args) { return ExecContext(Context::Background(), args); }

Result<ExecResult> Database::Prepared::ExecContext(const Context& ctx, const Args& args) {
  return db_->ExecContext(ctx, sql_, args);
}

// ---------------------------------------------------------------- diagnostics

Result<Database::ReleaseFunc> Database::HoldReadConns(const Context& ctx) { return HoldReadConnsLeaving(ctx, 0); }

Result<Database::ReleaseFunc> Database::HoldReadConnsLeaving(const Context& ctx, int64_t leave) {
  int64_t n = read_->max_open() - leave;
  if (n <= 0 || leave < 0 || read_->max_open() <= 0) {
    return Fail(Error::New("hold read conns: the read pool is unbounded"));
  }
  auto held = std::make_shared<std::vector<std::shared_ptr<ConnPool::Lease>>>();
  auto mu = std::make_shared<std::mutex>();
  for (int64_t i = 0; i < n; ++i) {
    auto lease = read_->Acquire(ctx);
    if (!lease) {
      held->clear();
      return Fail(Wrap("hold read conns", lease.error()));
    }
    held->push_back(std::move(*lease));
  }
  return ReleaseFunc([held, mu] {
    std::lock_guard lk(*mu);
    held->clear();
  });
}

int64_t Database::ReadPoolWaitCount() const { return read_->Stats().wait_count; }

PoolStats Database::WriteStats() const { return write_->Stats(); }

void Database::ReleaseIdleCaches() {
  for (const auto& pool : {write_, read_, point_}) {
    if (pool) pool->ReleaseIdleCaches();
  }
}

Error Database::WriteConnAvailable(const Context& ctx) {
  auto tx = BeginTx(ctx);
  if (!tx) return tx.error();
  return tx->Rollback();
}

}  // namespace kestiva::db
