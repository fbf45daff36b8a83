// Sends as rows of the operations queue: a "send" row whose email_id and
// rfc_message_id both hold the Message-ID, a local placeholder copy in Sent
// (a negative uid) and, once delivered, an "append_sent" row keyed
// "<Message-ID>:sent". These queries answer questions about a send by
// (account, Message-ID) and move its rows through their life: the
// duplicate-send guard, requeue and re-arm, holding a message's mailbox
// changes until its send is confirmed, and discarding failed sends with
// their unsent copies.
//
// A Message-ID is blank when nothing is left after trimming spaces; the
// functions that say so return their zero result without a query for a
// blank Message-ID or account 0, and otherwise use it unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// The stored outcome of one send.
struct SendRecord {
  std::string OpState;    // of the latest send row; "" when there is none
  std::string LastError;  // of that row
  std::string Outcome;    // the stored record of its last try, "" when none
  // A stored copy exists outside Drafts (under our Message-ID or the one
  // the provider replaced it with).
  bool HasCopy = false;
};

// One open or failed send, for the frontend's send states.
struct SendOpState {
  std::string OpID;
  int64_t AccountID = 0;
  std::string RFCMessageID;
  OpState State;
  int Attempts = 0;
  std::string LastError;
  TimePoint UpdatedAt{};
  TimePoint NextAttemptAt{};  // the epoch when none is set
  // It waits for its server to be reachable again: which one
  // (kWaitsForMailServer, kWaitsForSyncServer), or kWaitsForNoServer.
  int WaitingServer = 0;
  // Its payload, for what the send is (an invitation's reply carries "rsvp").
  std::string Payload;
  // The stored record of how its last try ended, "" when none.
  std::string Outcome;
  // In flight, its whole message has reached the mail server: the server's
  // answer to it is awaited.
  bool DataEnded = false;
};

// A failed send that may be re-armed automatically.
struct RearmCandidate {
  std::string OpID;
  int64_t AccountID = 0;
  std::string LastError;
  int Rearms = 0;
  TimePoint UpdatedAt{};
  // The stored record of how its last try ended, "" when none.
  std::string Outcome;
};

// What a discard removed.
struct DiscardedSend {
  std::vector<int64_t> AccountIDs;    // each once, first-seen order
  std::vector<std::string> RawRefs;   // outbox files the caller deletes
  std::vector<std::string> EmailIDs;  // placeholder rows deleted
  int64_t DroppedOps = 0;             // operations of those placeholders
};

struct OpSendRef {
  int64_t AccountID = 0;
  std::string RFCMessageID;
  bool operator==(const OpSendRef&) const = default;
};

// The mail server took the send (its 250): recorded before anything else
// is done with it. The row becomes confirmed and, when the account files
// its own copy of what it sends, `sent_copy` (an "append_sent" row) is
// queued in the same transaction, so a send whose acceptance is on record
// is sent and its copy reaches Sent whatever happens to the process after.
Error RecordSendAccepted(Database& db, const std::string& op_id, const std::optional<Operation>& sent_copy);
// The row's acceptance is on record: it is a confirmed send.
Result<bool> SendAccepted(Database& db, const std::string& op_id);

// Blank Message-ID: an empty record. Reads through the read pool.
Result<SendRecord> SendRecordFor(Database& db, int64_t account_id, const std::string& message_id);
// Pending, in-flight and failed sends of the ids (any account; blank ids
// dropped), oldest change first within each slice of 500 ids.
Result<std::vector<SendOpState>> SendOpStates(Database& db, const std::vector<std::string>& message_ids);
// A send of (account, Message-ID) is pending, in flight or failed.
Result<bool> HasUnsentSend(Database& db, int64_t account_id, const std::string& message_id);
// The failed sends of the Message-ID (any account) back to pending: the
// user's retry, so an interrupted send among them may go again (after
// its Sent check). The record of how the last try ended stays until the
// next try ends: a send that may have gone then still may have, until the
// new try says otherwise.
Result<int64_t> RequeueFailedSend(Database& db, const std::string& message_id);
// The account's confirmed sends of the Message-ID become failed (the hub
// that sent them reported otherwise); attempts are kept. `outcome` is the
// record of how the hub's own last try ended, as it reported it ("" when
// it sent none): the row keeps that record in place of its own try's,
// which only said that the hub took the message.
Result<int64_t> MarkConfirmedSendFailed(Database& db, int64_t account_id, const std::string& message_id,
                                        const std::string& error_text, const std::string& outcome = "");
