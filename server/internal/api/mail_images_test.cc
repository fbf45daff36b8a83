// The image and tracker routes on a loopback hub: how each engine outcome
// reaches a device, and the whole path through a real image proxy to
// stand-in image hosts.
#include <gtest/gtest.h>

#include <map>

#include "core/imageprivacy/fetch/fetcher.h"
#include "core/imageprivacy/imageprivacy.h"
#include "core/netguard/netguard.h"
#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/api/mail_fake_engine_test.h"
#include "server/internal/imageproxy/service.h"
#include "testing/fake_imagehost/fake_imagehost.h"
#include "testing/tls.h"

namespace kestiva::server::api {
namespace {

const std::string kKey(64, 'a');

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An engine whose image outcomes are scripted by the key or Message-ID it
// is asked for; it also records what it was asked.
class ScriptedImages : public FakeMailEngine {
 public:
  Result<std::optional<imageproxy::Served>> MailImage(const Context&, const std::string&, const std::string& account,
                                                      const std::string& message_id,
                                                      const std::string& key_or_url) override {
    std::lock_guard lk(mu);
    asked.push_back(account + " " + message_id + " " + key_or_url);
    auto it = images.find(key_or_url);
    if (it == images.end()) return std::optional<imageproxy::Served>();
    return it->second;
  }
  Result<std::optional<imageproxy::FireResult>> FireTrackers(const Context& ctx, const std::string&,
                                                             const std::string&,
                                                             const std::string& message_id) override {
    std::lock_guard lk(mu);
    fire_ctx_has_deadline = ctx.Deadline().has_value();
    auto it = fires.find(message_id);
    if (it == fires.end()) return std::optional<imageproxy::FireResult>();
    return it->second;
  }
  std::mutex mu;
  std::vector<std::string> asked;
  std::map<std::string, Result<std::optional<imageproxy::Served>>> images;
  std::map<std::string, Result<std::optional<imageproxy::FireResult>>> fires;
  bool fire_ctx_has_deadline = false;
};

class MailImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.configure = [this](Server& s) {
      s.Mail = &engine;
      s.Engine = &core;
    };
    hub.Restart();
  }
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {{"X-Kestiva-Account", kMe}}) {
    return hub.Send(Via::kLoopback, method, target, body, kMailToken, std::move(headers));
  }

  ScriptedImages engine;
  RecordingEngine core;
  TestHub hub{HubOptions{.local_token = kMailToken}};
};

TEST_F(MailImagesTest, ImageOutcomes) {
  engine.images.emplace(kKey, imageproxy::Served{kKey, "image/png", "PNGBYTES"});
  engine.images.emplace("tracker", Fail(Wrap("engine", imageproxy::ErrTracker)));
  engine.images.emplace("stranger", Fail(imageproxy::ErrNotInEmail));
  engine.images.emplace("big", Fail(imageprivacy::Refused("too_large")));
  engine.images.emplace("later", Fail(imageproxy::Unavailable(std::chrono::milliseconds(90700))));
  engine.images.emplace("off", Fail(imageproxy::ErrImagePrivacyOff));
  engine.images.emplace("dead", Fail(Error::New("oauth refresh token revoked")));
  engine.images.emplace("broken", Fail(Error::New("disk on fire")));
  struct Case {
    std::string target;
    int status;
    std::string body;  // the JSON answer, or the plain text
  } cases[] = {
      {"/mail/image?messageId=%3Cm%40x%3E&key=tracker", 410, R"({"error":"tracker"})"},
      {"/mail/image?messageId=m&key=stranger", 404, R"({"error":"not_found"})"},
      {"/mail/image?messageId=m&key=nothing-stored", 404, R"({"error":"not_found"})"},
      {"/mail/image?messageId=m&key=big", 410, R"({"error":"refused","reason":"too_large"})"},
      {"/mail/image?messageId=m&key=later", 502, R"({"error":"unavailable"})"},
      {"/mail/image?messageId=m&key=off", 501, "image privacy is off on this sync server\n"},
      {"/mail/image?messageId=m&key=broken", 500, "server error\n"},
      {"/mail/image?messageId=m", 400, "account, messageId and key required\n"},
      {"/mail/image?key=" + kKey, 400, "account, messageId and key required\n"},
  };
  for (const Case& c : cases) {
    Answer a = Call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body.ends_with("\n") ? c.body : c.body + "\n") << c.target;
  }
  EXPECT_EQ(Call("GET", "/mail/image?messageId=m&key=later").headers.Get("Retry-After"), "90");
  EXPECT_EQ(Call("GET", "/mail/image?messageId=m&key=dead").status, 409);
  EXPECT_EQ(Call("GET", "/mail/image?messageId=m&key=x", "", {}).status, 400);  // no account

  Answer ok = Call("GET", "/mail/image?messageId=%3Cm%40x%3E&key=" + kKey + "&url=https%3A%2F%2Fignored");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "PNGBYTES");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "private, max-age=604800");
  EXPECT_EQ(ok.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok.headers.Get("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(ok.headers.Get("ETag"), "\"" + kKey + "\"");
  // "url" stands in for a missing key; the account may come as a parameter.
  Call("GET", "/mail/image?messageId=m&url=https%3A%2F%2Fa.example%2Fx.png&account=" + std::string(kMe), "", {});
  std::lock_guard lk(engine.mu);
  EXPECT_EQ(engine.asked.back(), std::string(kMe) + " m https://a.example/x.png");
}

