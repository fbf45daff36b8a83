// The provider calendar sync against the loopback Google Calendar and Graph
// fakes, on a real mail database: full and incremental passes, expired
// tokens, contained and fatal failures with the account's back-off, the
// choice of calendars, retirement and the busy-time fallback.
#include "core/services/hubcalendar/calendar_api_sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/calendarapi/clients/google.h"
#include "core/calendarapi/clients/graph.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/netguard/netguard.h"
#include "testing/fake_gcal/fake_gcal.h"
#include "testing/fake_graph/fake_graph_calendar.h"

namespace kestiva::services::hubcalendar {
namespace {

namespace ca = calendarapi;
using json = nlohmann::json;
using namespace std::chrono_literals;
using kestiva::testing::FakeGoogleCalendar;
using kestiva::testing::FakeGraphCalendar;
using kestiva::testing::FakeGraphServer;

// The text must be a valid time: the parsed result is dereferenced without a check.
TimePoint At(const std::string& s) { return *ParseRFC3339(s); }

// Gives out the same token at each call, so no test here depends on a token being refreshed.
class FixedToken : public ca::TokenSource {
 public:
  explicit FixedToken(std::string t) : t_(std::move(t)) {}
  Result<std::string> AccessToken(const Context&) override { return t_; }

 private:
  std::string t_;
};

// One provider's fake with the few moves the tests make on it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual ca::Provider& provider() = 0;
  // role: "owner", "writer" or "reader".
  virtual void AddCalendar(const std::string& id, bool primary, const std::string& role, bool selected = true) = 0;
  virtual void Put(const std::string& cal, const std::string& id, const std::string& start, const std::string& end,
                   const std::string& title) = 0;
  virtual void Remove(const std::string& cal, const std::string& id) = 0;
  virtual void ExpireTokens() = 0;
  // The primary flag is passed along because Graph lists the default calendar under a path of its
  // own.
  virtual void FailListing(const std::string& cal, bool primary, int status) = 0;
  virtual void FailCalendarList(int status) = 0;
  // Counts from the start of the fake, so tests keep an earlier value and compare the difference.
  virtual size_t Listings() = 0;
};

class GooglePeer : public Peer {
 public:
  GooglePeer(Clock* clock) {
    auto f = FakeGoogleCalendar::Start();
    // A fatal gtest assertion cannot be used in a constructor, so a fake that fails to start is
    // reported here and the constructor goes on.
    EXPECT_OK(f);
    fake = std::move(*f);
    client.Tokens = std::make_shared<FixedToken>("gcal-token");
    client.BaseURL = fake->BaseURL();
    client.AccountEmail = "me@example.com";
    client.clock = clock;
  }
  ca::Provider& provider() override { return client; }
  void AddCalendar(const std::string& id, bool primary, const std::string& role, bool selected = true) override {
    fake->AddCalendar({{"id", id}, {"summary", "Cal " + id}, {"primary", primary}, {"accessRole", role},
                       {"selected", selected}});
  }
  void Put(const std::string& cal, const std::string& id, const std::string& start, const std::string& end,
           const std::string& title) override {
    fake->PutEvent(cal, {{"id", id}, {"status", "confirmed"}, {"iCalUID", id + "@google.com"}, {"summary", title},
                         {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}});
  }
  void Remove(const std::string& cal, const std::string& id) override { fake->CancelEvent(cal, id); }
  void ExpireTokens() override { fake->ExpireSyncTokens(); }
  // The calendar is ignored: the failure meets the next event listing, whichever calendar it is
  // for. This hits the intended one because a pass takes the primary first, so a second queued
  // failure meets the calendar after it.
  void FailListing(const std::string&, bool, int status) override { fake->FailNext("events.list", {status}); }
  void FailCalendarList(int status) override { fake->FailNext("calendarList", {status}); }
  size_t Listings() override { return fake->Count("events.list"); }

