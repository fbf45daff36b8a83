// An invitation in, an answer out, with real peers: the throwaway Dovecot
// holds the invitation, sync and ingest read it, and the answer goes through
// the operations queue to the SMTP test server.
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/attempt.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/attachments/attachments.h"
#include "core/db/calendar/parts.h"
#include "core/db/messages/emails.h"
#include "core/db/open.h"
#include "core/db/operations/sends.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/test_dir.h"
#include "core/mailprovider/imap/provider.h"
#include "core/net/transient.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/ingest.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/reminders.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/calendar/source.h"
#include "core/services/content/content_service.h"
#include "core/services/content/filestore.h"
#include "core/services/email/invitation.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/service.h"
#include "core/services/send/send.h"
#include "core/services/sync/conn/pool.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "core/services/sync/folders/folders.h"
#include "core/smtp/smtp_client.h"
#include "testing/invitations.h"
#include "testing/smtp_server.h"
#include "testing/wait.h"

namespace kestiva::services::calendar {
namespace {

using namespace std::chrono_literals;

std::string Mail(const std::string& msgid, const std::string& from, const std::string& to, const std::string& ics) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: Invitation: Planning\r\nMessage-ID: <" + msgid +
         ">\r\nDate: Mon, 3 Mar 2025 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
         "Please come.\r\n--b1\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n"
         "Content-Disposition: attachment; filename=\"invite.ics\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         [&] {
           // Folded base64, as mail programs write it.
           static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
           std::string out, line;
           for (size_t i = 0; i < ics.size(); i += 3) {
             uint32_t n = static_cast<unsigned char>(ics[i]) << 16;
             if (i + 1 < ics.size()) n |= static_cast<unsigned char>(ics[i + 1]) << 8;
             if (i + 2 < ics.size()) n |= static_cast<unsigned char>(ics[i + 2]);
             line += tbl[(n >> 18) & 63];
             line += tbl[(n >> 12) & 63];
             line += i + 1 < ics.size() ? tbl[(n >> 6) & 63] : '=';
             line += i + 2 < ics.size() ? tbl[n & 63] : '=';
             if (line.size() >= 72) {
               out += line + "\r\n";
               line.clear();
             }
           }
           return out + line + "\r\n";
         }() +
         "--b1--\r\n";
}

std::string Ics(const std::string& method, int sequence, const std::string& uid = "plan-42@corp.example") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corp//EN\r\nMETHOD:" + method +
         "\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250303T100000Z\r\nSEQUENCE:" +
         std::to_string(sequence) +
         "\r\nDTSTART:20250310T150000Z\r\nDTEND:20250310T160000Z\r\nSUMMARY:Planning\r\n"
         "ORGANIZER;CN=Olga:mailto:olga@corp.example\r\n"
         "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:erin.alias@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A weekly meeting in Berlin time as calendar programs send it after one
