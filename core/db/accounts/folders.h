// Folders of a mail account and the bookkeeping that lets sync resume: the
// UID cursor under its UIDVALIDITY, the CONDSTORE mod-sequence, the deepen
// floor, the seed window and history latch, the Sent allow-list walk, the
// IDLE marks; the account-level sync marks kept in `accounts`; the local
// counts and UID sets that sync compares with the server; and the deletion
// of a folder with its messages.
//
// Windows only grow and floors only fall: the comparison sits inside each
// statement, so concurrent passes cannot move them back. Single-row reads
// report a missing row as kErrNoRows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct Folder {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string RemoteName;
  std::optional<std::string> FolderType;
  std::optional<std::string> SplitInboxID;
  std::optional<int64_t> LastUID;
  std::optional<int64_t> OldestUID;
  std::optional<int64_t> UIDValidity;
  std::optional<int64_t> UIDNextWatermark;
  std::optional<int64_t> TotalMessages;
  std::optional<uint64_t> LastModSeq;
  bool IsExcluded = false;
  std::optional<std::string> LastSyncAt;
  std::optional<std::string> LastSyncOp;
  std::optional<std::string> LastSyncStatus;
  std::optional<std::string> LastSyncErrorCode;
  bool IsIDLEWatched = false;
  bool HistoryComplete = false;
  int64_t SeedWindowDays = 0;
};

struct BackfillProgressMark {
  int64_t FoldersAtWindow = 0;
  int64_t DeepenOdometer = 0;
  int64_t Rows = 0;
  // True when any count grew since `earlier`.
  bool Advanced(const BackfillProgressMark& earlier) const;
};

// ---- Folder rows.

// Inserts, or merges into the row of the same (account, remote name):
// the caller's type, tab and total win when given; stored sync bookkeeping
// is never overwritten, only filled; the excluded flag stays.
Result<Folder> CreateFolder(Database& db, const Folder& f);
Result<Folder> GetFolderByID(Database& db, int64_t id);
// Exact remote name (letter case counts).
Result<Folder> GetFolderByRemoteName(Database& db, int64_t account_id, const std::string& remote_name);
Result<std::vector<Folder>> ListFoldersByAccount(Database& db, int64_t account_id);
// Folders not excluded from sync.
Result<std::vector<Folder>> GetWatchedFolders(Database& db, int64_t account_id);
Error UpdateFolderSyncState(Database& db, int64_t folder_id, int64_t last_uid, int64_t uid_validity);
Error UpdateFolderModSeq(Database& db, int64_t folder_id, uint64_t mod_seq);
Error UpdateFolderTotalMessages(Database& db, int64_t folder_id, int64_t count);
Error UpdateFolderType(Database& db, int64_t folder_id, const std::string& folder_type);
Error UpdateFolderExcluded(Database& db, int64_t folder_id, bool excluded);
// A folder renamed on the server: the row takes the new name and type, and
// the account's open operations that take mail out of it name it so too.
// Answers how many operations were re-pointed.
Result<int64_t> RenameFolderRow(Database& db, int64_t folder_id, const std::string& new_name,
                                const std::string& folder_type);
// Exactly the listed folders of the account become IDLE-watched.
Error SetIDLEWatchedFolders(Database& db, int64_t account_id, const std::vector<int64_t>& folder_ids);

// ---- Seed windows, deepen floor and history latch.

Error RaiseFolderSeedWindow(Database& db, int64_t folder_id, int64_t days);
Result<int64_t> CountFoldersSeededToWindow(Database& db, int64_t account_id, int64_t days);
Result<int64_t> CountBackfillFoldersInScope(Database& db, int64_t account_id);
// A folder reset: no seed window, no deepen floor.
Error ClearFolderSeedWindow(Database& db, int64_t folder_id);
Error LowerFolderOldestUID(Database& db, int64_t folder_id, int64_t uid);
// How far back the history download has stored the folder without a hole
// (every message on the server dated at or after it is stored); none until
// a listing without an upper bound was stored whole. Only ever lowered;
// cleared when the folder's rows are deleted.
Result<std::optional<TimePoint>> FolderHistoryCoveredSince(Database& db, int64_t folder_id);
Error LowerFolderHistoryCoveredSince(Database& db, int64_t folder_id, TimePoint since);
// The mark (named as the operation callers know); the function hides the
// type name in expressions, so spell the type `struct BackfillProgressMark`.
// On a read error the mark filled so far comes with the error.
struct BackfillProgressMarkResult {
  struct BackfillProgressMark Mark;
  Error Err;
};
BackfillProgressMarkResult BackfillProgressMark(Database& db, int64_t account_id, int64_t window_days);
Error MarkFolderHistoryComplete(Database& db, int64_t account_id, int64_t folder_id);
// Re-opens latched or seeded folders of the listed types; returns how many.
Result<int64_t> ClearFolderHistoryLatch(Database& db, int64_t account_id, const std::vector<std::string>& folder_types);
Result<bool> ArchiveSourceUnwalked(Database& db, int64_t account_id);

struct AllowListCursor {
  TimePoint Floor{};
  bool HasFloor = false;
  bool Complete = false;
};
// An unknown folder gives an empty cursor, not an error.
Result<AllowListCursor> AllowListScanCursor(Database& db, int64_t account_id, int64_t folder_id);
Error SetAllowListScanFloor(Database& db, int64_t account_id, int64_t folder_id, TimePoint floor);
Error MarkAllowListScanComplete(Database& db, int64_t account_id, int64_t folder_id);

// ---- Local counts and UID sets.

