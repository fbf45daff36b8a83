// How groups and accounts are known across the user's devices: a group's
// UUID (the same on every device that shares it; local row ids never
// travel), groups made, renamed and removed from synced records, each
// account's cross-device switch, and cloud mode (the hub syncs the account
// and this device only mirrors it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// ---- Group identity.

// The group's UUID, made and stored when it has none. Two first calls at
// once hand out the same UUID. A missing group is kErrNoRows.
Result<std::string> GetOrCreateGroupUUID(Database& db, int64_t group_id);
// nullopt when no group has the UUID.
Result<std::optional<int64_t>> GroupIDByUUID(Database& db, const std::string& uuid);
// Creates or updates the group a synced record names. A group with that
// UUID is updated (its name made free of other groups' names); otherwise a
// group of exactly that name that never came from a synced record adopts
// the UUID and keeps its name; otherwise a new group is made, under a free
// name ("Work (2)" .. "Work (99)" when "Work" is taken).
Result<int64_t> UpsertAccountGroupByUUID(Database& db, const std::string& uuid, const std::string& name,
                                         const std::optional<std::string>& color,
                                         const std::optional<std::string>& icon, int64_t sort_order);
// Removes the group another device removed: false, changing nothing, for
// an empty or unknown UUID and for a group that still has accounts.
// Otherwise, in one transaction, its drafts move to the first other group
// (they are the user's unsent mail) and its settings rows and the group go.
Result<bool> DeprovisionAccountGroup(Database& db, const std::string& uuid);
// Whether a synced group record was applied for the UUID.
bool groupUUIDWasSynced(Database& db, const std::string& uuid);
// The name itself or "%s (%d)" for 2..99, whichever no other group than
// `ignore_group` holds; the name itself when all are taken or a lookup
// fails.
std::string availableGroupName(Database& db, const std::string& name, int64_t ignore_group);

// ---- The per-account cross-device switch.

Error SetAccountCrossDeviceSync(Database& db, int64_t account_id, bool on);
Error SetAllAccountsCrossDeviceSync(Database& db, bool on);
Result<std::vector<int64_t>> CrossDeviceSyncAccountIDs(Database& db);
// The switch of the account with that address (case ignored); false when
// there is none.
Result<bool> AccountCrossDeviceEnabled(Database& db, const std::string& address);

struct AccountSyncKeyRow {
  std::string Address;  // as stored
  bool On = false;
  bool Found = false;
};
Result<AccountSyncKeyRow> AccountSyncKey(Database& db, int64_t account_id);

struct CrossDeviceAccountRow {
  int64_t ID = 0;
  std::string Email;
  bool SyncEnabled = false;
  bool CloudMode = false;
};
// Every account, by address.
Result<std::vector<CrossDeviceAccountRow>> ListCrossDeviceAccounts(Database& db);

// ---- Cloud mode.

Error SetAccountCloudMode(Database& db, int64_t account_id, bool on);
// On the point-read pool; a missing account is kErrNoRows.
Result<bool> AccountCloudMode(Database& db, int64_t account_id);
Result<std::vector<Account>> CloudModeAccounts(Database& db);
// The account a synced cloud-account record describes, found by address
// ignoring case (lowest id), made when missing ("cloud" sign-in, set up,
// in cloud mode, taking part in cross-device sync). An "outlook" account
// without a transport gets one from its sign-in kind; a transport chosen
// earlier stays.
Result<int64_t> UpsertCloudAccountAuth(Database& db, const std::string& email, const std::string& provider,
                                       int64_t group_id, const std::string& imap_host, int64_t imap_port,
                                       const std::string& auth_type, const std::string& sync_transport);
Result<int64_t> UpsertCloudAccount(Database& db, const std::string& email, const std::string& provider,
                                   int64_t group_id, const std::string& imap_host, int64_t imap_port);
struct DeprovisionedAccount {
  int64_t ID = 0;  // 0: no account has the address (compared exactly)
  bool KeptActive = false;
};
// Out of cloud mode; an account without a credential of its own is
// switched off, since this device cannot sync it.
Result<DeprovisionedAccount> DeprovisionCloudAccount(Database& db, const std::string& email);
Result<bool> GroupHasCloudAccount(Database& db, int64_t group_id);

}  // namespace kestiva::db
