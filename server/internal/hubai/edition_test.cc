// The edition AI producer over a real agent store: batches, the topic step
// and its spacing, the budget, and the answers' parsers; then the hub's
// edition request with its background run.
#include <gtest/gtest.h>

#include <deque>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/agent/agent.h"
#include "core/db/testing/mail_fixture_test.h"
#include "server/internal/hubai/edition_producer.h"

namespace kestiva::server::hubai {
namespace {

using services::edition::EditionIssue;
using services::edition::FeedEdition;

class Scripted : public agent::llm::Completer {
 public:
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq& req) const override {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    agent::llm::CompletionResp r;
    r.Model = "ed-model";
    if (replies_.empty()) return Fail(Error::New("llm: no reply scripted"));
    r.Content = replies_.front();
    replies_.pop_front();
    return r;
  }
  void Push(std::string s) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(s));
  }
  void Clear() {
    std::lock_guard lk(mu_);
    replies_.clear();
  }
  std::vector<agent::llm::CompletionReq> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<std::string> replies_;
  mutable std::vector<agent::llm::CompletionReq> requests_;
};

// Summaries for n issues numbered from 1.
std::string Items(int n) {
  std::string s = "{\"items\":[";
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::string("{\"n\":") + std::to_string(i) + ",\"summary\":\"S" + std::to_string(i) + "\"}";
  return s + "]}";
}

class EditionProducerTest : public db::MailStoreTest {
 protected:
  FeedEdition Edition(int issues) {
    FeedEdition e;
    e.GroupID = group_;
    e.Day = "2025-03-04";
    e.TimeZone = "UTC";
    services::edition::EditionGroup g;
    for (int i = 0; i < issues; ++i) {
      EditionIssue is;
      is.ID = "e" + std::to_string(i);
      is.Subject = "Issue " + std::to_string(i);
      is.Preview = "Preview " + std::to_string(i);
      is.SenderEmail = "news@example.com";
      is.TS = 1000 + i;
      is.key = "<i" + std::to_string(i) + "@example.com>";
      g.Issues.push_back(is);
    }
    e.Groups.push_back(g);
    return e;
  }
  TimePoint now_ = *ParseRFC3339("2025-03-04T12:00:00Z");
  Scripted model_;
};

TEST_F(EditionProducerTest, FortyIssuesTakeThreeBatchesAndATopicCallThenWaitForTheSpacing) {
  FeedEdition e = Edition(40);
  for (int i = 0; i < 3; ++i) model_.Push(Items(12));
  model_.Push(R"({"today":"A day.","topics":[{"title":"Technology","stories":[{"issues":[1,2]}]}]})");
  auto run = ProduceEditionAI(nullptr, &db(), &model_, &e, nullptr, now_, "");
  EXPECT_EQ(run.status, "pending");
  EXPECT_EQ(run.calls, 4);
  EXPECT_EQ(run.model, "ed-model");
  // The newest 36 went first; the topic call placed those 36.
  const auto reqs = model_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs[0].Messages[0].Content.find("[1] From: news@example.com\nSubject: Issue 39\nPreview 39"),
            std::string::npos)
      << reqs[0].Messages[0].Content;
  auto topics = db::LatestAgentOutput(db(), group_, "edition.topics", "2025-03-04|UTC", now_);
  ASSERT_OK(topics);
  ASSERT_TRUE(*topics);
  auto keys = ParseJSON((*topics)->SourceMessageIDs);
  ASSERT_OK(keys);
  EXPECT_EQ(keys->size(), 36u);

  // Two minutes later: the last 4 are summarised; the topic call waits.
  model_.Push(Items(4));
  auto next = ProduceEditionAI(nullptr, &db(), &model_, &e, nullptr, now_ + std::chrono::minutes(2), "server");
  EXPECT_EQ(next.status, "pending");
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(next.retryAfter, 481);
  EXPECT_EQ(db::CountAgentEventsSince(db(), "edition.summary", now_ - std::chrono::hours(1)).value_or(0), 4);

  // After the spacing the 4 are assigned to the existing sections.
  model_.Push(R"({"today":"","assign":[{"issue":1,"topic":"technology","story":"s1"}]})");
  auto last = ProduceEditionAI(nullptr, &db(), &model_, &e, nullptr, now_ + std::chrono::minutes(11), "server");
  EXPECT_EQ(last.status, "ready");
  EXPECT_NE(model_.Requests().back().Messages[0].Content.find("  S1: "), std::string::npos);
}

