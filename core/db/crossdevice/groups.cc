/*
 * Applies synced records about groups and cloud accounts to the local database, and reads and sets
 * the per-account flags for cross-device sync and cloud mode. A group is looked up by UUID first
 * and by name second, and an account by its address, so a repeated record updates a row instead of
 * adding one. Withdrawing a group deletes it only when no account is left in it, while withdrawing
 * an account keeps the row and clears its flags. All state is in the database passed in. Lookups
 * separate a missing row from a failed query, because callers treat the first as a normal answer.
 */
#include "core/db/crossdevice/groups.h"

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

// Rows that belong to a group and go with it. Every other table that names
// a group either cascades or is not the group's own configuration.
constexpr const char* kGroupTables[] = {
    "account_group_split_inboxes", "split_inbox_rules", "sender_profiles", "sender_features",
    "preferences",                 "clips",             "group_auto_extend",
};

// Finds a group by its exact name. An empty optional means there is none, and an error means the
// query failed.
Result<std::optional<int64_t>> GroupIDByName(Database& db, const std::string& name) {
  Row r = db.QueryRow("SELECT id FROM account_groups WHERE name = ?", {name});
  if (Is(r.Err(), kErrNoRows)) return std::optional<int64_t>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<int64_t>(r.Int64(0));
}

// Picks a transport only for Outlook accounts that were given none; otherwise the given value
// passes through. For example, "outlook" with "app_password" gives "imap". An unknown sign-in
// gives "", which leaves the stored transport empty for a later upsert to fill.
std::string TransportFor(const std::string& provider, const std::string& auth_type, const std::string& given) {
  if (provider != "outlook" || !given.empty()) return given;
  if (auth_type == "oauth2") return "graph_api";
  if (auth_type == "password" || auth_type == "app_password") return "imap";
  return "";
}

}  // namespace

// Returns the group's UUID, making one on first use. NULL and the empty string both count as
// having none, and an unknown group id is an error.
Result<std::string> GetOrCreateGroupUUID(Database& db, int64_t group_id) {
  Row r = db.QueryRow("SELECT COALESCE(group_uuid, '') FROM account_groups WHERE id = ?", {group_id});
  if (!r.ok()) return Fail(r.Err());
  if (std::string have = r.Text(0); !have.empty()) return have;
  // Fill only an empty slot and read back what won, so two first callers
  // agree on one UUID.
  auto w = db.Exec("UPDATE account_groups SET group_uuid = ? WHERE id = ? AND COALESCE(group_uuid, '') = ''",
                   {NewUUID(), group_id});
  if (!w) return Fail(w.error());
  // The update may have matched no row because another caller was first. If A and B both read an
  // empty UUID and A writes first, B's update changes nothing and both read A's value here.
  // Returning the UUID generated above would give B one that was not stored.
  Row back = db.QueryRow("SELECT COALESCE(group_uuid, '') FROM account_groups WHERE id = ?", {group_id});
  if (!back.ok()) return Fail(back.Err());
  return back.Text(0);
}

Result<std::optional<int64_t>> GroupIDByUUID(Database& db, const std::string& uuid) {
  // Groups without a UUID may hold an empty string in that column, so an empty key must not reach
  // the query, where it could match one of them.
  if (uuid.empty()) return std::optional<int64_t>();
  Row r = db.QueryRow("SELECT id FROM account_groups WHERE group_uuid = ?", {uuid});
  if (Is(r.Err(), kErrNoRows)) return std::optional<int64_t>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<int64_t>(r.Int64(0));
}

// Tells whether a record for this UUID has been applied, judged by a stored clock that is not
// empty. UpsertAccountGroupByUUID uses it to decide whether a group found by name may still take
// another UUID.
bool groupUUIDWasSynced(Database& db, const std::string& uuid) {
  if (uuid.empty()) return false;
  Row r = db.QueryRow("SELECT hlc FROM metasync_applied_hlc WHERE namespace = 'account_group' AND logical_key = ?",
                      {uuid});
  return r.ok() && !r.Text(0).empty();
}

