// What an opened or listed conversation shows about its people and its
// messages: the participant names of a thread (newest sender first, the
// user's own addresses folded into "Me") with its partner, the newest
// sender who is not the user; and the messages of one thread, each message
// once however many folders hold a copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct ThreadPartner {
  std::string Name;
  std::string Email;
};

struct ThreadParticipantsResult {
  std::map<std::string, std::vector<std::string>> participants;
  std::map<std::string, ThreadPartner> partners;
};

// Participants of the given threads, counting live messages of every folder
// of the given accounts (empty: all). No thread ids: two empty maps.
Result<ThreadParticipantsResult> threadParticipants(Database& db, const std::vector<std::string>& thread_ids,
                                                    const std::vector<int64_t>& account_ids);

// The messages of one thread in time order (uid breaks ties), each message
// identity (Message-ID, else row id) once: the copy outside trash, spam and
// blocked, synced rather than a local placeholder, outside the
// important/starred/all-mail views, with a tab, lowest row id. Drafts and
// deleted rows are left out. An empty thread id gives an empty list.
Result<std::vector<Email>> GetThreadMessages(Database& db, const std::string& thread_id,
                                             const std::vector<int64_t>& account_ids);

}  // namespace kestiva::db
