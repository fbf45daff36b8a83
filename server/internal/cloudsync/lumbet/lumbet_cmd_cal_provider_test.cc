// The phone's event writes, free/busy and to-do scheduling through the real
// executor and the hub calendar, against a loopback Google Calendar: one
// provider call per command, what the provider then holds, its failures in
// the phone's words, an event the provider made but the hub could not store,
// and a to-do whose event went away returned to the list and published.
#include <gtest/gtest.h>

#include "core/calendarapi/clients/google.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/sync_state.h"
#include "core/db/checklist/checklist.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/sync_service.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"
#include "server/internal/cloudsync/oauth_refresher.h"
#include "testing/fake_gcal/fake_gcal.h"

namespace kestiva::server::cloudsync {
namespace lumbet_cmd_cal_provider_test {
namespace {

namespace ca = calendarapi;
using json = nlohmann::json;
using Fake = kestiva::testing::FakeGoogleCalendar;
using reader_fixture::kOwn;

// Hands the Google client the same bearer text for every request, so the tests depend on no token
// refresh. The context is ignored and the call cannot fail.
class FixedToken : public ca::TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("gcal-token"); }
};

// Commands go in through Call and pass through the real executor to a ca::Google client that talks
// to fake_. The tests then compare three places: the reply to the phone, the requests and events
// the provider holds, and the hub's own rows and published records. SetUp makes the account look
// signed in, with calendars listed and writing granted. Without any one of these a command could
// be refused before it reaches the provider.
class LumbetProviderCalendarTest : public reader_fixture::ReaderTest {
 protected:
  void SetUp() override {
    // The provider listens on loopback, which the network guard would otherwise refuse. The
    // setting outlives the test, so TearDown turns it off again.
    netguard::SetAllowPrivateForTesting(true);
    auto f = Fake::Start(kOwn);
    ASSERT_OK(f);
    fake_ = std::move(*f);
    fake_->AddCalendar({{"id", kOwn}, {"summary", "Me"}, {"primary", true}, {"accessRole", "owner"}});
    fake_->AddCalendar({{"id", "team"}, {"summary", "Team"}, {"accessRole", "writer"}});
    // Installed before the base SetUp, so that whatever it starts already finds this factory. The
    // lambda ignores the token source it is given and reads fake_ and clock_ when it is called, so
    // it must not outlive the fixture. A credential other than gmail with oauth2 gets no provider
    // at all.
    calendarProviderFactory = [this](std::shared_ptr<ca::TokenSource>,
                                     const hubcalendar::CalendarCredential& c) -> std::shared_ptr<ca::Provider> {
      if (c.provider != "gmail" || c.authType != "oauth2") return nullptr;
      auto g = std::make_shared<ca::Google>();
      g->Tokens = std::make_shared<FixedToken>();
      g->BaseURL = fake_->BaseURL();
      g->AccountEmail = c.address;
      // The client shares the fixture's clock, so its idea of now is the test's and not the
      // machine's.
      g->clock = &clock_;
      return g;
    };
    ReaderTest::SetUp();

    // The account is signed in with Google and its session runs; its
    // calendars are stored as a calendar pass leaves them.
    ASSERT_OK(us_->db->Exec("UPDATE accounts SET provider = 'gmail', auth_method = 'oauth2' WHERE id = ?", {account_}));
    StandinCredential c;
    c.AccountEmail = kOwn;
    c.Provider = "gmail";
    c.AuthType = "oauth2";
    accountSession s;
    s.session = std::make_shared<services::sync::PersistentSession>(*us_->svc, account_);
    s.cancel = [] {};
    s.email = kOwn;
    {
      // The three maps are written under the user state's own mutex, because the session that runs
      // beside the test can read them. All three use the same account id as key.
      std::lock_guard lk(us_->mu);
      us_->creds[account_] = {c, "refresh-1"};
      us_->sessions[account_] = s;
      us_->refreshers[account_] = std::make_shared<oauthRefresher>("refresh-1", "gmail");
    }
    // These rows mirror the two calendars added to the provider above, with the same ids and
    // access roles. If the two sides differed, a command could pass the hub's check and then fail
    // at the provider, or the other way round.
    db::CalendarListEntry primary, team;
    primary.AccountID = team.AccountID = account_;
    primary.Provider = team.Provider = "google";
    primary.CalendarID = kOwn;
    primary.Primary = true;
    primary.AccessRole = "owner";
    team.CalendarID = "team";
    team.AccessRole = "writer";
    team.Position = 1;
    ASSERT_OK(db::ReplaceCalendarList(*us_->db, account_, {primary, team}));
    // The grant is stored under "google", the name the calendar rows use, while the account row
    // and the credential say "gmail". Both names are needed for one account.
    ASSERT_OK(db::SetCalendarAPIWriteGranted(*us_->db, account_, "google", true));

    // Gives the group the identifier that later shows up in the record keys, as in "G1|" plus the
    // to-do's UID.
    PlaceInGroup("G1");
  }
  // The base fixture goes down first, while the factory and the provider are still in place for
  // anything that is finishing. Only then are the two process-wide settings put back.
  void TearDown() override {
    ReaderTest::TearDown();
    calendarProviderFactory = nullptr;
    netguard::SetAllowPrivateForTesting(false);
  }

