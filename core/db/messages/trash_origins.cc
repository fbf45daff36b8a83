/*
 * Keeps at most one origin row per message, replaced on each new move to Trash and read back for
 * Restore.
 */
#include "core/db/messages/trash_origins.h"

#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

// The upsert relies on email_id being unique: trashing a message again overwrites folder and time.
Error RememberTrashOrigin(Database& db, const std::string& email_id, int64_t folder_id) {
  return ForegroundExec(db,
                        "INSERT INTO email_trash_origins (email_id, folder_id, trashed_at) VALUES (?, ?, datetime('now')) "
                        "ON CONFLICT(email_id) DO UPDATE SET folder_id = excluded.folder_id, trashed_at = excluded.trashed_at",
                        {email_id, folder_id});
}

Result<std::optional<int64_t>> TrashOriginOf(Database& db, const std::string& email_id) {
  Row r = db.QueryRow("SELECT folder_id FROM email_trash_origins WHERE email_id = ?", {email_id});
  // Tested before ok(), since a missing row also arrives as an error but means "no origin".
  if (Is(r.Err(), kErrNoRows)) return std::optional<int64_t>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<int64_t>(r.Int64(0));
}

// Deleting an absent row changes nothing and is no SQL error.
Error ForgetTrashOrigin(Database& db, const std::string& email_id) {
  return ForegroundExec(db, "DELETE FROM email_trash_origins WHERE email_id = ?", {email_id});
}

}  // namespace kestiva::db
