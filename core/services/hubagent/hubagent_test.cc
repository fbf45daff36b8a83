#include "core/services/hubagent/hubagent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/assistant/fake_hub_assistant.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::hubagent {
namespace {

OrderedJson Fixture(const std::string& name) {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/agent/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto j = ParseOrderedJSON(text.str());
  EXPECT_OK(j) << name;
  return j ? *j : OrderedJson();
}

// The hub reads what the device writes and the device what the hub
// answers: each fixture's response reads into its record and writes back
// the same.
TEST(HubAgentWireShapes, TheFixturesAreWhatBothSidesWrite) {
  auto hl = ParseServerHighlights(DumpJSON(Fixture("inbox_highlights.json")["response"]));
  ASSERT_OK(hl);
  EXPECT_EQ(DumpJSON(ToJSON(*hl)), DumpJSON(Fixture("inbox_highlights.json")["response"]));
  auto draft = ParseReplyDraft(DumpJSON(Fixture("reply_draft.json")["response"]));
  ASSERT_OK(draft);
  EXPECT_EQ(DumpJSON(ToJSON(*draft)), DumpJSON(Fixture("reply_draft.json")["response"]));
  SignalRequest s{"me@example.com", "<c2@example.com>", "ann@example.com", "done", ""};
  EXPECT_EQ(DumpJSON(ToJSON(s)), DumpJSON(Fixture("signal.json")["request"]));
  auto facts = ParseEmailFactsResult(DumpJSON(Fixture("email_facts.json")["response"]));
  ASSERT_OK(facts);
  EXPECT_EQ(DumpJSON(ToJSON(*facts)), DumpJSON(Fixture("email_facts.json")["response"]));
  auto summary = ParseInboxSummary(DumpJSON(Fixture("summarize_inbox.json")["response"]));
  ASSERT_OK(summary);
  EXPECT_EQ(DumpJSON(ToJSON(*summary)), DumpJSON(Fixture("summarize_inbox.json")["response"]));
  // A value of the wrong type is no answer.
  EXPECT_FALSE(ParseServerHighlights(R"({"highlights":[{"vip":"yes"}]})"));
  EXPECT_FALSE(ParseReplyDraft("[]"));
}

class HubAgentTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    auto hub = testing::FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    routes_ = testing::FakeHubAssistant::Attach(*hub_);
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL(), false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", hub_->token(), true));
    agent_ = std::make_shared<HubAgent>(
        std::make_shared<hubclient::HubRequester>(std::make_shared<hubclient::SettingsHubSession>(db_, nullptr)));
  }
  std::unique_ptr<testing::FakeHub> hub_;
  std::shared_ptr<testing::FakeHubAssistant> routes_;
  std::shared_ptr<HubAgent> agent_;
};

TEST_F(HubAgentTest, RequestsCarryTheirShapesAndFailuresComeBack) {
  routes_->Push("/agent/reply-draft", {200, DumpJSON(Fixture("reply_draft.json")["response"])});
  auto d = agent_->ReplyDraftViaServer(Context::Background(), "me@example.com", "<c2@example.com>", "decline politely");
  ASSERT_OK(d);
  EXPECT_EQ(d->ThreadCount, 3);
  ASSERT_EQ(hub_->Requests().size(), 1u);
  EXPECT_EQ(hub_->Requests()[0].body, DumpJSON(Fixture("reply_draft.json")["request"]));
  EXPECT_EQ(agent_->ReplyDraftViaServer(Context::Background(), "me@example.com", " ", "").error().Message(),
            "reply-draft: account email and message id required");

  routes_->Push("/agent/summarize-inbox", {200, DumpJSON(Fixture("summarize_inbox.json")["response"])});
  ASSERT_OK(agent_->SummarizeInboxViaServer(Context::Background(), "me@example.com", true));
  EXPECT_EQ(hub_->Requests().back().body, DumpJSON(Fixture("summarize_inbox.json")["request"]));
  routes_->Push("/agent/ask-thread", {200, DumpJSON(Fixture("ask_thread.json")["response"])});
  ASSERT_OK(agent_->AskThreadViaServer(Context::Background(), "me@example.com", "<c2@example.com>", "When is it due?"));
  EXPECT_EQ(hub_->Requests().back().body, DumpJSON(Fixture("ask_thread.json")["request"]));
  routes_->Push("/agent/ask-inbox", {200, DumpJSON(Fixture("ask_inbox.json")["response"])});
  ASSERT_OK(agent_->AskInboxViaServer(Context::Background(), "me@example.com", "What do I owe Power Co?",
                                      " <bill@example.com> "));
  EXPECT_EQ(hub_->Requests().back().body, DumpJSON(Fixture("ask_inbox.json")["request"]));
  routes_->Push("/agent/signal", {200, "{}"});
  ASSERT_OK(agent_->PostSignal(Context::Background(),
                               {"me@example.com", "<c2@example.com>", "ann@example.com", "done", ""}));
  routes_->Push("/agent/inbox-highlights", {500, "boom"});
  EXPECT_FALSE(agent_->InboxHighlightsViaServer(Context::Background(), "me@example.com", false));
  EXPECT_EQ(DumpJSON(*ParseJSON(hub_->Requests().back().body)), R"({"account":"me@example.com"})")
      << "refresh is left out when off";
}

