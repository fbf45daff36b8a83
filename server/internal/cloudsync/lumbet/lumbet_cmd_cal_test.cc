// The phone's calendar and availability commands through the real
// executor: showing and hiding a calendar with its record, the checks
// before any provider call, the calendar's failures as sentences, free
// times for a reply, and the working hours read and saved.
#include <gtest/gtest.h>

#include "core/db/accounts/user_settings.h"
#include "core/db/calendar/lists.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_cal.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader_fixture_test.h"
#include "server/internal/hubcalendar/calendar_grid.h"

namespace kestiva::server::cloudsync {
namespace lumbet_cmd_cal_test {
namespace {

using json = nlohmann::json;
using reader_fixture::Written;

// Adds two listed calendars and a working record writer to the base fixture, but no provider, so
// commands here are settled by the hub's own checks and tables. Call gives the reply, CallsSince
// gives the records written, and Hidden or the settings table gives what the hub stored.
class LumbetCalendarTest : public reader_fixture::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    db::CalendarListEntry primary, team;
    primary.AccountID = team.AccountID = account_;
    primary.Provider = team.Provider = "google";
    primary.CalendarID = reader_fixture::kOwn;
    primary.Primary = true;
    primary.AccessRole = "owner";
    team.CalendarID = "team";
    team.AccessRole = "writer";
    team.Position = 1;
    ASSERT_OK(db::ReplaceCalendarList(*us_->db, account_, {primary, team}));
    // The hub program's record writer: one accepting write per record.
    engine_->PutUserRecord = [this](const std::string& user, const std::vector<uint8_t>& dek, const std::string& ns,
                                    const std::string& key, bool deleted, const std::string& payload,
                                    const std::string&) -> Result<std::string> {
      // Builds the record the way the hub does: namespace, key, stamp and deletion mark are filled
      // in first, because SealPayload is given the record along with the payload.
      metasync::SyncRecord r;
      r.Namespace = ns;
      r.LogicalKey = key;
      // The time comes from the fixture's clock in milliseconds, so stamps move only when the test
      // moves the clock.
      r.HLC = metasync::HLC{UnixMillis(clock_.Now()), 0, "kestiva-hub"}.String();
      r.Deleted = deleted;
      auto sealed = metasync::SealPayload(std::string(dek.begin(), dek.end()), r, payload);
      if (!sealed) return Fail(sealed.error());
      r.Payload = *sealed;
      // The write goes to the same store that CallsSince and FailNthRecord work on, so a test can
      // both see it and make it fail. An error from the store reaches the command unchanged.
      auto put = records_.PutRecordsAccepted(user, {r});
      if (!put) return Fail(put.error());
      return r.HLC;
    };
  }
  // Asks the hub's table for this account only. A failed query also reads as not hidden.
  bool Hidden(const std::string& calendar) {
    auto hidden = db::HiddenCalendars(*us_->db, db::AccountScope::Only({account_}));
    return hidden && (*hidden)[account_].count(calendar) > 0;
  }
};

TEST_F(LumbetCalendarTest, ACalendarHiddenAndShownAgain) {
  // The record key is the account's address, a bar and the calendar id. The first step sends "
  // team " with spaces and must still produce this key.
  const std::string key = std::string(reader_fixture::kOwn) + "|team";
  // The steps build on one another. Hiding writes a live record and showing writes the same key as
  // deleted, so a record exists only while the calendar is hidden. The last two steps are refused
  // and must write nothing.
  struct Step {
    std::string calendar;
    bool on;
    json answer;
    std::vector<std::vector<Written>> writes;
    bool hidden;
  } steps[] = {
      {" team ", false, {{"ok", true}, {"accountId", account_}, {"calendarId", "team"}, {"visible", false}},
       {{{"calendar_visibility", key, false, json::object()}}}, true},
      {"team", true, {{"ok", true}, {"accountId", account_}, {"calendarId", "team"}, {"visible", true}},
       {{{"calendar_visibility", key, true, json::object()}}}, false},
      {"invitations", false,
       {{"ok", true}, {"accountId", account_}, {"calendarId", "invitations"}, {"visible", false}},
       {{{"calendar_visibility", std::string(reader_fixture::kOwn) + "|invitations", false, json::object()}}}, false},
      {reader_fixture::kOwn, false, Refusal("The primary calendar cannot be switched off."), {}, false},
      {"nobody", false, Refusal("Kestiva cannot find this calendar."), {}, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.calendar + (s.on ? " on" : " off"));
    const size_t calls = RecordCalls();
    EXPECT_EQ(Call({{"type", "calendar_visible"}, {"groupId", group_}, {"accountId", account_},
                    {"calendarId", s.calendar}, {"on", s.on}}),
              s.answer);
    EXPECT_EQ(CallsSince(calls), s.writes);
    // Always asks about "team", whichever calendar the step names. That is why hiding
    // "invitations" expects false: hiding one calendar must not touch another.
    EXPECT_EQ(Hidden("team"), s.hidden);
  }
}

TEST_F(LumbetCalendarTest, ChecksBeforeAnyProviderCall) {
  // Each command breaks one rule, and its sentence shows which check answered. The two long spans
  // mark the limit: 15 November to 16 January is 62 days and passes on to the account check, while
  // one second more is refused as an unknown day.
  struct Case {
    json cmd;
    std::string error;
  } cases[] = {
      {{{"type", "calendar_visible"}, {"accountId", 999}, {"calendarId", "team"}}, "Kestiva cannot find this calendar."},
      {{{"type", "calendar_visible"}, {"groupId", 0}, {"calendarId", "team"}}, "Kestiva cannot find this calendar."},
      {{{"type", "event_create"}, {"calendarId", "  "}, {"event", {{"summary", "Lunch"}}}},
       "Calendar editing is not turned on."},
      {{{"type", "event_update"}, {"eventId", "ev-unknown"}, {"event", {{"summary", "Lunch"}}}},
       "You cannot change this event."},
      {{{"type", "event_delete"}, {"eventId", "ev-unknown"}}, "You cannot change this event."},
      {{{"type", "freebusy"}, {"groupId", 999}, {"emails", {"bo@example.org"}}}, "Kestiva cannot find this calendar."},
      {{{"type", "freebusy"}, {"emails", {" ", "no-at-sign"}}, {"from", "2023-11-15T00:00:00Z"},
        {"to", "2023-11-16T00:00:00Z"}},
       "Type the email address of a person."},
      {{{"type", "freebusy"}, {"emails", {"bo@example.org"}}, {"from", "2023-11-15T00:00:00Z"},
        {"to", "2024-01-16T00:00:01Z"}},
       "Kestiva does not know that day."},
      {{{"type", "freebusy"}, {"emails", {"bo@example.org"}}, {"from", "2023-11-16T00:00:00Z"},
        {"to", "2023-11-15T00:00:00Z"}},
       "Kestiva does not know that day."},
      // The own account is a password account: it has no provider calendar
      // to ask.
      {{{"type", "freebusy"}, {"emails", {"bo@example.org"}}, {"from", "2023-11-15T00:00:00Z"},
        {"to", "2024-01-16T00:00:00Z"}},
       "No account in this group can show free and busy time."},
  };
  for (auto& c : cases) {
    // Only missing fields are filled in, so the cases that set a group of 0 or 999 on purpose keep
    // it.
    if (!c.cmd.contains("groupId")) c.cmd["groupId"] = group_;
    // Free/busy commands are left without an account, so that the executor has to look for one in
    // the group.
    if (!c.cmd.contains("accountId") && c.cmd["type"] != "freebusy") c.cmd["accountId"] = account_;
    EXPECT_EQ(Call(c.cmd), Refusal(c.error)) << c.cmd.dump();
  }
}

// Calls calendarWriteErr directly, with no database or executor. The sentence depends on the
// error's code: the four kinds of 403 give four different sentences, and the detail text "x"
// appears in none of them.
TEST(LumbetCalendarErrorTest, TheCalendarsFailuresAsSentences) {
  struct Case {
    // The wrapped entry shows that the code is still found beneath added context. An error that
    // carries no such code gets the general "try again later" sentence, as a provider error does.
    Error err;
    std::string sentence;
  } cases[] = {
      {hubcalendar::gridError(404, "not_found", "x"), "Kestiva cannot find this event."},
      {hubcalendar::gridError(400, "bad_request", "x"), "Check the title, the start and the end of the event."},
      {hubcalendar::gridError(403, "not_allowed", "x"), "You cannot change this event."},
      {hubcalendar::gridError(409, "no_calendar_api", "x"), "This account has no calendar to edit."},
      {hubcalendar::gridError(403, "read_scope_missing", "x"), "Sign in to this account again to see its calendar."},
      {hubcalendar::gridError(403, "write_scope_missing", "x"), "Calendar editing is not turned on."},
      {hubcalendar::gridError(403, "freebusy_scope_missing", "x"), "Sign in to this account again to find free times."},
      {Wrap("calendar write", hubcalendar::gridError(403, "not_allowed", "x")), "You cannot change this event."},
      {hubcalendar::gridError(502, "provider_error", "x"), "Kestiva cannot do that now. Try again later."},
      {Error::New("socket closed"), "Kestiva cannot do that now. Try again later."},
  };
  // The original message is printed on a mismatch, so the failing entry can be told from its
  // neighbours.
  for (const Case& c : cases) EXPECT_EQ(calendarWriteErr(c.err).Message(), c.sentence) << c.err.Message();
}

TEST_F(LumbetCalendarTest, FreeTimesForAReply) {
  AddMail("m1");
  // Zeros select the defaults of at most 3 slots of 30 minutes. Values that are too large are
  // brought down, 9 to 5 slots and 500 to 240 minutes, and a length of 5 minutes is raised to 15.
  struct Case {
    int count, duration;
    size_t max_slots;
    int minutes;
  } cases[] = {{0, 0, 3, 30}, {9, 500, 5, 240}, {1, 5, 1, 15}};
  for (const Case& c : cases) {
    auto got = Call({{"type", "availability"}, {"emailId", "m1"}, {"count", c.count}, {"durationMin", c.duration},
                     {"timeZone", "Europe/Paris"}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["durationMin"], c.minutes);
    EXPECT_EQ(got["groupId"], group_);
    EXPECT_EQ(got["timeZone"], "Europe/Paris");
    EXPECT_EQ(got["isRequest"], false);
    // Without this the loop below would pass on an empty list and prove nothing about the length
    // of the slots.
    ASSERT_FALSE(got["slots"].empty());
    // An upper bound and not an exact number, since the count is a limit on how many times are
    // offered.
    EXPECT_LE(got["slots"].size(), c.max_slots);
    for (const auto& s : got["slots"]) {
      auto a = ParseRFC3339(s["start"].get<std::string>()), b = ParseRFC3339(s["end"].get<std::string>());
      ASSERT_TRUE(a && b);
      // The adjusted length must be the real length of every slot, not merely the number echoed in
      // the reply.
      EXPECT_EQ(*b - *a, std::chrono::minutes(c.minutes));
    }
  }
  EXPECT_EQ(Call({{"type", "availability"}, {"emailId", "nope"}}),
            Refusal("Kestiva cannot find this message on your sync server."));
  // Kinds are matched exactly; the last stage refuses the rest.
  EXPECT_EQ(Call({{"type", "Availability"}, {"emailId", "m1"}}),
            Refusal("Kestiva does not support that from your phone yet."));
}

TEST_F(LumbetCalendarTest, WorkingHoursReadAndSaved) {
  // Run before anything is saved, so the zone sent by the phone is the one that takes effect.
  auto read = Call({{"type", "working_hours"}, {"timeZone", "Asia/Tokyo"}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["workingHours"]["effectiveTimeZone"], "Asia/Tokyo") << "nothing saved: the phone's zone";
  EXPECT_EQ(read["workingHours"]["saved"], false);

  // A null value is refused as unknown hours instead of being read as a wish to clear them.
  EXPECT_EQ(Call({{"type", "working_hours_set"}, {"workingHours", nullptr}}),
            Refusal("Kestiva does not know these working hours."));

  // Starts from the hours just read and changes two fields, which also shows that a reply can be
  // sent back as it came.
  json hours = read["workingHours"];
  hours["timeZone"] = "Europe/Paris";
  hours["meetingMinutes"] = 45;
  const size_t calls = RecordCalls();
  // The phone's zone differs from the one in the hours on purpose: if the saved zone did not win,
  // the reply would name Asia/Tokyo.
  auto saved = Call({{"type", "working_hours_set"}, {"workingHours", hours}, {"timeZone", "Asia/Tokyo"}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["workingHours"]["saved"], true);
  EXPECT_EQ(saved["workingHours"]["effectiveTimeZone"], "Europe/Paris") << "the saved zone wins";
  EXPECT_EQ(saved["workingHours"]["meetingMinutes"], 45);
  auto writes = CallsSince(calls);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), 1u);
  EXPECT_EQ(writes[0][0].ns, "calendar_working_hours");
  EXPECT_EQ(writes[0][0].key, "user");
  EXPECT_EQ(writes[0][0].payload["timeZone"], "Europe/Paris");
  // The record carries all seven days, so a device that reads it needs no earlier copy to fill in
  // the rest.
  EXPECT_EQ(writes[0][0].payload["days"].size(), 7u);
  // Read from the settings table directly, to show that the hub changed its own copy as well as
  // publishing the record.
  auto setting = db::GetUserSetting(*us_->db, "global", "calendar.working_hours");
  EXPECT_TRUE(setting && setting->value.find("Europe/Paris") != std::string::npos) << "the hub's own hours";

  // A store that refuses leaves the hub's hours as they were.
  records_.FailNthRecord(1);
  hours["timeZone"] = "America/Chicago";
  // The record store refuses this write, so the command fails as a whole instead of answering with
  // hours that no device will receive.
  EXPECT_EQ(Call({{"type", "working_hours_set"}, {"workingHours", hours}}),
            Refusal("Kestiva cannot do that now. Try again later."));
  // Paris and not Chicago: the hub's own copy must not change when the record could not be stored.
  EXPECT_EQ(Call({{"type", "working_hours"}})["workingHours"]["timeZone"], "Europe/Paris");
}

}  // namespace
}  // namespace lumbet_cmd_cal_test
}  // namespace kestiva::server::cloudsync
