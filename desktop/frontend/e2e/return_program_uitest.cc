// A network link that goes away under a live session and comes back: the
// built `kestiva` on a private Xvfb server and session bus, its mail
// servers (a throwaway Dovecot and SMTP server on loopback) reached over a
// real link of the test's own, a veth pair into a network namespace
// (testing/netns.h), as a laptop reaches its provider. The outgoing server
// has put a send off ("421 ... try again later") until its next try is
// minutes away; the server would take it now, but the link goes away for
// 75 s: every packet dropped (a router that stops forwarding), or the
// link's carrier lost (a Wi-Fi that goes), while the account's session
// idles on its connections and the user does nothing. The status line says
// the server is not answering, and once the link is back the send goes
// soon after, not at the time the Outbox showed, once. Then the link goes
// again while the user archives a message: the Outbox lists every change
// it counts, in words, and the archive lands once the link is back.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/mail_window.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/netns.h"
#include "testing/smtp_server.h"
#include "testing/tcp_proxy.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::TcpProxy;

constexpr char kUser[] = "nora@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "rita@kestiva.test";
constexpr char kArchived[] = "Tickets for Thursday";
constexpr char kKept[] = "Stays in the inbox";
constexpr char kSent[] = "Put off by the server";
constexpr char kBusySMTP[] = "421 4.3.2 Service not available, try again later";
// How long the link is away, and how far off the send's next try is when
// it goes: far enough that the send going at its time would come well
// after any sign of the link's return.
constexpr auto kAway = seconds(75);
constexpr auto kNextTryAtLeast = seconds(150);

std::string g_root;
std::string g_door;

std::string Mail(const std::string& tag, const std::string& subject) {
  return e2e::PlainMail("Rita <rita@kestiva.test>", std::string("Nora <") + kUser + ">", tag, subject,
                        time(nullptr) - 600);
}

int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Shape {
  const char* name;
  bool carrier;  // the link's carrier goes, else every packet is dropped
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }
const Shape kShapes[] = {{"DroppedPackets", false}, {"LostCarrier", true}};

class ReturnProgramTest : public ::testing::TestWithParam<Shape>, protected e2e::OneProgramFiles<g_root> {
 protected:
  void SetUp() override {
    auto link = testing::VethLink::Start();
    ASSERT_TRUE(link) << (link ? "" : testing::NetworkSetUpFailure(link.error()));
    link_ = std::move(*link);
    // Both servers' certificates hold the address the program dials.
    testing::DovecotOptions dopts;
    dopts.cert_addresses = {link_->far_address()};
    auto dovecot = testing::Dovecot::Start({{kUser, kPassword}}, dopts);
    ASSERT_TRUE(dovecot) << dovecot.error().Message();
    servers_.dovecot = dovecot->release();
    testing::SmtpServerOptions sopts;
    sopts.user = kUser;
    sopts.password = kPassword;
    sopts.cert_addresses = {link_->far_address()};
    auto smtp = testing::SmtpServer::Start(sopts);
    ASSERT_TRUE(smtp) << smtp.error().Message();
    servers_.smtp = smtp->release();
    // What listens at the far end relays to the servers here; the SMTP
    // one can greet as a busy server does.
    auto imap_listen = link_->ListenFar();
    ASSERT_TRUE(imap_listen) << imap_listen.error().Message();
    auto imap = TcpProxy::Adopt(*imap_listen, "127.0.0.1", servers_.dovecot->imaps_port());
    ASSERT_TRUE(imap) << imap.error().Message();
    imap_front_ = std::move(*imap);
    auto smtp_listen = link_->ListenFar();
    ASSERT_TRUE(smtp_listen) << smtp_listen.error().Message();
    auto smtp_front = TcpProxy::Adopt(*smtp_listen, "127.0.0.1", servers_.smtp->port());
    ASSERT_TRUE(smtp_front) << smtp_front.error().Message();
    smtp_front_ = std::move(*smtp_front);
    ASSERT_FALSE(smtp_front_->SetBusyGreeting(kBusySMTP));

    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("archived", kArchived)));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Mail("kept", kKept)));
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    e2e::AccountForm form = servers_.Form(kUser, kPassword);
    form.imap_host = form.smtp_host = link_->far_address();
    form.imap_port = imap_front_->port();
    form.smtp_port = smtp_front_->port();
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [this] { return Logs(); },
                                      form);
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
    link_.reset();
  }

  void GoAway() {
    if (GetParam().carrier) {
      ASSERT_FALSE(link_->Carrier(false));
    } else {
      ASSERT_FALSE(link_->Drop(true));
    }
  }
  void ComeBack() {
    if (GetParam().carrier) {
      ASSERT_FALSE(link_->Carrier(true));
    } else {
      ASSERT_FALSE(link_->Drop(false));
    }
  }

  std::string Queue() const { return e2e::QueueRows(DataDir() + "/kestiva.db"); }
  size_t OnServer(const std::string& mailbox, const std::string& subject) const {
    return e2e::OnServer(*servers_.dovecot, kUser, mailbox, subject);
  }
  // What the account's session reports of itself: its state ("push" while
  // it idles on its push connection), its last pass over the mailbox.
  std::string SessionSays(const std::string& field) const {
    auto got = driver_->Eval("const l = await kestiva.callByName('services.SyncService.ListAccountSyncStatuses', []);"
                             "return (l || []).map((s) => s." + field + " ?? '').join(',');");
    return got && got->is_string() ? got->get<std::string>() : "";
  }
  std::string ConnState() const { return SessionSays("conn_state"); }

  // The Outbox as the window shows it: its counts and the changes and
  // sends it lists, read twice alike (the page reads the counts and the
  // lists in turn), or null.
  Json OutboxNow() const {
    e2e::OpenPlace(*driver_, "Outbox");
    const std::string read =
        "const o = document.querySelector('.outbox'); if (!o) return null;"
        "const m = /(\\d+) waiting, (\\d+) being sent, (\\d+) failed/.exec(o.querySelector('.counts')?.textContent "
        "?? ''); if (!m) return null;"
        "const rows = [...o.querySelectorAll('ul.sends:not(.not-sent) li, ul.waiting li')].map((li) => li.innerText);"
        "const more = /(\\d+) more change/.exec(o.querySelector('.more')?.textContent ?? '');"
        "return { counted: Number(m[1]) + Number(m[2]), listed: rows.length + (more ? Number(more[1]) : 0), rows,"
        " text: o.innerText };";
    auto first = driver_->Eval(read);
    if (!first || first->is_null()) return Json();
    auto again = driver_->Eval(read);
    if (!again || *again != *first) return Json();
    return *first;
  }

  e2e::AccountServers servers_;
  std::unique_ptr<testing::VethLink> link_;
  std::unique_ptr<TcpProxy> imap_front_, smtp_front_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

