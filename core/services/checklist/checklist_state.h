// The one state change of a to-do that every caller shares (the tasks
// panel, the highlights panel): only "open", "done" and "dismissed" are
// taken; reopening a to-do scheduled on the calendar clears its schedule;
// the changed to-do travels to the other devices.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::checklist {

// Any other state, or a missing to-do, does nothing and is no error; a
// read or write error is returned. `changed` (when set) gets the group.
Error setChecklistStateAndPublish(db::Database& db, outbox::RecordOutbox* metasync, int64_t group_id, int64_t id,
                                  const std::string& state, const std::function<void(int64_t)>& changed = {});

}  // namespace kestiva::services::checklist
