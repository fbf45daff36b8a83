// Two hub processes of one address, each running some users' engines: a
// provider's push names no user, so one admitted where it landed reaches
// the other process's engine too; one refused there goes nowhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  EngineOwnerAnswer owner{true, ""};  // where every user's engine runs, as this process sees it

  void Start() {
    hub = std::make_unique<TestHub>(HubOptions{.local_token = "local-token"});
    hub->configure = [this](Server& s) {
      s.Engine = &engine;
      s.Mail = &mail;
      s.EngineForwardKey = std::string(32, 'k');
      s.EngineOwner = [this](const std::string&) { return owner; };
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
      // A large one is handed over whole, within the limit of the route
      // it came to.
      {Via::kLoopback, "/graph/notify",
       R"({"value":[{"subscriptionId":"s2","clientState":"c","changeType":"created","note":")" +
           std::string(200000, 'n') + R"("}]})",
       {}, 202, 1},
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
  EXPECT_EQ(a.Pushes(), 5u);
}

// The other processes reach the one running a user's engine over
// loopback, as many requests at once as that user's devices make: holding
// as many loopback connections as one outside address may have must not
// turn them away (before, the handed request met a closed connection and
// the device a 503).
TEST(EngineForwardTest, AUsersPushReachesItsEngineProcessWhateverLoopbackConnectionsItHolds) {
  EngineProcess a, b;
  a.Start();
  b.Start();
  a.peer = b.address();
  b.peer = a.address();
  a.owner = {false, b.address()};
  const std::string push = R"({"records":[{"ns":"settings","k":"k1","p":"v","h":"1000-0-dev","d":false,"o":""}]})";
  const size_t held = net::HttpServerOptions{}.max_connections_per_client;
  std::vector<int> fds;
  for (size_t i = 0; i < held; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(b.address().substr(b.address().rfind(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    fds.push_back(fd);
  }
  for (const char* target : {"/sync/changes", "/sync/status"}) {
    SCOPED_TRACE(target);
    const bool post = std::string_view(target) == "/sync/changes";
    Answer got = a.hub->Send(Via::kLoopback, post ? "POST" : "GET", target, post ? push : "", "local-token");
    EXPECT_EQ(got.status, 200) << got.body;
  }
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace kestiva::server::api
