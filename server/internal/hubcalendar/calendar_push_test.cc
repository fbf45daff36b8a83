// Calendar push: the channel records and routing, and the lifecycle against
// the Google and Graph fakes, whose notices reach a loopback receiver that
// routes them as the hub's notify routes do. Time is the host's fake clock.
#include "server/internal/hubcalendar/calendar_push.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/calendarapi/clients/google.h"
#include "core/calendarapi/clients/graph.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/calendar/sync_state.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "server/internal/hubcalendar/fixture_test.h"
#include "testing/fake_gcal/fake_gcal.h"
#include "testing/fake_graph/fake_graph.h"
#include "testing/fake_graph/fake_graph_calendar.h"

namespace kestiva::server::hubcalendar {
namespace {

using namespace fixture;
namespace ca = calendarapi;
using json = nlohmann::json;
using namespace std::chrono_literals;
using kestiva::testing::FakeGoogleCalendar;
using kestiva::testing::FakeGraphCalendar;
using kestiva::testing::FakeGraphServer;

TEST(CalendarPushRecords, SwitchAddressesSecretsAndDueTimes) {
  struct SwitchCase {
    std::string base, env, want;
  };
  // The base loses surrounding spaces and trailing slashes, and the switch word is compared
  // without regard to case or padding. An unrecognised word such as "disabled" leaves push on,
  // while "1" cannot turn it on without a base: an empty base means off.
  const SwitchCase switches[] = {
      {" https://hub.example/relay/ ", "", "https://hub.example/relay"},
      {"https://hub.example//", "  OFF ", ""},
      {"https://hub.example", "false", ""},
      {"https://hub.example", "0", ""},
      {"https://hub.example", "disabled", "https://hub.example"},
      {"", "1", ""},
  };
  for (const auto& c : switches) {
    SCOPED_TRACE(c.base + "|" + c.env);
    CalendarPushRouter r;
    r.Enable(c.base, c.env);
    EXPECT_EQ(r.base(), c.want);
    // When push is off the URL must be empty too, not the bare path "/gcal/notify", so callers can
    // test it for emptiness.
    EXPECT_EQ(r.notifyURL("google"), c.want.empty() ? "" : c.want + "/gcal/notify");
    EXPECT_EQ(r.notifyURL("graph"), c.want.empty() ? "" : c.want + "/graph/notify");
  }

  // The stored form is the unsalted SHA-256 of the secret in lowercase hex, so it can be
  // recomputed from the token a notice brings and compared.
  EXPECT_EQ(hashSecret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_TRUE(secretMatches(hashSecret("abc"), "abc"));
  EXPECT_FALSE(secretMatches(hashSecret("abc"), "abd"));
  // An empty secret is refused even against its own hash, so a notice that carries no token cannot
  // pass. A stored hash that lost one character is refused as well.
  EXPECT_FALSE(secretMatches("", ""));
  EXPECT_FALSE(secretMatches(hashSecret(""), ""));
  EXPECT_FALSE(secretMatches(hashSecret("abc").substr(1), "abc"));
  const std::string id = newChannelID();
  // The prefix takes 3 of the 35 characters, which leaves 32 that differ from call to call.
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(id.rfind("ks-", 0), 0u);
  EXPECT_NE(id, newChannelID());
  EXPECT_EQ(newClientState().size(), 48u);

  const TimePoint t0 = *ParseRFC3339("2025-03-01T00:00:00Z");
  struct DueCase {
    const char* what;
    Duration lifetime, elapsed;
    bool due;
  };
  // The rows fit a margin of one fifth of the lifetime, but at least 24 h. For 168 h the fifth is
  // 33.6 h, so 33.7 h left is early and 33.5 h is due. For 70 h it would be 14 h, so the 24 h
  // floor decides between 25 h and 23 h left. A negative lifetime has no usable fifth and falls
  // back to the same floor.
  const DueCase dues[] = {
      {"a fresh 7-day channel", 168h, 0h, false},
      {"7 days, 33.7 h left", 168h, 168h - 33h - 42min, false},
      {"7 days, 33.5 h left", 168h, 168h - 33h - 30min, true},
      {"70 hours, 25 h left", 70h, 45h, false},
      {"70 hours, 23 h left", 70h, 47h, true},
      {"created after its expiry, 25 h left", -1h, -25h, false},
      {"created after its expiry, 23 h left", -1h, -23h, true},
  };
  for (const auto& c : dues) {
    SCOPED_TRACE(c.what);
    CalPushRec r;
    r.CreatedAt = t0;
    r.ExpiresAt = t0 + c.lifetime;
    // "elapsed" counts from creation; for the negative lifetimes it is the
    // time left before expiry, negated.
    const TimePoint now = c.lifetime < 0h ? r.ExpiresAt + c.elapsed : t0 + c.elapsed;
    EXPECT_EQ(calPushDue(now, r), c.due);
  }
}

TEST(CalendarPushRecords, TheDocumentRoundTripsAndBadTextReadsEmpty) {
  CalPushDoc doc;
  doc.State = "partial";
  doc.LastError = "Team: http 500";
  // The quarter second is there to show that fractions survive the text form, written as ".25"
  // without padding zeros.
  doc.CheckedAt = *ParseRFC3339("2025-03-01T12:00:00.25Z");
  doc.Channels.push_back({"google", "team", "ks-1", "res-1", hashSecret("s"), *ParseRFC3339("2025-03-08T12:00:00Z"),
                          doc.CheckedAt, "https://hub.example/gcal/notify"});
  // This channel has no resource, expiry or creation time, which exercises the unset values in
  // both directions.
  doc.Channels.push_back({"graph", "", "sub-1", "", hashSecret("t"), {}, {}, "https://hub.example/graph/notify"});
  const json j = json::parse(CalPushDocJSON(doc));
  EXPECT_EQ(j["checkedAt"], "2025-03-01T12:00:00.25Z");
  EXPECT_EQ(j["channels"][1]["expiresAt"], "0001-01-01T00:00:00Z");  // never set
  // An empty resource id is left out of the JSON, whereas an unset time is written as the year-1
  // date.
  EXPECT_FALSE(j["channels"][1].contains("resourceId"));
  EXPECT_EQ(j["channels"][0]["notifyUrl"], "https://hub.example/gcal/notify");

  const CalPushDoc back = ParseCalPushDoc(CalPushDocJSON(doc));
  ASSERT_EQ(back.Channels.size(), 2u);
  EXPECT_EQ(back.Channels[0].ExpiresAt, doc.Channels[0].ExpiresAt);
  // The year-1 date reads back as the default TimePoint, so an unset expiry is the same value
  // after a save and a load.
  EXPECT_EQ(back.Channels[1].ExpiresAt, TimePoint{});
  EXPECT_EQ(back.CheckedAt, doc.CheckedAt);
  EXPECT_EQ(back.State, "partial");

  // The parser has no way to report an error: empty text, text that is not JSON, a top-level array
  // and a "channels" of the wrong type all come back as a document without channels.
  for (const char* bad : {"", "not json", "[1,2]", "{\"channels\": 7}"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseCalPushDoc(bad).Channels.empty());
  }
  const json empty = json::parse(CalPushDocJSON({}));
  EXPECT_FALSE(empty.contains("state"));
  EXPECT_EQ(empty["checkedAt"], "0001-01-01T00:00:00Z");
}

// The hub's notify routes in small: the Google headers, Graph's
// validation echo and its notice list.
class Receiver {
 public:
  // The router is borrowed and must outlive the requests served here. The loop is looked up
  // through loopOf for each notice instead of being held.
  Receiver(CalendarPushRouter* router, CalendarLoopOf loopOf) : router_(router), loopOf_(std::move(loopOf)) {}
  Error Start() {
    // The handler captures this, so the object must stay at its address and live as long as the
    // server does.
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) { serve(r, w); });
    if (!s) return s.error();
    server_ = std::move(*s);
    return {};
  }
  // Valid only after Start() has succeeded, because the address comes from the running server and
  // server_ is null before that.
  std::string URL() const { return "http://" + server_->address(); }
  // Set it before the pass that opens the subscription: the handshake is then answered 403 and
  // Graph refuses to create it.
  bool refuseValidation = false;

