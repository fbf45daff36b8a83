#include "core/db/messages/message_state.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/base/log.h"
#include "core/db/accounts/folder_tombstones.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/cloud_copies.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/ingest_tx.h"
#include "core/db/messages/internal.h"
#include "core/db/messages/sent_placeholders.h"

namespace kestiva::db {
namespace {

// What the UNIQUE recovery needs to know about the moving row.
struct SlotSource {
  int64_t account_id = 0;
  int64_t folder_id = 0;
  int64_t uid = 0;
  std::string message_id;
};

Result<SlotSource> loadSlotSource(Database& db, const std::string& email_id) {
  Row r = db.QueryRow("SELECT account_id, folder_id, uid, COALESCE(message_id, '') FROM emails WHERE id = ?",
                      {email_id});
  if (!r.ok()) return Fail(r.Err());
  return SlotSource{r.Int64(0), r.Int64(1), r.Int64(2), r.Text(3)};
}

// A message's folder is one fact: the name the lists, the search rows and
// the in: term read is the folder row's, written with the id.
constexpr const char* kUpdateLocation =
    "UPDATE emails SET folder_id = ?1, folder_name = COALESCE((SELECT remote_name FROM folders WHERE id = ?1), "
    "folder_name), provider_message_id = ?2, uid = ?3, is_deleted = 0, "
    "split_inbox_id = CASE WHEN (SELECT folder_type FROM folders WHERE id = ?1) "
    "IN ('spam', 'trash', 'sent', 'drafts', 'archive') THEN NULL ELSE split_inbox_id END WHERE id = ?4";

// kUpdateLocation for the answer to a move of the row, taken only while no
// other move or delete of the row is open: one queued after the move that
// landed has put the row where the user wants it (and is re-addressed to
// start from where this one left the message), and filing the row back
// here would undo that until it lands.
constexpr const char* kUpdateLandedLocation =
    "UPDATE emails SET folder_id = ?1, folder_name = COALESCE((SELECT remote_name FROM folders WHERE id = ?1), "
    "folder_name), provider_message_id = ?2, uid = ?3, is_deleted = 0, "
    "split_inbox_id = CASE WHEN (SELECT folder_type FROM folders WHERE id = ?1) "
    "IN ('spam', 'trash', 'sent', 'drafts', 'archive') THEN NULL ELSE split_inbox_id END WHERE id = ?4 "
    "AND (SELECT COUNT(*) FROM operations o WHERE o.email_id = emails.id AND o.kind IN ('move', 'delete') AND "
    "o.state IN ('pending', 'inflight')) <= 1";

constexpr const char* kMoveLocal =
    "UPDATE emails SET folder_id = ?, folder_name = ?, split_inbox_id = NULL, is_deleted = 0 WHERE id = ?";

// A statement that may change the row's folder. On a store other devices
// mirror it runs in one transaction with the tombstone of the folder the
// row left, after the row's own change in the feed: a device sees the
// message in its new folder before it drops the old folder's copy, and
// never holds both once it has read past the move.
Error relocateTx(Database& db, const std::string& email_id, const std::function<Error(Tx&)>& change) {
  return db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    if (!FeedMirrored(db)) return change(tx);
    Row before = tx.QueryRow(
        "SELECT account_id, COALESCE(message_id, ''), uid, folder_id FROM emails WHERE id = ?", {email_id});
    if (!before.ok() && !Is(before.Err(), kErrNoRows)) return before.Err();
    if (Error e = change(tx)) return e;
    if (!before.ok() || before.IsNull(3)) return {};
    Row after = tx.QueryRow("SELECT folder_id FROM emails WHERE id = ?", {email_id});
    if (!after.ok()) return after.Err();
    if (!after.IsNull(0) && after.Int64(0) == before.Int64(3)) return {};
    return TombstoneCopyLeavingTx(tx, db.clock().Now(), email_id, before.Int64(0), before.Text(1), before.Int64(2),
                                  before.Int64(3));
  });
}

Error relocateExec(Database& db, const char* sql, const Args& args, const std::string& email_id) {
  if (!FeedMirrored(db)) return ExecError(db.Exec(sql, args));
  return relocateTx(db, email_id, [&](Tx& tx) { return ExecError(tx.Exec(sql, args)); });
}

}  // namespace

