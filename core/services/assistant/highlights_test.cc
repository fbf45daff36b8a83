// The inbox highlights over a real store: candidates from seeded VIP, Imbox
// and Feed rows, the model's picks stored as priorities, decisions that
// hold across runs, tasks stored once, and the hub first for a cloud group.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/checklist/checklist.h"
#include "core/db/highlights/highlights.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/assistant/fake_hub_assistant.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::assistant {
namespace {

class Scripted : public agent::llm::Completer {
 public:
  void Push(std::string reply) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(reply));
  }
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq& req) const override {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    if (replies_.empty()) return Fail(Error::New("no reply scripted"));
    agent::llm::CompletionResp r;
    r.Content = replies_.front();
    r.Model = "test-model";
    replies_.pop_front();
    return r;
  }
  std::vector<agent::llm::CompletionReq> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<std::string> replies_;                  // guarded by mu_
  mutable std::vector<agent::llm::CompletionReq> requests_;  // guarded by mu_
};

class InboxHighlightsTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    model_ = std::make_shared<Scripted>();
    svc_.DB = db_;
    svc_.CompleterFor = [this](int64_t) { return model_; };
  }
  // One unread message in its own thread.
  void Mail(const std::string& id, const std::string& tab, const std::string& sender,
            const std::string& ts = "2025-03-03T09:00:00Z", const std::string& thread = "") {
    Insert({.id = id,
            .message_id = "<" + id + "@example.com>",
            .thread_id = thread.empty() ? "t-" + id : thread,
            .split_inbox_id = tab,
            .subject = "Subject " + id,
            .sender = sender,
            .timestamp = ts});
  }
  std::vector<std::string> OpenIDs() {
    std::vector<std::string> out;
    auto rows = db::ListOpenHighlights(db(), group_, 50);
    EXPECT_OK(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.EmailID);
    }
    return out;
  }
  std::string StateOf(const std::string& email) {
    db::Row r = db().QueryRow("SELECT state FROM highlight_items WHERE email_id = ?", {email});
    return r.ok() ? r.Text(0) : "none";
  }

  EmailAskService svc_;
  std::shared_ptr<Scripted> model_;
};

TEST_F(InboxHighlightsTest, PicksOutOfRangeRepeatedOrPastSixAreIgnored) {
  // Lower numbers are newer, so they come first in each tab.
  auto at = [](const char* day, int i) {
    char buf[32];
    snprintf(buf, sizeof buf, "%sT10:%02d:00Z", day, 59 - i);
    return std::string(buf);
  };
  for (int i = 1; i <= 40; ++i) {
    Mail("v" + std::to_string(i), "vip", "vip" + std::to_string(i) + "@example.com", at("2025-03-03", i));
  }
  for (int i = 1; i <= 30; ++i) {
    Mail("i" + std::to_string(i), "imbox", "imb" + std::to_string(i) + "@example.com", at("2025-03-02", i));
  }
  model_->Push(
      "Sure: {\"picks\":[{\"n\":0,\"why\":\"zero\"},{\"n\":61,\"why\":\"past the end\"},{\"n\":2,\"why\":\" a "
      "deadline \"},{\"n\":2,\"why\":\"again\"},{\"n\":45},{\"n\":3},{\"n\":4},{\"n\":5},{\"n\":6},{\"n\":7}]} ok");
  auto got = svc_.InboxHighlights(Context::Background(), group_, false);
  ASSERT_OK(got);
  EXPECT_EQ(got->Considered, 60) << "40 VIP rows and the first 20 Imbox rows";
  EXPECT_EQ(got->Model, "test-model");
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 1u) << "no pick has a reason, so no message is read";
  const std::string& lines = reqs[0].Messages[0].Content;
  EXPECT_EQ(lines.rfind("MY NEW MAIL:\n\n1. From: vip1@example.com — Subject v1 [VIP]\n", 0), 0u) << lines;
  EXPECT_NE(lines.find("60. From: imb20@example.com — Subject i20\n"), std::string::npos);
  EXPECT_EQ(lines.find("61."), std::string::npos);
  // The first pick gets the highest id: newest first.
  EXPECT_EQ(OpenIDs(), (std::vector<std::string>{"v2", "i5", "v3", "v4", "v5", "v6"}));
  ASSERT_TRUE(got->Highlights);
  ASSERT_EQ(got->Highlights->size(), 6u);
  EXPECT_EQ((*got->Highlights)[0].Why, "a deadline");
  EXPECT_TRUE((*got->Highlights)[0].VIP);
  EXPECT_FALSE((*got->Highlights)[1].VIP);
}

