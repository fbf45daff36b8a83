// What waits for the account's sign-in: the built `kestiva` on a private
// Xvfb server and session bus, against a throwaway Dovecot and an SMTP
// server on loopback.
//
// The IMAP server refuses the password for three minutes ("NO
// [AUTHENTICATIONFAILED] Authentication failed.", its password changed on
// the server) while the user archives two messages, marks one important
// and reads one. None of that fails: nothing spends a try, the window says
// once that the account needs its password and the Outbox that the changes
// wait for the sign-in. Once the server takes the password again, every
// change lands on the server once within two minutes and the prompt goes,
// whether the user signs in again or the program's own next sign-in is the
// first to succeed.
//
// The SMTP server answers AUTH with a bare continuation ("334 ") after a
// real STARTTLS and closes, for three minutes, while two mails are sent,
// one with a 1 MB file. Nothing answered the sign-in: neither mail is told
// "Not sent" or anything of the sign-in or the password, nothing spends a
// try, and once the server is right again each is delivered once, with one
// copy in Sent, without the user doing anything.
//
// Servers that take their time to answer. The IMAP server's password
// database turns slow: every login is answered 40 s after it was sent, and
// the server drops its sessions, while the user archives a message. The
// program waits for the answer and signs in again, the archive reaches the
// server, and the status line says the server has not answered the sign-in
// yet, never that it is not answering, and then nothing once it has. The
// SMTP server answers the end of a message 65 s after it has it all (it
// scans or relays the message first): the mail is sent once and filed in
// Sent; meanwhile the Outbox says the server has the whole message and
// Kestiva waits for its answer, and nothing says it may not have gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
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

namespace kestiva {
namespace {

using Fault = testing::SmtpServerOptions::Fault;
using std::chrono::seconds;

constexpr char kUser[] = "tess@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "rita@kestiva.test";
// How long the server is wrong.
constexpr auto kSpell = seconds(180);
// How soon after it is right again every change is on the server.
constexpr auto kReturn = seconds(120);

struct Message {
  const char* tag;
  const char* subject;
};
const Message kArchived[] = {{"archived-0", "Minutes of the board"}, {"archived-1", "Tickets for the match"}};
const Message kImportant = {"important", "The lease to sign"};
const Message kRead = {"read", "Photos from the trip"};
const Message kKept = {"kept", "Stays as it was"};

std::string g_root;
std::string g_door;

std::string Mail(const Message& m) {
  return e2e::PlainMail("Rita <rita@kestiva.test>", std::string("Tess <") + kUser + ">", m.tag, m.subject,
                        time(nullptr) - 600);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class SignInProgramTest : protected e2e::OneProgramFiles<g_root> {
 protected:
  void StartAll() {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    for (const Message& m : {kArchived[0], kArchived[1], kImportant, kRead, kKept}) {
      ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail(m)));
    }
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    // At a tenth of the waits between tries: three minutes meet many.
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [] { return Logs(); },
                                      servers_.Form(kUser, kPassword), "0.1");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(started->run);
    driver_ = std::move(started->driver);
    for (const Message& m : {kArchived[0], kArchived[1], kImportant, kRead, kKept}) {
      ASSERT_EQ(e2e::ShowsRow(*driver_, m.subject, seconds(120)), true) << Logs();
    }
    ASSERT_TRUE(e2e::FirstPassDone(DataDir() + "/kestiva.db", [] { return Logs(); }));
  }

  void StopAll() {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    servers_.Stop();
  }

