// The work service: background analysis jobs ("what does the contract in
// this message commit me to?") that run without the user watching and end
// in a Markdown report, possibly with actions proposed for the user's
// approval. Jobs are durable (core/db/work) and survive restarts.
//
// Two workers per service claim queued jobs, oldest first, so at most two
// run at once and a burst of requests costs no threads. Deleting a running
// job cancels it: its model and connector calls stop with its context. A
// job that was started three times without finishing (it stopped the
// program each time) is failed at start instead of run again.
//
// For a group whose mail the hub syncs (a cloud-mode account), jobs are the
// hub's: created, listed, read and deleted there; a hub that fails makes
// every operation fall back to this device's table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/work/work.h"
#include "core/services/agenttools/proposal.h"
#include "core/services/agenttools/tools.h"

namespace kestiva::agent::llm {
class Completer;
}
namespace kestiva::services::hubagent {
class HubAgent;
}

namespace kestiva::services::work {

using CompleterPtr = std::shared_ptr<const agent::llm::Completer>;

class WorkService {
 public:
  // ---- Wiring, set once before the first call.
  std::shared_ptr<db::Database> DB;
  // The group's model client; unset: AI is not configured at all.
  std::function<CompleterPtr(int64_t group_id)> CompleterFor;
  mcp::MCPService* MCP = nullptr;
  // "work:update" with {"groupId"} to the page.
  std::function<void(const std::string& name, const Json& payload)> Emit;
  std::shared_ptr<agenttools::AgentToolHost> ToolHost;
  bool ServerSide = false;
  std::shared_ptr<hubagent::HubAgent> Cross;
  // The tools' clock, date finder and working-hours zone; the zone days are
  // read in; the tool table (null: the process's registry).
  agenttools::ToolEnvDeps ToolDeps;
  std::string Zone;
  const agenttools::ToolRegistry* Tools = nullptr;

  WorkService() = default;
  WorkService(const WorkService&) = delete;
  WorkService& operator=(const WorkService&) = delete;
  // Cancels running jobs and joins the workers.
  ~WorkService();

  // ---- Bound operations.
  Result<int64_t> CreateWork(int64_t group_id, const std::string& title, const std::string& prompt,
                             const std::string& source_email_id);
  Result<std::vector<db::WorkItem>> ListWork(int64_t group_id);
  Result<std::vector<db::WorkItem>> ListActiveWork(int64_t group_id);
  Result<db::WorkItem> GetWork(int64_t group_id, int64_t id);
  Error DeleteWork(int64_t group_id, int64_t id);
  Result<std::vector<agenttools::ActionProposal>> WorkActions(int64_t group_id, int64_t id);

  // Once at start: jobs left running go back to the queue (or fail after
  // three starts) and the workers take them.
  void RecoverAndRun();
  // Cancels running jobs and joins the workers; later jobs wait for a new
  // kick. Idempotent.
  void Stop();

  // ---- Steps, named for tests.
  struct Produced {
    std::string report;
    std::vector<agenttools::ActionProposal> proposals;
  };
  Result<Produced> produceWithActions(const Context& ctx, const db::WorkItem& item);
  // The address of the group's cloud-mode account when the hub runs its
  // jobs; "" otherwise.
  std::string delegates(int64_t group_id);
  // The number of jobs running now.
  int running() const;

 private:
  void notify(int64_t group_id);
  void kick();
  void workerLoop(std::stop_token st);
  void run(const db::WorkItem& item);

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  uint64_t kicks_ = 0;  // counts the moments a queued row may be waiting
  bool stopped_ = false;
  std::vector<std::jthread> workers_;
  std::map<int64_t, CancelFunc> running_;  // job id → its cancel
};

// A title from a request: its first line, trimmed, at most 60 characters
// with "…" after a cut.
std::string firstLine(std::string_view text, size_t n);
// Proposals stored with an item; blank or invalid text gives none.
std::vector<agenttools::ActionProposal> ParseWorkActions(std::string_view json);
// The page's and the hub's form of an item.
OrderedJson ToJSON(const db::WorkItem& w);
OrderedJson ItemsJSON(const std::vector<db::WorkItem>& list);
Result<db::WorkItem> ParseWorkItem(const Json& j);
Result<std::vector<db::WorkItem>> ParseWorkItems(std::string_view text);

}  // namespace kestiva::services::work
