// Users, sign-in identities, the waiting list and hub-wide markers, on both
// stores (sql_store.h).
#pragma once

#include "core/base/random.h"
#include "server/internal/store/sql_store.h"

namespace kestiva::server::store {

// How long the record of an erasure is kept (once nothing of the user is
// left): a device that lost the answer asks again well within it.
inline constexpr int64_t kErasureKeptMs = 7LL * 24 * 3600 * 1000;

// An email with no identity gives an empty string, not an error, so a caller has to tell three
// results apart: a user id, an empty string for an unknown address, and a failed query.
template <class A>
Result<std::string> SqlStore<A>::UserForEmail(const std::string& email) {
  return a_.With([&](auto& c) -> Result<std::string> {
    db::Row row = c.QueryRow("SELECT user_id FROM user_identities WHERE email = ?", {email});
    if (Is(row.Err(), db::kErrNoRows)) return std::string();
    if (!row.ok()) return Fail(row.Err());
    return row.Text(0);
  });
}

// Writes the user and the identity in one transaction, so a user is never committed without the
// email it was made for. The identity insert has no conflict clause: an email that is already
// linked makes the call fail rather than return the existing user.
template <class A>
Result<std::string> SqlStore<A>::CreateUserWithIdentity(const std::string& email) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Result<std::string> {
    auto tx = A::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    const std::string id = NewUUID();
    if (auto r = tx->Exec("INSERT INTO users (id, created_at) VALUES (?, ?)", {id, now}); !r) return Fail(r.error());
    if (auto r = tx->Exec("INSERT INTO user_identities (email, user_id, verified_at) VALUES (?, ?, ?)", {email, id, now});
        !r) {
      return Fail(r.error());
    }
    if (Error e = tx->Commit()) return Fail(e);
    return id;
  });
}

// An email belongs to one user at a time. Linking one that is already taken moves it to the given
// user and renews verified_at; the former user's row stays, without that email.
template <class A>
Error SqlStore<A>::LinkIdentity(const std::string& user_id, const std::string& email) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO user_identities (email, user_id, verified_at) VALUES (?, ?, ?) "
        "ON CONFLICT (email) DO UPDATE SET user_id = excluded.user_id, verified_at = excluded.verified_at",
        {email, user_id, now});
    return r ? Error() : r.error();
  });
}

// Makes a user with no identity, so UserForEmail can't find it until LinkIdentity adds an email. A
// single insert needs no explicit transaction.
template <class A>
Result<std::string> SqlStore<A>::CreateUser() {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Result<std::string> {
    const std::string id = NewUUID();
    if (auto r = c.Exec("INSERT INTO users (id, created_at) VALUES (?, ?)", {id, now}); !r) return Fail(r.error());
    return id;
  });
}

// Returns the oldest user, with the id breaking ties on created_at, so repeated calls settle on
// the same one. A user is made only when the table is empty.
template <class A>
Result<std::string> SqlStore<A>::EnsureLocalUser() {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Result<std::string> {
    auto tx = A::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    // Two processes starting on an empty database make one user between
    // them.
    if (Error e = A::Serialise(*tx, SqlLock::kLocalUser)) return Fail(e);
    // Must come after Serialise: a process that waited there then sees the user the other one
    // committed, instead of an empty table.
    db::Row row = tx->QueryRow("SELECT id FROM users ORDER BY created_at, id LIMIT 1");
    // Nothing has been written at this point, so the transaction can end without a commit.
    if (row.ok()) return row.Text(0);
    if (!Is(row.Err(), db::kErrNoRows)) return Fail(row.Err());
    const std::string id = NewUUID();
    if (auto r = tx->Exec("INSERT INTO users (id, created_at) VALUES (?, ?)", {id, now}); !r) return Fail(r.error());
    if (Error e = tx->Commit()) return Fail(e);
    return id;
  });
}

template <class A>
Result<bool> SqlStore<A>::UserExists(const std::string& user_id) {
  // An empty id is answered without touching the database.
  if (user_id.empty()) return false;
  return a_.With([&](auto& c) -> Result<bool> {
    db::Row row = c.QueryRow("SELECT 1 FROM users WHERE id = ?", {user_id});
    if (Is(row.Err(), db::kErrNoRows)) return false;
    if (!row.ok()) return Fail(row.Err());
    return true;
  });
}

template <class A>
Result<std::vector<std::string>> SqlStore<A>::AllUserIDs() {
  return a_.With([&](auto& c) -> Result<std::vector<std::string>> {
    auto rows = c.Query("SELECT id FROM users");
    if (!rows) return Fail(rows.error());
    std::vector<std::string> out;
    while (rows->Next()) out.push_back(rows->Text(0));
    // Next also stops on a failure, so without this check a list cut short would pass for the
    // complete one.
    if (Error e = rows->Err()) return Fail(e);
    return out;
  });
}

