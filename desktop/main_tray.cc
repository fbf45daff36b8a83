// The tray of the program: what its status shows, what its menu does and
// the settings it keeps.
#include <algorithm>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/database.h"
#include "core/services/crossdevice/service.h"
#include "core/services/operations/service.h"
#include "core/services/sync/sync_service.h"
#include "core/services/update/update.h"
#include "core/version/version.h"
#include "desktop/internal/localsync/localhub.h"
#include "desktop/internal/tray/sni.h"
#include "desktop/internal/uiloop/emitter.h"
#include "desktop/main_wiring.h"

namespace kestiva::desktop {

namespace {

// The tray offers "Restart to Update" for a staged AppImage and for a newer
// version already installed on disk; a downloaded package is installed from
// the window's banner.
tray::TrayUpdateInput TrayUpdate(const services::update::UpdateStatus& s) {
  if (!s.RestartVersion.empty() && s.State != "installing") return {s.Enabled, "ready", s.RestartVersion, true};
  return {s.Enabled, s.State, s.AvailableVersion, s.CanSelfUpdate};
}

}  // namespace

tray::TrayConfig TrayConfigFor(const TrayDeps& t) {
  tray::TrayConfig tc;
  tc.App = t.windowing;
  tc.Window = true;
  tc.Icon = tray::EnvelopeIcon(64);
  tc.Mode = [local_hub = t.local_hub] { return local_hub->TrayMode(); };
  tc.StopService = [local_hub = t.local_hub](const Context& ctx) { return local_hub->StopService(ctx); };
  tc.Status = [local_hub = t.local_hub] { return local_hub->TrayStatusLabel(); };
  tc.Gather = [sync = t.sync, db = t.database, updater = t.updater, crossdevice = t.crossdevice,
               local_hub = t.local_hub] {
    tray::TrayStatusInputs in;
    if (auto st = crossdevice->GetStatus()) {
      in.Server = tray::ServerInputFromStatus(*st);
      in.Server.Starting = in.Server.Mode == "local_server" && local_hub->TrayMode() != 1 &&
                           local_hub->supervisor().Status().state == "starting";
    }
    in.Update = TrayUpdate(updater->Status());
    in.Version = std::string(TrimSpace(version::Version()));
    if (in.Version.empty()) in.Version = "0.1.0";
    auto active = sync->ActiveSyncAccountIDs();
    if (auto st = sync->ListAccountSyncStatuses()) {
      for (const auto& a : *st) {
        bool syncing = std::find(active.begin(), active.end(), a.AccountID) != active.end();
        in.Accounts.push_back({a.AccountID, a.Email, a.ConnState, a.Disabled, syncing});
      }
    }
    if (auto ob = db::OutboxCounts(*db)) {
      in.OutboxPending = ob->Pending;
      in.OutboxInflight = ob->Inflight;
      in.OutboxFailed = ob->Failed;
      in.OutboxFailedChanges = ob->FailedChanges;
    }
    return in;
  };
  tc.RetryFailed = [operations = t.operations]() { return operations->RetryFailedOperations(); };
  tc.CheckUpdates = [updater = t.updater](const Context& ctx) -> Result<tray::TrayConfig::UpdateCheck> {
    auto st = updater->CheckNow(ctx);
    if (!st) return Fail(st.error());
    return tray::TrayConfig::UpdateCheck{TrayUpdate(*st), st->ManualHint};
  };
  tc.ApplyUpdate = [updater = t.updater] {
    return updater->Status().RestartVersion.empty() ? updater->ApplyAndRestart() : updater->RestartToUpdate();
  };
  tc.Emit = [emitter = t.emitter](const std::string& name, const OrderedJson& payload) {
    emitter->Emit(name, Json(payload));
  };
  tc.GetSetting = [db = t.database](const std::string& key) -> Result<std::string> {
    auto v = db::GetAppSetting(*db, key);
    if (!v) return Fail(v.error());
    return v->value;
  };
  tc.SetSetting = [db = t.database](const std::string& key, const std::string& value) {
    return db::SetAppSetting(*db, key, value, false);
  };
  return tc;
}

}  // namespace kestiva::desktop
