// Hooks that the program installs between services which do not know each
// other, made here rather than inline in main() so that each can be tested
// as the program installs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/error.h"
#include "core/services/sync/conn/pool.h"

namespace kestiva::db {
class Database;
}  // namespace kestiva::db
namespace kestiva::services::sync {
class SyncService;
}  // namespace kestiva::services::sync
namespace kestiva::services::sync::history {
class HistoryService;
}  // namespace kestiva::services::sync::history

namespace kestiva::wiring {

// The options of the program's connection pool: a lease that waited 20 s
// or more writes every thread's stack to the log (at most once a minute,
// DumpAllStacks). `clock` is for tests; null is the real clock.
services::sync::ConnPoolOptions PoolOptions(Clock* clock = nullptr);

// Installs the sessions' sweep of mail that is in no tab on `sync` (whose
// DB must be set): the store's candidates, the account's tab walk loaded
// once per sweep, and the VIP-only unify of the filed conversations.
void InstallTabSweep(services::sync::SyncService& sync);

// The cloud mail pull's one-time repair of an account whose mail the hub
// synced before it was ever sorted here (OnCloudCategorizeNeeded): that one
// account is recategorised; a failure is logged as "cloud categorize
// repair[<id>]: <error>".
std::function<void(int64_t account_id)> CloudCategorizeRepair(services::sync::history::HistoryService& history);

// Rebuilds a group's contact index from its mail (AccountService's
// ContactIndexer).
std::function<Result<int>(int64_t group_id)> ContactIndexer(std::shared_ptr<db::Database> db);

// The accounts whose mail this device works on itself at start, in account
// order: not synced through the hub (cloud mode), and holding a credential
// here (an account whose credential cannot be checked counts as holding
// one, so a failed read never skips an account's upkeep).
std::vector<int64_t> LocalAccountIDs(db::Database& db);

}  // namespace kestiva::wiring
