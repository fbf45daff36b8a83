// User settings by scope ("global", "device", a feature's own scope): the
// values the user chose, synced between devices by scope. The empty scope
// is "global".
#pragma once

#include <map>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct UserSetting {
  std::string value;  // empty when absent
  bool found = false;
};

Result<UserSetting> GetUserSetting(Database& db, const std::string& scope, const std::string& key);
// Inserts or replaces the value, stamped with the time in Unix milliseconds.
Error SetUserSetting(Database& db, const std::string& scope, const std::string& key, const std::string& value);
// The same inside the caller's transaction; `db` gives the time.
Error SetUserSettingTx(Tx& tx, Database& db, const std::string& scope, const std::string& key,
                       const std::string& value);
Result<std::map<std::string, std::string>> ListUserSettings(Database& db, const std::string& scope);

}  // namespace kestiva::db
