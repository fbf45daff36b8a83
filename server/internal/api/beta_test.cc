// The waiting list and the debug dashboard.
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/html/dom.h"
#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

// The bot-check service: answers {"success": ...} or holds the request
// until released.
class FakeBotCheck {
 public:
  FakeBotCheck() {
    server_ = std::move(*net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      std::unique_lock lock(mu_);
      forms_.push_back(r.body);
      if (hang_) cv_.wait(lock, [&] { return !hang_; });
      Ignore(w.Write(success_ ? R"({"success":true})" : R"({"success":false,"error-codes":["invalid"]})"));
    }));
  }
  ~FakeBotCheck() {
    Release();
    Ignore(server_->Stop(std::chrono::seconds(5)));
  }
  std::string url() const { return "http://" + server_->address() + "/siteverify"; }
  void Set(bool success, bool hang) {
    std::lock_guard lock(mu_);
    success_ = success;
    hang_ = hang;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hang_ = false;
    cv_.notify_all();
  }
  std::vector<std::string> forms() {
    std::lock_guard lock(mu_);
    return forms_;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool success_ = true, hang_ = false;
  std::vector<std::string> forms_;
  std::unique_ptr<net::HttpServer> server_;
};

std::string Signup(const std::string& email, const std::string& company = "", const std::string& turnstile = "tok") {
  return Json{{"email", email}, {"company", company}, {"turnstile", turnstile}}.dump();
}

TEST(BetaTest, HoneypotRateLimitAndCORS) {
  TestHub hub;
  hub.configure = [](Server& s) { s.BetaOrigins = {"https://kestiva.example"}; };
  hub.Restart();
  auto post = [&](const std::string& body, std::vector<std::pair<std::string, std::string>> h = {}) {
    return hub.Send(Via::kLoopback, "POST", "/beta", body, "", std::move(h));
  };
  // The relay's asserted address is the client (203.0.113.9 in the relay
  // helper): the honeypot and bad addresses do not count against it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post(Signup("bot@example.org", "ACME")).body, "{\"ok\":true}\n");
  EXPECT_EQ(post(Signup("not-an-address")).body, "enter a valid email\n");
  Answer first = post(Signup(" Ann@Example.ORG "), {{"Origin", "https://kestiva.example"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.Get("Access-Control-Allow-Origin"), "https://kestiva.example");
  Answer foreign = post(Signup("ann@example.org"), {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.headers.Get("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(hub.Events("beta_signup").size(), 1u) << "the same address twice is one sign-up";
  for (int i = 2; i < 8; ++i) EXPECT_EQ(post(Signup("u" + std::to_string(i) + "@example.org")).status, 200);
  EXPECT_EQ(post(Signup("ninth@example.org")).body, "too many requests, try again shortly\n");
  Answer pre = hub.Send(Via::kLoopback, "OPTIONS", "/beta", "", "", {{"Origin", "https://kestiva.example"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
}

TEST(BetaTest, BotCheckRefusedTimedOutAndPassed) {
  FakeBotCheck check;
  TestHub hub;
  hub.configure = [&](Server& s) {
    s.TurnstileSecret = "ts-secret";
    s.TurnstileVerifyURL = check.url();
    net::ClientOptions o;
    o.control = {};
    s.TurnstileHTTP = std::make_shared<net::Client>(o);
    s.TurnstileTimeout = std::chrono::milliseconds(300);
  };
  hub.Restart();
  auto post = [&](const std::string& body) { return hub.Send(Via::kLoopback, "POST", "/beta", body); };
  struct Case {
    const char* name;
    bool success, hang;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"no token", true, false, Signup("a@example.org", "", ""), 403},
      {"refused", false, false, Signup("b@example.org"), 403},
      {"timed out", true, true, Signup("c@example.org"), 403},
      {"passed", true, false, Signup("d@example.org"), 200},
  };
  for (const Case& c : cases) {
    check.Set(c.success, c.hang);
    EXPECT_EQ(post(c.body).status, c.status) << c.name;
    check.Release();
  }
  auto forms = check.forms();
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms.back(), "secret=ts-secret&response=tok&remoteip=127.0.0.1");
  EXPECT_EQ(hub.Events("beta_signup").size(), 1u);
}

TEST(BetaTest, AddressTest) {
  struct Case {
    const char* s;
    bool ok;
  };
  for (const Case& c : {Case{"a@b.c", true}, Case{"@b.c", false}, Case{"a@", false}, Case{"a@.bc", false},
                        Case{"a@bc", false}, Case{"a b@c.d", false}, Case{"ab", false}}) {
    EXPECT_EQ(LooksLikeEmail(c.s), c.ok) << c.s;
  }
}

TEST(DebugTest, DashboardOnThisMachineOnlyAndClientReports) {
  RecordingEngine engine;
  engine.status = {UserStatus{"u1", R"([{"email":"ann@example.org","sessionState":"IDLE","messages":12}])"}};
  TestHub hub;
  hub.configure = [&](Server& s) {
    s.Debug = true;
    s.Engine = &engine;
  };
  hub.Restart();
  Answer page = hub.Send(Via::kLoopback, "GET", "/debug");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  auto doc = html::ParseDocument(page.body);
  ASSERT_OK(doc);
  EXPECT_NE(html::TextContent(**doc).find("KESTIVA · Cloud Sync"), std::string::npos);
  EXPECT_NE(page.body.find("fetch(\"/debug/status\""), std::string::npos);
  EXPECT_EQ(hub.Send(Via::kRelay, "GET", "/debug").status, 426);
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/debug").body, "404 page not found\n");

  TestHub::Device d = hub.NewDevice();
  const std::string report = R"({"deviceId":"dev-abcdef123","accounts":[{"email":"ann@example.org","cursor":5,"lastIngest":2},
                                                                          {"email":"bob@example.org","cursor":1}]})";
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/debug/client", report, d.access).status, 204);
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/debug/client",
                     R"({"deviceId":"dev-abcdef123","accounts":[{"email":"ann@example.org","cursor":9}]})", d.access)
                .status,
            204);
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/debug/client", R"({"accounts":[]})", d.access).status, 400);
  Json status = hub.Send(Via::kLoopback, "GET", "/debug/status").json();
  ASSERT_EQ(status["clients"].size(), 2u);
  EXPECT_EQ(status["server"]["users"][0]["accounts"][0]["email"], "ann@example.org");
  for (const Json& c : status["clients"]) {
    if (c["account"] == "ann@example.org") { EXPECT_EQ(c["cursor"], 9); }
  }
}

}  // namespace
}  // namespace kestiva::server::api
