/*
 * Collects the folders and labels that mail can be moved into, for a given list of accounts.
 * ListMoveTargets reads each account and its folder rows from the database, passes every row
 * through isMoveTargetFolder, and sorts what is left into one list across accounts. The mail
 * server is not contacted.
 */
#include "core/services/send/move_targets.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/mailprovider/factory/factory.h"

namespace kestiva::services::send {

bool isMoveTargetFolder(const std::string& remote_name, const std::optional<std::string>& folder_type) {
  // A missing or empty type counts as the user's own folder, just like "custom".
  if (folder_type && !folder_type->empty() && *folder_type != "custom") return false;
  static const std::unordered_set<std::string> kNever = {"",
                                                         "[gmail]",
                                                         "[google mail]",
                                                         "notes",
                                                         "outbox",
                                                         "rss feeds",
                                                         "sync issues",
                                                         "rss subscriptions",
                                                         "conversation history"};
  // The whole name is compared, trimmed and in lower case: " Notes " is refused, while
  // "Notes/Work" is offered.
  return !kNever.contains(ToLowerASCII(TrimSpace(remote_name)));
}

Result<MoveTargets> ListMoveTargets(db::Database& db, const std::vector<int64_t>& account_ids,
                                    const std::function<void()>& before) {
  if (before) before();
  MoveTargets out;
  std::unordered_set<int64_t> seen;
  for (int64_t id : account_ids) {
    if (!seen.insert(id).second) continue;
    auto account = db::GetAccount(db, id);
    // An account that cannot be read is skipped, but a failure to list the folders of a readable
    // one fails the whole call.
    if (!account) continue;
    out.accounts.push_back({id, account->Email, mailprovider::factory::CapabilitiesFor(&*account).Labels});
    auto folders = db::ListFoldersByAccount(db, id);
    if (!folders) return Fail(Wrap("list folders", folders.error()));
    for (const auto& f : *folders) {
      if (isMoveTargetFolder(f.RemoteName, f.FolderType)) out.targets.push_back({id, f.RemoteName, f.IsExcluded});
    }
  }
  // "Alpha" of account 1 comes before "alpha" of account 2, as the names tie in lower case.
  std::stable_sort(out.targets.begin(), out.targets.end(), [](const MoveTarget& a, const MoveTarget& b) {
    std::string la = ToLowerASCII(a.Name), lb = ToLowerASCII(b.Name);
    if (la != lb) return la < lb;
    return a.AccountID < b.AccountID;
  });
  return out;
}

}  // namespace kestiva::services::send
