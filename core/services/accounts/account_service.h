// The desktop's account management: groups, accounts and their sign-in
// credentials, aliases and own addresses, the user's own Google client pair,
// browser sign-in for Gmail and Outlook and signing in again, new passwords,
// deleting, switching off, downloading again and moving accounts, and the
// per-account signature and per-group default sender.
//
// The page calls the exported methods by name. The service keeps no state
// of its own: everything lives in the database, and what other parts of the
// program must learn about a change goes through the hooks below, each of
// which may be absent (the hub has no account service; a desktop without a
// sync server leaves the cross-device hooks unset).
//
// Threads: methods run concurrently with each other and with the sync
// engine; the database serialises the writes. No lock is held here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/accounts/signatures.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/imap/client.h"
#include "core/oauth/oauth.h"
#include "core/wire/account_service.h"

namespace kestiva::services::accounts {

// What the sync engine does for the account service. The engine implements
// it; until it exists the service runs without one (Sync null), and the
// operations that need it say so.
class SyncControl {
 public:
  virtual ~SyncControl() = default;
  // Cancels the account's running history seed and extension passes and
  // returns once they have stopped, so that no pass writes rows for an
  // account that is being removed.
  virtual void CancelAccountWork(int64_t account_id) = 0;
  // Stops the account's sync session, waiting at most 180 s.
  virtual void StopAccount(int64_t account_id) = 0;
  // Signals a live session to resume with the account's current
  // credential, or starts one.
  virtual void RestartAccount(int64_t account_id) = 0;
  // Finds the account's folders again after its synced data was cleared.
  virtual Error RediscoverFolders(const Context& ctx, int64_t account_id) = 0;
  // The first synchronisation over `window_days`, without Trash and Spam;
  // starts the account's sync loop when done. Ends early when ctx ends.
  virtual Error SeedHistory(const Context& ctx, int64_t account_id, int window_days) = 0;
  // Every cached list view reloads.
  virtual void MarkAllViewsDirty() = 0;
};

// The cross-device record queue. Its implementation publishes only while
// cross-device sync is switched on for the installation.
class ConfigRecordQueue {
 public:
  virtual ~ConfigRecordQueue() = default;
  virtual void EnqueueConfigChange(const std::string& kind, const std::string& key, const std::string& payload,
                                   bool deleted) = 0;
  // The cross-device records of a group (an "account_group" record when the
  // group's cloud sync is on, a deletion for a deleted group).
  virtual void EnqueueGroupRecord(int64_t group_id, bool deleted) = 0;
};

// Keeps an account's cloud sync in step with its group.
class GroupSyncReconciler {
 public:
  virtual ~GroupSyncReconciler() = default;
  virtual Error ReconcileAccountGroupSync(int64_t account_id) = 0;
};

// Hands a renewed sign-in to the sync server.
class CloudCredentialRepublisher {
 public:
  virtual ~CloudCredentialRepublisher() = default;
  virtual Error RepublishCloudCredential(int64_t account_id) = 0;
};

// Proves a password at an IMAP server: connect, log in, log out.
using PasswordLoginCheck = std::function<Error(const Context& ctx, const std::string& host, uint16_t port,
                                               const std::string& address, const std::string& password)>;
// Proves a password at the SMTP server mail would go out through (host and
// port as stored; empty and 0 let the client pick the provider's server):
// connect, TLS, sign in, nothing sent.
using SendLoginCheck = std::function<Error(const Context& ctx, const std::string& host, int port,
                                           const std::string& address, const std::string& password)>;

// A browser sign-in (core/oauth's loopback flows by default).
using SignInFunc = std::function<Result<oauth::TokenResponse>(const Context& ctx, const std::string& login_hint)>;
// The address of the mailbox a new access token belongs to (the Gmail
// profile or Graph's /me by default).
using IdentityFunc = std::function<Result<std::string>(const Context& ctx, const std::string& access_token)>;

// Longest wait for the SMTP sign-in check of a new password account.
inline constexpr Duration kSendLoginCheckLimit = std::chrono::seconds(60);

// Published mail servers written into new OAuth accounts.
inline constexpr char kGoogleIMAPHost[] = "imap.gmail.com";
inline constexpr char kGoogleSMTPHost[] = "smtp.gmail.com";
inline constexpr char kMicrosoftIMAPHost[] = "outlook.office365.com";
inline constexpr char kMicrosoftSMTPHost[] = "smtp.office365.com";
inline constexpr char kGmailModifyScope[] = "https://www.googleapis.com/auth/gmail.modify";

// App settings of the Google client override.
inline constexpr char kGoogleClientIDSetting[] = "oauth.google.client_id";
inline constexpr char kGoogleClientSecretSetting[] = "oauth.google.client_secret";
// One-time republication latch of the compose settings.
inline constexpr char kComposeResendSetting[] = "compose_settings_resend_v1";
// One-time republication latch of the account aliases.
inline constexpr char kAliasResendSetting[] = "account_alias_resend_v1";
// Set while this installation uses the sync server of an earlier one.
inline constexpr char kLocalHubAdoptedSetting[] = "crossdevice.local_hub_adopted";

// Signature text as stored and published: line ends unified, trailing
// blanks cut, the leading "-- " delimiter and surrounding blank lines
// dropped, at most 4000 bytes (cut on a character boundary).
std::string NormalizeSignatureText(std::string_view text);
// The HTML shown for a signature text: escaped, LF as "<br>", nothing else.
std::string SignatureHTMLFromText(std::string_view text);

class AccountService {
 public:
  // ---- Wiring, set once at start-up before the first call.
  std::shared_ptr<db::Database> DB;  // required
  std::shared_ptr<SyncControl> Sync;
  // Events for the page ("accounts:changed", "emails:new",
  // "compose:settings-changed"); none are sent when null.
  std::shared_ptr<events::Emitter> Events;
  std::shared_ptr<ConfigRecordQueue> Metasync;
  // Whether cross-device sync is switched on for the installation.
  std::function<bool()> CrossDeviceSyncEnabled;
  std::shared_ptr<GroupSyncReconciler> GroupSync;
  std::shared_ptr<CloudCredentialRepublisher> CloudCred;
  // Called with the address of a cloud-mode account once DeleteAccount has
  // removed it: the other devices and the sync server must let it go too.
  std::function<void(const std::string& address)> CloudAccountDeleted;
  // Called after a group reconcile that succeeded.
  std::function<void(int64_t account_id)> AutoLocalSync;
  // Called once the account holds a sign-in here that was proved at its
  // servers (signed in on this computer, a new password, a renewed grant):
  // what failed for want of one may go now.
  std::function<void(int64_t account_id)> SignedInAgain;
  // Rebuilds a group's contact index; the count of addresses written.
  std::function<Result<int>(int64_t group_id)> ContactIndexer;
  // Default: imap::CheckConnectionAtHost with IMAPOptions.
  PasswordLoginCheck CheckPasswordLogin;
  // Default: smtp::CheckLogin.
  SendLoginCheck CheckSendLogin;
  // Extra trust for IMAP servers with a private CA (self-hosted; tests).
  imap::ConnectOptions IMAPOptions;
  // Defaults: core/oauth's flows with Opener, and its identity reads.
  SignInFunc GoogleSignIn;
  SignInFunc MicrosoftSignIn;
  IdentityFunc GoogleIdentity;
  IdentityFunc MicrosoftIdentity;
  oauth::BrowserOpener Opener;
  // Parent of every sign-in; ends at shutdown. Default: the services'
  // background context.
  std::optional<Context> Background;
  // Overall limit of one browser sign-in.
  Duration SignInLimit = std::chrono::seconds(240);

