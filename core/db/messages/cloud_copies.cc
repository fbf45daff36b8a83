// Removing mirrored copies. See cloud_copies.h.
#include "core/db/messages/cloud_copies.h"

#include "core/base/text.h"
#include "core/db/messages/internal.h"
#include "core/db/messages/resolve.h"
#include "core/db/messages/sent_placeholders.h"

namespace kestiva::db {

namespace {

// How long a removed copy is remembered, and its state kept for the
// message's next copy: as long as a record waits for its message.
constexpr auto kKeepFor = std::chrono::hours(24 * 30);

// One object of the kept tables' rows of a message, by table name, each
// row an object of its columns: '{}' when it has none.
const std::string& captureSQL() {
  // Built once from the table list and reused. For email_notes the branch reads SELECT
  // 'email_notes' AS t, json_object('note', note, 'updated_at', updated_at) AS o FROM email_notes
  // WHERE email_id = ?1. The numbered ?1 lets one bound id serve every branch of the union.
  static const std::string sql = [] {
    std::string parts;
    for (const auto& t : KeptStateTables()) {
      std::string pairs;
      for (const char* c : t.columns) pairs += std::string(pairs.empty() ? "" : ", ") + "'" + c + "', " + c;
      parts += std::string(parts.empty() ? "" : " UNION ALL ") + "SELECT '" + t.table + "' AS t, json_object(" +
               pairs + ") AS o FROM " + t.table + " WHERE email_id = ?1";
    }
    // json(o) makes SQLite nest each row as an object; as plain text it would become a quoted
    // string, and the json_type test in restoreSQL would not find an object. The aggregate gives
    // one row even when the union is empty.
    return "SELECT json_group_object(t, json(o)) FROM (" + parts + ")";
  }();
  return sql;
}

// Puts one kept table's row of a removal (rowid of removed_copies) on a
// copy, unless the copy has one already.
const std::vector<std::string>& restoreSQL() {
  static const std::vector<std::string> sql = [] {
    std::vector<std::string> out;
    for (const auto& t : KeptStateTables()) {
      std::string cols, values;
      for (const char* c : t.columns) {
        cols += std::string(", ") + c;
        values += std::string(", json_extract(state, '$.") + t.table + "." + c + "')";
      }
      // The json_type test makes the SELECT yield no row for a table the removal kept nothing of,
      // rather than a row of NULLs. The parameters are the copy's id, then the removal's rowid.
      out.push_back(std::string("INSERT OR IGNORE INTO ") + t.table + " (email_id" + cols + ") SELECT ?" + values +
                    " FROM removed_copies WHERE rowid = ? AND json_type(state, '$." + t.table + "') = 'object'");
    }
    return out;
  }();
  return sql;
}

// Removals older than the window go; where their kept state went with
// them, so do the clocks applied for it: they stood for state that is no
// more, and a record that comes again for the message is to be applied.
Error expireRemovedCopiesTx(Tx& tx, TimePoint now) {
  // The comparison is strict: a removal exactly 30 days old stays. With one at day 0 and now at
  // day 31, the cutoff is day 1 and it goes.
  const int64_t before = UnixMillis(now - kKeepFor);
  Row any = tx.QueryRow("SELECT 1 FROM removed_copies WHERE removed_at < ? LIMIT 1", {before});
  if (Is(any.Err(), kErrNoRows)) return {};
  if (!any.ok()) return any.Err();
  // The clocks go before the removals, since the subquery finds their keys through removed_copies.
  // A removal whose state was handed on or taken holds '{}', matches no table here and leaves its
  // clocks alone. The namespace is the record name, which differs from the table name for
  // email_manual_split_inbox.
  for (const auto& t : KeptStateTables()) {
    auto r = tx.Exec(std::string("DELETE FROM metasync_applied_hlc WHERE namespace = ? AND logical_key IN (SELECT "
                                 "lower(trim(a.email)) || '|' || trim(r.message_id) FROM removed_copies r JOIN "
                                 "accounts a ON a.id = r.account_id WHERE r.removed_at < ? AND json_type(r.state, '$.") +
                         t.table + "') = 'object')",
                     {std::string(t.record), before});
    if (!r) return r.error();
  }
  return ExecError(tx.Exec("DELETE FROM removed_copies WHERE removed_at < ?", {before}));
}

}  // namespace

// Capture, restore and expiry all build their SQL from this list, so a table or column added here
// takes part in all three. The names go into the SQL text as they are and also serve as the JSON
// keys of the kept state.
const std::vector<KeptStateTable>& KeptStateTables() {
  static const std::vector<KeptStateTable> tables = {
      {"email_snooze", "email_snooze", {"snooze_until", "condition", "created_at", "fired_at", "kind"}},
      {"email_set_aside", "email_set_aside", {"set_aside_at"}},
      {"email_notes", "email_notes", {"note", "updated_at"}},
      {"email_manual_split_inbox", "email_split_override", {"split_inbox_id", "set_at"}},
      {"email_marks_done", "email_marks_done", {"done_at"}},
  };
  return tables;
}

// Account and Message-ID are read from the row itself, so this has to run before the row is
// deleted. Empty Message-IDs would match one another, which is why RemoveMirroredCopyTx asks only
// when it has one.
Result<std::string> OtherLiveCopyTx(Tx& tx, const std::string& email_id) {
  // IS gives 0 for a different folder and 1 for the same one, also with NULLs, so ascending order
  // puts other folders first. Then a row with a positive uid wins, and the id settles ties.
  Row other = tx.QueryRow(
      "SELECT o.id FROM emails e JOIN emails o ON o.account_id = e.account_id AND o.message_id = e.message_id "
      "WHERE e.id = ? AND o.id <> e.id AND COALESCE(o.is_deleted, 0) = 0 "
      "ORDER BY o.folder_id IS e.folder_id, o.uid > 0 DESC, o.id LIMIT 1",
      {email_id});
  if (Is(other.Err(), kErrNoRows)) return std::string();
  if (!other.ok()) return Fail(other.Err());
  return other.Text(0);
}

Result<int64_t> RemoveMirroredCopyTx(Tx& tx, const std::string& email_id, const std::string& heir, TimePoint now) {
  Row row = tx.QueryRow("SELECT account_id, COALESCE(message_id, '') FROM emails WHERE id = ?", {email_id});
  // An unknown row ends here: nothing is noted and nothing expires.
  if (Is(row.Err(), kErrNoRows)) return int64_t{0};
  if (!row.ok()) return Fail(row.Err());
  const int64_t account_id = row.Int64(0);
  const std::string message_id = row.Text(1);
  std::string to = heir;
  if (to.empty() && !message_id.empty()) {
    auto other = OtherLiveCopyTx(tx, email_id);
    if (!other) return Fail(other.error());
    to = *other;
  }
  // '{}' stands for nothing waiting. It remains so when the dependents move to another copy, and
  // TakeKeptStateTx then passes over the removal.
  std::string kept = "{}";
  if (!to.empty()) {
    auto refs = emailDependentRefsTx(tx);
    if (!refs) return Fail(refs.error());
    // Rows that would clash with the heir's own stay here and go with it.
    if (Error e = moveEmailDependentsTx(tx, *refs, email_id, to)) return Fail(e);
  } else if (!message_id.empty()) {
    // The capture query returns a row even for a message with no state, so a missing row counts as
    // a failure here, unlike in the lookups above.
    Row state = tx.QueryRow(captureSQL(), {email_id});
    if (!state.ok()) return Fail(Wrap("keep the state of " + email_id, state.Err()));
    kept = state.Text(0);
  }
  if (Error e = expireRemovedCopiesTx(tx, now)) return Fail(Wrap("expire removed copies", e));
  if (!message_id.empty()) {
    // An id that was removed before gets its entry renewed: the new state replaces the old one and
    // the 30 days start again. Without a Message-ID nothing is noted, as no later copy could be
    // matched to it.
    auto noted = tx.Exec(
        "INSERT INTO removed_copies (email_id, account_id, message_id, state, removed_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (email_id) DO UPDATE SET state = excluded.state, removed_at = excluded.removed_at",
        {email_id, account_id, message_id, kept, UnixMillis(now)});
    if (!noted) return Fail(Wrap("note removed copy " + email_id, noted.error()));
  }
  // The delete comes last because the steps above still read the row and what hangs on it.
  auto gone = tx.Exec("DELETE FROM emails WHERE id = ?", {email_id});
  if (!gone) return Fail(gone.error());
  return gone->rows_affected;
}

// Each table is filled by the first removal that has a row for it. If the newest kept a note and
// an older one a note and a snooze, the copy gets the newest note and the older snooze.
Result<bool> TakeKeptStateTx(Tx& tx, int64_t account_id, const std::string& message_id, const std::string& email_id) {
  if (message_id.empty() || email_id.empty()) return false;
  // The rowids are gathered in full before anything is written, since the loop below changes the
  // state column this query filters on.
  std::vector<int64_t> removals;
  {
    auto rows = tx.Query(
        "SELECT rowid FROM removed_copies WHERE account_id = ? AND message_id = ? AND state <> '{}' AND email_id <> ? "
        "ORDER BY removed_at DESC, rowid DESC",
        {account_id, message_id, email_id});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) removals.push_back(rows->Int64(0));
    if (Error e = rows->Err()) return Fail(e);
  }
  if (removals.empty()) return false;
  bool put = false;
  for (int64_t removal : removals) {
    for (const std::string& sql : restoreSQL()) {
      auto r = tx.Exec(sql, {email_id, removal});
      if (!r) return Fail(Wrap("put kept state on " + email_id, r.error()));
      put = put || r->rows_affected > 0;
    }
    // The state is emptied even where the copy already had its own rows, so it is offered only
    // once. The entry itself stays, so that CopyStandingFor can still lead from the removed id to
    // the present copy.
    if (auto r = tx.Exec("UPDATE removed_copies SET state = '{}' WHERE rowid = ?", {removal}); !r) {
      return Fail(r.error());
    }
  }
  return put;
}

