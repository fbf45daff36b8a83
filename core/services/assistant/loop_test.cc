// The inbox question over a real store: the loop's search, read and tool
// turns with a scripted model, its answer readers and its bounds, and the
// hub first for a cloud group.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/assistant/fake_hub_assistant.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::assistant {
namespace {

// A scripted model. Complete hands out the pushed replies in order and keeps a copy of each
// request, so a test first scripts the turns, then asks, then checks what the loop sent. The queue
// and the log are mutable because Complete is const.
class Turns : public agent::llm::Completer {
 public:
  void Push(std::string r) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(r));
  }
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq& req) const override {
    std::lock_guard lk(mu_);
    // The request is logged before the reply is picked, so a turn with nothing scripted is
    // recorded too.
    requests_.push_back(req);
    agent::llm::CompletionResp r;
    r.Model = "loop-model";
    // With the script used up the model asks for another search. That is a valid action but never
    // an answer, so the loop runs on to its turn limit, which the six-turn test relies on without
    // pushing anything.
    if (replies_.empty()) {
      r.Content = R"({"search":{"query":"anything"}})";
      return r;
    }
    r.Content = replies_.front();
    replies_.pop_front();
    return r;
  }
  // Returns a copy taken under the lock, so the caller can index it freely; requests made later
  // don't show up in it.
  std::vector<agent::llm::CompletionReq> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<std::string> replies_;                  // guarded by mu_
  mutable std::vector<agent::llm::CompletionReq> requests_;  // guarded by mu_
};

// The last user message of a request: what the previous turn gave back.
std::string LastUser(const agent::llm::CompletionReq& r) { return r.Messages.back().Content; }

// Stores three messages but lists only a and b in items_. The message "bill" can therefore enter a
// question's working set only through a search or as the open message, and it is the one with a
// stored body to read.
class InboxLoopTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    model_ = std::make_shared<Turns>();
    svc_.DB = db_;
    // Every group gets the same model, so each local question in a test draws on one script and
    // one log.
    svc_.CompleterFor = [this](int64_t) { return model_; };
    yesterday_ = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db().clock().Now() - std::chrono::hours(24)));
    Insert({.id = "a", .subject = "Lunch", .sender = "ann@example.com", .timestamp = yesterday_});
    Insert({.id = "b", .subject = "Trip", .sender = "bo@example.com", .timestamp = yesterday_});
    Insert({.id = "bill", .message_id = std::string("<bill@example.com>"), .subject = "Your invoice",
            .sender = "billing@power.example", .timestamp = yesterday_});
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('bill', 'Please pay 42 EUR by Friday.')"));
    // The second item is unread and has an empty tab and preview, so the prompt test covers both
    // the full and the bare form of a listed message.
    items_ = {{"a", "Ann", "Lunch", "yesterday", false, "imbox", "Lunch on Friday?"},
              {"b", "Bo", "Trip", "yesterday", true, "", ""}};
  }
  // Counts the stored inbox turns. A question adds one row however many model calls it took, and
  // none when it ends in the fallback.
  int64_t Rows() { return Count("SELECT COUNT(*) FROM ask_turns WHERE thread_key = 'inbox'"); }

  EmailAskService svc_;
  std::shared_ptr<Turns> model_;
  std::vector<InboxItem> items_;
  std::string yesterday_;
};

