// The Microsoft Graph calendar client against the loopback Graph fake: the
// calendar list, the default calendar's delta and the others' window
// listings, links to other origins, throttling through the mailbox's
// governor, writes, free/busy, answers and subscriptions.
#include "core/calendarapi/clients/graph.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/graphlimit/governor.h"
#include "core/net/http_router.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "testing/fake_graph/fake_graph.h"
#include "testing/fake_graph/fake_graph_calendar.h"

namespace kestiva::calendarapi {
namespace {

using json = nlohmann::json;
using kestiva::testing::FakeGraphCalendar;
using kestiva::testing::FakeGraphServer;

// Dereferences the parse result unchecked, so it takes only valid RFC 3339 literals. An offset is
// allowed: "2025-03-03T10:00:00+02:00" is the instant 08:00 UTC.
TimePoint MAt(const std::string& s) { return *ParseRFC3339(s); }

class GraphToken : public TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("graph-token"); }
};

// Builds a minimal single event whose times carry no offset, so the "UTC" beside them fixes the
// instant. The iCalUId is made from the id ("occ-1" gives "uid-occ-1"), which lets a test tell an
// event's own UID from its master's. Callers overwrite fields for the richer cases.
json GraphTimed(const std::string& id, const std::string& start, const std::string& end) {
  return {{"id", id}, {"iCalUId", "uid-" + id}, {"subject", "Meeting " + id}, {"type", "singleInstance"},
          {"start", {{"dateTime", start}, {"timeZone", "UTC"}}}, {"end", {{"dateTime", end}, {"timeZone", "UTC"}}}};
}

