// Send rows of the operations queue and their unsent copies.
#include "core/db/operations/sends.h"

#include <algorithm>

#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

using namespace ops_internal;

namespace {

// The most ids one SendOpStates statement binds, which keeps its IN list clear of SQLite's limit
// on bound parameters. 1200 ids run as three statements of 500, 500 and 200.
constexpr size_t kSendSlice = 500;

// Meant for a query that yields one integer row, such as a bare COUNT(*), which gives a row
// holding 0 even when nothing matches. A missing row is therefore an error here, not a count of
// zero.
Result<int64_t> CountRow(Tx& tx, const char* sql, const Args& args) {
  Row r = tx.QueryRow(sql, args);
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

}  // namespace

// Confirms the send and queues the copy for Sent in one write transaction, so the two are recorded
// together. The update tests the id and kind but not the earlier state, so a row in any state
// becomes confirmed.
Error RecordSendAccepted(Database& db, const std::string& op_id, const std::optional<Operation>& sent_copy) {
  const int64_t now = NowMillis(db);
  return db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    auto up = tx.Exec(
        "UPDATE operations SET state = 'confirmed', last_error = '', updated_at = ? WHERE id = ? AND kind = 'send'",
        {now, op_id});
    if (!up) return Wrap("record send accepted", up.error());
    // No row means the id is unknown or belongs to another kind of operation. Returning here keeps
    // a Sent copy from being queued for a send that was never recorded as accepted.
    if (up->rows_affected == 0) return Errorf("record send accepted: no send %s", op_id.c_str());
    if (!sent_copy) return Error();
    Operation copy = *sent_copy;
    return appendOperationTx(tx, copy, now);
  });
}

// False covers both a row that is in another state and one that is gone; only other database
// errors are passed on as failures.
Result<bool> SendAccepted(Database& db, const std::string& op_id) {
  Row r = db.QueryRow("SELECT state FROM operations WHERE id = ? AND kind = 'send'", {op_id});
  if (!r.ok()) {
    if (Is(r.Err(), kErrNoRows)) return false;
    return Fail(r.Err());
  }
  return r.Text(0) == kOpConfirmed;
}

// Joins two independent findings: what the newest send row says, and whether the account holds a
// copy outside Drafts. Either may be absent: without a send row the state, error and outcome keep
// their defaults, and the search for a copy still runs.
Result<SendRecord> SendRecordFor(Database& db, int64_t account_id, const std::string& message_id) {
  SendRecord rec;
  if (Blank(message_id)) return rec;
  // A message can have several send rows, for instance a failed one beside a newer one waiting.
  // The one created last speaks for it, and the update time breaks a tie.
  Row latest = db.QueryRow(
      "SELECT state, last_error, outcome FROM operations WHERE account_id = ? AND kind = 'send' AND rfc_message_id = ? "
      "ORDER BY created_at DESC, updated_at DESC LIMIT 1",
      {account_id, message_id});
  if (latest.ok()) {
    rec.OpState = latest.Text(0);
    rec.LastError = latest.Text(1);
    rec.Outcome = latest.Text(2);
  } else if (!Is(latest.Err(), kErrNoRows)) {
    return Fail(latest.Err());
  }
  std::vector<std::string> candidates{message_id};
  // The copy may be stored under another Message-ID, so the alias is searched as well as the id
  // asked for. A failed alias lookup is not an error here: the search then uses the given id
  // alone.
  if (auto alias = MessageIDAlias(db, account_id, message_id); alias && !alias->empty() && *alias != message_id) {
    candidates.push_back(*alias);
  }
  for (const auto& candidate : candidates) {
    // A mail without a folder, or in a folder without a type, counts as a copy. Both need their
    // own IS NULL test, because comparing NULL with 'drafts' yields NULL and would drop the row.
    Row n = db.QueryRow(
        "SELECT COUNT(*) FROM emails e LEFT JOIN folders f ON f.id = e.folder_id WHERE e.account_id = ? "
        "AND e.message_id = ? AND (e.folder_id IS NULL OR f.folder_type IS NULL OR f.folder_type <> 'drafts')",
        {account_id, candidate});
    if (!n.ok()) return Fail(n.Err());
    if (n.Int64(0) > 0) {
      rec.HasCopy = true;
      break;
    }
  }
  return rec;
}

