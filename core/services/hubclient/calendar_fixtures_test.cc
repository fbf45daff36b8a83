// The calendar routes' wire shapes as shared with the hub: every fixture in
// testing/fixtures/hub/calendar reads into its record and writes back as the
// same JSON, so a change of a key or of what is left out shows here and in
// the hub's own run of these files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::services::hubclient {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/calendar/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CalendarWireFixtures, EveryShapeReadsAndWritesBackTheSame) {
  struct Case {
    std::string file;
    std::function<Result<std::string>(const std::string&)> round;
  };
  auto via = [](auto parse, auto encode) {
    return [parse, encode](const std::string& text) -> Result<std::string> {
      auto got = parse(text);
      if (!got) return Fail(got.error());
      return encode(*got);
    };
  };
  const std::vector<Case> cases = {
      {"event_create.json", via(ParseEventWire, EncodeEventWire)},
      {"event_update.json", via(ParseEventWire, EncodeEventWire)},
      {"event_delete.json", via(ParseEventWire, EncodeEventWire)},
      {"event_rsvp.json", via(ParseEventWire, EncodeEventWire)},
      {"event_result.json", via(ParseEventResult, EncodeEventResult)},
      {"freebusy_request.json", via(ParseFreeBusyWire, EncodeFreeBusyWire)},
      {"freebusy_results.json", via(ParseFreeBusyResults, EncodeFreeBusyResults)},
      {"visibility.json", via(ParseVisibilityWire, EncodeVisibilityWire)},
      {"api_events_page.json", via(ParseAPIPage, EncodeAPIPage)},
      {"calendars.json", via(ParseCalendarList, EncodeCalendarList)},
  };
  for (const auto& c : cases) {
    const std::string text = Fixture(c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    auto back = c.round(text);
    ASSERT_OK(back);
    EXPECT_EQ(Json::parse(*back), Json::parse(text)) << c.file;
  }
}

TEST(CalendarWireFixtures, TheFieldsTheDesktopActsOn) {
  auto create = ParseEventWire(Fixture("event_create.json"));
  ASSERT_OK(create);
  ASSERT_TRUE(create->Event);
  EXPECT_TRUE(create->Event->SetAttendees);
  ASSERT_EQ(create->Event->Attendees.size(), 1u);
  EXPECT_EQ(create->Event->Attendees[0].Email, "ann@example.com");
  auto update = ParseEventWire(Fixture("event_update.json"));
  ASSERT_OK(update);
  EXPECT_TRUE(update->Event->KeepDescription);
  EXPECT_TRUE(update->Event->AllDay);
  EXPECT_EQ(update->Event->EndDate, "2025-03-07");
  auto page = ParseAPIPage(Fixture("api_events_page.json"));
  ASSERT_OK(page);
  ASSERT_EQ(page->Events.size(), 2u);
  EXPECT_EQ(page->Next, 8);
  EXPECT_FALSE(page->More);
  EXPECT_EQ(page->Events[0].Rev, 7);
  EXPECT_TRUE(page->Events[0].OrganizerSelf);
  EXPECT_TRUE(page->Events[1].Event.Cancelled);
  auto list = ParseCalendarList(Fixture("calendars.json"));
  ASSERT_OK(list);
  ASSERT_EQ(list->Calendars.size(), 2u);
  EXPECT_TRUE(list->Calendars[1].Unselected);
  EXPECT_EQ(list->Calendars[1].SyncState, "pending");
  HubErrorBody body = ParseHubErrorBody(Fixture("error_not_allowed.json"));
  EXPECT_EQ(body.code, "not_allowed");
  EXPECT_EQ(Json::parse(EncodeHubErrorBody(body.code, body.message)), Json::parse(Fixture("error_not_allowed.json")));
}

}  // namespace
}  // namespace kestiva::services::hubclient