  std::unique_ptr<FakeGoogleCalendar> fake;
  ca::Google client;
};

class GraphPeer : public Peer {
 public:
  GraphPeer(Clock* clock, const std::string& mailbox) {
    auto f = FakeGraphServer::Start();
    EXPECT_OK(f);
    server = std::move(*f);
    cal = FakeGraphCalendar::Attach(*server);
    client.Tokens = std::make_shared<FixedToken>("graph-token");
    client.BaseURL = server->BaseURL();
    client.Mailbox = mailbox;
    client.clock = clock;
  }
  ca::Provider& provider() override { return client; }
  // Only the right to edit is kept of the role, and the selected flag is dropped. That is why the
  // fixture switches the second calendar on itself.
  void AddCalendar(const std::string& id, bool primary, const std::string& role, bool = true) override {
    cal->AddCalendar({{"id", id}, {"name", "Cal " + id}, {"isDefaultCalendar", primary},
                      {"canEdit", role == "owner" || role == "writer"}});
  }
  void Put(const std::string& c, const std::string& id, const std::string& start, const std::string& end,
           const std::string& title) override {
    // Cuts "2025-03-03T09:00:00Z" to "2025-03-03T09:00:00", with the zone given in a field of its
    // own. This holds only for times written in UTC.
    auto local = [](const std::string& t) { return t.substr(0, 19); };
    cal->PutEvent(c, {{"id", id}, {"iCalUId", "uid-" + id}, {"subject", title}, {"type", "singleInstance"},
                      {"start", {{"dateTime", local(start)}, {"timeZone", "UTC"}}},
                      {"end", {{"dateTime", local(end)}, {"timeZone", "UTC"}}}});
  }
  void Remove(const std::string& c, const std::string& id) override { cal->RemoveEvent(c, id); }
  void ExpireTokens() override { cal->ExpireDeltaTokens(); }
  void FailListing(const std::string& c, bool primary, int status) override {
    // The failure is tied to a path, so unlike with Google it meets the named calendar whatever
    // the order of the pass.
    server->FailNext("GET", primary ? "/me/calendarView" : "/me/calendars/" + c + "/calendarView", {status});
  }
  // Graph answers a calendar list that fails for other reasons with the
  // default calendar alone; a refused sign-in gives no list.
  void FailCalendarList(int) override { server->FailNext("GET", "/me/calendars", {401}); }
  size_t Listings() override {
    // Adds the default calendar's listings to those of the other calendars. The trailing slash
    // keeps the request for the calendar list itself out of the count.
    return server->Count("GET", "/me/calendarView") + server->Count("GET", "/me/calendars/");
  }

  std::unique_ptr<FakeGraphServer> server;
  std::shared_ptr<FakeGraphCalendar> cal;
  ca::Graph client;
};

// Joins the syncer to the test database and to a clock that moves only when a test advances it, so
// that ages such as a day or 30 days can be crossed at once.
class SyncFixture : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    // The fakes listen on the loopback address, which needs this allowance. TearDown takes it back
    // so that it does not reach later tests in the same process.
    netguard::SetAllowPrivateForTesting(true);
    syncer_.DB = &db();
    syncer_.Now = [this] { return clock_.Now(); };
  }
  void TearDown() override {
    netguard::SetAllowPrivateForTesting(false);
    db::MailStoreTest::TearDown();
  }

  // Without `err` a failed pass fails the test; with it the caller judges the error. Passes are
  // forced by default, so a back-off left by an earlier failure does not turn the next one into a
  // skip.
  CalendarAPISyncReport Pass(ca::Provider& p, bool force = true, Error* err = nullptr) {
    CalendarAPISyncReport r;
    Error e = syncer_.SyncAccount(ctx_, account_, p, force, &r);
    if (err) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Message();
    }
    return r;
  }
  // Empty when no row has this event ID. A cancelled event still has its row, so tests look at its
  // flag and not at its absence.
  std::optional<db::APICalendarRow> Row(const std::string& provider, const std::string& event_id) {
    auto r = db::GetAPICalendarRowByEventID(db(), account_, provider, event_id);
    EXPECT_OK(r);
    return r ? *r : std::nullopt;
  }
  // Keyed by calendar ID. Indexing a calendar without a row gives a blank one, so tests that care
  // about absence use count or size.
  std::map<std::string, db::CalendarAPISync> Calendars() {
    auto rows = db::ListCalendarAPISyncs(db(), account_);
    EXPECT_OK(rows);
    std::map<std::string, db::CalendarAPISync> out;
    if (rows) {
      for (auto& r : *rows) out[r.CalendarID] = r;
    }
    return out;
  }
  db::CalendarAPIAccount Account() {
    auto a = db::GetCalendarAPIAccount(db(), account_);
    EXPECT_OK(a);
    return a ? a->account : db::CalendarAPIAccount{};
  }
  // Stored changes raise this number, so an equal value before and after a pass shows that devices
  // would be told of nothing.
  int64_t MaxRev() {
    auto r = db::MaxAPICalendarRev(db());
    EXPECT_OK(r);
    return r ? *r : -1;
  }

  Context ctx_ = Context::Background();
  // The events of the tests lie within days of this time, well inside the window of 30 days back
  // and 180 ahead.
  FakeClock clock_{At("2025-03-01T12:00:00Z")};
  CalendarAPISyncer syncer_;
};

// ---- Both providers.

