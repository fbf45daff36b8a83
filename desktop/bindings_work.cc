// The work service's bound methods: background jobs, their reports and the
// actions they proposed.
#include "core/services/agenttools/proposal.h"
#include "core/services/work/work_service.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

void BindWorkService(shell::Registry& r, const BoundServices& s) {
  namespace work = services::work;
  work::WorkService* w = s.work;
  auto need = [w]() -> Error { return w ? Error() : NotRunning("the work items"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "WorkService", method, fn); };

  bind("CreateWork", [w, need](int64_t group_id, std::string title, std::string prompt,
                               std::string source_email_id) -> Result<int64_t> {
    if (Error e = need()) return Fail(e);
    return w->CreateWork(group_id, title, prompt, source_email_id);
  });
  bind("ListWork", [w, need](int64_t group_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = w->ListWork(group_id);
    if (!got) return Fail(got.error());
    return Json(work::ItemsJSON(*got));
  });
  bind("ListActiveWork", [w, need](int64_t group_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = w->ListActiveWork(group_id);
    if (!got) return Fail(got.error());
    return Json(work::ItemsJSON(*got));
  });
  bind("GetWork", [w, need](int64_t group_id, int64_t id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = w->GetWork(group_id, id);
    if (!got) return Fail(got.error());
    return Json(work::ToJSON(*got));
  });
  bind("DeleteWork", [w, need](int64_t group_id, int64_t id) -> Error {
    if (Error e = need()) return e;
    return w->DeleteWork(group_id, id);
  });
  bind("WorkActions", [w, need](int64_t group_id, int64_t id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = w->WorkActions(group_id, id);
    if (!got) return Fail(got.error());
    auto j = ParseJSON(services::agenttools::ActionProposalsJSON(*got));
    if (!j) return Fail(j.error());
    return *j;
  });
}

}  // namespace kestiva::desktop
