/*
 * Collects the thread ids that belong to one conversation, and keeps the stored bookkeeping for
 * completing Gmail threads from the provider. ThreadCompletionDone and MarkThreadCompletion work
 * as a latch over one row per account and thread key. An owed batch passes through four steps: it
 * is recorded with its UIDs, listed, loaded as email rows, and deleted by id. That state sits in
 * database tables and not in memory, and each statement is limited to the given account.
 */
#include "core/db/messages/thread_sets.h"

#include <unordered_set>

#include "core/base/unicode_text.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

Result<std::vector<std::string>> ConversationThreadIDs(Database& db, int64_t account_id, const std::string& email_id,
                                                       const std::vector<std::string>& message_ids) {
  constexpr size_t kMaxMessageIDs = 900;
  constexpr size_t kMaxThreads = 8;
  // Ids are trimmed, and blanks and repeats dropped, before they count toward the cap: " <m3> ",
  // "" and "<m3>" leave the single id "<m3>".
  std::vector<std::string> mids;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : message_ids) {
    if (mids.size() == kMaxMessageIDs) break;
    std::string mid(TrimUnicodeSpace(raw));
    if (!mid.empty() && seen.insert(mid).second) mids.push_back(std::move(mid));
  }
  std::string row_id(TrimUnicodeSpace(email_id));
  // Placeholders bind by position, so args must grow in the order the conditions appear in the
  // SQL: account, Message-ID list, row id.
  Args args{account_id};
  std::vector<std::string> conds;
  if (!mids.empty()) {
    conds.push_back("e.message_id IN (SELECT value FROM json_each(?))");
    args.emplace_back(JSONList(mids));
  }
  if (!row_id.empty()) {
    // NULLIF turns an empty Gmail thread id into NULL, and a comparison with NULL matches no row.
    // Without it, a row outside any Gmail thread would pull in the others whose id is empty too.
    conds.push_back(
        "e.gmail_thread_id = (SELECT NULLIF(src.gmail_thread_id, '') FROM emails src WHERE src.id = ?)");
    args.emplace_back(row_id);
  }
  if (conds.empty()) return std::vector<std::string>{};
  std::string where = conds[0];
  // AND binds tighter than OR, so without the parentheses the second condition would escape the
  // account, deleted and drafts tests.
  if (conds.size() > 1) where = "(" + conds[0] + " OR " + conds[1] + ")";
  std::vector<std::string> out;
  Error err = db.WithPointConn(Context::Background(), [&](Conn& conn) -> Error {
    // The LEFT JOIN and COALESCE keep rows that have no folder; a bare comparison with a NULL
    // folder type would drop them.
    auto rows = conn.Query(
        "SELECT DISTINCT e.thread_id FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
        "WHERE e.account_id = ? AND e.is_deleted = 0 AND COALESCE(f.folder_type, '') != 'drafts' AND " +
            where,
        args);
    if (!rows) return rows.error();
    while (rows->Next()) {
      // Rows past the cap are read and ignored. The query has no ORDER BY, so which eight threads
      // are kept is not fixed.
      if (out.size() == kMaxThreads || rows->IsNull(0)) continue;
      std::string tid = rows->Text(0);
      if (!TrimUnicodeSpace(tid).empty()) out.push_back(std::move(tid));
    }
    return rows->Err();
  });
  if (err) return Fail(err);
  return out;
}

Result<bool> ThreadCompletionDone(Database& db, int64_t account_id, const std::string& thread_key) {
  if (thread_key.empty()) return false;
  Row r = db.QueryRow("SELECT 1 FROM thread_completions WHERE account_id = ? AND thread_key = ?",
                      {account_id, thread_key});
  if (r.ok()) return true;
  // A missing row is the normal "not done" answer; other errors go to the caller, so a failed read
  // is not taken for "not done".
  if (Is(r.Err(), kErrNoRows)) return false;
  return Fail(r.Err());
}

Error MarkThreadCompletion(Database& db, int64_t account_id, const std::string& thread_key) {
  if (thread_key.empty()) return {};
  return ExecError(db.Exec(
      "INSERT INTO thread_completions (account_id, thread_key, completed_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT(account_id, thread_key) DO NOTHING",
      {account_id, thread_key}));
}

ProviderIDSet ProviderMessageIDsByGmailThread(Database& db, int64_t account_id, const std::string& gmail_thread_id) {
  ProviderIDSet out;
  if (gmail_thread_id.empty()) return out;
  auto rows = db.Query(
      "SELECT provider_message_id FROM emails WHERE account_id = ? AND gmail_thread_id = ? "
      "AND COALESCE(provider_message_id, '') != ''",
      {account_id, gmail_thread_id});
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  while (rows->Next()) out.ids.insert(rows->Text(0));
  out.err = rows->Err();
  return out;
}

Result<int64_t> RecordOwedSeedCompletion(Database& db, int64_t account_id, int64_t folder_id,
                                         const std::vector<int64_t>& uids) {
  // The UIDs are stored as JSON text, {4, 7} as "[4,7]" and an empty list as "[]", which json_each
  // unpacks in OwedSeedCompletionRows.
  std::string list = "[";
  for (size_t i = 0; i < uids.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(uids[i]);
  }
  list += ']';
  auto r = db.Exec("INSERT INTO seed_completion_batches (account_id, folder_id, uids) VALUES (?, ?, ?)",
                   {account_id, folder_id, list});
  if (!r) return Fail(r.error());
  return r->last_insert_id;
}

Result<std::vector<OwedSeedCompletion>> ListOwedSeedCompletions(Database& db, int64_t account_id) {
  auto rows = db.Query("SELECT id, folder_id FROM seed_completion_batches WHERE account_id = ? ORDER BY id",
                       {account_id});
  if (!rows) return Fail(rows.error());
  std::vector<OwedSeedCompletion> out;
  while (rows->Next()) out.push_back({rows->Int64(0), rows->Int64(1)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<EmailDB>> OwedSeedCompletionRows(Database& db, int64_t account_id, int64_t id) {
  // A UID has meaning only within its folder, so both come from the same batch row. If the batch
  // is gone or belongs to another account, the folder subquery gives NULL and no rows come back.
  auto rows = db.Query(emailSelectSQL() +
                           " WHERE emails.account_id = ? AND emails.is_deleted = 0 AND emails.folder_id = (SELECT folder_id "
                           "FROM seed_completion_batches WHERE id = ? AND account_id = ?) AND emails.uid IN (SELECT "
                           "value FROM json_each((SELECT uids FROM seed_completion_batches WHERE id = ? AND "
                           "account_id = ?))) ORDER BY emails.uid",
                       {account_id, id, account_id, id, account_id});
  if (!rows) return Fail(rows.error());
  std::vector<EmailDB> out;
  while (rows->Next()) {
    auto e = scanEmailDB(*rows);
    // One row that cannot be scanned fails the whole call, so the caller does not get a partial
    // batch.
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Error DeleteOwedSeedCompletion(Database& db, int64_t account_id, int64_t id) {
  return ExecError(db.Exec("DELETE FROM seed_completion_batches WHERE id = ? AND account_id = ?", {id, account_id}));
}

}  // namespace kestiva::db