 private:
  void serve(net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path == "/gcal/notify") {
      // The result is ignored and no status is set, so an accepted and a refused notice get the
      // same answer. Tests that need the verdict call the handler directly.
      OnGoogleCalendarNotice(*router_, loopOf_, r.headers.Get("X-Goog-Channel-ID"),
                             r.headers.Get("X-Goog-Channel-Token"), r.headers.Get("X-Goog-Resource-ID"),
                             r.headers.Get("X-Goog-Resource-State"));
      return;
    }
    if (r.path != "/graph/notify") return w.SetStatus(404);
    // Graph creates a subscription only after its endpoint has echoed this token as plain text.
    // The request carries no notices, so it is answered before the body is looked at.
    if (r.query.Has("validationToken")) {
      if (refuseValidation) return w.SetStatus(403);
      w.SetHeader("Content-Type", "text/plain");
      Ignore(w.Write(r.query.Get("validationToken")));
      return;
    }
    // With exceptions off, unreadable text parses to a discarded value. That is not an object, so
    // the request is still answered 202 and no notice is handled.
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("value") && body["value"].is_array()) {
      // One request may bundle notices of several subscriptions, so each entry is checked with its
      // own id and client state. An entry without a lifecycle event is passed on with an empty
      // one, which marks a plain change notice.
      for (const auto& n : body["value"]) {
        OnGraphCalendarNotice(*router_, loopOf_, n.value("subscriptionId", ""), n.value("clientState", ""),
                              n.value("lifecycleEvent", ""));
      }
    }
    w.SetStatus(202);
  }
  CalendarPushRouter* router_;
  CalendarLoopOf loopOf_;
  // Declared last and therefore destroyed first, while the router pointer and loopOf_ that its
  // handler uses still exist.
  std::unique_ptr<net::HttpServer> server_;
};

