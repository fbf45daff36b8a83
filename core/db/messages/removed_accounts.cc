#include "core/db/messages/removed_accounts.h"

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"

namespace kestiva::db {

namespace {

// The account side of the lookups of a removed account, as RemovedElsewhere
// reads a row.
constexpr char kRemovedAccountCondition[] =
    " AND a.auth_method = ? AND a.cloud_mode = 0 AND a.is_active = 0 AND e.is_deleted = 0";

// Live rows `e` with no address on the mail server yet, outside Sent and
// Drafts. The test of the address is written so that the index of an
// account's rows by provider id finds them: a sync pass asks this of every
// account.
const std::string kNoServerAddress =
    "e.is_deleted = 0 AND (e.provider_message_id IS NULL OR e.provider_message_id = '') AND "
    "NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = e.folder_id AND f.folder_type IN ('sent', 'drafts'))";

// Such rows of an account that signs in here itself (a way of signing in of
// its own, not the hub's record of it).
const std::string kUnmatchedCondition = " AND a.auth_method <> ? AND a.cloud_mode = 0 AND " + kNoServerAddress;

Result<std::string> firstAccount(Database& db, std::string sql, Args args, std::optional<int64_t> group_id,
                                 std::string_view condition) {
  sql += condition;
  args.emplace_back(std::string(kHubMadeAuthMethod));
  if (group_id && *group_id > 0) {
    sql += " AND a.group_id = ?";
    args.emplace_back(*group_id);
  }
  sql += " ORDER BY a.id LIMIT 1";
  Row r = db.pointQueryRow(sql, args);
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

// The messages the lookups ask about, as `e` with their account `a`: those
// of a conversation, of the folders of a type, and of a list of ids.
constexpr char kOfThread[] =
    "SELECT a.email FROM emails e JOIN accounts a ON a.id = e.account_id WHERE e.thread_id = ?";
constexpr char kOfFolderType[] =
    "SELECT a.email FROM emails e JOIN accounts a ON a.id = e.account_id "
    "JOIN folders t ON t.id = e.folder_id WHERE t.folder_type = ?";
constexpr char kOfEmails[] =
    "SELECT a.email FROM emails e JOIN accounts a ON a.id = e.account_id "
    "WHERE e.id IN (SELECT value FROM json_each(?))";

}  // namespace

Result<std::string> RemovedElsewhereAccountInThread(Database& db, const std::string& thread_id,
                                                    std::optional<int64_t> group_id) {
  if (thread_id.empty()) return std::string();
  return firstAccount(db, kOfThread, {thread_id}, group_id, kRemovedAccountCondition);
}

Result<std::string> RemovedElsewhereAccountInFolderType(Database& db, const std::string& folder_type,
                                                        std::optional<int64_t> group_id) {
  return firstAccount(db, kOfFolderType, {folder_type}, group_id, kRemovedAccountCondition);
}

Result<std::string> UnmatchedAccountOfEmails(Database& db, const std::vector<std::string>& email_ids) {
  if (email_ids.empty()) return std::string();
  return firstAccount(db, kOfEmails, {JSONList(email_ids)}, std::nullopt, kUnmatchedCondition);
}

Result<std::vector<UnmatchedRow>> UnmatchedRowsOfAccount(Database& db, int64_t account_id) {
  auto rows = db.Query(
      "SELECT e.id, e.folder_id, COALESCE(e.message_id, '') FROM emails e WHERE e.account_id = ? AND " +
          kNoServerAddress + " ORDER BY e.folder_id, e.uid",
      {account_id});
  if (!rows) return Fail(rows.error());
  std::vector<UnmatchedRow> out;
  while (rows->Next()) out.push_back(UnmatchedRow{rows->Text(0), rows->Int64(1), rows->Text(2)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<std::string>> ProviderIDsInFolder(Database& db, int64_t folder_id) {
  auto rows = db.Query(
      "SELECT provider_message_id FROM emails WHERE folder_id = ? AND is_deleted = 0 AND "
      "COALESCE(provider_message_id, '') <> ''",
      {folder_id});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<UnaddressedChange>> UnaddressedChangesWithoutRow(Database& db, int64_t account_id) {
  auto rows = db.Query(
      "SELECT o.id, o.source_remote, o.rfc_message_id FROM operations o WHERE o.account_id = ? AND o.state IN "
      "('pending', 'inflight') AND o.kind IN ('move', 'delete') AND o.provider_msgid = '' AND o.rfc_message_id <> '' "
      "AND NOT EXISTS (SELECT 1 FROM emails e WHERE e.id = o.email_id AND e.is_deleted = 0)",
      {account_id});
  if (!rows) return Fail(rows.error());
  std::vector<UnaddressedChange> out;
  while (rows->Next()) out.push_back(UnaddressedChange{rows->Text(0), rows->Text(1), rows->Text(2)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<ServerCopyOutcome> MatchServerCopies(Database& db, const ServerCopyMatching& m) {
  ServerCopyOutcome out;
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  for (const ServerCopyMatch& f : m.Found) {
    Row row = tx->QueryRow(
        "SELECT account_id, folder_id FROM emails WHERE id = ? AND is_deleted = 0 AND "
        "COALESCE(provider_message_id, '') = ''",
        {f.EmailID});
    if (Is(row.Err(), kErrNoRows)) continue;
    if (!row.ok()) return Fail(Wrap("match " + f.EmailID, row.Err()));
    // The user may have moved the row since its folder was read: its move,
    // queued without an address, takes the message from the copy found,
    // and the row stays where the user put it meanwhile.
    bool stays = f.StaysForItsMove;
    if (!stays && row.Int64(1) != f.FolderID) {
      Row moving = tx->QueryRow(
          "SELECT 1 FROM operations WHERE email_id = ? AND state IN ('pending', 'inflight') AND kind IN ('move', "
          "'delete') AND provider_msgid = '' LIMIT 1",
          {f.EmailID});
      if (!moving.ok() && !Is(moving.Err(), kErrNoRows)) return Fail(Wrap("match " + f.EmailID, moving.Err()));
      stays = moving.ok();
    }
    const int64_t account_id = row.Int64(0), folder_id = stays ? row.Int64(1) : f.FolderID;
    int64_t uid = f.UID;
    if (stays) {
      auto parking = ParkingUIDTx(*tx, folder_id);
      if (!parking) return Fail(Wrap("match " + f.EmailID + ": parking uid", parking.error()));
      uid = *parking;
    } else {
      Row occ = tx->QueryRow("SELECT id FROM emails WHERE account_id = ? AND folder_id = ? AND uid = ?",
                             {account_id, folder_id, uid});
      if (occ.ok()) {
        // Filed here ahead of its own move, on the UID it kept from its
        // source folder: it waits on a parking UID for that move's answer.
        auto parking = ParkingUIDTx(*tx, folder_id);
        if (!parking) return Fail(Wrap("match " + f.EmailID + ": make room", parking.error()));
        if (auto u = tx->Exec("UPDATE emails SET uid = ? WHERE id = ?", {*parking, occ.Text(0)}); !u) {
          return Fail(Wrap("match " + f.EmailID + ": make room", u.error()));
        }
      } else if (!Is(occ.Err(), kErrNoRows)) {
        return Fail(Wrap("match " + f.EmailID + ": occupant", occ.Err()));
      }
    }
    if (auto u = tx->Exec("UPDATE emails SET uid = ?1, provider_message_id = ?2, folder_id = ?3, "
                          "folder_name = COALESCE((SELECT remote_name FROM folders WHERE id = ?3), folder_name) "
                          "WHERE id = ?4",
                          {uid, f.ProviderMessageID, folder_id, f.EmailID});
        !u) {
      return Fail(Wrap("match " + f.EmailID, u.error()));
    }
    if (auto u = tx->Exec("UPDATE operations SET provider_msgid = ?, source_remote = ? WHERE email_id = ? AND state IN "
                          "('pending', 'inflight') AND kind IN ('move', 'delete') AND provider_msgid = ''",
                          {f.ProviderMessageID, f.FolderName, f.EmailID});
        !u) {
      return Fail(Wrap("match " + f.EmailID + ": its queued changes", u.error()));
    }
    ++out.Matched;
  }
  for (const ChangeCopy& c : m.Changes) {
    auto u = tx->Exec("UPDATE operations SET provider_msgid = ?, source_remote = CASE WHEN ? = '' THEN source_remote "
                      "ELSE ? END WHERE id = ? AND provider_msgid = '' AND state IN ('pending', 'inflight')",
                      {c.ProviderMessageID, c.SourceRemote, c.SourceRemote, c.OpID});
    if (!u) return Fail(Wrap("match the change " + c.OpID, u.error()));
    out.Matched += u->rows_affected;
  }
  for (const std::string& id : m.GoneChanges) {
    auto d = tx->Exec("DELETE FROM operations WHERE id = ? AND provider_msgid = '' AND state = 'pending'", {id});
    if (!d) return Fail(Wrap("match: drop the change " + id, d.error()));
    out.Gone += d->rows_affected;
  }
  for (const FolderCursor& c : m.Cursors) {
    auto u = tx->Exec("UPDATE folders SET last_uid = MAX(COALESCE(last_uid, 0), ?), uid_validity = ? WHERE id = ? AND "
                      "COALESCE(uid_validity, 0) IN (0, ?)",
                      {c.LastUID, c.UIDValidity, c.FolderID, c.UIDValidity});
    if (!u) return Fail(Wrap("match: the cursor of folder " + std::to_string(c.FolderID), u.error()));
  }
  for (const std::string& id : m.Gone) {
    auto u = tx->Exec(
        "UPDATE emails SET is_deleted = 1 WHERE id = ? AND is_deleted = 0 AND COALESCE(provider_message_id, '') = ''",
        {id});
    if (!u) return Fail(Wrap("match: mark " + id + " gone", u.error()));
    if (u->rows_affected == 0) continue;
    if (auto d = tx->Exec("DELETE FROM operations WHERE email_id = ? AND state = 'pending'", {id}); !d) {
      return Fail(Wrap("match: the waiting changes of " + id, d.error()));
    }
    ++out.Gone;
  }
  if (m.BeforeCommit) m.BeforeCommit();
  if (Error err = tx->Commit()) return Fail(err);
  return out;
}

}  // namespace kestiva::db
