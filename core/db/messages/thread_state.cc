/*
 * Applies Done, read and important marks to whole threads, and lists or counts the messages in
 * them. Most statements are put together from a fixed thread condition plus the text from
 * AccountFilter, which also appends its own argument, so SQL text and arguments must grow in step.
 * The read and important marks share execThreadUpdate, and the list functions share ReadIDs.
 * Marking Done is the one change that touches two tables and therefore runs in a transaction.
 */
#include "core/db/messages/thread_state.h"

#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

// " AND <col> IN <ids>" for a non-empty account list, appending the ids as
// one bound list.
std::string AccountFilter(const char* column, const std::vector<int64_t>& account_ids, Args& args) {
  // An empty list adds neither a placeholder nor an argument, which keeps the two in step.
  if (account_ids.empty()) return "";
  // The list becomes one bound value however many accounts it holds. Callers must have added the
  // arguments for all earlier placeholders first, and must put the returned text after those
  // placeholders. The column name goes into the SQL as it is, so pass only a fixed name.
  args.emplace_back(JSONList(account_ids));
  return std::string(" AND ") + column + " IN (SELECT value FROM json_each(?))";
}

// Only these two columns are ever set thread-wide.
enum class ThreadFlag { kRead, kImportant };

// Refers to emails by its full name, so it fits only statements that use that table without an
// alias. A row with no matching folder passes the test.
constexpr const char* kNotOwnMail =
    " AND NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = emails.folder_id AND f.folder_type IN ('sent', 'drafts'))";

Error execThreadUpdate(Database& db, const std::string& thread_id, const std::vector<int64_t>& account_ids,
                       ThreadFlag flag, bool value) {
  if (thread_id.empty()) return {};
  Args args{value, thread_id};
  std::string filter = AccountFilter("account_id", account_ids, args);
  // Only the change to unread skips the user's own mail; marking read, and either change of
  // important, covers every row in scope.
  if (flag == ThreadFlag::kRead && !value) filter += kNotOwnMail;
  const char* column = flag == ThreadFlag::kRead ? "is_read" : "is_important";
  return ExecError(db.Exec(std::string("UPDATE emails SET ") + column + " = ? WHERE thread_id = ?" + filter, args));
}

Result<std::vector<std::string>> ReadIDs(Result<Rows> rows) {
  // An error at the start or midway through reading fails the call, and ids read so far are
  // dropped.
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace

Error MarkThreadDone(Database& db, const std::string& thread_id, const std::vector<int64_t>& account_ids, bool done) {
  if (thread_id.empty()) return {};
  ForegroundWriteScope fg(db);
  Args args{thread_id};
  std::string filter = AccountFilter("account_id", account_ids, args);
  if (!done) {
    // A single statement is atomic by itself, so this branch needs no transaction. The account
    // filter belongs inside the subquery, where the emails columns are in reach.
    return ExecError(db.Exec(
        "DELETE FROM email_marks_done WHERE email_id IN (SELECT id FROM emails WHERE thread_id = ?" + filter + ")",
        args));
  }
  // Both writes share the same arguments and must succeed together: an error returned from here
  // undoes the marks already inserted, so no message is marked Done while still in its tab.
  return db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    // On a repeat, excluded.done_at is the new time, so the mark is refreshed. SQLite needs the
    // WHERE in the SELECT to read ON CONFLICT as an upsert clause and not as part of a join.
    if (Error err = ExecError(tx.Exec("INSERT INTO email_marks_done (email_id, done_at) SELECT id, datetime('now') "
                                      "FROM emails WHERE thread_id = ?" +
                                          filter + " ON CONFLICT(email_id) DO UPDATE SET done_at = excluded.done_at",
                                      args))) {
      return err;
    }
    return ExecError(tx.Exec("UPDATE emails SET split_inbox_id = NULL WHERE thread_id = ?" + filter, args));
  });
}

