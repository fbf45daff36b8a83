// Reading calendar objects out of stored mail: what each kind of object
// writes, who may change an event, how a message's parse record ends, and
// how passes take their submissions.
#include "core/services/calendar/ingest.h"

#include <gtest/gtest.h>

#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/calendar/parts.h"
#include "core/db/accounts/self_identity.h"
#include "core/services/calendar/fixture_test.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/source.h"
#include "core/services/email/invitation.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/calendar/fake_hub_calendar.h"

namespace kestiva::services::calendar {
namespace {

using testing::Ics;
using testing::Invite;

class IngestTest : public testing::CalendarTest {
 protected:
  void SetUp() override {
    testing::CalendarTest::SetUp();
    ingest_ = std::make_shared<CalendarIngest>();
    ingest_->DB = db_;
    ingest_->clock = &clock_;
    ingest_->PagePause = Duration(0);
    ingest_->FloatingZone = [] { return tz::Zone::UTC(); };
    ingest_->FetchAttachment = [this](const std::string& id, const std::string& part, bool) -> Result<std::string> {
      ++fetches_;
      if (fetch_err_) return Fail(fetch_err_);
      if (fail_fetch_) return Fail(Error::New("fetch attachment bytes: server gone"));
      std::string path = FileFor(id, part);
      if (path.empty()) return Fail(Error::New("attachment not found"));
      return path;
    };
  }
  db::CalendarPart State(const std::string& id) {
    auto s = db::CalendarPartState(db(), id);
    EXPECT_OK(s);
    return s ? *s : db::CalendarPart{};
  }
  std::string Detail(const std::string& id) {
    db::Row r = db().QueryRow("SELECT COALESCE(error, '') FROM email_calendar_parts WHERE email_id = ?", {id});
    return r.ok() ? r.Text(0) : "<none>";
  }

