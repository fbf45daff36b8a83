// The repairs that every open of a database runs once the handle exists:
// threading, header decoding, attachment rows and cache, the search index,
// the envelope sentinels, the per-group sender profiles and the checklist
// uids, in that order.
// Each step finds nothing to do on an up-to-date file; each is best effort,
// reports on standard error, and never stops the open.
#pragma once

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

void RunStartupRepairs(Database& db);

// Marks envelope fields read from a message and found empty ("[]") apart
// from fields never read (NULL).
void backfillEnvelopeSentinels(Database& db);
// Rebuilds a sender_profiles table keyed by address alone into one keyed by
// (group, address). Nothing to do once the table has group_id.
Error migrateSenderProfilesToPerGroup(Database& db);
// Gives checklist items without a uid the cross-device uid of their task.
void backfillChecklistUIDs(Database& db);

}  // namespace kestiva::db
