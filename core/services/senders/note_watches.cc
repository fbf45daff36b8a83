/*
 * Passes sender note watch calls on to the database functions; without a database, listing gives
 * an empty result while deleting returns an error.
 */
#include "core/services/senders/note_watches.h"

namespace kestiva::services::senders {

Result<std::vector<db::WatchPrompt>> WatchService::ListSenderNoteWatches(int64_t group_id,
                                                                       const std::string& address) {
  if (!DB) return std::vector<db::WatchPrompt>{};
  return db::ListSenderNoteWatches(*DB, group_id, address);
}

Error WatchService::DeleteWatch(int64_t watch_id) {
  if (!DB) return Error::New("watch: no database");
  return db::DeleteWatchPrompt(*DB, watch_id);
}

}  // namespace kestiva::services::senders
