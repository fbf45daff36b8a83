// What the device operations' files share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/db/accounts/accounts.h"

namespace kestiva::server::cloudsync {

class Engine;
class userSync;

struct deviceAccount {
  std::shared_ptr<userSync> us;
  db::Account account;
};
// The user (opened when needed) and its account with exactly that address;
// none when the user's database holds no such account.
Result<std::optional<deviceAccount>> openAccount(Engine& e, const std::string& user_id, const std::string& address);
// The same for a user already loaded; none for any failure.
std::optional<deviceAccount> loadedAccount(Engine& e, const std::string& user_id, const std::string& address);

}  // namespace kestiva::server::cloudsync
