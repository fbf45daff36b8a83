// The watch service: the user's standing watches on new mail of one account
// group and what they found. The user adds, pauses and deletes watches,
// reviews findings (dismisses them, or says whether they helped; verdicts
// become learning signals and make a noisy watch stricter), and asks for a
// check. A sweep applies a group's active watches to the newest messages of
// the group's accounts: through the hub when the hub syncs the group's mail,
// else with the group's model, else by the watches' own words. Each
// (message, watch) pair is evaluated once (scan marks), and a watch finds a
// thread once.
//
// Watch changes travel to the user's other devices as "watch_prompt"
// records; watches derived from a note on a sender never do. Findings and
// verdicts stay in the database where they were made.
//
// The service has no lock and no state of its own; consistency rests on
// the store's keys. Every operation does nothing without a database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/watches/watches.h"

namespace kestiva::agent::llm {
class Completer;
}
namespace kestiva::services::outbox {
class RecordOutbox;
}
namespace kestiva::services::hubagent {
class HubAgent;
struct ServerWatchFinding;
}

namespace kestiva::services::watch {

struct WatchFinding {
  int64_t PromptID = 0;
  std::string Prompt;
  std::string Scope;
  std::string ScopeKey;
  std::string ThreadKey;
  std::string EmailID;
  std::string Said;
  std::string CreatedAt;
};

struct WatchDisplay {
  int64_t ID = 0;
  std::string Scope;
  std::string ScopeKey;
  std::string Prompt;
  bool IsActive = false;
  std::string Sender;
  std::string Subject;
};

using CompleterPtr = std::shared_ptr<const agent::llm::Completer>;

class WatchService {
 public:
  // ---- Wiring, set once before the first call.
  std::shared_ptr<db::Database> DB;
  // The group's model client (the AI settings); null when it has none.
  std::function<CompleterPtr(int64_t group_id)> CompleterFor;
  // The group's persona text.
  std::function<Result<std::string>(int64_t group_id)> Persona;
  // Where watch changes go for the user's other devices; absent: nowhere.
  std::shared_ptr<outbox::RecordOutbox> Metasync;
  // Tells the learning distiller that the group has a new signal.
  std::function<void(int64_t group_id)> NudgeDistiller;
  // Used instead of the group's model when set (the hub); the hub route is
  // then never taken.
  CompleterPtr Override;
  // The hub's agent routes; absent on the hub and without a hub.
  std::shared_ptr<hubagent::HubAgent> Cross;

  // ---- Bound operations.
  Result<int64_t> AddWatch(int64_t group_id, const std::string& scope, const std::string& scope_key,
                           const std::string& prompt);
  Result<std::vector<db::WatchPrompt>> ListWatches(int64_t group_id, bool include_retired);
  Error SetWatchActive(int64_t watch_id, bool active);
  Error DeleteWatch(int64_t watch_id);
  Result<std::vector<WatchDisplay>> ListWatchesForDisplay(int64_t group_id);
  Result<std::vector<WatchFinding>> Findings(int64_t group_id, int limit);
  Error DismissFinding(int64_t watch_id, const std::string& thread_key);
  Error DismissAllFindings(int64_t group_id);
  Error RecordFindingFeedback(int64_t watch_id, const std::string& thread_key, bool useful);

  // The term path: a watch fires when every significant word of its text
  // occurs in the message.
  Result<int> EvaluateWatches(int64_t group_id, int64_t account_id, int limit);
  // The hub route, the group's model, or the term path, as the group allows.
  Result<int> SweepWatches(const Context& ctx, int64_t group_id, int64_t account_id, int limit);
  Result<int> EvaluateWatchesWithModel(const Context& ctx, int64_t group_id, int64_t account_id, int limit);

  // Watches derived from the user's note on a sender (at most four).
  Result<std::vector<std::string>> DeriveSenderWatches(const Context& ctx, int64_t group_id, const std::string& sender,
                                                       const std::string& note);
  Result<std::vector<db::WatchPrompt>> RefreshSenderWatchesFromNote(const Context& ctx, int64_t group_id,
                                                                    const std::string& sender,
                                                                    const std::string& note);
  Result<std::vector<db::WatchPrompt>> ListSenderNoteWatches(int64_t group_id, const std::string& sender);

  // ---- Steps, named because tests and the sweep share them.
  void recordFindingSignal(int64_t watch_id, const std::string& thread_key, bool useful);
  std::vector<db::WatchPrompt> unscanned(const std::vector<db::WatchPrompt>& lenses, const std::string& email_id);
  std::vector<db::WatchPrompt> unspoken(const std::vector<db::WatchPrompt>& lenses, const std::string& thread_key);
  Result<std::map<int, std::string>> askWatchModel(const Context& ctx, const agent::llm::Completer& client,
                                                   const std::vector<db::WatchPrompt>& lenses,
                                                   const std::map<int64_t, std::pair<int, int>>& counts,
                                                   const db::WatchCandidate& c);
  int applyServerWatchFindings(int64_t group_id, const std::vector<hubagent::ServerWatchFinding>& findings);
  // Whether the hub sweeps this group: no override, the hub agent wanted,
  // a hub client and a cloud-mode account of the group.
  std::string hubAccountFor(int64_t group_id);
  // Every watch, active and retired, newest first, of each group whose sync
  // the user switched on (sender-note watches stay here); a failed listing
  // ends it.
  Error BackfillSync();

 private:
  void enqueueWatchPromptSync(const db::WatchPrompt& w, bool deleted);
  // The group's candidates: of one of its accounts, or of all of them for
  // account 0 (never another group's mail).
  Result<std::vector<db::WatchCandidate>> candidates(int64_t group_id, int64_t account_id, int limit);
  // The finding is recorded unless the user dismissed it and no newer
  // message of the thread arrived since; recording lifts the dismissal.
  Result<bool> recordUnlessDismissed(int64_t watch_id, const std::string& thread_key, const std::string& email_id,
                                     const std::string& said, const std::string& message_time);
};

// ---- Lenses and match terms.

// The active watches that apply to a message, closest scope first (thread;
// sender and note; tab; group), at most 5.
std::vector<db::WatchPrompt> LensesFor(const std::vector<db::WatchPrompt>& watches, const std::string& thread_key,
                                       const std::string& sender, const std::string& tab_id);
std::vector<std::string> watchTerms(std::string_view text);
// ("mentions a, b, c, d", matched).
std::pair<std::string, bool> MatchWatch(std::string_view watch_text, std::string_view message_text);

// "watch: unusable reply": the model's answer does not decode.
extern const Error ErrUnusableReply;
// Findings by instruction position (0-based), said texts cut to 160 bytes;
// ErrUnusableReply when no object decodes.
Result<std::map<int, std::string>> parseWatchFindings(std::string_view reply, int count);

// An incoming "watch_prompt" record for a local group.
Error ApplySyncedWatchPrompt(db::Database* db, int64_t group_id, const std::string& payload, bool deleted);

}  // namespace kestiva::services::watch
