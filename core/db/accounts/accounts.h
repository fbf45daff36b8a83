// Accounts, the groups that hold them, and each account's sign-in
// credential, plus the app-settings keys that belong to an account id.
//
// Credentials arrive sealed (the callers run them through
// encryption::Encrypt) and leave sealed: nothing here ever sees a secret in
// the clear. Single-row reads report a missing row with kErrNoRows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct AccountGroup {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Color;
  std::optional<std::string> Icon;
  int64_t SortOrder = 0;
  TimePoint CreatedAt{};
};

struct NewAccountGroup {
  std::string Name;
  std::optional<std::string> Color{};
  std::optional<std::string> Icon{};
  int64_t SortOrder = 0;
};

struct Account {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Email;
  std::string Provider;
  std::string IMAPHost;
  int64_t IMAPPort = 0;
  std::optional<std::string> SMTPHost;
  std::optional<int64_t> SMTPPort;
  std::optional<std::string> AuthMethod;
  bool IsActive = false;
  bool SetupCompleted = false;
  std::optional<std::string> SetupStep;
  bool SyncEnabled = false;
  TimePoint CreatedAt{};
  std::optional<TimePoint> LastSync;
  std::optional<std::string> DisplayName;
  int64_t HistoryWindowDays = 0;
  bool CloudMode = false;
  std::string SyncTransport;
  int64_t BackfillCeilingDays = 0;
};

struct NewAccount {
  int64_t GroupID = 0;
  std::string Email;
  std::string Provider;
  std::string IMAPHost;
  int64_t IMAPPort = 0;
  std::optional<std::string> SMTPHost{};
  std::optional<int64_t> SMTPPort{};
  std::optional<std::string> AuthMethod{};
  bool SetupCompleted = false;
  std::optional<std::string> SetupStep{};
};

struct AccountCredential {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string AuthType;
  std::optional<std::string> PasswordEncrypted;
  std::optional<std::string> AccessTokenEncrypted;
  std::optional<std::string> RefreshTokenEncrypted;
  std::optional<TimePoint> TokenExpiry;
  std::optional<std::string> OAuthProvider;
  std::optional<std::string> OAuthScope;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// ---- Groups.
Result<AccountGroup> CreateAccountGroup(Database& db, const NewAccountGroup& g);
Result<AccountGroup> GetAccountGroup(Database& db, int64_t id);
Result<std::vector<AccountGroup>> ListAccountGroups(Database& db);

// ---- Accounts.
Result<Account> CreateAccount(Database& db, const NewAccount& a);
Result<Account> GetAccount(Database& db, int64_t id);
// Exact, case-sensitive match.
Result<Account> GetAccountByEmail(Database& db, const std::string& email);
// Trimmed, case-insensitive; nullopt when no account has the address.
Result<std::optional<int64_t>> AccountIDByEmail(Database& db, const std::string& email);
Result<std::vector<Account>> ListAccounts(Database& db);
Result<std::vector<Account>> ListIncompleteSetupAccounts(Database& db);
Result<std::vector<Account>> ListSyncEnabledAccounts(Database& db);
Result<std::vector<Account>> ListSyncableAccounts(Database& db);
Result<std::vector<Account>> ListAccountsInGroup(Database& db, int64_t group_id);
Result<std::vector<int64_t>> ListAccountIDsByGroup(Database& db, int64_t group_id);
// On the point-read pool: asked for by nearly every view.
Result<std::vector<int64_t>> ListActiveAccountIDsByGroup(Database& db, int64_t group_id);
// The accounts whose stored mail the group's lists, counts and
// conversations show: the active ones, and one this device had only from
// the sync server (no sign-in of its own) that was switched off when
// another device removed it there. Its mail stays here until the user signs
// in to it here or removes it. On the point-read pool, in id order.
Result<std::vector<int64_t>> ListShownAccountIDsByGroup(Database& db, int64_t group_id);
// A blank name clears it (stored as NULL).
Error UpdateAccountDisplayName(Database& db, int64_t id, const std::string& name);
Error UpdateAccountGroup(Database& db, int64_t id, int64_t group_id);
// The account's mail servers; an SMTP port of 0 is stored as NULL (the
// default port).
Error UpdateAccountServers(Database& db, int64_t id, const std::string& imap_host, int64_t imap_port,
                           const std::string& smtp_host, int64_t smtp_port);
Error UpdateAccountSetupStep(Database& db, int64_t id, const std::string& step);
Error MarkAccountSetupCompleted(Database& db, int64_t id);
// Turns the account on or off as a whole: active and syncing together.
Error SetAccountActive(Database& db, int64_t id, bool active);
// The sign-in kind of an account made from the sync server's record: this
// device holds no sign-in of its own for it.
inline constexpr char kHubMadeAuthMethod[] = "cloud";
// The account is one ListShownAccountIDsByGroup lists though it is not
// active: made from the sync server's record, and switched off when another
// device removed it there. Nothing on this device reaches its mail server.
bool RemovedElsewhere(const Account& a);
// The account signs in on this device now ("password", "oauth2"), and is
// switched on.
Error AdoptOwnSignIn(Database& db, int64_t id, const std::string& auth_method);
Error SetAccountSyncTransport(Database& db, int64_t id, const std::string& transport);
Result<std::string> AccountSyncTransport(Database& db, int64_t id);
// Fills SMTP host and port (0 means 587) only where none is set yet; true
// when the row changed.
Result<bool> FillAccountSMTP(Database& db, int64_t id, const std::string& host, int64_t port);

// ---- Credentials (values already sealed).
Error CreateAccountCredential(Database& db, int64_t account_id, const std::string& auth_type,
                              const std::optional<std::string>& password_encrypted,
                              const std::optional<std::string>& access_token_encrypted,
                              const std::optional<std::string>& refresh_token_encrypted);
// Switches the credential to "oauth2"; a null refresh token keeps the
// stored one, the password stays.
Error UpsertOAuthCredential(Database& db, int64_t account_id, const std::string& access_token_encrypted,
                            const std::optional<std::string>& refresh_token_encrypted, TimePoint expiry,
                            const std::string& oauth_provider, const std::string& scope);
// Switches to a password credential; the tokens stay.
Error UpsertPasswordCredential(Database& db, int64_t account_id, const std::string& password_encrypted,
                               const std::string& auth_type);
Error UpdateOAuthAccessToken(Database& db, int64_t account_id, const std::string& access_token_encrypted,
                             TimePoint expiry);
Result<AccountCredential> GetAccountCredential(Database& db, int64_t account_id);
// Empty when the account has no credential.
Result<std::string> GetAccountAuthType(Database& db, int64_t account_id);
Result<bool> AccountHasCredential(Database& db, int64_t account_id);

// ---- App-settings keys that go with an account id.
Error DeleteAccountScopedSettings(Database& db, int64_t account_id);

}  // namespace kestiva::db
