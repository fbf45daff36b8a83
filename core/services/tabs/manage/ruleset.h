// What the hub needs to keep a group's stored mail filed under the group's
// current tab rules: a hash of the rule set (so that a group whose rules
// did not change is never re-filed twice), and the re-filing of the
// group's recent mail with the conversations it belongs to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/senders/decisions.h"
#include "core/db/sqlite/database.h"
#include "core/services/tabs/resolve/settle.h"

namespace kestiva::services::tabs {

// The lower-case hex SHA-256 of the group's rule set: its non-blank tab
// rules (by tab id) and its active, enabled tabs in the group's order. The
// same rules and tabs always give the same text. Empty (no error) without
// a database or for a group id of 0 or less.
Result<std::string> SplitInboxRuleSetHash(db::Database* db, int64_t group_id);

// Re-files the group's live mail of the last 30 days, and the other live
// members of the conversations whose tab changed; the number of messages
// moved.
Result<int64_t> RecategorizeRecentGroupEmails(db::Database* db, int64_t group_id);

// The re-filing step over a list of messages: each message's tab worked
// out afresh, every conversation of a changed message unified into one
// tab, the changes written. `resolver` gives an account's categorisation
// context (null when the account cannot be read).
int64_t settleRecentRefs(db::Database& db, const std::vector<db::RecentEmailRef>& refs,
                         const tabSettler::ContextProvider& resolver);

}  // namespace kestiva::services::tabs
