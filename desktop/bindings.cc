/*
 * Registers the functions that the page can call, under a service and a method name, in a shell
 * registry. A handler holds a plain pointer to its service, checks that the service is there,
 * passes the arguments on and turns the result into JSON or an Error. Handlers are registered even
 * when their service is null, so the client generator can list the methods without running
 * anything; a call then gets a "not running" error or a neutral answer. BindServices ties the
 * groups together: the shell's own services come first, then the binders for each area, and the
 * registry's collected error is read at the end.
 */
#include "desktop/bindings.h"

#include "desktop/bindings_internal.h"

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/services/accounts/account_service.h"
#include "core/services/autoconfig/autoconfig.h"
#include "core/services/detached/detached.h"
#include "core/services/sync/conn/status.h"
#include "core/services/sync/sync_service.h"
#include "core/services/tabs/bundles/bundles.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "core/services/tabs/manage/wire.h"
#include "core/wire/account_service.h"
#include "core/wire/accounts.h"
#include "core/wire/imap.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/bridge.h"
#include "desktop/internal/shell/services.h"
#include "desktop/internal/uiloop/liveness.h"

namespace kestiva::desktop {

namespace {

// Login checks and sign-ins wait on servers the user named; each call gets
// its own bound, and ends with the program.
constexpr Duration kServerCallLimit = std::chrono::seconds(60);

// Binds three services: AccountService, AutoconfigService and IMAPService. Each has its own
// pointer and its own null check, so one can be absent while the others answer. The handlers copy
// the pointers out of s, so s itself may go away after binding, but the services must live as long
// as the page can call them.
void BindAccountServices(shell::Registry& r, const BoundServices& s) {
  using services::accounts::AccountService;
  AccountService* a = s.accounts;
  const char* kAcc = "AccountService";
  // An empty Error means the service is there. Error tests as true when it holds a failure, so "if
  // (Error e = need(a))" is the early exit used at the top of the handlers.
  auto need = [](AccountService* svc) -> Error { return svc ? Error() : NotRunning("the account service"); };
  // This helper captures by reference because it is used just while binding. The handlers passed
  // to it run later and must capture by value; a reference to a local of this function would
  // dangle by then.
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", kAcc, method, fn); };

  // The explicit return type is needed: Fail(e) converts to Results of different types, so the two
  // return statements would not deduce to one type. Records go through Page to become Json, while
  // simple results such as an int or a list of strings are returned as they are.
  bind("GetAccountGroups", [a, need]() -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->GetAccountGroups());
  });
  bind("CreateAccountGroup",
       [a, need](std::string name, std::optional<std::string> color, std::optional<std::string> icon,
                 int64_t sort_order) -> Result<Json> {
         if (Error e = need(a)) return Fail(e);
         return Page(a->CreateAccountGroup(name, color, icon, sort_order));
       });
  bind("GetAccounts", [a, need]() -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->GetAccounts());
  });
  bind("GetIncompleteSetupAccounts", [a, need]() -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->GetIncompleteSetupAccounts());
  });
  bind("UpdateAccountDisplayName", [a, need](int64_t id, std::string name) -> Error {
    if (Error e = need(a)) return e;
    return a->UpdateAccountDisplayName(id, name);
  });
  bind("UpdateAccountSetupStep", [a, need](int64_t id, std::string step) -> Error {
    if (Error e = need(a)) return e;
    return a->UpdateAccountSetupStep(id, step);
  });
  bind("MarkAccountSetupCompleted", [a, need](int64_t id) -> Error {
    if (Error e = need(a)) return e;
    return a->MarkAccountSetupCompleted(id);
  });
  bind("SetAccountSyncTransport", [a, need](int64_t id, std::string transport) -> Error {
    if (Error e = need(a)) return e;
    return a->SetAccountSyncTransport(id, transport);
  });
  bind("RebuildContactIndex", [a, need](int64_t group_id) -> Result<int> {
    if (Error e = need(a)) return Fail(e);
    return a->RebuildContactIndex(group_id);
  });
  // Each of the three credentials may be absent. Nothing here compares them with auth_type; that
  // is left to the service, as is the check of the account record.
  bind("CreateAccountWithCredentials",
       [a, need](std::string auth_type, std::optional<std::string> password, std::optional<std::string> access_token,
                 std::optional<std::string> refresh_token, db::NewAccount account) -> Result<Json> {
         if (Error e = need(a)) return Fail(e);
         return Page(a->CreateAccountWithCredentials(auth_type, password, access_token, refresh_token, account));
       });
  bind("ListAccountAliases", [a, need](int64_t id) -> Result<std::vector<std::string>> {
    if (Error e = need(a)) return Fail(e);
    return a->ListAccountAliases(id);
  });
  bind("AddAccountAlias", [a, need](int64_t id, std::string address) -> Error {
    if (Error e = need(a)) return e;
    return a->AddAccountAlias(id, address);
  });
  bind("RemoveAccountAlias", [a, need](int64_t id, std::string address) -> Error {
    if (Error e = need(a)) return e;
    return a->RemoveAccountAlias(id, address);
  });
  bind("ListAccountDomainAliases", [a, need](int64_t id) -> Result<std::vector<std::string>> {
    if (Error e = need(a)) return Fail(e);
    return a->ListAccountDomainAliases(id);
  });
  bind("AddAccountDomainAlias", [a, need](int64_t id, std::string domain) -> Error {
    if (Error e = need(a)) return e;
    return a->AddAccountDomainAlias(id, domain);
  });
  bind("RemoveAccountDomainAlias", [a, need](int64_t id, std::string domain) -> Error {
    if (Error e = need(a)) return e;
    return a->RemoveAccountDomainAlias(id, domain);
  });
  bind("ListOwnAddresses", [a, need]() -> Result<std::vector<std::string>> {
    if (Error e = need(a)) return Fail(e);
    return a->ListOwnAddresses();
  });
  bind("ListAccountSelfAddresses", [a, need](int64_t id) -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->ListAccountSelfAddresses(id));
  });
  bind("GetOAuthOverride", [a, need]() -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->GetOAuthOverride());
  });
  bind("SetOAuthOverride", [a, need](std::string id, std::string secret) -> Error {
    if (Error e = need(a)) return e;
    return a->SetOAuthOverride(id, secret);
  });
  bind("ClearOAuthOverride", [a, need]() -> Error {
    if (Error e = need(a)) return e;
    return a->ClearOAuthOverride();
  });
  bind("StartGoogleOAuth", [a, need](std::string address, int64_t group_id) -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->StartGoogleOAuth(address, group_id));
  });
  bind("StartMicrosoftOAuth", [a, need](std::string address, int64_t group_id) -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->StartMicrosoftOAuth(address, group_id));
  });
  // A failed republish after a good sign-in reaches the page as the error:
  // its text says the tokens here are new and the sync server's are old.
  bind("ReauthorizeGoogleAccount", [a, need](int64_t id) -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    // The service hands back an account and an error side by side, not a Result. The error is
    // tested first and wins even if an account came with it; *account is read just on the path
    // without an error.
    auto [account, err] = a->ReauthorizeGoogleAccount(id);
    if (err) return Fail(err);
    return Json(OrderedJson(*account));
  });
  bind("ReauthorizeMicrosoftAccount", [a, need](int64_t id) -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    // Same order as for Google above: the error decides, and the account is dereferenced after
    // that test.
    auto [account, err] = a->ReauthorizeMicrosoftAccount(id);
    if (err) return Fail(err);
    return Json(OrderedJson(*account));
  });
  // The one handler in this group without the need check. It has no way to report an error, so a
  // missing service reads as false, the same answer as a service that has no Microsoft sign-in
  // configured.
  bind("MicrosoftOAuthConfigured", [a]() -> bool { return a && a->MicrosoftOAuthConfigured(); });
  bind("ReconnectPasswordAccount", [a, need](int64_t id, std::string password) -> Error {
    if (Error e = need(a)) return e;
    // The limit starts counting here, not when the handler was bound. The result is kept in err so
    // that cancel() can run once the service has finished with ctx and before the handler returns.
    auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kServerCallLimit);
    Error err = a->ReconnectPasswordAccount(ctx, id, password);
    cancel();
    return err;
  });
  bind("UpdateAccountServers", [a, need](int64_t id, std::string imap_host, int64_t imap_port, std::string smtp_host,
                                         int64_t smtp_port) -> Error {
    if (Error e = need(a)) return e;
    // One context covers the whole call, so the 60 s are shared by whatever the service does for
    // IMAP and SMTP; the two servers do not get 60 s each.
    auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kServerCallLimit);
    Error err = a->UpdateAccountServers(ctx, id, imap_host, imap_port, smtp_host, smtp_port);
    cancel();
    return err;
  });
  bind("SignInHere", [a, need](int64_t id, std::string password, std::string imap_host, int64_t imap_port,
                               std::string smtp_host, int64_t smtp_port) -> Error {
    if (Error e = need(a)) return e;
    // The same pattern as in UpdateAccountServers, with the password added: one limit for the
    // call, and cancel() before the result is returned.
    auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kServerCallLimit);
    Error err = a->SignInHere(ctx, id, password, imap_host, imap_port, smtp_host, smtp_port);
    cancel();
    return err;
  });
  // The confirmation text is passed on without being compared here. A change to what counts as
  // confirmed belongs in the service.
  bind("DeleteAccount", [a, need](int64_t id, std::string confirmation) -> Error {
    if (Error e = need(a)) return e;
    return a->DeleteAccount(id, confirmation);
  });
  bind("SetAccountEnabled", [a, need](int64_t id, bool enabled) -> Error {
    if (Error e = need(a)) return e;
    return a->SetAccountEnabled(id, enabled);
  });
  bind("ResyncAccount", [a, need](int64_t id) -> Error {
    if (Error e = need(a)) return e;
    return a->ResyncAccount(id);
  });
  bind("UpdateAccountGroup", [a, need](int64_t id, int64_t group_id) -> Error {
    if (Error e = need(a)) return e;
    return a->UpdateAccountGroup(id, group_id);
  });
  bind("GetAccountSignature", [a, need](int64_t id) -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->GetAccountSignature(id));
  });
  bind("ListAccountSignatures", [a, need]() -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->ListAccountSignatures());  // an empty list is [], never null
  });
  bind("SetAccountSignature", [a, need](int64_t id, std::string text, bool on_new, bool on_reply) -> Result<Json> {
    if (Error e = need(a)) return Fail(e);
    return Page(a->SetAccountSignature(id, text, on_new, on_reply));
  });
  bind("GetDefaultFromAccount", [a, need](int64_t group_id) -> Result<int64_t> {
    if (Error e = need(a)) return Fail(e);
    return a->GetDefaultFromAccount(group_id);
  });
  // Both arguments are int64_t, so the compiler does not notice a swap: the group comes first,
  // then the account.
  bind("SetDefaultFromAccount", [a, need](int64_t group_id, int64_t account_id) -> Error {
    if (Error e = need(a)) return e;
    return a->SetDefaultFromAccount(group_id, account_id);
  });

  services::autoconfig::AutoconfigService* ac = s.autoconfig;
  shell::Bind(r, "services", "AutoconfigService", "LookupAutoconfig", [ac](std::string address) -> Result<Json> {
    if (!ac) return Fail(NotRunning("the server autoconfiguration"));
    auto found = ac->LookupAutoconfig(address);
    if (!found) return Fail(found.error());
    // A lookup that worked but found nothing is null for the page, not an error. The order of the
    // tests matters: *found may be read just after the error check, and **found just after this
    // one. The first star opens the Result, the second the value that may be missing.
    if (!*found) return Json(nullptr);
    return Json(OrderedJson(**found));
  });

  services::autoconfig::IMAPService* im = s.imap;
  auto imap_bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "IMAPService", method, fn); };
  // Runs call with a fresh context limited to kServerCallLimit and returns whatever call returns,
  // be it an Error, a Result or a plain record. It captures nothing, so handlers can copy it
  // freely. It waits for call to finish, which is why the lambdas passed to it may capture the
  // handler's arguments by reference.
  auto with_limit = [](auto&& call) {
    auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kServerCallLimit);
    auto out = call(ctx);
    cancel();
    return out;
  };
  imap_bind("CheckIMAPConnection", [im, with_limit](std::string address, std::string password) -> Error {
    if (!im) return NotRunning("the IMAP settings service");
    return with_limit([&](const Context& ctx) { return im->CheckIMAPConnection(ctx, address, password); });
  });
  // Where CheckIMAPConnection answers with an Error, this one turns the record of the test into
  // JSON. The one Fail written here is for a missing service, so how the test went has to be read
  // from the record itself.
  imap_bind("TestIMAPConnection", [im, with_limit](std::string address, std::string password) -> Result<Json> {
    if (!im) return Fail(NotRunning("the IMAP settings service"));
    return Json(
        OrderedJson(with_limit([&](const Context& ctx) { return im->TestIMAPConnection(ctx, address, password); })));
  });
  imap_bind("CheckIMAPConnectionAtHost",
            [im, with_limit](std::string host, int64_t port, std::string address, std::string password) -> Error {
              if (!im) return NotRunning("the IMAP settings service");
              return with_limit([&](const Context& ctx) {
                return im->CheckIMAPConnectionAtHost(ctx, host, port, address, password);
              });
            });
  // As TestIMAPConnection, but the page names the host and port. The answer is again a record
  // turned straight into JSON, not a Result that goes through Page.
  imap_bind(
      "TestIMAPConnectionAtHost",
      [im, with_limit](std::string host, int64_t port, std::string address, std::string password) -> Result<Json> {
        if (!im) return Fail(NotRunning("the IMAP settings service"));
        return Json(OrderedJson(with_limit(
            [&](const Context& ctx) { return im->TestIMAPConnectionAtHost(ctx, host, port, address, password); })));
      });
  imap_bind("GetAccountFolderStats", [im, with_limit](std::string address) -> Result<Json> {
    if (!im) return Fail(NotRunning("the IMAP settings service"));
    // The folder statistics can fail as a call, so the Result goes through Page, unlike the test
    // records above.
    return Page(with_limit([&](const Context& ctx) { return im->GetAccountFolderStats(ctx, address); }));
  });
}

