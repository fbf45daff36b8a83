/*
 * Drives the command intent service with a scripted model reply and a fixed Wednesday in UTC, so
 * each expected date can be worked out by hand. Resolve hands the offered options and the request
 * to the model, and the tests then check which steps survive, how their time phrases turn into
 * instants or placements, and which sentence the user gets. A last test runs a shared JSON fixture
 * through the parsers and writers to pin the wire format.
 */
#include "core/services/intent/intent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/text.h"

namespace kestiva::services::intent {
namespace {

// Complete is const in the interface, so the call counter has to be mutable. The count lets a test
// prove that a request was answered without asking the model.
class OneReply : public agent::llm::Completer {
 public:
  std::string reply;
  mutable int calls = 0;
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq&) const override {
    ++calls;
    agent::llm::CompletionResp r;
    r.Content = reply;
    return r;
  }
};

class CommandIntentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<OneReply>();
    // With the override set, group id 0 is enough and the tests need no database.
    svc_.Override = model_;
    // Wednesday 5 March 2025, 10:00 UTC.
    svc_.Now = [] { return *ParseRFC3339("2025-03-05T10:00:00Z"); };
    svc_.Zone = tz::Zone::UTC();
  }
  const std::vector<CommandOption> offered_ = {
      {"archive", "Archive", "e"}, {"snooze", "Snooze", ""}, {"add-todo", "Add to-do", ""}};
  CommandIntentService svc_;
  std::shared_ptr<OneReply> model_;
};

TEST_F(CommandIntentTest, OnlyOfferedCommandsAreKeptAndTheSayFallsBack) {
  // The reply has chatter on both sides of the JSON, and one id is padded with spaces. Both must
  // be tolerated: "archive" and " archive " give two steps, and "explode" was not offered. The
  // empty say is then filled from the label.
  model_->reply = R"(Sure! {"steps":[{"id":"archive"},{"id":"explode"},{"id":" archive "}],"say":""} done)";
  auto p = svc_.Resolve(Context::Background(), 0, "archive it and blow it up", offered_);
  ASSERT_OK(p);
  ASSERT_EQ(p->Steps.size(), 2u) << "a repeated id repeats the step; an unknown one is dropped";
  EXPECT_EQ(p->Steps[0].Label, "Archive");
  EXPECT_EQ(p->Say, "Archive");
  model_->reply = R"({"steps":[{"id":"delete-all"}],"say":""})";
  EXPECT_EQ(svc_.Resolve(Context::Background(), 0, "x", offered_)->Say, "Nothing matched.");
  model_->reply = "no idea";
  EXPECT_EQ(svc_.Resolve(Context::Background(), 0, "x", offered_).error().Message(), "could not understand the reply");

  // A blank request and an empty option list are answered before the model is reached, so the
  // counter must not move.
  int before = model_->calls;
  EXPECT_EQ(svc_.Resolve(Context::Background(), 0, "   ", offered_)->Say, "Nothing to do.");
  EXPECT_EQ(svc_.Resolve(Context::Background(), 0, "archive", {})->Say, "Nothing can be done to this right now.");
  EXPECT_EQ(model_->calls, before);
  svc_.Override = nullptr;
  EXPECT_EQ(svc_.Resolve(Context::Background(), 0, "archive", offered_).error().Message(),
            "agent: no completer configured");
}

TEST_F(CommandIntentTest, TimePhrasesResolveToInstantsAndPlacements) {
  struct Case {
    const char* id;
    const char* when;
    const char* snooze_until;
    const char* placement;
    const char* date;
  };
  // From Wednesday 5 March, three days on is 8 March at midnight, and the coming Friday is 7
  // March. An unknown to-do phrase leaves both placement and date empty, yet the step is kept.
  const Case cases[] = {
      {"snooze", "after 3 days", "2025-03-08T00:00:00Z", "", ""},  // "in 3 days": that day
      {"snooze", "yesterday at 9am", "", "", ""},  // only a past time: no instant
      {"add-todo", "next week", "", "next_week", ""},
      {"add-todo", "When It's Due", "", "due_date", ""},
      {"add-todo", "later", "", "this_week", ""},
      {"add-todo", "today", "", "date", "2025-03-05"},
      {"add-todo", "friday", "", "date", "2025-03-07"},
      {"add-todo", "whenever the moon is blue", "", "", ""},
  };
  for (const Case& c : cases) {
    model_->reply = std::string(R"({"steps":[{"id":")") + c.id + R"(","when":")" + c.when + R"("}],"say":"ok"})";
    auto p = svc_.Resolve(Context::Background(), 0, "do it", offered_);
    ASSERT_OK(p);
    ASSERT_EQ(p->Steps.size(), 1u) << c.when;
    const CommandStep& s = p->Steps[0];
    // The phrase comes back as the model wrote it, capitals included; normalizing affects only how
    // it is resolved.
    EXPECT_EQ(s.When, c.when);
    EXPECT_EQ(s.SnoozeUntil, c.snooze_until) << c.when;
    EXPECT_EQ(s.Placement, c.placement) << c.when;
    EXPECT_EQ(s.Date, c.date) << c.when;
  }
}

TEST(CommandIntentWire, TheFixtureIsWhatBothSidesWrite) {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/agent/command_intent.json");
  std::stringstream text;
  text << in.rdbuf();
  auto fx = ParseOrderedJSON(text.str());
  ASSERT_OK(fx);
  auto p = ParseCommandProposal(DumpJSON((*fx)["response"]));
  ASSERT_OK(p);
  // The dumps are compared as text, so a changed key order or an extra empty field fails the test
  // too.
  EXPECT_EQ(DumpJSON(ToJSON(*p)), DumpJSON((*fx)["response"]));
  auto options = ParseCommandOptions(Json::parse(DumpJSON((*fx)["request"]["options"])));
  ASSERT_OK(options);
  OrderedJson written = OrderedJson::array();
  for (const auto& o : *options) written.push_back(ToJSON(o));
  EXPECT_EQ(DumpJSON(written), DumpJSON((*fx)["request"]["options"]));
}

}  // namespace
}  // namespace kestiva::services::intent