TEST_P(ReturnProgramTest, WhatWaitsForLaterGoesSoonAfterTheLinkComesBackUnderALiveSession) {
  // The session has made its first pass and idles on its push connection.
  ASSERT_TRUE(e2e::WaitUntil(
      "the session's first pass and its push connection", seconds(120),
      [&] { return !QueryText("SELECT COALESCE(last_synced_at, '') FROM accounts").empty() && ConnState() == "push"; },
      [&] { return ConnState() + "\n" + Logs(); }));

  // The outgoing server puts the send off until its next try is minutes
  // away (each answer a longer wait); then it would take it.
  smtp_front_->SetMode(TcpProxy::Mode::kBusy);
  ASSERT_NO_FATAL_FAILURE(e2e::SendNew(*driver_, kRecipient, kSent, "Shall we meet at six?"));
  const std::string send_wait =
      "SELECT COALESCE(MAX(next_attempt_at), 0) FROM operations WHERE kind = 'send' AND state = 'pending' AND "
      "attempts > 0";
  auto far_off = [&] { return Query(send_wait) - NowMs() >= milliseconds(kNextTryAtLeast).count(); };
  ASSERT_TRUE(e2e::WaitUntil(
      "the server to put the send off until its next try is at least " +
          std::to_string(seconds(kNextTryAtLeast).count()) + " s away",
      seconds(400), far_off, [&] { return Queue() + "\n" + Logs(); }, seconds(1)));
  // The link goes just after one of the session's periodic passes over the
  // mailbox, so that no pass of its own meets the link away: only what the
  // session does for the waiting send can find the link gone and back.
  const std::string reconciled = SessionSays("last_reconciled_at");
  ASSERT_TRUE(e2e::WaitUntil(
      "the session's next pass over the mailbox, the send still put off", seconds(420),
      [&] { return SessionSays("last_reconciled_at") != reconciled && far_off(); },
      [&] { return SessionSays("last_reconciled_at") + "\n" + Queue(); }, seconds(1)));
  smtp_front_->SetMode(TcpProxy::Mode::kPass);
  const int64_t next_try = Query(send_wait);
  ASSERT_EQ(e2e::Delivered(*servers_.smtp, kSent), 0u);
  ASSERT_EQ(ConnState(), "push") << "the session is not live before the link goes";

  // The link goes away while the user does nothing; the session's
  // connections stay open, and hear nothing of it on their own.
  const auto away_at = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(GoAway());
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to say the mail server is not answering", kAway,
      [&] { return e2e::StatusLine(*driver_).find("the mail server is not answering") != std::string::npos; },
      [&] { return e2e::StatusLine(*driver_); }, seconds(1)));
  std::string failed;
  ASSERT_TRUE(e2e::WaitUntil(
      "the link to have been away " + std::to_string(kAway.count()) + " s", kAway + seconds(30),
      [&] {
        if (failed.empty() && Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'") > 0) failed = Queue();
        return steady_clock::now() - away_at >= kAway;
      },
      [&] { return Queue(); }, seconds(1)));
  EXPECT_TRUE(failed.empty()) << "given up while the link was away:\n" << failed;
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, kSent), 0u);

  ASSERT_NO_FATAL_FAILURE(ComeBack());
  const auto back_at = steady_clock::now();
  // The send goes within half a minute of the link's return, long before
  // the next try the Outbox showed for it (which lies minutes off).
  const int64_t deadline_ms = next_try - milliseconds(seconds(30)).count() - NowMs();
  ASSERT_GT(deadline_ms, 45000) << "the send's next try came too soon for the test to tell";
  ASSERT_TRUE(e2e::WaitUntil(
      "the send delivered within 30 s of the link's return", seconds(30),
      [&] { return e2e::Delivered(*servers_.smtp, kSent) == 1; }, [&] { return Queue() + "\n" + Logs(); }));
  std::fprintf(stderr, "the send went %lld s after the link came back (its next try was %lld s off)\n",
               static_cast<long long>(std::chrono::duration_cast<seconds>(steady_clock::now() - back_at).count()),
               static_cast<long long>((next_try - NowMs()) / 1000));
  ASSERT_TRUE(e2e::WaitUntil(
      "nothing of the send left on its way", seconds(60),
      [&] { return Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed')") == 0; },
      [&] { return Queue(); }));
  EXPECT_EQ(OnServer("Sent", kSent), 1u);

  // The link goes again, and the user archives a message meanwhile. From
  // the archive until its changes wait for the server (their first try
  // under way, the rest in turn behind it), every change the Outbox counts
  // is listed, with its words.
  ASSERT_NO_FATAL_FAILURE(GoAway());
  e2e::OpenPlace(*driver_, "Imbox");
  ASSERT_EQ(e2e::ShowsRow(*driver_, kArchived, seconds(30)), true);
  ASSERT_NO_FATAL_FAILURE(e2e::ArchiveFromReader(*driver_, kArchived));
  std::string mismatch, last;
  const std::string archive_waits =
      "SELECT COUNT(*) FROM operations WHERE kind = 'move' AND state = 'pending' AND waiting_server <> 0";
  ASSERT_TRUE(e2e::WaitUntil(
      "the archive to wait for the server", seconds(90),
      [&] {
        const Json o = OutboxNow();
        if (o.is_object()) {
          last = o["text"].get<std::string>();
          if (o["counted"].get<int>() > o["listed"].get<int>() && mismatch.empty()) mismatch = last;
        }
        return Query(archive_waits) == 1;
      },
      [&] { return last + "\n" + Queue() + "\n" + Logs(); }, milliseconds(250)));
  EXPECT_TRUE(mismatch.empty()) << "the Outbox counted changes it did not list:\n" << mismatch;
  std::string outbox = e2e::OutboxText(*driver_);
  EXPECT_NE(outbox.find(kArchived), std::string::npos) << outbox;
  EXPECT_EQ(OnServer("INBOX", kArchived), 1u);

  ASSERT_NO_FATAL_FAILURE(ComeBack());
  ASSERT_TRUE(e2e::WaitUntil(
      "the archive on the server and nothing left on its way once the link is back", seconds(120),
      [&] {
        return OnServer("Archive", kArchived) == 1 &&
               Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'failed')") == 0;
      },
      [&] { return Queue() + "\n" + Logs(); }));
  EXPECT_EQ(OnServer("INBOX", kArchived), 0u);
  EXPECT_EQ(OnServer("INBOX", kKept), 1u);
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, kSent), 1u) << "sent more than once";
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to stop listing them", seconds(30),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        return outbox.find(kSent) == std::string::npos && outbox.find(kArchived) == std::string::npos;
      },
      [&] { return outbox; }));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReturnProgramTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_return_program_test", kestiva::g_root, kestiva::g_door);
}
