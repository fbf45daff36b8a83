// Standin credentials (an account's sign-in held for server-side sync) and
// user secrets, both in the user's own content database and both holding
// only vault-sealed bytes.
#include "core/base/text.h"
#include "server/internal/store/content.h"
#include "server/internal/store/pg/internal.h"
#include "server/internal/store/pg/pg_store.h"

namespace kestiva::server::store {

namespace pg = db::pg;

// Inserts the account's credential or overwrites the one stored under the same user and email. On
// a conflict the SMTP host and port move as a pair, decided by the host alone: with host "a" and
// port 465 stored, a put with an empty host and port 587 keeps "a" and 465. The group fields have
// no such guard, so an empty group here replaces the stored one.
Error PgStore::PutStandinCredential(const std::string& user_id, const StandinCredential& c) {
  if (Error e = CheckUserID(user_id)) return e;
  // The email bound below is the one StoredStandin returns. The other methods look rows up by the
  // lowercased address, so it has to be lowercase here for them to find the row.
  const StandinCredential stored = StoredStandin(c);
  // Taken before a connection is asked for, so updated_at does not include any wait for the pool.
  const int64_t now = NowMillis();
  return pool_.With([&](pg::Conn& conn) -> Error {
    // A device that sends no SMTP settings never erases the stored ones.
    auto r = conn.Exec(
        "INSERT INTO standin_credentials (user_id, account_email, provider, auth_type, imap_host, imap_port, "
        "smtp_host, smtp_port, sealed, transport, group_uuid, group_name, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(user_id, account_email) DO UPDATE SET provider = excluded.provider, auth_type = excluded.auth_type, "
        "imap_host = excluded.imap_host, imap_port = excluded.imap_port, "
        "smtp_host = CASE WHEN excluded.smtp_host = '' THEN standin_credentials.smtp_host ELSE excluded.smtp_host END, "
        "smtp_port = CASE WHEN excluded.smtp_host = '' THEN standin_credentials.smtp_port ELSE excluded.smtp_port END, "
        "sealed = excluded.sealed, transport = excluded.transport, group_uuid = excluded.group_uuid, "
        "group_name = excluded.group_name, updated_at = excluded.updated_at",
        {user_id, stored.AccountEmail, stored.Provider, stored.AuthType, stored.IMAPHost, stored.IMAPPort,
         stored.SMTPHost, stored.SMTPPort, ToBlob(stored.Sealed), stored.Transport, stored.GroupUUID, stored.GroupName,
         now});
    return r ? Error() : r.error();
  });
}

// An account with no stored credential is a successful, empty optional; an error means the id was
// refused or the read failed.
Result<std::optional<StandinCredential>> PgStore::GetStandinCredential(const std::string& user_id,
                                                                     const std::string& email) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& conn) -> Result<std::optional<StandinCredential>> {
    db::Row row = conn.QueryRow(
        "SELECT account_email, provider, auth_type, imap_host, imap_port, smtp_host, smtp_port, sealed, transport, "
        "group_uuid, group_name FROM standin_credentials WHERE user_id = ? AND account_email = ?",
        {user_id, ToLowerASCII(email)});
    // Tested before the general failure check, because a missing row also arrives through Err()
    // and would otherwise be reported as a failed read.
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<StandinCredential>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<StandinCredential>(StandinAt(row));
  });
}

// Changes the group of an existing row and inserts none. An empty argument means "keep", so this
// call cannot clear a group.
Result<bool> PgStore::UpdateStandinCredentialGroup(const std::string& user_id, const std::string& email,
                                                 const std::string& group_uuid, const std::string& group_name) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  const int64_t now = NowMillis();
  return pool_.With([&](pg::Conn& conn) {
    // Each value is bound twice, once for the test and once for the assignment, so the argument
    // order must follow the placeholders. The two fields are decided separately: uuid "g1" with an
    // empty name sets the uuid and keeps the old name. With both empty, updated_at still moves.
    return Touched(conn.Exec(
        "UPDATE standin_credentials SET group_uuid = CASE WHEN ? = '' THEN group_uuid ELSE ? END, "
        "group_name = CASE WHEN ? = '' THEN group_name ELSE ? END, updated_at = ? WHERE user_id = ? AND account_email = ?",
        {group_uuid, group_uuid, group_name, group_name, now, user_id, ToLowerASCII(email)}));
  });
}

