// The AI settings' records from the user's other devices, for the
// cross-device engine's appliers. The caller resolves a record's group
// identifier to the local group (holding the record while the group is
// unknown). Applying writes the setting only; it records nothing. A payload
// that does not read is an error and the record stays unapplied.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::ai {

// "ai_config": the whole list as received.
Error ApplySyncedAIConfig(db::Database& db, const std::string& payload, bool deleted);
// "ai_assignment" {"config_id"}: a blank id unassigns.
Error ApplySyncedAIAssignment(db::Database& db, int64_t group_id, const std::string& payload, bool deleted);
// "ai_persona" {"text"}.
Error ApplySyncedPersona(db::Database& db, int64_t group_id, const std::string& payload, bool deleted);
// "ai_directives" {"directives": [{"kind", "title", "matcher", "spec"}]}: the
// group's persona directives become these; deleted or blank removes them.
Error ApplySyncedDirectives(db::Database& db, int64_t group_id, const std::string& payload, bool deleted);

}  // namespace kestiva::services::ai
