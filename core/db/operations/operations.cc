// The queue store: enqueue with coalescing, the bulk flag merge, claims,
// settling, recovery, failed-row handling, collection and status counts.
#include "core/db/operations/operations.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/base/attempt.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/operations/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

const char* const kOperationColumns =
    "id, email_id, account_id, kind, payload, source_remote, provider_msgid, rfc_message_id, batch_id, state, "
    "attempts, last_error, mod_seq, created_at, updated_at, claims, interrupted, data_ended, rearms, waiting_server, "
    "next_attempt_at, asked_later_at, outcome, undone";

Operation ScanOperation(const Rows& r) {
  Operation op;
  op.ID = r.Text(0);
  op.EmailID = r.Text(1);
  op.AccountID = r.Int64(2);
  op.Kind = r.Text(3);
  op.Payload = r.Text(4);
  op.SourceRemote = r.Text(5);
  op.ProviderMsgID = r.Text(6);
  op.RFCMessageID = r.Text(7);
  op.BatchID = r.Text(8);
  op.State = r.Text(9);
  op.Attempts = r.Int(10);
  op.LastError = r.Text(11);
  op.ModSeq = static_cast<uint64_t>(r.Int64(12));
  op.CreatedAt = FromUnixMillis(r.Int64(13));
  op.UpdatedAt = FromUnixMillis(r.Int64(14));
  op.Claims = r.Int(15);
  op.Interrupted = r.Int(16) != 0;
  op.DataEnded = r.Int(17) != 0;
  op.Rearms = r.Int(18);
  op.WaitingServer = r.Int(19);
  op.NextAttemptAt = FromUnixMillis(r.Int64(20));
  op.AskedLaterAt = FromUnixMillis(r.Int64(21));
  op.Outcome = r.Text(22);
  op.Undone = r.Int(23);
  return op;
}