  FakeClock clock_{*ParseRFC3339("2025-03-02T12:00:00Z")};
  std::shared_ptr<CalendarIngest> ingest_;
  bool fail_fetch_ = false;
  Error fetch_err_;  // the answer of every fetch while set
  int fetches_ = 0;
};

TEST_F(IngestTest, EachKindOfObjectEndsItsMessageAsExpected) {
  const std::string reply = Ics("REPLY", {"UID:r1", "DTSTAMP:20250101T000000Z", "SEQUENCE:0",
                                          "ORGANIZER:mailto:me@example.com",
                                          "ATTENDEE;PARTSTAT=ACCEPTED;CN=Ann:mailto:ann@example.com",
                                          "ATTENDEE;PARTSTAT=DECLINED:mailto:forged@example.com"});
  const std::string counter = Ics("COUNTER", {"UID:c1", "DTSTAMP:20250101T000000Z",
                                              "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:ann@example.com"});
  struct Case {
    const char* id;
    std::string sender;
    std::vector<std::string> parts;
    std::string state;
    std::string detail;  // prefix of the recorded detail
    int64_t events;      // calendar rows the message wrote
  };
  const std::vector<Case> cases = {
      {"req", "boss@corp.example", {Invite("u-req", "20250310T090000Z", "20250310T100000Z")}, "parsed", "", 1},
      {"reply", "ann@example.com", {reply}, "parsed", "", 0},
      {"counter", "ann@example.com", {counter}, "parsed", "", 0},
      {"add", "boss@corp.example", {Invite("u-add", "20250310T090000Z", "20250310T100000Z", "boss@corp.example",
                                          "me@example.com", 0, "ADD")},
       "unparseable", "no usable VEVENT", 0},
      {"noevent", "boss@corp.example", {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"}, "unparseable",
       "no usable VEVENT", 0},
      {"junk", "boss@corp.example", {"hello there"}, "unparseable", "ical: not an iCalendar object", 0},
      {"mixed", "boss@corp.example", {"hello there", Invite("u-mixed", "20250311T090000Z", "20250311T100000Z")},
       "parsed", "ical: not an iCalendar object", 1},
  };
  for (const auto& c : cases) Message(c.id, c.sender, c.parts);
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  for (const auto& c : cases) {
    db::CalendarPart st = State(c.id);
    EXPECT_TRUE(st.found) << c.id;
    EXPECT_EQ(st.state, c.state) << c.id;
    EXPECT_EQ(Detail(c.id).rfind(c.detail, 0), 0u) << c.id << ": " << Detail(c.id);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_events WHERE source_email_id = ?", {std::string(c.id)}), c.events)
        << c.id;
  }
  // The REPLY counts for its sender only; a COUNTER answers "COUNTER".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_event_replies WHERE ical_uid = 'r1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_event_replies WHERE ical_uid = 'r1' AND "
                  "attendee_email = 'ann@example.com' AND partstat = 'ACCEPTED'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_event_replies WHERE ical_uid = 'c1' AND partstat = 'COUNTER'"), 1);
}

TEST_F(IngestTest, OnlyTheStoredOrganiserUpdatesOrCancels) {
  Message("first", "boss@corp.example", {Invite("u1", "20250310T090000Z", "20250310T100000Z")});
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  // A stranger's cancellation and update of the same event change nothing.
  Message("stranger", "mallory@evil.example",
          {Invite("u1", "20250310T090000Z", "20250310T100000Z", "mallory@evil.example", "me@example.com", 5,
                  "CANCEL")});
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_FALSE(Get("u1").Cancelled);
  EXPECT_EQ(Get("u1").Sequence, 0);
  EXPECT_EQ(State("stranger").state, "unparseable");
  // The organiser's own cancellation stands.
  Message("organiser", "boss@corp.example",
          {Invite("u1", "20250310T090000Z", "20250310T100000Z", "boss@corp.example", "me@example.com", 1, "CANCEL")});
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_TRUE(Get("u1").Cancelled);
}

TEST_F(IngestTest, TheUsersAnswerInsideAnInvitationViaAnAlias) {
  ASSERT_OK(db::AddAccountAlias(db(), account_, "Me.Alias@Example.com"));
  Message("m", "boss@corp.example",
          {Ics("REQUEST", {"UID:u2", "DTSTAMP:20250101T000000Z", "DTSTART:20250310T090000Z",
                           "DTEND:20250310T100000Z", "ORGANIZER:mailto:boss@corp.example",
                           "ATTENDEE;PARTSTAT=TENTATIVE:mailto:ME.ALIAS@example.com"})});
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_EQ(Get("u2").MyPartStat, "TENTATIVE");
}

// A calendar the user has open hears of the invitations a pass stored,
// and of nothing when a pass stored none.
TEST_F(IngestTest, APassThatStoredInvitationsSaysSo) {
  auto events = std::make_shared<testing::RecordingEmitter>();
  ingest_->Events = events;
  Message("invite", "boss@corp.example", {Invite("u-told", "20250310T090000Z", "20250310T100000Z")});
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_EQ(events->Take(), std::vector<std::string>{"calendar:events-changed"});
  Message("junk", "boss@corp.example", {"hello there"});
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_TRUE(events->Take().empty());
}

TEST_F(IngestTest, FailedFetchesAreRetriedThreeTimesThenLeft) {
  fail_fetch_ = true;
  Message("m", "boss@corp.example", {Invite("u3", "20250310T090000Z", "20250310T100000Z")});
  for (int pass = 0; pass < 4; ++pass) ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_EQ(State("m").state, "error");
  EXPECT_EQ(Count("SELECT attempts FROM email_calendar_parts WHERE email_id = 'm'"), 3);
  // On demand it is read again, one attempt more, and the failure is told.
  auto again = ingest_->ensureCalendarForEmail("m");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "read calendar part: fetch attachment bytes: server gone");
  EXPECT_EQ(Count("SELECT attempts FROM email_calendar_parts WHERE email_id = 'm'"), 4);
}

// The card of a message whose first read failed while its server was away
// reads it again when it is opened, and has the invitation once the server
// is back; a message whose read found nothing is not read again.
TEST_F(IngestTest, ACardReadsAgainAMessageWhoseReadFailed) {
  Message("m", "boss@corp.example", {Invite("u-away", "20250310T090000Z", "20250310T100000Z")});
  Note("plain", "Lunch?", "2025-03-01T09:00:00Z");
  ASSERT_OK(db().Exec("UPDATE emails SET split_inbox_id = 'calendar' WHERE id = 'plain'"));
  fetch_err_ = Error::New("fetch attachment: dial tcp 192.0.2.7:993: connect: connection refused");
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  ASSERT_EQ(State("m").state, "error");
  ASSERT_EQ(State("plain").state, "unparseable");
  StoreCalendarSource cards(db_, ingest_);
  EXPECT_FALSE(email::invitationEventForEmail(cards, db(), "m"));
  fetch_err_ = Error();
  auto card = email::invitationEventForEmail(cards, db(), "m");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->ICalUID, "u-away");
  EXPECT_EQ(State("m").state, "parsed");
  const int fetched = fetches_;
  EXPECT_FALSE(email::invitationEventForEmail(cards, db(), "plain"));
  EXPECT_EQ(fetches_, fetched);
  EXPECT_EQ(State("plain").state, "unparseable");
}

