// The edition AI from the hub: the route's shapes against the shared
// fixture, and refreshes through the loopback fake hub into the device's
// store and the rebuilt edition.
#include "core/services/edition/ai_exchange.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/db/accounts/user_settings.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/edition/service.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/agent/fake_hub_agent.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::edition {
namespace {

// Checks the edition AI exchange at two levels: the wire shapes and text helpers as plain
// functions, then whole refreshes in which an EditionService asks a loopback hub and writes to the
// test database. The shared fixture's response is both the expected encoding and the answer queued
// on the fake agent, so editing that JSON moves both. The refresh tests share a fake clock, an AI
// switch and a few settings rows; they change these between refreshes and read the effect from the
// returned status, the row counts and the hub's request log. The last test needs no hub and checks
// how an opened issue reaches the feedback callback.
OrderedJson Fixture() {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/agent/edition_ai.json");
  std::stringstream text;
  text << in.rdbuf();
  auto j = ParseOrderedJSON(text.str());
  EXPECT_OK(j);
  return j ? *j : OrderedJson();
}

TEST(EditionAIWireShapes, TheFixtureIsWhatBothSidesWrite) {
  OrderedJson fx = Fixture();
  EditionAIRequest req;
  req.Account = "me@example.com";
  req.Day = "2025-03-30";
  req.TimeZone = "Europe/Berlin";
  req.ScopeAccounts = NormalizeEditionScope({"B@example.com", "a@example.com "});
  // Both sides are compared as dumped text, so member order and omitted members count too: GroupID
  // stays 0 here and must leave no member behind.
  EXPECT_EQ(DumpJSON(ToJSON(req)), DumpJSON(fx["request"]));
  auto parsed = ParseEditionAIRequest(DumpJSON(fx["request"]));
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->ScopeAccounts.size(), 2u);
  auto wire = ParseEditionAIWire(DumpJSON(fx["response"]));
  ASSERT_OK(wire);
  // Parsing and writing back must give the same text, so a field dropped in either direction shows
  // up here.
  EXPECT_EQ(DumpJSON(ToJSON(*wire)), DumpJSON(fx["response"]));

  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } lines[] = {
      {"  \"The  council\n approved it.\"  ", 160, "The council approved it."},
      {"\xE2\x80\x9CQuoted\xE2\x80\x9D", 160, "Quoted"},
      {std::string(200, 'a'), 160, std::string(159, 'a') + "\xE2\x80\xA6"},
  };
  // The limit counts characters, not bytes: 200 letters at limit 160 become 159 letters and the
  // ellipsis, which is one character of three bytes.
  for (const auto& c : lines) EXPECT_EQ(factLine(c.in, c.limit), c.want);
  const TimePoint now = *ParseRFC3339("2025-03-30T10:00:00Z");
  // 2031 lies after now and is pulled back to it, while 09:00 at +01:00 is 08:00 UTC, earlier than
  // now, and is kept.
  EXPECT_EQ(wireCreatedAt("2031-01-01T00:00:00Z", now).first, "2025-03-30T10:00:00Z") << "never in the future";
  EXPECT_EQ(wireCreatedAt("2025-03-30T09:00:00+01:00", now).first, "2025-03-30T08:00:00Z");
  EXPECT_EQ(wireCreatedAt("yesterday", now).first, "");
}

