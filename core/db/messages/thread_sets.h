// The thread ids that together make up one conversation (for forwarding a
// whole conversation that was threaded apart), and the latch that keeps the
// Gmail thread completion to one provider call per thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Up to 8 thread ids of live, non-draft rows that carry one of the
// Message-IDs or share the Gmail thread of row `email_id`.
Result<std::vector<std::string>> ConversationThreadIDs(Database& db, int64_t account_id, const std::string& email_id,
                                                       const std::vector<std::string>& message_ids);
Result<bool> ThreadCompletionDone(Database& db, int64_t account_id, const std::string& thread_key);
// Records the completion once; a repeat keeps the first time.
Error MarkThreadCompletion(Database& db, int64_t account_id, const std::string& thread_key);

// The stored provider ids of a Gmail thread, deleted rows included. On
// error, what was read so far comes with it.
struct ProviderIDSet {
  std::unordered_set<std::string> ids;
  Error err;
};
ProviderIDSet ProviderMessageIDsByGmailThread(Database& db, int64_t account_id, const std::string& gmail_thread_id);

}  // namespace kestiva::db
