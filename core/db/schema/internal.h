// The schema area's own declarations: helpers shared by its .cc files and
// its tests, not part of the area's interface. Nothing outside
// core/db/schema includes this header.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// ---- Migration runner helpers (schema.cc).
std::string firstLine(std::string_view stmt);
std::string swallowedReason(std::string_view err_text);
bool indexBlockedByDuplicates(std::string_view stmt, std::string_view err_text);
// Whether a failure of stmt with err_text is skipped rather than fatal.
bool migrationSkippable(std::string_view stmt, std::string_view err_text);

// ---- Steps of the startup repairs (startup_repairs.cc).

// Marks envelope fields read from a message and found empty ("[]") apart
// from fields never read (NULL). False when a statement failed.
bool backfillEnvelopeSentinels(Database& db);
// Rebuilds a sender_profiles table keyed by address alone into one keyed by
// (group, address). Nothing to do once the table has group_id.
Error migrateSenderProfilesToPerGroup(Database& db);

}  // namespace kestiva::db