// occurrence was moved an hour later: the series and the moved occurrence
// (numbered one above it, as they number a change) in one object, with its
// zone. `sequence` numbers the series; `stamp` is the DTSTAMP of both.
std::string WeeklyWithOneMoved(int sequence, const std::string& stamp, const std::string& hour = "16") {
  const std::string head = "UID:weekly-7@corp.example\r\nDTSTAMP:" + stamp + "\r\n";
  const std::string people =
      "SUMMARY:Team sync\r\nORGANIZER;CN=Olga:mailto:olga@corp.example\r\n"
      "ATTENDEE;CN=Erin;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:erin@example.com\r\n";
  return "BEGIN:VCALENDAR\r\nPRODID:-//Corp//Calendar 70.9054//EN\r\nVERSION:2.0\r\nCALSCALE:GREGORIAN\r\n"
         "METHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\n"
         "TZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
         "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20250310T" + hour + "0000\r\nDTEND;TZID=Europe/Berlin:20250310T" +
         std::to_string(std::stoi(hour) + 1) + "0000\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n" + head +
         "SEQUENCE:" + std::to_string(sequence) + "\r\n" + people +
         "END:VEVENT\r\nBEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20250317T170000\r\n"
         "DTEND;TZID=Europe/Berlin:20250317T180000\r\nRECURRENCE-ID;TZID=Europe/Berlin:20250317T160000\r\n" + head +
         "SEQUENCE:" + std::to_string(sequence + 1) + "\r\n" + people + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The sync server of a cloud-mode account, standing in for the hub: it
// hands a raw message to the SMTP server as its own provider does, or
// answers 503 while it is away, or (holding) takes it into its queue and
// sends nothing yet. It keeps the answer each reply carried.
class HubStandIn : public operations::CloudRoute {
 public:
  std::atomic<bool> away{false};
  std::atomic<bool> holding{false};
  std::function<mailprovider::imap::Config()> config;
  std::mutex mu;  // guards answers
  std::vector<std::string> answers;

  std::pair<bool, Error> routeCloudTriage(const db::Operation&) override { return {false, Error()}; }
  bool cloudTriageBatchable(const db::Operation&) override { return false; }
  std::vector<Error> runCloudTriageBatch(const Context&, const std::vector<db::Operation>& ops) override {
    return std::vector<Error>(ops.size(), Error::New("no triage here"));
  }
  Error SendRawViaServer(int64_t, const std::vector<std::string>& recipients, const std::string& raw,
                         const std::string& message_id, const std::string&,
                         const std::optional<db::SendRSVPRef>& reply) override {
    // As the hub's client tells a 503 of a front with no hub behind it.
    if (away) {
      return WithOutcome(Error::New("sync server returned 503: the hub is restarting"),
                         net::HTTPAnswerOutcome(503, Duration(0), AttemptOutcome::Protocol::kHub));
    }
    {
      std::lock_guard lk(mu);
      answers.push_back(reply ? reply->ICalUID + " " + reply->Partstat : "none");
    }
    if (holding) return {};
    mailprovider::imap::Provider provider(config());
    auto sent = provider.SendMessage(Context(), recipients, raw, message_id, "");
    return sent ? Error() : sent.error();
  }
  Error SendStructuredViaServer(const Context&, int64_t, const std::string&, const db::StructuredSend&) override {
    return Error::New("no structured sends here");
  }
  bool FetchCloudCredentialIfMissing(int64_t) override { return false; }
};

class CalendarDovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_.Start({"erin"}); }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "calendar-dovecot-test-key", 0);
    Ignore(server_->Doveadm({"expunge", "-u", "erin", "mailbox", "INBOX", "all"}));
    auto opened = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(opened);
    db_ = *opened;
    db::NewAccountGroup g;
    g.Name = "Personal";
    auto group = db::CreateAccountGroup(*db_, g);
    ASSERT_OK(group);
    db::NewAccount na;
    na.GroupID = group->ID;
    na.Email = "erin@example.com";
    na.Provider = "imap";
    na.IMAPHost = "127.0.0.1";
    na.IMAPPort = server_->imaps_port();
    auto a = db::CreateAccount(*db_, na);
    ASSERT_OK(a);
    account_ = *a;
    ASSERT_OK(db::SetAccountActive(*db_, account_.ID, true));
    ASSERT_OK(db::AddAccountAlias(*db_, account_.ID, "erin.alias@example.com"));
    provider_ = std::make_shared<mailprovider::imap::Provider>(server_.Imap("erin"));
    ASSERT_OK(provider_->Connect(Context()));
    auto st = provider_->FolderState(Context(), "INBOX");
    ASSERT_OK(st);
    db::Folder f;
    f.AccountID = account_.ID;
    f.RemoteName = "INBOX";
    f.FolderType = "inbox";
    f.LastUID = 0;
    f.UIDValidity = std::stoll(st->Identity);
    auto inbox = db::CreateFolder(*db_, f);
    ASSERT_OK(inbox);
    inbox_ = *inbox;
    sync::folders::Env env;
    env.db = db_;
    sync_ = std::make_unique<sync::folders::FolderSync>(env);

    pool_ = sync::ConnPool::NewConnPool(db_, sync::ConnPoolOptions{nullptr, false, {}});
    pool_->SetProviderFactory(server_.Providers("erin"));
    db::SetAttachmentCacheDir(*db_, dir_.path() + "/files");
    auto files = content::NewFileStore(dir_.path() + "/files");
    ASSERT_OK(files);
    content_ = std::make_shared<content::ContentService>();
    content_->DB = db_;
    content_->Pool = pool_;
    content_->Files = *files;
    ingest_ = std::make_shared<CalendarIngest>();
    ingest_->DB = db_;
    ingest_->PagePause = Duration(0);
    ingest_->clock = &clock_;
    ingest_->FetchAttachment = [c = content_](const std::string& id, const std::string& part,
                                              bool on_demand) -> Result<std::string> {
      auto r = c->resolveAttachmentTier(id, part, on_demand);
      if (!r) return Fail(r.error());
      return r->path;
    };
  }
  void TearDown() override {
    if (drainer_) drainer_->Stop();
    if (pool_) pool_->Close();
    if (provider_) Ignore(provider_->Close());
    if (previous_tls_set_) smtp::SetTLSConfigFor(previous_tls_);
    smtp_.reset();
  }

  // The answer's way out: an SMTP server (refusing every mail when asked)
  // behind the queue and its drainer.
  void Outgoing(bool refuse) {
    kestiva::testing::SmtpServerOptions so;
    so.user = "erin";
    so.password = sync::testing::SuiteDovecot::kPassword;
    if (refuse) so.fault = kestiva::testing::SmtpServerOptions::Fault::kReject554AfterData;
    auto s = kestiva::testing::SmtpServer::Start(so);
    ASSERT_TRUE(s) << s.error().Message();
    smtp_ = std::move(*s);
    previous_tls_ = smtp::SetTLSConfigFor([ca = smtp_->ca_file()](const std::string& host) {
      return smtp::TLSConfig{host, ca};
    });
    previous_tls_set_ = true;
    ASSERT_EQ(::mkdir((dir_.path() + "/data").c_str(), 0700), 0);
    operations::ServiceOptions o;
    o.DB = db_;
    o.Files = operations::Outbox::InDir(dir_.path() + "/data");
    o.Providers = [this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(SendingConfig()));
    };
    hub_.config = [this] { return SendingConfig(); };
    o.CrossDevice = &hub_;
    o.CalendarRSVPApplied = [this](const db::SendRSVPRef& ref) { rsvp_.calendarRSVPApplied(ref); };
    o.RevertCalendarRSVP = [this](const db::SendPayload& p) {
      const bool undone = rsvp_.revertCalendarRSVP(p);
      reverted_ = true;
      return undone;
    };
    ops_ = std::make_shared<operations::OperationsService>(std::move(o));
    rsvp_.DB = db_;
    rsvp_.Ops = ops_;
    rsvp_.clock = &clock_;
    rsvp_.SMTPAutoSent = [](const db::Account&) { return true; };
    drainer_ = operations::OperationDrainer::New(ops_);
    ops_->SetDrainer(drainer_);
    drainer_->Start(Context());
  }

  mailprovider::imap::Config SendingConfig() {
    auto cfg = server_.Imap("erin");
    cfg.smtpHost = "127.0.0.1";
    cfg.smtpPort = smtp_->port();
    return cfg;
  }

  void Deliver(const std::string& msgid, const std::string& from, const std::string& ics) {
    ASSERT_OK(server_->Append("erin", "INBOX", Mail(msgid, from, "Erin <erin.alias@example.com>", ics)));
    auto folder = db::GetFolderByID(*db_, inbox_.ID);
    ASSERT_OK(folder);
    ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, *folder).err);
    ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_.ID}));
  }
  db::CalendarEvent Row(const std::string& uid = "plan-42@corp.example") {
    auto got = db::GetCalendarEvent(*db_, account_.ID, uid, "");
    EXPECT_OK(got);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : db::CalendarEvent{};
  }
  std::string EmailOf(const std::string& msgid) {
    db::Row r = db_->QueryRow("SELECT id FROM emails WHERE message_id = ?", {msgid});
    return r.ok() ? r.Text(0) : "";
  }
  bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 400; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return cond();
  }

  static inline sync::testing::SuiteDovecot server_;
  FakeClock clock_{*ParseRFC3339("2025-03-04T12:00:00Z")};
  db::TestDir dir_;
  std::shared_ptr<db::Database> db_;
  db::Account account_;
  db::Folder inbox_;
  std::shared_ptr<mailprovider::imap::Provider> provider_;
  std::unique_ptr<sync::folders::FolderSync> sync_;
  std::shared_ptr<sync::ConnPool> pool_;
  std::shared_ptr<content::ContentService> content_;
  std::shared_ptr<CalendarIngest> ingest_;
  std::unique_ptr<kestiva::testing::SmtpServer> smtp_;
  decltype(smtp::SetTLSConfigFor(nullptr)) previous_tls_;
  bool previous_tls_set_ = false;
  std::shared_ptr<operations::OperationsService> ops_;
  std::shared_ptr<operations::OperationDrainer> drainer_;
  RSVPService rsvp_;
  std::atomic<bool> reverted_{false};
  HubStandIn hub_;
};

