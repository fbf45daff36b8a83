// Small services bound to the page: user settings by scope (with a
// read-only "system" scope that says where the master key is kept), the
// background task list, and the switch for instant Gmail push on this
// device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "desktop/internal/tasks/runner.h"

namespace kestiva::db {
class Database;
}  // namespace kestiva::db

namespace kestiva::appservices {

class SettingsService {
 public:
  std::shared_ptr<db::Database> DB;
  // Where the master key is stored ("keyring" or "file"); empty when no key
  // source was installed or it cannot tell.
  std::function<std::string()> KeyStorage;

  Result<std::string> GetSetting(const std::string& scope, const std::string& key);
  Error SetSetting(const std::string& scope, const std::string& key, const std::string& value);
  Result<std::map<std::string, std::string>> AllSettings(const std::string& scope);

 private:
  std::string systemSetting(const std::string& key);
};

class TasksService {
 public:
  tasks::Runner* Runner = nullptr;

  std::vector<tasks::State> ListTasks();
  bool CancelTask(const std::string& id);
  int ActiveTaskCount();
};

struct LocalPushStatus {
  bool Enabled = false;
  bool Active = false;
  int64_t AccountCount = 0;
};
OrderedJson ToJSON(const LocalPushStatus& s);

// The Google client pair (id, secret) stored in the app settings
// "oauth.google.client_id" and "oauth.google.client_secret". Half a pair,
// or a read that fails, is none: the sign-in then falls back as a whole to
// the environment and the defaults instead of mixing sources.
std::optional<std::pair<std::string, std::string>> GoogleClientFromSettings(db::Database& db);

class LocalPushService {
 public:
  std::shared_ptr<db::Database> DB;
  SettingsService* Settings = nullptr;
  std::function<Error()> Start;
  std::function<Error()> Stop;
  std::function<bool()> Active;

  LocalPushStatus GetLocalPushStatus();
  // Stores the device setting, then starts or stops the doorbell. On a
  // failure the answer is the status as it now stands, with the error.
  std::pair<LocalPushStatus, Error> SetLocalPushEnabled(bool enabled);
  // The device's instant-push switch: on unless set to an off word; an
  // unreadable setting counts as on.
  bool enabledPref();

 private:
  int64_t localGmailCount();
};

}  // namespace kestiva::appservices
