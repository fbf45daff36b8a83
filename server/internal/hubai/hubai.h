// The hub's AI: each account group's model settings resolved from the
// user's synced records and vault-sealed keys, the devices' AI requests
// answered from the user's hub mail database, and proactive work after new
// mail within daily budgets.
//
// Everything the hub around it provides comes through one AIHost: the
// user's synced records and secrets, the loaded users with their mail
// database and data key, and the hooks that tell devices and the phone that
// something changed. The hub program gives it the engine's (engine_host.h);
// tests give it a recording fake.
//
// Every wait, budget clock and debounce runs on the HubAI's Clock, so tests
// drive time with FakeClock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/agent/agent.h"
#include "core/agent/llm/llm.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/agent/agent.h"
#include "core/db/mcp/mcp_servers.h"
#include "core/services/mcp/mcp_service.h"
#include "core/db/sqlite/database.h"
#include "core/metasync/metasync.h"
#include "core/services/edition/edition.h"
#include "core/services/agenttools/proposal.h"
#include "core/services/hubagent/hubagent.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/triage/highlights.h"
#include "server/internal/api/mail_engine.h"

namespace kestiva::services::work {
class WorkService;
}
namespace kestiva::services::assistant {
class EmailAskService;
}
namespace kestiva::services::agenttools {
class AgentToolHost;
class ToolRegistry;
}
namespace kestiva::services::watch {
struct WatchFinding;
}
namespace kestiva::mcp {
struct OAuthToken;
}

namespace kestiva::server::hubai {

using CompleterPtr = std::shared_ptr<const agent::llm::Completer>;

// A loaded user as the hub AI sees it.
struct AIUser {
  std::string id;
  std::shared_ptr<db::Database> db;
  // A fresh copy of the user's data key; empty when none is escrowed or it
  // does not open.
  std::function<std::vector<uint8_t>()> dek;
  // Makes message bodies available in the user's database; unset: every id
  // counts as asked for and skipped.
  agent::BodyFunc bodies;
  // Ends when the user's sync state stops.
  Context life;
};

class AIHost {
 public:
  virtual ~AIHost() = default;
  // The user's loaded state, or null; never loads.
  virtual std::shared_ptr<AIUser> LoadedUser(const std::string& user) = 0;
  // The same, loading the user when needed.
  virtual Result<std::shared_ptr<AIUser>> User(const std::string& user) = 0;
  // Sorted.
  virtual std::vector<std::string> LoadedUserIDs() = 0;

  // ---- Synced records (payloads sealed with the data key).
  // In server-sequence order.
  virtual Result<std::vector<metasync::SyncRecord>> Records(const std::string& user, const std::string& ns) = 0;
  // The highest server sequence of the namespace (0 when empty): any write
  // to the namespace raises it.
  virtual Result<int64_t> RecordsHead(const std::string& user, const std::string& ns) = 0;
  virtual Result<std::optional<std::string>> RecordHLC(const std::string& user, const std::string& ns,
                                                       const std::string& key) = 0;
  virtual Result<bool> PutRecordIfAbsent(const std::string& user, const metasync::SyncRecord& r) = 0;
  virtual Error PutRecordsAccepted(const std::string& user, const std::vector<metasync::SyncRecord>& records) = 0;

  // ---- User secrets, sealed by the hub's vault. "" when missing or when
  // it does not open.
  virtual std::string OpenUserSecret(const std::string& user, const std::string& name) = 0;
  virtual Error SealUserSecret(const std::string& user, const std::string& name, const std::string& plain) = 0;

  // ---- The mail database's side of records the hub wrote itself.
  // The hub's account groups whose accounts the user's "cloud_account"
  // records place in the group UUID.
  virtual std::vector<int64_t> LocalGroupIDsForUUID(const std::string& user, std::string_view key,
                                                    const std::string& uuid) = 0;
  // A sender decision ("vip", "block", "allow", "feed") of the logical key
  // (account address, "|", sender), set or cleared.
  virtual void ApplySenderDecision(const std::string& user, const std::string& key, const std::string& decision,
                                   bool deleted) = 0;
  // A "split_inbox_rule" record, applied and its group's recent mail
  // filed again.
  virtual void ApplySplitInboxRecord(const std::string& user, std::string_view key, const metasync::SyncRecord& r) = 0;

