#include "core/db/messages/removed_accounts.h"

#include "core/db/accounts/accounts.h"

namespace kestiva::db {

namespace {

// The account side of both lookups, as RemovedElsewhere reads a row; the
// statement names the message `e` and its account `a`.
constexpr char kRemovedAccountCondition[] =
    " AND a.auth_method = ? AND a.cloud_mode = 0 AND a.is_active = 0 AND e.is_deleted = 0";

Result<std::string> firstRemovedAccount(Database& db, std::string sql, Args args, std::optional<int64_t> group_id) {
  sql += kRemovedAccountCondition;
  args.emplace_back(std::string(kHubMadeAuthMethod));
  if (group_id && *group_id > 0) {
    sql += " AND a.group_id = ?";
    args.emplace_back(*group_id);
  }
  sql += " ORDER BY a.id LIMIT 1";
  Row r = db.pointQueryRow(sql, args);
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

}  // namespace

Result<std::string> RemovedElsewhereAccountInThread(Database& db, const std::string& thread_id,
                                                    std::optional<int64_t> group_id) {
  if (thread_id.empty()) return std::string();
  return firstRemovedAccount(db,
                             "SELECT a.email FROM emails e JOIN accounts a ON a.id = e.account_id "
                             "WHERE e.thread_id = ?",
                             {thread_id}, group_id);
}

Result<std::string> RemovedElsewhereAccountInFolderType(Database& db, const std::string& folder_type,
                                                        std::optional<int64_t> group_id) {
  return firstRemovedAccount(db,
                             "SELECT a.email FROM emails e JOIN accounts a ON a.id = e.account_id "
                             "JOIN folders f ON f.id = e.folder_id WHERE f.folder_type = ?",
                             {folder_type}, group_id);
}

}  // namespace kestiva::db
