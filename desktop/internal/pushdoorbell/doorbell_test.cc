// The doorbell over a real database: which accounts it watches and reports,
// the notices it takes through its one route, and its lifecycle with a
// scripted tunnel and relay identity.
#include "desktop/internal/pushdoorbell/doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/detached/detached.h"

namespace kestiva::pushdoorbell {
namespace {

using std::chrono::milliseconds;

// Polls every 5 ms for up to 20 s. The last call after the deadline catches a condition that came
// true during the final sleep. A timeout only returns false, so the caller has to check the
// result.
bool Until(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return cond();
}

TEST(DecodeNoticeTest, HistoryIdForms) {
  struct Case {
    const char* body;
    bool ok;
    uint64_t history;
  } cases[] = {
      {R"({"emailAddress":"a@gmail.com","historyId":"123"})", true, 123},
      {R"({"emailAddress":"a@gmail.com","historyId":123})", true, 123},
      {R"({"emailAddress":"a@gmail.com","historyId":null})", true, 0},
      {R"({"emailAddress":"a@gmail.com"} trailing bytes are not read)", true, 0},
      {R"({"emailAddress":"a@gmail.com","historyId":"12a"})", false, 0},
      {R"({"emailAddress":"a@gmail.com","historyId":-1})", false, 0},
      {R"({"emailAddress":""})", false, 0},
      {R"(["a@gmail.com"])", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    auto r = decodeRelayGmailPush(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // The value is read only after a successful decode; when ok is wrong, the check above has
    // already reported the case.
    if (r && c.ok) { EXPECT_EQ(r->second, c.history) << c.body; }
  }
  // A value that runs past the 64 KiB read limit does not decode.
  std::string big = R"({"emailAddress":"a@gmail.com","pad":")" + std::string(70000, 'x') + "\"}";
  // 64 KiB is 65,536 bytes, so the 70,000 x's push the closing quote past the limit and the JSON
  // ends inside the "pad" string. The address before it is complete, yet the whole notice is
  // refused.
  EXPECT_FALSE(decodeRelayGmailPush(big));
}

// Runs a Doorbell with callbacks that record instead of acting. They run on the doorbell's own
// tasks while the test thread looks on, so the lists they fill are guarded by mu_ and the flags
// are atomic.
class DoorbellTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
  }
  void TearDown() override {
    netguard::SetAllowPrivateForTesting(false);
    db::MailStoreTest::TearDown();
  }
  // AddAccount makes a plain account; the update then sets the three columns that decide whether
  // the doorbell serves it. The defaults describe one it does serve: Gmail, active, not in cloud
  // mode.
  int64_t Gmail(const std::string& email, bool active = true, bool cloud = false) {
    int64_t id = AddAccount(email);
    EXPECT_OK(db().Exec("UPDATE accounts SET provider = 'gmail', is_active = ?, cloud_mode = ? WHERE id = ?",
                        {active, cloud, id}));
    return id;
  }
  // Register and Tunnel below ignore the relay address, so it only has to be non-blank. Env stays
  // empty to exercise its default.
  Config Cfg() {
    Config c;
    c.RelayURL = "https://relay.example";
    c.CredsPath = dir_.path() + "/relay-push.json";
    c.DB = db_;
    c.Topic = "projects/p/topics/t";
    c.Sync.TriggerSync = [this](int64_t id) {
      // Counted before the wait, so triggers_ tells how many syncs have started, not how many have
      // ended.
      ++triggers_[id];
      // A sync lasts until the test lets it end.
      Until([this] { return open_.load(); });
      return Error();
    };
    c.Sync.StartGmailWatch = [this](const Context&, int64_t id, const std::string&) {
      std::lock_guard lk(mu_);
      watched_.push_back(id);
      return Error();
    };
    c.Sync.StopGmailWatch = [this](const Context&, int64_t id) {
      std::lock_guard lk(mu_);
      unwatched_.push_back(id);
      return Error();
    };
    c.Register = [this](const std::string&, const std::string&, const std::string& env,
                        Duration) -> Result<std::pair<std::string, std::string>> {
      env_ = env;
      return std::pair<std::string, std::string>{"bell-1", "tok"};
    };
    c.Tunnel = [this](const Context& ctx, net::Handler, TunnelConfig tc) {
      {
        // The lock covers only the report. Held through ctx.Wait(), it would block the test's own
        // polling under mu_, and the test would never get as far as Stop.
        std::lock_guard lk(mu_);
        reported_ = tc.Mailboxes();
      }
      ctx.Wait();
      // A request the tunnel was answering when the stop came.
      if (int ms = tunnel_tail_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      // Set after the tail, as the last step before returning, so a test that reads true straight
      // after Stop knows that Stop waited for the whole task.
      tunnel_ended_ = true;
      return ctx.Err();
    };
    return c;
  }
  std::atomic<int> tunnel_tail_ms_{0};
  std::atomic<bool> tunnel_ended_{false};
  std::mutex mu_;
  std::map<int64_t, std::atomic<int>> triggers_;
  std::vector<int64_t> watched_, unwatched_;
  std::vector<std::string> reported_;
  std::string env_;
  // True lets each sync end at once; a test sets it to false to hold syncs open.
  std::atomic<bool> open_{true};
};

TEST_F(DoorbellTest, OnlyActiveLocalGmailAccountsAreWatchedAndReportedOnce) {
  const int64_t a = Gmail("Ann@gmail.com");
  Gmail("ann@gmail.com ");          // the same mailbox, spelled otherwise
  Gmail("off@gmail.com", false);    // inactive
  Gmail("cloud@gmail.com", true, true);  // the hub syncs it
  Doorbell d(Cfg());
  // The two spellings differ in case and in a trailing space; they count as one mailbox and the
  // first account's spelling is kept.
  EXPECT_EQ(d.localGmailEmails(), (std::vector<std::string>{"Ann@gmail.com"}));
  ASSERT_OK(d.Start(Context()));
  EXPECT_TRUE(d.Active());
  EXPECT_EQ(env_, "push");
  // Watches go by account and the report by address: two accounts are watched while one mailbox is
  // reported. The tunnel and the watches are separate tasks, so both results are awaited.
  ASSERT_TRUE(Until([&] {
    std::lock_guard lk(mu_);
    return !reported_.empty() && watched_.size() == 2;
  }));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(reported_, (std::vector<std::string>{"Ann@gmail.com"}));
    EXPECT_EQ(watched_[0], a);
  }
  ASSERT_OK(d.Stop());
  EXPECT_FALSE(d.Active());
  // Polled because the test does not demand that the watches are already withdrawn when Stop
  // returns.
  EXPECT_TRUE(Until([&] {
    std::lock_guard lk(mu_);
    return unwatched_.size() == 2;
  }));
}

// The tunnel task answers requests through this doorbell: a stop returns
// only once it has ended, so the doorbell can go right after.
TEST_F(DoorbellTest, StopReturnsOnceTheTunnelHasEnded) {
  Gmail("ann@gmail.com");
  tunnel_tail_ms_ = 300;
  auto d = std::make_unique<Doorbell>(Cfg());
  ASSERT_OK(d->Start(Context()));
  ASSERT_TRUE(d->Active());
  ASSERT_OK(d->Stop());
  // Read once, without polling: if Stop returned before the 300 ms tail was over, this would still
  // be false.
  EXPECT_TRUE(tunnel_ended_.load());
  d.reset();
}

TEST_F(DoorbellTest, NoRelayAddressKeepsItOff) {
  Config c = Cfg();
  // An address of nothing but spaces counts as no address.
  c.RelayURL = "   ";
  LogCapture log;
  Doorbell d(c);
  ASSERT_OK(d.Start(Context()));
  EXPECT_FALSE(d.Active());
  EXPECT_NE(log.Text().find("pushdoorbell: no relay URL configured; doorbell stays off (accounts poll)"),
            std::string::npos);
  ASSERT_OK(d.Stop());  // nothing to stop, nothing logged
  EXPECT_EQ(log.Text().find("pushdoorbell: stopped"), std::string::npos);
}

TEST_F(DoorbellTest, NoticesAreAnsweredAtOnceAndABurstCostsAtMostTwoSyncs) {
  const int64_t a = Gmail("ann@gmail.com");
  // The doorbell is never started here: route and the syncs it triggers are tested over plain
  // HTTP, without a tunnel.
  Doorbell d(Cfg());
  auto srv = net::HttpServer::Start({}, [&](net::ServerRequest& r, net::ResponseWriter& w) { d.route(r, w); });
  ASSERT_OK(srv);
  net::ClientOptions o;
  o.control = nullptr;
  net::Client client(o);
  const std::string base = "http://" + (*srv)->address();
  auto post = [&](const std::string& path, const std::string& body, const std::string& method = "POST") {
    net::Request req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    auto r = client.Do(Context(), req);
    // A transport failure becomes -1, which matches no expected status and so fails the case.
    return r ? r->status : -1;
  };
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"GET", "/gmail/push", "", 405},
      {"POST", "/other", "{}", 404},
      {"POST", "/gmail/push", R"({"emailAddress":"ann@gmail.com","historyId":"12a"})", 400},
      {"POST", "/gmail/push", R"({"emailAddress":"ANN@gmail.com"})", 200},  // no such stored address
      {"POST", "/gmail/push", R"({"emailAddress":"nobody@gmail.com","historyId":1})", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body, c.method), c.status) << c.path << " " << c.body;
  // Even the two notices answered with 200 started nothing, since neither address belongs to a
  // stored account.
  EXPECT_EQ(triggers_[a].load(), 0);
  open_ = false;  // the first sync runs on while nine more notices come
  // The first notice starts a sync that open_ holds; the other nine merge into one request to run
  // again, so ten notices cost 1 + 1 = 2 syncs. All ten answers arrive while that sync is held, so
  // an answer does not wait for it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post("/gmail/push", R"({"emailAddress":"ann@gmail.com","historyId":"9"})"), 200);
  EXPECT_TRUE(Until([&] { return triggers_[a].load() == 1; }));
  open_ = true;
  // The count is final only when no sync task is left. The tasks also call back into this fixture,
  // so they have to end before it goes.
  ASSERT_TRUE(Until([&] { return services::LiveDetachedNames() == "no detached task"; }));
  EXPECT_EQ(triggers_[a].load(), 2);
}

}  // namespace
}  // namespace kestiva::pushdoorbell