  // ---- Groups.
  Result<std::vector<db::AccountGroup>> GetAccountGroups();
  Result<db::AccountGroup> CreateAccountGroup(const std::string& name, std::optional<std::string> color,
                                              std::optional<std::string> icon, int64_t sort_order);
  Error EnsureDefaultAccountGroups();

  // ---- Accounts.
  Result<std::vector<db::Account>> GetAccounts();
  Result<std::vector<db::Account>> GetIncompleteSetupAccounts();
  Error UpdateAccountDisplayName(int64_t account_id, const std::string& name);
  Error UpdateAccountSetupStep(int64_t account_id, const std::string& step);
  Error MarkAccountSetupCompleted(int64_t account_id);
  Error SetAccountSyncTransport(int64_t account_id, const std::string& transport);
  Result<int> RebuildContactIndex(int64_t group_id);
  // Password accounts (auth type "password" or "app_password") and token
  // accounts made elsewhere. A present but empty secret is stored as null.
  // A password is first proved at the account's SMTP server (the page has
  // proved it at the IMAP server): mail that cannot go out is found here,
  // not at the first send, and nothing is stored.
  Result<db::Account> CreateAccountWithCredentials(const std::string& auth_type,
                                                   const std::optional<std::string>& password,
                                                   const std::optional<std::string>& access_token,
                                                   const std::optional<std::string>& refresh_token,
                                                   const db::NewAccount& account);

