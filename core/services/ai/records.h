// Where the AI settings, learnings and ask verdicts go for the user's other
// devices: the cross-device engine's record outbox, which also owns the
// gates (sync switched on, which groups' configuration travels) and the
// identifiers a group or an account has on every device. Absent: nothing
// is recorded.
#pragma once

#include <cstdint>
#include <string>

#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::ai {

using RecordOutbox = services::outbox::RecordOutbox;

// Writes the record only while cross-device sync is on. A deletion carries
// the payload it is given (a learning's names its text; settings send none).
void enqueueConfigChange(RecordOutbox* out, const std::string& kind, const std::string& key,
                         const std::string& payload, bool deleted);
// Also only while the group's configuration travels.
void enqueueGroupScopedChange(RecordOutbox* out, int64_t group_id, const std::string& kind, const std::string& key,
                              const std::string& payload, bool deleted);

}  // namespace kestiva::services::ai
