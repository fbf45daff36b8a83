// The agent actions' bound methods: approving and dismissing the cards of
// proposed actions.
#include "core/services/agentactions/actions.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

void BindAgentActionService(shell::Registry& r, const BoundServices& s) {
  namespace aa = services::agentactions;
  aa::AgentActionService* a = s.agent_actions;
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "AgentActionService", method, fn); };
  // ParseActionProposal takes text, so the page's JSON is written out with dump() first. The
  // result may hold an error, which both handlers test before they read the proposal.
  auto read = [](const Json& j) { return services::agenttools::ParseActionProposal(j.dump()); };
  bind("Approve", [a, read](Json proposal) -> Result<Json> {
    if (!a) return Fail(NotRunning("the agent actions"));
    auto p = read(proposal);
    if (!p) return Fail(p.error());
    auto got = a->Approve(*p);
    if (!got) return Fail(got.error());
    return Json(aa::ToJSON(*got));
  });
  // Dismissing answers success even when there is no service or the proposal can't be parsed; in
  // both cases nothing is done. Approve reports the same two cases as errors.
  bind("Dismiss", [a, read](Json proposal) -> Error {
    if (!a) return {};
    if (auto p = read(proposal); p) a->Dismiss(*p);
    return {};
  });
}

}  // namespace kestiva::desktop
