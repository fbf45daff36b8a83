// Each account group's cloud sync: turned on or off for one group, started
// for the groups the user picked (every other group off), one account kept
// in line with its group, and the state as the settings show it: the
// group's marker, how many of its accounts the hub syncs, and each
// account's two switches.
#include <map>
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"

#include "core/db/accounts/accounts.h"
#include "core/db/crossdevice/groups.h"
#include "core/services/crossdevice/internal.h"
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

nlohmann::json GroupCloudSyncResultsJSON(const std::vector<CrossDeviceSyncService::GroupCloudSyncResult>& r) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& x : r) {
    out.push_back({{"accountId", x.AccountID}, {"email", x.Email}, {"ok", x.OK}, {"error", x.Error}});
  }
  return out;
}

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

Result<std::vector<CrossDeviceSyncService::GroupCloudSyncResult>> CrossDeviceSyncService::EnableGroupCloudSync(
    const Context& ctx, int64_t group_id) {
  if (!DB) return Fail(Error::New("cross-device sync service is not configured"));
  auto g = db::GetAccountGroup(*DB, group_id);
  if (!g) return Fail(g.error());
  auto accounts = db::ListAccountsInGroup(*DB, group_id);
  if (!accounts) return Fail(accounts.error());
  if (!crossdevice::SyncEnabled(*DB)) Ignore(db::SetUserSetting(*DB, "global", kSyncEnabledKey, "1"));
  setGroupCloudMarker(group_id, false);
  std::vector<GroupCloudSyncResult> out;
  for (const auto& a : *accounts) {
    GroupCloudSyncResult r{a.ID, a.Email, true, ""};
    if (Error e = EnableCloudSync(ctx, a.ID)) {
      r.OK = false;
      r.Error = e.Message();
      Logf("crossdevice: group %lld: enable cloud sync for %s: %s", static_cast<long long>(group_id),
           a.Email.c_str(), e.Message().c_str());
    }
    out.push_back(std::move(r));
  }
  if (Error e = reconcileGroupMetaSync()) {
    Logf("crossdevice: group %lld: reconcile metadata flags: %s", static_cast<long long>(group_id),
         e.Message().c_str());
  }
  runConfigBackfill();
  publishManifest();
  return out;
}

Result<std::vector<CrossDeviceSyncService::GroupCloudSyncResult>> CrossDeviceSyncService::DisableGroupCloudSync(
    const Context& ctx, int64_t group_id) {
  if (!DB) return Fail(Error::New("cross-device sync service is not configured"));
  auto g = db::GetAccountGroup(*DB, group_id);
  if (!g) return Fail(g.error());
  auto accounts = db::ListAccountsInGroup(*DB, group_id);
  if (!accounts) return Fail(accounts.error());
  setGroupCloudMarker(group_id, true);
  std::vector<GroupCloudSyncResult> out;
  for (const auto& a : *accounts) {
    if (!a.CloudMode) continue;
    GroupCloudSyncResult r{a.ID, a.Email, true, ""};
    if (Error e = DisableCloudSync(ctx, a.ID)) {
      r.OK = false;
      r.Error = e.Message();
      Logf("crossdevice: group %lld: disable cloud sync for %s: %s", static_cast<long long>(group_id),
           a.Email.c_str(), e.Message().c_str());
    }
    out.push_back(std::move(r));
  }
  if (Error e = reconcileGroupMetaSync()) {
    Logf("crossdevice: group %lld: reconcile metadata flags: %s", static_cast<long long>(group_id),
         e.Message().c_str());
  }
  enqueueGroupRecord(DB.get(), Metasync.get(), group_id, true);
  return out;
}

Error CrossDeviceSyncService::restrictCloudSyncToGroups(const Context& ctx, const std::set<int64_t>& keep) {
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    if (keep.count(g.ID) || !groupCloudSyncOn(*DB, g.ID)) continue;
    if (auto off = DisableGroupCloudSync(ctx, g.ID); !off) return off.error();
  }
  return reconcileGroupMetaSync();
}

Error CrossDeviceSyncService::StartCloudSync(const Context& ctx, const std::vector<int64_t>& group_ids) {
  if (!DB) return Error::New("cross-device sync service is not configured");
  if (group_ids.empty()) return Error::New("select at least one group to sync");
  if (Error e = restrictCloudSyncToGroups(ctx, std::set<int64_t>(group_ids.begin(), group_ids.end()))) return e;
  std::vector<std::string> failed;
  for (int64_t id : group_ids) {
    auto results = EnableGroupCloudSync(ctx, id);
    if (!results) return results.error();
    for (const auto& r : *results) {
      if (!r.OK) failed.push_back(r.Email + ": " + r.Error);
    }
  }
  runConfigBackfill();
  publishManifest();
  if (Error e = drainOutbox(ctx, std::chrono::seconds(120))) return e;
  if (Error e = ensureEscrowed(ctx)) return e;
  runOwned("cloud tail backfill", [this](const Context& task) {
    bool cancelled = false;
    for (const auto& b : TailBackfillers) {
      if (!b) continue;
      if (task.Done()) {
        cancelled = true;
        break;
      }
      if (Error e = b->backfillSync()) {
        Logf("crossdevice: StartCloudSync tail %s: %s", BackfillerName(*b).c_str(), e.Message().c_str());
      }
    }
    if (!cancelled) {
      DropStreamIfSilentFor(std::chrono::seconds(75));
      WakeSync();
    }
  });
  if (failed.empty()) return {};
  std::string joined;
  for (const auto& f : failed) joined += (joined.empty() ? "" : "; ") + f;
  return Errorf("cloud sync is on, but %zu account(s) still need attention \xE2\x80\x94 %s", failed.size(),
                joined.c_str());
}

Error CrossDeviceSyncService::ReconcileAccountGroupSync(const Context& ctx, int64_t account_id) {
  if (!DB) return Error::New("cross-device sync service is not configured");
  auto a = db::GetAccount(*DB, account_id);
  if (!a) return a.error();
  if (a->GroupID != 0 && groupCloudSyncOn(*DB, a->GroupID)) return EnableCloudSync(ctx, account_id);
  if (a->CloudMode) {
    if (Error e = DisableCloudSync(ctx, account_id)) return e;
  }
  return db::SetAccountCrossDeviceSync(*DB, account_id, false);
}

}  // namespace kestiva::services::crossdevice
