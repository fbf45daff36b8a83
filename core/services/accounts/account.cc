// Groups, account records, credentials of password accounts, aliases, own
// addresses and the Google client override.
#include <set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/wipes.h"
#include "core/encryption/aes.h"
#include "core/netguard/netguard.h"
#include "core/services/accounts/account_service.h"
#include "core/services/detached/detached.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::services::accounts {

namespace {

// EnsureDefaultAccountGroups finds the default groups by comparing these names exactly, case
// included. Changing either text would make it add a second group beside the one that earlier runs
// created.
constexpr char kPersonalGroup[] = "Personal";
constexpr char kWorkGroup[] = "Work";

}  // namespace

// Work that gets no context from its caller runs under this one, such as the host checks and the
// browser sign-in. Without a Background of its own the service falls back to BackgroundContext().
Context AccountService::BackgroundCtx() const { return Background ? *Background : BackgroundContext(); }

// Events is optional: without an emitter the event is dropped, and callers need no check of their
// own.
void AccountService::Emit(const std::string& name, const nlohmann::json& payload) {
  if (Events) Events->Emit(name, payload);
}

void AccountService::EmitRefresh() { Emit("emails:new", Json{{"refresh", true}}); }

// ---- Groups ------------------------------------------------------------------------------

Result<std::vector<db::AccountGroup>> AccountService::GetAccountGroups() { return db::ListAccountGroups(db()); }

// The group is committed locally before its record is queued for sync, since the record is queued
// by the new row's ID. A failed insert queues nothing. Metasync is optional, and the group is
// returned the same way without it.
Result<db::AccountGroup> AccountService::CreateAccountGroup(const std::string& name, std::optional<std::string> color,
                                                            std::optional<std::string> icon, int64_t sort_order) {
  auto g = db::CreateAccountGroup(db(), db::NewAccountGroup{name, std::move(color), std::move(icon), sort_order});
  if (g && Metasync) Metasync->EnqueueGroupRecord(g->ID, false);
  return g;
}

// Can be called repeatedly: it adds just the defaults that are absent. With only "Work" present it
// creates "Personal" and leaves "Work" alone. A default that was renamed or deleted comes back at
// the next call.
Error AccountService::EnsureDefaultAccountGroups() {
  auto groups = db::ListAccountGroups(db());
  if (!groups) return Wrap("failed to list account groups", groups.error());
  bool personal = false, work = false;
  for (const auto& g : *groups) {
    // The flags gather over the whole list, so order and duplicates do not matter. A group named
    // "personal" does not count, because the comparison is case-sensitive.
    personal |= g.Name == kPersonalGroup;
    work |= g.Name == kWorkGroup;
  }
  if (!personal) {
    // Goes straight to the database layer, not through the CreateAccountGroup method, so no sync
    // record is queued here. BackfillSync queues the groups it finds later.
    auto g = db::CreateAccountGroup(db(), {kPersonalGroup, "#4F46E5", std::nullopt, 1});
    if (!g) return Wrap("failed to create Personal group", g.error());
  }
  // If this insert fails, "Personal" stays in place; the next call finds it and tries "Work"
  // alone.
  if (!work) {
    auto g = db::CreateAccountGroup(db(), {kWorkGroup, "#059669", std::nullopt, 2});
    if (!g) return Wrap("failed to create Work group", g.error());
  }
  return {};
}

// ---- Accounts ----------------------------------------------------------------------------

Result<std::vector<db::Account>> AccountService::GetAccounts() { return db::ListAccounts(db()); }

Result<std::vector<db::Account>> AccountService::GetIncompleteSetupAccounts() {
  return db::ListIncompleteSetupAccounts(db());
}

Error AccountService::UpdateAccountDisplayName(int64_t account_id, const std::string& name) {
  return db::UpdateAccountDisplayName(db(), account_id, name);
}

Error AccountService::UpdateAccountSetupStep(int64_t account_id, const std::string& step) {
  return db::UpdateAccountSetupStep(db(), account_id, step);
}