// Tries the plain name and then "name (2)" up to "name (99)", returning the first that no other
// group holds. ignore_group is the group being renamed, which may keep its own name; a new group
// passes 0. If a query fails or all 99 are taken, the name comes back as it was given.
std::string availableGroupName(Database& db, const std::string& name, int64_t ignore_group) {
  for (int n = 1; n <= 99; ++n) {
    std::string candidate = n == 1 ? name : name + " (" + std::to_string(n) + ")";
    Row r = db.QueryRow("SELECT id FROM account_groups WHERE name = ? AND id <> ?", {candidate, ignore_group});
    if (Is(r.Err(), kErrNoRows)) return candidate;
    if (!r.ok()) return name;
  }
  return name;
}

// Tries three cases in order: a group with this UUID, a group of this name that was never synced,
// and a new row. The result is the local id. The name that gets stored can differ from the one in
// the record when another group holds it.
Result<int64_t> UpsertAccountGroupByUUID(Database& db, const std::string& uuid, const std::string& name,
                                         const std::optional<std::string>& color,
                                         const std::optional<std::string>& icon, int64_t sort_order) {
  auto found = GroupIDByUUID(db, uuid);
  if (!found) return Fail(found.error());
  // A UUID match wins over the name, so a group renamed elsewhere is renamed here and not
  // duplicated. Color and icon are written even when absent, which clears the stored ones.
  if (*found) {
    std::string free_name = availableGroupName(db, name, **found);
    auto w = db.Exec("UPDATE account_groups SET name = ?, color = ?, icon = ?, sort_order = ? WHERE id = ?",
                     {free_name, color, icon, sort_order, **found});
    if (!w) return Fail(w.error());
    return **found;
  }
  auto same_name = GroupIDByName(db, name);
  if (!same_name) return Fail(same_name.error());
  if (*same_name) {
    Row u = db.QueryRow("SELECT COALESCE(group_uuid, '') FROM account_groups WHERE id = ?", {**same_name});
    if (!u.ok()) return Fail(u.Err());
    // A UUID the group already has does not prevent adoption as long as no record was applied for
    // it; it is replaced by the incoming one. A synced group is left alone, because changing its
    // UUID would cut it off from its own records.
    if (!groupUUIDWasSynced(db, u.Text(0))) {
      // The group each device made for itself under this name (the default
      // groups): one synced group from now on.
      auto w = db.Exec("UPDATE account_groups SET group_uuid = ?, color = ?, icon = ?, sort_order = ? WHERE id = ?",
                       {uuid, color, icon, sort_order, **same_name});
      if (!w) return Fail(w.error());
      return **same_name;
    }
  }
  // Reached when the name is free or belongs to a synced group. In the second case the new group
  // gets a number, as in "Work (2)".
  auto w = db.Exec("INSERT INTO account_groups (name, color, icon, sort_order, group_uuid) VALUES (?, ?, ?, ?, ?)",
                   {availableGroupName(db, name, 0), color, icon, sort_order, uuid});
  if (!w) return Fail(w.error());
  return w->last_insert_id;
}

// Removes a group and its own configuration. True means the row was deleted. False covers both an
// unknown UUID and a group that was kept because it has accounts, or drafts with nowhere to go.
Result<bool> DeprovisionAccountGroup(Database& db, const std::string& uuid) {
  auto found = GroupIDByUUID(db, uuid);
  if (!found) return Fail(found.error());
  if (!*found) return false;
  const int64_t group = **found;
  bool removed = false;
  // The checks and the deletes share one write transaction, so the decision to remove the group
  // and the removal itself belong together.
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    Row n = tx.QueryRow("SELECT COUNT(*) FROM accounts WHERE group_id = ?", {group});
    if (!n.ok()) return n.Err();
    // An empty Error ends the transaction normally. The group stays and removed is still false, so
    // the caller sees false and not a failure.
    if (n.Int64(0) > 0) return {};
    // Picks the group that would take the drafts, lowest sort order first and then lowest id. Its
    // result is examined only if there are drafts, so the last remaining group can still be
    // deleted when it has none.
    Row other = tx.QueryRow("SELECT id FROM account_groups WHERE id <> ? ORDER BY sort_order, id LIMIT 1", {group});
    bool has_drafts = false;
    if (Row d = tx.QueryRow("SELECT EXISTS(SELECT 1 FROM drafts WHERE group_id = ?)", {group}); d.ok()) {
      has_drafts = d.Int64(0) != 0;
    } else {
      return d.Err();
    }
    if (has_drafts) {
      // Unsent mail outlives the group: without another group to take it,
      // the group stays.
      if (Is(other.Err(), kErrNoRows)) return {};
      if (!other.ok()) return other.Err();
      // The drafts move before the group row is deleted, so they no longer point to it when it
      // goes.
      if (auto r = tx.Exec("UPDATE drafts SET group_id = ? WHERE group_id = ?", {other.Int64(0), group}); !r) {
        return r.error();
      }
    }
    for (const char* table : kGroupTables) {
      // The table names are this file's own constants.
      if (auto r = tx.Exec(std::string("DELETE FROM ") + table + " WHERE group_id = ?", {group}); !r) {
        return r.error();
      }
    }
    // The group row goes last, after the rows that refer to it.
    if (auto r = tx.Exec("DELETE FROM account_groups WHERE id = ?", {group}); !r) return r.error();
    // Set after the last delete, so an early return cannot report a removal.
    removed = true;
    return {};
  });
  if (err) return Fail(err);
  return removed;
}