class EditionAIExchangeTest : public db::ListsTest {
 protected:
  // Order matters: the hub has to be running before its address and token can be stored as
  // settings, and the enabled switch has to be assigned before the hook is built from it.
  void SetUp() override {
    db::ListsTest::SetUp();
    auto hub = testing::FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    agent_ = testing::FakeHubAgent::Attach(*hub_);
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL(), false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", hub_->token(), true));
    // A refresh goes out when the account is in cloud mode, the group has a uuid and that uuid's
    // cloud_group setting is "1". All are set up here so that a test can switch one off at a time.
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
    // The group's mail runs on the hub.
    ASSERT_OK(db().Exec("UPDATE account_groups SET group_uuid = 'g-uuid' WHERE id = ?", {group_}));
    ASSERT_OK(db::SetUserSetting(db(), "cloud_group", "g-uuid", "1"));
    auto requester =
        std::make_shared<hubclient::HubRequester>(std::make_shared<hubclient::SettingsHubSession>(db_, nullptr));
    svc_.DB = db_;
    svc_.clock = &clock_;
    svc_.Hub = std::make_shared<HubAgent>(requester);
    // The lambda reads ai_on_ when it is called, so a test can flip the switch after SetUp.
    svc_.EditionAIEnabled = [this](int64_t) { return ai_on_; };
    svc_.EditionAI = DeviceEditionAIHook(svc_.EditionAIEnabled, db_, &clock_);
    for (const char* id : {"m1", "m2", "m3"}) {
      db::Msg m;
      m.id = id;
      m.tab = std::string("feed");
      // The trimmed, lower-cased message id is the issue key, and by it the summaries and stories
      // of the answer find these mails.
      m.message_id = "<" + std::string(id) + "@example.com>";
      m.sender = std::string(id) + "@letters.example";
      // The digit of the id picks the hour: m1 is 06:00, m2 07:00 and m3 08:00 UTC. All fall
      // within 30 March in Berlin, which runs from 23:00 UTC the evening before to 22:00 UTC
      // because summer time starts that day.
      m.ts = std::string("2025-03-30T0") + static_cast<char>('6' + (id[1] - '1')) + ":00:00Z";
      Put(m);
    }
  }
  // With no argument the fixture's own scope stands; a given scope replaces it and the rest of the
  // answer stays the same.
  std::string Answer(const std::string& scope = "") {
    OrderedJson r = Fixture()["response"];
    if (!scope.empty()) r["scope"] = scope;
    return DumpJSON(r);
  }
  Result<FeedEditionAIRefresh> Refresh() {
    return svc_.RefreshFeedEditionAI(Context(), group_, 0, {}, "2025-03-30", "Europe/Berlin");
  }
  int64_t Rows(const char* kind) { return Count("SELECT COUNT(*) FROM agent_outputs WHERE kind = ?", {kind}); }

  FakeClock clock_{*ParseRFC3339("2025-03-30T10:00:00Z")};
  std::unique_ptr<testing::FakeHub> hub_;
  std::shared_ptr<testing::FakeHubAgent> agent_;
  EditionService svc_;
  bool ai_on_ = true;
};

TEST_F(EditionAIExchangeTest, APendingAnswerIsStoredOnceAndTheEditionComesInTopics) {
  agent_->Push({200, Answer()});
  auto first = Refresh();
  ASSERT_OK(first);
  EXPECT_EQ(first->Status, "pending");
  EXPECT_TRUE(first->Fresh);
  EXPECT_EQ(first->RetryAfter, 120);
  EXPECT_EQ(Rows("edition.summary"), 2) << "a local: key is never stored";
  EXPECT_EQ(Rows("edition.topics"), 1);
  auto sent = hub_->Requests().back();
  EXPECT_EQ(sent.account, "me@example.com");
  // The exact text also shows what is left out: an unscoped refresh sends neither a group id nor
  // scope accounts.
  EXPECT_EQ(sent.body, R"({"account":"me@example.com","day":"2025-03-30","timeZone":"Europe/Berlin"})");

  auto e = svc_.GetFeedEdition(Context(), group_, 0, {}, "2025-03-30", "Europe/Berlin");
  ASSERT_OK(e);
  EXPECT_EQ(e->Mode, "topic");
  ASSERT_EQ(e->Topics.size(), 2u);
  EXPECT_EQ(e->Topics[0].Title, "City");
  EXPECT_EQ(e->Topics[0].Stories[0].Title, "Crossing the river");
  EXPECT_EQ(e->Topics[1].Title, "More");
  // No story of the answer holds m3, so the rebuilt edition puts it in the closing section instead
  // of losing it.
  EXPECT_EQ(e->Topics[1].IssueIDs, (std::vector<std::string>{"m3"}));
  EXPECT_EQ(e->Brief, "A bridge is approved and the ferry changes.");
  EXPECT_EQ(e->AIStatus, "pending");

  auto again = Refresh();
  ASSERT_OK(again);
  // Were this true for a repeated answer, the page would rebuild the edition after each poll.
  EXPECT_FALSE(again->Fresh) << "the same answer writes nothing";
  EXPECT_EQ(Rows("edition.summary"), 2);
  EXPECT_EQ(Rows("edition.topics"), 1);
}

