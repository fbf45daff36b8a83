/*
 * Drives Draft and relationshipHint over a test mail store, with a canned model in place of a real
 * one. Tests store messages, call the service and check the draft, the error or the request the
 * model recorded, which is where the prompt text can be seen. The cloud test also connects a fake
 * hub and tells the two sources apart by the text or model name of the answer. Bodies have to be
 * stored up front, because EnsureBodies stays unset here.
 */
#include "core/services/replydraft/replydraft.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/db/senders/features.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/assistant/fake_hub_assistant.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::replydraft {
namespace {

// Answers each request with the same text and keeps a copy of the request. Complete is const, so
// the mutex and the list it changes have to be mutable.
class Scripted : public agent::llm::Completer {
 public:
  // Tests replace this between drafts, for example with bare whitespace to stand for an empty
  // answer.
  std::string reply = "Sounds good, see you then.";
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq& req) const override {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    agent::llm::CompletionResp r;
    r.Content = reply;
    r.Model = "draft-model";
    return r;
  }
  std::vector<agent::llm::CompletionReq> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<agent::llm::CompletionReq> requests_;  // guarded by mu_
};

class ReplyDraftTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    model_ = std::make_shared<Scripted>();
    svc_.DB = db_;
    // The lambda reads model_ when called, so one model serves whatever group is asked for.
    // Override and Cross stay empty, which leaves this as the source of the model.
    svc_.CompleterFor = [this](int64_t) { return model_; };
  }
  void Message(const std::string& id, const std::string& ts, const std::string& body, const std::string& thread = "t") {
    Insert({.id = id, .message_id = "<" + id + "@example.com>", .thread_id = thread, .subject = "Plans",
            .sender = "ann@example.com", .timestamp = ts});
    // An empty body adds no row at all, which is how a message not yet downloaded is set up.
    if (!body.empty()) {
      ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?)", {id, body}));
    }
  }
  ReplyDraftService svc_;
  std::shared_ptr<Scripted> model_;
};

TEST_F(ReplyDraftTest, ATwelveMessageThreadDraftsFromTheNewestTenOldestFirst) {
  for (int i = 1; i <= 12; ++i) {
    char ts[32];
    // The two-digit day keeps the stamps valid RFC 3339 and in date order when compared as text;
    // unpadded, day 2 would sort after day 12.
    snprintf(ts, sizeof ts, "2025-03-%02dT09:07:00+01:00", i);
    Message("m" + std::to_string(i), ts, "Body number " + std::to_string(i));
  }
  auto d = svc_.Draft(Context::Background(), "m12", "  ");
  ASSERT_OK(d);
  // ThreadCount covers the whole thread, ReadCount just what the model was given: m3 to m12 of
  // twelve.
  EXPECT_EQ(d->ThreadCount, 12);
  EXPECT_EQ(d->ReadCount, 10);
  EXPECT_EQ(d->Body, "Sounds good, see you then.");
  EXPECT_EQ(d->Model, "draft-model");
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& u = reqs[0].Messages[0].Content;
  // rfind with position 0 can match at the very start alone, so this is a prefix check.
  EXPECT_EQ(u.rfind("YOU ARE: me@example.com\n\nTHREAD (oldest first):\n\n--- ", 0), 0u) << u;
  size_t third = u.find("Body number 3\n"), twelfth = u.find("Body number 12\n");
  EXPECT_NE(third, std::string::npos);
  EXPECT_LT(third, twelfth) << "oldest first";
  EXPECT_EQ(u.find("Body number 2\n"), std::string::npos) << "the two oldest are left out";
  // The stored time is 09:07 at +01:00. Converted to UTC it would read 08:07 and this would fail.
  EXPECT_NE(u.find("<ann@example.com> · 3 Mar 09:07\n"), std::string::npos) << "in the stored offset";
  EXPECT_EQ(u.find("THE USER'S INSTRUCTION"), std::string::npos) << "a blank instruction adds no line";
  EXPECT_EQ(reqs[0].MaxTokens, 900);
}

