// The assistant's tool layer, shared by the question-answering loops and
// the background work items: the tool table, the environment of one
// question, and the dispatcher that turns one tool call of the model into
// one text for the model.
//
// The table's rows come from a registry that the features fill at start-up
// (the read tools of the calendar and to-do services, the write tools that
// only propose actions, the action box's tag listing); the connectors' MCP
// tools come through the connector service. Read tools run at once; write
// tools return a proposal, which the run keeps for the user's approval.
// Nothing here fails the loop: every problem becomes a text the model can
// correct itself from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/services/agenttools/phrases.h"
#include "core/services/agenttools/proposal.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::services::mcp {
class MCPService;
}

namespace kestiva::services::agenttools {

using ToolClass = std::string;
inline constexpr char kRead[] = "read";
inline constexpr char kWrite[] = "write";

struct ToolEnv;
class ToolRegistry;

// Other people's free/busy, where the mailbox can read it.
class AgentToolHost {
 public:
  virtual ~AgentToolHost() = default;
  virtual bool FreeBusyAvailable(int64_t group_id) = 0;
  // The free/busy answer as the calendar service writes it (JSON list).
  virtual Result<std::string> FreeBusy(const Context& ctx, int64_t group_id, const std::vector<std::string>& emails,
                                       TimePoint from, TimePoint to) = 0;
};

struct Tool {
  std::string Name;         // lower case with underscores
  std::string Description;  // write tools' begin with "PROPOSE"
  std::string ArgsHint;     // an example argument object
  ToolClass Class;          // kRead or kWrite
  std::string Risk;         // write tools: "low", "outward", "setting"
  std::function<Result<std::string>(const Context&, ToolEnv&, std::string_view args)> Run;
  std::function<Result<ActionProposal>(const Context&, ToolEnv&, std::string_view args)> Propose;
};

struct ToolEnv {
  db::Database* DB = nullptr;
  int64_t GroupID = 0;
  TimePoint Now{};
  std::string Zone;  // the zone days and hours are read in
  std::string FocusEmailID;
  // The numbered messages the inbox assistant showed the model; "" when a
  // number is not in the set.
  std::function<std::string(int64_t)> WorkingSet;
  std::shared_ptr<AgentToolHost> Host;
  mcp::MCPService* MCP = nullptr;
  bool ServerSide = false;
  // Reads dates and times in text (the calendar data's date finder).
  std::shared_ptr<const DateFinder> Dates;
  // Where the table's rows come from; null: the process's registry.
  const ToolRegistry* Registry = nullptr;
  // The free times free_slots listed last in this question (JSON list as
  // the availability service writes it); a slotIndex N is the N-th.
  std::string slots;
};

// The rows features register, in the order of the table (emails_with_tag
// 7th, free_busy 9th and only when the mailbox can read free/busy, the
// ten write tools after). A row registered twice replaces the first.
class ToolRegistry {
 public:
  using Available = std::function<bool(const ToolEnv&)>;
  void Register(Tool row, Available available = nullptr);
  // The table for one question: the registered rows that are available, in
  // the table's order (rows the table does not name follow in the order
  // they were registered).
  std::vector<Tool> TableFor(const ToolEnv& env) const;

  // The process's registry.
  static ToolRegistry& Default();

 private:
  struct Entry {
    Tool row;
    Available available;
    size_t seq = 0;
  };
  mutable std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
  size_t next_seq_ = 0;
};

// The position of a tool in the table (1 to 19), or 0 for a name it does
// not list.
int TablePosition(std::string_view name);

// The table for one question, from the environment's registry.
std::vector<Tool> agentTools(const ToolEnv& env);

struct ToolEnvDeps {
  Clock* clock = nullptr;  // default: the real clock
  std::shared_ptr<const DateFinder> dates;
  // The zone the user's working hours name (or the given zone, or the
  // system's): the calendar services' reading of them.
  std::function<std::string(db::Database&, int64_t group_id, const std::string& zone)> working_zone;
};
ToolEnv newToolEnv(db::Database* db, int64_t group_id, const std::string& focus_email_id, const std::string& zone,
                   const ToolEnvDeps& deps = {});

// Decodes a tool's arguments into its record: empty text and null decode
// nothing; a failure is "the args are not valid for this tool (%v)".
Error toolArgs(std::string_view args, const std::function<Error(std::string_view json)>& decode);

// "emailId" as the model writes it: a number (a working-set number) or a
// text (a message id, or such a number as text).
struct emailRef {
  int64_t num = 0;
  std::string raw;
};
// From the raw JSON value of "emailId"; nullopt for absent or null, an
// error for anything but a number or a text.
Result<std::optional<emailRef>> ParseEmailRef(std::string_view json_value);
// The message a reference names (or the focus message), checked to be in
// the environment's mailbox.
Result<db::EmailDB> email(const ToolEnv& env, const std::optional<emailRef>& ref);

// The tool call parts of the model's reply.
struct agentToolCall {
  bool list = false;
  std::string name;
  std::string args;  // raw JSON, decoded by the tool
};
struct inboxMCPArgs {
  bool list = false;
  std::string server;
  std::string tool;
  std::string args;  // raw JSON object
};
// The "mcp" and "tool" members of the model's reply object; "tool" may be a
// bare name.
struct agentSharedAction {
  std::optional<inboxMCPArgs> mcp;
  std::optional<agentToolCall> tool;
};
agentSharedAction ParseSharedAction(std::string_view reply_json);

// Texts over 6000 bytes keep their first 6000 characters ("…" when more
// were cut) and get "\n(cut — ask for less)".
std::string clip(std::string_view text);

// The tool state of one question.
class agentToolRun {
 public:
  agentToolRun(ToolEnv env, int budget);

  // (text for the model, handled). Not handled only without a call or an
  // environment.
  std::pair<std::string, bool> dispatchAgentAction(const Context& ctx, const inboxMCPArgs* mcp,
                                                   const agentToolCall* tool);

  const std::vector<ActionProposal>& proposals() const { return proposals_; }
  const std::vector<Tool>& table() const { return table_; }
  int calls() const { return calls_; }
  ToolEnv& env() { return env_; }

 private:
  std::string listTools(const Context& ctx);
  std::string runMCP(const Context& ctx, const inboxMCPArgs& call);
  std::string propose(const Context& ctx, const Tool& row, std::string_view args);

  ToolEnv env_;
  bool has_env_ = true;
  std::vector<Tool> table_;
  int calls_ = 0;
  int budget_;
  std::vector<ActionProposal> proposals_;
};

inline constexpr size_t kMaxProposals = 5;
inline constexpr size_t kClipBytes = 6000;

}  // namespace kestiva::services::agenttools
