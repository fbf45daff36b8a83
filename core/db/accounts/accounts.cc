/*
 * Turns typed calls into SQL on the accounts, account_groups and account_credentials tables and
 * the app_settings rows tied to an account id. The functions keep no state between calls: each
 * works on the database or transaction it is handed. Full records are read by column position, so
 * a SELECT list and the function that scans it must change together. Lists go through ReadAll,
 * single rows through QueryRow, whose error is passed on unless a missing row has a meaning of its
 * own. The two create functions for groups and accounts insert first and then read the row back,
 * so callers get the id and the column defaults the database filled in.
 */
#include "core/db/accounts/accounts.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/internal.h"
#include "core/db/sqlite/scan_util.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

using namespace scan;

// scanGroup reads these six columns by position, 0 to 5; a new column belongs at the end, with a
// matching line there.
constexpr const char* kGroupColumns = "SELECT id, name, color, icon, sort_order, created_at FROM account_groups";

// The account column list: every read that returns an Account selects
// these 20 columns in this order.
constexpr const char* kAccountColumns =
    "SELECT id, group_id, email, provider, imap_host, imap_port, smtp_host, smtp_port, auth_method, "
    "is_active, setup_completed, setup_step, sync_enabled, created_at, last_sync, display_name, "
    "history_window_days, cloud_mode, sync_transport, backfill_ceiling_days FROM accounts";

// A template so that one body serves both the single Row of QueryRow and the Rows cursor of Query.
template <class R>
AccountGroup scanGroup(const R& r) {
  AccountGroup g;
  g.ID = r.Int64(0);
  g.Name = r.Text(1);
  g.Color = OptText(r, 2);
  g.Icon = OptText(r, 3);
  g.SortOrder = r.Int64(4);
  g.CreatedAt = TimeOrZero(r, 5);
  return g;
}

// The indexes 0 to 19 follow kAccountColumns exactly. Swapping two columns of the same kind there
// would still compile and quietly fill the wrong fields. The Opt helpers keep a NULL apart from an
// empty text or a 0, which FillAccountSMTP and RemovedElsewhere's value_or depend on.
template <class R>
Account scanAccount(const R& r) {
  Account a;
  a.ID = r.Int64(0);
  a.GroupID = r.Int64(1);
  a.Email = r.Text(2);
  a.Provider = r.Text(3);
  a.IMAPHost = r.Text(4);
  a.IMAPPort = r.Int64(5);
  a.SMTPHost = OptText(r, 6);
  a.SMTPPort = OptInt(r, 7);
  a.AuthMethod = OptText(r, 8);
  a.IsActive = r.Bool(9);
  a.SetupCompleted = r.Bool(10);
  a.SetupStep = OptText(r, 11);
  a.SyncEnabled = r.Bool(12);
  a.CreatedAt = TimeOrZero(r, 13);
  a.LastSync = OptTime(r, 14);
  a.DisplayName = OptText(r, 15);
  a.HistoryWindowDays = r.Int64(16);
  a.CloudMode = r.Bool(17);
  a.SyncTransport = r.Text(18);
  a.BackfillCeilingDays = r.Int64(19);
  return a;
}

// Reads every row of a query with `scan`; a failure part-way gives the
// error and no list, never a shortened one.
template <class T, class F>
Result<std::vector<T>> ReadAll(Result<Rows> rows, F scan_row) {
  // The query itself may have failed, in which case there is no cursor to step through.
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  while (rows->Next()) out.push_back(scan_row(*rows));
  // Next() returns false both at the end and on a read error, so only this check tells a complete
  // list from a broken one.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The condition is pasted into the SQL as it stands, which is why callers can append an ORDER BY
// to it. Pass only fixed text here and hand values over through args, one for each "?".
Result<std::vector<Account>> listAccountsWhere(Database& db, const char* condition, const Args& args = {}) {
  return ReadAll<Account>(db.Query(std::string(kAccountColumns) + " WHERE " + condition, args),
                          [](const Rows& r) { return scanAccount(r); });
}

// Removes three exact keys plus the cloudpull keys that end in the account id, except those under
// cloudpull.agentout. The last pattern starts with a dot so that whole ids match: for account 1 it
// is "%.1", which takes cloudpull.cursor.1 but leaves cloudpull.cursor.11.
constexpr const char* kDeleteScopedSettings =
    "DELETE FROM app_settings WHERE key IN (?, ?, ?) "
    "OR (key LIKE 'cloudpull.%' AND key NOT LIKE 'cloudpull.agentout.%' AND key LIKE ?)";

// Supplies the four values in placeholder order. It counts on accountScopedSettingKeys returning
// exactly three keys; a fourth would need another "?" in the IN list and another entry here.
Args ScopedSettingArgs(int64_t account_id) {
  auto keys = accountScopedSettingKeys(account_id);
  return {keys[0], keys[1], keys[2], "%." + std::to_string(account_id)};
}

// Shared by both delete overloads, so that a failure names the account whether it came from the
// database or from a transaction.
Error ScopedSettingsErr(int64_t account_id, Result<ExecResult> r) {
  if (r) return {};
  return Wrap("delete per-account settings of account " + std::to_string(account_id), r.error());
}

}  // namespace

