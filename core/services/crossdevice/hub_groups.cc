// Each account group's cloud sync as the settings show it: the group's
// marker, how many of its accounts the hub syncs, and each account's two
// switches.
#include <map>

#include "core/db/accounts/accounts.h"
#include "core/db/crossdevice/groups.h"
#include "core/services/crossdevice/publish.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

namespace {

Result<std::map<int64_t, bool>> MetaSyncFlags(db::Database& db) {
  auto rows = db::ListCrossDeviceAccounts(db);
  if (!rows) return Fail(rows.error());
  std::map<int64_t, bool> out;
  for (const auto& r : *rows) out[r.ID] = r.SyncEnabled;
  return out;
}

CrossDeviceSyncService::GroupSyncInfo Info(db::Database& db, const db::AccountGroup& g,
                                           const std::vector<db::Account>& accounts,
                                           const std::map<int64_t, bool>& flags) {
  CrossDeviceSyncService::GroupSyncInfo info;
  info.GroupID = g.ID;
  info.Name = g.Name;
  if (auto uuid = db::GetOrCreateGroupUUID(db, g.ID)) info.GroupUUID = *uuid;
  info.Enabled = groupCloudSyncOnUUID(db, info.GroupUUID);
  for (const auto& a : accounts) {
    auto f = flags.find(a.ID);
    info.Accounts.push_back({a.ID, a.Email, a.Provider, a.CloudMode, f != flags.end() && f->second});
    info.CloudAccounts += a.CloudMode ? 1 : 0;
  }
  return info;
}

}  // namespace

nlohmann::json GroupSyncInfoJSON(const CrossDeviceSyncService::GroupSyncInfo& g) {
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& a : g.Accounts) {
    accounts.push_back({{"accountId", a.AccountID},
                        {"email", a.Email},
                        {"provider", a.Provider},
                        {"cloud", a.Cloud},
                        {"metaSync", a.MetaSync}});
  }
  return {{"groupId", g.GroupID}, {"groupUuid", g.GroupUUID},         {"name", g.Name},
          {"enabled", g.Enabled}, {"cloudAccounts", g.CloudAccounts}, {"accounts", accounts}};
}

Result<CrossDeviceSyncService::GroupSyncInfo> CrossDeviceSyncService::GroupSyncStatus(int64_t group_id) {
  if (!DB) return Fail(Error::New("cross-device sync service is not configured"));
  auto g = db::GetAccountGroup(*DB, group_id);
  if (!g) return Fail(g.error());
  auto accounts = db::ListAccountsInGroup(*DB, group_id);
  if (!accounts) return Fail(accounts.error());
  auto flags = MetaSyncFlags(*DB);
  if (!flags) return Fail(flags.error());
  return Info(*DB, *g, *accounts, *flags);
}

Result<std::vector<CrossDeviceSyncService::GroupSyncInfo>> CrossDeviceSyncService::GroupSyncStatuses() {
  if (!DB) return Fail(Error::New("cross-device sync service is not configured"));
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return Fail(groups.error());
  auto flags = MetaSyncFlags(*DB);
  if (!flags) return Fail(flags.error());
  std::vector<GroupSyncInfo> out;
  for (const auto& g : *groups) {
    auto accounts = db::ListAccountsInGroup(*DB, g.ID);
    if (!accounts) return Fail(accounts.error());
    out.push_back(Info(*DB, g, *accounts, *flags));
  }
  return out;
}

}  // namespace kestiva::services::crossdevice
