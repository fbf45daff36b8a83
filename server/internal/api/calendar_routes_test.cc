// The calendar grid routes on a loopback hub with the fake engine, run
// against the calendar wire fixtures devices were written against.
#include <gtest/gtest.h>

#include <fstream>

#include "server/internal/api/hub_test.h"
#include "server/internal/api/mail_fake_engine_test.h"

namespace kestiva::server::api {
namespace {

namespace hc = services::hubclient;

// Drives the calendar routes over loopback against a scripted engine and compares the answers with
// JSON fixtures. The fixture class hooks its FakeMailEngine into the hub, and tests script it by
// setting its cal_ fields under script_mu, then send requests through Call and read what the
// engine recorded through Calls. WireFixtures covers the good answers and one refusal that carries
// a calendar code. Failures covers bad requests, unknown accounts, an error without a code and a
// session that is turned away.
std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(KESTIVA_HUB_FIXTURES) + "/calendar/" + name);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
Json FixtureJSON(const std::string& name) {
  auto j = ParseJSON(Fixture(name));
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. A broken fixture is
  // reported by name and yields a null Json, so the comparison using it normally fails too.
  EXPECT_OK(j) << name;
  return j ? *j : Json();
}

class CalendarRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub member is already built when SetUp runs, so the hook is set first and Restart then
    // brings up a server that has the engine.
    hub.configure = [this](Server& s) { s.Mail = &engine; };
    hub.Restart();
  }
  // Sends the account header unless the caller passes its own list; an empty list tests a request
  // that names no account.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {{"X-Kestiva-Account", kMe}}) {
    return hub.Send(Via::kLoopback, method, target, body, kMailToken, std::move(headers));
  }
  // Returns a copy made under script_mu, so a test can index it after the lock is gone.
  std::vector<std::string> Calls() {
    std::lock_guard lock(engine.script_mu);
    return engine.cal_calls;
  }

  // Declared before the hub so that it is destroyed after it: the server holds a pointer to this
  // engine.
  FakeMailEngine engine;
  TestHub hub{HubOptions{.local_token = kMailToken}};
};

TEST_F(CalendarRoutesTest, WireFixtures) {
  auto page = hc::ParseAPIPage(Fixture("api_events_page.json"));
  ASSERT_OK(page);
  auto list = hc::ParseCalendarList(Fixture("calendars.json"));
  ASSERT_OK(list);
  auto busy = hc::ParseFreeBusyResults(Fixture("freebusy_results.json"));
  ASSERT_OK(busy);
  auto result = hc::ParseEventResult(Fixture("event_result.json"));
  ASSERT_OK(result);
  // The script below dereferences Event twice, so the test has to end here if the fixture has
  // none.
  ASSERT_TRUE(result->Event.has_value());
  {
    // The braces matter: script_mu must be free again before Calls() locks it further down.
    std::lock_guard lock(engine.script_mu);
    engine.cal_page = *page;
    engine.cal_list = *list;
    engine.cal_busy = *busy;
    engine.cal_row = result->Event;
    engine.cal_rows = {*result->Event};
  }
  Answer events = Call("GET", "/calendar/api-events?since=x");
  ASSERT_EQ(events.status, 200) << events.body;
  EXPECT_EQ(events.json(), FixtureJSON("api_events_page.json"));
  EXPECT_EQ(Call("GET", "/calendar/calendars").json(), FixtureJSON("calendars.json"));
  EXPECT_EQ(Call("POST", "/calendar/freebusy", Fixture("freebusy_request.json")).json(),
            FixtureJSON("freebusy_results.json"));
  for (const char* write : {"event_create.json", "event_update.json", "event_delete.json"}) {
    SCOPED_TRACE(write);
    Answer a = Call("POST", "/calendar/event", Fixture(write));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), FixtureJSON("event_result.json"));
  }
  Answer rsvp = Call("POST", "/calendar/event", Fixture("event_rsvp.json"));
  ASSERT_EQ(rsvp.status, 200);
  // An rsvp answers with a list under events where the other writes give a single event, so the
  // expected value wraps the fixture's event in an array.
  EXPECT_EQ(rsvp.json()["events"], Json::array({FixtureJSON("event_result.json")["event"]}));
  EXPECT_EQ(Call("POST", "/calendar/visibility", Fixture("visibility.json")).json(), (Json{{"ok", true}}));

  const std::vector<std::string> calls = Calls();
  // Seven records come from eight requests: changes at 0, freebusy at 1, the three writes at 2 to
  // 4, rsvp at 5 and visible at 6. The calendar list request leaves none, so freebusy follows
  // changes directly.
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(calls[0], "changes me@example.com 0 0");
  EXPECT_EQ(calls[1], "freebusy me@example.com 2 2025-03-04T00:00:00Z 2025-03-05T00:00:00Z");
  EXPECT_EQ(calls[5], "rsvp me@example.com u1@corp.example 20250304T090000Z ACCEPTED");
  EXPECT_EQ(calls[6], "visible me@example.com team@group.calendar.example 0");

  // A calendar failure a device can act on, as the fixture has it.
  {
    std::lock_guard lock(engine.script_mu);
    engine.cal_error = Error::WithPayload("not_allowed: the calendar does not allow this change",
                                          CalendarGridError{403, "not_allowed", "the calendar does not allow this change"});
  }
  // The same body got a 200 above, so the scripted error alone accounts for the refusal.
  Answer refused = Call("POST", "/calendar/event", Fixture("event_update.json"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(), FixtureJSON("error_not_allowed.json"));
}

