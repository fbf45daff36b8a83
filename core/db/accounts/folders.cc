// Folders, folder sync state, account sync marks, local counts and folder
// deletion. See folders.h.
#include "core/db/accounts/folders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folder_tombstones.h"
#include "core/db/accounts/internal.h"
#include "core/db/sqlite/scan_util.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

using namespace scan;

// The column order is a contract with scanFolder, which reads by position: a column added in the
// middle shifts each index after it. The text has no WHERE, so callers append one with a leading
// space.
constexpr const char* kFolderColumns =
    "SELECT id, account_id, remote_name, folder_type, split_inbox_id, last_uid, oldest_uid, uid_validity, "
    "uid_next_watermark, total_messages, last_mod_seq, is_excluded, last_sync_at, last_sync_op, "
    "last_sync_status, last_sync_error_code, is_idle_watched, history_complete, seed_window_days FROM folders";

// A template so that one mapping serves both a single Row and the current row of a Rows cursor;
// the numbers are positions in kFolderColumns.
template <class R>
Folder scanFolder(const R& r) {
  Folder f;
  f.ID = r.Int64(0);
  f.AccountID = r.Int64(1);
  f.RemoteName = r.Text(2);
  f.FolderType = OptText(r, 3);
  f.SplitInboxID = OptText(r, 4);
  f.LastUID = OptInt(r, 5);
  f.OldestUID = OptInt(r, 6);
  f.UIDValidity = OptInt(r, 7);
  f.UIDNextWatermark = OptInt(r, 8);
  f.TotalMessages = OptInt(r, 9);
  // SQLite integers are signed, so the unsigned mod-sequence is stored through a cast and cast
  // back here. A value above the signed maximum sits in the table as a negative number and still
  // returns unchanged. NULL leaves the field unset.
  if (!r.IsNull(10)) f.LastModSeq = static_cast<uint64_t>(r.Int64(10));
  f.IsExcluded = r.Bool(11);
  f.LastSyncAt = OptText(r, 12);
  f.LastSyncOp = OptText(r, 13);
  f.LastSyncStatus = OptText(r, 14);
  f.LastSyncErrorCode = OptText(r, 15);
  f.IsIDLEWatched = r.Bool(16);
  f.HistoryComplete = r.Bool(17);
  f.SeedWindowDays = r.Int64(18);
  return f;
}