  // Targets "team", where the user is a writer and not the owner, so these tests also show that
  // the writer role is enough to create an event.
  json Event(const json& event) {
    return {{"type", "event_create"}, {"groupId", group_}, {"accountId", account_}, {"calendarId", "team"},
            {"event", event}};
  }
  // The title is padded with spaces on purpose: the tests expect "Lunch" at the provider and in
  // the reply, which shows that the hub trims it.
  static json Lunch() {
    return {{"summary", "  Lunch  "},
            {"start", "2023-11-20T12:00:00Z"},
            {"end", "2023-11-20T13:00:00Z"},
            {"description", "Bring notes"},
            {"attendees", {{{"email", "bo@example.org"}, {"name", "Bo"}}}}};
  }
  // The one request of that route since `since` requests; fails the test
  // when there is not exactly one.
  Fake::Recorded Only(const std::string& method, size_t since) {
    std::vector<Fake::Recorded> got;
    auto all = fake_->Requests();
    for (size_t i = since; i < all.size(); ++i) {
      // Counts event routes only, so calendar list or free/busy requests made meanwhile do not
      // disturb the result. The watch route also lies under /events, so it has to be left out by
      // name.
      if (all[i].method == method && all[i].path.find("/events") != std::string::npos &&
          all[i].path.find("/events/watch") == std::string::npos) {
        got.push_back(all[i]);
      }
    }
    EXPECT_EQ(got.size(), 1u) << method;
    // The expectation above does not stop the test, so an empty record is returned instead of
    // reading the front of an empty list.
    return got.empty() ? Fake::Recorded{} : got.front();
  }
  // Taken before and after a command, an equal sum shows that no create, change or delete reached
  // the provider.
  size_t Writes() { return fake_->Count("events.insert") + fake_->Count("events.patch") + fake_->Count("events.delete"); }
  // Stores an open to-do under a fresh UID and returns its row id. When the insert fails the
  // expectation marks the test failed and the caller gets 0.
  int64_t AddToDo(const std::string& text) {
    db::ChecklistItem item;
    item.UID = db::NewChecklistUID();
    item.Text = text;
    item.WeekOf = "2023-11-19";
    auto row = db::AddManualChecklistTask(*us_->db, group_, item);
    EXPECT_TRUE(row && row->has_value());
    return row && row->has_value() ? (*row)->ID : 0;
  }
  // Reads the row anew on each call, so a test sees what the last command left. A missing row
  // fails the test and gives an empty item.
  db::ChecklistItem ToDo(int64_t id) {
    auto r = db::GetChecklistItem(*us_->db, group_, id);
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? **r : db::ChecklistItem{};
  }
  // An empty end is left out of the command altogether, so the executor has to choose the length
  // itself.
  json Schedule(int64_t id, const std::string& start, const std::string& end = "") {
    json cmd = {{"type", "task_schedule"}, {"groupId", group_}, {"taskId", id}, {"start", start},
                {"timeZone", "Europe/Paris"}};
    if (!end.empty()) cmd["end"] = end;
    return Call(cmd);
  }