Error MarkEmailRead(Database& db, const std::string& email_id) {
  return ForegroundExec(db, "UPDATE emails SET is_read = 1 WHERE id = ?", {email_id});
}

namespace {
constexpr const char* kSetReadSQL = "UPDATE emails SET is_read = ? WHERE id = ?";
constexpr const char* kSetImportantSQL = "UPDATE emails SET is_important = ? WHERE id = ?";
constexpr const char* kMarkDoneSQL =
    "INSERT INTO email_marks_done (email_id, done_at) VALUES (?, datetime('now')) "
    "ON CONFLICT(email_id) DO UPDATE SET done_at = excluded.done_at";
constexpr const char* kMarkDoneUntabSQL = "UPDATE emails SET split_inbox_id = NULL WHERE id = ?";
constexpr const char* kMarkUndoneSQL = "DELETE FROM email_marks_done WHERE email_id = ?";
}  // namespace

Error SetEmailReadState(Database& db, const std::string& email_id, bool read) {
  return ForegroundExec(db, kSetReadSQL, {read, email_id});
}

Error SetEmailReadStateTx(Tx& tx, const std::string& email_id, bool read) {
  return ExecError(tx.Exec(kSetReadSQL, {read, email_id}));
}

Error MarkEmailImportant(Database& db, const std::string& email_id, bool important) {
  return ForegroundExec(db, kSetImportantSQL, {important, email_id});
}

Error MarkEmailImportantTx(Tx& tx, const std::string& email_id, bool important) {
  return ExecError(tx.Exec(kSetImportantSQL, {important, email_id}));
}

Error ClearEmailSplitInbox(Database& db, const std::string& email_id) {
  return ForegroundExec(db, "UPDATE emails SET split_inbox_id = NULL WHERE id = ?", {email_id});
}

Error MarkEmailDone(Database& db, const std::string& email_id) {
  return db.WriteTx(Context::Background(), WritePriority::kForeground,
                    [&](Tx& tx) -> Error { return MarkEmailDoneTx(tx, email_id); });
}

Error MarkEmailDoneTx(Tx& tx, const std::string& email_id) {
  if (Error err = ExecError(tx.Exec(kMarkDoneSQL, {email_id}))) return err;
  return ExecError(tx.Exec(kMarkDoneUntabSQL, {email_id}));
}

Error MarkEmailUndone(Database& db, const std::string& email_id) {
  return ForegroundExec(db, kMarkUndoneSQL, {email_id});
}

Error MarkEmailUndoneTx(Tx& tx, const std::string& email_id) { return ExecError(tx.Exec(kMarkUndoneSQL, {email_id})); }

bool isUniqueCollision(const Error& err) { return err && err.Message().find("UNIQUE") != std::string::npos; }

bool IsSlotCollision(const Error& err) { return isUniqueCollision(err); }

Result<std::string> FindEmailIDByLocation(Database& db, int64_t account_id, int64_t folder_id, int64_t uid) {
  auto occ = EmailSlotOccupant(db, account_id, folder_id, uid);
  if (!occ) return Fail(occ.error());
  return occ->ID;
}

namespace {

// Through the handle or through a transaction the caller holds.
template <class Q>
Result<SlotOccupant> slotOccupantOn(Q& q, int64_t account_id, int64_t folder_id, int64_t uid) {
  Row r = q.QueryRow(
      "SELECT id, COALESCE(message_id, '') FROM emails WHERE account_id = ? AND folder_id = ? AND uid = ?",
      {account_id, folder_id, uid});
  if (!r.ok()) {
    if (Is(r.Err(), kErrNoRows)) return SlotOccupant{};
    return Fail(r.Err());
  }
  return SlotOccupant{r.Text(0), r.Text(1), true};
}

}  // namespace

Result<SlotOccupant> EmailSlotOccupant(Database& db, int64_t account_id, int64_t folder_id, int64_t uid) {
  return slotOccupantOn(db, account_id, folder_id, uid);
}