namespace ops_internal {

int64_t NowMillis(Database& db) { return UnixMillis(db.clock().Now()); }

std::string CutError(const std::string& text) { return std::string(CutUTF8(text, kOpLastErrorMax)); }

bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

Result<std::vector<Operation>> ReadOperations(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<Operation> out;
  while (rows->Next()) out.push_back(ScanOperation(*rows));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> Changed(const Result<ExecResult>& r) {
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

}  // namespace ops_internal

using namespace ops_internal;

namespace {

// Marker conditions over the lower-cased error text. The markers are LIKE
// patterns as written: "_" in "invalid_grant" matches any one character.
constexpr const char* kRateLimitMarkers =
    "(lower(last_error) LIKE '%too many simultaneous%' OR lower(last_error) LIKE '%too many concurrent%' "
    "OR lower(last_error) LIKE '%[busy]%' OR lower(last_error) LIKE '% busy%' "
    "OR lower(last_error) LIKE '%rate limit%' OR lower(last_error) LIKE '%rate-limit%' "
    "OR lower(last_error) LIKE '%watchdog%')";
// What older builds left as the only evidence that a row failed for want
// of a sign-in, in its lower-cased error text: a revoked grant, no
// credential on this device (or at the sync server), the SMTP server's 5xx
// to AUTH. Rows with the record of their try are read by the record.
constexpr std::string_view kOlderSignInWords[] = {"invalid_grant", "token has been expired or revoked", "revoked",
                                                  "no cloud credential registered", "no sign-in credential",
                                                  "smtp auth: 5"};

// LIKE '%marker%' over lower-cased text, as the older builds' requeue read
// them: "_" matches any one byte.
bool ContainsLike(std::string_view text, std::string_view marker) {
  if (marker.size() > text.size()) return false;
  for (size_t at = 0; at + marker.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < marker.size() && (marker[i] == '_' || marker[i] == text[at + i])) ++i;
    if (i == marker.size()) return true;
  }
  return false;
}

// A claim is two ordered walks, so that neither sorts the whole pending set:
// first the sends and Sent copies (few; found through the state-and-kind
// index and sorted), then every kind by age (the state-and-age index, in
// rowid order within one millisecond, which is insertion order). The unary
// pluses keep the planner off the wrong index: without them it prefers the
// retry-gate index and sorts all pending rows, or walks every pending row
// in age order looking for a send.
constexpr const char* kNotBlocked =
    " AND +o.next_attempt_at <= ?1 AND NOT EXISTS (SELECT 1 FROM operations f WHERE f.email_id = o.email_id "
    "AND f.state = 'inflight')";
const std::string kClaimSendAny =
    std::string("SELECT o.id FROM operations o WHERE o.state = 'pending' AND o.kind IN ('send', 'append_sent')") +
    kNotBlocked + " ORDER BY +o.created_at, o.rowid LIMIT 1";
const std::string kClaimRestAny = std::string("SELECT o.id FROM operations o WHERE o.state = 'pending'") + kNotBlocked +
                                  " ORDER BY o.created_at, o.rowid LIMIT 1";
const std::string kClaimSendAccount =
    std::string(
        "SELECT o.id FROM operations o WHERE o.state = 'pending' AND o.kind IN ('send', 'append_sent') "
        "AND +o.account_id = ?2") +
    kNotBlocked + " ORDER BY +o.created_at, o.rowid LIMIT 1";
const std::string kClaimRestAccount =
    std::string("SELECT o.id FROM operations o WHERE o.account_id = ?2 AND o.state = 'pending'") + kNotBlocked +
    " ORDER BY o.created_at, o.rowid LIMIT 1";

Result<std::optional<Operation>> ClaimNext(Database& db, std::optional<int64_t> account_id,
                                           const std::string& claimant) {
  int64_t now = NowMillis(db);
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  Args args{now};
  if (account_id) args.push_back(*account_id);
  std::string id;
  const std::string* walks[2] = {&kClaimSendAny, &kClaimRestAny};
  if (account_id) walks[0] = &kClaimSendAccount, walks[1] = &kClaimRestAccount;
  for (const std::string* sql : walks) {
    Row r = tx->QueryRow(*sql, args);
    if (r.ok()) {
      id = r.Text(0);
      break;
    }
    if (!Is(r.Err(), kErrNoRows)) return Fail(r.Err());
  }
  if (id.empty()) return std::optional<Operation>{};
  auto up = tx->Exec(
      // A new try starts with no part of its message handed over; a row an
      // ended program left in flight keeps what its try got to, for the
      // check that runs instead of sending again.
      "UPDATE operations SET state = 'inflight', claims = claims + 1, claimed_by = ?, updated_at = ?, "
      "data_ended = CASE WHEN interrupted <> 0 THEN data_ended ELSE 0 END WHERE id = ?",
      {claimant, now, id});
  if (!up) return Fail(up.error());
  auto rows =
      ReadOperations(tx->Query(std::string("SELECT ") + kOperationColumns + " FROM operations WHERE id = ?", {id}));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(kErrNoRows);
  if (Error err = tx->Commit()) return Fail(err);
  return std::optional<Operation>{std::move(rows->front())};
}

Result<int64_t> Requeue(Database& db, const std::string& where, Args args) {
  args.insert(args.begin(), NowMillis(db));
  return Changed(db.Exec(
      "UPDATE operations SET state = 'pending', attempts = 0, next_attempt_at = 0, asked_later_at = 0, updated_at = ?1 "
      "WHERE " + where,
      args));
}

Error Retry(Database& db, const std::string& id, const std::string& error_text, const std::string& outcome,
            TimePoint next, bool spend) {
  const char* sql = spend ? "UPDATE operations SET state = 'pending', last_error = ?, outcome = ?, "
                            "attempts = attempts + 1, next_attempt_at = ?, updated_at = ?, waiting_server = 0, "
                            "asked_later_at = 0 WHERE id = ?"
                          : "UPDATE operations SET state = 'pending', last_error = ?, outcome = ?, "
                            "next_attempt_at = ?, updated_at = ?, waiting_server = 0, asked_later_at = 0 WHERE id = ?";
  return ExecError(db.Exec(sql, {CutError(error_text), outcome, UnixMillis(next), NowMillis(db), id}));
}

}  // namespace

// ---- Enqueueing.

Error ops_internal::appendOperationTx(Tx& tx, Operation& op, int64_t now) {
  if (Blank(op.EmailID)) return Error::New("AppendOperation: empty email_id");
  if (op.ID.empty()) op.ID = NewUUID();
  op.CreatedAt = op.UpdatedAt = FromUnixMillis(now);
  op.State = kOpPending;
  std::string key = coalesceKey(op.Kind, op.Payload);
  if (op.Kind == kOpMove || op.Kind == kOpDelete) {
    // Until the message's first open move reaches the server, the server
    // has it in the folder that move takes it from, whatever folder the row
    // shows now: a later move or delete of the same id starts there too
    // (and is re-addressed when the first one lands). Read before a pending
    // one is replaced below. The caller read the row before this
    // transaction, and a move of it may have landed meanwhile, giving the
    // row (and any open moves) the message's new id: an operation made from
    // the old one would be taken for moot and dropped. So an open move that
    // carries the row's id now comes first, then one from the caller's id;
    // with none, the row's own address (with nothing of it on its way, the
    // server holds the message where the row says). A row read before it
    // had any address (mail the sync server gave, read as the matching with
    // the mail server's copies gave it one) starts from that address too.
    Row from = tx.QueryRow(
        "SELECT id, remote FROM (SELECT o.provider_msgid AS id, o.source_remote AS remote, 0 AS rank, "
        "o.provider_msgid = e.provider_message_id AS now, o.created_at AS at FROM operations o LEFT JOIN emails e "
        "ON e.id = o.email_id WHERE o.email_id = ? AND o.coalesce_key = 'move' AND o.state IN ('pending', "
        "'inflight') AND o.provider_msgid IN (?, e.provider_message_id) AND o.provider_msgid != '' "
        "UNION ALL SELECT e.provider_message_id, f.remote_name, 1, 1, 0 FROM emails e JOIN folders f ON f.id = "
        "e.folder_id WHERE e.id = ? AND e.provider_message_id != '' AND e.provider_message_id != ?) "
        "ORDER BY rank, now DESC, at LIMIT 1",
        {op.EmailID, op.ProviderMsgID, op.EmailID, op.ProviderMsgID});
    if (from.ok()) {
      op.ProviderMsgID = from.Text(0);
      op.SourceRemote = from.Text(1);
    } else if (!Is(from.Err(), kErrNoRows)) {
      return Wrap("find where the message is", from.Err());
    }
  }
  // A replaced row that was handed out before passes its claims (and an
  // interrupted hand-over) on: the new intent (a send above all) may
  // repeat what a worker already did.
  Row prior = tx.QueryRow(
      "SELECT COALESCE(MAX(claims), 0), COALESCE(MAX(interrupted), 0) FROM operations WHERE email_id = ? "
      "AND coalesce_key = ? AND +state = 'pending'",
      {op.EmailID, key});
  if (!prior.ok()) return Wrap("coalesce pending ops", prior.Err());
  auto del = tx.Exec("DELETE FROM operations WHERE email_id = ? AND coalesce_key = ? AND +state = 'pending'",
                     {op.EmailID, key});
  if (!del) return Wrap("coalesce pending ops", del.error());
  op.Claims = prior.Int(0);
  op.Interrupted = op.Interrupted || prior.Int(1) != 0;
  auto ins = tx.Exec(
      "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, provider_msgid, "
      "rfc_message_id, batch_id, state, attempts, last_error, mod_seq, created_at, updated_at, claims, interrupted) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {op.ID, op.EmailID, op.AccountID, op.Kind, key, op.Payload, op.SourceRemote, op.ProviderMsgID, op.RFCMessageID,
       op.BatchID, op.State, op.Attempts, op.LastError, static_cast<int64_t>(op.ModSeq), now, now, op.Claims,
       op.Interrupted});
  if (!ins) return Wrap("insert op", ins.error());
  return Error();
}

