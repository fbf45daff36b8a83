// Standin credentials (an account's sign-in held for server-side sync) and
// user secrets, both in the user's own content database and both holding
// only vault-sealed bytes.
#include "core/base/text.h"
#include "server/internal/store/content.h"
#include "server/internal/store/internal.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {

// Writes the whole credential as one upsert keyed by account_email. Apart from the SMTP pair, an
// existing row takes each new value even when it is empty: a put without a group blanks the stored
// group, where UpdateStandinCredentialGroup would keep it.
Error SqliteStore::PutStandinCredential(const std::string& user_id, const StandinCredential& c) {
  auto h = Content(user_id);
  if (!h) return h.error();
  // The other methods look rows up by ToLowerASCII of the address, so the address stored here must
  // be in that same form; a row kept as "Bob@x" would not be found by a lookup for "bob@x".
  const StandinCredential stored = StoredStandin(c);
  const int64_t now = NowMillis();
  // Both SMTP columns test the new host, so host and port move as a pair: with "mail.a" and 465
  // stored, a put with an empty host and port 587 leaves "mail.a" and 465. The lambda may capture
  // locals by reference because With runs it before returning.
  return (*h)->With([&](db::Conn& conn) -> Error {
    // A device that sends no SMTP settings never erases the stored ones.
    auto r = conn.Exec(
        "INSERT INTO standin_credentials (account_email, provider, auth_type, imap_host, imap_port, smtp_host, "
        "smtp_port, sealed, transport, group_uuid, group_name, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(account_email) DO UPDATE SET provider = excluded.provider, auth_type = excluded.auth_type, "
        "imap_host = excluded.imap_host, imap_port = excluded.imap_port, "
        "smtp_host = CASE WHEN excluded.smtp_host = '' THEN standin_credentials.smtp_host ELSE excluded.smtp_host END, "
        "smtp_port = CASE WHEN excluded.smtp_host = '' THEN standin_credentials.smtp_port ELSE excluded.smtp_port END, "
        "sealed = excluded.sealed, transport = excluded.transport, group_uuid = excluded.group_uuid, "
        "group_name = excluded.group_name, updated_at = excluded.updated_at",
        {stored.AccountEmail, stored.Provider, stored.AuthType, stored.IMAPHost, stored.IMAPPort, stored.SMTPHost,
         stored.SMTPPort, ToBlob(stored.Sealed), stored.Transport, stored.GroupUUID, stored.GroupName, now});
    return r ? Error() : r.error();
  });
}

// An account without a row is an empty optional, not an error; a failed open or query is an error.
Result<std::optional<StandinCredential>> SqliteStore::GetStandinCredential(const std::string& user_id,
                                                                     const std::string& email) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& conn) -> Result<std::optional<StandinCredential>> {
    db::Row row = conn.QueryRow(
        "SELECT account_email, provider, auth_type, imap_host, imap_port, smtp_host, smtp_port, sealed, transport, "
        "group_uuid, group_name FROM standin_credentials WHERE account_email = ?",
        {ToLowerASCII(email)});
    // Having no row is reported through Err() just as a real failure is, so it must be tested
    // first; the other way round, an unknown account could come back as a database error.
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<StandinCredential>();
    if (!row.ok()) return Fail(row.Err());
    // StandinAt is handed only the row, so the SELECT list above and what StandinAt reads must be
    // changed together.
    return std::optional<StandinCredential>(StandinAt(row));
  });
}

Result<bool> SqliteStore::UpdateStandinCredentialGroup(const std::string& user_id, const std::string& email,
                                                 const std::string& group_uuid, const std::string& group_name) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  const int64_t now = NowMillis();
  return (*h)->With([&](db::Conn& conn) {
    // Each group value is bound twice, once for the empty test and once as the new value, so the
    // argument order must follow the question marks. With "" and "Work", group_uuid stays and
    // group_name becomes "Work". An empty value cannot clear a column here, and updated_at moves
    // even if both are empty.
    return Touched(conn.Exec(
        "UPDATE standin_credentials SET group_uuid = CASE WHEN ? = '' THEN group_uuid ELSE ? END, "
        "group_name = CASE WHEN ? = '' THEN group_name ELSE ? END, updated_at = ? WHERE account_email = ?",
        {group_uuid, group_uuid, group_name, group_name, now, ToLowerASCII(email)}));
  });
}

