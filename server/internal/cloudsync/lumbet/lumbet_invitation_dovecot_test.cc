// The phone's invitation card on a hub whose password account lives on a
// throwaway Dovecot, for mail that arrives while the hub runs, after its
// invitation pass (10 minutes apart) has run: an invitation in the shape
// calendar servers send (a base64 text/calendar alternative without a
// Content-Disposition) has its card at the first look, read from the raw
// message then; a device's answer given before that look shows on the
// card; mail of the calendar tab without a calendar object has no card,
// for good; and a look that stops waiting for the read says the
// invitation is not read yet, never that there is none.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/metasync/metasync.h"
#include "core/netguard/netguard.h"
#include "core/services/calendar/answers.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"
#include "testing/dovecot.h"

namespace kestiva::server::cloudsync {
namespace lumbet_invitation_dovecot_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kKey(32, 'k');
constexpr char kUser[] = "erin@example.com";

std::string IcalTime(TimePoint t) {
  std::string s = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
  std::erase(s, '-');
  std::erase(s, ':');
  return s;
}

// An invitation as calendar servers send it: the text, the HTML and the
// calendar object as alternatives of one another, the object base64 in
// lines of 76 and named by nothing but its type.
std::string Invitation(const std::string& uid, const std::string& title, TimePoint at) {
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corp//Calendar//EN\r\nMETHOD:REQUEST\r\n"
                          "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSEQUENCE:0\r\nDTSTAMP:" + IcalTime(at) +
                          "\r\nDTSTART:" + IcalTime(at + 72h) + "\r\nDTEND:" + IcalTime(at + 73h) +
                          "\r\nSUMMARY:" + title +
                          "\r\nORGANIZER;CN=Boss:mailto:boss@corp.example\r\n"
                          "ATTENDEE;CN=Erin;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + kUser +
                          "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::string b64 = encryption::Base64Encode(ics), lines;
  for (size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
  return "From: Boss <boss@corp.example>\r\nTo: " + std::string(kUser) + "\r\nSubject: Invitation: " + title +
         "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <" + uid +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
         "--alt\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nYou have been invited to " + title +
         ".\r\n--alt\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>You have been invited to " + title +
         ".</p>\r\n--alt\r\nContent-Type: text/calendar; charset=UTF-8; method=REQUEST\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + lines + "--alt--\r\n";
}

// Mail the calendar tab takes by its subject, with no calendar object.
std::string MeetingNotes(TimePoint at) {
  return "From: Boss <boss@corp.example>\r\nTo: " + std::string(kUser) +
         "\r\nSubject: Meeting notes from Monday\r\nDate: " + FormatRFC3339(at) +
         "\r\nMessage-ID: <notes-1@corp.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"
         "What we said.\r\n";
}

std::string Welcome(TimePoint at) {
  return "From: Ann <ann@example.org>\r\nTo: " + std::string(kUser) + "\r\nSubject: Welcome\r\nDate: " +
         FormatRFC3339(at) + "\r\nMessage-ID: <welcome@example.org>\r\nContent-Type: text/plain\r\n\r\nHello.\r\n";
}

class LumbetInvitationDovecotTest : public EngineTest {
 protected:
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    auto d = kestiva::testing::Dovecot::Start({{kUser, "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    server_ = std::move(*d);
    ASSERT_FALSE(server_->Append(kUser, "INBOX", Welcome(RealClock().Now() - 1h)));
    StandinCredential c;
    c.AccountEmail = kUser;
    c.Provider = "imap";
    c.AuthType = "password";
    c.IMAPHost = "127.0.0.1";
    c.IMAPPort = server_->imaps_port();
    Deposit("u1", c, "secret");
    MakeEngine(false);
    engine_->Endpoints.imap_ca_file = server_->ca_file();
    engine_->configureUser = [](userSync& us) {
      us.backfillPause = [](int) { return Duration(1ms); };
      us.archiveDelay = 1h;
      us.sentWalkDelay = 1h;
      us.warmPace = warmPacing{1h, 1h, 1h, 1h};
      us.hist->seedSleeper = [](const Context& c, Duration) { return !c.Done(); };
    };
    AttachPhone(*engine_, &records_);
    auto sealed = sealer_.Seal(UserKeyPlace("u1"), kKey);
    ASSERT_OK(sealed);
    store_.SetUserKey("u1", *sealed);
    auto got = engine_->getUserSync("u1");
    ASSERT_OK(got);
    us_ = *got;
    auto row = us_->ensureAccount(c);
    ASSERT_OK(row);
    account_ = row->ID;
    ASSERT_OK(engine_->StartAccount(Context::Background(), "u1", kUser));
    ASSERT_TRUE(Eventually(
        [&] {
          auto fp = us_->firstPassSnapshot(account_);
          return fp && fp->phase == "complete" && !Stored("welcome@example.org").empty();
        },
        60s));
    // The hub watches the inbox, as it does while it runs.
    ASSERT_TRUE(Eventually(
        [&] {
          return Column("SELECT is_idle_watched FROM folders WHERE account_id = ? AND remote_name = 'INBOX'",
                        std::to_string(account_)) == "1";
        },
        60s));
    // The invitation pass has had its turn: the next waits 10 minutes,
    // whatever arrives.
    kickCalendarIngest(us_, account_);
    PhoneOf(*engine_)->EnableExecute([](const std::string&) {});
  }
  void TearDown() override {
    EngineTest::TearDown();
    server_.reset();
    netguard::SetAllowPrivateForTesting(false);
  }

  // The hub's row of the message of this Message-ID (as stored, without
  // its brackets), "" until it is stored.
  std::string Stored(const std::string& message_id) {
    db::Row r = us_->db->QueryRow("SELECT id FROM emails WHERE message_id = ? AND is_deleted = 0", {message_id});
    return r.ok() ? r.Text(0) : "";
  }
  // Delivered while the hub runs; its row, once stored.
  std::string Arrives(const std::string& raw, const std::string& message_id) {
    EXPECT_FALSE(server_->Append(kUser, "INBOX", raw));
    std::string id;
    EXPECT_TRUE(Eventually([&] { return !(id = Stored(message_id)).empty(); }, 60s)) << message_id;
    return id;
  }
  std::string Column(const std::string& sql, const std::string& arg) {
    db::Row r = us_->db->QueryRow(sql, {arg});
    return r.ok() ? r.Text(0) : "-";
  }
  std::string PartState(const std::string& email_id) {
    return Column("SELECT state FROM email_calendar_parts WHERE email_id = ?", email_id);
  }
  json Info(const std::string& id) {
    json cmd = {{"type", "mail_info"}, {"emailId", id}, {"timeZone", "UTC"}};
    auto sealed = keys::EncryptWithKey(kKey, cmd.dump());
    EXPECT_OK(sealed);
    auto out = engine_->LumbetRPC(Context::Background(), "u1", *sealed);
    EXPECT_OK(out);
    if (!out) return nullptr;
    auto plain = keys::DecryptWithKey(kKey, *out);
    EXPECT_OK(plain);
    return json::parse(plain ? *plain : "null", nullptr, false);
  }
  // A device's answer to the invitation, pushed to the hub as the device
  // writes it.
  void DeviceAnswers(const std::string& uid, const std::string& answer) {
    const services::calendar::AnswerChange c{0, uid, "", answer, answer, 0, FormatRFC3339(RealClock().Now())};
    metasync::SyncRecord r;
    r.Namespace = services::calendar::kAnswerKind;
    r.LogicalKey = *services::calendar::AnswerRecordKey(kUser, uid, "");
    r.HLC = std::to_string(UnixMillis(RealClock().Now())) + "-0-desk";
    auto sealed = metasync::SealPayload(kKey, r, services::calendar::AnswerRecordPayload(c));
    ASSERT_OK(sealed);
    r.Payload = *sealed;
    engine_->ApplyConfigRecords("u1", {r});
  }

  std::unique_ptr<kestiva::testing::Dovecot> server_;
  cloudsync::testing::MemoryLumbetStore records_;
  std::shared_ptr<userSync> us_;
  int64_t account_ = 0;
};

TEST_F(LumbetInvitationDovecotTest, MailThatArrivesHasItsCardAtTheFirstLookAndADevicesEarlierAnswerOnIt) {
  const TimePoint now = RealClock().Now();
  const std::string planning = Arrives(Invitation("planning-1@corp.example", "Quarterly planning", now),
                                       "planning-1@corp.example");
  const std::string budget =
      Arrives(Invitation("budget-1@corp.example", "Budget review", now), "budget-1@corp.example");
  const std::string notes = Arrives(MeetingNotes(now), "notes-1@corp.example");
  ASSERT_FALSE(planning.empty() || budget.empty() || notes.empty());
  for (const auto& id : {planning, budget, notes}) {
    ASSERT_EQ(Column("SELECT split_inbox_id FROM emails WHERE id = ?", id), "calendar") << id;
    ASSERT_EQ(PartState(id), "-") << "the invitation pass waits its 10 minutes: " << id;
  }
  // Declined on a desktop before the hub has read the invitation.
  ASSERT_NO_FATAL_FAILURE(DeviceAnswers("budget-1@corp.example", "DECLINED"));

  struct Case {
    const char* name;
    std::string id;
    json invite;  // the card's summary and answer; null: none
    const char* state;
  };
  const Case cases[] = {
      {"an invitation", planning, {{"summary", "Quarterly planning"}, {"answer", nullptr}}, "parsed"},
      {"an invitation answered on a device", budget, {{"summary", "Budget review"}, {"answer", "DECLINED"}}, "parsed"},
      {"mail without a calendar object", notes, nullptr, "unparseable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json info = Info(c.id);
    ASSERT_EQ(info["ok"], true) << info.dump();
    EXPECT_FALSE(info.contains("invitePending")) << info.dump();
    if (c.invite.is_null()) {
      EXPECT_FALSE(info.contains("invite")) << info.dump();
    } else {
      ASSERT_TRUE(info.contains("invite")) << info.dump();
      EXPECT_EQ(info["invite"]["summary"], c.invite["summary"]);
      EXPECT_EQ(info["invite"].value("answer", json()), c.invite["answer"]);
      EXPECT_EQ(info["invite"]["answerable"], true);
    }
    EXPECT_EQ(PartState(c.id), c.state);
  }
  EXPECT_EQ(Column("SELECT my_partstat FROM calendar_events WHERE ical_uid = ?", "budget-1@corp.example"),
            "DECLINED");
}

TEST_F(LumbetInvitationDovecotTest, ALookThatStopsWaitingForTheReadSaysNotReadYetAndTheReadLands) {
  // The card waits for nothing: the read runs on behind the answer.
  PhoneOf(*engine_)->InvitationWait = Duration(0);
  const std::string id = Arrives(Invitation("offsite-1@corp.example", "Offsite", RealClock().Now()),
                                 "offsite-1@corp.example");
  ASSERT_FALSE(id.empty());
  // Looked at again and again, as the phone does on each of the hub's
  // wakes: never "no invitation", until the card.
  json info;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    info = Info(id);
    ASSERT_TRUE(info.contains("invite") || info.value("invitePending", false)) << info.dump();
    if (info.contains("invite")) break;
    ASSERT_TRUE(std::chrono::steady_clock::now() < until)
        << "no card after a minute: " << info.dump() << ", the message's read " << PartState(id);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(info["invite"]["summary"], "Offsite");
  EXPECT_FALSE(info.contains("invitePending"));
}

}  // namespace
}  // namespace lumbet_invitation_dovecot_test
}  // namespace kestiva::server::cloudsync
