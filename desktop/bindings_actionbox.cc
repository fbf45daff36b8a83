// The action box's bound methods: the "needs you" list and the answers to
// it, the "bad suggestion" verdict on an ask, the model's stored ranking of
// an ask, and the reader's tag chips and
// the lists' due marks (bound under the handle service's name), and the
// inbox suggestions (bound under the sender profiles' name).
#include "core/services/actionbox/service.h"
#include "core/services/actionbox/suggestions.h"
#include "core/services/actionbox/tags.h"
#include "core/services/actionbox/wire.h"
#include "core/services/ai/ask_score.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

// The handlers given to shell::Bind copy the service pointers that s holds when this runs. A
// service set in s afterwards is not seen, and one that is present must outlive the handlers. Null
// is dealt with inside each call, so the same methods are registered with or without services.
void BindActionBoxServices(shell::Registry& r, const BoundServices& s) {
  namespace ab = services::actionbox;
  ab::ActionBoxService* box = s.actionbox;
  // An empty Error tests as false, so need() lets a call through only when box is set. It has to
  // run before the first use of box, and the handlers hold it by copy because they are called
  // after this function has returned.
  auto need = [box]() -> Error { return box ? Error() : NotRunning("the action box"); };
  // This helper captures by reference, which is enough because it is used only while the function
  // runs.
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "ActionBoxService", method, fn); };

  bind("ListActionBox", [box, need](std::optional<int64_t> group_id, std::optional<int64_t> account_id,
                                    std::optional<std::vector<int64_t>> excluded) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    // Arguments that were left out become 0, 0 and an empty list: a call with only group 3 turns
    // into ListActionBox(3, 0, {}).
    auto got = box->ListActionBox(group_id.value_or(0), account_id.value_or(0), excluded.value_or(std::vector<int64_t>{}));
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
  // The user's verdict on an ask, which the AI settings' comparison of the
  // rules' and the model's rankings rests on.
  bind("RecordBadSuggestion",
       [box, need](std::string email_id, std::string ask_group, std::optional<std::string> threshold) -> Error {
         if (Error e = need()) return e;
         // A box that is set may still have no DB, and the next line dereferences it, so a missing
         // database gets the same answer as a missing box. Metasync is handed on as a plain
         // pointer with no check here, and a missing threshold as an empty string.
         if (!box->DB) return NotRunning("the action box");
         return services::ai::RecordBadSuggestion(*box->DB, box->Metasync.get(), email_id, ask_group,
                                                  threshold.value_or(""));
       });
  bind("ClearSuggestionFeedback", [box, need](std::string email_id, std::string ask_group) -> Error {
    if (Error e = need()) return e;
    if (!box->DB) return NotRunning("the action box");
    return services::ai::ClearSuggestionFeedback(*box->DB, box->Metasync.get(), email_id, ask_group);
  });
  bind("LatestAskArtifact", [box, need](int64_t group_id, std::string thread_key) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    // The answer goes straight into AgentOutputJSON with no error branch, so the only failure this
    // handler reports by itself is that the action box is not running.
    return Json(ab::AgentOutputJSON(box->LatestAskArtifact(group_id, thread_key)));
  });

  ab::InboxSuggestions* sug = s.inbox_suggestions;
  auto bind_sug = [&](const char* method, auto fn) { shell::Bind(r, "services", "SenderProfileService", method, fn); };
  bind_sug("GetInboxSuggestions", [sug](int64_t group_id) -> Result<Json> {
    // A missing service gives an empty list here and not an error, unlike the action box's methods
    // above.
    if (!sug) return Json::array();
    auto got = sug->GetInboxSuggestions(group_id);
    if (!got) return Fail(got.error());
    return Json(ab::InboxSuggestionsJSON(*got));
  });
  bind_sug("GetEmailSuggestion", [sug](int64_t group_id, std::string email_id) -> Result<Json> {
    if (!sug) return Json(nullptr);
    auto got = sug->GetEmailSuggestion(group_id, email_id);
    if (!got) return Fail(got.error());
    // There are two layers to open: got holds an error or a value, and that value may itself be
    // empty. An error becomes Fail and an empty value becomes null, the same as for a missing
    // service; only after both tests may **got be read.
    if (!*got) return Json(nullptr);
    return Json(ab::InboxSuggestionJSON(**got));
  });

  ab::TagReader* tags = s.tag_reader;
  auto bind_tags = [&](const char* method, auto fn) { shell::Bind(r, "services", "HandleService", method, fn); };
  bind_tags("TagChipsForEmail", [tags](std::string email_id) -> Result<Json> {
    if (!tags) return Json::array();
    auto got = tags->TagChipsForEmail(email_id);
    if (!got) return Fail(got.error());
    return Json(ab::TagChipsJSON(*got));
  });
  bind_tags("DueMarksForGroup", [tags](int64_t group_id) -> Result<Json> {
    // The empty answer is an object here, where TagChipsForEmail gives an array.
    if (!tags) return Json::object();
    auto got = tags->DueMarksForGroup(group_id);
    if (!got) return Fail(got.error());
    return Json(ab::DueMarksJSON(*got));
  });
}

}  // namespace kestiva::desktop
