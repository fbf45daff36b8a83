// The state hub processes share through the hosted store: the live
// fan-out on one NOTIFY channel and the caches, maps and counters that
// each process of an embedded hub keeps in memory.
#include "server/internal/store/pg/shared.h"

#include "core/base/log.h"
#include "server/internal/store/content.h"
#include "server/internal/store/pg/internal.h"

namespace kestiva::server::store {

namespace pg = db::pg;

namespace {

constexpr const char* kKeysChannel = "kestiva_keys";
// Expired rows are deleted at most this often by one process.
constexpr int64_t kSweepEveryMs = 10'000;
// The shared lock every user-owning process holds ("kest", 1), and what
// the user locks' keys are made of.
constexpr int64_t kOwnersKey1 = 0x6b657374;
constexpr int64_t kOwnersKey2 = 1;
const std::string kUserLockPrefix = "kestiva-owner:user:";

// The server's clock in Unix milliseconds, which every process reads alike.
const std::string kNowMs = "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT";
// A session names its lease by its backend: the pid and the start.
const std::string kBackendStart = "(EXTRACT(EPOCH FROM backend_start) * 1000000)::BIGINT";

// A lock session's lease is the name it gives itself at the server
// (application_name, "kestiva-lease <until, Unix ms of the server's
// clock>"), which every session reads in pg_stat_activity. Renewing it
// writes nothing: a write, even one whose commit does not wait for the
// disk, puts its commit into the log and may wait there behind another
// session's log writes (an erase's, on a slow disk, for longer than the
// lease); a lease is worth nothing after a crash of the database anyway,
// which ends every session and its locks.
const std::string kLeaseName = "'kestiva-lease ' || (" + kNowMs + " + ?)::text";
// The end of the lease that `name` (a column or an expression) holds, or
// NULL for a session that holds none.
std::string LeaseEnd(const std::string& name) {
  return "(CASE WHEN " + name + " ~ '^kestiva-lease [0-9]{1,18}$' THEN split_part(" + name +
         ", ' ', 2)::bigint END)";
}
// A session's own lease: made when the session is; answers the backend's
// start, which names the session beside its pid.
const std::string kLeaseSQL = "SELECT set_config('application_name', " + kLeaseName + ", false), " + kBackendStart +
                              " FROM pg_stat_activity WHERE pid = pg_backend_pid()";
// Renewed only while it stands: a lease that ran out, or that another
// process ended, is not taken back (no row then).
const std::string kRenewSQL = "SELECT set_config('application_name', " + kLeaseName + ", false) WHERE " +
                              LeaseEnd("current_setting('application_name')") + " > " + kNowMs;
const std::string kLapsedSQL = "SELECT pid, " + kBackendStart +
                               " FROM pg_stat_activity WHERE datname = current_database() AND " +
                               LeaseEnd("application_name") + " <= " + kNowMs;
// The server ends a backend after it was told to, and its locks go only
// then: the call waits until the backend is gone (false when it is still
// there after the wait).
const std::string kEndSessionSQL = "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE pid = ? AND " +
                                   kBackendStart + " = ?";

// A lock session that the server sees idle for the lease is cut from its
// process: the server ends it by itself (where it can, from version 14).
constexpr const char* kIdleBoundSQL =
    "SELECT set_config(name, ?, false) FROM pg_settings WHERE name = 'idle_session_timeout'";

int64_t SteadyNanos() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

PgShared::PgShared(pg::Pool& pool, std::chrono::milliseconds lease) : pool_(pool), lease_(lease) {}

PgShared::~PgShared() {
  {
    std::lock_guard lock(renew_mu_);
    renew_stop_ = true;
  }
  renew_cv_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  std::lock_guard lock(mu_);
  if (listener_) listener_->Stop();
  owned_.clear();
  std::lock_guard users(users_mu_);
  users_conn_.reset();
}

Error PgShared::Publish(const std::string& user_id) {
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec("SELECT pg_notify(?, ?)", {kNotifyChannel, user_id});
    return r ? Error() : r.error();
  });
}

Error PgShared::Listen(std::function<void(const std::string& user_id)> on_user) {
  pg::Listener* l = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!listener_) {
      auto fn = std::make_shared<std::function<void(const std::string&)>>(std::move(on_user));
      listener_ = std::make_unique<pg::Listener>(
          pool_.conninfo(), std::vector<std::string>{kNotifyChannel, kKeysChannel},
          [this, fn](const std::string& channel, const std::string& payload) {
            if (channel == kKeysChannel) return KeysChanged(payload);
            (*fn)(payload);
          },
          [this, fn] {
            KeysChanged("");
            (*fn)("");
          },
          &pool_);
    }
    l = listener_.get();
  }
  return l->WaitReady();
}

