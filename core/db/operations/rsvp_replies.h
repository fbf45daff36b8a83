// The reply mails that answer invitations, and the answers they carry.
//
// An answer given by mail lives twice: as the invitation's stored answer
// (the own reply row and the user's status on the calendar row) and as the
// reply mail in the queue. What the organiser is mailed and what the
// invitation reads must never disagree, so the two change together, each
// time in one transaction on the write connection: the reply is queued
// with its answer recorded; a reply about to be mailed either still carries
// the invitation's answer, or puts back the answer its own failure undid,
// or is moot because a later answer stands; a reply that failed for good
// undoes its answer only while the invitation still holds it.
//
// A later reply to the same invitation is one queued after this one (in
// any state: a later answer replaces an earlier one whatever became of its
// mail). Replies are matched to an invitation by the account, UID and
// recurrence id of their payload's "rsvp" reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct QueuedRSVPReply {
  Operation Op;  // as stored, its payload included
  // The outbox files of the replies still waiting that the new one replaced
  // (their rows are gone); the caller deletes them.
  std::vector<std::string> ReplacedRawRefs;
};

// Queues the reply `op` (kind "send"; its payload is written here from
// raw_ref, recipients, sent_folder and `ref`) and records its answer: the
// own reply row of ref.AttendeeEmail (SEQUENCE ref.Sequence, DTSTAMP and
// update time ref.DTStamp; kept when a stored one is newer, as the store
// keeps replies) and the user's status ref.Partstat on the calendar row.
// Replies of the invitation still waiting (not yet handed to a worker) are
// deleted: one waits at a time. When earlier replies are still on their way,
// the stored previous answer is the one from before the first of them, so
// that an invitation whose replies all fail reads unanswered again.
Result<QueuedRSVPReply> QueueRSVPReply(Database& db, Operation op, const std::string& raw_ref,
                                       const std::vector<std::string>& recipients, const std::string& sent_folder,
                                       SendRSVPRef ref);

enum class RSVPReplyTurn {
  kMail,     // the invitation holds the answer the reply carries
  kApplied,  // the answer was put back (it had been undone, or was never
             // written): the reply row and the status as first recorded
  kMoot,     // a later answer stands, or the invitation changed since: the
             // reply must never be mailed
};

struct RSVPReplyTurnResult {
  RSVPReplyTurn Turn = RSVPReplyTurn::kMail;
  // The reply's reference as stored now (none for a send without one).
  std::optional<SendRSVPRef> Ref;
  // Why a reply is moot, for the log.
  std::string Why;
};

// The reply `op` (a claimed send) is about to be mailed: decides, and for
// kApplied writes, in one transaction. The payload is read from the stored
// row (op's own when the row is gone). A send without an RSVP reference is
// kMail.
//
// Moot: a later reply to the invitation exists; the invitation's SEQUENCE
// is above the one answered; a newer own reply than this one is stored; or
// the user's status is neither this answer nor the one before it (something
// else set it). Otherwise, with this answer stored as the own reply and the
// status (or no calendar row), kMail; else kApplied.
Result<RSVPReplyTurnResult> TakeRSVPReplyTurn(Database& db, const Operation& op);

enum class RSVPUndo {
  kUndone,      // the invitation reads the previous answer again (or did)
  kSuperseded,  // a later answer stands: nothing was touched, and the reply
                // has nothing left to say
};

// The reply whose payload is `payload` failed for good: in one
// transaction, deletes its own reply row and puts back the previous status,
// but only while the invitation still holds this answer. Finds the reply's
// row by its outbox reference; without it, any other reply of the
// invitation still pending or in flight counts as later.
Result<RSVPUndo> UndoRSVPReply(Database& db, const SendPayload& payload);

}  // namespace kestiva::db
