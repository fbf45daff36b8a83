/*
 * Finds the account address and Message-ID behind a local message id, and reads whole tables of
 * per-message user state into memory. The lookup is one joined query whose misses come back as an
 * empty row, not as an error. The table readers each hand a statement and a row converter to one
 * shared template, so the columns a statement selects and the indexes its converter reads must
 * change together.
 */
#include "core/db/crossdevice/messages.h"

namespace kestiva::db {
namespace {

template <class T>
using Scan = T (*)(Rows&);

template <class T>
Result<std::vector<T>> ListAll(Database& db, const char* sql, Scan<T> scan) {
  auto rows = db.Query(sql);
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  while (rows->Next()) out.push_back(scan(*rows));
  // Next() also ends the loop when a read breaks off, so without this check a partial list would
  // pass for the whole table.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace

Result<EmailSyncKeyRow> EmailSyncKey(Database& db, const std::string& email_id) {
  Row r = db.QueryRow(
      "SELECT a.email, COALESCE(e.message_id, ''), a.xdevice_sync_enabled FROM emails e "
      "JOIN accounts a ON a.id = e.account_id WHERE e.id = ?",
      {email_id});
  // A message whose account row is missing also lands here, because the join then yields nothing.
  if (Is(r.Err(), kErrNoRows)) return EmailSyncKeyRow{};
  if (!r.ok()) return Fail(r.Err());
  if (r.Text(1).empty()) return EmailSyncKeyRow{};
  return EmailSyncKeyRow{r.Text(0), r.Text(1), r.Int64(2) != 0, true};
}

Result<std::vector<SetAsideBackfillRow>> AllSetAsideRows(Database& db) {
  return ListAll<SetAsideBackfillRow>(db, "SELECT email_id, set_aside_at FROM email_set_aside", [](Rows& r) {
    return SetAsideBackfillRow{r.Text(0), r.Text(1)};
  });
}

Result<std::vector<EmailNoteRow>> AllEmailNotes(Database& db) {
  return ListAll<EmailNoteRow>(db, "SELECT email_id, note FROM email_notes WHERE note <> ''",
                               [](Rows& r) { return EmailNoteRow{r.Text(0), r.Text(1)}; });
}

Result<std::vector<SnoozeBackfillRow>> AllUnfiredSnoozes(Database& db) {
  return ListAll<SnoozeBackfillRow>(
      db,
      "SELECT email_id, snooze_until, condition, COALESCE(kind, 'snooze'), created_at FROM email_snooze "
      "WHERE fired_at IS NULL",
      [](Rows& r) { return SnoozeBackfillRow{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)}; });
}

Result<std::vector<ManualSplitBackfillRow>> AllManualSplitOverrides(Database& db) {
  return ListAll<ManualSplitBackfillRow>(db, "SELECT email_id, split_inbox_id FROM email_manual_split_inbox",
                                         [](Rows& r) { return ManualSplitBackfillRow{r.Text(0), r.Text(1)}; });
}

}  // namespace kestiva::db