void PgShared::StopListening() {
  std::unique_ptr<pg::Listener> l;
  {
    std::lock_guard lock(mu_);
    l = std::move(listener_);
  }
  if (l) l->Stop();
}

void PgShared::KeysChanged(const std::string& kind) {
  std::lock_guard lock(keys_mu_);
  if (on_keys_) on_keys_(kind);
}

void PgShared::OnKeysChanged(std::function<void(const std::string& kind)> fn) {
  std::lock_guard lock(keys_mu_);
  on_keys_ = std::move(fn);
}

Result<std::vector<SharedState::KeyRow>> PgShared::Keys(const std::string& kind) {
  return pool_.With([&](pg::Conn& c) -> Result<std::vector<KeyRow>> {
    auto rows = c.Query("SELECT kid, sealed, created FROM e2e_keys WHERE kind = ? ORDER BY kid", {kind});
    if (!rows) return Fail(rows.error());
    std::vector<KeyRow> out;
    while (rows->Next()) {
      out.push_back(KeyRow{static_cast<uint32_t>(rows->Int64(0)), FromBlob(rows->BlobAt(1)), rows->Int64(2)});
    }
    if (Error e = rows->Err()) return Fail(e);
    return out;
  });
}

Error PgShared::UpdateKeys(const std::string& kind, const KeyEdit& edit) {
  return pool_.With([&](pg::Conn& c) -> Error {
    auto tx = pg::Tx::Begin(c);
    if (!tx) return tx.error();
    if (auto r = tx->Exec("SELECT pg_advisory_xact_lock(?)", {kLockKeys}); !r) return r.error();
    auto rows = tx->Query("SELECT kid, sealed, created FROM e2e_keys WHERE kind = ? ORDER BY kid", {kind});
    if (!rows) return rows.error();
    std::vector<KeyRow> held;
    while (rows->Next()) {
      held.push_back(KeyRow{static_cast<uint32_t>(rows->Int64(0)), FromBlob(rows->BlobAt(1)), rows->Int64(2)});
    }
    if (Error e = rows->Err()) return e;
    auto change = edit(held);
    if (!change) return change.error();
    if (change->put.empty() && change->erase.empty()) return {};
    for (uint32_t kid : change->erase) {
      if (auto r = tx->Exec("DELETE FROM e2e_keys WHERE kind = ? AND kid = ?", {kind, int64_t{kid}}); !r) {
        return r.error();
      }
    }
    for (const KeyRow& k : change->put) {
      auto r = tx->Exec(
          "INSERT INTO e2e_keys (kind, kid, sealed, created) VALUES (?, ?, ?, ?) ON CONFLICT (kind, kid) DO UPDATE "
          "SET sealed = excluded.sealed, created = excluded.created",
          {kind, int64_t{k.kid}, ToBlob(k.sealed), k.created});
      if (!r) return r.error();
    }
    // Delivered when the change commits, never before.
    if (auto r = tx->Exec("SELECT pg_notify(?, ?)", {kKeysChannel, kind}); !r) return r.error();
    return tx->Commit();
  });
}

Result<bool> PgShared::TryOwn(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = owned_.find(name); it != owned_.end()) {
    // A lost connection lost the lock with it.
    db::Row alive = it->second->Healthy() ? it->second->QueryRow("SELECT 1") : db::Row(db::kErrUnavailable);
    if (alive.ok()) return true;
    const bool silent = it->second->WentSilent();
    owned_.erase(it);
    // Cut off from the database rather than told it ended: it stops at
    // once, without a dial that would wait as long again.
    if (silent) return Fail(alive.Err());
  }
  auto c = pool_.Dial();
  if (!c) return Fail(c.error());
  db::Row row = (*c)->QueryRow("SELECT pg_try_advisory_lock(hashtextextended(?, 0))", {"kestiva-owner:" + name});
  if (!row.ok()) return Fail(row.Err());
  if (!row.Bool(0)) return false;
  // Asked every few seconds while held: idle for the lease, it was cut off.
  Ignore((*c)->Exec(kIdleBoundSQL, {std::to_string(lease_.count())}));
  owned_[name] = std::move(*c);
  return true;
}

