// Thread identity: the read-only lookups through which ingest picks the
// thread id of a message it is about to store.
//
// A thread id is opaque text in emails.thread_id: the Message-ID of a
// conversation's first message, "gm-" + a Gmail thread id, or a row id.
// NULL or empty means no thread. Within one account the rows sharing a
// thread id form one conversation.
//
// Every lookup runs on the read pool and sees committed rows only. "No
// row" is never an error: it is found = false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// ---- Lookups.

struct ThreadLookup {
  std::string thread_id;
  bool found = false;
};

// Thread of one live row with exactly this Message-ID.
Result<ThreadLookup> LookupThreadID(Database& db, int64_t account_id, const std::string& message_id);
// Thread of one live row whose Message-ID is among the (trimmed) entries.
Result<ThreadLookup> LookupThreadIDForReferences(Database& db, int64_t account_id,
                                                 const std::vector<std::string>& message_ids);
// Fills `out` (Message-ID -> thread id) for the live rows with a thread.
// Ids are used as given. On error, entries already written stay in `out`.
Error LookupThreadIDsForMessageIDs(Database& db, int64_t account_id, const std::vector<std::string>& message_ids,
                                   std::unordered_map<std::string, std::string>& out);
// Thread of the oldest row of that Gmail thread, deleted rows included.
Result<ThreadLookup> LookupThreadIDByGmailThreadID(Database& db, int64_t account_id,
                                                   const std::string& gmail_thread_id);
// Subject fallback for one message: only a reply ever matches, and only
// rows without In-Reply-To whose sender has not opted out.
Result<ThreadLookup> LookupThreadIDBySubject(Database& db, int64_t account_id, const std::string& subject);
// Bulk subject fallback. Keys of the result are the subjects trimmed and
// lower-cased (SubjectKey); subjects without a match are absent.
Result<std::unordered_map<std::string, std::string>> LookupThreadIDsBySubjects(
    Database& db, int64_t account_id, const std::vector<std::string>& subjects);
// The key LookupThreadIDsBySubjects files a subject under.
std::string SubjectKey(std::string_view subject);

}  // namespace kestiva::db
