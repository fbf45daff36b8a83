// Answers to invitations on a synced Google calendar through the hub: the
// provider answered once per answer within 3 minutes, the stored rows and
// the own reply brought in step, and the refusals devices see.
#include <gtest/gtest.h>

#include "core/calendarapi/clients/google.h"
#include "core/db/calendar/calendar.h"
#include "core/netguard/netguard.h"
#include "server/internal/hubcalendar/calendar_grid.h"
#include "server/internal/hubcalendar/fixture_test.h"
#include "testing/fake_gcal/fake_gcal.h"

namespace kestiva::server::hubcalendar {
namespace {

using namespace fixture;
namespace ca = calendarapi;
using json = nlohmann::json;
using namespace std::chrono_literals;
using kestiva::testing::FakeGoogleCalendar;

class CalendarRSVPTest : public CalendarLoopTest {
 protected:
  void SetUp() override {
    CalendarLoopTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto f = FakeGoogleCalendar::Start();
    ASSERT_OK(f);
    fake_ = std::move(*f);
    // The account's own address is the calendar id, the attendee marked as self and, in "mine",
    // the organiser. Both events list the account as a guest, so only the organiser tells them
    // apart.
    fake_->AddCalendar({{"id", "me@example.com"}, {"summary", "Me"}, {"primary", true}, {"accessRole", "owner"}});
    fake_->PutEvent("me@example.com", Invite("inv", "boss@corp.example"));
    fake_->PutEvent("me@example.com", Invite("mine", "me@example.com"));
    loop_->providerFactory = [this](std::shared_ptr<ca::TokenSource>, const CalendarCredential& c) {
      auto g = std::make_shared<ca::Google>();
      g->Tokens = std::make_shared<FixedToken>("gcal-token");
      g->BaseURL = fake_->BaseURL();
      g->AccountEmail = c.address;
      g->clock = &host_.clk;
      return std::shared_ptr<ca::Provider>(g);
    };
    // Needed before any answer: the invitation is looked up in the stored rows, which exist only
    // after a pass.
    loop_->kick(account_, true);  // the rows of both events
    // Drops the requests of that pass, so the tests count only what the answers cause.
    fake_->ClearRequests();
  }
  void TearDown() override {
    netguard::SetAllowPrivateForTesting(false);
    CalendarLoopTest::TearDown();
  }
  json Invite(const std::string& id, const std::string& organiser) {
    // The other guest has declined from the start, so an answer written to the wrong attendee, or
    // one that overwrote the whole list, would show.
    return {{"id", id},
            {"status", "confirmed"},
            {"iCalUID", id + "@corp.example"},
            {"summary", "Meeting " + id},
            {"organizer", {{"email", organiser}}},
            {"attendees", json::array({{{"email", "me@example.com"}, {"self", true}, {"responseStatus", "needsAction"}},
                                       {{"email", "ann@corp.example"}, {"responseStatus", "declined"}}})},
            {"start", {{"dateTime", "2025-03-03T09:00:00Z"}}},
            {"end", {{"dateTime", "2025-03-03T10:00:00Z"}}}};
  }
  size_t Answers() {
    size_t n = 0;
    // An answer is written as a PATCH of the event. The reads that come before it are not counted.
    for (const auto& r : fake_->Requests()) n += r.method == "PATCH";
    return n;
  }
  std::string Code(const Error& e) {
    const auto* g = FindGridError(e);
    // Folds status, code and message into one string, so a table row can state the whole refusal.
    // Any other error becomes readable text and fails the comparison with its own message.
    return g ? std::to_string(g->Status) + " " + g->Code + ": " + g->Message : "not a grid error: " + e.Message();
  }
  Context ctx_ = Context::Background();
  std::unique_ptr<FakeGoogleCalendar> fake_;
};

TEST_F(CalendarRSVPTest, AnAnswerReachesTheProviderOnceAndTheRowsAtOnce) {
  auto before = db::GetAPICalendarRowByEventID(db(), account_, "google", "inv");
  ASSERT_OK(before);
  ASSERT_TRUE(*before);

  // The padded, capitalised word is normalised to "accepted" before it is used. The later call
  // with "accepted" therefore counts as the same answer.
  auto rows = loop_->CalendarRSVP(ctx_, "me@example.com", "inv@corp.example", "", " Yes ");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(Answers(), 1u);
  std::string status;
  // Read from the fake itself, to see what the provider holds and not what the hub believes.
  const json at = *fake_->Event("me@example.com", "inv");
  for (const auto& a : at["attendees"]) {
    if (a.value("self", false)) status = a.value("responseStatus", "");
  }
  EXPECT_EQ(status, "accepted");
  auto after = db::GetAPICalendarRowByEventID(db(), account_, "google", "inv");
  ASSERT_OK(after);
  EXPECT_EQ((*after)->Event.MyPartStat, "ACCEPTED");
  // The revision must rise, or devices that ask for changes since their last one would miss the
  // answer.
  EXPECT_GT((*after)->Rev, (*before)->Rev);
  for (const auto& a : (*after)->Attendees) EXPECT_EQ(a.PartStat, a.Self ? "ACCEPTED" : "DECLINED") << a.Email;
  // The account's own reply is kept apart from the provider rows and must be brought in step as
  // well.
  auto own = db::GetCalendarEvent(db(), account_, "inv@corp.example", "");
  ASSERT_OK(own);
  ASSERT_TRUE(*own);
  EXPECT_EQ((*own)->MyPartStat, "ACCEPTED");

  // The same answer a minute later: every local step again, no second
  // provider call; a different answer goes at once.
  host_.clk.Advance(1min);
  ASSERT_OK(loop_->CalendarRSVP(ctx_, "me@example.com", "inv@corp.example", "", "accepted"));
  // One minute is within the 180 s guard, so the count stays at 1.
  EXPECT_EQ(Answers(), 1u);
  ASSERT_OK(loop_->CalendarRSVP(ctx_, "me@example.com", "inv@corp.example", "", "declined"));
  EXPECT_EQ(Answers(), 2u);
  // Only a minute has passed since the first yes, yet it is sent again: the decline removed the
  // entry for it.
  ASSERT_OK(loop_->CalendarRSVP(ctx_, "me@example.com", "inv@corp.example", "", "accepted"));
  EXPECT_EQ(Answers(), 3u);  // the guard held only the decline
  host_.clk.Advance(3min);
  ASSERT_OK(loop_->CalendarRSVP(ctx_, "me@example.com", "inv@corp.example", "", "accepted"));
  // Exactly 3 minutes later the guard has run out, so even an unchanged answer goes to the
  // provider.
  EXPECT_EQ(Answers(), 4u);
}

TEST_F(CalendarRSVPTest, Refusals) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string uid, rid, answer;
    const char* want;
  };
  // The cases share one fixture and what arrange changes is not undone, so the narrowed scope has
  // to come last or it would decide the cases after it.
  const Case cases[] = {
      {"no UID", [] {}, " ", "", "yes", "400 bad_request: icalUid required"},
      {"an answer it does not know", [] {}, "inv@corp.example", "", "perhaps",
       "400 bad_request: unsupported answer \"perhaps\""},
      {"an invitation by mail only", [] {}, "mailed@corp.example", "", "yes",
       "404 no_api_event: the invitation is not on a synced calendar"},
      {"a recurrence it does not hold", [] {}, "inv@corp.example", "20250310T090000Z", "yes",
       "404 no_api_event: the invitation is not on a synced calendar"},
      {"the organiser's own event", [] {}, "mine@corp.example", "", "yes",
       "403 not_allowed: you are not a guest on this event"},
      {"a grant without write", [&] { host_.scopes = "https://www.googleapis.com/auth/calendar.readonly"; },
       "inv@corp.example", "", "yes",
       "403 write_scope_missing: the account's sign-in does not allow calendar editing; re-authorize it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto got = loop_->CalendarRSVP(ctx_, "me@example.com", c.uid, c.rid, c.answer);
    ASSERT_FALSE(got);
    EXPECT_EQ(Code(got.error()), c.want);
    // This holds for the organiser's event too. That case gets as far as the provider client,
    // which refuses it without writing.
    EXPECT_EQ(Answers(), 0u);
  }
}

}  // namespace
}  // namespace kestiva::server::hubcalendar