void PgShared::dropUserSession() {
  // The session's locks are gone with it, and another process may hold them
  // by now: whoever runs those users here must hear of it, whichever call
  // found the session dead or opens the next one.
  if (!held_users_.empty()) users_lost_ = true;
  held_users_.clear();
  users_conn_.reset();
  users_pid_ = 0;
  hold_until_ = 0;
}

bool PgShared::holdLapsed() const { return SteadyNanos() >= hold_until_.load(); }

Error PgShared::openUserSession() {
  dropUserSession();
  auto c = pool_.Dial();
  if (!c) return c.error();
  const int64_t sent = SteadyNanos();
  // Every process taking user locks holds this one shared, so that the
  // server counts the live ones; the session's lease and its idle bound
  // come with it, in one round trip.
  auto got = (*c)->Pipeline({{"SELECT pg_advisory_lock_shared(?, ?)", {kOwnersKey1, kOwnersKey2}},
                             {kIdleBoundSQL, {std::to_string(lease_.count())}},
                             {kLeaseSQL, {static_cast<int64_t>(lease_.count())}}});
  if (!got) return got.error();
  if (!(*got)[2].Next()) return Error::New("postgres: the session's lease was not made");
  users_started_ = (*got)[2].Int64(1);
  users_conn_ = std::move(*c);
  users_pid_ = users_conn_->BackendPID();
  hold_until_ = sent + std::chrono::nanoseconds(lease_ / 2).count();
  {
    std::lock_guard lock(renew_mu_);
    if (!renewer_.joinable() && !renew_stop_) renewer_ = std::thread([this] { renewLoop(); });
  }
  return {};
}

void PgShared::renewLoop() {
  std::unique_lock lock(renew_mu_);
  while (!renew_cv_.wait_for(lock, lease_ / 6, [&] { return renew_stop_; })) {
    lock.unlock();
    renewHold();
    lock.lock();
  }
}

void PgShared::renewHold() {
  std::lock_guard lock(users_mu_);
  // A hold that ran out here is not renewed: its users were stopped, and
  // the next taker opens a session afresh.
  if (!users_conn_ || holdLapsed()) return;
  const int64_t sent = SteadyNanos();
  auto r = users_conn_->Query(kRenewSQL, {static_cast<int64_t>(lease_.count())});
  if (r && r->size() == 1) {
    // Answered after the hold ran out here, it changes nothing: the users
    // are being stopped already.
    if (!holdLapsed()) hold_until_ = std::max(hold_until_.load(), sent + std::chrono::nanoseconds(lease_ / 2).count());
    return;
  }
  if (r) {
    Logf("postgres: this process's hold on its users ran out at the database (not renewed within %lld ms); its "
         "users go to whichever process takes them",
         static_cast<long long>(lease_.count()));
    dropUserSession();
    return;
  }
  if (!users_conn_->Healthy()) dropUserSession();
}

void PgShared::endLapsedHolds() {
  auto lapsed = pool_.With([&](pg::Conn& c) -> Result<std::vector<std::pair<int64_t, int64_t>>> {
    auto rows = c.Query(kLapsedSQL);
    if (!rows) return Fail(rows.error());
    std::vector<std::pair<int64_t, int64_t>> out;
    while (rows->Next()) out.emplace_back(rows->Int64(0), rows->Int64(1));
    return out;
  });
  if (!lapsed) return;
  for (const auto& [pid, started] : *lapsed) {
    // Whether the session is gone now: ended here, or already.
    auto gone = pool_.With([&](pg::Conn& c) -> Result<bool> {
      auto r = c.Query(kEndSessionSQL, {pid, started});
      if (!r) return Fail(r.error());
      if (!r->Next()) return true;
      return r->Bool(0);
    });
    if (!gone) {
      Logf("postgres: a process's hold on its users ran out, but its database session (pid %lld) could not be "
           "ended: %s; the server ends it once it sees it idle for %lld ms",
           static_cast<long long>(pid), gone.error().Message().c_str(), static_cast<long long>(lease_.count()));
      continue;
    }
    // A session that did not end in time still shows its lapsed lease,
    // and the next sweep ends it again.
    if (!*gone) {
      Logf("postgres: a process's hold on its users ran out; its database session (pid %lld) was told to end but "
           "is still there, and is ended again at the next sweep",
           static_cast<long long>(pid));
      continue;
    }
    Logf("postgres: a process's hold on its users ran out; its database session (pid %lld) was ended so that the "
         "others can take its users",
         static_cast<long long>(pid));
  }
}