class ProviderSyncTest : public SyncFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (GetParam() == "google") {
      peer_ = std::make_unique<GooglePeer>(&clock_);
    } else {
      // The governor is per mailbox and process-wide: one per test.
      peer_ = std::make_unique<GraphPeer>(&clock_, std::string(info->name()) + "@sync.example");
    }
    peer_->AddCalendar("main", true, "owner");
    peer_->AddCalendar("team", false, "writer");
    peer_->Put("main", "e1", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "Standup");
    peer_->Put("main", "e2", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z", "Review");
    peer_->Put("team", "e3", "2025-03-05T09:00:00Z", "2025-03-05T10:00:00Z", "Planning");
    // Graph's other calendars sync only once the user switches them on.
    if (GetParam() == "graph") { ASSERT_OK(db::SetCalendarHidden(db(), account_, "team", false)); }
    // The ID under which the primary calendar's rows are stored: Graph's client names it "primary"
    // whatever its ID at the fake. Calls on the peer go on using "main".
    main_ = GetParam() == "graph" ? "primary" : "main";
  }
  std::string name() { return GetParam(); }
  std::string main_;
  std::unique_ptr<Peer> peer_;
};

TEST_P(ProviderSyncTest, FullWindowThenIncremental) {
  auto first = Pass(peer_->provider());
  EXPECT_EQ(first.State, "ok");
  EXPECT_EQ(first.Synced, 2);
  // Two events on the primary calendar and one on the team calendar.
  EXPECT_EQ(first.Changed, 3);
  auto e1 = Row(name(), "e1");
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->Event.Summary, "Standup");
  EXPECT_EQ(e1->APICalendarID, main_);
  EXPECT_EQ(*e1->Event.StartUTC, "2025-03-03T09:00:00Z");
  auto cals = Calendars();
  ASSERT_EQ(cals.size(), 2u);
  EXPECT_EQ(cals[main_].State, "ok");
  EXPECT_EQ(cals[main_].AnchoredAt, "2025-03-01T12:00:00Z");
  // 30 days before 1 March 2025 is 30 January, and 180 days after it is 28 August.
  EXPECT_EQ(cals[main_].WindowFrom, "2025-01-30T12:00:00Z");
  EXPECT_EQ(cals[main_].WindowTo, "2025-08-28T12:00:00Z");
  EXPECT_EQ(Account().State, "ok");
  EXPECT_EQ(Account().LastSyncAt, "2025-03-01T12:00:00Z");

  // Nothing changed at the provider: one listing per calendar, no revision.
  const int64_t rev = MaxRev();
  const size_t listings = peer_->Listings();
  clock_.Advance(10min);
  auto again = Pass(peer_->provider());
  EXPECT_EQ(again.Changed, 0);
  EXPECT_EQ(MaxRev(), rev);
  EXPECT_EQ(peer_->Listings(), listings + 2);

  peer_->Put("main", "e1", "2025-03-03T09:00:00Z", "2025-03-03T10:30:00Z", "Standup, longer");
  peer_->Remove("main", "e2");
  clock_.Advance(10min);
  auto changed = Pass(peer_->provider());
  // One event updated and one cancelled. The third is on the other calendar and was not touched.
  EXPECT_EQ(changed.Changed, 2);
  EXPECT_EQ(Row(name(), "e1")->Event.Summary, "Standup, longer");
  EXPECT_TRUE(Row(name(), "e2")->Event.Cancelled);
  EXPECT_FALSE(Row(name(), "e3")->Event.Cancelled);
  // The cancellation is a new revision too, which is how devices learn that an event is gone.
  EXPECT_GT(MaxRev(), rev);
}

TEST_P(ProviderSyncTest, AnExpiredTokenListsTheWindowInTheSameCall) {
  Pass(peer_->provider());
  peer_->ExpireTokens();
  peer_->Remove("main", "e2");
  peer_->Put("main", "e4", "2025-03-06T09:00:00Z", "2025-03-06T10:00:00Z", "New");
  clock_.Advance(10min);
  auto r = Pass(peer_->provider());
  // The provider's client deals with the expired token inside its own call, so the calendars count
  // as synced and not as failed.
  EXPECT_EQ(r.Synced, 2);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_TRUE(Row(name(), "e2")->Event.Cancelled);
  ASSERT_TRUE(Row(name(), "e4"));
  // The anchor moves only with a full result, so the new time proves that the window was listed
  // again just 10 minutes after the first pass.
  EXPECT_EQ(Calendars()[main_].AnchoredAt, "2025-03-01T12:10:00Z");
}

