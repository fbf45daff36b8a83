/*
 * Binds the AI settings, the learnings and the agent control to the registry. A call from the page
 * runs a handler that calls the service method of the same name and turns the result into JSON
 * where it is not already a plain value. With a null service the first two groups answer with a
 * not-running error, while the agent control falls back to a default-made service. The handlers
 * keep raw pointers, so the services must outlive them.
 */
#include "core/services/ai/ai_service.h"
#include "core/services/ai/wire.h"
#include "core/services/detached/detached.h"
#include "core/services/learning/learning.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/agentctl/agentctl.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

// Model calls wait on a server the user named; each has a bound of its own
// within this one, and ends with the program.
constexpr Duration kModelCallLimit = std::chrono::minutes(3);

// Goes from the ordered JSON type to the Json that the handlers return by way of text: DumpJSON
// writes it out and parse reads it back.
Json PageJSON(const OrderedJson& j) { return Json::parse(DumpJSON(j)); }

// These keys are what the page gets from ListLearnings. Renaming one still compiles but changes
// the answer that the page reads.
OrderedJson LearningJSON(const db::Learning& l) {
  return {{"id", l.ID},         {"groupId", l.GroupID}, {"text", l.Text},
          {"source", l.Source}, {"status", l.Status},   {"action", l.Action}};
}

// A context for one call that may wait on a model.
std::pair<Context, CancelFunc> CallContext() { return WithTimeout(services::BackgroundContext(), kModelCallLimit); }

void BindAISettings(shell::Registry& r, services::ai::AIService* a) {
  using namespace services::ai;
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "AIService", method, fn); };
  // Turns a null service into an error. Every handler in this function calls it first, and a new
  // one has to do the same, since a is dereferenced without a further check.
  auto need = [a]() -> Error { return a ? Error() : NotRunning("the AI settings"); };
  bind("ListAIConfigs", [a, need]() -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->ListAIConfigs();
    if (!got) return Fail(got.error());
    // *got may be read only after the error test above. ListJSON builds the ordered form and
    // PageJSON converts it, the path that the other structured answers in this group take too,
    // some with ToJSON in place of ListJSON.
    return PageJSON(ListJSON(*got));
  });
  bind("SaveAIConfig", [a, need](std::string id, std::string name, std::string provider, std::string base_url,
                                 std::string model, std::string api_key) -> Result<std::string> {
    if (Error e = need()) return Fail(e);
    // The service's Result<std::string> is returned as it is, so its error reaches the page
    // without a branch here.
    return a->SaveAIConfig(id, name, provider, base_url, model, api_key);
  });
  bind("DeleteAIConfig", [a, need](std::string id) -> Error {
    if (Error e = need()) return e;
    return a->DeleteAIConfig(id);
  });
  bind("ListGroupAssignments", [a, need]() -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->ListGroupAssignments();
    if (!got) return Fail(got.error());
    return PageJSON(ListJSON(*got));
  });
  bind("AssignGroup", [a, need](int64_t group_id, std::string config_id) -> Error {
    if (Error e = need()) return e;
    return a->AssignGroup(group_id, config_id);
  });
  bind("GetPersona", [a, need](int64_t group_id) -> Result<std::string> {
    if (Error e = need()) return Fail(e);
    return a->GetPersona(group_id);
  });
  bind("SetPersona", [a, need](int64_t group_id, std::string text) -> Error {
    if (Error e = need()) return e;
    return a->SetPersona(group_id, text);
  });
  bind("DeriveDirectives", [a, need](int64_t group_id) -> Error {
    if (Error e = need()) return e;
    // This is the one handler in the file that takes its context from CallContext. The error is
    // kept in err so that cancel() can run between the call and the return; returning the call's
    // result directly would skip cancel() and leave the context open until its three minutes are
    // up.
    auto [ctx, cancel] = CallContext();
    Error err = a->DeriveDirectives(ctx, group_id);
    cancel();
    return err;
  });
  bind("ListDirectives", [a, need](int64_t group_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->ListDirectives(group_id);
    if (!got) return Fail(got.error());
    return PageJSON(ListJSON(*got));
  });
  bind("TestAIConfig",
       [a, need](std::string id, std::string base_url, std::string model, std::string api_key) -> Result<Json> {
         if (Error e = need()) return Fail(e);
         auto got = a->TestAIConfig(id, base_url, model, api_key);
         if (!got) return Fail(got.error());
         return PageJSON(ToJSON(*got));
       });
  bind("ListAIModels",
       [a, need](std::string id, std::string base_url, std::string api_key) -> Result<std::vector<std::string>> {
         if (Error e = need()) return Fail(e);
         return a->ListAIModels(id, base_url, api_key);
       });
  bind("GetAIRankStatus", [a, need](int64_t group_id, std::vector<int64_t> account_ids) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->GetAIRankStatus(group_id, account_ids);
    if (!got) return Fail(got.error());
    return PageJSON(ToJSON(*got));
  });
  bind("SetAIRankApplied", [a, need](bool applied) -> Error {
    if (Error e = need()) return e;
    return a->SetAIRankApplied(applied);
  });
}