TEST_F(CalendarDovecotTest, InvitationToAnAliasIsAnsweredFromTheAlias) {
  Deliver("inv-1@corp.example", "Olga <olga@corp.example>", Ics("REQUEST", 2));
  const std::string email = EmailOf("inv-1@corp.example");
  ASSERT_FALSE(email.empty());
  auto state = db::CalendarPartState(*db_, email);
  ASSERT_OK(state);
  EXPECT_EQ(state->state, "parsed");
  db::CalendarEvent row = Row();
  EXPECT_EQ(row.MyPartStat, "NEEDS-ACTION");
  EXPECT_EQ(answerable(*db_, "erin@example.com", row), (std::pair<bool, std::string>{true, ""}));

  Outgoing(false);
  SendCalendarRSVPRequest req{account_.ID, "plan-42@corp.example", "", "yes"};
  auto r = rsvp_.SendCalendarRSVP(&req);
  ASSERT_OK(r);
  EXPECT_EQ(r->Via, "email");
  ASSERT_TRUE(smtp_->WaitForMessages(1, 30s));
  auto got = smtp_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_to, (std::vector<std::string>{"olga@corp.example"}));
  for (const char* want : {"METHOD:REPLY", "UID:plan-42@corp.example", "SEQUENCE:2", "PARTSTAT=ACCEPTED",
                           "mailto:erin.alias@example.com", "Subject: Accepted: Planning @ Mon Mar 10, 2025"}) {
    EXPECT_NE(got[0].data.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(Row().MyPartStat, "ACCEPTED");
}

TEST_F(CalendarDovecotTest, APermanentRefusalRestoresTheInvitationUnlessAnsweredAgain) {
  Deliver("inv-2@corp.example", "olga@corp.example", Ics("REQUEST", 0));
  Outgoing(true);
  SendCalendarRSVPRequest req{account_.ID, "plan-42@corp.example", "", "accept"};
  ASSERT_OK(rsvp_.SendCalendarRSVP(&req));
  ASSERT_TRUE(Eventually([&] { return reverted_.load(); }));
  EXPECT_EQ(Row().MyPartStat, "NEEDS-ACTION");

  // Answered again elsewhere (a later answer stored) while the reply is
  // still queued: the reply is moot, never handed to the server, and the
  // later answer stands.
  drainer_->Stop();
  reverted_ = false;
  ASSERT_OK(rsvp_.SendCalendarRSVP(&req));
  db::Row queued = db_->QueryRow("SELECT id FROM operations WHERE kind = 'send' AND state = 'pending'");
  ASSERT_TRUE(queued.ok()) << queued.Err().Message();
  const std::string reply = queued.Text(0);
  db::CalendarReply later;
  later.AccountID = account_.ID;
  later.ICalUID = "plan-42@corp.example";
  later.AttendeeEmail = "erin@example.com";
  later.PartStat = "DECLINED";
  later.DTStamp = "2025-03-04T12:30:00Z";
  later.UpdatedAt = later.DTStamp;
  later.IsSelf = true;
  ASSERT_OK(db::UpsertCalendarReplies(*db_, {later}));
  ASSERT_OK(db::SetCalendarMyPartStat(*db_, account_.ID, "plan-42@corp.example", "", "DECLINED"));
  drainer_ = operations::OperationDrainer::New(ops_);
  ops_->SetDrainer(drainer_);
  drainer_->Start(Context());
  auto state = [&] {
    db::Row r = db_->QueryRow("SELECT state FROM operations WHERE id = ?", {reply});
    return r.ok() ? r.Text(0) : r.Err().Message();
  };
  ASSERT_TRUE(Eventually([&] { return state() != "pending" && state() != "inflight"; })) << state();
  EXPECT_EQ(state(), "confirmed") << "dropped as moot, not refused";
  EXPECT_FALSE(reverted_.load());
  EXPECT_EQ(Row().MyPartStat, "DECLINED");
}

TEST_F(CalendarDovecotTest, OnlyTheOrganisersCancellationDropsTheReminder) {
  Deliver("inv-3@corp.example", "olga@corp.example", Ics("REQUEST", 0));
  Deliver("cancel-x@evil.example", "mallory@evil.example", Ics("CANCEL", 5));
  EXPECT_FALSE(Row().Cancelled);
  auto reminders = [this](const char* at) {
    FakeClock clock(*ParseRFC3339(at));
    auto svc = std::make_shared<EventReminderService>();
    svc->DB = db_;
    svc->clock = &clock;
    std::vector<EventReminderNotice> sent;
    svc->Sender = [&](const EventReminderNotice& n) {
      sent.push_back(n);
      return Error();
    };
    svc->step();
    return sent.size();
  };
  EXPECT_EQ(reminders("2025-03-10T14:50:00Z"), 1u);
  Deliver("cancel-1@corp.example", "Olga <olga@corp.example>", Ics("CANCEL", 1));
  EXPECT_TRUE(Row().Cancelled);
  EXPECT_EQ(reminders("2025-03-10T14:50:00Z"), 0u);
}

// However a reply that failed and was undone comes to be mailed again (the
// user signs in again, the re-arm after the sync server was away, the
// user's retry of the one send or of every failure), its answer is put
// back as it goes: what the organiser gets and what the invitation reads
// agree. With a later answer stored meanwhile, the old reply is never
// mailed and the later answer stands.
TEST_F(CalendarDovecotTest, EveryRoadThatMailsAnUndoneReplyAgainPutsItsAnswerBack) {
  Outgoing(false);
  drainer_->SetRetryPace(0.01);
  send::Options so;
  so.db = db_;
  so.ops = ops_;
  send::SendService sends(so);
  enum class Cause { kPasswordRefused, kHubAway };
  struct Road {
    const char* name;
    Cause cause;
    std::function<void(const std::string& message_id)> run;
  };
  const std::vector<Road> roads = {
      {"signed in again", Cause::kPasswordRefused,
       [&](const std::string&) { EXPECT_EQ(drainer_->RequeueAfterSignIn(account_.ID), 1); }},
      {"re-armed once the sync server is back", Cause::kHubAway,
       [&](const std::string&) { EXPECT_EQ(drainer_->rearmTransientSends(RealClock().Now() + 3min), 1); }},
      {"the user retried the send", Cause::kPasswordRefused,
       [&](const std::string& id) { EXPECT_OK(sends.RetrySend(id)); }},
  };
  auto op_state = [&](const std::string& message_id) {
    db::Row r = db_->QueryRow("SELECT state || ': ' || last_error FROM operations WHERE rfc_message_id = ?",
                              {message_id});
    return r.ok() ? r.Text(0) : r.Err().Message();
  };
  int n = 0;
  for (const Road& road : roads) {
    for (bool answered_since : {false, true}) {
      SCOPED_TRACE(std::string(road.name) + (answered_since ? ", answered again elsewhere" : ""));
      const std::string uid = "road-" + std::to_string(++n) + "@corp.example";
      // Invitations of accounts the hub syncs are read by the hub.
      ASSERT_OK(db_->Exec("UPDATE accounts SET cloud_mode = 0 WHERE id = ?", {account_.ID}));
      ASSERT_NO_FATAL_FAILURE(
          Deliver("inv-road-" + std::to_string(n) + "@corp.example", "Olga <olga@corp.example>", Ics("REQUEST", 1, uid)));
      ASSERT_EQ(Row(uid).MyPartStat, "NEEDS-ACTION");

      // The reply fails for good: the invitation is unanswered again.
      const bool cloud = road.cause == Cause::kHubAway;
      ASSERT_OK(db_->Exec("UPDATE accounts SET cloud_mode = ? WHERE id = ?", {cloud, account_.ID}));
      if (cloud) {
        hub_.away = true;
      } else {
        ASSERT_OK(smtp_->SetPassword("not-the-password"));
      }
      SendCalendarRSVPRequest req{account_.ID, uid, "", "yes"};
      auto answered = rsvp_.SendCalendarRSVP(&req);
      ASSERT_OK(answered);
      const std::string id = answered->MessageID;
      if (cloud) {
        // A reply that meets an absent hub now waits for it with its answer
        // kept. The re-arm is the road of one that failed for it before
        // (a queue kept from an earlier version): its row failed and its
        // answer undone, as the drainer did then.
        ASSERT_TRUE(kestiva::testing::WaitUntil("the reply to wait for the sync server", 60s, [&](std::string& seen) {
          seen = op_state(id) + " / " + Row(uid).MyPartStat;
          return seen.rfind("pending: ", 0) == 0 && seen.find("sync server returned 503") != std::string::npos &&
                 Row(uid).MyPartStat == "ACCEPTED";
        }));
        ASSERT_TRUE(kestiva::testing::WaitUntil("the waiting reply to be marked failed", 60s, [&](std::string& seen) {
          auto n = db_->Exec("UPDATE operations SET state = 'failed' WHERE rfc_message_id = ? AND state = 'pending'",
                             {id});
          seen = n ? op_state(id) : n.error().Message();
          return n && n->rows_affected == 1;
        }));
        db::Row payload = db_->QueryRow("SELECT payload FROM operations WHERE rfc_message_id = ?", {id});
        ASSERT_TRUE(payload.ok()) << payload.Err().Message();
        auto parsed = db::ParseSendPayload(payload.Text(0));
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(rsvp_.revertCalendarRSVP(*parsed));
      }
      ASSERT_TRUE(kestiva::testing::WaitUntil("the reply to fail and its answer to be undone", 60s, [&](std::string& seen) {
        seen = op_state(id) + " / " + Row(uid).MyPartStat;
        return seen.rfind("failed", 0) == 0 && Row(uid).MyPartStat == "NEEDS-ACTION";
      }));
      const size_t mailed = smtp_->Received().size();
      if (answered_since) {
        // Declined on another device meanwhile; the calendar's sync
        // brought the answer here.
        db::CalendarReply later;
        later.AccountID = account_.ID;
        later.ICalUID = uid;
        later.AttendeeEmail = "erin@example.com";
        later.PartStat = "DECLINED";
        later.Sequence = 1;
        later.DTStamp = "2025-03-04T12:30:00Z";
        later.UpdatedAt = later.DTStamp;
        later.IsSelf = true;
        ASSERT_OK(db::UpsertCalendarReplies(*db_, {later}));
        ASSERT_OK(db::SetCalendarMyPartStat(*db_, account_.ID, uid, "", "DECLINED"));
      }

      // The cause passes and the road runs the reply.
      if (cloud) {
        hub_.away = false;
      } else {
        ASSERT_OK(smtp_->SetPassword(sync::testing::SuiteDovecot::kPassword));
      }
      road.run(id);
      ASSERT_TRUE(kestiva::testing::WaitUntil("the reply to be settled", 60s, [&](std::string& seen) {
        seen = op_state(id);
        return seen.rfind("confirmed", 0) == 0;
      }));
      const auto got = smtp_->Received();
      if (answered_since) {
        EXPECT_EQ(got.size(), mailed) << "the replaced answer was mailed";
        EXPECT_EQ(Row(uid).MyPartStat, "DECLINED");
        continue;
      }
      ASSERT_EQ(got.size(), mailed + 1);
      EXPECT_NE(got.back().data.find("UID:" + uid), std::string::npos);
      EXPECT_NE(got.back().data.find("PARTSTAT=ACCEPTED"), std::string::npos);
      EXPECT_NE(got.back().data.find("DTSTAMP:20250304T120000Z"), std::string::npos);
      EXPECT_EQ(Row(uid).MyPartStat, "ACCEPTED");
      // The own reply is back as the answer first recorded it.
      auto replies = db::ListCalendarReplies(*db_, account_.ID, uid, "");
      ASSERT_OK(replies);
      ASSERT_EQ(replies->size(), 1u);
      EXPECT_TRUE(replies->front().IsSelf);
      EXPECT_EQ(replies->front().PartStat, "ACCEPTED");
      EXPECT_EQ(replies->front().Sequence, 1);
      EXPECT_EQ(replies->front().DTStamp, "2025-03-04T12:00:00Z");
    }
  }
}

// A reply the sync server took and then could not send: this device holds
// the invitation's answer, which the failure undid, and the reply's bytes.
// Signed in again, it puts the answer back and hands the reply over again;
// what the sync server is handed carries the answer each time.
TEST_F(CalendarDovecotTest, AReplyTheSyncServerCouldNotSendGoesAgainFromHereWithItsAnswer) {
  Outgoing(false);
  drainer_->SetRetryPace(0.01);
  const std::string uid = "handed-1@corp.example";
  ASSERT_NO_FATAL_FAILURE(Deliver("inv-handed-1@corp.example", "Olga <olga@corp.example>", Ics("REQUEST", 1, uid)));
  ASSERT_EQ(Row(uid).MyPartStat, "NEEDS-ACTION");
  ASSERT_OK(db_->Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_.ID}));
  auto op_state = [&](const std::string& message_id) {
    db::Row r = db_->QueryRow("SELECT state || ': ' || last_error FROM operations WHERE rfc_message_id = ?",
                              {message_id});
    return r.ok() ? r.Text(0) : r.Err().Message();
  };
  auto handed = [&] {
    std::lock_guard lk(hub_.mu);
    return hub_.answers;
  };

  hub_.holding = true;
  SendCalendarRSVPRequest req{account_.ID, uid, "", "yes"};
  auto answered = rsvp_.SendCalendarRSVP(&req);
  ASSERT_OK(answered);
  const std::string id = answered->MessageID;
  ASSERT_TRUE(kestiva::testing::WaitUntil("the sync server to take the reply", 60s, [&](std::string& seen) {
    seen = op_state(id);
    return seen.rfind("confirmed", 0) == 0;
  }));
  EXPECT_EQ(handed(), std::vector<std::string>{uid + " ACCEPTED"});

  // The sync server reports that the provider refused its password, as the
  // feed tells it: the send is failed here and its answer undone.
  auto marked = db::MarkConfirmedSendFailed(*db_, account_.ID, id,
                                            "sync server could not send: send: smtp auth: 535 5.7.8 Authentication "
                                            "credentials invalid");
  ASSERT_OK(marked);
  ASSERT_EQ(*marked, 1);
  db::Row payload = db_->QueryRow("SELECT payload FROM operations WHERE rfc_message_id = ?", {id});
  ASSERT_TRUE(payload.ok()) << payload.Err().Message();
  auto parsed = db::ParseSendPayload(payload.Text(0));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(rsvp_.revertCalendarRSVP(*parsed));
  ASSERT_EQ(Row(uid).MyPartStat, "NEEDS-ACTION");

  hub_.holding = false;
  EXPECT_EQ(drainer_->RequeueAfterSignIn(account_.ID), 1);
  ASSERT_TRUE(kestiva::testing::WaitUntil("the reply to go again", 60s, [&](std::string& seen) {
    seen = op_state(id);
    return seen.rfind("confirmed", 0) == 0 && smtp_->Received().size() == 1;
  }));
  EXPECT_EQ(handed(), (std::vector<std::string>{uid + " ACCEPTED", uid + " ACCEPTED"}));
  EXPECT_NE(smtp_->Received().back().data.find("PARTSTAT=ACCEPTED"), std::string::npos);
  EXPECT_EQ(Row(uid).MyPartStat, "ACCEPTED");
}

