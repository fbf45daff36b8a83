/*
 * Runs each badge count as a single SQL query and hands a database error back to the caller
 * instead of a zero.
 */
#include "core/db/views/drawer_counts.h"

#include "core/db/views/internal.h"

namespace kestiva::db {

Result<int64_t> CountDraftsForGroup(Database& db, int64_t group_id) {
  Row r = db.QueryRow("SELECT COUNT(*) FROM drafts WHERE group_id = ?", {group_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Result<int64_t> CountUnreadCalendarMail(Database& db, int64_t group_id) {
  // A message whose is_deleted is null still counts as live.
  return countByGroup(db,
                      "FROM emails e WHERE e.split_inbox_id = 'calendar' AND e.is_read = 0 "
                      "AND COALESCE(e.is_deleted, 0) = 0 "
                      "AND NOT EXISTS (SELECT 1 FROM email_marks_done md WHERE md.email_id = e.id)",
                      group_id);
}

}  // namespace kestiva::db
