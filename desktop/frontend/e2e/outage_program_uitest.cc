// A mail server that goes away while the window is used: the built
// `kestiva` on a private Xvfb server and session bus, against a throwaway
// Dovecot and SMTP server on loopback, both stopped (their ports refuse
// every connection) for longer than the quick retries of a change take,
// as a laptop on a train or a server being restarted meets them. The user
// archives two messages and sends one meanwhile. The Outbox says that they
// wait for the server; nothing is given up or undone; once the servers are
// back the archive reaches the server and the message goes out, once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using e2e::Eventually;

constexpr char kUser[] = "tess@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "rita@kestiva.test";
// Tries of a change before it was given up; the sixth came some 75 s after
// the first (at the schedule as written; the test runs it at a tenth).
constexpr int kQuickTries = 6;

const std::vector<std::string> kArchived = {"Figures for the quarter", "Lunch on Friday"};
constexpr char kKept[] = "Stays in the inbox";
constexpr char kSent[] = "Sent while the server was away";

std::string g_root;
std::string g_door;

std::string Mail(const std::string& tag, const std::string& subject) {
  const time_t at = time(nullptr) - 600;
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return std::string("From: Rita <rita@kestiva.test>\r\nTo: Tess <") + kUser + ">\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: <" + tag +
         "@kestiva.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAbout " + subject +
         ".\r\n";
}

class OutageProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived-0", kArchived[0])));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived-1", kArchived[1])));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("kept", kKept)));
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    // The changes are tried through their whole schedule while the servers
    // are away, every try of it: at a tenth of the waits between the tries.
    setenv(shell::kAutomationRetryPaceEnv, "0.1", 1);
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, g_root + "/program.err");
    unsetenv(shell::kAutomationRetryPaceEnv);
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(*started);
    driver_ = std::make_unique<e2e::ProgramDriver>([this] { return Logs(); });
    driver_->Attach(program_.client.get());
    ASSERT_TRUE(e2e::WaitUntil(
        "the program to say it retries at the test's pace", seconds(30),
        [] { return e2e::ReadWholeFile(g_root + "/program.err").find(e2e::kDeskPacedLine) != std::string::npos; },
        [this] { return Logs(); }));
    driver_->SignInIfAsked(servers_.Form(kUser, kPassword));
    for (const auto& subject : {kArchived[0], kArchived[1], std::string(kKept)}) {
      ASSERT_EQ(ShowsRow(subject, seconds(120)), true) << Logs();
    }
  }

  void TearDown() override {
    driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    servers_.Stop();
  }

  static std::string DataDir() { return g_root + "/kestiva"; }
  std::string Logs() const { return e2e::ProgramLogs(g_root + "/program.err", DataDir()); }
  int64_t Query(const std::string& sql) const { return e2e::QueryProgramNumber(DataDir() + "/kestiva.db", sql); }
  std::string QueryText(const std::string& sql) const { return e2e::QueryOne(DataDir() + "/kestiva.db", sql); }

  Json ShowsRow(const std::string& subject, std::chrono::milliseconds wait) {
    return driver_->WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => "
                            "x.textContent === " +
                                Json(subject).dump() + ") ? true : null;",
                            wait);
  }
  bool RowShown(const std::string& subject) {
    auto shown = driver_->Eval("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => "
                               "x.textContent === " +
                               Json(subject).dump() + ");");
    return shown && *shown == true;
  }

  // Opens a place of the sidebar ("Imbox", the inbox tab; "Outbox").
  void Open(const std::string& place) {
    driver_->Do("const b = [...document.querySelectorAll('button.place')].find((x) => "
                "x.querySelector('.name')?.textContent === " +
                Json(place).dump() + "); if (!b) throw new Error('no place ' + " + Json(place).dump() +
                "); b.click()");
  }
  // The Outbox as the window shows it.
  std::string OutboxText() {
    Open("Outbox");
    auto shown = driver_->Eval("const o = document.querySelector('.outbox'); return o ? o.innerText : null;");
    return shown && shown->is_string() ? shown->get<std::string>() : "";
  }
  // The notices the window shows.
  std::string Notices() {
    auto shown = driver_->Eval("return document.querySelector('.notices')?.innerText ?? '';");
    return shown && shown->is_string() ? shown->get<std::string>() : "";
  }

  // Opens the message from the list and archives it from the reader, as a
  // user does; returns once the list no longer shows it.
  void Archive(const std::string& subject) {
    driver_->Do("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
                "x.querySelector('.subject')?.textContent === " +
                Json(subject).dump() + "); if (!r) throw new Error('no row'); r.click()");
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('.reader .title-row h2')?.textContent === " +
                               Json(subject).dump() + " ? true : null;"),
              true)
        << subject;
    driver_->ClickButton(".reader .toolbar", "Archive");
    ASSERT_EQ(driver_->WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => "
                               "x.textContent === " +
                               Json(subject).dump() + ") ? null : true;"),
              true)
        << subject;
  }

  void Send(const std::string& subject, const std::string& text) {
    driver_->WriteNewMessage(kRecipient, subject, text);
    driver_->ClickButton(".composer .composer-actions", "Send");
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");
  }

  size_t Delivered(const std::string& subject) const {
    size_t n = 0;
    for (const auto& m : servers_.smtp->Received()) {
      n += m.data.find("\r\nSubject: " + subject + "\r\n") != std::string::npos;
    }
    return n;
  }
  size_t OnServer(const std::string& mailbox, const std::string& subject) const {
    auto out = servers_.dovecot->Doveadm({"search", "-u", kUser, "mailbox", mailbox, "subject", subject});
    if (!out) return 0;
    return static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
  }
  // The queue's open and failed rows, for the failure messages.
  std::string Queue() const {
    return QueryText(
        "SELECT group_concat(kind || ':' || state || ':' || claims || ':' || attempts || ':' || last_error, '\n') "
        "FROM operations WHERE state IN ('pending', 'inflight', 'failed')");
  }
  // The most tries any pending row bound for the IMAP server (the archive,
  // and the read marks of opening the messages: they wait together) or
  // for the SMTP server (the send) has had, once it has settled after its
  // last; -1 once a row failed.
  int64_t Tried(bool sends) const {
    if (Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'") > 0) return -1;
    return Query(std::string("SELECT COALESCE(MAX(claims), 0) FROM operations WHERE state = 'pending' AND kind ") +
                 (sends ? "=" : "<>") + " 'send'");
  }

  e2e::AccountServers servers_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

TEST_F(OutageProgramTest, AnArchiveAndASendMadeWhileTheMailServerIsAwayLandOnceItIsBack) {
  servers_.dovecot->Stop();
  ASSERT_FALSE(servers_.smtp->Stop());

  for (const auto& subject : kArchived) ASSERT_NO_FATAL_FAILURE(Archive(subject));
  ASSERT_NO_FATAL_FAILURE(Send(kSent, "See you at noon."));

  // The servers stay away until the changes and the send have been tried
  // as often as they were before they were given up.
  ASSERT_TRUE(Eventually(
      [&] {
        const int64_t changes = Tried(false), sends = Tried(true);
        return changes < 0 || sends < 0 || (changes >= kQuickTries && sends >= kQuickTries);
      },
      seconds(150)))
      << "not tried while the server was away:\n"
      << Queue() << "\n"
      << Logs();
  ASSERT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0)
      << "given up while the server was away:\n"
      << Queue() << "\n"
      << Notices();
  EXPECT_EQ(Query("SELECT COALESCE(SUM(attempts), 0) FROM operations WHERE state = 'pending' AND last_error LIKE "
                  "'%connection refused%'"),
            0)
      << "a try that could not reach the server counted as a failure:\n"
      << Queue();
  for (const auto& subject : kArchived) EXPECT_FALSE(RowShown(subject)) << subject << " came back to the inbox";
  EXPECT_TRUE(RowShown(kKept));
  const std::string notices = Notices();
  EXPECT_EQ(notices.find("Couldn't"), std::string::npos) << notices;
  std::string outbox = OutboxText();
  EXPECT_NE(outbox.find("Waiting for your mail server \xE2\x80\x94 it runs when the server answers."),
            std::string::npos)
      << outbox;
  for (const auto& subject : kArchived) EXPECT_NE(outbox.find(subject), std::string::npos) << outbox;
  EXPECT_NE(outbox.find("Waiting for your mail server \xE2\x80\x94 it's sent when the server answers."),
            std::string::npos)
      << outbox;
  EXPECT_NE(outbox.find(kSent), std::string::npos) << outbox;
  EXPECT_NE(outbox.find("No failed changes."), std::string::npos) << outbox;
  EXPECT_EQ(Delivered(kSent), 0u);

  // The servers are back: the archive reaches the server and the message
  // goes out, with nothing for the user to do.
  ASSERT_FALSE(servers_.dovecot->Resume());
  ASSERT_FALSE(servers_.smtp->Resume());
  ASSERT_TRUE(Eventually(
      [&] {
        return OnServer("Archive", kArchived[0]) == 1 && OnServer("Archive", kArchived[1]) == 1 &&
               Delivered(kSent) == 1 && Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', "
                                              "'inflight', 'failed') AND kind IN ('move', 'send')") == 0;
      },
      seconds(90)))
      << "not landed once the server was back:\n"
      << Queue() << "\n"
      << Logs();
  for (const auto& subject : kArchived) EXPECT_EQ(OnServer("INBOX", subject), 0u) << subject;
  EXPECT_EQ(OnServer("INBOX", kKept), 1u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0) << Queue();
  // The page reads the queue again on the event of the last confirmation,
  // which may reach it after the store says so.
  EXPECT_TRUE(Eventually([&] { return (outbox = OutboxText()).find("Waiting for your mail server") == std::string::npos; },
                         seconds(30)))
      << "the Outbox still says a change waits once it went:\n"
      << outbox;
  Open("Imbox");
  ASSERT_EQ(ShowsRow(kKept, seconds(30)), true);
  for (const auto& subject : kArchived) EXPECT_FALSE(RowShown(subject)) << subject << " is back in the inbox";
  EXPECT_EQ(Delivered(kSent), 1u) << "sent more than once";
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_outage_program_test", kestiva::g_root, kestiva::g_door);
}
