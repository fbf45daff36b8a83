/*
 * Binds three sender services for the page: the per-sender decisions, the VIP notifier and the
 * sender profiles. Each binding function copies one raw service pointer into its handlers, which
 * must not outlive that service. A handler tests the pointer, has the request read by the senders
 * reader functions if it is an object, calls the service and passes the result on. Results with a
 * JSON form go through AsPage, while plain bools, lists of text and maps are returned as they are.
 */
#include "core/services/senders/notifier.h"
#include "core/services/senders/preferences.h"
#include "core/services/senders/profile.h"
#include "core/services/senders/wire.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

// Joins a service result with the function that writes its JSON form. T is deduced from both
// arguments, so the form must take exactly the type the service returns; a mismatch does not
// compile. An error skips the form, so a form function never sees a failed result.
template <class T>
Result<Json> AsPage(Result<T> got, OrderedJson (*form)(const T&)) {
  if (!got) return Fail(got.error());
  // The form writes OrderedJson, while the handlers answer Json, hence the conversion.
  return Json(form(*got));
}

void BindSenderPreferences(shell::Registry& r, const BoundServices& s) {
  namespace senders = services::senders;
  senders::SenderPreferenceService* p = s.senders;
  // Called at the start of each handler, not once at binding: the methods stay registered without
  // a service and answer an error the page can show.
  auto need = [p]() -> Error { return p ? Error() : NotRunning("the sender decisions"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "SenderPreferenceService", method, fn); };

  bind("SetSenderPreference", [p, need](Json req) -> Error {
    if (Error e = need()) return e;
    auto got = senders::ReadSetSenderPreferenceRequest(req);
    if (!got) return got.error();
    // got holds an optional inside a Result. An empty optional is passed as nullptr and left for
    // the service to answer; a filled one is lent by pointer for this call only.
    return p->SetSenderPreference(*got ? &**got : nullptr);
  });
  bind("UnblockSender", [p, need](Json req) -> Error {
    if (Error e = need()) return e;
    auto got = senders::ReadUnblockSenderRequest(req);
    if (!got) return got.error();
    // Treats an empty request as SetSenderPreference does: the service gets nullptr.
    return p->UnblockSender(*got ? &**got : nullptr);
  });
  bind("RemoveVIP", [p, need](int64_t account_id, std::string sender) -> Error {
    if (Error e = need()) return e;
    return p->RemoveVIP(account_id, sender);
  });
  bind("GetSenderPreference", [p, need](int64_t account_id, std::string sender) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->GetSenderPreference(account_id, sender), &senders::SenderPreferenceJSON);
  });
  bind("ListVIPSenders", [p, need](int64_t account_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->ListVIPSenders(account_id), &senders::VIPSendersJSON);
  });
  bind("ListAutoVIPSenders", [p, need](int64_t account_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->ListAutoVIPSenders(account_id), &senders::AutoVIPSendersJSON);
  });
  bind("MuteSender", [p, need](int64_t account_id, std::string sender, bool muted) -> Error {
    if (Error e = need()) return e;
    return p->MuteSender(account_id, sender, muted);
  });
  bind("IsSenderMuted", [p, need](int64_t account_id, std::string sender) -> Result<bool> {
    if (Error e = need()) return Fail(e);
    // A bool needs no JSON form, so the service's result, error included, is returned directly.
    return p->IsSenderMuted(account_id, sender);
  });
  bind("ListMutedSenders", [p, need]() -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->ListMutedSenders(), &senders::MutedSendersJSON);
  });
  // Gives only the keys as a list of text, without the JSON form ListMutedSenders uses.
  bind("ListMutedSenderKeys", [p, need]() -> Result<std::vector<std::string>> {
    if (Error e = need()) return Fail(e);
    return p->ListMutedSenderKeys();
  });
}

void BindVIPNotifier(shell::Registry& r, const BoundServices& s) {
  services::senders::VIPNotifier* n = s.vip;
  auto need = [n]() -> Error { return n ? Error() : Error::New("notifier not initialised"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "VIPNotifier", method, fn); };
  // Without a notifier this answers false instead of an error, so the page can still draw the
  // setting as off. The null test must stay on the left of &&, as it guards the call. The security
  // getter below works the same way.
  bind("GetNativeEnabled", [n]() -> bool { return n && n->GetNativeEnabled(); });
  // Unlike the getter, a change is refused without a notifier, so the page doesn't take it for
  // stored. The bool answered is the service's result, not an echo of the argument.
  bind("SetNativeEnabled", [n, need](bool on) -> Result<bool> {
    if (Error e = need()) return Fail(e);
    return n->SetNativeEnabled(on);
  });
  bind("GetSecurityNativeEnabled", [n]() -> bool { return n && n->GetSecurityNativeEnabled(); });
  bind("SetSecurityNativeEnabled", [n, need](bool on) -> Result<bool> {
    if (Error e = need()) return Fail(e);
    return n->SetSecurityNativeEnabled(on);
  });
  // Also refused without a notifier: a silent success would suggest that a notice had been sent.
  bind("SendTestNotification", [n, need]() -> Error {
    if (Error e = need()) return e;
    return n->SendTestNotification();
  });
}