Result<Operation> AppendOperation(Database& db, Operation op) {
  if (Blank(op.EmailID)) return Fail(Error::New("AppendOperation: empty email_id"));
  const int64_t now = NowMillis(db);
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground,
                         [&](Tx& tx) -> Error { return ops_internal::appendOperationTx(tx, op, now); });
  if (err) return Fail(err);
  return op;
}

Result<BulkFlagMerge> MergeBulkFlagOperation(Database& db, int64_t account_id, const std::string& flag, bool value,
                                             const std::vector<std::string>& email_ids, Duration delay, int threshold) {
  if (account_id == 0 || email_ids.empty()) return BulkFlagMerge{};
  std::string email_key = BulkFlagEmailKey(account_id, flag, value);
  std::string key = "set_flag_bulk:" + flag + ":" + (value ? "true" : "false");
  int64_t now = NowMillis(db);
  if (threshold <= 0) threshold = 1;

  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  Row found = tx->QueryRow(
      "SELECT id, payload, next_attempt_at FROM operations WHERE email_id = ? AND coalesce_key = ? "
      "AND +state = 'pending' ORDER BY created_at, rowid LIMIT 1",
      {email_key, key});
  if (!found.ok() && !Is(found.Err(), kErrNoRows)) return Fail(found.Err());
  bool have = found.ok();

  BulkFlagPayload payload{flag, value, {}};
  if (have) {
    if (auto parsed = ParseBulkFlagPayload(found.Text(1), payload)) {
      payload = std::move(*parsed);
    }
  }
  std::unordered_set<std::string> seen(payload.EmailIDs.begin(), payload.EmailIDs.end());
  for (const auto& id : email_ids) {
    if (!id.empty() && seen.insert(id).second) payload.EmailIDs.push_back(id);
  }
  int64_t count = static_cast<int64_t>(payload.EmailIDs.size());
  if (count == 0) return BulkFlagMerge{};

  int64_t due = have ? found.Int64(2) : now + std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  int64_t gate = count < threshold ? due : 0;
  std::string text = EncodeBulkFlagPayload(payload);
  if (have) {
    auto up = tx->Exec("UPDATE operations SET payload = ?, next_attempt_at = ?, updated_at = ? WHERE id = ?",
                       {text, gate, now, found.Text(0)});
    if (!up) return Fail(Wrap("merge bulk flag op", up.error()));
  } else {
    auto ins = tx->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, provider_msgid, "
        "rfc_message_id, batch_id, state, attempts, last_error, mod_seq, next_attempt_at, created_at, updated_at) "
        "VALUES (?, ?, ?, 'set_flag_bulk', ?, ?, '', '', '', '', 'pending', 0, '', 0, ?, ?, ?)",
        {NewUUID(), email_key, account_id, key, text, gate, now, now});
    if (!ins) return Fail(Wrap("insert bulk flag op", ins.error()));
  }
  if (Error err = tx->Commit()) return Fail(err);
  return BulkFlagMerge{count, gate <= now};
}

