// The self-update service for the page: the update banner and
// Settings › Updates. Without a service (a program that did not make one)
// the status answers a build that does not receive updates.
#include "core/services/update/update.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

namespace upd = services::update;

Json StatusJSON(const upd::UpdateStatus& s) { return Json(upd::ToJSON(s)); }

Result<Json> StatusOrError(Result<upd::UpdateStatus> r) {
  if (!r) return Fail(std::move(r).error());
  return StatusJSON(*r);
}

}  // namespace

void BindUpdateService(shell::Registry& r, const BoundServices& s) {
  upd::UpdateService* u = s.update;
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "UpdateService", method, fn); };
  auto need = [u]() -> Error { return u ? Error() : NotRunning("the updater"); };
  bind("Status", [u]() -> Json { return StatusJSON(u ? u->Status() : upd::UpdateStatus{}); });
  bind("CurrentVersion", [u]() -> std::string { return u ? u->CurrentVersion() : std::string(); });
  bind("GetAutoCheck", [u]() -> bool { return !u || u->GetAutoCheck(); });
  bind("SetAutoCheck", [u, need](bool on) -> Error {
    if (Error e = need()) return e;
    return u->SetAutoCheck(on);
  });
  // The page's call carries no deadline of its own; the service bounds the
  // check.
  bind("CheckNow", [u, need]() -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return StatusOrError(u->CheckNow(Context::Background()));
  });
  bind("DownloadUpdate", [u, need]() -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return StatusOrError(u->DownloadUpdate());
  });
  bind("CancelDownload", [u]() {
    if (u) u->CancelDownload();
  });
  bind("ApplyAndRestart", [u, need]() -> Error {
    if (Error e = need()) return e;
    return u->ApplyAndRestart();
  });
  bind("ShowDownloadedUpdate", [u, need]() -> Error {
    if (Error e = need()) return e;
    return u->ShowDownloadedUpdate();
  });
  bind("InstallAndRestart", [u, need]() -> Error {
    if (Error e = need()) return e;
    return u->InstallAndRestart();
  });
  bind("RestartToUpdate", [u, need]() -> Error {
    if (Error e = need()) return e;
    return u->RestartToUpdate();
  });
  bind("CheckInstalledVersion",
       [u]() -> Json { return StatusJSON(u ? u->CheckInstalledVersion() : upd::UpdateStatus{}); });
}

}  // namespace kestiva::desktop
