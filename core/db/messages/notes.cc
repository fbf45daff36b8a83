/*
 * Keeps notes, conversation titles and clips through single SQL statements on the database or
 * transaction passed in. The note and title setters delete on blank text and otherwise upsert,
 * while the matching getters read a missing row as an empty string, so a cleared value and one
 * never set look the same to callers. The list functions share one shape: run the query, step
 * through its rows, then check the cursor's error before trusting what was gathered.
 */
#include "core/db/messages/notes.h"

#include "core/base/unicode_text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

// The column order is a contract with scanClip, which reads by position. Callers append their own
// WHERE clause.
constexpr const char* kClipColumns =
    "SELECT id, group_id, account_id, source_email_id, source_subject, source_sender, text, created_at FROM clips";

// A template so that one mapping serves both the single row of GetClipByID and the cursor of
// ListClipsForGroup. The indexes 0 to 7 follow kClipColumns and the field order of Clip; change
// all three together.
template <class R>
Clip scanClip(const R& r) {
  return Clip{r.Text(0), r.Int64(1), r.Int64(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Text(7)};
}

// Trims only to decide; the untrimmed text is what gets stored.
bool Blank(const std::string& s) { return TrimUnicodeSpace(s).empty(); }

// Only the no-rows error becomes an empty string. Other errors still reach the caller, so a failed
// read is not mistaken for a missing value.
Result<std::string> OptionalText(const Row& r) {
  if (r.ok()) return r.Text(0);
  if (Is(r.Err(), kErrNoRows)) return std::string();
  return Fail(r.Err());
}

}  // namespace

constexpr const char* kDeleteNoteSQL = "DELETE FROM email_notes WHERE email_id = ?";
constexpr const char* kPutNoteSQL =
    "INSERT INTO email_notes (email_id, note, updated_at) VALUES (?, ?, datetime('now')) "
    "ON CONFLICT(email_id) DO UPDATE SET note = excluded.note, updated_at = excluded.updated_at";

Error SetEmailNote(Database& db, const std::string& email_id, const std::string& note) {
  // Declared before the branch so that the scope covers the delete as well as the upsert.
  ForegroundWriteScope fg(db);
  if (Blank(note)) return ExecError(db.Exec(kDeleteNoteSQL, {email_id}));
  return ExecError(db.Exec(kPutNoteSQL, {email_id, note}));
}

// Opens no foreground scope of its own, and the change lasts only if the caller commits tx.
Error SetEmailNoteTx(Tx& tx, const std::string& email_id, const std::string& note) {
  if (Blank(note)) return ExecError(tx.Exec(kDeleteNoteSQL, {email_id}));
  return ExecError(tx.Exec(kPutNoteSQL, {email_id, note}));
}

Result<std::string> GetEmailNote(Database& db, const std::string& email_id) {
  return OptionalText(db.QueryRow("SELECT note FROM email_notes WHERE email_id = ?", {email_id}));
}

Result<std::vector<EmailNoteRow>> ListEmailNotesByGroup(Database& db, int64_t group_id) {
  // A NULL is_deleted counts as live. There is no ORDER BY, so callers must not rely on the order.
  auto rows = db.Query(
      "SELECT n.email_id, n.note FROM email_notes n JOIN emails e ON e.id = n.email_id "
      "JOIN accounts a ON a.id = e.account_id WHERE a.group_id = ? AND COALESCE(e.is_deleted, 0) = 0",
      {group_id});
  if (!rows) return Fail(rows.error());
  std::vector<EmailNoteRow> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1)});
  // The loop also ends when stepping fails; without this check a cut-off list would pass as
  // complete.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<ListUnsubscribe> GetListUnsubscribe(Database& db, const std::string& email_id) {
  Row r = db.QueryRow("SELECT list_unsubscribe, list_unsubscribe_post FROM emails WHERE id = ?", {email_id});
  if (!r.ok()) {
    // An unknown message gives the same two empty strings as one without these headers.
    if (Is(r.Err(), kErrNoRows)) return ListUnsubscribe{};
    return Fail(r.Err());
  }
  return ListUnsubscribe{r.Text(0), r.Text(1)};
}