// The sync engine's operations for the page.
void BindSyncService(shell::Registry& r, const BoundServices& s) {
  using services::sync::SyncService;
  SyncService* sy = s.sync;
  auto need = [](SyncService* svc) -> Error { return svc ? Error() : NotRunning("the sync service"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "SyncService", method, fn); };
  // The status functions of the sync service produce JSON text. Parsing it gives the page an
  // object or a list; returned as it is, the text would arrive as one quoted string.
  auto parsed = [](const std::string& text) -> Result<Json> { return ParseJSON(text); };

  // Takes a group's id, while TriggerSync and StopSync below take an account's. Both are int64_t,
  // so a mix-up compiles without complaint.
  bind("StartAllSyncLoops", [sy, need](int64_t group_id) -> Error {
    if (Error e = need(sy)) return e;
    return sy->StartAllSyncLoops(group_id);
  });
  bind("TriggerSync", [sy, need](int64_t account_id) -> Error {
    if (Error e = need(sy)) return e;
    return sy->TriggerSync(account_id);
  });
  bind("StopSync", [sy, need](int64_t account_id) -> Error {
    if (Error e = need(sy)) return e;
    return sy->StopSync(account_id);
  });
  bind("SyncNowForGroup", [sy, need](int64_t group_id) -> Error {
    if (Error e = need(sy)) return e;
    return sy->SyncNowForGroup(group_id);
  });
  bind("PrioritizeGroup", [sy, need](int64_t group_id) -> Error {
    if (Error e = need(sy)) return e;
    return sy->PrioritizeGroup(group_id);
  });
  // The catch-up status comes back as a plain value, so there is no error to test, unlike in the
  // two account status calls below.
  bind("GetCatchupStatus", [sy, need, parsed]() -> Result<Json> {
    if (Error e = need(sy)) return Fail(e);
    return parsed(services::sync::CatchupStatusJSON(sy->GetCatchupStatus()));
  });
  bind("GetAccountSyncStatus", [sy, need, parsed](int64_t account_id) -> Result<Json> {
    if (Error e = need(sy)) return Fail(e);
    auto st = sy->GetAccountSyncStatus(account_id);
    // *st may be read just after this test. The handler ends in one of three ways: no service, an
    // error from the service, or the parsed status.
    if (!st) return Fail(st.error());
    return parsed(services::sync::AccountSyncStatusJSON(*st));
  });
  bind("ListAccountSyncStatuses", [sy, need, parsed]() -> Result<Json> {
    if (Error e = need(sy)) return Fail(e);
    auto list = sy->ListAccountSyncStatuses();
    if (!list) return Fail(list.error());
    return parsed(services::sync::AccountSyncStatusesJSON(*list));
  });
}

