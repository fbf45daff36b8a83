// Mail servers that answer and ask to be tried later: the built `kestiva`
// on a private Xvfb server and session bus, against a throwaway Dovecot and
// SMTP server on loopback, each behind a front that can answer as a busy
// server does: the SMTP front greets every connection with "421 4.3.2
// Service not available, try again later", the IMAP front with "* BYE
// Server is busy, try again later". Meanwhile the user sends a message or
// archives one. Nothing is given up or undone, however many tries the busy
// spell takes: each answer spends a try and the next comes a growing wait
// later; the Outbox says what the server said and when the next try is,
// and the status line that the server is busy. Once the servers take them
// again, the message goes out once and the archive reaches the server, with
// nothing for the user to do.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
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

constexpr char kUser[] = "lena@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "rita@kestiva.test";
constexpr char kArchived[] = "Plans for the weekend";
constexpr char kKept[] = "Stays in the inbox";
constexpr char kBusy[] = "* BYE Server is busy, try again later";
constexpr char kBusySMTP[] = "421 4.3.2 Service not available, try again later";
// More tries than a change that fails at its sixth would have had.
constexpr int64_t kManyTries = 7;

std::string g_root;
std::string g_door;

std::string Mail(const std::string& tag, const std::string& subject) {
  return e2e::PlainMail("Rita <rita@kestiva.test>", std::string("Lena <") + kUser + ">", tag, subject, time(nullptr) - 600);
}

