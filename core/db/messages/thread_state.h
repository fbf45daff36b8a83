// State changes on a whole conversation: Done, read and important for every
// row that carries a thread id, plus the thread's message ids and the
// per-tab thread count.
//
// Scope: rows with that thread_id, limited to `account_ids` when the list
// is not empty (an empty list means every account). Deleted rows are in
// scope for the marks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Done gives every row a fresh Done mark and clears the tab, in one
// transaction; not-done removes the marks (the tab is not restored).
Error MarkThreadDone(Database& db, const std::string& thread_id, const std::vector<int64_t>& account_ids, bool done);
// Unread leaves the user's own messages (those in a Sent or Drafts folder)
// read: a conversation marked unread is news from others, and the user has
// read what they wrote.
Error MarkThreadRead(Database& db, const std::string& thread_id, const std::vector<int64_t>& account_ids, bool read);
// The thread's messages in a Sent or Drafts folder.
Result<std::vector<std::string>> ListOwnEmailIDsInThread(Database& db, const std::string& thread_id,
                                                         const std::vector<int64_t>& account_ids);
Error MarkThreadImportant(Database& db, const std::string& thread_id, const std::vector<int64_t>& account_ids,
                         bool important);
Result<std::vector<std::string>> ListEmailIDsInThread(Database& db, const std::string& thread_id,
                                                      const std::vector<int64_t>& account_ids);
// Live rows only; thread ids are asked 400 per statement.
Result<std::vector<std::string>> ListLiveEmailIDsInThreads(Database& db, int64_t account_id,
                                                           const std::vector<std::string>& thread_ids);
// Distinct threads among the live, awake rows of a tab.
Result<int64_t> CountThreadsByCategory(Database& db, const std::string& split_inbox_id,
                                       const std::vector<int64_t>& account_ids);

}  // namespace kestiva::db