Result<bool> PgShared::TryOwnUser(const std::string& user_id) {
  std::lock_guard lock(users_mu_);
  if (!users_conn_ || !users_conn_->Healthy() || holdLapsed()) {
    if (Error e = openUserSession()) return Fail(e);
  }
  if (held_users_.contains(user_id)) return true;
  db::Row row = users_conn_->QueryRow("SELECT pg_try_advisory_lock(hashtextextended(?, 0))", {kUserLockPrefix + user_id});
  if (!row.ok()) {
    // The session may be gone, and every lock with it.
    if (!users_conn_->Healthy()) dropUserSession();
    return Fail(row.Err());
  }
  if (!row.Bool(0)) return false;
  held_users_.insert(user_id);
  return true;
}

Error PgShared::ReleaseUser(const std::string& user_id) {
  std::lock_guard lock(users_mu_);
  if (!held_users_.erase(user_id) || !users_conn_) return {};
  auto r = users_conn_->Exec("SELECT pg_advisory_unlock(hashtextextended(?, 0))", {kUserLockPrefix + user_id});
  return r ? Error() : r.error();
}

bool PgShared::UserLocksHeld() {
  if (users_lost_.exchange(false)) return false;
  if (holdLapsed()) return false;
  // Waits for nothing: a statement under way on the session (which may be
  // the one that does not answer) leaves the answer to the lease.
  std::unique_lock lock(users_mu_, std::try_to_lock);
  if (lock.owns_lock() && (!users_conn_ || users_conn_->Dropped())) {
    dropUserSession();
    users_lost_ = false;  // said now
    return false;
  }
  return true;
}

Result<int64_t> PgShared::OwnerProcesses() {
  {
    std::lock_guard lock(users_mu_);
    if (!users_conn_ || !users_conn_->Healthy() || holdLapsed()) {
      if (Error e = openUserSession()) return Fail(e);
    }
  }
  // A process whose hold ran out counts no more, and its locks go.
  endLapsedHolds();
  return pool_.With([&](pg::Conn& c) -> Result<int64_t> {
    db::Row row = c.QueryRow(
        "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid::bigint = ? AND "
        "objid::bigint = ? AND objsubid = 2 AND database = (SELECT oid FROM pg_database WHERE datname = "
        "current_database())",
        {kOwnersKey1, kOwnersKey2});
    if (!row.ok()) return Fail(row.Err());
    return row.Int64(0);
  });
}

Result<SharedState::LockHolder> PgShared::UserLockHolder(const std::string& user_id) {
  return pool_.With([&](pg::Conn& c) -> Result<LockHolder> {
    auto rows = c.Query(
        "SELECT l.pid, COALESCE(host(a.client_addr), ''), COALESCE(a.state, ''), COALESCE((EXTRACT(EPOCH FROM "
        "clock_timestamp() - a.state_change) * 1000)::BIGINT, 0), " +
            LeaseEnd("a.application_name") + " IS NOT NULL, COALESCE(" + LeaseEnd("a.application_name") + " - " +
            kNowMs +
            ", 0) FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = "
            "'advisory' AND l.granted AND l.objsubid = 1 AND l.database = (SELECT oid FROM pg_database WHERE datname "
            "= current_database()) AND ((l.classid::bigint << 32) | l.objid::bigint) = hashtextextended(?, 0) LIMIT 1",
        {kUserLockPrefix + user_id});
    if (!rows) return Fail(rows.error());
    LockHolder h;
    if (!rows->Next()) return h;
    h.pid = rows->Int64(0);
    h.client = rows->Text(1);
    h.state = rows->Text(2);
    h.in_state_ms = rows->Int64(3);
    h.leased = rows->Int64(4) != 0;
    h.lease_left_ms = rows->Int64(5);
    h.self = h.pid != 0 && h.pid == users_pid_.load();
    return h;
  });
}

bool PgShared::SweepDue(int64_t now) {
  std::lock_guard lock(mu_);
  if (now - last_sweep_ < kSweepEveryMs && now >= last_sweep_) return false;
  last_sweep_ = now;
  return true;
}