  // ---- The hub calendar.
  // Other people's free and busy time through the account's calendar; a
  // failure a device may act on carries an api::CalendarGridError.
  virtual Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(
      const Context& ctx, const std::string& user, const std::string& account, const std::vector<std::string>& emails,
      const std::string& from, const std::string& to) = 0;

  // ---- The phone's commands an approved action becomes: a reader
  // command ("rsvp", "task_add", "task_schedule", "task_state",
  // "task_suggest_dismiss", "event_create", "event_update"; nullopt: no
  // result object) and an availability command ("availability",
  // "working_hours_set"). Errors are sentences for the user.
  virtual Result<std::optional<OrderedJson>> RunReaderCommand(const std::string& user, const OrderedJson& cmd) = 0;
  virtual Result<OrderedJson> RunAvailabilityCommand(const std::string& user, const OrderedJson& cmd) = 0;

  // ---- Hooks.
  // A change the user's devices should pull.
  virtual void Activity(const std::string& user) = 0;
  // A rebuild of the user's phone snapshot.
  virtual void KickSnapshot(const std::string& user) = 0;
};

// The resolved AI settings of one group.
struct ResolvedConfig {
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  std::string Persona;
  std::vector<std::string> Learnings;
};

// Who asked for a run.
enum class runTrigger { triggerDevice = 0, triggerRefresh = 1, triggerProactive = 2 };

// "agent: proactive budget used".
extern const Error ErrProactiveBudget;
// "server agent disabled".
extern const Error ErrAgentDisabled;
// "not found": a thread with no message in the group's accounts (the
// route answers 404).
inline const Error& ErrThreadNotInGroup = api::ErrAgentNotFound;

// The phone command kinds the hub AI's two stages take: an approved or
// dismissed proposal ("agent_action") and the learning loop's "memory",
// "memory_answer", "feedback" and "caught_feedback". Their keys are read
// leniently: a key of another type reads as empty.
bool IsHubAIPhoneKind(std::string_view type);

class HubAI {
 public:
  // The host outlives the HubAI. `clock` null: the real clock.
  explicit HubAI(AIHost* host, Clock* clock = nullptr);
  ~HubAI();
  HubAI(const HubAI&) = delete;
  HubAI& operator=(const HubAI&) = delete;

  // ---- Life.
  // Turns the agent on (the device endpoints answer, new mail starts
  // runs). `log` null: the process log.
  void EnableAgent(std::function<void(const std::string&)> log = nullptr);
  bool AgentEnabled();
  // Ends background work and waits for it.
  void Stop();
  // New mail for the user: starts one agent run unless one runs or the
  // last started less than 2 minutes ago.
  void kickAgent(const std::string& user);
  // The user's agent run, on the caller's thread (kickAgent's task).
  void runAgentForUser(const std::string& user);
  // Waits for every background task, started ones included (tests).
  void waitTasks();
  // Blocks until no agent run of the user is in progress (tests).
  void waitAgentIdle(const std::string& user);

  // ---- Replacements (tests and benchmarks).
  // The model of every group instead of the resolved one's completer (the
  // resolution still decides whether a group has AI).
  std::function<CompleterPtr(const ResolvedConfig&)> completerFactory;
  // The connectors' HTTP client (a test's trusts its own CA and keeps the
  // public-only guard); unset: the connector service's guarded one.
  std::optional<net::Client> mcpHTTP;
  // Run deadline of one agent run (180 s).
  Duration agentRunDeadline = std::chrono::seconds(180);
  // Replaces the proactive steps of one group (tests of the run's order).
  std::function<void(const Context&, const std::shared_ptr<AIUser>&, const std::string&, int64_t)> proactiveStep;

  // ---- Configuration and completers.
  // The group's model; without one, `why` (when given) says what is missing
  // in the user's words.
  std::pair<ResolvedConfig, bool> resolveAgentConfig(const std::string& user, int64_t group_id,
                                                     std::string* why = nullptr);
  CompleterPtr groupCompleter(const std::string& user, int64_t group_id);
  // Why no model answers for the group ("" when one does).
  std::string noModelReason(const std::string& user, int64_t group_id);
  struct accountAI {
    std::shared_ptr<AIUser> us;
    db::Account account;
    CompleterPtr completer;
  };
  Result<accountAI> agentAccountCompleter(const std::string& user, const std::string& address);
  std::optional<std::string> recordPayload(const std::string& user, std::string_view key, const std::string& ns,
                                           const std::string& logical_key);
  std::vector<std::string> learnings(const std::string& user, std::string_view key, const std::string& uuid);
  std::string deviceGroupUUID(const AIUser& us, std::string_view key, int64_t group_id);
  std::string openUserSecret(const std::string& user, const std::string& name);