Error SetThreadTitle(Database& db, const std::string& thread_id, const std::string& title) {
  if (Blank(title)) return ExecError(db.Exec("DELETE FROM thread_titles WHERE thread_id = ?", {thread_id}));
  return ExecError(db.Exec(
      "INSERT INTO thread_titles (thread_id, title, updated_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT(thread_id) DO UPDATE SET title = excluded.title, updated_at = excluded.updated_at",
      {thread_id, title}));
}

Result<std::string> GetThreadTitle(Database& db, const std::string& thread_id) {
  return OptionalText(db.QueryRow("SELECT title FROM thread_titles WHERE thread_id = ?", {thread_id}));
}

Result<std::vector<ThreadTitleRow>> ListThreadTitlesByGroup(Database& db, int64_t group_id) {
  // EXISTS keeps a title to one row however many live messages its thread has. Titles are keyed by
  // thread alone, so a thread with live mail in two groups is listed for both.
  auto rows = db.Query(
      "SELECT DISTINCT t.thread_id, t.title FROM thread_titles t WHERE EXISTS (SELECT 1 FROM emails e "
      "JOIN accounts a ON a.id = e.account_id WHERE e.thread_id = t.thread_id AND a.group_id = ? "
      "AND COALESCE(e.is_deleted, 0) = 0)",
      {group_id});
  if (!rows) return Fail(rows.error());
  std::vector<ThreadTitleRow> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Error InsertClip(Database& db, const Clip& c) {
  // c.CreatedAt is not bound at all, and with no conflict clause a repeated id comes back as an
  // error.
  return ExecError(db.Exec(
      "INSERT INTO clips (id, group_id, account_id, source_email_id, source_subject, source_sender, text, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, datetime('now'))",
      {c.ID, c.GroupID, c.AccountID, c.SourceEmailID, c.SourceSubject, c.SourceSender, c.Text}));
}

Error UpsertClip(Database& db, const Clip& c) {
  // NULLIF turns an empty CreatedAt into NULL and COALESCE then picks the current time, while
  // "2020-01-01 00:00:00" is kept. The conflict branch takes the same value, so updating a clip
  // with an empty CreatedAt moves it to now.
  return ExecError(db.Exec(
      "INSERT INTO clips (id, group_id, account_id, source_email_id, source_subject, source_sender, text, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, COALESCE(NULLIF(?, ''), datetime('now'))) "
      "ON CONFLICT(id) DO UPDATE SET group_id = excluded.group_id, account_id = excluded.account_id, "
      "source_email_id = excluded.source_email_id, source_subject = excluded.source_subject, "
      "source_sender = excluded.source_sender, text = excluded.text, created_at = excluded.created_at",
      {c.ID, c.GroupID, c.AccountID, c.SourceEmailID, c.SourceSubject, c.SourceSender, c.Text, c.CreatedAt}));
}

Result<std::optional<Clip>> GetClipByID(Database& db, const std::string& id) {
  Row r = db.QueryRow(std::string(kClipColumns) + " WHERE id = ?", {id});
  if (!r.ok()) {
    // Success holding an empty optional: callers check the Result first, then the optional.
    if (Is(r.Err(), kErrNoRows)) return std::optional<Clip>();
    return Fail(r.Err());
  }
  return std::optional<Clip>(scanClip(r));
}

Result<std::vector<Clip>> ListClipsForGroup(Database& db, int64_t group_id) {
  // datetime() brings differing spellings of a time to one form before comparing, to the second;
  // id settles what is then equal.
  auto rows = db.Query(std::string(kClipColumns) + " WHERE group_id = ? ORDER BY datetime(created_at) DESC, id DESC",
                       {group_id});
  if (!rows) return Fail(rows.error());
  std::vector<Clip> out;
  while (rows->Next()) out.push_back(scanClip(*rows));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Error DeleteClip(Database& db, const std::string& id) {
  return ExecError(db.Exec("DELETE FROM clips WHERE id = ?", {id}));
}

Result<int64_t> CountClipsForGroup(Database& db, int64_t group_id) {
  Row r = db.QueryRow("SELECT COUNT(*) FROM clips WHERE group_id = ?", {group_id});
  // COUNT(*) yields a row even for a group without clips, so here no-rows needs no case of its
  // own.
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

}  // namespace kestiva::db