  std::string Queue() const { return e2e::QueueRows(DataDir() + "/kestiva.db"); }
  size_t OnServer(const std::string& mailbox, const std::string& subject) const {
    return e2e::OnServer(*servers_.dovecot, kUser, mailbox, subject);
  }
  // The message's copies on the server.
  std::vector<testing::Dovecot::Copy> Copies(const Message& m) const {
    auto copies = servers_.dovecot->CopiesOf(kUser, std::string("<") + m.tag + "@kestiva.test>");
    return copies ? *copies : std::vector<testing::Dovecot::Copy>{};
  }
  // Opens the message from the list, as a user does (which reads it).
  void Open(const Message& m) const {
    driver_->Do("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
                "x.querySelector('.subject')?.textContent === " +
                Json(m.subject).dump() + "); if (!r) throw new Error('no row'); r.click()");
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('.reader .title-row h2')?.textContent === " +
                               Json(m.subject).dump() + " ? true : null;"),
              true)
        << m.subject;
  }
  bool PromptShown() const {
    auto shown = driver_->Eval("return document.querySelectorAll('form.resignin').length;");
    return shown && *shown == 1;
  }
  // What the window says anywhere a user reads of the account's trouble.
  std::string Said() const {
    return e2e::ShownText(*driver_, ".statusbar") + "\n" + e2e::ShownText(*driver_, ".banners") + "\n" +
           e2e::Notices(*driver_);
  }

  e2e::AccountServers servers_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

// Who signs in first once the server takes the password again.
enum class Back { kTheUser, kTheProgram };
struct Case {
  const char* name;
  Back back;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
const Case kCases[] = {{"TheUserSignsInAgain", Back::kTheUser}, {"TheProgramsOwnNextSignIn", Back::kTheProgram}};

class RefusedPasswordProgramTest : public ::testing::TestWithParam<Case>, protected SignInProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartAll()); }
  void TearDown() override { StopAll(); }
};

TEST_P(RefusedPasswordProgramTest, ChangesMadeWhileThePasswordIsRefusedLandOnceTheServerTakesItAgain) {
  // The password changed at the provider; every session is dropped, and
  // every sign-in from now on is refused.
  ASSERT_FALSE(servers_.dovecot->SetPassword(kUser, "changed-at-the-provider"));
  ASSERT_FALSE(servers_.dovecot->Restart());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('form.resignin') ? true : null;", seconds(120)), true)
      << "the window asks for the password\n"
      << Logs();
  for (const Message& m : kArchived) ASSERT_NO_FATAL_FAILURE(e2e::ArchiveFromReader(*driver_, m.subject));
  ASSERT_NO_FATAL_FAILURE(Open(kImportant));
  driver_->Do("document.querySelector('.reader .toolbar button[title=\"Important (s)\"]').click()");
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('.reader .toolbar button[title=\"Important (s)\"]')"
                             "?.getAttribute('aria-pressed') === 'true' ? true : null;"),
            true);
  ASSERT_NO_FATAL_FAILURE(Open(kRead));

  // Three minutes of refusals: the changes wait for the sign-in, none
  // spends a try and none fails; the window asks for the password once.
  std::string seen;
  ASSERT_TRUE(e2e::WaitUntil(
      "three minutes of refused sign-ins, the changes waiting for the sign-in", kSpell + seconds(120),
      [&] {
        seen = Queue();
        if (Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'") > 0) return true;
        return std::chrono::steady_clock::now() - began >= kSpell &&
               Query("SELECT COUNT(*) FROM operations WHERE kind IN ('move', 'set_flag') AND state = 'pending' AND "
                     "waiting_server = 3") >= 4;
      },
      [&] { return seen + "\n" + Logs(); }, std::chrono::milliseconds(1000)));
  ASSERT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0)
      << "a change failed for the refused password:\n"
      << Queue() << "\n"
      << e2e::Notices(*driver_);
  EXPECT_EQ(Query("SELECT COALESCE(SUM(attempts), 0) FROM operations WHERE state IN ('pending', 'inflight')"), 0)
      << "a refused sign-in spent a change's try:\n"
      << Queue();
  EXPECT_TRUE(PromptShown()) << Said();
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to say that the changes wait for the sign-in, and nothing failed", seconds(30),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        return outbox.find("Waiting for a sign-in") != std::string::npos &&
               outbox.find("your mail server refused this account's password") != std::string::npos &&
               outbox.find("No failed changes.") != std::string::npos;
      },
      [&] { return outbox; }));
  for (const char* failed : {"Couldn't", "FAILED", "removed"}) {
    EXPECT_EQ(outbox.find(failed), std::string::npos) << outbox;
    EXPECT_EQ(e2e::Notices(*driver_).find(failed), std::string::npos) << e2e::Notices(*driver_);
  }
  for (const Message& m : kArchived) {
    EXPECT_FALSE(e2e::RowShown(*driver_, m.subject)) << m.subject << " came back to the inbox";
    EXPECT_EQ(OnServer("INBOX", m.subject), 1u) << m.subject;
  }

  // The server takes the password again.
  ASSERT_FALSE(servers_.dovecot->SetPassword(kUser, kPassword));
  if (GetParam().back == Back::kTheUser) {
    driver_->Type("form.resignin input[type=password]", kPassword);
    driver_->ClickButton("form.resignin", "Sign in again");
  }
  ASSERT_TRUE(e2e::WaitUntil(
      "every change on the server once the password is taken again", kReturn,
      [&] {
        for (const Message& m : kArchived) {
          if (OnServer("Archive", m.subject) != 1 || OnServer("INBOX", m.subject) != 0) return false;
        }
        const auto important = Copies(kImportant), read = Copies(kRead);
        return important.size() == 1 && important[0].flagged && read.size() == 1 && read[0].seen &&
               Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed') AND kind IN "
                     "('move', 'set_flag', 'set_flag_bulk')") == 0;
      },
      [&] { return Queue() + "\n" + Logs(); }));
  EXPECT_TRUE(e2e::WaitUntil(
      "the sign-in prompt to go", seconds(60), [&] { return !PromptShown(); }, [&] { return Said(); }));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0) << Queue();
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to list nothing waiting or failed", seconds(30),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        return outbox.find("No failed changes.") != std::string::npos &&
               outbox.find("Waiting for a sign-in") == std::string::npos;
      },
      [&] { return outbox; }));
  const auto kept = Copies(kKept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].mailbox, "INBOX");
  EXPECT_FALSE(kept[0].flagged);
  for (const Message& m : kArchived) EXPECT_EQ(Copies(m).size(), 1u) << m.subject << " copied, not moved";
}