Error SetAccountCrossDeviceSync(Database& db, int64_t account_id, bool on) {
  return ExecError(db.Exec("UPDATE accounts SET xdevice_sync_enabled = ? WHERE id = ?", {on, account_id}));
}

Error SetAllAccountsCrossDeviceSync(Database& db, bool on) {
  return ExecError(db.Exec("UPDATE accounts SET xdevice_sync_enabled = ?", {on}));
}

Result<std::vector<int64_t>> CrossDeviceSyncAccountIDs(Database& db) {
  auto rows = db.Query("SELECT id FROM accounts WHERE xdevice_sync_enabled = 1");
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) out.push_back(rows->Int64(0));
  // Next() returns false both at the end and on a failure. Without this check a broken read would
  // pass for a shorter but complete list.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Ignores case and surrounding spaces in the address. An unknown address is false rather than an
// error, and if several rows share the address the lowest id decides.
Result<bool> AccountCrossDeviceEnabled(Database& db, const std::string& address) {
  Row r = db.QueryRow(
      "SELECT xdevice_sync_enabled FROM accounts WHERE lower(email) = lower(?) ORDER BY id LIMIT 1",
      {std::string(TrimSpace(address))});
  if (Is(r.Err(), kErrNoRows)) return false;
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0) != 0;
}

Result<AccountSyncKeyRow> AccountSyncKey(Database& db, int64_t account_id) {
  Row r = db.QueryRow("SELECT email, xdevice_sync_enabled FROM accounts WHERE id = ?", {account_id});
  // A missing account gives a default row, without the true that a found one carries in its last
  // field.
  if (Is(r.Err(), kErrNoRows)) return AccountSyncKeyRow{};
  if (!r.ok()) return Fail(r.Err());
  return AccountSyncKeyRow{r.Text(0), r.Int64(1) != 0, true};
}

