// The sync service's upkeep for the page: the allow-list heal and the Sent
// walk (the allow-list service does the work) and the nudge that ends an
// account's reconnect wait.
#include "core/services/allowlist/allowlist.h"
#include "core/services/detached/detached.h"
#include "core/services/sync/sync_service.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

void BindSyncMaintenance(shell::Registry& r, const BoundServices& s) {
  using services::allowlist::AllowList;
  AllowList* al = s.allowlist;
  services::sync::SyncService* sy = s.sync;
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "SyncService", method, fn); };
  auto need = [al]() -> Error { return al ? Error() : NotRunning("the allow-list service"); };

  bind("HealImboxAllowList", [al, need](int64_t account_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = al->HealImboxAllowList(account_id);
    if (!got) return Fail(got.error());
    return Json::parse(services::allowlist::ToJSON(*got).dump());
  });
  // One stretch of the walk; it bounds itself and ends with the program.
  bind("BackfillSentAllowListPass", [al, need](int64_t account_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = al->BackfillSentAllowListPass(services::BackgroundContext(), account_id);
    if (!got) return Fail(got.error());
    return Json::parse(services::allowlist::ToJSON(*got).dump());
  });
  bind("SentAllowListIdlePass", [al]() -> int64_t { return al ? al->SentAllowListIdlePass() : 0; });
  bind("WakeReconnect", [sy](int64_t account_id) -> Error {
    if (!sy) return NotRunning("the sync service");
    sy->WakeReconnect(account_id);
    return Error();
  });
}

}  // namespace kestiva::desktop
