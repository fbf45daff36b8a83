// The state hub processes share through the hosted store: the live
// fan-out on one NOTIFY channel and the caches, maps and counters that
// each process of an embedded hub keeps in memory.
#include "server/internal/store/pg/shared.h"

#include "server/internal/store/pg/internal.h"

namespace kestiva::server::store {

namespace pg = db::pg;

namespace {

constexpr const char* kChannel = "kestiva_notify";
constexpr const char* kKeysChannel = "kestiva_keys";
// Expired rows are deleted at most this often by one process.
constexpr int64_t kSweepEveryMs = 10'000;
// The shared lock every user-owning process holds ("kest", 1), and what
// the user locks' keys are made of.
constexpr int64_t kOwnersKey1 = 0x6b657374;
constexpr int64_t kOwnersKey2 = 1;
const std::string kUserLockPrefix = "kestiva-owner:user:";

}  // namespace

PgShared::PgShared(pg::Pool& pool) : pool_(pool) {}

PgShared::~PgShared() {
  std::lock_guard lock(mu_);
  if (listener_) listener_->Stop();
  owned_.clear();
  std::lock_guard users(users_mu_);
  users_conn_.reset();
}

Error PgShared::Publish(const std::string& user_id) {
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec("SELECT pg_notify(?, ?)", {kChannel, user_id});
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
          pool_.conninfo(), std::vector<std::string>{kChannel, kKeysChannel},
          [this, fn](const std::string& channel, const std::string& payload) {
            if (channel == kKeysChannel) return KeysChanged(payload);
            (*fn)(payload);
          },
          [this, fn] {
            KeysChanged("");
            (*fn)("");
          });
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
    if (it->second->Healthy() && it->second->QueryRow("SELECT 1").ok()) return true;
    owned_.erase(it);
  }
  auto c = pg::Conn::Open(pool_.conninfo());
  if (!c) return Fail(c.error());
  db::Row row = (*c)->QueryRow("SELECT pg_try_advisory_lock(hashtextextended(?, 0))", {"kestiva-owner:" + name});
  if (!row.ok()) return Fail(row.Err());
  if (!row.Bool(0)) return false;
  owned_[name] = std::move(*c);
  return true;
}

Error PgShared::openUserSession() {
  held_users_.clear();
  users_conn_.reset();
  auto c = pg::Conn::Open(pool_.conninfo());
  if (!c) return c.error();
  // Every process taking user locks holds this one shared, so that the
  // server counts the live ones.
  if (auto r = (*c)->Exec("SELECT pg_advisory_lock_shared(?, ?)", {kOwnersKey1, kOwnersKey2}); !r) return r.error();
  users_conn_ = std::move(*c);
  return {};
}