// Looks the ids up in every account and returns only sends that are not confirmed, so an id
// missing from the result has either no send or a confirmed one. Rows are ordered by update time
// within each slice, not over the whole result.
Result<std::vector<SendOpState>> SendOpStates(Database& db, const std::vector<std::string>& message_ids) {
  std::vector<std::string> ids;
  for (const auto& id : message_ids) {
    if (!Blank(id)) ids.push_back(id);
  }
  std::vector<SendOpState> out;
  for (size_t at = 0; at < ids.size(); at += kSendSlice) {
    size_t n = std::min(kSendSlice, ids.size() - at);
    std::string sql =
        "SELECT id, account_id, rfc_message_id, state, attempts, last_error, updated_at, "
        "COALESCE(next_attempt_at, 0), waiting_server, payload, outcome, data_ended FROM operations "
        "WHERE kind = 'send' AND state IN ('pending', 'inflight', 'failed') AND rfc_message_id IN (?";
    // The statement text already opens the list with one placeholder, and n is at least 1 inside
    // this loop, so n - 1 more are added: three ids give "(?,?,?)".
    for (size_t i = 1; i < n; ++i) sql += ",?";
    sql += ") ORDER BY updated_at";
    Args args(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto rows = db.Query(sql, args);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      // Filled by position, so the column order of the SELECT and the field order of SendOpState
      // must change together. A next attempt that is NULL arrives as 0, the Unix epoch.
      out.push_back(SendOpState{rows->Text(0), rows->Int64(1), rows->Text(2), rows->Text(3), rows->Int(4),
                                rows->Text(5), FromUnixMillis(rows->Int64(6)), FromUnixMillis(rows->Int64(7)),
                                rows->Int(8), rows->Text(9), rows->Text(10), rows->Int(11) != 0});
    }
    // Next() returns false at the end of the rows and on an error alike; only Err() tells a
    // complete list from one cut short.
    if (Error err = rows->Err()) return Fail(err);
  }
  return out;
}

