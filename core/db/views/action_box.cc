/*
 * Runs one query for recent live messages of the given accounts and copies its columns, in SELECT
 * order, into EmailDB records without a body.
 */
#include "core/db/views/action_box.h"

namespace kestiva::db {

Result<std::vector<EmailDB>> ActionBoxCandidates(Database& db, const std::vector<int64_t>& account_ids,
                                                 const std::string& since, int limit) {
  std::vector<EmailDB> out;
  if (account_ids.empty()) return out;
  // The limit cuts in conversation order, not by time: when more rows match, the conversations
  // with the highest ids fall off, even if they are the newest.
  if (limit <= 0) limit = 4000;
  // The "+" keeps the planner off the live-messages index, which walks the
  // whole mailbox; the accounts' time index reads only the window.
  static const std::string kSQL =
      "SELECT e.id, e.account_id, e.folder_id, e.uid, e.message_id, e.sender_name, e.sender_email, e.subject, "
      "e.preview, e.timestamp, e.thread_id FROM emails e "
      "LEFT JOIN folders f ON f.id = e.folder_id "
      "WHERE e.account_id IN (SELECT value FROM json_each(?)) AND +e.is_deleted = 0 AND e.timestamp >= ? "
      "AND NOT EXISTS (SELECT 1 FROM email_marks_done md WHERE md.email_id = e.id) "
      "AND NOT EXISTS (SELECT 1 FROM email_snooze sz WHERE sz.email_id = e.id AND sz.fired_at IS NULL) "
      "AND COALESCE(LOWER(f.folder_type), '') NOT IN ('trash', 'spam', 'junk', 'drafts', 'blocked') "
      "AND LOWER(COALESCE(f.remote_name, '')) <> 'blocked' "
      "ORDER BY COALESCE(NULLIF(e.thread_id, ''), e.id) ASC, e.timestamp DESC, e.uid DESC LIMIT ?";
  // The account ids travel as one JSON array that json_each unfolds, so the SQL text is the same
  // for any number of accounts.
  auto rows = db.Query(kSQL, {JSONList(account_ids), since, static_cast<int64_t>(limit)});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    EmailDB e;
    e.ID = rows->Text(0);
    e.AccountID = rows->Int64(1);
    e.FolderID = rows->Int64(2);
    e.UID = rows->Int64(3);
    // NULL leaves the field at its default, as for the thread id below.
    if (!rows->IsNull(4)) e.MessageID = rows->Text(4);
    e.SenderName = rows->Text(5);
    e.SenderEmail = rows->Text(6);
    e.Subject = rows->Text(7);
    e.Preview = rows->Text(8);
    e.Timestamp = rows->Text(9);
    if (!rows->IsNull(10)) e.ThreadID = rows->Text(10);
    out.push_back(std::move(e));
  }
  // Next() also stops on an error, so without this check a broken read would pass for a complete
  // list.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace kestiva::db
