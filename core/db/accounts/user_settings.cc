/*
 * Keeps the user's chosen values as rows of user_settings, one row per scope and key. Every
 * statement passes its scope through ScopeOf first, so "" and "global" reach the same row
 * whichever function is called. Both setters run the same upsert and take the time from the
 * database's clock; they differ only in whether the statement runs on the database or on a
 * transaction the caller holds.
 */
#include "core/db/accounts/user_settings.h"

#include <chrono>

#include "core/base/text.h"

namespace kestiva::db {
namespace {

std::string ScopeOf(const std::string& scope) { return scope.empty() ? "global" : scope; }

}  // namespace

Result<UserSetting> GetUserSetting(Database& db, const std::string& scope, const std::string& key) {
  Row r = db.QueryRow("SELECT value FROM user_settings WHERE scope = ? AND key = ?", {ScopeOf(scope), key});
  // A missing row is a success with found left false, so only real read failures reach the caller
  // as errors.
  if (Is(r.Err(), kErrNoRows)) return UserSetting{};
  if (!r.ok()) return Fail(Wrap("get user setting " + Quote(ScopeOf(scope) + "/" + key), r.Err()));
  return UserSetting{r.Text(0), true};
}

namespace {
constexpr const char* kSetSQL =
    "INSERT INTO user_settings (scope, key, value, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(scope, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
int64_t NowMs(Database& db) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(db.clock().Now().time_since_epoch()).count();
}
}  // namespace

Error SetUserSetting(Database& db, const std::string& scope, const std::string& key, const std::string& value) {
  auto r = db.Exec(kSetSQL, {ScopeOf(scope), key, value, NowMs(db)});
  if (!r) return Wrap("set user setting " + Quote(ScopeOf(scope) + "/" + key), r.error());
  return {};
}

Error SetUserSettingTx(Tx& tx, Database& db, const std::string& scope, const std::string& key,
                       const std::string& value) {
  // The write goes through tx, so it stands or falls with the caller's other statements.
  auto r = tx.Exec(kSetSQL, {ScopeOf(scope), key, value, NowMs(db)});
  if (!r) return Wrap("set user setting " + Quote(ScopeOf(scope) + "/" + key), r.error());
  return {};
}

Result<std::map<std::string, std::string>> ListUserSettings(Database& db, const std::string& scope) {
  auto rows = db.Query("SELECT key, value FROM user_settings WHERE scope = ?", {ScopeOf(scope)});
  if (!rows) return Fail(Wrap("list user settings " + Quote(ScopeOf(scope)), rows.error()));
  std::map<std::string, std::string> out;
  while (rows->Next()) out[rows->Text(0)] = rows->Text(1);
  // Next() also stops on a read error; without this check a partial map would pass for the full
  // list.
  if (Error err = rows->Err()) return Fail(Wrap("list user settings " + Quote(ScopeOf(scope)), err));
  return out;
}

}  // namespace kestiva::db
