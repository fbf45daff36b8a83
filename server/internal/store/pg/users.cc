// Erasing a user and listing its standin accounts; the rest of the users
// and identities is in sql_users.h.
#include "core/base/random.h"
#include "server/internal/store/content.h"
#include "server/internal/store/pg/internal.h"
#include "server/internal/store/pg/pg_store.h"

namespace kestiva::server::store {

namespace pg = db::pg;

Error PgStore::DeleteUser(const std::string& user_id) {
  if (user_id.empty()) return Error::New("user id required");
  // The content that the embedded store keeps in the user's own file.
  if (Error e = deleteUserRows(user_id, {"DELETE FROM sync_records WHERE user_id = ?",
                                         "DELETE FROM user_seq WHERE user_id = ?",
                                         "DELETE FROM body_cache WHERE user_id = ?",
                                         "DELETE FROM standin_credentials WHERE user_id = ?",
                                         "DELETE FROM user_secrets WHERE user_id = ?",
                                         "DELETE FROM triage_failures WHERE user_id = ?",
                                         "DELETE FROM lumbet_snapshot WHERE user_id = ?",
                                         "DELETE FROM lumbet_commands WHERE user_id = ?",
                                         "DELETE FROM lumbet_results WHERE user_id = ?",
                                         "DELETE FROM lumbet_lease WHERE user_id = ?"})) {
    return e;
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
