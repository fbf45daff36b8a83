// Sent copies in the real program: the built `kestiva` binary on a private
// Xvfb server and session bus, its data in a temporary folder, against a
// throwaway Dovecot and SMTP server on loopback. Mail is written and sent
// through the window as a user does; the program is killed with SIGKILL at
// the moments a send is most fragile (its whole message with the SMTP
// server but no answer yet; its copy just filed in Sent), and a Sent folder
// runs out of room until the user makes some. What left the program is
// read at the SMTP server and in the Sent mailbox, what the user is told
// from the window's Outbox.
//
// One program and one pair of servers serve the whole suite; the moments
// of a kill are read from the program's database and its outbox folder
// while it runs.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Fault = testing::SmtpServerOptions::Fault;

constexpr char kUser[] = "sam@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "rita@kestiva.test";
// The user's storage on the server; the quota test fills it.
constexpr int64_t kQuotaKiB = 4096;

std::string g_root;  // HOME, XDG folders, the program's data
std::string g_door;  // the automation socket

using e2e::Eventually;

class SentCopyProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword, testing::DovecotOptions{.quota_kib = kQuotaKiB}));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX",
                                  "From: Rita <rita@kestiva.test>\r\nTo: Sam <sam@kestiva.test>\r\n"
                                  "Subject: Hello Sam\r\nMessage-ID: <hello.sent@kestiva.test>\r\n"
                                  "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi\r\n"));
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    // A copy refused for want of room comes back on its own schedule, the
    // whole of it: at a tenth of its waits.
    setenv(shell::kAutomationRetryPaceEnv, "0.1", 1);
    driver_ = new e2e::ProgramDriver(&Logs);
    StartTheProgram();
    if (!program_.client) return;
    ASSERT_TRUE(e2e::WaitUntil(
        "the program to say it retries at the test's pace", seconds(30),
        [] {
          return e2e::ReadWholeFile(g_root + "/program.err").find(e2e::kDeskPacedLine) !=
                 std::string::npos;
        },
        [] { return Logs(); }));
    driver_->SignInIfAsked(servers_.Form(kUser, kPassword));
    // The first sync has found the folders, Sent among them, once the inbox
    // shows its mail.
    driver_->WaitFor(
        "return [...document.querySelectorAll('.scroller .row .subject')].some((s) => s.textContent === 'Hello "
        "Sam') ? true : null;",
        seconds(120));
  }

  static void TearDownTestSuite() {
    StopTheProgram();
    delete driver_;
    driver_ = nullptr;
    servers_.Stop();
  }

  void SetUp() override {
    ASSERT_TRUE(program_.client) << "the program did not start\n" << Logs();
    ASSERT_FALSE(program_.process->Exited()) << Logs();
  }

  static std::string DataDir() { return g_root + "/kestiva"; }
  static std::string Logs() { return e2e::ProgramLogs(g_root + "/program.err", DataDir()); }

  static void StartTheProgram() {
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, g_root + "/program.err");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(*started);
    driver_->Attach(program_.client.get());
  }
  // Started again on its data: the account is there.
  static void RestartTheProgram() {
    StartTheProgram();
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('.panes') ? true : null;", seconds(120)), true);
  }
  static void StopTheProgram() {
    driver_->Attach(nullptr);
    e2e::StopProgram(program_);
  }
  // As a crash or a power cut ends it: nothing of the shutdown runs.
  static void KillTheProgram() {
    driver_->Attach(nullptr);
    ASSERT_EQ(::kill(program_.process->pid(), SIGKILL), 0);
    e2e::StopProgram(program_, seconds(1));
  }

  static int64_t Query(const std::string& sql) {
    return e2e::QueryProgramNumber(DataDir() + "/kestiva.db", sql);
  }

  // Writes a new message to the recipient and sends it, as a user does.
  static void Send(const std::string& subject, const std::string& text) {
    driver_->WriteNewMessage(kRecipient, subject, text);
    driver_->ClickButton(".composer .composer-actions", "Send");
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");
  }

  // The mails the SMTP server took with this subject.
  static size_t Delivered(const std::string& subject) {
    size_t n = 0;
    for (const auto& m : servers_.smtp->Received()) n += m.data.find("\r\nSubject: " + subject + "\r\n") != std::string::npos;
    return n;
  }
  // The copies of this subject in the user's Sent mailbox.
  static size_t InSent(const std::string& subject) {
    auto out = servers_.dovecot->Doveadm({"search", "-u", kUser, "mailbox", "Sent", "subject", subject});
    if (!out) return 0;
    return static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
  }
  // The Outbox as the window shows it: its status line, the sends not
  // sent and the changes that failed, each with what it says.
  static std::string OutboxText() {
    auto shown = driver_->Eval(
        "const b = [...document.querySelectorAll('button.place')]"
        "  .find((x) => x.querySelector('.name')?.textContent === 'Outbox');"
        "if (!b) return null; b.click();"
        "const o = document.querySelector('.outbox'); return o ? o.innerText : null;");
    return shown && shown->is_string() ? shown->get<std::string>() : "";
  }
  // Whether the Outbox on the page lists none of `words`: it is drawn
  // again a moment after the queue changes, so a test waits for it.
  static bool OutboxListsNone(std::initializer_list<std::string> words, std::string& seen) {
    seen = OutboxText();
    return std::none_of(words.begin(), words.end(), [&](const std::string& w) { return seen.find(w) != std::string::npos; });
  }
  // Nothing waits, nothing is being sent and nothing failed.
  static bool OutboxClear() {
    auto c = driver_->Eval("return await kestiva.callByName('services.EmailService.OutboxStatus', []);");
    return c && c->is_object() && c->value("pending", -1) == 0 && c->value("inflight", -1) == 0 &&
           c->value("failed", -1) == 0;
  }

  static inline e2e::AccountServers servers_;
  static inline e2e::RunningProgram program_;
  static inline e2e::ProgramDriver* driver_ = nullptr;
};

