// Provider calendar notices through the hub's own receivers: the real
// "/gcal/notify" and "/graph/notify" routes of an in-process hub whose mail
// engine is the per-user engine, with push pointed at that hub. Google's
// channel notice with the channel's token gives one pass of its calendar
// when the debounce fires, a wrong token none; Graph's validation handshake
// is answered by the route before the subscription exists, and its change
// notice syncs the calendar.
#include <gtest/gtest.h>

#include "core/calendarapi/clients/google.h"
#include "core/calendarapi/clients/graph.h"
#include "core/netguard/netguard.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/calendar/calendar_push.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/oauth_refresher.h"
#include "server/internal/hubcalendar/fixture_test.h"
#include "server/internal/hubmail/mail_engine.h"
#include "testing/fake_gcal/fake_gcal.h"
#include "testing/fake_graph/fake_graph.h"
#include "testing/fake_graph/fake_graph_calendar.h"

namespace kestiva::server::hubmail {
namespace {

namespace ca = calendarapi;
using namespace std::chrono_literals;
using cloudsync::Eventually;
using hubcalendar::fixture::FixedToken;

class CalendarNotifyRouteTest : public cloudsync::EngineTest {
 protected:
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    auto g = kestiva::testing::FakeGoogleCalendar::Start("a@gmail.com");
    ASSERT_OK(g);
    gcal_ = std::move(*g);
    gcal_->AddCalendar({{"id", "a@gmail.com"}, {"summary", "Me"}, {"primary", true}, {"accessRole", "owner"}});
    auto m = kestiva::testing::FakeGraphServer::Start();
    ASSERT_OK(m);
    graph_ = std::move(*m);
    graphCal_ = kestiva::testing::FakeGraphCalendar::Attach(*graph_);
    graphCal_->AddCalendar({{"id", "cal-default"}, {"name", "Calendar"}, {"isDefaultCalendar", true}, {"canEdit", true}});
    graph_->SetValidateSubscriptions(true);
    cloudsync::calendarProviderFactory = [this](std::shared_ptr<ca::TokenSource>,
                                                const hubcalendar::CalendarCredential& c) -> std::shared_ptr<ca::Provider> {
      if (c.provider == "gmail") {
        auto p = std::make_shared<ca::Google>();
        p->Tokens = std::make_shared<FixedToken>("gcal-token");
        p->BaseURL = gcal_->BaseURL();
        p->AccountEmail = c.address;
        p->clock = &clock_;
        return p;
      }
      if (c.provider == "outlook") {
        auto p = std::make_shared<ca::Graph>();
        p->Tokens = std::make_shared<FixedToken>("graph-token");
        p->BaseURL = graph_->BaseURL();
        p->Mailbox = c.address;
        p->clock = &clock_;
        return p;
      }
      return nullptr;
    };
    MakeEngine(true);
    cloudsync::installCalendarHooks(*engine_);  // as NewEngine does
    mail_ = New(*engine_);
    hub_ = std::make_unique<api::TestHub>();
    hub_->configure = [this](api::Server& s) { s.Mail = mail_.get(); };
    hub_->Restart();
    cloudsync::EnableCalendarPush(*engine_, hub_->url());
    auto us = engine_->getUserSync("u1");
    ASSERT_OK(us);
    us_ = *us;
  }
  void TearDown() override {
    hub_.reset();
    if (engine_) engine_->Shutdown();
    engine_.reset();
    us_.reset();
    mail_.reset();
    cloudsync::calendarProviderFactory = nullptr;
    graphCal_.reset();
    graph_.reset();
    gcal_.reset();
    netguard::SetAllowPrivateForTesting(false);
  }
  // An OAuth account of `provider` whose session runs.
  int64_t Account(const std::string& address, const std::string& provider) {
    cloudsync::StandinCredential c;
    c.AccountEmail = address;
    c.Provider = provider;
    c.AuthType = "oauth2";
    auto row = us_->ensureAccount(c);
    EXPECT_OK(row);
    if (!row) return 0;
    cloudsync::accountSession s;
    s.session = std::make_shared<services::sync::PersistentSession>(*us_->svc, row->ID);
    s.cancel = [] {};
    s.email = address;
    std::lock_guard lk(us_->mu);
    us_->creds[row->ID] = {c, "refresh-1"};
    us_->sessions[row->ID] = s;
    us_->refreshers[row->ID] = std::make_shared<cloudsync::oauthRefresher>("refresh-1", provider);
    return row->ID;
  }
  // Moves the fake clock in debounce-sized steps until `done` holds. A wait
  // for "one more pending timer" is not enough: a pass's own request timer
  // may end between the count and the notice, so the debounce never makes
  // the count.
  bool DriveUntil(const std::function<bool()>& done) {
    return Eventually([&] {
      if (done()) return true;
      clock_.Advance(500ms);
      return done();
    });
  }

