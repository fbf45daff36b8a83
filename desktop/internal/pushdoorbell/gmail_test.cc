// The whole path of a push: a notice that the relay forwards down the
// doorbell's tunnel makes the local Gmail account on the loopback Gmail
// fake sync the new message.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "core/net/http_client.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/netguard/netguard.h"
#include "core/relaytunnel/relaytunnel.h"
#include "core/services/detached/detached.h"
#include "core/services/sync/fixture_test.h"
#include "desktop/internal/pushdoorbell/doorbell.h"
#include "testing/fake_gmail/fake_gmail.h"
#include "testing/process.h"
#include "testing/relay/fake_relay.h"
#include "testing/tempdir.h"
#include "testing/wait.h"

namespace kestiva::pushdoorbell {
namespace {
namespace end_to_end {

// Hands out one fixed token without any refresh. It has to equal the token that SetUp tells the
// Gmail fake to accept.
class GmailToken : public mailprovider::gmailapi::TokenRefresher {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("gmail-token"); }
};

// The subject also becomes the local part of the Message-ID, so each test picks its own subject,
// one that is valid there (no spaces).
std::string GmailMail(const std::string& subject) {
  return "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: " + subject +
         "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
}

// Joins a real sync service to a Gmail fake and a relay fake. A test adds a message to the fake
// mailbox, sends a notice through a relay, and looks for the message in the database, so every
// step between them has to work.
class DoorbellGmailTest : public services::sync::testing::SyncServiceTest {
 protected:
  void SetUp() override {
    services::sync::testing::SyncServiceTest::SetUp();
    // The Gmail fake and the relays listen on loopback, which the guard has to let through while a
    // test runs.
    netguard::SetAllowPrivateForTesting(true);
    auto g = kestiva::testing::FakeGmailServer::Start("me@example.com");
    ASSERT_OK(g);
    gmail_ = std::move(*g);
    gmail_->AcceptToken("gmail-token");
    std::string root = gmail_->BaseURL();
    // Every account gets a new provider for the same fake mailbox. The root address is captured by
    // value, so the factory does not reach back into the fixture when a background sync calls it.
    svc_->ProviderFactory = [root](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      mailprovider::gmailapi::ProviderOptions o;
      o.api_root = root;
      return std::unique_ptr<mailprovider::MailProvider>(
          new mailprovider::gmailapi::Provider("me@example.com", std::make_shared<GmailToken>(),
                                               std::make_shared<mailprovider::gmailapi::limiter>(), std::move(o)));
    };
    ASSERT_OK(db().Exec("UPDATE folders SET last_uid = 0 WHERE id = ?", {inbox_}));
    // The doorbell serves Gmail accounts only, so the base fixture's account is turned into one;
    // otherwise its mailbox would be neither reported nor matched to a notice.
    ASSERT_OK(db().Exec("UPDATE accounts SET provider = 'gmail' WHERE id = ?", {account_}));
    auto r = kestiva::testing::FakeRelay::Start();
    ASSERT_OK(r);
    relay_ = std::move(*r);
  }
  void TearDown() override {
    netguard::SetAllowPrivateForTesting(false);
    // Each notice starts a sync in the background that calls into svc_,
    // and the last of the notices sent until the message showed may still
    // be on its way: svc_ goes only after them.
    EXPECT_TRUE(services::sync::testing::Eventually([] { return services::LiveDetachedNames() == "no detached task"; }))
        << services::LiveDetachedNames();
    // Reached even if the wait above times out, because EXPECT_TRUE, unlike ASSERT_TRUE, does not
    // return.
    services::sync::testing::SyncServiceTest::TearDown();
  }
  // Counts stored rows, so waiting for exactly 1 checks that the message arrived in the inbox and
  // was stored once.
  int64_t Subjects(const std::string& subject) {
    return Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND subject = ?", {inbox_, subject});
  }
  // Both fakes are destroyed with the fixture object, after TearDown has waited for the background
  // syncs, so a late sync still finds its server.
  std::unique_ptr<kestiva::testing::FakeGmailServer> gmail_;
  std::unique_ptr<kestiva::testing::FakeRelay> relay_;
};

TEST_F(DoorbellGmailTest, ANoticeThroughTheRelaySyncsTheNewMessage) {
  // Topic and the two watch calls stay unset: with no topic no watch is registered, and the test
  // plays Gmail's part by sending the notice itself.
  Config c;
  c.RelayURL = relay_->url();
  c.CredsPath = dir_.path() + "/relay-push.json";
  c.DB = db_;
  c.Sync.TriggerSync = [this](int64_t id) { return svc_->TriggerSync(id); };
  c.Register = [](const std::string& url, const std::string& path, const std::string& env,
                  Duration timeout) -> Result<std::pair<std::string, std::string>> {
    // A real registration with the relay. It leaves the identity in the file at CredsPath, where
    // the test reads the tunnel's id back after Start.
    auto r = relaytunnel::EnsureRegistration(url, path, env, timeout);
    if (!r) return Fail(r.error());
    return std::pair{r->identity.ID, r->identity.Token};
  };
  c.Tunnel = RelayTunnel();
  Doorbell d(c);
  ASSERT_OK(d.Start(Context::Background()));
  const std::string id = relaytunnel::ReadIdentity(c.CredsPath)->ID;
  // The stream and the mailbox report reach the relay separately, so each is awaited before the
  // notice is sent.
  ASSERT_TRUE(relay_->WaitConnected(id));
  ASSERT_TRUE(kestiva::testing::WaitUntil("the doorbell's mailbox report at the relay", std::chrono::seconds(20),
                                          [&] { return relay_->Mailboxes(id).size() == 1; }));

  // The message has to be in the mailbox before the notice goes out: the test sends one notice,
  // and a sync that ran too early would find nothing new.
  gmail_->AddMessage(GmailMail("Pushed"), {"INBOX", "UNREAD"});
  // The history id need not match the fake's own, because TriggerSync is given the account id
  // alone.
  auto a = relay_->Forward(id, "POST", "/gmail/push", "", {{"Content-Type", "application/json"}},
                           R"({"emailAddress":"me@example.com","historyId":"123"})");
  // The 200 only says that the notice was taken. The sync runs on in the background, hence the
  // wait for the message below.
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(kestiva::testing::WaitUntil("the pushed message in the inbox", std::chrono::seconds(20),
                                          [&] { return Subjects("Pushed") == 1; }));
  ASSERT_OK(d.Stop());
  // Stop waits for the tunnel and watch tasks but not for the syncs, which are awaited here.
  ASSERT_TRUE(services::sync::testing::Eventually([] { return services::LiveDetachedNames() == "no detached task"; }));
}

#ifdef KESTIVA_RELAY_BINARY
// The same through the relay program: Google's publish-subscribe push of a
// Gmail change reaches kestiva-relay, which hands it down the doorbell's
// tunnel, and the account syncs the new message.
TEST_F(DoorbellGmailTest, AGmailPushToKestivaRelaySyncsTheNewMessage) {
  // The relay program gets the secret through its environment and the push repeats it in the URL.
  // The variable is set only around the start of the process, so children started later do not
  // inherit it.
  const std::string secret = "doorbell-push-secret";
  kestiva::testing::TempDir relay_dir("doorbell-relay");
  const std::string log = relay_dir.path() + "/relay.log";
  ::setenv("KRELAY_GMAIL_PUSH_TOKEN", secret.c_str(), 1);
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the chosen one is
  // read from the log.
  auto relay = kestiva::testing::Process::Start({KESTIVA_RELAY_BINARY, "serve", "--host", "127.0.0.1", "--listen",
                                                 "127.0.0.1:0", "--data-dir", relay_dir.path() + "/data",
                                                 "--rate-limits", "0,0,0,0"},
                                                kestiva::testing::ProcessIO{false, false, log});
  ::unsetenv("KRELAY_GMAIL_PUSH_TOKEN");
  ASSERT_OK(relay);
  auto serving = kestiva::testing::WaitForLogText(**relay, log, " on port ");
  ASSERT_OK(serving);
  // The marker " on port " is 9 characters long, so adding 9 lands on the first digit, and atoi
  // stops at the first character that is not one: " on port 41234" gives 41234.
  const int port = std::atoi(serving->c_str() + serving->find(" on port ") + 9);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  Config c;
  c.RelayURL = url;
  c.CredsPath = dir_.path() + "/relay-push.json";
  c.DB = db_;
  c.Sync.TriggerSync = [this](int64_t id) { return svc_->TriggerSync(id); };
  c.Register = [](const std::string& u, const std::string& path, const std::string& env,
                  Duration timeout) -> Result<std::pair<std::string, std::string>> {
    auto r = relaytunnel::EnsureRegistration(u, path, env, timeout);
    if (!r) return Fail(r.error());
    return std::pair{r->identity.ID, r->identity.Token};
  };
  c.Tunnel = RelayTunnel();
  Doorbell d(c);
  ASSERT_OK(d.Start(Context::Background()));
  // Start returns success even when the doorbell stays off, so this is the check that the
  // registration with the relay worked.
  ASSERT_TRUE(d.Active());

  gmail_->AddMessage(GmailMail("Relayed"), {"INBOX", "UNREAD"});
  // The history id is read after the message was added, so the notice names a state that includes
  // it. It is sent as a bare number here and as a string in the test above; the decoder takes
  // both.
  const std::string data = R"({"emailAddress":"me@example.com","historyId":)" + std::to_string(gmail_->HistoryID()) + "}";
  // Publish-subscribe wraps the notice: the JSON that the doorbell decodes travels as base64 in
  // message.data, and the relay has to unwrap it before passing it on.
  const std::string envelope = DumpJSON(Json{{"message", {{"data", encryption::Base64Encode(data)}, {"messageId", "1"}}},
                                             {"subscription", "projects/p/subscriptions/kestiva-relay"}});
  net::ClientOptions co;
  co.control = {};
  net::Client client(co);
  // The relay takes every notice (the publish-subscribe service would send
  // a refused one again) and hands it to the connected tunnels that
  // reported its mailbox: the push goes once both hold for the doorbell.
  // It is connected once a request reaches it through the relay (its own
  // 404, not the relay's "hub offline").
  const std::string id = relaytunnel::ReadIdentity(c.CredsPath)->ID;
  ASSERT_TRUE(kestiva::testing::WaitUntil("the relay to route to the doorbell's tunnel", std::chrono::seconds(30),
                                          [&](std::string& seen) {
                                            // The probe uses a path that the doorbell does not
                                            // serve, so it can be repeated until it gets through
                                            // without starting a sync. The X-Kestiva-Hub header
                                            // names the tunnel it is meant for.
                                            net::Request req;
                                            req.method = "POST";
                                            req.url = url + "/e2e/v1";
                                            req.body = "{}";
                                            req.headers.Set("X-Kestiva-Hub", id);
                                            auto r = client.Do(Context::Background(), req);
                                            seen = r ? std::to_string(r->status) + " " + r->body : r.error().Message();
                                            // The body is compared as well as the status, so that
                                            // a 404 from the relay itself does not pass for the
                                            // doorbell's.
                                            return r && r->status == 404 && r->body == "404 page not found\n";
                                          }))
      << kestiva::testing::ReadFileTail(log);
  ASSERT_TRUE(kestiva::testing::WaitUntil("the doorbell's mailbox in the relay's directory", std::chrono::seconds(30),
                                          [&](std::string& seen) {
                                            // A second process of the same program reads the
                                            // relay's data directory. One address is expected, as
                                            // the fixture has one Gmail account, and the two
                                            // spaces before the 1 keep a count such as 11 from
                                            // matching.
                                            auto hubs = kestiva::testing::RunCommand(
                                                {KESTIVA_RELAY_BINARY, "hubs", "--data-dir=" + relay_dir.path() + "/data"},
                                                "", std::chrono::seconds(30));
                                            seen = hubs ? hubs->out + hubs->err : hubs.error().Message();
                                            return hubs && hubs->out.find(id) != std::string::npos &&
                                                   hubs->out.find("  1 address\n") != std::string::npos;
                                          }))
      << kestiva::testing::ReadFileTail(log);
  net::Request push;
  push.method = "POST";
  push.url = url + "/gmail/push?token=" + secret;
  push.body = envelope;
  push.headers.Set("Content-Type", "application/json");
  auto pushed = client.Do(Context::Background(), push);
  ASSERT_OK(pushed);
  // The 204 is the relay's own answer, not the doorbell's, which would be 200. It does not show
  // that the notice reached the account; the wait for the message does.
  EXPECT_EQ(pushed->status, 204) << pushed->body;
  EXPECT_TRUE(kestiva::testing::WaitUntil("the relayed message in the inbox", std::chrono::seconds(30),
                                          [&] { return Subjects("Relayed") == 1; }))
      << kestiva::testing::ReadFileTail(log);
  // The doorbell stops before the relay does, so its tunnel does not see the stream break and
  // start redialling. Syncs still running are awaited in TearDown.
  ASSERT_OK(d.Stop());
  (*relay)->Stop(std::chrono::seconds(10));
}
#endif

}  // namespace end_to_end
}  // namespace
}  // namespace kestiva::pushdoorbell
