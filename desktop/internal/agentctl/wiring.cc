// The desktop's AI wiring; see wiring.h.
#include "desktop/internal/agentctl/wiring.h"

#include "core/agent/producers/ask_rank.h"
#include "core/agent/producers/thread_summary.h"
#include "core/db/agent/agent.h"

namespace kestiva::agentctl {

AIWiring WireAI(const AIWiringDeps& deps) {
  AIWiring w;
  // The settings service and the ranker below share this one list, and neither is handed a null.
  auto asks = deps.asks ? deps.asks : std::make_shared<NoAsks>();

  w.ai = std::make_shared<services::ai::AIService>();
  w.ai->DB = deps.db;
  w.ai->Asks = asks;
  w.ai->Metasync = deps.metasync;

  w.learning = std::make_shared<services::learning::LearningService>();
  w.learning->DB = deps.db;
  w.learning->Recategorize = deps.recategorize;
  w.learning->Metasync = deps.metasync;

  w.distiller = std::make_shared<services::learning::LearningDistiller>();
  w.distiller->DB = deps.db;
  w.distiller->Learning = w.learning;

  w.engine = std::make_shared<agent::Engine>();
  w.engine->DB = deps.db;
  w.engine->Host = "device";
  // The engine stores the closure that uses this pointer. A shared pointer there would make the
  // engine own itself, and it would not be freed.
  std::weak_ptr<agent::Engine> weak_engine = w.engine;
  w.engine->Mode = [weak_engine](int64_t group_id) {
    auto e = weak_engine.lock();
    // A lost engine or a missing database counts as "local"; "server" needs a group with cloud
    // sync on.
    return e && e->DB && db::GroupCloudSyncOn(*e->DB, group_id) ? std::string("server") : std::string("local");
  };
  std::weak_ptr<services::ai::AIService> weak_ai = w.ai;
  w.engine->Complete = [weak_ai](int64_t group_id) -> agent::CompleterPtr {
    // The engine does not keep the settings service alive. Once that service is gone a group
    // simply has no completer.
    auto ai = weak_ai.lock();
    return ai ? ai->Completer(group_id) : nullptr;
  };
  w.engine->Bodies = deps.bodies;
  // Each group's asks are ranked by its own model when it has one (models
  // are chosen per mailbox, so the choice is made at every run), else by
  // the rules.
  w.engine->Producers.Register(std::make_shared<agent::AskRankPerGroup>(asks));
  auto summary = std::make_shared<agent::ThreadSummary>();
  // Set before the producer is registered, so the engine does not hold one without it.
  summary->SenderContext = deps.sender_context;
  w.engine->Producers.Register(summary);

  w.control = std::make_shared<Service>();
  w.control->Engine = w.engine;
  return w;
}

// The hook does not keep the database open. After the database is gone a pass reports 0 rows
// pruned, not an error.
std::function<Result<int64_t>(const Context&, TimePoint, int)> EditionPruneHook(std::shared_ptr<db::Database> db) {
  std::weak_ptr<db::Database> weak = db;
  return [weak](const Context& ctx, TimePoint now, int limit) -> Result<int64_t> {
    auto d = weak.lock();
    if (!d) return int64_t{0};
    return db::PruneExpiredAgentOutputs(ctx, *d, {"edition.summary", "edition.topics"}, now, limit);
  };
}

}  // namespace kestiva::agentctl