  // ---- Budgets and run locks.
  TimePoint hubNow() const;
  std::shared_ptr<std::mutex> hubRunLock(const std::string& key);
  bool proactiveAllowed(const std::string& user, const std::string& key);
  void noteRun(const std::string& user, const std::string& key, runTrigger t);
  void maybePruneHubAIState();
  void pruneHubAIState(TimePoint now);
  void pruneProactiveState(TimePoint now);
  // The user's agent engine (ask ranking and thread summaries).
  std::shared_ptr<agent::Engine> engineFor(const AIUser& us);

  // ---- Highlights, recaps and thread summaries.
  std::string inboxSig(const AIUser& us, int64_t group_id);
  std::string directiveSig(const AIUser& us, int64_t group_id);
  Result<services::triage::InboxHighlightsResult> hubHighlights(const Context& ctx, const std::shared_ptr<AIUser>& us,
                                                                const std::string& user, int64_t group_id,
                                                                const CompleterPtr& completer, runTrigger t);
  Result<services::hubagent::InboxSummary> hubSummary(const Context& ctx, const std::shared_ptr<AIUser>& us,
                                                      const std::string& user, int64_t group_id,
                                                      const CompleterPtr& completer, runTrigger t);
  // The cached recap and highlights of the group with the signature each
  // was made for; nullopt when none is cached. Never runs a model.
  std::optional<std::pair<std::string, services::hubagent::InboxSummary>> cachedSummary(const std::string& user,
                                                                                        int64_t group_id);
  std::optional<std::pair<std::string, services::triage::InboxHighlightsResult>> cachedHighlights(
      const std::string& user, int64_t group_id);
  // nullopt: no stored summary, or one whose payload is not an object.
  Result<std::optional<Json>> threadSummary(const Context& ctx, const std::shared_ptr<AIUser>& us,
                                            const std::string& user, int64_t group_id, const std::string& thread_key,
                                            runTrigger t);
  int refreshStaleThreadSummaries(const Context& ctx, const std::shared_ptr<AIUser>& us, const std::string& user,
                                  int64_t group_id);
  void runProactiveAI(const Context& ctx, const std::shared_ptr<AIUser>& us, const std::string& user,
                      int64_t group_id);

  // ---- Device endpoints (the answers in the routes' wire forms).
  Result<OrderedJson> CommandIntent(const std::string& user, const std::string& account, const std::string& sentence,
                                    const std::vector<api::CommandOption>& options);
  Result<OrderedJson> ReplyDraft(const std::string& user, const std::string& account, const std::string& message_id,
                                 const std::string& instruction);
  Result<OrderedJson> ThreadSummary(const std::string& user, const std::string& account,
                                    const std::string& thread_key, bool refresh);
  Result<OrderedJson> AskThread(const std::string& user, const std::string& account, const std::string& message_id,
                                const std::string& question);
  Result<OrderedJson> AskInbox(const std::string& user, const std::string& account, const std::string& question,
                               const std::string& focus_message_id);
  Result<OrderedJson> InboxHighlights(const std::string& user, const std::string& account, bool refresh);
  Result<OrderedJson> SummarizeInbox(const std::string& user, const std::string& account, bool refresh);
  Result<OrderedJson> EmailFacts(const std::string& user, const std::string& account, const std::string& message_id);
  Result<int64_t> CreateWork(const std::string& user, const std::string& account, const std::string& title,
                             const std::string& prompt, const std::string& message_id);
  Result<OrderedJson> ListWork(const std::string& user, const std::string& account, bool active);
  Result<OrderedJson> GetWork(const std::string& user, const std::string& account, int64_t id);
  Error DeleteWork(const std::string& user, const std::string& account, int64_t id);
  Error RecordDeviceSignal(const std::string& user, const api::HubSignal& s);
  std::shared_ptr<services::work::WorkService> workServiceFor(const std::shared_ptr<AIUser>& us,
                                                               const std::string& user);
  std::string rekeyWatchDetail(const AIUser& us, int64_t group_id, const std::string& detail);
  services::hubagent::ServerHighlights highlightsWire(const AIUser& us,
                                                      const services::triage::InboxHighlightsResult& r);

