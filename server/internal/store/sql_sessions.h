// Sign-in challenges, sessions, spent refresh tokens and pairing codes, on
// both stores (sql_store.h).
#pragma once

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "server/internal/store/sql_store.h"

namespace kestiva::server::store {

namespace sqlsessions {

inline RefreshOutcome RefreshFailed(Error err) {
  RefreshOutcome out;
  out.err = std::move(err);
  return out;
}

inline std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

template <class T>
Error InsertSession(T& tx, const std::string& token, const std::string& user_id, const std::string& device_id,
                    const std::string& kind, int64_t expires_at, const std::string& scope, bool e2e) {
  auto r = tx.Exec(
      "INSERT INTO sessions (token_hash, user_id, device_id, kind, expires_at, scope, e2e) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {HashToken(token), user_id, device_id, kind, expires_at, scope, e2e ? 1 : 0});
  return r ? Error() : r.error();
}

template <class T>
Error InsertPair(T& tx, const SessionPair& p, int64_t now) {
  if (Error e = sqlsessions::InsertSession(tx, p.access, p.user_id, p.device_id, "access", now + kAccessTTLMs, p.scope, p.e2e)) {
    return e;
  }
  return sqlsessions::InsertSession(tx, p.refresh, p.user_id, p.device_id, "refresh", now + kRefreshTTLMs, p.scope, p.e2e);
}

// The enrolment insert; `moving` takes a row of another user over.
template <class T>
Result<int64_t> EnrollTx(T& tx, const std::string& user_id, const std::string& device_id,
                         const std::string& public_key, const std::string& name, int64_t now, bool moving) {
  return RowsChanged(tx.Exec(
      moving ? "INSERT INTO devices (id, user_id, public_key, name, enrolled_at, last_seen) VALUES (?, ?, ?, ?, ?, ?) "
               "ON CONFLICT (id) DO UPDATE SET user_id = excluded.user_id, public_key = excluded.public_key, "
               "last_seen = excluded.last_seen, "
               "name = CASE WHEN devices.name = '' THEN excluded.name ELSE devices.name END"
             : "INSERT INTO devices (id, user_id, public_key, name, enrolled_at, last_seen) VALUES (?, ?, ?, ?, ?, ?) "
               "ON CONFLICT (id) DO UPDATE SET public_key = excluded.public_key, last_seen = excluded.last_seen, "
               "name = CASE WHEN devices.name = '' THEN excluded.name ELSE devices.name END "
               "WHERE devices.user_id = excluded.user_id",
      {device_id, user_id, public_key, name, now, now}));
}

template <class C>
Result<SessionKinds> SessionKindsTx(C& c, const std::string& user_id, const std::string& device_id,
                                    int64_t now) {
  SessionKinds k;
  db::Row row = c.QueryRow("SELECT 1 FROM devices WHERE user_id = ? AND id = ?", {user_id, device_id});
  if (Is(row.Err(), db::kErrNoRows)) return k;
  if (!row.ok()) return Fail(row.Err());
  k.exists = true;
  auto rows = c.Query(
      "SELECT DISTINCT scope FROM sessions WHERE user_id = ? AND device_id = ? AND e2e = 1 AND expires_at > ?",
      {user_id, device_id, now});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    if (rows->Text(0) == "lumbet") {
      k.phone = true;
    } else {
      k.other = true;
    }
  }
  if (Error e = rows->Err()) return Fail(e);
  return k;
}

}  // namespace sqlsessions

template <class A>
Result<std::string> SqlStore<A>::CreateChallenge(const std::string& email, const std::string& token, int64_t ttl_ms) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Result<std::string> {
    const std::string id = NewUUID();
    auto r = c.Exec("INSERT INTO challenges (id, email, token, expires_at, consumed) VALUES (?, ?, ?, ?, 0)",
                    {id, email, HashToken(token), now + ttl_ms});
    if (!r) return Fail(r.error());
    return id;
  });
}

template <class A>
Result<std::string> SqlStore<A>::ConsumeChallenge(const std::string& id, const std::string& token) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Result<std::string> {
    auto tx = A::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    db::Row row = tx->QueryRow("SELECT email, token, expires_at, consumed FROM challenges WHERE id = ?" + std::string(A::kForUpdate), {id});
    if (Is(row.Err(), db::kErrNoRows)) return Fail(ErrChallengeInvalid);
    if (!row.ok()) return Fail(row.Err());
    if (row.Int64(3) != 0 || !keys::ConstantTimeEqual(row.Text(1), HashToken(token)) || row.Int64(2) < now) {
      return Fail(ErrChallengeInvalid);
    }
    if (auto r = tx->Exec("UPDATE challenges SET consumed = 1 WHERE id = ?", {id}); !r) return Fail(r.error());
    if (Error e = tx->Commit()) return Fail(e);
    return row.Text(0);
  });
}

