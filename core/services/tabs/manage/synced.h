// Tab setup records for the user's other devices: four kinds (definitions,
// per-group rules, per-group arrangement, per-group arrive-read flags),
// their keys and payloads, the writers the tab service calls after each
// stored change, the whole-setup resend, and the appliers of records that
// arrive. Built-in tabs never have definition records; their rules and
// arrive-read flags travel like any tab's.
//
// Group-scoped keys are the group's identifier on every device, "|", and
// the tab id. Payloads are one JSON object; a receiver ignores unknown keys
// and reads a missing key as false, "" or absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/services/tabs/manage/outbox.h"

namespace kestiva::services::tabs {

inline constexpr char kDefRecord[] = "split_inbox_def";
inline constexpr char kRuleRecord[] = "split_inbox_rule";
inline constexpr char kArrangementRecord[] = "split_inbox_arrangement";
inline constexpr char kArriveReadRecord[] = "split_inbox_arrive_read";

// ---- Sending. Nothing is recorded without an outbox, with sync switched
// off, for a built-in tab's definition, when the stored row to send cannot
// be read, or (group-scoped kinds) when the group has no identifier or its
// configuration does not travel. Nothing is reported.

void enqueueDefSync(db::Database& db, TabRecordOutbox* out, const std::string& tab_id, bool deleted);
// A blank query travels as a deletion.
void enqueueRuleSync(TabRecordOutbox* out, int64_t group_id, const std::string& tab_id, const std::string& query);
// Off travels as a deletion.
void enqueueArriveAsReadSync(TabRecordOutbox* out, int64_t group_id, const std::string& tab_id, bool on);
void enqueueArrangementSync(db::Database& db, TabRecordOutbox* out, int64_t group_id, const std::string& tab_id);
// The whole setup again: every stored definition not marked default, then
// for every group whose configuration travels its rules, group rows and
// arrive-read flags. A failed list read stops it.
Error backfillSync(db::Database& db, TabRecordOutbox* out);

// ---- Receiving. The caller resolves the key to a tab id and, for the
// group-scoped kinds, to a local group id. No database, group 0 or an
// empty tab id does nothing.

// A deletion removes the definition and its group rows and also empties
// the tab of every message filed in it and drops the manual choices that
// name it, so no mail is left in a tab that no longer exists; the groups
// that used the tab, for re-sorting, come back through `groups` when given.
Error ApplySyncedSplitInboxDef(db::Database* db, const std::string& tab_id, const std::string& payload, bool deleted,
                               std::vector<int64_t>* groups = nullptr);
Error ApplySyncedSplitInboxRule(db::Database* db, int64_t group_id, const std::string& tab_id,
                                const std::string& payload, bool deleted);
// Deleted arrangement records are never sent and are ignored.
Error ApplySyncedSplitInboxArrangement(db::Database* db, int64_t group_id, const std::string& tab_id,
                                       const std::string& payload, bool deleted);
Error ApplySyncedSplitInboxArriveRead(db::Database* db, int64_t group_id, const std::string& tab_id,
                                      const std::string& payload, bool deleted);

}  // namespace kestiva::services::tabs