  // ---- Learning loop.
  struct hubLearning {
    std::string Key, Text, Source, Status, Action, HLC;
    bool Deleted = false;
  };
  struct LumbetLearning {
    std::string Key, Text, Status, Source;
  };
  struct LumbetCaught {
    int64_t PromptID = 0;
    std::string ThreadKey, EmailID, Watch, Said, Sender, Subject;
  };
  // Distils every loaded user 2 minutes after the call and then hourly,
  // and sweeps watches 3 minutes after it and then every 10 minutes.
  void EnableLearningLoop(std::function<void(const std::string&)> log = nullptr);
  bool loopOn();
  // A distillation of the user 30 s after the last nudge.
  void nudgeDistill(const std::string& user);
  std::pair<int, Error> distillUser(const std::string& user);
  bool hasGroup(const AIUser& us, int64_t group_id);
  std::vector<hubLearning> learningRecords(const AIUser& us, std::string_view key, const std::string& uuid);
  Error recordLumbetSignal(const AIUser& us, int64_t group_id, const std::string& email_id,
                           const std::string& reaction, const std::string& detail);
  void recordLumbetDone(const AIUser& us, const std::string& command);
  Result<std::vector<LumbetLearning>> lumbetMemory(const AIUser& us, int64_t group_id);
  int memoryWaiting(const AIUser& us, std::string_view key, int64_t group_id);
  Error answerLearning(const AIUser& us, int64_t group_id, const std::string& learning_key,
                       const std::string& answer);
  Error applyLearningEffect(const AIUser& us, std::string_view key, const std::string& uuid,
                            const std::string& action);
  Result<bool> liveRecord(const std::string& user, const std::string& ns, const std::string& key);
  // The phone's learning commands' answer (JSON), nullopt when the command
  // is not one of them.
  std::optional<std::string> execLearningCommand(const AIUser& us, const std::string& command);

  // ---- Watch sweeps.
  Result<OrderedJson> SweepWatches(const std::string& user, const std::string& account);
  Result<std::vector<services::hubagent::ServerWatchFinding>> sweepWatchesHeld(const std::shared_ptr<AIUser>& us,
                                                                               const std::string& user,
                                                                               const db::Account& account,
                                                                               const CompleterPtr& completer);
  int sweepWatchesOnce();
  int sweepUserWatches(const std::string& user);
  Error timerSweep(const std::shared_ptr<AIUser>& us, const std::string& user, const db::Account& account);
  bool loopHasAI(const std::string& user, int64_t group_id);
  std::shared_ptr<std::mutex> watchSweepLock(const std::string& user, int64_t account_id);
  void noteWatchSweep(const std::string& user, int64_t account_id);
  bool sweptRecently(const std::string& user, int64_t account_id);
  void dropWatchCache(const std::string& user, int64_t group_id);
  std::vector<LumbetCaught> lumbetCaught(const AIUser& us, int64_t group_id, TimePoint now);
  Error caughtFeedback(const AIUser& us, int64_t group_id, int64_t prompt_id, const std::string& thread_key,
                       bool helpful);

  // ---- MCP servers of the user's groups.
  std::shared_ptr<services::mcp::MCPService> serverMCPService(const std::shared_ptr<AIUser>& us,
                                                              const std::string& user);
  Result<std::vector<db::MCPServerRow>> resolveMCPServers(const std::string& user, int64_t group_id);
  Result<services::mcp::GrantStore::Grant> mcpLoadGrant(const std::string& user, int64_t group_id,
                                                        const db::MCPServerRow& row);
  Error mcpSaveGrant(const std::string& user, int64_t group_id, const std::string& name,
                     const ::kestiva::mcp::OAuthToken& token);
  std::string groupUUIDFor(const std::string& user, int64_t group_id);