  std::unique_ptr<kestiva::testing::FakeGoogleCalendar> gcal_;
  std::unique_ptr<kestiva::testing::FakeGraphServer> graph_;
  std::shared_ptr<kestiva::testing::FakeGraphCalendar> graphCal_;
  std::unique_ptr<api::HubMailEngine> mail_;
  std::unique_ptr<api::TestHub> hub_;
  std::shared_ptr<cloudsync::userSync> us_;
};

TEST_F(CalendarNotifyRouteTest, AGoogleNoticeWithTheChannelsTokenSyncsItsCalendarAndAWrongOneNothing) {
  const int64_t id = Account("a@gmail.com", "gmail");
  cloudsync::kickCalendarAPISync(us_, id, true);
  std::vector<kestiva::testing::FakeGoogleCalendar::Channel> open;
  ASSERT_TRUE(Eventually([&] {
    open.clear();
    for (const auto& c : gcal_->Channels()) {
      if (!c.stopped) open.push_back(c);
    }
    return open.size() == 1 && engine_->Push.known(open[0].id);
  }));
  const auto ch = open[0];
  EXPECT_EQ(ch.address, hub_->url() + "/gcal/notify");

  // A wrong token through the route: answered, and no pass once the
  // debounce has gone by. (Counting pending timers instead races the first
  // pass's own request timers.)
  const size_t listed = gcal_->Count("events.list");
  api::Answer wrong = hub_->Send(api::Via::kDirectRemote, "POST", "/gcal/notify", "",
                                 "", {{"X-Goog-Channel-ID", ch.id},
                                      {"X-Goog-Channel-Token", "not-the-token"},
                                      {"X-Goog-Resource-ID", ch.resource_id},
                                      {"X-Goog-Resource-State", "exists"}});
  EXPECT_EQ(wrong.status, 200);
  for (int i = 0; i < 4; ++i) clock_.Advance(500ms);
  EXPECT_EQ(gcal_->Count("events.list"), listed);

  // The fake's own notice, with the channel's headers: one pass of the
  // calendar once the debounce has run, and only that one.
  EXPECT_EQ(gcal_->Notify(ch.calendar_id), std::vector<int>{200});
  ASSERT_TRUE(DriveUntil([&] { return gcal_->Count("events.list") >= listed + 1; }));
  EXPECT_EQ(gcal_->Count("events.list"), listed + 1);
}

TEST_F(CalendarNotifyRouteTest, GraphsHandshakeAndChangeNoticeGoThroughTheRoute) {
  const int64_t id = Account("b@outlook.com", "outlook");
  cloudsync::kickCalendarAPISync(us_, id, true);
  ASSERT_TRUE(Eventually([&] { return graph_->Subscriptions().size() == 1; }));
  const auto sub = graph_->Subscriptions()[0];
  EXPECT_EQ(graph_->Validations(), std::vector<std::string>{hub_->url() + "/graph/notify"});
  ASSERT_TRUE(Eventually([&] { return engine_->Push.known(sub.id); }));

  const size_t deltas = graph_->Count("GET", "/me/calendarView/delta");
  EXPECT_EQ(graph_->NotifySubscription(sub.id), 202);
  ASSERT_TRUE(DriveUntil([&] { return graph_->Count("GET", "/me/calendarView/delta") >= deltas + 1; }));
  EXPECT_EQ(graph_->Count("GET", "/me/calendarView/delta"), deltas + 1);
}

}  // namespace
}  // namespace kestiva::server::hubmail
