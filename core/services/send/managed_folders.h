// Legacy managed folders on the user's server get their current names, once
// per account, so that done and snoozed mail stays where the mailbox
// actions look for it ("TovrinMail/Done" becomes "Kestiva/Done", also under
// a parent folder such as "INBOX/").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/services/operations/service.h"
#include "core/services/send/drafts.h"

namespace kestiva::services::send {

// The preference latch of an account: "1" once a run renamed everything it
// found.
std::string ManagedFoldersLatchKey(int64_t account_id);

// The new name of a legacy folder: `current` in place of the legacy name,
// keeping the parent and separator ("/" or ".") as they are; nullopt when
// the folder is not the legacy folder. `legacy_lower` is in lower case.
std::optional<std::string> managedRenameTarget(const std::string& folder, const std::string& legacy_lower,
                                               const std::string& current);

// Renames the account's legacy folders on the server, adds local rows for
// the renamed ones and asks for a sync (`trigger_sync` may be empty). Every
// outcome is logged; a run that could not lease, list or rename leaves the
// latch unset so the next start tries again.
void MigrateManagedFolders(const Context& ctx, operations::OperationsService& ops, int64_t account_id,
                           const std::function<Error(int64_t account_id)>& trigger_sync);

// The start-up pass: one background task per account that has a mail
// session on this device (cloud-mode accounts are skipped; an account
// without a sign-in credential ends quietly).
void MigrateManagedFoldersAtStart(operations::OperationsService& ops, const BackgroundRunner& run,
                                  const std::function<Error(int64_t account_id)>& trigger_sync);

}  // namespace kestiva::services::send
