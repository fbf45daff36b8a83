// The calendar grid against the Google Calendar fake: event writes stored
// as provider rows at once, attendees merged at the provider, deletes of
// gone events, refusals before any provider call, free/busy bounds, the
// calendar list's states and the classification of provider failures.
#include "server/internal/hubcalendar/calendar_grid.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/calendarapi/clients/google.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/sync_state.h"
#include "core/netguard/netguard.h"
#include "server/internal/hubcalendar/fixture_test.h"
#include "testing/fake_gcal/fake_gcal.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::server::hubcalendar {
namespace {

using namespace fixture;
namespace ca = calendarapi;
namespace hc = services::hubclient;
using json = nlohmann::json;
using namespace std::chrono_literals;
using kestiva::testing::FakeGoogleCalendar;

// Puts a fake Google calendar behind the loop of the base fixture, with an owned primary calendar
// named like the account's address and a shared one, "team", that the account may write to.
class CalendarGridTest : public CalendarLoopTest {
 protected:
  void SetUp() override {
    // The base goes first: loop_ and host_ are used further down.
    CalendarLoopTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto f = FakeGoogleCalendar::Start();
    ASSERT_OK(f);
    fake_ = std::move(*f);
    fake_->AddCalendar({{"id", "me@example.com"}, {"summary", "Me"}, {"primary", true}, {"accessRole", "owner"}});
    fake_->AddCalendar({{"id", "team"}, {"summary", "Team"}, {"accessRole", "writer"}, {"selected", true}});
    // The address is read through a lambda when a client is made, so it comes from the fake that
    // is running at that time.
    loop_->providerFactory = GoogleFakeFactory([this] { return fake_->BaseURL(); }, &host_.clk);
  }
  void TearDown() override {
    // Undoes what SetUp allowed, so that the setting does not carry over into tests that run
    // later.
    netguard::SetAllowPrivateForTesting(false);
    CalendarLoopTest::TearDown();
  }
  hc::CalendarEventIn Meeting(std::vector<std::string> attendees = {}) {
    hc::CalendarEventIn in;
    in.Summary = "Planning";
    in.Start = "2025-03-03T09:00:00Z";
    in.End = "2025-03-03T10:00:00Z";
    for (auto& a : attendees) in.Attendees.push_back({a, ""});
    // The flag follows the list: Meeting() leaves attendees unstated, while Meeting({...})
    // replaces them on an update.
    in.SetAttendees = !attendees.empty();
    return in;
  }
  // Folds status and code into one string, such as "403 write_scope_missing", for a single
  // comparison. An error without the payload gives a text that matches no expected value and shows
  // what came instead.
  std::string Code(const Error& e) {
    const auto* g = FindGridError(e);
    return g ? std::to_string(g->Status) + " " + g->Code : "not a grid error: " + e.Message();
  }
  Context ctx_ = Context::Background();
  std::unique_ptr<FakeGoogleCalendar> fake_;
};

TEST_F(CalendarGridTest, ACreateIsStoredAtOnceAndAnUpdateKeepsTheRoomAndSelf) {
  auto made = loop_->CalendarWriteEvent(ctx_, "me@example.com", "create", "", "", Meeting({"Bob@corp.example"}));
  ASSERT_OK(made);
  ASSERT_TRUE(*made);
  const std::string id = (*made)->APIEventID;
  // A revision above 0 shows that the answer is the row read back from the store and not the one
  // built from the provider's event.
  EXPECT_GT((*made)->Rev, 0);
  EXPECT_EQ((*made)->Event.Summary, "Planning");
  auto at = fake_->Event("me@example.com", id);
  ASSERT_TRUE(at);
  EXPECT_EQ((*at)["attendees"].size(), 1u);
  EXPECT_GE(host_.changed, 1);  // the devices heard of it

  // At the provider the event has gained a room and the account itself.
  json ev = *at;
  // The request knew just of bob. An update that sent its own list alone would drop the room and
  // the account's own acceptance.
  ev["attendees"] = json::array({{{"email", "bob@corp.example"}},
                                 {{"email", "room-1@resource.calendar.google.com"}, {"resource", true}},
                                 {{"email", "me@example.com"}, {"self", true}, {"responseStatus", "accepted"}}});
  fake_->PutEvent("me@example.com", ev);
  host_.clk.Advance(2min);
  auto moved = loop_->CalendarWriteEvent(ctx_, "me@example.com", "update", "me@example.com", id,
                                         Meeting({"carol@corp.example"}));
  ASSERT_OK(moved);
  const json after = *fake_->Event("me@example.com", id);
  std::vector<std::string> emails;
  for (const auto& a : after["attendees"]) emails.push_back(a.value("email", ""));
  // Carol takes bob's place, while the room and the account itself are kept after the requested
  // attendees.
  EXPECT_EQ(emails, (std::vector<std::string>{"carol@corp.example", "room-1@resource.calendar.google.com",
                                              "me@example.com"}));
}

TEST_F(CalendarGridTest, ACreateTheProviderTookIsAnsweredEvenWhenStoringItFails) {
  // The device told of a failure would try again and make a second event.
  ASSERT_OK(db().Exec("CREATE TRIGGER full BEFORE INSERT ON calendar_events BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                      {}));
  // The trigger aborts inserts into calendar_events, so the provider call succeeds and the upsert
  // after it fails.
  auto made = loop_->CalendarWriteEvent(ctx_, "me@example.com", "create", "me@example.com", "", Meeting());
  ASSERT_OK(made);
  ASSERT_TRUE(*made);
  EXPECT_EQ((*made)->Event.Summary, "Planning");
  // The id can come from nowhere but the provider here, as no row was stored.
  ASSERT_FALSE((*made)->APIEventID.empty());
  EXPECT_TRUE(fake_->Event("me@example.com", (*made)->APIEventID)) << "the provider has it";
}

// One to-do scheduled from two devices carries one client key: the second
// create, after a restart of the hub (a new loop over the same store),
// gets the first one's event; once that event is deleted, the key makes a
// new one.
TEST_F(CalendarGridTest, AKeyedCreateIsOneEventAcrossARestartUntilItIsDeleted) {
  hc::CalendarEventIn keyed = Meeting();
  keyed.ClientKey = "checklist:t-1@2025-03-03T09:00:00Z";
  auto first = loop_->CalendarWriteEvent(ctx_, "me@example.com", "create", "", "", keyed);
  ASSERT_OK(first);
  ASSERT_TRUE(*first);
  // Destroys the loop, and with it the table of keyed creates, but keeps the host and its store. A
  // repeat after this can be recognised by the stored key alone.
  auto restart = [&] {
    loop_.reset();
    CalendarTuning t;
    t.seed = 7;
    loop_ = CalendarLoop::Make(&host_, t);
    // The factory belongs to the loop, so the new loop needs it set again to reach the fake.
    loop_->providerFactory = GoogleFakeFactory([this] { return fake_->BaseURL(); }, &host_.clk);
  };
  restart();
  // Three hours is well inside the 24 hours a key is kept.
  host_.clk.Advance(3h);
  // The blank and the capitals check that the address is matched regardless of how a device writes
  // it.
  auto second = loop_->CalendarWriteEvent(ctx_, " Me@Example.com", "create", "", "", keyed);
  ASSERT_OK(second);
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->APIEventID, (*first)->APIEventID);
  // Equal ids alone would not rule out a second insert, so the provider's calls are counted too.
  EXPECT_EQ(fake_->Count("events.insert"), 1u);

  // Another start of the same to-do is another event.
  hc::CalendarEventIn later = keyed;
  // The key differs in its start alone, and the whole string is compared, so this is a new event.
  later.ClientKey = "checklist:t-1@2025-03-04T09:00:00Z";
  ASSERT_OK(loop_->CalendarWriteEvent(ctx_, "me@example.com", "create", "", "", later));
  EXPECT_EQ(fake_->Count("events.insert"), 2u);

  // The delete marks the stored row cancelled, which is what the key's lookup tests before it
  // hands out the old event.
  ASSERT_OK(loop_->CalendarWriteEvent(ctx_, "me@example.com", "delete", "me@example.com", (*first)->APIEventID,
                                      std::nullopt));
  // With an empty table the create below must find the cancelled row through the stored key.
  restart();
  auto anew = loop_->CalendarWriteEvent(ctx_, "me@example.com", "create", "", "", keyed);
  ASSERT_OK(anew);
  ASSERT_TRUE(*anew);
  EXPECT_NE((*anew)->APIEventID, (*first)->APIEventID);
  // Three inserts in all: the first create, the later start, and the one made anew after the
  // delete.
  EXPECT_EQ(fake_->Count("events.insert"), 3u);
}

TEST_F(CalendarGridTest, DeletingAGoneEventSucceedsAndCancelsTheRow) {
  auto made = loop_->CalendarWriteEvent(ctx_, "me@example.com", "create", "me@example.com", "", Meeting());
  ASSERT_OK(made);
  const std::string id = (*made)->APIEventID;
  fake_->CancelEvent("me@example.com", id);  // deleted at the provider meanwhile
  // The event is already cancelled at the provider, yet the delete counts as done and the hub's
  // row follows.
  auto gone = loop_->CalendarWriteEvent(ctx_, "me@example.com", "delete", "me@example.com", id, std::nullopt);
  ASSERT_OK(gone);
  ASSERT_TRUE(*gone);
  EXPECT_TRUE((*gone)->Event.Cancelled);
  auto never = loop_->CalendarWriteEvent(ctx_, "me@example.com", "delete", "me@example.com", "nope", std::nullopt);
  ASSERT_OK(never);
  // Success without a row: the hub has no event "nope" to mark or return.
  EXPECT_FALSE(*never);
}

// The cases share one loop and host, and what a case arranges stays in force for those after it,
// so their order matters.
TEST_F(CalendarGridTest, RefusalsComeBeforeAnyProviderCall) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string address, op, event_id;
    bool with_event;
    const char* want;
  };
  // The two cases that change the account come last. The password account still has the read-only
  // scopes of the case before it and gets 422, not 403, because the client is checked before the
  // scopes.
  const Case cases[] = {
      {"unknown account", [] {}, "nobody@example.com", "create", "", true, "404 not_found"},
      {"op with a capital", [] {}, "me@example.com", "Create", "", true, "400 bad_request"},
      {"create without event", [] {}, "me@example.com", "create", "", false, "400 bad_request"},
      {"update with a blank id", [] {}, "me@example.com", "update", "  ", true, "400 bad_request"},
      {"delete with a blank id", [] {}, "me@example.com", "delete", " ", false, "400 bad_request"},
      {"a grant without write", [&] { host_.scopes = "https://www.googleapis.com/auth/calendar.readonly"; },
       "me@example.com", "create", "", true, "403 write_scope_missing"},
      {"a password account", [&] { SetCredential("gmail", "pw", "password"); }, "me@example.com", "create", "",
       true, "422 no_calendar_api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto got = loop_->CalendarWriteEvent(ctx_, c.address, c.op, "", c.event_id,
                                         c.with_event ? std::optional(Meeting()) : std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(Code(got.error()), c.want);
    // The fake's log is not cleared between cases, so this covers the cases before as well.
    EXPECT_TRUE(fake_->Requests().empty());
  }
}

TEST_F(CalendarGridTest, FreeBusyBounds) {
  fake_->SetBusy("bob@corp.example", json::array({{{"start", "2025-03-03T09:00:00Z"}, {"end", "2025-03-03T10:00:00Z"}}}));
  struct Case {
    const char* what;
    std::string from, to;
    bool ok;
  };
  // From 1 March, 31 days of March and 30 of April make 61 and lead to 1 May, so 2 May is exactly
  // 62 days. The second case is one second past it.
  const Case cases[] = {
      {"exactly 62 days", "2025-03-01T00:00:00Z", "2025-05-02T00:00:00Z", true},
      {"62 days and a second", "2025-03-01T00:00:00Z", "2025-05-02T00:00:01Z", false},
      {"to equal to from", "2025-03-01T00:00:00Z", "2025-03-01T00:00:00Z", false},
      {"not a time", "soon", "2025-03-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = loop_->CalendarFreeBusy(ctx_, "me@example.com", {"bob@corp.example"}, c.from, c.to);
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (c.ok) {
      ASSERT_EQ(got->size(), 1u);
      // The answer holds one entry for the one address asked about, with the one busy time given
      // to the fake.
      ASSERT_EQ((*got)[0].Busy.size(), 1u);
      EXPECT_EQ((*got)[0].Busy[0].StartUTC, "2025-03-03T09:00:00Z");
    } else {
      EXPECT_EQ(Code(got.error()), "400 bad_request");
    }
  }
  // Set after the loop, since this scope would refuse the accepted case as well. Editing events
  // does not include finding free times, and the refusal is told from a missing read scope by its
  // code.
  host_.scopes = "https://www.googleapis.com/auth/calendar.events";
  auto refused = loop_->CalendarFreeBusy(ctx_, "me@example.com", {"bob@corp.example"}, "2025-03-01T00:00:00Z",
                                         "2025-03-02T00:00:00Z");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "403 freebusy_scope_missing");
}

TEST_F(CalendarGridTest, TheListShowsEachCalendarsState) {
  // Set before the sync, which records the grant; the writable checks below depend on that record.
  host_.scopes = "https://www.googleapis.com/auth/calendar";
  loop_->kick(account_, true);  // stores the list, syncs both calendars, records the grant
  // Hidden after it has synced, so its state must come from the user's choice and not from the
  // sync record.
  ASSERT_OK(db::SetCalendarHidden(db(), account_, "team", true));
  hc::CalendarListWire list;
  auto found = loop_->CalendarList("me@example.com", &list);
  ASSERT_OK(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(list.Provider, "google");
  EXPECT_EQ(list.State, "ok");
  ASSERT_EQ(list.Calendars.size(), 2u);
  EXPECT_EQ(list.Calendars[0].SyncState, "ok");
  // Hiding wins over the finished sync, which would otherwise read as ok.
  EXPECT_EQ(list.Calendars[1].SyncState, "off");
  // Hiding a calendar does not take the write right away, and the blanks around the id are
  // trimmed.
  EXPECT_TRUE(HubCalendarWritable(&db(), account_, " team "));
  // A calendar that is not on the account's list is not writable, even though the account's grant
  // allows writing.
  EXPECT_FALSE(HubCalendarWritable(&db(), account_, "elsewhere"));

  // With a calendar id left out, a create goes to the list's primary one.
  auto made = loop_->CalendarWriteEvent(ctx_, "me@example.com", "create", " ", "", Meeting());
  ASSERT_OK(made);
  // The blank id was resolved from the stored list, so the row names the real calendar and not the
  // word "primary".
  EXPECT_EQ((*made)->APICalendarID, "me@example.com");

  auto unknown = loop_->CalendarList("nobody@example.com", &list);
  ASSERT_OK(unknown);
  // The call succeeds, and the address being unknown shows in the value alone.
  EXPECT_FALSE(*unknown);
}

// Checks the mapping by itself, without a loop or a fake provider.
TEST(CalendarGridErrors, ProviderFailuresAsDevicesSeeThem) {
  struct Case {
    Error err;
    bool write;
    int status;
    const char* code;
  };
  // Two of the errors are wrapped, as they may be on their way up, and must be recognised all the
  // same. The same missing scope gives two codes, depending on the write flag.
  const Case cases[] = {
      {Wrap("create", ca::ErrScopeMissing), true, 403, "write_scope_missing"},
      {ca::ErrScopeMissing, false, 403, "read_scope_missing"},
      {ca::ErrNotAllowed, true, 403, "not_allowed"},
      {Wrap("update", ca::MakeHTTPError(404, "gone")), true, 404, "not_found"},
      {ca::MakeHTTPError(400, "bad time"), true, 400, "bad_request"},
      {ca::MakeHTTPError(500, "boom"), true, 502, "provider_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    auto g = classifyGridErr(c.err, c.write);
    EXPECT_EQ(g.Status, c.status);
    EXPECT_EQ(g.Code, c.code);
  }
  // A 400 passes the provider's own words on, so the device can tell what was wrong with its
  // request.
  EXPECT_EQ(classifyGridErr(ca::MakeHTTPError(400, "bad time"), true).Message, "calendar api: http 400: bad time");
}

// The shared request fixtures of the calendar routes, carried out against
// the Google fake: each answer has the keys of its answer fixture, with the
// request's own values in them.
std::string HubFixture(const std::string& name) {
  // A file that cannot be opened gives an empty string, which json::parse rejects by throwing, so
  // a missing answer fixture fails the test.
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/calendar/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the keys of one level alone, so nested objects are compared by calls of their own. As a
// set, the order of keys does not count.
std::set<std::string> KeysOf(const json& j) {
  std::set<std::string> out;
  for (const auto& [k, _] : j.items()) out.insert(k);
  return out;
}

// Runs create, update, delete and free/busy in turn on one event; the later steps need the id the
// create returned.
TEST_F(CalendarGridTest, TheSharedRequestFixturesGiveAnswersOfTheSharedShape) {
  namespace hc = services::hubclient;
  const json result = json::parse(HubFixture("event_result.json"));
  auto create = hc::ParseEventWire(HubFixture("event_create.json"));
  ASSERT_OK(create);
  auto made = loop_->CalendarWriteEvent(ctx_, "me@example.com", create->Op, create->CalendarID, create->EventID,
                                        create->Event);
  ASSERT_OK(made);
  ASSERT_TRUE(*made);
  const json got = json::parse(hc::EncodeEventResult({*made, {}}));
  EXPECT_EQ(KeysOf(got), KeysOf(result));
  EXPECT_EQ(KeysOf(got["event"]), KeysOf(result["event"]));
  // These values follow from the request, so they must equal the fixture's. The id and others set
  // by the provider or the hub differ from run to run and are compared by key alone.
  for (const char* k : {"summary", "location", "description", "apiCalendarId", "apiSource", "allDay"}) {
    EXPECT_EQ(got["event"][k], result["event"][k]) << k;
  }
  EXPECT_EQ(got["event"]["attendees"][0]["email"], "ann@example.com");
  EXPECT_FALSE(got["event"]["videoUrl"].get<std::string>().empty());  // "addVideoCall"

  // The update and delete fixtures name the event "evt-1": the created
  // one stands in for it.
  const std::string id = (*made)->APIEventID;
  auto update = hc::ParseEventWire(HubFixture("event_update.json"));
  ASSERT_OK(update);
  auto moved = loop_->CalendarWriteEvent(ctx_, "me@example.com", update->Op, update->CalendarID, id, update->Event);
  ASSERT_OK(moved);
  ASSERT_TRUE(*moved);
  const json after = json::parse(hc::EncodeEventResult({*moved, {}}));
  // The update turns the event into an all-day one, and its answer must still have the full set of
  // keys.
  EXPECT_EQ(KeysOf(after["event"]), KeysOf(result["event"]));
  EXPECT_EQ(after["event"]["summary"], "Planning (moved)");
  EXPECT_EQ(after["event"]["allDay"], true);
  EXPECT_EQ(after["event"]["description"], "The agenda is attached.");  // "keepDescription"

  auto del = hc::ParseEventWire(HubFixture("event_delete.json"));
  ASSERT_OK(del);
  // The fixture's delete carries the created event's id, and the row it answers with is the
  // cancelled one.
  auto gone = loop_->CalendarWriteEvent(ctx_, "me@example.com", del->Op, del->CalendarID, id, del->Event);
  ASSERT_OK(gone);
  ASSERT_TRUE(*gone);
  EXPECT_TRUE((*gone)->Event.Cancelled);

  auto fb = hc::ParseFreeBusyWire(HubFixture("freebusy_request.json"));
  ASSERT_OK(fb);
  // Just ann is given a busy time, so the other address asked about comes back without one.
  fake_->SetBusy("ann@example.com", json::array({{{"start", "2025-03-04T09:00:00Z"}, {"end", "2025-03-04T10:00:00Z"}}}));
  auto busy = loop_->CalendarFreeBusy(ctx_, "me@example.com", fb->Emails, fb->From, fb->To);
  ASSERT_OK(busy);
  const json want = json::parse(HubFixture("freebusy_results.json"));
  const json answer = json::parse(hc::EncodeFreeBusyResults(*busy));
  EXPECT_EQ(KeysOf(answer), KeysOf(want));
  ASSERT_EQ(answer["results"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(KeysOf(answer["results"][i]), KeysOf(want["results"][i]));
  EXPECT_EQ(answer["results"][1]["email"], "ann@example.com");
  ASSERT_EQ(answer["results"][1]["busy"].size(), 1u);
  // The busy entries sit at different places: in the answer with ann, the second result, and in
  // the fixture with the first. Just their keys are compared, so that does not matter.
  EXPECT_EQ(KeysOf(answer["results"][1]["busy"][0]), KeysOf(want["results"][0]["busy"][0]));
  EXPECT_EQ(answer["results"][1]["busy"][0]["startUtc"], "2025-03-04T09:00:00Z");
}

}  // namespace
}  // namespace kestiva::server::hubcalendar