// An invitation is read in every shape calendar programs send it, without
// the calendar tab to point at it, and the reader shows as files only the
// files the message carries: an iCalendar alternative beside the text is
// no attachment.
TEST_F(CalendarDovecotTest, EveryShapeOfInvitationIsReadAndOnlyItsFilesShowAsFiles) {
  using Shape = kestiva::testing::InvitationShape;
  struct Case {
    Shape shape;
    std::vector<std::string> files;
  } cases[] = {
      {Shape::kInlineAlternative, {}},
      {Shape::kAttachedInMixed, {"invite.ics"}},
      {Shape::kInlineAndAttached, {"invite.ics"}},
      {Shape::kItselfCalendar, {}},
  };
  auto uid_of = [](const Case& c) { return std::string("shape-") + std::to_string(static_cast<int>(c.shape)); };
  for (const auto& c : cases) {
    kestiva::testing::InvitationMailSpec m;
    m.shape = c.shape;
    m.message_id = uid_of(c) + "@corp.example";
    m.subject = std::string("Planning (") + kestiva::testing::InvitationShapeName(c.shape) + ")";
    m.from_name = "Olga";
    m.from = "olga@corp.example";
    m.to = "erin.alias@example.com";
    m.date = "Mon, 3 Mar 2025 10:00:00 +0000";
    m.ics = Ics("REQUEST", 0, uid_of(c));
    ASSERT_OK(server_->Append("erin", "INBOX", kestiva::testing::InvitationMail(m)));
  }
  auto folder = db::GetFolderByID(*db_, inbox_.ID);
  ASSERT_OK(folder);
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, *folder).err);
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_.ID}));
  // The attachment rows a start makes from the lists.
  ASSERT_OK(db::BackfillAttachmentsFromMetadata(*db_));
  for (const auto& c : cases) {
    SCOPED_TRACE(kestiva::testing::InvitationShapeName(c.shape));
    const std::string email = EmailOf(uid_of(c) + "@corp.example");
    ASSERT_FALSE(email.empty());
    auto state = db::CalendarPartState(*db_, email);
    ASSERT_OK(state);
    EXPECT_EQ(state->state, "parsed");
    EXPECT_EQ(Row(uid_of(c)).MyPartStat, "NEEDS-ACTION");
    auto row = db::GetEmail(*db_, email);
    ASSERT_OK(row);
    std::vector<std::string> shown;
    for (const auto& a : db::ToEmail(*row).Attachments) shown.push_back(a.Filename);
    EXPECT_EQ(shown, c.files);
    EXPECT_EQ(row->HasAttachment, !c.files.empty());
    EXPECT_EQ(row->AttachmentCount, static_cast<int64_t>(c.files.size()));
    db::Row rows = db_->QueryRow("SELECT COUNT(*) FROM attachments WHERE email_id = ?", {email});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows.Int64(0), static_cast<int64_t>(c.files.size()));
  }
}