// True when the email is new to the list. A repeat signup returns false and leaves the first row's
// time, ip, user agent and source as they were.
template <class A>
Result<bool> SqlStore<A>::AddBetaSignup(const std::string& email, const std::string& ip, const std::string& user_agent,
                                  const std::string& source) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Result<bool> {
    auto n = RowsChanged(c.Exec(
        "INSERT INTO beta_signups (email, created_at, ip, user_agent, source) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (email) DO NOTHING",
        {email, now, ip, user_agent, source}));
    if (!n) return Fail(n.error());
    return *n > 0;
  });
}

// The row's presence is the answer; its value is not looked at.
template <class A>
Result<bool> SqlStore<A>::VaultKeyMade() {
  return a_.With([&](auto& c) -> Result<bool> {
    db::Row row = c.QueryRow("SELECT value FROM control_meta WHERE key = 'vault_key_made'");
    if (Is(row.Err(), db::kErrNoRows)) return false;
    if (!row.ok()) return Fail(row.Err());
    return true;
  });
}

template <class A>
Error SqlStore<A>::MarkVaultKeyMade() {
  return a_.With([&](auto& c) -> Error {
    auto r = c.Exec("INSERT INTO control_meta (key, value) VALUES ('vault_key_made', '1') ON CONFLICT (key) DO NOTHING");
    return r ? Error() : r.error();
  });
}

// An empty string means no fingerprint has been kept yet.
template <class A>
Result<std::string> SqlStore<A>::VaultKeyFingerprint() {
  return a_.With([&](auto& c) -> Result<std::string> {
    db::Row row = c.QueryRow("SELECT value FROM control_meta WHERE key = 'vault_key_fingerprint'");
    if (Is(row.Err(), db::kErrNoRows)) return std::string();
    if (!row.ok()) return Fail(row.Err());
    return row.Text(0);
  });
}

// The first fingerprint kept wins, and the stored one is returned. With "A" stored, a call with
// "B" changes nothing and returns "A", so the caller must compare the result with what it passed.
template <class A>
Result<std::string> SqlStore<A>::KeepVaultKeyFingerprint(const std::string& fingerprint) {
  return a_.With([&](auto& c) -> Result<std::string> {
    auto r = c.Exec(
        "INSERT INTO control_meta (key, value) VALUES ('vault_key_fingerprint', ?) ON CONFLICT (key) DO NOTHING",
        {fingerprint});
    if (!r) return Fail(r.error());
    db::Row row = c.QueryRow("SELECT value FROM control_meta WHERE key = 'vault_key_fingerprint'");
    if (!row.ok()) return Fail(row.Err());
    return row.Text(0);
  });
}

// Zero when no ceiling has been stored. The value is written as text, hence the cast.
template <class A>
Result<int64_t> SqlStore<A>::StampCeiling() {
  return a_.With([&](auto& c) -> Result<int64_t> {
    db::Row row = c.QueryRow("SELECT CAST(value AS BIGINT) FROM control_meta WHERE key = 'e2e_stamp_ceiling'");
    if (Is(row.Err(), db::kErrNoRows)) return int64_t{0};
    if (!row.ok()) return Fail(row.Err());
    return row.Int64(0);
  });
}

// Returns the ceiling in force afterwards, which may be above the one asked for. With 500 stored,
// raising to 400 updates nothing and returns 500; raising to 900 returns 900. The casts matter
// because as text "1000" sorts below "900".
template <class A>
Result<int64_t> SqlStore<A>::RaiseStampCeiling(int64_t to) {
  return a_.With([&](auto& c) -> Result<int64_t> {
    // Never lowered: two processes raising at once keep the higher.
    auto r = c.Exec(
        "INSERT INTO control_meta (key, value) VALUES ('e2e_stamp_ceiling', ?) ON CONFLICT (key) DO UPDATE SET value "
        "= excluded.value WHERE CAST(control_meta.value AS BIGINT) < CAST(excluded.value AS BIGINT)",
        {std::to_string(to)});
    if (!r) return Fail(r.error());
    db::Row row = c.QueryRow("SELECT CAST(value AS BIGINT) FROM control_meta WHERE key = 'e2e_stamp_ceiling'");
    if (!row.ok()) return Fail(row.Err());
    return row.Int64(0);
  });
}

// EXISTS yields a row even for an empty table, so a missing row counts as an error here. Expired
// sessions still in the table count too.
template <class A>
Result<bool> SqlStore<A>::AnySessions() {
  return a_.With([&](auto& c) -> Result<bool> {
    db::Row row = c.QueryRow("SELECT EXISTS (SELECT 1 FROM sessions)");
    if (!row.ok()) return Fail(row.Err());
    return row.Bool(0);
  });
}

