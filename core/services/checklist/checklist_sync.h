// The synced record of a checklist item ("checklist_task"): its key (the
// group's identifier on every device, "|", the item's uid), its payload,
// and how a record received from another device is applied to the group's
// checklist. The local row id, list and source email never travel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/db/checklist/checklist.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::checklist {

inline constexpr const char* kChecklistTaskKind = "checklist_task";

// The payload: "text", "source", "weekOf", "state", then the other fields
// only when not empty.
std::string ChecklistTaskPayload(const db::ChecklistItem& item);
// The item a payload describes (uid, group and local fields empty); an
// error when it is no JSON object or a field has the wrong type.
Result<db::ChecklistItem> ParseChecklistTaskPayload(std::string_view payload);
// "<group uuid>|<uid>", split at the last "|".
std::optional<std::pair<std::string, std::string>> SplitChecklistTaskKey(std::string_view key);

// Records the item's change for the user's other devices: nothing without
// an outbox, while cross-device sync is off, for an item without uid or a
// group without an identifier.
void RecordChecklistTask(outbox::RecordOutbox* out, int64_t group_id, const db::ChecklistItem& item, bool deleted);

// Applies a received record: the text has its white space collapsed (an
// empty text drops the record), a record with an unknown state or a weekOf
// that is no day key is dropped, a dueAt that is no day key is cleared, and
// a deletion dismisses the item with that uid. Reports whether anything
// changed.
Result<bool> ApplyChecklistTaskRecord(db::Database& db, int64_t group_id, const std::string& uid,
                                      std::string_view payload, bool deleted);

}  // namespace kestiva::services::checklist
