// Where stored mail belongs to an account that another device removed from
// the sync server while this device had it only from there (RemovedElsewhere
// in accounts.h). Its mail stays listed, but nothing here can carry a change
// to its mail server, so the mailbox actions ask these before they change a
// conversation or a folder as a whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// The address of such an account holding a live message of the
// conversation, among the accounts of the group (every account when
// group_id is nullopt or <= 0); "" when none does.
Result<std::string> RemovedElsewhereAccountInThread(Database& db, const std::string& thread_id,
                                                    std::optional<int64_t> group_id);
// The same for live messages in the folders of a type ("trash").
Result<std::string> RemovedElsewhereAccountInFolderType(Database& db, const std::string& folder_type,
                                                        std::optional<int64_t> group_id);

// Mail of an account this computer now signs in to itself that it still
// holds only as the sync server gave it: rows the account's own sync has not
// yet matched with the mail server's copies (they have no address there),
// as just after "Sign in on this computer" for an account another device
// removed. A change made to such a row has nothing on the server to reach
// until the matching gives it its message's address there. Copies in Sent
// and Drafts wait for the server by design and do not count. The address
// of the first account among the messages with such a row, "" when there
// is none.
Result<std::string> UnmatchedAccountOfEmails(Database& db, const std::vector<std::string>& email_ids);

// One such row of an account: what its matching goes by.
struct UnmatchedRow {
  std::string ID;
  int64_t FolderID = 0;
  std::string MessageID;  // as stored
};
// The live rows of the account that have no address on the mail server yet,
// outside Sent and Drafts (the account's way of signing in is not looked
// at: the caller asks for an account that signs in here).
Result<std::vector<UnmatchedRow>> UnmatchedRowsOfAccount(Database& db, int64_t account_id);
// The ids the folder's live rows hold on the server.
Result<std::vector<std::string>> ProviderIDsInFolder(Database& db, int64_t folder_id);

// A queued move or deletion of the account that has no address on the mail
// server either, and whose row is gone here meanwhile (deleted for good, a
// move to a folder this computer does not hold): it finds its message by
// the Message-ID it was queued with, in the folder it takes it from.
struct UnaddressedChange {
  std::string OpID;
  std::string SourceRemote;
  std::string MessageID;  // as queued
};
Result<std::vector<UnaddressedChange>> UnaddressedChangesWithoutRow(Database& db, int64_t account_id);

// Where the matching found the server's copy of one such row.
struct ServerCopyMatch {
  std::string EmailID;
  // The copy: its folder, its id and its UID there.
  int64_t FolderID = 0;
  std::string FolderName;
  std::string ProviderMessageID;
  int64_t UID = 0;
  // The row was filed where it is ahead of its queued move or deletion out
  // of the copy's folder: it stays there and only takes the copy's id, on a
  // parking UID until its move is answered. Otherwise it takes the copy's
  // folder and UID as well.
  bool StaysForItsMove = false;
};
// The copy an UnaddressedChange takes its message from.
struct ChangeCopy {
  std::string OpID;
  std::string ProviderMessageID;
  // The copy's folder when it is not the one the change was queued from
  // (the message was moved on the server meanwhile); "" when it is.
  std::string SourceRemote;
};
// How far a listed folder's messages are held here: the highest UID among
// them that a row or a change holds, under the folder's UIDVALIDITY. Its
// forward sync goes on above it (a copy left below, that a row filed
// elsewhere ahead of its move holds, must not come back as new mail).
struct FolderCursor {
  int64_t FolderID = 0;
  int64_t LastUID = 0;
  int64_t UIDValidity = 0;
};
struct ServerCopyMatching {
  std::vector<ServerCopyMatch> Found;
  std::vector<ChangeCopy> Changes;
  std::vector<FolderCursor> Cursors;
  // Rows, and changes without a row, whose message the server holds in
  // none of the account's folders.
  std::vector<std::string> Gone;
  std::vector<std::string> GoneChanges;
  // Runs inside the transaction, its writes made, just before the commit
  // (a program test holds the matching open there); unset: nothing.
  std::function<void()> BeforeCommit;
};
struct ServerCopyOutcome {
  int64_t Matched = 0;
  int64_t Gone = 0;
};
// In one write transaction: each row found takes its copy's address, and
// its queued moves and deletions, which had none, start from there; a row
// of another message on that UID is parked (ParkingUID). A row that the
// user moved since the matching read it, by a move or deletion still
// waiting for an address, stays where it is as StaysForItsMove says, and
// that change starts from the copy's folder. Each change found
// takes its copy's id; a folder's cursor moves up to its FolderCursor (a
// folder read under another UIDVALIDITY keeps its own). The rows gone are
// marked deleted, and they and the
// changes gone lose the changes still waiting on them (nothing is left for
// those to reach). A row or change that has an address by then is left
// alone. Matched and Gone count rows and changes alike.
Result<ServerCopyOutcome> MatchServerCopies(Database& db, const ServerCopyMatching& m);

}  // namespace kestiva::db