  // ---- Aliases and own addresses.
  Result<std::vector<std::string>> ListAccountAliases(int64_t account_id);
  Error AddAccountAlias(int64_t account_id, const std::string& address);
  Error RemoveAccountAlias(int64_t account_id, const std::string& address);
  Result<std::vector<std::string>> ListAccountDomainAliases(int64_t account_id);
  Error AddAccountDomainAlias(int64_t account_id, const std::string& domain);
  Error RemoveAccountDomainAlias(int64_t account_id, const std::string& domain);
  Result<std::vector<std::string>> ListOwnAddresses();
  Result<std::vector<db::SelfAddress>> ListAccountSelfAddresses(int64_t account_id);

  // ---- The user's own Google client pair.
  Result<wire::OAuthOverrideStatus> GetOAuthOverride();
  Error SetOAuthOverride(const std::string& client_id, const std::string& client_secret);
  Error ClearOAuthOverride();

  // ---- Browser sign-in, signing in again, new passwords.
  // The signed-in mailbox must be the typed address (Google) or, when one
  // was typed, the typed address (Microsoft); a re-authorisation must sign
  // in the account's own mailbox. A mismatch, or a mailbox that cannot be
  // read, stores nothing.
  Result<db::Account> StartGoogleOAuth(const std::string& address, int64_t group_id);
  Result<db::Account> StartMicrosoftOAuth(const std::string& typed_address, int64_t group_id);
  // On a failed republish to the sync server both the account and the
  // error come back: the new tokens are stored here all the same.
  std::pair<std::optional<db::Account>, Error> ReauthorizeGoogleAccount(int64_t account_id);
  std::pair<std::optional<db::Account>, Error> ReauthorizeMicrosoftAccount(int64_t account_id);
  bool MicrosoftOAuthConfigured();
  // The new password is proved at the IMAP and the SMTP server before it
  // replaces the stored one.
  Error ReconnectPasswordAccount(const Context& ctx, int64_t account_id, const std::string& password);
  // New mail servers for a password account: the stored password is proved
  // at the new IMAP and SMTP servers before they replace the old ones, then
  // the sync server is told and the account's session starts over.
  Error UpdateAccountServers(const Context& ctx, int64_t account_id, const std::string& imap_host,
                             int64_t imap_port, const std::string& smtp_host, int64_t smtp_port);
  // A sign-in of this computer's own for an account it holds without one
  // (made from the sync server's record, which another device has since
  // withdrawn): the password is proved at the given servers, then the
  // password, the servers and the sign-in kind are stored, the account is
  // switched on and syncs from the mail server by itself.
  Error SignInHere(const Context& ctx, int64_t account_id, const std::string& password, const std::string& imap_host,
                   int64_t imap_port, const std::string& smtp_host, int64_t smtp_port);
  // "oauth2" or "password".
  std::string AccountReauthType(const db::Account& account);

  // ---- Life cycle.
  Error DeleteAccount(int64_t account_id, const std::string& confirmation);
  Error SetAccountEnabled(int64_t account_id, bool enabled);
  Error ResyncAccount(int64_t account_id);
  Error UpdateAccountGroup(int64_t account_id, int64_t group_id);
  // Enqueues every group, alias, signature and default-sender record.
  Error BackfillSync();
  // Every account's aliases (plain ones first, then domains), accounts in
  // list order; an account whose aliases cannot be read is skipped.
  Error BackfillAliases();
  // True when it republished the aliases; once per installation, and only
  // while cross-device sync is on.
  Result<bool> ResendAccountAliasesOnce();

