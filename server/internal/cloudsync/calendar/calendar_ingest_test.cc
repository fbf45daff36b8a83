// The hub reads invitations out of an account's mail after its sync
// passes: a Gmail account synced by the engine against the loopback Gmail
// and OAuth fakes gets the invitation of its inbox as a calendar event.
#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/db/accounts/accounts.h"
#include "core/db/calendar/parts.h"
#include "core/services/email/invitation.h"
#include "core/services/lumbet/reader.h"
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

// The engine's calendar doing nothing by itself: no pass reads the mail
// behind a test's back.
class QuietCalendar : public EngineCalendar {
 public:
  void RunLoop(const std::shared_ptr<userSync>&, const Context&, int64_t) override {}
  void KickSync(const std::shared_ptr<userSync>&, int64_t, bool) override {}
  void KickIngest(const std::shared_ptr<userSync>&, int64_t) override {}
  Result<std::vector<db::APICalendarRow>> RSVP(const Context&, const std::string&, const std::string&,
                                               const std::string&, const std::string&, const std::string&) override {
    return Fail(Error::New("no calendar here"));
  }
  std::optional<hubcalendar::CalendarPushStatus> PushStatus(const std::shared_ptr<userSync>&, int64_t) override {
    return std::nullopt;
  }
  std::shared_ptr<calendarapi::Provider> PushStopper(const std::shared_ptr<userSync>&, int64_t) override {
    return nullptr;
  }
  void StopPushAsync(const std::shared_ptr<userSync>&, int64_t, std::shared_ptr<calendarapi::Provider>) override {}
};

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
  // The engine with the user's Gmail account started (its calendar doing
  // nothing by itself when `quiet`); `tune` sets the engine's hooks first.
  std::shared_ptr<userSync> StartUser(bool quiet, const std::function<void(Engine&)>& tune = nullptr) {
    MakeEngine(false);
    if (quiet) engine_->setCalendar(std::make_unique<QuietCalendar>());
    engine_->Endpoints.gmail_api_root = gmail_->BaseURL();
    engine_->configureUser = [](userSync& us) {
      us.backfillPause = [](int) { return Duration(1ms); };
      us.warmPace = warmPacing{1h, 1h, 1h, 1h};
      us.hist->seedSleeper = [](const Context& c, Duration) { return !c.Done(); };
    };
    if (tune) tune(*engine_);
    EXPECT_OK(engine_->StartAccount(Context::Background(), "u1", kInviteeAddr));
    auto us = engine_->getUserSync("u1");
    EXPECT_OK(us);
    return us ? *us : nullptr;
  }
  // The invitation's message once the first pass stored it ("" if never).
  std::string InvitationMail(const std::shared_ptr<userSync>& us) {
    std::string email;
    EXPECT_TRUE(Eventually([&] {
      db::Row r = us->db->QueryRow("SELECT id FROM emails WHERE message_id LIKE '%invite-1@example.com%'");
      if (r.ok()) email = r.Text(0);
      return !email.empty();
    }));
    return email;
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
  auto us = StartUser(false);
  ASSERT_TRUE(us);
  // The first pass stores the invitation, and a sync pass's kick reads it
  // in; a kick that came before the message was stored waits 10 minutes,
  // so the pass is run here too once the message is in.
  const int64_t id = db::AccountIDByEmail(*us->db, kInviteeAddr)->value_or(0);
  ASSERT_FALSE(InvitationMail(us).empty());
  ASSERT_OK(calendarOf(us)->runIngest(Context::Background(), id));
  EXPECT_EQ(Events(us), 1);
  db::Row part = us->db->QueryRow("SELECT state FROM email_calendar_parts LIMIT 1");
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part.Text(0), "parsed");
}


// The hub's first read of an invitation failed while the mail server did
// not answer: that is no verdict. The phone still expects a card, and the
// card the phone asks for reads the invitation on demand now that the
// server answers.
TEST_F(CalendarIngestEngineTest, ACardReadsAgainAnInvitationWhoseFirstReadFailed) {
  auto us = StartUser(true);
  ASSERT_TRUE(us);
  db::Database& db = *us->db;
  const int64_t id = db::AccountIDByEmail(db, kInviteeAddr)->value_or(0);
  const std::string email = InvitationMail(us);
  ASSERT_FALSE(email.empty());
  // The first read as it ends while the server does not answer.
  ASSERT_OK(db::MarkCalendarPart(db, email, id, "error", 0,
                                 "fetch raw source: gmailapi: get message: 503 Backend Error", false));
  auto part = db::CalendarPartState(db, email);
  ASSERT_OK(part);
  ASSERT_EQ(part->state, "error");
  EXPECT_TRUE(services::lumbet::LumbetInvitationPending(&db, email));

  auto cards = calendarCardSource(us, 30s);
  auto ev = services::email::invitationEventForEmail(*cards, db, email);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ICalUID, "planning-1@example.com");
  EXPECT_EQ(Events(us), 1);
  EXPECT_FALSE(services::lumbet::LumbetInvitationPending(&db, email));
}

// A pass that read an invitation in the background tells the user's
// devices at once, so a card open on the phone reads it again (an invitation
// cancelled meanwhile stops offering answers); a pass that read nothing new
// tells them nothing.
TEST_F(CalendarIngestEngineTest, APassThatReadInvitationsTellsTheDevices) {
  // Only what the pass run here tells counts: the mail sync tells the
  // devices of its own passes from its own threads.
  const std::thread::id here = std::this_thread::get_id();
  std::atomic<int> told{0};
  auto us = StartUser(true, [&](Engine& e) {
    e.OnActivity = [&](const std::string& user) {
      if (user == "u1" && std::this_thread::get_id() == here) ++told;
    };
  });
  ASSERT_TRUE(us);
  const int64_t id = db::AccountIDByEmail(*us->db, kInviteeAddr)->value_or(0);
  ASSERT_FALSE(InvitationMail(us).empty());
  ASSERT_OK(calendarOf(us)->runIngest(Context::Background(), id));
  EXPECT_EQ(Events(us), 1);
  EXPECT_EQ(told.load(), 1);
  ASSERT_OK(calendarOf(us)->runIngest(Context::Background(), id));
  EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace kestiva::server::cloudsync
