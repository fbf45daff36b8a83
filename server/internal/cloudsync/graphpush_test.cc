// An Outlook account synced through the Graph fake, with change
// notifications on: its subscription, the client state check, lifecycle
// events, and the subscription's end when the user is purged.
#include <nlohmann/json.hpp>

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/user_settings.h"
#include "core/netguard/netguard.h"
#include "core/oauth/oauth.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/join_fixture_test.h"
#include "testing/fake_graph/fake_graph.h"
#include "testing/fake_oauth/fake_oauth.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;

constexpr char kGraphAddr[] = "me@outlook.example";

class GraphPushTest : public EngineTest {
 protected:
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    auto o = kestiva::testing::FakeOAuthServer::Start();
    ASSERT_OK(o);
    oauth_ = std::move(*o);
    oauth::Settings s;
    s.endpoints.microsoft_token_url = oauth_->MicrosoftTokenURL();
    oauth::SetSettings(s);
    auto g = kestiva::testing::FakeGraphServer::Start();
    ASSERT_OK(g);
    graph_ = std::move(*g);
    auto* o_ptr = oauth_.get();
    graph_->AcceptTokensWhere([o_ptr](const std::string& t) { return o_ptr->IsValidAccessToken(t); });
    StandinCredential c;
    c.AccountEmail = kGraphAddr;
    c.Provider = "outlook";
    c.AuthType = "oauth2";
    c.Transport = "graph_api";
    Deposit("u1", c, oauth_->IssueRefreshToken(oauth::kDefaultMicrosoftClientID));

    MakeEngine(false);
    engine_->Endpoints.graph_base_url = graph_->BaseURL();
    // Trailing blanks and bars: one "/" before the endpoint's path.
    engine_->EnableGraphPush("  https://relay.example/h/abc//  ");
    engine_->configureUser = [](userSync& us) {
      us.backfillPause = [](int) { return Duration(1h); };
      us.warmPace = warmPacing{1h, 1h, 1h, 1h};
    };
    ASSERT_OK(engine_->StartAccount(Context::Background(), "u1", kGraphAddr));
    auto us = engine_->getUserSync("u1");
    ASSERT_OK(us);
    us_ = *us;
    id_ = db::AccountIDByEmail(*us_->db, kGraphAddr)->value_or(0);
  }
  void TearDown() override {
    us_.reset();
    EngineTest::TearDown();
    graph_.reset();
    oauth_.reset();
    oauth::SetSettings(oauth::Settings());
    netguard::SetAllowPrivateForTesting(false);
  }
  std::optional<graphSubRecord> Stored() { return us_->loadGraphSub(id_); }

  std::unique_ptr<kestiva::testing::FakeOAuthServer> oauth_;
  std::unique_ptr<kestiva::testing::FakeGraphServer> graph_;
  std::shared_ptr<userSync> us_;
  int64_t id_ = 0;
};

TEST_F(GraphPushTest, OneSubscriptionWhoseClientStateGatesTheNotifications) {
  ASSERT_TRUE(Eventually([&] { return Stored().has_value(); }));
  auto subs = graph_->Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  const auto sub = subs[0];
  EXPECT_EQ(sub.notification_url, "https://relay.example/h/abc/graph/notify");
  EXPECT_EQ(sub.lifecycle_url, sub.notification_url);
  EXPECT_EQ(Stored()->ID, sub.id);
  EXPECT_EQ(Stored()->ClientState.size(), 64u);
  EXPECT_EQ(Stored()->ClientState.find(sub.client_state), std::string::npos) << "only its digest is kept";

  std::string wrong = sub.client_state;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string id, state;
    bool handled;
  };
  const Case cases[] = {
      {"the right state", sub.id, sub.client_state, true},
      {"the last character differs", sub.id, wrong, false},
      {"no state", sub.id, "", false},
      {"an unknown subscription", "other", sub.client_state, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_->OnGraphNotification(c.id, c.state, "created", ""), c.handled);
  }

  // Gone at Graph: re-created, and only once however many ensure passes
  // ask at the same time.
  ASSERT_TRUE(engine_->OnGraphNotification(sub.id, sub.client_state, "", "subscriptionRemoved"));
  for (int i = 0; i < 3; ++i) engine_->ensureGraphSubscriptionAsync(us_, id_, kGraphAddr);
  ASSERT_TRUE(Eventually([&] { return Stored() && Stored()->ID != sub.id; }));
  EXPECT_FALSE(engine_->OnGraphNotification(sub.id, sub.client_state, "created", "")) << "the old id is forgotten";
  auto st = engine_->graphPushStatus(us_.get(), id_, RealClock().Now());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Mechanism, "graph_subscription");
  EXPECT_EQ(st->State, "live");
  engine_->Shutdown();  // every queued pass has run
  EXPECT_EQ(graph_->Subscriptions().size(), 2u) << "the removed one and exactly one new one";
}

// Purging the user ends the subscription at Graph before its database (the
// only record of it) goes.
TEST_F(GraphPushTest, PurgeDeletesTheSubscription) {
  ASSERT_TRUE(Eventually([&] { return graph_->Subscriptions().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return Stored().has_value(); }));
  us_.reset();
  ASSERT_OK(engine_->PurgeUser("u1"));
  EXPECT_TRUE(graph_->Subscriptions().empty());
}

// The join notice lands in Sent Items with its markers as properties and
// passes the device's check; the code mail goes to the account's own
// address only.
TEST_F(GraphPushTest, JoinNoticeAndCodeMailThroughGraph) {
  const join::Notice n = JoinNoticeFor(kGraphAddr);
  auto built = join::BuildNotice(n);
  ASSERT_OK(built);
  const auto props = join::NoticeProps(n);
  ASSERT_OK(engine_->PlaceJoinNotice("u1", kGraphAddr, built->raw, props));
  EXPECT_TRUE(graph_->SentIDs().empty()) << "a notice is never sent";

  auto p = us_->provide(id_);
  ASSERT_OK(p);
  auto* store = dynamic_cast<mailprovider::SentNoticeStore*>(p->get());
  ASSERT_NE(store, nullptr);
  mailprovider::SentNoticeQuery q;
  q.Header = std::string(join::kHeaderJoin);
  q.Value = n.RequestID;
  q.MessageID = built->message_id;
  for (const auto& [name, _] : props) q.PropNames.push_back(name);
  auto found = store->FindSentNotices(Context::Background(), q);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_OK(join::VerifyCandidate(CandidateOf((*found)[0], "graph"), kGraphAddr, n.RequestID, kJoinDev, kJoinNonce));

  const TimePoint now = RealClock().Now();
  auto code = join::BuildCodeMail(kGraphAddr, "Carol's laptop", "123456", now, "UTC", now + 10min);
  ASSERT_OK(code);
  ASSERT_OK(engine_->SendJoinCodeMail("u1", kGraphAddr, code->raw, code->message_id));
  ASSERT_EQ(graph_->SentIDs().size(), 1u);
}

}  // namespace
}  // namespace kestiva::server::cloudsync
