// Event writes and free/busy through the hub: what is sent, what the
// desktop keeps of the answer, who is told, and the sentences of every
// refusal.
#include "core/services/calendar/writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "core/base/json.h"
#include "core/services/calendar/fixture_test.h"
#include "core/services/calendar/hub_errors.h"
#include "core/services/calendar/notify.h"
#include "core/services/calendar/service.h"

namespace kestiva::services::calendar {
namespace {

using db::Provider;
using db::Timed;

// Counts listener calls for the whole process and is never reset, so a test notes the value before
// a step and compares afterwards.
std::atomic<int> g_changes{0};

// The fixture gives one account two calendars, one it owns and one it may only read. The hub's
// store and the desktop's are separate databases here, and the same account has its own id in
// each.
class WritesTest : public testing::HubCalendarTest {
 protected:
  void SetUp() override {
    testing::HubCalendarTest::SetUp();
    // The initializer of a static runs once per process, so the listener is registered once
    // however many tests pass through SetUp.
    static bool listening = [] {
      OnCalendarDataChanged([] { ++g_changes; });
      return true;
    }();
    (void)listening;
    HubCalendars({{"me@example.com", "owner"}, {"team", "reader"}});
    Calendars(account_, {{"me@example.com", "owner"}, {"team", "reader"}});
    // Someone else's meeting on the calendar the user only reads, on both
    // sides.
    auto theirs = Timed("t1", "2025-03-05T10:00:00Z", "2025-03-05T11:00:00Z", hub_account_);
    theirs.OrganizerEmail = "boss@corp.example";
    routes_->PutRows(hub_account_, {Provider(theirs, "team", "ev-team")});
    // The same event is reused for the desktop's store under the desktop's account id. The hub's
    // row was built from it above, so the id may change only after that.
    theirs.AccountID = account_;
    PutAPI({Provider(theirs, "team", "ev-team")});
    svc_.DB = db_;
    svc_.Hub = client_;
    // Fixed zones keep the results independent of the zone of the machine that runs the tests.
    svc_.Zones = [] { return CalendarZones{tz::Zone::UTC(), tz::Zone::UTC()}; };
  }
  // The variable belongs to the process. A failed ASSERT leaves a test early, so it is cleared
  // here too, or later tests would run with editing turned off.
  void TearDown() override { ::unsetenv("KESTIVA_CALENDAR_WRITE"); }

  // A valid create request. CalendarID and EventID stay empty, and so does SetAttendees although
  // there is an attendee; a test that wants an update fills in EventID.
  CalendarEventRequest Meeting() {
    CalendarEventRequest r;
    r.AccountID = account_;
    r.Summary = "  Planning ";
    r.StartUTC = "2025-03-04T09:00:00Z";
    r.EndUTC = "2025-03-04T10:00:00Z";
    r.Attendees = {{"ann@example.com", "Ann"}};
    r.AddVideoCall = true;
    return r;
  }
  // Searches from the newest request back, so a later request to another path does not hide the
  // last write. Gives a null Json when no write was sent.
  Json LastBody() {
    auto reqs = hub_->Requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
      if (it->path == "/calendar/event") return Json::parse(it->body);
    }
    return Json();
  }

