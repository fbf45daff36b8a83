// Triage failures and the body cache (the event log and alert preferences
// are in sql_events.h).
#include "core/base/text.h"
#include "server/internal/store/content.h"
#include "server/internal/store/internal.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {

// One reading of the clock serves both statements, so the new row's age is zero when the old ones
// are deleted. The account is stored as it was given; TriageFailuresSince folds its case when it
// reads.
Error SqliteStore::RecordTriageFailure(const std::string& user_id, const TriageFailure& f) {
  auto h = Content(user_id);
  if (!h) return h.error();
  const int64_t now = NowMillis();
  return (*h)->With([&](db::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO triage_failures (account_email, message_id, subject, kind, detail, created_at, outcome) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {f.Account, f.MessageID, f.Subject, f.Kind, f.Detail, now, f.Outcome});
    if (!r) return r.error();
    // Pruning is best effort: the failure is already recorded, so an error here is dropped and the
    // call still succeeds.
    Ignore(c.Exec("DELETE FROM triage_failures WHERE created_at < ?", {now - kTriageKeepMs}));
    return {};
  });
}

Result<std::vector<TriageFailure>> SqliteStore::TriageFailuresSince(const std::string& user_id, const std::string& account,
                                                              int64_t after, int64_t limit) {
  limit = TriagePageLimit(limit);
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::vector<TriageFailure>> {
    // `after` is exclusive and the ids ascend, so passing the last id of one page reads the next,
    // and 0 starts at the beginning. The columns must stay in this order, since ReadTriageFailures
    // reads them by position, with outcome at 7.
    auto rows = c.Query(
        "SELECT id, account_email, message_id, subject, kind, detail, created_at, outcome FROM triage_failures "
        "WHERE LOWER(account_email) = LOWER(?) AND id > ? ORDER BY id LIMIT ?",
        {account, after, limit});
    if (!rows) return Fail(rows.error());
    return ReadTriageFailures(*rows);
  });
}

// A second put for the same account and message replaces both bodies and the time, so an empty
// `html` wipes the one stored before. The account is lower-cased here and in GetBody alike, which
// lets the lookup use plain equality; the message id is kept exactly.
Error SqliteStore::PutBody(const std::string& user_id, const std::string& account, const std::string& message_id,
                     const std::string& plain, const std::string& html) {
  auto h = Content(user_id);
  if (!h) return h.error();
  const int64_t now = NowMillis();
  return (*h)->With([&](db::Conn& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO body_cache (account_email, message_id, body_plain, body_html, updated_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (account_email, message_id) DO UPDATE SET body_plain = excluded.body_plain, "
        "body_html = excluded.body_html, updated_at = excluded.updated_at",
        {ToLowerASCII(account), message_id, plain, html, now});
    return r ? Error() : r.error();
  });
}

Result<std::optional<Body>> SqliteStore::GetBody(const std::string& user_id, const std::string& account,
                                           const std::string& message_id) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::optional<Body>> {
    db::Row row = c.QueryRow("SELECT body_plain, body_html FROM body_cache WHERE account_email = ? AND message_id = ?",
                             {ToLowerASCII(account), message_id});
    // A miss is a success holding an empty optional. It has to be told apart before the general
    // check, which would report it as a failure.
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<Body>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<Body>(Body{row.Text(0), row.Text(1)});
  });
}

}  // namespace kestiva::server::store
