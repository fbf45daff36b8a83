// Two hub processes of one address, each running some users' engines: a
// provider's push names no user, so one admitted where it landed reaches
// the other process's engine too; one refused there goes nowhere.
#include <gtest/gtest.h>

#include <thread>

#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/api/mail_fake_engine_test.h"

namespace kestiva::server::api {
namespace {

struct EngineProcess {
  RecordingEngine engine;
  FakeMailEngine mail;
  std::unique_ptr<TestHub> hub;
  std::string peer;  // the other process's address, set before any request

  void Start() {
    hub = std::make_unique<TestHub>(HubOptions{.local_token = "local-token"});
    hub->configure = [this](Server& s) {
      s.Engine = &engine;
      s.Mail = &mail;
      s.EngineForwardKey = std::string(32, 'k');
      s.EngineOwner = [](const std::string&) { return EngineOwnerAnswer{true, ""}; };
      s.EngineOwnerPeers = [this] { return std::vector<std::string>{peer}; };
    };
    hub->Restart();
  }
  std::string address() const { return hub->url().substr(std::string_view("http://").size()); }
  size_t Pushes() {
    std::lock_guard lock(mail.push_mu);
    return mail.gmail.size() + mail.graph.size() + mail.gcal.size();
  }
};

TEST(EngineForwardTest, AnAdmittedProviderPushReachesTheOtherProcessesEngines) {
  EngineProcess a, b;
  a.Start();
  b.Start();
  a.peer = b.address();
  b.peer = a.address();
  const std::vector<std::pair<std::string, std::string>> relayed = {{"X-Kestiva-Relay-Push", "1"}};
  struct Case {
    Via via;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    size_t delivered;  // to A's engine, and then to B's
  };
  const std::vector<Case> cases = {
      // The tunnel's class goes with it: B takes it as relayed too.
      {Via::kRelay, "/gmail/push", R"({"emailAddress":"me@example.com","historyId":"7"})", relayed, 200, 1},
      {Via::kLoopback, "/graph/notify",
       R"({"value":[{"subscriptionId":"s1","clientState":"c","changeType":"created"}]})", {}, 202, 1},
      {Via::kLoopback, "/gcal/notify", "", {{"X-Goog-Channel-ID", "ch-1"}}, 200, 1},
      // Refused where it landed: handed to no one.
      {Via::kRelay, "/gmail/push", "not json", relayed, 400, 0},
      {Via::kLoopback, "/graph/notify", R"({"value":"nope"})", {}, 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const size_t a_before = a.Pushes(), b_before = b.Pushes();
    Answer got = a.hub->Send(c.via, "POST", c.target, c.body, "", c.headers);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(a.Pushes() - a_before, c.delivered);
    // B's copy arrives in the background (a bound wait); a refused one is
    // checked after the next admitted push has gone through the same way.
    if (c.delivered > 0) {
      for (int i = 0; i < 500 && b.Pushes() == b_before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(b.Pushes() - b_before, c.delivered);
  }
  // The refused pushes above never reached B: one more admitted push is
  // the only one it sees.
  const size_t b_before = b.Pushes();
  EXPECT_EQ(a.hub->Send(Via::kLoopback, "POST", "/gcal/notify", "", "", {{"X-Goog-Channel-ID", "ch-2"}}).status, 200);
  for (int i = 0; i < 500 && b.Pushes() == b_before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.Pushes(), b_before + 1);
  {
    std::lock_guard lock(b.mail.push_mu);
    ASSERT_FALSE(b.mail.gcal.empty());
    EXPECT_EQ(b.mail.gcal.back()[0], "ch-2");
    ASSERT_EQ(b.mail.gmail.size(), 1u);
    EXPECT_EQ(b.mail.gmail[0].first, "me@example.com");
    EXPECT_EQ(b.mail.gmail[0].second, 7u);
  }
  // What B took was handed on by A, never handed back.
  EXPECT_EQ(a.Pushes(), 4u);
}

}  // namespace
}  // namespace kestiva::server::api
