// Removing the desktop's mirrored copies of mail the hub no longer holds.
// A folder reconcile compares whole folders, so it must spare every row
// that a queued local change still stands for, not only those with a
// pending move or delete: the optimistic Sent copy of a send that has not
// gone out yet has no hub copy to compare with.
//
// What the user set on a message outlives the copy it hangs on. The hub's
// feed tells of a move as the message's row in its new folder and a
// tombstone for the folder it left; when the tombstone comes first (the
// hub moved the message twice before this device read its feed, or touched
// its row again after the move), the message has no copy here for a moment
// and its next copy is a new row. The state that hangs on a copy by its id
// (snooze, set-aside, note, manual tab, Done mark) would go with the old
// row and, as its clock was applied already, no record would bring it
// back. So a removed copy hands that state to another copy of the message,
// or it is kept under the message's account and Message-ID until the
// message's next copy here takes it. The removed copy's id is remembered
// too, so that an action the window started on it reaches the copy that
// stands for the message now.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

// Hard-deletes each row unless an operation that is pending or in flight
// names it, by row id or by the row's Message-ID in its account (sends and
// Sent appends name the Message-ID), each as `RemoveMirroredCopyTx` does.
// The count so far on error.
CountResult DeleteEmailsUnlessAnyOpenOp(Database& db, const std::vector<std::string>& email_ids);

// The per-message tables of what the user set on a message, which a copy
// removed by the mirror hands on: the record kind that carries each to
// other devices, and the columns kept besides the message's id.
struct KeptStateTable {
  const char* table;
  const char* record;
  std::vector<const char*> columns;
};
const std::vector<KeptStateTable>& KeptStateTables();

// Another live copy of the removed row's message in its account, one in
// another folder first; "" when there is none (or the row is not there).
Result<std::string> OtherLiveCopyTx(Tx& tx, const std::string& email_id);

// Deletes the copy `email_id` inside the caller's transaction. What hangs
// on it passes to `heir` when one is given, else to another live copy of
// the message (`OtherLiveCopyTx`); with neither, the user's state of it is
// kept for the message's next copy. The removal is remembered either way;
// entries older than 30 days are dropped, and with kept state that no copy
// took the clocks applied for it, which stood for that state. The rows
// deleted (0 when the row was not there).
Result<int64_t> RemoveMirroredCopyTx(Tx& tx, const std::string& email_id, const std::string& heir, TimePoint now);

// Gives `email_id`, a copy of the message just stored, what the message's
// removed copies kept, the most recently removed first; what the copy
// holds already stays. True when anything was put on it.
Result<bool> TakeKeptStateTx(Tx& tx, int64_t account_id, const std::string& message_id, const std::string& email_id);
Result<bool> TakeKeptState(Database& db, int64_t account_id, const std::string& message_id,
                           const std::string& email_id);

// The copy that stands now for a row the mirror removed: the message's
// live copy in the same account (`ResolveEmailIDByMessage`); nullopt when
// the row was not removed so, or the message has no copy here now.
Result<std::optional<std::string>> CopyStandingFor(Database& db, const std::string& removed_id);

// A queued change of a row the mirror removed is the user's change of the
// message, not of that copy: it follows the copy that stands for the
// message now (CopyStandingFor). The operation `op_id`, still naming
// `email_id`, names that copy from now on, and a read or flag mark it
// carries is put on the copy; the copy's id, or nullopt when the row
// stands, was not removed so, or no copy stands for it yet.
Result<std::optional<std::string>> FollowStandingCopy(Database& db, const std::string& op_id,
                                                      const std::string& email_id);
// The same for every pending operation of the account whose row is gone;
// how many now name another copy.
Result<int64_t> FollowStandingCopies(Database& db, int64_t account_id);

}  // namespace kestiva::db