Result<bool> SqliteStore::UpdateStandinCredentialSMTP(const std::string& user_id, const std::string& email,
                                                const std::string& smtp_host, int smtp_port) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  // Host and port are settled together before the connection is taken, and the code below uses
  // only this settled pair.
  const auto smtp = StandinSMTP(smtp_host, smtp_port);
  const std::string& host = smtp.first;
  const int port = smtp.second;
  return (*h)->With([&](db::Conn& conn) -> Result<bool> {
    // Without a host there is nothing to store, and running the UPDATE would overwrite the stored
    // host with an empty one. The caller still needs to know whether the account exists, so a
    // SELECT answers that and the port is ignored.
    if (host.empty()) {
      db::Row row = conn.QueryRow("SELECT 1 FROM standin_credentials WHERE account_email = ?", {ToLowerASCII(email)});
      if (Is(row.Err(), db::kErrNoRows)) return false;
      if (!row.ok()) return Fail(row.Err());
      return true;
    }
    return Touched(conn.Exec("UPDATE standin_credentials SET smtp_host = ?, smtp_port = ? WHERE account_email = ?",
                             {host, port, ToLowerASCII(email)}));
  });
}

// Deleting an account that has no row succeeds, so a repeated call does no harm; the count of rows
// removed is not reported.
Error SqliteStore::DeleteStandinCredential(const std::string& user_id, const std::string& email) {
  auto h = Content(user_id);
  if (!h) return h.error();
  return (*h)->With([&](db::Conn& conn) -> Error {
    auto r = conn.Exec("DELETE FROM standin_credentials WHERE account_email = ?", {ToLowerASCII(email)});
    return r ? Error() : r.error();
  });
}

// The key is bound exactly as given, without the lower-casing that addresses get, so writer and
// reader must spell it alike.
Error SqliteStore::PutUserSecret(const std::string& user_id, const std::string& key, std::string_view sealed) {
  auto h = Content(user_id);
  if (!h) return h.error();
  const int64_t now = NowMillis();
  return (*h)->With([&](db::Conn& conn) -> Error {
    // SQLite accepts this ON CONFLICT target only if secret_key is a primary key or has a unique
    // index; a schema change that drops it makes the statement fail. The same holds for
    // account_email in the credential upsert.
    auto r = conn.Exec(
        "INSERT INTO user_secrets (secret_key, sealed, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(secret_key) DO UPDATE SET sealed = excluded.sealed, updated_at = excluded.updated_at",
        {key, ToBlob(sealed), now});
    return r ? Error() : r.error();
  });
}

Result<std::optional<std::string>> SqliteStore::GetUserSecret(const std::string& user_id, const std::string& key) {
  auto h = Content(user_id);
  if (!h) return Fail(h.error());
  return (*h)->With([&](db::Conn& conn) -> Result<std::optional<std::string>> {
    db::Row row = conn.QueryRow("SELECT sealed FROM user_secrets WHERE secret_key = ?", {key});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<std::string>();
    if (!row.ok()) return Fail(row.Err());
    // The bytes are copied into a string while the connection is still held. A stored secret of
    // zero length comes back as a present, empty string, distinct from the empty optional for a
    // missing key.
    return std::optional<std::string>(FromBlob(row.BlobAt(0)));
  });
}

// As with credentials, a key that is not there counts as deleted.
Error SqliteStore::DeleteUserSecret(const std::string& user_id, const std::string& key) {
  auto h = Content(user_id);
  if (!h) return h.error();
  return (*h)->With([&](db::Conn& conn) -> Error {
    auto r = conn.Exec("DELETE FROM user_secrets WHERE secret_key = ?", {key});
    return r ? Error() : r.error();
  });
}

}  // namespace kestiva::server::store