namespace {

// Replay keys are counted per share in buckets of ten seconds of their
// expiry: a key counts until the end of its bucket, at most that much
// longer than it lives, and a share's live count is a sum over some thirty
// rows, whatever the number of keys.
constexpr int64_t kReplayBucketMs = 10'000;

// A replay key is deleted only this long after it expired, by the clock of
// the process that sweeps. The processes read the database's clock every
// few seconds, and right after it steps they disagree until their next
// reading: a key the sweeper takes for long dead may still be live to
// another process, which would take a copy of its request as new. So keys
// outlive a step of up to this much (the table holds three times the live
// keys at most). The store also keeps how far its sweeps have gone
// (kSweptKey) and refuses as not fresh a stamp whose key may be gone: a
// larger step lets no copy through either, and turns away, until the
// processes agree again, the devices that a process behind it serves.
constexpr int64_t kReplaySweepLagMs = 10 * 60 * 1000;
constexpr const char* kSweptKey = "replay_swept_through";
int64_t ReplayBucket(int64_t expires_at) { return (expires_at + kReplayBucketMs - 1) / kReplayBucketMs; }
int64_t LiveBuckets(int64_t now) { return now / kReplayBucketMs; }  // buckets above this are live

// Deletes the idempotency entries the condition names and takes them out
// of their shares' totals, in one statement; `counted` makes it answer
// the number of entries deleted.
std::string DropIdemSQL(const char* where, bool counted = false) {
  const std::string gone = std::string("WITH gone AS (DELETE FROM idem_entries WHERE ") + where +
                           " RETURNING shares, answer_bytes), g AS (SELECT s, COUNT(*) AS n, SUM(gone.answer_bytes) "
                           "AS b FROM gone, unnest(gone.shares) AS s GROUP BY s)";
  const std::string charge = "UPDATE idem_shares o SET entries = o.entries - g.n, kept = o.kept - g.b FROM g WHERE "
                             "o.share = g.s";
  return counted ? gone + ", charged AS (" + charge + " RETURNING 1) SELECT COUNT(*) FROM gone" : gone + " " + charge;
}

// After a burst there can be millions of expired rows, more than one
// statement deletes within the bound on its answer: they go a batch at a
// time, and a sweep, which runs on a request's way, stops after about a
// second of it; the next one goes on.
constexpr int64_t kSweepBatch = 10'000;
constexpr auto kSweepBudget = std::chrono::seconds(1);

// The head of a relaxed transaction: its commit returns without waiting
// for the log's flush (a crash loses at most what committed in the last
// moment). Nothing for a durable one, whose statement commits alone.
std::vector<pg::Conn::Step> Relaxed(bool relaxed) {
  if (!relaxed) return {};
  return {{"BEGIN", {}}, {"SET LOCAL synchronous_commit = off", {}}};
}

// The steps in one round trip; a transaction they leave open on failure is
// rolled back.
Result<std::vector<pg::Rows>> RunSteps(pg::Conn& c, const std::vector<pg::Conn::Step>& steps) {
  auto got = c.Pipeline(steps);
  if (!got && c.Healthy() && c.InTransaction()) Ignore(c.ExecScript("ROLLBACK"));
  return got;
}

std::vector<std::string> ShareKeys(const std::vector<e2e::IdemShare>& shares) {
  std::vector<std::string> out;
  for (const auto& s : shares) out.push_back(s.key);
  return out;
}

}  // namespace

void PgShared::Sweep(int64_t now) {
  if (!SweepDue(now)) return;
  Ignore(pool_.With([&](pg::Conn& c) -> Error {
    const auto until = std::chrono::steady_clock::now() + kSweepBudget;
    // Each statement's last argument is the batch; it answers the rows it
    // deleted.
    auto in_batches = [&](const std::string& sql, db::Args args) {
      args.push_back(kSweepBatch);
      for (;;) {
        db::Row gone = c.QueryRow(sql, args);
        if (!gone.ok() || gone.Int64(0) < kSweepBatch || std::chrono::steady_clock::now() >= until) return;
      }
    };
    // What is deleted is covered first: every key gone expired no later
    // than the mark.
    const int64_t through = now - kReplaySweepLagMs;
    db::Row marked = c.QueryRow("INSERT INTO control_meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET "
                                "value = GREATEST(control_meta.value::bigint, excluded.value::bigint)::text "
                                "RETURNING value",
                                {kSweptKey, std::to_string(through)});
    if (!marked.ok()) return marked.Err();
    in_batches("WITH gone AS (DELETE FROM replay_seen WHERE ctid = ANY(ARRAY(SELECT ctid FROM replay_seen WHERE "
               "expires_at <= ? LIMIT ?)) RETURNING 1) SELECT COUNT(*) FROM gone",
               {through});
    in_batches("WITH gone AS (DELETE FROM replay_counts WHERE ctid = ANY(ARRAY(SELECT ctid FROM replay_counts WHERE "
               "bucket <= ? LIMIT ?)) RETURNING 1) SELECT COUNT(*) FROM gone",
               {LiveBuckets(now)});
    in_batches(DropIdemSQL("key IN (SELECT key FROM idem_entries WHERE expires_at <= ? LIMIT ?)", true), {now});
    Ignore(c.Exec("DELETE FROM idem_shares WHERE entries <= 0 AND kept <= 0"));
    in_batches("WITH gone AS (DELETE FROM throttle_hits WHERE ctid = ANY(ARRAY(SELECT ctid FROM throttle_hits WHERE "
               "expires_at <= ? LIMIT ?)) RETURNING 1) SELECT COUNT(*) FROM gone",
               {now});
    // Every key counted once, by its first share.
    db::Row n = c.QueryRow("SELECT COALESCE(SUM(n), 0) FROM replay_counts WHERE lead AND bucket > ?",
                           {LiveBuckets(now)});
    if (!n.ok()) return n.Err();
    std::lock_guard lock(replay_mu_);
    live_replay_ = n.Int64(0);
    return {};
  }));
}