Error AccountService::MarkAccountSetupCompleted(int64_t account_id) {
  return db::MarkAccountSetupCompleted(db(), account_id);
}

// The empty string is accepted beside the three named transports; other text is refused before the
// database is touched.
Error AccountService::SetAccountSyncTransport(int64_t account_id, const std::string& transport) {
  if (transport != "" && transport != "imap" && transport != "gmail_api" && transport != "graph_api") {
    return Errorf("unknown sync transport %s", Quote(transport).c_str());
  }
  // Only "imap" depends on the provider, so only this choice loads the account first. For the
  // other values the account row is not looked up here.
  if (transport == "imap") {
    auto a = db::GetAccount(db(), account_id);
    if (!a) return Wrap("get account", a.error());
    if (a->Provider == "gmail")
      return Error::New("gmail accounts always sync over the Gmail API; IMAP is not available");
  }
  // Nothing restarts: the provider is built with the new transport next time.
  return db::SetAccountSyncTransport(db(), account_id, transport);
}

// The indexer is an optional hook. Its absence is an error here, not a silent success, because the
// caller expects a count back.
Result<int> AccountService::RebuildContactIndex(int64_t group_id) {
  if (group_id < 1) return Fail(Error::New("backfill contacts: groupID required"));
  if (!ContactIndexer) return Fail(Error::New("rebuild contact index: the contact index is not available"));
  return ContactIndexer(group_id);
}

// Checks hosts before the service connects to them with a user's password. An absent SMTP host is
// skipped, while one that is present is checked even if it is empty. The IMAP host goes first, and
// its error hides whatever the SMTP host would give.
Error AccountService::CheckMailHosts(const std::string& imap_host, const std::optional<std::string>& smtp_host) {
  Context ctx = BackgroundCtx();
  if (Error err = netguard::CheckMailHost(ctx, TrimSpace(imap_host))) return err;
  if (smtp_host) return netguard::CheckMailHost(ctx, TrimSpace(*smtp_host));
  return {};
}

// Tries the login that sending will use, so that a wrong SMTP password or server shows up during
// setup and not at the first message. A missing host or port goes to the resolver as "" and 0,
// which leaves the provider and the IMAP host to settle the server.
Error AccountService::CheckSendServer(const Context& ctx, const std::string& address, const std::string& password,
                                      const std::string& provider, const std::string& imap_host,
                                      const std::optional<std::string>& smtp_host,
                                      const std::optional<int64_t>& smtp_port) {
  // The same resolution the provider factory makes for sending.
  auto [host, port] = smtp::ResolveServer(smtp_host.value_or(""), static_cast<int>(smtp_port.value_or(0)), provider,
                                          imap_host);
  // When the CheckSendLogin hook is set it replaces the real SMTP login, but it still receives the
  // resolved host and port.
  if (CheckSendLogin) return CheckSendLogin(ctx, host, port, address, password);
  return smtp::CheckLogin(ctx, host, port, address, password);
}

// Runs after an account is created or moved to another group. An error from GroupSync ends the
// call before AutoLocalSync, so that hook sees only accounts whose group was reconciled or that
// have no GroupSync at all.
Error AccountService::ReconcileGroupSync(int64_t account_id) {
  if (GroupSync) {
    if (Error err = GroupSync->ReconcileAccountGroupSync(account_id)) return err;
  }
  if (AutoLocalSync) AutoLocalSync(account_id);
  return {};
}

// For the paths that create accounts: by then the account and its credentials are stored, so a
// cloud sync problem is logged and the creation still succeeds.
void AccountService::LogReconcileFailure(const db::Account& a, const Error& err) {
  Logf("account %s created in group %lld: cloud sync needs attention: %s", a.Email.c_str(),
       static_cast<long long>(a.GroupID), err.Message().c_str());
}