template <class A>
Error SqlStore<A>::CreateSession(const std::string& token, const std::string& user_id, const std::string& device_id,
                           const std::string& kind, int64_t ttl_ms) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Error {
    auto tx = A::Tx::Begin(c);
    if (!tx) return tx.error();
    if (Error e = sqlsessions::InsertSession(*tx, token, user_id, device_id, kind, now + ttl_ms, "", false)) return e;
    return tx->Commit();
  });
}

template <class A>
Error SqlStore<A>::CreateSessionPair(const SessionPair& pair) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Error {
    auto tx = A::Tx::Begin(c);
    if (!tx) return tx.error();
    if (Error e = sqlsessions::InsertPair(*tx, pair, now)) return e;
    return tx->Commit();
  });
}

namespace sqlsessions {

template <class A>
Result<SessionInfo> ResolveKind(A& a, const std::string& token, const char* kind, int64_t now) {
  return a.With([&](auto& c) -> Result<SessionInfo> {
    db::Row row = c.QueryRow(
        "SELECT user_id, device_id, expires_at, scope, e2e FROM sessions WHERE token_hash = ? AND kind = ?",
        {HashToken(token), kind});
    if (Is(row.Err(), db::kErrNoRows)) return SessionInfo{};
    if (!row.ok()) return Fail(row.Err());
    if (row.Int64(2) < now) return SessionInfo{};
    return SessionInfo{row.Text(0), row.Text(1), row.Text(3), row.Int64(4) != 0};
  });
}

}  // namespace sqlsessions

template <class A>
Result<SessionInfo> SqlStore<A>::ResolveSessionInfo(const std::string& access_token) {
  return sqlsessions::ResolveKind(a_, access_token, "access", NowMillis());
}

template <class A>
Result<SessionInfo> SqlStore<A>::RefreshSessionInfo(const std::string& refresh_token) {
  if (refresh_token.empty()) return SessionInfo{};
  return sqlsessions::ResolveKind(a_, refresh_token, "refresh", NowMillis());
}

template <class A>
std::string SqlStore<A>::RefreshSessionScope(const std::string& refresh_token) {
  return a_.With([&](auto& c) -> std::string {
    db::Row row = c.QueryRow("SELECT scope FROM sessions WHERE token_hash = ? AND kind = 'refresh'",
                             {HashToken(refresh_token)});
    return row.ok() ? row.Text(0) : "";
  });
}

template <class A>
Error SqlStore<A>::TagSessions(const std::string& scope, bool e2e, const std::vector<std::string>& tokens) {
  return a_.With([&](auto& c) -> Error {
    for (const std::string& t : tokens) {
      if (t.empty()) continue;
      auto r = c.Exec("UPDATE sessions SET scope = ?, e2e = ? WHERE token_hash = ?", {scope, e2e ? 1 : 0, HashToken(t)});
      if (!r) return r.error();
    }
    return {};
  });
}