  CalendarService svc_;
};

TEST_F(WritesTest, CreateUpdateDeleteKeepTheHubsAnswerAndTellTheReminders) {
  int before = g_changes;
  auto created = svc_.CreateEvent(Meeting());
  ASSERT_OK(created);
  ASSERT_TRUE(*created);
  const AgendaEvent& e = **created;
  // The outer spaces of the summary come back unchanged: nothing on the way trims them.
  EXPECT_EQ(e.Summary, "  Planning ");
  EXPECT_EQ(e.StartUTC, "2025-03-04T09:00:00Z");
  // The request named no calendar, so the event went to the one the user owns.
  EXPECT_EQ(e.CalendarID, "me@example.com");
  EXPECT_FALSE(e.VideoURL.empty());
  EXPECT_TRUE(e.Editable);
  Json sent = LastBody();
  EXPECT_EQ(sent["op"], "create");
  EXPECT_EQ(sent["calendarId"], "me@example.com");
  EXPECT_EQ(sent["event"]["setAttendees"], true);
  EXPECT_FALSE(sent["event"].contains("keepDescription"));
  // The hub is told the account by its address, since the numeric id has a meaning only in one
  // database.
  EXPECT_EQ(hub_->Requests().back().account, "me@example.com");
  EXPECT_GT(g_changes, before);

  // The desktop holds the provider row at once, before any pull.
  auto local = db::GetAPICalendarRowByEventID(db(), account_, "google", e.APIEventID);
  ASSERT_OK(local);
  ASSERT_TRUE(*local);
  // The stored row carries the desktop's account id, not the one the hub uses for the same
  // account.
  EXPECT_EQ((*local)->Event.AccountID, account_);
  ASSERT_EQ((*local)->Attendees.size(), 1u);
  EXPECT_EQ((*local)->Attendees[0].Email, "ann@example.com");
  EXPECT_TRUE(HubEditableEvent(&db(), account_, e.APIEventID));

  CalendarEventRequest change = Meeting();
  // An update is addressed by the provider's event id; the iCalendar UID is what Get looks up
  // further down.
  change.EventID = e.APIEventID;
  change.Summary = "Planning, moved";
  change.StartUTC = "2025-03-04T11:00:00Z";
  change.EndUTC = "2025-03-04T12:00:00Z";
  change.KeepDescription = true;
  before = g_changes;
  auto updated = svc_.UpdateEvent(change);
  ASSERT_OK(updated);
  EXPECT_EQ((*updated)->Summary, "Planning, moved");
  EXPECT_EQ((*updated)->StartUTC, "2025-03-04T11:00:00Z");
  sent = LastBody();
  EXPECT_EQ(sent["op"], "update");
  EXPECT_EQ(sent["event"]["keepDescription"], true);
  // Both requests leave SetAttendees false. The create above still sent true, while an update
  // passes the flag on as it is, even with an attendee in the request.
  EXPECT_EQ(sent["event"]["setAttendees"], false);
  EXPECT_GT(g_changes, before);
  EXPECT_EQ(Get(e.ICalUID).StartUTC, "2025-03-04T11:00:00Z");

  before = g_changes;
  ASSERT_OK(svc_.DeleteEvent(account_, "", e.APIEventID));
  EXPECT_GT(g_changes, before);
  // A deleted event keeps its row and is marked cancelled, so it can still be read but no longer
  // counts as editable.
  EXPECT_TRUE(Get(e.ICalUID).Cancelled);
  EXPECT_FALSE(HubEditableEvent(&db(), account_, e.APIEventID));
  // The hub's copy is gone too.
  auto hub_row = db::GetAPICalendarRowByEventID(routes_->store(), hub_account_, "google", e.APIEventID);
  ASSERT_OK(hub_row);
  EXPECT_TRUE((*hub_row)->Event.Cancelled);
}

TEST_F(WritesTest, RefusalsGiveTheirSentences) {
  // One refusal: `setup` spoils the request, the service or the hub, `error` is how the message
  // must begin, and `reaches_hub` tells whether a write request may have gone out before the
  // refusal.
  struct Case {
    std::string name;
    std::function<void(CalendarEventRequest&)> setup;
    std::string error;
    bool reaches_hub;
  };
  const std::vector<Case> cases = {
      {"editing switched off on this device",
       [](CalendarEventRequest&) { ::setenv("KESTIVA_CALENDAR_WRITE", "off", 1); },
       "calendar editing is turned off on this device", false},
      {"no sync server", [this](CalendarEventRequest&) { svc_.Hub = nullptr; },
       "no sync server: calendar changes go through your sync server", false},
      {"sync server not set up",
       [this](CalendarEventRequest&) { ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", "", false)); },
       "no sync server: calendar changes go through your sync server", false},
      {"end before start",
       [](CalendarEventRequest& r) { r.EndUTC = "2025-03-04T08:00:00Z"; },
       "calendar api: the end must be after the start", false},
      {"all-day without dates",
       [](CalendarEventRequest& r) {
         r.AllDay = true;
         // Written in the right shape, but February has no 30th, so the day itself must be checked
         // and not only the pattern.
         r.StartDate = "2025-02-30";
         r.EndDate = "2025-03-01";
       },
       "calendar api: an all-day event needs startDate and endDate as YYYY-MM-DD", false},
      {"zone that is no zone",
       [](CalendarEventRequest& r) { r.TimeZone = "../../etc/passwd"; },
       "calendar api: unknown time zone \"../../etc/passwd\"", false},
      {"someone else's event on a read-only calendar",
       [](CalendarEventRequest& r) { r.EventID = "ev-team"; },
       "you can't change this event", true},
      {"the hub lacks the write grant",
       [this](CalendarEventRequest&) {
         // The sentence is chosen by the hub's error code; the text sent with it is not what the
         // user reads.
         hub_->SetMode("/calendar/event", Refusing("write_scope_missing", "reauthorize", 403));
       },
       "needs re-authorize for calendar editing", true},
      {"the hub has no calendar for the account",
       [this](CalendarEventRequest&) {
         hub_->SetMode("/calendar/event", Refusing("no_calendar_api", "none", 409));
       },
       "this account has no calendar to edit", true},
      {"a hub from before these routes",
       [this](CalendarEventRequest&) { hub_->SetMode("/calendar/event", Missing()); },
       "your sync server does not support calendar editing yet (update it)", true},
      {"the hub's own words",
       [this](CalendarEventRequest&) {
         // Here the hub's text is passed on, after "calendar: ".
         hub_->SetMode("/calendar/event", Refusing("provider_error", "Google said no", 502));
       },
       "calendar: Google said no", true},
  };
  // Each case may leave behind a hub mode, a null hub, the variable or an empty server address, so
  // all of them are put back before the next setup runs.
  for (const auto& c : cases) {
    hub_->ClearRequests();
    hub_->ClearModes();
    svc_.Hub = client_;
    ::unsetenv("KESTIVA_CALENDAR_WRITE");
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL(), false));
    CalendarEventRequest r = Meeting();
    c.setup(r);
    // A case that sets an EventID is tried as an update, the others as a create.
    auto got = r.EventID.empty() ? svc_.CreateEvent(r) : svc_.UpdateEvent(r);
    ASSERT_FALSE(got) << c.name;
    // Only the beginning is compared, so a message may go on after the expected sentence. The full
    // message is printed on a mismatch.
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << c.name << ": " << got.error().Message();
    // A refusal made on the desktop must send nothing. The read-only event does reach the hub,
    // which is the one to refuse it.
    EXPECT_EQ(hub_->Count("/calendar/event") > 0, c.reaches_hub) << c.name;
  }
  // A delete is refused the same way, before any request.
  hub_->ClearRequests();
  hub_->ClearModes();
  ::setenv("KESTIVA_CALENDAR_WRITE", "0", 1);
  // "0" turns editing off just as "off" does in the table above.
  EXPECT_EQ(svc_.DeleteEvent(account_, "", "ev-team").Message(), "calendar editing is turned off on this device");
  ::unsetenv("KESTIVA_CALENDAR_WRITE");
  EXPECT_EQ(svc_.DeleteEvent(account_, "", "ev-team").Message(), "you can't change this event");
  EXPECT_FALSE(Get("t1").Cancelled);
  // Of the two deletes only the second was sent: the first stopped at the switch on this device.
  EXPECT_EQ(hub_->Count("/calendar/event"), 1u);
}

