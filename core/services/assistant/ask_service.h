// The assistant's service over an account group's mail: the highlights
// panel's decisions (done, dismiss, reopen) and the signals of what the
// user does with a sender's mail, and the panel's topic lists (user-named
// checklists that group the group's to-dos).
//
// The bound methods are the page's contract (their names and the JSON keys
// of their records); errors are the texts the page shows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/agent/llm/llm.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/highlights/highlights.h"
#include "core/db/sqlite/database.h"
#include "core/db/topics/topics.h"
#include "core/services/agenttools/tools.h"
#include "core/services/assistant/inbox.h"
#include "core/services/hubagent/hubagent.h"
#include "core/services/outbox/record_outbox.h"
#include "core/services/triage/highlights.h"

namespace kestiva::services::mcp {
class MCPService;
}
namespace kestiva::services::learning {
class LearningService;
}

namespace kestiva::services::assistant {

class EmailAskService {
 public:
  // ---- Wiring, set once before the first call.
  std::shared_ptr<db::Database> DB;
  // Where decisions go to the user's other devices; absent: nowhere.
  std::shared_ptr<outbox::RecordOutbox> Metasync;
  // Tells the learning distiller that the group has new signals.
  std::function<void(int64_t group_id)> NudgeLearning;
  // The group's model (the AI settings); null when the group has none.
  std::function<std::shared_ptr<const agent::llm::Completer>(int64_t group_id)> CompleterFor;
  // Answers every group when set (the hub's own model); the hub is then
  // never asked.
  std::shared_ptr<const agent::llm::Completer> Override;
  // The hub's agent routes; absent on the hub and without a hub.
  std::shared_ptr<hubagent::HubAgent> Cross;
  // The group's connectors, for the tools; absent: none.
  mcp::MCPService* MCP = nullptr;
  // Records learnings adopted from the hub for the other devices.
  learning::LearningService* Learning = nullptr;
  // Other people's free/busy for the tools.
  std::shared_ptr<agenttools::AgentToolHost> ToolHost;
  // The tool table's rows; null: the process's registry.
  const agenttools::ToolRegistry* Tools = nullptr;
  bool ServerSide = false;  // true only on the hub
  std::string ToolZone;     // empty: the user's working-hours zone
  // Fetches missing bodies of those messages (the content service).
  std::function<void(const Context&, const std::vector<std::string>&)> EnsureBodies;

  // ---- Bound methods.
  // A question over the mailbox, focused on the open message when one is
  // given; `items` are the rows of the view the user looks at.
  Result<InboxAnswer> AskInboxFocused(const Context& ctx, int64_t group_id, const std::string& question,
                                      const std::string& focus_email_id, const std::vector<InboxItem>& items);
  Result<InboxAnswer> AskInbox(const Context& ctx, int64_t group_id, const std::string& question,
                               const std::vector<InboxItem>& items);
  // From the full text of one message and the listing, in one model call.
  Result<InboxAnswer> AskInboxWithBodyFocused(const Context& ctx, int64_t group_id, const std::string& question,
                                              const std::string& email_id, const std::string& focus_email_id,
                                              const std::vector<InboxItem>& items);
  Result<InboxAnswer> AskInboxWithBody(const Context& ctx, int64_t group_id, const std::string& question,
                                       const std::string& email_id, const std::vector<InboxItem>& items);
  Result<std::vector<AskHistoryTurn>> AskInboxHistory(int64_t group_id);
  Error ClearAskInboxHistory(int64_t group_id);
  // A question about one message's thread, with the tools; its own stored
  // conversation.
  Result<EmailAnswer> Ask(const Context& ctx, const std::string& email_id, const std::string& question);
  Result<std::vector<AskHistoryTurn>> AskHistory(const std::string& email_id);
  Error ClearAskHistory(const std::string& email_id);
  // One answer from what a search of the whole group finds.
  Result<GroupAnswer> AskGroup(const Context& ctx, int64_t group_id, const std::string& question);
  // A Markdown recap of today's inbox mail.
  Result<hubagent::InboxSummary> SummarizeInbox(const Context& ctx, int64_t group_id, bool refresh);
  // The group's open priorities and tasks after a new ranking of its
  // unread VIP and Imbox mail (and the Feed tab's mail from VIPs). A group
  // whose mail the hub syncs asks the hub first; `refresh` only reaches
  // the hub. Store failures after the model answered are logged.
  Result<triage::InboxHighlightsResult> InboxHighlights(const Context& ctx, int64_t group_id, bool refresh);
  // The facts of one person-to-person message, read by the group's model
  // once (from the hub for a group whose mail the hub syncs). Never an
  // error: every outcome is a status.
  hubagent::EmailFactsResult EmailFacts(const std::string& email_id);
  // "done", "dismissed" or "open" (reopens); any other state, or no
  // database, does nothing. Only the store's error is reported.
  Error ResolveHighlight(int64_t group_id, int64_t highlight_id, const std::string& state);
  // What the user did with a message of a sender ("open", "done",
  // "dismiss", "reply", "set_aside", ...). Never fails the caller: a store
  // error is logged. The sender is stored as the message's address when
  // the message is known here, so a display name never stands for a sender.
  Error RecordSignal(int64_t group_id, const std::string& sender, const std::string& email_id,
                     const std::string& action);
  Error RecordFeedback(int64_t group_id, const std::string& sender, const std::string& email_id,
                       const std::string& action, const std::string& detail);