// Gives each test its own Graph fake, an attached calendar store and a clock fixed at noon UTC on
// 1 March 2025. Mailbox stays empty, so no governor takes part until a test names one.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake listens on a loopback address, so private addresses must be allowed before the
    // first request. The switch is global rather than part of the fixture, which is why TearDown
    // sets it back.
    netguard::SetAllowPrivateForTesting(true);
    auto fake = FakeGraphServer::Start();
    // A failed start ends SetUp before the dereference below. GoogleTest then skips the test body
    // but still runs TearDown.
    ASSERT_OK(fake);
    fake_ = std::move(*fake);
    cal_ = FakeGraphCalendar::Attach(*fake_);
    g_.Tokens = std::make_shared<GraphToken>();
    // The trailing slash tests how base and path are joined: targets are still expected with a
    // single slash, such as "/me/events".
    g_.BaseURL = fake_->BaseURL() + "/";
    g_.clock = &clock_;
  }
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }
  // Returns copies in the order the fake lists them, so index 0 is the first such request since
  // the records were last reset. A list taken earlier does not grow with later requests.
  std::vector<FakeGraphServer::Recorded> Sent(const std::string& method) {
    std::vector<FakeGraphServer::Recorded> out;
    for (auto& r : fake_->Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  Context ctx_ = Context::Background();
  // The client holds a bare pointer to this clock. It is declared before g_, so it is destroyed
  // after it.
  FakeClock clock_{MAt("2025-03-01T12:00:00Z")};
  std::unique_ptr<FakeGraphServer> fake_;
  std::shared_ptr<FakeGraphCalendar> cal_;
  Graph g_;
  const Window w_{MAt("2025-03-01T00:00:00Z"), MAt("2025-04-01T00:00:00Z")};
};

TEST_F(GraphTest, CalendarList) {
  // No calendar has been added yet, and the list still holds one entry under the fixed ID
  // "primary".
  auto got = g_.ListCalendars(ctx_);
  ASSERT_OK(got.Err);
  ASSERT_EQ(got.Calendars.size(), 1u);
  EXPECT_EQ(got.Calendars[0].ID, "primary");
  EXPECT_EQ(got.Calendars[0].AccessRole, "owner");
  EXPECT_EQ(got.Calendars[0].Color, "");  // "auto"

  // The default calendar's own ID is replaced by "primary". Its role follows canEdit, so even the
  // default can be a "reader", and hexColor wins over the colour name and comes out as "#a1b2c3".
  cal_->AddCalendar({{"id", "AAMkMine="}, {"name", "Mine"}, {"isDefaultCalendar", true}, {"canEdit", false},
                     {"hexColor", "A1B2C3"}, {"color", "lightTeal"}});
  // Covers the fallbacks: an empty name becomes "Calendar", and an empty hexColor gives way to the
  // colour name, here "#4bacc6" for lightTeal.
  cal_->AddCalendar({{"id", "team/1"}, {"name", ""}, {"canEdit", true}, {"hexColor", ""}, {"color", "lightTeal"}});
  cal_->AddCalendar({{"id", "ro"}, {"name", "Holidays"}, {"canEdit", false}, {"color", "LightTeal"}});
  // An ID of "primary" would clash with the default's fixed ID, and an empty one could not be
  // addressed. Both entries are left out, so five added calendars give three.
  cal_->AddCalendar({{"id", "primary"}, {"name", "Impostor"}});
  cal_->AddCalendar({{"id", ""}, {"name", "No id"}});
  got = g_.ListCalendars(ctx_);
  ASSERT_OK(got.Err);
  ASSERT_EQ(got.Calendars.size(), 3u);
  EXPECT_EQ(got.Calendars[0].ID, "primary");
  EXPECT_EQ(got.Calendars[0].Name, "Mine");
  EXPECT_EQ(got.Calendars[0].AccessRole, "reader");
  EXPECT_EQ(got.Calendars[0].Color, "#a1b2c3");
  EXPECT_EQ(got.Calendars[1].ID, "team/1");
  EXPECT_EQ(got.Calendars[1].Name, "Calendar");
  EXPECT_EQ(got.Calendars[1].Color, "#4bacc6");
  EXPECT_EQ(got.Calendars[1].AccessRole, "writer");
  EXPECT_FALSE(got.Calendars[1].Selected);
  EXPECT_EQ(got.Calendars[2].Color, "");  // colour names match exactly
  EXPECT_EQ(got.Calendars[2].AccessRole, "reader");

  // A 401 gives nothing; a failing later page the default entry alone.
  fake_->FailNext("GET", "/me/calendars", {401, {}, "", false, false});
  got = g_.ListCalendars(ctx_);
  EXPECT_TRUE(Is(got.Err, ErrUnauthorized));
  EXPECT_TRUE(got.Calendars.empty());
  // With 150 more calendars the listing needs a second page, and it is that request, $skip=100,
  // that fails.
  for (int i = 0; i < 150; ++i) cal_->AddCalendar({{"id", "c" + std::to_string(i)}, {"canEdit", true}});
  fake_->FailNext("GET", "/me/calendars?$top=100&$skip=100", {500, {}, "", false, false});
  got = g_.ListCalendars(ctx_);
  // Error and list are both filled here. The HTTP status survives only in the message text:
  // FindHTTPError finds nothing, so a caller that sorts errors by status does not take this for a
  // plain 500.
  EXPECT_TRUE(Is(got.Err, ErrCalendarListIncomplete));
  EXPECT_FALSE(FindHTTPError(got.Err));
  EXPECT_NE(got.Err.Message().find("calendar api: http 500"), std::string::npos);
  // The calendars of the first page, though read, are not reported, so a partial list cannot pass
  // for the whole one.
  ASSERT_EQ(got.Calendars.size(), 1u);
  EXPECT_EQ(got.Calendars[0].ID, "primary");
}

TEST_F(GraphTest, DeltaOfTheDefaultCalendarAndWindowsOfOthers) {
  json occ = GraphTimed("occ-1", "2025-03-03T09:00:00.0000000", "2025-03-03T10:00:00.0000000");
  occ["seriesMasterId"] = "master/1";
  occ["originalStart"] = "2025-03-03T09:00:00Z";
  occ["type"] = "occurrence";
  cal_->PutEvent("", occ);
  // A second occurrence of the same master, so that the number of master lookups can be checked.
  json occ2 = occ;
  occ2["id"] = "occ-2";
  occ2["iCalUId"] = "uid-occ-2";
  cal_->PutEvent("", occ2);
  // The slash in the master's ID forces escaping in the lookup's path, where it appears as
  // "master%2F1".
  json master = GraphTimed("master/1", "2025-03-03T09:00:00", "2025-03-03T10:00:00");
  master["type"] = "seriesMaster";
  master["iCalUId"] = "uid-series";
  cal_->PutEvent("", master);
  json rich = GraphTimed("rich", "2025-03-05T09:30:00", "2025-03-05T10:00:00");
  // Berlin is one hour ahead of UTC on 5 March, so the start of 09:30 is expected as 08:30 UTC.
  rich["start"]["timeZone"] = "Europe/Berlin";
  rich["showAs"] = "tentative";
  rich["isReminderOn"] = false;
  rich["responseStatus"] = {{"response", "organizer"}};
  // Four attendees go in and three come out: the one whose response is "organizer" is dropped.
  // Addresses are trimmed and lowercased, and "notResponded" becomes NEEDS-ACTION.
  rich["attendees"] = json::parse(R"([
    {"type": "required", "emailAddress": {"address": " Ann@Example.com ", "name": "Ann"}, "status": {"response": "tentativelyAccepted"}},
    {"type": "resource", "emailAddress": {"address": "room@example.com"}, "status": {"response": "accepted"}},
    {"type": "optional", "emailAddress": {"address": "org@example.com"}, "status": {"response": "organizer"}},
    {"type": "optional", "emailAddress": {"address": "late@example.com"}, "status": {"response": "notResponded"}}
  ])");
  rich["onlineMeeting"] = {{"joinUrl", "https://teams.example/j/1"}};
  // A body of blanks counts as none, so the description comes from bodyPreview.
  rich["body"] = {{"contentType", "text"}, {"content", "  "}};
  rich["bodyPreview"] = "Agenda";
  cal_->PutEvent("", rich);
  json day = GraphTimed("day", "2025-03-01T00:00:00.0000000", "2025-03-02T00:00:00.0000000");
  day["isAllDay"] = true;
  day["start"]["timeZone"] = "Pacific Standard Time";  // a Windows name reads as UTC
  cal_->PutEvent("", day);
  for (int i = 0; i < 5; ++i) {
    cal_->PutEvent("", GraphTimed("bulk" + std::to_string(i), "2025-03-10T09:00:00", "2025-03-10T09:30:00"));
  }
  // Ten stored events at three a page make the sync follow next links before it reaches the delta
  // link.
  cal_->SetEventPageSize(3);

  auto full = g_.SyncEvents(ctx_, "primary", "", w_);
  ASSERT_OK(full);
  EXPECT_TRUE(full->Full);
  EXPECT_FALSE(full->NextToken.empty());
  // Two occurrences, "rich", "day" and five bulk events make nine.
  ASSERT_EQ(full->Events.size(), 9u);  // the series master is left out
  const auto gets = Sent("GET");
  // The whole target is compared, so the order of the parameters matters: they stand sorted by
  // key, end before start, as encodeQuery writes a map, with colons as %3A.
  EXPECT_EQ(gets.front().target,
            "/me/calendarView/delta?endDateTime=2025-04-01T00%3A00%3A00Z&startDateTime=2025-03-01T00%3A00%3A00Z");
  ASSERT_EQ(gets.front().prefer.size(), 3u);
  EXPECT_EQ(gets.front().prefer[0], "outlook.timezone=\"UTC\"");
  // One lookup of the series' master for its two occurrences.
  EXPECT_EQ(fake_->Count("GET", "/me/events/master%2F1?$select=iCalUId"), 1u);
  // The occurrences carry "uid-occ-1" and "uid-occ-2" themselves. The master's UID replaces both,
  // which ties them to one series.
  EXPECT_EQ(full->Events[0].ICalUID, "uid-series");
  EXPECT_EQ(full->Events[1].ICalUID, "uid-series");
  EXPECT_EQ(full->Events[0].SeriesID, "master/1");
  EXPECT_EQ(FormatRFC3339(full->Events[0].OriginalStart.Instant), "2025-03-03T09:00:00Z");
  const Event& r = full->Events[2];
  EXPECT_EQ(r.Status, "TENTATIVE");
  EXPECT_EQ(FormatRFC3339(r.Start.Instant), "2025-03-05T08:30:00Z");  // read in Berlin
  EXPECT_EQ(r.Start.TZID, "");
  // The mailbox owner organises this event, so there is no answer of their own to report.
  EXPECT_EQ(r.MyPartStat, "");
  ASSERT_EQ(r.Attendees.size(), 3u);
  EXPECT_EQ(r.Attendees[0].Email, "ann@example.com");
  EXPECT_EQ(r.Attendees[0].PartStat, "TENTATIVE");
  EXPECT_EQ(r.Attendees[1].PartStat, "ACCEPTED");
  EXPECT_EQ(r.Attendees[2].PartStat, "NEEDS-ACTION");
  EXPECT_EQ(r.Reminders, "none");
  EXPECT_EQ(r.VideoURL, "https://teams.example/j/1");
  EXPECT_EQ(r.Description, "Agenda");
  const Event& d = full->Events[3];
  EXPECT_TRUE(d.Start.AllDay);
  EXPECT_EQ(d.Start.Local, "2025-03-01");
  EXPECT_EQ(FormatRFC3339(d.Start.Instant), "2025-03-01T00:00:00Z");
  // An event without isReminderOn gives "", which differs from the "none" of an event whose
  // reminder is switched off.
  EXPECT_EQ(d.Reminders, "");

  // Incremental: a change and a removal.
  cal_->PutEvent("", GraphTimed("bulk0", "2025-03-11T09:00:00", "2025-03-11T09:30:00"));
  cal_->RemoveEvent("", "bulk1");
  fake_->ResetRecords();
  auto inc = g_.SyncEvents(ctx_, "primary", full->NextToken, w_);
  ASSERT_OK(inc);
  EXPECT_FALSE(inc->Full);
  ASSERT_EQ(inc->Events.size(), 1u);
  EXPECT_EQ(inc->Removed, std::vector<std::string>{"bulk1"});
  // The token moves on with each sync, so a caller has to store the newest one.
  EXPECT_NE(inc->NextToken, full->NextToken);

  // An expired delta link: the full listing in the same call.
  cal_->ExpireDeltaTokens();
  // The empty calendar ID means the default calendar, just like "primary". Nine events less the
  // removed bulk1 leave eight.
  auto again = g_.SyncEvents(ctx_, "", inc->NextToken, w_);
  ASSERT_OK(again);
  EXPECT_TRUE(again->Full);
  EXPECT_EQ(again->Events.size(), 8u);

  // Another calendar: always its window, never a token; a refusal of that
  // calendar alone.
  cal_->AddCalendar({{"id", "team/1"}, {"name", "Team"}, {"canEdit", true}});
  cal_->PutEvent("team/1", GraphTimed("t1", "2025-03-04T09:00:00", "2025-03-04T10:00:00"));
  auto other = g_.SyncEvents(ctx_, "team/1", "ignored", w_);
  ASSERT_OK(other);
  EXPECT_TRUE(other->Full);
  EXPECT_EQ(other->NextToken, "");
  ASSERT_EQ(other->Events.size(), 1u);
  fake_->FailNext("GET", "/me/calendars/team%2F1/calendarView", {403, {}, R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied."}})", false, false});
  auto refused = g_.SyncEvents(ctx_, "team/1", "", w_);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(FindHTTPError(refused.error()));
  EXPECT_EQ(FindHTTPError(refused.error())->Status, 403);
  EXPECT_EQ(FindHTTPError(refused.error())->Body, "graph: access denied to this calendar");
  // classifyGraph reads the same code as a missing scope. For a single calendar it must stay a
  // plain 403, or one refused calendar would look like a lost permission for the whole account.
  EXPECT_FALSE(Is(refused.error(), ErrScopeMissing));
}

