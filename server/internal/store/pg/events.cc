// The event log, triage failures, alert preferences and the body cache.
#include "core/base/text.h"
#include "server/internal/store/pg/internal.h"
#include "server/internal/store/pg/pg_store.h"

namespace kestiva::server::store {

namespace pg = db::pg;

namespace {

// The severities a minimum selects, as a fixed SQL fragment.
const char* SeverityFilter(const std::string& min) {
  if (min == "warn") return " AND severity IN ('warn', 'error')";
  if (min == "error") return " AND severity = 'error'";
  return "";
}

Result<std::vector<Event>> ReadEvents(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<Event> out;
  while (rows->Next()) {
    out.push_back(Event{rows->Int64(0), rows->Int64(1), rows->Text(2), rows->Text(3), rows->Text(4), rows->Text(5),
                        rows->Text(6), rows->Text(7)});
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

constexpr const char* kEventColumns = "SELECT id, ts, user_id, account, kind, severity, message, detail FROM server_events";

}  // namespace

Error PgStore::RecordEvent(Event e) {
  const int64_t now = NowMillis();
  if (e.TS == 0) e.TS = now;
  if (e.Severity.empty()) e.Severity = "info";
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO server_events (ts, user_id, account, kind, severity, message, detail) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {e.TS, e.UserID, e.Account, e.Kind, e.Severity, e.Message, e.Detail});
    if (!r) return r.error();
    Ignore(c.Exec("DELETE FROM server_events WHERE ts < ?", {now - kEventKeepMs}));
    return {};
  });
}

Result<std::vector<Event>> PgStore::EventsSince(int64_t after, const std::string& min_severity, int64_t limit) {
  if (limit < 1 || limit > 2000) limit = 500;
  const std::string sql = std::string(kEventColumns) + " WHERE id > ?" + SeverityFilter(min_severity) +
                          " ORDER BY id LIMIT ?";
  return pool_.With([&](pg::Conn& c) { return ReadEvents(c.Query(sql, {after, limit})); });
}

Result<std::vector<Event>> PgStore::EventsSinceForUser(const std::string& user_id, int64_t after,
                                                     const std::string& min_severity, int64_t limit) {
  if (limit < 1 || limit > 2000) limit = 500;
  const std::string sql = std::string(kEventColumns) + " WHERE id > ? AND user_id = ?" +
                          SeverityFilter(min_severity) + " ORDER BY id LIMIT ?";
  return pool_.With([&](pg::Conn& c) { return ReadEvents(c.Query(sql, {after, user_id, limit})); });
}

Error PgStore::RecordTriageFailure(const std::string& user_id, const TriageFailure& f) {
  if (Error e = CheckUserID(user_id)) return e;
  const int64_t now = NowMillis();
  return pool_.With([&](pg::Conn& c) -> Error {
    auto tx = pg::Tx::Begin(c);
    if (!tx) return tx.error();
    // The id is the devices' read cursor: numbered under the user's
    // counter lock, so ids grow in commit order.
    auto locked = LockUserSeq(*tx, user_id);
    if (!locked) return locked.error();
    const int64_t id = locked->triage_seq + 1;
    if (auto r = tx->Exec("UPDATE user_seq SET triage_seq = ? WHERE user_id = ?", {id, user_id}); !r) {
      return r.error();
    }
    auto r = tx->Exec(
        "INSERT INTO triage_failures (user_id, id, account_email, message_id, subject, kind, detail, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {user_id, id, f.Account, f.MessageID, f.Subject, f.Kind, f.Detail, now});
    if (!r) return r.error();
    if (Error e = tx->Commit()) return e;
    Ignore(c.Exec("DELETE FROM triage_failures WHERE user_id = ? AND created_at < ?", {user_id, now - kTriageKeepMs}));
    return {};
  });
}

Result<std::vector<TriageFailure>> PgStore::TriageFailuresSince(const std::string& user_id, const std::string& account,
                                                              int64_t after, int64_t limit) {
  if (limit < 1 || limit > 100) limit = 50;
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::vector<TriageFailure>> {
    auto rows = c.Query(
        "SELECT id, account_email, message_id, subject, kind, detail, created_at FROM triage_failures "
        "WHERE user_id = ? AND LOWER(account_email) = LOWER(?) AND id > ? ORDER BY id LIMIT ?",
        {user_id, account, after, limit});
    if (!rows) return Fail(rows.error());
    std::vector<TriageFailure> out;
    while (rows->Next()) {
      out.push_back(TriageFailure{rows->Int64(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4),
                                  rows->Text(5), rows->Int64(6)});
    }
    if (Error e = rows->Err()) return Fail(e);
    return out;
  });
}

