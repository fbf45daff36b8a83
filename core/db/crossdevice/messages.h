// A message as every device names it (account address and Message-ID)
// turned into the local row, and back; and the per-message user state that
// is published again when sync is switched on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/messages/notes.h"    // EmailNoteRow
#include "core/db/messages/resolve.h"  // ResolveEmailIDByMessage
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct EmailSyncKeyRow {
  std::string AccountAddress;  // as stored
  std::string MessageID;
  bool On = false;     // the account's cross-device switch
  bool Found = false;  // false: no such message, or it has no Message-ID
};
Result<EmailSyncKeyRow> EmailSyncKey(Database& db, const std::string& email_id);

// ---- Rows republished when sync is switched on, in no particular order.
struct SetAsideBackfillRow {
  std::string EmailID, SetAsideAt;
};
struct SnoozeBackfillRow {
  std::string EmailID, SnoozeUntil, Condition, Kind, CreatedAt;
};
struct ManualSplitBackfillRow {
  std::string EmailID, SplitInboxID;
};
Result<std::vector<SetAsideBackfillRow>> AllSetAsideRows(Database& db);
// Notes that are not the empty text (blank ones included).
Result<std::vector<EmailNoteRow>> AllEmailNotes(Database& db);
// Snoozes that have not fired; a NULL kind reads "snooze".
Result<std::vector<SnoozeBackfillRow>> AllUnfiredSnoozes(Database& db);
Result<std::vector<ManualSplitBackfillRow>> AllManualSplitOverrides(Database& db);

}  // namespace kestiva::db
