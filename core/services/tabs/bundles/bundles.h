// Bundles: the user's per-sender bundle rules as the page manages them
// (BundlesService), and the totals shown on a bundle row, computed on
// demand, shared between identical concurrent requests and cached for one
// write generation of the database (BundleTotals).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/lists.h"
#include "core/events/emitter.h"
#include "core/services/tabs/manage/outbox.h"

namespace kestiva::services::tabs {

struct SetBundleRuleRequest {
  int64_t AccountID = 0;
  std::string SenderEmail;
  std::string Mode;
};

struct RemoveBundleRuleRequest {
  int64_t AccountID = 0;
  std::string SenderEmail;
};

struct ListBundleRulesRequest {
  std::vector<int64_t> AccountIDs;
};

inline constexpr char kBundleSenderRecord[] = "bundle_rule_sender";
inline constexpr char kBundleSenderSubjectRecord[] = "bundle_rule_sender_subject";
inline constexpr char kBundleResendSetting[] = "bundle_rule_resend_v1";

class BundlesService {
 public:
  std::shared_ptr<db::Database> DB;  // required
  std::shared_ptr<events::Emitter> Events;
  std::shared_ptr<TabRecordOutbox> Metasync;  // absent: nothing is recorded

  // A changed mode travels as the old kind's deletion and the new kind's
  // record; the page hears "emails:new" and "bundles:changed" after every
  // successful write, also one that changed nothing.
  Error SetBundleRule(const SetBundleRuleRequest* req);
  Error RemoveBundleRule(const RemoveBundleRuleRequest* req);
  // An absent request gives an empty list.
  Result<std::vector<db::BundleRule>> ListBundleRules(const ListBundleRulesRequest* req);
  // Every bundle rule of every account again.
  Error BackfillSync();
  // The same once per installation ("bundle_rule_resend_v1"), only while
  // cross-device sync is on; true when it republished.
  Result<bool> ResendBundleRulesOnce();

 private:
  void enqueueBundleModeChange(int64_t account_id, const std::string& sender, const std::string& old_mode,
                               const std::string& new_mode);
  void notifyChanged(int64_t account_id, const std::string& sender);
};

// The scope key of a totals request: "[1 2]|<condition>|<JSON of args>".
std::string bundleTotalsScope(const std::vector<int64_t>& account_ids, const std::string& condition,
                              const db::Args& args);

// Totals of one write generation. A store under an older generation is
// dropped; one under a newer generation (or into a full map) starts over.
class bundleTotalsCache {
 public:
  static constexpr size_t kMaxEntries = 4096;
  void store(uint64_t gen, const std::string& scope, const std::vector<db::BundleTotals>& totals);
  // Completes the pending bundle rows it holds totals for, only when the
  // generation is the cache's own.
  void fill(uint64_t gen, const std::string& scope, std::vector<db::Email>& rows);

 private:
  std::mutex mu_;  // guards gen_, m_
  uint64_t gen_ = 0;
  std::optional<std::map<std::string, db::BundleTotals>> m_;
};

// The mail listing's account scope: one account, the group's active
// accounts, or every account (nullopt); `empty` when the scope holds none.
struct AccountScope {
  std::optional<std::vector<int64_t>> ids;
  bool empty = false;
};
Result<AccountScope> scopeAccountIDs(db::Database& db, const db::EmailFilter* filter);

// The bundle totals of the mail listing (GetBundleTotals of the page's
// email service) with the cache the threaded listing fills from.
class BundleTotals {
 public:
  std::shared_ptr<db::Database> DB;  // required
  Duration FlightLimit = std::chrono::seconds(15);

  // Empty without a filter, a tab id or keys, and for an empty scope.
  // Identical requests at the same time share one computation, which runs
  // apart from any caller under FlightLimit; each caller waits for it or for
  // its own context.
  Result<std::vector<db::BundleTotals>> GetBundleTotals(const Context& ctx, const db::EmailFilter* filter,
                                                        const std::vector<db::BundleKey>& keys);
  bundleTotalsCache& cache() { return shared_->cache; }
  // Computations started so far.
  int64_t Computations() const;

 private:
  struct Flight {
    bool done = false;
    Result<std::vector<db::BundleTotals>> result;
  };
  struct Shared {
    bundleTotalsCache cache;
    std::mutex mu;  // guards flights, computations and every Flight
    std::condition_variable cv;
    std::map<std::string, std::shared_ptr<Flight>> flights;
    int64_t computations = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kestiva::services::tabs
