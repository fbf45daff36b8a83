// How well the rules' and the model's bands of the action box's asks match
// what the user did: a thread the user finished ("done") is a good
// suggestion, one flagged as a bad suggestion is a bad one, and a ranking
// is good when it puts good threads above bad ones. The settings page shows
// the comparison before the user lets the model's bands replace the rules'
// ("ai.rank_enabled").
//
// The "bad suggestion" verdict is given from the mail view on the ask card
// (RecordBadSuggestion) and taken back with ClearSuggestionFeedback; both
// travel to the other devices as "ask_feedback" records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/agent/producers/asks.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/services/ai/records.h"

namespace kestiva::services::ai {

inline constexpr int kTrustworthyPairs = 20;

struct RankerScore {
  std::string Label;         // "rules", the model's name, or "model"
  double Concordance = -1;   // share of (good, bad) pairs ranked right; -1 without pairs
  int Pairs = 0;             // good × bad
  int Done = 0;              // labelled good threads this ranking has a band for
  int Bad = 0;               // labelled bad threads this ranking has a band for
  bool Trustworthy() const { return Pairs >= kTrustworthyPairs; }
};

struct AskRankComparison {
  RankerScore Rules;
  RankerScore Model;
  std::string Verdict;
};

struct LabelledThread {
  std::string ThreadKey;
  bool Good = false;
};

RankerScore scoreBands(const std::string& label, const std::map<std::string, std::string>& bands,
                       const std::vector<LabelledThread>& labelled);
std::string verdictFor(const RankerScore& rules, const RankerScore& model);

// The comparison for the group over those accounts. A missing ask list
// (no action box yet) lists no asks.
Result<AskRankComparison> ScoreAskRanking(db::Database* db, agent::AskLister* asks, int64_t group_id,
                                          const std::vector<int64_t>& account_ids);

// The verdict "bad" on the rule that raised the ask of the message; nothing
// for an ask group without a rule version or a message not stored here.
Error RecordBadSuggestion(db::Database& db, RecordOutbox* out, const std::string& email_id,
                          const std::string& ask_group, const std::string& threshold);
Error ClearSuggestionFeedback(db::Database& db, RecordOutbox* out, const std::string& email_id,
                              const std::string& ask_group);
// Every stored "bad" verdict again, with its stored time (the action box's
// part of the sync backfill).
Error BackfillAskFeedback(db::Database& db, RecordOutbox* out);

}  // namespace kestiva::services::ai
