// The doorbell's tunnel against the fake relay on loopback: notices reach
// the account through the relay, the mailbox report, the redials after a
// refusal or silence, and the sixteen request slots.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/relaytunnel/relaytunnel.h"
#include "desktop/internal/pushdoorbell/doorbell.h"
#include "testing/held.h"
#include "testing/relay/fake_relay.h"
#include "testing/wait.h"

namespace kestiva::pushdoorbell {
namespace {

using std::chrono::milliseconds;
using testing::FakeRelay;

// Up to 20 s; a failure names `what`.
::testing::AssertionResult Eventually(std::string_view what, const std::function<bool()>& cond) {
  return testing::WaitUntil(what, std::chrono::seconds(20), cond, milliseconds(5));
}

TunnelTimings Fast() {
  TunnelTimings t;
  t.first_delay = milliseconds(20);
  t.max_delay = milliseconds(1000);
  t.idle = milliseconds(300);
  return t;
}

class RelayDoorbellTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    auto r = FakeRelay::Start();
    ASSERT_OK(r);
    relay_ = std::move(*r);
  }
  int64_t Gmail(const std::string& email) {
    int64_t id = AddAccount(email);
    EXPECT_OK(db().Exec("UPDATE accounts SET provider = 'gmail' WHERE id = ?", {id}));
    return id;
  }
  Config Cfg() {
    Config c;
    c.RelayURL = relay_->url();
    c.CredsPath = creds_;
    c.DB = db_;
    c.Sync.TriggerSync = [this](int64_t id) {
      ++triggers_[id];
      EXPECT_TRUE(Eventually("the test to let the sync go on", [this] { return open_.load(); }));
      return Error();
    };
    c.Register = [](const std::string& url, const std::string& path, const std::string& env,
                    Duration timeout) -> Result<std::pair<std::string, std::string>> {
      auto r = relaytunnel::EnsureRegistration(url, path, env, timeout);
      if (!r) return Fail(r.error());
      return std::pair{r->identity.ID, r->identity.Token};
    };
    c.Tunnel = RelayTunnel(Fast());
    return c;
  }
  std::string ID() {
    auto id = relaytunnel::ReadIdentity(creds_);
    return id ? id->ID : "";
  }
  std::unique_ptr<FakeRelay> relay_;
  std::string creds_ = dir_.path() + "/relay-push.json";
  std::map<int64_t, std::atomic<int>> triggers_;
  std::atomic<bool> open_{true};
};

