// Emptying the trash: every message in the Trash folders of a group's
// accounts is deleted for good, the same way one message is.
#include "core/db/messages/removed_accounts.h"
#include "core/db/views/lists.h"
#include "core/services/mailbox/internal.h"
#include "core/services/mailbox/mailbox.h"

namespace kestiva::services::mailbox {

Result<int64_t> MailboxActions::EmptyTrash(GroupArg group) {
  // The Trash the user sees lists that account's trash too: emptying the
  // rest would leave it there after "emptied".
  auto removed = db::RemovedElsewhereAccountInFolderType(DB(), "trash", group);
  if (!removed) return Fail(Around("empty trash: read the accounts: ", removed.error()));
  if (!removed->empty()) return Fail(Around(*removed + ": ", errRemovedElsewhere));
  AccountScope accounts = resolveAccounts(group);
  // Every id first, page by page, then the deletes: a page read between
  // deletes would shift under them.
  constexpr int64_t kPage = 1000;
  std::vector<std::string> ids;
  for (int64_t offset = 0;; offset += kPage) {
    auto page = db::ListEmailsByFolderType(DB(), "trash", accounts, kPage, offset);
    if (!page) return Fail(Around("list trash: ", page.error()));
    for (const auto& e : *page) ids.push_back(e.ID);
    if (static_cast<int64_t>(page->size()) < kPage) break;
  }
  int64_t deleted = 0, kept = 0;
  Error first;
  for (const auto& id : ids) {
    if (Error err = PermanentlyDeleteEmail(id)) {
      Warnf("empty trash: delete %s: %s", C(id), C(err));
      ++kept;
      if (!first) first = err;
      continue;
    }
    ++deleted;
  }
  if (deleted && opts_.mark_views_dirty) opts_.mark_views_dirty(accounts == AccountScope{-1} ? AccountScope{} : accounts);
  if (deleted) emitRefresh();
  if (first) return Fail(Because(first, "empty trash: " + std::to_string(kept) + " of " + std::to_string(ids.size()) + " messages could not be deleted"));
  return deleted;
}

}  // namespace kestiva::services::mailbox