TEST_F(ReplyDraftTest, TheUsersErrors) {
  // It has a thread of its own, so no other message's body can fill the prompt. "solo" has an
  // empty thread id and must still draft from its own body.
  Message("nobody", "2025-03-01T09:00:00Z", "", "t-empty");
  Message("solo", "2025-03-01T09:00:00Z", "Lunch?", "");
  EXPECT_EQ(svc_.Draft(Context::Background(), "gone", "").error().Message(), "that email is not here any more");
  EXPECT_EQ(svc_.Draft(Context::Background(), "nobody", "").error().Message(),
            "this thread has not been downloaded yet");
  // Whitespace alone counts as no answer. The model was still asked, so its last request can be
  // checked for the instruction line.
  model_->reply = " \n ";
  EXPECT_EQ(svc_.Draft(Context::Background(), "solo", "decline").error().Message(), "nothing came back — try again");
  EXPECT_NE(model_->Requests().back().Messages[0].Content.find("\nTHE USER'S INSTRUCTION: decline\n"),
            std::string::npos);
  svc_.CompleterFor = [](int64_t) { return nullptr; };
  EXPECT_EQ(svc_.Draft(Context::Background(), "solo", "").error().Message(), "agent: no completer configured");
}

TEST_F(ReplyDraftTest, ACloudAccountAsksTheHubAndDraftsLocallyWhenItFailsOrIsSwitchedOff) {
  auto hub = testing::FakeHub::Start();
  ASSERT_OK(hub);
  auto routes = testing::FakeHubAssistant::Attach(**hub);
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", (*hub)->BaseURL(), false));
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", (*hub)->token(), true));
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  // The hub session is built on the same database that received the settings above.
  svc_.Cross = std::make_shared<hubagent::HubAgent>(
      std::make_shared<hubclient::HubRequester>(std::make_shared<hubclient::SettingsHubSession>(db_, nullptr)));
  Message("m1", "2025-03-01T09:00:00Z", "Lunch on Friday?", "");
  routes->Push("/agent/reply-draft", {200, R"({"body":"From the hub","readCount":1,"threadCount":1,"model":"hub"})"});
  auto d = svc_.Draft(Context::Background(), "m1", "");
  ASSERT_OK(d);
  EXPECT_EQ(d->Body, "From the hub");
  // A hub answer ends the draft; the local model must not have been asked as well.
  EXPECT_TRUE(model_->Requests().empty());

  routes->Reset();  // the hub answers 503
  auto local = svc_.Draft(Context::Background(), "m1", "");
  ASSERT_OK(local);
  EXPECT_EQ(local->Model, "draft-model");

  setenv("KESTIVA_SERVER_AGENT", "no", 1);
  // Taken after the two earlier drafts, so the comparison below shows just what the third one
  // adds.
  size_t asked = (*hub)->Count("/agent/reply-draft");
  ASSERT_OK(svc_.Draft(Context::Background(), "m1", ""));
  EXPECT_EQ((*hub)->Count("/agent/reply-draft"), asked) << "no request with the switch off";
  unsetenv("KESTIVA_SERVER_AGENT");
}

TEST_F(ReplyDraftTest, TheReplyHabitNeedsMoreThanTwoSamples) {
  Message("m1", "2025-03-01T09:00:00Z", "Hi");
  struct Case {
    int64_t minutes, samples;
    const char* want;
  };
  // The first two cases share 45 minutes and differ in samples alone: 5 give a hint, 2 give none.
  // The last two show that 3 samples are enough.
  for (const Case& c : {Case{45, 5, "quickly, usually within a couple of hours"}, Case{45, 2, ""},
                        Case{300, 3, "the same day"}, Case{1440, 3, "when they get to it, often days later"}}) {
    db::SenderFeatures f;
    f.GroupID = group_;
    f.SenderEmail = "ann@example.com";
    f.UserReplyLatencyMinutes = c.minutes;
    f.UserReplyLatencySamples = c.samples;
    // The sender is the same in each pass, so the row is replaced and one message serves all the
    // cases.
    ASSERT_OK(db::UpsertSenderFeatures(db(), {f}));
    EXPECT_EQ(svc_.relationshipHint(account_, "m1"), c.want) << c.minutes << " min, " << c.samples;
  }
}

}  // namespace
}  // namespace kestiva::services::replydraft