  // Declared in the fixture, so it is destroyed after TearDown has cleared the factory that refers
  // to it.
  std::unique_ptr<Fake> fake_;
};

// Follows one event through create, two changes and delete. Each step uses the id and the provider
// state left by the step before, so the order matters.
TEST_F(LumbetProviderCalendarTest, AnEventCreatedChangedAndDeletedAtTheProvider) {
  // The request log only grows. Its length now is the index from which Only starts looking, which
  // keeps earlier traffic out.
  size_t seen = fake_->Requests().size();
  auto made = Call(Event(Lunch()));
  ASSERT_EQ(made["ok"], true) << made.dump();
  ASSERT_EQ(fake_->Count("events.insert"), 1u);
  const Fake::Recorded insert = Only("POST", seen);
  EXPECT_EQ(insert.path, "/calendar/v3/calendars/team/events");
  const json sent = json::parse(insert.body);
  EXPECT_EQ(sent["summary"], "Lunch");
  ASSERT_EQ(sent["attendees"].size(), 1u);
  EXPECT_EQ(sent["attendees"][0]["email"], "bo@example.org");
  // The update and delete commands below name the event by this id and give no calendar. The hub
  // must find "team" itself from what it stored at creation, which the request paths then prove.
  const std::string id = made["event"]["apiEventId"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(made["event"]["title"], "Lunch");
  EXPECT_EQ(made["event"]["calendarId"], "team");
  EXPECT_EQ(made["event"]["startUtc"], "2023-11-20T12:00:00Z");
  // value_or turns a missing event into a null value, so the comparison fails cleanly instead of
  // reading an empty optional.
  EXPECT_EQ(fake_->Event("team", id).value_or(json())["summary"], "Lunch");

  // A change that leaves the description as it was does not send it: the
  // provider keeps its own; a changed one is sent.
  struct Change {
    std::string summary, description;
    bool sends_description;
  } changes[] = {{"Lunch with Bo", "Bring notes", false}, {"Lunch with Bo", "Bring slides", true}};
  // The first change alters only the title, so its patch must lack the description. The second
  // keeps the title and turns "Bring notes" into "Bring slides", so its patch must carry it.
  for (const Change& c : changes) {
    SCOPED_TRACE(c.description);
    json event = Lunch();
    event["summary"] = c.summary;
    event["description"] = c.description;
    seen = fake_->Requests().size();
    auto changed = Call({{"type", "event_update"}, {"groupId", group_}, {"accountId", account_}, {"eventId", id},
                         {"event", event}});
    ASSERT_EQ(changed["ok"], true) << changed.dump();
    EXPECT_EQ(changed["event"]["title"], c.summary);
    const Fake::Recorded patch = Only("PATCH", seen);
    EXPECT_EQ(patch.path, "/calendar/v3/calendars/team/events/" + id);
    EXPECT_EQ(json::parse(patch.body).contains("description"), c.sends_description) << patch.body;
    // Checked after both changes: leaving the field out of the patch must not have erased the
    // provider's text.
    EXPECT_EQ(fake_->Event("team", id).value_or(json())["description"], c.description);
  }

  seen = fake_->Requests().size();
  EXPECT_EQ(Call({{"type", "event_delete"}, {"groupId", group_}, {"accountId", account_}, {"eventId", id}}),
            (json{{"ok", true}, {"eventId", id}}));
  EXPECT_EQ(Only("DELETE", seen).path, "/calendar/v3/calendars/team/events/" + id);
  // The provider keeps a deleted event under its id with status "cancelled", so the lookup still
  // finds it.
  EXPECT_EQ(fake_->Event("team", id).value_or(json())["status"], "cancelled");
  // The cancelled event is no longer the phone's to change: nothing more
  // reaches the provider.
  const size_t writes = Writes();
  EXPECT_EQ(Call({{"type", "event_update"}, {"groupId", group_}, {"accountId", account_}, {"eventId", id},
                  {"event", Lunch()}}),
            Refusal("You cannot change this event."));
  EXPECT_EQ(Call({{"type", "event_delete"}, {"groupId", group_}, {"accountId", account_}, {"eventId", id}}),
            Refusal("You cannot change this event."));
  EXPECT_EQ(Writes(), writes);
}

TEST_F(LumbetProviderCalendarTest, TheProvidersFailuresInThePhonesWords) {
  // The update and delete cases need an event that exists, so that the refusal comes from the
  // provider and not from the hub's own check.
  auto made = Call(Event(Lunch()));
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["event"]["apiEventId"];
  const json update = {{"type", "event_update"}, {"groupId", group_}, {"accountId", account_}, {"eventId", id},
                       {"event", Lunch()}};
  const json remove = {{"type", "event_delete"}, {"groupId", group_}, {"accountId", account_}, {"eventId", id}};
  // The reason picks the sentence as well as the status. A 403 with "forbidden" speaks of this
  // event, while a 403 with "insufficientPermissions" speaks of calendar editing being off.
  struct Case {
    std::string route;
    Fake::Failure failure;
    json cmd;
    std::string sentence;
  } cases[] = {
      {"events.insert", {403, {"forbidden"}}, Event(Lunch()), "You cannot change this event."},
      {"events.insert", {403, {"insufficientPermissions"}}, Event(Lunch()), "Calendar editing is not turned on."},
      {"events.insert", {400, {"invalid"}}, Event(Lunch()), "Check the title, the start and the end of the event."},
      {"events.insert", {500, {"backendError"}}, Event(Lunch()), "Kestiva cannot do that now. Try again later."},
      {"events.patch", {404, {"notFound"}}, update, "Kestiva cannot find this event."},
      {"events.patch", {403, {"requiredAccessLevel"}}, update, "You cannot change this event."},
      {"events.delete", {403, {"forbiddenForNonOrganizer"}}, remove, "You cannot change this event."},
      {"events.delete", {503, {"backendError"}}, remove, "Kestiva cannot do that now. Try again later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + std::to_string(c.failure.status));
    fake_->FailNext(c.route, c.failure);
    // The count includes calls that are made to fail, so a rise of exactly one means the command
    // went out once and was not repeated.
    const size_t calls = fake_->Count(c.route);
    EXPECT_EQ(Call(c.cmd), Refusal(c.sentence));
    EXPECT_EQ(fake_->Count(c.route), calls + 1) << "one call, not retried";
  }
  // Nothing of it reached the calendar: the one event stands as made.
  auto ev = fake_->Event("team", id);
  ASSERT_TRUE(ev);
  // Still "confirmed" after two failed deletes, and still "Lunch" after two failed changes.
  EXPECT_EQ((*ev)["status"], "confirmed");
  EXPECT_EQ((*ev)["summary"], "Lunch");
  EXPECT_EQ(fake_->Count("events.insert"), 5u);  // the first, then the four refused
}

TEST_F(LumbetProviderCalendarTest, AnEventTheProviderMadeIsAnsweredWhenTheHubCannotStoreIt) {
  // The trigger makes SQLite abort every insert into calendar_events while other tables stay
  // writable. The create therefore succeeds at the provider and fails only when the hub stores the
  // event.
  ASSERT_OK(us_->db->Exec(
      "CREATE TRIGGER full BEFORE INSERT ON calendar_events BEGIN SELECT RAISE(ABORT, 'disk full'); END", {}));
  auto made = Call(Event(Lunch()));
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["event"]["title"], "Lunch");
  // One insert shows that the failed store did not lead to a second request to the provider.
  EXPECT_EQ(fake_->Count("events.insert"), 1u);
}

TEST_F(LumbetProviderCalendarTest, FreeAndBusyTimesOfAtMostTwentyPeopleOverAtMostSixtyTwoDays) {
  fake_->SetBusy("bo@example.org", json::array({{{"start", "2023-11-20T09:00:00Z"}, {"end", "2023-11-20T10:00:00Z"}}}));
  // The first two entries become the same person once trimmed and put in lower case, and the third
  // has no "@", so these three leave one address.
  json emails = {" BO@example.org ", "bo@example.org", "no-at-sign"};
  // Adds p101 to p124, which makes 25 usable addresses with Bo. The first twenty are kept in
  // order: Bo at index 0, then p101 to p119, so index 19 is p119.
  for (int i = 1; i <= 24; ++i) emails.push_back("p" + std::to_string(100 + i) + "@example.org");
  // From 15 November to 16 January is 16 + 31 + 15 = 62 days, exactly the longest span allowed,
  // and it must reach the provider unchanged.
  auto got = Call({{"type", "freebusy"}, {"groupId", group_}, {"accountId", account_}, {"emails", emails},
                   {"from", "2023-11-15T00:00:00Z"}, {"to", "2024-01-16T00:00:00Z"}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  ASSERT_EQ(fake_->Count("freeBusy"), 1u);
  json asked;
  for (const auto& r : fake_->Requests()) {
    if (r.path.find("/freeBusy") != std::string::npos) asked = json::parse(r.body);
  }
  ASSERT_EQ(asked["items"].size(), 20u) << asked.dump();
  EXPECT_EQ(asked["items"][0]["id"], "bo@example.org");
  EXPECT_EQ(asked["items"][19]["id"], "p119@example.org");
  EXPECT_EQ(asked["timeMin"], "2023-11-15T00:00:00Z");
  EXPECT_EQ(asked["timeMax"], "2024-01-16T00:00:00Z");
  // Asserted before the first result is read, since indexing an empty list in the lines below
  // would not be valid.
  ASSERT_FALSE(got["results"].empty());
  EXPECT_EQ(got["results"][0]["email"], "bo@example.org");
  ASSERT_EQ(got["results"][0]["busy"].size(), 1u);
  EXPECT_EQ(got["results"][0]["busy"][0]["startUtc"], "2023-11-20T09:00:00Z");

  // The group's calendar account is found without naming it; a sign-in
  // without the free/busy right is the phone's sentence.
  fake_->FailNext("freeBusy", {403, {"insufficientPermissions"}});
  EXPECT_EQ(Call({{"type", "freebusy"}, {"groupId", group_}, {"emails", {"bo@example.org"}},
                  {"from", "2023-11-15T00:00:00Z"}, {"to", "2023-11-16T00:00:00Z"}}),
            Refusal("Sign in to this account again to find free times."));
  // The second count shows that the refusal came from the provider after one call.
  EXPECT_EQ(fake_->Count("freeBusy"), 2u);
}

TEST_F(LumbetProviderCalendarTest, ScheduledToDosMakeOneEventEach) {
  // The column `until` is the expected end. With no end, 09:00 becomes 09:30. In the second case
  // 10:00+01:00 is 09:00 UTC and the end at 08:00 lies before it, so the half hour applies again.
  // An end after the start is kept.
  struct Case {
    std::string text, start, end, until;
  } cases[] = {
      {"Plan trip", "2023-11-20T09:00:00Z", "", "2023-11-20T09:30:00Z"},
      {"Call the bank", "2023-11-20T10:00:00+01:00", "2023-11-20T08:00:00Z", "2023-11-20T09:30:00Z"},
      {"Write report", "2023-11-21T14:00:00Z", "2023-11-21T16:00:00Z", "2023-11-21T16:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const int64_t id = AddToDo(c.text);
    // These three baselines are taken after the to-do is added, so what is counted afterwards
    // belongs to the scheduling alone.
    const size_t inserts = fake_->Count("events.insert");
    const size_t seen = fake_->Requests().size();
    const size_t calls = RecordCalls();
    auto got = Schedule(id, c.start, c.end);
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["task"]["state"], "scheduled");
    ASSERT_EQ(fake_->Count("events.insert"), inserts + 1);
    const Fake::Recorded insert = Only("POST", seen);
    // The primary calendar, which the user owns.
    EXPECT_EQ(insert.path, std::string("/calendar/v3/calendars/") + kOwn + "/events");
    const json sent = json::parse(insert.body);
    EXPECT_EQ(sent["summary"], c.text);
    EXPECT_EQ(sent["end"]["dateTime"], c.until) << insert.body;
    // The presence test must come first: reading a missing key of a const json object is not
    // allowed. An absent list and an empty one both count as nobody invited.
    EXPECT_FALSE(sent.contains("attendees") && !sent["attendees"].empty());

    const db::ChecklistItem row = ToDo(id);
    EXPECT_EQ(row.State, "scheduled");
    // Account and calendar hold the same text here because the primary calendar's id is the
    // account's own address.
    EXPECT_EQ(row.SchedAccount, kOwn);
    EXPECT_EQ(row.SchedCalendar, kOwn);
    EXPECT_EQ(row.SchedSource, "google");
    // The id is used next to look up the event at the provider, so an empty one ends the test
    // here.
    ASSERT_FALSE(row.SchedEvent.empty());
    EXPECT_TRUE(fake_->Event(kOwn, row.SchedEvent));
    auto writes = CallsSince(calls);
    // Scheduling publishes one batch with one record, which carries the provider's event id so
    // that other devices can link to the same event.
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].size(), 1u);
    EXPECT_EQ(writes[0][0].key, "G1|" + row.UID);
    EXPECT_EQ(writes[0][0].payload["state"], "scheduled");
    EXPECT_EQ(writes[0][0].payload["schedEvent"], row.SchedEvent);

    // Again: the to-do is on the calendar already.
    auto again = Schedule(id, c.start, c.end);
    EXPECT_EQ(again["task"]["state"], "scheduled");
    EXPECT_EQ(fake_->Count("events.insert"), inserts + 1) << "no second event";
  }
}

TEST_F(LumbetProviderCalendarTest, SchedulingThatFailsAtTheProviderLeavesTheToDoOpen) {
  struct Case {
    Fake::Failure failure;
    std::string sentence;
  } cases[] = {
      {{403, {"insufficientPermissions"}}, "Calendar editing is not turned on."},
      {{403, {"forbidden"}}, "Calendar editing is not turned on."},
      {{500, {"backendError"}}, "Kestiva cannot do that now. Try again later."},
  };
  // One to-do serves all the cases. Each failure has to leave it open, or the next attempt would
  // not reach the provider and the count of three below would be short.
  const int64_t id = AddToDo("Plan trip");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    fake_->FailNext("events.insert", c.failure);
    const size_t calls = RecordCalls();
    EXPECT_EQ(Schedule(id, "2023-11-20T09:00:00Z"), Refusal(c.sentence));
    EXPECT_EQ(ToDo(id).State, "open");
    EXPECT_EQ(RecordCalls(), calls) << "nothing published";
  }
  EXPECT_EQ(fake_->Count("events.insert"), 3u);
  // Setting an open to-do to open is accepted, which shows that the failures left nothing that
  // blocks later commands.
  EXPECT_EQ(Call({{"type", "task_state"}, {"groupId", group_}, {"taskId", id}, {"state", "open"}})["task"]["state"],
            "open");
}

TEST_F(LumbetProviderCalendarTest, AToDoTheHubCannotMarkIsAnsweredOnceTheProviderHasItsEvent) {
  // The provider takes the event; the hub then cannot link it to the to-do.
  // Answering that as a failure would have the phone try again and make a
  // second event.
  const int64_t id = AddToDo("Plan trip");
  // The trigger fires only for updates that set sched_event, so the to-do can still be read and
  // only the link to the event fails.
  ASSERT_OK(us_->db->Exec(
      "CREATE TRIGGER full BEFORE UPDATE OF sched_event ON checklist_items BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END",
      {}));
  auto got = Schedule(id, "2023-11-20T09:00:00Z");
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["task"]["id"], id);
  EXPECT_EQ(got["task"]["state"], "open") << "the to-do as it stands";
  EXPECT_EQ(fake_->Count("events.insert"), 1u);
}