// ---------------------------------------------------------------- groups

Result<AccountGroup> CreateAccountGroup(Database& db, const NewAccountGroup& g) {
  auto r = db.Exec("INSERT INTO account_groups (name, color, icon, sort_order) VALUES (?, ?, ?, ?)",
                   {g.Name, g.Color, g.Icon, g.SortOrder});
  if (!r) return Fail(r.error());
  return GetAccountGroup(db, r->last_insert_id);
}

// An unknown id comes back as the error of QueryRow, kErrNoRows, not as an empty group.
Result<AccountGroup> GetAccountGroup(Database& db, int64_t id) {
  Row r = db.QueryRow(std::string(kGroupColumns) + " WHERE id = ?", {id});
  if (!r.ok()) return Fail(r.Err());
  return scanGroup(r);
}

// Groups with the same sort_order fall back to id, which keeps their order the same from call to
// call.
Result<std::vector<AccountGroup>> ListAccountGroups(Database& db) {
  return ReadAll<AccountGroup>(db.Query(std::string(kGroupColumns) + " ORDER BY sort_order, id"),
                               [](const Rows& r) { return scanGroup(r); });
}

// ---------------------------------------------------------------- accounts

Result<Account> CreateAccount(Database& db, const NewAccount& a) {
  // Columns not named here, such as is_active and sync_enabled, take the table's defaults. An
  // address that is already stored breaks the unique key, and the call ends before any setting is
  // touched.
  auto r = db.Exec(
      "INSERT INTO accounts (group_id, email, provider, imap_host, imap_port, smtp_host, smtp_port, "
      "auth_method, setup_completed, setup_step, xdevice_sync_enabled) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
      {a.GroupID, a.Email, a.Provider, a.IMAPHost, a.IMAPPort, a.SMTPHost, a.SMTPPort, a.AuthMethod,
       a.SetupCompleted, a.SetupStep});
  if (!r) return Fail(r.error());
  int64_t id = r->last_insert_id;
  // Ids can come back after a delete; cursors and pass times left under
  // this id by an earlier account must not apply to the new one.
  if (Error err = deleteAccountScopedSettings(db, id)) {
    // The account row is already stored at this point, so a failed clean-up is logged and the new
    // account is still returned.
    Logf("db: create account %lld: %s", static_cast<long long>(id), err.Message().c_str());
  }
  return GetAccount(db, id);
}

Result<Account> GetAccount(Database& db, int64_t id) {
  Row r = db.QueryRow(std::string(kAccountColumns) + " WHERE id = ?", {id});
  if (!r.ok()) return Fail(r.Err());
  return scanAccount(r);
}

Result<Account> GetAccountByEmail(Database& db, const std::string& email) {
  Row r = db.QueryRow(std::string(kAccountColumns) + " WHERE email = ?", {email});
  if (!r.ok()) return Fail(r.Err());
  return scanAccount(r);
}

// Both sides of the comparison are lower-cased, while the unique key tells upper and lower case
// apart. Two accounts can therefore match one address, and LIMIT 1 picks one of them without a
// promise as to which.
Result<std::optional<int64_t>> AccountIDByEmail(Database& db, const std::string& email) {
  Row r = db.QueryRow("SELECT id FROM accounts WHERE lower(email) = ? LIMIT 1",
                      {ToLowerASCII(TrimSpace(email))});
  // A missing row is an error too, so it has to be picked out before the general check below,
  // which would report it as a failure.
  if (Is(r.Err(), kErrNoRows)) return std::optional<int64_t>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<int64_t>(r.Int64(0));
}