class CalendarPushTest : public CalendarLoopTest {
 protected:
  void SetUp() override {
    CalendarLoopTest::SetUp();
    // The order matters: private addresses must be allowed before anything talks to loopback, the
    // router must exist before the receiver borrows it, and Enable comes last because the URL is
    // known only once the server runs.
    netguard::SetAllowPrivateForTesting(true);
    host_.router = std::make_shared<CalendarPushRouter>();
    receiver_ = std::make_unique<Receiver>(host_.router.get(), [this](const std::string& user) {
      return user == "user-1" ? loop_ : nullptr;
    });
    ASSERT_OK(receiver_->Start());
    host_.router->Enable(receiver_->URL(), "");
  }
  void TearDown() override {
    // The receiver goes first, so no notice can reach the loop or the router while the base
    // fixture takes them down.
    receiver_.reset();
    netguard::SetAllowPrivateForTesting(false);
    CalendarLoopTest::TearDown();
  }
  // Read afresh from the database on every call, so the tests see what was saved and not what the
  // loop holds in memory.
  CalPushDoc Doc() { return loadCalPush(db(), account_); }
  // Events the host was told of, by kind.
  int Events(const std::string& kind) {
    std::lock_guard lk(host_.mu);
    int n = 0;
    // Entries begin with their kind and a slash. Matching the slash too keeps a kind from counting
    // a longer one that starts with the same words.
    for (const auto& e : host_.events) n += e.rfind(kind + "/", 0) == 0;
    return n;
  }

  std::unique_ptr<Receiver> receiver_;
};

class GooglePushTest : public CalendarPushTest {
 protected:
  void SetUp() override {
    CalendarPushTest::SetUp();
    auto f = FakeGoogleCalendar::Start();
    ASSERT_OK(f);
    fake_ = std::move(*f);
    // The three access roles matter: owner and writer can be read and get a channel, while
    // freeBusyReader shows no events and must get none.
    fake_->AddCalendar({{"id", "me@example.com"}, {"summary", "Me"}, {"primary", true}, {"accessRole", "owner"}});
    fake_->AddCalendar({{"id", "team"}, {"summary", "Team"}, {"accessRole", "writer"}, {"selected", true}});
    fake_->AddCalendar({{"id", "holidays"}, {"summary", "Holidays"}, {"accessRole", "freeBusyReader"},
                        {"selected", true}});
    loop_->providerFactory = GoogleFakeFactory([this] { return fake_->BaseURL(); }, &host_.clk);
  }
  void Edit(const std::string& cal, const std::string& id, const std::string& summary) {
    fake_->PutEvent(cal, {{"id", id}, {"status", "confirmed"}, {"iCalUID", id + "@google.com"}, {"summary", summary},
                          {"start", {{"dateTime", "2025-03-03T12:00:00Z"}}},
                          {"end", {{"dateTime", "2025-03-03T13:00:00Z"}}}});
  }
  std::vector<FakeGoogleCalendar::Channel> Open() {
    std::vector<FakeGoogleCalendar::Channel> out;
    // The fake keeps stopped channels in its list with a flag, so they are filtered out here.
    for (const auto& c : fake_->Channels()) {
      if (!c.stopped) out.push_back(c);
    }
    return out;
  }
  size_t Listings(const std::string& cal) {
    size_t n = 0;
    for (const auto& r : fake_->Requests()) {
      // The method check leaves out events.watch, which is a POST under the same path. Requests
      // are counted, not passes, so a listing in several pages would count once per page.
      n += r.path.find("/calendars/" + cal + "/events") != std::string::npos && r.method == "GET";
    }
    return n;
  }
  std::unique_ptr<FakeGoogleCalendar> fake_;
};

