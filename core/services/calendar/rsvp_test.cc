// Answering invitations: by the provider's calendar through the hub when
// the invitation lives there, else by a queued REPLY mail; what the mail
// says; and the undo of a reply that failed for good.
#include "core/services/calendar/rsvp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/json.h"
#include "core/base/log_capture.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/operations/operations.h"
#include "core/services/calendar/fixture_test.h"
#include "core/services/operations/service.h"
#include "testing/fake_hub/calendar/fake_hub_calendar.h"

namespace kestiva::services::calendar {
namespace {

using db::Provider;
using db::Timed;

// Runs the answering service on a database with an outbox directory of its own. Mail is judged by
// what waits in the operations table and the outbox. After SetUp the service has no hub and mails
// its replies; a test that wants the provider's route calls Hub() first.
class RSVPTest : public testing::CalendarTest {
 protected:
  // The base SetUp comes first, since the directory, database and account used below are the base
  // fixture's.
  void SetUp() override {
    testing::CalendarTest::SetUp();
    data_ = dir_.path() + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    operations::ServiceOptions o;
    o.DB = db_;
    o.Files = operations::Outbox::InDir(data_);
    ops_ = std::make_shared<operations::OperationsService>(std::move(o));
    svc_.DB = db_;
    svc_.Ops = ops_;
    svc_.clock = &clock_;
    svc_.SMTPAutoSent = [](const db::Account&) { return false; };
    ASSERT_OK(db().Exec("UPDATE accounts SET display_name = 'Pat' WHERE id = ?", {account_}));
    // 08:00Z on 4 March is 9am in Berlin, where CET is one hour ahead of UTC; the mail tests
    // expect that local time.
    auto inv = Timed("u1", "2025-03-04T08:00:00Z", "2025-03-04T09:00:00Z", account_);
    inv.StartKind = "zoned";
    inv.StartTZID = "Europe/Berlin";
    // The tab here and the control character in the organiser's name are deliberate: the mail test
    // checks that both are gone from the message. The space after \x07 also ends the hex escape.
    inv.Summary = "Design\treview";
    // Stored with its mailto: prefix, while the result's Organizer is expected to be the bare
    // address.
    inv.OrganizerEmail = "mailto:events@corp.example";
    inv.OrganizerName = "Events\x07 Team";
    inv.MyPartStat = "NEEDS-ACTION";
    // Comes back as SEQUENCE:3 in the reply and as the 3 in what other devices are told.
    inv.Sequence = 3;
    Put({inv});
  }
  // Sets up the provider's route: a fake hub with its own database holds the event as ev-1, and
  // the desktop's u1 row becomes a copy of the same provider event. The two stores are separate,
  // so a change seen on the desktop's side has really been carried over.
  void Hub() {
    auto hub = kestiva::testing::FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    auto store = db::OpenMailDatabase(hub_dir_.path());
    ASSERT_OK(store);
    routes_ = kestiva::testing::FakeHubCalendar::Attach(*hub_, *store);
    int64_t id = routes_->AddAccount("me@example.com");
    auto row = Provider(Timed("u1", "2025-03-04T08:00:00Z", "2025-03-04T09:00:00Z", id), "me@example.com", "ev-1");
    row.Attendees = {{"me@example.com", "Pat", "NEEDS-ACTION", true}};
    row.Event.OrganizerEmail = "events@corp.example";
    routes_->PutRows(id, {row});
    // The desktop's copy of the provider row (it takes the mail row's
    // place under the same UID).
    PutAPI({Provider(Get("u1"), "me@example.com", "ev-1")});
    // Address, token and switch together turn the hub on; one test blanks just the address to turn
    // it off again.
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", hub_->BaseURL(), false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", hub_->token(), false));
    ASSERT_OK(db::SetUserSetting(db(), "global", "crossdevice_sync.enabled", "1"));
    // The session gets the database, not the values. The test that blanks the address does so
    // after this client is built and expects it to count, so settings must be read when a call is
    // made.
    auto session = std::make_shared<hubclient::SettingsHubSession>(db_, nullptr);
    svc_.Hub = std::make_shared<hubclient::HubCalendarClient>(std::make_shared<hubclient::HubRequester>(session));
  }
  // Counts send operations in whatever state they are, taken and failed ones included.
  int64_t Sends() { return Count("SELECT COUNT(*) FROM operations WHERE kind = 'send'"); }
  // The payload holds a reference to the message, not the message, so the text is loaded from the
  // outbox. The newest operation is read. With no operation or no stored message the result is "",
  // which makes a caller's search for expected text fail.
  std::string QueuedRaw() {
    db::Row row = db().QueryRow("SELECT payload FROM operations WHERE kind = 'send' ORDER BY rowid DESC LIMIT 1");
    if (!row.ok()) return "";
    auto raw = ops_->Files().loadOutboxRaw(Json::parse(row.Text(0))["raw_ref"].get<std::string>());
    return raw ? *raw : "";
  }
  // Passes the answer on as written, so tests can try spaces and mixed case.
  Result<SendCalendarRSVPResult> Answer(const std::string& answer, const std::string& uid = "u1") {
    SendCalendarRSVPRequest req{account_, uid, "", answer};
    return svc_.SendCalendarRSVP(&req);
  }