Error PgStore::SetNotifyPrefs(const std::string& user_id, bool enabled, const std::string& chat_id,
                            const std::optional<std::string>& sealed_token, const std::string& min_severity) {
  const int64_t now = NowMillis();
  db::Value token;
  if (sealed_token) token = db::Blob(sealed_token->begin(), sealed_token->end());
  const std::string sev = min_severity.empty() ? "warn" : min_severity;
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO user_notify_prefs (user_id, telegram_enabled, telegram_chat_id, telegram_token_sealed, "
        "min_severity, updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET "
        "telegram_enabled = excluded.telegram_enabled, telegram_chat_id = excluded.telegram_chat_id, "
        "telegram_token_sealed = excluded.telegram_token_sealed, min_severity = excluded.min_severity, "
        "updated_at = excluded.updated_at",
        {user_id, enabled ? 1 : 0, chat_id, token, sev, now});
    return r ? Error() : r.error();
  });
}

Result<std::optional<NotifyPrefs>> PgStore::GetNotifyPrefs(const std::string& user_id) {
  return pool_.With([&](pg::Conn& c) -> Result<std::optional<NotifyPrefs>> {
    db::Row row = c.QueryRow(
        "SELECT telegram_enabled, telegram_chat_id, telegram_token_sealed, min_severity, updated_at "
        "FROM user_notify_prefs WHERE user_id = ?",
        {user_id});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<NotifyPrefs>();
    if (!row.ok()) return Fail(row.Err());
    NotifyPrefs p;
    p.Enabled = row.Int64(0) != 0;
    p.ChatID = row.Text(1);
    if (!row.IsNull(2)) {
      db::Blob b = row.BlobAt(2);
      p.SealedToken = std::string(b.begin(), b.end());
    }
    p.MinSeverity = row.Text(3);
    p.UpdatedAt = row.Int64(4);
    return std::optional<NotifyPrefs>(std::move(p));
  });
}

Error PgStore::ClearNotifyPrefs(const std::string& user_id) {
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec("DELETE FROM user_notify_prefs WHERE user_id = ?", {user_id});
    return r ? Error() : r.error();
  });
}

Error PgStore::PutBody(const std::string& user_id, const std::string& account, const std::string& message_id,
                     const std::string& plain, const std::string& html) {
  if (Error e = CheckUserID(user_id)) return e;
  const int64_t now = NowMillis();
  return pool_.With([&](pg::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO body_cache (user_id, account_email, message_id, body_plain, body_html, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (user_id, account_email, message_id) DO UPDATE SET body_plain = excluded.body_plain, "
        "body_html = excluded.body_html, updated_at = excluded.updated_at",
        {user_id, ToLowerASCII(account), message_id, plain, html, now});
    return r ? Error() : r.error();
  });
}

Result<std::optional<Body>> PgStore::GetBody(const std::string& user_id, const std::string& account,
                                           const std::string& message_id) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::optional<Body>> {
    db::Row row = c.QueryRow(
        "SELECT body_plain, body_html FROM body_cache WHERE user_id = ? AND account_email = ? AND message_id = ?",
        {user_id, ToLowerASCII(account), message_id});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<Body>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<Body>(Body{row.Text(0), row.Text(1)});
  });
}

}  // namespace kestiva::server::store