TEST_F(GooglePushTest, ChannelsOpenAfterAPassAndANoticeSyncsItsCalendarOnceTheDebounceFires) {
  Edit("team", "ev1", "Standup");
  loop_->kick(account_, true);

  // The pass opened one channel per readable calendar; the free/busy-only
  // one has none.
  auto open = Open();
  // No wait or clock step is needed: in this fixture the pass and the opening of the channels are
  // finished when kick returns.
  ASSERT_EQ(open.size(), 2u);
  for (const auto& c : open) {
    EXPECT_EQ(c.address, receiver_->URL() + "/gcal/notify");
    EXPECT_EQ(c.id.rfind("ks-", 0), 0u);
    EXPECT_NE(c.calendar_id, "holidays");
  }
  CalPushDoc doc = Doc();
  EXPECT_EQ(doc.State, "ok");
  ASSERT_EQ(doc.Channels.size(), 2u);
  // The provider has each secret; the hub keeps only its hash.
  std::set<std::string> hashes, stored;
  // Compared as sets because the fake and the stored document need not list the channels in the
  // same order.
  for (const auto& c : open) hashes.insert(hashSecret(c.token));
  for (const auto& c : doc.Channels) {
    EXPECT_EQ(c.ExpiresAt, host_.clk.Now() + 168h);
    stored.insert(c.SecretHash);
  }
  EXPECT_EQ(stored, hashes);
  // The raw setting text is searched, not the parsed channels, so a token that slipped into any
  // other field would be found too.
  auto setting = db::GetUserSetting(db(), "hub.calendar_push", std::to_string(account_));
  ASSERT_OK(setting);
  EXPECT_EQ(setting->value.find(open[0].token), std::string::npos);
  EXPECT_EQ(Events("calendar_push_ok"), 1);
  EXPECT_TRUE(loop_->pushHealthy(account_, host_.clk.Now()));
  auto status = loop_->pushStatus(account_, host_.clk.Now());
  ASSERT_TRUE(status);
  EXPECT_EQ(CalendarPushStatusJSON(*status),
            json({{"mechanism", "google_channels"}, {"state", "ok"}, {"calendars", 2},
                  {"expiresAt", FormatRFC3339(host_.clk.Now() + 168h, true)}}));

  // An edit at the provider: the notice queues one pass of that calendar,
  // which runs when the debounce fires.
  const int changedBefore = host_.changed;
  const size_t teamBefore = Listings("team"), meBefore = Listings("me@example.com");
  Edit("team", "ev1", "Standup moved");
  // The fake returns one status for each channel it notified. A single 200 shows that the calendar
  // has exactly one open channel.
  EXPECT_EQ(fake_->Notify("team"), std::vector<int>{200});
  // The debounce is exactly 1500 ms: nothing may happen after 1499 ms, and the one millisecond
  // that follows must fire it.
  host_.clk.Advance(1499ms);
  EXPECT_EQ(Listings("team"), teamBefore);
  host_.clk.Advance(1ms);
  EXPECT_EQ(Listings("team"), teamBefore + 1);
  EXPECT_EQ(Listings("me@example.com"), meBefore);
  // The devices are told once for the pass, not once for the notice and again for the rows.
  EXPECT_EQ(host_.changed, changedBefore + 1);
  auto page = loop_->changes("me@example.com", 0, 0);
  ASSERT_OK(page);
  bool moved = false;
  for (const auto& r : page->rows) moved |= r.Event.Summary == "Standup moved";
  EXPECT_TRUE(moved);

  // Three notices for two calendars in one window: one pass, each once.
  Edit("team", "ev2", "Retro");
  Edit("me@example.com", "ev3", "Dentist");
  Ignore(fake_->Notify("team"));
  Ignore(fake_->Notify("me@example.com"));
  Ignore(fake_->Notify("team"));
  // The window belongs to the account and not to the calendar, so notices for both calendars share
  // a single timer. When it fires, the doubled notice for "team" still gives one listing.
  EXPECT_EQ(host_.clk.PendingTimers(), 1u);
  host_.clk.Advance(1500ms);
  EXPECT_EQ(Listings("team"), teamBefore + 2);
  EXPECT_EQ(Listings("me@example.com"), meBefore + 1);
}

