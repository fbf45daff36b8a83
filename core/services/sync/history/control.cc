// The account service's sync hook with onboarding's own folder bootstrap
// and first seed: a re-sync lists the folders with their roles and counts,
// then seeds under the caller's task, so deleting the account (or ending
// the task) stops the seed before anything is brought up.
#include "core/services/sync/history/history.h"

namespace kestiva::services::sync::history {

Error HistorySyncControl::RediscoverFolders(const Context& ctx, int64_t account_id) {
  auto r = history_.bootstrapAccountFoldersWith(ctx, account_id, false);
  return r ? Error() : r.error();
}

Error HistorySyncControl::SeedHistory(const Context& ctx, int64_t account_id, int window_days) {
  auto r = history_.seedAccountWithWindow(ctx, account_id, window_days, true, true);
  return r ? Error() : r.error();
}

}  // namespace kestiva::services::sync::history
