// The Google Calendar client against the loopback fake: the calendar list,
// event sync by window and by token, Google's error answers, writes,
// free/busy, answers to invitations and push channels.
#include "core/calendarapi/clients/google.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/netguard/netguard.h"
#include "testing/fake_gcal/fake_gcal.h"

namespace kestiva::calendarapi {
namespace {

using json = nlohmann::json;
using kestiva::testing::FakeGoogleCalendar;

// The parse result is dereferenced without a check, so pass only well-formed RFC 3339 text. An
// offset is allowed, but the point returned is absolute.
TimePoint GAt(const std::string& s) { return *ParseRFC3339(s); }

// Token source with one fixed answer. An empty string makes it refuse, which is how a test plays
// an account whose grant is missing without involving the server.
class GoogleToken : public TokenSource {
 public:
  explicit GoogleToken(std::string t) : token_(std::move(t)) {}
  Result<std::string> AccessToken(const Context&) override {
    // The client puts its own prefix before this text, so CalendarListRefusals expects "calendar
    // api: google token: no grant". Change the wording here and that check has to follow.
    if (token_.empty()) return Fail(Error::New("no grant"));
    return token_;
  }

 private:
  std::string token_;
};

// Gives each test a new fake server and a client already pointed at it. Tests add their own
// calendars and events, then read the fake's request log to see what the client really sent.
class GoogleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake listens on loopback, so private addresses have to be allowed before the first
    // request. The setting outlives the fixture object, which is why TearDown switches it back;
    // GoogleTest runs TearDown even when an ASSERT in SetUp fails.
    netguard::SetAllowPrivateForTesting(true);
    auto fake = FakeGoogleCalendar::Start();
    ASSERT_OK(fake);
    fake_ = std::move(*fake);
    g_.Tokens = std::make_shared<GoogleToken>("gcal-token");
    // The two extra slashes are deliberate: base() has to drop them, or the exact path compared in
    // CalendarList would not match.
    g_.BaseURL = fake_->BaseURL() + "//";
    // Spaces and capitals are here so that the fallback calendar in CalendarListRefusals shows the
    // address trimmed and lower-cased.
    g_.AccountEmail = " Me@Example.com ";
    g_.clock = &clock_;
  }
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }
  // Filters the log by method and keeps its order, so Sent("POST")[1] is the second POST since the
  // last ClearRequests. Reads that the client makes on the way do not shift the index.
  std::vector<FakeGoogleCalendar::Recorded> Sent(const std::string& method) {
    std::vector<FakeGoogleCalendar::Recorded> out;
    for (auto& r : fake_->Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  // A confirmed event with a start and an end but no attendees, organizer or reminders; tests add
  // those when they matter. The double braces around dateTime are needed: a single pair would
  // build a two-element JSON array instead of an object.
  json Timed(const std::string& id, const std::string& start, const std::string& end) {
    return {{"id", id}, {"status", "confirmed"}, {"iCalUID", id + "@google.com"}, {"summary", "Meeting " + id},
            {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
  }
  Context ctx_ = Context::Background();
  // Fixed time for the client's clock, so the push channel expiries can be compared exactly. It is
  // declared before g_, which holds a pointer to it, and therefore outlives the client.
  FakeClock clock_{GAt("2025-03-01T12:00:00Z")};
  std::unique_ptr<FakeGoogleCalendar> fake_;
  Google g_;
};

TEST_F(GoogleTest, CalendarList) {
  // Three rules in one entry: summaryOverride wins over summary, hidden wins over selected, and a
  // hex colour comes back in lower case.
  fake_->AddCalendar({{"id", "team"}, {"summary", "Team"}, {"summaryOverride", "My team"}, {"selected", true},
                      {"hidden", true}, {"backgroundColor", "#A1B2C3"}, {"accessRole", "writer"}});
  fake_->AddCalendar({{"id", "gone"}, {"summary", "Gone"}, {"deleted", true}});
  fake_->AddCalendar({{"id", "shared"}, {"summary", "Shared"}, {"selected", true}, {"accessRole", "reader"}});
  // Added last but expected first, so the primary calendar is moved to the front. Its colour
  // "blue" is not in hex form and comes back empty.
  fake_->AddCalendar({{"id", "me@example.com"}, {"summary", "Me"}, {"primary", true}, {"selected", false},
                      {"backgroundColor", "blue"}, {"accessRole", "owner"}});
  auto got = g_.ListCalendars(ctx_);
  ASSERT_OK(got.Err);
  // Four calendars were added; the one marked deleted is dropped.
  ASSERT_EQ(got.Calendars.size(), 3u);
  const auto& p = got.Calendars[0];
  EXPECT_EQ(p.ID, "me@example.com");
  EXPECT_TRUE(p.Primary && p.Selected);  // primary is selected whatever Google says
  EXPECT_EQ(p.Color, "");
  EXPECT_EQ(got.Calendars[1].ID, "team");
  EXPECT_EQ(got.Calendars[1].Name, "My team");
  EXPECT_FALSE(got.Calendars[1].Selected);  // hidden
  EXPECT_EQ(got.Calendars[1].Color, "#a1b2c3");
  EXPECT_EQ(got.Calendars[2].ID, "shared");
  EXPECT_TRUE(got.Calendars[2].Selected);
  const auto req = fake_->Requests().front();
  EXPECT_EQ(req.path, "/calendar/v3/users/me/calendarList");
  EXPECT_EQ(req.query.at("maxResults"), "250");
  EXPECT_EQ(req.authorization, "Bearer gcal-token");

  // Eleven pages: ten are read and the list ends there without an error.
  fake_ = std::move(*FakeGoogleCalendar::Start());
  // The second server has its own address, so the client must be pointed at it before the next
  // call. Its log starts empty, which lets the page count below ignore the first listing.
  g_.BaseURL = fake_->BaseURL();
  // With 250 entries a page, 2750 calendars fill eleven pages. Ten pages give the 2500 expected
  // below.
  for (int i = 0; i < 2750; ++i) fake_->AddCalendar({{"id", "c" + std::to_string(i)}, {"accessRole", "reader"}});
  got = g_.ListCalendars(ctx_);
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.Calendars.size(), 2500u);
  EXPECT_EQ(fake_->Count("calendarList"), 10u);
}

TEST_F(GoogleTest, CalendarListRefusals) {
  // A grant that may read events but not the list: the primary calendar
  // alone, as incomplete, and not as a missing scope.
  fake_->FailNext("calendarList", {403, {"insufficientPermissions"}, "Insufficient Permission"});
  // This answer carries an error and a calendar together. A caller that drops the list whenever
  // Err is set would lose the one calendar that can still be synced.
  auto got = g_.ListCalendars(ctx_);
  EXPECT_TRUE(Is(got.Err, ErrCalendarListIncomplete));
  EXPECT_FALSE(Is(got.Err, ErrScopeMissing));
  ASSERT_EQ(got.Calendars.size(), 1u);
  EXPECT_EQ(got.Calendars[0].ID, "me@example.com");
  EXPECT_EQ(got.Calendars[0].Name, "me@example.com");
  EXPECT_EQ(got.Calendars[0].AccessRole, "owner");
  EXPECT_TRUE(got.Calendars[0].Primary && got.Calendars[0].Selected);
  // Without an address the fallback uses "primary", Google's alias for the signed-in user's main
  // calendar, and a generic name.
  g_.AccountEmail = "";
  fake_->FailNext("calendarList", {403, {"insufficientPermissions"}, "Insufficient Permission"});
  got = g_.ListCalendars(ctx_);
  ASSERT_EQ(got.Calendars.size(), 1u);
  EXPECT_EQ(got.Calendars[0].ID, "primary");
  EXPECT_EQ(got.Calendars[0].Name, "Calendar");
  // Any other failure gives no list; no token gives no request.
  fake_->FailNext("calendarList", {500, {}, "backend"});
  got = g_.ListCalendars(ctx_);
  EXPECT_TRUE(got.Calendars.empty());
  ASSERT_TRUE(FindHTTPError(got.Err));
  EXPECT_EQ(FindHTTPError(got.Err)->Status, 500);
  // The earlier calls are still in the log; without this the check that nothing was sent would
  // fail.
  fake_->ClearRequests();
  g_.Tokens = std::make_shared<GoogleToken>("");
  got = g_.ListCalendars(ctx_);
  EXPECT_EQ(got.Err.Message(), "calendar api: google token: no grant");
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(GoogleTest, ErrorAnswers) {
  // Builds Google's error envelope. An empty reason list yields an empty "errors" array, which
  // leaves only the message for the classifier to go by.
  auto body = [](int code, std::vector<std::string> reasons, std::string message = "x") {
    json errs = json::array();
    for (auto& r : reasons) errs.push_back({{"reason", r}});
    return json{{"error", {{"code", code}, {"message", message}, {"errors", errs}}}}.dump();
  };
  struct Case {
    int status;
    std::string body;
    Error want;  // empty: an HTTPError of the status
  };
  // Reasons count for more than the status: 401 with insufficientPermissions is a missing scope,
  // while 401 with authError is a plain unauthorized. The same 403 leads to four different errors.
  // 410 and 429 are recognised even with an empty body, and a body that is not JSON must not break
  // the classifier.
  const std::vector<Case> cases = {
      {410, "", ErrSyncTokenExpired},
      {400, body(400, {"fullSyncRequired"}), ErrSyncTokenExpired},
      {401, body(401, {"insufficientPermissions"}), ErrScopeMissing},
      {403, body(403, {}, "Request had insufficient authentication scopes."), ErrScopeMissing},
      {403, body(403, {"forbiddenForNonOrganizer"}), ErrNotAllowed},
      {403, body(403, {"accessNotConfigured"}), ErrAPIDisabled},
      {403, body(403, {"rateLimitExceeded"}), ErrRateLimited},
      {429, "", ErrRateLimited},
      {401, body(401, {"authError"}), ErrUnauthorized},
      {404, body(404, {}), Error()},
      {502, "<html>bad gateway</html>", Error()},
  };
  for (const auto& c : cases) {
    Error got = classifyGoogle(c.status, c.body);
    if (c.want) {
      EXPECT_TRUE(Is(got, c.want)) << c.status << " " << c.body << ": " << got.Message();
    } else {
      const HTTPError* h = FindHTTPError(got);
      // Has to be an ASSERT, because the pointer is dereferenced right after it.
      ASSERT_TRUE(h) << c.status;
      EXPECT_EQ(h->Status, c.status);
      EXPECT_EQ(h->Body, c.body);
      // The message shows at most the first 300 bytes of the body, while HTTPError::Body keeps all
      // of it. The bodies used here are shorter, so substr copies them whole.
      EXPECT_EQ(got.Message(), "calendar api: http " + std::to_string(c.status) + ": " + c.body.substr(0, 300));
    }
  }
  // A success with a blank body decodes nothing.
  fake_->FailNext("calendarList", {200, {}, "", "  \n"});
  // Starts with content so that an overwrite would show. Handing the whitespace body to the JSON
  // parser would be a parse error, so Do has to test for blank first.
  json untouched = {{"kept", true}};
  ASSERT_OK(g_.Do(ctx_, "GET", g_.base() + "/users/me/calendarList", nullptr, &untouched));
  EXPECT_EQ(untouched, json({{"kept", true}}));
}

// The steps build on each other: the full sync yields the token for the incremental one, and that
// one yields the token which is then expired. Reordering them changes the counts.
TEST_F(GoogleTest, SyncByWindowThenTokenThenExpired) {
  fake_->AddCalendar({{"id", "me@example.com"}, {"primary", true}, {"accessRole", "owner"}});
  fake_->SetCalendarTimeZone("me@example.com", "Europe/Berlin");
  // Only the popup reminder reaches the event: the expected value is "10", and the 60 minutes of
  // the email reminder are left out. Event "a" gets it through useDefault.
  fake_->SetDefaultReminders("me@example.com", json::parse(R"([{"method":"popup","minutes":10},{"method":"email","minutes":60}])"));
  // 09:30 at +01:00 is 08:30 UTC. Berlin is still on winter time on 9 March 2024, so the local
  // time expected below is 09:30 again.
  json a = Timed("a", "2024-03-09T09:30:00+01:00", "2024-03-09T10:30:00+01:00");
  a["reminders"] = {{"useDefault", true}};
  // Covers the attendee rules: addresses are lower-cased, the self entry supplies MyPartStat,
  // resources are skipped, and an unknown answer such as "whatever" reads as NEEDS-ACTION.
  a["attendees"] = json::parse(R"([
    {"email": "Me@Example.com", "self": true, "responseStatus": "tentative"},
    {"email": "room@resource.example", "resource": true, "responseStatus": "accepted"},
    {"email": "bob@example.com", "displayName": "Bob", "responseStatus": "whatever"}
  ])");
  a["organizer"] = {{"email", " Boss@Corp.example "}, {"displayName", "Boss"}};
  // The phone entry comes first so that taking the first entry point blindly would give the wrong
  // VideoURL.
  a["conferenceData"] = {{"entryPoints", json::parse(R"([{"entryPointType":"phone","uri":"tel:1"},
                                                          {"entryPointType":"video","uri":"https://meet.example/x"}])")}};
  a["transparency"] = "TRANSPARENT";
  a["description"] = "<p>Agenda</p>";
  a["updated"] = "2024-03-01T10:00:00.000Z";
  a["sequence"] = 3;
  fake_->PutEvent("me@example.com", a);
  json day = {{"id", "d"}, {"status", "tentative"}, {"start", {{"date", "2024-03-10"}, {"dateTime", "2024-03-10T09:00:00Z"}}},
              {"end", {{"date", "2024-03-11"}}}};
  fake_->PutEvent("me@example.com", day);
  fake_->PutEvent("me@example.com", Timed("outside", "2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z"));
  // Enough events to force paging: 300 here plus "a" and "d" make 302, read as 250 and 52. The May
  // event falls outside the window and is not counted.
  for (int i = 0; i < 300; ++i) {
    fake_->PutEvent("me@example.com", Timed("bulk" + std::to_string(i), "2024-03-12T09:00:00Z", "2024-03-12T09:30:00Z"));
  }
  const Window w{GAt("2024-03-01T00:00:00Z"), GAt("2024-04-01T00:00:00Z")};
  auto full = g_.SyncEvents(ctx_, "me@example.com", "", w);
  ASSERT_OK(full);
  EXPECT_TRUE(full->Full);
  EXPECT_FALSE(full->NextToken.empty());
  ASSERT_EQ(full->Events.size(), 302u);  // two pages
  EXPECT_EQ(fake_->Count("events.list"), 2u);
  const auto first = fake_->Requests().front();
  EXPECT_EQ(first.path, "/calendar/v3/calendars/me@example.com/events");
  // Comparing the whole map also proves what is absent: a first full request carries neither
  // syncToken nor pageToken.
  EXPECT_EQ(first.query, (std::map<std::string, std::string>{{"maxResults", "250"},
                                                             {"showDeleted", "false"},
                                                             {"singleEvents", "true"},
                                                             {"timeMax", "2024-04-01T00:00:00Z"},
                                                             {"timeMin", "2024-03-01T00:00:00Z"}}));
  const Event& e = full->Events[0];
  EXPECT_EQ(e.ID, "a");
  EXPECT_EQ(e.Start.Local, "2024-03-09T09:30:00");
  EXPECT_EQ(e.Start.TZID, "Europe/Berlin");
  EXPECT_EQ(FormatRFC3339(e.Start.Instant), "2024-03-09T08:30:00Z");
  EXPECT_EQ(e.Reminders, "10");
  EXPECT_EQ(e.MyPartStat, "TENTATIVE");
  ASSERT_EQ(e.Attendees.size(), 2u);  // the room is left out
  EXPECT_EQ(e.Attendees[0].Email, "me@example.com");
  EXPECT_EQ(e.Attendees[1].PartStat, "NEEDS-ACTION");
  EXPECT_EQ(e.OrganizerEmail, "boss@corp.example");
  EXPECT_EQ(e.VideoURL, "https://meet.example/x");
  EXPECT_TRUE(e.Transparent);
  EXPECT_EQ(e.Description, "Agenda");
  EXPECT_EQ(e.Sequence, 3);
  EXPECT_EQ(FormatRFC3339(e.Updated), "2024-03-01T10:00:00Z");
  const Event& d = full->Events[1];
  EXPECT_TRUE(d.Start.AllDay);  // "date" wins over "dateTime"
  EXPECT_EQ(d.Start.Local, "2024-03-10");
  EXPECT_EQ(d.Status, "TENTATIVE");
  EXPECT_EQ(d.Reminders, "");  // no reminder block

  // Incremental: only what changed, cancellations included.
  fake_->CancelEvent("me@example.com", "d");
  // Clearing here makes front() below the incremental request rather than the first page of the
  // full sync.
  fake_->ClearRequests();
  // The window is passed although a token is present. It does not go into the request, as the
  // missing timeMin shows, but the client needs it if the token turns out to be expired.
  auto inc = g_.SyncEvents(ctx_, "me@example.com", full->NextToken, w);
  ASSERT_OK(inc);
  EXPECT_FALSE(inc->Full);
  ASSERT_EQ(inc->Events.size(), 1u);
  EXPECT_TRUE(inc->Events[0].Cancelled);
  EXPECT_EQ(inc->Events[0].Status, "CANCELLED");
  EXPECT_EQ(fake_->Requests().front().query.at("syncToken"), full->NextToken);
  EXPECT_FALSE(fake_->Requests().front().query.count("timeMin"));

  // An expired token: the full listing of the window in the same call.
  fake_->ExpireSyncTokens();
  fake_->ClearRequests();
  // Takes three requests: the one refused for its token, then two pages of the window. The
  // cancelled "d" is no longer listed, so 302 becomes 301. Full is true, which tells the caller
  // that this is a complete listing and not a set of changes.
  auto again = g_.SyncEvents(ctx_, "me@example.com", inc->NextToken, w);
  ASSERT_OK(again);
  EXPECT_TRUE(again->Full);
  EXPECT_EQ(again->Events.size(), 301u);
  EXPECT_FALSE(again->NextToken.empty());
  // The caller has to store the new token; going on with the old one would meet the same refusal.
  EXPECT_NE(again->NextToken, inc->NextToken);
  EXPECT_EQ(fake_->Count("events.list"), 3u);

  // A calendar in UTC reads the same dateTime without a zone name.
  fake_->AddCalendar({{"id", "utc-cal"}, {"accessRole", "owner"}});
  // The same times as event "a", in a calendar given no zone of its own. Local is now the UTC
  // reading, 08:30, and TZID is empty.
  fake_->PutEvent("utc-cal", Timed("u", "2024-03-09T09:30:00+01:00", "2024-03-09T10:30:00+01:00"));
  auto utc = g_.SyncEvents(ctx_, "utc-cal", "", w);
  ASSERT_OK(utc);
  ASSERT_EQ(utc->Events.size(), 1u);
  EXPECT_EQ(utc->Events[0].Start.Local, "2024-03-09T08:30:00");
  EXPECT_EQ(utc->Events[0].Start.TZID, "");
}

TEST_F(GoogleTest, Writes) {
  fake_->AddCalendar({{"id", "me@example.com"}, {"primary", true}, {"accessRole", "owner"}});
  EventInput in;
  in.Summary = "Plan";
  in.Start = GAt("2025-03-03T09:00:00Z");
  in.End = GAt("2025-03-03T10:00:00Z");
  in.Attendees = {{"Ann@Example.com", "Ann", "", false}};
  in.AddVideoCall = true;
  // The created event is kept because the first update below patches it by its ID.
  auto made = g_.CreateEvent(ctx_, "me@example.com", in);
  ASSERT_OK(made);
  EXPECT_EQ(made->Summary, "Plan");
  EXPECT_FALSE(made->VideoURL.empty());
  auto posts = Sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  // Google ignores conferenceData in the body unless conferenceDataVersion is 1, so the video call
  // depends on this parameter. sendUpdates=all has Google notify the guests.
  EXPECT_EQ(posts[0].query, (std::map<std::string, std::string>{{"conferenceDataVersion", "1"}, {"sendUpdates", "all"}}));
  EXPECT_EQ(posts[0].content_type, "application/json");
  json sent = json::parse(posts[0].body);
  EXPECT_EQ(sent["start"], json({{"dateTime", "2025-03-03T09:00:00Z"}, {"timeZone", "UTC"}}));
  EXPECT_EQ(sent["attendees"], json::parse(R"([{"email":"ann@example.com","displayName":"Ann"}])"));
  // The conversion to std::string throws if the field is missing, which fails the test at this
  // point.
  const std::string request_id = sent["conferenceData"]["createRequest"]["requestId"];
  EXPECT_EQ(request_id.size(), 24u);
  EXPECT_EQ(request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sent["conferenceData"]["createRequest"]["conferenceSolutionKey"]["type"], "hangoutsMeet");
  // The same input again must produce a new request ID, since Google takes a repeated one for the
  // same conference request.
  ASSERT_OK(g_.CreateEvent(ctx_, "me@example.com", in));
  EXPECT_NE(json::parse(Sent("POST")[1].body)["conferenceData"]["createRequest"]["requestId"], request_id);

  // The end date is exclusive, so 5 to 6 March is a one-day event.
  EventInput day;
  day.AllDay = true;
  day.StartDate = "2025-03-05";
  day.EndDate = "2025-03-06";
  ASSERT_OK(g_.CreateEvent(ctx_, "me@example.com", day));
  sent = json::parse(Sent("POST")[2].body);
  EXPECT_EQ(sent["start"], json({{"date", "2025-03-05"}}));
  // A create sends the guest list even when it is empty, whereas an update without SetAttendees
  // leaves the key out.
  EXPECT_EQ(sent["attendees"], json::array());
  EXPECT_FALSE(sent.contains("conferenceData"));

  // An invalid input sends nothing.
  fake_->ClearRequests();
  // With an exclusive end, equal dates would cover no day at all.
  day.EndDate = "2025-03-05";
  EXPECT_EQ(g_.CreateEvent(ctx_, "me@example.com", day).error().Message(),
            "calendar api: endDate must be after startDate (it is exclusive)");
  EXPECT_TRUE(fake_->Requests().empty());

  // An update keeping the description and the attendees reads nothing first.
  EventInput keep = in;
  // keep still holds Ann from the copied input. She is not sent because SetAttendees is unset:
  // that flag, not the content of Attendees, decides whether the guest list is touched.
  keep.AddVideoCall = false;
  keep.KeepDescription = true;
  ASSERT_OK(g_.UpdateEvent(ctx_, "me@example.com", made->ID, keep));
  EXPECT_EQ(fake_->Count("events.get"), 0u);
  sent = json::parse(Sent("PATCH")[0].body);
  EXPECT_FALSE(sent.contains("description"));
  EXPECT_FALSE(sent.contains("attendees"));

  // Setting the attendees to one remaining guest keeps the guest's answer,
  // the account and the room, and drops the other guest.
  json ev = Timed("meet", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z");
  ev["attendees"] = json::parse(R"([
    {"email": "me@example.com", "self": true, "responseStatus": "accepted"},
    {"email": "room@resource.example", "resource": true, "responseStatus": "accepted"},
    {"email": "guest@example.com", "responseStatus": "accepted"},
    {"email": "second@example.com", "responseStatus": "needsAction"}
  ])");
  fake_->PutEvent("me@example.com", ev);
  // From here on Sent("PATCH")[0] and the events.get count refer only to the update of "meet".
  fake_->ClearRequests();
  EventInput narrow = keep;
  narrow.SetAttendees = true;
  narrow.Attendees = {{"Guest@example.com", "", "", false}};
  ASSERT_OK(g_.UpdateEvent(ctx_, "me@example.com", "meet", narrow));
  // A PATCH replaces the attendee array as a whole, so the client has to read the current one
  // first to carry over answers and entries that EventInput does not hold.
  EXPECT_EQ(fake_->Count("events.get"), 1u);
  EXPECT_EQ(json::parse(Sent("PATCH")[0].body)["attendees"], json::parse(R"([
    {"email": "guest@example.com", "responseStatus": "accepted"},
    {"email": "me@example.com", "self": true, "responseStatus": "accepted"},
    {"email": "room@resource.example", "resource": true, "responseStatus": "accepted"}
  ])"));

  // Deleting: once for real, then Google's 410 and 404 both count as done.
  ASSERT_OK(g_.DeleteEvent(ctx_, "me@example.com", "meet"));
  EXPECT_EQ(Sent("DELETE")[0].query.at("sendUpdates"), "all");
  ASSERT_OK(g_.DeleteEvent(ctx_, "me@example.com", "meet"));
  ASSERT_OK(g_.DeleteEvent(ctx_, "me@example.com", "never-there"));
  // Only the "already gone" answers count as success; a refusal still reaches the caller as its
  // fixed error.
  fake_->FailNext("events.delete", {403, {"forbiddenForNonOrganizer"}, "no"});
  EXPECT_TRUE(Is(g_.DeleteEvent(ctx_, "me@example.com", "meet"), ErrNotAllowed));
}

TEST_F(GoogleTest, FreeBusy) {
  // The second span has a start that does not parse. It must cost only itself, not the rest of the
  // person's entry.
  fake_->SetBusy("ann@example.com", json::parse(R"([{"start":"2025-03-03T09:00:00Z","end":"2025-03-03T10:00:00Z"},
                                                    {"start":"bad","end":"2025-03-03T11:00:00Z"}])"));
  fake_->OmitFromFreeBusy("gone@example.com");
  // 29 addresses are asked, 28 distinct once the two spellings of Ann are merged. The client stops
  // at 20: ann, nobody, gone and p0 to p16, in the order asked.
  std::vector<std::string> asked = {"Ann@example.com", "ann@example.com", "nobody@example.com", "gone@example.com"};
  for (int i = 0; i < 25; ++i) asked.push_back("p" + std::to_string(i) + "@example.com");
  auto got = g_.FreeBusy(ctx_, asked, GAt("2025-03-03T00:00:00Z"), GAt("2025-03-04T00:00:00Z"));
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 20u);
  EXPECT_EQ((*got)[0].Email, "ann@example.com");
  ASSERT_EQ((*got)[0].Busy.size(), 1u);  // the span that does not read is skipped
  EXPECT_EQ((*got)[0].Busy[0].Status, "busy");
  EXPECT_EQ((*got)[1].Error, "notFound");  // the entry's own error
  EXPECT_TRUE((*got)[1].Busy.empty());
  EXPECT_EQ((*got)[2].Email, "gone@example.com");
  // Each address asked about gets an entry in the result. One that the answer omits is reported
  // with an error, so it cannot be taken for a person with no busy time.
  EXPECT_EQ((*got)[2].Error, "notFound");  // left out of the answer
  json sent = json::parse(Sent("POST")[0].body);
  EXPECT_EQ(sent["items"].size(), 20u);
  EXPECT_EQ(sent["timeMin"], "2025-03-03T00:00:00Z");
  fake_->ClearRequests();
  // Blank addresses are dropped, and with nobody left to ask about the result is an empty success.
  auto none = g_.FreeBusy(ctx_, {" ", ""}, GAt("2025-03-03T00:00:00Z"), GAt("2025-03-04T00:00:00Z"));
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(GoogleTest, AnswersToInvitations) {
  json inst = Timed("inst_1", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z");
  inst["recurringEventId"] = "series";
  inst["organizer"] = {{"email", "boss@corp.example"}};
  // The second guest is listed with capitals and without a self flag. The shared calendar cases
  // use that to check how an address is matched and written back.
  inst["attendees"] = json::parse(R"([{"email": "me@example.com", "self": true, "responseStatus": "needsAction"},
                                      {"email": "Alias@Example.com", "responseStatus": "needsAction"}])");
  fake_->PutEvent("me@example.com", inst);
  // The series itself is a copy of the instance under the ID that the instance's recurringEventId
  // names. It must not refer to a parent, hence the erase.
  json series = inst;
  series["id"] = "series";
  series.erase("recurringEventId");
  fake_->PutEvent("me@example.com", series);
  json mine = Timed("mine", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z");
  mine["organizer"] = {{"email", "me@example.com"}, {"self", true}};
  fake_->PutEvent("me@example.com", mine);
  fake_->PutEvent("shared-cal", inst);

  // Refusals before any request.
  EXPECT_EQ(g_.RespondToEvent(ctx_, "", "inst_1", false, {"me@example.com"}, "maybe").Message(),
            "calendar api: unsupported answer \"maybe\"");
  // An ID of nothing but spaces counts as missing.
  EXPECT_EQ(g_.RespondToEvent(ctx_, "", " ", false, {"me@example.com"}, "ACCEPTED").Message(),
            "calendar api: no event id");
  EXPECT_TRUE(fake_->Requests().empty());

  // When error is set, the fields patched, address and status stay empty, because the loop leaves
  // such a case before reading them.
  struct Case {
    std::string name, calendar, event;
    bool whole_series;
    std::vector<std::string> own;
    std::string answer, patched, address, status;
    Error error;
  };
  const std::vector<Case> cases = {
      {"one instance, lower-case answer", "", "inst_1", false, {"me@example.com"}, "accepted", "inst_1",
       "me@example.com", "accepted", {}},
      {"the whole series", "", "inst_1", true, {"me@example.com"}, "TENTATIVE", "series", "me@example.com",
       "tentative", {}},
      {"the organiser does not answer", "", "mine", false, {"me@example.com"}, "DECLINED", "", "", "", ErrNotAGuest},
      {"another calendar, the second address as listed", "shared-cal", "inst_1", false,
       {"other@example.com", "alias@example.com"}, "DECLINED", "inst_1", "Alias@Example.com", "declined", {}},
      {"not among the attendees", "shared-cal", "inst_1", false, {"stranger@example.com"}, "ACCEPTED", "", "", "",
       ErrNotAGuest},
  };
  for (const auto& c : cases) {
    fake_->ClearRequests();
    Error e = g_.RespondToEvent(ctx_, c.calendar, c.event, c.whole_series, c.own, c.answer);
    auto patches = Sent("PATCH");
    if (c.error) {
      EXPECT_TRUE(Is(e, c.error)) << c.name << ": " << e.Message();
      // A refusal may come after the event has been read, so only the absence of a PATCH is
      // checked and not an empty log.
      EXPECT_TRUE(patches.empty()) << c.name;
      continue;
    }
    ASSERT_OK(e);
    ASSERT_EQ(patches.size(), 1u) << c.name;
    const std::string cal = c.calendar.empty() ? "primary" : c.calendar;
    EXPECT_EQ(patches[0].path, "/calendar/v3/calendars/" + cal + "/events/" + c.patched) << c.name;
    EXPECT_EQ(patches[0].query.at("sendUpdates"), "all");
    // Only the answering guest is sent, with the address spelled as the event lists it.
    // attendeesOmitted tells Google that the list is partial; without it the single entry would
    // stand for the complete guest list.
    EXPECT_EQ(json::parse(patches[0].body),
              json({{"attendeesOmitted", true},
                    {"attendees", json::array({{{"email", c.address}, {"responseStatus", c.status}}})}}))
        << c.name;
  }
}

TEST_F(GoogleTest, PushChannels) {
  // Asks for 30 days, more than the client passes on, to bring out the limit checked below.
  auto ch = g_.WatchCalendar(ctx_, "me@example.com", "chan-1", "https://hub.example/gcal/notify", "secret",
                             clock_.Now() + std::chrono::hours(24 * 30));
  ASSERT_OK(ch);
  EXPECT_EQ(ch->ID, "chan-1");
  EXPECT_FALSE(ch->ResourceID.empty());
  // Cut to seven days; the fake echoes what was asked.
  EXPECT_EQ(ch->ExpiresAt, clock_.Now() + std::chrono::hours(24 * 7));
  json sent = json::parse(Sent("POST")[0].body);
  EXPECT_EQ(sent["type"], "web_hook");
  EXPECT_EQ(sent["token"], "secret");
  // The expiry goes out as Unix milliseconds in a JSON string, here "1741435200000". A JSON number
  // would not compare equal to the std::string.
  EXPECT_EQ(sent["expiration"],
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ch->ExpiresAt.time_since_epoch()).count()));

  fake_->ClearRequests();
  // Renewing succeeds without doing anything: Renews is false and no request goes out. The caller
  // has to read that flag, as an OK result does not mean that the channel lives longer.
  auto renewed = g_.RenewCalendarWatch(ctx_, *ch, clock_.Now() + std::chrono::hours(48));
  ASSERT_OK(renewed);
  EXPECT_FALSE(renewed->Renews);
  EXPECT_TRUE(fake_->Requests().empty());

  ASSERT_OK(g_.StopCalendarWatch(ctx_, *ch));
  ASSERT_OK(g_.StopCalendarWatch(ctx_, *ch));  // Google no longer knows it: 404
  fake_->FailNext("channels.stop", {500, {}, "backend"});
  // Only the unknown channel is forgiven when stopping; a server failure is returned, so the
  // caller knows the channel may still be live.
  EXPECT_TRUE(FindHTTPError(g_.StopCalendarWatch(ctx_, *ch)));

  // A 200 answer without resourceId has to fail, because Google's stop call needs that ID along
  // with the channel's own.
  fake_->FailNext("events.watch", {200, {}, "", R"({"id":"chan-2"})"});
  auto bad = g_.WatchCalendar(ctx_, "me@example.com", "chan-2", "https://hub.example/gcal/notify", "s",
                              clock_.Now() + std::chrono::hours(1));
  EXPECT_EQ(bad.error().Message(), "google: watch me@example.com: answer has no resourceId");
  fake_->FailNext("events.watch", {403, {"insufficientPermissions"}, "no"});
  bad = g_.WatchCalendar(ctx_, "me@example.com", "chan-3", "https://hub.example/gcal/notify", "s",
                         clock_.Now() + std::chrono::hours(1));
  // The calendar is named in front of the message, yet Is still finds the fixed error underneath.
  // Wrapping must keep that link, since callers decide by the error and not by its text.
  EXPECT_TRUE(Is(bad.error(), ErrScopeMissing));
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(bad.error().Message().rfind("google: watch me@example.com: ", 0), 0u);
}

}  // namespace
}  // namespace kestiva::calendarapi