TEST_F(GooglePushTest, NoticesThatAreNotTheChannelsQueueNothing) {
  loop_->kick(account_, true);
  const auto ch = Open().at(0);
  // This lookup returns the loop for whatever user is asked, so a refusal can only come from the
  // checks against the channel's record.
  auto loopOf = [this](const std::string&) { return loop_; };
  struct Case {
    const char* what;
    std::string id, token, resource, state;
    bool accepted;
  };
  // Each refused row changes one thing in an otherwise valid notice, so every check is shown to
  // work alone. The "sync" greeting is genuine and accepted, yet it reports no change.
  const Case cases[] = {
      {"an unknown channel", "ks-unknown", ch.token, ch.resource_id, "exists", false},
      {"a wrong token", ch.id, ch.token + "x", ch.resource_id, "exists", false},
      {"no token", ch.id, "", ch.resource_id, "exists", false},
      {"another resource", ch.id, ch.token, "res-other", "exists", false},
      {"an unknown state", ch.id, ch.token, ch.resource_id, "changed", false},
      {"the opening greeting", ch.id, ch.token, ch.resource_id, "sync", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OnGoogleCalendarNotice(*host_.router, loopOf, c.id, c.token, c.resource, c.state), c.accepted);
    // Checked apart from the verdict, because the greeting is accepted and still must not start a
    // timer.
    EXPECT_EQ(host_.clk.PendingTimers(), 0u);
  }
  // "not_exists" reports a deletion, which is a change like any other and queues a pass.
  EXPECT_TRUE(OnGoogleCalendarNotice(*host_.router, loopOf, ch.id, ch.token, ch.resource_id, "not_exists"));
  EXPECT_EQ(host_.clk.PendingTimers(), 1u);
}

TEST_F(GooglePushTest, ANoticeDuringTheAccountsSyncWaitsForIt) {
  loop_->kick(account_, true);
  const size_t before = Listings("team");
  ASSERT_TRUE(loop_->claim(account_));  // the account's sync runs
  // The notice itself is taken while the claim is held. Only its pass has to wait, because two
  // syncs of one account must not run together.
  Ignore(fake_->Notify("team"));
  host_.clk.Advance(1500ms);
  EXPECT_EQ(Listings("team"), before);
  host_.clk.Advance(3s);
  EXPECT_EQ(Listings("team"), before);  // still running: tried again later
  loop_->release(account_);
  host_.clk.Advance(3s);
  // One listing, however often the pass was put off: the notice is neither lost nor repeated.
  EXPECT_EQ(Listings("team"), before + 1);
}

TEST_F(GooglePushTest, ADueChannelIsReplacedAndKeepsRoutingWhenOpeningFails) {
  loop_->kick(account_, true);
  const auto first = Open();
  ASSERT_EQ(first.size(), 2u);

  // 5.5 days on: not due yet.
  host_.clk.Advance(132h);
  // After 132 h of 168 h there are 36 h left, more than the margin of 33.6 h, so the count of
  // events.watch stays at the two calls of the first pass.
  ASSERT_OK(loop_->ensurePush(Context::Background(), account_, ""));
  EXPECT_EQ(Open().size(), 2u);
  EXPECT_EQ(fake_->Count("events.watch"), 2u);

  // 5.7 days: due. Opening fails for one calendar: its old channel stays
  // recorded and still routes.
  host_.clk.Advance(5h);
  // After 137 h only 31 h are left, so both channels are due. One failure is queued, so the first
  // opening tried fails and the other succeeds.
  fake_->FailNext("events.watch", {500});
  // A partial failure is recorded in the document and not returned. Compare the refused Graph
  // handshake below, where nothing opens and the call does return an error.
  ASSERT_OK(loop_->ensurePush(Context::Background(), account_, ""));
  CalPushDoc doc = Doc();
  EXPECT_EQ(doc.State, "partial");
  EXPECT_NE(doc.LastError.find("http 500"), std::string::npos);
  ASSERT_EQ(doc.Channels.size(), 2u);
  EXPECT_EQ(Events("calendar_push_failed"), 1);
  // The test does not depend on which calendar is tried first. It only asks that exactly one of
  // the recorded channels is an old one.
  int kept_old = 0;
  for (const auto& c : doc.Channels) {
    for (const auto& f : first) kept_old += c.ID == f.id;
  }
  EXPECT_EQ(kept_old, 1);
  for (const auto& c : doc.Channels) EXPECT_TRUE(host_.router->route("google", c.ID));
  // The replaced one was stopped once its successor was kept; the other
  // old one stays open.
  EXPECT_EQ(Open().size(), 2u);

  // The next run replaces the other one too.
  ASSERT_OK(loop_->ensurePush(Context::Background(), account_, ""));
  // The clock has not moved, so the channel left over is still due with its 31 h and the run tries
  // it again.
  doc = Doc();
  EXPECT_EQ(doc.State, "ok");
  // The second event marks the recovery: the first came with the opening, and the failure lay in
  // between.
  EXPECT_EQ(Events("calendar_push_ok"), 2);
  for (const auto& c : doc.Channels) {
    for (const auto& f : first) EXPECT_NE(c.ID, f.id);
  }
  for (const auto& f : first) EXPECT_FALSE(host_.router->route("google", f.id));
  EXPECT_EQ(Open().size(), 2u);
}

