// The entry points through which the desktop's sync hooks start background
// content work: the body backfill pass and the warm-up of new arrivals.
// The jobs go to the task runner the caller passes; coalescing there keeps
// at most one pass of a kind in flight.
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
                        [weak, account_ids](const Context& ctx, BackfillProgress& progress) -> Error {
                          auto self = weak.lock();
                          if (!self) return {};
                          return self->runBackfillPass(ctx, progress, account_ids);
                        }});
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