Result<std::vector<Account>> ListAccounts(Database& db) {
  return ReadAll<Account>(db.Query(std::string(kAccountColumns) + " ORDER BY created_at"),
                          [](const Rows& r) { return scanAccount(r); });
}

Result<std::vector<Account>> ListIncompleteSetupAccounts(Database& db) {
  return listAccountsWhere(db, "setup_completed = 0 ORDER BY created_at");
}

Result<std::vector<Account>> ListSyncEnabledAccounts(Database& db) {
  return listAccountsWhere(db, "sync_enabled = 1");
}

// Either half is enough. An account with sync_enabled 0 is still listed when cloud_mode and
// is_active are both 1, but with is_active 0 as well it drops out.
Result<std::vector<Account>> ListSyncableAccounts(Database& db) {
  return listAccountsWhere(db, "sync_enabled = 1 OR (cloud_mode = 1 AND is_active = 1)");
}

// The id settles the order of accounts with equal created_at.
Result<std::vector<Account>> ListAccountsInGroup(Database& db, int64_t group_id) {
  return listAccountsWhere(db, "group_id = ? ORDER BY created_at, id", {group_id});
}

// Includes inactive accounts and promises no order; a caller that needs one must sort.
Result<std::vector<int64_t>> ListAccountIDsByGroup(Database& db, int64_t group_id) {
  return ReadAll<int64_t>(db.Query("SELECT id FROM accounts WHERE group_id = ?", {group_id}),
                          [](const Rows& r) { return r.Int64(0); });
}

Result<std::vector<int64_t>> ListActiveAccountIDsByGroup(Database& db, int64_t group_id) {
  return ReadAll<int64_t>(
      db.pointQuery("SELECT id FROM accounts WHERE group_id = ? AND is_active = 1 ORDER BY id", {group_id}),
      [](const Rows& r) { return r.Int64(0); });
}

// The second half of the condition has to agree with RemovedElsewhere. It need not test is_active
// = 0, because active accounts already pass the first half. An inactive account with the "cloud"
// method but cloud_mode 1 passes neither.
Result<std::vector<int64_t>> ListShownAccountIDsByGroup(Database& db, int64_t group_id) {
  return ReadAll<int64_t>(db.pointQuery("SELECT id FROM accounts WHERE group_id = ? AND (is_active = 1 OR "
                                        "(auth_method = ? AND cloud_mode = 0)) ORDER BY id",
                                        {group_id, std::string(kHubMadeAuthMethod)}),
                          [](const Rows& r) { return r.Int64(0); });
}

// An account without an auth method counts as "", which never equals kHubMadeAuthMethod.
bool RemovedElsewhere(const Account& a) {
  return a.AuthMethod.value_or("") == kHubMadeAuthMethod && !a.CloudMode && !a.IsActive;
}

// The name is trimmed before it is tested, so one made only of blanks is stored as NULL, not as an
// empty text.
Error UpdateAccountDisplayName(Database& db, int64_t id, const std::string& name) {
  std::string trimmed(TrimSpace(name));
  return ExecError(db.Exec("UPDATE accounts SET display_name = ? WHERE id = ?",
                         {trimmed.empty() ? Value() : Value(trimmed), id}));
}

Error UpdateAccountGroup(Database& db, int64_t id, int64_t group_id) {
  return ExecError(db.Exec("UPDATE accounts SET group_id = ? WHERE id = ?", {group_id, id}));
}

// Only the SMTP port is turned into NULL, for 0 and for negative values. An empty smtp_host is
// stored as "", and FillAccountSMTP treats that as not set.
Error UpdateAccountServers(Database& db, int64_t id, const std::string& imap_host, int64_t imap_port,
                           const std::string& smtp_host, int64_t smtp_port) {
  return ExecError(db.Exec(
      "UPDATE accounts SET imap_host = ?, imap_port = ?, smtp_host = ?, smtp_port = ? WHERE id = ?",
      {imap_host, imap_port, smtp_host, smtp_port > 0 ? Value(smtp_port) : Value(nullptr), id}));
}

