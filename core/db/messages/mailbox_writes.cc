/*
 * Marks threads done or not done, looks up open moves and runs scheduled drafts through plain SQL
 * on the handle, with no state kept between calls. A due draft is listed with its send time, and
 * that exact text is what the claim must present. A successful claim erases the time from the row,
 * so the caller has to hold on to it for RescheduleDraft.
 */
#include "core/db/messages/mailbox_writes.h"

#include "core/db/sqlite/sqlite.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

// " AND <col> IN (?, ...)" for a non-empty list, appending the ids to args.
std::string AccountIn(const std::vector<int64_t>& ids, Args& args) {
  if (ids.empty()) return "";
  std::string s = " AND account_id IN (";
  // The ids land behind what args already holds, so the fragment must follow the statement's
  // earlier placeholders: a thread id and accounts 3 and 7 bind as thread, 3, 7.
  for (size_t i = 0; i < ids.size(); ++i) {
    s += i ? ", ?" : "?";
    args.push_back(ids[i]);
  }
  return s + ")";
}

// ScanDraft reads these columns by position, so the order of both must change together.
constexpr const char* kDraftColumns =
    "SELECT id, COALESCE(account_id, 0), mode, COALESCE(parent_email_id, ''), message_id, COALESCE(send_at, '') "
    "FROM drafts ";

ScheduledDraftRow ScanDraft(const Rows& r) {
  ScheduledDraftRow d;
  d.ID = r.Text(0);
  d.AccountID = r.Int64(1);
  d.Mode = r.Text(2);
  d.ParentEmailID = r.Text(3);
  d.MessageID = r.Text(4);
  d.SendAt = r.Text(5);
  return d;
}

}  // namespace

Error MarkThreadDoneKeepingTimes(Database& db, const std::string& thread_id, const std::vector<int64_t>& account_ids,
                                 bool done) {
  if (thread_id.empty()) return {};
  ForegroundWriteScope fg(db);
  Args args{thread_id};
  std::string filter = AccountIn(account_ids, args);
  if (!done)
    return ExecError(db.Exec(
        "DELETE FROM email_marks_done WHERE email_id IN (SELECT id FROM emails WHERE thread_id = ?" + filter + ")",
        args));
  return db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    // OR IGNORE skips rows that already have a mark, which keeps their done_at; the upsert in
    // MarkEmailDoneTx would overwrite it.
    if (Error err = ExecError(tx.Exec("INSERT OR IGNORE INTO email_marks_done (email_id, done_at) SELECT id, "
                                      "datetime('now') FROM emails WHERE thread_id = ?" +
                                          filter,
                                      args)))
      return err;
    return ExecError(tx.Exec("UPDATE emails SET split_inbox_id = NULL WHERE thread_id = ?" + filter, args));
  });
}

Result<std::string> OpenMoveSourceRemote(Database& db, const std::string& email_id) {
  // With moves A to B and then B to C both open, the older one gives A, where the server still has
  // the message.
  auto rows = db.Query(
      "SELECT source_remote FROM operations WHERE email_id = ? AND kind = 'move' AND state IN ('pending', "
      "'inflight') ORDER BY created_at LIMIT 1",
      {email_id});
  if (!rows) return Fail(rows.error());
  std::string out;
  if (rows->Next()) out = rows->Text(0);
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<ScheduledDraftRow>> ListDueScheduledSends(Database& db, const std::string& now) {
  // julianday compares across offsets: 10:00+02:00 is due at 08:00Z. Text it can't parse yields
  // NULL, so such a draft is never listed.
  auto rows = db.Query(std::string(kDraftColumns) +
                           "WHERE TRIM(COALESCE(send_at, '')) != '' AND julianday(send_at) <= julianday(?) "
                           "ORDER BY julianday(send_at), id",
                       {now});
  if (!rows) return Fail(rows.error());
  std::vector<ScheduledDraftRow> out;
  while (rows->Next()) out.push_back(ScanDraft(*rows));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::optional<ScheduledDraftRow>> GetScheduledDraft(Database& db, const std::string& id) {
  auto rows = db.Query(std::string(kDraftColumns) + "WHERE id = ?", {id});
  if (!rows) return Fail(rows.error());
  std::optional<ScheduledDraftRow> out;
  if (rows->Next()) out = ScanDraft(*rows);
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<bool> ClaimScheduledDraft(Database& db, const std::string& id, const std::string& send_at) {
  // The test and the clearing are one statement: of two callers with the same send_at, the first
  // changes one row and the second none, since NULL equals nothing.
  auto r = db.Exec("UPDATE drafts SET send_at = NULL WHERE id = ? AND send_at = ?", {id, send_at});
  if (!r) return Fail(r.error());
  return r->rows_affected == 1;
}

Error RescheduleDraft(Database& db, const std::string& id, const std::string& send_at) {
  return ExecError(db.Exec("UPDATE drafts SET send_at = ? WHERE id = ?", {send_at, id}));
}

Result<std::string> EnsureDraftMessageID(Database& db, const std::string& id, const std::string& candidate) {
  auto r = db.Exec("UPDATE drafts SET message_id = ? WHERE id = ? AND TRIM(message_id) = ''", {candidate, id});
  if (!r) return Fail(r.error());
  // Read back rather than returning the candidate, because an earlier Message-ID stays in place. A
  // missing draft surfaces here as an error, as the update merely matches no row.
  Row row = db.QueryRow("SELECT message_id FROM drafts WHERE id = ?", {id});
  if (!row.ok()) return Fail(row.Err());
  return row.Text(0);
}

Error DeleteDraftRow(Database& db, const std::string& id) {
  return ExecError(db.Exec("DELETE FROM drafts WHERE id = ?", {id}));
}

}  // namespace kestiva::db