// Runs all the kinds of turn in one question: the search brings in "bill" as number 3, the read
// fetches its body, the tool returns a balance, and the fourth reply answers. Each result is
// checked in the request that follows it.
TEST_F(InboxLoopTest, SearchReadAndAToolLeadToAnAnswerWithItsSources) {
  agenttools::ToolRegistry registry;
  registry.Register({"account_balance", "The user's balance with a biller.", "{}", agenttools::kRead, "",
                     [](const Context&, agenttools::ToolEnv&, std::string_view) -> Result<std::string> {
                       return std::string("BALANCE: 42 EUR open with Power Co");
                     },
                     nullptr});
  // Only the address is handed over, so the registry has to outlive the AskInbox call below.
  svc_.Tools = &registry;
  model_->Push(R"({"search":{"from":"billing"}})");
  model_->Push(R"({"read":[3]})");
  model_->Push(R"({"tool":{"name":"account_balance","args":{}}})");
  // The answer object is found behind leading prose. Of the sources, 0 and 999 match no numbered
  // message and are dropped, while the repeated 3 is kept twice, which gives the two "bill"
  // sources checked below.
  model_->Push(R"(Here it is: {"answer":"You owe **42 EUR** to Power Co.","sources":[0,3,3,999]})");
  auto got = svc_.AskInbox(Context::Background(), group_, " what do I owe? ", items_);
  ASSERT_OK(got);
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Numbering starts at 1. The tab in brackets, the preview line and the unread mark appear only
  // for an item that has them.
  EXPECT_NE(reqs[0].Messages[0].Content.find("WORKING SET:\n\n1. [imbox] From: Ann — Lunch (yesterday)\n"
                                             "   preview: Lunch on Friday?\n2. From: Bo — Trip (yesterday) (unread)\n"),
            std::string::npos)
      << reqs[0].Messages[0].Content;
  // The question was asked with blanks around it; both the prompt and the stored history hold it
  // trimmed.
  EXPECT_NE(reqs[0].Messages[0].Content.find("QUESTION: what do I owe?"), std::string::npos);
  // Found messages continue the numbering of the working set: two items were listed, so one new
  // hit is 3–3.
  EXPECT_NE(LastUser(reqs[1]).find("SEARCH RESULT: 1 new message(s), now numbered 3–3:\n\n3. From: "
                                   "billing@power.example — Your invoice"),
            std::string::npos)
      << LastUser(reqs[1]);
  EXPECT_NE(LastUser(reqs[2]).find("FULL TEXT of 3 — From: billing@power.example — Your invoice:\n\n"
                                   "Please pay 42 EUR by Friday."),
            std::string::npos)
      << LastUser(reqs[2]);
  EXPECT_NE(LastUser(reqs[3]).find("BALANCE: 42 EUR open with Power Co"), std::string::npos) << LastUser(reqs[3]);
  // One opening message plus a reply and a result for each of three finished turns: 1 + 3 × 2 = 7.
  EXPECT_EQ(reqs[3].Messages.size(), 7u) << "each turn adds the reply and its result";

  EXPECT_EQ(got->Answer, "You owe **42 EUR** to Power Co.");
  ASSERT_EQ(got->Sources.size(), 2u);
  EXPECT_EQ(got->Sources[0].EmailID, "bill");
  EXPECT_EQ(got->Sources[1].EmailID, "bill");
  EXPECT_EQ(got->Model, "loop-model");
  EXPECT_EQ(Rows(), 1);
  auto history = svc_.AskInboxHistory(group_);
  ASSERT_OK(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Question, "what do I owe?");
}

// A model that ignores the action format must not cost the user the answer. Plain text is taken
// whole as the answer, and an answer object cut off in the middle gives the text it has so far,
// without sources.
TEST_F(InboxLoopTest, RepliesThatAreNoActionStillEndTheQuestion) {
  struct Case {
    const char* reply;
    const char* answer;
  };
  const Case cases[] = {
      {"Just **plain** Markdown.", "Just **plain** Markdown."},
      {R"({"answer": "Half of it\nwas writ\"ten, then cut)", "Half of it\nwas writ\"ten, then cut"},
  };
  for (const Case& c : cases) {
    model_->Push(c.reply);
    auto got = svc_.AskInbox(Context::Background(), group_, "q", items_);
    ASSERT_OK(got);
    EXPECT_EQ(got->Answer, c.answer);
    EXPECT_TRUE(got->Sources.empty());
  }
  // Both salvaged answers count as real ones and are stored.
  EXPECT_EQ(Rows(), 2);
  // An empty object is no action: the model is told so and asked again.
  model_->Push("{}");
  model_->Push(R"({"answer":"ok"})");
  auto got = svc_.AskInbox(Context::Background(), group_, "q", items_);
  ASSERT_OK(got);
  EXPECT_NE(LastUser(model_->Requests().back()).find("not one of the allowed actions"), std::string::npos);
}