Result<bool> TakeKeptState(Database& db, int64_t account_id, const std::string& message_id,
                           const std::string& email_id) {
  if (message_id.empty() || email_id.empty()) return false;
  // The live pull asks this of every row it stores, and nearly always
  // nothing waits: a read says so without taking the write lock.
  Row waiting = db.QueryRow(
      "SELECT 1 FROM removed_copies WHERE account_id = ? AND message_id = ? AND state <> '{}' AND email_id <> ? LIMIT 1",
      {account_id, message_id, email_id});
  if (Is(waiting.Err(), kErrNoRows)) return false;
  if (!waiting.ok()) return Fail(waiting.Err());
  bool put = false;
  // The transaction looks the removals up again, so if another writer took the state after the
  // read above, nothing is found and the result is false.
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    auto got = TakeKeptStateTx(tx, account_id, message_id, email_id);
    if (!got) return got.error();
    put = *got;
    return {};
  });
  if (err) return Fail(err);
  return put;
}

// This works only as long as the removal is remembered; once it has expired, the id leads nowhere
// and the result is nullopt.
Result<std::optional<std::string>> CopyStandingFor(Database& db, const std::string& removed_id) {
  Row removed = db.QueryRow(
      "SELECT a.email, r.message_id FROM removed_copies r JOIN accounts a ON a.id = r.account_id WHERE r.email_id = ?",
      {removed_id});
  if (Is(removed.Err(), kErrNoRows)) return std::optional<std::string>();
  if (!removed.ok()) return Fail(removed.Err());
  return ResolveEmailIDByMessage(db, removed.Text(0), removed.Text(1));
}

