// The user's calendar settings: working hours, which calendars show, day
// labels; what each stores, what it records for the other devices, and how
// a record from another device is applied.
#include "core/services/calendar/settings.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/calendar/day_labels.h"
#include "core/db/calendar/lists.h"
#include "core/services/calendar/fixture_test.h"
#include "core/services/calendar/meeting_request.h"
#include "core/services/calendar/service.h"
#include "core/services/calendar/working_hours.h"

namespace kestiva::services::calendar {
namespace {

// Covers the pure helpers, which need neither store nor service.
TEST(WorkingHoursForm, ClocksAndNormalisation) {
  struct Clock {
    std::string text;
    std::optional<int> want;
  };
  // Clocks read as minutes after midnight: " 09:30 " is 9 * 60 + 30 = 570. The hour may have one
  // digit, the minutes need exactly two, and 24:00 is the latest time accepted.
  for (const Clock& c : std::vector<Clock>{{"9:00", 540},
                                            {" 09:30 ", 570},
                                            {"24:00", 1440},
                                            {"24:01", std::nullopt},
                                            {"9:0", std::nullopt},
                                            {"9:000", std::nullopt},
                                            {"0900", std::nullopt},
                                            {"-1:00", std::nullopt},
                                            {"9:60", std::nullopt}}) {
    EXPECT_EQ(parseClock(c.text), c.want) << c.text;
  }
  WorkingHours in;
  // Day numbers run from 0 to 6, so the entry for day 9 is dropped and the result still has seven
  // days.
  in.Days = {{1, true, "8:00", "12:30"},  {2, true, "17:00", "09:00"}, {6, true, "10:00", "24:00"},
             {9, true, "10:00", "11:00"}, {1, false, "07:00", "15:00"}};
  in.TimeZone = " ../../../etc/passwd ";
  in.MeetingMinutes = 50;
  auto [payload, n] = WorkingHoursPayload(in);
  ASSERT_EQ(n.Days.size(), 7u);
  // A later entry replaces an earlier one; a day ending before it starts is
  // off; other days keep the defaults.
  EXPECT_FALSE(n.Days[1].On);
  // A day that is switched off keeps its own hours: 07:00 comes from the second entry for day 1.
  EXPECT_EQ(n.Days[1].Start, "07:00");
  EXPECT_FALSE(n.Days[2].On);
  // The reversed day does not keep its 17:00 start but goes back to the default hours.
  EXPECT_EQ(n.Days[2].Start, "09:00");
  EXPECT_TRUE(n.Days[6].On);
  EXPECT_EQ(n.Days[6].End, "24:00");
  EXPECT_TRUE(n.Days[3].On);
  EXPECT_FALSE(n.Days[0].On);
  // Text that names no time zone is stored as empty.
  EXPECT_EQ(n.TimeZone, "");
  EXPECT_EQ(n.MeetingMinutes, 45);
  // Finding the text at position 0 makes this a prefix test. The payload is compared as text, so
  // the order of its fields matters too.
  EXPECT_EQ(payload.rfind(R"({"days":[{"day":0,"on":false,"start":"09:00","end":"17:00"},)", 0), 0u) << payload;
  EXPECT_NE(payload.find(R"("timeZone":"","meetingMinutes":45,"clock24h":false})"), std::string::npos) << payload;
  // Lengths go to the nearest quarter of an hour, between 15 and 240 minutes: 22 is closer to 15,
  // 23 is closer to 30. Zero and negative lengths give the default of 30.
  for (auto [m, want] : std::vector<std::pair<int, int>>{{0, 30}, {-5, 30}, {10, 15}, {22, 15}, {23, 30}, {500, 240}}) {
    WorkingHours h;
    h.MeetingMinutes = m;
    EXPECT_EQ(NormalizeWorkingHours(h).MeetingMinutes, want) << m;
  }
  // This label is built from the last part of the zone's name, with the underscore as a space. A
  // zone without a name is shown by its offset: -210 minutes is UTC-03:30.
  EXPECT_EQ(TimeZoneLabel("America/Argentina/Buenos_Aires", *tz::Load("America/Argentina/Buenos_Aires"),
                          RealClock().Now()),
            "Buenos Aires time");
  EXPECT_EQ(TimeZoneLabel("", tz::Zone::Fixed("", std::chrono::minutes(-210)), RealClock().Now()), "UTC-03:30");
  EXPECT_EQ(TimeZoneLabel("", tz::Zone::UTC(), RealClock().Now()), "UTC+00:00");
}

// Wires a real service to the fixture's store and hub client, with a recording emitter and outbox,
// so that a test can check what was stored, queued, announced and posted after each call.
class SettingsTest : public testing::HubCalendarTest {
 protected:
  void SetUp() override {
    testing::HubCalendarTest::SetUp();
    events_ = std::make_shared<testing::RecordingEmitter>();
    svc_.DB = db_;
    svc_.Events = events_;
    svc_.Outbox = &outbox_;
    svc_.Hub = client_;
    // Background work runs at once, so the hub's request is seen.
    svc_.RunBackground = [](const std::string&, std::function<void(const Context&)> fn) {
      fn(Context::Background());
    };
    // The hub and the device start with the same two calendars: the account's own, which is the
    // primary one, and a shared one that may be switched off.
    HubCalendars({{"me@example.com", "owner"}, {"team", "reader"}});
    Calendars(account_, {{"me@example.com", "owner"}, {"team", "reader"}});
  }
  // Taking the names also empties the recording, so each call returns only the events since the
  // last one.
  std::vector<std::string> Names() { return events_->Take(); }

