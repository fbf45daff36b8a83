// The watch service's bound methods: watches, findings and verdicts, the
// sweeps, and the watches derived from a note on a sender (the sender
// panel's list and removal are these methods too).
#include "core/services/watch/watch_service.h"
#include "core/services/watch/wire.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

// Registers every method even when the watch service is null, so a call then gets a plain error
// back rather than finding no method. The handlers capture the pointer and the helpers by value,
// because the locals here are gone once binding returns.
void BindWatchService(shell::Registry& r, const BoundServices& s) {
  namespace watch = services::watch;
  watch::WatchService* w = s.watches;
  // An empty Error tests false, so the check at the top of each handler lets the call through when
  // the service is there and stops it before w is dereferenced when it is not.
  auto need = [w]() -> Error { return w ? Error() : NotRunning("the watches"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "WatchService", method, fn); };
  // Turns a service result into the page's JSON: an error passes through unchanged and form never
  // runs, otherwise form gets the value inside. Handlers differ only in the form they hand over.
  auto json = [](auto got, auto form) -> Result<Json> {
    if (!got) return Fail(got.error());
    return Json(form(*got));
  };

  bind("AddWatch", [w, need](int64_t group_id, std::string scope, std::string key, std::string prompt) -> Result<int64_t> {
    if (Error e = need()) return Fail(e);
    return w->AddWatch(group_id, scope, key, prompt);
  });
  bind("ListWatches", [w, need, json](int64_t group_id, bool include_retired) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return json(w->ListWatches(group_id, include_retired), &watch::PromptsJSON);
  });
  // Methods with nothing to return answer with a bare Error, so the guard returns e itself; those
  // returning a Result wrap it in Fail.
  bind("SetWatchActive", [w, need](int64_t id, bool active) -> Error {
    if (Error e = need()) return e;
    return w->SetWatchActive(id, active);
  });
  bind("DeleteWatch", [w, need](int64_t id) -> Error {
    if (Error e = need()) return e;
    return w->DeleteWatch(id);
  });
  bind("ListWatchesForDisplay", [w, need, json](int64_t group_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return json(w->ListWatchesForDisplay(group_id), &watch::DisplaysJSON);
  });
  bind("Findings", [w, need, json](int64_t group_id, int64_t limit) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return json(w->Findings(group_id, static_cast<int>(limit)), &watch::FindingsJSON);
  });
  bind("DismissFinding", [w, need](int64_t id, std::string thread_key) -> Error {
    if (Error e = need()) return e;
    return w->DismissFinding(id, thread_key);
  });
  bind("DismissAllFindings", [w, need](int64_t group_id) -> Error {
    if (Error e = need()) return e;
    return w->DismissAllFindings(group_id);
  });
  bind("RecordFindingFeedback", [w, need](int64_t id, std::string thread_key, bool useful) -> Error {
    if (Error e = need()) return e;
    return w->RecordFindingFeedback(id, thread_key, useful);
  });
  bind("SweepWatches", [w, need](int64_t group_id, int64_t account_id, int64_t limit) -> Result<int64_t> {
    if (Error e = need()) return Fail(e);
    // The sweep runs under a background context, not one tied to the page's call.
    auto got = w->SweepWatches(Context::Background(), group_id, account_id, static_cast<int>(limit));
    if (!got) return Fail(got.error());
    // The braces accept a widening of the service's count to int64_t but would not compile if the
    // conversion could lose digits.
    return int64_t{*got};
  });
  bind("EvaluateWatches", [w, need](int64_t group_id, int64_t account_id, int64_t limit) -> Result<int64_t> {
    if (Error e = need()) return Fail(e);
    auto got = w->EvaluateWatches(group_id, account_id, static_cast<int>(limit));
    if (!got) return Fail(got.error());
    return int64_t{*got};
  });
  bind("EvaluateWatchesWithModel", [w, need](int64_t group_id, int64_t account_id, int64_t limit) -> Result<int64_t> {
    if (Error e = need()) return Fail(e);
    // Unlike EvaluateWatches, this variant takes a context, and gets the background one as the
    // sweep does.
    auto got = w->EvaluateWatchesWithModel(Context::Background(), group_id, account_id, static_cast<int>(limit));
    if (!got) return Fail(got.error());
    return int64_t{*got};
  });
  bind("RefreshSenderWatchesFromNote",
       [w, need, json](int64_t group_id, std::string sender, std::string note) -> Result<Json> {
         if (Error e = need()) return Fail(e);
         // Answers in the same form as ListWatches and ListSenderNoteWatches, so a change to
         // PromptsJSON reaches all three.
         return json(w->RefreshSenderWatchesFromNote(Context::Background(), group_id, sender, note),
                     &watch::PromptsJSON);
       });
  bind("ListSenderNoteWatches", [w, need, json](int64_t group_id, std::string sender) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return json(w->ListSenderNoteWatches(group_id, sender), &watch::PromptsJSON);
  });
}

}  // namespace kestiva::desktop
