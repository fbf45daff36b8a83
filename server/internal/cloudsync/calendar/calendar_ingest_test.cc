// The hub reads invitations out of an account's mail after its sync
// passes: a Gmail account synced by the engine against the loopback Gmail
// and OAuth fakes gets the invitation of its inbox as a calendar event.
#include <nlohmann/json.hpp>

#include "core/db/accounts/accounts.h"
#include "core/netguard/netguard.h"
#include "core/oauth/oauth.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/hubcalendar/calendar_loop.h"
#include "testing/fake_gmail/fake_gmail.h"
#include "testing/fake_oauth/fake_oauth.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;

constexpr char kInviteeAddr[] = "me@gmail.com";

std::string Invitation(TimePoint at) {
  const std::string start = FormatRFC3339(at + 72h);
  auto ical = [](std::string t) {
    std::erase(t, '-');
    std::erase(t, ':');
    return t;
  };
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
      "UID:planning-1@example.com\r\nSEQUENCE:0\r\nDTSTAMP:" +
      ical(FormatRFC3339(at)) + "\r\nDTSTART:" + ical(start) + "\r\nDTEND:" + ical(FormatRFC3339(at + 73h)) +
      "\r\nSUMMARY:Quarterly planning\r\nORGANIZER:mailto:boss@example.com\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:me@gmail.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return "From: Boss <boss@example.com>\r\nTo: me@gmail.com\r\nSubject: Invitation: Quarterly planning\r\nDate: " +
         FormatRFC3339(at) +
         "\r\nMessage-ID: <invite-1@example.com>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
         "You are invited.\r\n--b1\r\nContent-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n"
         "Content-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n" +
         ics + "--b1--\r\n";
}

class CalendarIngestEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    auto o = kestiva::testing::FakeOAuthServer::Start();
    ASSERT_OK(o);
    oauth_ = std::move(*o);
    oauth::Settings s;
    s.endpoints.google_token_url = oauth_->GoogleTokenURL();
    oauth::SetSettings(s);
    auto g = kestiva::testing::FakeGmailServer::Start(kInviteeAddr);
    ASSERT_OK(g);
    gmail_ = std::move(*g);
    auto* o_ptr = oauth_.get();
    gmail_->AcceptTokensWhere([o_ptr](const std::string& t) { return o_ptr->IsValidAccessToken(t); });
    const TimePoint at = RealClock().Now() - 24h;
    gmail_->AddMessage(Invitation(at), {"INBOX"}, UnixMillis(at));
    StandinCredential c;
    c.AccountEmail = kInviteeAddr;
    c.Provider = "gmail";
    c.AuthType = "oauth2";
    Deposit("u1", c, oauth_->IssueRefreshToken(oauth::kDefaultGoogleClientID));
  }
  void TearDown() override {
    EngineTest::TearDown();
    gmail_.reset();
    oauth_.reset();
    oauth::SetSettings(oauth::Settings());
    netguard::SetAllowPrivateForTesting(false);
  }
  int64_t Events(const std::shared_ptr<userSync>& us) {
    db::Row r = us->db->QueryRow(
        "SELECT COUNT(*) FROM calendar_events WHERE ical_uid = 'planning-1@example.com' AND summary = ?",
        {std::string("Quarterly planning")});
    return r.ok() ? r.Int64(0) : -1;
  }

  std::unique_ptr<kestiva::testing::FakeOAuthServer> oauth_;
  std::unique_ptr<kestiva::testing::FakeGmailServer> gmail_;
};

TEST_F(CalendarIngestEngineTest, TheInvitationOfAnInboxReachesTheCalendarAfterTheFirstPass) {
  MakeEngine(false);
  engine_->Endpoints.gmail_api_root = gmail_->BaseURL();
  engine_->configureUser = [](userSync& us) {
    us.backfillPause = [](int) { return Duration(1ms); };
    us.warmPace = warmPacing{1h, 1h, 1h, 1h};
    us.hist->seedSleeper = [](const Context& c, Duration) { return !c.Done(); };
  };
  ASSERT_OK(engine_->StartAccount(Context::Background(), "u1", kInviteeAddr));
  auto us = engine_->getUserSync("u1");
  ASSERT_OK(us);
  // The first pass stores the invitation, and a sync pass's kick reads it
  // in; a kick that came before the message was stored waits 10 minutes,
  // so the pass is run here too once the message is in.
  const int64_t id = db::AccountIDByEmail(*(*us)->db, kInviteeAddr)->value_or(0);
  ASSERT_TRUE(Eventually([&] {
    db::Row r = (*us)->db->QueryRow("SELECT COUNT(*) FROM emails WHERE message_id LIKE '%invite-1@example.com%'");
    return r.ok() && r.Int64(0) == 1;
  }));
  ASSERT_OK(calendarOf(*us)->runIngest(Context::Background(), id));
  EXPECT_EQ(Events(*us), 1);
  db::Row part = (*us)->db->QueryRow("SELECT state FROM email_calendar_parts LIMIT 1");
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part.Text(0), "parsed");
}

}  // namespace
}  // namespace kestiva::server::cloudsync