// A broken object (cut off, its organiser no address) still gets a card;
// the card says in words why no answer can go, for the user reading the
// invitation, while the invitation list sends the user to the invitation.
TEST_F(IngestTest, ABrokenInvitationsCardSaysWhyItCannotBeAnswered) {
  Message("broken", "olga@corp.example",
          {"BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:u-broken\r\nDTSTAMP:20250101T000000Z\r\n"
           "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nSUMMARY:Planning\r\nORGANIZER;CN=Olga:Olga\r\n"
           "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\n"});
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  ASSERT_EQ(State("broken").state, "parsed");
  StoreCalendarSource cards(db_, ingest_);
  auto ev = email::invitationEventForEmail(cards, db(), "broken");
  ASSERT_TRUE(ev);
  auto card = email::buildEmailInvitation(cards, db(), clock_.Now(), *ev);
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->Answerable);
  EXPECT_EQ(card->UnanswerableReason,
            "This invitation names no organiser, so Kestiva cannot send an answer. You can reply to its sender "
            "instead.");
  auto listed = ListInvitations(db(), 0, account_, {}, clock_.Now(), CalendarZones{tz::Zone::UTC(), tz::Zone::UTC()});
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().UnanswerableReason, "no organiser address \xE2\x80\x94 open the invitation to answer");
}

// A read that never got an answer about the part (the mail server away or
// asking to be tried later) spends none of the message's three attempts:
// it is read again by each pass until its server is back. What the server
// answered counts.
TEST_F(IngestTest, OnlyAnAnsweredFailureSpendsAnAttempt) {
  struct Case {
    const char* name;
    Error err;
    int attempts;  // after four passes
  } cases[] = {
      {"connection closed", Error::New("fetch attachment: imap: connection closed"), 0},
      {"refused", Error::New("fetch attachment: dial tcp 192.0.2.7:993: connect: connection refused"), 0},
      {"timed out", Error::WithCause("fetch attachment: fetch part", kErrDeadlineExceeded), 0},
      {"bye at the greeting", Error::New("fetch attachment: imap: BYE Too many connections, try later"), 0},
      {"unavailable", Error::New("fetch attachment: imap: NO [UNAVAILABLE] Backend down"), 0},
      {"the part is gone", Error::New("fetch attachment: imap: NO [NONEXISTENT] No such message"), 3},
      {"malformed", Error::New("fetch attachment: imap: BAD Invalid part number"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().Exec("DELETE FROM email_calendar_parts"));
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    const std::string uid = std::string("u-") + c.name;
    Message("m", "boss@corp.example", {Invite(uid, "20250310T090000Z", "20250310T100000Z")});
    fetch_err_ = c.err;
    for (int pass = 0; pass < 4; ++pass) ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
    EXPECT_EQ(State("m").state, "error");
    EXPECT_EQ(Count("SELECT attempts FROM email_calendar_parts WHERE email_id = 'm'"), c.attempts);
    EXPECT_EQ(Detail("m"), c.err.Message());
    // Once the server answers, the pass reads what is still a candidate.
    fetch_err_ = Error();
    ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
    EXPECT_EQ(State("m").state, c.attempts < 3 ? "parsed" : "error");
  }
}

// A pass reads each message once, also those its server left candidates:
// a full page of them does not come round again in the same pass.
TEST_F(IngestTest, APassReadsAMessageItsServerLeftWaitingOnce) {
  const std::string ics = Invite("u-wait", "20250310T090000Z", "20250310T100000Z");
  for (int i = 0; i < 30; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2025-03-01T10:%02d:00Z", i);
    Message("wait" + std::to_string(i), "boss@corp.example", {ics}, ts);
  }
  fetch_err_ = Error::New("fetch attachment: imap: connection closed");
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_EQ(fetches_, 30);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_calendar_parts WHERE state = 'error' AND attempts = 0"), 30);
}

TEST_F(IngestTest, PartSizeCapIsExact) {
  std::string ics = Invite("u4", "20250310T090000Z", "20250310T100000Z");
  std::string exact = ics + std::string(kMaxCalendarPart - ics.size(), ' ');
  Message("exact", "boss@corp.example", {exact});
  Message("over", "boss@corp.example", {exact + " "});
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_EQ(State("exact").state, "parsed");
  EXPECT_EQ(State("over").state, "unparseable");
  EXPECT_EQ(Detail("over"), "part 2 is 524289 bytes (cap 524288)");
}

TEST_F(IngestTest, APassTakesTwoHundredMessagesInPagesOfTwentyFive) {
  const std::string ics = Invite("u5", "20250310T090000Z", "20250310T100000Z");
  for (int i = 0; i < 230; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2025-03-01T%02d:%02d:00Z", i / 60, i % 60);
    Message("bulk" + std::to_string(i), "boss@corp.example", {ics}, ts);
  }
  std::vector<double> fractions;
  IngestProgress progress{nullptr, [&](double f) { fractions.push_back(f); }};
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), progress, {account_}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_calendar_parts"), 200);
  EXPECT_EQ(fractions.size(), 200u);
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), progress, {account_}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_calendar_parts"), 230);
}