TEST_F(GooglePushTest, ARestartedHubRoutesAgainAfterItsFirstRunAndASickAccountKeepsItsChannels) {
  loop_->kick(account_, true);
  const auto ch = Open().at(0);

  // The restart: an empty index, the same stored document.
  host_.router = std::make_shared<CalendarPushRouter>();
  host_.router->Enable(receiver_->URL(), "");
  auto loopOf = [this](const std::string&) { return loop_; };
  // The routing index lives in memory only, so even a genuine notice is refused until a run has
  // read the stored document again.
  EXPECT_FALSE(OnGoogleCalendarNotice(*host_.router, loopOf, ch.id, ch.token, ch.resource_id, "exists"));

  // The account's calendar sync is not healthy: its live channels are
  // indexed, nothing is opened or saved.
  db::CalendarAPIAccount sick = db::GetCalendarAPIAccount(db(), account_)->account;
  sick.State = "needs_reconsent";
  ASSERT_OK(db::PutCalendarAPIAccount(db(), sick));
  const std::string stored = db::GetUserSetting(db(), "hub.calendar_push", std::to_string(account_))->value;
  // Time moves on so that a save would write a different check time and show up in the comparison
  // of the raw text.
  host_.clk.Advance(90s);
  ASSERT_OK(loop_->ensurePush(Context::Background(), account_, ""));
  EXPECT_EQ(db::GetUserSetting(db(), "hub.calendar_push", std::to_string(account_))->value, stored);
  // Still the two calls from before the restart.
  EXPECT_EQ(fake_->Count("events.watch"), 2u);
  EXPECT_TRUE(OnGoogleCalendarNotice(*host_.router, loopOf, ch.id, ch.token, ch.resource_id, "exists"));
}

TEST_F(GooglePushTest, ANewAddressAStoppedAccountAndHealthOverTime) {
  loop_->kick(account_, true);
  const auto first = Open();

  // The hub's public address changed: every channel is opened anew there.
  Receiver other(host_.router.get(), [this](const std::string&) { return loop_; });
  ASSERT_OK(other.Start());
  // The recorded notify URL no longer matches the router's, so the channels are replaced although
  // a full week remains on them.
  host_.router->Enable(other.URL(), "");
  ASSERT_OK(loop_->ensurePush(Context::Background(), account_, ""));
  auto open = Open();
  ASSERT_EQ(open.size(), 2u);
  for (const auto& c : open) EXPECT_EQ(c.address, other.URL() + "/gcal/notify");

  // Health lapses two hours after the last run, live channels or not;
  // channels that all expired read "expired".
  EXPECT_TRUE(loop_->pushHealthy(account_, host_.clk.Now() + 2h));
  // The limit is inclusive: exactly two hours still counts as healthy, and one second more does
  // not.
  EXPECT_FALSE(loop_->pushHealthy(account_, host_.clk.Now() + 2h + 1s));
  // The channels last 168 h, so an hour later none is live and the calendar count, which takes in
  // live channels only, drops to 0.
  EXPECT_EQ(loop_->pushStatus(account_, host_.clk.Now() + 169h)->state, "expired");
  EXPECT_EQ(loop_->pushStatus(account_, host_.clk.Now() + 169h)->calendars, 0);

  // The account stops: the routes go at once, the channels at the provider.
  auto api = loop_->pushStopper(account_);
  ASSERT_TRUE(api);
  // The stopper is obtained first and handed in, since the stop at the provider needs it. In this
  // fixture the work is done when the call returns, so the results can be checked at once.
  loop_->stopPushAsync(account_, api);
  EXPECT_TRUE(Open().empty());
  for (const auto& c : open) EXPECT_FALSE(host_.router->route("google", c.id));
  EXPECT_TRUE(Doc().Channels.empty());
  // An account without channels or a recorded state reads "pending", which keeps it apart from one
  // whose channels have expired.
  EXPECT_EQ(loop_->pushStatus(account_, host_.clk.Now())->state, "pending");

  // Push off: nothing at all.
  host_.router->Enable(other.URL(), "off");
  // With push off there is no status at all, not a "pending" one, and a run succeeds without
  // opening anything.
  EXPECT_FALSE(loop_->pushStatus(account_, host_.clk.Now()));
  EXPECT_FALSE(loop_->pushStopper(account_));
  ASSERT_OK(loop_->ensurePush(Context::Background(), account_, ""));
  EXPECT_TRUE(Open().empty());
}

