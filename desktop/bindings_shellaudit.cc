// The phone shell audit's last result for the page (Settings › Phone).
// Without a service the answer is the audit's "off" result.
#include "core/services/shellaudit/shellaudit.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

void BindShellAudit(shell::Registry& r, const BoundServices& s) {
  services::shellaudit::LumbetShellAuditService* a = s.shell_audit;
  shell::Bind(r, "services", "LumbetService", "LumbetShellAudit", [a]() -> Json {
    static services::shellaudit::LumbetShellAuditService off;
    return Json(services::shellaudit::ToJSON((a ? a : &off)->LumbetShellAudit()));
  });
}

}  // namespace kestiva::desktop
