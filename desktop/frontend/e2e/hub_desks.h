// The programs of cross-device sync as a user sets them up, for the tests
// that drive them: the relay (`kestiva-relay`, serving TLS with a
// certificate of a CA the test makes, behind a tap that records what it
// carries), the hub (`kestiva-sync`, started as the README's unit starts it
// and registered at the relay), a throwaway Dovecot and SMTP server on
// 127.0.0.2 standing for the mail provider, and desktop programs, each with
// its own HOME, X server and session bus, driven through their automation
// doors. Header-only, like program_driver.h; the including target defines
// KESTIVA_PROGRAM, KESTIVA_SYNC_PROGRAM and KESTIVA_RELAY_PROGRAM.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "desktop/frontend/e2e/wait_until.h"
#include "desktop/internal/shell/automation.h"
#include "desktop/internal/shell/window_harness.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"
#include "testing/tcp_proxy.h"
#include "testing/tempdir.h"
#include "testing/tls.h"
#include "testing/tls_tap.h"

namespace kestiva::e2e {

// What a state reached by another program may take: a sync cycle or two on
// a loaded machine.
inline constexpr auto kSyncWait = std::chrono::seconds(240);

// A plain-text mail as a mail server keeps it, written at `at`, with its
// own Message-ID (given without angle brackets).
inline std::string PlainMail(const std::string& from, const std::string& to, const std::string& subject,
                             const std::string& message_id, const std::string& body, time_t at) {
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + date + "\r\nMessage-ID: <" +
         message_id + ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// An SQL text literal.
inline std::string Quoted(const std::string& s) { return SqlQuoted(s); }

// Waits (real time, up to `limit`, polling every `every`) until cond holds;
// false after it. The caller says what it waited for and what it saw (or
// uses WaitUntil, which does).
inline bool Within(std::chrono::milliseconds limit, const std::function<bool()>& cond,
                   std::chrono::milliseconds every = std::chrono::milliseconds(250)) {
  return PollUntil(limit, cond, every);
}

// An X server of one program's own (no reset when its last client goes, and
// started and stopped under the test programs' X server lock: see
// window_harness.h).
inline Result<std::unique_ptr<testing::Process>> StartXvfb(std::string* display) {
  shell::XServerLock lock;
  auto x = testing::Process::Start(
      {"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"},
      testing::ProcessIO{false, true, ""});
  if (!x) return Fail(x.error());
  std::string got;
  pollfd p{(*x)->stdout_fd(), POLLIN, 0};
  char c;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        ::read((*x)->stdout_fd(), &c, 1) != 1) {
      break;
    }
    got += c;
  }
  if (got.find('\n') == std::string::npos) {
    return Fail(Error::New("Xvfb printed no display within 30 s (it printed \"" + got + "\")"));
  }
  *display = ":" + std::string(TrimSpace(got));
  return x;
}

// One desktop: its folders, X server, session bus, program and driver.
struct Desk {
  std::string name, root, data, db, door, log, display, bus;
  std::unique_ptr<testing::Process> xvfb, dbus;
  RunningProgram program;
  std::unique_ptr<ProgramDriver> driver;

  std::string Logs() const { return ProgramLogs(log, data); }
  std::string One(const std::string& sql) const { return QueryOne(db, sql); }
  // The program's row id of the live message with this stored Message-ID.
  std::string Email(const std::string& message_id) const {
    return One("SELECT id FROM emails WHERE message_id = " + Quoted(message_id) + " AND is_deleted = 0 LIMIT 1");
  }
  // Runs body in the page (the window's own calls to its back end).
  Json Run(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    auto r = driver->Eval(body, timeout);
    EXPECT_TRUE(r) << name << ": " << body << ": " << (r ? "" : r.error().Message()) << "\n" << Logs();
    return r ? *r : Json();
  }
  // The page's call of a bound method, as a body for Run.
  std::string Call(const std::string& method, const Json& args) const {
    return "return await kestiva.callByName(" + Json("services." + method).dump() + ", " + args.dump() + ");";
  }
};