TEST_F(GooglePushTest, WhichCalendarsWantAChannel) {
  fake_->AddCalendar({{"id", "broken"}, {"summary", "Broken"}, {"accessRole", "reader"}, {"selected", true}});
  fake_->FailNext("events.list", {404});  // the primary is listed first; see the order below
  loop_->kick(account_, true);
  auto syncs = db::ListCalendarAPISyncs(db(), account_);
  ASSERT_OK(syncs);
  std::map<std::string, std::string> state;
  // The expected list is built from the stored sync states, so the comparison holds whichever
  // calendar the queued 404 hits. The order is still checked, and the free/busy calendar must be
  // absent.
  for (const auto& s : *syncs) state[s.CalendarID] = s.State;
  auto wanted = calendarPushWanted(db(), account_);
  ASSERT_OK(wanted);
  EXPECT_TRUE(wanted->ok);
  std::vector<std::string> ids;
  for (const auto& c : wanted->calendars) ids.push_back(c.ID);
  std::vector<std::string> expect;
  for (const char* id : {"me@example.com", "team", "broken"}) {
    if (state[id] != "error") expect.push_back(id);
  }
  EXPECT_EQ(ids, expect);
  // Without this check the comparison above would also pass if no sync had failed.
  EXPECT_LT(ids.size(), 3u);  // the calendar whose sync failed is left out

  db::CalendarAPIAccount a = db::GetCalendarAPIAccount(db(), account_)->account;
  a.State = "needs_reconsent";
  ASSERT_OK(db::PutCalendarAPIAccount(db(), a));
  wanted = calendarPushWanted(db(), account_);
  ASSERT_OK(wanted);
  // An account that needs consent is a regular answer, ok false with no calendars, and not an
  // error. This is how a run can tell it from a healthy account that wants no channels.
  EXPECT_FALSE(wanted->ok);
  EXPECT_TRUE(wanted->calendars.empty());
}

class GraphPushTest : public CalendarPushTest {
 protected:
  void SetUp() override {
    CalendarPushTest::SetUp();
    auto f = FakeGraphServer::Start();
    ASSERT_OK(f);
    fake_ = std::move(*f);
    cal_ = FakeGraphCalendar::Attach(*fake_);
    cal_->AddCalendar({{"id", "cal-default"}, {"name", "Calendar"}, {"isDefaultCalendar", true}, {"canEdit", true}});
    // Makes the fake perform the validation handshake against the receiver, so a subscription
    // exists only if the echo was right.
    fake_->SetValidateSubscriptions(true);
    SetCredential("outlook", "refresh-1", "oauth2", "graph_api");
    loop_->providerFactory = [this](std::shared_ptr<ca::TokenSource> tokens,
                                    const CalendarCredential& c) -> std::shared_ptr<ca::Provider> {
      // The regular choice of provider is still asked, so a credential it would turn down yields
      // none here too. Its result is then replaced by a client that talks to the fake.
      if (!DefaultCalendarProvider(tokens, c)) return nullptr;
      auto g = std::make_shared<ca::Graph>();
      g->Tokens = std::make_shared<FixedToken>("graph-token");
      g->BaseURL = fake_->BaseURL();
      // Expiry times are worked out from the client's clock, so it has to be the one the tests
      // advance.
      g->clock = &host_.clk;
      return g;
    };
  }
  void TearDown() override {
    // The calendar is attached to the server and is released before it.
    cal_.reset();
    fake_.reset();
    CalendarPushTest::TearDown();
  }
  std::unique_ptr<FakeGraphServer> fake_;
  std::shared_ptr<FakeGraphCalendar> cal_;
};

