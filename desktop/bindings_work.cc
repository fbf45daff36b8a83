// The work service's bound methods: background jobs, their reports and the
// actions they proposed, with how each was answered.
#include "core/services/agentactions/actions.h"
#include "core/services/agenttools/proposal.h"
#include "core/services/work/work_service.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

void BindWorkService(shell::Registry& r, const BoundServices& s) {
  namespace work = services::work;
  work::WorkService* w = s.work;
  // Checked on each call, before w is touched: a null service yields the error, a present one an
  // empty Error that tests false.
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
    // ListActiveWork uses this same form, so both lists reach the page in one shape; GetWork uses
    // the single-item ToJSON.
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
  // Each card carries how it was answered ("decision", and the approval's
  // "decisionSay"), so a report shown again after a restart offers no
  // Approve on a card that was carried out.
  services::agentactions::AgentActionService* actions = s.agent_actions;
  // The work service must be there, but actions may be null: the cards then go out without any
  // decision on them.
  bind("WorkActions", [w, need, actions](int64_t group_id, int64_t id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = w->WorkActions(group_id, id);
    if (!got) return Fail(got.error());
    // The proposals are written as JSON text and parsed back, which gives a tree whose cards can
    // take extra keys below. A parse failure fails the whole call.
    auto j = ParseJSON(services::agenttools::ActionProposalsJSON(*got));
    if (!j) return Fail(j.error());
    if (actions && j->is_array()) {
      // All ids are gathered first so that one Decisions call covers every card.
      std::vector<std::string> ids;
      for (const auto& p : *got) ids.push_back(p.ID);
      auto decided = actions->Decisions(ids);
      for (Json& card : *j) {
        // The order of these checks matters: contains comes before the indexing, which would add a
        // missing "id" to the card, and is_string before get, which throws on another type. A card
        // failing any of them counts as undecided.
        auto it = card.is_object() && card.contains("id") && card["id"].is_string()
                      ? decided.find(card["id"].get<std::string>())
                      : decided.end();
        // An unanswered card stays as it was: with proposals "a" and "b" and a decision only for
        // "a", "b" gets no "decision" key at all.
        if (it == decided.end()) continue;
        card["decision"] = it->second.State;
        // Left out when empty, so the page has to allow for a decision without this key.
        if (!it->second.Say.empty()) card["decisionSay"] = it->second.Say;
      }
    }
    return *j;
  });
}

}  // namespace kestiva::desktop
