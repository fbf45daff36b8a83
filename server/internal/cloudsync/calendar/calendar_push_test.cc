// Calendar push through the engine: switched on with the hub's address,
// channels opened after an account's calendar pass, Google's notices
// routed to the user's loop, the status member, the renewal round that
// routes again after a restart, and the stop of an account.
#include "server/internal/cloudsync/calendar/calendar_push.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/text.h"
#include "core/calendarapi/clients/google.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/oauth_refresher.h"
#include "testing/fake_gcal/fake_gcal.h"

namespace kestiva::server::cloudsync {
namespace {

namespace ca = calendarapi;
using json = nlohmann::json;
using namespace std::chrono_literals;

class FixedToken : public ca::TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("gcal-token"); }
};

class CalendarPushEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    auto f = kestiva::testing::FakeGoogleCalendar::Start("a@example.com");
    ASSERT_OK(f);
    fake_ = std::move(*f);
    fake_->AddCalendar({{"id", "a@example.com"}, {"summary", "Me"}, {"primary", true}, {"accessRole", "owner"}});
    fake_->AddCalendar({{"id", "team"}, {"summary", "Team"}, {"accessRole", "writer"}, {"selected", true}});
    calendarProviderFactory = [this](std::shared_ptr<ca::TokenSource>,
                                     const hubcalendar::CalendarCredential& c) -> std::shared_ptr<ca::Provider> {
      if (c.provider != "gmail" || c.authType != "oauth2") return nullptr;
      auto g = std::make_shared<ca::Google>();
      g->Tokens = std::make_shared<FixedToken>();
      g->BaseURL = fake_->BaseURL();
      g->AccountEmail = c.address;
      g->clock = &clock_;
      return g;
    };
    // The hub's notify route in small.
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter&) {
      if (r.path != "/gcal/notify" || !engine_) return;
      // Through the engine's push hook, as the hub mail engine hands it on.
      accepted_ += engine_->Push.calendar(r.headers.Get("X-Goog-Channel-ID"), r.headers.Get("X-Goog-Channel-Token"),
                                          r.headers.Get("X-Goog-Resource-ID"),
                                          r.headers.Get("X-Goog-Resource-State"));
    });
    ASSERT_OK(s);
    hub_ = std::move(*s);
    Start();
  }
  void TearDown() override {
    Stop();
    hub_.reset();
    calendarProviderFactory = nullptr;
    netguard::SetAllowPrivateForTesting(false);
  }
  // The engine with one Gmail account whose session runs, and push on.
  void Start() {
    MakeEngine(true);
    installCalendarHooks(*engine_);  // as NewEngine does
    EnableCalendarPush(*engine_, " http://" + hub_->address() + "/ ");
    auto got = engine_->getUserSync("u1");
    ASSERT_OK(got);
    us_ = *got;
    StandinCredential c;
    c.AccountEmail = "a@example.com";
    c.Provider = "gmail";
    c.AuthType = "oauth2";
    auto row = us_->ensureAccount(c);
    ASSERT_OK(row);
    id_ = row->ID;
    accountSession s;
    s.session = std::make_shared<services::sync::PersistentSession>(*us_->svc, id_);
    s.cancel = [] {};
    s.email = c.AccountEmail;
    std::lock_guard lk(us_->mu);
    us_->creds[id_] = {c, "refresh-1"};
    us_->sessions[id_] = s;
    us_->refreshers[id_] = std::make_shared<oauthRefresher>("refresh-1", "gmail");
  }
  void Stop() {
    if (engine_) engine_->Shutdown();
    engine_.reset();
    us_.reset();
  }
  std::vector<kestiva::testing::FakeGoogleCalendar::Channel> Open() {
    std::vector<kestiva::testing::FakeGoogleCalendar::Channel> out;
    for (const auto& c : fake_->Channels()) {
      if (!c.stopped) out.push_back(c);
    }
    return out;
  }
  std::string PushStatus() {
    auto list = engine_->StatusFor("u1");
    if (!list || list->empty()) return "";
    const json j = json::parse(AccountStatusesJSON(*list));
    return j[0].contains("calendarPush") ? j[0]["calendarPush"].dump() : "";
  }

  std::unique_ptr<kestiva::testing::FakeGoogleCalendar> fake_;
  std::unique_ptr<net::HttpServer> hub_;
  std::shared_ptr<userSync> us_;
  int64_t id_ = 0;
  std::atomic<int> accepted_{0};
};

