// The gates every published settings record passes, and the records of
// account groups themselves.
//
//   global: the user setting ("global", "crossdevice_sync.enabled") is
//           exactly "1";
//   group:  the group's marker ("cloud_group", its UUID) is exactly "1",
//           or the group holds an account in cloud mode; then global;
//   account: the account exists and its own switch is on; then global.
//
// A record kept back by a gate is not remembered: the backfill that runs
// when sync is switched on publishes what exists then. Nothing here
// reports a failure to the feature that published.
#pragma once

#include <cstdint>
#include <string>

namespace kestiva::db {
class Database;
}

namespace kestiva::services::crossdevice {

class MetasyncService;

inline constexpr char kSyncEnabledKey[] = "crossdevice_sync.enabled";
inline constexpr char kCloudGroupScope[] = "cloud_group";

bool SyncEnabled(db::Database& db);

void enqueueConfigChange(db::Database* db, MetasyncService* metasync, const std::string& ns, const std::string& key,
                         const std::string& payload, bool deleted);
void enqueueGroupScopedChange(db::Database* db, MetasyncService* metasync, int64_t group_id, const std::string& ns,
                              const std::string& key, const std::string& payload, bool deleted);

bool groupCloudSyncOnUUID(db::Database& db, const std::string& uuid);
// Gets (or makes) the group's UUID first.
bool groupCloudSyncOn(db::Database& db, int64_t group_id);
bool groupConfigSyncOn(db::Database& db, int64_t group_id);
// The receiving side's test: the UUID's marker is on, or it names a local
// group that holds a cloud-mode account.
bool groupSyncAppliesHere(db::Database& db, const std::string& uuid);

// The group's "account_group" record: a tombstone (global gate only) when
// deleted, else {"name", "color", "icon", "sort_order"} while its marker
// is on.
void enqueueGroupRecord(db::Database* db, MetasyncService* metasync, int64_t group_id, bool deleted);

}  // namespace kestiva::services::crossdevice