INSTANTIATE_TEST_SUITE_P(Back, RefusedPasswordProgramTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class SignInCutProgramTest : public ::testing::Test, protected SignInProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartAll()); }
  void TearDown() override { StopAll(); }
};

TEST_F(SignInCutProgramTest, MailsSentWhileTheServerClosesAfterAuthsContinuationGoOnceEachWhenItIsRight) {
  const std::vector<std::string> subjects = {"The plans, attached", "And a note meanwhile"};
  std::string bytes = "%PDF-1.4\r\n";
  while (bytes.size() < (1u << 20)) bytes += "The floor plans of the second storey, as drawn.\r\n";
  bytes += "%%EOF\r\n";
  const std::string picked = g_root + "/plans.pdf";
  std::ofstream(picked, std::ios::binary) << bytes;

  ASSERT_FALSE(servers_.smtp->SetFault(Fault::kContinueThenCloseAtAuth));
  const auto began = std::chrono::steady_clock::now();
  driver_->WriteNewMessage(kRecipient, subjects[0], "The plans are attached.");
  driver_->DropFileOnComposer(picked, "plans.pdf", bytes.size());
  driver_->ClickButton(".composer .composer-actions", "Send");
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");
  ASSERT_NO_FATAL_FAILURE(e2e::SendNew(*driver_, kRecipient, subjects[1], "Noted."));

  // Three minutes of it: many tries meet it, none spends an attempt, none
  // fails, and nothing the window says speaks of the sign-in.
  std::string seen, blamed;
  const auto blames = [](const std::string& text) {
    const std::string lower = Lower(text);
    for (const char* word : {"not sent", "refused", "password", "sign-in", "sign in"}) {
      if (lower.find(word) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(e2e::WaitUntil(
      "three minutes of sign-ins cut after the continuation, the mails waiting for the server", kSpell + seconds(120),
      [&] {
        seen = Queue();
        if (const std::string said = Said() + "\n" + e2e::OutboxText(*driver_); blames(said)) blamed = said;
        if (!blamed.empty() || Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'") > 0) return true;
        return std::chrono::steady_clock::now() - began >= kSpell && servers_.smtp->Deferrals() >= 6 &&
               Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = 'pending' AND "
                     "waiting_server = 1") == 2;
      },
      [&] { return seen + "\ncut " + std::to_string(servers_.smtp->Deferrals()) + "\n" + Logs(); },
      std::chrono::milliseconds(2000)));
  ASSERT_EQ(blamed, "") << "the sign-in was blamed for what no server answered";
  ASSERT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0) << Queue();
  EXPECT_EQ(Query("SELECT COALESCE(SUM(attempts), 0) FROM operations WHERE kind = 'send'"), 0)
      << "a try nothing answered counted:\n"
      << Queue();
  for (const auto& subject : subjects) EXPECT_EQ(e2e::Delivered(*servers_.smtp, subject), 0u) << subject;
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to say that the mails wait for the server", seconds(30),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        bool all = outbox.find("Waiting for your mail server \xE2\x80\x94 it's sent when the server answers.") !=
                   std::string::npos;
        for (const auto& subject : subjects) all = all && outbox.find(subject) != std::string::npos;
        return all;
      },
      [&] { return outbox; }));

  // The server is right again: each mail goes once, with its copy in Sent,
  // and nothing for the user to do.
  ASSERT_FALSE(servers_.smtp->SetFault(Fault::kNone));
  ASSERT_TRUE(e2e::WaitUntil(
      "both mails delivered and filed in Sent once the server is right again", kReturn,
      [&] {
        for (const auto& subject : subjects) {
          if (e2e::Delivered(*servers_.smtp, subject) != 1 || OnServer("Sent", subject) != 1) return false;
        }
        return Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed')") == 0;
      },
      [&] { return Queue() + "\n" + Logs(); }));
  for (const auto& subject : subjects) {
    EXPECT_EQ(e2e::Delivered(*servers_.smtp, subject), 1u) << subject << " sent more than once";
  }
  const auto mails = servers_.smtp->Received();
  const bool attached = std::any_of(mails.begin(), mails.end(), [&](const testing::ReceivedMail& m) {
    return m.data.find("\r\nSubject: " + subjects[0] + "\r\n") != std::string::npos && m.data.size() > bytes.size();
  });
  EXPECT_TRUE(attached) << "the file went with its mail";
  EXPECT_EQ(blames(Said()), false) << Said();
}

