// Which conversations of the action box ask something of the user, and in
// what order they are shown. The candidates arrive grouped by conversation
// (newest first inside each); every conversation becomes at most one ask
// of one group with its reason texts; the asks are then accepted by cap or
// by shortlist, ordered by group and engagement and cut to 60.
//
// Everything here is pure computation over values owned by one listing.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/db/assistant/assistant.h"
#include "core/db/records/records.h"
#include "core/db/senders/features.h"
#include "core/services/actionbox/records.h"
#include "core/services/actionbox/rules.h"

namespace kestiva::services::actionbox {

using FeatureMap = std::map<std::string, db::SenderFeatures>;

// The user's answers of the listing's accounts: account id, then thread key.
struct askStateIndex {
  std::map<int64_t, std::map<std::string, db::ThreadAskState>> states;

  // Whether the state of the message's conversation was decided at or after
  // the message's time.
  bool silences(const std::string& key, const db::EmailDB& e) const;
  // The newest message from someone else decides; a conversation of the
  // user's own mail only stays silent under any readable state.
  bool silencesRun(const std::vector<db::EmailDB>& rows, const OwnSet& own, const std::string& key) const;
  bool silencesAsk(const std::string& key, const ActionAsk& ask) const;
};

struct threadFacts {
  db::EmailDB newest;
  TimePoint newestTime{};
  bool newestIsUser = false;
  int count = 0;
  bool userWroteEarlier = false;
  std::string counterpart;
  db::SenderFeatures features;
  bool hasFeatures = false;

  ActionAsk ask(const std::string& group, std::vector<std::string> reasons) const;
  std::optional<ActionAsk> replyAsk(const OwnSet& own, Duration age, const std::vector<std::string>& names) const;
};

std::string threadKeyOf(const db::EmailDB& e);
// One row per message identity, preferring a copy with a tab.
std::vector<db::EmailDB> dedupThreadMessages(std::vector<db::EmailDB> rows);
std::optional<threadFacts> gatherThread(const std::vector<db::EmailDB>& rows, const OwnSet& own,
                                        const FeatureMap& features);
std::optional<ActionAsk> classifyThread(const std::vector<db::EmailDB>& rows, const OwnSet& own, TimePoint now,
                                        actionBudget* budget, const FeatureMap& features,
                                        const std::vector<std::string>& names);

// "high" 0, "low" 2, anything else 1.
int engagementRank(const std::string& engagement);

struct rankedAsk {
  ActionAsk ask;
  TimePoint at{};
};
bool asksBefore(const rankedAsk& a, const rankedAsk& b);

// A bounded, always-sorted list of the best asks of one group.
struct askShortlist {
  int limit = 0;
  std::vector<rankedAsk> rows;

  void offer(const ActionAsk& ask);
  void insert(rankedAsk r);
  std::vector<ActionAsk> take();
};
std::map<std::string, askShortlist> newAskShortlists();

// Each group in the fixed order, stably by engagement inside it; groups
// outside the order are dropped.
std::vector<ActionAsk> orderAsks(const std::vector<ActionAsk>& asks);

std::vector<ActionAsk> classifyActionBox(const std::vector<db::EmailDB>& rows, const OwnSet& own, TimePoint now,
                                         const askStateIndex& states, const FeatureMap& features,
                                         const std::vector<ActionAsk>& calendar_asks,
                                         const std::vector<std::string>& names);

// The thread key the ranking stores its outputs under: the trimmed thread
// id, else the trimmed message id.
using agent::askThreadKey;

}  // namespace kestiva::services::actionbox