class LaterProgramTest : public ::testing::Test, protected e2e::OneProgramFiles<g_root> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    // The IMAP server is reached through a front that can greet as a busy
    // server, over TLS with a certificate of its own CA.
    auto imap = TcpProxy::Start("127.0.0.1", servers_.dovecot->imaps_port());
    ASSERT_TRUE(imap) << imap.error().Message();
    imap_front_ = std::move(*imap);
    auto cert = testing::MakeTestCert(g_root + "/busy-front");
    ASSERT_TRUE(cert) << cert.error().Message();
    ASSERT_FALSE(imap_front_->SetBusyGreeting(kBusy, cert->cert_file, cert->key_file));
    // The SMTP server greets in plain text before STARTTLS.
    auto smtp = TcpProxy::Start("127.0.0.1", servers_.smtp->port());
    ASSERT_TRUE(smtp) << smtp.error().Message();
    smtp_front_ = std::move(*smtp);
    ASSERT_FALSE(smtp_front_->SetBusyGreeting(kBusySMTP));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived", kArchived)));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("kept", kKept)));
    e2e::UseTestServers(g_root, {servers_.dovecot->ca_file(), servers_.smtp->ca_file(), cert->ca_file}, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    // The waits between tries grow as a busy server keeps answering (1 min,
    // then as long again as it has said so): at a fortieth of them, a busy
    // spell of minutes meets many tries, each a doubling apart.
    e2e::AccountForm form = servers_.Form(kUser, kPassword);
    form.imap_port = imap_front_->port();
    form.smtp_port = smtp_front_->port();
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [this] { return Logs(); },
                                      form, "0.025");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(started->run);
    driver_ = std::move(started->driver);
    for (const char* subject : {kArchived, kKept}) {
      ASSERT_EQ(e2e::ShowsRow(*driver_, subject, seconds(120)), true) << Logs();
    }
  }

  void TearDown() override {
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
  // The attempts the open row of `kind` (of any kind: "") has spent, once
  // it waits for its next try; -1 once a row failed.
  int64_t Spent(const std::string& kind) const {
    if (Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'") > 0) return -1;
    return Query("SELECT COALESCE(MAX(attempts), 0) FROM operations WHERE state = 'pending'" +
                 (kind.empty() ? std::string() : " AND kind = '" + kind + "'"));
  }
  // The Outbox once it says all of `wanted`, and `waiting` followed by the
  // clock time of the next try.
  ::testing::AssertionResult OutboxSays(const std::string& awaited, const std::string& waiting,
                                        const std::vector<std::string>& wanted) {
    static const std::regex next_try(R"(^\s*Next try (\w+ \d+ )?at \d{1,2}:\d{2}(\s?[AP]M)?\.)");
    std::string outbox;
    return e2e::WaitUntil(
        awaited, seconds(30),
        [&] {
          outbox = e2e::OutboxText(*driver_);
          const size_t at = outbox.find(waiting);
          return at != std::string::npos && std::regex_search(outbox.substr(at + waiting.size()), next_try) &&
                 std::all_of(wanted.begin(), wanted.end(),
                             [&](const std::string& w) { return outbox.find(w) != std::string::npos; });
        },
        [&] { return outbox; });
  }
  // Waits out a busy spell of at least `spell` and kManyTries answers to
  // an open `kind` row: meanwhile nothing fails, and the Outbox never says
  // a change or the message is given up.
  ::testing::AssertionResult WaitsOutTheSpell(const std::string& awaited, const std::string& kind,
                                              std::chrono::steady_clock::time_point began, seconds spell) {
    std::string seen, given_up;
    ::testing::AssertionResult waited = e2e::WaitUntil(
        awaited, spell + seconds(180),
        [&] {
          const std::string outbox = e2e::OutboxText(*driver_);
          const int64_t spent = Spent(kind);
          if (spent < 0 || outbox.find("Not sent") != std::string::npos ||
              outbox.find("No failed changes.") == std::string::npos) {
            given_up = outbox + "\n" + Queue();
            return true;
          }
          seen = "attempts " + std::to_string(spent) + "\n" + Queue();
          return spent >= kManyTries && std::chrono::steady_clock::now() - began >= spell;
        },
        [&] { return seen + "\n" + Logs(); }, std::chrono::milliseconds(1000));
    if (!given_up.empty()) return ::testing::AssertionFailure() << "given up while the server was busy: " << given_up;
    return waited;
  }

  e2e::AccountServers servers_;
  std::unique_ptr<TcpProxy> imap_front_;
  std::unique_ptr<TcpProxy> smtp_front_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

// The SMTP server is busy for three minutes: 421 at every greeting. The
// send waits it out, try after try, and goes once the server takes it.
TEST_F(LaterProgramTest, ASendTheServerPutsOffForMinutesWaitsSaysWhyAndGoesOnce) {
  const std::string subject = "Dinner on Saturday";
  smtp_front_->SetMode(TcpProxy::Mode::kBusy);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(e2e::SendNew(*driver_, kRecipient, subject, "Shall we say eight?"));

  ASSERT_TRUE(e2e::WaitUntil(
      "the server to put the send off twice, and the send to wait for its next try", seconds(120),
      [&] { return smtp_front_->BusyGreetings() >= 2 && Spent("send") >= 2; },
      [&] { return Queue() + "\n" + Logs(); }));
  EXPECT_TRUE(OutboxSays("the Outbox to say that the server asked to try later, and when the next try is",
                         "Waiting \xE2\x80\x94 your mail server asked to try later (421 4.3.2 Service not available, "
                         "try again later).",
                         {subject, "No failed changes."}));
  ASSERT_TRUE(WaitsOutTheSpell("three minutes of a busy server, and many tries", "send", began, seconds(180)));
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, subject), 0u);
  const std::string notices = e2e::Notices(*driver_);
  EXPECT_EQ(notices.find("Couldn't"), std::string::npos) << notices;
  EXPECT_EQ(notices.find("Not sent"), std::string::npos) << notices;

  smtp_front_->SetMode(TcpProxy::Mode::kPass);
  ASSERT_TRUE(e2e::WaitUntil(
      "the message delivered and its copy filed in Sent at the next try", seconds(300),
      [&] {
        return e2e::Delivered(*servers_.smtp, subject) == 1 && OnServer("Sent", subject) == 1 &&
               Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed')") == 0;
      },
      [&] { return Queue() + "\n" + Logs(); }));
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to stop saying that the send waits", seconds(30),
      [&] { return (outbox = e2e::OutboxText(*driver_)).find("Waiting") == std::string::npos; },
      [&] { return outbox; }));
  EXPECT_EQ(outbox.find("Not sent"), std::string::npos) << outbox;
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, subject), 1u) << "sent more than once";
}