  // Declared before svc_, which holds a pointer to it, so the clock is destroyed after the
  // service. Its time is the stamp expected in the notices to other devices.
  FakeClock clock_{*ParseRFC3339("2025-03-01T12:00:00Z")};
  std::string data_;
  std::shared_ptr<operations::OperationsService> ops_;
  RSVPService svc_;
  std::unique_ptr<kestiva::testing::FakeHub> hub_;
  db::TestDir hub_dir_;
  std::shared_ptr<kestiva::testing::FakeHubCalendar> routes_;
};

// Follows one answer through all it leaves behind: the result, the queued message, the event row
// and the stored reply.
TEST_F(RSVPTest, MailedReplyCarriesTheAnswerAndCleanTexts) {
  // The spaces are part of the check: " yes " has to be read as ACCEPTED.
  auto r = Answer(" yes ");
  ASSERT_OK(r);
  EXPECT_EQ(r->Via, "email");
  EXPECT_EQ(r->PartStat, "ACCEPTED");
  EXPECT_EQ(r->Organizer, "events@corp.example");
  EXPECT_EQ(r->Scope, "event");
  ASSERT_EQ(Sends(), 1);
  const std::string raw = QueuedRaw();
  // The control character of the organiser's name and the tab of the
  // title never reach the message.
  EXPECT_NE(raw.find("Subject: Accepted: Design review @ Tue Mar 4, 2025 9am - 10am (CET) (Events Team)"),
            std::string::npos)
      << raw.substr(0, 800);
  EXPECT_EQ(raw.find('\x07'), std::string::npos);
  // rsvpBody writes bare line feeds, while the queued message has CRLF, so the expected text is
  // spelled with \r\n. "Pat" is the display name given in SetUp.
  EXPECT_NE(raw.find("Pat has accepted this invitation.\r\n\r\nDesign review\r\nTue Mar 4, 2025 9am - 10am (CET)"),
            std::string::npos);
  for (const char* line : {"METHOD:REPLY", "UID:u1", "SEQUENCE:3", "PARTSTAT=ACCEPTED", "invite.ics",
                           "application/ics"}) {
    EXPECT_NE(raw.find(line), std::string::npos) << line;
  }
  auto row = Get("u1");
  EXPECT_EQ(row.MyPartStat, "ACCEPTED");
  // The answer is also kept as the account's own reply row, exactly one for the invitation.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_event_replies WHERE ical_uid = 'u1' AND is_self = 1 AND "
                  "attendee_email = 'me@example.com'"),
            1);
}