TEST_F(LumbetProviderCalendarTest, AToDoWhoseEventWentAwayIsBackOnTheListAndPublished) {
  const int64_t id = AddToDo("Plan trip");
  ASSERT_EQ(Schedule(id, "2023-11-20T09:00:00Z")["ok"], true);
  // Kept as a copy, because the row loses its event id when it returns to the list and the event
  // id and UID are needed below.
  const db::ChecklistItem scheduled = ToDo(id);
  ASSERT_EQ(scheduled.State, "scheduled");

  // The event is deleted (here from the phone's calendar view); the next
  // snapshot build finds it cancelled and returns the to-do to the list.
  ASSERT_EQ(Call({{"type", "event_delete"}, {"groupId", group_}, {"accountId", account_},
                  {"eventId", scheduled.SchedEvent}})["ok"],
            true);
  // The mark is taken before snapshots are switched on, so a record published by the very first
  // build is counted too.
  const size_t calls = RecordCalls();
  PhoneOf(*engine_)->EnableSnapshots([](const std::string&) {});
  ASSERT_EQ(Call({{"type", "refresh"}})["ok"], true);
  EXPECT_EQ(ToDo(id).State, "open");
  EXPECT_EQ(ToDo(id).SchedEvent, "");
  std::vector<reader_fixture::Written> tasks;
  // A build may publish records of other kinds, so only those in the checklist_task namespace are
  // gathered.
  for (const auto& batch : CallsSince(calls)) {
    for (const auto& w : batch) {
      if (w.ns == "checklist_task") tasks.push_back(w);
    }
  }
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].key, "G1|" + scheduled.UID);
  EXPECT_EQ(tasks[0].payload["state"], "open");
  // The field is left out of the payload altogether, not sent as an empty text.
  EXPECT_FALSE(tasks[0].payload.contains("schedEvent")) << tasks[0].payload.dump();

  // The next build has nothing to return.
  const size_t after = RecordCalls();
  // A second build must not publish the to-do again: the row is open and has no event left to look
  // up.
  ASSERT_EQ(Call({{"type", "refresh"}})["ok"], true);
  for (const auto& batch : CallsSince(after)) {
    for (const auto& w : batch) EXPECT_NE(w.ns, "checklist_task");
  }
}

}  // namespace
}  // namespace lumbet_cmd_cal_provider_test
}  // namespace kestiva::server::cloudsync