template <class A>
Error SqlStore<A>::deleteUserRows(const std::string& user_id, std::initializer_list<const char*> more,
                                  const Erasure* by, const Event* told, bool finished) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Error {
    auto tx = A::Tx::Begin(c);
    if (!tx) return tx.error();
    // Fixed table names; user_notify_prefs too, so an erased account keeps
    // no sealed bot token behind.
    static constexpr const char* kByUser[] = {
        "DELETE FROM sessions WHERE user_id = ?",          "DELETE FROM refresh_spent WHERE user_id = ?",
        "DELETE FROM devices WHERE user_id = ?",           "DELETE FROM device_keys WHERE user_id = ?",
        "DELETE FROM user_keys WHERE user_id = ?",         "DELETE FROM pairing_codes WHERE user_id = ?",
        "DELETE FROM user_accounts WHERE user_id = ?",     "DELETE FROM user_identities WHERE user_id = ?",
        "DELETE FROM push_subscriptions WHERE user_id = ?", "DELETE FROM join_held WHERE user_id = ?",
        "DELETE FROM join_pending WHERE user_id = ?",      "DELETE FROM join_joined WHERE user_id = ?",
        "DELETE FROM user_notify_prefs WHERE user_id = ?", "DELETE FROM engine_owners WHERE user_id = ?",
        "DELETE FROM users WHERE id = ?",
    };
    for (const char* sql : kByUser) {
      if (auto r = tx->Exec(sql, {user_id}); !r) return r.error();
    }
    // Each extra statement must take exactly one parameter, the user id.
    for (const char* sql : more) {
      if (auto r = tx->Exec(sql, {user_id}); !r) return r.error();
    }
    // Kept for a week, and until nothing of the user is left.
    if (auto r = tx->Exec("DELETE FROM erased_users WHERE erased_at < ? AND finished = 1", {now - kErasureKeptMs});
        !r) {
      return r.error();
    }
    // Without `by` the key is "user:" and the user id, so a repeat meets the same record. A
    // conflict leaves the first row untouched, its erased_at and finished included. The sweep
    // above runs first: a finished record eight days old is gone by now, and the same key then
    // counts as new.
    auto recorded = tx->Exec(
        "INSERT INTO erased_users (token_hash, user_id, device_id, accounts, erased_at, noticed, finished) "
        "VALUES (?, ?, ?, ?, ?, 0, ?) ON CONFLICT (token_hash) DO NOTHING",
        {by ? by->token_hash : "user:" + user_id, user_id, by ? by->device_id : "", by ? by->accounts : 0, now,
         finished ? 1 : 0});
    if (!recorded) return recorded.error();
    // The event goes with the erasure it tells of, once: an erase asked
    // again finds the record and tells nothing more.
    if (told != nullptr && recorded->rows_affected == 1) {
      // An event without a time gets the time of the erasure, and one without a severity is stored
      // as "info".
      if (auto r = tx->Exec(
              "INSERT INTO server_events (ts, user_id, account, kind, severity, message, detail) VALUES (?, ?, ?, ?, "
              "?, ?, ?)",
              {told->TS != 0 ? told->TS : now, told->UserID, told->Account, told->Kind,
               told->Severity.empty() ? std::string("info") : told->Severity, told->Message, told->Detail});
          !r) {
        return r.error();
      }
    }
    // The deletions, the record and the event take effect together; every earlier return leaves
    // without committing.
    return tx->Commit();
  });
}

// Looks the record up by token hash, since the user's sessions are deleted along with the rest. No
// value means no erasure is on record under that hash, or that it has been swept.
template <class A>
Result<std::optional<Erasure>> SqlStore<A>::ErasureBy(const std::string& token_hash) {
  return a_.With([&](auto& c) -> Result<std::optional<Erasure>> {
    db::Row row = c.QueryRow("SELECT user_id, device_id, accounts, finished FROM erased_users WHERE token_hash = ?",
                             {token_hash});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<Erasure>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<Erasure>(Erasure{token_hash, row.Text(0), row.Text(1), row.Int64(2), row.Int64(3) != 0});
  });
}

// Test and set in one statement: of several callers with the same hash, only the one whose update
// changes noticed from 0 to 1 gets true. An unknown hash gives false as well.
template <class A>
Result<bool> SqlStore<A>::ClaimErasureNotice(const std::string& token_hash) {
  return a_.With([&](auto& c) -> Result<bool> {
    auto r = c.Exec("UPDATE erased_users SET noticed = 1 WHERE token_hash = ? AND noticed = 0", {token_hash});
    if (!r) return Fail(r.error());
    return r->rows_affected == 1;
  });
}

}  // namespace kestiva::server::store