// A failed send counts as unsent, since it can still be requeued; a confirmed one does not.
Result<bool> HasUnsentSend(Database& db, int64_t account_id, const std::string& message_id) {
  if (account_id == 0 || Blank(message_id)) return false;
  Row r = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM operations WHERE account_id = ? AND kind = 'send' AND rfc_message_id = ? "
      "AND state IN ('pending', 'inflight', 'failed'))",
      {account_id, message_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

// Gives the failed sends of the message a fresh start: no attempts counted, due at once, and the
// marks of the earlier tries cleared. The rearms count and the last error stay. There is no
// account filter, so the returned number can cover rows of several accounts.
Result<int64_t> RequeueFailedSend(Database& db, const std::string& message_id) {
  if (Blank(message_id)) return int64_t{0};
  return Changed(
      db.Exec("UPDATE operations SET state = 'pending', attempts = 0, next_attempt_at = 0, interrupted = 0, "
              "data_ended = 0, asked_later_at = 0, updated_at = ? "
              "WHERE kind = 'send' AND state = 'failed' AND rfc_message_id = ?",
              {NowMillis(db), message_id}));
}

// Takes back a confirmation. Only confirmed rows match, so a repeated call finds none, returns 0
// and leaves the first error text and outcome in place.
Result<int64_t> MarkConfirmedSendFailed(Database& db, int64_t account_id, const std::string& message_id,
                                        const std::string& error_text, const std::string& outcome) {
  if (account_id == 0 || Blank(message_id)) return int64_t{0};
  return Changed(
      db.Exec("UPDATE operations SET state = 'failed', last_error = ?, outcome = ?, updated_at = ? "
              "WHERE account_id = ? AND kind = 'send' AND state = 'confirmed' AND rfc_message_id = ?",
              {CutError(error_text), outcome, NowMillis(db), account_id, message_id}));
}

// Adds a failed send row for a message that has none in this account, so that the failure shows up
// where other failed sends do. A send row in any state blocks it, and false then means that
// nothing was added.
Result<bool> RecordHubHeldFailedSend(Database& db, int64_t account_id, const std::string& message_id,
                                     const std::string& error_text, const std::string& outcome) {
  if (account_id == 0 || Blank(message_id)) return false;
  const int64_t now = NowMillis(db);
  // The existence test and the insert are one statement, so no other writer can add a row between
  // them. The first ten arguments fill the new row and the last two serve the NOT EXISTS test.
  auto ins = db.Exec(
      "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, provider_msgid, "
      "rfc_message_id, batch_id, state, attempts, last_error, mod_seq, created_at, updated_at, outcome) "
      "SELECT ?, ?, ?, 'send', ?, ?, '', '', ?, '', 'failed', 1, ?, 0, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
      "operations WHERE account_id = ? AND kind = 'send' AND rfc_message_id = ?)",
      {NewUUID(), message_id, account_id, "send", HubHeldSendPayloadJSON(), message_id,
       CutError(error_text), now, now, outcome, account_id, message_id});
  if (!ins) return Fail(Wrap("record hub-held failed send", ins.error()));
  return ins->rows_affected > 0;
}

// Recognises hub-held rows by comparing the whole payload text with what RecordHubHeldFailedSend
// stored, or by the opening words of the last error. A change to that payload's text or to the
// error's wording would leave rows already stored unmatched.
Result<int64_t> ConfirmHubFailedSendDelivered(Database& db, int64_t account_id, const std::string& message_id) {
  if (account_id == 0 || Blank(message_id)) return int64_t{0};
  // Only what the hub held: a send of this device's own that failed before
  // the hub took it still has its outbox file and its own Sent check.
  return Changed(db.Exec(
      "UPDATE operations SET state = 'confirmed', updated_at = ? WHERE account_id = ? AND kind = 'send' AND "
      "state = 'failed' AND rfc_message_id = ? AND (payload = ? OR last_error LIKE 'sync server could not send: %')",
      {NowMillis(db), account_id, message_id, HubHeldSendPayloadJSON()}));
}

// True only for the call that moved the row out of failed. A row requeued or deleted in the
// meantime is left alone and gives false.
Result<bool> ConfirmFailedSendDelivered(Database& db, const std::string& op_id) {
  auto n = Changed(db.Exec(
      "UPDATE operations SET state = 'confirmed', updated_at = ? WHERE id = ? AND kind = 'send' AND state = 'failed'",
      {NowMillis(db), op_id}));
  if (!n) return Fail(n.error());
  return *n > 0;
}

namespace {

// Lists every failed row of the kind without judging it; the error, outcome, rearm count and time
// of failure are handed over for the caller to choose by.
Result<std::vector<RearmCandidate>> FailedOfKindForRearm(Database& db, const char* kind) {
  auto rows = db.Query(
      "SELECT id, account_id, last_error, rearms, updated_at, outcome FROM operations "
      "WHERE kind = ? AND state = 'failed'",
      {std::string(kind)});
  if (!rows) return Fail(rows.error());
  std::vector<RearmCandidate> out;
  while (rows->Next()) {
    out.push_back(RearmCandidate{rows->Text(0), rows->Int64(1), rows->Text(2), rows->Int(3),
                                 FromUnixMillis(rows->Int64(4)), rows->Text(5)});
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Unlike RequeueFailedSend, this counts the rearm and leaves the interrupted and data_ended marks
// as they are. The state test matters because the row was listed earlier: if it has since been
// requeued or discarded, nothing changes and the result is false.
Result<bool> RearmFailedOfKind(Database& db, const std::string& op_id, const char* kind, int attempts) {
  auto n = Changed(
      db.Exec("UPDATE operations SET state = 'pending', attempts = ?, next_attempt_at = 0, rearms = rearms + 1, "
              "asked_later_at = 0, updated_at = ? WHERE id = ? AND kind = ? AND state = 'failed'",
              {attempts, NowMillis(db), op_id, std::string(kind)}));
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace

Result<std::vector<RearmCandidate>> FailedSendsForRearm(Database& db) { return FailedOfKindForRearm(db, kOpSend); }

Result<bool> RearmFailedSend(Database& db, const std::string& op_id) { return RearmFailedOfKind(db, op_id, kOpSend, 0); }

Result<std::vector<RearmCandidate>> FailedSentCopiesForRearm(Database& db) {
  return FailedOfKindForRearm(db, kOpAppendSent);
}

// The caller sets where the attempt count resumes, whereas a rearmed send starts again from 0.
Result<bool> RearmFailedSentCopy(Database& db, const std::string& op_id, int attempts) {
  return RearmFailedOfKind(db, op_id, kOpAppendSent, attempts);
}

// Makes the moves, deletes and flag changes waiting on this message due at once by clearing their
// next attempt time. Those in flight or failed are not touched.
Error ReleaseHeldOps(Database& db, int64_t account_id, const std::string& message_id) {
  if (account_id == 0 || Blank(message_id)) return Error();
  return ExecError(
      db.Exec("UPDATE operations SET next_attempt_at = 0 WHERE account_id = ? AND rfc_message_id = ? "
              "AND state = 'pending' AND kind IN ('move', 'delete', 'set_flag')",
              {account_id, message_id}));
}

// Shared by the discard and cancel paths. It runs in the caller's transaction and adds to `out`,
// so the caller commits, and may call it once per account with the same result.
Error discardUnsentCopyTx(Tx& tx, int64_t account_id, const std::string& message_id, DiscardedSend& out) {
  auto sent = tx.Exec("DELETE FROM operations WHERE kind = 'append_sent' AND email_id = ? AND state <> 'inflight'",
                      {message_id + ":sent"});
  if (!sent) return sent.error();
  // The message went out after all (its copy is in Sent): its local copy
  // is the server's. A draft's own copy in Drafts says nothing of that.
  auto delivered = SentCopyDeliveredTx(tx, account_id, message_id);
  if (!delivered) return delivered.error();
  if (*delivered) return Error();

  std::vector<std::string> placeholders;
  {
    // A negative uid marks the local copies, so mails synced from the server are never picked. The
    // ids are gathered first, and the cursor is closed before rows of the same table are deleted.
    auto rows =
        tx.Query("SELECT id FROM emails WHERE account_id = ? AND message_id = ? AND uid < 0", {account_id, message_id});
    if (!rows) return rows.error();
    while (rows->Next()) placeholders.push_back(rows->Text(0));
    if (Error err = rows->Err()) return err;
  }
  // The operations and the body go before the mail row they refer to, so nothing is left pointing
  // at a deleted id.
  for (const auto& id : placeholders) {
    auto ops = tx.Exec("DELETE FROM operations WHERE email_id = ?", {id});
    if (!ops) return ops.error();
    out.DroppedOps += ops->rows_affected;
    if (auto r = tx.Exec("DELETE FROM email_bodies WHERE email_id = ?", {id}); !r) return r.error();
    if (auto r = tx.Exec("DELETE FROM emails WHERE id = ?", {id}); !r) return r.error();
    out.EmailIDs.push_back(id);
  }
  return Error();
}

// Drops the failed sends of the message in every account that has one, then their local copies, in
// one transaction. The outbox files are only named in RawRefs, not deleted here.
Result<DiscardedSend> DiscardFailedSend(Database& db, const std::string& message_id) {
  DiscardedSend out;
  if (Blank(message_id)) return out;
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  struct FailedRow {
    std::string id;
    int64_t account = 0;
    std::string payload;
  };
  std::vector<FailedRow> failed;
  {
    auto rows = tx->Query(
        "SELECT id, account_id, payload FROM operations WHERE kind = 'send' AND state = 'failed' "
        "AND rfc_message_id = ?",
        {message_id});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) failed.push_back({rows->Text(0), rows->Int64(1), rows->Text(2)});
    if (Error err = rows->Err()) return Fail(err);
  }
  if (failed.empty()) return out;
  for (const auto& row : failed) {
    // A payload that does not parse or names no outbox file adds nothing to RawRefs; its row is
    // deleted all the same.
    if (auto p = ParseSendPayload(row.payload); p && !p->RawRef.empty()) out.RawRefs.push_back(p->RawRef);
    // Keeps each account once, so its copy is discarded once: failed rows in accounts 3, 3 and 5
    // give 3 and 5.
    if (std::find(out.AccountIDs.begin(), out.AccountIDs.end(), row.account) == out.AccountIDs.end()) {
      out.AccountIDs.push_back(row.account);
    }
    if (auto r = tx->Exec("DELETE FROM operations WHERE id = ?", {row.id}); !r) return Fail(r.error());
  }
  for (int64_t account : out.AccountIDs) {
    if (Error err = discardUnsentCopyTx(*tx, account, message_id, out)) return Fail(err);
  }
  if (Error err = tx->Commit()) return Fail(err);
  return out;
}

// Removes the local copy but no send rows, so a failed send stays in the queue. The check for an
// open send shares the transaction with the removal.
Result<DiscardedSend> DiscardUnsentCopy(Database& db, int64_t account_id, const std::string& message_id) {
  DiscardedSend out;
  if (account_id == 0 || Blank(message_id)) return out;
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  auto open = CountRow(*tx,
                       "SELECT COUNT(*) FROM operations WHERE account_id = ? AND kind = 'send' "
                       "AND rfc_message_id = ? AND state IN ('pending', 'inflight')",
                       {account_id, message_id});
  if (!open) return Fail(open.error());
  if (*open > 0) return out;  // still going out: its copy is the only trace the user sees
  out.AccountIDs.push_back(account_id);
  if (Error err = discardUnsentCopyTx(*tx, account_id, message_id, out)) return Fail(err);
  if (Error err = tx->Commit()) return Fail(err);
  return out;
}

// Takes back a send that no worker holds, with the rest of what the message left in the queue.
// Cancelled tells the outcome: when it is false, State names the state that prevented it, or is
// empty if the row was not found.
Result<CancelledSend> CancelUnsentSend(Database& db, const std::string& op_id, const std::function<Error(Tx&)>& also) {
  CancelledSend out;
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    // Starts from an empty result, so a second run of this function would not add to what an
    // earlier one had gathered.
    out = CancelledSend{};
    {
      auto rows = tx.Query(std::string("SELECT ") + kOperationColumns + " FROM operations WHERE id = ? AND kind = 'send'",
                           {op_id});
      if (!rows) return rows.error();
      if (rows->Next()) out.Op = ScanOperation(*rows);
      if (Error e = rows->Err()) return e;
    }
    if (out.Op.ID.empty()) return Error();
    if (out.Op.State != kOpPending && out.Op.State != kOpFailed) {
      out.State = out.Op.State;
      return Error();
    }
    const int64_t account = out.Op.AccountID;
    const std::string& message_id = out.Op.RFCMessageID;
    // Every unsent send of the message in the account is the same message
    // the user takes back (a failed one beside a newer one waiting).
    std::vector<std::pair<std::string, std::string>> sends;
    {
      auto rows = tx.Query(
          "SELECT id, payload FROM operations WHERE kind = 'send' AND account_id = ? AND rfc_message_id = ? "
          "AND state IN ('pending', 'failed') ORDER BY created_at, rowid",
          {account, message_id});
      if (!rows) return rows.error();
      while (rows->Next()) sends.emplace_back(rows->Text(0), rows->Text(1));
      if (Error e = rows->Err()) return e;
    }
    for (const auto& [id, payload] : sends) {
      if (auto p = ParseSendPayload(payload); p && !p->RawRef.empty()) out.Removed.RawRefs.push_back(p->RawRef);
      if (auto r = tx.Exec("DELETE FROM operations WHERE id = ?", {id}); !r) return r.error();
    }
    if (!Blank(message_id)) {
      // Changes queued for the message go with it, failed ones included, as they would otherwise
      // wait for a mail that is never sent.
      auto held = tx.Exec(
          "DELETE FROM operations WHERE account_id = ? AND rfc_message_id = ? AND kind IN ('move', 'delete', "
          "'set_flag') AND state IN ('pending', 'failed')",
          {account, message_id});
      if (!held) return held.error();
      out.HeldOps = held->rows_affected;
      out.Removed.AccountIDs.push_back(account);
      if (Error e = discardUnsentCopyTx(tx, account, message_id, out.Removed)) return e;
    }
    // The caller's own step comes last, inside the same transaction, so it sees the deletions, and
    // its error makes the whole cancel fail.
    if (also) {
      if (Error e = also(tx)) return e;
    }
    out.Cancelled = true;
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

// Asks by Message-ID over all accounts, where SendAccepted asks by operation id. One confirmed row
// is enough, even beside a failed one.
Result<bool> SendConfirmedFor(Database& db, const std::string& message_id) {
  if (Blank(message_id)) return false;
  Row r = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM operations WHERE kind = 'send' AND rfc_message_id = ? AND state = 'confirmed')",
      {message_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

}  // namespace kestiva::db