// Replaces the SMTP host and port together on an existing row, leaving updated_at as it was.
Result<bool> PgStore::UpdateStandinCredentialSMTP(const std::string& user_id, const std::string& email,
                                                const std::string& smtp_host, int smtp_port) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  // The choice below rests on the host that StandinSMTP returns, not on the raw argument.
  const auto smtp = StandinSMTP(smtp_host, smtp_port);
  const std::string& host = smtp.first;
  const int port = smtp.second;
  return pool_.With([&](pg::Conn& conn) -> Result<bool> {
    // With no host there is nothing to write, and the stored settings stay. The account is only
    // looked up, so that the caller still learns whether it exists.
    if (host.empty()) {
      db::Row row = conn.QueryRow("SELECT 1 FROM standin_credentials WHERE user_id = ? AND account_email = ?",
                                  {user_id, ToLowerASCII(email)});
      if (Is(row.Err(), db::kErrNoRows)) return false;
      if (!row.ok()) return Fail(row.Err());
      return true;
    }
    return Touched(conn.Exec("UPDATE standin_credentials SET smtp_host = ?, smtp_port = ? WHERE user_id = ? AND account_email = ?",
                             {host, port, user_id, ToLowerASCII(email)}));
  });
}

// Deleting an account that has no row succeeds too, as the number of deleted rows is not looked
// at.
Error PgStore::DeleteStandinCredential(const std::string& user_id, const std::string& email) {
  if (Error e = CheckUserID(user_id)) return e;
  return pool_.With([&](pg::Conn& conn) -> Error {
    auto r = conn.Exec("DELETE FROM standin_credentials WHERE user_id = ? AND account_email = ?",
                       {user_id, ToLowerASCII(email)});
    return r ? Error() : r.error();
  });
}

// Keeps one value for each user and key. The bytes are stored as given, so they must arrive
// already sealed. DeleteUser clears this table along with the user.
Error PgStore::PutUserSecret(const std::string& user_id, const std::string& key, std::string_view sealed) {
  if (Error e = CheckUserID(user_id)) return e;
  const int64_t now = NowMillis();
  return pool_.With([&](pg::Conn& conn) -> Error {
    // A single upsert rather than a read and then a write: two writers of the same key do not fail
    // on the duplicate, and the later one's bytes stand.
    auto r = conn.Exec(
        "INSERT INTO user_secrets (user_id, secret_key, sealed, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(user_id, secret_key) DO UPDATE SET sealed = excluded.sealed, updated_at = excluded.updated_at",
        {user_id, key, ToBlob(sealed), now});
    return r ? Error() : r.error();
  });
}

Result<std::optional<std::string>> PgStore::GetUserSecret(const std::string& user_id, const std::string& key) {
  if (Error e = CheckUserID(user_id)) return Fail(e);
  return pool_.With([&](pg::Conn& conn) -> Result<std::optional<std::string>> {
    // The key is matched exactly, without the lowercasing that account emails get.
    db::Row row = conn.QueryRow("SELECT sealed FROM user_secrets WHERE user_id = ? AND secret_key = ?", {user_id, key});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<std::string>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<std::string>(FromBlob(row.BlobAt(0)));
  });
}

// Can be repeated: a key that is already gone is a success, not an error.
Error PgStore::DeleteUserSecret(const std::string& user_id, const std::string& key) {
  if (Error e = CheckUserID(user_id)) return e;
  return pool_.With([&](pg::Conn& conn) -> Error {
    auto r = conn.Exec("DELETE FROM user_secrets WHERE user_id = ? AND secret_key = ?", {user_id, key});
    return r ? Error() : r.error();
  });
}

}  // namespace kestiva::server::store