Result<e2e::ReplayVerdict> PgShared::RecordEnvelope(uint32_t kid, std::string_view enc, int64_t expires_at,
                                                    int64_t now, const std::vector<e2e::ReplayShare>& shares,
                                                    int64_t capacity, Commit commit) {
  Sweep(now);
  {
    std::lock_guard lock(replay_mu_);
    if (live_replay_ >= capacity) return e2e::ReplayVerdict::kFull;
  }
  std::vector<std::string> keys;
  std::vector<int64_t> limits;
  for (const e2e::ReplayShare& s : shares) {
    keys.push_back(s.key);
    limits.push_back(static_cast<int64_t>(s.limit));
  }
  // The shares' room, the record and its charges in one statement: a dead
  // record (past its expiry, not yet swept) is taken over.
  const db::Value blob = ToBlob(enc);
  const int64_t live = LiveBuckets(now);
  const std::string keys_text = pg::TextArray(keys), limits_text = pg::IntArray(limits);
  auto row = pool_.With([&](pg::Conn& c) -> db::Row {
    std::vector<pg::Conn::Step> steps = Relaxed(commit == Commit::kRelaxed);
    const size_t answer = steps.size();
    steps.push_back(
        {"WITH lim AS (SELECT s, l, o FROM unnest(?::text[], ?::bigint[]) WITH ORDINALITY AS t(s, l, o)), "
         "seen AS (SELECT 1 FROM replay_seen WHERE kid = ? AND enc = ? AND expires_at > ?), "
         "stale AS (SELECT COALESCE((SELECT value::bigint FROM control_meta WHERE key = ?), 0) >= ?::bigint AS gone), "
         "room AS (SELECT COALESCE(BOOL_AND(COALESCE((SELECT SUM(c.n) FROM replay_counts c WHERE c.share = lim.s AND "
         "c.bucket > ?), 0) < lim.l), TRUE) AS ok FROM lim), "
         "ins AS (INSERT INTO replay_seen (kid, enc, expires_at) SELECT ?::bigint, ?::bytea, ?::bigint WHERE NOT "
         "EXISTS (SELECT 1 FROM seen) AND NOT (SELECT gone FROM stale) AND (SELECT ok FROM room) ON CONFLICT (kid, "
         "enc) DO UPDATE SET expires_at = excluded.expires_at WHERE replay_seen.expires_at <= ? RETURNING 1), "
         "counted AS (INSERT INTO replay_counts (share, bucket, n, lead) SELECT lim.s, ?::bigint, 1, lim.o = 1 FROM "
         "lim WHERE EXISTS (SELECT 1 FROM ins) ON CONFLICT (share, bucket) DO UPDATE SET n = replay_counts.n + 1) "
         "SELECT EXISTS (SELECT 1 FROM ins), EXISTS (SELECT 1 FROM seen), (SELECT ok FROM room), "
         "(SELECT gone FROM stale)",
         {keys_text, limits_text, int64_t{kid}, blob, now, kSweptKey, expires_at, live, int64_t{kid}, blob,
          expires_at, now, ReplayBucket(expires_at)}});
    if (answer > 0) steps.push_back({"COMMIT", {}});
    auto got = RunSteps(c, steps);
    if (!got) return db::Row(got.error());
    pg::Rows& rows = (*got)[answer];
    if (!rows.Next()) return db::Row(db::kErrNoRows);
    return rows.ToRow();
  });
  if (!row.ok()) return Fail(row.Err());
  if (row.Bool(0)) {
    std::lock_guard lock(replay_mu_);
    ++live_replay_;
    return e2e::ReplayVerdict::kFresh;
  }
  // Not recorded: seen before, its key possibly swept already, a share
  // full, or recorded at this moment by another request (a replay too).
  if (row.Bool(1)) return e2e::ReplayVerdict::kReplay;
  if (row.Bool(3)) return e2e::ReplayVerdict::kStale;
  if (!row.Bool(2)) return e2e::ReplayVerdict::kFull;
  return e2e::ReplayVerdict::kReplay;
}