TEST_P(ProviderSyncTest, OneCalendarsRefusalIsContainedAServerFailureEndsThePass) {
  struct Case {
    const char* what;
    int status;
    bool both;
    bool fails;
    const char* account_state;
  };
  // A 404 concerns one calendar, so the account stays "ok" while another calendar syncs. With both
  // refused nothing was synced, and the first error becomes the account's. A 500 ends the pass at
  // the first calendar.
  const Case cases[] = {
      {"404 on one calendar", 404, false, false, "ok"},
      {"404 on both calendars", 404, true, true, "error"},
      {"500 on one calendar", 500, false, true, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the progress records so that each case starts as a first pass: the failure count
    // begins at 0 and no token is left. The stored events stay.
    ASSERT_OK(db().Exec("DELETE FROM calendar_api_accounts"));
    ASSERT_OK(db().Exec("DELETE FROM calendar_api_sync"));
    peer_->FailListing("main", true, c.status);
    // Queued after the primary's failure, in the order in which the pass takes the calendars.
    if (c.both) peer_->FailListing("team", false, c.status);
    Error err;
    auto r = Pass(peer_->provider(), true, &err);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    EXPECT_EQ(r.State, c.account_state);
    auto acc = Account();
    EXPECT_EQ(acc.State, c.account_state);
    if (c.fails) {
      EXPECT_EQ(acc.Failures, 1);
      // One failure gives the shortest wait. The clock does not move within a case, so the time
      // can be computed from it.
      EXPECT_EQ(acc.NextAttemptAt, ca::formatUTC(clock_.Now() + 15min));
      EXPECT_FALSE(acc.LastError.empty());
    } else {
      auto cals = Calendars();
      // The refusal is written on the calendar's own row, while the account's next attempt stays
      // empty: a contained failure causes no back-off.
      EXPECT_EQ(cals[main_].State, "error");
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the provider's message follows in the brackets.
      EXPECT_EQ(cals[main_].LastError.rfind("This calendar is not shared with this account (", 0), 0u)
          << cals[main_].LastError;
      EXPECT_EQ(cals["team"].State, "ok");
      EXPECT_EQ(r.Synced, 1);
      EXPECT_EQ(r.Failed, 1);
      EXPECT_TRUE(acc.NextAttemptAt.empty());
    }
  }
}

TEST_P(ProviderSyncTest, FailedPassesBackOffFrom15MinutesTo6Hours) {
  // The wait doubles up to 4 hours, and the next step of 8 is cut to 6. The second 6 shows that it
  // stays there.
  const Duration want[] = {15min, 30min, 1h, 2h, 4h, 6h, 6h};
  int n = 0;
  for (Duration d : want) {
    SCOPED_TRACE(++n);
    peer_->FailCalendarList(500);
    Error err;
    // Forced, because the back-off of the failure before it would otherwise skip the pass and the
    // count would not rise.
    Pass(peer_->provider(), true, &err);
    ASSERT_TRUE(err);
    auto acc = Account();
    EXPECT_EQ(acc.Failures, n);
    EXPECT_EQ(acc.NextAttemptAt, ca::formatUTC(clock_.Now() + d));
  }
  // Inside the back-off an unforced pass asks the provider nothing.
  const size_t listings = peer_->Listings();
  // The last failure set the next attempt 6 hours ahead, so 5 hours later the gate is still
  // closed.
  clock_.Advance(5h);
  auto held = Pass(peer_->provider(), false);
  EXPECT_TRUE(held.Skipped);
  EXPECT_EQ(held.State, "error");
  EXPECT_EQ(peer_->Listings(), listings);
  // Now exactly 6 hours have passed. The gate compares strictly, so the pass runs at the stored
  // time itself and its success resets the count.
  clock_.Advance(1h);
  auto ran = Pass(peer_->provider(), false);
  EXPECT_FALSE(ran.Skipped);
  EXPECT_EQ(ran.State, "ok");
  EXPECT_EQ(Account().Failures, 0);
  EXPECT_TRUE(Account().NextAttemptAt.empty());
}

INSTANTIATE_TEST_SUITE_P(Providers, ProviderSyncTest, ::testing::Values("google", "graph"),
                         [](const auto& info) { return info.param; });

// ---- Choosing, retiring and busy times (Google's fake).

class GoogleSyncTest : public SyncFixture {
 protected:
  // The primary calendar's ID is the account's address, as Google gives it.
  void SetUp() override {
    SyncFixture::SetUp();
    peer_ = std::make_unique<GooglePeer>(&clock_);
    peer_->AddCalendar("me@example.com", true, "owner");
  }
  std::unique_ptr<GooglePeer> peer_;
};

TEST_F(GoogleSyncTest, TheFirst25CalendarsInOrderAndAHiddenPrimaryStillSyncs) {
  // Pads the number to two digits, so 7 becomes "c07".
  auto name = [](int i) { return "c" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  // Together with the primary these are 25 calendars, exactly the maximum, and c23 takes the last
  // place.
  for (int i = 0; i < 24; ++i) peer_->AddCalendar(name(i), false, "writer");
  peer_->Put("c23", "last", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "On the 25th calendar");
  // Hiding has no effect on the primary calendar, so it keeps its place among the 25.
  ASSERT_OK(db::SetCalendarHidden(db(), account_, "me@example.com", true));
  Pass(peer_->client);
  EXPECT_EQ(Calendars().size(), 25u);
  EXPECT_FALSE(Row("google", "last")->Event.Cancelled);

  // Six more, one of them switched on by the user: it goes before the
  // provider's own choice and the 25th falls out with its rows.
  for (int i = 24; i < 30; ++i) peer_->AddCalendar(name(i), false, "writer", i == 29);
  // The provider does not have c29 selected; the user's switch alone brings it in. The order is
  // now the primary, c29 and then c00 to c22, which fills the 25 places.
  ASSERT_OK(db::SetCalendarHidden(db(), account_, "c29", false));
  clock_.Advance(10min);
  auto r = Pass(peer_->client);
  EXPECT_EQ(r.Synced, 25);
  auto cals = Calendars();
  EXPECT_EQ(cals.size(), 25u);
  EXPECT_TRUE(cals.count("me@example.com"));
  EXPECT_TRUE(cals.count("c29"));
  EXPECT_TRUE(cals.count("c22"));
  // c23 is selected and not hidden, so it counts as fallen out and not as switched off. Its row
  // goes and its event is cancelled in this pass, with no 30 days of grace.
  EXPECT_FALSE(cals.count("c23"));
  EXPECT_TRUE(Row("google", "last")->Event.Cancelled);
}

TEST_F(GoogleSyncTest, ASwitchedOffCalendarKeepsItsRowsFor30Days) {
  peer_->AddCalendar("team", false, "writer");
  peer_->Put("team", "t1", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "Team");
  Pass(peer_->client);
  ASSERT_OK(db::SetCalendarHidden(db(), account_, "team", true));
  // 10 days after the last sync the calendar is only marked "off", and its event stays as it was.
  clock_.Advance(10 * 24h);
  Pass(peer_->client);
  EXPECT_EQ(Calendars()["team"].State, "off");
  EXPECT_FALSE(Row("google", "t1")->Event.Cancelled);
  // Now 31 days have passed since the last sync. The pass in between did not sync the calendar, so
  // it did not start the 30 days anew.
  clock_.Advance(21 * 24h);
  Pass(peer_->client);
  EXPECT_FALSE(Calendars().count("team"));
  EXPECT_TRUE(Row("google", "t1")->Event.Cancelled);
}

// The client, but the listing of one calendar refused as Google refuses a
// calendar shared for busy times only.
class RefusingListing : public ca::Provider, public ca::FreeBusyReader {
 public:
  RefusingListing(ca::Google& g, std::string refused) : g_(g), refused_(std::move(refused)) {}
  std::string Name() const override { return g_.Name(); }
  ca::CalendarList ListCalendars(const Context& ctx) override { return g_.ListCalendars(ctx); }
  Result<ca::SyncResult> SyncEvents(const Context& ctx, const std::string& id, const std::string& token,
                                    const ca::Window& w) override {
    // A 403 is a refusal in the sense of the syncer and leads to the free/busy question. The
    // counter lets the test see whether a listing was tried at all.
    if (id == refused_) {
      ++refusals;
      return Fail(ca::MakeHTTPError(403, R"({"error":{"code":403,"message":"Forbidden"}})"));
    }
    return g_.SyncEvents(ctx, id, token, w);
  }
  // The syncer finds this ability with a dynamic_cast on the provider, so the wrapper has to
  // implement the interface itself and pass the question on.
  Result<std::vector<ca::FreeBusy>> FreeBusy(const Context& ctx, const std::vector<std::string>& emails,
                                             TimePoint from, TimePoint to) override {
    return g_.FreeBusy(ctx, emails, from, to);
  }
  int refusals = 0;

 private:
  ca::Google& g_;
  std::string refused_;
};

// The client, with a device's delete of an event landing while a listing
// that still has the event live is on its way back.
class DeleteDuringListing : public ca::Provider {
 public:
  explicit DeleteDuringListing(ca::Google& g) : g_(g) {}
  std::string Name() const override { return g_.Name(); }
  ca::CalendarList ListCalendars(const Context& ctx) override { return g_.ListCalendars(ctx); }
  Result<ca::SyncResult> SyncEvents(const Context& ctx, const std::string& id, const std::string& token,
                                    const ca::Window& w) override {
    auto got = g_.SyncEvents(ctx, id, token, w);
    // Runs after the answer was fetched and before the syncer sees it, so the listing still has
    // the old view. The hook is emptied before it is called and therefore fires for one listing
    // only.
    if (during) std::exchange(during, nullptr)();
    return got;
  }
  std::function<void()> during;

 private:
  ca::Google& g_;
};

TEST_F(GoogleSyncTest, AnEventDeletedWhileAListingWasOnItsWayStaysDeletedAndOneCancelledBeforeComesBack) {
  const std::string cal = "me@example.com";
  peer_->Put(cal, "e1", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "Standup");
  peer_->Put(cal, "e2", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z", "Review");
  Pass(peer_->client);
  ASSERT_FALSE(Row("google", "e1")->Event.Cancelled);
  // Both change at the provider, so the next listing carries them live.
  peer_->Put(cal, "e1", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "Standup moved");
  peer_->Put(cal, "e2", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z", "Review again");
  // e2 was cancelled here a while ago (and is live at the provider again).
  ASSERT_OK(db::CancelAPICalendarEvents(db(), account_, "google", {"e2"}));
  // Moves the cancellation to long before the pass began. Without this it could look as recent as
  // the delete of e1, and the listing would not be allowed to bring the event back.
  ASSERT_OK(db().Exec("UPDATE calendar_events SET updated_at = '2000-01-01T00:00:00Z' WHERE api_event_id = 'e2'"));
  DeleteDuringListing racing(peer_->client);
  // This cancellation is stamped after the pass began, so the store keeps it against the live
  // event in the listing.
  racing.during = [&] { ASSERT_OK(db::CancelAPICalendarEvents(db(), account_, "google", {"e1"})); };
  clock_.Advance(10min);
  Pass(racing);
  EXPECT_TRUE(Row("google", "e1")->Event.Cancelled) << "the listing's older view brought a deleted event back";
  // The provider has the event live and its cancellation is older than the pass, so the listing
  // wins and its new title is stored.
  EXPECT_FALSE(Row("google", "e2")->Event.Cancelled);
  EXPECT_EQ(Row("google", "e2")->Event.Summary, "Review again");
}

// The delete commits later still: the listing is back, the pass has looked
// for what was cancelled since it began, and it waits for the one write
// connection, which the device's delete holds. Asking before the write
// instead of inside it let the listing bring the event back.
TEST_F(GoogleSyncTest, AnEventDeletedWhileThePassWaitsToStoreItsListingStaysDeleted) {
  const std::string cal = "me@example.com";
  peer_->Put(cal, "e1", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "Standup");
  Pass(peer_->client);
  ASSERT_FALSE(Row("google", "e1")->Event.Cancelled);
  // Changed at the provider, so the next listing carries it live.
  peer_->Put(cal, "e1", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "Standup moved");

  // Raised once the other thread holds the write transaction. Until then the listing is held back,
  // so the pass cannot store its rows first.
  Signal holding;
  std::thread device;
  DeleteDuringListing racing(peer_->client);
  racing.during = [&] {
    device = std::thread([&] {
      auto tx = db().Begin();
      EXPECT_OK(tx);
      // Read before the signal is given, because the pass may begin to wait right after it and
      // that wait must count as a rise.
      const int64_t waits = db().WriteStats().wait_count;
      holding.Notify();
      // Comes after the signal on purpose: if the transaction could not be opened, the waiting
      // pass is still released.
      if (!tx) return;
      // Spins without sleeping; the bound only guards a hang.
      const auto bound = std::chrono::steady_clock::now() + 60s;
      // Holds the transaction until the pass is seen waiting for the write connection. Only then
      // does the delete happen, which puts it between the start of the pass's write and its turn.
      while (db().WriteStats().wait_count == waits && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
      }
      EXPECT_GT(db().WriteStats().wait_count, waits) << "the pass never waited to write";
      // As the event write's cancellation stamps it, inside this transaction.
      EXPECT_OK(tx->Exec(
          "UPDATE calendar_events SET cancelled = 1, status = 'CANCELLED', api_hash = '', updated_at = ? "
          "WHERE account_id = ? AND api_event_id = 'e1'",
          {db::FormatCalendarTime(db().clock().Now()), account_}));
      EXPECT_FALSE(tx->Commit());
    });
    // Blocks the pass inside its listing until the delete's transaction is open.
    holding.Wait();
  };
  clock_.Advance(10min);
  Pass(racing);
  // Joined before the row is read, so that the commit is over. A thread still joinable when it is
  // destroyed would also end the process.
  device.join();
  EXPECT_TRUE(Row("google", "e1")->Event.Cancelled) << "the listing's older view brought a deleted event back";
}

TEST_F(GoogleSyncTest, ACalendarSharedForBusyTimesIsKeptAsMergedBlocks) {
  // A reader's calendar whose ID is an address: both are needed for the free/busy question to be
  // asked after the refusal.
  peer_->AddCalendar("boss@corp.example", false, "reader");
  // The first two intervals overlap and the third touches the second, so the three make one block
  // from 09:00 to 12:00. The last has no length and is dropped.
  peer_->fake->SetBusy("boss@corp.example", json::array({
                                                 {{"start", "2025-03-03T09:00:00Z"}, {"end", "2025-03-03T10:00:00Z"}},
                                                 {{"start", "2025-03-03T09:30:00Z"}, {"end", "2025-03-03T11:00:00Z"}},
                                                 {{"start", "2025-03-03T11:00:00Z"}, {"end", "2025-03-03T12:00:00Z"}},
                                                 {{"start", "2025-03-04T08:00:00Z"}, {"end", "2025-03-04T08:00:00Z"}},
                                             }));
  RefusingListing p(peer_->client, "boss@corp.example");
  auto r = Pass(p);
  EXPECT_EQ(r.Synced, 2);
  EXPECT_EQ(p.refusals, 1);
  EXPECT_EQ(Calendars()["boss@corp.example"].State, "busy");
  // 09:00-12:00 on 3 March, in Unix seconds.
  auto block = Row("google", "busy_1740992400_1741003200");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Event.Summary, "Busy");
  EXPECT_EQ(block->Event.ICalUID, "freebusy-busy_1740992400_1741003200@boss@corp.example");
  EXPECT_EQ(block->Event.StartLocal, "2025-03-03T09:00:00");
  EXPECT_EQ(*block->Event.EndUTC, "2025-03-03T12:00:00Z");
  // Reads the changes from the start, so the single entry also shows that no row was stored for
  // each interval on its own.
  auto changes = db::ListAPICalendarChanges(db(), account_, 0, 100);
  ASSERT_OK(changes);
  EXPECT_EQ(changes->size(), 1u);  // the empty interval is dropped

  // Within a day the calendar is not listed again, its blocks are asked
  // for afresh, and a block that moved replaces the old one.
  peer_->fake->SetBusy("boss@corp.example",
                       json::array({{{"start", "2025-03-03T09:00:00Z"}, {"end", "2025-03-03T10:00:00Z"}}}));
  const size_t asked = peer_->fake->Count("freeBusy");
  clock_.Advance(1h);
  Pass(p);
  // Still one refusal: the calendar is stored as busy without a token and its anchor is an hour
  // old, so no listing was tried.
  EXPECT_EQ(p.refusals, 1);
  EXPECT_EQ(peer_->fake->Count("freeBusy"), asked + 2);  // 120 days in chunks of 60
  // The block's end moved from 12:00 to 10:00, and the end is part of the ID. The new block is
  // another row, and the old one is cancelled because the full result no longer names it.
  EXPECT_TRUE(Row("google", "busy_1740992400_1741003200")->Event.Cancelled);
  EXPECT_FALSE(Row("google", "busy_1740992400_1740996000")->Event.Cancelled);
}

TEST_F(GoogleSyncTest, ASharedEventStaysWithItsBestCalendar) {
  peer_->AddCalendar("team", false, "writer");
  peer_->AddCalendar("other", false, "writer");
  // Writes the same UID under a different event ID on each calendar, as copies of one meeting. The
  // title tells which copy was stored.
  auto both = [&](const std::string& cal, const std::string& id) {
    peer_->fake->PutEvent(cal, {{"id", id}, {"status", "confirmed"}, {"iCalUID", "shared@corp.example"},
                                {"summary", "Shared on " + cal},
                                {"start", {{"dateTime", "2025-03-03T09:00:00Z"}}},
                                {"end", {{"dateTime", "2025-03-03T10:00:00Z"}}}});
  };
  both("team", "s-team");
  both("other", "s-other");
  Pass(peer_->client);
  // Equal ranks: the first calendar that stored it keeps it.
  auto rows = db::ListAPICalendarRowsByUID(db(), account_, "shared@corp.example");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Both calendars can be written and have rank 1. The team calendar comes first in the provider's
  // order, and the second leaves a row held by an equal rank alone.
  EXPECT_EQ((*rows)[0].APICalendarID, "team");

  // The primary has rank 0 and is not held back by a holder of rank 1, so it takes the row over.
  // There is still a single row for the meeting.
  both("me@example.com", "s-main");
  clock_.Advance(10min);
  Pass(peer_->client);
  rows = db::ListAPICalendarRowsByUID(db(), account_, "shared@corp.example");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].APICalendarID, "me@example.com");
}

TEST_F(GoogleSyncTest, OnePushedCalendarAndParkedAccounts) {
  peer_->AddCalendar("team", false, "writer");
  Pass(peer_->client);
  peer_->Put("team", "t1", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "Pushed");
  const size_t listings = peer_->Listings();
  CalendarAPISyncReport r;
  // Works from the list stored by the pass above, so a pushed calendar can be synced without
  // asking for the list again.
  ASSERT_OK(syncer_.SyncOneCalendar(ctx_, account_, peer_->client, "team", &r));
  EXPECT_EQ(r.Synced, 1);
  EXPECT_EQ(r.Changed, 1);
  EXPECT_EQ(peer_->Listings(), listings + 1);
  // The one request is from the first pass.
  EXPECT_EQ(peer_->fake->Count("calendarList"), 1u);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* calendar;
  };
  // The cases build on each other: the team calendar stays hidden in the last one. That case
  // therefore pushes the primary, where only the account's state can be the reason for the skip.
  const Case skipped[] = {
      {"a calendar not in the list", [] {}, "nobody"},
      {"a hidden calendar", [&] { ASSERT_OK(db::SetCalendarHidden(db(), account_, "team", true)); }, "team"},
      {"an account that needs consent",
       [&] { ASSERT_OK(db().Exec("UPDATE calendar_api_accounts SET state = 'needs_reconsent'")); }, "me@example.com"},
  };
  for (const auto& c : skipped) {
    SCOPED_TRACE(c.what);
    c.arrange();
    ASSERT_OK(syncer_.SyncOneCalendar(ctx_, account_, peer_->client, c.calendar, &r));
    EXPECT_TRUE(r.Skipped);
    // The count has not moved since the successful push, so a skip costs no listing.
    EXPECT_EQ(peer_->Listings(), listings + 1);
  }
}

