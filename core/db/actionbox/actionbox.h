// The two reads behind the action box ("needs you"): the candidate messages
// of a set of accounts since a time, and messages by id for the calendar
// asks. Both return the message column list without bodies, with the
// display sender resolved as the lists show it, so a listing never reads a
// body and never asks the sender tables a second time per row.
//
// The candidates come ordered by conversation key (the thread id, else the
// message id), newest first inside each conversation, so the classification
// walks each conversation as one contiguous run without a map of threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Live messages of the accounts at or after `since` (RFC 3339 text,
// compared as text) that are not marked done, carry no snooze row (fired
// ones included) and sit outside trash, spam, drafts and blocked folders.
// No accounts or a blank `since` gives nothing without a query; a limit of
// 0 or less is 4000. A read or scan error ends the read with that error.
Result<std::vector<EmailDB>> ActionBoxCandidates(Database& db, const std::vector<int64_t>& account_ids, const std::string& since,
                                  int limit);

// Live messages with those ids (blank ids skipped, others bound as given),
// newest first; no done, snooze or folder filter.
Result<std::vector<EmailDB>> ActionBoxEmailsByID(Database& db, const std::vector<std::string>& ids);

}  // namespace kestiva::db