// The cases share one database and run in order. The accepted answers all go to u1 and end with
// "declined", which the checks after the loop rely on; a refused answer must leave both the queue
// and the row as they were.
TEST_F(RSVPTest, AnswersAndRefusals) {
  struct Case {
    std::string answer;
    std::string uid;
    std::string error;  // "" when accepted
  };
  // Has an organiser to answer to, so the cancellation is the reason left for refusing.
  auto cancelled = Timed("gone", "2025-03-05T08:00:00Z", "2025-03-05T09:00:00Z", account_);
  cancelled.Cancelled = true;
  cancelled.OrganizerEmail = "events@corp.example";
  Put({cancelled});
  const std::vector<Case> cases = {
      {"Accept", "u1", ""},
      {"MAYBE", "u1", ""},
      {"declined", "u1", ""},
      {"ok", "u1", "rsvp: unsupported answer \"ok\""},
      {"yes", " ", "rsvp: missing invitation identity"},
      {"yes", "nowhere", "rsvp: that invitation is no longer stored"},
      {"yes", "gone", "rsvp: that meeting was cancelled"},
  };
  for (const auto& c : cases) {
    auto r = Answer(c.answer, c.uid);
    if (c.error.empty()) {
      EXPECT_OK(r) << c.answer;
    } else {
      // Stops the test here if the answer was taken, because error() is read next and needs a
      // failed result.
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Three answers while none went out: one mail waits, carrying the last
  // one, which is what the row shows.
  EXPECT_EQ(Sends(), 1);
  EXPECT_NE(QueuedRaw().find("PARTSTAT=DECLINED"), std::string::npos);
  EXPECT_EQ(Get("u1").MyPartStat, "DECLINED");
}

// The provider's route is used when it works and mail is the fallback. A token refused once is
// retried, hence two requests; a missing write scope is not, hence one request, one mail and a log
// line.
TEST_F(RSVPTest, ThroughTheHubWhenTheProviderHoldsTheInvitation) {
  Hub();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string via;
    size_t requests;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"accepted", [] {}, "calendar", 1, false},
      {"401 then renewed", [this] { hub_->RefuseTokenOnce(); }, "calendar", 2, false},
      {"write scope missing",
       [this] {
         kestiva::testing::FakeHub::RouteMode m;
         m.error = "write_scope_missing";
         m.times = 1;
         hub_->SetMode("/calendar/event", m);
       },
       "email", 1, true},
  };
  for (const auto& c : cases) {
    // Requests are cleared and mails counted anew each round, since the rounds share one hub and
    // one database.
    hub_->ClearRequests();
    int64_t sends = Sends();
    c.arrange();
    // Lives for one round, so a line logged by an earlier case can't satisfy a later one.
    LogCapture log;
    auto r = Answer("yes");
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Via, c.via) << c.name;
    EXPECT_EQ(hub_->Count("/calendar/event"), c.requests) << c.name;
    EXPECT_EQ(Sends(), sends + (c.via == "email" ? 1 : 0)) << c.name;
    const std::string text = log.Text();
    // Compares presence with the expected flag, so the calendar cases also prove that the fallback
    // line was not logged.
    EXPECT_EQ(text.find("rsvp: calendar API answer for u1 failed, mailing the reply instead: needs re-authorize for "
                        "calendar editing") != std::string::npos,
              c.logged)
        << c.name << ": " << text;
  }
  // The hub's answer row reached the desktop's copy.
  auto mirrored = db::GetAPICalendarRowByEventID(db(), account_, "google", "ev-1");
  // Two checks for two layers: the query worked, and it found a row.
  ASSERT_OK(mirrored);
  ASSERT_TRUE(*mirrored);
  EXPECT_EQ((*mirrored)->Event.MyPartStat, "ACCEPTED");
}

TEST_F(RSVPTest, WithoutAHubTheReplyIsMailedAndNothingIsAsked) {
  Hub();
  // The client stays in place with no address to call, so this tests the setting, not a null Hub.
  ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", "", false));
  // Drops requests made so far, so the zero below speaks for the answer alone.
  hub_->ClearRequests();
  auto r = Answer("yes");
  ASSERT_OK(r);
  EXPECT_EQ(r->Via, "email");
  EXPECT_EQ(hub_->Requests().size(), 0u);
}

TEST_F(RSVPTest, UndoRestoresOnlyTheAnswerThatFailed) {
  auto first = Answer("yes");
  ASSERT_OK(first);
  // Read before the next answer, which replaces the waiting operation and its payload.
  db::Row row = db().QueryRow("SELECT payload FROM operations WHERE kind = 'send'");
  ASSERT_TRUE(row.ok());
  auto payload = db::ParseSendPayload(row.Text(0));
  ASSERT_TRUE(payload);
  // A later answer was stored meanwhile: the failure of the first one
  // leaves it.
  ASSERT_OK(Answer("no"));
  // Empties the queue so that no waiting reply can hold back the undo; what is stored decides
  // alone. The stored DECLINED is not what the failed reply said, so it stays.
  ASSERT_OK(db().Exec("DELETE FROM operations"));
  svc_.revertCalendarRSVP(*payload);
  EXPECT_EQ(Get("u1").MyPartStat, "DECLINED");
  // With nothing later, the answer goes and the invitation waits again.
  ASSERT_OK(Answer("yes"));
  ASSERT_OK(db().Exec("DELETE FROM operations"));
  // The first payload serves again, as the stored answer is ACCEPTED once more.
  svc_.revertCalendarRSVP(*payload);
  EXPECT_EQ(Get("u1").MyPartStat, "NEEDS-ACTION");
  // The undo removes the stored reply too, not just the status on the row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calendar_event_replies WHERE ical_uid = 'u1' AND is_self = 1"), 0);
}

