// Learnings: standing guidance the system remembers for one mailbox
// (account group), such as treating a school's mail as important, which
// every model request of the group carries once active. Some carry an
// action, a concrete routing change applied once on approval: make an
// address or a whole domain VIP, or route a domain's mail to a tab.
//
// Learnings come from the user (active at once), from the assistant's
// remember step and from the learning distiller (both "proposed", waiting
// for the user to approve or dismiss them). Every change also travels to
// the other devices as an "ai_learning" record named by the content hash of
// its text, so renaming one deletes a record and writes another.
//
// An action's target is accepted only as a single address or domain: it
// becomes tab-rule text, and a proposal comes from a model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/assistant/assistant.h"
#include "core/db/sqlite/database.h"
#include "core/services/ai/records.h"

namespace kestiva::services::learning {

using db::Learning;

class LearningService {
 public:
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<ai::RecordOutbox> Metasync;  // absent: no records
  // Called after an action was applied: the desktop re-sorts the group's
  // mail into tabs ("learning approved").
  std::function<void(int64_t group_id)> Recategorize;

  // ---- Bound methods.
  // Every status but "dismissed": active first, then newest first.
  Result<std::vector<Learning>> ListLearnings(int64_t group_id);
  Result<int64_t> AddLearning(int64_t group_id, const std::string& text);
  Error UpdateLearning(int64_t group_id, int64_t learning_id, const std::string& text);
  Error RemoveLearning(int64_t group_id, int64_t learning_id);
  // Active, and its action applied (again, when it already was); a failing
  // action is logged and the call still succeeds.
  Error ApproveLearning(int64_t group_id, int64_t learning_id);
  Error DismissLearning(int64_t group_id, int64_t learning_id);

  // The "ai_learning" record of one change.
  void enqueueLearningSync(int64_t group_id, const std::string& text, const std::string& source,
                           const std::string& status, bool deleted, const std::string& action);
  // Every learning but the dismissed ones of each group whose sync the
  // user switched on; a failed listing ends it.
  Error BackfillSync();
  Error executeLearningAction(int64_t group_id, const std::string& action);
  Error mergeSplitRule(int64_t group_id, const std::string& tab_id, const std::string& query);
};

struct LearningEffect {
  std::string VIPAddress;  // make this address VIP in every account
  std::string TabID;       // or add RuleQuery to this tab's rule
  std::string RuleQuery;
};
// The effect of an action's JSON: none for an empty action or a kind
// without effect; "learnings: bad action JSON: %w"; a target that is not a
// single address or domain is refused.
Result<LearningEffect> ResolveLearningEffect(const std::string& action);
// The rule with " OR " and the addition, unless one of the rule's terms
// already is the addition (letter case aside); whether it changed.
std::pair<std::string, bool> MergeSplitRuleQuery(const std::string& existing, const std::string& addition);
// Whether the text is one e-mail address or one domain name.
bool IsAddress(const std::string& s);
bool IsDomain(const std::string& s);

// An "ai_learning" record from another device ({"text", "source",
// "status", "action"}): a deletion removes the learning with that text's
// content hash, anything else updates it or adds it. A blank text is
// ignored; applying records nothing.
Error ApplySyncedLearning(db::Database& db, int64_t group_id, const std::string& payload, bool deleted);

// ---- The assistant's remember step.

struct RememberRequest {
  std::string Text;
  std::string Action;  // raw JSON; "" or "null" for none
};
struct LearningProposal {
  int64_t ID = 0;
  std::string Text;
  std::string Action;
};
// Proposes the learning (source "agent", status "proposed") and answers the
// model; at most 4 per question. Never fails: every problem becomes the
// text for the model.
std::string recordRemember(db::Database* db, LearningService* service, int64_t group_id,
                           const std::optional<RememberRequest>& request, std::vector<LearningProposal>& proposals);

}  // namespace kestiva::services::learning
