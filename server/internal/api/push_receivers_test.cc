// The provider push receivers on a loopback hub with the fake engine.
#include <gtest/gtest.h>

#include "server/internal/api/hub_test.h"
#include "server/internal/api/mail_fake_engine_test.h"
#include "server/internal/api/mail_routes.h"

namespace kestiva::server::api {
namespace {

class PushReceiversTest : public ::testing::Test {
 protected:
  void SetUp() override { Start("local-token"); }
  void Start(const std::string& local_token) {
    hub = std::make_unique<TestHub>(HubOptions{.local_token = local_token});
    hub->configure = [this](Server& s) {
      s.Mail = &engine;
      s.clock = &clock;
    };
    hub->Restart();
  }
  Answer Send(Via via, const std::string& method, const std::string& target, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return hub->Send(via, method, target, body, "", std::move(headers));
  }
  size_t GmailCalls() {
    std::lock_guard lock(engine.push_mu);
    return engine.gmail.size();
  }

  FakeClock clock;
  FakeMailEngine engine;
  std::unique_ptr<TestHub> hub;
};

TEST(RelayGmailPushTest, Decode) {
  struct Case {
    std::string body;
    bool ok;
    uint64_t history;
  };
  const std::vector<Case> cases = {
      {R"({"emailAddress":"me@example.com","historyId":12345})", true, 12345},
      {R"({"emailAddress":"me@example.com","historyId":"12345"})", true, 12345},
      {R"({"emailAddress":"me@example.com","historyId":null})", true, 0},
      {R"({"emailAddress":"me@example.com"})", true, 0},
      {R"({"emailAddress":"me@example.com","historyId":""})", true, 0},
      {R"({"emailAddress":"me@example.com","historyId":18446744073709551615})", true, 18446744073709551615ull},
      {R"({"emailAddress":"me@example.com","historyId":-1})", false, 0},
      {R"({"emailAddress":"me@example.com","historyId":"12a"})", false, 0},
      {R"({"emailAddress":"me@example.com","historyId":1.5})", false, 0},
      {R"({"emailAddress":"me@example.com","historyId":true})", false, 0},
      {R"({"historyId":1})", false, 0},
      {R"({"emailAddress":""})", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    auto got = DecodeRelayGmailPush(c.body);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.body;
    if (got && c.ok) { EXPECT_EQ(got->history_id, c.history) << c.body; }
  }
  EXPECT_EQ(DecodeRelayGmailPush(R"({"historyId":1})").error().Message(), "gmail push: payload missing emailAddress");
}

TEST_F(PushReceiversTest, GmailPushOnlyFromTheTunnelOrThisMachine) {
  const std::string body = R"({"emailAddress":"me@example.com","historyId":"77"})";
  const std::vector<std::pair<std::string, std::string>> marker = {{"X-Kestiva-Relay-Push", "1"}};
  struct Case {
    Via via;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {Via::kRelay, marker, 200},
      {Via::kLoopback, marker, 200},
      {Via::kDirectRemote, marker, 404},  // the header alone proves nothing
      {Via::kRelay, {{"X-Kestiva-Relay-Push", "true"}}, 404},
      {Via::kRelay, {}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ViaName(c.via));
    Answer a = Send(c.via, "POST", "/gmail/push", body, c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 404) { EXPECT_EQ(a.body, "404 page not found\n"); }
  }
  {
    std::lock_guard lock(engine.push_mu);
    ASSERT_EQ(engine.gmail.size(), 2u);
    EXPECT_EQ(engine.gmail[0], (std::pair<std::string, uint64_t>{"me@example.com", 77}));
  }
  EXPECT_EQ(Send(Via::kRelay, "POST", "/gmail/push", R"({"historyId":1})", marker).body, "bad payload\n");
  EXPECT_EQ(Send(Via::kRelay, "POST", "/gmail/push",
                 R"({"emailAddress":"me@example.com","pad":")" + std::string(65 * 1024, 'x') + "\"}", marker)
                .body,
            "bad payload\n");
  EXPECT_EQ(GmailCalls(), 2u);

  // A hub without same-machine authentication has no such route.
  Start("");
  EXPECT_EQ(Send(Via::kLoopback, "POST", "/gmail/push", body, marker).status, 404);
}

TEST_F(PushReceiversTest, GraphValidationAndNotices) {
  const std::string at_limit(2048, 'v');
  Answer echo = Send(Via::kDirectRemote, "GET", "/graph/notify?validationToken=" + at_limit, "");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, at_limit);
  EXPECT_EQ(echo.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(echo.headers.Get("X-Content-Type-Options"), "nosniff");
  // Decoded from the query as it came.
  EXPECT_EQ(Send(Via::kDirectRemote, "POST", "/graph/notify?validationToken=a%2Bb+c", "").body, "a+b c");
  Answer over = Send(Via::kDirectRemote, "GET", "/graph/notify?validationToken=" + at_limit + "v", "");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "bad request\n");

