// The action box's reads, over the lists' row select: the display sender
// is the user's own account name for the user's own addresses, the user's
// chosen name for the sender, a stored name that says more than the
// address, the profile name, and last the stored name as it is.
#include "core/db/actionbox/actionbox.h"

#include <string>

#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/views/lists.h"

namespace kestiva::db {

namespace {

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

Result<std::vector<EmailDB>> ActionBoxCandidates(Database& db, const std::vector<int64_t>& account_ids,
                                                 const std::string& since, int limit) {
  if (account_ids.empty() || TrimSpace(since).empty()) return std::vector<EmailDB>{};
  if (limit <= 0) limit = 4000;
  std::string sql = ListRowSelectSQL() +
                    "WHERE COALESCE(emails.is_deleted, 0) = 0 AND emails.timestamp >= ? AND md.email_id IS NULL "
                    "AND sz.email_id IS NULL AND emails.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN "
                    "('trash', 'spam', 'drafts', 'blocked')) AND emails.account_id IN (";
  Args args{since};
  for (size_t i = 0; i < account_ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    args.push_back(account_ids[i]);
  }
  sql += ") ORDER BY COALESCE(NULLIF(emails.thread_id, ''), emails.id), emails.timestamp DESC, emails.uid DESC LIMIT ?";
  args.push_back(static_cast<int64_t>(limit));
  return Collect(db, sql, args);
}

Result<std::vector<EmailDB>> ActionBoxEmailsByID(Database& db, const std::vector<std::string>& ids) {
  std::string sql = ListRowSelectSQL() + "WHERE COALESCE(emails.is_deleted, 0) = 0 AND emails.id IN (";
  Args args;
  for (const std::string& id : ids) {
    if (TrimSpace(id).empty()) continue;
    sql += args.empty() ? "?" : ", ?";
    args.push_back(id);
  }
  if (args.empty()) return std::vector<EmailDB>{};
  sql += ") ORDER BY emails.timestamp DESC";
  return Collect(db, sql, args);
}

}  // namespace kestiva::db