  // The panel's open to-dos; without a database an empty list. Never fails.
  Result<std::vector<triage::ExtractedTask>> ListChecklist(int64_t group_id);
  // "open", "done" or "dismissed"; anything else, a missing item or no
  // database does nothing. The change travels to the other devices.
  Error SetChecklistState(int64_t group_id, int64_t id, const std::string& state);

  // Without a database the topic list methods do nothing and answer a zero
  // id, an empty list or no error.
  // Lists made here are the user's ("user"); a name the group already
  // uses gives that list's id.
  Result<int64_t> CreateTopicList(int64_t group_id, const std::string& name, const std::string& description);
  Result<std::vector<db::TopicList>> ListTopicLists(int64_t group_id);
  Error RenameTopicList(int64_t group_id, int64_t list_id, const std::string& name, const std::string& description);
  Error SetTopicListActive(int64_t group_id, int64_t list_id, bool active);
  Error DeleteTopicList(int64_t group_id, int64_t list_id);

  // ---- Internal steps.
  // Records a decision's change for the other devices: the withdrawal of
  // the previous decision and the new one, keyed by the thread of the
  // row's account. Nothing when the states are equal or the account does
  // not take part.
  void enqueueHighlightStateChange(const db::HighlightItem& row, const std::string& previous,
                                   const std::string& next, const std::string& decided_at);
  // The group's open priorities as the panel shows them (at most 50):
  // calendar mail and messages a closed row names left out.
  std::vector<triage::InboxHighlight> openHighlights(int64_t group_id);
  // Stores the hub's picks (those whose message is here) and its tasks.
  void applyServerHighlights(int64_t group_id, const std::vector<hubagent::ServerHighlight>& highlights,
                             const std::vector<hubagent::ServerTask>& tasks);
  std::shared_ptr<const agent::llm::Completer> completerFor(int64_t group_id);
  // The signal's forward to the hub, for a group whose mail the hub syncs.
  void forwardSignal(int64_t group_id, const std::string& sender, const std::string& email_id,
                     const std::string& action, const std::string& detail);
  // The sender as signals store it: the message's own address when known.
  std::string signalSender(const std::string& sender, const std::string& email_id);

  // ---- The question loops' steps.
  struct AskRun;
  std::shared_ptr<const agent::llm::Completer> inboxCompleter(int64_t group_id);
  std::shared_ptr<const agent::llm::Completer> summaryCompleter(int64_t group_id);
  std::optional<AskFocus> resolveAskFocus(int64_t group_id, const std::string& focus_id);
  void storeAskTurn(int64_t group_id, const std::string& key, const std::string& question, const EmailAnswer& answer,
                    const std::optional<AskFocus>& focus);
  std::vector<AskSource> readdressSources(int64_t group_id, std::vector<AskSource> sources);
  std::vector<agenttools::ActionProposal> readdressActions(int64_t group_id,
                                                           std::vector<agenttools::ActionProposal> actions);
  std::vector<LearningProposal> adoptHubProposals(int64_t group_id, const std::vector<LearningProposal>& proposals);
  Result<InboxAnswer> askInboxAgent(const Context& ctx, const agent::llm::Completer& model, int64_t group_id,
                                    const std::string& question, const std::optional<AskFocus>& focus,
                                    const std::vector<InboxItem>& items);
  std::pair<std::string, int> buildContextN(const std::vector<std::string>& ids, size_t budget);
  std::vector<std::string> askSenders(const std::string& email_id, const std::vector<std::string>& ids);
  agenttools::ToolEnv toolEnv(int64_t group_id, const std::string& focus_id);
  std::optional<std::pair<std::string, InboxItem>> focusPreload(AskRun& run, const std::string& id);
  std::string runInboxSearch(AskRun& run, const Json& search);
  std::string peopleLookup(AskRun& run, const std::string& text);
  std::string readInboxBodies(const Context& ctx, AskRun& run, const std::vector<int64_t>& numbers);
  std::string recordRemember(AskRun& run, const Json& remember);
  int64_t groupOf(int64_t account_id);
  Result<EmailAnswer> askThreadWithTools(const Context& ctx, const agent::llm::Completer& model, int64_t group,
                                         const std::string& thread_key, int included, const std::string& email_id,
                                         const std::vector<std::string>& thread, const std::string& context,
                                         std::string system, const std::string& question, bool connectors);

 private:
  void recordSignal(int64_t group_id, const std::string& sender, const std::string& email_id,
                    const std::string& action, const std::string& detail, const char* what);
};

}  // namespace kestiva::services::assistant