TEST_F(MailImagesTest, TrackerOutcomes) {
  engine.fires.emplace("<fired@x>", imageproxy::FireResult{3, 1, false});
  engine.fires.emplace("<again@x>", imageproxy::FireResult{0, 0, true});
  engine.fires.emplace("<no@x>", Fail(imageproxy::ErrTrackingNotAllowed));
  engine.fires.emplace("<off@x>", Fail(imageproxy::ErrImagePrivacyOff));
  engine.fires.emplace("<slow@x>", Fail(kErrDeadlineExceeded));
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"messageId":"<fired@x>"})", 200, R"({"fired":3,"failed":1})"},
      {R"({"messageId":"<again@x>"})", 200, R"({"fired":0,"failed":0,"deduped":true})"},
      {R"({"messageId":"<no@x>"})", 403, R"({"error":"not_allowed"})"},
      {R"({"messageId":"<gone@x>"})", 404, R"({"error":"not_found"})"},
      {R"({"messageId":"<off@x>"})", 501, "image privacy is off on this sync server\n"},
      {R"({"messageId":"<slow@x>"})", 500, "server error\n"},
      {"{}", 400, "account and messageId required\n"},
      {"not json", 400, "account and messageId required\n"},
      {R"({"messageId":")" + std::string(9000, 'x') + R"("})", 400, "account and messageId required\n"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/mail/trackers/fire", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(a.body, c.answer.ends_with("\n") ? c.answer : c.answer + "\n") << c.body.substr(0, 40);
  }
  std::lock_guard lk(engine.mu);
  EXPECT_TRUE(engine.fire_ctx_has_deadline);
}

// Without an engine of its own for images (the default of the interface),
// a hub answers that image privacy is off.
TEST(MailImagesOff, TheInterfaceDefaultsAnswer501) {
  FakeMailEngine engine;
  RecordingEngine core;
  TestHub hub{HubOptions{.local_token = kMailToken}};
  hub.configure = [&](Server& s) {
    s.Mail = &engine;
    s.Engine = &core;
  };
  hub.Restart();
  for (auto [method, target, body] : {std::tuple{"GET", "/mail/image?messageId=m&key=k", ""},
                                      std::tuple{"POST", "/mail/trackers/fire", R"({"messageId":"m"})"}}) {
    Answer a = hub.Send(Via::kLoopback, method, target, body, kMailToken, {{"X-Kestiva-Account", kMe}});
    EXPECT_EQ(a.status, 501) << target;
    EXPECT_EQ(a.body, "image privacy is off on this sync server\n");
  }
}

// The engine's image side as the hub runs it, over scripted stored HTML:
// find the message, analyse its HTML, resolve the key, ask the proxy.
class ProxyEngine : public FakeMailEngine {
 public:
  Result<std::optional<imageproxy::Served>> MailImage(const Context& ctx, const std::string&, const std::string&,
                                                      const std::string& message_id,
                                                      const std::string& key_or_url) override {
    auto it = html.find(message_id);
    if (it == html.end()) return std::optional<imageproxy::Served>();
    auto analysis = imageprivacy::Analyze(it->second);
    auto served = proxy->Image(ctx, "u1", "e-" + message_id, analysis, imageproxy::ResolveImageKey(key_or_url));
    if (!served) return Fail(served.error());
    return std::optional<imageproxy::Served>(std::move(*served));
  }
  std::map<std::string, std::string> html;
  imageproxy::Service* proxy = nullptr;
};