TEST_F(WritesTest, FreeBusyAsksTheHubWithinItsSpan) {
  // This event is put only in the hub's store, so a busy time in the answer can't come from the
  // desktop's own rows.
  auto busy = Timed("b1", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z", hub_account_);
  routes_->PutRows(hub_account_, {Provider(busy, "me@example.com", "ev-b1")});
  auto got = svc_.FreeBusy(account_, {"me@example.com", "stranger@example.com"}, "2025-03-04T00:00:00+01:00",
                           "2025-03-05T00:00:00Z");
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  ASSERT_EQ((*got)[0].Busy.size(), 1u);
  EXPECT_EQ((*got)[0].Busy[0].StartUTC, "2025-03-04T09:00:00Z");
  // An address that can't be looked up carries its own error, and the call as a whole still
  // succeeds.
  EXPECT_EQ((*got)[1].Error, "not available");
  // The span is sent in UTC.
  Json sent = Json::parse(hub_->Requests().back().body);
  // Midnight at +01:00 is 23:00 UTC on the day before.
  EXPECT_EQ(sent["from"], "2025-03-03T23:00:00Z");

  hub_->ClearRequests();
  // From 4 March to 4 June is 31 + 30 + 31 = 92 days, over the limit of 62.
  EXPECT_EQ(svc_.FreeBusy(account_, {"a@b.example"}, "2025-03-04T00:00:00Z", "2025-06-04T00:00:00Z").error().Message(),
            "free/busy: at most 62 days at once");
  EXPECT_EQ(svc_.FreeBusy(account_, {"a@b.example"}, "2025-03-04T00:00:00Z", "2025-03-03T00:00:00Z").error().Message(),
            "free/busy: from and to must be RFC3339 with to after from");
  // Both spans were refused before a request was made.
  EXPECT_EQ(hub_->Count("/calendar/freebusy"), 0u);
  hub_->SetMode("/calendar/freebusy", Refusing("freebusy_scope_missing", "", 403));
  EXPECT_EQ(svc_.FreeBusy(account_, {"a@b.example"}, "2025-03-04T00:00:00Z", "2025-03-05T00:00:00Z").error().Message(),
            "re-authorize this account to find free times");
}

}  // namespace
}  // namespace kestiva::services::calendar