Result<bool> PgShared::TryOwnUser(const std::string& user_id) {
  std::lock_guard lock(users_mu_);
  if (!users_conn_ || !users_conn_->Healthy()) {
    if (Error e = openUserSession()) return Fail(e);
  }
  if (held_users_.contains(user_id)) return true;
  db::Row row = users_conn_->QueryRow("SELECT pg_try_advisory_lock(hashtextextended(?, 0))", {kUserLockPrefix + user_id});
  if (!row.ok()) {
    // The session may be gone, and every lock with it.
    if (!users_conn_->Healthy()) held_users_.clear();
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
  std::lock_guard lock(users_mu_);
  if (users_conn_ && users_conn_->Healthy() && users_conn_->QueryRow("SELECT 1").ok()) return true;
  held_users_.clear();
  users_conn_.reset();
  return false;
}

Result<int64_t> PgShared::OwnerProcesses() {
  {
    std::lock_guard lock(users_mu_);
    if (!users_conn_ || !users_conn_->Healthy()) {
      if (Error e = openUserSession()) return Fail(e);
    }
  }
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

bool PgShared::SweepDue(int64_t now) {
  std::lock_guard lock(mu_);
  if (now - last_sweep_ < kSweepEveryMs && now >= last_sweep_) return false;
  last_sweep_ = now;
  return true;
}

void PgShared::Sweep(int64_t now) {
  if (!SweepDue(now)) return;
  Ignore(pool_.With([&](pg::Conn& c) -> Error {
    static constexpr const char* kExpired[] = {
        "DELETE FROM replay_seen WHERE expires_at <= ?",
        "DELETE FROM idem_entries WHERE expires_at <= ?",
    };
    for (const char* sql : kExpired) Ignore(c.Exec(sql, {now}));
    Ignore(c.Exec("DELETE FROM throttle_hits WHERE expires_at <= ?", {now}));
    db::Row n = c.QueryRow("SELECT (SELECT COUNT(*) FROM replay_seen), (SELECT COUNT(*) FROM idem_entries)");
    if (n.ok()) {
      live_replay_.store(n.Int64(0));
      live_idem_.store(n.Int64(1));
    }
    return {};
  }));
}

Result<bool> PgShared::RecordEnvelope(uint32_t kid, std::string_view enc, int64_t expires_at, int64_t now) {
  Sweep(now);
  // A dead record (past its expiry, not yet swept) is taken over.
  return pool_.With([&](pg::Conn& c) {
    return Touched(c.Exec(
        "INSERT INTO replay_seen (kid, enc, expires_at) VALUES (?, ?, ?) ON CONFLICT (kid, enc) DO UPDATE SET "
        "expires_at = excluded.expires_at WHERE replay_seen.expires_at <= ?",
        {int64_t{kid}, ToBlob(enc), expires_at, now}));
  });
}

Result<int64_t> PgShared::LiveEnvelopes(int64_t now) {
  Sweep(now);
  return live_replay_.load();
}

Result<SharedState::IdemEntry> PgShared::IdemBegin(const std::string& key, int64_t now, int64_t pending_until,
                                                  int64_t max_entries) {
  Sweep(now);
  return pool_.With([&](pg::Conn& c) -> Result<IdemEntry> {
    db::Row row = c.QueryRow("SELECT pending, answer FROM idem_entries WHERE key = ? AND expires_at > ?", {key, now});
    if (!row.ok() && !Is(row.Err(), db::kErrNoRows)) return Fail(row.Err());
    if (row.ok()) {
      IdemEntry e;
      e.state = row.Int64(0) != 0 ? IdemState::kPending : IdemState::kDone;
      if (!row.IsNull(1)) e.answer = FromBlob(row.BlobAt(1));
      return e;
    }
    if (live_idem_.load() >= max_entries) return Fail(Error::New("idempotency entries full"));
    auto took = Touched(c.Exec(
        "INSERT INTO idem_entries (key, expires_at, pending) VALUES (?, ?, TRUE) ON CONFLICT (key) DO UPDATE SET "
        "expires_at = excluded.expires_at, pending = TRUE, answer = NULL, answer_bytes = 0 "
        "WHERE idem_entries.expires_at <= ?",
        {key, pending_until, now}));
    if (!took) return Fail(took.error());
    if (*took) {
      live_idem_.fetch_add(1);
      return IdemEntry{};
    }
    // Another process began it between the read and the insert.
    return IdemEntry{IdemState::kPending, std::nullopt};
  });
}

Error PgShared::IdemFinish(const std::string& key, const std::optional<std::string>& answer, int64_t expires_at,
                           int64_t now, int64_t max_kept_bytes) {
  return pool_.With([&](pg::Conn& c) -> Error {
    bool keep = answer.has_value();
    if (keep) {
      db::Row kept = c.QueryRow("SELECT COALESCE(SUM(answer_bytes), 0) FROM idem_entries WHERE expires_at > ?", {now});
      if (!kept.ok()) return kept.Err();
      keep = kept.Int64(0) + static_cast<int64_t>(answer->size()) <= max_kept_bytes;
    }
    db::Value body;
    if (keep) body = ToBlob(*answer);
    auto r = c.Exec("UPDATE idem_entries SET pending = FALSE, expires_at = ?, answer = ?, answer_bytes = ? WHERE key = ?",
                    {expires_at, body, keep ? static_cast<int64_t>(answer->size()) : int64_t{0}, key});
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
