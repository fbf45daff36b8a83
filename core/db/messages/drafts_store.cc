/*
 * Stores and reads drafts in the drafts table, with one column list for reading and one insert
 * statement for writing. Reads pass through listDraftsWhere, which turns each row into a Draft;
 * InsertDraftTx and UpsertDraft both bind draftArgs to kInsertDraft. NULLs in the nullable columns
 * are read back as 0 or an empty string. Saving a draft with an empty send time leaves the stored
 * one alone, so clearing it takes ScheduleDraftSend.
 */
#include "core/db/messages/drafts_store.h"

namespace kestiva::db {

namespace {

// scanDraftRow reads these by position, so a column added or moved here has to change its indexes
// as well.
constexpr const char* kDraftRowColumns =
    "id, COALESCE(account_id, 0), group_id, mode, COALESCE(parent_email_id, ''), to_addrs, cc_addrs, bcc_addrs, "
    "subject, body, body_html, message_id, attachments, COALESCE(send_at, ''), updated_at";

Draft scanDraftRow(const Rows& r) {
  Draft d;
  d.ID = r.Text(0);
  d.AccountID = r.Int64(1);
  d.GroupID = r.Int64(2);
  d.Mode = r.Text(3);
  d.ParentEmailID = r.Text(4);
  d.ToAddrs = r.Text(5);
  d.CcAddrs = r.Text(6);
  d.BccAddrs = r.Text(7);
  d.Subject = r.Text(8);
  d.Body = r.Text(9);
  d.BodyHtml = r.Text(10);
  d.MessageID = r.Text(11);
  d.Attachments = r.Text(12);
  d.SendAt = r.Text(13);
  d.UpdatedAt = r.Text(14);
  return d;
}

std::string draftListOrEmpty(const std::string& s) { return s.empty() ? "[]" : s; }

// The where text is joined into the SQL as it is and needs its leading space; values belong in
// args. updated_at is written in whole seconds, so rowid orders drafts saved within the same
// second.
Result<std::vector<Draft>> listDraftsWhere(Database& db, const std::string& where, const Args& args) {
  auto rows = db.Query(
      std::string("SELECT ") + kDraftRowColumns + " FROM drafts" + where + " ORDER BY updated_at DESC, rowid DESC",
      args);
  if (!rows) return Fail(rows.error());
  std::vector<Draft> out;
  while (rows->Next()) out.push_back(scanDraftRow(*rows));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// The order is that of the 14 placeholders in kInsertDraft. SendAt is bound as '' and not NULL,
// because the upsert recognises "no change" by the empty string.
Args draftArgs(const Draft& d) {
  return {d.ID,
          d.AccountID ? Value(d.AccountID) : Value(),
          d.GroupID,
          d.Mode.empty() ? std::string("compose") : d.Mode,
          d.ParentEmailID.empty() ? Value() : Value(d.ParentEmailID),
          draftListOrEmpty(d.ToAddrs),
          draftListOrEmpty(d.CcAddrs),
          draftListOrEmpty(d.BccAddrs),
          d.Subject,
          d.Body,
          d.BodyHtml,
          d.MessageID,
          draftListOrEmpty(d.Attachments),
          d.SendAt};
}

constexpr const char* kInsertDraft =
    "INSERT INTO drafts (id, account_id, group_id, mode, parent_email_id, to_addrs, cc_addrs, bcc_addrs, subject, "
    "body, body_html, message_id, attachments, send_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))";

}  // namespace

// The caller must go on with the returned id, which is fallback_id when the draft's own was taken.
// The fallback is not checked first: if it is taken too, the insert fails.
Result<std::string> InsertDraftTx(Tx& tx, const Draft& in, const std::string& fallback_id) {
  Draft d = in;
  Row taken = tx.QueryRow("SELECT 1 FROM drafts WHERE id = ?", {d.ID});
  if (taken.ok()) {
    d.ID = fallback_id;
  } else if (!Is(taken.Err(), kErrNoRows)) {
    return Fail(taken.Err());
  }
  auto r = tx.Exec(kInsertDraft, draftArgs(d));
  if (!r) return Fail(r.error());
  return d.ID;
}

// An empty message_id or send_at keeps what is stored, so saving new text with no send time does
// not unschedule a draft. The other fields are overwritten, even with empty values.
Error UpsertDraft(Database& db, const Draft& d) {
  auto r = db.Exec(
      std::string(kInsertDraft) +
          " ON CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, group_id = excluded.group_id, "
          "mode = excluded.mode, parent_email_id = excluded.parent_email_id, to_addrs = excluded.to_addrs, "
          "cc_addrs = excluded.cc_addrs, bcc_addrs = excluded.bcc_addrs, subject = excluded.subject, "
          "body = excluded.body, body_html = excluded.body_html, "
          "message_id = CASE WHEN excluded.message_id = '' THEN drafts.message_id ELSE excluded.message_id END, "
          "attachments = excluded.attachments, "
          "send_at = CASE WHEN excluded.send_at = '' THEN drafts.send_at ELSE excluded.send_at END, "
          "updated_at = datetime('now')",
      draftArgs(d));
  return r ? Error() : r.error();
}

// An empty send_at stores NULL and so unschedules the draft. An unknown id changes no row and is
// not reported as an error.
Error ScheduleDraftSend(Database& db, const std::string& id, const std::string& send_at) {
  auto r = db.Exec("UPDATE drafts SET send_at = ?, updated_at = datetime('now') WHERE id = ?",
                   {send_at.empty() ? Value() : Value(send_at), id});
  return r ? Error() : r.error();
}

Result<std::optional<Draft>> GetDraft(Database& db, const std::string& id) {
  auto list = listDraftsWhere(db, " WHERE id = ?", {id});
  if (!list) return Fail(list.error());
  if (list->empty()) return std::optional<Draft>();
  return std::optional<Draft>(std::move(list->front()));
}

Result<std::vector<Draft>> ListDrafts(Database& db) { return listDraftsWhere(db, "", {}); }

Result<std::vector<Draft>> ListDraftsForGroup(Database& db, int64_t group_id) {
  return listDraftsWhere(db, " WHERE group_id = ?", {group_id});
}

}  // namespace kestiva::db