Result<SlotOccupant> EmailSlotOccupantTx(Tx& tx, int64_t account_id, int64_t folder_id, int64_t uid) {
  return slotOccupantOn(tx, account_id, folder_id, uid);
}

namespace {

// The occupant of (account, folder, uid) goes into `survivor_id` when it is
// a copy of the same message, inside the caller's transaction; its id, or
// "" when the slot is free, the survivor's own, or another message's.
Result<std::string> absorbSlotOccupantTx(Tx& tx, const std::string& survivor_id, const std::string& survivor_message_id,
                                         int64_t account_id, int64_t folder_id, int64_t uid) {
  auto occ = slotOccupantOn(tx, account_id, folder_id, uid);
  if (!occ) {
    return Fail(Error::WithCause(
        "absorb: find occupant of (" + std::to_string(account_id) + "," + std::to_string(folder_id) + "," +
            std::to_string(uid) + "): " + occ.error().Message(),
        occ.error()));
  }
  if (!occ->Found || occ->ID == survivor_id) return std::string();
  // Only a copy of the same message may be merged: UIDs of different
  // folders, or of one folder across a UIDVALIDITY reset, say nothing about
  // identity, and merging an unrelated message would hand its notes, marks
  // and attachments to the survivor and then delete it.
  if (survivor_message_id.empty() || survivor_message_id != occ->MessageID) return std::string();
  auto refs = emailDependentRefsTx(tx);
  if (!refs) return Fail(refs.error());
  // Rows that would clash with the survivor's own stay on the occupant;
  // the delete below takes them along.
  if (Error e = moveEmailDependentsTx(tx, *refs, occ->ID, survivor_id)) return Fail(e);
  if (Error e = ExecError(tx.Exec("DELETE FROM emails WHERE id = ?", {occ->ID}))) {
    return Fail(Wrap("absorb occupant " + occ->ID, e));
  }
  return occ->ID;
}

}  // namespace

Result<std::string> absorbSlotOccupant(Database& db, const std::string& survivor_id, int64_t account_id,
                                       int64_t folder_id, int64_t uid) {
  std::string absorbed;
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    Row survivor = tx.QueryRow("SELECT COALESCE(message_id, '') FROM emails WHERE id = ?", {survivor_id});
    if (!survivor.ok()) return survivor.Err();
    auto got = absorbSlotOccupantTx(tx, survivor_id, survivor.Text(0), account_id, folder_id, uid);
    if (!got) return got.error();
    absorbed = std::move(*got);
    return {};
  });
  if (err) return Fail(err);
  return absorbed;
}

Error UpdateEmailLocation(Database& db, const std::string& email_id, int64_t folder_id,
                          const std::string& provider_message_id, int64_t uid) {
  const Args args{folder_id, provider_message_id, uid, email_id};
  Error first = relocateExec(db, kUpdateLocation, args, email_id);
  if (!isUniqueCollision(first)) return first;
  auto src = loadSlotSource(db, email_id);
  if (!src) return Wrap("relocate " + email_id + ": lookup source after UNIQUE collision", src.error());
  auto absorbed = absorbSlotOccupant(db, email_id, src->account_id, folder_id, uid);
  if (!absorbed) return Wrap("relocate " + email_id, absorbed.error());
  if (absorbed->empty()) return first;
  if (Error err = relocateExec(db, kUpdateLocation, args, email_id)) {
    return Wrap("relocate " + email_id + ": retry after dedupe", err);
  }
  Logf("UpdateEmailLocation: recovered UNIQUE collision on %s → folder=%lld uid=%lld (dup %s absorbed)",
       email_id.c_str(), static_cast<long long>(folder_id), static_cast<long long>(uid), absorbed->c_str());
  return {};
}