// A link that names another origin never receives the token.
TEST_F(GraphTest, LinksToAnotherOriginGetNoToken) {
  // The handler runs outside the test's thread, so the mutex guards the list, and the shared
  // pointer keeps it alive for as long as the handler exists.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> auth;
  };
  auto seen = std::make_shared<Seen>();
  net::Router router;
  router.Handle("/", [seen](net::ServerRequest& r, net::ResponseWriter& w) {
    std::lock_guard lock(seen->mu);
    // Adds an entry whatever the header holds, so the check for an empty list below rules out
    // requests without a token too.
    seen->auth.push_back(r.headers.Get("Authorization"));
    w.SetStatus(200);
    // A valid empty listing: if the client did follow the link, the sync would succeed, so the
    // failure expected below can only come from refusing the link.
    Ignore(w.Write(R"({"value":[]})"));
  });
  net::HttpServerOptions opts;
  // Another loopback address, so the origin differs from the fake's by host.
  opts.host = "127.0.0.3";
  auto other = net::HttpServer::Start(opts, router.AsHandler());
  ASSERT_OK(other);
  const std::string elsewhere = "http://127.0.0.3:" + std::to_string((*other)->port()) + "/v1.0";
  for (int i = 0; i < 3; ++i) cal_->PutEvent("", GraphTimed("e" + std::to_string(i), "2025-03-10T09:00:00", "2025-03-10T09:30:00"));
  // One event a page makes the first answer carry a next link, which the fake then writes with the
  // other origin.
  cal_->SetEventPageSize(1);

  // A next link to another origin fails the page.
  fake_->SetLinkOrigin("http://127.0.0.3:" + std::to_string((*other)->port()));
  auto got = g_.SyncEvents(ctx_, "primary", "", w_);
  EXPECT_FALSE(got);
  // A stored delta link of another origin is dropped: the window afresh.
  fake_->SetLinkOrigin("");
  fake_->ResetRecords();
  got = g_.SyncEvents(ctx_, "primary", elsewhere + "/me/calendarView/delta?$deltatoken=1-g0", w_);
  ASSERT_OK(got);
  // Full together with all three events shows that the stored link was not used and the window was
  // listed from its start.
  EXPECT_TRUE(got->Full);
  EXPECT_EQ(got->Events.size(), 3u);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_TRUE(seen->auth.empty());
  }
  Ignore((*other)->Stop(std::chrono::seconds(1)));
}