TEST_F(CalendarPushEngineTest, APassOpensChannelsANoticeSyncsAndARestartRoutesAgainAtTheRenewalRound) {
  EXPECT_EQ(CalendarPushBase(*engine_), "http://" + hub_->address());
  EXPECT_NE(PushStatus().find("\"state\":\"pending\""), std::string::npos);

  kickCalendarAPISync(us_, id_, true);
  ASSERT_TRUE(Eventually([&] { return Open().size() == 2 && PushStatus().find("\"ok\"") != std::string::npos; }));
  const json status = json::parse(PushStatus());
  EXPECT_EQ(status["mechanism"], "google_channels");
  EXPECT_EQ(status["calendars"], 2);
  const auto ch = Open().at(0);
  EXPECT_EQ(ch.address, "http://" + hub_->address() + "/gcal/notify");
  EXPECT_TRUE(engine_->Push.known(ch.id));

  // A notice: accepted, and its calendar synced when the debounce fires.
  const size_t listed = fake_->Count("events.list");
  EXPECT_EQ(fake_->Notify(ch.calendar_id), std::vector<int>{200});
  EXPECT_EQ(accepted_.load(), 1);
  clock_.BlockUntilPending(1);
  clock_.Advance(1500ms);
  ASSERT_TRUE(Eventually([&] { return fake_->Count("events.list") == listed + 1; }));

  // The restart: the same store and data directory, an empty index.
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(engine_->Push.known(ch.id));
  EXPECT_EQ(fake_->Notify(ch.calendar_id), std::vector<int>{200});
  EXPECT_EQ(accepted_.load(), 1);

  // The round's first wait may be armed only after other timers of the
  // restarted engine, so no count of pending timers says it is there: the
  // clock moves on a second at a time until the round has run, which can
  // never be before 90 s.
  auto [ctx, cancel] = WithCancel(Context::Background());
  const TimePoint began = clock_.Now();
  std::thread renewal([&, ctx = ctx] { RunCalendarPushRenewal(*engine_, ctx); });
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!engine_->Push.known(ch.id) && std::chrono::steady_clock::now() < limit) {
    clock_.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(engine_->Push.known(ch.id));
  EXPECT_GE(clock_.Now() - began, 90s);
  EXPECT_EQ(fake_->Count("events.watch"), 2u);  // indexed again, nothing opened
  cancel();
  renewal.join();
  EXPECT_EQ(fake_->Notify(ch.calendar_id), std::vector<int>{200});
  EXPECT_EQ(accepted_.load(), 2);

  // The account stops: its channels go at the provider and from the index.
  engine_->StopAccount("u1", id_);
  ASSERT_TRUE(Eventually([&] { return Open().empty(); }));
  EXPECT_FALSE(engine_->Push.known(ch.id));
}

TEST_F(CalendarPushEngineTest, PushOffByTheSwitch) {
  ::setenv("KESTIVA_CALENDAR_PUSH", " Off ", 1);
  EnableCalendarPush(*engine_, "http://" + hub_->address());
  ::unsetenv("KESTIVA_CALENDAR_PUSH");
  EXPECT_EQ(CalendarPushBase(*engine_), "");
  kickCalendarAPISync(us_, id_, true);
  ASSERT_TRUE(Eventually([&] { return fake_->Count("events.list") >= 2; }));
  EXPECT_EQ(PushStatus(), "");
  // The renewal round returns at once without push.
  RunCalendarPushRenewal(*engine_, Context::Background());
  EXPECT_EQ(fake_->Count("events.watch"), 0u);
}

TEST_F(CalendarPushEngineTest, AGraphNoticeOfNoCalendarChannelGoesOnToTheMail) {
  std::vector<std::string> mail;
  engine_->Push.graph = [&](const api::GraphNotification& n) {
    mail.push_back(n.SubscriptionID);
    return true;
  };
  engine_->Push.known = [](const std::string& id) { return id == "mail-sub"; };
  installCalendarHooks(*engine_);  // after the mail's: the calendar goes first
  EXPECT_TRUE(engine_->Push.graph({"mail-sub", "state", "updated", ""}));
  EXPECT_EQ(mail, std::vector<std::string>{"mail-sub"});
  EXPECT_TRUE(engine_->Push.known("mail-sub"));
  EXPECT_FALSE(engine_->Push.known("other"));

  // A calendar subscription stays with the calendar, right secret or not.
  hubcalendar::CalPushRec rec;
  rec.Provider = "graph";
  rec.CalendarID = "a@example.com";
  rec.ID = "cal-sub";
  rec.SecretHash = hubcalendar::hashSecret("client-state");
  engine_->calendarPush->index("u1", id_, rec);
  EXPECT_TRUE(engine_->Push.known("cal-sub"));
  EXPECT_TRUE(engine_->Push.graph({"cal-sub", "client-state", "updated", ""}));
  EXPECT_FALSE(engine_->Push.graph({"cal-sub", "wrong", "updated", ""}));
  EXPECT_EQ(mail, std::vector<std::string>{"mail-sub"});
}

}  // namespace
}  // namespace kestiva::server::cloudsync
