// Mail servers that take their time to answer: the built `kestiva` on a
// private Xvfb server and session bus, against a throwaway Dovecot and an
// SMTP server on loopback.
//
// The IMAP server's password database turns slow: every login is answered
// 40 s after it was sent, and the server drops its sessions, while the user
// archives a message. The program waits for the answer and signs in again;
// the archive reaches the server; the status line says the server has not
// answered the sign-in yet, never that it is not answering, and then
// nothing once it has.
//
// The SMTP server answers the end of a message 65 s after it has it all
// (it scans or relays the message first). The mail is sent once and told
// sent; while the answer is awaited the Outbox says the server has the
// whole message and Kestiva waits for its answer, and nothing says it may
// not have gone.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/mail_window.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"

namespace kestiva {
namespace {

using Fault = testing::SmtpServerOptions::Fault;
using std::chrono::seconds;

constexpr char kUser[] = "sal@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "otto@kestiva.test";
// How long the IMAP server takes to check a password.
constexpr auto kSlowSignIn = seconds(40);
const char kArchived[] = "The quarterly figures";
const char kKept[] = "Lunch on Thursday";
constexpr char kAwaitingSignIn[] = "the mail server has not answered the sign-in yet";
constexpr char kNotAnswering[] = "not answering";

std::string g_root;
std::string g_door;

class SlowAnswerProgramTest : public ::testing::Test, protected e2e::OneProgramFiles<g_root> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    int n = 0;
    for (const char* subject : {kArchived, kKept}) {
      ASSERT_FALSE(servers_.dovecot->Append(
          kUser, "INBOX",
          e2e::PlainMail("Otto <otto@kestiva.test>", std::string("Sal <") + kUser + ">",
                         "slow-" + std::to_string(++n), subject, time(nullptr) - 600)));
    }
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [] { return Logs(); },
                                      servers_.Form(kUser, kPassword), "0.1");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(started->run);
    driver_ = std::move(started->driver);
    for (const char* subject : {kArchived, kKept}) {
      ASSERT_EQ(e2e::ShowsRow(*driver_, subject, seconds(120)), true) << Logs();
    }
    ASSERT_TRUE(e2e::FirstPassDone(DataDir() + "/kestiva.db", [] { return Logs(); }));
  }
  void TearDown() override {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    servers_.Stop();
  }

  std::string Queue() const { return e2e::QueueRows(DataDir() + "/kestiva.db"); }
  size_t OnServer(const std::string& mailbox, const std::string& subject) const {
    return e2e::OnServer(*servers_.dovecot, kUser, mailbox, subject);
  }

  e2e::AccountServers servers_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

TEST_F(SlowAnswerProgramTest, AServerSlowToAnswerTheSignInIsSignedInToAndWhatWaitedGoes) {
  ASSERT_FALSE(servers_.dovecot->SlowAuth(kSlowSignIn));
  ASSERT_FALSE(servers_.dovecot->Restart());
  ASSERT_NO_FATAL_FAILURE(e2e::ArchiveFromReader(*driver_, kArchived));

  // The status line says the sign-in's answer is awaited, and never that
  // the server is not answering, until the archive is on the server.
  bool awaited = false;
  std::string silent, status;
  ASSERT_TRUE(e2e::WaitUntil(
      "the archive on the server, signed in at a server that answers each login 40 s after it", seconds(300),
      [&] {
        status = e2e::ShownText(*driver_, ".statusbar");
        awaited = awaited || status.find(kAwaitingSignIn) != std::string::npos;
        if (status.find(kNotAnswering) != std::string::npos) silent = status;
        if (!silent.empty()) return true;
        return OnServer("Archive", kArchived) == 1 && OnServer("INBOX", kArchived) == 0 &&
               Query("SELECT COUNT(*) FROM operations WHERE kind = 'move' AND state IN ('pending', 'inflight', "
                     "'failed')") == 0;
      },
      [&] { return status + "\n" + Queue() + "\n" + Logs(); }, std::chrono::milliseconds(1000)));
  EXPECT_EQ(silent, "") << "told not answering while the server checked the password";
  EXPECT_TRUE(awaited) << "never told that the sign-in's answer was awaited";
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0) << Queue();
  EXPECT_TRUE(e2e::WaitUntil(
      "the notice of the awaited sign-in to go once the server answered", seconds(120),
      [&] {
        status = e2e::ShownText(*driver_, ".statusbar");
        return status.find(kAwaitingSignIn) == std::string::npos;
      },
      [&] { return status; }));
  EXPECT_EQ(OnServer("INBOX", kKept), 1u);
  EXPECT_TRUE(e2e::RowShown(*driver_, kKept));
}

TEST_F(SlowAnswerProgramTest, AMailWhoseServerTakesAMinuteToAnswerForItIsSentOnceAndToldSent) {
  const std::string subject = "Minutes of the meeting";
  ASSERT_FALSE(servers_.smtp->SetFault(Fault::kLateReplyAfterData));
  ASSERT_NO_FATAL_FAILURE(e2e::SendNew(*driver_, kRecipient, subject, "The minutes, as agreed."));

  std::string outbox;
  ASSERT_TRUE(e2e::WaitUntil(
      "the Outbox to say the server has the message and its answer is awaited", seconds(60),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        return outbox.find(subject) != std::string::npos &&
               outbox.find("Your mail server has the whole message \xE2\x80\x94 waiting for its answer that it took "
                           "it.") != std::string::npos;
      },
      [&] { return outbox + "\n" + Queue() + "\n" + Logs(); }));

  // The server answers a minute later: sent, once, and filed in Sent; at no
  // point does the window doubt it.
  std::string doubted;
  ASSERT_TRUE(e2e::WaitUntil(
      "the mail sent and filed in Sent once the server answers", seconds(240),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        const std::string said = outbox + "\n" + e2e::Notices(*driver_);
        for (const char* doubt : {"May have been sent", "Not sent", "couldn't confirm"}) {
          if (said.find(doubt) != std::string::npos) doubted = said;
        }
        if (!doubted.empty()) return true;
        return OnServer("Sent", subject) == 1 && outbox.find(subject) == std::string::npos &&
               Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed')") == 0;
      },
      [&] { return outbox + "\n" + Queue() + "\n" + Logs(); }, std::chrono::milliseconds(1000)));
  EXPECT_EQ(doubted, "") << "the window doubted that the mail went";
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = 'confirmed'"), 1) << Queue();
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, subject), 1u) << "sent more than once";
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_slow_answer_program_test", kestiva::g_root, kestiva::g_door);
}