TEST_F(CalendarRoutesTest, Failures) {
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  };
  const std::vector<std::pair<std::string, std::string>> me = {{"X-Kestiva-Account", kMe}};
  // Well-formed JSON whose one flaw is its size: the 70000 padding bytes push the closing quote
  // past the 65536-byte window, so the route sees a cut string.
  const std::string big_busy = R"({"emails":["a@b.c"],"from":"2025-03-04T00:00:00Z","to":"2025-03-05T00:00:00Z","pad":")" +
                               std::string(70000, 'p') + "\"}";
  const std::vector<Case> cases = {
      {"GET", "/calendar/api-events", "", {}, 400, "account required\n"},
      {"GET", "/calendar/api-events", "", me, 404, "account not available\n"},  // nothing scripted: unknown
      {"GET", "/calendar/calendars", "", me, 404, "account not available\n"},
      {"POST", "/calendar/visibility", R"({"calendarId":" ","visible":true})", me, 400,
       R"({"error":"bad_request","message":"account and calendarId required"})" "\n"},
      {"POST", "/calendar/visibility", R"({"calendarId":"c"})", {}, 400,
       R"({"error":"bad_request","message":"account and calendarId required"})" "\n"},
      {"POST", "/calendar/freebusy", "nope", me, 400,
       R"({"error":"bad_request","message":"account and a JSON body required"})" "\n"},
      {"POST", "/calendar/freebusy", big_busy, me, 400,
       R"({"error":"bad_request","message":"account and a JSON body required"})" "\n"},
      {"POST", "/calendar/event", "", me, 400,
       R"({"error":"bad_request","message":"account and a JSON body required"})" "\n"},
  };
  for (const auto& c : cases) {
    // The cut at 60 characters keeps the padded body out of failure messages.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
    Answer a = Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // A failure without a calendar code stays in the log.
  {
    std::lock_guard lock(engine.script_mu);
    engine.cal_error = Error::New("database is locked");
  }
  Answer store = Call("POST", "/calendar/visibility", R"({"calendarId":"c","visible":true})");
  EXPECT_EQ(store.status, 500);
  EXPECT_EQ(store.body, R"({"error":"server_error","message":"server error"})" "\n");
  EXPECT_EQ(Call("GET", "/calendar/api-events").body, "server error\n");
  // A phone session may not reach the calendar.
  TestHub::Device phone = hub.NewDevice("lumbet");
  // The account header is present, so the 403 is about the session; a missing account would give
  // 400.
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/calendar/calendars", "", phone.access, me).status, 403);
}

}  // namespace
}  // namespace kestiva::server::api