  std::shared_ptr<testing::RecordingEmitter> events_;
  outbox::RecordingOutbox outbox_;
  // Declared after the outbox because it holds a plain pointer to it: members are destroyed in
  // reverse order, so the service goes first.
  CalendarService svc_;
};

// Follows the hours from the defaults through a save here to records from another device. The
// steps share one store, so their order matters.
TEST_F(SettingsTest, WorkingHoursSaveRecordAndApply) {
  // Nothing is stored yet, so these are the defaults, with day 1 on.
  WorkingHours got = svc_.GetWorkingHours();
  EXPECT_FALSE(got.Saved);
  EXPECT_TRUE(got.Days[1].On);
  WorkingHours h = DefaultWorkingHours();
  h.Days[3].On = false;
  h.TimeZone = "Europe/Paris";
  h.Clock24h = true;
  auto saved = svc_.SetWorkingHours(h);
  ASSERT_OK(saved);
  EXPECT_TRUE(saved->Saved);
  EXPECT_EQ(saved->EffectiveTimeZone, "Europe/Paris");
  EXPECT_EQ(saved->TimeZoneLabel, "Central European Time");
  EXPECT_EQ(Names(), std::vector<std::string>{"calendar:working-hours-changed"});
  ASSERT_EQ(outbox_.Records().size(), 1u);
  // A copy, because its payload is used again below as the record that changes nothing.
  const auto rec = outbox_.Records()[0];
  EXPECT_EQ(rec.ns, "calendar_working_hours");
  EXPECT_EQ(rec.key, "user");
  // Saving the same hours again records again but tells nobody.
  ASSERT_OK(svc_.SetWorkingHours(h));
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(outbox_.Records().size(), 2u);

  // Another device's record.
  struct Case {
    std::string name, key, payload;
    bool deleted, changed;
    bool saved_after;
  };
  WorkingHours other = DefaultWorkingHours();
  other.MeetingMinutes = 60;
  const std::string other_payload = WorkingHoursPayload(other).first;
  const std::vector<Case> cases = {
      {"someone else's key", "group-1", other_payload, false, false, true},
      {"not the stored form", "user", R"({"days":"monday"})", false, false, true},
      {"no days", "user", R"({"days":[]})", false, false, true},
      {"the same hours", "user", rec.payload, false, false, true},
      {"new hours", " user ", other_payload, false, true, true},
      {"deleted", "user", "", true, true, false},
      {"deleted again", "user", "", true, false, false},
  };
  // Each case starts from what the one before left. The first four must leave the saved hours
  // alone, the fifth replaces them, and of the two deletions only the first finds something to
  // remove.
  for (const auto& c : cases) {
    auto changed = ApplySyncedWorkingHours(&db(), c.key, c.payload, c.deleted);
    ASSERT_OK(changed);
    EXPECT_EQ(*changed, c.changed) << c.name;
    EXPECT_EQ(svc_.GetWorkingHours().Saved, c.saved_after) << c.name;
  }
  // The deletion brought back the default of 30 in place of the 60 from the other device's record.
  EXPECT_EQ(svc_.GetWorkingHours().MeetingMinutes, 30);
  // Still the two records of the local saves: applying another device's record must queue none, or
  // devices would keep sending each other the same change.
  EXPECT_EQ(outbox_.Records().size(), 2u);
}

// Follows one switch to all the places it must reach: the local store, the page, the outbox and
// the hub's own store.
TEST_F(SettingsTest, VisibilityStoresRecordsAndTellsTheHub) {
  ASSERT_OK(svc_.SetCalendarVisible(account_, " team ", false));
  auto hidden = db::HiddenCalendars(db(), db::AccountScope::Only({account_}));
  ASSERT_OK(hidden);
  EXPECT_EQ((*hidden)[account_], std::set<std::string>{"team"});
  EXPECT_EQ(Names(), std::vector<std::string>{"calendars:changed"});
  ASSERT_EQ(outbox_.Records().size(), 1u);
  EXPECT_EQ(outbox_.Records()[0].ns, "calendar_visibility");
  // The address half of the key comes from the outbox, and the recording one names an account by
  // its number. The id half was trimmed from " team ".
  EXPECT_EQ(outbox_.Records()[0].key, "account-" + std::to_string(account_) + "|team");
  // Hidden is the live state of the record, so switching off must not mark it deleted.
  EXPECT_FALSE(outbox_.Records()[0].deleted);
  // The request can be counted right away only because the fixture runs background work inside the
  // call.
  ASSERT_EQ(hub_->Count("/calendar/visibility"), 1u);
  EXPECT_EQ(Json::parse(hub_->Requests().back().body)["visible"], false);
  auto on_hub = db::HiddenCalendars(routes_->store(), db::AccountScope::Only({hub_account_}));
  ASSERT_OK(on_hub);
  EXPECT_EQ((*on_hub)[hub_account_], std::set<std::string>{"team"});

  // Switching it back on deletes the record.
  ASSERT_OK(svc_.SetCalendarVisible(account_, "team", true));
  EXPECT_TRUE(outbox_.Records().back().deleted);
  // The primary calendar stays on; a hub from before the route is no
  // failure.
  EXPECT_EQ(svc_.SetCalendarVisible(account_, "me@example.com", false).Message(),
            "the primary calendar cannot be switched off");
  // A blank id is refused after trimming, before the store is touched.
  EXPECT_EQ(svc_.SetCalendarVisible(account_, " ", false).Message(),
            "set calendar visible: missing accountId or calendarId");
  // The route now answers like one that does not exist, which the push treats as success. Other
  // hub errors would not show in this result either, as the push only logs them.
  hub_->SetMode("/calendar/visibility", Missing());
  EXPECT_OK(svc_.SetCalendarVisible(account_, "team", false));
  // An account that does not sync keeps its choice on this device.
  outbox_.Clear();
  outbox_.SetAccountSyncs(account_, false);
  // The call still succeeds and stores the choice; only the record stays away.
  ASSERT_OK(svc_.SetCalendarVisible(account_, "team", true));
  EXPECT_TRUE(outbox_.Records().empty());

  // Records from another device, by address.
  struct Case {
    std::string key;
    bool hidden;
    bool handled, changed;
  };
  const std::vector<Case> cases = {
      {"ME@example.com|team", true, true, true},
      {"me@example.com|team", true, true, false},
      {"me@example.com|team", false, true, true},
      {"nobody@example.com|team", true, false, false},
      {"me@example.com|", true, true, false},
      {"no bar", true, true, false},
  };
  // The cases run in order on one store, where the calendar is visible at first. The second
  // repeats the first and so changes nothing, and the third shows the calendar again. The unknown
  // address is the one case left unhandled; the two malformed keys are handled without effect.
  for (const auto& c : cases) {
    auto got = ApplySyncedCalendarVisibility(&db(), c.key, c.hidden);
    ASSERT_OK(got);
    EXPECT_EQ(got->handled, c.handled) << c.key;
    EXPECT_EQ(got->changed, c.changed) << c.key;
  }
}

// Checks how a label is cleaned on its way to the store and the outbox, and which day keys and
// records are refused.
TEST_F(SettingsTest, DayLabels) {
  ASSERT_OK(svc_.SetDayLabel(" 2025-03-04 ", "  Off\tsite   day "));
  EXPECT_EQ(Names(), std::vector<std::string>{"calendar:day-labels-changed"});
  auto labels = svc_.ListDayLabels("2025-03-01", "2025-03-31");
  ASSERT_OK(labels);
  ASSERT_EQ(labels->size(), 1u);
  // The tab and the run of spaces each become one space, and the outer blanks go.
  EXPECT_EQ((*labels)[0].Label, "Off site day");
  ASSERT_EQ(outbox_.Records().size(), 1u);
  EXPECT_EQ(outbox_.Records()[0].ns, "calendar_day_label");
  EXPECT_EQ(outbox_.Records()[0].key, "2025-03-04");
  EXPECT_EQ(outbox_.Records()[0].payload, R"({"label":"Off site day"})");
  // Forty characters at most, counted as characters.
  ASSERT_OK(svc_.SetDayLabel("2025-03-05", std::string(30, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" +
                                               "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
  labels = svc_.ListDayLabels("2025-03-05", "2025-03-05");
  ASSERT_OK(labels);
  // Thirty plain letters and twelve accented ones went in, and ten of the twelve remain. That is
  // 40 characters but 50 bytes, so a cut by bytes would fail here.
  EXPECT_EQ((*labels)[0].Label, std::string(30, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" +
                                    "\xC3\xA9\xC3\xA9\xC3\xA9");
  // An empty label clears the day and deletes the record.
  ASSERT_OK(svc_.SetDayLabel("2025-03-04", " "));
  EXPECT_TRUE(outbox_.Records().back().deleted);
  // The first has the right form but names no real day; the other three have 9, 8 and 13
  // characters instead of 10.
  for (const char* bad : {"2025-02-30", "2025-3-04", "20250304", "2025-03-04T00"}) {
    EXPECT_EQ(svc_.SetDayLabel(bad, "x").Message().rfind("set day label: ", 0), 0u) << bad;
  }
  // Records from another device.
  EXPECT_TRUE(*ApplySyncedDayLabel(&db(), "2025-04-01", R"({"label":" Trip "})", false));
  // The earlier " Trip " was stored trimmed, so this label is equal and nothing changes.
  EXPECT_FALSE(*ApplySyncedDayLabel(&db(), "2025-04-01", R"({"label":"Trip"})", false));
  // April has 30 days, so the key is refused and the label never read.
  EXPECT_FALSE(*ApplySyncedDayLabel(&db(), "2025-04-31", R"({"label":"Trip"})", false));
  EXPECT_FALSE(*ApplySyncedDayLabel(&db(), "2025-04-02", R"({"label":7})", false));
  EXPECT_TRUE(*ApplySyncedDayLabel(&db(), "2025-04-01", "", true));
  labels = svc_.ListDayLabels("2025-04-01", "2025-04-30");
  ASSERT_OK(labels);
  EXPECT_TRUE(labels->empty());
}

// Checks which stored messages count as asking for a meeting.
TEST_F(SettingsTest, MeetingRequests) {
  struct Case {
    std::string id, sender, subject, preview;
    bool request;
  };
  // The last two cases also ask for a call, but come from an automatic sender and from the user's
  // own address, so the sender alone must rule them out.
  const std::vector<Case> cases = {
      {"ask", "ann@example.com", "Quick question", "Could we schedule a call next week to go over it?", true},
      {"plain", "ann@example.com", "Lunch menu", "The menu is attached.", false},
      {"bot", "no-reply@corp.example", "Let's meet", "Could we schedule a call next week?", false},
      {"own", "me@example.com", "Let's meet", "Could we schedule a call next week?", false},
  };
  for (const auto& c : cases) {
    // The service is given only an id and reads the message from the store, so each case is
    // inserted first, with a uid of its own.
    ASSERT_OK(db().Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, preview, timestamp) "
        "VALUES (?, ?, ?, ?, '', ?, ?, ?, '2025-03-01T10:00:00Z')",
        {c.id, account_, inbox_, ++next_uid_, c.sender, c.subject, c.preview}));
    auto got = svc_.IsMeetingRequest(c.id);
    ASSERT_OK(got);
    EXPECT_EQ(got->IsRequest, c.request) << c.id;
    // A positive answer must also say how it was reached and which words led to it.
    if (c.request) {
      EXPECT_EQ(got->Source, "rules");
      EXPECT_FALSE(got->Phrase.empty());
    }
  }
  // An invitation asks through its card, not as a meeting request.
  Message("inv", "boss@corp.example",
          {testing::Invite("u1", "20250304T090000Z", "20250304T100000Z")});
  auto got = svc_.IsMeetingRequest("inv");
  ASSERT_OK(got);
  EXPECT_FALSE(got->IsRequest);
  // An unknown id is answered with no request rather than an error.
  got = svc_.IsMeetingRequest("missing");
  ASSERT_OK(got);
  EXPECT_FALSE(got->IsRequest);
}

}  // namespace
}  // namespace kestiva::services::calendar
