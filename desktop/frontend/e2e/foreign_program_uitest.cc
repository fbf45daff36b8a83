// Something other than the IMAP server answers at its address: the built
// `kestiva` on a private Xvfb server and session bus, against a throwaway
// Dovecot and SMTP server on loopback, the IMAP server behind a front that
// for three minutes answers in another protocol, in the two ways a user
// meets it: the front accepts TLS and then passes lines that are not IMAP
// (an HTTP answer), or a plain HTTP server answers the TLS handshake itself
// ("HTTP/1.1 400 Bad Request", as a captive portal that serves its page on
// every port does). Meanwhile the user archives two messages and sends two.
// None of that is the server's answer: nothing spends a try, nothing reads
// failed, the archives stay archived and the Outbox says that they wait for
// the server; the messages go out through the SMTP server, and their copies
// for Sent wait too. Once the real server answers again, each change lands
// once, within two minutes.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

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
constexpr char kHTTPAnswer[] =
    "HTTP/1.1 400 Bad Request\r\nServer: portal\r\nContent-Type: text/html\r\nContent-Length: 38\r\n"
    "Connection: close\r\n\r\n<html><body>Sign in first</body></html>";
// How long the front answers in another protocol.
constexpr auto kSpell = seconds(180);

std::string g_root;
std::string g_door;

enum class Shape {
  kLinesAfterTLS,  // TLS accepted, then lines that are not IMAP
  kPlainHTTP,      // a plain HTTP server answers the TLS handshake
};
struct Case {
  const char* name;
  Shape shape;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
const Case kCases[] = {{"LinesThatAreNotIMAPAfterTLS", Shape::kLinesAfterTLS},
                       {"PlainHTTPAnsweringTheHandshake", Shape::kPlainHTTP}};

std::string Mail(const std::string& tag, const std::string& subject) {
  return e2e::PlainMail("Rita <rita@kestiva.test>", std::string("Nora <") + kUser + ">", tag, subject,
                        time(nullptr) - 600);
}

class ForeignProgramTest : public ::testing::TestWithParam<Case>, protected e2e::OneProgramFiles<g_root> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    auto imap = TcpProxy::Start("127.0.0.1", servers_.dovecot->imaps_port());
    ASSERT_TRUE(imap) << imap.error().Message();
    front_ = std::move(*imap);
    // The front's own certificate is one the program trusts: what it
    // passes after the handshake is what is not IMAP.
    auto cert = testing::MakeTestCert(g_root + "/front");
    ASSERT_TRUE(cert) << cert.error().Message();
    ASSERT_FALSE(front_->SetBusyGreeting("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n", cert->cert_file,
                                         cert->key_file));
    front_->SetForeignAnswer(kHTTPAnswer);
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived-0", kArchived[0])));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived-1", kArchived[1])));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("kept", kKept)));
    e2e::UseTestServers(g_root, {servers_.dovecot->ca_file(), servers_.smtp->ca_file(), cert->ca_file}, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    // At a tenth of the waits between tries: three minutes meet many.
    e2e::AccountForm form = servers_.Form(kUser, kPassword);
    form.imap_port = front_->port();
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [this] { return Logs(); },
                                      form, "0.1");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(started->run);
    driver_ = std::move(started->driver);
    for (const auto& subject : {kArchived[0], kArchived[1], std::string(kKept)}) {
      ASSERT_EQ(e2e::ShowsRow(*driver_, subject, seconds(120)), true) << Logs();
    }
  }

  void TearDown() override {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    front_.reset();
    servers_.Stop();
  }

  // The front answers every connection in another protocol.
  void Foreign() {
    front_->SetMode(GetParam().shape == Shape::kLinesAfterTLS ? TcpProxy::Mode::kBusy : TcpProxy::Mode::kForeign);
  }
  // How many connections it met so.
  size_t MetForeign() const {
    return GetParam().shape == Shape::kLinesAfterTLS ? front_->BusyGreetings() : front_->ForeignAnswers();
  }

  std::string Queue() const { return e2e::QueueRows(DataDir() + "/kestiva.db"); }
  size_t OnServer(const std::string& mailbox, const std::string& subject) const {
    return e2e::OnServer(*servers_.dovecot, kUser, mailbox, subject);
  }

  e2e::AccountServers servers_;
  std::unique_ptr<TcpProxy> front_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

TEST_P(ForeignProgramTest, ChangesMadeWhileSomethingElseAnswersWaitAndLandOnceTheServerAnswers) {
  ASSERT_TRUE(e2e::WaitUntil(
      "the session's first pass over the mailbox", seconds(120),
      [&] { return !QueryText("SELECT COALESCE(last_synced_at, '') FROM accounts").empty(); },
      [&] { return Logs(); }));
  Foreign();
  const auto began = std::chrono::steady_clock::now();
  for (const auto& subject : kArchived) ASSERT_NO_FATAL_FAILURE(e2e::ArchiveFromReader(*driver_, subject));
  for (const auto& subject : kSent) ASSERT_NO_FATAL_FAILURE(e2e::SendNew(*driver_, kRecipient, subject, "Noted."));

  // Three minutes of it: many tries meet it, none spends an attempt, none
  // fails, and the archives stay archived.
  std::string seen;
  ASSERT_TRUE(e2e::WaitUntil(
      "three minutes of something other than IMAP answering, with the changes waiting", kSpell + seconds(120),
      [&] {
        seen = Queue();
        if (Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'") > 0) return true;
        return std::chrono::steady_clock::now() - began >= kSpell && MetForeign() >= 6 &&
               Query("SELECT COUNT(*) FROM operations WHERE kind IN ('move', 'append_sent') AND state = 'pending' "
                     "AND waiting_server = 1") >= 4;
      },
      [&] { return seen + "\nmet " + std::to_string(MetForeign()) + "\n" + Logs(); },
      std::chrono::milliseconds(1000)));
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
  front_->SetMode(TcpProxy::Mode::kPass);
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
  e2e::OpenPlace(*driver_, "Imbox");
  ASSERT_EQ(e2e::ShowsRow(*driver_, kKept, seconds(30)), true);
  for (const auto& subject : kArchived) {
    EXPECT_FALSE(e2e::RowShown(*driver_, subject)) << subject << " is back in the inbox";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForeignProgramTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_foreign_program_test", kestiva::g_root, kestiva::g_door);
}