// ---- Claiming.

Result<std::optional<Operation>> ClaimNextOperation(Database& db, int64_t account_id, const std::string& claimant) {
  return ClaimNext(db, account_id, claimant);
}

Result<std::optional<Operation>> ClaimNextOperationAny(Database& db, const std::string& claimant) {
  return ClaimNext(db, std::nullopt, claimant);
}

// ---- Settling.

Error MarkOperationConfirmed(Database& db, const std::string& id, uint64_t mod_seq) {
  return ExecError(
      db.Exec("UPDATE operations SET state = 'confirmed', mod_seq = ?, last_error = '', waiting_server = 0, "
              "updated_at = ? WHERE id = ?",
              {static_cast<int64_t>(mod_seq), NowMillis(db), id}));
}

Error MarkOperationFailed(Database& db, const std::string& id, const std::string& error_text,
                          const std::string& outcome) {
  return ExecError(db.Exec(
      "UPDATE operations SET state = 'failed', last_error = ?, outcome = ?, attempts = attempts + 1, "
      "waiting_server = 0, updated_at = ? WHERE id = ?",
      {CutError(error_text), outcome, NowMillis(db), id}));
}

Error MarkOperationRetry(Database& db, const std::string& id, const std::string& error_text,
                         TimePoint next_attempt_at, const std::string& outcome) {
  return Retry(db, id, error_text, outcome, next_attempt_at, true);
}

Error MarkOperationRetrySoft(Database& db, const std::string& id, const std::string& error_text,
                             TimePoint next_attempt_at, const std::string& outcome) {
  return Retry(db, id, error_text, outcome, next_attempt_at, false);
}

namespace {

// The row waits for `server` until next_attempt_at, and the account's other
// pending rows bound for the same server wait with it (see
// MarkOperationWaitingForServer). `asked_later`: the server answered that
// it cannot take it now; the row spends an attempt and keeps the time of
// the first such answer. Otherwise it spends nothing, and an earlier run of
// such answers has ended.
Result<int64_t> WaitForServer(Database& db, const std::string& id, int64_t account_id, int server, bool sends,
                              const std::string& error_text, const std::string& outcome, TimePoint next_attempt_at,
                              bool asked_later) {
  if (server != kWaitsForMailServer && server != kWaitsForSyncServer && server != kWaitsForSignIn) {
    return Fail(Errorf("MarkOperationWaitingForServer: no server %d", server));
  }
  const std::string text = CutError(error_text);
  const int64_t now = NowMillis(db), until = UnixMillis(next_attempt_at);
  const int64_t hold = server == kWaitsForSignIn ? until + std::max<int64_t>(until - now, 0) : until;
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  const char* row_sql =
      asked_later ? "UPDATE operations SET state = 'pending', last_error = ?1, next_attempt_at = ?2, updated_at = ?3, "
                    "waiting_server = ?4, attempts = attempts + 1, outcome = ?6, "
                    "asked_later_at = CASE WHEN asked_later_at = 0 THEN ?3 ELSE asked_later_at END WHERE id = ?5"
                  : "UPDATE operations SET state = 'pending', last_error = ?1, next_attempt_at = ?2, updated_at = ?3, "
                    "waiting_server = ?4, asked_later_at = 0, outcome = ?6 WHERE id = ?5";
  if (auto r = tx->Exec(row_sql, {text, until, now, int64_t{server}, id, outcome}); !r) return Fail(r.error());
  // ?5: 1 the account's sends, 0 its other rows, 2 all of them.
  const int64_t which = server == kWaitsForSyncServer ? 2 : sends ? 1 : 0;
  auto held = Changed(tx->Exec(
      "UPDATE operations SET next_attempt_at = ?1, waiting_server = ?6, last_error = ?2, outcome = ?8, updated_at = ?3 "
      "WHERE state = 'pending' AND account_id = ?4 AND next_attempt_at < ?1 AND id <> ?7 "
      "AND (?5 = 2 OR (?5 = 1 AND kind = 'send') OR (?5 = 0 AND kind <> 'send'))",
      {hold, text, now, account_id, which, int64_t{server}, id, outcome}));
  if (!held) return Fail(held.error());
  if (Error err = tx->Commit()) return Fail(err);
  return *held;
}

}  // namespace