// The relay, the hub, the mail servers and two desktops (A and B) with the
// account `user`. SetUp starts the servers and the hub; the test starts the
// desktops and connects them (ConnectFirstDesk, JoinSecondDesk).
class HubDesksTest : public ::testing::Test {
 protected:
  HubDesksTest(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

  // Where the mail server keeps the message, as "mailbox:read:flagged" per
  // copy (sorted, joined with ","); copies marked for expunging are gone.
  std::string ServerCopies(const std::string& mid) const {
    auto held = dovecot_->CopiesOf(user_, mid);
    if (!held) return "?";
    std::vector<std::string> copies;
    for (const auto& c : *held) copies.push_back(c.mailbox + ":" + (c.seen ? "1" : "0") + ":" + (c.flagged ? "1" : "0"));
    std::sort(copies.begin(), copies.end());
    std::string joined;
    for (const auto& c : copies) joined += (joined.empty() ? "" : ",") + c;
    return joined;
  }


  // Dovecot with `inbox` in the user's INBOX, the SMTP server, the relay's
  // certificate, the relay and the hub.
  void StartServers(const std::vector<std::string>& inbox) {
    ::unsetenv("KESTIVA_DEBUG");
    ::setenv("KESTIVA_USAGE_PING", "0", 1);
    std::vector<testing::DovecotUser> users = {{user_, password_}};
    users.insert(users.end(), more_users_.begin(), more_users_.end());
    auto dovecot = testing::Dovecot::Start(users, testing::DovecotOptions{"127.0.0.2"});
    ASSERT_TRUE(dovecot) << dovecot.error().Message();
    dovecot_ = std::move(*dovecot);
    for (const auto& mail : inbox) ASSERT_FALSE(dovecot_->Append(user_, "INBOX", mail));
    if (imap_through_front_) {
      auto front = testing::TcpProxy::Start("127.0.0.2", dovecot_->imaps_port(), 0, "127.0.0.3");
      ASSERT_TRUE(front) << front.error().Message();
      imap_front_ = std::move(*front);
    }
    testing::SmtpServerOptions so;
    so.user = user_;
    so.password = password_;
    so.address = "127.0.0.2";
    auto smtp = testing::SmtpServer::Start(so);
    ASSERT_TRUE(smtp) << smtp.error().Message();
    smtp_ = std::move(*smtp);

    auto cert = testing::MakeTestCert(dir_.path() + "/tls", {"relay.localhost", "*.relay.localhost"});
    ASSERT_TRUE(cert) << cert.error().Message();
    cert_ = *cert;
    cas_ = dir_.path() + "/cas.pem";
    std::ofstream(cas_) << ReadWholeFile(cert_.ca_file) << ReadWholeFile(dovecot_->ca_file())
                        << ReadWholeFile(smtp_->ca_file());
    StartRelay();
    if (desks_through_front_) {
      auto front = testing::TcpProxy::Start("127.0.0.1", tap_->port());
      ASSERT_TRUE(front) << front.error().Message();
      desk_front_ = std::move(*front);
    }
    if (!hub_on_desk_) StartHub();
  }

  void TearDown() override {
    for (Desk* d : {&a_, &b_}) {
      if (HasFailure() && d->program.process) std::fprintf(stderr, "%s:\n%s\n", d->name.c_str(), d->Logs().c_str());
      StopProgram(d->program);
      d->dbus.reset();
      if (d->xvfb) {
        shell::XServerLock lock;
        d->xvfb.reset();
      }
    }
    if (HasFailure()) {
      std::fprintf(stderr, "hub log:\n%s\nrelay log:\n%s\n", testing::ReadFileTail(HubLog(), 8000).c_str(),
                   testing::ReadFileTail(dir_.path() + "/relay.log", 4000).c_str());
    }
    hub_.reset();
    desk_front_.reset();
    relay_.reset();
    tap_.reset();
    imap_front_.reset();
  }

  // The hub's sessions with the mail server are cut (every one at once, and
  // every new one refused) until called again with false. Needs
  // imap_through_front_.
  void CutHubIMAP(bool cut) {
    ASSERT_TRUE(imap_front_) << "the mail server is not reached through its front";
    imap_front_->SetMode(cut ? testing::TcpProxy::Mode::kCut : testing::TcpProxy::Mode::kPass);
  }

  // The desktops' way to the relay, and so to the hub, is cut (every
  // connection at once, and every new one refused) until called again with
  // false; the hub's own tunnel to the relay stays, and so does the way of
  // a desktop connected by a link past the front. Needs
  // desks_through_front_.
  void CutDesks(bool cut) {
    ASSERT_TRUE(desk_front_) << "the desktops do not reach the relay through a front";
    desk_front_->SetMode(cut ? testing::TcpProxy::Mode::kCut : testing::TcpProxy::Mode::kPass);
  }

  void StartRelay() {
    const std::string log = dir_.path() + "/relay.log";
    // Every client of these tests comes from 127.0.0.1, which the relay's
    // per-source limits would take for one busy user.
    auto relay = testing::Process::Start(
        {KESTIVA_RELAY_PROGRAM, "serve", "--host", "relay.localhost", "--listen", "127.0.0.1:0", "--cert",
         cert_.cert_file, "--key", cert_.key_file, "--data-dir", dir_.path() + "/relay", "--rate-limits",
         "1000,1000,1000000,1000"},
        testing::ProcessIO{false, false, log});
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
    uint16_t port = 0;
    ASSERT_TRUE(WaitUntil(
        "the relay to say the port it listens on", std::chrono::seconds(60),
        [&] {
          const std::string text = ReadWholeFile(log);
          const size_t at = text.find(" on port ");
          if (at == std::string::npos) return false;
          port = static_cast<uint16_t>(std::stoi(text.substr(at + 9)));
          return port != 0;
        },
        [&] { return "the relay's log:\n" + testing::ReadFileTail(log, 4000); }));
    testing::TlsTapOptions o;
    o.cert_file = cert_.cert_file;
    o.key_file = cert_.key_file;
    o.ca_file = cert_.ca_file;
    o.target_port = port;
    auto tap = testing::TlsTap::Start(o);
    ASSERT_TRUE(tap) << tap.error().Message();
    tap_ = std::move(*tap);
    relay_url_ = "https://relay.localhost:" + std::to_string(tap_->port());
  }

  // The hub's data folder: the hub program's own, or the one desktop A
  // keeps for the hub it runs.
  std::string HubDir() const { return hub_on_desk_ ? a_.data + "/kestiva-sync-data" : dir_.path() + "/hub"; }
  // Waits until the hub's sessions run: its first pass over the mail
  // server is over.
  void WaitHubFirstPass() {
    ASSERT_TRUE(Within(kSyncWait, [&] {
      return ReadWholeFile(HubLog()).find("first pass complete after") != std::string::npos;
    })) << "the hub's first pass never ended\n" << testing::ReadFileTail(HubLog(), 4000);
  }
  // How many events of this kind the hub has recorded.
  int HubEvents(const char* kind) const {
    const std::string n =
        QueryOne(HubDir() + "/control.db", "SELECT COUNT(*) FROM server_events WHERE kind = " + Quoted(kind));
    return n.empty() ? 0 : std::stoi(n);
  }
  // Where the hub's lines are: its own log, or A's, which carries the lines
  // of the hub A runs.
  std::string HubLog() const { return hub_on_desk_ ? a_.log : dir_.path() + "/hub.log"; }
  // The hub's mail database of its one user ("" before the user's engine
  // made it).
  std::string HubMailDB() const {
    std::error_code ec;
    for (const auto& user : std::filesystem::directory_iterator(HubDir() + "/mail", ec)) {
      const std::string db = user.path().string() + "/kestiva.db";
      if (std::filesystem::exists(db)) return db;
    }
    return "";
  }

  // The hub as the README's unit runs it, its relay's CA named, and the
  // test mail server on 127.0.0.2 taken for one on the internet.
  void StartHub() {
    std::filesystem::create_directories(HubDir());
    ::setenv("KESTIVA_SYNC_DATA_DIR", HubDir().c_str(), 1);
    ::setenv("KESTIVA_LOCAL_AUTH", "1", 1);
    ::setenv("KESTIVA_HUB_SELF_REGISTER", "1", 1);
    ::setenv("KESTIVA_RELAY_URL", relay_url_.c_str(), 1);
    ::setenv("KESTIVA_RELAY_CA_FILE", cert_.ca_file.c_str(), 1);
    ::setenv("KESTIVA_SYNC_ADDR", "127.0.0.1:0", 1);
    ::setenv("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1", 1);
    ::setenv("KESTIVA_TELEGRAM_API", "http://127.0.0.1:9", 1);
    if (!hub_retry_pace_.empty()) ::setenv("KESTIVA_SYNC_TEST_RETRY_PACE", hub_retry_pace_.c_str(), 1);
    // The test mail server's CA, as a system root would be.
    ::setenv("SSL_CERT_FILE", cas_.c_str(), 1);
    ::unlink((HubDir() + "/endpoint").c_str());
    ::unlink((HubDir() + "/tunnel-status.json").c_str());
    auto hub = testing::Process::Start({KESTIVA_SYNC_PROGRAM}, testing::ProcessIO{false, false, HubLog()});
    for (const char* v : {"KESTIVA_SYNC_DATA_DIR", "KESTIVA_LOCAL_AUTH", "KESTIVA_HUB_SELF_REGISTER",
                          "KESTIVA_RELAY_CA_FILE", "KESTIVA_SYNC_ADDR", "KESTIVA_SYNC_TEST_IMAGE_HOSTS",
                          "KESTIVA_TELEGRAM_API", "KESTIVA_SYNC_TEST_RETRY_PACE"}) {
      ::unsetenv(v);
    }
    ASSERT_TRUE(hub) << hub.error().Message();
    hub_ = std::move(*hub);
    // Registered and reachable at the relay (the tunnel has its status).
    ASSERT_TRUE(WaitUntil(
        "the hub to register at the relay and connect its tunnel", std::chrono::seconds(120),
        [&] {
          return !ReadWholeFile(HubDir() + "/endpoint").empty() &&
                 ReadWholeFile(HubDir() + "/tunnel-status.json").find("\"connected\":true") != std::string::npos;
        },
        [&] {
          return "endpoint \"" + ReadWholeFile(HubDir() + "/endpoint") + "\", tunnel status " +
                 ReadWholeFile(HubDir() + "/tunnel-status.json") + "\nthe hub's log:\n" +
                 testing::ReadFileTail(HubLog(), 4000);
        }));
    // A pace the hub did not take would only make the test slow, not red.
    if (!hub_retry_pace_.empty()) {
      ASSERT_TRUE(WaitUntil(
          "the hub to say it retries at the test's pace", std::chrono::seconds(30),
          [&] {
            return ReadWholeFile(HubLog()).find("WARNING: KESTIVA_SYNC_TEST_RETRY_PACE=" + hub_retry_pace_ + ":") !=
                   std::string::npos;
          },
          [&] { return "the hub's log:\n" + testing::ReadFileTail(HubLog(), 4000); }));
    }
  }

  // The link for a desktop; `through_front` false: one that names the
  // relay's tap itself, so that CutDesks leaves that desktop connected.
  std::string ConnectLink(bool through_front = true) {
    ::setenv("KESTIVA_SYNC_DATA_DIR", HubDir().c_str(), 1);
    auto out = testing::RunCommand({KESTIVA_SYNC_PROGRAM, "connect-link"}, "", std::chrono::seconds(30));
    ::unsetenv("KESTIVA_SYNC_DATA_DIR");
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    if (!out) return "";
    EXPECT_EQ(out->exit_code, 0) << out->err;
    std::string link(TrimSpace(out->out));
    // The hub's address at the relay, with the port of the desktops' front.
    if (desk_front_ && through_front) {
      const std::string at = ":" + std::to_string(tap_->port()) + "#";
      if (size_t i = link.find(at); i != std::string::npos) {
        link.replace(i, at.size(), ":" + std::to_string(desk_front_->port()) + "#");
      }
    }
    return link;
  }

  // Starts one desktop program in folders, an X server and a session bus
  // of its own.
  void StartDesk(Desk& d, const std::string& name) {
    d.name = name;
    d.root = dir_.path() + "/" + name;
    d.door = PrepareProgramEnv(d.root);
    d.data = d.root + "/kestiva";
    d.db = d.data + "/kestiva.db";
    d.log = d.root + "/program.err";
    auto x = StartXvfb(&d.display);
    ASSERT_TRUE(x) << x.error().Message();
    d.xvfb = std::move(*x);
    ::setenv("DISPLAY", d.display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    auto bus = StartPrivateSessionBus(d.root);
    ASSERT_TRUE(bus) << bus.error().Message();
    d.dbus = std::move(*bus);
    ::setenv("SSL_CERT_FILE", cas_.c_str(), 1);
    ::setenv(shell::kAutomationPrivateServersEnv, "1", 1);
    ::setenv("KESTIVA_DATA_DIR", d.data.c_str(), 1);
    // The desktop's relay setting names the same relay as the hub's.
    ::setenv("KESTIVA_RELAY_URL", relay_url_.c_str(), 1);
    // No public host serves the phone app here: the phone loads it from the
    // hub's own address on the relay.
    ::setenv("KESTIVA_LUMBET_HOST", "", 1);
    if (desk_retry_pace_.empty()) {
      ::unsetenv(shell::kAutomationRetryPaceEnv);
    } else {
      ::setenv(shell::kAutomationRetryPaceEnv, desk_retry_pace_.c_str(), 1);
    }
    auto p = StartProgram(KESTIVA_PROGRAM, d.door, d.log);
    ASSERT_TRUE(p) << p.error().Message() << "\n" << d.Logs();
    d.program = std::move(*p);
    d.driver = std::make_unique<ProgramDriver>([&d] { return d.Logs(); });
    d.driver->Attach(d.program.client.get());
    if (!desk_retry_pace_.empty()) {
      ASSERT_TRUE(WaitUntil(
          d.name + " to say it retries at the test's pace", std::chrono::seconds(30),
          [&] { return ReadWholeFile(d.log).find(kDeskPacedLine) != std::string::npos; },
          [&] { return d.Logs(); }));
    }
  }

  AccountForm Form() const {
    AccountForm f;
    f.address = user_;
    f.password = password_;
    f.imap_host = imap_front_ ? "127.0.0.3" : "127.0.0.2";
    f.imap_port = imap_front_ ? imap_front_->port() : dovecot_->imaps_port();
    f.smtp_host = "127.0.0.2";
    f.smtp_port = smtp_->port();
    return f;
  }

  // A connects in its first-run screen with the link `kestiva-sync
  // connect-link` prints, then adds the account, which follows the hub.
  void ConnectFirstDesk(Desk& d, const std::string& name, bool through_front = true) {
    ConnectByLink(d, name, through_front);
    if (::testing::Test::HasFatalFailure()) return;
    d.driver->AddAccountThroughTheForm(Form());
  }

  // A desktop started afresh connects in its first-run screen with a link
  // of its own; it adds no account (one that joins later has only the
  // hub's accounts, without a sign-in of its own).
  void ConnectByLink(Desk& d, const std::string& name, bool through_front = true) {
    const std::string link = ConnectLink(through_front);
    ASSERT_NE(link.find(".relay.localhost:"), std::string::npos) << link;
    StartDesk(d, name);
    ProgramDriver& drive = *d.driver;
    drive.ClickButton(".onboarding-hub", "Connect to my server");
    drive.WaitFor("return document.querySelector('form.onboarding-hub-connect input') ? true : null;");
    drive.Type("form.onboarding-hub-connect input", link);
    drive.Click("form.onboarding-hub-connect button[type=submit]");
    Json connected = drive.WaitFor(
        "const e = document.querySelector('.onboarding-hub .error'); if (e) return 'error: ' + e.textContent;"
        "return document.querySelector('.onboarding-hub') ? null : 'connected';",
        std::chrono::seconds(120));
    ASSERT_EQ(connected, "connected") << d.Logs();
    EXPECT_EQ(d.One("SELECT value FROM user_settings WHERE scope = 'global' AND key = 'crossdevice_sync.enabled'"),
              "1");
  }

  // d, started afresh, adds the account through its first-run form, opens
  // Settings › Cross Device Sync and, nothing being set up there, answers
  // the section's first question with `choice` ("join", "here").
  void AddAccountAndChooseInSyncSettings(Desk& d, const std::string& choice) {
    ProgramDriver& drive = *d.driver;
    drive.WaitFor("return document.querySelector('form.add-account') ? true : null;");
    drive.AddAccountThroughTheForm(Form());
    drive.WaitFor("return document.querySelector('button.open-settings') ? true : null;", std::chrono::seconds(120));
    drive.Click("button.open-settings");
    drive.ClickButton(".settings-nav", "Cross Device Sync");
    drive.WaitFor("const b = document.querySelector('.xdevice-choices button[data-choice=" + choice +
                  "]'); if (!b) return null; b.click(); return true;");
  }

  // B adds the account (and syncs it itself) and then finds the hub by its
  // address in Settings › Cross Device Sync.
  void JoinSecondDesk(Desk& d, const std::string& name) {
    StartDesk(d, name);
    AddAccountAndChooseInSyncSettings(d, "join");
    ProgramDriver& drive = *d.driver;
    drive.ClickButton(".join-by-address", "Find my sync server");
    // Connected, the panel gives way to the sync server's own.
    Json joined = drive.WaitFor(
        "const e = document.querySelector('.join-by-address .error'); if (e) return 'error: ' + e.textContent;"
        "const t = [...document.querySelectorAll('.xdevice-role')].map((p) => p.textContent)"
        "  .find((x) => x.startsWith('This computer uses a sync server elsewhere: '));"
        "return t ? 'joined' : null;",
        std::chrono::seconds(180));
    ASSERT_EQ(joined, "joined") << d.Logs();
  }

  // d starts afresh, adds the account through the first-run form and then
  // becomes the sync server in Settings › Cross Device Sync ("Make this
  // computer the sync server"): it runs the hub beside it, registered at
  // the relay, and its account follows that hub with the `messages`
  // messages whose Message-ID starts with `prefix`.
  void MakeDeskTheSyncServer(Desk& d, const std::string& name, const std::string& prefix, int messages) {
    // The hub the desktop starts takes the test mail server on 127.0.0.2
    // for one on the internet, as the hub program of the other tests does.
    ::setenv("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1", 1);
    StartDesk(d, name);
    ::unsetenv("KESTIVA_SYNC_TEST_IMAGE_HOSTS");
    if (::testing::Test::HasFatalFailure()) return;
    AddAccountAndChooseInSyncSettings(d, "here");
    ProgramDriver& drive = *d.driver;
    drive.ClickButton(".xdevice-step[data-step=here]", "Make this computer the sync server");
    Json role = drive.WaitFor(
        "const e = document.querySelector('.xdevice-step[data-step=here] .error'); if (e) return 'error: ' + "
        "e.textContent;"
        "const r = document.querySelector('[data-part=role] .xdevice-role'); return r ? r.textContent : null;",
        std::chrono::seconds(180));
    ASSERT_EQ(role, "This computer is the sync server for your accounts.") << d.Logs();
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(d, prefix, messages); }))
        << "the account never followed the hub on " << d.name << ": " << State(d) << "\n" << d.Logs();
    WaitDeskHubServes(d);
    if (::testing::Test::HasFatalFailure()) return;
    drive.ClickButton(".settings-nav", "Back to mail");
    drive.WaitFor("return document.querySelector('button.open-settings') ? true : null;");
  }

  // The hub d runs serves through the relay (registered there, it runs
  // with its tunnel), and d points at where it listens now: a phone can
  // pair through it.
  void WaitDeskHubServes(Desk& d) {
    ASSERT_TRUE(WaitUntil(
        "the hub " + d.name + " runs to connect its tunnel and " + d.name + " to point at it", kSyncWait,
        [&] {
          const std::string at(TrimSpace(ReadWholeFile(HubDir() + "/endpoint")));
          return !at.empty() &&
                 ReadWholeFile(HubDir() + "/tunnel-status.json").find("\"connected\":true") != std::string::npos &&
                 d.One("SELECT value FROM app_settings WHERE key = 'crossdevice.server_url'") == "http://" + at;
        },
        [&] {
          return "endpoint \"" + ReadWholeFile(HubDir() + "/endpoint") + "\", tunnel status " +
                 ReadWholeFile(HubDir() + "/tunnel-status.json") + ", " + d.name + " points at " +
                 d.One("SELECT value FROM app_settings WHERE key = 'crossdevice.server_url'") + "\n" + d.Logs();
        }));
  }

  // The account in cloud mode on d, with the hub's copy of `messages` live
  // messages whose Message-ID starts with `prefix`.
  bool Mirrored(const Desk& d, const std::string& prefix, int messages) const {
    return d.One("SELECT cloud_mode FROM accounts WHERE email = " + Quoted(user_)) == "1" &&
           d.One("SELECT COUNT(DISTINCT message_id) FROM emails WHERE message_id LIKE " + Quoted(prefix + "%") +
                 " AND is_deleted = 0") == std::to_string(messages);
  }

  std::string State(const Desk& d) const {
    return "cloud_mode " + d.One("SELECT cloud_mode FROM accounts WHERE email = " + Quoted(user_)) + ", " +
           d.One("SELECT COUNT(*) FROM emails") + " rows, e.g. " + d.One("SELECT message_id FROM emails LIMIT 1") +
           ", sync " + d.One("SELECT value FROM user_settings WHERE key = 'crossdevice_sync.enabled'");
  }

  const std::string user_, password_;
  // Set by a fixture before SetUp: the account names the mail server by a
  // TCP front before it (on 127.0.0.3, an internet host to the hub), which
  // CutHubIMAP cuts. Once the account follows the hub the desktops run no
  // session of their own, so the cut is the hub's alone.
  bool imap_through_front_ = false;
  // Set by a fixture before SetUp: no hub program of its own; desktop A
  // becomes the sync server (MakeDeskTheSyncServer) and runs the hub.
  bool hub_on_desk_ = false;
  // Set by a fixture before SetUp: more users of the mail server, beside
  // `user`, for accounts a test adds later.
  std::vector<testing::DovecotUser> more_users_;
  // Set by a fixture before SetUp: the links that `ConnectLink` hands the
  // desktops name a TCP front before the relay's tap, which CutDesks cuts.
  bool desks_through_front_ = false;
  // Set by a fixture whose test waits out retry schedules, before SetUp
  // (the hub's) and before a desktop starts (the desktops'): the factor of
  // every retry and reconnect wait of that program (e.g. "0.1"); empty: the
  // schedules as a user meets them.
  std::string hub_retry_pace_, desk_retry_pace_;
  testing::TempDir dir_{"hub-desks"};
  std::unique_ptr<testing::Dovecot> dovecot_;
  std::unique_ptr<testing::SmtpServer> smtp_;
  testing::TestCert cert_;
  std::string cas_, relay_url_;
  std::unique_ptr<testing::Process> relay_, hub_;
  std::unique_ptr<testing::TlsTap> tap_;
  std::unique_ptr<testing::TcpProxy> imap_front_;
  std::unique_ptr<testing::TcpProxy> desk_front_;
  Desk a_, b_;
};

}  // namespace kestiva::e2e