// The inbox tabs and bundle rules for the page. Requests arrive as JSON
// objects (null when the page sent none, which the services refuse).
void BindTabServices(shell::Registry& r, const BoundServices& s) {
  using services::tabs::SplitInboxService;
  using services::tabs::SplitInboxWithConditions;
  namespace tabs = services::tabs;
  SplitInboxService* t = s.tabs;
  auto need = [](SplitInboxService* svc) -> Error { return svc ? Error() : NotRunning("the tab service"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "SplitInboxService", method, fn); };
  // Turns a Result of tabs into the page's JSON and lets an error through unchanged. The calls
  // that return several tabs share it, so their lists have the same form; its twin below does this
  // for a single tab.
  auto list = [](Result<std::vector<SplitInboxWithConditions>> got) -> Result<Json> {
    if (!got) return Fail(got.error());
    return Json(tabs::SplitInboxListJSON(*got));
  };
  auto one = [](Result<SplitInboxWithConditions> got) -> Result<Json> {
    if (!got) return Fail(got.error());
    return Json(tabs::SplitInboxJSON(*got));
  };
  // Decodes the request and calls fn with a pointer to it (null for null).
  auto with = [](const Json& j, auto* tag, auto fn) {
    using Req = std::remove_pointer_t<decltype(tag)>;
    // tag carries just a type: callers pass a null pointer cast to the request's type, and it is
    // not dereferenced. The result has two layers, an error if the JSON does not fit the request,
    // and inside it a request that may be missing.
    auto req = tabs::ReadRequest<Req>(j);
    using Out = decltype(fn(static_cast<const Req*>(nullptr)));
    // The error must come back in the same type that fn returns, so Out is taken from fn:
    // Result<Json> for CreateSplitInbox, Result<bool> for DeleteSplitInbox. That type must be
    // constructible from Fail, so fn cannot return a bare Error.
    if (!req) return Out(Fail(req.error()));
    // The pointer leads into the local req and is valid just while fn runs; fn must not keep it.
    return fn(*req ? &**req : nullptr);
  };

  bind("GetSplitInboxes", [t, need, list]() -> Result<Json> {
    if (Error e = need(t)) return Fail(e);
    return list(t->GetSplitInboxes());
  });
  bind("GetActiveForGroup", [t, need, list](int64_t group_id) -> Result<Json> {
    if (Error e = need(t)) return Fail(e);
    return list(t->GetActiveForGroup(group_id));
  });
  bind("PresetLibrary", [t, need, list]() -> Result<Json> {
    if (Error e = need(t)) return Fail(e);
    return list(t->PresetLibrary());
  });
  bind("GetSplitInboxArriveAsRead", [t, need](int64_t group_id, std::string id) -> Result<bool> {
    if (Error e = need(t)) return Fail(e);
    return t->GetSplitInboxArriveAsRead(group_id, id);
  });
  bind("GetSplitInboxRule", [t, need](int64_t group_id, std::string id) -> Result<std::string> {
    if (Error e = need(t)) return Fail(e);
    return t->GetSplitInboxRule(group_id, id);
  });
  // The service check comes before decoding, so with no tab service the page hears that, even if
  // its request is malformed too. The inner lambda may capture by reference because with calls it
  // before returning.
  bind("CreateSplitInbox", [t, need, one, with](Json req) -> Result<Json> {
    if (Error e = need(t)) return Fail(e);
    return with(req, static_cast<tabs::CreateSplitInboxRequest*>(nullptr),
                [&](const tabs::CreateSplitInboxRequest* q) -> Result<Json> { return one(t->CreateSplitInbox(q)); });
  });
  bind("UpdateSplitInbox", [t, need, one, with](Json req) -> Result<Json> {
    if (Error e = need(t)) return Fail(e);
    return with(req, static_cast<tabs::UpdateSplitInboxRequest*>(nullptr),
                [&](const tabs::UpdateSplitInboxRequest* q) -> Result<Json> { return one(t->UpdateSplitInbox(q)); });
  });
  // Uses with directly because it returns the service's bool to the page; the requests that answer
  // with nothing but an Error go through plain below.
  bind("DeleteSplitInbox", [t, need, with](Json req) -> Result<bool> {
    if (Error e = need(t)) return Fail(e);
    return with(req, static_cast<tabs::DeleteSplitInboxRequest*>(nullptr),
                [&](const tabs::DeleteSplitInboxRequest* q) -> Result<bool> { return t->DeleteSplitInbox(q); });
  });
  // Binds a request whose service call returns a bare Error. As with needs a Result, the Error is
  // wrapped in a Result<bool> on the way in and unwrapped at the end. For example, a failing
  // Rename becomes Fail(e) inside, got tests false, and the page receives that same error. The
  // handler copies call and tag, since plain's own arguments are gone when the page calls.
  auto plain = [&](const char* method, auto* tag, auto call) {
    bind(method, [t, need, with, call, tag](Json req) -> Error {
      if (Error e = need(t)) return e;
      using Req = std::remove_pointer_t<decltype(tag)>;
      auto got = with(req, tag, [&](const Req* q) -> Result<bool> {
        if (Error e = call(t, q)) return Fail(e);
        return true;
      });
      // The true inside got just marks success and is dropped here.
      return got ? Error() : got.error();
    });
  };
  // The request type and the service method must be named together: the tag selects what the JSON
  // is decoded into, and the lambda takes a pointer to that type. The pointer may be null if the
  // page sent null.
  plain("Activate", static_cast<tabs::ActivateRequest*>(nullptr),
        [](SplitInboxService* svc, const tabs::ActivateRequest* q) { return svc->Activate(q); });
  plain("Deactivate", static_cast<tabs::DeactivateRequest*>(nullptr),
        [](SplitInboxService* svc, const tabs::DeactivateRequest* q) { return svc->Deactivate(q); });
  plain("Reorder", static_cast<tabs::ReorderRequest*>(nullptr),
        [](SplitInboxService* svc, const tabs::ReorderRequest* q) { return svc->Reorder(q); });
  plain("Rename", static_cast<tabs::RenameRequest*>(nullptr),
        [](SplitInboxService* svc, const tabs::RenameRequest* q) { return svc->Rename(q); });
  bind("SetSplitInboxArriveAsRead", [t, need](int64_t group_id, std::string id, bool on) -> Error {
    if (Error e = need(t)) return e;
    return t->SetSplitInboxArriveAsRead(group_id, id, on);
  });
  // Notify and preload are set by the tab's id alone, while the arrive-as-read flag above and the
  // rule below also take the group.
  bind("SetSplitInboxNotify", [t, need](std::string id, bool on) -> Error {
    if (Error e = need(t)) return e;
    return t->SetSplitInboxNotify(id, on);
  });
  bind("SetSplitInboxPreload", [t, need](std::string id, bool on) -> Error {
    if (Error e = need(t)) return e;
    return t->SetSplitInboxPreload(id, on);
  });
  bind("SetSplitInboxRule", [t, need](int64_t group_id, std::string id, std::string query) -> Error {
    if (Error e = need(t)) return e;
    return t->SetSplitInboxRule(group_id, id, query);
  });
  bind("AddSenderToSplitInbox", [t, need](int64_t group_id, std::string id, std::string sender) -> Error {
    if (Error e = need(t)) return e;
    return t->AddSenderToSplitInbox(group_id, id, sender);
  });
  bind("RecategorizeForGroup", [t, need](int64_t group_id, std::string reason) -> Error {
    if (Error e = need(t)) return e;
    // The page gets an empty Error as soon as this call returns; the handler passes on no outcome
    // of the recategorizing.
    t->RecategorizeForGroup(group_id, reason);
    return Error();
  });
  bind("RecategorizeOlderChunk", [t, need](int64_t group_id) -> Result<bool> {
    if (Error e = need(t)) return Fail(e);
    return t->RecategorizeOlderChunk(group_id);
  });

  // The bundle service has its own pointer, check and name in the registry, so it can be missing
  // while the tab service answers, and the other way round.
  tabs::BundlesService* b = s.bundles;
  auto need_b = [](tabs::BundlesService* svc) -> Error { return svc ? Error() : NotRunning("the bundle service"); };
  auto bind_b = [&](const char* method, auto fn) { shell::Bind(r, "services", "BundlesService", method, fn); };
  // Reads the two fields that setting and removing a rule share. A missing or null field leaves
  // the caller's value alone. After an error the outputs may be half written: with
  // {"accountId":5,"senderEmail":7} account is already 5 when the read of sender throws. Callers
  // must therefore drop the request on an error, as both do.
  auto account_sender = [](const Json& j, int64_t& account, std::string& sender) -> Error {
    try {
      if (auto it = j.find("accountId"); it != j.end() && !it->is_null()) account = CheckedGet<int64_t>(*it);
      if (auto it = j.find("senderEmail"); it != j.end() && !it->is_null()) sender = it->get<std::string>();
    } catch (const std::exception&) {
      return Errorf("want an object whose fields have the right types");
    }
    return Error();
  };
  bind_b("SetBundleRule", [b, need_b, account_sender](Json req) -> Error {
    if (Error e = need_b(b)) return e;
    // A null request goes to the service as nullptr, so the service decides how to answer it. It
    // has to be handled before the object check, which would turn it away with a different error.
    if (req.is_null()) return b->SetBundleRule(nullptr);
    // find on a list or a number yields end(), so without this check such a value would pass as a
    // request with default fields.
    if (!req.is_object()) return Errorf("want an object");
    tabs::SetBundleRuleRequest q;
    if (Error e = account_sender(req, q.AccountID, q.SenderEmail)) return e;
    // A mode that is missing or not a string leaves q.Mode at its default for the service to
    // judge; the two fields above are refused when their type is wrong.
    if (auto it = req.find("mode"); it != req.end() && it->is_string()) q.Mode = it->get<std::string>();
    // q lives on this handler's stack, so the pointer is good just for the length of the call.
    return b->SetBundleRule(&q);
  });
  bind_b("RemoveBundleRule", [b, need_b, account_sender](Json req) -> Error {
    if (Error e = need_b(b)) return e;
    if (req.is_null()) return b->RemoveBundleRule(nullptr);
    if (!req.is_object()) return Errorf("want an object");
    tabs::RemoveBundleRuleRequest q;
    if (Error e = account_sender(req, q.AccountID, q.SenderEmail)) return e;
    return b->RemoveBundleRule(&q);
  });
  // Unlike the two calls above, this one does not insist on an object. An object may narrow the
  // list through accountIds; null becomes nullptr; other values go on as a request with default
  // fields.
  bind_b("ListBundleRules", [b, need_b](Json req) -> Result<Json> {
    if (Error e = need_b(b)) return Fail(e);
    tabs::ListBundleRulesRequest q;
    if (req.is_object()) {
      try {
        if (auto it = req.find("accountIds"); it != req.end() && !it->is_null()) {
          // The ids are read as a whole, so one entry of the wrong type, as in [1,"x"], fails the
          // request instead of being skipped.
          q.AccountIDs = CheckedGet<std::vector<int64_t>>(*it);
        }
      } catch (const std::exception&) {
        return Fail(Errorf("want an object whose fields have the right types"));
      }
    }
    auto got = b->ListBundleRules(req.is_null() ? nullptr : &q);
    if (!got) return Fail(got.error());
    Json out = Json::array();  // never null, also when empty
    for (const auto& rule : *got) {
      // The keys are written by hand and use the same names that SetBundleRule reads (accountId,
      // senderEmail, mode), with createdAt added. Rename one on both sides or not at all.
      out.push_back(Json{{"accountId", rule.AccountID},
                         {"senderEmail", rule.SenderEmail},
                         {"mode", rule.Mode},
                         {"createdAt", rule.CreatedAt}});
    }
    return out;
  });
}

}  // namespace

