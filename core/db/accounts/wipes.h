// Account-wide removals, each one write transaction that leaves the
// database as it was when any statement fails: clearing an account that
// failed half-way through onboarding, deleting an account with all its
// data, and wiping an account's synced mail before a full re-sync. Also the
// display name proposed from the account's own sent mail.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// "db: account already onboarded"; compare by identity.
extern const Error ErrAccountAlreadyOnboarded;

// The most used sender name of the 50 newest live messages (of any
// account) sent from the account's address; empty when none. Never writes.
Result<std::string> AutoDiscoverAccountDisplayName(Database& db, int64_t account_id);
// Removes an unfinished account with this exact address and its rows; false
// when there is none, ErrAccountAlreadyOnboarded when setup completed.
Result<bool> ClearFailedOnboarding(Database& db, const std::string& address);
// The account, its credential, settings and every row that belongs to it.
// An unknown id succeeds and changes nothing.
Error DeleteAccountAndData(Database& db, int64_t account_id);
// The account's synced mail and the state derived from it; the account, its
// credential, aliases, signature and settings stay, last_sync becomes NULL.
Error ClearAccountSyncedData(Database& db, int64_t account_id);

}  // namespace kestiva::db