template <class A>
RefreshOutcome SqlStore<A>::RotateRefresh(const std::string& token, const std::string& access, const std::string& refresh,
                                    bool e2e) {
  if (token.empty()) return sqlsessions::RefreshFailed(ErrSessionInvalid);
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> RefreshOutcome {
    RefreshOutcome out;
    auto tx = A::Tx::Begin(c);
    if (!tx) return sqlsessions::RefreshFailed(tx.error());
    const std::string hash = HashToken(token);
    db::Row row = tx->QueryRow(
        "SELECT user_id, device_id, expires_at, scope FROM sessions WHERE token_hash = ? AND kind = 'refresh'" +
            std::string(A::kForUpdate),
        {hash});
    if (!row.ok()) {
      if (!Is(row.Err(), db::kErrNoRows)) return sqlsessions::RefreshFailed(row.Err());
      db::Row spent = tx->QueryRow("SELECT user_id, device_id FROM refresh_spent WHERE token_hash = ?", {hash});
      if (!spent.ok()) return sqlsessions::RefreshFailed(ErrSessionInvalid);
      return RefreshOutcome{spent.Text(0), spent.Text(1), "", ErrRefreshAlreadyUsed};
    }
    out.user_id = row.Text(0);
    out.device_id = row.Text(1);
    out.scope = row.Text(3);
    if (auto r = tx->Exec("DELETE FROM sessions WHERE token_hash = ?", {hash}); !r) return sqlsessions::RefreshFailed(r.error());
    if (auto r = tx->Exec("DELETE FROM sessions WHERE user_id = ? AND device_id = ? AND expires_at < ?",
                          {out.user_id, out.device_id, now});
        !r) {
      return sqlsessions::RefreshFailed(r.error());
    }
    bool valid = row.Int64(2) >= now;
    if (valid && !out.device_id.empty()) {
      db::Row dev = tx->QueryRow("SELECT 1 FROM devices WHERE user_id = ? AND id = ?", {out.user_id, out.device_id});
      if (!dev.ok() && !Is(dev.Err(), db::kErrNoRows)) return sqlsessions::RefreshFailed(dev.Err());
      valid = dev.ok();
    }
    if (!valid) {
      // An expired or orphaned token is consumed but not remembered as spent.
      if (Error e = tx->Commit()) return sqlsessions::RefreshFailed(e);
      return sqlsessions::RefreshFailed(ErrSessionInvalid);
    }
    if (auto r = tx->Exec(
            "INSERT INTO refresh_spent (token_hash, user_id, device_id, spent_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (token_hash) DO NOTHING",
            {hash, out.user_id, out.device_id, now});
        !r) {
      return sqlsessions::RefreshFailed(r.error());
    }
    if (auto r = tx->Exec("DELETE FROM refresh_spent WHERE spent_at < ?", {now - kSpentKeepMs}); !r) {
      return sqlsessions::RefreshFailed(r.error());
    }
    if (Error e = sqlsessions::InsertPair(*tx, SessionPair{out.user_id, out.device_id, access, refresh, out.scope, e2e}, now)) {
      return sqlsessions::RefreshFailed(e);
    }
    if (Error e = tx->Commit()) return sqlsessions::RefreshFailed(e);
    return out;
  });
}

template <class A>
Error SqlStore<A>::DeleteLegacySessions(const std::string& user_id, const std::string& device_id) {
  return a_.With([&](auto& c) -> Error {
    auto r = c.Exec("DELETE FROM sessions WHERE user_id = ? AND device_id = ? AND e2e = 0", {user_id, device_id});
    return r ? Error() : r.error();
  });
}

template <class A>
Result<int64_t> SqlStore<A>::DeleteDeviceSessions(const std::string& user_id, const std::string& device_id) {
  return a_.With([&](auto& c) -> Result<int64_t> {
    return RowsChanged(c.Exec("DELETE FROM sessions WHERE user_id = ? AND device_id = ?", {user_id, device_id}));
  });
}

template <class A>
Error SqlStore<A>::CreatePairingCode(const std::string& user_id, const std::string& code, const std::string& kind,
                               int64_t ttl_ms) {
  return CreateBoundPairingCode(user_id, code, kind, "", ttl_ms);
}

template <class A>
Error SqlStore<A>::CreateBoundPairingCode(const std::string& user_id, const std::string& code, const std::string& kind,
                                    const std::string& bind_tag, int64_t ttl_ms) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO pairing_codes (code, user_id, expires_at, consumed, failures, kind, bind_tag) "
        "VALUES (?, ?, ?, 0, 0, ?, ?)",
        {code, user_id, now + ttl_ms, kind, bind_tag});
    return r ? Error() : r.error();
  });
}