Error MarkThreadRead(Database& db, const std::string& thread_id, const std::vector<int64_t>& account_ids, bool read) {
  ForegroundWriteScope fg(db);
  return execThreadUpdate(db, thread_id, account_ids, ThreadFlag::kRead, read);
}

Error MarkThreadImportant(Database& db, const std::string& thread_id, const std::vector<int64_t>& account_ids,
                         bool important) {
  ForegroundWriteScope fg(db);
  return execThreadUpdate(db, thread_id, account_ids, ThreadFlag::kImportant, important);
}

Result<std::vector<std::string>> ListEmailIDsInThread(Database& db, const std::string& thread_id,
                                                      const std::vector<int64_t>& account_ids) {
  if (thread_id.empty()) return std::vector<std::string>{};
  Args args{thread_id};
  std::string filter = AccountFilter("account_id", account_ids, args);
  return ReadIDs(db.Query("SELECT id FROM emails WHERE thread_id = ?" + filter, args));
}

Result<std::vector<std::string>> ListOwnEmailIDsInThread(Database& db, const std::string& thread_id,
                                                         const std::vector<int64_t>& account_ids) {
  if (thread_id.empty()) return std::vector<std::string>{};
  Args args{thread_id};
  std::string filter = AccountFilter("account_id", account_ids, args);
  // The folder condition has no placeholder, so it can follow the filter without upsetting the
  // argument order.
  return ReadIDs(db.Query("SELECT id FROM emails WHERE thread_id = ?" + filter +
                              " AND folder_id IN (SELECT id FROM folders WHERE folder_type IN ('sent', 'drafts'))",
                          args));
}

Result<std::vector<std::string>> ListLiveEmailIDsInThreads(Database& db, int64_t account_id,
                                                           const std::vector<std::string>& thread_ids) {
  constexpr size_t kChunk = 400;
  std::vector<std::string> ids;
  // Empty ids go before the list is cut up, so the chunk positions refer to the cleaned list: 1000
  // ids left make statements of 400, 400 and 200.
  for (const std::string& t : thread_ids) {
    if (!t.empty()) ids.push_back(t);
  }
  std::vector<std::string> out;
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    size_t n = std::min(kChunk, ids.size() - start);
    std::vector<std::string> threads(ids.begin() + start, ids.begin() + start + n);
    // The unary plus keeps the lookup on the threads: an index led by
    // is_deleted would read every live message.
    auto chunk = ReadIDs(db.Query(
        "SELECT id FROM emails WHERE account_id = ? AND +is_deleted = 0 AND thread_id IN (SELECT value FROM "
        "json_each(?))",
        {account_id, JSONList(threads)}));
    if (!chunk) return Fail(chunk.error());
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  return out;
}

Result<int64_t> CountThreadsByCategory(Database& db, const std::string& split_inbox_id,
                                       const std::vector<int64_t>& account_ids) {
  Args args{split_inbox_id};
  std::string filter = AccountFilter("e.account_id", account_ids, args);
  // A row counts when its folder is not one of those listed, or when it has a reminder that has
  // fired. The last condition then drops rows whose snooze is still pending. An archived message
  // with a fired reminder counts; one with a fired snooze of another kind does not.
  Row r = db.QueryRow(
      "SELECT COUNT(DISTINCT e.thread_id) FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
      "LEFT JOIN email_snooze sz ON sz.email_id = e.id "
      "WHERE e.is_deleted = 0 AND e.split_inbox_id = ? "
      "AND (COALESCE(f.folder_type, '') NOT IN ('spam', 'trash', 'sent', 'drafts', 'archive', 'blocked') "
      "OR (sz.kind = 'reminder' AND sz.fired_at IS NOT NULL)) "
      "AND (sz.email_id IS NULL OR sz.fired_at IS NOT NULL)" +
          filter,
      args);
  // COUNT gives a row even when nothing matches, so a failure here is a real error and not an
  // empty tab.
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

}  // namespace kestiva::db