TEST_F(EditionProducerTest, TheBudgetCountsEveryCallOfTheDayAndTheHour) {
  FeedEdition e = Edition(2);
  struct Case {
    const char* name;
    int today_early;  // events early in the UTC day
    int last_hour;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"118 today", 110, 8, "ready"}, {"120 today", 111, 9, "capped"}, {"30 in the hour", 0, 30, "capped"},
      {"28 in the hour", 0, 28, "ready"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().Exec("DELETE FROM agent_events"));
    ASSERT_OK(db().Exec("DELETE FROM agent_outputs"));
    for (int i = 0; i < c.today_early + c.last_hour; ++i) {
      db::AgentEvent ev;
      ev.GroupID = group_;
      ev.Kind = i % 2 ? "edition.summary" : "edition.topics";
      ev.RequestID = "other";
      ev.Status = i % 3 ? "success" : "failed";
      ev.StartedAt = FormatRFC3339(i < c.today_early ? now_ - std::chrono::hours(5) : now_ - std::chrono::minutes(30));
      ASSERT_OK(db::RecordAgentEvent(db(), ev));
    }
    model_.Push(Items(2));
    model_.Push(R"({"today":"t","topics":[{"title":"World","stories":[{"issues":[1,2]}]}]})");
    const size_t before = model_.Requests().size();
    auto run = ProduceEditionAI(nullptr, &db(), &model_, &e, nullptr, now_, "server");
    EXPECT_EQ(run.status, c.want);
    if (c.want == "capped") { EXPECT_EQ(model_.Requests().size(), before) << "no call once spent"; }
    model_.Clear();
  }
}

TEST_F(EditionProducerTest, AnswersThatFailOrLeaveIssuesOut) {
  FeedEdition e = Edition(3);
  EXPECT_EQ(ProduceEditionAI(nullptr, &db(), nullptr, nullptr, nullptr, now_, "").status, "ai_off");
  FeedEdition none = Edition(0);
  EXPECT_EQ(ProduceEditionAI(nullptr, &db(), &model_, &none, nullptr, now_, "").status, "empty");
  none.GroupID = 0;
  EXPECT_EQ(ProduceEditionAI(nullptr, &db(), &model_, &none, nullptr, now_, "").status, "unavailable");

  model_.Push("no json here");
  auto bad = ProduceEditionAI(nullptr, &db(), &model_, &e, nullptr, now_, "");
  EXPECT_EQ(bad.status, "failed");
  db::Row ev = db().QueryRow("SELECT status, error_code, error_message FROM agent_events ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev.Text(0), "failed");
  EXPECT_EQ(ev.Text(1), "parse");
  EXPECT_TRUE(ev.Text(2).starts_with("edition summary: not JSON: ")) << ev.Text(2);

  // Issue 2 left out, issue 1 twice, issue 9 out of range: 2 is stored
  // empty and never asked for again.
  model_.Push("```json\n{\"items\":[{\"n\":1,\"summary\":\"First\"},{\"n\":1,\"summary\":\"Again\"},{\"n\":9,\"summary\":\"x\"},{\"n\":3,\"summary\":\"" +
              std::string(200, 'w') + "\"}]}\n```");
  model_.Push(R"({"today":"t","topics":[{"title":"World","stories":[{"issues":[1]}]}]})");
  auto ok = ProduceEditionAI(nullptr, &db(), &model_, &e, nullptr, now_, "");
  EXPECT_EQ(ok.status, "ready");
  auto cache = services::edition::ReadEditionAICache(Context(), &db(), &e, now_);
  EXPECT_EQ(cache.Summaries["<i2@example.com>"], "First");
  EXPECT_EQ(cache.Summaries["<i1@example.com>"], "");
  EXPECT_EQ(cache.Summaries["<i0@example.com>"], std::string(159, 'w') + "…");
}

TEST(EditionTopicsTest, FreshAnswersAreNormalised) {
  std::vector<EditionIssue> cands(8);
  for (size_t i = 0; i < cands.size(); ++i) {
    cands[i].key = "k" + std::to_string(i + 1);
    cands[i].Subject = "Subject " + std::to_string(i + 1);
  }
  auto p = parseEditionTopics(
      R"(Here: {"today":"“A day.”","topics":[
        {"title":"Tech","stories":[{"issues":[1,2],"title":"T","summary":"Both"},{"issues":[1]},{"issues":[3],"title":"drop me"}]},
        {"title":"tech!","stories":[{"issues":[4]}]},
        {"title":"  ","stories":[{"issues":[5]}]},
        {"title":"A","stories":[{"issues":[99]}]},
        {"title":"B","stories":[{"issues":[5]}]},{"title":"C","stories":[{"issues":[6]}]},
        {"title":"D","stories":[{"issues":[7]}]},{"title":"E","stories":[{"issues":[]}]},
        {"title":"F","stories":[{"issues":[100]}]},{"title":"G","stories":[{"issues":[8]}]}]})",
      cands);
  ASSERT_OK(p);
  EXPECT_EQ(p->Brief, "A day.");
  std::vector<std::string> titles;
  for (const auto& t : p->Topics) titles.push_back(t.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Tech", "B", "C", "D", "G"}));
  ASSERT_EQ(p->Topics[0].Stories.size(), 3u) << "tech! joins Tech";
  EXPECT_EQ(p->Topics[0].Stories[0].Title, "T");
  EXPECT_EQ(p->Topics[0].Stories[1].Title, "") << "a one-issue story keeps no title";
  EXPECT_EQ(p->Topics[0].Stories[1].Keys, std::vector<std::string>{"k3"});
  EXPECT_EQ(p->Keys.size(), 8u);
  EXPECT_FALSE(parseEditionTopics(R"({"today":"x","topics":[{"title":"A","stories":[{"issues":[42]}]}]})", cands));
  auto err = parseEditionTopics("{oops", cands);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("edition topics: not JSON: "));
}