Result<std::vector<CrossDeviceAccountRow>> ListCrossDeviceAccounts(Database& db) {
  auto rows = db.Query("SELECT id, email, xdevice_sync_enabled, cloud_mode FROM accounts ORDER BY email");
  if (!rows) return Fail(rows.error());
  std::vector<CrossDeviceAccountRow> out;
  while (rows->Next()) out.push_back({rows->Int64(0), rows->Text(1), rows->Int64(2) != 0, rows->Int64(3) != 0});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Error SetAccountCloudMode(Database& db, int64_t account_id, bool on) {
  return ExecError(db.Exec("UPDATE accounts SET cloud_mode = ? WHERE id = ?", {on, account_id}));
}

// A missing account is an error here, unlike in AccountCrossDeviceEnabled, which takes an address
// and answers false.
Result<bool> AccountCloudMode(Database& db, int64_t account_id) {
  Row r = db.pointQueryRow("SELECT cloud_mode FROM accounts WHERE id = ?", {account_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0) != 0;
}

Result<std::vector<Account>> CloudModeAccounts(Database& db) {
  auto all = ListAccounts(db);
  if (!all) return Fail(all.error());
  std::vector<Account> out;
  for (auto& a : *all) {
    // The accounts are moved out of the full list, which is not used again after the loop.
    if (a.CloudMode) out.push_back(std::move(a));
  }
  return out;
}

Result<int64_t> UpsertCloudAccountAuth(Database& db, const std::string& email, const std::string& provider,
                                       int64_t group_id, const std::string& imap_host, int64_t imap_port,
                                       const std::string& auth_type, const std::string& sync_transport) {
  const std::string transport = TransportFor(provider, auth_type, sync_transport);
  Row r = db.QueryRow("SELECT id FROM accounts WHERE lower(email) = lower(?) ORDER BY id LIMIT 1", {email});
  // Real failures leave here. After this line a result that is not ok can only mean that no
  // account has the address, which is what the insert branch relies on.
  if (!r.ok() && !Is(r.Err(), kErrNoRows)) return Fail(r.Err());
  if (!r.ok()) {
    // A new account starts active, with setup completed and both cloud mode and cross-device sync
    // on. Its auth method is a fixed constant, not the sign-in named in the record.
    auto w = db.Exec(
        "INSERT INTO accounts (group_id, email, provider, imap_host, imap_port, auth_method, is_active, "
        "setup_completed, setup_step, cloud_mode, xdevice_sync_enabled, sync_transport) "
        "VALUES (?, ?, ?, ?, ?, ?, 1, 1, 'cloud_provisioned', 1, 1, ?)",
        {group_id, email, provider, imap_host, imap_port, std::string(kHubMadeAuthMethod), transport});
    if (!w) return Fail(w.error());
    return w->last_insert_id;
  }
  const int64_t id = r.Int64(0);
  // Leaves the address, the auth method and the cross-device flag of an existing account alone.
  // The CASE fills the transport only while it is empty: a stored "graph_api" stays even if "imap"
  // is given, but an empty one becomes "imap".
  auto w = db.Exec(
      "UPDATE accounts SET group_id = ?, provider = ?, imap_host = ?, imap_port = ?, cloud_mode = 1, is_active = 1, "
      "setup_completed = 1, sync_transport = CASE WHEN COALESCE(sync_transport, '') = '' THEN ? "
      "ELSE sync_transport END WHERE id = ?",
      {group_id, provider, imap_host, imap_port, transport, id});
  if (!w) return Fail(w.error());
  return id;
}

Result<int64_t> UpsertCloudAccount(Database& db, const std::string& email, const std::string& provider,
                                   int64_t group_id, const std::string& imap_host, int64_t imap_port) {
  // With no sign-in and no transport given, the derived transport is empty for any provider, so a
  // stored one is kept and an empty one stays open for a later call.
  return UpsertCloudAccountAuth(db, email, provider, group_id, imap_host, imap_port, "", "");
}

// Ends cloud mode for an account without deleting it. The address must match exactly, including
// case, and an unknown one gives a default result, not an error.
Result<DeprovisionedAccount> DeprovisionCloudAccount(Database& db, const std::string& email) {
  Row r = db.QueryRow("SELECT id FROM accounts WHERE email = ?", {email});
  if (Is(r.Err(), kErrNoRows)) return DeprovisionedAccount{};
  if (!r.ok()) return Fail(r.Err());
  const int64_t id = r.Int64(0);
  Row n = db.QueryRow("SELECT COUNT(*) FROM account_credentials WHERE account_id = ?", {id});
  const bool has_credential = n.ok() && n.Int64(0) > 0;
  // Without a sign-in of its own the account is switched off as the user
  // switches one off (no session starts for it, now or at the next start).
  auto w = has_credential
               ? db.Exec("UPDATE accounts SET cloud_mode = 0 WHERE id = ?", {id})
               : db.Exec("UPDATE accounts SET cloud_mode = 0, is_active = 0, sync_enabled = 0 WHERE id = ?", {id});
  if (!w) return Fail(w.error());
  // The second value tells the caller whether the account stays active with its own credential or
  // was switched off.
  return DeprovisionedAccount{id, has_credential};
}

Result<bool> GroupHasCloudAccount(Database& db, int64_t group_id) {
  // Group 0 is answered without a query.
  if (group_id == 0) return false;
  Row r = db.QueryRow("SELECT EXISTS(SELECT 1 FROM accounts WHERE group_id = ? AND cloud_mode = 1)", {group_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0) != 0;
}

}  // namespace kestiva::db