struct FoundTime {
  TimePoint Time{};
  bool Found = false;
};
Result<FoundTime> FolderOldestTimestamp(Database& db, int64_t account_id, int64_t folder_id);
// Deleted rows and placeholders (negative UIDs) included.
Result<std::set<int64_t>> FolderLocalUIDs(Database& db, int64_t account_id, int64_t folder_id);
Result<std::set<int64_t>> AccountLocalUIDs(Database& db, int64_t account_id);
// Which of the Message-IDs (trimmed) any row of the account carries.
Result<std::unordered_set<std::string>> ExistingRFCMessageIDs(Database& db, int64_t account_id,
                                                              const std::vector<std::string>& message_ids);
struct MessageStats {
  int64_t Count = 0;
  TimePoint Oldest{};
  TimePoint Newest{};
};
Result<MessageStats> AccountMessageStats(Database& db, int64_t account_id);
// The highest server UID among the folder's rows (parked rows, see
// ParkingUID, are not server UIDs); 0 when none.
Result<int64_t> MaxUIDByFolder(Database& db, int64_t folder_id);
// UIDs of the folder from 2^32 up, which no IMAP server gives: a row that
// cannot keep its UID there yet (filed ahead of its queued move beside an
// unrelated message holding that UID) waits on one until the server tells
// where the message really is. The next free one.
inline constexpr int64_t kFirstParkingUID = int64_t{1} << 32;
Result<int64_t> ParkingUID(Database& db, int64_t folder_id);
Result<int64_t> ParkingUIDTx(Tx& tx, int64_t folder_id);
Result<std::map<int64_t, int64_t>> RecentEmailCountsByFolder(Database& db, int64_t account_id,
                                                             const std::string& since);
Result<int64_t> CountEmailsInFolder(Database& db, int64_t folder_id);
Result<int64_t> CountEmailsByAccount(Database& db, int64_t account_id);
Result<int64_t> CountEmailsByFolders(Database& db, const std::vector<int64_t>& folder_ids);

// ---- Account sync marks.

Error UpdateAccountSyncEnabled(Database& db, int64_t account_id, bool enabled);
Error UpdateAccountLastSync(Database& db, int64_t account_id);
Error MarkAccountSynced(Database& db, int64_t account_id, TimePoint at);
Result<std::map<int64_t, TimePoint>> LastSyncedAtByAccount(Database& db);
Error RaiseAccountHistoryWindow(Database& db, int64_t account_id, int64_t days);
Error SetAccountBackfillCeiling(Database& db, int64_t account_id, int64_t days);
Result<int64_t> AccountBackfillCeiling(Database& db, int64_t account_id);

// ---- Deletion.

// Every message row of the folder, without feed tombstones (folder reset).
Error DeleteEmailsByFolder(Database& db, int64_t folder_id);
// A folder whose UIDVALIDITY changed, all or nothing: feed tombstones for
// the Message-IDs that leave, then every row of the folder except `keep`
// (rows whose queued change the server has not confirmed). Returns the
// number of rows deleted.
Result<int64_t> DeleteFolderEmailsForReset(Database& db, int64_t folder_id, const std::vector<std::string>& keep);
// All or nothing: tombstones for the folder's server messages, the
// messages, the folder's sync events and the folder row. Returns the
// number of message rows deleted.
Result<int64_t> DeleteFolderByID(Database& db, int64_t folder_id);
// One row, inside the caller's transaction: its feed tombstone (unless
// another server copy of the message stays in its folder) and the row.
Error DeleteEmailTombstonedTx(Tx& tx, TimePoint now, const std::string& email_id);

// ---- Renumbering.

// A row found again on the server under a new id.
struct RowReaddress {
  std::string EmailID;
  // The id the row and its queued operations hold now; a row that holds
  // another by the time the change is written is left alone.
  std::string OldProviderMessageID;
  std::string ProviderMessageID;  // the new one
  // The new UID when the row sits in the renumbered folder; absent for a
  // row filed elsewhere ahead of its queued move out of that folder (its
  // slot there keeps its UID until the move is answered).
  std::optional<int64_t> UID;
};

// What a folder whose ids changed under it becomes, written in one step so
// that no reader ever sees it empty or a message twice.
struct FolderRenumbering {
  int64_t FolderID = 0;
  std::vector<RowReaddress> Found;
  // Rows of the folder whose message the server no longer holds. A row
  // with an open operation stays until that settles (unless its UID is one
  // of the new ones); the others go through the tombstone path.
  std::vector<std::string> Gone;
  // The folder's new cursor: (last UID, UIDVALIDITY). With it goes what the
  // old numbering leaves meaningless: the mod-sequence, the deepen floor,
  // the seed window and the history coverage. Absent: the folder row stays.
  std::optional<std::pair<int64_t, int64_t>> Cursor;
};

struct RenumberOutcome {
  int64_t Readdressed = 0;    // rows given their new id
  int64_t Deleted = 0;        // rows gone with the server's copy
  int64_t Kept = 0;           // gone rows kept for their open operations
  int64_t OpsRetargeted = 0;  // queued operations pointed at the new ids
};

// All or nothing, in one write transaction: the rows take their new ids
// (the user's notes, marks, snoozes, tab and everything else that hangs on
// a row stay with it), the open operations that named the old ids name the
// new ones, the rows the server no longer holds go, and the cursor moves.
// A row of another folder's numbering that sits on one of the new UIDs
// (filed here ahead of its queued move) is parked (ParkingUID) until its
// move is answered.
Result<RenumberOutcome> RenumberFolderRows(Database& db, const FolderRenumbering& r);

}  // namespace kestiva::db