TEST_F(InboxHighlightsTest, CandidatesSkipReadCalendarDecidedAndNonVIPFeedMail) {
  Mail("a", "imbox", "ann@example.com");
  Insert({.id = "read", .split_inbox_id = std::string("imbox"), .sender = "bo@example.com", .read = true});
  Mail("cal", "imbox", "calendar-notification@example.com");
  Mail("fed", "imbox", "news@example.com");
  Mail("feedvip", "feed", "boss@example.com");
  Mail("feedother", "feed", "promo@example.com");
  Mail("a2", "imbox", "ann@example.com", "2025-03-02T09:00:00Z", "t-a");  // older row of a's thread
  ASSERT_OK(db().Exec("INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) "
                      "VALUES (?, 'news@example.com', 'feed', 'user', '2025-01-01T00:00:00Z'), "
                      "(?, 'boss@example.com', 'vip', 'user', '2025-01-01T00:00:00Z')",
                      {account_, account_}));
  model_->Push("{\"picks\":[]}");
  auto got = svc_.InboxHighlights(Context::Background(), group_, false);
  ASSERT_OK(got);
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Messages[0].Content,
            "MY NEW MAIL:\n\n1. From: ann@example.com — Subject a\n2. From: boss@example.com — Subject feedvip [VIP]\n");
  EXPECT_EQ(got->Considered, 2);

  // Nothing unread left: no model call, even with priorities stored.
  ASSERT_OK(db().Exec("UPDATE emails SET is_read = 1"));
  auto none = svc_.InboxHighlights(Context::Background(), group_, false);
  ASSERT_OK(none);
  EXPECT_EQ(none->Considered, 0);
  EXPECT_EQ(model_->Requests().size(), 1u);
}

TEST_F(InboxHighlightsTest, DecisionsHoldUntilNewerMailReopensTheThread) {
  Mail("d", "imbox", "dan@example.com", "2025-03-03T09:00:00Z", "t-d");
  Mail("e", "imbox", "eve@example.com", "2025-03-03T09:00:00Z", "t-e");
  model_->Push("{\"picks\":[{\"n\":1,\"why\":\"asks\"},{\"n\":2,\"why\":\"waits\"}]}");
  ASSERT_OK(svc_.InboxHighlights(Context::Background(), group_, false));
  db::Row r = db().QueryRow("SELECT id FROM highlight_items WHERE email_id = 'd'");
  ASSERT_TRUE(r.ok());
  ASSERT_OK(svc_.ResolveHighlight(group_, r.Int64(0), "dismissed"));
  // A synced "done" of e's thread, decided before e's next message.
  auto done = db::SetHighlightStateByThread(db(), group_, "t-e", "done", "2025-03-03T10:00:00Z");
  ASSERT_OK(done.err);

  // A re-run: d is dismissed and no newer mail came, so it is no candidate.
  auto again = svc_.InboxHighlights(Context::Background(), group_, false);
  ASSERT_OK(again);
  EXPECT_EQ(again->Considered, 0);
  EXPECT_EQ(model_->Requests().size(), 1u);
  EXPECT_EQ(StateOf("d"), "dismissed");

  // Messages newer than both decisions (the dismissal is stamped now)
  // arrive in both threads and are picked.
  Mail("d2", "imbox", "dan@example.com", "2031-03-05T09:00:00Z", "t-d");
  Mail("e2", "imbox", "eve@example.com", "2031-03-05T09:00:00Z", "t-e");
  model_->Push("{\"picks\":[{\"n\":1,\"why\":\"new\"},{\"n\":2,\"why\":\"new too\"}]}");
  auto reopened = svc_.InboxHighlights(Context::Background(), group_, false);
  ASSERT_OK(reopened);
  EXPECT_EQ(reopened->Considered, 2);
  db::Row row = db().QueryRow("SELECT state, reopened_at FROM highlight_items WHERE thread_key = 't-d'");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.Text(0), "open");
  EXPECT_FALSE(row.Text(1).empty()) << "reopened_at is set";
  // The older synced decision arrives again: e's thread stays open.
  ASSERT_OK(db::SetHighlightStateByThread(db(), group_, "t-e", "done", "2025-03-03T10:00:00Z").err);
  db::Row e = db().QueryRow("SELECT state FROM highlight_items WHERE thread_key = 't-e'");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.Text(0), "open");
}