Result<bool> UpdateEmailLocationLanded(Database& db, const std::string& email_id, int64_t folder_id,
                                       const std::string& provider_message_id, int64_t uid) {
  const Args args{folder_id, provider_message_id, uid, email_id};
  auto write = [&]() -> Result<bool> {
    bool wrote = false;
    Error err = relocateTx(db, email_id, [&](Tx& tx) -> Error {
      auto r = tx.Exec(kUpdateLandedLocation, args);
      if (!r) return r.error();
      wrote = r->rows_affected > 0;
      return {};
    });
    if (err) return Fail(err);
    return wrote;
  };
  auto first = write();
  if (first || !isUniqueCollision(first.error())) return first;
  auto src = loadSlotSource(db, email_id);
  if (!src) return Fail(Wrap("relocate " + email_id + ": lookup source after UNIQUE collision", src.error()));
  auto absorbed = absorbSlotOccupant(db, email_id, src->account_id, folder_id, uid);
  if (!absorbed) return Fail(Wrap("relocate " + email_id, absorbed.error()));
  if (absorbed->empty()) return first;
  auto again = write();
  if (!again) return Fail(Wrap("relocate " + email_id + ": retry after dedupe", again.error()));
  Logf("UpdateEmailLocation: recovered UNIQUE collision on %s → folder=%lld uid=%lld (dup %s absorbed)",
       email_id.c_str(), static_cast<long long>(folder_id), static_cast<long long>(uid), absorbed->c_str());
  return again;
}

Error SwapEmailUIDs(Database& db, const std::string& a, const std::string& b) {
  return db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    Row ra = tx.QueryRow("SELECT folder_id, uid FROM emails WHERE id = ?", {a});
    if (!ra.ok()) return Wrap("swap uids: " + a, ra.Err());
    Row rb = tx.QueryRow("SELECT folder_id, uid FROM emails WHERE id = ?", {b});
    if (!rb.ok()) return Wrap("swap uids: " + b, rb.Err());
    if (ra.Int64(0) != rb.Int64(0)) return Errorf("swap uids: %s and %s are in different folders", a.c_str(), b.c_str());
    // Through a UID no message has, so that the slot rule holds throughout.
    const int64_t parked = std::numeric_limits<int64_t>::min();
    for (const auto& [id, uid] : {std::pair{a, parked}, std::pair{b, ra.Int64(1)}, std::pair{a, rb.Int64(1)}}) {
      if (Error e = ExecError(tx.Exec("UPDATE emails SET uid = ? WHERE id = ?", {uid, id}))) return Wrap("swap uids", e);
    }
    return {};
  });
}

Error MoveEmailUIDAside(Database& db, const std::string& email_id) {
  ForegroundWriteScope fg(db);
  return ExecError(db.Exec(
      "UPDATE emails SET uid = (SELECT MAX(o.uid) + 1 FROM emails o WHERE o.account_id = emails.account_id "
      "AND o.folder_id = emails.folder_id) WHERE id = ?",
      {email_id}));
}

Error MoveEmailLocal(Database& db, const std::string& email_id, int64_t folder_id, const std::string& folder_name) {
  ForegroundWriteScope fg(db);
  // Where the row goes is read and written in one transaction. Its move is
  // queued before it is moved here, so the server's answer (the row filed
  // in the target under the UID the server gave it) can come at any moment:
  // a choice made from what the row held before that answer would take it
  // off that UID again, and the server's copy would then be stored beside
  // it as a second row of the message.
  std::string absorbed;
  int64_t parked = 0, kept_uid = 0;
  Error err = relocateTx(db, email_id, [&](Tx& tx) -> Error {
    Row r = tx.QueryRow("SELECT account_id, folder_id, uid, COALESCE(message_id, '') FROM emails WHERE id = ?",
                        {email_id});
    if (Is(r.Err(), kErrNoRows)) return {};
    if (!r.ok()) return r.Err();
    const int64_t account_id = r.Int64(0);
    kept_uid = r.Int64(2);
    if (r.IsNull(1) || r.Int64(1) != folder_id) {
      auto got = absorbSlotOccupantTx(tx, email_id, r.Text(3), account_id, folder_id, kept_uid);
      if (!got) return got.error();
      absorbed = std::move(*got);
      auto occ = slotOccupantOn(tx, account_id, folder_id, kept_uid);
      if (!occ) return occ.error();
      if (occ->Found && occ->ID != email_id) {
        // An unrelated message holds the UID there (the UIDs of two folders
        // say nothing about each other). The row moves all the same, on a
        // parking UID, and the server's answer to its queued move gives it
        // its real one.
        auto parking = ParkingUIDTx(tx, folder_id);
        if (!parking) return parking.error();
        parked = *parking;
        return ExecError(tx.Exec(
            "UPDATE emails SET folder_id = ?, folder_name = ?, split_inbox_id = NULL, is_deleted = 0, uid = ? "
            "WHERE id = ?",
            {folder_id, folder_name, parked, email_id}));
      }
    }
    return ExecError(tx.Exec(kMoveLocal, {folder_id, folder_name, email_id}));
  });
  if (err) return Wrap("move " + email_id, err);
  if (parked != 0) {
    Logf("MoveEmailLocal: %s → folder=%lld waits on uid %lld (uid %lld there is another message's)", email_id.c_str(),
         static_cast<long long>(folder_id), static_cast<long long>(parked), static_cast<long long>(kept_uid));
  } else if (!absorbed.empty()) {
    Logf("MoveEmailLocal: %s → folder=%lld took the place of its copy %s there", email_id.c_str(),
         static_cast<long long>(folder_id), absorbed.c_str());
  }
  return {};
}