TEST_F(GraphTest, ErrorsAndThrottling) {
  struct Case {
    int status;
    std::string body;
    Error want;
  };
  // For 400 and 403 the body decides as well as the status. A 403 with an empty body still counts
  // as a missing scope, while the ErrorItemNotFound case below stays an ordinary HTTP error with
  // its status.
  const std::vector<Case> cases = {
      {410, "", ErrSyncTokenExpired},
      {400, R"({"error":{"code":"SyncStateNotFound"}})", ErrSyncTokenExpired},
      {403, R"({"error":{"code":"ErrorAccessDenied"}})", ErrScopeMissing},
      {403, "", ErrScopeMissing},
      {403, R"({"error":{"code":"Forbidden","message":"Missing scope Calendars.Read"}})", ErrScopeMissing},
      {429, "", ErrRateLimited},
      {503, "", ErrRateLimited},
      {401, "", ErrUnauthorized},
  };
  for (const auto& c : cases) EXPECT_TRUE(Is(classifyGraph(c.status, c.body), c.want)) << c.status << c.body;
  const Error other = classifyGraph(403, R"({"error":{"code":"ErrorItemNotFound","message":"gone"}})");
  ASSERT_TRUE(FindHTTPError(other));
  EXPECT_EQ(FindHTTPError(other)->Status, 403);

  // The clock stands at 12:00:00, so a date of 12:01:00 gives 60 seconds. The three date forms of
  // HTTP are covered, including the two-digit year and the padded day. A past date or unreadable
  // text gives zero and never a negative pause.
  EXPECT_EQ(retryAfterHeader(" 120 ", clock_.Now()), std::chrono::seconds(120));
  EXPECT_EQ(retryAfterHeader("0", clock_.Now()), Duration::zero());
  EXPECT_EQ(retryAfterHeader("Sat, 01 Mar 2025 12:01:00 GMT", clock_.Now()), std::chrono::seconds(60));
  EXPECT_EQ(retryAfterHeader("Saturday, 01-Mar-25 12:00:30 GMT", clock_.Now()), std::chrono::seconds(30));
  EXPECT_EQ(retryAfterHeader("Sat Mar  1 12:00:10 2025", clock_.Now()), std::chrono::seconds(10));
  EXPECT_EQ(retryAfterHeader("Sat, 01 Mar 2025 11:00:00 GMT", clock_.Now()), Duration::zero());
  EXPECT_EQ(retryAfterHeader("soon", clock_.Now()), Duration::zero());

  // A 429 with Retry-After pauses the mailbox's governor (shared with its
  // mail); a 503 without one pauses nothing; without a mailbox no governor.
  g_.Mailbox = "Throttled@Example.com";
  fake_->FailNext("GET", "/me/calendarView", {429, {{"Retry-After", "120"}}, "", false, false});
  EXPECT_TRUE(Is(g_.SyncEvents(ctx_, "primary", "", w_).error(), ErrRateLimited));
  auto gov = graphlimit::For(" throttled@example.com");
  EXPECT_GT(gov->PausedFor(), std::chrono::seconds(100));
  // A second mailbox is needed because the first one's governor is still paused.
  g_.Mailbox = "calm@example.com";
  fake_->FailNext("GET", "/me/calendarView", {503, {}, "", false, false});
  EXPECT_TRUE(Is(g_.SyncEvents(ctx_, "primary", "", w_).error(), ErrRateLimited));
  EXPECT_EQ(graphlimit::For("calm@example.com")->PausedFor(), Duration::zero());
}