// A send of the account's that another device handed to the hub and the hub
// could not deliver, as a failed send of this device's queue (so its outbox
// counts and lists it): added once, when the device holds no send of that
// Message-ID, with the record of the hub's last try. True when a row was
// added.
Result<bool> RecordHubHeldFailedSend(Database& db, int64_t account_id, const std::string& message_id,
                                     const std::string& error_text, const std::string& outcome = "");
// The account's sends of the Message-ID that the hub reported failed, or
// that another device handed to it, are confirmed: a copy reached the
// account's Sent folder after all (the phone's Retry delivered it, or the
// hub's own later try). Answers how many left the failed list.
Result<int64_t> ConfirmHubFailedSendDelivered(Database& db, int64_t account_id, const std::string& message_id);
// A failed send whose message reached Sent after all (its try may have
// gone, and it did) is confirmed: false when the row is no longer failed.
// The record of how its last try ended stays.
Result<bool> ConfirmFailedSendDelivered(Database& db, const std::string& op_id);
Result<std::vector<RearmCandidate>> FailedSendsForRearm(Database& db);
// False when the row is no longer a failed send (requeued or gone).
Result<bool> RearmFailedSend(Database& db, const std::string& op_id);
// The failed Sent copies ("append_sent"), and one of them back to pending
// with `attempts` counted as spent; false when it is no longer failed.
Result<std::vector<RearmCandidate>> FailedSentCopiesForRearm(Database& db);
Result<bool> RearmFailedSentCopy(Database& db, const std::string& op_id, int attempts);
// Makes the account's pending moves, deletes and flag changes of the
// Message-ID claimable at once (its send was confirmed).
Error ReleaseHeldOps(Database& db, int64_t account_id, const std::string& message_id);
// Deletes the failed sends of the Message-ID and, per account, its unsent
// copies; all or nothing.
Result<DiscardedSend> DiscardFailedSend(Database& db, const std::string& message_id);
// Removes the account's unsent copies unless a send of it is still open.
Result<DiscardedSend> DiscardUnsentCopy(Database& db, int64_t account_id, const std::string& message_id);
// What a cancel of one send found and did.
struct CancelledSend {
  // The send was pending or failed and is gone with what hung on it;
  // false: nothing changed.
  bool Cancelled = false;
  // When nothing changed, why: the row's state ("inflight": a try is under
  // way; "confirmed": the server took it), or "" when there is no such send.
  OpState State;
  Operation Op;           // the row as it was before the cancel
  DiscardedSend Removed;  // the cancelled rows' outbox files, their unsent copies
  int64_t HeldOps = 0;    // moves, deletes and flag changes that waited for it
};

// The user takes a waiting send back: only while its row is pending or
// failed, in one write transaction, so that the drainer's claim and the
// cancel never both win. The account's other pending or failed sends of
// the Message-ID go with it, and so do the changes held behind them, its
// Sent copies not in flight and its unsent local copies. `also` (may be
// empty) runs inside the same transaction once the row is known to be
// cancellable; its error rolls everything back and is returned.
Result<CancelledSend> CancelUnsentSend(Database& db, const std::string& op_id, const std::function<Error(Tx&)>& also);
// A send of the Message-ID (any account) is confirmed.
Result<bool> SendConfirmedFor(Database& db, const std::string& message_id);

// Inside the caller's transaction: drops the message's Sent-copy rows that
// are not in flight and, unless the server already holds the message, the
// account's placeholders with their bodies and operations.
Error discardUnsentCopyTx(Tx& tx, int64_t account_id, const std::string& message_id, DiscardedSend& out);

}  // namespace kestiva::db