class SlowServerProgramTest : public ::testing::Test, protected SignInProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartAll()); }
  void TearDown() override { StopAll(); }
};

TEST_F(SlowServerProgramTest, AServerSlowToAnswerTheSignInIsSignedInToAndWhatWaitedGoes) {
  constexpr char kAwaitingSignIn[] = "the mail server has not answered the sign-in yet";
  ASSERT_FALSE(servers_.dovecot->SlowAuth(seconds(40)));
  ASSERT_FALSE(servers_.dovecot->Restart());
  ASSERT_NO_FATAL_FAILURE(e2e::ArchiveFromReader(*driver_, kArchived[0].subject));

  // The status line says the sign-in's answer is awaited, and never that
  // the server is not answering, until the archive is on the server.
  bool awaited = false;
  std::string silent, status;
  ASSERT_TRUE(e2e::WaitUntil(
      "the archive on the server, signed in at a server that answers each login 40 s after it", seconds(300),
      [&] {
        status = e2e::ShownText(*driver_, ".statusbar");
        awaited = awaited || status.find(kAwaitingSignIn) != std::string::npos;
        if (status.find("not answering") != std::string::npos) silent = status;
        if (!silent.empty()) return true;
        return OnServer("Archive", kArchived[0].subject) == 1 && OnServer("INBOX", kArchived[0].subject) == 0 &&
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
  EXPECT_EQ(OnServer("INBOX", kKept.subject), 1u);
  EXPECT_TRUE(e2e::RowShown(*driver_, kKept.subject));
}

TEST_F(SlowServerProgramTest, AMailWhoseServerTakesAMinuteToAnswerForItIsSentOnceAndToldSent) {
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
  return kestiva::e2e::RunProgramTests("frontend_signin_program_test", kestiva::g_root, kestiva::g_door);
}
