// The sync engine as the account service sees it: the account service
// stops, restarts and reseeds sessions through its SyncControl hook, and
// this is that hook over a SyncService.
//
// The folder discovery and the window seed here are the plain forms the
// account service needs to re-sync an account: folders are found with the
// server's listing and typed from their names, and a seed starts each
// folder's forward sync at the first message inside the window, so the
// ordinary UID-range passes download it.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/services/accounts/account_service.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::sync {

// "inbox", "drafts", "sent", "trash", "spam", "all_mail", "important",
// "starred", "archive", "snoozed", "blocked" or "custom", from the name
// alone.
std::string classifyFolder(const std::string& name);

// Lists the account's folders on a background connection and creates the
// missing rows with their types (60 s bound on the listing).
Error bootstrapAccountFolders(SyncService& svc, const Context& ctx, int64_t account_id);

// Starts the forward sync of every folder that has no cursor yet at the
// oldest message of the last `window_days` days (Trash and Spam left out
// unless the service includes them), runs one pass, enables sync, marks
// the set-up done and starts the account's session.
Error seedAccountWindow(SyncService& svc, const Context& ctx, int64_t account_id, int window_days);

class AccountSyncControl : public accounts::SyncControl {
 public:
  explicit AccountSyncControl(SyncService& svc) : svc_(svc) {}

  // Set by the desktop: every cached list view reloads.
  std::function<void()> MarkAllDirty;

  void CancelAccountWork(int64_t account_id) override;
  void StopAccount(int64_t account_id) override;
  void RestartAccount(int64_t account_id) override;
  Error RediscoverFolders(const Context& ctx, int64_t account_id) override;
  Error SeedHistory(const Context& ctx, int64_t account_id, int window_days) override;
  void MarkAllViewsDirty() override;

 private:
  SyncService& svc_;
};

}  // namespace kestiva::services::sync
