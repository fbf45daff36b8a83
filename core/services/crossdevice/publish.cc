/*
 * Decides whether a local settings change goes into the sync outbox, and builds the record that
 * describes an account group. Callers hand a change to an enqueue function, which tests the
 * group's gate where one applies, then the global one, and passes what remains to MetasyncService.
 * The gates read the database afresh on each call, and a failed read counts as off.
 */
#include "core/services/crossdevice/publish.h"

#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/services/crossdevice/metasync.h"

namespace kestiva::services::crossdevice {

bool SyncEnabled(db::Database& db) {
  auto v = db::GetUserSetting(db, "global", kSyncEnabledKey);
  return v && v->value == "1";
}

void enqueueConfigChange(db::Database* db, MetasyncService* metasync, const std::string& ns, const std::string& key,
                         const std::string& payload, bool deleted) {
  if (!db || !metasync || !SyncEnabled(*db)) return;
  Ignore(metasync->Enqueue(ns, key, payload, deleted));
}

void enqueueGroupScopedChange(db::Database* db, MetasyncService* metasync, int64_t group_id, const std::string& ns,
                              const std::string& key, const std::string& payload, bool deleted) {
  // This gate runs before the global one and may create the group's UUID, so a call can write to
  // the database even with sync off.
  if (!db || !metasync || !groupConfigSyncOn(*db, group_id)) return;
  enqueueConfigChange(db, metasync, ns, key, payload, deleted);
}

bool groupCloudSyncOnUUID(db::Database& db, const std::string& uuid) {
  if (uuid.empty()) return false;
  auto v = db::GetUserSetting(db, kCloudGroupScope, uuid);
  return v && v->value == "1";
}

bool groupCloudSyncOn(db::Database& db, int64_t group_id) {
  if (group_id == 0) return false;
  auto uuid = db::GetOrCreateGroupUUID(db, group_id);
  return uuid && groupCloudSyncOnUUID(db, *uuid);
}

bool groupConfigSyncOn(db::Database& db, int64_t group_id) {
  // The marker settles it first; group 0 has none, so only the account test can pass it.
  if (groupCloudSyncOn(db, group_id)) return true;
  auto cloud = db::GroupHasCloudAccount(db, group_id);
  return cloud && *cloud;
}

bool groupSyncAppliesHere(db::Database& db, const std::string& uuid) {
  if (groupCloudSyncOnUUID(db, uuid)) return true;
  // Looks the UUID up without creating anything: with the marker off, a UUID unknown here yields
  // false.
  auto id = db::GroupIDByUUID(db, uuid);
  if (!id || !*id) return false;
  auto cloud = db::GroupHasCloudAccount(db, **id);
  return cloud && *cloud;
}

void enqueueGroupRecord(db::Database* db, MetasyncService* metasync, int64_t group_id, bool deleted) {
  if (!db || !metasync) return;
  auto uuid = db::GetOrCreateGroupUUID(*db, group_id);
  if (!uuid || uuid->empty()) return;
  // A deletion skips the marker and never reads the group's row.
  if (deleted) {
    enqueueConfigChange(db, metasync, "account_group", *uuid, "", true);
    return;
  }
  if (!groupCloudSyncOnUUID(*db, *uuid)) return;
  auto g = db::GetAccountGroup(*db, group_id);
  if (!g) return;
  OrderedJson j;
  j["name"] = g->Name;
  // An unset color or icon is sent as an explicit null, so all four keys are present.
  j["color"] = g->Color ? OrderedJson(*g->Color) : OrderedJson(nullptr);
  j["icon"] = g->Icon ? OrderedJson(*g->Icon) : OrderedJson(nullptr);
  j["sort_order"] = g->SortOrder;
  enqueueConfigChange(db, metasync, "account_group", *uuid, DumpJSON(j), false);
}

}  // namespace kestiva::services::crossdevice