// Nothing is pushed, so each turn is a search. The sixth request is the last, and only the
// fallback text comes back.
TEST_F(InboxLoopTest, SixSearchTurnsEndInTheFallbackWithNothingStored) {
  auto got = svc_.AskInbox(Context::Background(), group_, "anything?", items_);
  ASSERT_OK(got);
  EXPECT_EQ(got->Answer, "I could not settle on an answer for that.");
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  // Index 4 is the fifth turn and index 5 the sixth: the notice has to appear on the final turn
  // and not one turn early.
  EXPECT_EQ(reqs[4].SystemPrompt.find("This is the last turn"), std::string::npos);
  EXPECT_NE(reqs[5].SystemPrompt.find("This is the last turn"), std::string::npos);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(svc_.AskInbox(Context::Background(), group_, "  ", items_).error().Message(), "ask what?");
}

// "bill" is not among the items passed in, yet it becomes number 1. Its full text is already in
// the first message, so one reply without a read turn can answer.
TEST_F(InboxLoopTest, TheOpenMessageLeadsTheWorkingSetWithItsThread) {
  model_->Push(R"({"answer":"42 EUR."})");
  auto got = svc_.AskInboxFocused(Context::Background(), group_, "how much?", "bill", items_);
  ASSERT_OK(got);
  ASSERT_TRUE(got->Focus);
  EXPECT_EQ(got->Focus->MessageID, "<bill@example.com>");
  auto reqs = model_->Requests();
  const std::string first = reqs[0].Messages[0].Content;
  // Searching backwards from position 0 can match only at the start, so this checks that the open
  // message comes before everything else in the prompt.
  EXPECT_EQ(first.rfind("THE EMAIL THE USER HAS OPEN (working-set #1) — From: billing@power.example — Your invoice", 0),
            0u)
      << first;
  EXPECT_NE(first.find("Please pay 42 EUR by Friday."), std::string::npos);
  EXPECT_NE(first.find("WORKING SET:\n\n1. From: billing@power.example"), std::string::npos);
  EXPECT_NE(reqs[0].SystemPrompt.find("THE OPEN EMAIL"), std::string::npos);
}

// Turns the same store into a cloud group's store with a fake hub behind it. The hub has to be
// running before its address and token can be written to the settings, which the session reads
// from the same database.
class InboxHubTest : public InboxLoopTest {
 protected:
  void SetUp() override {
    InboxLoopTest::SetUp();
    auto hub = testing::FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    routes_ = testing::FakeHubAssistant::Attach(*hub_);
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL(), false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", hub_->token(), true));
    // The account's cloud mode, the group's uuid and the user setting under that same uuid
    // together describe a cloud group; 'g-cloud' must match in the last two.
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
    ASSERT_OK(db().Exec("UPDATE account_groups SET group_uuid = 'g-cloud' WHERE id = ?", {group_}));
    ASSERT_OK(
        db().Exec("INSERT INTO user_settings (scope, key, value, updated_at) VALUES ('cloud_group', 'g-cloud', '1', 0)"));
    ASSERT_OK(db().Exec("UPDATE emails SET uid = 7 WHERE id = 'bill'"));
    svc_.Cross = std::make_shared<hubagent::HubAgent>(
        std::make_shared<hubclient::HubRequester>(std::make_shared<hubclient::SettingsHubSession>(db_, nullptr)));
  }
  // The environment belongs to the whole process, so a switch set by one test would otherwise
  // carry over into the next.
  void TearDown() override { unsetenv("KESTIVA_SERVER_AGENT"); }
  std::unique_ptr<testing::FakeHub> hub_;
  std::shared_ptr<testing::FakeHubAssistant> routes_;
};

