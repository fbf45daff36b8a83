/*
 * Builds the callbacks through which the sync and history services reach the tab and contact code.
 * Those that need the database hold it weakly and lock it for the length of one call, so they
 * don't keep it open and answer with an error once it is closed. LocalAccountIDs() stands apart
 * and reads the accounts directly.
 */
#include "desktop/internal/wiring/wiring.h"

#include "core/base/stall.h"
#include "core/db/accounts/accounts.h"
#include "core/db/senders/profiles.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/base/log.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/sync_service.h"
#include "core/services/tabs/resolve/resolve.h"

namespace kestiva::wiring {

services::sync::ConnPoolOptions PoolOptions(Clock* clock) {
  services::sync::ConnPoolOptions opts;
  opts.clock = clock;
  opts.stall_dump = [](const std::string& reason) { DumpAllStacks(reason); };
  return opts;
}

void InstallTabSweep(services::sync::SyncService& sync) {
  // Taken once, at install time, so sync.DB must be set before this runs; otherwise the three
  // callbacks would report a closed database.
  std::weak_ptr<db::Database> weak = sync.DB;
  sync.UncategorizedTabRowIDs = [weak](int64_t account_id, int64_t limit) -> Result<std::vector<std::string>> {
    auto d = weak.lock();
    if (!d) return Fail(Error::New("the database is closed"));
    return db::UncategorizedTabRowIDs(*d, account_id, limit);
  };
  sync.CategorizeContext = [weak](int64_t account_id) -> Result<services::sync::folders::TabResolver> {
    auto d = weak.lock();
    if (!d) return Fail(Error::New("the database is closed"));
    auto account = db::GetAccount(*d, account_id);
    if (!account) {
      if (Is(account.error(), db::kErrNoRows)) return Fail(Errorf("account %lld not found", (long long)account_id));
      return Fail(account.error());
    }
    // Loaded once for each resolver and shared by the resolver's copies, so the rows of a run
    // don't load it again. A row without a tab gives an empty string.
    auto cat = std::make_shared<services::tabs::catContext>(services::tabs::loadCatContext(*d, *account));
    return services::sync::folders::TabResolver([cat](const db::EmailDB& row, const db::Folder& folder) {
      return cat->resolve(services::tabs::parseLabelsJSON(row.Labels), row, folder).tab.value_or("");
    });
  };
  sync.UnifyFiledThreads = [weak](int64_t account_id, const std::vector<std::string>& threads) -> Error {
    auto d = weak.lock();
    if (!d) return Error::New("the database is closed");
    return db::unifyThreadSplitInboxBatch(*d, account_id, threads, /*vip_only=*/true).err;
  };
}

// Captures history by reference, so history must outlive the returned callback. A failure is
// logged and goes no further, as the callback returns nothing.
std::function<void(int64_t account_id)> CloudCategorizeRepair(services::sync::history::HistoryService& history) {
  return [&history](int64_t account_id) {
    auto r = history.RecategorizeAccount(account_id);
    if (!r) Logf("cloud categorize repair[%lld]: %s", static_cast<long long>(account_id), r.error().Message().c_str());
  };
}

std::function<Result<int>(int64_t group_id)> ContactIndexer(std::shared_ptr<db::Database> db) {
  std::weak_ptr<db::Database> weak = db;
  return [weak](int64_t group_id) -> Result<int> {
    auto d = weak.lock();
    if (!d) return Fail(Error::New("the database is closed"));
    auto n = db::BackfillContactIndex(*d, group_id);
    if (!n) return Fail(n.error());
    return static_cast<int>(*n);
  };
}

std::vector<int64_t> LocalAccountIDs(db::Database& db) {
  std::vector<int64_t> out;
  auto all = db::ListAccounts(db);
  // To the caller, a failed listing looks the same as having no accounts.
  if (!all) return out;
  for (const auto& a : *all) {
    if (a.CloudMode) continue;
    auto has = db::AccountHasCredential(db, a.ID);
    // Leaves an account out when the check worked and found no credential; if the check itself
    // fails, the account stays in the list.
    if (has && !*has) continue;
    out.push_back(a.ID);
  }
  return out;
}

}  // namespace kestiva::wiring