// A message judged to hold no calendar part before its parts were known
// (an earlier build stored its list without the invitation's alternative,
// or no list yet) is read once more after the update, by what the mail
// server says it holds; a server that is away gives no verdict, and the
// verdicts made on known parts stand at later starts.
TEST_F(CalendarDovecotTest, AMessageJudgedBeforeItsPartsWereKnownIsReadOnceMore) {
  ingest_->Source.DB = db_;
  ingest_->Source.Lease = [this](const Context& ctx, int64_t id) { return pool_->LeaseBackground(ctx, id); };
  kestiva::testing::InvitationMailSpec m;
  m.message_id = "late-1@corp.example";
  m.subject = "Invitation: Planning";
  m.from_name = "Olga";
  m.from = "olga@corp.example";
  m.to = "erin.alias@example.com";
  m.date = "Mon, 3 Mar 2025 10:00:00 +0000";
  m.ics = Ics("REQUEST", 0);
  ASSERT_OK(server_->Append("erin", "INBOX", kestiva::testing::InvitationMail(m)));
  ASSERT_OK(server_->Append("erin", "INBOX",
                            "From: Team <team@corp.example>\r\nTo: erin@example.com\r\nSubject: Photos of the "
                            "summer event\r\nMessage-ID: <photos@corp.example>\r\nDate: Mon, 3 Mar 2025 09:00:00 "
                            "+0000\r\n\r\nThe photos are on the share.\r\n"));
  auto folder = db::GetFolderByID(*db_, inbox_.ID);
  ASSERT_OK(folder);
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, *folder).err);
  const std::string invitation = EmailOf("late-1@corp.example"), photos = EmailOf("photos@corp.example");
  ASSERT_FALSE(invitation.empty());
  ASSERT_FALSE(photos.empty());
  // What the earlier build left: both in the calendar tab, the invitation
  // without its alternative in the list, both judged.
  ASSERT_OK(db_->Exec("UPDATE emails SET attachment_metadata = NULL, split_inbox_id = 'calendar'"));
  for (const auto& id : {invitation, photos}) {
    ASSERT_OK(db::MarkCalendarPart(*db_, id, account_.ID, "unparseable", 0, "no calendar part"));
  }
  ASSERT_OK(db_->Exec("DELETE FROM migration_latches WHERE id = 'calendar_parts_read_again'"));
  auto reopen = [&] {
    auto again = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(again);
  };
  ASSERT_NO_FATAL_FAILURE(reopen());
  auto attempts = [&](const std::string& id) {
    db::Row r = db_->QueryRow("SELECT state || ':' || attempts FROM email_calendar_parts WHERE email_id = ?", {id});
    return r.ok() ? r.Text(0) : std::string("none");
  };
  EXPECT_EQ(attempts(invitation), "none");
  EXPECT_EQ(attempts(photos), "none");

  auto lease = ingest_->Source.Lease;
  ingest_->Source.Lease = [](const Context&, int64_t) -> Result<sync::LeasePtr> {
    return Fail(Error::New("dial tcp 127.0.0.1:993: connect: connection refused"));
  };
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_.ID}));
  EXPECT_EQ(attempts(invitation), "error:0");
  EXPECT_EQ(attempts(photos), "error:0");

  ingest_->Source.Lease = lease;
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_.ID}));
  EXPECT_EQ(attempts(invitation), "parsed:0");
  EXPECT_EQ(Row().MyPartStat, "NEEDS-ACTION");
  EXPECT_EQ(attempts(photos), "unparseable:0");
  // The list the server gave is the message's now, its alternative no file.
  auto row = db::GetEmail(*db_, invitation);
  ASSERT_OK(row);
  EXPECT_FALSE(calendarParts(*row).empty());
  EXPECT_TRUE(db::ToEmail(*row).Attachments.empty());
  EXPECT_FALSE(row->HasAttachment);

  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(attempts(photos), "unparseable:0");
}

