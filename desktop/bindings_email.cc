/*
 * Binds the page's calls for mail and clips to the services behind them. A handler first tests its
 * service pointer, then checks and parses any JSON argument, calls the service, and shapes the
 * answer as JSON or a plain value. The helpers at the top turn loose JSON into typed requests, so
 * malformed input is refused before a service sees it. The handlers share no state of their own
 * except the foreground sections, which are held per page in WindowPages and must be begun and
 * ended under the same name.
 */
#include "core/services/detached/detached.h"
#include "core/services/email/clip_service.h"
#include "core/services/email/email_service.h"
#include "core/services/email/wire.h"
#include "core/wire/messages.h"
#include "core/wire/records.h"
#include "core/wire/views.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/page_holds.h"

namespace kestiva::desktop {

namespace {

// The page's list request: null for none, else an object read by the wire
// form's rules.
Result<std::optional<db::EmailFilter>> ReadFilter(const Json& j) {
  // Two layers of result: an empty optional is a success that means no filter, while Fail means
  // the argument was unusable. Callers have to test the outer one first.
  if (j.is_null()) return std::optional<db::EmailFilter>();
  if (!j.is_object()) return Fail(Error::New("want an object"));
  // The parser takes text, so the object is written out again for it. That keeps one set of rules
  // for reading a filter.
  auto f = wire::ParseEmailFilter(DumpJSON(j));
  if (!f) return Fail(f.error());
  return std::optional<db::EmailFilter>(std::move(*f));
}

// Null gives an empty list, not an error. One bad entry fails the whole request, so a caller never
// works on part of the keys.
Result<std::vector<db::BundleKey>> ReadBundleKeys(const Json& j) {
  std::vector<db::BundleKey> keys;
  if (j.is_null()) return keys;
  if (!j.is_array()) return Fail(Error::New("want a list of bundle keys"));
  for (const auto& k : j) {
    // The object test must come first, since value() throws on anything else. A missing sender
    // reads as null here and so is refused just like one of the wrong type.
    if (!k.is_object() || !k.value("sender", Json()).is_string()) {
      return Fail(Error::New("want bundle keys with a sender"));
    }
    db::BundleKey key;
    key.Sender = k["sender"].get<std::string>();
    // The subject key is optional: if it is absent or not a string, the entry is kept with
    // SubjectKey at its default. {"sender":"a","subjectKey":5} yields a key for "a" alone.
    if (auto it = k.find("subjectKey"); it != k.end() && it->is_string()) key.SubjectKey = it->get<std::string>();
    keys.push_back(std::move(key));
  }
  return keys;
}

Json AsJson(const OrderedJson& j) { return Json(j); }

}  // namespace

// The read side of the mail service (lists, counts, notes, titles, contacts,
// invitations) and the clips.
void BindEmailReadServices(shell::Registry& r, const BoundServices& s) {
  using services::email::EmailService;
  namespace email = services::email;
  // Captured by value in the handlers below, which run long after this function returns; the mail
  // service must outlive them.
  EmailService* e = s.email;
  auto need = [e]() -> Error { return e ? Error() : NotRunning("the mail service"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EmailService", method, fn); };

  bind("GetEmails", [e, need](Json filter) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto f = ReadFilter(filter);
    if (!f) return Fail(f.error());
    // *f is the optional and **f the filter inside it, so the service gets a null pointer when the
    // page sent null. The pointer aims into the local f and is good only for the length of this
    // call.
    return Page(e->GetEmails(services::BackgroundContext(), *f ? &**f : nullptr));
  });
  bind("GetBundleTotals", [e, need](Json filter, Json keys) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    // The filter is checked before the keys, so when both are malformed the page hears about the
    // filter.
    auto f = ReadFilter(filter);
    if (!f) return Fail(f.error());
    auto k = ReadBundleKeys(keys);
    if (!k) return Fail(k.error());
    return Page(e->GetBundleTotals(services::BackgroundContext(), *f ? &**f : nullptr, *k));
  });
  // Separates three outcomes for the single-message lookups: a failure is passed on as an error,
  // no such message becomes JSON null, and a found one becomes an object. The page must therefore
  // expect null from a successful call.
  auto one = [](Result<std::optional<db::Email>> got) -> Result<Json> {
    if (!got) return Fail(got.error());
    if (!*got) return Json(nullptr);
    return Json(OrderedJson(**got));
  };
  bind("GetEmailByID", [e, need, one](std::string id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return one(e->GetEmailByID(id));
  });
  // For a caller that wants the message's marks or headers: the body of a
  // log of tens of megabytes would cross into the page, be parsed there on
  // its one thread and stay held until collected.
  bind("GetEmailWithoutBody", [e, need, one](std::string id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return one(e->GetEmailWithoutBody(id));
  });
  // The optional group is passed on as it came, so the service can tell an absent group from group
  // 0.
  bind("GetThread", [e, need](std::string thread_id, std::optional<int64_t> group_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return Page(e->GetThread(thread_id, group_id));
  });
  bind("SearchEmails", [e, need](std::string query) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return Page(e->SearchEmails(query));
  });
  bind("GetSenderProfile", [e, need](int64_t group_id, std::string address) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    // Converted directly, with no failure branch: the missing service is the one error this
    // handler itself reports.
    return Json(OrderedJson(e->GetSenderProfile(group_id, address)));
  });
  bind("ListFirstContactPrompts",
       [e, need](std::optional<int64_t> group_id, std::optional<int64_t> account_id,
                 std::vector<int64_t> excluded) -> Result<std::vector<std::string>> {
         if (Error err = need()) return Fail(err);
         return e->ListFirstContactPrompts(group_id, account_id, excluded);
       });
  bind("AppFolderCounts", [e, need](int64_t group_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return AsJson(email::AppFolderCountsJSON(e->AppFolderCounts(group_id)));
  });
  bind("SideDrawerCounts", [e, need](int64_t group_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return AsJson(email::SideDrawerCountsJSON(e->SideDrawerCounts(group_id)));
  });
  bind("TabStats",
       [e, need](std::optional<int64_t> group_id, std::optional<int64_t> account_id,
                 std::vector<int64_t> excluded) -> Result<Json> {
         if (Error err = need()) return Fail(err);
         return Page(e->TabStats(group_id, account_id, excluded));
       });
  bind("UnreadCountsByAccount", [e, need]() -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = e->UnreadCountsByAccount();
    // The counts are unpacked only after this check, as the JSON helper takes the value and not
    // the result around it.
    if (!got) return Fail(got.error());
    return AsJson(email::UnreadCountsJSON(*got));
  });
  bind("CalendarUnreadCount", [e, need](int64_t group_id) -> Result<int64_t> {
    if (Error err = need()) return Fail(err);
    return e->CalendarUnreadCount(group_id);
  });
  bind("MarkCalendarRead", [e, need](int64_t group_id) -> Error {
    // Handlers that return a bare Error give err back as it is; those that return a Result have to
    // wrap it with Fail.
    if (Error err = need()) return err;
    return e->MarkCalendarRead(group_id);
  });
  // Sections the page opens and closes itself: one that the page still
  // holds when it goes (a reload with a composer open) ends with it, or
  // background work would wait for it for as long as the program runs.
  bind("BeginComposeForeground", [e]() {
    if (!e) return;
    // Both actions are handed over at the start, so the section can be closed without the page's
    // help. The inner lambdas copy e because the closing one runs after this handler has returned.
    shell::WindowPages().Begin(
        shell::CallingPage(), "compose foreground", [e] { e->BeginComposeForeground(); },
        [e] { e->EndComposeForeground(); });
  });
  bind("EndComposeForeground", [e]() {
    // Only names the section; the closing action is the one given to Begin. The text must match
    // exactly, or the section would not be found and would stay open.
    if (e) shell::WindowPages().End(shell::CallingPage(), "compose foreground");
  });
  bind("BeginUserForeground", [e]() {
    if (!e) return;
    // A separate name keeps this section apart from the compose one, so a page can hold both and
    // end either alone.
    shell::WindowPages().Begin(
        shell::CallingPage(), "user foreground", [e] { e->BeginUserForeground(); }, [e] { e->EndUserForeground(); });
  });
  bind("EndUserForeground", [e]() {
    if (e) shell::WindowPages().End(shell::CallingPage(), "user foreground");
  });
  bind("SetEmailNote", [e, need](std::string email_id, std::string note) -> Error {
    if (Error err = need()) return err;
    return e->SetEmailNote(email_id, note);
  });
  bind("GetEmailNote", [e, need](std::string email_id) -> Result<std::string> {
    if (Error err = need()) return Fail(err);
    return e->GetEmailNote(email_id);
  });
  bind("ListEmailNotesByGroup", [e, need](int64_t group_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return Page(e->ListEmailNotesByGroup(group_id));
  });
  bind("SetThreadTitle", [e, need](std::string thread_id, std::string title) -> Error {
    if (Error err = need()) return err;
    return e->SetThreadTitle(thread_id, title);
  });
  bind("GetThreadTitle", [e, need](std::string thread_id) -> Result<std::string> {
    if (Error err = need()) return Fail(err);
    return e->GetThreadTitle(thread_id);
  });
  bind("ListThreadTitlesByGroup", [e, need](int64_t group_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return Page(e->ListThreadTitlesByGroup(group_id));
  });
  bind("DisableSenderThreading", [e, need](int64_t account_id, std::string sender) -> Error {
    if (Error err = need()) return err;
    return e->DisableSenderThreading(account_id, sender);
  });
  bind("EnableSenderThreading", [e, need](int64_t account_id, std::string sender) -> Error {
    if (Error err = need()) return err;
    return e->EnableSenderThreading(account_id, sender);
  });
  bind("IsSenderThreadingDisabled", [e, need](int64_t account_id, std::string sender) -> Result<bool> {
    if (Error err = need()) return Fail(err);
    return e->IsSenderThreadingDisabled(account_id, sender);
  });
  bind("SearchContacts", [e, need](int64_t group_id, std::string text) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = e->SearchContacts(group_id, text);
    if (!got) return Fail(got.error());
    return AsJson(email::ContactSuggestionsJSON(*got));
  });
  bind("GetEmailInvitation", [e, need](std::string email_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return AsJson(email::EmailInvitationJSON(e->GetEmailInvitation(email_id)));
  });

  using services::email::ClipService;
  // Tested separately from the mail service: clips can be available while mail is not, and the
  // other way round.
  ClipService* c = s.clips;
  auto need_clips = [c]() -> Error { return c ? Error() : NotRunning("the clip service"); };
  auto bind_clips = [&](const char* method, auto fn) { shell::Bind(r, "services", "ClipService", method, fn); };
  bind_clips("CreateClip", [c, need_clips](Json req) -> Result<Json> {
    if (Error err = need_clips()) return Fail(err);
    // Parsing may succeed with nothing in it, in which case CreateClip receives a null pointer.
    // Otherwise it gets a pointer into the local result, valid until the handler returns.
    auto parsed = email::ReadCreateClipRequest(req);
    if (!parsed) return Fail(parsed.error());
    return Page(c->CreateClip(*parsed ? &**parsed : nullptr));
  });
  bind_clips("ListClipsForGroup", [c, need_clips](int64_t group_id) -> Result<Json> {
    if (Error err = need_clips()) return Fail(err);
    return Page(c->ListClipsForGroup(group_id));
  });
  bind_clips("DeleteClip", [c, need_clips](std::string id) -> Error {
    if (Error err = need_clips()) return err;
    return c->DeleteClip(id);
  });
  bind_clips("CountClipsForGroup", [c, need_clips](int64_t group_id) -> Result<int64_t> {
    if (Error err = need_clips()) return Fail(err);
    return c->CountClipsForGroup(group_id);
  });
}

}  // namespace kestiva::desktop