Error UpdateAccountSetupStep(Database& db, int64_t id, const std::string& step) {
  return ExecError(db.Exec("UPDATE accounts SET setup_step = ? WHERE id = ?", {step, id}));
}

// Flag and step change in one statement, so a reader never finds a completed account with an
// earlier step.
Error MarkAccountSetupCompleted(Database& db, int64_t id) {
  return ExecError(
      db.Exec("UPDATE accounts SET setup_completed = 1, setup_step = 'completed' WHERE id = ?", {id}));
}

Error SetAccountActive(Database& db, int64_t id, bool active) {
  return ExecError(db.Exec("UPDATE accounts SET is_active = ?, sync_enabled = ? WHERE id = ?", {active, active, id}));
}

// Replacing the auth method matters beyond the sign-in: if the account is switched off later,
// ListShownAccountIDsByGroup no longer counts it as removed elsewhere. The cloud_mode column is
// left as it is.
Error AdoptOwnSignIn(Database& db, int64_t id, const std::string& auth_method) {
  return ExecError(db.Exec("UPDATE accounts SET auth_method = ?, is_active = 1, sync_enabled = 1 WHERE id = ?",
                           {auth_method, id}));
}

Error SetAccountSyncTransport(Database& db, int64_t id, const std::string& transport) {
  return ExecError(db.Exec("UPDATE accounts SET sync_transport = ? WHERE id = ?", {transport, id}));
}

