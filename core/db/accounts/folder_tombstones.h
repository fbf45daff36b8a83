// Removing a folder's mail while devices that mirror it are told: the
// feed gets one tombstone per removed message (see core/db/messages/feed.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// All or nothing: tombstones for the folder's server messages and every
// message row of the folder; the folder row stays. The rows deleted.
Result<int64_t> DeleteEmailsByFolderTombstoned(Database& db, int64_t folder_id);
// One message row deleted, all or nothing: a tombstone for its Message-ID
// in its folder first, unless another copy of that Message-ID stays in the
// folder or the row is not a server message. A missing row is no error.
Error DeleteEmailTombstoned(Database& db, const std::string& email_id);
// A store whose feed other devices mirror (the hub's): every move and hard
// delete of a message row leaves the tombstone of the folder it left
// (see the message-state writes of core/db/messages).
void SetFeedMirrored(Database& db, bool mirrored);
bool FeedMirrored(const Database& db);

// Inside the caller's write transaction, once row email_id (account,
// Message-ID and uid as they were) has left folder_id: the folder's
// tombstone for the Message-ID, unless the row was no server message or
// another server copy of it stays in the folder.
Error TombstoneCopyLeavingTx(Tx& tx, TimePoint now, const std::string& email_id, int64_t account_id,
                             const std::string& message_id, int64_t uid, int64_t folder_id);

}  // namespace kestiva::db