  struct Case {
    std::string method, body;
    int status;
    size_t calls;  // engine calls so far
  };
  const std::vector<Case> cases = {
      {"GET", "", 405, 0},
      {"POST", R"({"value":[]})", 202, 0},
      {"POST", "not json", 400, 0},
      {"POST", R"({"value":{}})", 400, 0},
      {"POST",
       R"({"value":[{"subscriptionId":"s1","clientState":"c","changeType":"created"},{"subscriptionId":"s2","lifecycleEvent":"subscriptionRemoved"}]})",
       202, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    EXPECT_EQ(Send(Via::kDirectRemote, c.method, "/graph/notify", c.body).status, c.status);
    std::lock_guard lock(engine.push_mu);
    EXPECT_EQ(engine.graph.size(), c.calls);
  }
  std::lock_guard lock(engine.push_mu);
  EXPECT_EQ(engine.graph[1].LifecycleEvent, "subscriptionRemoved");
  EXPECT_EQ(engine.graph[0].ClientState, "c");
}

TEST_F(PushReceiversTest, GcalNotices) {
  // Only a POST is a notice: any other method from outside is refused at
  // the gate as every unsealed route is, and from this machine the router
  // names the method it takes.
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    EXPECT_EQ(Send(Via::kDirectRemote, method, "/gcal/notify", "").status, 426) << method;
    Answer here = Send(Via::kLoopback, method, "/gcal/notify", "");
    EXPECT_EQ(here.status, 405) << method;
    EXPECT_EQ(here.headers.Get("Allow"), "POST") << method;
  }
  Answer a = Send(Via::kDirectRemote, "POST", "/gcal/notify", "ignored",
                  {{"X-Goog-Channel-ID", "ch"}, {"X-Goog-Channel-Token", "wrong"}, {"X-Goog-Resource-ID", "r"},
                   {"X-Goog-Resource-State", "exists"}});
  // The engine rejects the token; the caller cannot tell.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  std::lock_guard lock(engine.push_mu);
  ASSERT_EQ(engine.gcal.size(), 1u);
  EXPECT_EQ(engine.gcal[0], (std::vector<std::string>{"ch", "wrong", "r", "exists"}));
}

TEST_F(PushReceiversTest, SharedRateLimitSparesKnownIDs) {
  {
    std::lock_guard lock(engine.script_mu);
    engine.known_push_ids = {"real-sub", "me@example.com"};
  }
  const std::string made_up = R"({"value":[{"subscriptionId":"nobody"}]})";
  // 200 unknown notices in one instant, Graph and Google Calendar together.
  for (int i = 0; i < 200; ++i) {
    Answer a = i % 2 ? Send(Via::kDirectRemote, "POST", "/graph/notify", made_up)
                     : Send(Via::kDirectRemote, "POST", "/gcal/notify", "", {{"X-Goog-Channel-ID", "x"}});
    ASSERT_EQ(a.status, i % 2 ? 202 : 200) << i;
  }
  Answer refused = Send(Via::kDirectRemote, "POST", "/graph/notify", made_up);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "2");
  EXPECT_EQ(refused.body, "too many requests\n");
  EXPECT_EQ(Send(Via::kDirectRemote, "POST", "/gcal/notify", "").status, 429);
  // The relayed Gmail push with a made-up address is charged the same way.
  const std::vector<std::pair<std::string, std::string>> marker = {{"X-Kestiva-Relay-Push", "1"}};
  EXPECT_EQ(Send(Via::kRelay, "POST", "/gmail/push", R"({"emailAddress":"who@x.y"})", marker).status, 429);

  // Real notices still pass while the bucket is empty, and validation is
  // never limited.
  EXPECT_EQ(Send(Via::kDirectRemote, "POST", "/graph/notify", R"({"value":[{"subscriptionId":"real-sub"}]})").status,
            202);
  EXPECT_EQ(Send(Via::kRelay, "POST", "/gmail/push", R"({"emailAddress":"me@example.com"})", marker).status, 200);
  EXPECT_EQ(Send(Via::kDirectRemote, "GET", "/graph/notify?validationToken=t", "").status, 200);
  // A collection that mixes in an unknown id is charged.
  EXPECT_EQ(Send(Via::kDirectRemote, "POST", "/graph/notify",
                 R"({"value":[{"subscriptionId":"real-sub"},{"subscriptionId":"nobody"}]})")
                .status,
            429);

  // One token comes back every 50 ms.
  clock.Advance(std::chrono::milliseconds(50));
  EXPECT_EQ(Send(Via::kDirectRemote, "POST", "/graph/notify", made_up).status, 202);
  EXPECT_EQ(Send(Via::kDirectRemote, "POST", "/graph/notify", made_up).status, 429);
}

}  // namespace
}  // namespace kestiva::server::api