// app and liveness may be null, as the client generator passes them. With no liveness, Ping
// reports success instead of an error, since there is nothing to inform.
Error BindServices(shell::Registry& registry, shell::App* app, uiloop::UILiveness* liveness,
                   const BoundServices& services) {
  // An error here ends the binding at once; the registry then holds none of the services below.
  if (Error err = shell::BindShellServices(registry, app)) return err;
  // The page's heartbeat, every 5 s with its visibility ("visible" or
  // "hidden"); the web-view watchdog reads it.
  shell::Bind(registry, "shell", "UILiveness", "Ping",
              [liveness](std::string visibility) -> Error { return liveness ? liveness->Ping(visibility) : Error(); });
  // From here on no call is tested where it stands. A new binder goes in this list, before the
  // final read of the registry's error.
  BindAccountServices(registry, services);
  BindSyncService(registry, services);
  BindSyncMaintenance(registry, services);
  BindTabServices(registry, services);
  BindTrayService(registry, services);
  BindAppServices(registry, services);
  BindMonitoringService(registry, services);
  BindEmailReadServices(registry, services);
  BindViewsAPI(registry, services);
  BindSearchService(registry, services);
  BindHistoryService(registry, services);
  BindSendServices(registry, services);
  BindMailboxServices(registry, services);
  BindContentService(registry, services);
  BindExportService(registry, services);
  BindAIServices(registry, services);
  BindMCPService(registry, services);
  BindCalendarServices(registry, services);
  BindUpdateService(registry, services);
  BindShellAudit(registry, services);
  BindLumbet(registry, services);
  BindAssistantServices(registry, services);
  BindEditionServices(registry, services);
  BindPrivacyServices(registry, services);
  BindSenderServices(registry, services);
  BindCrossDeviceService(registry, services);
  BindCloudPull(registry, services);
  BindActionBoxServices(registry, services);
  BindWatchService(registry, services);
  BindWorkService(registry, services);
  BindAgentActionService(registry, services);
  // Read last so that it takes in the binders above. A caller must check it: the generator, for
  // one, stops and writes no client when it is set.
  return registry.Err();
}

}  // namespace kestiva::desktop
