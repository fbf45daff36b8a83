// The recent messages that may still need the user: what the agenda scans
// for times found in mail. Until the action box itself lands this is the
// least it needs: live, awake, not done, outside trash, spam, drafts and
// blocked folders, with the sender's stored name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Messages of the accounts from `since` (RFC 3339) on, by conversation (the
// thread id, else the message id), then newest first; no body. A limit of 0
// or less means 4000; no accounts gives no rows.
Result<std::vector<EmailDB>> ActionBoxCandidates(Database& db, const std::vector<int64_t>& account_ids,
                                                 const std::string& since, int limit);

}  // namespace kestiva::db