TEST_F(GraphTest, Writes) {
  EventInput day;
  day.AllDay = true;
  day.StartDate = "2025-03-01";
  day.EndDate = "2025-03-02";
  day.KeepDescription = true;
  // KeepDescription is set, but on a create there is no earlier description to keep, so the body
  // field goes out regardless.
  auto made = g_.CreateEvent(ctx_, "primary", day);
  ASSERT_OK(made);
  auto posts = Sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/me/events");
  EXPECT_EQ(posts[0].prefer.size(), 2u);
  json sent = json::parse(posts[0].body);
  EXPECT_EQ(sent["start"], json({{"dateTime", "2025-03-01T00:00:00"}, {"timeZone", "UTC"}}));
  EXPECT_EQ(sent["isAllDay"], true);
  EXPECT_EQ(sent["attendees"], json::array());
  EXPECT_TRUE(sent.contains("body"));  // a create always sends it
  // The field is left out when no call is wanted, not sent as false.
  EXPECT_FALSE(sent.contains("isOnlineMeeting"));

  EventInput timed;
  // 10:00 at +02:00 is sent as 08:00 with the zone "UTC". The event's own TimeZone does not appear
  // in the start.
  timed.Start = MAt("2025-03-03T10:00:00+02:00");
  timed.End = MAt("2025-03-03T11:00:00+02:00");
  timed.TimeZone = "Europe/Helsinki";
  timed.AddVideoCall = true;
  // The first two are one address once trimmed and lowercased, so three entries give two
  // attendees. The first spelling's name is kept, and an empty name is not sent.
  timed.Attendees = {{" P@Example.com ", "P", "", false}, {"p@example.com", "", "", false}, {"q@example.com", "", "", false}};
  auto ev = g_.CreateEvent(ctx_, "team/1", timed);
  ASSERT_OK(ev);
  EXPECT_EQ(Sent("POST")[1].target, "/me/calendars/team%2F1/events");
  sent = json::parse(Sent("POST")[1].body);
  EXPECT_EQ(sent["start"], json({{"dateTime", "2025-03-03T08:00:00"}, {"timeZone", "UTC"}}));
  EXPECT_EQ(sent["isOnlineMeeting"], true);
  EXPECT_EQ(sent["attendees"], json::parse(R"([
    {"emailAddress": {"address": "p@example.com", "name": "P"}, "type": "required"},
    {"emailAddress": {"address": "q@example.com"}, "type": "required"}])"));
  EXPECT_FALSE(ev->VideoURL.empty());

  // Setting the attendees: Q's object back unchanged, R new, the room kept,
  // P dropped.
  json known = GraphTimed("meet", "2025-03-04T09:00:00", "2025-03-04T10:00:00");
  known["attendees"] = json::parse(R"([
    {"type": "resource", "emailAddress": {"address": "room@example.com", "name": "Room"}, "status": {"response": "accepted"}},
    {"type": "required", "emailAddress": {"address": "p@example.com"}, "status": {"response": "accepted"}},
    {"type": "optional", "emailAddress": {"address": "Q@example.com"}, "status": {"response": "declined"}}])");
  cal_->PutEvent("", known);
  fake_->ResetRecords();
  EventInput update = timed;
  update.AddVideoCall = false;
  update.KeepDescription = true;
  update.SetAttendees = true;
  update.Attendees = {{"q@example.com", "", "", false}, {"r@example.com", "R", "", false}};
  // An event is addressed by its ID alone, as "/me/events/meet", so the calendar ID has no effect
  // on the path.
  ASSERT_OK(g_.UpdateEvent(ctx_, "ignored", "meet", update));
  // A PATCH replaces the whole attendee list, so the present one has to be read first. Otherwise
  // the room and the answers already given would be lost.
  EXPECT_EQ(fake_->Count("GET", "/me/events/meet?$select=attendees"), 1u);
  sent = json::parse(Sent("PATCH")[0].body);
  EXPECT_FALSE(sent.contains("body"));
  // Q is matched without regard to case and goes back with its own spelling, type and status.
  // Requested attendees come first in the order asked, then the kept resources.
  EXPECT_EQ(sent["attendees"], json::parse(R"([
    {"type": "optional", "emailAddress": {"address": "Q@example.com"}, "status": {"response": "declined"}},
    {"emailAddress": {"address": "r@example.com", "name": "R"}, "type": "required"},
    {"type": "resource", "emailAddress": {"address": "room@example.com", "name": "Room"}, "status": {"response": "accepted"}}])"));
  fake_->ResetRecords();
  // The flag decides, not the list: Attendees still holds two entries, yet nothing is read and the
  // PATCH leaves the field out, so the server's list stays as it is.
  update.SetAttendees = false;
  ASSERT_OK(g_.UpdateEvent(ctx_, "ignored", "meet", update));
  EXPECT_EQ(fake_->Count("GET", ""), 0u);
  EXPECT_FALSE(json::parse(Sent("PATCH")[0].body).contains("attendees"));

  ASSERT_OK(g_.DeleteEvent(ctx_, "", "meet"));
  ASSERT_OK(g_.DeleteEvent(ctx_, "", "meet"));  // already gone: 404
  EXPECT_EQ(Sent("DELETE").size(), 2u);
}

