// The ask ranking producers over a scripted ask list, the model one against
// the model fake: which asks are ranked, the facts the model sees, and how
// its bands are read.
#include "core/agent/producers/ask_rank.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/testing/mail_fixture_test.h"
#include "testing/fake_model/fake_model.h"

namespace kestiva::agent {
namespace {

using testing::FakeModelServer;

class ScriptedAsks final : public AskLister {
 public:
  Result<std::vector<ActionAsk>> ListActionBox(int64_t group_id) override {
    listed_group = group_id;
    if (fail) return Fail(Error::New("no store"));
    return asks;
  }
  std::vector<ActionAsk> asks;
  bool fail = false;
  int64_t listed_group = 0;
};

ActionAsk Ask(const std::string& thread, const std::string& id, const std::string& engagement = "",
              const std::string& ts = "2024-05-01T00:00:00Z") {
  ActionAsk a;
  a.Email.ID = id;
  a.Email.AccountID = 3;
  a.Email.ThreadID = thread;
  a.Email.Subject = "  Invoice " + id + " ";
  a.Email.Timestamp = ts;
  a.Email.Sender.Name = "Ann";
  a.Email.Sender.Email = "ann@example.com";
  a.Group = "reply";
  a.Reasons = {"asked a question"};
  a.Engagement = engagement;
  return a;
}

class AskRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeModelServer::Start();
    ASSERT_OK(f);
    fake_ = std::move(*f);
    auto m = std::make_shared<llm::OpenAICompatible>();
    m->BaseURL = fake_->BaseURL();
    m->Model = "m-rank";
    deps_.Complete = m;
    asks_ = std::make_shared<ScriptedAsks>();
    model_ = std::make_shared<AskRankModel>(asks_);
    model_->Now = [] { return *ParseRFC3339("2024-05-03T00:00:00Z"); };
  }
  static nlohmann::json P(const Artifact& a) { return nlohmann::json::parse(a.Payload.dump()); }

  std::unique_ptr<FakeModelServer> fake_;
  Deps deps_;
  std::shared_ptr<ScriptedAsks> asks_;
  std::shared_ptr<AskRankModel> model_;
};

TEST_F(AskRankTest, RulesCopyTheActionBoxBands) {
  AskRank rules(asks_);
  asks_->asks = {Ask("t1", "m1", "high"), Ask("", "m2"), Ask(" ", " ")};
  asks_->asks[1].Threshold = "personal";
  auto got = rules.Run(Context(), 9, "{}", deps_);
  ASSERT_OK(got);
  EXPECT_EQ(asks_->listed_group, 9);
  ASSERT_EQ(got->size(), 2u) << "an ask without thread and message id is skipped";
  EXPECT_EQ((*got)[0].SubjectKey, "t1");
  EXPECT_EQ((*got)[0].Payload.dump(),
            R"({"thread_key":"t1","account_id":3,"group":"reply","engagement":"high","reasons":["asked a question"],)"
            R"("decided_by":"rules"})");
  EXPECT_EQ((*got)[1].SubjectKey, "m2") << "keyed by its message id";
  EXPECT_FALSE(P((*got)[1]).contains("engagement"));
  EXPECT_EQ(P((*got)[1])["threshold"], "personal");
  EXPECT_EQ((*got)[1].SourceMessageIDs, std::vector<std::string>{"m2"});
  EXPECT_EQ((*got)[0].Model, "");

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(rules.Run(ctx, 9, "{}", deps_)) << "a run whose context ended stores nothing";
  asks_->fail = true;
  EXPECT_EQ(rules.Run(Context(), 9, "{}", deps_).error().Message(), "ask.rank: classify: no store");
  EXPECT_EQ(AskRank(nullptr).Run(Context(), 9, "{}", deps_).error().Message(), "ask.rank: no action box service");
}

TEST_F(AskRankTest, TheModelSeesFactsAndItsBandsAreStored) {
  // 75 asks: the first 60 go to the model; the rules would keep all.
  for (int i = 0; i < 75; ++i) asks_->asks.push_back(Ask("t" + std::to_string(i), "m" + std::to_string(i), "low"));
  asks_->asks[1].Email.Timestamp = "2024-05-01T01:00:00Z";  // 47 hours
  asks_->asks[2].Email.Timestamp = "2024-05-02T01:00:00Z";  // 23 hours
  asks_->asks[3].Email.Timestamp = "2024-06-01T00:00:00Z";  // in the future
  asks_->asks[4].Email.Timestamp = "yesterday";
  asks_->asks[5].Recipient = " Carol ";
  asks_->asks[6].Email.Sender.Name = "";
  fake_->Push({.content = "Ranking:\n{\"ranked\":[{\"thread_key\":\" t0 \",\"band\":\"High \"},"
                          "{\"thread_key\":\"t1\",\"band\":\"urgent\"},{\"thread_key\":\"t2\",\"band\":\"normal\"}]}",
               .model = "m-rank-2"});

  auto got = model_->Run(Context(), 9, "{}", deps_);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 60u);
  EXPECT_EQ(P((*got)[0])["engagement"], "high");
  EXPECT_EQ(P((*got)[1])["engagement"], "low") << "an unknown band leaves the action box's";
  EXPECT_EQ(P((*got)[2])["engagement"], "normal");
  EXPECT_EQ(P((*got)[10])["engagement"], "low");
  EXPECT_EQ(P((*got)[10])["decided_by"], "m-rank-2") << "the model decided, even where it kept the band";
  EXPECT_EQ((*got)[10].Model, "m-rank-2");
  EXPECT_EQ((*got)[10].Provider, "local");
  EXPECT_EQ((*got)[10].PromptTokens, 11);

  nlohmann::json req = nlohmann::json::parse(fake_->Completions().back().body);
  EXPECT_EQ(req["max_tokens"], 2048);
  EXPECT_EQ(req["temperature"], 0);
  // In the order the facts are written.
  nlohmann::ordered_json threads =
      nlohmann::ordered_json::parse(req["messages"][1]["content"].get<std::string>())["threads"];
  ASSERT_EQ(threads.size(), 60u);
  EXPECT_EQ(threads[0].dump(), R"({"thread_key":"t0","group":"reply","subject":"Invoice m0","counterpart":"Ann",)"
                               R"("waiting_days":2,"rule_reasons":["asked a question"]})");
  EXPECT_EQ(threads[1]["waiting_days"], 1);
  for (int i : {2, 3, 4}) EXPECT_FALSE(threads[i].contains("waiting_days")) << i;
  EXPECT_EQ(threads[5]["counterpart"], "Carol");
  EXPECT_EQ(threads[6]["counterpart"], "ann@example.com");
  EXPECT_EQ(req["messages"][1]["content"].get<std::string>().find("Invoice m60"), std::string::npos);
}

