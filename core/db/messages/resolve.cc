// See resolve.h.
#include "core/db/messages/resolve.h"

#include "core/base/text.h"
#include "core/db/messages/emails.h"

namespace kestiva::db {

namespace {

// A join notice that the account itself placed in Sent: its Message-ID's
// domain is the account's own.
bool IsOwnJoinNotice(const std::string& message_id, const std::string& account_email, const std::string& folder_type,
                     const std::string& remote_name) {
  if (!IsJoinNoticeMessageID(message_id)) return false;
  bool in_sent = folder_type == "sent" || (folder_type.empty() && ToLowerASCII(remote_name).find("sent") != std::string::npos);
  if (!in_sent) return false;
  std::string id = ToLowerASCII(message_id);
  std::string domain = id.substr(id.find('@') + 1);
  if (!domain.empty() && domain.back() == '>') domain.pop_back();
  std::string own = ToLowerASCII(TrimSpace(account_email));
  return domain == own.substr(own.find('@') == std::string::npos ? own.size() : own.find('@') + 1);
}

// Reads through whatever `q` is: the handle (its read pool) or a write
// transaction, which then sees what the transaction itself wrote.
template <class Q>
Result<std::optional<std::string>> Exact(Q& q, const std::string& account_email, const std::string& message_id) {
  auto rows = q.Query(
      "SELECT e.id, COALESCE(f.folder_type, ''), COALESCE(f.remote_name, ''), "
      "EXISTS (SELECT 1 FROM email_bodies b WHERE b.email_id = e.id AND (b.content != '' OR "
      "COALESCE(b.content_html, '') != '')) AS has_body "
      // The account first, then one probe of its (account, Message-ID) index.
      "FROM accounts a CROSS JOIN emails e ON e.account_id = a.id LEFT JOIN folders f ON f.id = e.folder_id "
      "WHERE lower(a.email) = lower(?) AND e.message_id = ? AND COALESCE(e.is_deleted, 0) = 0 "
      "ORDER BY has_body DESC, e.id ASC",
      {std::string(TrimSpace(account_email)), message_id});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    if (IsOwnJoinNotice(message_id, account_email, rows->Text(1), rows->Text(2))) continue;
    return std::optional<std::string>(rows->Text(0));
  }
  if (Error e = rows->Err()) return Fail(e);
  return std::optional<std::string>();
}

template <class Q>
Result<std::optional<std::string>> Resolve(Q& q, const std::string& account_email, const std::string& message_id) {
  auto found = Exact(q, account_email, message_id);
  if (!found || *found) return found;
  Row alias = q.QueryRow(
      "SELECT m.new_message_id FROM message_id_aliases m JOIN accounts a ON a.id = m.account_id "
      "WHERE lower(a.email) = lower(?) AND m.old_message_id = ? LIMIT 1",
      {std::string(TrimSpace(account_email)), message_id});
  if (!alias.ok()) return std::optional<std::string>();  // no alias, or it cannot be read: not found
  std::string renamed = alias.Text(0);
  if (renamed.empty() || renamed == message_id) return std::optional<std::string>();
  return Exact(q, account_email, renamed);
}

}  // namespace

Result<std::optional<std::string>> ResolveEmailIDByMessage(Database& db, const std::string& account_email,
                                                           const std::string& message_id) {
  return Resolve(db, account_email, message_id);
}

Result<std::optional<std::string>> ResolveEmailIDByMessageTx(Tx& tx, const std::string& account_email,
                                                             const std::string& message_id) {
  return Resolve(tx, account_email, message_id);
}

}  // namespace kestiva::db