TEST_F(GraphTest, FreeBusyAndAnswers) {
  // Of four items two count as busy. "Free" is dropped despite its capital, and the item with an
  // unreadable start is skipped without failing the rest.
  cal_->SetSchedule("ann@example.com", json::parse(R"({"scheduleItems": [
    {"status": "busy", "start": {"dateTime": "2025-03-03T09:00:00.0000000", "timeZone": "UTC"}, "end": {"dateTime": "2025-03-03T10:00:00.0000000", "timeZone": "UTC"}},
    {"status": "Free", "start": {"dateTime": "2025-03-03T11:00:00", "timeZone": "UTC"}, "end": {"dateTime": "2025-03-03T12:00:00", "timeZone": "UTC"}},
    {"status": "oof", "start": {"dateTime": "garbage", "timeZone": "UTC"}, "end": {"dateTime": "2025-03-03T12:00:00", "timeZone": "UTC"}},
    {"status": "workingElsewhere", "start": {"dateTime": "2025-03-03T13:00:00", "timeZone": "UTC"}, "end": {"dateTime": "2025-03-03T14:00:00", "timeZone": "UTC"}}]})"));
  cal_->SetSchedule("err@example.com", json::parse(R"({"error": {"message": "No mailbox"}})"));
  // Ann's two spellings merge and the blank is dropped, which leaves 3 + 25 = 28 addresses. The
  // request is cut to 20, and those beyond get no entry at all.
  std::vector<std::string> asked = {"ann@example.com", "ANN@example.com ", "", "err@example.com", "gone@example.com"};
  for (int i = 0; i < 25; ++i) asked.push_back("p" + std::to_string(i) + "@example.com");
  auto fb = g_.FreeBusy(ctx_, asked, MAt("2025-03-03T00:00:00Z"), MAt("2025-03-04T00:00:00Z"));
  ASSERT_OK(fb);
  ASSERT_EQ(fb->size(), 20u);
  ASSERT_EQ((*fb)[0].Busy.size(), 2u);
  EXPECT_EQ((*fb)[0].Busy[1].Status, "workingElsewhere");
  // A failure for one address is reported in its own entry, while the call as a whole succeeds.
  EXPECT_EQ((*fb)[1].Error, "No mailbox");
  EXPECT_EQ((*fb)[2].Error, "notFound");
  json sent = json::parse(Sent("POST")[0].body);
  EXPECT_EQ(sent["schedules"].size(), 20u);
  EXPECT_EQ(sent["startTime"], json({{"dateTime", "2025-03-03T00:00:00"}, {"timeZone", "UTC"}}));
  EXPECT_EQ(sent["availabilityViewInterval"], 30);

  json occ = GraphTimed("occ", "2025-03-05T09:00:00", "2025-03-05T10:00:00");
  occ["seriesMasterId"] = "series/1";
  occ["isOrganizer"] = false;
  cal_->PutEvent("", occ);
  json series = GraphTimed("series/1", "2025-03-05T09:00:00", "2025-03-05T10:00:00");
  series["isOrganizer"] = false;
  cal_->PutEvent("", series);
  json mine = GraphTimed("mine", "2025-03-05T09:00:00", "2025-03-05T10:00:00");
  mine["isOrganizer"] = true;
  cal_->PutEvent("", mine);
  fake_->ResetRecords();
  EXPECT_EQ(g_.RespondToEvent(ctx_, "", "occ", false, {}, "NEEDS-ACTION").Message(),
            "calendar api: unsupported answer \"NEEDS-ACTION\"");
  // The answer is checked before anything is sent, so an unsupported one costs no request.
  EXPECT_TRUE(fake_->Requests().empty());
  // Answers are taken in either case. With whole_series false the reply goes to the occurrence
  // itself, and with true to its master, "series/1".
  ASSERT_OK(g_.RespondToEvent(ctx_, "", "occ", false, {}, "accepted"));
  ASSERT_OK(g_.RespondToEvent(ctx_, "", "occ", true, {}, "TENTATIVE"));
  // The own addresses are empty, so the refusal rests on the event's isOrganizer, and it comes
  // before any POST.
  EXPECT_TRUE(Is(g_.RespondToEvent(ctx_, "", "mine", false, {}, "DECLINED"), ErrNotAGuest));
  EXPECT_EQ(cal_->Responses(), (std::vector<std::string>{"occ:accept", "series/1:tentativelyAccept"}));
  EXPECT_EQ(json::parse(Sent("POST")[0].body), json({{"sendResponse", true}}));
  EXPECT_EQ(Sent("POST").size(), 2u);  // none for the organiser
}