TEST(MailImagesProxy, ImagesComeThroughTheHubAndTrackersNever) {
  netguard::SetTestPublicAddressesForTesting(true);
  testing::TempDir dir("mailimages");
  auto cert = testing::MakeTestCert(dir.path() + "/cert");
  ASSERT_TRUE(cert);
  auto images = testing::FakeImageHost::Start("127.0.0.2", &*cert);
  auto trackers = testing::FakeImageHost::Start("127.0.0.3", &*cert);
  ASSERT_TRUE(images && trackers);
  std::string png("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x00\x02\x00\x00\x00\x02", 24);
  (*images)->Serve("/logo.png", {200, "text/html", png});
  (*images)->Serve("/page.png", {200, "image/png", "<!doctype html><p>hi"});
  (*images)->Serve("/evil.svg", {200, "image/svg+xml", "<svg onload='x()'/>"});
  (*trackers)->Serve("/o.gif", {200, "image/gif", "GIF89a"});
  auto fetcher = std::make_shared<imageprivacy::Fetcher>();
  auto o = fetcher->ClientOptions();
  o.ca_file = cert->ca_file;
  fetcher->Client = std::make_shared<const net::Client>(o);
  auto proxy = imageproxy::Service::New(dir.path() + "/data", imageproxy::DefaultFetcher(fetcher), {});

  ProxyEngine engine;
  engine.proxy = proxy.get();
  engine.html["<m@x>"] = "<p>Hi</p><img src=\"" + (*images)->URL("/logo.png") + "\" width=50 height=50><img src=\"" +
                         (*images)->URL("/page.png") + "\" width=50 height=50><img src=\"" +
                         (*images)->URL("/evil.svg") + "\" width=50 height=50><img src=\"" +
                         (*trackers)->URL("/o.gif") + "\" width=1 height=1>";
  RecordingEngine core;
  TestHub hub{HubOptions{.local_token = kMailToken}};
  hub.configure = [&](Server& s) {
    s.Mail = &engine;
    s.Engine = &core;
  };
  hub.Restart();
  auto get = [&](const std::string& url, bool by_url = false) {
    std::string key = by_url ? "url=" + net::PercentEncode(url, false)
                             : "key=" + Upper(*imageprivacy::KeyForURL(url));  // upper case is accepted
    return hub.Send(Via::kLoopback, "GET", "/mail/image?messageId=%3Cm%40x%3E&" + key, "", kMailToken,
                    {{"X-Kestiva-Account", kMe}});
  };
  for (int round = 0; round < 2; ++round) {
    Answer logo = get((*images)->URL("/logo.png"), round == 1);
    ASSERT_EQ(logo.status, 200) << logo.body;
    EXPECT_EQ(logo.body, png);
    EXPECT_EQ(logo.headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(logo.headers.Get("ETag"), "\"" + *imageprivacy::KeyForURL((*images)->URL("/logo.png")) + "\"");
    EXPECT_EQ(get((*images)->URL("/page.png")).body, R"({"error":"refused","reason":"bad_type"})" "\n");
    EXPECT_EQ(get((*images)->URL("/evil.svg")).body, R"({"error":"refused","reason":"unsafe_svg"})" "\n");
    Answer tracker = get((*trackers)->URL("/o.gif"));
    EXPECT_EQ(tracker.status, 410);
    EXPECT_EQ(tracker.body, R"({"error":"tracker"})" "\n");
    EXPECT_EQ(get("https://127.0.0.2/elsewhere.png").body, R"({"error":"not_found"})" "\n");
  }
  // The second round came from the proxy's cache.
  EXPECT_EQ((*images)->TotalRequests(), 3);
  EXPECT_EQ((*trackers)->TotalRequests(), 0);
  for (const auto& seen : (*images)->Seen()) EXPECT_EQ(seen.user_agent, "Mozilla/5.0");
  netguard::SetTestPublicAddressesForTesting(false);
}

}  // namespace
}  // namespace kestiva::server::api
