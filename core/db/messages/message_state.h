// Per-message state: read, important and Done marks, the tab, the server
// location (slot) of a message, and its removal.
//
// A slot is (account_id, folder_id, uid), unique in `emails`. When a move
// lands a row on an occupied slot, the occupant is merged into the moving
// row only when it is provably a copy of the same message (same non-empty
// Message-ID); after a UIDVALIDITY reset or a local move keeping its old
// UID, the occupant may be an unrelated message and is left alone (a local
// move then parks the moving row, see MoveEmailLocal).
//
// User-facing changes (flags, Done, clearing the tab, local moves) run as
// foreground writes so that background bulk writers yield to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

struct EmailFolderRow {
  std::string EmailID;
  int64_t FolderID = 0;
  std::string FolderType;  // empty when the folder has no type
};

struct UnreadSweepRef {
  std::string EmailID;
  std::string ProviderMessageID;
};

struct SlotOccupant {
  std::string ID;         // empty when the slot is free
  std::string MessageID;  // empty when NULL
  bool Found = false;
};

// ---- Flags, tab and Done (foreground writes).
Error MarkEmailRead(Database& db, const std::string& email_id);
Error SetEmailReadState(Database& db, const std::string& email_id, bool read);
Error MarkEmailImportant(Database& db, const std::string& email_id, bool important);
Error ClearEmailSplitInbox(Database& db, const std::string& email_id);
// Adds or refreshes the Done mark and clears the tab, all or nothing.
Error MarkEmailDone(Database& db, const std::string& email_id);
// Removes the Done mark; the tab is not restored.
Error MarkEmailUndone(Database& db, const std::string& email_id);
// The same writes inside the caller's transaction (batches of changes).
Error SetEmailReadStateTx(Tx& tx, const std::string& email_id, bool read);
Error MarkEmailImportantTx(Tx& tx, const std::string& email_id, bool important);
Error MarkEmailDoneTx(Tx& tx, const std::string& email_id);
Error MarkEmailUndoneTx(Tx& tx, const std::string& email_id);

// ---- Location.
// The server reports the message at (folder, provider id, uid); the row
// takes the folder's name with its id. A copy of the same message already
// in that slot is absorbed and the update retried once; any other occupant
// makes this fail with the UNIQUE error.
Error UpdateEmailLocation(Database& db, const std::string& email_id, int64_t folder_id,
                          const std::string& provider_message_id, int64_t uid);
// The same for the server's answer to a move of the row, taken only while
// no other move or delete of it is open (one queued after the move that
// landed); false when one is and nothing was written.
Result<bool> UpdateEmailLocationLanded(Database& db, const std::string& email_id, int64_t folder_id,
                                       const std::string& provider_message_id, int64_t uid);
// Moves the row locally (uid and provider id stay until the server answers;
// when an unrelated message holds that UID in the target folder, the row
// waits there on a parking UID, see ParkingUID). Read and written in one
// transaction: an answer to the row's queued move that filed it meanwhile
// stands.
Error MoveEmailLocal(Database& db, const std::string& email_id, int64_t folder_id, const std::string& folder_name);
// MoveEmailLocal's refusal when an unrelated message holds the row's UID in
// the target folder: the row stays, and the server's answer to the move
// gives it its place there.
bool IsSlotCollision(const Error& err);
// Into the account's first folder of that type; without one, "trash"
// deletes the row and any other type marks it Done in place.
Error MoveEmailToFolderTypeLocal(Database& db, const std::string& email_id, const std::string& folder_type);
// Into the folder with that remote name (created as "custom" when absent),
// then marks it Done.
Error FileEmailToNamedFolderLocal(Database& db, const std::string& email_id, const std::string& folder_name);
// Gives two rows of one folder each other's UID, in one transaction. A row
// filed locally ahead of its queued move keeps its source folder's UID
// until the server answers; when the server gives that UID to another
// message moved in, the two trade places rather than one being taken for a
// copy of the other.
Error SwapEmailUIDs(Database& db, const std::string& a, const std::string& b);
// The same hand-over when the message moved in has no UID of its own in the
// folder to trade (its own local move found its UID taken there): the row
// filed ahead of its move takes a UID above every one the folder holds.
Error MoveEmailUIDAside(Database& db, const std::string& email_id);
// Empty when no row holds the slot.
Result<std::string> FindEmailIDByLocation(Database& db, int64_t account_id, int64_t folder_id, int64_t uid);
Result<SlotOccupant> EmailSlotOccupant(Database& db, int64_t account_id, int64_t folder_id, int64_t uid);
Result<std::vector<EmailFolderRow>> EmailFolderRowsForProviderMessageID(Database& db, int64_t account_id,
                                                                        const std::string& provider_message_id);
// Every row of the folder, deleted ones included, in no particular order.
Result<std::vector<EmailDB>> ListEmailDBsByFolder(Database& db, int64_t folder_id);
Result<std::vector<UnreadSweepRef>> UnreadSweepCandidates(Database& db, int64_t account_id, int64_t limit);

// A stored copy of a message in one folder.
struct FolderCopy {
  std::string ID;
  int64_t UID = 0;
  std::string ProviderMessageID;
  std::string MessageID;
};
// The live rows of the folder on a server UID (above 0) whose Message-ID is
// one of `message_ids` (exact text, as stored); one index probe per id.
Result<std::vector<FolderCopy>> FolderRowsWithMessageIDs(Database& db, int64_t account_id, int64_t folder_id,
                                                         const std::vector<std::string>& message_ids);

// ---- Deletion.
Error MarkEmailDeleted(Database& db, const std::string& email_id);
Error MarkEmailsDeletedByProviderMessageID(Database& db, int64_t account_id, const std::string& provider_message_id);
Error DeleteEmail(Database& db, const std::string& email_id);
// Puts the row at the head of the mail feed again, unchanged, so that the
// devices mirroring it take it once more (one whose own change of it lost
// to another's held it back while that change was open).
Error RefeedEmail(Database& db, const std::string& email_id);
// Hard-deletes each row that no pending or in-flight move or delete
// operation covers; returns how many went (the count so far on error).
CountResult DeleteEmailsUnlessOpenOp(Database& db, const std::vector<std::string>& email_ids);
// A hub tombstone's removal of the message from one folder: its rows there
// that no open move or delete covers, all at once; their dependants (notes,
// snooze, marks) pass to a copy of the message in another folder when one
// stays. An open move or delete out of this very folder does not hold a row
// back: the tombstone is the hub's word that it happened. The count removed.
CountResult DeleteCloudCopy(Database& db, int64_t account_id, int64_t folder_id, const std::string& message_id);
// Rows a Gmail history delta soft-deleted although they are still labelled.
Result<std::vector<std::string>> DeltaReapedLabelRowIDs(Database& db, int64_t account_id, const std::string& since,
                                                        const std::vector<std::string>& reportable_folder_types,
                                                        int64_t limit);
// The number restored; on error, the number restored so far.
CountResult UndeleteEmailsByID(Database& db, const std::vector<std::string>& email_ids);

}  // namespace kestiva::db
