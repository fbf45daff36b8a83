// The action box's reads. The display sender follows the lists' order of
// preference: the user's own account name for the user's own addresses,
// the user's chosen name for the sender, a stored name that says more than
// the address, the profile name, and last the stored name as it is.
#include "core/db/actionbox/actionbox.h"

#include <string>

#include "core/base/text.h"
#include "core/db/messages/emails.h"

namespace kestiva::db {

namespace {

// Every own address of every account with the greatest non-empty display
// name among the accounts that share it; a whole-domain alias ("@x.com")
// stands for the account's local part at that domain.
constexpr const char* kOwnAddresses =
    "(SELECT address, COALESCE(MAX(NULLIF(display_name, '')), '') AS display_name FROM ("
    "SELECT lower(a.email) AS address, a.display_name AS display_name FROM accounts a "
    "UNION ALL "
    "SELECT CASE WHEN substr(al.address, 1, 1) = '@' "
    "THEN substr(lower(a.email), 1, instr(lower(a.email), '@') - 1) || al.address ELSE al.address END, "
    "a.display_name FROM account_aliases al JOIN accounts a ON a.id = al.account_id "
    "UNION ALL "
    "SELECT d.address, a.display_name FROM account_detected_aliases d JOIN accounts a ON a.id = d.account_id"
    ") GROUP BY address)";

// A broken overrides text must not fail the listing, hence json_valid.
constexpr const char* kSenderName =
    "COALESCE(NULLIF(own.display_name, ''), "
    "NULLIF(CASE WHEN json_valid(sp.user_overrides) THEN json_extract(sp.user_overrides, '$.name') END, ''), "
    "CASE WHEN e.sender_name <> '' AND lower(e.sender_name) <> lower(e.sender_email) THEN e.sender_name END, "
    "NULLIF(sp.name, ''), e.sender_name)";

const std::string& SelectSQL() {
  static const std::string s = std::string(
      "SELECT e.id, e.account_id, e.folder_id, e.uid, e.message_id, ") + kSenderName +
      ", e.sender_email, e.sender_avatar, "
      "e.subject, e.preview, '', e.timestamp, e.is_read, md.email_id IS NOT NULL, e.is_important, e.has_attachment, "
      "nsd.email_id IS NOT NULL, e.labels, e.split_inbox_id, COALESCE(e.folder_name, ''), "
      "COALESCE(e.attachment_count, 0), e.attachment_metadata, NULL, COALESCE(e.is_deleted, 0), "
      "COALESCE(e.provider_message_id, ''), e.in_reply_to, e.thread_id, e.to_addrs, e.email_references, e.cc_addrs, "
      "e.list_unsubscribe, e.precedence, msi.split_inbox_id, sa.email_id IS NOT NULL, sa.set_aside_at, "
      "sz.email_id IS NOT NULL, sz.snooze_until, sz.created_at, sz.kind, sz.condition, sz.fired_at "
      "FROM emails e JOIN accounts acc ON acc.id = e.account_id "
      "LEFT JOIN sender_profiles sp ON sp.email = lower(e.sender_email) AND sp.group_id = acc.group_id "
      "LEFT JOIN " + kOwnAddresses + " own ON own.address = lower(e.sender_email) "
      "LEFT JOIN email_marks_done md ON md.email_id = e.id "
      "LEFT JOIN email_needs_sender_decision nsd ON nsd.email_id = e.id "
      "LEFT JOIN email_manual_split_inbox msi ON msi.email_id = e.id "
      "LEFT JOIN email_set_aside sa ON sa.email_id = e.id LEFT JOIN email_snooze sz ON sz.email_id = e.id ";
  return s;
}

Result<std::vector<EmailDB>> Collect(Database& db, const std::string& sql, const Args& args) {
  std::vector<EmailDB> out;
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    auto e = scanEmailDB(*rows);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace

Result<std::vector<EmailDB>> ActionBoxCandidates(Database& db, const std::vector<int64_t>& account_ids, const std::string& since,
                                  int limit) {
  if (account_ids.empty() || TrimSpace(since).empty()) return std::vector<EmailDB>{};
  if (limit <= 0) limit = 4000;
  std::string sql = SelectSQL() +
                    "WHERE COALESCE(e.is_deleted, 0) = 0 AND e.timestamp >= ? AND md.email_id IS NULL "
                    "AND sz.email_id IS NULL AND e.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN "
                    "('trash', 'spam', 'drafts', 'blocked')) AND e.account_id IN (";
  Args args{since};
  for (size_t i = 0; i < account_ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    args.push_back(account_ids[i]);
  }
  sql += ") ORDER BY COALESCE(NULLIF(e.thread_id, ''), e.id), e.timestamp DESC, e.uid DESC LIMIT ?";
  args.push_back(static_cast<int64_t>(limit));
  return Collect(db, sql, args);
}

Result<std::vector<EmailDB>> ActionBoxEmailsByID(Database& db, const std::vector<std::string>& ids) {
  std::string sql = SelectSQL() + "WHERE COALESCE(e.is_deleted, 0) = 0 AND e.id IN (";
  Args args;
  for (const std::string& id : ids) {
    if (TrimSpace(id).empty()) continue;
    sql += args.empty() ? "?" : ", ?";
    args.push_back(id);
  }
  if (args.empty()) return std::vector<EmailDB>{};
  sql += ") ORDER BY e.timestamp DESC";
  return Collect(db, sql, args);
}

}  // namespace kestiva::db