// Called once the new sign-in or servers are stored on this device. An error therefore means that
// the two sides differ, not that the local change failed, and callers finish their local work
// before they return it. Without CloudCred there is nobody to tell, which counts as success.
Error AccountService::RepublishCloudCredential(int64_t account_id, const std::string& address) {
  if (!CloudCred) return {};
  if (Error err = CloudCred->RepublishCloudCredential(account_id)) {
    return Wrap(address +
                    " is signed in again on this device, but your sync server still has the old sign-in — it "
                    "syncs this mailbox, so it has to be told",
                err);
  }
  return {};
}

// Runs every check that can refuse the input before it changes a row: hosts, then the SMTP login,
// then the cleanup of an earlier attempt. The account row comes before the credentials because
// they are stored under its new ID. A failure after that point returns an error but leaves the row
// behind.
Result<db::Account> AccountService::CreateAccountWithCredentials(const std::string& auth_type,
                                                                 const std::optional<std::string>& password,
                                                                 const std::optional<std::string>& access_token,
                                                                 const std::optional<std::string>& refresh_token,
                                                                 const db::NewAccount& account) {
  if (!password && !access_token) return Fail(Error::New("either password or access token is required"));
  if (Error err = CheckMailHosts(account.IMAPHost, account.SMTPHost)) return Fail(err);
  // Accounts that bring just a token have no password to try, so they skip the SMTP login.
  if (password && !password->empty()) {
    auto [ctx, cancel] = WithTimeout(BackgroundCtx(), kSendLoginCheckLimit);
    Error err = CheckSendServer(ctx, account.Email, *password, account.Provider, account.IMAPHost, account.SMTPHost,
                                account.SMTPPort);
    // Called before err is examined, so the timeout is released on success and on failure alike.
    cancel();
    if (err) return Fail(err);
  }

  // Removes what an unfinished setup left for this address, so that the insert below starts fresh.
  // An address that is already onboarded is not replaced; the user is told to remove it first.
  auto cleared = db::ClearFailedOnboarding(db(), account.Email);
  if (!cleared) {
    if (Is(cleared.error(), db::ErrAccountAlreadyOnboarded)) {
      return Fail(
          Errorf("account %s is already added — remove it first if you want to re-onboard", account.Email.c_str()));
    }
    return Fail(Wrap("clear failed onboarding", cleared.error()));
  }
  auto created = db::CreateAccount(db(), account);
  if (!created) return Fail(Wrap("failed to create account", created.error()));

  // An empty secret is no secret: stored as null, not as a sealed "".
  auto seal = [](const std::optional<std::string>& v, const char* what) -> Result<std::optional<std::string>> {
    if (!v || v->empty()) return std::optional<std::string>();
    auto sealed = encryption::Encrypt(*v);
    if (!sealed) return Fail(Wrap(std::string("failed to encrypt ") + what, sealed.error()));
    return std::optional<std::string>(std::move(*sealed));
  };
  auto pw = seal(password, "password");
  if (!pw) return Fail(pw.error());
  auto at = seal(access_token, "access token");
  if (!at) return Fail(at.error());
  auto rt = seal(refresh_token, "refresh token");
  if (!rt) return Fail(rt.error());
  // The three secrets are already sealed here, so a failed encryption never leaves a credential
  // row with only some of them.
  if (Error err = db::CreateAccountCredential(db(), created->ID, auth_type, *pw, *at, *rt)) {
    return Fail(Wrap("failed to store credentials", err));
  }
  if (Error err = ReconcileGroupSync(created->ID)) LogReconcileFailure(*created, err);
  // Reads the row again because the reconcile step could have changed it. If that read fails, the
  // record from the insert is returned, since the account does exist.
  auto stored = db::GetAccount(db(), created->ID);
  if (!stored) return *created;
  return stored;
}

// ---- Aliases and own addresses -----------------------------------------------------------

Result<std::vector<std::string>> AccountService::ListAccountAliases(int64_t account_id) {
  auto e = db::AccountAliasEntries(db(), account_id);
  if (!e) return Fail(e.error());
  return std::move(e->Addresses);
}