  // ---- Edition AI.
  struct editionReq {
    int64_t groupID = 0;
    std::string day, zone, scope;
    std::vector<int64_t> ids;
    std::vector<std::string> emails;
    std::string key;
  };
  struct editionOpen {
    std::string zone;
    std::vector<std::string> scope;
    TimePoint at{};
  };
  struct editionOutcome {
    std::string status;
    int calls = 0;
    std::string model;
    int retryAfter = 0;
    std::optional<services::edition::FeedEdition> edition;
    Error err;
  };
  Result<OrderedJson> EditionAI(const std::string& user, const std::string& account, const std::string& day,
                                const std::string& zone, const std::vector<std::string>& scope);
  // For editions the hub builds itself (the phone's): the cached AI
  // applied, a background run started when some is missing.
  void editionHook(const Context& ctx, const std::shared_ptr<AIUser>& us, const std::string& user,
                   services::edition::FeedEdition& e);
  void proactiveEdition(const std::shared_ptr<AIUser>& us, const std::string& user, int64_t group_id);
  editionOutcome runEditionAI(const Context& ctx, const std::shared_ptr<AIUser>& us, const std::string& user,
                              std::optional<services::edition::FeedEdition> edition, runTrigger t,
                              const editionReq& r);
  void kickEditionAI(const std::shared_ptr<AIUser>& us, const std::string& user,
                     const services::edition::FeedEdition& edition, const editionReq& r);
  Result<editionReq> editionRequest(const AIUser& us, const std::string& user, int64_t group_id,
                                    const std::string& day, const std::string& zone,
                                    const std::vector<std::string>& scope);
  Result<services::edition::FeedEdition> buildEdition(const Context& ctx, const AIUser& us, const editionReq& r);
  int editionRetryAfter(const AIUser& us, const services::edition::FeedEdition& e, TimePoint now);
  void maybePruneEditionOutputs(const std::shared_ptr<AIUser>& us, const std::string& user);
  void pruneEditionState(TimePoint now);
  void noteEditionOpen(const std::string& user, int64_t group_id, const std::string& source, const std::string& zone,
                       const std::vector<std::string>& scope);
  std::vector<editionOpen> editionOpensLately(const std::string& user, int64_t group_id);
  void noteEditionResult(const std::string& key, const std::string& status);
  bool editionFailedRecently(const std::string& key);
  bool editionProactiveAllowed(const std::string& user, const std::string& key);
  void noteEditionRun(const std::string& user, const std::string& key, runTrigger t);

  // ---- Agent actions the phone approves or dismisses.
  // The answer to a decrypted "agent_action" command; nullopt for any other
  // command.
  std::optional<std::string> execAgentActionCommand(const AIUser& us, const std::string& command);
  Result<OrderedJson> runAgentAction(const AIUser& us, const std::optional<services::agenttools::ActionProposal>& p,
                                     const std::string& decision, const std::string& zone);
  // `repeat`: set when the proposal was carried out before and its first
  // result answers.
  Result<OrderedJson> approveAgentAction(const AIUser& us, const std::string& zone,
                                         const services::agenttools::ActionProposal& p, bool* repeat = nullptr);
  void recordActionSignal(const AIUser& us, const std::string& action, const services::agenttools::ActionProposal& p);

  // ---- The tool host of the assistant and the work items.
  // The address of the group's first account that can answer free/busy;
  // "" when none can.
  std::string freeBusyEmail(const AIUser& us, int64_t group_id);
  std::shared_ptr<services::agenttools::AgentToolHost> toolHostFor(const std::shared_ptr<AIUser>& us);
  // The assistant's calendar and to-do tools (reads, proposals, free/busy
  // where the host can answer it) over the user's hub database; the hub
  // keeps them apart from the process's table, which a desktop's own
  // tools fill.
  std::shared_ptr<const services::agenttools::ToolRegistry> toolsFor(const std::shared_ptr<AIUser>& us);
  Result<std::vector<services::hubclient::FreeBusyResult>> hostCalendarFreeBusy(
      const Context& ctx, const std::string& user, const std::string& account, const std::vector<std::string>& emails,
      const std::string& from, const std::string& to);

  // ---- Hooks and replacements of the loop.
  // The findings of a sweep, for the phone's important mail; unset: none.
  std::function<void(const std::string& user, int64_t group_id, const std::vector<services::watch::WatchFinding>&)>
      reportWatchImportant;
  // Called on every nudge and every distillation (tests).
  std::function<void(const std::string& user)> onNudge, onDistill;
  Duration debounceTest = Duration::zero();
  std::function<bool(const std::string& user, int64_t group_id)> hasAI;
  std::function<Error(const std::shared_ptr<AIUser>&, const std::string& user, const db::Account&)> sweep;

