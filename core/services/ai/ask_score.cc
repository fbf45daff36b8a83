// The ask ranking comparison and the suggestion verdicts; see ask_score.h.
#include "core/services/ai/ask_score.h"

#include <cmath>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/agent/agent.h"
#include "core/db/assistant/assistant.h"

namespace kestiva::services::ai {

namespace {

// Lower is better: "high" is 0 and "low" is 2. Any other text, including an empty or unknown band,
// falls in the middle as 1.
int BandRank(const std::string& band) {
  if (band == "high") return 0;
  if (band == "low") return 2;
  return 1;
}

// Turns a share into a whole percentage without the sign: 0.667 gives "67".
std::string Percent(double v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%.0f", v * 100);
  return buf;
}

// Sends one piece of feedback, or its withdrawal, to the other devices. Incomplete input or an
// account without a record key is dropped silently, so the local change stands either way.
void EnqueueAskFeedback(RecordOutbox* out, int64_t account_id, const std::string& thread_key,
                        const std::string& ask_group, int version, const std::string& created_at, bool deleted) {
  if (!out || TrimSpace(thread_key).empty() || TrimSpace(ask_group).empty() || version < 0) return;
  auto key = out->AccountRecordKey(account_id, thread_key);
  if (!key) return;
  OrderedJson payload = OrderedJson::object();
  if (!deleted) {
    payload["verdict"] = "bad";
    payload["created_at"] = created_at;
  }
  // Adding and deleting build the same key from account, thread, group and version, so a deletion
  // meets the record it takes back. It carries no payload.
  enqueueConfigChange(out, "ask_feedback", *key + "|" + ask_group + "|" + std::to_string(version),
                      deleted ? "" : DumpJSON(payload), deleted);
}

}  // namespace

Error BackfillAskFeedback(db::Database& db, RecordOutbox* out) {
  if (!out) return {};
  auto all = db::AllAskFeedback(db);
  if (!all) return all.error();
  for (const auto& f : *all) {
    // The payload always says "bad", so a row with another verdict must not be sent.
    if (f.Verdict != "bad") continue;
    EnqueueAskFeedback(out, f.AccountID, f.ThreadKey, f.AskGroup, f.RuleVersion, f.CreatedAt, false);
  }
  return {};
}

// Concordance is the share of good/bad pairs in which the good thread has the better band, a tie
// counting half. Good ranks 0 and 1 against bad ranks 1 and 2 give 1 + 1 + 0.5 + 1 = 3.5 of 4
// pairs, or 0.875.
RankerScore scoreBands(const std::string& label, const std::map<std::string, std::string>& bands,
                       const std::vector<LabelledThread>& labelled) {
  RankerScore s;
  s.Label = label;
  std::vector<int> good, bad;
  for (const auto& t : labelled) {
    auto it = bands.find(t.ThreadKey);
    // A thread this ranker gave no band is left out, so rules and model can end up with different
    // counts.
    if (it == bands.end()) continue;
    (t.Good ? good : bad).push_back(BandRank(it->second));
  }
  s.Done = static_cast<int>(good.size());
  s.Bad = static_cast<int>(bad.size());
  // One side empty means no pairs and would divide by zero below; the two counts are still
  // returned.
  if (good.empty() || bad.empty()) return s;
  double sum = 0;
  for (int g : good) {
    for (int b : bad) sum += g < b ? 1 : g == b ? 0.5 : 0;
  }
  s.Pairs = s.Done * s.Bad;
  s.Concordance = sum / s.Pairs;
  return s;
}

// Testing the model's pairs alone is enough: ScoreAskRanking labels only threads that have a rules
// band, so the rules never have fewer pairs than the model.
std::string verdictFor(const RankerScore& rules, const RankerScore& model) {
  if (model.Pairs == 0) return "No model ranking to compare yet.";
  if (model.Pairs < kTrustworthyPairs) {
    return "Too little feedback to judge — " + std::to_string(model.Pairs) + " comparisons so far, " +
           std::to_string(kTrustworthyPairs) + " needed.";
  }
  const std::string m = Percent(model.Concordance), r = Percent(rules.Concordance);
  // The margin applies to the unrounded values: 0.72 against 0.66 favours the model, 0.70 against
  // 0.66 is no meaningful difference.
  if (model.Concordance > rules.Concordance + 0.05) {
    return "The model ranks better than the rules (" + m + "% vs " + r + "%).";
  }
  if (model.Concordance < rules.Concordance - 0.05) {
    return "The rules rank better than the model (" + r + "% vs " + m + "%).";
  }
  return "No meaningful difference (" + m + "% vs " + r + "%).";
}

// Labels the listed threads as good or bad from the user's own actions, then scores the rules'
// bands and the model's bands against the same labels.
Result<AskRankComparison> ScoreAskRanking(db::Database* db, agent::AskLister* asks, int64_t group_id,
                                          const std::vector<int64_t>& account_ids) {
  if (!db) return Fail(Error::New("score: no database"));
  auto states = db::ThreadAskStates(*db, account_ids);
  if (!states) return Fail(states.error());
  std::map<std::string, std::string> state_of;
  for (const auto& [account, by_key] : *states) {
    for (const auto& [key, s] : by_key) state_of[key] = s.State;
  }
  auto bad = db::BadAskThreadKeys(*db, account_ids);
  if (!bad) return Fail(bad.error());
  std::vector<agent::ActionAsk> listed;
  // Without a lister no thread is labelled, so both scores have zero pairs.
  if (asks) {
    auto got = asks->ListActionBox(group_id);
    if (!got) return Fail(got.error());
    listed = std::move(*got);
  }

  std::map<std::string, std::string> rule_bands;
  std::vector<std::string> order;
  for (const auto& ask : listed) {
    std::string key = agent::askThreadKey(ask);
    if (key.empty()) continue;
    // A thread with several asks keeps the band of the first one listed and enters the order once.
    if (rule_bands.emplace(key, ask.Engagement).second) order.push_back(key);
  }

  std::map<std::string, std::string> model_bands;
  std::string model_label = "model";
  // A failed read is not reported: the model map stays empty and the verdict says there is nothing
  // to compare.
  if (auto outputs = db::LatestAgentOutputsByKind(*db, group_id, "ask.rank", db->clock().Now())) {
    for (const auto& [subject, o] : *outputs) {
      // Outputs without a model name, or whose payload lacks a non-empty engagement text, do not
      // count as a model ranking.
      if (o.Model.empty()) continue;
      auto p = ParseJSON(o.Payload);
      if (!p || !p->is_object()) continue;
      auto e = p->find("engagement");
      if (e == p->end() || !e->is_string() || e->get<std::string>().empty()) continue;
      model_bands[subject] = e->get<std::string>();
      model_label = o.Model;
    }
  }

  std::vector<LabelledThread> labelled;
  for (const auto& key : order) {
    // Bad feedback wins over a "done" state. A thread with neither gets no label and affects no
    // score.
    if (bad->count(key)) {
      labelled.push_back({key, false});
    } else if (auto it = state_of.find(key); it != state_of.end() && it->second == "done") {
      labelled.push_back({key, true});
    }
  }
  AskRankComparison out;
  out.Rules = scoreBands("rules", rule_bands, labelled);
  out.Model = scoreBands(model_label, model_bands, labelled);
  out.Verdict = verdictFor(out.Rules, out.Model);
  return out;
}

// Stores the verdict under the group's current rule version. An unknown group or an email without
// a thread is a success that writes nothing.
Error RecordBadSuggestion(db::Database& db, RecordOutbox* out, const std::string& email_id,
                          const std::string& ask_group, const std::string& threshold) {
  const std::string group(TrimSpace(ask_group));
  auto version = db::AskRuleVersions().find(group);
  if (version == db::AskRuleVersions().end()) return {};
  std::string thr(TrimSpace(threshold));
  // Any other threshold is stored as blank and does not fail the call.
  if (thr != "personal" && thr != "default") thr.clear();
  auto where = db::EmailThreadKey(db, email_id);
  if (!where) return where.error();
  if (!*where) return {};
  const std::string now = db::AgentTime(db.clock().Now());
  // The database comes first, so other devices never receive feedback that failed to be stored
  // here. Both get the same timestamp.
  if (Error e = db::SetAskFeedback(db, (*where)->AccountID, (*where)->ThreadKey, group, version->second, "bad", now,
                                   thr)) {
    return e;
  }
  EnqueueAskFeedback(out, (*where)->AccountID, (*where)->ThreadKey, group, version->second, now, false);
  return {};
}

// Looks up thread and version the same way as RecordBadSuggestion, so it removes feedback given
// under the current rule version only.
Error ClearSuggestionFeedback(db::Database& db, RecordOutbox* out, const std::string& email_id,
                              const std::string& ask_group) {
  const std::string group(TrimSpace(ask_group));
  auto version = db::AskRuleVersions().find(group);
  if (version == db::AskRuleVersions().end()) return {};
  auto where = db::EmailThreadKey(db, email_id);
  if (!where) return where.error();
  if (!*where) return {};
  auto gone = db::ClearAskFeedback(db, (*where)->AccountID, (*where)->ThreadKey, group, version->second);
  if (!gone) return gone.error();
  // A withdrawal is sent only if a row was really removed; clearing twice sends one.
  if (*gone) EnqueueAskFeedback(out, (*where)->AccountID, (*where)->ThreadKey, group, version->second, "", true);
  return {};
}

}  // namespace kestiva::services::ai