// The user accepts a weekly invitation whose object also moves one
// occurrence: one reply goes, for the series, and nothing of the meeting
// waits for an answer any more, not in the invitation list, not in the
// calendar, not on the card. The moved occurrence answered alone keeps its
// answer and gets a reply of its own. A change of the series' time by its
// organiser (a higher SEQUENCE) is asked again everywhere, as its row says.
TEST_F(CalendarDovecotTest, TheAnswerToASeriesCoversItsMovedOccurrence) {
  const std::string uid = "weekly-7@corp.example";
  Deliver("weekly-7@corp.example", "Olga <olga@corp.example>", WeeklyWithOneMoved(0, "20250303T100000Z"));
  const std::string email = EmailOf("weekly-7@corp.example");
  ASSERT_FALSE(email.empty());
  AgendaService agenda;
  agenda.DB = db_;
  agenda.clock = &clock_;
  const CalendarZones zones{tz::Zone::UTC(), tz::Zone::UTC()};
  agenda.Zones = [zones] { return zones; };
  StoreCalendarSource cards(db_, nullptr, [zones] { return zones; });
  // What waits for an answer: the invitations listed, the calendar's
  // occurrences marked pending (by start), and the answer on the card of
  // the invitation's message and on the moved occurrence's.
  struct Seen {
    std::vector<std::string> listed, pending;
    std::string card, moved_card;
  };
  auto seen = [&] {
    Seen out;
    auto listed = ListInvitations(*db_, 0, account_.ID, {}, clock_.Now(), zones);
    EXPECT_OK(listed);
    if (listed) {
      for (const auto& i : *listed) out.listed.push_back(i.RecurrenceID.empty() ? "series" : i.RecurrenceID);
    }
    auto items = agenda.ListAgenda(std::nullopt, account_.ID, {}, "2025-03-05T00:00:00Z", "2025-04-30T00:00:00Z");
    EXPECT_OK(items);
    if (items) {
      for (const auto& e : *items) {
        if (e.ICalUID == uid && e.Pending) out.pending.push_back(e.StartUTC);
      }
    }
    auto rows = cards.ListCalendarEventsBySourceEmails({email});
    EXPECT_OK(rows);
    auto ev = email::invitationEventForEmail(cards, *db_, email);
    if (ev) {
      if (auto c = email::buildEmailInvitation(cards, *db_, clock_.Now(), *ev)) out.card = c->Answer;
    }
    if (rows) {
      for (const auto& r : *rows) {
        if (r.RecurrenceID.empty()) continue;
        if (auto c = email::buildEmailInvitation(cards, *db_, clock_.Now(), r)) out.moved_card = c->Answer;
      }
    }
    return out;
  };
  Seen before = seen();
  EXPECT_EQ(before.listed, (std::vector<std::string>{"series", "20250317T160000"}));
  EXPECT_EQ(before.pending.size(), 6u);

  Outgoing(false);
  SendCalendarRSVPRequest series{account_.ID, uid, "", "accept"};
  auto r = rsvp_.SendCalendarRSVP(&series);
  ASSERT_OK(r);
  EXPECT_EQ(r->Scope, "series");
  ASSERT_TRUE(smtp_->WaitForMessages(1, 30s));
  Seen accepted = seen();
  EXPECT_TRUE(accepted.listed.empty()) << accepted.listed.front();
  EXPECT_TRUE(accepted.pending.empty()) << accepted.pending.front();
  EXPECT_EQ(accepted.card, "ACCEPTED");
  EXPECT_EQ(accepted.moved_card, "ACCEPTED");

  // The moved occurrence declined alone: a reply of its own, naming it.
  SendCalendarRSVPRequest moved{account_.ID, uid, "20250317T160000", "decline"};
  r = rsvp_.SendCalendarRSVP(&moved);
  ASSERT_OK(r);
  EXPECT_EQ(r->Scope, "occurrence");
  ASSERT_TRUE(smtp_->WaitForMessages(2, 30s));
  auto mailed = smtp_->Received();
  ASSERT_EQ(mailed.size(), 2u);
  EXPECT_NE(mailed[0].data.find("PARTSTAT=ACCEPTED"), std::string::npos);
  EXPECT_EQ(mailed[0].data.find("RECURRENCE-ID"), std::string::npos);
  EXPECT_NE(mailed[1].data.find("PARTSTAT=DECLINED"), std::string::npos);
  EXPECT_NE(mailed[1].data.find("RECURRENCE-ID;TZID=Europe/Berlin:20250317T160000"), std::string::npos);
  Seen declined = seen();
  EXPECT_TRUE(declined.listed.empty());
  EXPECT_TRUE(declined.pending.empty());
  EXPECT_EQ(declined.card, "ACCEPTED");
  EXPECT_EQ(declined.moved_card, "DECLINED");

  // The organiser moves the whole series an hour later: asked again.
  Deliver("weekly-7-update@corp.example", "Olga <olga@corp.example>", WeeklyWithOneMoved(1, "20250304T090000Z", "17"));
  EXPECT_EQ(Row(uid).MyPartStat, "NEEDS-ACTION");
  Seen changed = seen();
  EXPECT_EQ(changed.listed, (std::vector<std::string>{"series", "20250317T160000"}));
  EXPECT_EQ(changed.pending.size(), 6u);
  EXPECT_EQ(changed.card, "");
  EXPECT_EQ(changed.moved_card, "");
  EXPECT_EQ(smtp_->Received().size(), 2u);
}

