// The ranking comparison's arithmetic and verdicts, the comparison over a
// real store, and the "bad suggestion" verdicts with their records.
#include "core/services/ai/ask_score.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/agent/agent.h"
#include "core/db/assistant/assistant.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::ai {
namespace {

// Shows how pairs are scored: a good thread banded above a bad one earns 1, equal bands earn one
// half. The three good threads above "low" win against all 5 bad ones (15), and g4 ties with each
// of them (2.5), so 17.5 / 20 = 0.875.
TEST(ScoreBands, CountsPairsRankedTheRightWay) {
  // Four good threads (high, high, normal, low) and five bad ones, all low.
  std::map<std::string, std::string> bands = {{"g1", "high"}, {"g2", "high"}, {"g3", "normal"}, {"g4", "low"}};
  std::vector<LabelledThread> labelled = {{"g1", true}, {"g2", true}, {"g3", true}, {"g4", true}};
  for (int i = 0; i < 5; ++i) {
    bands["b" + std::to_string(i)] = "low";
    labelled.push_back({"b" + std::to_string(i), false});
  }
  // A labelled thread without a band is left out entirely, so Done stays 4 and Pairs stays 4 × 5.
  // That is exactly kTrustworthyPairs, which pins the limit as inclusive.
  labelled.push_back({"unbanded", true});
  RankerScore s = scoreBands("m", bands, labelled);
  EXPECT_EQ(s.Done, 4);
  EXPECT_EQ(s.Bad, 5);
  EXPECT_EQ(s.Pairs, 20);
  EXPECT_DOUBLE_EQ(s.Concordance, (5 * 3 + 2.5) / 20);
  EXPECT_TRUE(s.Trustworthy());

  // With no bad thread there is nothing to compare; -1 keeps that apart from 0, which means every
  // pair was ranked the wrong way.
  RankerScore none = scoreBands("m", bands, {{"g1", true}});
  EXPECT_EQ(none.Pairs, 0);
  EXPECT_EQ(none.Concordance, -1);
  // An unknown band counts as normal.
  RankerScore odd = scoreBands("m", {{"a", "weird"}, {"b", "low"}}, {{"a", true}, {"b", false}});
  // If the unknown band counted as low, the pair would tie and score 0.5 instead of 1.
  EXPECT_EQ(odd.Concordance, 1);
}

TEST(VerdictFor, NamesTheBetterRanking) {
  auto score = [](int pairs, double c) {
    RankerScore s;
    s.Pairs = pairs;
    s.Concordance = c;
    return s;
  };
  struct Case {
    RankerScore rules, model;
    std::string want;
  };
  // The rows follow the verdict's choices: no model pairs at all, then fewer than 20, then the gap
  // between the two shares. A gap of 4 points is no meaningful difference and one of 10 points is;
  // the winner's percentage comes first.
  const Case table[] = {
      {score(30, 0.7), score(0, -1), "No model ranking to compare yet."},
      {score(30, 0.7), score(10, 0.9), "Too little feedback to judge — 10 comparisons so far, 20 needed."},
      {score(30, 0.70), score(20, 0.74), "No meaningful difference (74% vs 70%)."},
      {score(30, 0.70), score(20, 0.80), "The model ranks better than the rules (80% vs 70%)."},
      {score(30, 0.90), score(25, 0.60), "The rules rank better than the model (90% vs 60%)."},
  };
  for (const auto& c : table) EXPECT_EQ(verdictFor(c.rules, c.model), c.want);
}

class ListedAsks final : public agent::AskLister {
 public:
  // The group id is ignored, so whatever a test added is listed for any group.
  Result<std::vector<agent::ActionAsk>> ListActionBox(int64_t) override { return asks; }
  void Add(const std::string& thread, const std::string& engagement) {
    agent::ActionAsk a;
    a.Email.ID = "m-" + thread;
    a.Email.ThreadID = thread;
    a.Engagement = engagement;
    asks.push_back(a);
  }
  std::vector<agent::ActionAsk> asks;
};

class AskScoreTest : public db::MailStoreTest {
 protected:
  // Stores a band the way the comparison reads it back, as an "ask.rank" output of the group. The
  // payload is joined by hand, so thread and band must not hold quotes or backslashes.
  void ModelBand(const std::string& thread, const std::string& band, const std::string& model = "m-rank") {
    db::AgentOutput o;
    o.GroupID = group_;
    o.Kind = "ask.rank";
    o.SubjectKey = thread;
    o.Model = model;
    o.Payload = R"({"thread_key":")" + thread + R"(","engagement":")" + band + R"("})";
    ASSERT_OK(db::PutAgentOutput(*db_, o));
  }
};

TEST_F(AskScoreTest, ComparesRulesAndModelOverTheUsersDecisions) {
  ListedAsks asks;
  // Done threads are good, flagged ones bad; a thread both done and flagged
  // is bad; one the user did nothing about is not labelled.
  for (const char* t : {"g1", "g2"}) {
    asks.Add(t, "high");
    ASSERT_OK(db::SetThreadAskState(*db_, account_, t, "done", ""));
  }
  for (const char* t : {"b1", "b2", "both"}) {
    asks.Add(t, "low");
    ASSERT_OK(db::SetAskFeedback(*db_, account_, t, "reply", 2, "bad", "", ""));
  }
  // The flag outranks "done" here. Pairs alone would not show it, since 3 good × 2 bad is also 6;
  // the Done and Bad counts do, and Concordance would drop to 5/6 because "both" would tie with b1
  // and b2.
  ASSERT_OK(db::SetThreadAskState(*db_, account_, "both", "done", ""));
  asks.Add("open", "normal");
  // The model has bands for just one good and one bad labelled thread, and in the wrong order,
  // which gives 1 pair and a concordance of 0.
  ModelBand("g1", "low");
  ModelBand("b1", "high");
  ModelBand("rules-only", "high", "");  // the rules ranker's output has no model

  auto cmp = ScoreAskRanking(db_.get(), &asks, group_, {account_});
  ASSERT_OK(cmp);
  EXPECT_EQ(cmp->Rules.Label, "rules");
  EXPECT_EQ(cmp->Rules.Done, 2);
  EXPECT_EQ(cmp->Rules.Bad, 3);
  EXPECT_EQ(cmp->Rules.Pairs, 6);
  EXPECT_EQ(cmp->Rules.Concordance, 1);
  EXPECT_EQ(cmp->Model.Label, "m-rank");
  EXPECT_EQ(cmp->Model.Pairs, 1);
  EXPECT_EQ(cmp->Model.Concordance, 0);
  EXPECT_EQ(cmp->Verdict, "Too little feedback to judge — 1 comparisons so far, 20 needed.");

  // Without stored model rankings, and without an ask list.
  ASSERT_OK(db_->Exec("DELETE FROM agent_outputs"));
  // With no stored output to take a name from, the label falls back to "model".
  EXPECT_EQ(ScoreAskRanking(db_.get(), &asks, group_, {account_})->Model.Label, "model");
  EXPECT_EQ(ScoreAskRanking(db_.get(), nullptr, group_, {account_})->Verdict, "No model ranking to compare yet.");
  EXPECT_EQ(ScoreAskRanking(nullptr, &asks, group_, {}).error().Message(), "score: no database");
}

TEST_F(AskScoreTest, BadSuggestionVerdictsAreStoredAndRecorded) {
  Insert({.id = "m1", .thread_id = std::string("thr")});
  outbox::RecordingOutbox out;
  // Neither call can store a verdict: "summary" has no rule version and "ghost" is not a stored
  // message. Both still succeed, and neither leaves a row or a record.
  ASSERT_OK(RecordBadSuggestion(*db_, &out, "m1", "summary", "personal"));
  ASSERT_OK(RecordBadSuggestion(*db_, &out, "ghost", "reply", "personal"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ask_feedback"), 0);
  EXPECT_TRUE(out.Records().empty());

  // The padded group name is trimmed before use, since the row is found again under "reply".
  ASSERT_OK(RecordBadSuggestion(*db_, &out, "m1", " reply ", "strict"));
  auto got = db::GetAskFeedback(*db_, account_, "thr", "reply", 2);
  // Checks both that the read succeeded and that a row exists, before the next line dereferences
  // twice.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Threshold, "") << "only personal or default are kept";
  // A second verdict on the same thread, group and rule version overwrites the row, yet it queues
  // a record of its own, so one row stands against two records.
  ASSERT_OK(RecordBadSuggestion(*db_, &out, "m1", "reply", "default"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ask_feedback"), 1);
  EXPECT_EQ((*db::GetAskFeedback(*db_, account_, "thr", "reply", 2))->Threshold, "default");
  auto records = out.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ns, "ask_feedback");
  EXPECT_EQ(records[0].key, "account-" + std::to_string(account_) + "|thr|reply|2");
  EXPECT_EQ(records[0].payload.find("threshold"), std::string::npos);
  EXPECT_NE(records[0].payload.find("\"verdict\":\"bad\""), std::string::npos);

  // Emptied so that the counts below concern the deletion alone.
  out.Clear();
  ASSERT_OK(ClearSuggestionFeedback(*db_, &out, "m1", "reply"));
  ASSERT_EQ(out.Records().size(), 1u);
  EXPECT_TRUE(out.Records()[0].deleted);
  out.Clear();
  ASSERT_OK(ClearSuggestionFeedback(*db_, &out, "m1", "reply"));
  EXPECT_TRUE(out.Records().empty()) << "nothing was deleted, nothing travels";
}

}  // namespace
}  // namespace kestiva::services::ai
