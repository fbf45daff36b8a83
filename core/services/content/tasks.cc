// The entry points through which the desktop's sync hooks start background
// content work: the body backfill pass and the warm-up of new arrivals.
// The jobs go to the task runner the caller passes; coalescing there keeps
// at most one pass of a kind in flight.
#include <map>

#include "core/services/content/content_service.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::content {
namespace {

constexpr int64_t kMostArrivalsWarmed = 5;

}  // namespace

void ContentService::submitBackfillBodies(const TaskSubmitter& runner, const std::vector<int64_t>& account_ids) {
  if (!runner || account_ids.empty()) return;
  std::string title = "Caching email bodies";
  if (std::string label = backfillScopeLabel(account_ids); !label.empty()) title += " \u2014 " + label;
  std::weak_ptr<ContentService> weak = weak_from_this();
  runner(BackgroundTask{"backfill-body", title, true, false,
                        [weak, account_ids, runner](const Context& ctx, BackfillProgress& progress) -> Error {
                          auto self = weak.lock();
                          if (!self) return {};
                          std::map<int64_t, Duration> come_back;
                          Error err = self->runBackfillPass(ctx, progress, account_ids, &come_back);
                          for (const auto& [id, after] : come_back) self->comeBackToBackfill(runner, id, after);
                          return err;
                        }});
}

void ContentService::comeBackToBackfill(const TaskSubmitter& runner, int64_t account_id, Duration after) {
  {
    std::lock_guard lk(come_back_mu_);
    if (!come_back_.insert(account_id).second) return;
  }
  std::weak_ptr<ContentService> weak = weak_from_this();
  // Waits outside the task runner, which would otherwise hold a worker and
  // the pass's kind for the whole wait; ended with the account's scope.
  auto wait = [weak, runner, account_id, after](const Context& ctx) {
    const bool ended = ctx.WaitFor(after);
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->come_back_mu_);
      self->come_back_.erase(account_id);
    }
    if (!ended) self->submitBackfillBodies(runner, {account_id});
  };
  if (RunDetached) {
    RunDetached(AccountScope(account_id), "body backfill again", wait);
  } else {
    GoDetached(AccountScope(account_id), "body backfill again", wait);
  }
}

void ContentService::kickBackfillForArrival(const TaskSubmitter& runner, int64_t account_id, int64_t arrivals) {
  if (arrivals < 1) return;
  if (arrivals <= kMostArrivalsWarmed) {
    std::weak_ptr<ContentService> weak = weak_from_this();
    int n = static_cast<int>(arrivals);
    auto warm = [weak, account_id, n](const Context& ctx) {
      if (auto self = weak.lock()) self->WarmRecentBodies(ctx, account_id, n);
    };
    if (RunDetached) {
      RunDetached(AccountScope(account_id), "warm recent bodies", warm);
    } else {
      GoDetached(AccountScope(account_id), "warm recent bodies", warm);
    }
  }
  submitBackfillBodies(runner, {account_id});
}

}  // namespace kestiva::services::content
