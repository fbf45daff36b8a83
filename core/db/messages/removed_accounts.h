// Where stored mail belongs to an account that another device removed from
// the sync server while this device had it only from there (RemovedElsewhere
// in accounts.h). Its mail stays listed, but nothing here can carry a change
// to its mail server, so the mailbox actions ask these before they change a
// conversation or a folder as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// The address of such an account holding a live message of the
// conversation, among the accounts of the group (every account when
// group_id is nullopt or <= 0); "" when none does.
Result<std::string> RemovedElsewhereAccountInThread(Database& db, const std::string& thread_id,
                                                    std::optional<int64_t> group_id);
// The same for live messages in the folders of a type ("trash").
Result<std::string> RemovedElsewhereAccountInFolderType(Database& db, const std::string& folder_type,
                                                        std::optional<int64_t> group_id);

}  // namespace kestiva::db