  // ---- Signatures and default sender.
  Result<db::AccountSignature> GetAccountSignature(int64_t account_id);
  Result<std::vector<db::AccountSignature>> ListAccountSignatures();
  Result<db::AccountSignature> SetAccountSignature(int64_t account_id, const std::string& text, bool on_new,
                                                   bool on_reply);
  Result<int64_t> GetDefaultFromAccount(int64_t group_id);
  Error SetDefaultFromAccount(int64_t group_id, int64_t account_id);
  // True when it republished; runs once per installation, and only while
  // cross-device sync is on.
  Result<bool> ResendComposeSettingsOnce();
  Error BackfillComposeSettings();
  // The shared steps of the resends: nothing without the queue, while sync
  // is off or once `marker` is set; a failed `republish` leaves it empty.
  Result<bool> resendOnce(const char* marker, const std::function<Error()>& republish);

  // Records from other devices. `resolved` false: no local account matches
  // yet; the caller keeps the record for later. A change emits
  // "compose:settings-changed".
  struct Applied {
    int64_t id = 0;  // the account (signature) or group (default sender)
    bool changed = false;
    bool resolved = false;
  };
  Result<Applied> ApplySyncedSignature(const std::string& key, const std::string& payload, bool deleted);
  Result<Applied> ApplySyncedDefaultFrom(const std::string& key, bool present);

 private:
  db::Database& db() { return *DB; }
  Context BackgroundCtx() const;
  Error CheckMailHosts(const std::string& imap_host, const std::optional<std::string>& smtp_host);
  // CheckSendLogin at the server the account sends through.
  Error CheckSendServer(const Context& ctx, const std::string& address, const std::string& password,
                        const std::string& provider, const std::string& imap_host,
                        const std::optional<std::string>& smtp_host, const std::optional<int64_t>& smtp_port);
  // The password's login at the account's IMAP and SMTP servers.
  Error provePasswordAt(const Context& ctx, const db::Account& a, const std::string& password);
  // The account with these mail servers, refused when one is missing, a
  // port is out of range or a host may not be dialled.
  Result<db::Account> withServers(const db::Account& a, const std::string& imap_host, int64_t imap_port,
                                  const std::string& smtp_host, int64_t smtp_port);
  // An account made from the sync server's record has a sign-in here now:
  // it takes the sign-in's kind, is switched on and its session starts.
  Error startSyncingHere(const db::Account& a, const std::string& auth_method);
  // After new tokens were stored: the account's sign-in here, the sync
  // server told, the session restarted.
  std::pair<std::optional<db::Account>, Error> finishReauthorize(const db::Account& a);
  Error ReconcileGroupSync(int64_t account_id);
  Error RepublishCloudCredential(int64_t account_id, const std::string& address);
  void LogReconcileFailure(const db::Account& a, const Error& err);
  Error PersistOAuthTokens(int64_t account_id, const oauth::TokenResponse& tokens, const std::string& provider,
                           const std::string& scope);
  // The tokens and the signed-in mailbox's address.
  Result<std::pair<oauth::TokenResponse, std::string>> RunSignIn(bool microsoft, const std::string& login_hint);
  // Clears a failed onboarding of the address and inserts the new row.
  Result<db::Account> InsertOAuthAccount(const db::NewAccount& a);
  void EnqueueAliasSync(int64_t account_id, const std::string& alias, bool deleted);
  void EnqueueSignatureSync(int64_t account_id, const std::string& text, bool on_new, bool on_reply);
  void EnqueueDefaultFromSync(int64_t account_id, bool deleted);
  void Emit(const std::string& name, const nlohmann::json& payload);
  void EmitRefresh();
  void RemoveAccountFiles(const std::vector<std::string>& paths);
  Result<std::vector<std::string>> AccountFiles(int64_t account_id);
};

}  // namespace kestiva::services::accounts
