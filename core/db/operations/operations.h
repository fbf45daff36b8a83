// The operations queue: the durable record of what the user asked to be
// done to mail on the provider (move, delete, flag changes, sends, Sent
// copies), applied locally at once and mirrored later by the drainer.
//
// Rows are keyed on a target key in email_id (the local message id, or the
// send's Message-ID, or a bulk key). A newer pending intent replaces an
// older pending one of the same email_id and coalescing key; rows in flight
// are never replaced, and a claim never takes a row whose email_id already
// has one in flight, so one message's operations reach the provider in the
// order they were made. Sends and Sent copies overtake mailbox changes.
//
// Every write goes through the handle's one write connection, which makes a
// claim atomic. Times in the table are Unix milliseconds of the handle's
// clock; stored error texts are cut to 500 bytes on a character boundary.
// Database errors come back unwrapped unless a function says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/accounts/folders.h"
#include "core/db/operations/payloads.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

using OpKind = std::string;
using OpState = std::string;

inline constexpr const char* kOpMove = "move";
inline constexpr const char* kOpDelete = "delete";
inline constexpr const char* kOpSetFlag = "set_flag";
inline constexpr const char* kOpSetFlagBulk = "set_flag_bulk";
inline constexpr const char* kOpSend = "send";
inline constexpr const char* kOpAppendSent = "append_sent";

inline constexpr const char* kOpPending = "pending";
inline constexpr const char* kOpInflight = "inflight";
inline constexpr const char* kOpConfirmed = "confirmed";
inline constexpr const char* kOpFailed = "failed";

// Stored error texts are cut to this many bytes.
inline constexpr size_t kOpLastErrorMax = 500;

// One row of the queue (without its coalescing key and retry gate, which
// only the store reads).
struct Operation {
  std::string ID;
  std::string EmailID;
  int64_t AccountID = 0;
  OpKind Kind;
  std::string Payload;
  std::string SourceRemote;
  std::string ProviderMsgID;
  std::string RFCMessageID;
  std::string BatchID;
  OpState State;
  int Attempts = 0;
  std::string LastError;
  uint64_t ModSeq = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  // How many times a claim has handed this intent to a worker, this one
  // included, counting those of a pending row it replaced. A send claimed
  // more than once may already have gone out (a crash mid-send, a requeue
  // or re-arm after an unclear failure), so its executor looks for it in
  // Sent before sending again.
  int Claims = 0;
  // A send that was in flight when the program (or its worker) ended: its
  // hand-over may have happened, so its executor only looks for it in Sent.
  // Cleared when the user retries it.
  bool Interrupted = false;
  // A send whose message went out whole: the end of its data reached the
  // mail server, which then holds all of it. One interrupted after that
  // counts as sent, and its copy for Sent is made at the next start.
  // Cleared when the user retries it.
  bool DataEnded = false;
  // Automatic re-arms after a failure (sends of cloud-mode accounts, Sent
  // copies); only the store writes it.
  int Rearms = 0;
  // Its last try could not reach its server: it waits for that server to
  // answer again, without spending attempts. kWaitsForNoServer, or which
  // server it waits for.
  int WaitingServer = 0;
  // When a pending row may be claimed next.
  TimePoint NextAttemptAt{};
  // Its server answered that it cannot take it now, at every try since
  // this time (the first of those answers); the epoch when its last try
  // ended otherwise. Cleared when it is requeued.
  TimePoint AskedLaterAt{};
  // How its last settled try ended, as the try's transport recorded it
  // (EncodeAttemptOutcome, core/base/attempt.h); "" before any try, for an
  // end no transport recorded, and for rows of older builds. Kept when it
  // is requeued, until its next try ends.
  std::string Outcome;
  // A move, delete or flag change that failed for good and was undone in
  // the window (the message shown as the server has it): a later try
  // applies it there again as it goes (SetOperationUndone). kNotUndone,
  // kUndone, or kUndoneWithDoneMark when the Done mark the change gave the
  // message went with it.
  int Undone = 0;
};

inline constexpr int kNotUndone = 0;
inline constexpr int kUndone = 1;
inline constexpr int kUndoneWithDoneMark = 2;
// A change that failed for good under an older build, which left it made in
// the window: the drainer's next start undoes it there once (and marks it
// kUndone), or, where a later change owns its state, leaves it kNotUndone.
inline constexpr int kUndoOwed = -1;

// What a row's WaitingServer says it waits for.
inline constexpr int kWaitsForNoServer = 0;
inline constexpr int kWaitsForMailServer = 1;  // its account's IMAP or SMTP server
inline constexpr int kWaitsForSyncServer = 2;  // the hub that carries its account's changes
// A sign-in to its account on this device: nothing here or at the hub can
// carry the account's changes to its mail server now.
inline constexpr int kWaitsForSignIn = 3;