Error MoveEmailToFolderTypeLocal(Database& db, const std::string& email_id, const std::string& folder_type) {
  auto src = loadSlotSource(db, email_id);
  if (!src) return src.error();
  auto folders = ListFoldersByAccount(db, src->account_id);
  if (!folders) return folders.error();
  const Folder* target = nullptr;
  for (const Folder& f : *folders) {
    if (f.FolderType.value_or("") == folder_type) {
      target = &f;
      break;
    }
  }
  if (target == nullptr) {
    if (folder_type == "trash") return DeleteEmail(db, email_id);
    return MarkEmailDone(db, email_id);
  }
  if (target->ID == src->folder_id) return {};
  return MoveEmailLocal(db, email_id, target->ID, target->RemoteName);
}

Error FileEmailToNamedFolderLocal(Database& db, const std::string& email_id, const std::string& folder_name) {
  auto src = loadSlotSource(db, email_id);
  if (!src) return src.error();
  int64_t folder_id = 0;
  if (auto found = GetFolderByRemoteName(db, src->account_id, folder_name); found && found->ID != 0) {
    folder_id = found->ID;
  } else {
    Folder f;
    f.AccountID = src->account_id;
    f.RemoteName = folder_name;
    f.FolderType = "custom";
    auto created = CreateFolder(db, f);
    if (!created) return created.error();
    folder_id = created->ID;
  }
  if (folder_id != src->folder_id) {
    if (Error err = MoveEmailLocal(db, email_id, folder_id, folder_name)) return err;
  }
  return MarkEmailDone(db, email_id);
}