Result<std::string> AccountSyncTransport(Database& db, int64_t id) {
  Row r = db.QueryRow("SELECT sync_transport FROM accounts WHERE id = ?", {id});
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

// A blank host returns false before the database is used, so a port alone is never stored.
Result<bool> FillAccountSMTP(Database& db, int64_t id, const std::string& host, int64_t port) {
  std::string h(TrimSpace(host));
  if (h.empty()) return false;
  if (port == 0) port = 587;
  // The test for a missing host is part of the UPDATE, so no other write can slip in between test
  // and change. The host alone decides: where it is missing, a port already stored is replaced
  // too.
  auto r = db.Exec(
      "UPDATE accounts SET smtp_host = ?, smtp_port = ? "
      "WHERE id = ? AND (smtp_host IS NULL OR smtp_host = '')",
      {h, port, id});
  if (!r) return Fail(r.error());
  // False covers both a host that was already set and an id that matches no account.
  return r->rows_affected > 0;
}

// ---------------------------------------------------------------- credentials

Error CreateAccountCredential(Database& db, int64_t account_id, const std::string& auth_type,
                              const std::optional<std::string>& password_encrypted,
                              const std::optional<std::string>& access_token_encrypted,
                              const std::optional<std::string>& refresh_token_encrypted) {
  // A plain insert: account_id is unique in this table, so a second credential for the same
  // account is an error. Use the upserts below to replace one.
  return ExecError(db.Exec(
      "INSERT INTO account_credentials (account_id, auth_type, password_encrypted, "
      "access_token_encrypted, refresh_token_encrypted) VALUES (?, ?, ?, ?, ?)",
      {account_id, auth_type, password_encrypted, access_token_encrypted, refresh_token_encrypted}));
}

// The update list leaves out password_encrypted, which is how the password survives the switch. In
// the COALESCE, excluded is the row being offered and the bare name is the stored one, so a null
// refresh token falls back to what is stored, while the access token and expiry are always
// replaced.
Error UpsertOAuthCredential(Database& db, int64_t account_id, const std::string& access_token_encrypted,
                            const std::optional<std::string>& refresh_token_encrypted, TimePoint expiry,
                            const std::string& oauth_provider, const std::string& scope) {
  return ExecError(db.Exec(
      "INSERT INTO account_credentials (account_id, auth_type, access_token_encrypted, "
      "refresh_token_encrypted, token_expiry, oauth_provider, oauth_scope) "
      "VALUES (?, 'oauth2', ?, ?, ?, ?, ?) "
      "ON CONFLICT(account_id) DO UPDATE SET auth_type = excluded.auth_type, "
      "access_token_encrypted = excluded.access_token_encrypted, "
      "refresh_token_encrypted = COALESCE(excluded.refresh_token_encrypted, refresh_token_encrypted), "
      "token_expiry = excluded.token_expiry, oauth_provider = excluded.oauth_provider, "
      "oauth_scope = excluded.oauth_scope, updated_at = CURRENT_TIMESTAMP",
      {account_id, access_token_encrypted, refresh_token_encrypted, expiry, oauth_provider, scope}));
}

// Unlike the OAuth upsert, the kind comes from the caller, "app_password" for example. Expiry,
// provider and scope stay along with the tokens, so auth_type is what tells which half is in use.
Error UpsertPasswordCredential(Database& db, int64_t account_id, const std::string& password_encrypted,
                               const std::string& auth_type) {
  return ExecError(db.Exec(
      "INSERT INTO account_credentials (account_id, auth_type, password_encrypted) VALUES (?, ?, ?) "
      "ON CONFLICT(account_id) DO UPDATE SET auth_type = excluded.auth_type, "
      "password_encrypted = excluded.password_encrypted, updated_at = CURRENT_TIMESTAMP",
      {account_id, auth_type, password_encrypted}));
}

// Only updates: an account without a credential row gets none, and the call still succeeds.
Error UpdateOAuthAccessToken(Database& db, int64_t account_id, const std::string& access_token_encrypted,
                             TimePoint expiry) {
  return ExecError(db.Exec(
      "UPDATE account_credentials SET access_token_encrypted = ?, token_expiry = ?, "
      "updated_at = CURRENT_TIMESTAMP WHERE account_id = ?",
      {access_token_encrypted, expiry, account_id}));
}

Result<AccountCredential> GetAccountCredential(Database& db, int64_t account_id) {
  Row r = db.QueryRow(
      "SELECT id, account_id, auth_type, password_encrypted, access_token_encrypted, "
      "refresh_token_encrypted, token_expiry, oauth_provider, oauth_scope, created_at, updated_at "
      "FROM account_credentials WHERE account_id = ?",
      {account_id});
  if (!r.ok()) return Fail(r.Err());
  // Positions 0 to 10 follow the SELECT above. After a change of kind both the password and the
  // tokens can be present.
  AccountCredential c;
  c.ID = r.Int64(0);
  c.AccountID = r.Int64(1);
  c.AuthType = r.Text(2);
  c.PasswordEncrypted = OptText(r, 3);
  c.AccessTokenEncrypted = OptText(r, 4);
  c.RefreshTokenEncrypted = OptText(r, 5);
  c.TokenExpiry = OptTime(r, 6);
  c.OAuthProvider = OptText(r, 7);
  c.OAuthScope = OptText(r, 8);
  c.CreatedAt = TimeOrZero(r, 9);
  c.UpdatedAt = TimeOrZero(r, 10);
  return c;
}

Result<std::string> GetAccountAuthType(Database& db, int64_t account_id) {
  Row r = db.QueryRow("SELECT auth_type FROM account_credentials WHERE account_id = ?", {account_id});
  // Here a missing row is a normal answer, the empty kind; other errors still reach the caller.
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

// EXISTS yields one row whatever it finds, so an account without a credential gives false, not
// kErrNoRows.
Result<bool> AccountHasCredential(Database& db, int64_t account_id) {
  Row r = db.QueryRow("SELECT EXISTS(SELECT 1 FROM account_credentials WHERE account_id = ?)", {account_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

// ---------------------------------------------------------------- scoped settings

std::vector<std::string> accountScopedSettingKeys(int64_t account_id) {
  // ScopedSettingArgs picks these by index. The cloudpull keys are not listed because the LIKE
  // pattern in kDeleteScopedSettings finds them.
  std::string id = std::to_string(account_id);
  return {"hub.first_pass." + id, "gmail.history_id." + id, "history.last_pass." + id};
}

Error deleteAccountScopedSettings(Database& db, int64_t account_id) {
  return ScopedSettingsErr(account_id, db.Exec(kDeleteScopedSettings, ScopedSettingArgs(account_id)));
}

// For callers already inside a transaction: the delete is then committed or rolled back with the
// rest of their work.
Error deleteAccountScopedSettings(Tx& tx, int64_t account_id) {
  return ScopedSettingsErr(account_id, tx.Exec(kDeleteScopedSettings, ScopedSettingArgs(account_id)));
}

// The name accounts.h offers to other code; the work is done by the Database overload above.
Error DeleteAccountScopedSettings(Database& db, int64_t account_id) {
  return deleteAccountScopedSettings(db, account_id);
}

}  // namespace kestiva::db