// The record columns in record order, for SELECTs of the store.
extern const char* const kOperationColumns;
// Reads one row selected with kOperationColumns (from column 0).
Operation ScanOperation(const Rows& rows);

// ---- Enqueueing.

// Records one intent: a new id when ID is empty, state "pending", both
// times now, ready at once; older pending rows with the same email_id and
// coalescing key are deleted in the same transaction. A blank EmailID fails
// with "AppendOperation: empty email_id" and writes nothing.
Result<Operation> AppendOperation(Database& db, Operation op);

struct BulkFlagMerge {
  int64_t Count = 0;   // ids in the merged operation
  bool Ready = false;  // its gate is at or before now
};
// Merges message ids into the one pending bulk flag operation of (account,
// flag, value), creating it gated `delay` ahead; the gate drops to 0 once
// the distinct ids reach `threshold` (at least 1). Account 0, no ids or only
// empty ids: {0, false} and nothing is written.
Result<BulkFlagMerge> MergeBulkFlagOperation(Database& db, int64_t account_id, const std::string& flag, bool value,
                                             const std::vector<std::string>& email_ids, Duration delay, int threshold);

// ---- Claiming. nullopt without error: nothing is claimable now.

// `claimant` is written on the claimed row (claimed_by): the token of the
// drainer whose worker takes it, read by the resets below.
Result<std::optional<Operation>> ClaimNextOperation(Database& db, int64_t account_id,
                                                    const std::string& claimant = "");
Result<std::optional<Operation>> ClaimNextOperationAny(Database& db, const std::string& claimant = "");

// ---- Settling (one statement each).

Error MarkOperationConfirmed(Database& db, const std::string& id, uint64_t mod_seq);
// Each settle stores the try's error text and `outcome`, the stored record
// of how the try ended ("" when none was recorded).

// Terminal failure; spends an attempt.
Error MarkOperationFailed(Database& db, const std::string& id, const std::string& error_text,
                          const std::string& outcome = "");
// Back to pending, not claimable before next_attempt_at; spends an attempt.
Error MarkOperationRetry(Database& db, const std::string& id, const std::string& error_text, TimePoint next_attempt_at,
                         const std::string& outcome = "");
// As MarkOperationRetry but spends no attempt (a wait, not a failure).
Error MarkOperationRetrySoft(Database& db, const std::string& id, const std::string& error_text,
                             TimePoint next_attempt_at, const std::string& outcome = "");

// The row's try could not reach its server: as MarkOperationRetrySoft, and
// it is marked as waiting for `server` (kWaitsForMailServer,
// kWaitsForSyncServer or kWaitsForSignIn) until it is settled otherwise. In
// the same transaction the account's other pending rows bound for the same
// server (for the mail server and for a sign-in: its sends when `sends`,
// else everything else; for the sync server, which carries them all: every
// row) wait with it: each due before next_attempt_at becomes due then,
// marked waiting for that server with `error_text` and `outcome` (why it
// waits, as the row that tried met it), no attempt spent. So a server that
// is away costs one try per wait, not one per queued change.
// A sign-in the server refused is tried by this row alone: the others are
// held twice as far ahead, so that the wait ends with one sign-in, not one
// per change (a password tried over and over can get the account locked);
// the row's own success brings them forward. The number of other rows
// held.
Result<int64_t> MarkOperationWaitingForServer(Database& db, const std::string& id, int64_t account_id, int server,
                                              bool sends, const std::string& error_text, TimePoint next_attempt_at,
                                              const std::string& outcome = "");

// The row's server answered that it cannot take it now (see
// net::AttemptEnd::kLater): as MarkOperationWaitingForServer, holding the
// account's other rows bound for that server with it, except that the row
// spends an attempt and AskedLaterAt is set to now unless an earlier such
// answer set it already. The number of other rows held.
Result<int64_t> MarkOperationAskedLater(Database& db, const std::string& id, int64_t account_id, int server,
                                        bool sends, const std::string& error_text, TimePoint next_attempt_at,
                                        const std::string& outcome = "");

// ---- Recovery; each returns the number of rows changed.

// Whether an in-flight row (its id, its claimed_by) is still held by a
// worker that may be running it, so that a reset leaves it alone.
using ClaimHeld = std::function<bool(const std::string& op_id, const std::string& claimant)>;
// Every in-flight row back to pending and claimable at once; sends among
// them are marked Interrupted. Rows `held` names (when given) stay in
// flight: another drainer of the same file may be running them.
Result<int64_t> ResetInflightOperations(Database& db, const ClaimHeld& held = {});
// The same for rows in flight since before the cut-off; for sends, before
// `send_cutoff` when given (a send's try may rightly last longer than any
// other's: the mail server may take minutes to answer for the message).
Result<int64_t> ResetStaleInflightOperations(Database& db, TimePoint cutoff,
                                             std::optional<TimePoint> send_cutoff = std::nullopt,
                                             const ClaimHeld& held = {});
