#include <algorithm>

#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/tray/tray.h"

namespace kestiva::desktop {

// The tray for the page: the settings panel reads and writes the
// keep-running choice; a popover page would show the status. Without a tray
// the methods answer their defaults.
void BindTrayService(shell::Registry& r, const BoundServices& s) {
  tray::TrayService* t = s.tray;
  auto svc = [t]() -> tray::TrayService* {
    static tray::TrayService none;  // answers the defaults
    return t ? t : &none;
  };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "TrayService", method, fn); };
  bind("Snapshot", [svc]() -> Result<Json> { return Json(tray::ToJSON(svc()->Snapshot())); });
  bind("Hide", [svc]() { svc()->Hide(); });
  bind("FitHeight",
       [svc](int64_t height) { svc()->FitHeight(static_cast<int>(std::clamp<int64_t>(height, -1, 1 << 20))); });
  bind("OpenApp", [svc]() { svc()->OpenApp(); });
  bind("OpenSettings", [svc]() { svc()->OpenSettings(); });
  bind("OpenFeedback", [svc]() { svc()->OpenFeedback(); });
  bind("RetryFailed", [svc]() { svc()->RetryFailed(); });
  bind("CheckForUpdates", [svc]() { svc()->CheckForUpdates(); });
  bind("GetKeepRunning", [svc]() -> Result<bool> { return svc()->GetKeepRunning(); });
  bind("SetKeepRunning", [svc](bool on) { svc()->SetKeepRunning(on); });
  bind("Quit", [svc]() { svc()->Quit(); });
  bind("StopAgentAndQuit", [svc]() { svc()->StopAgentAndQuit(); });
}

}  // namespace kestiva::desktop