TEST_F(GoogleSyncTest, AMissingScopeParksTheAccountForADay) {
  for (int i = 0; i < 2; ++i) {
    // The reason in the answer is what makes this 403 a missing scope instead of a refusal of one
    // calendar.
    peer_->fake->FailNext("events.list", {403, {"insufficientPermissions"}, "Insufficient Permission"});
    Error err;
    auto r = Pass(peer_->client, true, &err);
    EXPECT_TRUE(Is(err, ca::ErrScopeMissing)) << err.Message();
    EXPECT_EQ(r.State, "needs_reconsent");
    // The second attempt is an hour later and sets the day anew from its own time. The failure
    // count stays 0, since this wait does not grow.
    EXPECT_EQ(Account().NextAttemptAt, ca::formatUTC(clock_.Now() + 24h));
    EXPECT_EQ(Account().Failures, 0);
    clock_.Advance(1h);
  }
}

// ---- Mapping.

TEST(CalendarAPISyncHelpers, EventRowsAndCalendarChoice) {
  const TimePoint now = At("2025-03-01T12:00:00Z");
  ca::Event ev;
  ev.ID = "e";
  ev.ICalUID = "u";
  // Paris is an hour ahead of UTC on this date, so the instant 09:00Z and the local 10:00 are the
  // same moment.
  ev.Start = {At("2025-03-03T09:00:00Z"), "2025-03-03T10:00:00", "Europe/Paris", false};
  ev.Location = "  Room 1 ";
  db::APICalendarRow row;
  ASSERT_TRUE(apiEventRow(7, "google", "cal", now, ev, &row));
  EXPECT_EQ(row.Event.StartKind, "zoned");
  EXPECT_EQ(row.Event.StartTZID, "Europe/Paris");
  EXPECT_EQ(row.Event.Location, "Room 1");
  EXPECT_FALSE(row.Event.EndUTC);  // no end instant: no end
  EXPECT_EQ(row.Event.UpdatedAt, "2025-03-01T12:00:00Z");
  // The zero time stands for a missing start. The UID is still there, so the start alone causes
  // the refusal.
  ev.Start.Instant = TimePoint{};
  EXPECT_FALSE(apiEventRow(7, "google", "cal", now, ev, &row));

  auto cal = [](std::string id, bool primary, bool selected) {
    ca::Calendar c;
    c.ID = std::move(id);
    c.Primary = primary;
    c.Selected = selected;
    return c;
  };
  auto ids = [](const std::vector<ca::Calendar>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.ID);
    return out;
  };
  std::vector<ca::Calendar> list = {cal("a", false, true), cal("b", false, false), cal("p", true, false),
                                    cal("c", false, true), cal("d", false, false)};
  // p is primary and stays although hidden, and d is switched on although the provider has it
  // unselected. Then a follows by the provider's selection, while c is hidden and b is neither
  // shown nor selected.
  EXPECT_EQ(ids(calendarsToSync(list, {"p", "c"}, {"d"})), (std::vector<std::string>{"p", "d", "a"}));
}

}  // namespace
}  // namespace kestiva::services::hubcalendar