void BindLearnings(shell::Registry& r, services::learning::LearningService* l) {
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "LearningService", method, fn); };
  auto need = [l]() -> Error { return l ? Error() : NotRunning("the learnings"); };
  bind("ListLearnings", [l, need](int64_t group_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = l->ListLearnings(group_id);
    if (!got) return Fail(got.error());
    // Starting from array() makes a group with no learnings come out as [] and not as null. The
    // rows keep the order in which ListLearnings gave them.
    OrderedJson out = OrderedJson::array();
    for (const auto& x : *got) out.push_back(LearningJSON(x));
    return PageJSON(out);
  });
  bind("AddLearning", [l, need](int64_t group_id, std::string text) -> Result<int64_t> {
    if (Error e = need()) return Fail(e);
    return l->AddLearning(group_id, text);
  });
  // The group comes before the learning's id, here and in the three methods below. Both are
  // int64_t, so swapping them would compile and address the wrong learning.
  bind("UpdateLearning", [l, need](int64_t group_id, int64_t id, std::string text) -> Error {
    if (Error e = need()) return e;
    return l->UpdateLearning(group_id, id, text);
  });
  bind("RemoveLearning", [l, need](int64_t group_id, int64_t id) -> Error {
    if (Error e = need()) return e;
    return l->RemoveLearning(group_id, id);
  });
  bind("ApproveLearning", [l, need](int64_t group_id, int64_t id) -> Error {
    if (Error e = need()) return e;
    return l->ApproveLearning(group_id, id);
  });
  bind("DismissLearning", [l, need](int64_t group_id, int64_t id) -> Error {
    if (Error e = need()) return e;
    return l->DismissLearning(group_id, id);
  });
}

void BindAgentControl(shell::Registry& r, agentctl::Service* svc) {
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "agentctl", "Service", method, fn); };
  // Without the service the answers are those of a program without an
  // engine.
  static agentctl::Service none;
  // The fallback is static because the handlers keep its address after this function has returned;
  // an ordinary local would leave them with a dangling pointer. As s is never null, the handlers
  // below call it without a check.
  agentctl::Service* s = svc ? svc : &none;
  bind("GetAgentStatus", [s](int64_t group_id) -> Json { return PageJSON(agentctl::ToJSON(s->GetAgentStatus(group_id))); });
  // The background context is passed on without the CallContext limit, so no timeout is set here,
  // nor for RefreshThreadSummary and RunAskRank below.
  bind("SummariseThread", [s](int64_t group_id, std::string thread_key) -> Result<Json> {
    return s->SummariseThread(services::BackgroundContext(), group_id, thread_key);
  });
  bind("RefreshThreadSummary", [s](int64_t group_id, std::string thread_key) -> Result<Json> {
    return s->RefreshThreadSummary(services::BackgroundContext(), group_id, thread_key);
  });
  bind("GetThreadSummary", [s](int64_t group_id, std::string thread_key) -> Result<Json> {
    auto got = s->GetThreadSummary(group_id, thread_key);
    if (!got) return Fail(got.error());
    // With the error dealt with above, *got tells only whether there is a summary. If there is,
    // **got is its JSON; if not, the page gets null.
    return *got ? **got : Json(nullptr);
  });
  bind("RunAskRank", [s](int64_t group_id) -> Result<int> {
    return s->RunAskRank(services::BackgroundContext(), group_id);
  });
}

}  // namespace

// The AI settings, the learnings and the agent control.
void BindAIServices(shell::Registry& r, const BoundServices& s) {
  // The three calls share only the registry, and any of the pointers may be null, since each
  // function deals with that itself.
  BindAISettings(r, s.ai);
  BindLearnings(r, s.learning);
  BindAgentControl(r, s.agentctl);
}

}  // namespace kestiva::desktop
