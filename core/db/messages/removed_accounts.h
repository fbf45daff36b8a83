// Where stored mail belongs to an account that another device removed from
// the sync server while this device had it only from there (RemovedElsewhere
// in accounts.h). Its mail stays listed, but nothing here can carry a change
// to its mail server, so the mailbox actions ask these before they change a
// conversation or a folder as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Mail of an account this computer now signs in to itself that it still
// holds only as the sync server gave it: rows the account's own sync has not
// yet matched with the mail server's copies (they have no address there),
// as just after "Sign in on this computer" for an account another device
// removed. A change made to such a row has nothing on the server to reach,
// and the matching replaces the row, so it would be lost. Copies in Sent
// and Drafts wait for the server by design and do not count. The address
// of the first such account, "" when there is none.
Result<std::string> UnmatchedAccountInThread(Database& db, const std::string& thread_id,
                                             std::optional<int64_t> group_id);
Result<std::string> UnmatchedAccountInFolderType(Database& db, const std::string& folder_type,
                                                 std::optional<int64_t> group_id);
Result<std::string> UnmatchedAccountOfEmails(Database& db, const std::vector<std::string>& email_ids);

}  // namespace kestiva::db