Result<SharedState::IdemEntry> PgShared::IdemBegin(const std::string& key, int64_t now, int64_t pending_until,
                                                  const std::vector<e2e::IdemShare>& shares, IdemCommit commit) {
  Sweep(now);
  std::vector<int64_t> limits;
  for (const e2e::IdemShare& s : shares) limits.push_back(static_cast<int64_t>(s.entries));
  const std::string keys = pg::TextArray(ShareKeys(shares));
  const std::string limits_text = pg::IntArray(limits);
  const std::string drop = DropIdemSQL("key = ? AND expires_at <= ?");
  const bool relaxed = commit != IdemCommit::kDurable;
  return pool_.With([&](pg::Conn& c) -> Result<IdemEntry> {
    for (int attempt = 0;; ++attempt) {
      // A live entry answers; else the shares' running totals say whether
      // there is room, and the new entry is charged to them, in one
      // statement. A relaxed entry lost in a crash lets its request be
      // applied again on retry, which leaves the same state. Either way one
      // round trip; a second attempt first drops the expired entry the
      // first one found.
      std::vector<pg::Conn::Step> steps = Relaxed(relaxed);
      if (attempt > 0) steps.push_back({drop, {key, now}});
      const size_t answer = steps.size();
      steps.push_back(
          {"WITH cur AS (SELECT pending, answer, expires_at > ? AS live FROM idem_entries WHERE key = ?), "
           "lim AS (SELECT s, l FROM unnest(?::text[], ?::bigint[]) AS t(s, l)), "
           "room AS (SELECT COALESCE(BOOL_AND(COALESCE(o.entries, 0) < lim.l), TRUE) AS ok FROM lim LEFT JOIN "
           "idem_shares o ON o.share = lim.s), "
           "ins AS (INSERT INTO idem_entries (key, expires_at, pending, shares) SELECT ?::text, ?::bigint, TRUE, "
           "?::text[] WHERE NOT EXISTS (SELECT 1 FROM cur) AND (SELECT ok FROM room) ON CONFLICT (key) DO NOTHING "
           "RETURNING 1), "
           "charged AS (INSERT INTO idem_shares (share, entries, kept) SELECT lim.s, 1, 0 FROM lim WHERE EXISTS "
           "(SELECT 1 FROM ins) ON CONFLICT (share) DO UPDATE SET entries = idem_shares.entries + 1) "
           "SELECT EXISTS (SELECT 1 FROM ins), (SELECT ok FROM room), cur.live, cur.pending, cur.answer FROM "
           "(SELECT 1) AS one LEFT JOIN cur ON TRUE",
           {now, key, keys, limits_text, key, pending_until, keys}});
      if (relaxed) steps.push_back({"COMMIT", {}});
      auto got = RunSteps(c, steps);
      if (!got) return Fail(got.error());
      pg::Rows& row = (*got)[answer];
      if (!row.Next()) return Fail(Error::New("postgres: the idempotency entry's answer was not returned"));
      if (row.Bool(0)) return IdemEntry{};
      if (row.IsNull(2)) {
        // No entry, none made: the shares are full, or another request
        // made it at this moment.
        if (!row.Bool(1)) return IdemEntry{IdemState::kFull, std::nullopt};
        return IdemEntry{IdemState::kPending, std::nullopt};
      }
      if (row.Bool(2)) {
        IdemEntry e;
        e.state = row.Bool(3) ? IdemState::kPending : IdemState::kDone;
        if (!row.IsNull(4)) e.answer = FromBlob(row.BlobAt(4));
        return e;
      }
      // An expired entry not yet swept: dropped (its shares get their
      // charges back), then the key begins afresh.
      if (attempt > 0) return IdemEntry{IdemState::kPending, std::nullopt};
    }
  });
}