Result<int64_t> MarkOperationWaitingForServer(Database& db, const std::string& id, int64_t account_id, int server,
                                              bool sends, const std::string& error_text, TimePoint next_attempt_at,
                                              const std::string& outcome) {
  return WaitForServer(db, id, account_id, server, sends, error_text, outcome, next_attempt_at, false);
}

Result<int64_t> MarkOperationAskedLater(Database& db, const std::string& id, int64_t account_id, int server,
                                        bool sends, const std::string& error_text, TimePoint next_attempt_at,
                                        const std::string& outcome) {
  return WaitForServer(db, id, account_id, server, sends, error_text, outcome, next_attempt_at, true);
}

// ---- Recovery.

// A send whose worker is gone may have handed its message over.
constexpr const char* kResetInflight =
    "UPDATE operations SET state = 'pending', next_attempt_at = 0, updated_at = ?, "
    "interrupted = CASE WHEN kind = 'send' THEN 1 ELSE interrupted END WHERE state = 'inflight'";

namespace {

// The rows in flight (since before the cut-off, when given) that `held`
// does not name go back to pending. Each is reset only while it still
// carries the claim that was judged, so a row settled and claimed anew
// meanwhile is left to its new worker.
// The cut-offs, when given: a row counts when it was last touched before
// `cutoff`, a send before `send_cutoff`.
struct Cutoffs {
  int64_t rest = std::numeric_limits<int64_t>::max();
  int64_t send = std::numeric_limits<int64_t>::max();
};
constexpr const char* kUntouchedSince = " AND updated_at < CASE WHEN kind = 'send' THEN ? ELSE ? END";

Result<int64_t> ResetUnheld(Database& db, Cutoffs cut, const ClaimHeld& held) {
  if (!held) return Changed(db.Exec(std::string(kResetInflight) + kUntouchedSince, {NowMillis(db), cut.send, cut.rest}));
  std::vector<std::pair<std::string, std::string>> gone;
  {
    auto rows = db.Query(std::string("SELECT id, claimed_by FROM operations WHERE state = 'inflight'") + kUntouchedSince,
                         {cut.send, cut.rest});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string id = rows->Text(0), claimant = rows->Text(1);
      if (!held(id, claimant)) gone.emplace_back(std::move(id), std::move(claimant));
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  if (gone.empty()) return int64_t{0};
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  const int64_t now = NowMillis(db);
  int64_t n = 0;
  for (const auto& [id, claimant] : gone) {
    auto up = tx->Exec(std::string(kResetInflight) + " AND id = ? AND claimed_by = ?" + kUntouchedSince,
                       {now, id, claimant, cut.send, cut.rest});
    if (!up) return Fail(up.error());
    n += up->rows_affected;
  }
  if (Error err = tx->Commit()) return Fail(err);
  return n;
}

}  // namespace

Result<int64_t> ResetInflightOperations(Database& db, const ClaimHeld& held) { return ResetUnheld(db, {}, held); }

Result<int64_t> ResetStaleInflightOperations(Database& db, TimePoint cutoff, std::optional<TimePoint> send_cutoff,
                                             const ClaimHeld& held) {
  return ResetUnheld(db, {UnixMillis(cutoff), UnixMillis(send_cutoff.value_or(cutoff))}, held);
}

Error MarkSendDataEnded(Database& db, const std::string& id) {
  // The mail server is there and holds the message: whatever an earlier
  // try found of it being away no longer holds.
  return ExecError(db.Exec(
      "UPDATE operations SET data_ended = 1, waiting_server = 0 WHERE id = ? AND kind = 'send' AND state = 'inflight'",
      {id}));
}

Error ReturnOperationToPending(Database& db, const std::string& id) {
  return ExecError(db.Exec(
      "UPDATE operations SET state = 'pending', next_attempt_at = 0, updated_at = ? WHERE id = ? AND state = 'inflight'",
      {NowMillis(db), id}));
}

Result<int64_t> RequeueRateLimitedFailures(Database& db) {
  // A row with the record of its last try failed for what its server said
  // (a permanent reply is final whatever its words), or after a day of
  // being asked for later; only the watchdog's cut-off and rows of an older
  // build, which kept no record, are read by their words.
  return Requeue(db,
                 std::string("state = 'failed' AND (lower(last_error) LIKE '%watchdog%' OR (outcome = '' AND ") +
                     kRateLimitMarkers + "))",
                 {});
}

Result<int64_t> RequeueFailedChanges(Database& db) {
  return Requeue(db, "state = 'failed' AND kind <> 'send'", {});
}

bool FailedForWantOfSignIn(std::string_view outcome, std::string_view last_error) {
  if (auto o = DecodeAttemptOutcome(outcome)) return SignInRefused(*o);
  if (!TrimSpace(outcome).empty()) return false;
  const std::string lower = ToLowerASCII(last_error);
  for (std::string_view m : kOlderSignInWords) {
    if (ContainsLike(lower, m)) return true;
  }
  return false;
}

Result<int64_t> RequeueSignInFailures(Database& db, int64_t account_id, SignedInBy by) {
  auto failed = ListFailedOperations(db, account_id);
  if (!failed) return Fail(failed.error());
  int64_t n = 0;
  for (const Operation& op : *failed) {
    if (!FailedForWantOfSignIn(op.Outcome, op.LastError)) continue;
    if (by != SignedInBy::kUser) {
      const auto o = DecodeAttemptOutcome(op.Outcome);
      if (!o || (o->protocol == AttemptOutcome::Protocol::kSMTP) != (by == SignedInBy::kOutgoing)) continue;
    }
    // Only while it is still failed: a retry or a dismissal since keeps its
    // own.
    auto r = Requeue(db, "id = ?2 AND state = 'failed'", {op.ID});
    if (!r) return Fail(r.error());
    n += *r;
  }
  return n;
}

namespace {
// The rows a sign of their server brings forward, at ?1 = now, ?2 = the
// account.
constexpr char kWaitingRows[] =
    "state = 'pending' AND account_id = ?2 AND (kind <> 'send' OR waiting_server <> 0) AND next_attempt_at > ?1 "
    "AND last_error <> ''";
}  // namespace

Result<int64_t> BringForwardWaitingOperations(Database& db, int64_t account_id) {
  const int64_t now = NowMillis(db);
  return Changed(db.Exec(std::string("UPDATE operations SET next_attempt_at = ?1, updated_at = ?1 WHERE ") + kWaitingRows,
                         {now, account_id}));
}

Result<bool> HasWaitingOperations(Database& db, int64_t account_id) {
  Row r = db.QueryRow(std::string("SELECT EXISTS(SELECT 1 FROM operations WHERE ") + kWaitingRows + ")",
                      {NowMillis(db), account_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0) != 0;
}

Result<int64_t> BringForwardSignInWaits(Database& db, int64_t account_id) {
  const int64_t now = NowMillis(db);
  return Changed(db.Exec(
      "UPDATE operations SET next_attempt_at = ?1, updated_at = ?1 WHERE state = 'pending' AND account_id = ?2 AND "
      "waiting_server = ?3 AND next_attempt_at > ?1",
      {now, account_id, int64_t{kWaitsForSignIn}}));
}

Result<int64_t> DropPlaceholderFailedOperations(Database& db) {
  // A lookup per failed row: an IN list over the messages would read the
  // whole mailbox (uid has no index) at every start.
  return Changed(
      db.Exec("DELETE FROM operations WHERE state = 'failed' AND (instr(provider_msgid, ':-') > 0 "
              "OR EXISTS (SELECT 1 FROM emails e WHERE e.id = operations.email_id AND e.uid < 0))"));
}

// ---- Failed rows and removal.

Result<std::vector<Operation>> ListFailedOperations(Database& db, int64_t account_id) {
  return ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns +
                                     " FROM operations WHERE state = 'failed' AND account_id = ? "
                                     "ORDER BY updated_at DESC",
                                 {account_id}));
}

