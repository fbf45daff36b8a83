// The two key-value stores of the database and what is built on them.
//
// app_settings holds one value per key for the installation, optionally
// sealed with the master key; preferences hold one value per key and
// account group, where no group means a global value. On top of app
// settings sit the device identity (an id and an X25519 key pair, the
// private half sealed), the per-account Gmail history cursor and last
// history pass, and the per-group auto-extend switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct AppSettingValue {
  std::string value;  // opened when the row was sealed
  bool sealed = false;
};

// An absent key gives an empty value and no error. A sealed row that does
// not open (another master key, damaged text) is an error and stays stored.
Result<AppSettingValue> GetAppSetting(Database& db, const std::string& key);
// seal: store the value's Encrypt output (an empty value is stored empty).
Error SetAppSetting(Database& db, const std::string& key, const std::string& value, bool seal);
Error DeleteAppSetting(Database& db, const std::string& key);

struct Preference {
  std::string Key;
  std::optional<int64_t> GroupID;  // nullopt: global
  std::string Value;
  std::optional<TimePoint> UpdatedAt;
};

// One row per key and group, the global scope included.
Error SetPreference(Database& db, const std::string& key, std::optional<int64_t> group_id,
                    const std::string& value);
// kErrNoRows when there is none.
Result<Preference> GetPreference(Database& db, const std::string& key, std::optional<int64_t> group_id);

Result<std::string> GetGmailHistoryCursor(Database& db, int64_t account_id);
Error SetGmailHistoryCursor(Database& db, int64_t account_id, const std::string& cursor);
Error ClearGmailHistoryCursor(Database& db, int64_t account_id);

// nullopt when never stored or unreadable as RFC 3339.
Result<std::optional<TimePoint>> GetHistoryLastPassAt(Database& db, int64_t account_id);
Error SetHistoryLastPassAt(Database& db, int64_t account_id, TimePoint t);

// Absent means enabled; a read error also answers enabled, with the error.
std::pair<bool, Error> GetAutoExtendEnabled(Database& db, int64_t group_id);
Error SetAutoExtendEnabled(Database& db, int64_t group_id, bool enabled);

// Created on first use, then fixed for the life of the database; two first
// callers at once both get the one value stored.
Result<std::string> GetOrCreateDeviceID(Database& db);
struct DeviceKeypair {
  std::string priv;  // 32 bytes
  std::string pub;   // 32 bytes
};
Result<DeviceKeypair> GetOrCreateDeviceKeypair(Database& db);

}  // namespace kestiva::db
