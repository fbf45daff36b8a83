// A group's history as the page sees it: how far back its mail reaches,
// what wider windows would bring (summed over the accounts), and a cancel
// of every history pass of its accounts.
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/log.h"
#include "core/db/accounts/settings.h"
#include "core/db/sqlite/database.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;

nlohmann::ordered_json ToJSON(const GroupHistoryState& s) {
  return nlohmann::ordered_json{{"window_days", s.WindowDays}, {"everything", s.Everything}};
}

bool HistoryService::groupAutoExtendEnabled(int64_t groupID) {
  auto [enabled, err] = db::GetAutoExtendEnabled(db(), groupID);
  if (err) {
    Logf("auto-extend idle: group %lld: read auto-download switch: %s", ll(groupID), err.Message().c_str());
    return true;
  }
  return enabled;
}

bool HistoryService::groupHasHistoryLeft(int64_t groupID, const std::string& scope) {
  auto ids = db::ListActiveAccountIDsByGroup(db(), groupID);
  if (!ids) return false;
  for (int64_t id : *ids) {
    auto acc = db::GetAccount(db(), id);
    if (acc && acc->CloudMode) continue;
    if (!accountHistoryFacts(id, scope).Complete) return true;
  }
  return false;
}

Result<GroupHistoryState> HistoryService::GroupHistoryStateFor(int64_t groupID, const std::string& scope_in) {
  const std::string scope = scope_in.empty() ? "inbox" : scope_in;
  auto ids = db::ListActiveAccountIDsByGroup(db(), groupID);
  if (!ids) return Fail(Wrap("group history state: list accounts", ids.error()));
  GroupHistoryState out;
  if (ids->empty()) return out;
  out.Everything = true;
  std::optional<TimePoint> frontier;
  for (int64_t id : *ids) {
    historyFacts f = accountHistoryFacts(id, scope);
    if (!f.Complete) out.Everything = false;
    if (!f.Complete && f.HasOldest && f.Frontier && (!frontier || *f.Frontier > *frontier)) frontier = f.Frontier;
  }
  if (frontier) {
    auto days = std::chrono::duration_cast<std::chrono::hours>(sync_.clockRef().Now() - *frontier).count() / 24;
    out.WindowDays = days > 0 ? static_cast<int>(days) : 30;
  }
  return out;
}

Result<EstimateResult> HistoryService::EstimateGroupExtendCounts(int64_t groupID, const std::vector<int>& windows) {
  auto ids = db::ListActiveAccountIDsByGroup(db(), groupID);
  if (!ids) return Fail(Wrap("estimate group extend: list accounts", ids.error()));
  EstimateResult out;
  std::mutex mu;
  std::vector<std::thread> tasks;
  for (int64_t id : *ids) {
    tasks.emplace_back([&, id] {
      try {
        auto [r, err] = EstimateExtendCounts(id, windows);
        if (err) {
          Logf("estimate group extend: account %lld: %s", ll(id), err.Message().c_str());
          return;
        }
        std::lock_guard lk(mu);
        for (const auto& [w, n] : r.Counts) out.Counts[w] += n;
        for (const auto& [w, n] : r.TrashSpamCounts) out.TrashSpamCounts[w] += n;
        out.GmailLabelOverlap = out.GmailLabelOverlap || r.GmailLabelOverlap;
      } catch (const std::exception& e) {
        Logf("estimate group extend: account %lld recovered panic: %s", ll(id), e.what());
      }
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

void HistoryService::CancelGroupHistory(int64_t groupID) {
  auto ids = db::ListActiveAccountIDsByGroup(db(), groupID);
  if (!ids) return;
  for (int64_t id : *ids) sync_.CancelExtendInitialSync(id);
}

}  // namespace kestiva::services::sync::history