template <class A>
Result<ClaimOutcome> SqlStore<A>::ClaimPairingCodeAndEnroll(const ClaimRequest& req) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Result<ClaimOutcome> {
    auto tx = A::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    db::Row row = tx->QueryRow(
        "SELECT user_id, expires_at, consumed, kind, bind_tag FROM pairing_codes WHERE code = ?" + std::string(A::kForUpdate),
        {req.code});
    if (Is(row.Err(), db::kErrNoRows)) return Fail(ErrPairingInvalid);
    if (!row.ok()) return Fail(row.Err());
    if (row.Int64(2) != 0 || row.Int64(1) < now) return Fail(ErrPairingInvalid);
    const std::string stored_tag = row.Text(4);
    if (!stored_tag.empty() &&
        !keys::ConstantTimeEqual(ToLowerASCII(TrimSpace(req.bind_tag)), stored_tag)) {
      return Fail(ErrPairingInvalid);
    }
    ClaimOutcome out{row.Text(0), row.Text(3), ""};
    if (auto r = tx->Exec("UPDATE pairing_codes SET consumed = 1 WHERE code = ?", {req.code}); !r) {
      return Fail(r.error());
    }
    const bool phone = req.phone || out.kind == "lumbet";
    out.scope = phone ? "lumbet" : "";
    auto kinds = sqlsessions::SessionKindsTx(tx->conn(), out.user_id, req.device_id, now);
    if (!kinds) return Fail(kinds.error());
    bool in_use = kinds->exists && ((phone && kinds->other) || (!phone && kinds->phone && !kinds->other));
    if (!in_use) {
      auto n = sqlsessions::EnrollTx(*tx, out.user_id, req.device_id, req.public_key, req.device_name, now, false);
      if (!n) return Fail(n.error());
      in_use = *n == 0;
    }
    if (in_use) {
      // The code stays spent: the device asks for a new one.
      if (Error e = tx->Commit()) return Fail(e);
      return Fail(ErrDeviceIDInUse);
    }
    if (Error e = sqlsessions::InsertPair(*tx, SessionPair{out.user_id, req.device_id, req.access, req.refresh, out.scope, req.e2e},
                             now)) {
      return Fail(e);
    }
    if (Error e = tx->Commit()) return Fail(e);
    return out;
  });
}

template <class A>
Error SqlStore<A>::NotePairingFailure(const std::string& claimed) {
  std::string code = sqlsessions::UpperASCII(TrimSpace(claimed));
  size_t dash = code.find('-');
  if (dash == std::string::npos) return {};
  const std::string first = code.substr(0, dash), second = code.substr(dash + 1);
  if (first.empty() || first.size() != second.size()) return {};
  const int64_t half = static_cast<int64_t>(first.size());
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Error {
    auto r = c.Exec(
        "UPDATE pairing_codes SET failures = failures + 1, "
        "consumed = CASE WHEN failures + 1 >= ? THEN 1 ELSE consumed END "
        "WHERE consumed = 0 AND expires_at > ? AND code <> ? "
        "AND (SUBSTR(code, 1, ?) = ? OR SUBSTR(code, ?, ?) = ?)",
        {kNearMissesToBurn, now, code, half, first, half + 2, half, second});
    return r ? Error() : r.error();
  });
}

template <class A>
Result<std::string> SqlStore<A>::StartUserWithDevice(const std::string& device_id, const std::string& public_key,
                                               const std::string& name, const SessionPair& pair) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Result<std::string> {
    auto tx = A::Tx::Begin(c);
    if (!tx) return Fail(tx.error());
    const std::string id = NewUUID();
    if (auto r = tx->Exec("INSERT INTO users (id, created_at) VALUES (?, ?)", {id, now}); !r) return Fail(r.error());
    if (auto n = sqlsessions::EnrollTx(*tx, id, device_id, public_key, name, now, true); !n) return Fail(n.error());
    SessionPair p = pair;
    p.user_id = id;
    p.device_id = device_id;
    if (Error e = sqlsessions::InsertPair(*tx, p, now)) return Fail(e);
    if (Error e = tx->Commit()) return Fail(e);
    return id;
  });
}

template <class A>
Result<SessionKinds> SqlStore<A>::DeviceSessionKinds(const std::string& user_id, const std::string& device_id) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) { return sqlsessions::SessionKindsTx(c, user_id, device_id, now); });
}

template <class A>
Error SqlStore<A>::EnrollDeviceNamed(const std::string& user_id, const std::string& device_id,
                               const std::string& public_key, const std::string& name) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Error {
    auto tx = A::Tx::Begin(c);
    if (!tx) return tx.error();
    auto n = sqlsessions::EnrollTx(*tx, user_id, device_id, public_key, name, now, false);
    if (!n) return n.error();
    if (*n == 0) return ErrDeviceIDInUse;
    return tx->Commit();
  });
}

template <class A>
Error SqlStore<A>::EnrollDeviceMoving(const std::string& user_id, const std::string& device_id,
                                const std::string& public_key, const std::string& name) {
  const int64_t now = NowMillis();
  return a_.With([&](auto& c) -> Error {
    auto tx = A::Tx::Begin(c);
    if (!tx) return tx.error();
    if (auto n = sqlsessions::EnrollTx(*tx, user_id, device_id, public_key, name, now, true); !n) return n.error();
    return tx->Commit();
  });
}

}  // namespace kestiva::server::store
