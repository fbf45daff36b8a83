// The user's standing watches attached to one sender (scope "sender_note"
// of the feed edition's watch prompts), as the sender panel lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct WatchPrompt {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Scope, ScopeKey, Prompt;
  bool IsActive = false;
  std::string CreatedAt, RetiredAt;  // RetiredAt empty while active
};

// Ordered by id; a group id of 0 or below or an empty address gives none.
// The scope key is the lower-cased, trimmed address.
Result<std::vector<WatchPrompt>> ListSenderNoteWatches(Database& db, int64_t group_id, const std::string& address);
// Deletes the watch; its hits, scan marks and verdicts go with it. A
// missing id deletes nothing and is no error.
Error DeleteWatchPrompt(Database& db, int64_t id);

}  // namespace kestiva::db
