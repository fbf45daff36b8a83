// A mail server that goes away while the window is used: the built
// `kestiva` on a private Xvfb server and session bus, against a throwaway
// Dovecot and SMTP server on loopback, away for longer than the quick
// retries of a change take, in each way a user meets it: both stopped
// (their ports refuse every connection, as a server being restarted
// does), a front before them that takes each connection and closes it (a
// TLS front or load balancer whose servers are down), one that takes it and
// never answers, one that resets each connection at its client's first
// command (a server that crashes in the middle of the exchange), and a
// network that drops every packet (a Wi-Fi without its uplink). The user archives two messages and sends one meanwhile. The
// status line says the server is not answering and the Outbox that they
// wait for it; nothing is given up or undone; once the servers are back
// the archive reaches the server and the message goes out, once.

#include <gtest/gtest.h>

#include <algorithm>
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

namespace kestiva {
namespace {

using std::chrono::seconds;
using testing::TcpProxy;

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

// How the servers are away.
enum class Away {
  kRefused,    // stopped: nothing listens at their ports
  kClosed,     // a front takes each connection and closes it
  kSilent,     // a front takes each connection and never answers
  kReset,      // each connection, live or new, is reset at its client's first command
  kBlackHole,  // every packet is dropped: a connect waits out its time-out
};
struct Outage {
  const char* name;
  Away away;
  // Tries of the changes and of the send that the outage outlasts. A try
  // at a silent server or into a black hole waits out its time-out (20 to
  // 45 s, at any pace): three of them, with the attempts they did not
  // spend, show as much as the six a change had before it failed.
  int tries;
};
void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }
const Outage kOutages[] = {
    {"Refused", Away::kRefused, kQuickTries},
    {"ClosedByAFront", Away::kClosed, kQuickTries},
    {"SilentFront", Away::kSilent, 3},
    {"ResetMidCommand", Away::kReset, kQuickTries},
    {"BlackHole", Away::kBlackHole, 3},
};

std::string Mail(const std::string& tag, const std::string& subject) {
  return e2e::PlainMail("Rita <rita@kestiva.test>", std::string("Tess <") + kUser + ">", tag, subject, time(nullptr) - 600);
}

class OutageProgramTest : public ::testing::TestWithParam<Outage>, protected e2e::OneProgramFiles<g_root> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    // A front before each server, where the way to them fails (not for
    // servers that stop themselves: behind a front their refusal would
    // read as a closed connection).
    if (GetParam().away != Away::kRefused) {
      auto imap = TcpProxy::Start("127.0.0.1", servers_.dovecot->imaps_port());
      ASSERT_TRUE(imap) << imap.error().Message();
      imap_front_ = std::move(*imap);
      auto smtp = TcpProxy::Start("127.0.0.1", servers_.smtp->port());
      ASSERT_TRUE(smtp) << smtp.error().Message();
      smtp_front_ = std::move(*smtp);
    }
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived-0", kArchived[0])));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived-1", kArchived[1])));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("kept", kKept)));
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    // The changes are tried through their whole schedule while the servers
    // are away, every try of it: at a tenth of the waits between the tries.
    e2e::AccountForm form = servers_.Form(kUser, kPassword);
    if (imap_front_) {
      form.imap_port = imap_front_->port();
      form.smtp_port = smtp_front_->port();
    }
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
    imap_front_.reset();
    smtp_front_.reset();
    servers_.Stop();
  }

  // The servers go away, as GetParam() says, and come back.
  void GoAway() {
    switch (GetParam().away) {
      case Away::kRefused:
        servers_.dovecot->Stop();
        ASSERT_FALSE(servers_.smtp->Stop());
        return;
      case Away::kClosed: return SetFronts(TcpProxy::Mode::kCut);
      case Away::kSilent: return SetFronts(TcpProxy::Mode::kStall);
      case Away::kReset: return SetFronts(TcpProxy::Mode::kReset);
      case Away::kBlackHole: return SetFronts(TcpProxy::Mode::kBlackHole);
    }
  }
  void ComeBack() {
    if (GetParam().away == Away::kRefused) {
      ASSERT_FALSE(servers_.dovecot->Resume());
      ASSERT_FALSE(servers_.smtp->Resume());
      return;
    }
    SetFronts(TcpProxy::Mode::kPass);
  }
  void SetFronts(TcpProxy::Mode mode) {
    imap_front_->SetMode(mode);
    smtp_front_->SetMode(mode);
  }


  std::string Queue() const { return e2e::QueueRows(DataDir() + "/kestiva.db"); }
  size_t OnServer(const std::string& mailbox, const std::string& subject) const {
    return e2e::OnServer(*servers_.dovecot, kUser, mailbox, subject);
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
  std::unique_ptr<TcpProxy> imap_front_, smtp_front_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

TEST_P(OutageProgramTest, AnArchiveAndASendMadeWhileTheMailServerIsAwayLandOnceItIsBack) {
  const int tries = GetParam().tries;
  // The session has made its first pass over the mailbox and idles on its
  // push connection, which hears nothing from a server gone silent: what
  // tells the user the server is away is the first change that meets it.
  ASSERT_TRUE(e2e::WaitUntil(
      "the session's first pass over the mailbox", seconds(120),
      [&] { return !QueryText("SELECT COALESCE(last_synced_at, '') FROM accounts").empty(); },
      [&] { return Logs(); }));
  ASSERT_NO_FATAL_FAILURE(GoAway());

  for (const auto& subject : kArchived) ASSERT_NO_FATAL_FAILURE(e2e::ArchiveFromReader(*driver_, subject));
  ASSERT_NO_FATAL_FAILURE(e2e::SendNew(*driver_, kRecipient, kSent, "See you at noon."));
  // Said 15 s after the first exchange that nothing answered, long before
  // the session's next pass over the mailbox (minutes away).
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to say the mail server is not answering while the changes wait", seconds(60),
      [&] { return e2e::StatusLine(*driver_).find("the mail server is not answering") != std::string::npos; },
      [&] { return e2e::StatusLine(*driver_) + "\n" + Logs(); }));

  // The servers stay away until the changes and the send have been tried
  // that often.
  ASSERT_TRUE(e2e::WaitUntil(
      "the changes and the send tried " + std::to_string(tries) + " times while the server was away", seconds(300),
      [&] {
        const int64_t changes = Tried(false), sends = Tried(true);
        return changes < 0 || sends < 0 || (changes >= tries && sends >= tries);
      },
      [&] { return Queue() + "\n" + Logs(); }));
  ASSERT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0)
      << "given up while the server was away:\n"
      << Queue() << "\n"
      << e2e::Notices(*driver_);
  EXPECT_EQ(Query("SELECT COALESCE(SUM(attempts), 0) FROM operations WHERE state IN ('pending', 'inflight')"), 0)
      << "a try that nothing answered counted as a failure:\n"
      << Queue();
  for (const auto& subject : kArchived) {
    EXPECT_FALSE(e2e::RowShown(*driver_, subject)) << subject << " came back to the inbox";
  }
  EXPECT_TRUE(e2e::RowShown(*driver_, kKept));
  const std::string notices = e2e::Notices(*driver_);
  EXPECT_EQ(notices.find("Couldn't"), std::string::npos) << notices;
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to still say the mail server is not answering", seconds(30),
      [&] { return e2e::StatusLine(*driver_).find("the mail server is not answering") != std::string::npos; },
      [&] { return e2e::StatusLine(*driver_); }));
  // The page reads the queue when the Outbox opens: what it shows is read
  // once it has, not at the click.
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to say that the changes and the send wait for the server", seconds(30),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        bool all = outbox.find("Waiting for your mail server \xE2\x80\x94 it runs when the server answers.") !=
                       std::string::npos &&
                   outbox.find("Waiting for your mail server \xE2\x80\x94 it's sent when the server answers.") !=
                       std::string::npos &&
                   outbox.find(kSent) != std::string::npos && outbox.find("No failed changes.") != std::string::npos;
        for (const auto& subject : kArchived) all = all && outbox.find(subject) != std::string::npos;
        return all;
      },
      [&] { return outbox; }));
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, kSent), 0u);

  // The servers are back: the archive reaches the server and the message
  // goes out, with nothing for the user to do.
  ASSERT_NO_FATAL_FAILURE(ComeBack());
  ASSERT_TRUE(e2e::WaitUntil(
      "the archive on the server and the message delivered once the server was back", seconds(120),
      [&] {
        return OnServer("Archive", kArchived[0]) == 1 && OnServer("Archive", kArchived[1]) == 1 &&
               e2e::Delivered(*servers_.smtp, kSent) == 1 &&
               Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed') AND kind IN "
                     "('move', 'send')") == 0;
      },
      [&] { return Queue() + "\n" + Logs(); }));
  for (const auto& subject : kArchived) EXPECT_EQ(OnServer("INBOX", subject), 0u) << subject;
  EXPECT_EQ(OnServer("INBOX", kKept), 1u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0) << Queue();
  // The page reads the queue again on the event of the last confirmation,
  // which may reach it after the store says so.
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to stop saying that a change waits", seconds(30),
      [&] { return (outbox = e2e::OutboxText(*driver_)).find("Waiting for your mail server") == std::string::npos; },
      [&] { return outbox; }));
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to stop saying the mail server is not answering", seconds(60),
      [&] { return e2e::StatusLine(*driver_).find("the mail server is not answering") == std::string::npos; },
      [&] { return e2e::StatusLine(*driver_); }));
  e2e::OpenPlace(*driver_, "Imbox");
  ASSERT_EQ(e2e::ShowsRow(*driver_, kKept, seconds(30)), true);
  for (const auto& subject : kArchived) {
    EXPECT_FALSE(e2e::RowShown(*driver_, subject)) << subject << " is back in the inbox";
  }
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, kSent), 1u) << "sent more than once";
}

INSTANTIATE_TEST_SUITE_P(Shapes, OutageProgramTest, ::testing::ValuesIn(kOutages),
                         [](const ::testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_outage_program_test", kestiva::g_root, kestiva::g_door);
}
