// The desktop's email facts: the group's model through the service, and a
// hub-synced group's facts from the hub, kept here.
#include <gtest/gtest.h>

#include <atomic>

#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/assistant/fake_hub_assistant.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::assistant {
namespace {

class CountingModel : public agent::llm::Completer {
 public:
  mutable std::atomic<int> calls{0};
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq&) const override {
    ++calls;
    agent::llm::CompletionResp r;
    r.Content = R"({"meeting_request": true, "meeting_phrase": "Can we talk?", "due_phrase": "", "ask": "", "kind": ""})";
    r.Model = "local";
    return r;
  }
};

class EmailAskFactsTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    model_ = std::make_shared<CountingModel>();
    svc_.DB = db_;
    svc_.CompleterFor = [this](int64_t) { return model_; };
    Insert({.id = "m1", .message_id = "<m1@example.com>", .split_inbox_id = std::string("imbox"),
            .sender = "ann@example.com"});
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('m1', 'Can we talk?')"));
  }
  EmailAskService svc_;
  std::shared_ptr<CountingModel> model_;
};

TEST_F(EmailAskFactsTest, LocalModelWithoutAHubAndNoModelIsAiOff) {
  auto r = svc_.EmailFacts(" m1 ");
  EXPECT_EQ(r.Status, "ready");
  ASSERT_TRUE(r.Facts);
  EXPECT_TRUE(r.Facts->MeetingRequest);
  EXPECT_EQ(svc_.EmailFacts("m1").Status, "cached");
  EXPECT_EQ(model_->calls, 1);
  svc_.CompleterFor = [](int64_t) { return nullptr; };
  EXPECT_EQ(svc_.EmailFacts("m1").Status, "ai_off");
}

TEST_F(EmailAskFactsTest, AHubSyncedGroupTakesTheHubsFactsAndKeepsThem) {
  auto hub = testing::FakeHub::Start();
  ASSERT_OK(hub);
  auto routes = testing::FakeHubAssistant::Attach(**hub);
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", (*hub)->BaseURL(), false));
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", (*hub)->token(), true));
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  ASSERT_OK(db().Exec("UPDATE account_groups SET group_uuid = 'g-cloud' WHERE id = ?", {group_}));
  ASSERT_OK(db().Exec("INSERT INTO user_settings (scope, key, value, updated_at) VALUES ('cloud_group', 'g-cloud', '1', 0)"));
  svc_.Cross = std::make_shared<hubagent::HubAgent>(
      std::make_shared<hubclient::HubRequester>(std::make_shared<hubclient::SettingsHubSession>(db_, nullptr)));
  routes->Push("/agent/email-facts",
               {200, R"({"status":"ready","fresh":true,"facts":{"meetingRequest":false,"meetingPhrase":"",)"
                     R"("duePhrase":"by Friday","ask":"Pay","kind":"payment"},"model":"hub"})"});
  auto r = svc_.EmailFacts("m1");
  EXPECT_EQ(r.Status, "ready");
  EXPECT_TRUE(r.Fresh);
  EXPECT_EQ(model_->calls, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_outputs WHERE kind = 'email.facts' AND produced_by = 'server'"), 1);
  EXPECT_EQ((*hub)->Requests().back().body, R"({"account":"me@example.com","messageId":"<m1@example.com>"})");
  auto again = svc_.EmailFacts("m1");
  EXPECT_EQ(again.Status, "cached");
  EXPECT_EQ((*hub)->Count("/agent/email-facts"), 1u);

  // A hub that fails: "failed", and no local run.
  ASSERT_OK(db().Exec("DELETE FROM agent_outputs"));
  routes->Reset();
  EXPECT_EQ(svc_.EmailFacts("m1").Status, "failed");
  EXPECT_EQ(model_->calls, 0);
}

}  // namespace
}  // namespace kestiva::services::assistant
