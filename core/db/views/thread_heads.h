// Thread heads: one list row per conversation.
//
// A conversation belongs to a list when at least one of its live messages
// meets the list's scope condition (see lists.h) and account scope. Its row
// is its head: the newest live message outside trash and spam, from any
// account and folder (an own reply in Sent can head the row), chosen by
// timestamp, then a message with a tab, then the higher uid. The row carries
// thread-wide facts: the number of distinct messages (a Message-ID counted
// once across folder copies, trashed copies included), whether any message
// has an attachment, and whether any message in scope is unread and not
// done. Rows sort by the head's effective_ts (a fired snooze sorts at its
// wake time), then uid, newest first; unread-first puts unread rows ahead.
//
// Messages without a thread id are never listed here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/lists.h"

namespace kestiva::db {

// Limit/offset <= 0: none. Empty account ids: every account.
Result<std::vector<Email>> ListThreadHeads(Database& db, const std::string& scope, const Args& scope_args,
                                           const std::vector<int64_t>& account_ids, int64_t limit, int64_t offset);
// Honours ctx: a cancelled or expired context stops a running query.
Result<std::vector<Email>> ListThreadHeadsCtx(const Context& ctx, Database& db, const std::string& scope,
                                              const Args& scope_args, bool unread_first,
                                              const std::vector<int64_t>& account_ids, int64_t limit, int64_t offset);
Result<std::vector<Email>> ListThreadHeadsUnreadFirst(Database& db, const std::string& scope, const Args& scope_args,
                                                      const std::vector<int64_t>& account_ids, int64_t limit,
                                                      int64_t offset);

// Pulls the pages the first screens read into SQLite's cache: the first 200
// heads of each built-in tab and of the attachments view. Results and errors
// are dropped.
void PrewarmEmailCache(Database& db, const std::vector<int64_t>& account_ids);

// ---- Query builders shared with the bundle heads and the capped pages.

// A full query for a page (positive limit, not unread-first) over a list of
// at least this many in-scope messages walks live messages newest first and
// stops at the page's end; smaller lists rank all their threads. Both give
// the same rows.
inline constexpr int64_t kThreadHeadsWalkMinList = 5000;

// The thread-head query. thread_cond may be empty (the full query).
SqlCond threadHeadsSQLScoped(const std::string& scope, const Args& scope_args, const std::vector<int64_t>& account_ids,
                             bool unread_first, const std::string& thread_cond, const Args& thread_args, int64_t limit,
                             int64_t offset, int64_t walk_min_list = kThreadHeadsWalkMinList,
                             bool from_summary = false);

}  // namespace kestiva::db