// The SMTP server has the whole message and holds its answer; the program
// is killed before it hears. At the next start the send is sent, its copy
// is filed in Sent once, and nothing goes out a second time or says that
// the message may have been sent.
TEST_F(SentCopyProgramTest, KilledOnceTheServerHadTheWholeMessageItIsSentAndFiledOnce) {
  const std::string subject = "Killed while the server answered";
  const int64_t ended_before = Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND data_ended = 1");
  ASSERT_FALSE(servers_.smtp->SetFault(Fault::kHoldReplyAfterData));
  Send(subject, "The agenda for Monday.");
  ASSERT_TRUE(Eventually([&] { return Delivered(subject) == 1; }, seconds(120))) << Logs();
  // The moment the program has noted that the whole message went out (a
  // store without that note is killed at once).
  ASSERT_TRUE(Eventually(
      [&] {
        return ended_before < 0 ||
               Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND data_ended = 1") > ended_before;
      },
      seconds(60)))
      << "the program never noted that the message had gone out\n"
      << Logs();
  KillTheProgram();
  ASSERT_FALSE(servers_.smtp->SetFault(Fault::kNone));
  ASSERT_EQ(InSent(subject), 0u);

  RestartTheProgram();
  ASSERT_TRUE(Eventually([&] { return InSent(subject) == 1; }, seconds(120))) << "not filed in Sent\n" << Logs();
  ASSERT_TRUE(Eventually(OutboxClear, seconds(60))) << OutboxText();
  std::string outbox;
  EXPECT_TRUE(Eventually([&] { return OutboxListsNone({"May have been sent", subject}, outbox); }, seconds(30)))
      << outbox;
  EXPECT_EQ(InSent(subject), 1u);
  EXPECT_EQ(Delivered(subject), 1u) << "sent a second time";
}

// The copy reaches Sent and the program is killed as it lets go of the
// message's file, before it notes the copy done. At the next start the
// copy is not reported as failed, and Sent holds it once.
TEST_F(SentCopyProgramTest, KilledAsItsCopyReachedSentTheCopyIsNeitherFailedNorFiledTwice) {
  const std::string subject = "Killed as the copy was filed";
  const std::string outbox_dir = DataDir() + "/outbox";
  std::filesystem::create_directories(outbox_dir);
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, outbox_dir.c_str(), IN_DELETE), 0);
  Send(subject, "Minutes attached in the text.");
  // The message's file goes once its copy is in Sent: the kill follows it
  // at once. The watch is polled, so that the thread ends with the wait
  // below even when the file never goes.
  std::atomic<bool> given_up{false};
  std::thread killer([&] {
    char buf[4096];
    while (!given_up.load()) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string(ev->name).ends_with(".eml")) {
          ::kill(program_.process->pid(), SIGKILL);
          return;
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
  });
  const bool killed = Eventually([&] { return program_.process->Exited(); }, seconds(120));
  given_up.store(true);
  killer.join();
  ::close(watch);
  ASSERT_TRUE(killed) << "the copy's file never went\n" << Logs();
  driver_->Attach(nullptr);
  e2e::StopProgram(program_, seconds(1));
  ASSERT_EQ(InSent(subject), 1u) << "the kill came before the copy reached Sent: nothing was tested";

  RestartTheProgram();
  ASSERT_TRUE(Eventually(OutboxClear, seconds(90))) << OutboxText() << "\n" << Logs();
  std::string outbox;
  EXPECT_TRUE(Eventually([&] { return OutboxListsNone({"Couldn't save a copy"}, outbox); }, seconds(30))) << outbox;
  EXPECT_EQ(InSent(subject), 1u);
  EXPECT_EQ(Delivered(subject), 1u);
}

