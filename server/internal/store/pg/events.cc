// Triage failures and the body cache (the event log and alert preferences
// are in sql_events.h).
#include "core/base/text.h"
#include "server/internal/store/content.h"
#include "server/internal/store/pg/internal.h"
#include "server/internal/store/pg/pg_store.h"

namespace kestiva::server::store {

namespace pg = db::pg;

// Stores one failure in a transaction that also moves the user's counter, so id and row are
// committed together or not at all. The time is taken before waiting for a connection and for the
// counter lock, so two calls at once can get ids in a different order than their created_at;
// readers page by id.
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
        "INSERT INTO triage_failures (user_id, id, account_email, message_id, subject, kind, detail, created_at, "
        "outcome) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {user_id, id, f.Account, f.MessageID, f.Subject, f.Kind, f.Detail, now, f.Outcome});
    if (!r) return r.error();
    if (Error e = tx->Commit()) return e;
    // Runs after the commit and its error is dropped: a failed clean-up must not report a stored
    // failure as lost. Only this user's rows are pruned.
    Ignore(c.Exec("DELETE FROM triage_failures WHERE user_id = ? AND created_at < ?", {user_id, now - kTriageKeepMs}));
    return {};
  });
}

// Pages forward by id: with `after` 12 the first row returned is the lowest id above 12, and the
// last id of a page is the next `after`. RecordTriageFailure stores the account as it was given,
// hence LOWER on both sides.
Result<std::vector<TriageFailure>> PgStore::TriageFailuresSince(const std::string& user_id, const std::string& account,
                                                              int64_t after, int64_t limit) {
  limit = TriagePageLimit(limit);
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::vector<TriageFailure>> {
    auto rows = c.Query(
        "SELECT id, account_email, message_id, subject, kind, detail, created_at, outcome FROM triage_failures "
        "WHERE user_id = ? AND LOWER(account_email) = LOWER(?) AND id > ? ORDER BY id LIMIT ?",
        {user_id, account, after, limit});
    if (!rows) return Fail(rows.error());
    return ReadTriageFailures(*rows);
  });
}

// Keeps one body per user, account and message, a later call replacing both texts. The account is
// lowercased before it becomes part of the key; GetBody folds it the same way, and changing one
// without the other would make cached bodies unfindable.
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
    // A missing row is an error of the row too, so it has to be told apart before the general
    // check; a cache miss is an empty optional, not a failure.
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<Body>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<Body>(Body{row.Text(0), row.Text(1)});
  });
}

}  // namespace kestiva::server::store
