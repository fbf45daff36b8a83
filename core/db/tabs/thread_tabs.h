// One tab per conversation, on the tabs already stored in the rows.
//
// The walk files each message by itself, so a conversation can end up
// split across tabs. The unify operations pick one winner per conversation
// among its voters and move the voters there. A voter is live, has a tab,
// has no manual tab choice and is not security-code mail in "imbox" (the
// hook of first_contact.h). The winner is the smallest tab by rank ("vip",
// then "imbox", then every other id in byte order, then "other").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

// The guarded single-row tab write: a row that already holds the tab is not
// touched. None writes NULL.
Error UpdateEmailSplitInbox(Database& db, const std::string& email_id, const std::optional<std::string>& tab);

// The account's messages that belong in a tab and have none, newest first,
// at most `limit` (non-positive: empty, without a query).
Result<std::vector<std::string>> UncategorizedTabRowIDs(Database& db, int64_t account_id, int64_t limit);

// Rows changed, with the error that stopped the work (the count then covers
// the slices of 300 conversations that finished).
CountResult UnifyThreadSplitInbox(Database& db, int64_t account_id, const std::string& thread_id);
CountResult UnifyThreadSplitInboxBatch(Database& db, int64_t account_id, const std::vector<std::string>& thread_ids);
// Acts only on conversations that have a voter in "vip".
CountResult PromoteVIPThreadsBatch(Database& db, int64_t account_id, const std::vector<std::string>& thread_ids);
CountResult unifyThreadSplitInboxBatch(Database& db, int64_t account_id, const std::vector<std::string>& thread_ids,
                                       bool vip_only);
// Ids of the live "imbox" rows of those conversations that the hook calls
// security-code mail. No hook or no ids: empty, without a query.
Result<std::vector<std::string>> threadUnifyExemptIDs(Database& db, int64_t account_id,
                                                      const std::vector<std::string>& thread_ids);

}  // namespace kestiva::db