TEST_F(IngestTest, SubmissionsDuringAPassAreTakenByIt) {
  // While the pass reads the first account's message, another account is
  // submitted: the running pass takes it before it ends.
  std::vector<IngestTask> queued;
  IngestSubmitter runner = [&](IngestTask t) { queued.push_back(std::move(t)); };
  Message("a", "boss@corp.example", {Invite("ua", "20250310T090000Z", "20250310T100000Z")});
  Message("b", "boss@corp.example", {Invite("ub", "20250310T090000Z", "20250310T100000Z")}, "2025-03-01T10:00:00Z",
          other_, "[\"me@other.example\"]");
  auto read = ingest_->FetchAttachment;
  ingest_->FetchAttachment = [&](const std::string& id, const std::string& part, bool on_demand) {
    if (id == "a") ingest_->submitCalendarIngest(runner, {other_});
    return read(id, part, on_demand);
  };
  ingest_->submitCalendarIngest(runner, {account_});
  ingest_->submitCalendarIngest(runner, {});
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_OK(queued[0].Run(Context(), {}));
  EXPECT_EQ(queued.size(), 1u);
  EXPECT_EQ(State("a").state, "parsed");
  EXPECT_EQ(State("b").state, "parsed");
  // Once it ended, a new submission queues a new pass.
  ingest_->submitCalendarIngest(runner, {account_});
  EXPECT_EQ(queued.size(), 2u);
}

TEST_F(IngestTest, CloudModeAccountsReadTheirPartsFromTheHub) {
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  // One invitation, one message of the calendar tab that holds no calendar,
  // and one the hub could not look at yet.
  for (const char* id : {"cloud", "plain", "unseen"}) {
    Message(id, "boss@corp.example", {});
    ASSERT_OK(db().Exec("UPDATE emails SET split_inbox_id = 'calendar' WHERE id = ?", {std::string(id)}));
  }
  auto hub = kestiva::testing::FakeHub::Start();
  ASSERT_OK(hub);
  db::TestDir hub_dir;
  auto hub_store = db::OpenMailDatabase(hub_dir.path());
  ASSERT_OK(hub_store);
  auto routes = kestiva::testing::FakeHubCalendar::Attach(**hub, *hub_store);
  routes->AddAccount("me@example.com");
  routes->SetParts(
      [](const std::string&, const std::string& msgid) -> Result<std::optional<std::vector<std::string>>> {
        if (msgid == "<unseen@mail.example>") return std::nullopt;
        if (msgid != "<cloud@mail.example>") return std::vector<std::string>{};
        return std::vector<std::string>{Invite("u-cloud", "20250310T090000Z", "20250310T100000Z")};
      });
  auto session = std::make_shared<hubclient::SettingsHubSession>(db_, nullptr);
  ingest_->Hub = std::make_shared<hubclient::HubCalendarClient>(std::make_shared<hubclient::HubRequester>(session));
  // Cross-device sync switched off: the hub is not asked.
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", (*hub)->BaseURL(), false));
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", (*hub)->token(), false));
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_EQ(State("cloud").state, "error");
  EXPECT_EQ(Detail("cloud"), hubclient::kErrHubUnreachable.Message());
  // A hub out of reach said nothing of the message: no attempt is spent.
  EXPECT_EQ(Count("SELECT attempts FROM email_calendar_parts WHERE email_id = 'cloud'"), 0);
  EXPECT_EQ((*hub)->Count("/mail/calendar-parts"), 0u);
  ASSERT_OK(db::SetUserSetting(db(), "global", "crossdevice_sync.enabled", "1"));
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_}));
  EXPECT_EQ(State("cloud").state, "parsed");
  EXPECT_EQ(Get("u-cloud").SourceEmailID.value_or(""), "cloud");
  // What the hub looked at and found no calendar in is read for good; what
  // it could not look at is asked about again.
  EXPECT_EQ(State("plain").state, "unparseable");
  EXPECT_EQ(Detail("plain"), "no calendar part");
  EXPECT_EQ(State("unseen").state, "error");
  EXPECT_EQ(Detail("unseen"), "calendar parts: message not on the sync server");
}

}  // namespace
}  // namespace kestiva::services::calendar
