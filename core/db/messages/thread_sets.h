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

struct EmailDB;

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

// The stored batches of a first sync whose thread completion waits for the
// end of the sync. They live with the account, not in the sync's memory,
// so that a first sync taken up after a crash completes them too.
struct OwedSeedCompletion {
  int64_t ID = 0;
  int64_t FolderID = 0;
};
// Records one batch (the UIDs its rows are stored under) and returns its id.
Result<int64_t> RecordOwedSeedCompletion(Database& db, int64_t account_id, int64_t folder_id,
                                         const std::vector<int64_t>& uids);
// The account's owed batches, oldest first.
Result<std::vector<OwedSeedCompletion>> ListOwedSeedCompletions(Database& db, int64_t account_id);
// The live rows of one owed batch (those of its UIDs that are stored).
Result<std::vector<EmailDB>> OwedSeedCompletionRows(Database& db, int64_t account_id, int64_t id);
Error DeleteOwedSeedCompletion(Database& db, int64_t account_id, int64_t id);

}  // namespace kestiva::db
