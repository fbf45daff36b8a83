// The standing watches the user keeps on one sender, as the sender panel
// shows and removes them: the part of the watch service that the panel
// calls. Note watches belong to this device and never travel to the
// user's other devices, so removing one records nothing for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/senders/note_watches.h"

namespace kestiva::services::senders {

class WatchService {
 public:
  std::shared_ptr<db::Database> DB;

  // The sender's note watches, active or not, in id order; none without a
  // database, a group above 0 or an address.
  Result<std::vector<db::WatchPrompt>> ListSenderNoteWatches(int64_t group_id, const std::string& address);
  // Deletes the watch with its findings; a missing id is no error.
  Error DeleteWatch(int64_t watch_id);
};

}  // namespace kestiva::services::senders