Error PgShared::IdemFinish(const std::string& key, const std::optional<std::string>& answer, int64_t expires_at,
                           int64_t now, const std::vector<e2e::IdemShare>& shares) {
  (void)now;
  std::vector<int64_t> limits;
  for (const e2e::IdemShare& s : shares) limits.push_back(static_cast<int64_t>(s.kept_bytes));
  const int64_t size = answer ? static_cast<int64_t>(answer->size()) : 0;
  db::Value body;
  if (answer) body = ToBlob(*answer);
  return pool_.With([&](pg::Conn& c) -> Error {
    // The answer is kept when every share the entry is charged to has room
    // for it; the shares' totals move with it, in one statement whatever
    // the number of entries.
    auto r = c.Exec(
        "WITH e AS (SELECT shares, answer_bytes AS old FROM idem_entries WHERE key = ?), "
        "lim AS (SELECT s, l FROM unnest(?::text[], ?::bigint[]) AS t(s, l)), "
        "locked AS (SELECT o.share, o.kept FROM idem_shares o WHERE o.share IN (SELECT unnest(shares) FROM e) ORDER BY "
        "o.share FOR UPDATE), "
        "fits AS (SELECT ?::bigint > 0 AND COALESCE(BOOL_AND(locked.kept - (SELECT old FROM e) + ? <= COALESCE(lim.l, 0)), "
        "TRUE) AS keep FROM locked LEFT JOIN lim ON lim.s = locked.share), "
        "up AS (UPDATE idem_entries SET pending = FALSE, expires_at = ?, answer = CASE WHEN (SELECT keep FROM fits) "
        "THEN ?::bytea END, answer_bytes = CASE WHEN (SELECT keep FROM fits) THEN ? ELSE 0 END WHERE key = ? "
        "RETURNING answer_bytes) "
        "UPDATE idem_shares o SET kept = o.kept - (SELECT old FROM e) + (SELECT answer_bytes FROM up) FROM locked "
        "WHERE o.share = locked.share AND EXISTS (SELECT 1 FROM up)",
        {key, pg::TextArray(ShareKeys(shares)), pg::IntArray(limits), size, size, expires_at, body, size, key});
    return r ? Error() : r.error();
  });
}

Error PgShared::IdemForget(const std::string& key) {
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec(DropIdemSQL("key = ? AND pending"), {key});
    return r ? Error() : r.error();
  });
}

Error PgShared::PutGrace(const std::string& token_hash, std::string_view sealed, int64_t at, int64_t keep_ms) {
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO refresh_grace (token_hash, sealed, at) VALUES (?, ?, ?) ON CONFLICT (token_hash) DO UPDATE SET "
        "sealed = excluded.sealed, at = excluded.at",
        {token_hash, ToBlob(sealed), at});
    if (!r) return r.error();
    Ignore(c.Exec("DELETE FROM refresh_grace WHERE at < ?", {at - keep_ms}));
    return {};
  });
}

Result<std::optional<std::string>> PgShared::GetGrace(const std::string& token_hash, int64_t not_before) {
  return pool_.With([&](pg::Conn& c) -> Result<std::optional<std::string>> {
    db::Row row = c.QueryRow("SELECT sealed FROM refresh_grace WHERE token_hash = ? AND at >= ?", {token_hash, not_before});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<std::string>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<std::string>(FromBlob(row.BlobAt(0)));
  });
}

Result<bool> PgShared::AllowHit(const std::string& key, int64_t window_ms, int64_t limit, int64_t now) {
  Sweep(now);
  return pool_.With([&](pg::Conn& c) -> Result<bool> {
    auto tx = pg::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    // One key's hits are counted one caller at a time, in every process.
    if (auto r = tx->Exec("SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", {"throttle:" + key}); !r) {
      return Fail(r.error());
    }
    if (auto r = tx->Exec("DELETE FROM throttle_hits WHERE key = ? AND at <= ?", {key, now - window_ms}); !r) {
      return Fail(r.error());
    }
    db::Row n = tx->QueryRow("SELECT COUNT(*) FROM throttle_hits WHERE key = ?", {key});
    if (!n.ok()) return Fail(n.Err());
    if (n.Int64(0) >= limit) return false;
    if (auto r = tx->Exec("INSERT INTO throttle_hits (key, at, expires_at) VALUES (?, ?, ?)", {key, now, now + window_ms});
        !r) {
      return Fail(r.error());
    }
    if (Error e = tx->Commit()) return Fail(e);
    return true;
  });
}

Result<bool> PgShared::TakeSpacing(const std::string& key, int64_t spacing_ms, int64_t now) {
  return pool_.With([&](pg::Conn& c) {
    return Touched(c.Exec(
        "INSERT INTO alert_spacing (key, at) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET at = excluded.at "
        "WHERE alert_spacing.at <= ? OR alert_spacing.at > excluded.at",
        {key, now, now - spacing_ms}));
  });
}

}  // namespace kestiva::server::store
