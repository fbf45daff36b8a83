/*
 * Binds the single export call: it checks the service and the shape of the scope, runs the export
 * and returns its result as JSON.
 */
#include "core/services/detached/detached.h"
#include "core/services/export/export.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

// Messages written out as Markdown files into the local file store.
void BindExportService(shell::Registry& r, const BoundServices& s) {
  services::exports::ExportService* x = s.exports;
  shell::Bind(r, "services", "ExportService", "Export", [x](Json scope) -> Result<Json> {
    if (!x) return Fail(NotRunning("the export service"));
    if (!scope.is_object()) return Fail(Error::New("want an object"));
    services::exports::ExportScope parsed;
    try {
      // The conversion throws when a field has the wrong type; catching it here turns that into an
      // ordinary error for the page.
      parsed = scope.get<services::exports::ExportScope>();
    } catch (const std::exception&) {
      return Fail(Error::New("want an object whose fields have the right types"));
    }
    auto [res, err] = x->Export(services::BackgroundContext(), parsed);
    // Tested before res is used, so a failed export returns no partial result.
    if (err) return Fail(err);
    return Json(OrderedJson(res));
  });
}

}  // namespace kestiva::desktop