// The IMAP server is busy: every connection is greeted with BYE. The
// status line says so; an archive made meanwhile waits, each answer a try,
// and lands once the server takes sessions again.
TEST_F(LaterProgramTest, ABusyIMAPServerIsWaitedOutAndAnArchiveMadeMeanwhileLands) {
  imap_front_->SetMode(TcpProxy::Mode::kBusy);
  const auto busy_since = std::chrono::steady_clock::now();
  const std::string busy_words = "The IMAP server is busy and asked to try again later.";
  std::string status;
  ASSERT_TRUE(e2e::WaitUntil(
      "the status line to say the IMAP server is busy", seconds(120),
      [&] { return (status = e2e::StatusLine(*driver_)).find(busy_words) != std::string::npos; },
      [&] { return status + "\n" + Logs(); }));
  EXPECT_EQ(status.find("could not connect"), std::string::npos) << status;
  EXPECT_EQ(status.find("Server is busy"), std::string::npos) << "the server's words are under Details: " << status;

  ASSERT_NO_FATAL_FAILURE(e2e::ArchiveFromReader(*driver_, kArchived));
  const size_t greeted = imap_front_->BusyGreetings();
  // The archive waits with the account's other changes (the read mark of
  // opening the message), whose tries the server keeps answering so. It is
  // tried itself only when it came before the account's first busy answer:
  // after that it waits with the change already trying.
  ASSERT_TRUE(e2e::WaitUntil(
      "the archive to wait with the account's changes, tried again and each answered busy", seconds(120),
      [&] {
        return Query("SELECT COUNT(*) FROM operations WHERE state = 'pending' AND kind = 'move'") == 1 &&
               imap_front_->BusyGreetings() > greeted && Spent("") >= 2;
      },
      [&] { return Queue() + "\n" + Logs(); }));
  EXPECT_FALSE(e2e::RowShown(*driver_, kArchived)) << "the archive was undone";
  EXPECT_TRUE(e2e::RowShown(*driver_, kKept));
  EXPECT_EQ(OnServer("INBOX", kArchived), 1u);
  EXPECT_TRUE(OutboxSays("the Outbox to say that the server is busy, and when the next try is",
                         "Waiting \xE2\x80\x94 your mail server is busy and asked to try later (Server is busy, try "
                         "again later).",
                         {kArchived, "No failed changes."}));
  // One of the account's changes tries for them all; the others wait with
  // it rather than each pressing the server.
  ASSERT_TRUE(WaitsOutTheSpell("the busy server to answer many tries of the account's changes", "", busy_since,
                               seconds(0)));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'pending' AND kind = 'move'"), 1) << Queue();

  imap_front_->SetMode(TcpProxy::Mode::kPass);
  ASSERT_TRUE(e2e::WaitUntil(
      "the archive on the server once it takes sessions again", seconds(300),
      [&] {
        return OnServer("Archive", kArchived) == 1 &&
               Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed') AND kind = "
                     "'move'") == 0;
      },
      [&] { return Queue() + "\n" + Logs(); }));
  EXPECT_EQ(OnServer("INBOX", kArchived), 0u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0) << Queue();
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to stop saying the IMAP server is busy", seconds(120),
      [&] { return (status = e2e::StatusLine(*driver_)).find(busy_words) == std::string::npos; },
      [&] { return status; }));
  e2e::OpenPlace(*driver_, "Imbox");
  ASSERT_EQ(e2e::ShowsRow(*driver_, kKept, seconds(30)), true);
  EXPECT_FALSE(e2e::RowShown(*driver_, kArchived)) << "back in the inbox";
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_later_program_test", kestiva::g_root, kestiva::g_door);
}