TEST_F(RelayDoorbellTest, ANoticeThroughTheRelayIsAnsweredAtOnceAndSyncsTheAccount) {
  const int64_t ann = Gmail("ann@gmail.com");
  Gmail("Bob@gmail.com");
  auto d = std::make_unique<Doorbell>(Cfg());
  ASSERT_OK(d->Start(Context::Background()));
  ASSERT_TRUE(d->Active());
  const std::string id = ID();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(relay_->WaitConnected(id));
  // The report is accepted only with the bearer token and X-Hub-Id.
  ASSERT_TRUE(Eventually("two mailboxes reported", [&] { return relay_->Mailboxes(id).size() == 2; }))
      << relay_->Mailboxes(id).size() << " reported";
  EXPECT_EQ(relay_->Mailboxes(id), (std::vector<std::string>{"ann@gmail.com", "bob@gmail.com"}));
  for (const auto& form : relay_->AuthForms()) EXPECT_EQ(form, "header");

  open_ = false;  // the sync runs on after the answer
  auto a = relay_->Forward(id, "POST", "/gmail/push", "", {{"Content-Type", "application/json"}},
                           R"({"emailAddress":"ann@gmail.com","historyId":"123"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(Eventually("the notice's sync", [&] { return triggers_[ann].load() == 1; }));
  EXPECT_EQ(relay_->Forward(id, "GET", "/gmail/push", "", {}, "").status, 405);
  EXPECT_EQ(relay_->Forward(id, "POST", "/elsewhere", "", {}, "{}").status, 404);
  EXPECT_EQ(relay_->Forward(id, "POST", "/gmail/push", "", {}, "not json").status, 400);
  ASSERT_OK(d->Stop());
  EXPECT_FALSE(d->Active());
  // The sync outlives the doorbell that started it.
  d.reset();
  open_ = true;
  EXPECT_TRUE(Eventually("the doorbell's sync to end", [] {
    return services::LiveDetachedNames().find("push doorbell sync") == std::string::npos;
  })) << services::LiveDetachedNames();
  EXPECT_EQ(triggers_[ann].load(), 1);
}

TEST_F(RelayDoorbellTest, NoGmailAccountReportsAnEmptyList) {
  Doorbell d(Cfg());
  ASSERT_OK(d.Start(Context::Background()));
  const std::string id = ID();
  ASSERT_TRUE(relay_->WaitConnected(id));
  ASSERT_TRUE(Eventually("a mailbox report", [&] { return relay_->reports.load() >= 1; }));
  EXPECT_TRUE(relay_->Mailboxes(id).empty());
  ASSERT_OK(d.Stop());
}

// A refused stream is retried after the first wait, then twice and four
// times as long; a silent one is redialled after the idle limit with the
// first wait again.
TEST_F(RelayDoorbellTest, RefusedAndSilentStreamsAreRedialledWithTheBackOff) {
  LogCapture log;
  relay_->refuse_credentials = true;
  Doorbell d(Cfg());
  ASSERT_OK(d.Start(Context::Background()));
  const std::string id = ID();
  const std::string refused = "pushdoorbell: stream ended (id=" + id + "): pushdoorbell: stream connect status 401 Unauthorized; reconnecting in ";
  auto count = [&](const std::string& s) {
    std::string text = log.Text();
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually("three refused streams", [&] { return count(refused) >= 3; })) << log.Text();
  relay_->refuse_credentials = false;
  for (const char* wait : {"20ms", "40ms", "80ms"}) EXPECT_EQ(count(refused + wait + "\n"), 1u) << log.Text();
  ASSERT_TRUE(relay_->WaitConnected(id));

  relay_->silent = true;
  const std::string idle = "pushdoorbell: read-idle timeout (id=" + id + "); redialing";
  ASSERT_TRUE(Eventually("the silent stream's idle timeout", [&] { return count(idle) >= 1; })) << log.Text();
  EXPECT_TRUE(Eventually("the redial after the idle timeout", [&] {
    return count("pushdoorbell: read-idle timeout; reconnecting in 20ms") >= 1;
  })) << log.Text();
  relay_->silent = false;
  ASSERT_OK(d.Stop());
  EXPECT_EQ(log.Text().find(relaytunnel::ReadIdentity(creds_)->Token), std::string::npos);
}

// Past sixteen requests in service the stream waits for a free slot: the
// seventeenth is served late, not answered busy or dropped.
TEST_F(RelayDoorbellTest, SixteenRequestsAreServedAtOnceAndTheNextWaitsForASlot) {
  auto [id, token] = relay_->AddHub("bell-slots");
  testing::HeldRequests held;
  net::Handler slow = [&](net::ServerRequest&, net::ResponseWriter& w) {
    held.Hold();
    Ignore(w.Write("done"));
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // However the test ends: the held requests go, then the clients and the
  // tunnel end (destroyed in the reverse order of their declarations).
  std::jthread run([&, ctx = ctx] { Ignore(RelayTunnel(Fast())(ctx, slow, TunnelConfig{relay_->url(), id, token, {}})); });
  struct Cancel {
    CancelFunc cancel;
    ~Cancel() { cancel(); }
  } end_tunnel{cancel};
  std::vector<int> statuses(17);
  std::vector<std::jthread> clients;
  testing::HeldRequests::LetGoOnExit release_held(held);
  ASSERT_TRUE(relay_->WaitConnected(id));
  for (int i = 0; i < 17; ++i) {
    clients.emplace_back([&, i] { statuses[i] = relay_->Forward(id, "GET", "/slow", "", {}, "").status; });
  }
  ASSERT_TRUE(held.WaitEntered(16)) << "sixteen requests in service at once";
  held.LetGo();
  clients.clear();  // joins them
  cancel();
  run.join();
  EXPECT_EQ(statuses, std::vector<int>(17, 200));
  EXPECT_EQ(held.Most(), 16);
}

}  // namespace
}  // namespace kestiva::pushdoorbell