// A colleague forwards an invitation as an attachment: the desktop finds
// the invitation inside the attached message, its card asks for an answer
// and the answer goes to the organiser.
TEST_F(CalendarDovecotTest, AnInvitationForwardedAsAnAttachmentIsRead) {
  kestiva::testing::InvitationMailSpec invitation;
  invitation.shape = kestiva::testing::InvitationShape::kInlineAndAttached;
  invitation.message_id = "fwd-inner@corp.example";
  invitation.subject = "Invitation: Planning";
  invitation.from_name = "Olga";
  invitation.from = "olga@corp.example";
  invitation.to = "erin.alias@example.com";
  invitation.date = "Mon, 3 Mar 2025 09:00:00 +0000";
  invitation.ics = Ics("REQUEST", 0, "forwarded-1@corp.example");
  kestiva::testing::ForwardSpec fwd;
  fwd.message_id = "fwd-1@corp.example";
  fwd.subject = "Fwd: Invitation: Planning";
  fwd.from_name = "Fred";
  fwd.from = "fred@corp.example";
  fwd.to = "erin@example.com";
  fwd.date = "Mon, 3 Mar 2025 10:00:00 +0000";
  fwd.note = "Olga asked me to pass this on.";
  ASSERT_OK(server_->Append(
      "erin", "INBOX", kestiva::testing::ForwardedAsAttachment(fwd, kestiva::testing::InvitationMail(invitation),
                                                                invitation.subject)));
  auto folder = db::GetFolderByID(*db_, inbox_.ID);
  ASSERT_OK(folder);
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, *folder).err);
  ASSERT_OK(ingest_->runCalendarIngestPass(Context(), {}, {account_.ID}));
  const std::string email = EmailOf("fwd-1@corp.example");
  ASSERT_FALSE(email.empty());
  auto state = db::CalendarPartState(*db_, email);
  ASSERT_OK(state);
  EXPECT_EQ(state->state, "parsed");
  db::CalendarEvent row = Row("forwarded-1@corp.example");
  EXPECT_EQ(row.MyPartStat, "NEEDS-ACTION");
  EXPECT_EQ(row.SourceEmailID.value_or(""), email);

  StoreCalendarSource cards(db_, ingest_);
  auto ev = email::invitationEventForEmail(cards, *db_, email);
  ASSERT_TRUE(ev);
  auto card = email::buildEmailInvitation(cards, *db_, clock_.Now(), *ev);
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->Answerable) << card->UnanswerableReason;
  EXPECT_EQ(card->OrganizerEmail, "olga@corp.example");

  Outgoing(false);
  SendCalendarRSVPRequest req{account_.ID, "forwarded-1@corp.example", "", "maybe"};
  ASSERT_OK(rsvp_.SendCalendarRSVP(&req));
  ASSERT_TRUE(smtp_->WaitForMessages(1, 30s));
  auto got = smtp_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_to, (std::vector<std::string>{"olga@corp.example"}));
  EXPECT_NE(got[0].data.find("PARTSTAT=TENTATIVE"), std::string::npos);
}

}  // namespace
}  // namespace kestiva::services::calendar
