// How the desktop program builds its AI engine and the services around it:
// one engine with host "device" that runs every group that is not a cloud
// group, the thread summary and the ask ranking (by the group's model, or
// by the rules for a group without one) as its producers,
// the AI settings' model client per group and the mail service's body
// download; the learnings with the tab re-sort after an applied action;
// the learning distiller; and the agent control over the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/agent.h"
#include "core/agent/producers/asks.h"
#include "core/agent/producers/thread_summary.h"
#include "core/base/context.h"
#include "core/db/sqlite/database.h"
#include "core/services/ai/ai_service.h"
#include "core/services/learning/distiller.h"
#include "core/services/learning/learning.h"
#include "desktop/internal/agentctl/agentctl.h"

namespace kestiva::agentctl {

struct AIWiring {
  std::shared_ptr<services::ai::AIService> ai;
  std::shared_ptr<services::learning::LearningService> learning;
  std::shared_ptr<services::learning::LearningDistiller> distiller;
  std::shared_ptr<agent::Engine> engine;
  std::shared_ptr<Service> control;
};

struct AIWiringDeps {
  std::shared_ptr<db::Database> db;
  // Downloads missing bodies (the mail service's EnsureBodies).
  agent::BodyFunc bodies;
  // Re-sorts a group's mail into tabs after a learning's action.
  std::function<void(int64_t group_id)> recategorize;
  // Where AI settings and learnings are recorded for the user's other
  // devices; none: nothing is recorded.
  std::shared_ptr<services::outbox::RecordOutbox> metasync;
  // The action box's asks; until it lists them, none.
  std::shared_ptr<agent::AskLister> asks;
  // The block about a thread's senders in summary prompts; unset: none.
  agent::SenderContextFunc sender_context;
};

AIWiring WireAI(const AIWiringDeps& deps);

// The monitoring pass's hook: expired outputs of the feed edition's kinds.
std::function<Result<int64_t>(const Context&, TimePoint, int)> EditionPruneHook(std::shared_ptr<db::Database> db);

// An ask list with nothing on it.
class NoAsks final : public agent::AskLister {
 public:
  Result<std::vector<agent::ActionAsk>> ListActionBox(int64_t) override { return std::vector<agent::ActionAsk>{}; }
};

}  // namespace kestiva::agentctl