TEST_F(GraphPushTest, TheHandshakeNoticesRenewalsAndReauthorization) {
  loop_->kick(account_, true);
  auto subs = fake_->Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(fake_->Validations(), std::vector<std::string>{receiver_->URL() + "/graph/notify"});
  CalPushDoc doc = Doc();
  ASSERT_EQ(doc.Channels.size(), 1u);
  EXPECT_EQ(doc.Channels[0].ID, subs[0].id);
  EXPECT_EQ(doc.State, "ok");
  EXPECT_EQ(loop_->pushStatus(account_, host_.clk.Now())->mechanism, "graph_subscriptions");

  // A change notice: one pass of the calendar after the debounce.
  const size_t deltas = fake_->Count("GET", "/me/calendarView/delta");
  cal_->PutEvent("", {{"id", "e1"}, {"iCalUId", "e1-uid"}, {"subject", "Review"},
                      {"start", {{"dateTime", "2025-03-04T10:00:00.0000000"}, {"timeZone", "UTC"}}},
                      {"end", {{"dateTime", "2025-03-04T11:00:00.0000000"}, {"timeZone", "UTC"}}}});
  EXPECT_EQ(fake_->NotifySubscription(subs[0].id), 202);
  host_.clk.Advance(1500ms);
  EXPECT_EQ(fake_->Count("GET", "/me/calendarView/delta"), deltas + 1);

  // Reauthorization renews in place even though the subscription is not due.
  EXPECT_EQ(fake_->NotifySubscription(subs[0].id, "reauthorizationRequired"), 202);
  // The renewal has already happened when the notice is answered: no timer had to fire.
  EXPECT_EQ(fake_->Count("PATCH", "/subscriptions/"), 1u);
  EXPECT_EQ(host_.clk.PendingTimers(), 0u);  // and queues no pass

  // 70 hours: renewed in place once less than 24 h remain; a renewal
  // answered 404 opens a new subscription.
  host_.clk.Advance(45h);
  // With 45 h of the 70 h gone, 25 h remain and nothing is sent, so the single PATCH is still the
  // one from the reauthorization. Two hours later 23 h remain, which is below the 24 h floor.
  ASSERT_OK(loop_->ensurePush(Context::Background(), account_, ""));
  EXPECT_EQ(fake_->Count("PATCH", "/subscriptions/"), 1u);
  host_.clk.Advance(2h);
  ASSERT_OK(loop_->ensurePush(Context::Background(), account_, ""));
  EXPECT_EQ(fake_->Count("PATCH", "/subscriptions/"), 2u);
  EXPECT_EQ(Doc().Channels.at(0).ID, subs[0].id);
  // Graph takes whole seconds.
  EXPECT_LE(host_.clk.Now() + 70h - Doc().Channels.at(0).ExpiresAt, 1s);

  fake_->FailNext("PATCH", "/subscriptions/", {404});
  // Naming a subscription forces its renewal although it was extended a moment ago. The empty
  // string in the other calls leaves the choice to the due times.
  ASSERT_OK(loop_->ensurePush(Context::Background(), account_, subs[0].id));
  doc = Doc();
  ASSERT_EQ(doc.Channels.size(), 1u);
  EXPECT_NE(doc.Channels[0].ID, subs[0].id);
  EXPECT_FALSE(host_.router->route("graph", subs[0].id));
  EXPECT_TRUE(host_.router->route("graph", doc.Channels[0].ID));

  // The subscription removed at Graph: the record goes, a new one is
  // opened and the calendar is synced.
  const std::string current = doc.Channels[0].ID;
  EXPECT_EQ(fake_->NotifySubscription(current, "subscriptionRemoved"), 202);
  doc = Doc();
  ASSERT_EQ(doc.Channels.size(), 1u);
  EXPECT_NE(doc.Channels[0].ID, current);
  // Unlike a reauthorization, a removal queues a pass, because changes may have gone unreported
  // while no subscription was in place.
  EXPECT_EQ(host_.clk.PendingTimers(), 1u);
}

TEST_F(GraphPushTest, AFailedHandshakeLeavesPollingAndSaysSo) {
  receiver_->refuseValidation = true;
  loop_->kick(account_, true);
  EXPECT_TRUE(fake_->Subscriptions().empty());
  CalPushDoc doc = Doc();
  EXPECT_EQ(doc.State, "failed");
  // Errors carry the calendar's display name in front, so the status says which calendar has no
  // push.
  EXPECT_NE(doc.LastError.find("Calendar: "), std::string::npos);
  EXPECT_EQ(Events("calendar_push_failed"), 1);
  EXPECT_FALSE(loop_->pushHealthy(account_, host_.clk.Now()));
  auto err = loop_->ensurePush(Context::Background(), account_, "");
  ASSERT_TRUE(err);
  // With no channel open the run returns the error itself, under a prefix that names the task.
  EXPECT_EQ(err.Message().rfind("calendar push: Calendar: ", 0), 0u);
  EXPECT_EQ(Events("calendar_push_failed"), 1);  // told once, not at every run

  // A notice of a subscription the hub does not hold is the mail's.
  auto r = OnGraphCalendarNotice(*host_.router, [this](const std::string&) { return loop_; }, "sub-mail", "x", "");
  // The lookup would supply a loop, so the result comes from the missing record alone. It lets the
  // caller pass the notice on to the mail side.
  EXPECT_FALSE(r.calendar);
}

}  // namespace
}  // namespace kestiva::server::hubcalendar
