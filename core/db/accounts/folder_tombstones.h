// Removing a folder's mail while devices that mirror it are told: the
// feed gets one tombstone per removed message (see core/db/messages/feed.h).
#pragma once

#include <cstdint>
#include <string>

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
// After a message row moved out of folder `from_folder_id`: a tombstone for
// its Message-ID there, as a deletion from that folder would leave, unless
// another copy of that Message-ID stays in the folder, the row is not a
// server message or it is still in that folder. It comes after the moved
// row in the feed, so a device that sees the row in its new folder first
// still holds the message when it drops the old folder's copy. A missing
// row or folder is no error.
Error TombstoneFolderLeft(Database& db, const std::string& email_id, int64_t from_folder_id);

}  // namespace kestiva::db
