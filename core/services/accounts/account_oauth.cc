// Adding Gmail and Outlook accounts through a browser sign-in, signing an
// account in again, and new passwords for password accounts.
//
// Every sign-in reads back which mailbox the user actually signed in and
// compares it with the address the account is for: a browser that still
// holds another Google or Microsoft session would otherwise attach that
// mailbox's tokens to this account, and mail would sync from the wrong
// mailbox under the wrong name. When the mailbox cannot be read, nothing is
// stored either: tokens that cannot be named are not trusted.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/wipes.h"
#include "core/encryption/aes.h"
#include "core/services/accounts/account_service.h"

namespace kestiva::services::accounts {

namespace {

// Ignores ASCII letter case and surrounding spaces and nothing else. Two spellings that a provider
// delivers to one mailbox, such as with and without a dot, still count as different.
bool SameAddress(std::string_view a, std::string_view b) { return EqualFoldASCII(TrimSpace(a), TrimSpace(b)); }

// For an account that already exists: its address is fixed, so the only advice is to sign in with
// that mailbox. TypedMismatch serves new accounts, where the typed address can be corrected too.
Error Mismatch(const std::string& signed_in, const std::string& account) {
  return Errorf("you signed in as %s, but this account is %s — sign in again with %s", signed_in.c_str(),
                account.c_str(), account.c_str());
}

Error TypedMismatch(const std::string& signed_in, const std::string& typed) {
  return Errorf(
      "you signed in as %s, but the address you typed is %s — sign in with %s, or type the address you "
      "signed in with",
      signed_in.c_str(), typed.c_str(), typed.c_str());
}

}  // namespace

// Returns the tokens together with the address of the mailbox they open. It stores nothing and
// does not compare the address with login_hint, which is only a suggestion to the sign-in page;
// each caller must make that comparison before it persists the tokens.
Result<std::pair<oauth::TokenResponse, std::string>> AccountService::RunSignIn(bool microsoft,
                                                                               const std::string& login_hint) {
  // One limit covers both the wait for the browser and the reading of the mailbox address, so a
  // slow sign-in leaves less time for the second step.
  auto [ctx, cancel] = WithTimeout(BackgroundCtx(), SignInLimit);
  // Releases the timeout on every return below, including the early error returns.
  struct CancelOnReturn {
    CancelFunc f;
    ~CancelOnReturn() { f(); }
  } release{cancel};
  // A hook, when set, stands in for the real browser flow of its provider. The identity step below
  // has separate hooks, so either half can be replaced alone.
  Result<oauth::TokenResponse> tokens = [&]() -> Result<oauth::TokenResponse> {
    if (microsoft) {
      if (MicrosoftSignIn) return MicrosoftSignIn(ctx, login_hint);
      return oauth::RunMicrosoftLoopbackFlow(ctx, login_hint, Opener);
    }
    if (GoogleSignIn) return GoogleSignIn(ctx, login_hint);
    return oauth::RunLoopbackFlow(ctx, login_hint, Opener);
  }();
  if (!tokens) return Fail(Wrap("oauth flow", tokens.error()));
  // Asks the provider with the new access token itself, so the answer names the mailbox these
  // tokens belong to and not the one that was requested.
  Result<std::string> who = [&]() -> Result<std::string> {
    if (microsoft) {
      if (MicrosoftIdentity) return MicrosoftIdentity(ctx, tokens->AccessToken);
      return oauth::MicrosoftMailboxAddress(ctx, tokens->AccessToken);
    }
    if (GoogleIdentity) return GoogleIdentity(ctx, tokens->AccessToken);
    return oauth::GoogleMailboxAddress(ctx, tokens->AccessToken);
  }();
  if (!who) {
    return Fail(Wrap(microsoft ? "could not read the signed-in Microsoft mailbox address"
                               : "could not read the signed-in Google mailbox address",
                     who.error()));
  }
  return std::make_pair(std::move(*tokens), std::string(TrimSpace(*who)));
}

// Both tokens are encrypted before the single write, so a failed encryption leaves the stored
// credential as it was. The write is an upsert, which lets new accounts and repeated sign-ins
// share this method.
Error AccountService::PersistOAuthTokens(int64_t account_id, const oauth::TokenResponse& tokens,
                                         const std::string& provider, const std::string& scope) {
  auto access = encryption::Encrypt(tokens.AccessToken);
  if (!access) return Wrap("encrypt access token", access.error());
  // Stored even when empty, so that the row always says what the provider
  // last handed out.
  auto refresh = encryption::Encrypt(tokens.RefreshToken);
  if (!refresh) return Wrap("encrypt refresh token", refresh.error());
  // The expiry is worked out from the clock at the moment of storing.
  if (Error err = db::UpsertOAuthCredential(db(), account_id, *access, *refresh, tokens.Expiry(RealClock().Now()),
                                            provider, scope)) {
    return Wrap("store oauth credentials", err);
  }
  return {};
}

// Shared by both providers and called only after the mailbox has been matched, so an abandoned or
// mistaken sign-in does not disturb what an earlier attempt left. Without the cleanup, a
// half-finished attempt would stand in the way of a new one at the same address.
Result<db::Account> AccountService::InsertOAuthAccount(const db::NewAccount& a) {
  auto cleared = db::ClearFailedOnboarding(db(), a.Email);
  if (!cleared) {
    if (Is(cleared.error(), db::ErrAccountAlreadyOnboarded)) {
      return Fail(Errorf("account %s is already added — remove it first if you want to re-onboard", a.Email.c_str()));
    }
    return Fail(Wrap("clear failed onboarding", cleared.error()));
  }
  auto created = db::CreateAccount(db(), a);
  if (!created) return Fail(Wrap("create account", created.error()));
  return created;
}

Result<db::Account> AccountService::StartGoogleOAuth(const std::string& address, int64_t group_id) {
  if (address.empty()) return Fail(Error::New("email required"));
  if (group_id < 1) return Fail(Error::New("group_id required"));
  auto sign_in = RunSignIn(false, address);
  if (!sign_in) return Fail(sign_in.error());
  // Compared before any row is written: the wrong browser session leaves no account behind.
  if (!SameAddress(sign_in->second, address)) return Fail(TypedMismatch(sign_in->second, address));

  db::NewAccount na;
  na.GroupID = group_id;
  // Stores the address as typed; by now it can differ from the mailbox's own only in letter case
  // and outer spaces.
  na.Email = address;
  na.Provider = "gmail";
  na.IMAPHost = kGoogleIMAPHost;
  na.IMAPPort = 993;
  na.SMTPHost = kGoogleSMTPHost;
  na.SMTPPort = 587;
  na.AuthMethod = "oauth2";
  auto created = InsertOAuthAccount(na);
  if (!created) return created;
  // A failure here leaves a row with setup not completed; the next attempt
  // at this address replaces it.
  if (Error err = PersistOAuthTokens(created->ID, sign_in->first, "google", kGmailModifyScope)) return Fail(err);
  // Follows the tokens, so that group sync works on an account that already has its credentials. A
  // failure is logged and the account is still returned.
  if (Error err = ReconcileGroupSync(created->ID)) LogReconcileFailure(*created, err);
  auto stored = db::GetAccount(db(), created->ID);
  if (!stored) return created;
  return stored;
}

// The typed address may be empty, unlike for Google. Then there is no hint and no comparison, and
// whichever mailbox the user signs in to becomes the account.
Result<db::Account> AccountService::StartMicrosoftOAuth(const std::string& typed_address, int64_t group_id) {
  std::string typed(TrimSpace(typed_address));
  if (group_id < 1) return Fail(Error::New("group_id required"));
  auto sign_in = RunSignIn(true, typed);
  if (!sign_in) return Fail(sign_in.error());
  const std::string& address = sign_in->second;
  if (!typed.empty() && !SameAddress(address, typed)) return Fail(TypedMismatch(address, typed));

  db::NewAccount na;
  na.GroupID = group_id;
  // The address read back is stored, not the typed one, because the typed one may be empty.
  na.Email = address;
  na.Provider = "outlook";
  na.IMAPHost = kMicrosoftIMAPHost;
  na.IMAPPort = 993;
  na.SMTPHost = kMicrosoftSMTPHost;
  na.SMTPPort = 587;
  na.AuthMethod = "oauth2";
  auto created = InsertOAuthAccount(na);
  if (!created) return created;
  // Set before the tokens are stored, so an account with credentials never lacks its Graph
  // transport. The IMAP and SMTP servers above are recorded all the same.
  if (Error err = db::SetAccountSyncTransport(db(), created->ID, "graph_api")) {
    return Fail(Wrap("set graph transport", err));
  }
  if (Error err = PersistOAuthTokens(created->ID, sign_in->first, "microsoft", oauth::MicrosoftMailScopes())) {
    return Fail(err);
  }
  if (Error err = ReconcileGroupSync(created->ID)) LogReconcileFailure(*created, err);
  auto stored = db::GetAccount(db(), created->ID);
  if (!stored) return created;
  return stored;
}

// Decides between browser sign-in and password, asking the stored credential first, then the
// account's own auth method, then the provider. The other methods use it to refuse the wrong kind
// of sign-in, so it gives "oauth2" or "password" and never an empty answer.
std::string AccountService::AccountReauthType(const db::Account& a) {
  // An empty result means that this source does not settle it, and the next one is asked.
  // "app_password" folds into "password" here; ReconnectPasswordAccount looks at the stored type
  // itself to keep the two apart.
  auto judge = [](const std::string& v) -> std::string {
    if (v == "oauth2") return "oauth2";
    if (v == "password" || v == "app_password") return "password";
    return "";
  };
  // A row that cannot be read counts as no row.
  if (auto t = db::GetAccountAuthType(db(), a.ID); t) {
    if (std::string r = judge(*t); !r.empty()) return r;
  }
  if (a.AuthMethod) {
    if (std::string r = judge(*a.AuthMethod); !r.empty()) return r;
  }
  if (a.Provider == "gmail") return "oauth2";
  // With neither source usable, an Outlook account set to "imap" gives "password", and one set to
  // "graph_api", or with no transport chosen, gives "oauth2".
  if (a.Provider == "outlook") return a.SyncTransport == "imap" ? "password" : "oauth2";
  return "password";
}

// The last step of both browser sign-ins, once the new tokens are stored. The result can hold an
// account and an error together: the sign-in worked here, but the sync server was not told. A
// caller must not take the error alone as a failed sign-in.
std::pair<std::optional<db::Account>, Error> AccountService::finishReauthorize(const db::Account& a) {
  Error republish = RepublishCloudCredential(a.ID, a.Email);
  // The first sign-in here of an account the sync server made: it syncs
  // from the mail server now.
  if (a.AuthMethod.value_or("") == db::kHubMadeAuthMethod) {
    // startSyncingHere restarts the sync and calls SignedInAgain itself, so the other branch does
    // this only for accounts that already synced here. If switching on fails, that error is
    // returned in place of the republish error.
    if (Error err = startSyncingHere(a, "oauth2")) return {std::nullopt, err};
  } else {
    if (Sync) Sync->RestartAccount(a.ID);
    if (SignedInAgain) SignedInAgain(a.ID);
  }
  return {a, republish};
}

std::pair<std::optional<db::Account>, Error> AccountService::ReauthorizeGoogleAccount(int64_t account_id) {
  auto a = db::GetAccount(db(), account_id);
  if (!a) return {std::nullopt, Wrap("get account", a.error())};
  bool oauth = AccountReauthType(*a) == "oauth2";
  // Lets callers use this one method for either provider: Outlook accounts with OAuth are passed
  // on.
  if (a->Provider == "outlook" && oauth) return ReauthorizeMicrosoftAccount(account_id);
  // Refuses only when both signs of Google are absent. A "gmail" account whose stored type is
  // "password" may sign in, and so may an account of another provider whose type is "oauth2".
  if (a->Provider != "gmail" && !oauth) {
    return {std::nullopt, Errorf("account %s is not a Google OAuth account; re-authentication only applies to Gmail",
                                 a->Email.c_str())};
  }
  auto sign_in = RunSignIn(false, a->Email);
  if (!sign_in) return {std::nullopt, sign_in.error()};
  // A mismatch returns before anything is stored, so the account keeps its previous tokens.
  if (!SameAddress(sign_in->second, a->Email)) return {std::nullopt, Mismatch(sign_in->second, a->Email)};
  if (Error err = PersistOAuthTokens(a->ID, sign_in->first, "google", kGmailModifyScope)) return {std::nullopt, err};
  return finishReauthorize(*a);
}

std::pair<std::optional<db::Account>, Error> AccountService::ReauthorizeMicrosoftAccount(int64_t account_id) {
  auto a = db::GetAccount(db(), account_id);
  if (!a) return {std::nullopt, Wrap("get account", a.error())};
  // Both conditions are needed: an Outlook account that uses a password over IMAP is turned away
  // too, since Graph tokens would not serve it.
  if (a->Provider != "outlook" || AccountReauthType(*a) != "oauth2") {
    return {std::nullopt, Errorf("account %s is not a Microsoft OAuth account; re-authentication only applies to "
                                 "Outlook over Graph",
                                 a->Email.c_str())};
  }
  auto sign_in = RunSignIn(true, a->Email);
  if (!sign_in) return {std::nullopt, sign_in.error()};
  if (!SameAddress(sign_in->second, a->Email)) return {std::nullopt, Mismatch(sign_in->second, a->Email)};
  if (Error err = PersistOAuthTokens(a->ID, sign_in->first, "microsoft", oauth::MicrosoftMailScopes())) {
    return {std::nullopt, err};
  }
  return finishReauthorize(*a);
}

bool AccountService::MicrosoftOAuthConfigured() { return oauth::MicrosoftClientCredentials().has_value(); }

// Succeeds only if the password opens both the IMAP and the SMTP server, and stores nothing. It
// reads the servers from the record it is given, so a caller can try new ones by passing a changed
// copy. The port is narrowed to 16 bits, where 65536 would become 0; withServers rules that out
// for ports the user enters.
Error AccountService::provePasswordAt(const Context& ctx, const db::Account& a, const std::string& password) {
  Error login = CheckPasswordLogin
                    ? CheckPasswordLogin(ctx, a.IMAPHost, static_cast<uint16_t>(a.IMAPPort), a.Email, password)
                    : imap::CheckConnectionAtHost(ctx, a.IMAPHost, static_cast<uint16_t>(a.IMAPPort), a.Email,
                                                  password, IMAPOptions);
  if (login) return login;
  return CheckSendServer(ctx, a.Email, password, a.Provider, a.IMAPHost, a.SMTPHost, a.SMTPPort);
}

// Replaces the password of an account whose servers stay the same. The password is proved before
// it is stored, so a mistyped one leaves the working credential alone.
Error AccountService::ReconnectPasswordAccount(const Context& ctx, int64_t account_id, const std::string& password) {
  auto a = db::GetAccount(db(), account_id);
  if (!a) return Wrap("get account", a.error());
  // Stops if the credential row cannot be read, whereas AccountReauthType would pass over it and
  // guess from the account.
  auto stored_type = db::GetAccountAuthType(db(), account_id);
  if (!stored_type) return Wrap("get credentials", stored_type.error());
  if (AccountReauthType(*a) == "oauth2") {
    return Errorf("account %s signs in with %s; use Sign in again instead", a->Email.c_str(),
                  a->Provider == "outlook" ? "Microsoft" : "Google");
  }
  std::string pw(TrimSpace(password));
  if (pw.empty()) return Error::New("password required");
  if (Error err = provePasswordAt(ctx, *a, pw)) return err;
  auto sealed = encryption::Encrypt(pw);
  if (!sealed) return Wrap("encrypt password", sealed.error());
  // Keeps the "app_password" label across a change of password; every other stored type becomes
  // "password".
  std::string type = *stored_type == "app_password" ? "app_password" : "password";
  if (Error err = db::UpsertPasswordCredential(db(), account_id, *sealed, type)) {
    return Wrap("store credentials", err);
  }
  // The error is held back until the end: the new password is valid on this device, so syncing
  // restarts even when the sync server could not be told.
  Error republish = RepublishCloudCredential(a->ID, a->Email);
  if (Sync) Sync->RestartAccount(a->ID);
  if (SignedInAgain) SignedInAgain(a->ID);
  return republish;
}

// Builds a checked copy of the account with the new servers and writes nothing.
// UpdateAccountServers and SignInHere both log in with this copy before they store it.
Result<db::Account> AccountService::withServers(const db::Account& a, const std::string& imap_host,
                                                int64_t imap_port, const std::string& smtp_host, int64_t smtp_port) {
  if (AccountReauthType(a) == "oauth2") {
    return Fail(Errorf("account %s signs in with %s, whose mail servers are fixed", a.Email.c_str(),
                       a.Provider == "outlook" ? "Microsoft" : "Google"));
  }
  db::Account next = a;
  next.IMAPHost = std::string(TrimSpace(imap_host));
  next.IMAPPort = imap_port;
  next.SMTPHost = std::string(TrimSpace(smtp_host));
  next.SMTPPort = smtp_port;
  if (next.IMAPHost.empty()) return Fail(Error::New("an IMAP server is required"));
  // SMTPHost is optional in the record but was given a value just above, so it can be dereferenced
  // here and by the callers.
  if (next.SMTPHost->empty()) return Fail(Error::New("an SMTP server is required"));
  if (imap_port < 1 || imap_port > 65535 || smtp_port < 1 || smtp_port > 65535) {
    return Fail(Error::New("a port is a number from 1 to 65535"));
  }
  if (Error err = CheckMailHosts(next.IMAPHost, next.SMTPHost)) return Fail(err);
  return next;
}

Error AccountService::UpdateAccountServers(const Context& ctx, int64_t account_id, const std::string& imap_host,
                                           int64_t imap_port, const std::string& smtp_host, int64_t smtp_port) {
  auto a = db::GetAccount(db(), account_id);
  if (!a) return Wrap("get account", a.error());
  auto servers = withServers(*a, imap_host, imap_port, smtp_host, smtp_port);
  if (!servers) return servers.error();
  const db::Account& next = *servers;
  // The stored password is proved at the new servers before they replace
  // the old ones: a typo must not leave the account unable to sync.
  auto cred = db::GetAccountCredential(db(), account_id);
  // An unreadable credential, a null password and an empty one all end here: without a password
  // the new servers cannot be proved.
  if (!cred || !cred->PasswordEncrypted || cred->PasswordEncrypted->empty()) {
    return Errorf("account %s has no stored password here; save its password first", a->Email.c_str());
  }
  auto pw = encryption::Decrypt(*cred->PasswordEncrypted);
  if (!pw) return Wrap("read the stored password", pw.error());
  if (Error err = provePasswordAt(ctx, next, *pw)) return err;
  // Host and port of both servers go into one call, using the trimmed names that were just proved.
  if (Error err = db::UpdateAccountServers(db(), account_id, next.IMAPHost, imap_port, *next.SMTPHost, smtp_port)) {
    return Wrap("store the servers", err);
  }
  Logf("account %lld: mail servers changed to %s:%lld and %s:%lld", static_cast<long long>(account_id),
       next.IMAPHost.c_str(), static_cast<long long>(imap_port), next.SMTPHost->c_str(),
       static_cast<long long>(smtp_port));
  // The sync server signs in with the account's servers too.
  Error republish = RepublishCloudCredential(a->ID, a->Email);
  // The running session still uses the old servers, so it is restarted even if the republish
  // failed. SignedInAgain is not called, because the credential itself did not change.
  if (Sync) Sync->RestartAccount(a->ID);
  Emit("accounts:changed", nlohmann::json{{"reason", "servers"}, {"account_id", account_id}});
  return republish;
}

// Signs a password account in on this computer with password and servers entered together. The
// order is check, prove, store, switch on; a refusal in the first two steps leaves the database
// unchanged.
Error AccountService::SignInHere(const Context& ctx, int64_t account_id, const std::string& password,
                                 const std::string& imap_host, int64_t imap_port, const std::string& smtp_host,
                                 int64_t smtp_port) {
  auto a = db::GetAccount(db(), account_id);
  if (!a) return Wrap("get account", a.error());
  if (AccountReauthType(*a) == "oauth2") {
    const char* provider = a->Provider == "outlook" ? "Microsoft" : "Google";
    return Errorf("account %s signs in with %s; use Sign in with %s instead", a->Email.c_str(), provider, provider);
  }
  std::string pw(TrimSpace(password));
  if (pw.empty()) return Error::New("password required");
  auto next = withServers(*a, imap_host, imap_port, smtp_host, smtp_port);
  if (!next) return next.error();
  if (Error err = provePasswordAt(ctx, *next, pw)) return err;
  auto sealed = encryption::Encrypt(pw);
  if (!sealed) return Wrap("encrypt password", sealed.error());
  // The account stays off until the last of these is stored: a failure
  // part way leaves nothing syncing, and the same sign-in can be made again.
  if (Error err = db::UpsertPasswordCredential(db(), account_id, *sealed, "password")) {
    return Wrap("store credentials", err);
  }
  if (Error err = db::UpdateAccountServers(db(), account_id, next->IMAPHost, imap_port, *next->SMTPHost, smtp_port)) {
    return Wrap("store the servers", err);
  }
  // Passing the record with the old servers is enough, since startSyncingHere reads only its ID
  // and address.
  return startSyncingHere(*a, "password");
}

// Both callers store the credentials first, because the restart below begins syncing with them. If
// AdoptOwnSignIn fails, nothing is restarted and no event goes out.
Error AccountService::startSyncingHere(const db::Account& a, const std::string& auth_method) {
  if (Error err = db::AdoptOwnSignIn(db(), a.ID, auth_method)) return Wrap("switch the account on", err);
  Logf("account[%lld]: signed in on this computer (%s); it syncs from the mail server", static_cast<long long>(a.ID),
       a.Email.c_str());
  // Comes after the row is switched on, so the restarted session finds the account in its new
  // state.
  if (Sync) {
    Sync->RestartAccount(a.ID);
    Sync->MarkAllViewsDirty();
  }
  if (SignedInAgain) SignedInAgain(a.ID);
  Emit("accounts:changed", nlohmann::json{{"reason", "signed_in"}, {"account_id", a.ID}});
  return {};
}

}  // namespace kestiva::services::accounts
