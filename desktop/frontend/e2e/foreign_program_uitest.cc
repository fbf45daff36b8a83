// What answers at the mail servers' addresses is not their answer: the
// built `kestiva` on a private Xvfb server and session bus, against a
// throwaway Dovecot and SMTP server on loopback, each behind a front.
//
// For three minutes the IMAP front answers in another protocol, in the two
// ways a user meets it (the front accepts TLS and then passes lines that
// are not IMAP, an HTTP answer; or a plain HTTP server answers the TLS
// handshake itself, "HTTP/1.1 400 Bad Request", as a captive portal that
// serves its page on every port does), or it is a server that completes TLS
// with a certificate the program trusts, greets as an IMAP server does and
// closes before it reads the sign-in. Meanwhile the user archives two
// messages, sends two and opens an old one whose text was never fetched.
// None of that is the server's answer: nothing spends a try, nothing reads
// failed, the archives stay archived and the Outbox says that they wait for
// the server; the messages go out through the SMTP server, and their copies
// for Sent wait too. The status line and the reader say one cause, the one
// that holds, and never that the password is refused. Once the real server
// answers again, each change lands once, within two minutes.
//
// An SSH server's banner at the SMTP port: the send waits for the server,
// the status line says that what answers there is not the SMTP server, and
// the message goes once the server is back.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/mail_window.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"
#include "testing/tcp_proxy.h"
#include "testing/tls.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using testing::TcpProxy;

constexpr char kUser[] = "nora@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "rita@kestiva.test";
const std::vector<std::string> kArchived = {"Minutes of the board", "Tickets for the match"};
const std::vector<std::string> kSent = {"Sent while something else answered", "And a second one meanwhile"};
constexpr char kKept[] = "Stays in the inbox";
// Mail of months ago, whose text the program does not fetch ahead of time:
// opening it asks the server.
constexpr char kOld[] = "Minutes of last spring";
constexpr char kGreeting[] =
    "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN] Dovecot ready.";
constexpr char kSSHBanner[] = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3";
constexpr char kHTTPAnswer[] =
    "HTTP/1.1 400 Bad Request\r\nServer: portal\r\nContent-Type: text/html\r\nContent-Length: 38\r\n"
    "Connection: close\r\n\r\n<html><body>Sign in first</body></html>";
// How long the front answers in another protocol.
constexpr auto kSpell = seconds(180);

std::string g_root;
std::string g_door;