// The same answer given again while the first reply waits replaces it (one
// reply per invitation in the queue); one already taken by a worker stays,
// and its failure for good changes nothing while the later reply is on its
// way; when every reply failed, the invitation is unanswered again.
TEST_F(RSVPTest, OneQueuedReplyPerInvitationAndAFailureNeverUndoesALaterReply) {
  // Uses EXPECT and an empty payload on failure, because the ASSERT macros can't be used in a
  // function that returns a value.
  auto payload_of = [&](const db::Operation& op) {
    auto p = db::ParseSendPayload(op.Payload);
    EXPECT_TRUE(p && p->RSVP);
    return p ? *p : db::SendPayload{};
  };
  ASSERT_OK(Answer("yes"));
  auto first = db::ListOpenRSVPSends(db(), account_, "u1", "");
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 1u);
  // Noted before the second answer, so the test can later check that the replaced message left the
  // outbox.
  const std::string first_raw = payload_of(first->front()).RawRef;
  ASSERT_OK(Answer("yes"));
  auto queued = db::ListOpenRSVPSends(db(), account_, "u1", "");
  ASSERT_OK(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ(Sends(), 1);
  // A new ID shows that the waiting operation was replaced, not rewritten.
  EXPECT_NE(queued->front().ID, first->front().ID);
  // The row already said ACCEPTED when this answer was given. The new reply takes over the state
  // from before the one it replaced; with ACCEPTED here, a failure would restore an answer that
  // never went out.
  EXPECT_EQ(payload_of(queued->front()).RSVP->PrevPartstat, "NEEDS-ACTION");
  EXPECT_FALSE(ops_->Files().loadOutboxRaw(first_raw)) << "the replaced reply's message is gone";

  // A worker takes that reply; the user answers the same again.
  auto claimed = db::ClaimNextOperationAny(db());
  ASSERT_OK(claimed);
  ASSERT_TRUE(*claimed);
  ASSERT_OK(Answer("yes"));
  auto open = db::ListOpenRSVPSends(db(), account_, "u1", "");
  ASSERT_OK(open);
  // The taken reply still counts as open and can't be withdrawn, so the new one is queued beside
  // it.
  ASSERT_EQ(open->size(), 2u);
  // Relies on the list running from oldest to newest.
  const db::Operation later = open->back();
  EXPECT_EQ(payload_of(later).RSVP->PrevPartstat, "NEEDS-ACTION");

  // The taken one fails for good: the later reply still decides.
  ASSERT_OK(db::MarkOperationFailed(db(), (*claimed)->ID, "550 refused"));
  // Both replies say ACCEPTED, so the answer alone can't tell which one set the row. The later
  // reply still being open is what keeps it.
  svc_.revertCalendarRSVP(payload_of(**claimed));
  EXPECT_EQ(Get("u1").MyPartStat, "ACCEPTED");
  // It fails too: nothing was answered.
  ASSERT_OK(db::MarkOperationFailed(db(), later.ID, "550 refused"));
  // Marked failed first, so no open reply is left when the undo runs.
  svc_.revertCalendarRSVP(payload_of(later));
  EXPECT_EQ(Get("u1").MyPartStat, "NEEDS-ACTION");
}