// Ids from the hub mean nothing in this store. Sources and actions are matched to local messages
// by message id, and proposals become local learnings with ids of their own.
TEST_F(InboxHubTest, TheHubsAnswerIsReaddressedAndItsProposalsAdopted) {
  routes_->Push("/agent/ask-inbox", {200, R"({"answer":"Pay Power Co.","model":"hub",
    "sources":[{"emailId":"h-17","subject":"Your invoice","sender":"Power","date":"d","messageId":"<bill@example.com>"},
               {"emailId":"h-18","subject":"Gone","sender":"X","date":"d","messageId":"<nowhere@example.com>"}],
    "proposals":[{"id":91,"text":"Power Co bills monthly"},{"id":92,"text":"  "},{"id":93,"text":"three"},
                 {"id":94,"text":"four"},{"id":95,"text":"five","action":"{\"kind\":\"vip_sender\",\"value\":\"power.example\"}"},
                 {"id":96,"text":"six"}],
    "actions":[{"id":"x1","tool":"task_add","args":{"title":"Pay the bill"},"messageId":"<bill@example.com>"}]})"});
  auto got = svc_.AskInbox(Context::Background(), group_, "what now?", items_);
  ASSERT_OK(got);
  // A usable hub answer ends the question before the local model is called.
  EXPECT_TRUE(model_->Requests().empty());
  ASSERT_EQ(got->Sources.size(), 2u);
  EXPECT_EQ(got->Sources[0].EmailID, "bill");
  // The message id is cleared once the local message is found; the unmatched second source stays
  // in the list with an empty email id.
  EXPECT_EQ(got->Sources[0].MessageID, "");
  EXPECT_EQ(got->Sources[1].EmailID, "") << "no local copy";
  // Six proposals arrive. The blank 92 is skipped without using up a place, so 91, 93, 94 and 95
  // fill the four places and 96 is left out.
  ASSERT_EQ(got->Proposals.size(), 4u);
  EXPECT_EQ(got->Proposals[0].Text, "Power Co bills monthly");
  EXPECT_EQ(got->Proposals[1].Text, "three");
  EXPECT_EQ(got->Proposals[3].Text, "five");
  EXPECT_NE(got->Proposals[0].ID, 91) << "local learning ids";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_learnings WHERE status = 'proposed'"), 4);
  ASSERT_EQ(got->Actions.size(), 1u);
  EXPECT_EQ(got->Actions[0].EmailID, "bill");
  EXPECT_EQ(got->Actions[0].GroupID, group_);
  EXPECT_EQ(Rows(), 1);
  // The hub gets just the account and the trimmed question, not the local working set.
  EXPECT_EQ(hub_->Requests().back().body, R"({"account":"me@example.com","question":"what now?"})");
}

// Covers both ways to the local model: the hub is asked and fails, or the switch keeps it from
// being asked. The failed hub call leaves no row of its own, so one row is stored.
TEST_F(InboxHubTest, AHubDownOrSwitchedOffAnswersLocally) {
  model_->Push(R"({"answer":"local"})");
  auto got = svc_.AskInbox(Context::Background(), group_, "q", items_);  // nothing scripted: 503
  ASSERT_OK(got);
  EXPECT_EQ(got->Answer, "local");
  EXPECT_EQ(Rows(), 1);
  setenv("KESTIVA_SERVER_AGENT", "Off", 1);
  // Taken before the second question, so an unchanged count proves that the hub was not contacted
  // again.
  size_t asked = hub_->Count("/agent/ask-inbox");
  model_->Push(R"({"answer":"local again"})");
  ASSERT_OK(svc_.AskInbox(Context::Background(), group_, "q", items_));
  EXPECT_EQ(hub_->Count("/agent/ask-inbox"), asked);
}

}  // namespace
}  // namespace kestiva::services::assistant