enum class Shape {
  kLinesAfterTLS,       // TLS accepted, then lines that are not IMAP
  kPlainHTTP,           // a plain HTTP server answers the TLS handshake
  kClosesBeforeSignIn,  // TLS accepted, an IMAP greeting, then closed before the sign-in is read
};
struct Case {
  const char* name;
  Shape shape;
  // What the status line says of the account while it lasts, and what it
  // must not say beside it (one cause, one sentence).
  const char* status_says;
  const char* status_never;
  // What the reader says of the message it could not fetch.
  const char* reader_says;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
const Case kCases[] = {
    {"LinesThatAreNotIMAPAfterTLS", Shape::kLinesAfterTLS, "is not the IMAP server", "not answering",
     "is not the IMAP server"},
    {"PlainHTTPAnsweringTheHandshake", Shape::kPlainHTTP, "is not the IMAP server", "not answering",
     "is not the IMAP server"},
    {"GreetsAndClosesBeforeTheSignIn", Shape::kClosesBeforeSignIn, "the mail server is not answering",
     "closed the connection", "closed the connection before it answered"},
};

std::string Mail(const std::string& tag, const std::string& subject, time_t at = time(nullptr) - 600) {
  return e2e::PlainMail("Rita <rita@kestiva.test>", std::string("Nora <") + kUser + ">", tag, subject, at);
}

using e2e::ShownText;

bool SpeaksOfThePassword(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos;
}

// The account's servers behind fronts, the program signed in to it, its
// first look at the mailbox done.
class ForeignFronts : protected e2e::OneProgramFiles<g_root> {
 protected:
  // `imap_line` is what the IMAP front greets with over TLS when busy.
  void StartAll(const std::string& imap_line) {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    auto imap = TcpProxy::Start("127.0.0.1", servers_.dovecot->imaps_port());
    ASSERT_TRUE(imap) << imap.error().Message();
    imap_front_ = std::move(*imap);
    // The front's own certificate is one the program trusts: what it
    // passes after the handshake is what is not the server's answer.
    auto cert = testing::MakeTestCert(g_root + "/front");
    ASSERT_TRUE(cert) << cert.error().Message();
    ASSERT_FALSE(imap_front_->SetBusyGreeting(imap_line, cert->cert_file, cert->key_file));
    imap_front_->SetForeignAnswer(kHTTPAnswer);
    // The SMTP server greets in plain text before STARTTLS: an SSH
    // server's banner is the first thing the program reads there.
    auto smtp = TcpProxy::Start("127.0.0.1", servers_.smtp->port());
    ASSERT_TRUE(smtp) << smtp.error().Message();
    smtp_front_ = std::move(*smtp);
    ASSERT_FALSE(smtp_front_->SetBusyGreeting(kSSHBanner));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived-0", kArchived[0])));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived-1", kArchived[1])));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("kept", kKept)));
    const time_t old = time(nullptr) - 120 * 86400;
    ASSERT_FALSE(servers_.dovecot->DeliverReceived(
        kUser, {{Mail("old", kOld, old), std::chrono::system_clock::from_time_t(old)}}, "S"));
    e2e::UseTestServers(g_root, {servers_.dovecot->ca_file(), servers_.smtp->ca_file(), cert->ca_file}, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    // At a tenth of the waits between tries: three minutes meet many.
    e2e::AccountForm form = servers_.Form(kUser, kPassword);
    form.imap_port = imap_front_->port();
    form.smtp_port = smtp_front_->port();
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [this] { return Logs(); },
                                      form, "0.1");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(started->run);
    driver_ = std::move(started->driver);
    for (const auto& subject : {kArchived[0], kArchived[1], std::string(kKept), std::string(kOld)}) {
      ASSERT_EQ(e2e::ShowsRow(*driver_, subject, seconds(120)), true) << Logs();
    }
    ASSERT_TRUE(e2e::FirstPassDone(DataDir() + "/kestiva.db", [] { return Logs(); }));
  }

  void StopAll() {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    imap_front_.reset();
    smtp_front_.reset();
    servers_.Stop();
  }

  std::string Queue() const { return e2e::QueueRows(DataDir() + "/kestiva.db"); }
  size_t OnServer(const std::string& mailbox, const std::string& subject) const {
    return e2e::OnServer(*servers_.dovecot, kUser, mailbox, subject);
  }
  // What the status line says, as the user reads it.
  std::string Status() const { return ShownText(*driver_, ".statusbar"); }

  e2e::AccountServers servers_;
  std::unique_ptr<TcpProxy> imap_front_;
  std::unique_ptr<TcpProxy> smtp_front_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

class ForeignProgramTest : public ::testing::TestWithParam<Case>, protected ForeignFronts {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartAll(GetParam().shape == Shape::kClosesBeforeSignIn
                                         ? std::string(kGreeting)
                                         : std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n")));
    const std::string db = DataDir() + "/kestiva.db";
    ASSERT_EQ(e2e::QueryOne(db, "SELECT COUNT(*) FROM email_bodies b JOIN emails e ON e.id = b.email_id WHERE "
                                "e.message_id LIKE 'old@%'"),
              "0")
        << "the program stored the old message's text ahead of time";
  }
  void TearDown() override { StopAll(); }

  // The front meets every connection in another protocol, or greets and
  // closes it.
  void Foreign() {
    imap_front_->SetMode(GetParam().shape == Shape::kPlainHTTP ? TcpProxy::Mode::kForeign : TcpProxy::Mode::kBusy);
  }
  // How many connections it met so: for the greeting that closes, each a
  // try to sign in.
  size_t MetForeign() const {
    return GetParam().shape == Shape::kPlainHTTP ? imap_front_->ForeignAnswers() : imap_front_->BusyGreetings();
  }
  // What the reader says of the message it could not fetch; "" while it
  // shows none.
  std::string ReaderError() const { return ShownText(*driver_, ".reader .message.open .body-error"); }
};