Result<std::vector<std::string>> AccountService::ListAccountDomainAliases(int64_t account_id) {
  auto e = db::AccountAliasEntries(db(), account_id);
  if (!e) return Fail(e.error());
  return std::move(e->Domains);
}

Error AccountService::AddAccountAlias(int64_t account_id, const std::string& address) {
  if (Error err = db::AddAccountAlias(db(), account_id, address)) return err;
  // Queues the normalized form, so that adding and later removing the same alias in different
  // spelling refer to one sync record. The last argument is false for an addition and true for a
  // removal. Nothing is queued when the database change fails.
  EnqueueAliasSync(account_id, db::NormalizeAlias(address), false);
  return {};
}

Error AccountService::RemoveAccountAlias(int64_t account_id, const std::string& address) {
  if (Error err = db::RemoveAccountAlias(db(), account_id, address)) return err;
  EnqueueAliasSync(account_id, db::NormalizeAlias(address), true);
  return {};
}

Error AccountService::AddAccountDomainAlias(int64_t account_id, const std::string& domain) {
  if (Error err = db::AddAccountDomainAlias(db(), account_id, domain)) return err;
  // The leading "@" marks a whole domain in the sync queue: example.org is queued as
  // "@example.org", while a single address goes without the prefix. BackfillAliases builds its
  // keys the same way, so the forms must stay equal.
  EnqueueAliasSync(account_id, "@" + db::NormalizeAliasDomain(domain), false);
  return {};
}

Error AccountService::RemoveAccountDomainAlias(int64_t account_id, const std::string& domain) {
  if (Error err = db::RemoveAccountDomainAlias(db(), account_id, domain)) return err;
  EnqueueAliasSync(account_id, "@" + db::NormalizeAliasDomain(domain), true);
  return {};
}

Result<std::vector<std::string>> AccountService::ListOwnAddresses() { return db::AllOwnAddresses(db()); }

Result<std::vector<db::SelfAddress>> AccountService::ListAccountSelfAddresses(int64_t account_id) {
  return db::AccountSelfAddresses(db(), account_id);
}

// ---- Google client override ----------------------------------------------------------------

Result<wire::OAuthOverrideStatus> AccountService::GetOAuthOverride() {
  auto id = db::GetAppSetting(db(), kGoogleClientIDSetting);
  if (!id) return Fail(Wrap("get oauth override", id.error()));
  auto secret = db::GetAppSetting(db(), kGoogleClientSecretSetting);
  if (!secret) return Fail(Wrap("get oauth override secret", secret.error()));
  wire::OAuthOverrideStatus st;
  // Half an override does not count: both values must be non-empty. The status carries the client
  // ID but not the secret, so a caller learns only whether one is stored.
  st.Configured = !id->value.empty() && !secret->value.empty();
  st.ClientID = id->value;
  return st;
}

Error AccountService::SetOAuthOverride(const std::string& client_id, const std::string& client_secret) {
  // Trimmed before the test, so a value of spaces counts as missing, and spaces picked up in
  // copying are not stored.
  std::string id(TrimSpace(client_id)), secret(TrimSpace(client_secret));
  if (id.empty() || secret.empty()) return Error::New("both client_id and client_secret are required");
  if (Error err = db::SetAppSetting(db(), kGoogleClientIDSetting, id, false)) return err;
  return db::SetAppSetting(db(), kGoogleClientSecretSetting, secret, true);
}

Error AccountService::ClearOAuthOverride() {
  // The ID goes first: once it is gone GetOAuthOverride no longer reports the override as
  // configured, even if deleting the secret then fails.
  if (Error err = db::DeleteAppSetting(db(), kGoogleClientIDSetting)) return err;
  return db::DeleteAppSetting(db(), kGoogleClientSecretSetting);
}

}  // namespace kestiva::services::accounts
