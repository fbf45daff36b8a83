// Reads that ingest makes once per fetched batch instead of once per
// message, so that the cost of a batch does not grow with its size.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Gmail thread id -> the thread id of the oldest stored message of that
// Gmail thread (timestamp, then uid; deleted rows included, rows without a
// thread id ignored), for each of the ids that has one. The same answer as
// LookupThreadIDByGmailThreadID for each id, in one statement.
Result<std::unordered_map<std::string, std::string>> LookupThreadIDsByGmailThreadIDs(
    Database& db, int64_t account_id, const std::vector<std::string>& gmail_thread_ids);

// Those of the Message-IDs that some live stored message of the account
// answers (its In-Reply-To), not counting a message that answers itself:
// the only ones from which orphan healing can reach a row.
Result<std::unordered_set<std::string>> MessageIDsWithLiveReplies(Database& db, int64_t account_id,
                                                                  const std::vector<std::string>& message_ids);

}  // namespace kestiva::db
