// Where a message was when the user moved it to Trash, so that Restore can
// put it back there instead of in the inbox. Mail that reached Trash some
// other way (another client, the server) has no row and is restored to the
// inbox. A row goes with its message (a trigger on `emails`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Records (or replaces) the folder the message is leaving for Trash.
Error RememberTrashOrigin(Database& db, const std::string& email_id, int64_t folder_id);
// The folder recorded for the message; none when there is no row.
Result<std::optional<int64_t>> TrashOriginOf(Database& db, const std::string& email_id);
Error ForgetTrashOrigin(Database& db, const std::string& email_id);

}  // namespace kestiva::db