TEST_P(ForeignProgramTest, ChangesMadeWhileSomethingElseAnswersWaitAndLandOnceTheServerAnswers) {
  const Case& c = GetParam();
  Foreign();
  const auto began = std::chrono::steady_clock::now();
  for (const auto& subject : kArchived) ASSERT_NO_FATAL_FAILURE(e2e::ArchiveFromReader(*driver_, subject));
  for (const auto& subject : kSent) ASSERT_NO_FATAL_FAILURE(e2e::SendNew(*driver_, kRecipient, subject, "Noted."));
  driver_->Do("[...document.querySelectorAll('.scroller .row')].find((r) => r.querySelector('.subject')?.textContent "
              "=== " +
              Json(kOld).dump() + ").click();");

  // Three minutes of it: many tries meet it (many sign-ins that the front
  // closes), none spends an attempt, none fails, and the archives stay
  // archived. Whatever the status line and the reader say meanwhile, none
  // of it blames the password.
  std::string seen, blamed;
  ASSERT_TRUE(e2e::WaitUntil(
      "three minutes of something other than the IMAP server's answer, with the changes waiting",
      kSpell + seconds(120),
      [&] {
        seen = Queue();
        for (const std::string& said : {Status(), ReaderError(), ShownText(*driver_, ".banners")}) {
          if (SpeaksOfThePassword(said)) blamed = said;
        }
        if (!blamed.empty() || Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'") > 0) return true;
        return std::chrono::steady_clock::now() - began >= kSpell && MetForeign() >= 6 &&
               Query("SELECT COUNT(*) FROM operations WHERE kind IN ('move', 'append_sent') AND state = 'pending' "
                     "AND waiting_server = 1") >= 4;
      },
      [&] { return seen + "\nmet " + std::to_string(MetForeign()) + "\n" + Logs(); },
      std::chrono::milliseconds(1000)));
  ASSERT_EQ(blamed, "") << "the password was blamed for what no server answered";

  // The status line says the cause once, in one sentence, and the reader
  // why the message's text did not come.
  std::string status;
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to say what holds", seconds(60),
      [&] { return (status = Status()).find(c.status_says) != std::string::npos; }, [&] { return status; }));
  EXPECT_NE(status.find(kUser), std::string::npos) << status;
  EXPECT_EQ(status.find(c.status_never), std::string::npos) << status;
  std::string reader;
  EXPECT_TRUE(e2e::WaitUntil(
      "the reader to say why the old message's text did not come", seconds(60),
      [&] { return (reader = ReaderError()).find(c.reader_says) != std::string::npos; }, [&] { return reader; }));
  EXPECT_EQ(reader.find("Kestiva couldn't load this message."), 0u) << reader;
  ASSERT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0)
      << "given up while something else answered:\n"
      << Queue() << "\n"
      << e2e::Notices(*driver_);
  EXPECT_EQ(Query("SELECT COALESCE(SUM(attempts), 0) FROM operations WHERE state IN ('pending', 'inflight')"), 0)
      << "a try that the server never answered counted as a failure:\n"
      << Queue();
  // One of the account's changes tries for them all; the others wait with
  // it rather than each meeting the front.
  EXPECT_GT(Query("SELECT COALESCE(MAX(claims), 0) FROM operations WHERE kind <> 'send'"), 6) << Queue();
  for (const auto& subject : kArchived) {
    EXPECT_FALSE(e2e::RowShown(*driver_, subject)) << subject << " came back to the inbox";
    EXPECT_EQ(OnServer("INBOX", subject), 1u) << subject;
  }
  EXPECT_TRUE(e2e::RowShown(*driver_, kKept));
  // The messages went out through the SMTP server, each once; only their
  // copies for Sent wait for the IMAP server.
  for (const auto& subject : kSent) {
    EXPECT_EQ(e2e::Delivered(*servers_.smtp, subject), 1u) << subject;
    EXPECT_EQ(OnServer("Sent", subject), 0u) << subject;
  }
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to say that the changes wait for the server, and nothing failed", seconds(30),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        bool all = outbox.find("Waiting for your mail server \xE2\x80\x94 it runs when the server answers.") !=
                       std::string::npos &&
                   outbox.find("No failed changes.") != std::string::npos;
        for (const auto& subject : kArchived) all = all && outbox.find(subject) != std::string::npos;
        return all;
      },
      [&] { return outbox; }));
  for (const char* failed : {"Couldn't", "Not sent", "FAILED"}) {
    EXPECT_EQ(outbox.find(failed), std::string::npos) << outbox;
    EXPECT_EQ(e2e::Notices(*driver_).find(failed), std::string::npos) << e2e::Notices(*driver_);
  }

  // The real server answers again: within two minutes every change lands,
  // once, with nothing for the user to do.
  imap_front_->SetMode(TcpProxy::Mode::kPass);
  ASSERT_TRUE(e2e::WaitUntil(
      "the archives and the Sent copies on the server once it answered again", seconds(120),
      [&] {
        for (const auto& subject : kArchived) {
          if (OnServer("Archive", subject) != 1) return false;
        }
        for (const auto& subject : kSent) {
          if (OnServer("Sent", subject) != 1) return false;
        }
        return Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed') AND kind IN "
                     "('move', 'send', 'append_sent')") == 0;
      },
      [&] { return Queue() + "\n" + Logs(); }));
  for (const auto& subject : kArchived) {
    EXPECT_EQ(OnServer("INBOX", subject), 0u) << subject;
    EXPECT_EQ(OnServer("Archive", subject), 1u) << subject;
  }
  for (const auto& subject : kSent) {
    EXPECT_EQ(e2e::Delivered(*servers_.smtp, subject), 1u) << subject << " sent more than once";
    EXPECT_EQ(OnServer("Sent", subject), 1u) << subject;
  }
  EXPECT_EQ(OnServer("INBOX", kKept), 1u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0) << Queue();
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to stop naming the account", seconds(60),
      [&] { return (status = Status()).find(kUser) == std::string::npos; }, [&] { return status; }));
  e2e::OpenPlace(*driver_, "Imbox");
  ASSERT_EQ(e2e::ShowsRow(*driver_, kKept, seconds(30)), true);
  for (const auto& subject : kArchived) {
    EXPECT_FALSE(e2e::RowShown(*driver_, subject)) << subject << " is back in the inbox";
  }
}

