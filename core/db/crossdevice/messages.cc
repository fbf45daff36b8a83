#include "core/db/crossdevice/messages.h"

#include "core/base/text.h"
#include "core/db/messages/feed.h"

namespace kestiva::db {
namespace {

Result<std::optional<std::string>> ResolveExact(Database& db, const std::string& address,
                                                const std::string& message_id) {
  static const std::string kSQL =
      "SELECT e.id FROM emails e JOIN accounts a ON a.id = e.account_id LEFT JOIN folders f ON f.id = e.folder_id "
      "LEFT JOIN email_bodies b ON b.email_id = e.id "
      "WHERE e.account_id IN (SELECT id FROM accounts WHERE lower(email) = lower(?)) AND e.message_id = ? "
      "AND e.is_deleted = 0 AND NOT " +
      JoinNoticeInSentSQL("e", "a", "f") +
      " ORDER BY (COALESCE(b.content, '') <> '' OR COALESCE(b.content_html, '') <> '') DESC, e.id LIMIT 1";
  Row r = db.QueryRow(kSQL, {address, message_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<std::string>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<std::string>(r.Text(0));
}

template <class T>
using Scan = T (*)(Rows&);

template <class T>
Result<std::vector<T>> ListAll(Database& db, const char* sql, Scan<T> scan) {
  auto rows = db.Query(sql);
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  while (rows->Next()) out.push_back(scan(*rows));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace

Result<std::optional<std::string>> ResolveEmailIDByMessage(Database& db, const std::string& account_address,
                                                           const std::string& message_id) {
  const std::string address(TrimSpace(account_address));
  auto exact = ResolveExact(db, address, message_id);
  if (!exact || *exact) return exact;
  Row alias = db.QueryRow(
      "SELECT new_message_id FROM message_id_aliases WHERE account_id IN (SELECT id FROM accounts WHERE "
      "lower(email) = lower(?)) AND old_message_id = ? ORDER BY rowid LIMIT 1",
      {address, message_id});
  if (!alias.ok()) return std::optional<std::string>();
  const std::string renamed = alias.Text(0);
  if (renamed.empty() || renamed == message_id) return std::optional<std::string>();
  return ResolveExact(db, address, renamed);
}

Result<EmailSyncKeyRow> EmailSyncKey(Database& db, const std::string& email_id) {
  Row r = db.QueryRow(
      "SELECT a.email, COALESCE(e.message_id, ''), a.xdevice_sync_enabled FROM emails e "
      "JOIN accounts a ON a.id = e.account_id WHERE e.id = ?",
      {email_id});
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