 private:
  struct opened {
    std::string key;
    bool deleted = false;
    std::optional<std::string> plain;  // nullopt: did not open
    std::optional<Json> json;          // the payload as JSON; nullopt: not JSON
  };
  struct nsCache {
    int64_t head = -1;
    std::vector<opened> records;
  };
  // The namespace's records opened with `key`, cached per user and
  // namespace while the store's head stays; null on a read failure.
  std::shared_ptr<const nsCache> openedRecords(const std::string& user, std::string_view key, const std::string& ns);
  Context deadline(Duration d, const Context& parent, CancelFunc* cancel) const;
  bool spawn(std::function<void()> fn);
  void agentLogf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  CompleterPtr makeCompleter(const ResolvedConfig& c);

  AIHost* const host_;
  Clock* const clock_;

  std::mutex cacheMu_;  // guards cache_
  std::map<std::string, std::shared_ptr<const nsCache>> cache_;

  std::mutex agentMu_;  // guards the agent's fields below
  std::condition_variable agentCv_;  // a run ended
  bool agentOn_ = false;
  std::function<void(const std::string&)> agentLog_;
  std::map<std::string, TimePoint> agentLastRun_;
  std::set<std::string> agentRunning_;
  std::map<std::string, std::shared_ptr<agent::Engine>> engines_;

  struct hubBudget {
    std::string day;
    int n = 0;
  };
  std::mutex hubMu_;  // guards the proactive state below
  std::map<std::string, std::shared_ptr<std::mutex>> keys_;
  std::map<std::string, TimePoint> lastRun_;
  std::map<std::string, hubBudget> budget_;
  std::map<std::string, TimePoint> seen_;
  TimePoint prunedAt_{};

  std::mutex editionMu_;  // guards the edition state below
  std::map<std::string, editionOpen> editionOpened_;
  std::map<std::string, TimePoint> editionFailedAt_;
  std::map<std::string, hubBudget> editionBudget_;
  std::map<std::string, TimePoint> editionPrunedAt_;

  struct highlightsEntry {
    std::string sig;
    services::triage::InboxHighlightsResult res;
  };
  struct summaryEntry {
    std::string sig;
    services::hubagent::InboxSummary sum;
  };
  std::mutex summaryMu_;  // guards the two caches
  std::map<std::string, highlightsEntry> highlightsCache_;
  std::map<std::string, summaryEntry> summaryCache_;

  struct watchEntry {
    std::string sig;
    std::vector<services::hubagent::ServerWatchFinding> findings;
  };
  std::map<std::string, watchEntry> watchCache_;  // guarded by summaryMu_

  std::mutex loopMu_;  // guards the loop's fields below
  bool loopOn_ = false;
  std::function<void(const std::string&)> loopLog_;
  std::map<std::string, std::shared_ptr<Timer>> distillTimers_;
  std::map<std::string, std::shared_ptr<std::mutex>> sweepLocks_;
  std::map<std::string, TimePoint> lastSweep_;
  bool passRunning_ = false;
  void loopLogf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  std::mutex workSvcMu_;  // guards workSvcs_
  std::map<std::string, std::shared_ptr<services::work::WorkService>> workSvcs_;
  std::map<std::string, std::shared_ptr<services::mcp::MCPService>> workMCP_;  // the work services' connectors
  std::map<std::string, std::shared_ptr<const services::agenttools::ToolRegistry>> workTools_;  // and their tools

  std::mutex tasksMu_;  // guards tasks_, stopped_
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> tasks_;
  bool stopped_ = false;
  Context root_;
  CancelFunc cancelRoot_;
};

// The assistant over the user's hub database with the group's model, as
// the hub runs it (server side, bodies fetched through the user's mail).
std::unique_ptr<services::assistant::EmailAskService> hubAskService(const std::shared_ptr<AIUser>& us,
                                                                   const CompleterPtr& completer);

// "ed|" user "|" group "|" day "|" zone, and "|" scope when scoped.
std::string editionRunKey(const std::string& user, int64_t group_id, const std::string& day, const std::string& zone,
                          const std::string& scope);

// "%d-%d-%s" of the next hub clock after `prev` at `now`, device "kestiva-hub".
std::string hubClockAfter(const std::string& prev, TimePoint now);

}  // namespace kestiva::server::hubai
