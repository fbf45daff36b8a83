// Command intent: a plain-language request about the open message ("snooze
// this till next Monday and flag it") becomes an ordered list of steps, each
// one of the commands the palette offers right now, with the time phrases
// of snoozes and to-dos resolved to instants and placements, and a short
// confirmation. The model chooses among the offered ids only; whatever it
// names besides is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/llm/llm.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite/database.h"
#include "core/services/hubagent/hubagent.h"
#include "core/tz/tz.h"

namespace kestiva::services::intent {

struct CommandOption {
  std::string ID;
  std::string Label;
  std::string Hint;
};

struct CommandStep {
  std::string ID;
  std::string Label;
  std::string SnoozeUntil;  // RFC 3339 UTC; omitted when empty
  std::string When;         // omitted when empty
  std::string Placement;    // add-todo: this_week, next_week, due_date, date
  std::string Date;         // placement "date": YYYY-MM-DD
};

struct CommandProposal {
  std::vector<CommandStep> Steps;
  std::string Say;
};

OrderedJson ToJSON(const CommandOption& o);
OrderedJson ToJSON(const CommandProposal& p);
Result<CommandProposal> ParseCommandProposal(const std::string& text);
Result<std::vector<CommandOption>> ParseCommandOptions(const Json& list);

class CommandIntentService {
 public:
  std::function<std::shared_ptr<const agent::llm::Completer>(int64_t group_id)> CompleterFor;
  std::shared_ptr<const agent::llm::Completer> Override;  // the hub's own model
  std::shared_ptr<db::Database> DB;                        // for the hub path only
  std::shared_ptr<hubagent::HubAgent> Cross;
  // The reference time and its zone; unset: now in this computer's zone.
  std::function<TimePoint()> Now;
  std::optional<tz::Zone> Zone;

  // ---- Bound method.
  Result<CommandProposal> Resolve(const Context& ctx, int64_t group_id, const std::string& request,
                                  const std::vector<CommandOption>& options);

  // ---- Steps.
  Result<CommandProposal> parseProposal(const std::string& reply, const std::vector<CommandOption>& options);
  std::optional<TimePoint> resolveWhen(const std::string& phrase);
  std::pair<std::string, std::string> resolveTodoWhen(const std::string& phrase);

 private:
  TimePoint now() const;
  tz::Zone zone() const;
};

// Trimmed and lower-cased; "after ", "in about " and "about " become "in ".
std::string normalizeWhenPhrase(const std::string& phrase);

}  // namespace kestiva::services::intent
