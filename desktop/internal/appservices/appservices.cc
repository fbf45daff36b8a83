/*
 * Serves settings, task and push calls from the page, with a fixed answer or an error when a
 * dependency is unset. The system scope is computed on request and does not touch the database,
 * while other scopes are read from and written to the user settings. The push switch is itself a
 * setting in the "device" scope, and each push status is worked out afresh from that setting, the
 * Active hook and the stored accounts.
 */
#include "desktop/internal/appservices/appservices.h"

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"

namespace kestiva::appservices {

namespace {
constexpr char kSystemScope[] = "system";
constexpr char kKeyStorage[] = "encryption_key_storage";
}  // namespace

std::string SettingsService::systemSetting(const std::string& key) {
  if (key == kKeyStorage && KeyStorage) return KeyStorage();
  return "";
}

Result<std::string> SettingsService::GetSetting(const std::string& scope, const std::string& key) {
  // Tested before the database, so the system scope can be read without one. An unknown key there
  // gives an empty string, not an error.
  if (scope == kSystemScope) return systemSetting(key);
  if (!DB) return Fail(Error::New("settings: no database"));
  auto v = db::GetUserSetting(*DB, scope, key);
  if (!v) return Fail(v.error());
  return v->value;
}

Error SettingsService::SetSetting(const std::string& scope, const std::string& key, const std::string& value) {
  if (scope == kSystemScope) return Errorf("settings: scope %s is read-only", Quote(scope).c_str());
  if (!DB) return Error::New("settings: no database");
  return db::SetUserSetting(*DB, scope, key, value);
}

Result<std::map<std::string, std::string>> SettingsService::AllSettings(const std::string& scope) {
  // Holds exactly one entry, present even when its value is empty.
  if (scope == kSystemScope) return std::map<std::string, std::string>{{kKeyStorage, systemSetting(kKeyStorage)}};
  if (!DB) return Fail(Error::New("settings: no database"));
  return db::ListUserSettings(*DB, scope);
}

std::vector<tasks::State> TasksService::ListTasks() { return Runner ? Runner->List() : std::vector<tasks::State>{}; }
bool TasksService::CancelTask(const std::string& id) { return Runner && Runner->Cancel(id); }
int TasksService::ActiveTaskCount() { return Runner ? Runner->ActiveCount() : 0; }

OrderedJson ToJSON(const LocalPushStatus& s) {
  return {{"enabled", s.Enabled}, {"active", s.Active}, {"accountCount", s.AccountCount}};
}

bool LocalPushService::enabledPref() {
  if (!Settings) return true;
  auto v = Settings->GetSetting("device", "local_push.enabled");
  if (!v) return true;
  std::string t = ToLowerASCII(TrimSpace(*v));
  // Only these four words switch push off, after trimming and lowercasing: " Off " disables it,
  // while an empty value leaves it on.
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

int64_t LocalPushService::localGmailCount() {
  if (!DB) return 0;
  auto accounts = db::ListAccounts(*DB);
  if (!accounts) return 0;
  int64_t n = 0;
  for (const auto& a : *accounts) {
    // Cloud-mode and inactive accounts are not counted, and a failed account read above counts as
    // 0.
    if (a.CloudMode || !a.IsActive) continue;
    if (ToLowerASCII(TrimSpace(a.Provider)) != "gmail") continue;
    if (TrimSpace(a.Email).empty()) continue;
    ++n;
  }
  return n;
}

LocalPushStatus LocalPushService::GetLocalPushStatus() {
  return {enabledPref(), Active ? Active() : false, localGmailCount()};
}

std::pair<LocalPushStatus, Error> LocalPushService::SetLocalPushEnabled(bool enabled) {
  if (Settings) {
    if (Error err = Settings->SetSetting("device", "local_push.enabled", enabled ? "true" : "false")) {
      return {GetLocalPushStatus(), err};
    }
  }
  // Runs only once the choice is stored. If the hook fails the choice stays stored, so the
  // returned status can show Enabled true with Active false.
  const auto& hook = enabled ? Start : Stop;
  if (hook) {
    if (Error err = hook()) return {GetLocalPushStatus(), err};
  }
  return {GetLocalPushStatus(), Error()};
}

std::optional<std::pair<std::string, std::string>> GoogleClientFromSettings(db::Database& db) {
  auto id = db::GetAppSetting(db, "oauth.google.client_id");
  auto secret = db::GetAppSetting(db, "oauth.google.client_secret");
  if (!id || !secret || id->value.empty() || secret->value.empty()) return std::nullopt;
  return std::make_pair(id->value, secret->value);
}

}  // namespace kestiva::appservices