TEST_F(AskRankTest, RunsWithNothingToRankOrNoUsableReply) {
  EXPECT_TRUE(model_->Run(Context(), 9, "{}", deps_)->empty());
  asks_->asks = {Ask(" ", "")};
  EXPECT_TRUE(model_->Run(Context(), 9, "{}", deps_)->empty());
  EXPECT_EQ(fake_->CompletionCount(), 0u) << "no model call without asks";

  asks_->asks = {Ask("t", "m")};
  for (const auto& [content, want] : std::vector<std::pair<std::string, std::string>>{
           {"I would rank them by urgency.", "ask.rank: the model did not return usable JSON"},
           {R"({"ranked":"all high"})", "ask.rank: the model did not return usable JSON"},
           {R"({"ranked":[{"thread_key":"t","band":"urgent"},{"thread_key":"","band":"high"}]})",
            "ask.rank: the model ranked nothing"},
           {R"({"ranked":[]})", "ask.rank: the model ranked nothing"}}) {
    fake_->Push({.content = content});
    EXPECT_EQ(model_->Run(Context(), 9, "{}", deps_).error().Message(), want) << content;
  }
  Deps none;
  EXPECT_TRUE(Is(model_->Run(Context(), 9, "{}", none).error(), llm::ErrNoCompleter));

  auto bands = parseBands(R"(  {"ranked":[{"thread_key":"a","band":"low"},{"thread_key":"a","band":"HIGH"}]} )");
  ASSERT_OK(bands);
  EXPECT_EQ(bands->at("a"), "high") << "a later entry wins";
}

// One engine, two mailboxes: the one with a model gets the model's bands
// (prompt version 100, the model as decider), the one without gets the
// rules' (version 1), run by run as the models are assigned.
class AskRankPerGroupTest : public db::MailStoreTest {};

TEST_F(AskRankPerGroupTest, EachGroupIsRankedByItsOwnModelOrTheRules) {
  auto fake = FakeModelServer::Start();
  ASSERT_OK(fake);
  (*fake)->SetDefault({.content = R"({"ranked":[{"thread_key":"t1","band":"high"}]})", .model = "m-rank"});
  auto model = std::make_shared<llm::OpenAICompatible>();
  model->BaseURL = (*fake)->BaseURL();
  model->Model = "m-rank";
  auto asks = std::make_shared<ScriptedAsks>();
  asks->asks = {Ask("t1", "m1", "low")};
  db::NewAccountGroup work;
  work.Name = "Work";
  auto second = db::CreateAccountGroup(db(), work);
  ASSERT_OK(second);
  const int64_t a = group_, b = second->ID;
  int64_t with_model = a;
  agent::Engine engine;
  engine.DB = db_;
  engine.Host = "device";
  engine.Mode = [](int64_t) { return std::string("local"); };
  engine.Complete = [&](int64_t group) -> CompleterPtr { return group == with_model ? model : nullptr; };
  engine.Producers.Register(std::make_shared<AskRankPerGroup>(asks));

  auto stored = [&](int64_t group) {
    db::Row r = db().QueryRow(
        "SELECT prompt_version, json_extract(payload, '$.decided_by'), json_extract(payload, '$.engagement') "
        "FROM agent_outputs WHERE group_id = ? AND kind = 'ask.rank' ORDER BY id DESC LIMIT 1",
        {group});
    return r.ok() ? std::to_string(r.Int64(0)) + " " + r.Text(1) + " " + r.Text(2) : r.Err().Message();
  };
  for (int64_t g : {a, b}) ASSERT_OK(engine.Produce(Context(), g, kAskRankKind).err);
  EXPECT_EQ(stored(a), "100 m-rank high");
  EXPECT_EQ(stored(b), "1 rules low");
  EXPECT_EQ((*fake)->CompletionCount(), 1u) << "the group without a model asked none";

  // The model moves to the other group: the next runs follow it.
  with_model = b;
  for (int64_t g : {a, b}) ASSERT_OK(engine.Produce(Context(), g, kAskRankKind).err);
  EXPECT_EQ(stored(a), "1 rules low");
  EXPECT_EQ(stored(b), "100 m-rank high");
}

}  // namespace
}  // namespace kestiva::agent