TEST_F(EditionAIExchangeTest, TopicsOfAnotherScopeAreDroppedAndFailuresAreStatuses) {
  // The value has the form of a scope signature, "s" and twelve hex digits, but is not this
  // edition's. Summaries belong to single messages and are stored whatever the scope, so the
  // refresh still counts as fresh.
  agent_->Push({200, Answer("sffffffffffff")});
  auto got = Refresh();
  ASSERT_OK(got);
  EXPECT_TRUE(got->Fresh);
  EXPECT_EQ(Rows("edition.summary"), 2);
  EXPECT_EQ(Rows("edition.topics"), 0);

  agent_->Reset();
  agent_->Push({503, "agent unavailable"});
  auto failed = Refresh();
  // A 503 from the hub does not make the call fail; it comes back as a successful result whose
  // status says so.
  ASSERT_OK(failed);
  EXPECT_EQ(failed->Status, "failed");

  // Taken before the switches are tried, so that the comparison at the end covers all three
  // refused refreshes together.
  const size_t asked = hub_->Count("/agent/edition-ai");
  ai_on_ = false;
  EXPECT_EQ(Refresh()->Status, "ai_off");
  ai_on_ = true;
  // The group's cloud sync switched off: its accounts may still be marked
  // cloud-mode, but the hub no longer runs the group.
  ASSERT_OK(db::SetUserSetting(db(), "cloud_group", "g-uuid", "0"));
  EXPECT_EQ(Refresh()->Status, "unavailable");
  // Switched on again first, so that the next refusal can come only from the account's mode.
  ASSERT_OK(db::SetUserSetting(db(), "cloud_group", "g-uuid", "1"));
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 0"));
  EXPECT_EQ(Refresh()->Status, "unavailable");
  EXPECT_EQ(hub_->Count("/agent/edition-ai"), asked) << "no request without AI, the group's cloud sync or a cloud account";
}

}  // namespace
}  // namespace kestiva::services::edition

namespace kestiva::services::edition {
namespace {

TEST(EditionOpens, AreRecordedWithTheirKindTopicAndDay) {
  EditionService svc;
  std::vector<std::string> got;
  svc.RecordFeedback = [&](int64_t group, const std::string& sender, const std::string& id, const std::string& action,
                           const std::string& detail) {
    got.push_back(std::to_string(group) + " " + sender + " " + id + " " + action + " " + detail);
  };
  // Three adjustments in one call: the kind "other" is reported as edition.topics, fifty letters
  // of topic become 39 and an ellipsis, and the day loses its blanks.
  svc.RecordEditionOpen(3, "m1", "news@x.example", "other", std::string(50, 't'), " 2025-03-30 ");
  // An empty topic and an empty day are left out of the detail instead of being written as empty
  // strings.
  svc.RecordEditionOpen(3, "m2", "news@x.example", "edition.summary", "", "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "3 news@x.example m1 edition_open {\"day\":\"2025-03-30\",\"kind\":\"edition.topics\",\"topic\":\"" +
                        std::string(39, 't') + "\xE2\x80\xA6\"}");
  EXPECT_EQ(got[1], "3 news@x.example m2 edition_open {\"kind\":\"edition.summary\"}");
  EditionService quiet;
  quiet.RecordEditionOpen(3, "m1", "s", "edition.topics", "", "");  // no feedback record: nothing happens
}

}  // namespace
}  // namespace kestiva::services::edition
