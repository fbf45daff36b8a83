// Erasing a user and listing its standin accounts; the rest of the users
// and identities is in sql_users.h.
#include "core/base/random.h"
#include "server/internal/store/content.h"
#include "server/internal/store/internal.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {

Error SqliteStore::DeleteUser(const std::string& user_id, const Erasure* by, const Event* told) {
  if (user_id.empty()) return Error::New("user id required");
  Error err = deleteUserRows(user_id, {}, by, told, true);
  if (err) return err;
  return be_->DropUserContent(user_id);
}

Result<std::vector<std::string>> SqliteStore::StandinAccounts(const std::string& user_id) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& c) -> Result<std::vector<std::string>> {
    auto rows = c.Query("SELECT account_email FROM standin_credentials ORDER BY account_email");
    if (!rows) return Fail(rows.error());
    return ReadTexts(*rows);
  });
}

}  // namespace kestiva::server::store