// The send in flight has handed its message's last byte to the mail server
// (its reply may still be on the way); written before the reply is read.
Error MarkSendDataEnded(Database& db, const std::string& id);
// One in-flight row back to pending, claimable at once, no attempt spent:
// for work cut short before it reached the provider.
Error ReturnOperationToPending(Database& db, const std::string& id);
// Failed rows cut off by the watchdog, and failed rows of older builds
// (without the record of their try) whose error reads as rate limiting,
// back to pending with no attempts spent.
Result<int64_t> RequeueRateLimitedFailures(Database& db);
// The user's retry of the changes that failed ("Retry all" under them):
// every failed row but the sends, back to pending with no attempts spent.
// Sends have their own retry (RequeueFailedSend), which asks first when one
// may have been delivered. The record of how each row's last try ended
// stays with it.
Result<int64_t> RequeueFailedChanges(Database& db);
// Whether a failed row failed for want of a sign-in: the record of its try
// (`outcome`, EncodeAttemptOutcome) says the server refused the sign-in
// itself (SignInRefused, core/base/attempt.h). A row without a record, as
// older builds left them, has only its error's words for evidence: a
// revoked grant, no credential on this device, the SMTP server's 5xx to
// AUTH.
bool FailedForWantOfSignIn(std::string_view outcome, std::string_view last_error);
// Who signed in to an account, which tells which failed rows it mends.
enum class SignedInBy {
  kUser,      // the user, here (a new password, a renewed grant): every one
  kIncoming,  // a connection to its incoming (IMAP) server: rows refused there
  kOutgoing,  // its outgoing (SMTP) server: rows refused there
};
// The account's failed rows that FailedForWantOfSignIn takes, back to
// pending with no attempts spent. A connection's sign-in takes only the
// rows whose record names its server's protocol (SMTP for kOutgoing,
// anything else for kIncoming); rows without a record come back only at
// the user's own sign-in.
Result<int64_t> RequeueSignInFailures(Database& db, int64_t account_id, SignedInBy by);
// The account's pending rows that wait out a back-off after a failed try
// (sends only when they wait for their server to be reachable): claimable
// now. For when the server they wait for answers again (a try that could
// not reach it was timed for a server still away).
Result<int64_t> BringForwardWaitingOperations(Database& db, int64_t account_id);
// Whether the account has such rows: something that a sign of its server
// answering again would bring forward.
Result<bool> HasWaitingOperations(Database& db, int64_t account_id);
// The account's pending rows that wait for a sign-in on this device
// (kWaitsForSignIn): claimable now. For when the account is served again
// (the sync server took it back, a connection of it signed in), which is
// what they waited for.
Result<int64_t> BringForwardSignInWaits(Database& db, int64_t account_id);
// Deletes failed rows aimed at a local placeholder (they can never reach a
// server).
Result<int64_t> DropPlaceholderFailedOperations(Database& db);

// ---- Failed rows and removal.

// The account's failed rows, latest change first.
Result<std::vector<Operation>> ListFailedOperations(Database& db, int64_t account_id);
// Failed rows of all accounts, latest change first; limit <= 0 means 50.
Result<std::vector<Operation>> ListAllFailedOperations(Database& db, int limit);
// Reads the failed rows (all when id is "", else that one) and deletes each
// that is still failed. Not atomic: a row requeued in between is returned
// but stays queued; a failed delete ends the call and keeps earlier ones.
Result<std::vector<Operation>> TakeFailedOperations(Database& db, const std::string& id);
Error DeleteOperation(Database& db, const std::string& id);

// ---- Housekeeping.

Result<int64_t> GCConfirmedOperations(Database& db, TimePoint cutoff);
// Confirmed sends stay until send_cutoff so that the duplicate-send guard
// still sees them; other confirmed rows go after cutoff.
// The outbox files named by confirmed invitation replies that the
// collection of sends confirmed before `send_cutoff` removes, but by no
// Sent copy (a reply handed to the hub keeps its file while its row is
// kept).
Result<std::vector<std::string>> ConfirmedReplyFilesBefore(Database& db, TimePoint send_cutoff);
Result<int64_t> GCConfirmedOperationsKeepingSends(Database& db, TimePoint cutoff, TimePoint send_cutoff);

// ---- Status (read pool).