// Takes the query's Result directly, so a failure to open and a failure while stepping reach the
// caller the same way.
Result<std::vector<Folder>> ReadFolders(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<Folder> out;
  while (rows->Next()) out.push_back(scanFolder(*rows));
  // Next() also ends the loop when stepping fails, so without this check a broken read would pass
  // for a short but complete list.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// No matching row is an error here (kErrNoRows), not an empty Folder, so lookups by id or name
// fail for a folder that is absent.
Result<Folder> ReadFolder(Row r) {
  if (!r.ok()) return Fail(r.Err());
  return scanFolder(r);
}

// Reads column 0 of a one-row query. The aggregate queries passed in yield a row even when nothing
// matches; a plain column lookup such as AccountBackfillCeiling fails when its row is missing.
Result<int64_t> ReadCount(Row r) {
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

// Being a set, it folds equal numbers into one.
Result<std::set<int64_t>> ReadIDSet(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::set<int64_t> out;
  while (rows->Next()) out.insert(rows->Int64(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Fractions are cut, not rounded: 10:00:00.9 is written as 10:00:00. Stamps that SQL compares as
// text, such as the tombstones' created_at and its cutoff, must both pass through here.
std::string UTC(TimePoint t) { return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t)); }

// NULL and unreadable text both become the default TimePoint, so a caller cannot tell them apart.
TimePoint EmailTimeOrZero(const Row& r, int i) {
  if (r.IsNull(i)) return {};
  return parseEmailTime(r.Text(i)).value_or(TimePoint{});
}

// "YYYY-MM-DD?HH:MM:SS" with `sep` between date and time, read as UTC.
std::optional<TimePoint> ParseZoneless(std::string_view s, char sep) {
  // The fixed length of 19 turns away fractions and zone suffixes, and guarantees that index 10
  // exists.
  if (s.size() != 19 || s[10] != sep) return std::nullopt;
  int y, mo, d, h, mi, sec;
  char a, b, c, e;
  std::string text(s);
  // Putting a space in place of the separator lets one scan pattern serve both the 'T' and the
  // space form.
  text[10] = ' ';
  // Ten conversions must succeed: six numbers and the four punctuation characters, which are
  // captured and then compared because %c accepts any character.
  if (std::sscanf(text.c_str(), "%4d%c%2d%c%2d %2d%c%2d%c%2d", &y, &a, &mo, &b, &d, &h, &c, &mi, &e, &sec) != 10 ||
      a != '-' || b != '-' || c != ':' || e != ':') {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // ymd.ok() turns away dates such as 30 February. A second of 60 is accepted for leap seconds and
  // rolls over in the sum below: 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
}

}  // namespace

// Growth in one figure is enough, and a drop in another does not cancel it: with Rows falling from
// 500 to 480 while DeepenOdometer rises, the mark has still advanced.
bool BackfillProgressMark::Advanced(const BackfillProgressMark& earlier) const {
  return FoldersAtWindow > earlier.FoldersAtWindow || DeepenOdometer > earlier.DeepenOdometer ||
         Rows > earlier.Rows;
}

// Tries RFC 3339 first, because only that form carries its own offset; the two zoneless forms are
// then taken as UTC. Blank or unrecognised text gives nullopt.
std::optional<TimePoint> parseEmailTime(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (auto t = ParseRFC3339(text)) return *t;
  if (auto t = ParseZoneless(text, 'T')) return t;
  return ParseZoneless(text, ' ');
}

// ---------------------------------------------------------------- folder rows

Result<Folder> CreateFolder(Database& db, const Folder& f) {
  // On an existing (account, name) pair the two groups of columns merge in opposite directions.
  // Type, split inbox and total take the incoming value unless it is NULL; the sync cursors keep
  // the stored value and accept the incoming one only where they are NULL. With last_uid 500 and
  // total 40 stored, an insert carrying 20 and 42 leaves 500 and 42. is_excluded is not in the
  // update, so the stored choice survives.
  auto r = db.Exec(
      "INSERT INTO folders (account_id, remote_name, folder_type, split_inbox_id, last_uid, oldest_uid, uid_validity, "
      "uid_next_watermark, total_messages, last_mod_seq, is_excluded) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, remote_name) DO UPDATE SET "
      "folder_type = COALESCE(excluded.folder_type, folders.folder_type), "
      "split_inbox_id = COALESCE(excluded.split_inbox_id, folders.split_inbox_id), "
      "total_messages = COALESCE(excluded.total_messages, folders.total_messages), "
      "last_uid = COALESCE(folders.last_uid, excluded.last_uid), "
      "oldest_uid = COALESCE(folders.oldest_uid, excluded.oldest_uid), "
      "uid_validity = COALESCE(folders.uid_validity, excluded.uid_validity), "
      "uid_next_watermark = COALESCE(folders.uid_next_watermark, excluded.uid_next_watermark), "
      "last_mod_seq = COALESCE(folders.last_mod_seq, excluded.last_mod_seq)",
      {f.AccountID, f.RemoteName, f.FolderType, f.SplitInboxID, f.LastUID, f.OldestUID, f.UIDValidity,
       f.UIDNextWatermark, f.TotalMessages,
       f.LastModSeq ? Value(static_cast<int64_t>(*f.LastModSeq)) : Value(), f.IsExcluded});
  if (!r) return Fail(r.error());
  // Read back by name because on a conflict the surviving row is the older one, with its own id
  // and merged values that differ from f.
  return GetFolderByRemoteName(db, f.AccountID, f.RemoteName);
}

Result<Folder> GetFolderByID(Database& db, int64_t id) {
  return ReadFolder(db.QueryRow(std::string(kFolderColumns) + " WHERE id = ?", {id}));
}

Result<Folder> GetFolderByRemoteName(Database& db, int64_t account_id, const std::string& remote_name) {
  return ReadFolder(
      db.QueryRow(std::string(kFolderColumns) + " WHERE account_id = ? AND remote_name = ?", {account_id, remote_name}));
}

Result<std::vector<Folder>> ListFoldersByAccount(Database& db, int64_t account_id) {
  return ReadFolders(db.Query(std::string(kFolderColumns) + " WHERE account_id = ?", {account_id}));
}

// Watched here means not excluded; the is_idle_watched flag plays no part.
Result<std::vector<Folder>> GetWatchedFolders(Database& db, int64_t account_id) {
  return ReadFolders(db.Query(std::string(kFolderColumns) + " WHERE account_id = ? AND is_excluded = 0", {account_id}));
}

// Overwrites without comparing, so last_uid can also go down. The two values travel together
// because an IMAP UID has meaning only under its UIDVALIDITY.
Error UpdateFolderSyncState(Database& db, int64_t folder_id, int64_t last_uid, int64_t uid_validity) {
  return ExecError(db.Exec("UPDATE folders SET last_uid = ?, uid_validity = ? WHERE id = ?",
                         {last_uid, uid_validity, folder_id}));
}

// The cast mirrors the one in scanFolder; change both or neither.
Error UpdateFolderModSeq(Database& db, int64_t folder_id, uint64_t mod_seq) {
  return ExecError(
      db.Exec("UPDATE folders SET last_mod_seq = ? WHERE id = ?", {static_cast<int64_t>(mod_seq), folder_id}));
}

Error UpdateFolderTotalMessages(Database& db, int64_t folder_id, int64_t count) {
  return ExecError(db.Exec("UPDATE folders SET total_messages = ? WHERE id = ?", {count, folder_id}));
}

Error UpdateFolderType(Database& db, int64_t folder_id, const std::string& folder_type) {
  return ExecError(db.Exec("UPDATE folders SET folder_type = ? WHERE id = ?", {folder_type, folder_id}));
}

// Excluding a folder also takes it out of GetWatchedFolders, both backfill folder counts and
// BackfillProgressMark's folder sums.
Error UpdateFolderExcluded(Database& db, int64_t folder_id, bool excluded) {
  return ExecError(db.Exec("UPDATE folders SET is_excluded = ? WHERE id = ?", {excluded, folder_id}));
}

// The folder's name is copied into emails and operations, so all three tables change in one
// transaction. The result is the number of operations re-pointed, not of messages renamed; an
// unknown folder is an error.
Result<int64_t> RenameFolderRow(Database& db, int64_t folder_id, const std::string& new_name,
                                const std::string& folder_type) {
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  // The old name has to be read before the update overwrites it, since queued operations are found
  // by that name.
  Row old = tx->QueryRow("SELECT account_id, remote_name FROM folders WHERE id = ?", {folder_id});
  if (!old.ok()) return Fail(Wrap("read folder", old.Err()));
  const int64_t account_id = old.Int64(0);
  const std::string old_name = old.Text(1);
  if (auto r = tx->Exec("UPDATE folders SET remote_name = ?, folder_type = ? WHERE id = ?",
                        {new_name, folder_type, folder_id});
      !r) {
    return Fail(Wrap("rename folder row", r.error()));
  }
  if (auto r = tx->Exec("UPDATE emails SET folder_name = ? WHERE folder_id = ?", {new_name, folder_id}); !r) {
    return Fail(Wrap("rename the folder's rows", r.error()));
  }
  // Operations refer to their source folder by account and name rather than by id. Those in any
  // state but pending or inflight keep the old name.
  auto ops = tx->Exec(
      "UPDATE operations SET source_remote = ? WHERE account_id = ? AND source_remote = ? AND state IN "
      "('pending', 'inflight')",
      {new_name, account_id, old_name});
  if (!ops) return Fail(Wrap("re-point operations", ops.error()));
  if (Error e = tx->Commit()) return Fail(e);
  return ops->rows_affected;
}

// Replaces the account's whole set: folders absent from the list are switched off, and ids
// belonging to another account have no effect because of the outer WHERE.
Error SetIDLEWatchedFolders(Database& db, int64_t account_id, const std::vector<int64_t>& folder_ids) {
  // With nothing to watch, only the rows that are switched on need a write.
  if (folder_ids.empty()) {
    return ExecError(
        db.Exec("UPDATE folders SET is_idle_watched = 0 WHERE account_id = ? AND is_idle_watched = 1", {account_id}));
  }
  return ExecError(db.Exec("UPDATE folders SET is_idle_watched = CASE WHEN id IN (SELECT value FROM json_each(?)) "
                         "THEN 1 ELSE 0 END WHERE account_id = ?",
                         {JSONList(folder_ids), account_id}));
}

// ---------------------------------------------------------------- windows and latches

Error RaiseFolderSeedWindow(Database& db, int64_t folder_id, int64_t days) {
  if (days <= 0) return {};
  // The window only widens through here: with 30 stored, 90 is written, and a later 30 matches no
  // row. Going back takes ClearFolderSeedWindow or another explicit reset.
  return ExecError(db.Exec("UPDATE folders SET seed_window_days = ? WHERE id = ? AND seed_window_days < ?",
                         {days, folder_id, days}));
}

// Shares its account and exclusion filter with CountBackfillFoldersInScope, so the two numbers can
// be compared; a filter changed in one must change in the other.
Result<int64_t> CountFoldersSeededToWindow(Database& db, int64_t account_id, int64_t days) {
  return ReadCount(db.QueryRow(
      "SELECT COUNT(*) FROM folders WHERE account_id = ? AND is_excluded = 0 AND seed_window_days >= ?",
      {account_id, days}));
}

Result<int64_t> CountBackfillFoldersInScope(Database& db, int64_t account_id) {
  return ReadCount(db.QueryRow("SELECT COUNT(*) FROM folders WHERE account_id = ? AND is_excluded = 0", {account_id}));
}

// oldest_uid is cleared along with the window because LowerFolderOldestUID can only lower it; a
// leftover low value would swallow the higher UIDs of a fresh walk.
Error ClearFolderSeedWindow(Database& db, int64_t folder_id) {
  return ExecError(db.Exec("UPDATE folders SET seed_window_days = 0, oldest_uid = NULL WHERE id = ?", {folder_id}));
}

// NULL accepts any positive UID, after which the mark only falls: 900 then 400 leaves 400, and a
// later 700 changes nothing.
Error LowerFolderOldestUID(Database& db, int64_t folder_id, int64_t uid) {
  if (uid <= 0) return {};
  return ExecError(db.Exec("UPDATE folders SET oldest_uid = ? WHERE id = ? AND (oldest_uid IS NULL OR oldest_uid > ?)",
                         {uid, folder_id, uid}));
}

// An unknown folder is an error, while a NULL or unreadable mark gives an empty optional.
Result<std::optional<TimePoint>> FolderHistoryCoveredSince(Database& db, int64_t folder_id) {
  Row r = db.QueryRow("SELECT history_covered_since FROM folders WHERE id = ?", {folder_id});
  if (!r.ok()) return Fail(r.Err());
  std::optional<TimePoint> out;
  if (!r.IsNull(0)) out = parseEmailTime(r.Text(0));
  return out;
}

Error LowerFolderHistoryCoveredSince(Database& db, int64_t folder_id, TimePoint since) {
  // Whole seconds in UTC, so that the stored texts compare as times.
  const std::string at = UTC(since);
  // The mark moves only towards the past: a stored 1 March gives way to 1 January, but a later 1
  // February is ignored.
  return ExecError(db.Exec(
      "UPDATE folders SET history_covered_since = ? WHERE id = ? AND (history_covered_since IS NULL OR "
      "history_covered_since > ?)",
      {at, folder_id, at}));
}

// Boils an account's backfill state down to three figures for Advanced to compare. A failed read
// sets Err and returns at once, so Mark may be partly filled and Err has to be looked at first.
BackfillProgressMarkResult BackfillProgressMark(Database& db, int64_t account_id, int64_t window_days) {
  BackfillProgressMarkResult out;
  // Subtracting from 2^32, one above the largest 32-bit UID, turns a falling oldest_uid into a
  // rising number: going from 900 to 400 lifts a folder's share from 4294966396 to 4294966896. A
  // folder with no oldest_uid adds 0, so its first UID counts as progress too. COALESCE covers an
  // account with no folders in scope, where SUM is NULL.
  Row r = db.QueryRow(
      "SELECT COALESCE(SUM(seed_window_days >= ?), 0), "
      "COALESCE(SUM(CASE WHEN oldest_uid IS NOT NULL THEN 4294967296 - oldest_uid ELSE 0 END), 0) "
      "FROM folders WHERE account_id = ? AND is_excluded = 0",
      {window_days, account_id});
  if (!r.ok()) {
    out.Err = r.Err();
    return out;
  }
  out.Mark.FoldersAtWindow = r.Int64(0);
  out.Mark.DeepenOdometer = r.Int64(1);
  // Counts the account's rows whatever their folder or is_deleted flag, unlike the folder sums
  // above, which leave out excluded folders.
  Row n = db.QueryRow("SELECT COUNT(*) FROM emails WHERE account_id = ?", {account_id});
  if (!n.ok()) {
    out.Err = n.Err();
    return out;
  }
  out.Mark.Rows = n.Int64(0);
  return out;
}

// Requiring the account as well keeps a folder id of another account from being marked.
Error MarkFolderHistoryComplete(Database& db, int64_t account_id, int64_t folder_id) {
  return ExecError(
      db.Exec("UPDATE folders SET history_complete = 1 WHERE id = ? AND account_id = ?", {folder_id, account_id}));
}

// Reopens the history of the given folder types but leaves oldest_uid and history_covered_since
// alone, unlike ClearFolderSeedWindow, which clears oldest_uid.
Result<int64_t> ClearFolderHistoryLatch(Database& db, int64_t account_id, const std::vector<std::string>& folder_types) {
  if (folder_types.empty()) return 0;
  // The last condition leaves out folders already reset, so the returned count is of folders
  // really reopened; an immediate second call gives 0.
  auto r = db.Exec("UPDATE folders SET history_complete = 0, seed_window_days = 0 WHERE account_id = ? "
                   "AND folder_type IN (SELECT value FROM json_each(?)) AND (history_complete = 1 OR "
                   "seed_window_days > 0)",
                   {account_id, JSONList(folder_types)});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// False both when the all_mail folder is complete and when the account has none. An excluded
// all_mail folder still counts.
Result<bool> ArchiveSourceUnwalked(Database& db, int64_t account_id) {
  Row r = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM folders WHERE account_id = ? AND folder_type = 'all_mail' AND history_complete = 0)",
      {account_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

Result<AllowListCursor> AllowListScanCursor(Database& db, int64_t account_id, int64_t folder_id) {
  Row r = db.QueryRow(
      "SELECT allowlist_scan_floor, allowlist_scan_complete FROM folders WHERE id = ? AND account_id = ?",
      {folder_id, account_id});
  AllowListCursor c;
  // Tested before ok() because a missing row also makes ok() false; an unknown folder gives the
  // default cursor instead of an error.
  if (Is(r.Err(), kErrNoRows)) return c;
  if (!r.ok()) return Fail(r.Err());
  c.Complete = r.Bool(1);
  if (!r.IsNull(0)) {
    // Text that does not parse leaves HasFloor false, the same as a NULL floor.
    if (auto t = ParseRFC3339(TrimSpace(r.Text(0)))) {
      c.Floor = *t;
      c.HasFloor = true;
    }
  }
  return c;
}

// Writes the floor as given, higher or lower than the stored one; keeping it moving in one
// direction is up to the caller.
Error SetAllowListScanFloor(Database& db, int64_t account_id, int64_t folder_id, TimePoint floor) {
  return ExecError(db.Exec("UPDATE folders SET allowlist_scan_floor = ? WHERE id = ? AND account_id = ?",
                         {FormatRFC3339(floor), folder_id, account_id}));
}

// The floor stays in place, so AllowListScanCursor can report both a floor and Complete.
Error MarkAllowListScanComplete(Database& db, int64_t account_id, int64_t folder_id) {
  return ExecError(db.Exec("UPDATE folders SET allowlist_scan_complete = 1 WHERE id = ? AND account_id = ?",
                         {folder_id, account_id}));
}

// ---------------------------------------------------------------- counts and UID sets

Result<FoundTime> FolderOldestTimestamp(Database& db, int64_t account_id, int64_t folder_id) {
  Row r = db.QueryRow("SELECT MIN(timestamp) FROM emails WHERE account_id = ? AND folder_id = ?",
                      {account_id, folder_id});
  if (!r.ok()) return Fail(r.Err());
  FoundTime out;
  // MIN over no rows still yields one row holding NULL, so an empty folder comes back as not found
  // rather than as an error.
  if (r.IsNull(0)) return out;
  if (auto t = parseEmailTime(r.Text(0))) out = {*t, true};
  return out;
}

// Has no UID bounds, so placeholder UIDs from the parking range are in the set too; MaxUIDByFolder
// is the one that leaves them out.
Result<std::set<int64_t>> FolderLocalUIDs(Database& db, int64_t account_id, int64_t folder_id) {
  return ReadIDSet(db.Query("SELECT uid FROM emails WHERE account_id = ? AND folder_id = ?", {account_id, folder_id}));
}

// UIDs are numbered per folder, so the same number in two folders appears once here, and the size
// of the set is not a message count.
Result<std::set<int64_t>> AccountLocalUIDs(Database& db, int64_t account_id) {
  return ReadIDSet(db.Query("SELECT uid FROM emails WHERE account_id = ?", {account_id}));
}

// The answer holds trimmed ids, so a caller must trim its own before looking them up.
Result<std::unordered_set<std::string>> ExistingRFCMessageIDs(Database& db, int64_t account_id,
                                                              const std::vector<std::string>& message_ids) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& raw : message_ids) {
    std::string id(TrimSpace(raw));
    // Blank ids and repeats are dropped before slicing, so each distinct id is queried once.
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  std::unordered_set<std::string> found;
  constexpr size_t kSlice = 400;
  // Bounds the size of each query: 1000 distinct ids go out as slices of 400, 400 and 200.
  for (size_t i = 0; i < ids.size(); i += kSlice) {
    size_t n = std::min(kSlice, ids.size() - i);
    auto rows = db.Query("SELECT message_id FROM emails WHERE account_id = ? AND message_id IN (SELECT value FROM "
                         "json_each(?))",
                         {account_id, JSONList(std::vector<std::string>(ids.begin() + i, ids.begin() + i + n))});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      if (!rows->IsNull(0) && !rows->Text(0).empty()) found.insert(rows->Text(0));
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  return found;
}

// Includes rows flagged is_deleted, so its count can exceed CountEmailsByAccount. With no rows
// both times are the default TimePoint.
Result<MessageStats> AccountMessageStats(Database& db, int64_t account_id) {
  Row r = db.QueryRow("SELECT COUNT(*), MIN(timestamp), MAX(timestamp) FROM emails WHERE account_id = ?", {account_id});
  if (!r.ok()) return Fail(r.Err());
  return MessageStats{r.Int64(0), EmailTimeOrZero(r, 1), EmailTimeOrZero(r, 2)};
}

// The bounds keep rows without a server UID and parked placeholders from raising the answer; 0
// means no row lies in the range.
Result<int64_t> MaxUIDByFolder(Database& db, int64_t folder_id) {
  return ReadCount(db.QueryRow("SELECT COALESCE(MAX(uid), 0) FROM emails WHERE folder_id = ? AND uid > 0 AND uid < ?",
                               {folder_id, kFirstParkingUID}));
}

namespace {
// The inner MAX is the aggregate, the outer one the two-argument scalar. With no parked row the
// aggregate is NULL, COALESCE makes it 0 and the floor wins; with the highest parked row at floor
// + 4 the result is floor + 5.
constexpr const char* kNextParkingUID = "SELECT MAX(COALESCE(MAX(uid) + 1, 0), ?) FROM emails WHERE folder_id = ? AND uid >= ?";
}  // namespace

// Reserves nothing: until a row is stored on the returned UID, another call gives the same number.
Result<int64_t> ParkingUID(Database& db, int64_t folder_id) {
  return ReadCount(db.QueryRow(kNextParkingUID, {kFirstParkingUID, folder_id, kFirstParkingUID}));
}

// Reads through the open transaction and so sees rows parked earlier in it; RenumberFolderRows
// relies on this to get a fresh number for each displaced row.
Result<int64_t> ParkingUIDTx(Tx& tx, int64_t folder_id) {
  return ReadCount(tx.QueryRow(kNextParkingUID, {kFirstParkingUID, folder_id, kFirstParkingUID}));
}

Result<std::map<int64_t, int64_t>> RecentEmailCountsByFolder(Database& db, int64_t account_id,
                                                             const std::string& since) {
  // datetime() brings both sides to UTC in one format, so texts with different offsets compare
  // properly. A timestamp it cannot read becomes NULL and is not counted, and a folder with no
  // match is absent from the map.
  auto rows = db.Query(
      "SELECT folder_id, COUNT(*) FROM emails WHERE account_id = ? AND is_deleted = 0 "
      "AND datetime(timestamp) >= datetime(?) GROUP BY folder_id",
      {account_id, since});
  if (!rows) return Fail(rows.error());
  std::map<int64_t, int64_t> out;
  while (rows->Next()) out[rows->Int64(0)] = rows->Int64(1);
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> CountEmailsInFolder(Database& db, int64_t folder_id) {
  return ReadCount(db.QueryRow("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND is_deleted = 0", {folder_id}));
}

Result<int64_t> CountEmailsByAccount(Database& db, int64_t account_id) {
  return ReadCount(db.QueryRow("SELECT COUNT(*) FROM emails WHERE account_id = ? AND is_deleted = 0", {account_id}));
}

// An id listed twice is counted once, since IN tests membership.
Result<int64_t> CountEmailsByFolders(Database& db, const std::vector<int64_t>& folder_ids) {
  if (folder_ids.empty()) return 0;
  auto n = ReadCount(db.QueryRow(
      "SELECT COUNT(*) FROM emails WHERE is_deleted = 0 AND folder_id IN (SELECT value FROM json_each(?))",
      {JSONList(folder_ids)}));
  if (!n) return Fail(Wrap("count emails by folders", n.error()));
  return n;
}

// ---------------------------------------------------------------- account sync marks

Error UpdateAccountSyncEnabled(Database& db, int64_t account_id, bool enabled) {
  return ExecError(db.Exec("UPDATE accounts SET sync_enabled = ? WHERE id = ?", {enabled, account_id}));
}

// Sets last_sync from the database's own clock. LastSyncedAtByAccount reads a different column,
// last_synced_at, which MarkAccountSynced fills with the caller's time.
Error UpdateAccountLastSync(Database& db, int64_t account_id) {
  return ExecError(db.Exec("UPDATE accounts SET last_sync = CURRENT_TIMESTAMP WHERE id = ?", {account_id}));
}

Error MarkAccountSynced(Database& db, int64_t account_id, TimePoint at) {
  return ExecError(db.Exec("UPDATE accounts SET last_synced_at = ? WHERE id = ?", {UTC(at), account_id}));
}

Result<std::map<int64_t, TimePoint>> LastSyncedAtByAccount(Database& db) {
  auto rows = db.Query("SELECT id, last_synced_at FROM accounts WHERE last_synced_at IS NOT NULL AND last_synced_at <> ''");
  if (!rows) return Fail(rows.error());
  std::map<int64_t, TimePoint> out;
  while (rows->Next()) {
    // A stamp that does not parse is skipped, so an account missing from the map has either no
    // stamp or an unreadable one.
    if (auto t = ParseRFC3339(rows->Text(1))) out[rows->Int64(0)] = *t;
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Widens only, like the folder windows: 90 stored stays 90 when 30 arrives.
Error RaiseAccountHistoryWindow(Database& db, int64_t account_id, int64_t days) {
  return ExecError(db.Exec("UPDATE accounts SET history_window_days = ? WHERE id = ? AND history_window_days < ?",
                         {days, account_id, days}));
}

// Negative values are stored as 0, so -5 and 0 have the same effect.
Error SetAccountBackfillCeiling(Database& db, int64_t account_id, int64_t days) {
  return ExecError(
      db.Exec("UPDATE accounts SET backfill_ceiling_days = ? WHERE id = ?", {std::max<int64_t>(days, 0), account_id}));
}

Result<int64_t> AccountBackfillCeiling(Database& db, int64_t account_id) {
  return ReadCount(db.QueryRow("SELECT backfill_ceiling_days FROM accounts WHERE id = ?", {account_id}));
}

// ---------------------------------------------------------------- deletion

Error DeleteEmailsByFolder(Database& db, int64_t folder_id) {
  // Removes the rows without writing tombstones; DeleteEmailsByFolderTombstoned is the variant
  // that tells the feed.
  if (Error err = ExecError(db.Exec("DELETE FROM emails WHERE folder_id = ?", {folder_id}))) return err;
  // The coverage mark describes rows that are now gone. Left in place, it would claim history the
  // folder no longer holds, and LowerFolderHistoryCoveredSince could not move it forward.
  return ExecError(db.Exec("UPDATE folders SET history_covered_since = NULL WHERE id = ?", {folder_id}));
}

Result<int64_t> DeleteFolderByID(Database& db, int64_t folder_id) {
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  // Has to run before the deletes, because it reads the Message-IDs from the folder's messages and
  // the name and type from the folder row.
  if (auto n = recordFeedTombstonesTx(*tx, folder_id, db.clock().Now()); !n) {
    return Fail(Wrap("tombstone folder emails", n.error()));
  }
  auto deleted = tx->Exec("DELETE FROM emails WHERE folder_id = ?", {folder_id});
  if (!deleted) return Fail(Wrap("delete folder emails", deleted.error()));
  // The folder's event history goes with it; left behind, its foreign key
  // would keep a vanished folder from ever being pruned.
  if (auto r = tx->Exec("DELETE FROM sync_events WHERE folder_id = ?", {folder_id}); !r) {
    return Fail(Wrap("delete folder sync events", r.error()));
  }
  if (auto r = tx->Exec("DELETE FROM folders WHERE id = ?", {folder_id}); !r) {
    return Fail(Wrap("delete folder row", r.error()));
  }
  if (Error e = tx->Commit()) return Fail(e);
  // Counts messages only, not the events or the folder row.
  return deleted->rows_affected;
}

// An empty keep list selects every row. The folder's history_covered_since is cleared as well.
Result<int64_t> DeleteEmailsByFolderTombstoned(Database& db, int64_t folder_id) {
  return DeleteFolderEmailsForReset(db, folder_id, {});
}

// keep holds emails.id values, not Message-IDs. The same list must go to the tombstone step and
// the delete, or the feed would announce removals that did not happen or miss ones that did.
Result<int64_t> DeleteFolderEmailsForReset(Database& db, int64_t folder_id, const std::vector<std::string>& keep) {
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  if (auto n = recordFeedTombstonesTx(*tx, folder_id, db.clock().Now(), keep); !n) {
    return Fail(Wrap("tombstone folder emails", n.error()));
  }
  std::string sql = "DELETE FROM emails WHERE folder_id = ?";
  Args args{folder_id};
  // The clause is added only when there is something to keep. Two ids give "NOT IN (?, ?)", bound
  // after folder_id in the same order.
  if (!keep.empty()) {
    sql += " AND id NOT IN (";
    for (size_t i = 0; i < keep.size(); ++i) {
      sql += i ? ", ?" : "?";
      args.push_back(keep[i]);
    }
    sql += ")";
  }
  auto deleted = tx->Exec(sql, args);
  if (!deleted) return Fail(Wrap("delete folder emails", deleted.error()));
  // Cleared even when rows are kept, since a few survivors do not cover a span of history.
  if (auto r = tx->Exec("UPDATE folders SET history_covered_since = NULL WHERE id = ?", {folder_id}); !r) {
    return Fail(Wrap("clear history coverage", r.error()));
  }
  if (Error e = tx->Commit()) return Fail(e);
  return deleted->rows_affected;
}

// The flag lives on the Database object and not in a table, so each Database needs it set. The
// tombstoning functions here do not consult it; that choice rests with their callers.
void SetFeedMirrored(Database& db, bool mirrored) { db.feedMirrored.store(mirrored); }
bool FeedMirrored(const Database& db) { return db.feedMirrored.load(); }

// Excluding email_id from the search for another copy lets this work both after a move and, as
// DeleteEmailTombstonedTx uses it, while the row is still in place. The unary plus on folder_id
// stops SQLite from choosing an index on that column.
Error TombstoneCopyLeavingTx(Tx& tx, TimePoint now, const std::string& email_id, int64_t account_id,
                             const std::string& message_id, int64_t uid, int64_t folder_id) {
  if (message_id.empty() || uid <= 0) return {};
  Row folder = tx.QueryRow("SELECT remote_name, COALESCE(folder_type, '') FROM folders WHERE id = ?", {folder_id});
  // A tombstone identifies its folder by name and type, so with the folder row gone there is
  // nothing to write, and that counts as success.
  if (Is(folder.Err(), kErrNoRows)) return {};
  if (!folder.ok()) return folder.Err();
  // One probe of the (account, Message-ID) index, not a walk of the folder.
  Row twin = tx.QueryRow(
      "SELECT COUNT(*) FROM emails WHERE account_id = ? AND +folder_id = ? AND message_id = ? AND id <> ? "
      "AND uid > 0 AND COALESCE(is_deleted, 0) = 0",
      {account_id, folder_id, message_id, email_id});
  if (!twin.ok()) return twin.Err();
  // A remaining copy means the message is still in the folder, so a tombstone would make mirrors
  // drop it wrongly. Copies flagged is_deleted do not count as remaining.
  if (twin.Int64(0) > 0) return {};
  auto n = insertFeedTombstonesTx(tx, account_id, folder.Text(0), folder.Text(1), {message_id}, now);
  return n ? Error() : Wrap("tombstone email", n.error());
}

// Works inside the caller's transaction, so that single deletes and renumbering share the same
// tombstone rule.
Error DeleteEmailTombstonedTx(Tx& tx, TimePoint now, const std::string& email_id) {
  Row row = tx.QueryRow("SELECT account_id, COALESCE(message_id, ''), uid, folder_id FROM emails WHERE id = ?",
                        {email_id});
  if (Is(row.Err(), kErrNoRows)) return {};
  if (!row.ok()) return row.Err();
  // A row that belongs to no folder is deleted without a tombstone.
  if (!row.IsNull(3)) {
    if (Error e = TombstoneCopyLeavingTx(tx, now, email_id, row.Int64(0), row.Text(1), row.Int64(2), row.Int64(3))) {
      return e;
    }
  }
  if (auto r = tx.Exec("DELETE FROM emails WHERE id = ?", {email_id}); !r) return Wrap("delete email", r.error());
  return {};
}

Error DeleteEmailTombstoned(Database& db, const std::string& email_id) {
  auto tx = db.Begin();
  if (!tx) return tx.error();
  if (Error e = DeleteEmailTombstonedTx(*tx, db.clock().Now(), email_id)) return e;
  return tx->Commit();
}

// ---------------------------------------------------------------- renumbering

namespace {

// UIDs no server message has: rows wait on them while the new numbering is
// written (below every placeholder's range).
constexpr int64_t kParkedUIDBase = std::numeric_limits<int64_t>::min();

}  // namespace

// Works in a fixed order within one transaction: pick the rows still matching, move them off their
// old UIDs, delete the vanished ones, write the new addresses, then reset the folder's cursor. An
// error at any step returns before Commit.
Result<RenumberOutcome> RenumberFolderRows(Database& db, const FolderRenumbering& r) {
  RenumberOutcome out;
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  const TimePoint now = db.clock().Now();

  // Only rows that still hold the id the listing was matched against.
  struct Live {
    // Points into r.Found rather than copying, so it is valid only as long as the caller's
    // FolderRenumbering.
    const RowReaddress* to;
    int64_t account_id;
  };
  std::vector<Live> found;
  std::set<int64_t> new_uids;
  for (const RowReaddress& f : r.Found) {
    Row row = tx->QueryRow("SELECT account_id, COALESCE(provider_message_id, '') FROM emails WHERE id = ?", {f.EmailID});
    if (Is(row.Err(), kErrNoRows)) continue;
    if (!row.ok()) return Fail(Wrap("renumber: read " + f.EmailID, row.Err()));
    // A changed provider id means the row was readdressed after the listing was matched, so the
    // match no longer applies and the row is passed over.
    if (row.Text(1) != f.OldProviderMessageID) continue;
    found.push_back({&f, row.Int64(0)});
    if (f.UID) new_uids.insert(*f.UID);
  }

  // Off their old UIDs first, so that no two rows ever meet on one slot.
  int64_t parked = kParkedUIDBase;
  // Takes a swap such as A from 5 to 6 and B from 6 to 5: writing A first would land on B's slot.
  // With both parked on distinct negative numbers, 5 and 6 are free.
  for (const Live& l : found) {
    if (!l.to->UID) continue;
    if (auto u = tx->Exec("UPDATE emails SET uid = ? WHERE id = ?", {++parked, l.to->EmailID}); !u) {
      return Fail(Wrap("renumber: park " + l.to->EmailID, u.error()));
    }
  }

  for (const std::string& id : r.Gone) {
    Row row = tx->QueryRow(
        "SELECT uid, EXISTS (SELECT 1 FROM operations o WHERE o.email_id = emails.id AND o.state IN ('pending', "
        "'inflight')) FROM emails WHERE id = ? AND folder_id = ?",
        {id, r.FolderID});
    if (Is(row.Err(), kErrNoRows)) continue;
    if (!row.ok()) return Fail(Wrap("renumber: read " + id, row.Err()));
    // A vanished row with a pending or inflight operation is kept so the operation still has its
    // message, unless its UID is needed by the new numbering. At UID 12 it stays if no matched row
    // moves to 12; otherwise it is deleted like the rest.
    if (row.Int64(1) != 0 && !new_uids.count(row.Int64(0))) {
      ++out.Kept;
      continue;
    }
    if (Error e = DeleteEmailTombstonedTx(*tx, now, id)) return Fail(Wrap("renumber: delete " + id, e));
    ++out.Deleted;
  }

  int64_t displaced = 0;
  for (const Live& l : found) {
    const RowReaddress& f = *l.to;
    if (f.UID) {
      // Matched rows with a new UID are parked and unwanted rows deleted by now, so an occupant
      // found here is some other row. It moves to a parking UID instead of being lost.
      Row occ = tx->QueryRow("SELECT id FROM emails WHERE account_id = ? AND folder_id = ? AND uid = ?",
                             {l.account_id, r.FolderID, *f.UID});
      if (occ.ok()) {
        auto parking = ParkingUIDTx(*tx, r.FolderID);
        if (!parking) return Fail(Wrap("renumber: make room on uid " + std::to_string(*f.UID), parking.error()));
        if (auto u = tx->Exec("UPDATE emails SET uid = ? WHERE id = ?", {*parking, occ.Text(0)}); !u) {
          return Fail(Wrap("renumber: make room on uid " + std::to_string(*f.UID), u.error()));
        }
        // The parking UID is written before the next lookup, so two displaced rows get different
        // numbers.
        ++displaced;
      } else if (!Is(occ.Err(), kErrNoRows)) {
        return Fail(Wrap("renumber: occupant of uid " + std::to_string(*f.UID), occ.Err()));
      }
      if (auto u = tx->Exec("UPDATE emails SET uid = ?, provider_message_id = ? WHERE id = ?",
                            {*f.UID, f.ProviderMessageID, f.EmailID});
          !u) {
        return Fail(Wrap("renumber: readdress " + f.EmailID, u.error()));
      }
    } else if (auto u = tx->Exec("UPDATE emails SET provider_message_id = ? WHERE id = ?",
                                 {f.ProviderMessageID, f.EmailID});
               !u) {
      return Fail(Wrap("renumber: readdress " + f.EmailID, u.error()));
    }
    ++out.Readdressed;
    // An empty old id cannot identify an operation, and an unchanged one needs no update.
    if (f.OldProviderMessageID.empty() || f.OldProviderMessageID == f.ProviderMessageID) continue;
    // Queued operations address the message by provider id, so unfinished ones must follow it to
    // the new id; those in other states are left as they were.
    auto ops = tx->Exec(
        "UPDATE operations SET provider_msgid = ? WHERE account_id = ? AND provider_msgid = ? AND state IN "
        "('pending', 'inflight')",
        {f.ProviderMessageID, l.account_id, f.OldProviderMessageID});
    if (!ops) return Fail(Wrap("renumber: retarget operations of " + f.EmailID, ops.error()));
    out.OpsRetargeted += ops->rows_affected;
  }
  if (displaced > 0) {
    Logf("renumber: folder %lld: %lld row(s) filed ahead of their moves parked off the new UIDs",
         static_cast<long long>(r.FolderID), static_cast<long long>(displaced));
  }

  if (r.Cursor) {
    // The pair supplies last_uid and uid_validity. The mod-sequence, oldest UID, seed window and
    // coverage belong to the old numbering and are reset with them, in the same commit as the
    // rows, so cursor and UIDs change together.
    if (auto u = tx->Exec(
            "UPDATE folders SET last_uid = ?, uid_validity = ?, last_mod_seq = NULL, oldest_uid = NULL, "
            "seed_window_days = 0, history_covered_since = NULL WHERE id = ?",
            {r.Cursor->first, r.Cursor->second, r.FolderID});
        !u) {
      return Fail(Wrap("renumber: folder cursor", u.error()));
    }
  }
  if (Error e = tx->Commit()) return Fail(e);
  return out;
}

// Writes one tombstone per distinct Message-ID, however many rows share it, and returns that
// number. Rows flagged is_deleted are included. An unknown folder gives 0.
Result<int64_t> recordFeedTombstonesTx(Tx& tx, int64_t folder_id, TimePoint now,
                                       const std::vector<std::string>& keep) {
  Row folder = tx.QueryRow("SELECT account_id, remote_name, COALESCE(folder_type, '') FROM folders WHERE id = ?",
                           {folder_id});
  if (Is(folder.Err(), kErrNoRows)) return 0;
  if (!folder.ok()) return Fail(folder.Err());
  int64_t account_id = folder.Int64(0);
  std::string folder_name = folder.Text(1), folder_type = folder.Text(2);

  // Kept rows hold their Message-IDs in the folder, so those get no
  // tombstone either.
  std::string sql =
      "SELECT message_id FROM emails WHERE folder_id = ? AND uid > 0 AND message_id IS NOT NULL AND message_id <> '' ";
  Args args{folder_id};
  // Works on Message-IDs, not rows: if rows a and b share M1, row c has M2 and keep is {a}, only
  // M2 gets a tombstone although b is deleted too.
  if (!keep.empty()) {
    std::string marks;
    for (size_t i = 0; i < keep.size(); ++i) marks += i ? ", ?" : "?";
    // The inner IS NOT NULL matters: a single NULL in a NOT IN list makes the test NULL for every
    // row that does not match, and no tombstone would be written.
    sql += "AND message_id NOT IN (SELECT message_id FROM emails WHERE folder_id = ? AND message_id IS NOT NULL "
           "AND id IN (" + marks + ")) ";
    // Arguments are positional: the outer folder_id, this inner one, then the kept ids.
    args.push_back(folder_id);
    for (const auto& id : keep) args.push_back(id);
  }
  // Tombstones follow the order in which the messages first appeared in the feed, with the
  // Message-ID settling ties.
  sql += "GROUP BY message_id ORDER BY MIN(feed_seq), message_id";
  auto ids = tx.Query(sql, args);
  if (!ids) return Fail(ids.error());
  std::vector<std::string> message_ids;
  while (ids->Next()) message_ids.push_back(ids->Text(0));
  if (Error err = ids->Err()) return Fail(err);
  // Ends the read before the inserts run in the same transaction.
  ids->Close();
  return insertFeedTombstonesTx(tx, account_id, folder_name, folder_type, message_ids, now);
}

// Numbers and stores the tombstones, then prunes old ones. The caller supplies the transaction, so
// the sequence and the rows it numbers commit together.
Result<int64_t> insertFeedTombstonesTx(Tx& tx, int64_t account_id, const std::string& folder_name,
                                       const std::string& folder_type, const std::vector<std::string>& message_ids,
                                       TimePoint now) {
  std::string created_at = UTC(now);
  // An empty list uses no sequence numbers, but the pruning below still runs.
  if (!message_ids.empty()) {
    Row seq = tx.QueryRow("SELECT next_seq FROM email_feed_state WHERE id = 1");
    if (!seq.ok() && !Is(seq.Err(), kErrNoRows)) return Fail(seq.Err());
    // next_seq holds the last number handed out: at 100, three ids get 101, 102 and 103, and the
    // counter ends at 103. With no state row the count starts from 0.
    int64_t next = seq.ok() ? seq.Int64(0) : 0;
    for (size_t i = 0; i < message_ids.size(); ++i) {
      auto r = tx.Exec(
          "INSERT INTO email_feed_tombstones (feed_seq, account_id, folder_name, folder_type, message_id, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {next + static_cast<int64_t>(i) + 1, account_id, folder_name, folder_type, message_ids[i], created_at});
      if (!r) return Fail(r.error());
    }
    if (auto r = tx.Exec("UPDATE email_feed_state SET next_seq = next_seq + ? WHERE id = 1",
                         {static_cast<int64_t>(message_ids.size())});
        !r) {
      return Fail(r.error());
    }
  }

  // Tombstones live for 30 days. The cutoff applies to the whole table, not just this account or
  // folder.
  std::string cutoff = UTC(now - std::chrono::hours(24 * 30));
  // Must come before the delete, since it takes the highest sequence from the rows about to go.
  // The mark records per folder how far tombstones have been dropped, and MAX keeps it from
  // falling: 80 stored and 95 pruned gives 95, while 70 leaves 80.
  if (auto r = tx.Exec(
          "INSERT INTO email_feed_tombstone_prunes (account_id, folder_name, through_seq) "
          "SELECT account_id, folder_name, MAX(feed_seq) FROM email_feed_tombstones WHERE created_at < ? "
          "GROUP BY account_id, folder_name "
          "ON CONFLICT (account_id, folder_name) DO UPDATE SET through_seq = MAX(through_seq, excluded.through_seq)",
          {cutoff});
      !r) {
    return Fail(r.error());
  }
  // Uses the same cutoff and comparison as the insert above, so each row removed is covered by a
  // prune mark.
  if (auto r = tx.Exec("DELETE FROM email_feed_tombstones WHERE created_at < ?", {cutoff}); !r) return Fail(r.error());
  // Reports the tombstones written, not the ones pruned.
  return static_cast<int64_t>(message_ids.size());
}

}  // namespace kestiva::db
