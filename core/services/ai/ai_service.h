// The AI settings, and the one place where an AI feature gets the model
// client of a mailbox (account group).
//
// It keeps the model configurations (OpenAI-compatible endpoints: base URL,
// model, API key), which configuration each group uses, each group's
// persona with the directives a model derives from it, and the switch that
// lets the action box use the model's ranking of asks. Everything lives in
// app settings, the keys sealed ("ai.cfgkey.<id>"); nothing is kept in
// memory, so a change takes effect with the next model request. While
// cross-device sync is on, configurations, assignments, personas and
// persona directives travel as records, and keys through the sync server's
// secret store.
//
// A key never reaches the page (it sees "hasKey"), a log line or the
// database file in the clear. There is no built-in model: a group has AI
// only once the user saved an endpoint and assigned it.
//
// The bound methods are the page's contract (their names and the JSON keys
// of their records); errors are the texts the page shows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/llm/llm.h"
#include "core/agent/producers/asks.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/assistant/directives.h"
#include "core/db/sqlite/database.h"
#include "core/services/ai/ask_score.h"
#include "core/services/ai/hub_secrets.h"
#include "core/services/ai/records.h"

namespace kestiva::services::ai {

inline constexpr char kDirectivesResendSetting[] = "ai_directives_resend_v1";

// One element of "ai.configs"; the key is never part of it.
struct StoredConfig {
  std::string ID;
  std::string Name;
  std::string Provider;  // shown, never used to reach the model
  std::string BaseURL;
  std::string Model;
};

// A configuration as the page sees it.
struct AIConfig {
  StoredConfig Config;
  bool HasKey = false;
  std::optional<std::vector<std::string>> Models;  // last listed; null when none
};

struct AIGroupAssignment {
  int64_t GroupID = 0;
  std::string GroupName;
  std::string ConfigID;    // "" when unassigned
  std::string ConfigName;  // "" when unassigned or unknown
};

struct AITestResult {
  bool OK = false;
  std::string Message;
  std::string Model;
  int64_t LatencyMs = 0;
};

struct AIRankStatus {
  bool Applied = false;
  std::optional<AskRankComparison> Score;  // null when not computed
};

class AIService {
 public:
  // ---- Wiring, set once before the first call.
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<HubSecrets> Hub;          // absent: keys stay on this device
  std::shared_ptr<RecordOutbox> Metasync;   // absent: no records
  std::shared_ptr<agent::AskLister> Asks;   // the action box's asks, for the rank status
  // Answers every group when set (the hub's fixed model).
  std::shared_ptr<const agent::llm::Completer> Override;
  // Runs the key upload and deletion in the background. Default: the
  // process's detached-task registry.
  std::function<void(std::function<void()>)> Background;

  // ---- Bound methods.
  Result<std::vector<AIConfig>> ListAIConfigs();
  Result<std::string> SaveAIConfig(const std::string& id, const std::string& name, const std::string& provider,
                                   const std::string& base_url, const std::string& model, const std::string& api_key);
  Error DeleteAIConfig(const std::string& id);
  Result<std::vector<AIGroupAssignment>> ListGroupAssignments();
  Error AssignGroup(int64_t group_id, const std::string& config_id);
  Result<std::string> GetPersona(int64_t group_id);
  Error SetPersona(int64_t group_id, const std::string& text);
  Error DeriveDirectives(const Context& ctx, int64_t group_id);
  Result<std::vector<db::Directive>> ListDirectives(int64_t group_id);
  // Its own error is always none; the outcome is in the result.
  Result<AITestResult> TestAIConfig(const std::string& id, const std::string& base_url, const std::string& model,
                                    const std::string& api_key);
  Result<std::vector<std::string>> ListAIModels(const std::string& id, const std::string& base_url,
                                                const std::string& api_key);
  Result<AIRankStatus> GetAIRankStatus(int64_t group_id, const std::vector<int64_t>& account_ids);
  Error SetAIRankApplied(bool applied);

  // ---- For the back end.
  // The group's model client behind the persona completer; null when the
  // group has no usable assignment (AI is not set up for that mailbox).
  std::shared_ptr<const agent::llm::Completer> Completer(int64_t group_id);
  // Every record again, for the cross-device engine's resend.
  Error BackfillSync();
  // The persona directive sets once more, once per database
  // ("ai_directives_resend_v1").
  Result<bool> ResendDirectivesOnce();

  // ---- Internal steps, named because several methods share them.
  std::string readConfigKey(const std::string& id);
  std::vector<StoredConfig> rawConfigs();
  Error writeConfigs(const std::vector<StoredConfig>& list);
  std::optional<StoredConfig> configForGroup(int64_t group_id);

 private:
  bool SyncEnabled();
  void RunInBackground(std::function<void()> fn);
  void enqueueAIConfigSync();
  bool hasPersonaDirectives(int64_t group_id);
  void enqueueAIAssignmentSync(int64_t group_id);
  void enqueuePersonaSync(int64_t group_id);
  void enqueueDirectiveSync(int64_t group_id);
  // Every stored API key to the sync server's secret store, in the
  // background (while sync is on and the server is known).
  void uploadStoredKeys();
  // The stored key of `id` when `typed` is blank.
  std::string KeyFor(const std::string& id, const std::string& typed);
};

// The settings keys.
std::string ConfigKeySetting(const std::string& id);  // "ai.cfgkey." + id
std::string AssignSetting(int64_t group_id);          // "ai.assign." + id
std::string PersonaSetting(int64_t group_id);         // "ai.persona." + id

// "ai.configs" read leniently: a missing or broken value is an empty list.
std::vector<StoredConfig> DecodeConfigs(const std::string& text);
std::string EncodeConfigs(const std::vector<StoredConfig>& list);

}  // namespace kestiva::services::ai
