#include "core/db/messages/removed_accounts.h"

#include "core/db/accounts/accounts.h"

namespace kestiva::db {

namespace {

// The account side of the lookups of a removed account, as RemovedElsewhere
// reads a row.
constexpr char kRemovedAccountCondition[] =
    " AND a.auth_method = ? AND a.cloud_mode = 0 AND a.is_active = 0 AND e.is_deleted = 0";

// Rows of an account that signs in here itself (a way of signing in of its
// own, not the hub's record of it) that have no address on the mail server
// yet, outside Sent and Drafts.
constexpr char kUnmatchedCondition[] =
    " AND a.auth_method <> ? AND a.cloud_mode = 0 AND e.is_deleted = 0 AND COALESCE(e.provider_message_id, '') = '' "
    "AND NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = e.folder_id AND f.folder_type IN ('sent', 'drafts'))";

Result<std::string> firstAccount(Database& db, std::string sql, Args args, std::optional<int64_t> group_id,
                                 const char* condition) {
  sql += condition;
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

// The messages the lookups ask about, as `e` with their account `a`: those
// of a conversation, of the folders of a type, and of a list of ids.
constexpr char kOfThread[] =
    "SELECT a.email FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.thread_id = ?";
constexpr char kOfFolderType[] =
    "SELECT a.email FROM emails e JOIN accounts a ON a.id = e.account_id "
    "JOIN folders t ON t.id = e.folder_id WHERE t.folder_type = ?";
constexpr char kOfEmails[] =
    "SELECT a.email FROM emails e JOIN accounts a ON a.id = e.account_id "
    "WHERE e.id IN (SELECT value FROM json_each(?))";

}  // namespace

Result<std::string> RemovedElsewhereAccountInThread(Database& db, const std::string& thread_id,
                                                    std::optional<int64_t> group_id) {
  if (thread_id.empty()) return std::string();
  return firstAccount(db, kOfThread, {thread_id}, group_id, kRemovedAccountCondition);
}

Result<std::string> RemovedElsewhereAccountInFolderType(Database& db, const std::string& folder_type,
                                                        std::optional<int64_t> group_id) {
  return firstAccount(db, kOfFolderType, {folder_type}, group_id, kRemovedAccountCondition);
}

Result<std::string> UnmatchedAccountInThread(Database& db, const std::string& thread_id,
                                             std::optional<int64_t> group_id) {
  if (thread_id.empty()) return std::string();
  return firstAccount(db, kOfThread, {thread_id}, group_id, kUnmatchedCondition);
}

Result<std::string> UnmatchedAccountInFolderType(Database& db, const std::string& folder_type,
                                                 std::optional<int64_t> group_id) {
  return firstAccount(db, kOfFolderType, {folder_type}, group_id, kUnmatchedCondition);
}

Result<std::string> UnmatchedAccountOfEmails(Database& db, const std::vector<std::string>& email_ids) {
  if (email_ids.empty()) return std::string();
  return firstAccount(db, kOfEmails, {JSONList(email_ids)}, std::nullopt, kUnmatchedCondition);
}

}  // namespace kestiva::db