// Most lookups here are keyed by group and address, and the suggestion and panel calls take an
// account as well. Both ids are int64_t, so swapping them compiles; the group comes first in every
// call.
void BindSenderProfiles(shell::Registry& r, const BoundServices& s) {
  namespace senders = services::senders;
  senders::SenderProfileService* p = s.sender_profiles;
  auto need = [p]() -> Error { return p ? Error() : NotRunning("the sender profiles"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "SenderProfileService", method, fn); };
  using OptSuggestion = std::optional<senders::SenderSuggestionDTO>;

  bind("GetSenderProfileFull", [p, need](int64_t group_id, std::string address, std::string hint) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->GetSenderProfileFull(group_id, address, hint), &senders::SenderProfileFullJSON);
  });
  bind("SetSenderCuration", [p, need](Json req) -> Error {
    if (Error e = need()) return e;
    auto got = senders::ReadSetSenderCurationRequest(req);
    if (!got) return got.error();
    // An empty request becomes a default-made one here, not nullptr as in the preference handlers,
    // because this service takes the request itself and not a pointer.
    return p->SetSenderCuration(*got ? **got : senders::SetSenderCurationRequest{});
  });
  bind("GetSenderNameOverrides", [p, need](int64_t group_id) -> Result<std::map<std::string, std::string>> {
    if (Error e = need()) return Fail(e);
    return p->GetSenderNameOverrides(group_id);
  });
  bind("GetRecentConversations", [p, need](int64_t group_id, std::string address, int count) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->GetRecentConversations(group_id, address, count), &senders::RecentConversationsJSON);
  });
  bind("OpenSenderLink", [p, need](std::string url) -> Error {
    if (Error e = need()) return e;
    return p->OpenSenderLink(url);
  });
  bind("GetSenderStats", [p, need](int64_t group_id, std::string address) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage(p->GetSenderStats(group_id, address), &senders::SenderStatsJSON);
  });
  bind("GetSenderPanel",
       [p, need](int64_t group_id, int64_t account_id, std::string address, std::string hint) -> Result<Json> {
         if (Error e = need()) return Fail(e);
         return AsPage(p->GetSenderPanel(group_id, account_id, address, hint), &senders::SenderPanelJSON);
       });
  bind("SenderPanelStats", [p, need](int64_t group_id, std::string address) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = p->SenderPanelStats(group_id, address);
    if (!got) return Fail(got.error());
    // Written out instead of using AsPage because the result may hold no stats, and
    // SenderStatsJSON takes the stats themselves. No stats give null, which the page must tell
    // from an error. Both branches have to be OrderedJson for the conditional to compile.
    return Json(*got ? senders::SenderStatsJSON(**got) : OrderedJson(nullptr));
  });
  bind("SenderPanelSuggestion", [p, need](int64_t group_id, int64_t account_id, std::string address) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    // T is named outright as the optional, so "no suggestion" is a value that goes to
    // SenderSuggestionJSON like any other, and that function decides how it looks to the page.
    return AsPage<OptSuggestion>(p->SenderPanelSuggestion(group_id, account_id, address),
                                 &senders::SenderSuggestionJSON);
  });
  bind("GetSenderSuggestion", [p, need](int64_t group_id, int64_t account_id, std::string sender) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return AsPage<OptSuggestion>(p->GetSenderSuggestion(group_id, account_id, sender), &senders::SenderSuggestionJSON);
  });
  bind("AnswerSenderSuggestion", [p, need](Json req) -> Error {
    if (Error e = need()) return e;
    auto got = senders::ReadAnswerSenderSuggestionRequest(req);
    if (!got) return got.error();
    // As with SetSenderCuration, an empty request is replaced by a default-made one and the
    // service judges it.
    return p->AnswerSenderSuggestion(*got ? **got : senders::AnswerSenderSuggestionRequest{});
  });
  // Stopping applies to one kind in one group; ResumeSuggestionKind takes the same pair to undo
  // it, and ListStoppedSuggestionKinds lists by group.
  bind("StopSuggestionKind", [p, need](int64_t group_id, std::string kind) -> Error {
    if (Error e = need()) return e;
    return p->StopSuggestionKind(group_id, kind);
  });
  bind("ResumeSuggestionKind", [p, need](int64_t group_id, std::string kind) -> Error {
    if (Error e = need()) return e;
    return p->ResumeSuggestionKind(group_id, kind);
  });
  bind("ListStoppedSuggestionKinds", [p, need](int64_t group_id) -> Result<std::vector<std::string>> {
    if (Error e = need()) return Fail(e);
    return p->ListStoppedSuggestionKinds(group_id);
  });
}

}  // namespace

// Sender screening, mutes, the VIP notices, and the sender profiles, panel
// and tidy-up suggestions for the page.
void BindSenderServices(shell::Registry& r, const BoundServices& s) {
  // The three register under different service names and test different pointers, so a service
  // that is not running leaves the methods of the other two usable.
  BindSenderPreferences(r, s);
  BindVIPNotifier(r, s);
  BindSenderProfiles(r, s);
}

}  // namespace kestiva::desktop