Result<std::vector<Operation>> ListAllFailedOperations(Database& db, int limit) {
  if (limit <= 0) limit = 50;
  return ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns +
                                     " FROM operations WHERE state = 'failed' ORDER BY updated_at DESC LIMIT ?",
                                 {limit}));
}

Result<std::vector<Operation>> TakeFailedOperations(Database& db, const std::string& id) {
  auto ops = id.empty() ? ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns +
                                                  " FROM operations WHERE state = 'failed'"))
                        : ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns +
                                                      " FROM operations WHERE state = 'failed' AND id = ?",
                                                  {id}));
  if (!ops) return ops;
  for (const auto& op : *ops) {
    auto del = db.Exec("DELETE FROM operations WHERE id = ? AND state = 'failed'", {op.ID});
    if (!del) return Fail(del.error());
  }
  return ops;
}

Error DeleteOperation(Database& db, const std::string& id) {
  return ExecError(db.Exec("DELETE FROM operations WHERE id = ?", {id}));
}

// ---- Housekeeping.

Result<int64_t> GCConfirmedOperations(Database& db, TimePoint cutoff) {
  return Changed(db.Exec("DELETE FROM operations WHERE state = 'confirmed' AND updated_at < ?", {UnixMillis(cutoff)}));
}

Result<std::vector<std::string>> ConfirmedReplyFilesBefore(Database& db, TimePoint send_cutoff) {
  auto rows = db.Query(
      "SELECT json_extract(payload, '$.raw_ref') FROM operations WHERE state = 'confirmed' AND kind = 'send' AND "
      "updated_at < ? AND json_valid(payload) AND json_extract(payload, '$.rsvp') IS NOT NULL AND "
      "COALESCE(json_extract(payload, '$.raw_ref'), '') <> '' AND NOT EXISTS (SELECT 1 FROM operations c WHERE "
      "c.id <> operations.id AND c.kind = 'append_sent' AND json_valid(c.payload) AND "
      "json_extract(c.payload, '$.raw_ref') = json_extract(operations.payload, '$.raw_ref'))",
      {UnixMillis(send_cutoff)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> GCConfirmedOperationsKeepingSends(Database& db, TimePoint cutoff, TimePoint send_cutoff) {
  return Changed(
      db.Exec("DELETE FROM operations WHERE state = 'confirmed' AND ((kind <> 'send' AND updated_at < ?) "
              "OR (kind = 'send' AND updated_at < ?))",
              {UnixMillis(cutoff), UnixMillis(send_cutoff)}));
}

// ---- Status.

namespace {
// A row whose last try found its server away: listed as waiting for it,
// and counted so, also while a new try has it in flight.
constexpr char kWaitsForServer[] = "state IN ('pending', 'inflight') AND waiting_server <> 0";
}  // namespace

Result<OutboxCountsResult> OutboxCounts(Database& db) {
  auto rows = db.Query(std::string("SELECT CASE WHEN ") + kWaitsForServer +
                       " THEN 'pending' ELSE state END AS shown, COUNT(*), SUM(kind <> 'send') FROM operations "
                       "WHERE state IN ('pending', 'inflight', 'failed') GROUP BY shown");
  if (!rows) return Fail(rows.error());
  OutboxCountsResult out;
  while (rows->Next()) {
    std::string state = rows->Text(0);
    int64_t n = rows->Int64(1);
    if (state == kOpPending) out.Pending = n;
    if (state == kOpInflight) out.Inflight = n;
    if (state == kOpFailed) {
      out.Failed = n;
      out.FailedChanges = rows->Int64(2);
    }
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<Operation>> ListOperationsWaitingForServer(Database& db, int limit) {
  if (limit <= 0) limit = 50;
  return ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns + " FROM operations WHERE " +
                                     kWaitsForServer + " ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                 {limit}));
}

Result<std::vector<Operation>> ListOpenOperations(Database& db, int limit) {
  if (limit <= 0) limit = 50;
  return ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns +
                                     " FROM operations WHERE state IN ('pending', 'inflight') "
                                     "ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                 {limit}));
}

Result<std::vector<int64_t>> AccountsWithPendingOperations(Database& db) {
  auto rows = db.Query("SELECT DISTINCT account_id FROM operations WHERE state = 'pending'");
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) out.push_back(rows->Int64(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<BatchProgressResult> BatchProgress(Database& db, const std::string& batch_id) {
  if (Blank(batch_id)) return BatchProgressResult{};
  Row r = db.QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(state = 'pending'), 0), COALESCE(SUM(state = 'inflight'), 0), "
      "COALESCE(SUM(state = 'confirmed'), 0), COALESCE(SUM(state = 'failed'), 0) FROM operations WHERE batch_id = ?",
      {batch_id});
  if (!r.ok()) return Fail(r.Err());
  return BatchProgressResult{r.Int64(0), r.Int64(1), r.Int64(2), r.Int64(3), r.Int64(4)};
}

Result<std::vector<Operation>> ListOpenOperationsFromFolder(Database& db, int64_t account_id,
                                                            const std::string& source_remote) {
  return ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns +
                                     " FROM operations WHERE account_id = ? AND source_remote = ? AND kind IN "
                                     "('move', 'delete', 'set_flag') AND state IN ('pending', 'inflight') "
                                     "ORDER BY created_at",
                                 {account_id, source_remote}));
}

Result<bool> HasPendingMoveOp(Database& db, const std::string& email_id) {
  Row r = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM operations WHERE email_id = ? AND kind = 'move' "
      "AND state IN ('pending', 'inflight'))",
      {email_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

Result<bool> HasOpenMoveInto(Database& db, const std::string& email_id, const std::string& folder_type) {
  Row r = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM operations WHERE email_id = ? AND kind = 'move' AND state IN ('pending', "
      "'inflight') AND json_valid(payload) AND json_extract(payload, '$.target_folder_type') = ?)",
      {email_id, folder_type});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

Result<bool> FolderAheadOfServer(Database& db, const Folder& folder) {
  if (folder.UIDValidity && *folder.UIDValidity != 0) return false;
  Row r = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM operations WHERE account_id = ? AND kind = 'move' AND state IN ('pending', "
      "'inflight') AND json_valid(payload) AND json_extract(payload, '$.target_folder') = ? AND "
      "json_extract(payload, '$.create_target') = 1)",
      {folder.AccountID, folder.RemoteName});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

Result<bool> HasPendingOperationFor(Database& db, const std::string& email_id) {
  Row r = db.QueryRow("SELECT EXISTS (SELECT 1 FROM operations WHERE email_id = ? AND state = 'pending')", {email_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

Result<bool> LaterChangeOwns(Database& db, const Operation& op) {
  // The same part of the message's state: its folder (a move that takes it
  // out of its folder, or its deletion; a label added in place changes no
  // folder), or one flag.
  std::string same;
  Args args{op.EmailID, op.ID};
  if (op.Kind == kOpSetFlag) {
    same = "o.kind = 'set_flag' AND o.coalesce_key = ?3";
    args.push_back(coalesceKey(op.Kind, op.Payload));
  } else if (op.Kind == kOpMove || op.Kind == kOpDelete) {
    same = "(o.kind = 'delete' OR (o.kind = 'move' AND o.coalesce_key = 'move'))";
  } else {
    return false;
  }
  // Later: queued after it, or in the same millisecond and inserted after.
  Row r = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM operations o, operations me WHERE me.id = ?2 AND o.email_id = ?1 AND "
      "o.id <> ?2 AND o.state <> 'failed' AND (o.created_at > me.created_at OR (o.created_at = me.created_at AND "
      "o.rowid > me.rowid)) AND " + same + ")",
      args);
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

Error SetOperationUndone(Database& db, const std::string& id, int undone) {
  return ExecError(db.Exec("UPDATE operations SET undone = ? WHERE id = ?", {undone, id}));
}

Result<std::vector<Operation>> ListOperationsOwedUndo(Database& db) {
  return ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns +
                                     " FROM operations WHERE undone = ? AND state = 'failed' ORDER BY created_at, rowid",
                                 {kUndoOwed}));
}

Result<int64_t> ReaddressWaitingMoves(Database& db, const std::string& email_id, const std::string& source_remote,
                                      const std::string& provider_msgid) {
  int64_t n = 0;
  const int64_t now = NowMillis(db);
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    auto ops = Changed(tx.Exec(
        "UPDATE operations SET source_remote = ?, provider_msgid = ?, updated_at = ? WHERE email_id = ? "
        "AND kind IN ('move', 'delete') AND state IN ('pending', 'inflight')",
        {source_remote, provider_msgid, now, email_id}));
    if (!ops) return ops.error();
    if (*ops == 0) return {};
    // A message's operations run in the order they were made: the one that
    // landed is the first of them, the others are the later ones.
    n = *ops - 1;
    auto row = tx.Exec("UPDATE emails SET provider_message_id = ? WHERE id = ?", {provider_msgid, email_id});
    return row ? Error() : row.error();
  });
  if (err) return Fail(err);
  return n;
}

Result<bool> HasOpenSendOp(Database& db, int64_t account_id, const std::string& rfc_message_id) {
  if (rfc_message_id.empty()) return false;
  Row r = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM operations WHERE account_id = ? AND kind = 'send' AND rfc_message_id = ? "
      "AND state IN ('pending', 'inflight'))",
      {account_id, rfc_message_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

Result<std::vector<Operation>> ListUnsentSends(Database& db) {
  return ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns +
                                 " FROM operations WHERE kind = 'send' AND state IN ('pending', 'inflight', 'failed') "
                                 "ORDER BY created_at, id"));
}

Result<std::vector<Operation>> ListOpenRSVPSends(Database& db, int64_t account_id, const std::string& ical_uid,
                                                 const std::string& recurrence_id) {
  auto ops = ReadOperations(db.Query(std::string("SELECT ") + kOperationColumns +
                                         " FROM operations WHERE account_id = ? AND kind = 'send' "
                                         "AND state IN ('pending', 'inflight') AND json_valid(payload) "
                                         "AND json_extract(payload, '$.rsvp') IS NOT NULL ORDER BY created_at, id",
                                     {account_id}));
  if (!ops) return ops;
  std::vector<Operation> out;
  for (auto& op : *ops) {
    auto p = ParseSendPayload(op.Payload);
    if (!p || !p->RSVP || p->RSVP->AccountID != account_id || p->RSVP->ICalUID != ical_uid ||
        p->RSVP->RecurrenceID != recurrence_id) {
      continue;
    }
    out.push_back(std::move(op));
  }
  return out;
}

Result<std::optional<Operation>> GetOperation(Database& db, const std::string& id) {
  auto ops = ReadOperations(
      db.Query(std::string("SELECT ") + kOperationColumns + " FROM operations WHERE id = ?", {id}));
  if (!ops) return Fail(ops.error());
  if (ops->empty()) return std::optional<Operation>();
  return std::optional<Operation>(std::move(ops->front()));
}

Result<bool> DeletePendingOperation(Database& db, const std::string& id) {
  auto n = Changed(db.Exec("DELETE FROM operations WHERE id = ? AND state = 'pending'", {id}));
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace kestiva::db