Result<std::vector<EmailDB>> ListEmailDBsByFolder(Database& db, int64_t folder_id) {
  auto rows = db.Query(emailSelectSQL() + " WHERE emails.folder_id = ?", {folder_id});
  if (!rows) return Fail(rows.error());
  std::vector<EmailDB> out;
  while (rows->Next()) {
    auto e = scanEmailDB(*rows);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<EmailFolderRow>> EmailFolderRowsForProviderMessageID(Database& db, int64_t account_id,
                                                                        const std::string& provider_message_id) {
  std::vector<EmailFolderRow> out;
  if (provider_message_id.empty()) return out;
  auto rows = db.Query(
      "SELECT e.id, e.folder_id, COALESCE(f.folder_type, '') FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
      "WHERE e.account_id = ? AND e.provider_message_id = ? AND e.is_deleted = 0",
      {account_id, provider_message_id});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.push_back({rows->Text(0), rows->Int64(1), rows->Text(2)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<UnreadSweepRef>> UnreadSweepCandidates(Database& db, int64_t account_id, int64_t limit) {
  std::vector<UnreadSweepRef> out;
  if (limit <= 0) return out;
  auto rows = db.Query(
      "SELECT e.id, e.provider_message_id FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
      "LEFT JOIN email_snooze sz ON sz.email_id = e.id "
      "WHERE e.account_id = ? AND e.is_deleted = 0 AND e.is_read = 0 AND COALESCE(e.provider_message_id, '') != '' "
      "AND (COALESCE(f.folder_type, '') NOT IN ('spam', 'trash', 'sent', 'drafts', 'archive', 'blocked') "
      "OR (sz.kind = 'reminder' AND sz.fired_at IS NOT NULL)) "
      "ORDER BY e.timestamp DESC LIMIT ?",
      {account_id, limit});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<FolderCopy>> FolderRowsWithMessageIDs(Database& db, int64_t account_id, int64_t folder_id,
                                                         const std::vector<std::string>& message_ids) {
  constexpr size_t kChunk = 400;
  std::vector<FolderCopy> out;
  for (size_t start = 0; start < message_ids.size(); start += kChunk) {
    size_t n = std::min(kChunk, message_ids.size() - start);
    std::vector<std::string> chunk(message_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   message_ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    // The unary plus keeps the plan on the (account, Message-ID) index.
    auto rows = db.Query(
        "SELECT id, uid, COALESCE(provider_message_id, ''), message_id FROM emails WHERE account_id = ? AND "
        "message_id IN (SELECT value FROM json_each(?)) AND +folder_id = ? AND uid > 0 AND COALESCE(is_deleted, 0) = 0",
        {account_id, JSONList(chunk), folder_id});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) out.push_back({rows->Text(0), rows->Int64(1), rows->Text(2), rows->Text(3)});
    if (Error err = rows->Err()) return Fail(err);
  }
  return out;
}

Error MarkEmailDeleted(Database& db, const std::string& email_id) {
  return ExecError(db.Exec("UPDATE emails SET is_deleted = 1 WHERE id = ?", {email_id}));
}

Error MarkEmailsDeletedByProviderMessageID(Database& db, int64_t account_id, const std::string& provider_message_id) {
  if (provider_message_id.empty()) return {};
  return ExecError(db.Exec(
      "UPDATE emails SET is_deleted = 1 WHERE account_id = ? AND provider_message_id = ? AND COALESCE(is_deleted, 0) = 0",
      {account_id, provider_message_id}));
}

Error DeleteEmail(Database& db, const std::string& email_id) {
  if (FeedMirrored(db)) return DeleteEmailTombstoned(db, email_id);
  return ExecError(db.Exec("DELETE FROM emails WHERE id = ?", {email_id}));
}

Error RefeedEmail(Database& db, const std::string& email_id) {
  // The feed's update trigger fires for a folder_id that is set, changed or not.
  return ExecError(db.Exec("UPDATE emails SET folder_id = folder_id WHERE id = ?", {email_id}));
}

CountResult deleteEachEmail(Database& db, const std::vector<std::string>& email_ids, const char* sql) {
  CountResult out;
  for (const std::string& id : email_ids) {
    auto r = db.Exec(sql, {id});
    if (!r) {
      out.err = r.error();
      return out;
    }
    out.count += r->rows_affected;
  }
  return out;
}

CountResult DeleteEmailsUnlessOpenOp(Database& db, const std::vector<std::string>& email_ids) {
  return deleteEachEmail(db, email_ids,
                         "DELETE FROM emails WHERE id = ? AND NOT EXISTS (SELECT 1 FROM operations o WHERE o.email_id "
                         "= emails.id AND o.kind IN ('move', 'delete') AND o.state IN ('pending', 'inflight'))");
}

CountResult DeleteCloudCopy(Database& db, int64_t account_id, int64_t folder_id, const std::string& message_id) {
  if (message_id.empty()) return {};
  CountResult out;
  out.err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    out.count = 0;
    // A copy this device's own move leaves in the folder until the hub has it
    // (an account with no folder of the target's kind here) goes with the
    // tombstone that move brings, which may come before the hub's answer:
    // applied later, nothing would take the copy away.
    auto rows = tx.Query(
        "SELECT id FROM emails WHERE account_id = ? AND folder_id = ? AND message_id = ? AND NOT EXISTS (SELECT 1 "
        "FROM operations o WHERE o.email_id = emails.id AND o.kind IN ('move', 'delete') AND o.state IN "
        "('pending', 'inflight') AND o.source_remote IS NOT (SELECT remote_name FROM folders WHERE id = ?))",
        {account_id, folder_id, message_id, folder_id});
    if (!rows) return rows.error();
    std::vector<std::string> ids;
    while (rows->Next()) ids.push_back(rows->Text(0));
    if (Error err = rows->Err()) return err;
    rows->Close();
    if (ids.empty()) return {};
    // The message moved out of the folder when a copy of it stays in
    // another: the user's notes, snooze and marks on the copy that goes
    // pass to it, as a move here would have kept them. Without one they
    // wait for the message's next copy (see RemoveMirroredCopyTx).
    Row other = tx.QueryRow(
        "SELECT id FROM emails WHERE account_id = ? AND message_id = ? AND folder_id IS NOT ? AND "
        "COALESCE(is_deleted, 0) = 0 ORDER BY uid > 0 DESC, id LIMIT 1",
        {account_id, message_id, folder_id});
    if (!other.ok() && !Is(other.Err(), kErrNoRows)) return other.Err();
    const std::string heir = other.ok() ? other.Text(0) : std::string();
    const TimePoint now = db.clock().Now();
    for (const std::string& id : ids) {
      if (heir.empty()) {
        // The only copy, with this device's own move of it still open: the
        // tombstone is another device's change met on the way (the hub's
        // row where that change put it waits for the move), and the copy
        // stays, with what the user set on it, until the hub's answer to
        // the move (its row, or the other device's change) moves it.
        Row moving = tx.QueryRow(
            "SELECT 1 FROM operations WHERE email_id = ? AND kind = 'move' AND state IN ('pending', 'inflight') "
            "LIMIT 1",
            {id});
        if (moving.ok()) continue;
        if (!Is(moving.Err(), kErrNoRows)) return moving.Err();
      }
      auto removed = RemoveMirroredCopyTx(tx, id, heir, now);
      if (!removed) return removed.error();
      out.count += *removed;
    }
    return {};
  });
  if (out.err) out.count = 0;
  return out;
}

Result<std::vector<std::string>> DeltaReapedLabelRowIDs(Database& db, int64_t account_id, const std::string& since,
                                                        const std::vector<std::string>& reportable_folder_types,
                                                        int64_t limit) {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  if (reportable_folder_types.empty()) return Fail(Errorf("delta reaped rows: empty reportable folder-type set"));
  Args args{account_id, since, JSONList(reportable_folder_types), limit};
  auto rows = db.Query(
      "SELECT e.id FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
      "WHERE e.account_id = ? AND e.is_deleted = 1 AND e.timestamp >= ? AND COALESCE(e.provider_message_id, '') != '' "
      "AND COALESCE(f.folder_type, '') NOT IN (SELECT value FROM json_each(?)) "
      "AND NOT EXISTS (SELECT 1 FROM emails o JOIN folders of ON of.id = o.folder_id WHERE o.account_id = e.account_id "
      "AND o.provider_message_id = e.provider_message_id AND o.is_deleted = 0 AND of.folder_type IN ('trash', 'spam')) "
      "AND NOT EXISTS (SELECT 1 FROM operations op WHERE op.email_id = e.id) "
      "ORDER BY e.timestamp DESC LIMIT ?",
      args);
  if (!rows) return Fail(Wrap("delta reaped rows", rows.error()));
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(Wrap("delta reaped rows", err));
  return out;
}

CountResult UndeleteEmailsByID(Database& db, const std::vector<std::string>& email_ids) {
  constexpr size_t kChunk = 800;
  CountResult out;
  for (size_t start = 0; start < email_ids.size(); start += kChunk) {
    size_t n = std::min(kChunk, email_ids.size() - start);
    std::vector<std::string> chunk(email_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   email_ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    // The unary plus keeps the update on the ids, not on every deleted row.
    auto r = db.Exec("UPDATE emails SET is_deleted = 0 WHERE +is_deleted = 1 AND id IN (SELECT value FROM json_each(?))",
                     {JSONList(chunk)});
    if (!r) {
      out.err = Wrap("undelete emails", r.error());
      return out;
    }
    out.count += r->rows_affected;
  }
  return out;
}

}  // namespace kestiva::db