class ForeignSMTPProgramTest : public ::testing::Test, protected ForeignFronts {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartAll(kGreeting)); }
  void TearDown() override { StopAll(); }
};

// An SSH server answers at the SMTP port: each try of the send meets its
// banner, which is no SMTP server's answer. The send waits without
// spending a try, the Outbox says it waits for the server, and the status
// line says what answers there, as it does of the IMAP port; once the SMTP
// server is back the message goes, once, and the line goes.
TEST_F(ForeignSMTPProgramTest, AnSSHServerAtTheSMTPPortIsNamedOnTheStatusLineAndTheSendWaitsForTheServer) {
  const std::string subject = "Sent while an SSH server answered";
  smtp_front_->SetMode(TcpProxy::Mode::kBusy);
  ASSERT_NO_FATAL_FAILURE(e2e::SendNew(*driver_, kRecipient, subject, "Noted."));
  const std::string says = "What answers at the SMTP server's address is not the SMTP server";
  std::string status;
  ASSERT_TRUE(e2e::WaitUntil(
      "three tries of the send to meet the banner, and the status line to say so", seconds(180),
      [&] {
        status = Status();
        return smtp_front_->BusyGreetings() >= 3 && status.find(says) != std::string::npos;
      },
      [&] {
        return status + "\nmet " + std::to_string(smtp_front_->BusyGreetings()) + "\n" + Queue() + "\n" + Logs();
      }));
  EXPECT_NE(status.find(std::string(kUser) + ": " + says), std::string::npos) << status;
  EXPECT_EQ(status.find("SSH-2.0"), std::string::npos) << "the banner is under Details only: " << status;
  EXPECT_FALSE(SpeaksOfThePassword(status)) << status;
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0) << Queue();
  EXPECT_EQ(Query("SELECT COALESCE(SUM(attempts), 0) FROM operations WHERE kind = 'send'"), 0) << Queue();
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, subject), 0u);
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to say that the send waits for the server", seconds(30),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        return outbox.find("Waiting for your mail server \xE2\x80\x94 it's sent when the server answers.") !=
                   std::string::npos &&
               outbox.find(subject) != std::string::npos;
      },
      [&] { return outbox; }));
  EXPECT_EQ(outbox.find("Not sent"), std::string::npos) << outbox;

  smtp_front_->SetMode(TcpProxy::Mode::kPass);
  ASSERT_TRUE(e2e::WaitUntil(
      "the message delivered and filed in Sent once the SMTP server answers", seconds(180),
      [&] {
        return e2e::Delivered(*servers_.smtp, subject) == 1 && OnServer("Sent", subject) == 1 &&
               Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed')") == 0;
      },
      [&] { return Queue() + "\n" + Logs(); }));
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to stop saying what answers at the SMTP port", seconds(30),
      [&] { return (status = Status()).find(says) == std::string::npos; }, [&] { return status; }));
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, subject), 1u) << "sent more than once";
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForeignProgramTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_foreign_program_test", kestiva::g_root, kestiva::g_door);
}
