// Erasing a user and listing its standin accounts; the rest of the users
// and identities is in sql_users.h.
#include "core/base/random.h"
#include "server/internal/store/content.h"
#include "server/internal/store/pg/internal.h"
#include "server/internal/store/pg/pg_store.h"

namespace kestiva::server::store {

namespace pg = db::pg;

namespace {

// A user of many years has more records and kept bodies than one statement
// deletes within the bound on a statement's answer: those rows go a batch
// at a time.
constexpr int64_t kDeleteBatch = 5000;

}  // namespace

Error PgStore::DeleteUser(const std::string& user_id) {
  if (user_id.empty()) return Error::New("user id required");
  // The user is gone once these commit, as the embedded store's user is
  // once its control rows are; its content that the embedded store keeps
  // in the user's own file goes with them, or after them for the large
  // tables (a failure there is answered, and a repeat finishes the work).
  if (Error e = deleteUserRows(user_id, {"DELETE FROM user_seq WHERE user_id = ?",
                                         "DELETE FROM standin_credentials WHERE user_id = ?",
                                         "DELETE FROM user_secrets WHERE user_id = ?",
                                         "DELETE FROM triage_failures WHERE user_id = ?",
                                         "DELETE FROM lumbet_snapshot WHERE user_id = ?",
                                         "DELETE FROM lumbet_commands WHERE user_id = ?",
                                         "DELETE FROM lumbet_results WHERE user_id = ?",
                                         "DELETE FROM lumbet_lease WHERE user_id = ?"})) {
    return e;
  }
  for (const char* sql : {"DELETE FROM sync_records WHERE ctid = ANY(ARRAY(SELECT ctid FROM sync_records WHERE "
                          "user_id = ? LIMIT ?))",
                          "DELETE FROM body_cache WHERE ctid = ANY(ARRAY(SELECT ctid FROM body_cache WHERE user_id = "
                          "? LIMIT ?))"}) {
    for (;;) {
      auto gone = pool_.With([&](pg::Conn& c) { return Changes(c.Exec(sql, {user_id, kDeleteBatch})); });
      if (!gone) return gone.error();
      if (*gone < kDeleteBatch) break;
    }
  }
  // The embedded store refuses such an id only once it reaches the user's
  // file, after the rows above are gone; the answer is the same.
  return CheckUserID(user_id);
}

Result<std::vector<std::string>> PgStore::StandinAccounts(const std::string& user_id) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& c) -> Result<std::vector<std::string>> {
    auto rows = c.Query("SELECT account_email FROM standin_credentials WHERE user_id = ? ORDER BY account_email",
                        {user_id});
    if (!rows) return Fail(rows.error());
    return ReadTexts(*rows);
  });
}

}  // namespace kestiva::server::store
