/*
 * Binds the assistant, the reply drafts and the command palette's request resolver to the
 * registry. A handler checks that its service is there, parses any JSON list the page sent, calls
 * the service and turns the result into JSON; an error at any of these steps ends the call and
 * goes back to the page. The handlers share no state beyond the service pointers, which they copy
 * at binding time, so the services must outlive them.
 */
#include "core/services/assistant/ask_service.h"
#include "core/services/assistant/wire.h"
#include "core/services/intent/intent.h"
#include "core/services/replydraft/replydraft.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

// The assistant over a group's mail: the highlights panel's decisions,
// signals and topic lists.
void BindAssistantServices(shell::Registry& r, const BoundServices& s) {
  services::assistant::EmailAskService* a = s.ask;
  // Every EmailAskService handler below runs this first, because a is dereferenced afterwards with
  // no other check. The empty Error tests as false and lets the call go on.
  auto need = [a]() -> Error { return a ? Error() : NotRunning("the assistant"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EmailAskService", method, fn); };
  bind("InboxHighlights", [a, need](int64_t group_id, bool refresh) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    // The background context is used as it is, here and in the other calls that take one, so this
    // code sets no time limit on them and gives the page no way to cancel.
    auto got = a->InboxHighlights(Context::Background(), group_id, refresh);
    if (!got) return Fail(got.error());
    return Json(services::assistant::ToJSON(*got));
  });
  using services::assistant::InboxItem;
  // Turns the page's list of inbox rows into the service's own items. The result may hold an
  // error, so the four handlers that use it test it before they read *view.
  auto rows = [](const Json& items) { return services::assistant::ParseInboxItems(items); };
  bind("AskInboxFocused", [a, need, rows](int64_t group_id, std::string question, std::string focus,
                                          Json items) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    // The rows are parsed before the question is put, so items that can't be read end the call
    // with the parser's error and the assistant is not asked.
    auto view = rows(items);
    if (!view) return Fail(view.error());
    auto got = a->AskInboxFocused(Context::Background(), group_id, question, focus, *view);
    if (!got) return Fail(got.error());
    return Json(services::assistant::ToJSON(*got));
  });
  // Takes the same path as AskInboxFocused, but has no focus to pass on.
  bind("AskInbox", [a, need, rows](int64_t group_id, std::string question, Json items) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto view = rows(items);
    if (!view) return Fail(view.error());
    auto got = a->AskInbox(Context::Background(), group_id, question, *view);
    if (!got) return Fail(got.error());
    return Json(services::assistant::ToJSON(*got));
  });
  // Adds the id of one email to the focused question. The question, the email id and the focus are
  // all strings, so a wrong order here or in the call below would compile unnoticed.
  bind("AskInboxWithBodyFocused", [a, need, rows](int64_t group_id, std::string question, std::string email_id,
                                                  std::string focus, Json items) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto view = rows(items);
    if (!view) return Fail(view.error());
    auto got = a->AskInboxWithBodyFocused(Context::Background(), group_id, question, email_id, focus, *view);
    if (!got) return Fail(got.error());
    return Json(services::assistant::ToJSON(*got));
  });
  bind("AskInboxWithBody", [a, need, rows](int64_t group_id, std::string question, std::string email_id,
                                           Json items) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto view = rows(items);
    if (!view) return Fail(view.error());
    auto got = a->AskInboxWithBody(Context::Background(), group_id, question, email_id, *view);
    if (!got) return Fail(got.error());
    return Json(services::assistant::ToJSON(*got));
  });
  // Shared by AskInboxHistory and AskHistory, so both give the page turns of the same shape. The
  // turns keep the order they came in, and an empty history comes out as [] because out starts as
  // an array.
  auto history = [](const std::vector<services::assistant::AskHistoryTurn>& turns) {
    OrderedJson out = OrderedJson::array();
    for (const auto& t : turns) out.push_back(services::assistant::ToJSON(t));
    return Json(out);
  };
  bind("AskInboxHistory", [a, need, history](int64_t group_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->AskInboxHistory(group_id);
    if (!got) return Fail(got.error());
    // Reading *got is allowed only because the error test comes first; history itself checks
    // nothing.
    return history(*got);
  });
  bind("ClearAskInboxHistory", [a, need](int64_t group_id) -> Error {
    if (Error e = need()) return e;
    return a->ClearAskInboxHistory(group_id);
  });
  // The question is about one email, named by its id, so there are no rows to parse. AskGroup
  // below takes a group in its place and has no rows either.
  bind("Ask", [a, need](std::string email_id, std::string question) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->Ask(Context::Background(), email_id, question);
    if (!got) return Fail(got.error());
    return Json(services::assistant::ToJSON(*got));
  });
  // This history is looked up by email id, where AskInboxHistory goes by group. The two clearing
  // methods are split in the same way.
  bind("AskHistory", [a, need, history](std::string email_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->AskHistory(email_id);
    if (!got) return Fail(got.error());
    return history(*got);
  });
  bind("ClearAskHistory", [a, need](std::string email_id) -> Error {
    if (Error e = need()) return e;
    return a->ClearAskHistory(email_id);
  });
  bind("AskGroup", [a, need](int64_t group_id, std::string question) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->AskGroup(Context::Background(), group_id, question);
    if (!got) return Fail(got.error());
    return Json(services::assistant::ToJSON(*got));
  });
  bind("SummarizeInbox", [a, need](int64_t group_id, bool refresh) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->SummarizeInbox(Context::Background(), group_id, refresh);
    if (!got) return Fail(got.error());
    // The summary is written by hubagent's ToJSON, as are the email facts and the reply draft
    // below; the other structured answers of EmailAskService use the assistant's own.
    return Json(services::hubagent::ToJSON(*got));
  });
  bind("EmailFacts", [a, need](std::string email_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    // EmailFacts gives its value directly and not as a Result, so the only failure reported here
    // is that the assistant is not running.
    return Json(services::hubagent::ToJSON(a->EmailFacts(email_id)));
  });
  bind("ResolveHighlight", [a, need](int64_t group_id, int64_t id, std::string state) -> Error {
    if (Error e = need()) return e;
    // The state goes on as plain text with no check here, so which words are accepted is for the
    // service to decide. The same holds for SetChecklistState and for the actions in RecordSignal
    // and RecordFeedback.
    return a->ResolveHighlight(group_id, id, state);
  });
  bind("RecordSignal", [a, need](int64_t group_id, std::string sender, std::string email_id, std::string action) -> Error {
    if (Error e = need()) return e;
    return a->RecordSignal(group_id, sender, email_id, action);
  });
  // Takes what RecordSignal takes, in the same order, with a detail text at the end.
  bind("RecordFeedback", [a, need](int64_t group_id, std::string sender, std::string email_id, std::string action,
                                   std::string detail) -> Error {
    if (Error e = need()) return e;
    return a->RecordFeedback(group_id, sender, email_id, action, detail);
  });
  bind("ListChecklist", [a, need](int64_t group_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->ListChecklist(group_id);
    if (!got) return Fail(got.error());
    // The array is made before the loop so that an empty checklist reaches the page as [] and not
    // as null; ListTopicLists does the same.
    OrderedJson out = OrderedJson::array();
    for (const auto& t : *got) out.push_back(services::assistant::ToJSON(t));
    return Json(out);
  });
  bind("SetChecklistState", [a, need](int64_t group_id, int64_t id, std::string state) -> Error {
    if (Error e = need()) return e;
    return a->SetChecklistState(group_id, id, state);
  });
  bind("CreateTopicList", [a, need](int64_t group_id, std::string name, std::string description) -> Result<int64_t> {
    if (Error e = need()) return Fail(e);
    return a->CreateTopicList(group_id, name, description);
  });
  bind("ListTopicLists", [a, need](int64_t group_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = a->ListTopicLists(group_id);
    if (!got) return Fail(got.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& t : *got) out.push_back(services::assistant::ToJSON(t));
    return Json(out);
  });
  // The group comes before the list id, as in the two methods below. Both are int64_t, so the
  // compiler would not notice a swap.
  bind("RenameTopicList",
       [a, need](int64_t group_id, int64_t list_id, std::string name, std::string description) -> Error {
         if (Error e = need()) return e;
         return a->RenameTopicList(group_id, list_id, name, description);
       });
  bind("SetTopicListActive", [a, need](int64_t group_id, int64_t list_id, bool active) -> Error {
    if (Error e = need()) return e;
    return a->SetTopicListActive(group_id, list_id, active);
  });
  bind("DeleteTopicList", [a, need](int64_t group_id, int64_t list_id) -> Error {
    if (Error e = need()) return e;
    return a->DeleteTopicList(group_id, list_id);
  });

  // Reply drafts have a service of their own, so the handler tests d and not need(): drafts can
  // work while the assistant is missing, and the other way round.
  services::replydraft::ReplyDraftService* d = s.reply_drafts;
  shell::Bind(r, "services", "ReplyDraftService", "Draft",
              [d](std::string email_id, std::string instruction) -> Result<Json> {
                if (!d) return Fail(NotRunning("reply drafts"));
                auto got = d->Draft(Context::Background(), email_id, instruction);
                if (!got) return Fail(got.error());
                return Json(services::hubagent::ToJSON(*got));
              });

  services::intent::CommandIntentService* ci = s.intent;
  shell::Bind(r, "services", "CommandIntentService", "Resolve",
              [ci](int64_t group_id, std::string request, Json commands) -> Result<Json> {
                if (!ci) return Fail(NotRunning("the command palette"));
                // The commands are parsed before Resolve is called, since it chooses with *offered
                // in hand. A list that can't be read ends the call with the parser's error.
                auto offered = services::intent::ParseCommandOptions(commands);
                if (!offered) return Fail(offered.error());
                auto got = ci->Resolve(Context::Background(), group_id, request, *offered);
                if (!got) return Fail(got.error());
                return Json(services::intent::ToJSON(*got));
              });
}

}  // namespace kestiva::desktop
