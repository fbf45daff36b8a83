// Moves into a folder or label the user named: the local folder row the
// move files into, and the executor that carries a queued move with a
// "target_folder" to the server.
//
// The queued row already says everything the server step needs: the
// target's name, whether to create it first, and whether the message only
// gets a label (keep_source) instead of leaving its folder.
#pragma once

#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::operations {

class OperationsService;

// The account's folder row of that remote name. A missing one is created
// (type "custom", excluded from sync on label providers) when `create` is
// set; otherwise the error wraps errCloudTriageRejected, so the drainer
// does not retry it.
Result<db::Folder> ensureLocalMoveFolder(db::Database& db, const db::Account& account, const std::string& name,
                                         bool create);

// The payload of a move of `email` into the managed folder of
// `folder_type` (one ManagedFolderFor names) while that folder cannot be
// made (the server out of reach): it names the folder to create on the
// way, so the move lands once the server answers. Fails for a message that
// is not on the server yet, which no move can take there, unless it waits to
// be matched with its copy there (`awaits_match`): the move then waits too.
Result<std::string> MoveCreatingManagedFolderPayload(const db::EmailDB& email, const std::string& folder_type,
                                                     bool mark_done, bool awaits_match = false);

// The executor of a move whose payload names a target folder: creates the
// folder and/or adds the label on a background provider, or moves the
// message from the operation's source folder to the target.
Error runMoveToNamedFolderOp(OperationsService& svc, const Context& ctx, const db::Operation& op,
                             const db::MovePayload& payload);

}  // namespace kestiva::services::operations
