#include "core/db/accounts/accounts.h"
#include "core/services/sync/history/history.h"

namespace kestiva::services::sync::history {

Result<HubFirstPassResult> HistoryService::RunHubFirstPass(const Context& ctx, int64_t accountID) {
  auto acc = db::GetAccount(*sync_.DB, accountID);
  if (!acc) return Fail(Wrap("get account", acc.error()));
  HubFirstPassResult out;
  if (acc->CloudMode) {
    auto init = InitializeAccountSync(accountID);
    if (!init) return Fail(init.error());
    out.FolderCount = init->FolderCount;
    out.EmailCount = init->EmailCount;
    return out;
  }
  auto boot = bootstrapAccountFoldersWith(ctx, accountID, true);
  if (!boot) return Fail(boot.error());
  out.FolderCount = boot->FolderCount;
  auto seeded = seedAccountWithWindow(ctx, accountID, 30, !sync_.IncludeTrashSpam, false, true);
  if (!seeded) return Fail(seeded.error());
  out.EmailCount = seeded->result.EmailCount;
  out.Partial = seeded->partial;
  return out;
}

}  // namespace kestiva::services::sync::history