TEST_F(InboxHighlightsTest, TasksFromANotedSenderAreStoredOnceAcrossRuns) {
  Mail("n", "imbox", "school@example.com", "2025-03-03T09:00:00Z");
  ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('n', 'Please return the trip form by "
                      "Friday and pay 12 EUR.')"));
  ASSERT_OK(db().Exec("INSERT INTO sender_profiles (group_id, email, name, ai_instruction) VALUES (?, "
                      "'school@example.com', 'School', 'my kids'' school')",
                      {group_}));
  for (int run = 0; run < 2; ++run) {
    model_->Push("{\"picks\":[{\"n\":1,\"why\":\"a form\"}]}");
    model_->Push("{\"tasks\":[{\"text\":\"Return the trip form\",\"due\":\"Friday\",\"amount\":\"12 EUR\"}]}");
    auto got = svc_.InboxHighlights(Context::Background(), group_, false);
    ASSERT_OK(got);
    ASSERT_TRUE(got->Tasks);
    ASSERT_EQ(got->Tasks->size(), 1u) << "run " << run;
    EXPECT_EQ((*got->Tasks)[0].Text, "Return the trip form");
    EXPECT_EQ((*got->Tasks)[0].EmailID, "n");
  }
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs[0].Messages[0].Content.find("[your note: my kids' school]"), std::string::npos);
  EXPECT_NE(reqs[1].Messages[0].Content.find("WHY THIS MATTERS TO ME:\nYour note about this sender: my kids' school"),
            std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM checklist_items"), 1);
  // "Friday" read against the message's Monday: that Friday.
  db::Row due = db().QueryRow("SELECT due_at, week_of FROM checklist_items");
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(due.Text(0), "2025-03-07");
}

TEST_F(InboxHighlightsTest, ACloudGroupAsksTheHubFirstAndFallsBackToTheLocalModel) {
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
  Mail("h1", "imbox", "ann@example.com");
  ASSERT_OK(db().Exec("UPDATE emails SET uid = 7 WHERE id = 'h1'"));
  routes->Push("/agent/inbox-highlights",
               {200, R"({"highlights":[{"threadKey":"hub-t","messageId":"<h1@example.com>","subject":"S","sender":"Ann",
                 "why":"asks","vip":false},{"threadKey":"x","messageId":"<elsewhere@example.com>","subject":"T",
                 "sender":"Bo","why":"waits","vip":true}],
                 "tasks":[{"messageId":"<elsewhere@example.com>","sender":"Bo","subject":"T","text":"Call Bo"}],
                 "considered":9,"model":"hub-model"})"});
  auto got = svc_.InboxHighlights(Context::Background(), group_, true);
  ASSERT_OK(got);
  EXPECT_EQ(got->Considered, 9);
  EXPECT_EQ(got->Model, "hub-model");
  EXPECT_TRUE(model_->Requests().empty()) << "no local model call";
  ASSERT_EQ(got->Highlights->size(), 1u) << "a message not on this device is not stored";
  EXPECT_EQ((*got->Highlights)[0].ThreadKey, "t-h1") << "keyed by the local row";
  ASSERT_EQ(got->Tasks->size(), 1u);
  EXPECT_EQ((*got->Tasks)[0].EmailID, "") << "its task is stored without a message link";
  auto reqs = (*hub)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"account":"me@example.com","refresh":true})");

  // The hub fails: the local model ranks instead.
  routes->Reset();  // answers 503
  ASSERT_OK(db().Exec("DELETE FROM highlight_items"));
  model_->Push("{\"picks\":[{\"n\":1,\"why\":\"local\"}]}");
  auto local = svc_.InboxHighlights(Context::Background(), group_, false);
  ASSERT_OK(local);
  EXPECT_EQ(local->Considered, 1);
  EXPECT_EQ(model_->Requests().size(), 1u);
}

TEST_F(InboxHighlightsTest, NoModelOrAnUnreadableRankingFails) {
  Mail("a", "imbox", "ann@example.com");
  svc_.CompleterFor = [](int64_t) { return nullptr; };
  EXPECT_EQ(svc_.InboxHighlights(Context::Background(), group_, false).error().Message(),
            "agent: no completer configured");
  svc_.CompleterFor = [this](int64_t) { return model_; };
  model_->Push("I would pick the first one.");
  EXPECT_EQ(svc_.InboxHighlights(Context::Background(), group_, false).error().Message(),
            "highlights: could not read the ranking");
}

}  // namespace
}  // namespace kestiva::services::assistant