Result<std::optional<std::string>> FollowStandingCopy(Database& db, const std::string& op_id,
                                                      const std::string& email_id) {
  std::optional<std::string> out;
  // The checks, the renaming of the operation and the mark on the copy share one transaction, so a
  // failure leaves none of them half done.
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    out.reset();
    Row row = tx.QueryRow("SELECT 1 FROM emails WHERE id = ?", {email_id});
    if (row.ok()) return {};
    if (!Is(row.Err(), kErrNoRows)) return row.Err();
    Row removed = tx.QueryRow(
        "SELECT a.email, r.message_id FROM removed_copies r JOIN accounts a ON a.id = r.account_id WHERE r.email_id = "
        "?",
        {email_id});
    if (Is(removed.Err(), kErrNoRows)) return {};
    if (!removed.ok()) return removed.Err();
    auto standing = ResolveEmailIDByMessageTx(tx, removed.Text(0), removed.Text(1));
    if (!standing) return standing.error();
    if (!*standing) return {};
    // The operation is matched again by row id and state: one that has finished or names another
    // row by now is left as it is, and the copy gets no mark from it.
    auto moved = tx.Exec(
        "UPDATE operations SET email_id = ?, updated_at = ? WHERE id = ? AND email_id = ? AND state IN ('pending', "
        "'inflight')",
        {**standing, UnixMillis(db.clock().Now()), op_id, email_id});
    if (!moved) return moved.error();
    if (moved->rows_affected == 0) return {};
    // A read or flag mark on its way holds on the copy as it held on the
    // row the user set it on.
    auto marked = tx.Exec(
        "UPDATE emails SET is_read = CASE WHEN json_extract(o.payload, '$.flag') = 'flagged' THEN is_read ELSE "
        "COALESCE(json_extract(o.payload, '$.value'), is_read) END, is_important = CASE WHEN "
        "json_extract(o.payload, '$.flag') = 'flagged' THEN COALESCE(json_extract(o.payload, '$.value'), "
        "is_important) ELSE is_important END FROM (SELECT payload FROM operations WHERE id = ? AND kind = "
        "'set_flag' AND json_valid(payload)) AS o WHERE emails.id = ?",
        {op_id, **standing});
    // With the payload {"flag":"flagged","value":true} is_important becomes 1 and is_read stays;
    // any other flag sets is_read instead. A missing value keeps the column. Other kinds of
    // operation and invalid JSON change no row, which is no error.
    if (!marked) return marked.error();
    out = **standing;
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<int64_t> FollowStandingCopies(Database& db, int64_t account_id) {
  // Operations in flight are left out; FollowStandingCopy accepts those too, when called for one
  // by id.
  auto rows = db.Query(
      "SELECT o.id, o.email_id FROM operations o JOIN removed_copies r ON r.email_id = o.email_id WHERE "
      "o.account_id = ? AND o.state = 'pending' AND NOT EXISTS (SELECT 1 FROM emails e WHERE e.id = o.email_id)",
      {account_id});
  if (!rows) return Fail(rows.error());
  std::vector<std::pair<std::string, std::string>> ops;
  while (rows->Next()) ops.emplace_back(rows->Text(0), rows->Text(1));
  if (Error err = rows->Err()) return Fail(err);
  // The read is closed before the loop opens its write transactions. Each operation has its own,
  // so an error midway leaves the earlier ones moved.
  rows->Close();
  int64_t n = 0;
  for (const auto& [op, email] : ops) {
    auto to = FollowStandingCopy(db, op, email);
    if (!to) return Fail(to.error());
    n += *to ? 1 : 0;
  }
  return n;
}

CountResult DeleteEmailsUnlessAnyOpenOp(Database& db, const std::vector<std::string>& email_ids) {
  CountResult out;
  for (const std::string& id : email_ids) {
    int64_t n = 0;
    // The check and the delete share a transaction, so no operation can be queued on the row
    // between them. Each id has its own, and an error keeps the deletions already committed.
    Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
      n = 0;
      // The test for an empty rfc_message_id keeps an operation without one from holding every row
      // of the account whose Message-ID is empty.
      Row held = tx.QueryRow(
          "SELECT 1 FROM emails e WHERE e.id = ? AND EXISTS (SELECT 1 FROM operations o "
          "WHERE o.state IN ('pending', 'inflight') AND (o.email_id = e.id OR (o.account_id = e.account_id "
          "AND o.rfc_message_id != '' AND o.rfc_message_id = e.message_id)))",
          {id});
      if (held.ok()) return {};
      if (!Is(held.Err(), kErrNoRows)) return held.Err();
      auto removed = RemoveMirroredCopyTx(tx, id, "", db.clock().Now());
      if (!removed) return removed.error();
      n = *removed;
      return {};
    });
    if (err) {
      out.err = err;
      return out;
    }
    // Added only after the transaction succeeded, so a removal that was rolled back is not
    // counted.
    out.count += n;
  }
  return out;
}

}  // namespace kestiva::db