// The watch sweep and the work item routes send the fixtures' requests and
// read their answers; a broken answer is an error, not an empty list.
TEST_F(HubAgentTest, WatchAndWorkRoutesCarryTheirShapes) {
  routes_->Push("/agent/watch-sweep", {200, DumpJSON(Fixture("watch_sweep.json")["response"])});
  auto found = agent_->SweepWatchesViaServer(Context::Background(), "me@example.com");
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ThreadKey, "hub-thread-7");
  EXPECT_EQ(hub_->Requests().back().body, DumpJSON(Fixture("watch_sweep.json")["request"]));
  EXPECT_EQ(DumpJSON(ToJSON(*found)), DumpJSON(Fixture("watch_sweep.json")["response"]));
  EXPECT_FALSE(ParseServerWatchFindings(R"([{"said": 3}])"));
  EXPECT_FALSE(ParseServerWatchFindings("{not json"));

  OrderedJson create = Fixture("work_create.json");
  routes_->Push("/agent/work-create", {200, DumpJSON(create["response"])});
  auto id = agent_->CreateWorkViaServer(Context::Background(), "me@example.com", create["request"]["title"],
                                        create["request"]["prompt"], "<c2@example.com>");
  ASSERT_OK(id);
  EXPECT_EQ(*id, 41);
  EXPECT_EQ(hub_->Requests().back().body, DumpJSON(create["request"]));
  routes_->Push("/agent/work-list", {200, DumpJSON(Fixture("work_list.json")["response"])});
  ASSERT_OK(agent_->ListWorkViaServer(Context::Background(), "me@example.com", true));
  EXPECT_EQ(hub_->Requests().back().body, DumpJSON(Fixture("work_list.json")["request"]));
  routes_->Push("/agent/work-get", {200, DumpJSON(Fixture("work_get.json")["response"])});
  ASSERT_OK(agent_->GetWorkViaServer(Context::Background(), "me@example.com", 41));
  EXPECT_EQ(hub_->Requests().back().body, DumpJSON(Fixture("work_get.json")["request"]));
  routes_->Push("/agent/work-delete", {200, "{}"});
  ASSERT_OK(agent_->DeleteWorkViaServer(Context::Background(), "me@example.com", 41));
  EXPECT_EQ(hub_->Requests().back().body, DumpJSON(Fixture("work_delete.json")["request"]));
  routes_->Reset();
  routes_->Push("/agent/work-create", {500, "boom"});
  EXPECT_FALSE(agent_->CreateWorkViaServer(Context::Background(), "me@example.com", "t", "p", ""));
  EXPECT_EQ(DumpJSON(*ParseJSON(hub_->Requests().back().body)),
            R"({"account":"me@example.com","prompt":"p","title":"t"})")
      << "messageId is left out when empty";
}

TEST_F(HubAgentTest, TheGroupAsksTheHubOnlyWithACloudAccountAndTheSwitchOn) {
  EXPECT_EQ(cloudAccountEmailForGroup(db(), group_), "");
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  EXPECT_EQ(cloudAccountEmailForGroup(db(), group_), "") << "the hub does not run the group's mail";
  ASSERT_OK(db().Exec("UPDATE account_groups SET group_uuid = 'g-cloud' WHERE id = ?", {group_}));
  ASSERT_OK(db().Exec("INSERT INTO user_settings (scope, key, value, updated_at) VALUES ('cloud_group', 'g-cloud', '1', 0)"));
  EXPECT_EQ(cloudAccountEmailForGroup(db(), group_), "me@example.com");
  EXPECT_EQ(cloudAccountEmailForGroup(db(), 0), "");
  struct Case {
    const char* value;
    bool want;
  };
  for (const Case& c : {Case{nullptr, true}, Case{" OFF ", false}, Case{"no", false}, Case{"0", false},
                        Case{"false", false}, Case{"1", true}, Case{"", true}}) {
    if (c.value) {
      setenv("KESTIVA_SERVER_AGENT", c.value, 1);
    } else {
      unsetenv("KESTIVA_SERVER_AGENT");
    }
    EXPECT_EQ(serverAgentPreferred(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("KESTIVA_SERVER_AGENT");
}

}  // namespace
}  // namespace kestiva::services::hubagent
