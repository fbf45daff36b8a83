// The agent control service: the page's handle on the agent engine. It says
// where a group's AI work runs and which producers exist, produces or
// fetches a conversation's summary from wherever that work runs, and runs
// the ranking of the action box's asks on demand.
//
// A group the sync server runs is summarised there; when the server cannot
// be reached the synced copy answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/agent.h"
#include "core/agent/hub.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace kestiva::agentctl {

struct Status {
  bool Runs = false;      // "runs": this device runs the group's AI work
  std::string Runner;     // "runner": "this device", "sync server" or "none"
  std::vector<std::string> Kinds;  // "kinds"
  bool HasCompleter = false;       // "hasCompleter"
};
OrderedJson ToJSON(const Status& s);

class Service {
 public:
  std::shared_ptr<agent::Engine> Engine;             // absent: not configured
  std::shared_ptr<agent::ThreadSummaryViaServer> Cross;  // absent: no sync server
  Duration SummaryLimit = std::chrono::seconds(120);
  Duration RankLimit = std::chrono::seconds(60);

  Status GetAgentStatus(int64_t group_id);
  // Both produce anew on this device; the refresh flag goes to the server.
  // The summary object, or null when the server answers none.
  Result<Json> SummariseThread(const Context& ctx, int64_t group_id, const std::string& thread_key);
  Result<Json> RefreshThreadSummary(const Context& ctx, int64_t group_id, const std::string& thread_key);
  // The newest unexpired stored summary; nullopt when there is none.
  Result<std::optional<Json>> GetThreadSummary(int64_t group_id, const std::string& thread_key);
  // The number of rankings stored.
  Result<int> RunAskRank(const Context& ctx, int64_t group_id);

 private:
  Result<Json> summarise(const Context& ctx, int64_t group_id, const std::string& thread_key, bool refresh);
};

}  // namespace kestiva::agentctl