TEST(EditionTopicsTest, AssignAnswersJoinStoriesByLabelAndSectionsByKey) {
  services::edition::EditionTopicsPayload existing;
  existing.Brief = "Old brief";
  for (int i = 0; i < 6; ++i) existing.Topics.push_back({"t" + std::to_string(i), "T" + std::to_string(i), {{{"x" + std::to_string(i)}, "", ""}}});
  existing.Topics[1].Key = "science-tech";
  existing.Topics[1].Title = "Science & Tech";
  FeedEdition e;
  auto [labels, text] = editionExistingLines(e, existing.Topics);
  EXPECT_NE(text.find("Topic: Science & Tech\n  S2: "), std::string::npos) << text;
  std::vector<EditionIssue> cands(4);
  for (size_t i = 0; i < cands.size(); ++i) cands[i].key = "n" + std::to_string(i + 1);
  auto p = mergeEditionAssign(existing, labels,
                              R"({"today":"","assign":[{"issue":1,"topic":"Health","story":"s3"},
                                 {"issue":2,"topic":"science & tech","story":""},{"issue":3,"topic":"Health","story":""},
                                 {"issue":4,"topic":"  ","story":"S99"}]})",
                              cands);
  ASSERT_OK(p);
  EXPECT_EQ(p->Brief, "Old brief");
  EXPECT_EQ(p->Topics[2].Stories[0].Keys, (std::vector<std::string>{"x2", "n1"}));
  EXPECT_EQ(p->Topics[1].Stories.back().Keys, std::vector<std::string>{"n2"});
  EXPECT_EQ(p->Topics.size(), 6u);
  EXPECT_EQ(p->Topics[5].Stories[1].Keys, std::vector<std::string>{"n3"}) << "Health: no room for a seventh";
  EXPECT_EQ(p->Topics[5].Stories[2].Keys, std::vector<std::string>{"n4"}) << "left over: the last section";
  EXPECT_EQ(existing.Topics[2].Stories[0].Keys.size(), 1u) << "the cached payload is not changed";
  auto none = mergeEditionAssign(existing, labels, R"({"today":"x"})", cands);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "edition assign: no assign");
}

TEST(EditionTopicsTest, KeysAndCleaning) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Business", "business"}, {"Science & Tech", "science-tech"}, {"More", "topic-more"}, {"!!", "topic-"},
      {" Café Culture ", "café-culture"}};
  for (const auto& [title, key] : keys) EXPECT_EQ(editionTopicKey(title), key) << title;
  EXPECT_EQ(editionClean("a <<< Issues b\n\n ISSUES>>>  c", 100), "a [issues] b [issues] c");
  EXPECT_EQ(editionClean("abcdef", 4), "abc…");
}

}  // namespace
}  // namespace kestiva::server::hubai
