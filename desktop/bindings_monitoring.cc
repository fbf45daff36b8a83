#include "core/services/monitoring/monitoring.h"
#include "core/wire/accounts.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

// The monitoring view: the sync event log, folder health, the log folder,
// the build and the connection pool.
void BindMonitoringService(shell::Registry& r, const BoundServices& s) {
  using services::monitoring::MonitoringService;
  MonitoringService* m = s.monitoring;
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "MonitoringService", method, fn); };
  auto json = [](const OrderedJson& j) { return Json(j); };
  bind("ListRecentEvents", [m, json](int64_t account_id, int64_t folder_id, int64_t limit) -> Result<Json> {
    if (!m) return Fail(NotRunning("monitoring"));
    auto got = m->ListRecentEvents(account_id, folder_id, limit);
    if (!got) return Fail(got.error());
    return json(OrderedJson(*got));
  });
  bind("GetAccountSummary", [m, json](int64_t account_id) -> Result<Json> {
    if (!m) return Fail(NotRunning("monitoring"));
    auto got = m->GetAccountSummary(account_id);
    if (!got) return Fail(got.error());
    return json(OrderedJson(*got));
  });
  bind("ListFolderHealth", [m, json](int64_t account_id) -> Result<Json> {
    if (!m) return Fail(NotRunning("monitoring"));
    auto got = m->ListFolderHealth(account_id);
    if (!got) return Fail(got.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& h : *got) out.push_back(services::monitoring::ToJSON(h));
    return json(out);
  });
  bind("PruneOldEvents", [m](int64_t days) -> Error {
    if (!m) return NotRunning("monitoring");
    return m->PruneOldEvents(days);
  });
  bind("GetLogsLocation", [m, json]() -> Result<Json> {
    if (!m) return Fail(NotRunning("monitoring"));
    return json(services::monitoring::ToJSON(m->GetLogsLocation()));
  });
  bind("GetBuildInfo", [m, json]() -> Result<Json> {
    if (!m) return Fail(NotRunning("monitoring"));
    return json(services::monitoring::ToJSON(m->GetBuildInfo()));
  });
  bind("GetConnPoolSnapshot", [m]() -> Json { return m ? m->GetConnPoolSnapshot() : Json::array(); });
  bind("RevealLogsFolder", [m]() -> Error {
    if (!m) return NotRunning("monitoring");
    return m->RevealLogsFolder();
  });
}

}  // namespace kestiva::desktop