TEST_F(GraphTest, Subscriptions) {
  // Seven days are asked for, but the expiry is cut to 4229 minutes, which from the fixed clock is
  // 10:29 UTC on 4 March. The channel ID passed in is not used: the subscription's ID comes from
  // the server.
  auto ch = g_.WatchCalendar(ctx_, "primary", "ignored", "https://hub.example/graph/notify", "state-1",
                             clock_.Now() + std::chrono::hours(24 * 7));
  ASSERT_OK(ch);
  auto subs = fake_->Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].resource, "me/events");
  EXPECT_EQ(subs[0].change_type, "created,updated,deleted");
  EXPECT_EQ(subs[0].client_state, "state-1");
  EXPECT_EQ(subs[0].lifecycle_url, "https://hub.example/graph/notify");
  EXPECT_EQ(subs[0].expiration, FormatRFC3339(clock_.Now() + std::chrono::minutes(4229)));
  EXPECT_EQ(ch->ID, subs[0].id);
  EXPECT_EQ(ch->ResourceID, "");
  // Ten minutes is too short and is raised to 50, so this subscription ends at 12:50 UTC.
  ASSERT_OK(g_.WatchCalendar(ctx_, "team-1", "", "https://hub.example/graph/notify", "s",
                             clock_.Now() + std::chrono::minutes(10)));
  subs = fake_->Subscriptions();
  EXPECT_EQ(subs[1].resource, "me/calendars/team-1/events");
  EXPECT_EQ(subs[1].expiration, FormatRFC3339(clock_.Now() + std::chrono::minutes(50)));

  auto renewed = g_.RenewCalendarWatch(ctx_, *ch, clock_.Now() + std::chrono::hours(24));
  ASSERT_OK(renewed);
  EXPECT_TRUE(renewed->Renews);
  // Renewal extends the same subscription, so the channel keeps its ID.
  EXPECT_EQ(renewed->Channel.ID, ch->ID);
  ASSERT_OK(g_.StopCalendarWatch(ctx_, *ch));
  ASSERT_OK(g_.StopCalendarWatch(ctx_, *ch));  // already gone: 404
  // Stopping a subscription that is gone counts as done, but renewing it must fail. The 404 stays
  // findable through the added message prefix, so a caller can tell that a new subscription is
  // needed.
  auto gone = g_.RenewCalendarWatch(ctx_, *ch, clock_.Now() + std::chrono::hours(24));
  ASSERT_FALSE(gone);
  ASSERT_TRUE(FindHTTPError(gone.error()));
  EXPECT_EQ(FindHTTPError(gone.error())->Status, 404);
  EXPECT_EQ(gone.error().Message().rfind("graph: renew subscription: ", 0), 0u);
}

}  // namespace
}  // namespace kestiva::calendarapi
