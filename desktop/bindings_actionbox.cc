// The action box's bound methods: the "needs you" list and the answers to
// it, the model's stored ranking of an ask.
#include "core/services/actionbox/service.h"
#include "core/services/actionbox/wire.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

void BindActionBoxServices(shell::Registry& r, const BoundServices& s) {
  namespace ab = services::actionbox;
  ab::ActionBoxService* box = s.actionbox;
  auto need = [box]() -> Error { return box ? Error() : NotRunning("the action box"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "ActionBoxService", method, fn); };

  bind("ListActionBox", [box, need](std::optional<int64_t> group_id, std::optional<int64_t> account_id,
                                    std::optional<std::vector<int64_t>> excluded) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = box->ListActionBox(group_id.value_or(0), account_id.value_or(0), excluded.value_or({}));
    if (!got) return Fail(got.error());
    return Json(ab::ActionAsksJSON(*got));
  });
  bind("MarkAskDone", [box, need](std::string email_id) -> Error {
    if (Error e = need()) return e;
    return box->MarkAskDone(email_id);
  });
  bind("DismissAsk", [box, need](std::string email_id) -> Error {
    if (Error e = need()) return e;
    return box->DismissAsk(email_id);
  });
  bind("SetAsideAsk", [box, need](std::string email_id) -> Error {
    if (Error e = need()) return e;
    return box->SetAsideAsk(email_id);
  });
  bind("ClearAskState", [box, need](std::string email_id) -> Error {
    if (Error e = need()) return e;
    return box->ClearAskState(email_id);
  });
  bind("LatestAskArtifact", [box, need](int64_t group_id, std::string thread_key) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return Json(ab::AgentOutputJSON(box->LatestAskArtifact(group_id, thread_key)));
  });
}

}  // namespace kestiva::desktop
