// Writes of the mailbox actions that the other store units do not offer:
// marking a whole conversation done without refreshing earlier marks, and
// the scheduled-send life of a draft (listing due drafts, claiming one so
// that a timed pass and an explicit "send now" never both send it, and
// putting the schedule back when the send did not happen).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Done: a Done mark for every row of the thread in the accounts (an empty
// list: every account) that has none yet, keeping the time of existing
// marks, and the tab cleared; one transaction. Not done: the marks go.
Error MarkThreadDoneKeepingTimes(Database& db, const std::string& thread_id, const std::vector<int64_t>& account_ids,
                                 bool done);

// The folder that the message's open (pending or in-flight) move takes it
// from, "" when no move is open: until that move reaches the server, the
// server copy and its provider id are still there, whatever the local row
// says.
Result<std::string> OpenMoveSourceRemote(Database& db, const std::string& email_id);

struct ScheduledDraftRow {
  std::string ID;
  int64_t AccountID = 0;
  std::string Mode;
  std::string ParentEmailID;
  std::string MessageID;
  std::string SendAt;  // "" when the draft is not scheduled
};

// Drafts whose send time is set and not later than `now` (compared as
// instants), oldest send time first.
Result<std::vector<ScheduledDraftRow>> ListDueScheduledSends(Database& db, const std::string& now);
// nullopt when there is no such draft.
Result<std::optional<ScheduledDraftRow>> GetScheduledDraft(Database& db, const std::string& id);
// Clears the send time only when it still reads `send_at`: true for the one
// caller that wins the draft.
Result<bool> ClaimScheduledDraft(Database& db, const std::string& id, const std::string& send_at);
// Sets the send time again (after a send that did not go through).
Error RescheduleDraft(Database& db, const std::string& id, const std::string& send_at);
// Gives the draft a Message-ID when it has none; returns the one it keeps.
Result<std::string> EnsureDraftMessageID(Database& db, const std::string& id, const std::string& candidate);
Error DeleteDraftRow(Database& db, const std::string& id);

}  // namespace kestiva::db
