// The learning distiller: turns recurring patterns in the last 60 days of
// the user's reactions to AI output (agent signals) into proposed
// learnings, at most two per run, each a fixed sentence; no model.
//
// One distiller serves the desktop: it runs every group 2 minutes after
// the start and then hourly, and a group 30 s after the last nudge (the
// assistant and the watch service nudge it when they record a signal), so
// a burst of signals makes one run once it goes quiet. Runs of one
// distiller take turns, so an hourly pass and a nudged run of one group
// never both store the same proposal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/db/agent/agent.h"
#include "core/db/assistant/assistant.h"
#include "core/services/learning/learning.h"

namespace kestiva::services::learning {

struct DistilledProposal {
  std::string Key;   // the proposal's identity
  std::string Text;  // the learning's text
  std::vector<std::pair<std::string, std::string>> Action;  // stored as a JSON object
};

class LearningDistiller : public std::enable_shared_from_this<LearningDistiller> {
 public:
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<LearningService> Learning;  // records each proposal when set
  std::function<TimePoint()> Now;             // the 60-day window's reference
  Duration Debounce = std::chrono::seconds(30);
  Clock* Timers = nullptr;  // the debounce timers' clock; the real one when null

  ~LearningDistiller();
  // (Re)schedules the group's run Debounce from now.
  void nudge(int64_t group_id);
  // One run of every account group; failures are logged.
  void runAll();
  // The proposals stored for the group.
  Result<std::vector<DistilledProposal>> runGroup(int64_t group_id);
  // Waits (real time) until no nudged run is pending or running.
  bool WaitIdle(Duration limit);
  // Runs that runGroup started, for tests.
  int64_t Runs() const { return runs_.load(); }

 private:
  std::mutex mu_;  // guards timers_
  std::map<int64_t, std::shared_ptr<Timer>> timers_;
  std::mutex run_mu_;  // one group run at a time
  WaitGroup pending_;
  std::atomic<int64_t> runs_{0};
};

// The background task: 2 minutes after the start, then every hour, until
// ctx ends or the thread is dropped (on ctx's clock). Nothing without a
// distiller or a database.
std::jthread StartLearningDistiller(const Context& ctx, std::shared_ptr<LearningDistiller> d);

// At most 2 new proposals for the group: neither their key nor their text
// may be known from the existing learnings.
Result<std::vector<DistilledProposal>> distillNew(db::Database& db, int64_t group_id, TimePoint now,
                                                  const std::vector<db::Learning>& existing);
// The ordered candidates from the signal counts.
std::vector<DistilledProposal> distillCandidates(const std::vector<db::AgentSignalCount>& counts,
                                                 const std::set<std::string>& vip_senders);
// The first 12 hexadecimal digits of the text's SHA-1.
std::string shortHash(const std::string& text);

}  // namespace kestiva::services::learning