// Every change of the answer is told to the user's other devices: given
// (by mail or through the provider's calendar), taken back after its reply
// failed for good, put back as its reply went; never a failure that left a
// later answer standing.
TEST_F(RSVPTest, EachChangeOfTheAnswerIsToldToTheOtherDevices) {
  std::vector<std::string> told;
  // Writes each notice as UID, answer ("-" when empty), status, sequence and stamp. The stamp
  // comes last because it contains colons itself.
  svc_.TellDevices = [&](const AnswerChange& c) {
    told.push_back(c.ICalUID + ":" + (c.Answer.empty() ? "-" : c.Answer) + ":" + c.Status + ":" +
                   std::to_string(c.Sequence) + ":" + c.DTStamp);
  };
  // Has to be called right after an answer, before the next one replaces the operation it reads.
  auto payload = [&] {
    db::Row row = db().QueryRow("SELECT payload FROM operations WHERE kind = 'send' ORDER BY rowid DESC LIMIT 1");
    auto p = row.ok() ? db::ParseSendPayload(row.Text(0)) : std::nullopt;
    EXPECT_TRUE(p && p->RSVP);
    return p ? *p : db::SendPayload{};
  };
  ASSERT_OK(Answer("yes"));
  const db::SendPayload accepted = payload();
  ASSERT_OK(Answer("no"));
  const db::SendPayload declined = payload();
  ASSERT_OK(db().Exec("DELETE FROM operations"));
  svc_.revertCalendarRSVP(accepted);  // the decline stands: nothing to tell
  // The decline is the stored answer, so this undo does change it and is told.
  svc_.revertCalendarRSVP(declined);
  // Success is reported after the undo, as when a reply goes out after all; the answer is put back
  // and told again.
  svc_.calendarRSVPApplied(*declined.RSVP);
  // Four notices from five calls, as undoing the accepted reply says nothing. The third has an
  // empty answer and no stamp, so it ends in a colon.
  EXPECT_EQ(told, (std::vector<std::string>{"u1:ACCEPTED:ACCEPTED:3:2025-03-01T12:00:00Z",
                                            "u1:DECLINED:DECLINED:3:2025-03-01T12:00:00Z",
                                            "u1:-:NEEDS-ACTION:3:",
                                            "u1:DECLINED:DECLINED:3:2025-03-01T12:00:00Z"}));
  // The same list then collects the notice of the provider's route.
  told.clear();
  Hub();
  auto r = Answer("maybe");
  ASSERT_OK(r);
  ASSERT_EQ(r->Via, "calendar");
  ASSERT_EQ(told.size(), 1u);
  // Checks the start and the stamp separately and leaves the sequence number between them open.
  EXPECT_EQ(told[0].rfind("u1:TENTATIVE:TENTATIVE:", 0), 0u) << told[0];
  EXPECT_NE(told[0].find(":2025-03-01T12:00:00Z"), std::string::npos) << told[0];
}

// Needs no fixture: these functions work on the row alone.
TEST(RSVPMail, TimesAndNotes) {
  auto row = [](const std::string& start, const std::string& end) {
    db::CalendarEvent e;
    e.StartUTC = start;
    e.EndUTC = end;
    e.StartKind = "utc";
    return e;
  };
  auto all_day = row("2025-03-04T00:00:00Z", "2025-03-07T00:00:00Z");
  all_day.AllDay = true;
  all_day.StartLocal = "2025-03-04";
  all_day.EndLocal = "2025-03-07";
  // Ending on the 5th, exclusive, leaves the 4th as the single day, so no range is written.
  auto one_day = all_day;
  one_day.EndLocal = "2025-03-05";
  one_day.EndUTC = "2025-03-05T00:00:00Z";
  auto overnight = row("2025-03-04T22:30:00Z", "2025-03-05T01:00:00Z");
  auto unknown_zone = row("2025-03-04T14:00:00Z", "2025-03-04T15:30:00Z");
  unknown_zone.StartKind = "zoned";
  // This ID is meant not to load. The kind is zoned, not floating, so the time is shown in UTC and
  // labelled so.
  unknown_zone.StartTZID = "Nowhere/Atlantis";
  auto floating = row("2025-03-04T14:00:00Z", "2025-03-04T15:00:00Z");
  floating.StartKind = "floating";
  // The local 9am differs from the 14:00 in UTC, so the expected text shows which field was used.
  floating.StartLocal = "2025-03-04T09:00:00";
  floating.EndLocal = "2025-03-04T10:00:00";
  struct Case {
    const char* name;
    db::CalendarEvent row;
    std::string when;
  };
  const std::vector<Case> cases = {
      {"all-day span", all_day, "Tue Mar 4, 2025 - Thu Mar 6, 2025"},
      {"one all-day", one_day, "Tue Mar 4, 2025"},
      {"ends next day", overnight, "Tue Mar 4, 2025 10:30pm - Wed Mar 5, 2025 1am (UTC)"},
      {"unknown zone in UTC", unknown_zone, "Tue Mar 4, 2025 2pm - 3:30pm (UTC)"},
      {"floating without zone", floating, "Tue Mar 4, 2025 9am - 10am"},
  };
  for (const auto& c : cases) EXPECT_EQ(rsvpWhen(c.row), c.when) << c.name;
  ical::ReplyInput in;
  rsvpReplyTimes(in, floating);
  // A floating event must leave the start at its default value.
  EXPECT_EQ(in.Start, TimePoint{});
  EXPECT_EQ(rsvpScopeNote("occurrence", ical::RecurrenceRef{"20250304T090000Z", "", false}),
            "This answers the occurrence on 20250304T090000Z only.");
  EXPECT_EQ(rsvpScopeNote("series", {}), "This answers the whole recurring meeting.");
}

}  // namespace
}  // namespace kestiva::services::calendar