struct OutboxCountsResult {
  int64_t Pending = 0;
  int64_t Inflight = 0;
  int64_t Failed = 0;
  // Of the failed rows, those that are not sends: what "Retry all" under
  // the changes that failed tries again (a send has its own retry).
  int64_t FailedChanges = 0;
};
// A row in flight that waits for its server (ListOperationsWaitingForServer
// lists it) counts as pending: the outbox says it waits, as its row does,
// not that it is being sent.
Result<OutboxCountsResult> OutboxCounts(Database& db);
Result<std::vector<int64_t>> AccountsWithPendingOperations(Database& db);

// Rows of all accounts waiting for their mail server or their sync server
// (pending or in flight, WaitingServer), newest first; limit <= 0 means 50.
Result<std::vector<Operation>> ListOperationsWaitingForServer(Database& db, int limit);
// Every row the outbox counts as waiting or being sent (pending or in
// flight, of all accounts), newest first; limit <= 0 means 50.
Result<std::vector<Operation>> ListOpenOperations(Database& db, int limit);

struct BatchProgressResult {
  int64_t Total = 0;
  int64_t Pending = 0;
  int64_t Inflight = 0;
  int64_t Confirmed = 0;
  int64_t Failed = 0;
};
// Zeros without a query for a blank batch id.
Result<BatchProgressResult> BatchProgress(Database& db, const std::string& batch_id);
Result<bool> HasPendingMoveOp(Database& db, const std::string& email_id);
// Whether a move of the message into the account's folder of `folder_type`
// is still on its way (pending or in flight), whatever folder its row shows.
Result<bool> HasOpenMoveInto(Database& db, const std::string& email_id, const std::string& folder_type);
// Whether the folder was made here ahead of the server: never read there
// (no UIDVALIDITY) while a queued move that creates it on its way is still
// to run (pending or in flight). Such a folder is not gone from the server
// but not on it yet, and the mail filed into it meanwhile is the user's.
Result<bool> FolderAheadOfServer(Database& db, const Folder& folder);
// Whether an operation of the target key waits (pending, whatever its gate).
Result<bool> HasPendingOperationFor(Database& db, const std::string& email_id);
// Whether a change of the same message made after `op` (queued later, and
// not failed) decides the part of its state that `op` changes: a move or
// delete for the folder a move or delete changes, a change of the same flag
// for a flag change. That change owns the state: a failure of `op` leaves
// it as it is, and so does a retry of `op`.
Result<bool> LaterChangeOwns(Database& db, const Operation& op);
// Marks the row as undone in the window (kUndone, kUndoneWithDoneMark), or
// no longer so once its change is applied there again (kNotUndone).
Error SetOperationUndone(Database& db, const std::string& id, int undone);
// The failed rows whose undo in the window is owed (kUndoOwed), oldest
// first.
Result<std::vector<Operation>> ListOperationsOwedUndo(Database& db);
// A move has reached the server: the message's open moves and deletes take
// its new address (`source_remote`, the folder the server now has it in,
// and its id there), the one that landed too, and so does the message's
// row (its id only), so that a change queued from now on starts there.
// Later moves that were waiting had been addressed by where the message was
// when they were queued; when there are any, the row's folder stays where
// the latest of them put it. One transaction; the number of waiting
// operations re-addressed.
Result<int64_t> ReaddressWaitingMoves(Database& db, const std::string& email_id, const std::string& source_remote,
                                      const std::string& provider_msgid);
// False without a query for an empty Message-ID.
Result<bool> HasOpenSendOp(Database& db, int64_t account_id, const std::string& rfc_message_id);
// Every send not sent yet (pending, in flight or failed, which a retry
// sends), of all accounts, oldest first.
Result<std::vector<Operation>> ListUnsentSends(Database& db);
// The open reply mails (pending or in flight, oldest first) that answer one
// invitation: sends whose payload carries an RSVP reference to the
// account's UID and recurrence id.
Result<std::vector<Operation>> ListOpenRSVPSends(Database& db, int64_t account_id, const std::string& ical_uid,
                                                 const std::string& recurrence_id);
// The open moves, deletes and flag changes of the account that were queued
// for a message of the folder named `source_remote` (pending or in
// flight, oldest first).
Result<std::vector<Operation>> ListOpenOperationsFromFolder(Database& db, int64_t account_id,
                                                            const std::string& source_remote);
// The row with that id; nullopt when there is none.
Result<std::optional<Operation>> GetOperation(Database& db, const std::string& id);
// Deletes the operation only while no worker has claimed it; true when it
// was deleted.
Result<bool> DeletePendingOperation(Database& db, const std::string& id);

}  // namespace kestiva::db