// The mailbox on the server is full: the message goes out, its copy for
// Sent is refused. The Outbox names the message and says why in words;
// once the user makes room the copy is filed by itself.
TEST_F(SentCopyProgramTest, ACopyRefusedByAFullMailboxSaysWhyAndIsFiledOnceThereIsRoom) {
  const std::string subject = "Sent into a full mailbox";
  auto quota = servers_.dovecot->Doveadm({"-f", "flow", "quota", "get", "-u", kUser});
  ASSERT_TRUE(quota) << quota.error().Message();
  // "... Type=STORAGE Value=<KiB used> Limit=<KiB> ..."
  int64_t used = -1;
  std::istringstream lines(*quota);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Type=STORAGE") == std::string::npos) continue;
    auto at = line.find("Value=");
    if (at != std::string::npos) used = std::atoll(line.c_str() + at + 6);
  }
  ASSERT_GE(used, 0) << *quota;
  // What is left after the filler is less than the copy needs.
  const int64_t filler_kib = kQuotaKiB - used - 2;
  ASSERT_GT(filler_kib, 0);
  std::string filler = "From: Rita <rita@kestiva.test>\r\nTo: Sam <sam@kestiva.test>\r\nSubject: Big scan\r\n"
                       "Message-ID: <big.scan@kestiva.test>\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  while (filler.size() < static_cast<size_t>(filler_kib) * 1024 - 100) filler += std::string(98, 'x') + "\r\n";
  ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", filler));

  std::string text = "The figures of the quarter, line by line.";
  while (text.size() < 8 * 1024) text += " More figures of the quarter.";
  Send(subject, text);
  ASSERT_TRUE(Eventually([&] { return Delivered(subject) == 1; }, seconds(120))) << Logs();
  std::string outbox;
  ASSERT_TRUE(Eventually(
      [&] {
        outbox = OutboxText();
        return outbox.find("your mailbox on the server is full") != std::string::npos;
      },
      seconds(120)))
      << outbox << "\n"
      << Logs();
  EXPECT_NE(outbox.find(subject), std::string::npos) << "the failed copy is not named by its subject:\n" << outbox;
  EXPECT_EQ(InSent(subject), 0u);

  // The user makes room on the server; the copy follows on its own.
  auto expunged = servers_.dovecot->Doveadm({"expunge", "-u", kUser, "mailbox", "INBOX", "subject", "Big scan"});
  ASSERT_TRUE(expunged) << expunged.error().Message();
  ASSERT_TRUE(Eventually([&] { return InSent(subject) == 1; }, seconds(240))) << "never filed\n" << Logs();
  ASSERT_TRUE(Eventually(OutboxClear, seconds(60))) << OutboxText();
  EXPECT_TRUE(Eventually([&] { return OutboxListsNone({subject}, outbox); }, seconds(30))) << outbox;
  EXPECT_EQ(Delivered(subject), 1u);
}

// The mail server refuses the message for good (554) at its one try: the
// notice says that the server refused it and why, in the server's words, as
// the Outbox does; nothing says it was tried several times.
TEST_F(SentCopyProgramTest, AMessageTheServerRefusesAtItsOnlyTrySaysSoWithTheServersReason) {
  const std::string subject = "Refused by the server";
  ASSERT_FALSE(servers_.smtp->SetFault(Fault::kReject554AfterData));
  Send(subject, "The figures, once more.");
  Json notice = driver_->WaitFor(
      "const n = [...document.querySelectorAll('.notices .notice.error span')].find((s) => "
      "s.textContent.startsWith(\"Couldn't send\"));"
      "return n ? n.textContent : null;",
      seconds(120));
  ASSERT_FALSE(servers_.smtp->SetFault(Fault::kNone));
  EXPECT_EQ(notice,
            "Couldn't send your email \xE2\x80\x94 your mail server refused it: 554 5.6.0 Message rejected. It's saved "
            "in your Outbox.")
      << Logs();
  std::string outbox;
  EXPECT_TRUE(Eventually(
      [&] {
        outbox = OutboxText();
        return outbox.find(subject) != std::string::npos;
      },
      seconds(60)))
      << outbox;
  EXPECT_NE(outbox.find("Not sent \xE2\x80\x94 your mail server refused the message: 554 5.6.0 Message rejected."),
            std::string::npos)
      << outbox;
  EXPECT_EQ(Query("SELECT attempts FROM operations WHERE kind = 'send' AND state = 'failed'"), 1) << "one try";
  EXPECT_EQ(Delivered(subject), 0u);

  // Discarded, so that nothing of it is left for the other tests.
  const std::string mid = e2e::QueryOne(DataDir() + "/kestiva.db",
                                        "SELECT rfc_message_id FROM operations WHERE kind = 'send' AND state = 'failed'");
  ASSERT_FALSE(mid.empty());
  auto discarded = driver_->Eval("return await kestiva.callByName('services.EmailService.DiscardSend', [" +
                                 Json(mid).dump() + "]) ?? true;");
  ASSERT_TRUE(discarded) << discarded.error().Message();
  EXPECT_TRUE(Eventually(OutboxClear, seconds(60))) << OutboxText();
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_sent_copy_program_test", kestiva::g_root, kestiva::g_door);
}
