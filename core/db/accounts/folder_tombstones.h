// Removing a folder's mail while devices that mirror it are told: the
// feed gets one tombstone per removed message (see core/db/messages/feed.h).
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// All or nothing: tombstones for the folder's server messages and every
// message row of the folder; the folder row stays. The rows deleted.
Result<int64_t> DeleteEmailsByFolderTombstoned(Database& db, int64_t folder_id);

}  // namespace kestiva::db
