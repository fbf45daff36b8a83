// The hub AI's host over the hub's mail engine, its store and its vault:
// what the hub program hands HubAI.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/internal/cloudsync/engine.h"
#include "server/internal/hubai/hubai.h"
#include "server/internal/store/store.h"

namespace kestiva::server::hubai {

// The engine and the store outlive the host. Activity and snapshot kicks
// go to the engine's OnActivity and OnLumbetSnapshot hooks.
std::unique_ptr<AIHost> NewEngineHost(cloudsync::Engine& engine, store::Store& store);

// Starts the user's agent run whenever a sync pass or a backfill step of
// the user stored mail (chained after the hooks already installed).
void InstallAgentKicks(cloudsync::Engine& engine, std::shared_ptr<HubAI> ai);

// The hub AI's part of the phone's commands on the engine's phone
// companion (nothing without one): the decision on a proposal and the
// memory commands as their stages, the group's model for questions, the
// edition AI hook of the editions built for the phone, and the learning
// signal of a phone "done". `host` is the stages' own view of the users.
// Before the accounts resume.
void InstallLumbetAI(cloudsync::Engine& engine, std::shared_ptr<HubAI> ai, std::shared_ptr<AIHost> host);

// Whether the hub's start-up turns the agent on: KESTIVA_SERVER_AGENT "1",
// or not "0" while KESTIVA_LOCAL_AUTH is "1".
bool AgentWantedFromEnv();
// Whether it turns the learning loop on: KESTIVA_LUMBET_SNAPSHOTS "1", or
// not "0" while KESTIVA_LOCAL_AUTH is "1".
bool LearningLoopWantedFromEnv();

}  // namespace kestiva::server::hubai
