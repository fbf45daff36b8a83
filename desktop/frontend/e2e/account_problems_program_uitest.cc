// An account's server that changes under the running window: the real
// `kestiva` on a private Xvfb server and session bus, driven through its
// automation door, against a throwaway Dovecot of the test's own.
//
// The server restarts with a certificate no one vouches for, then with its
// own again; the account's password is changed on the server, then signed
// in again from the window; the server's sign-in service fails for a
// while. Each problem is said in the first-run form's kind of words (the
// client's own text only under "Details"), on the status line and in the
// sign-in prompt, and each line goes once the account works again. A
// first sync whose server stops answering says so while it waits.
//
// With KESTIVA_TEST_SHOTS naming a folder, the window is saved there as a
// PNG while it shows the changed certificate and the sign-in prompt (for a
// person to look at; needs xwd and ImageMagick's convert).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "desktop/internal/shell/automation.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"
#include "testing/tcp_proxy.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using testing::Dovecot;
using testing::SmtpServer;
using testing::TcpProxy;

constexpr char kUser[] = "winacct@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kNewPassword[] = "changed-on-the-server";

std::string g_root;
std::string g_door;

std::string Mail(const std::string& tag, const std::string& subject, time_t at = time(nullptr) - 60) {
  return e2e::PlainMail("Bea Brook <bea@kestiva.test>", kUser, tag, subject, at);
}

// What the user reads of the window's status line and banners: their text
// without what is folded away under "Details", and what is under it.
const std::string kShown =
    "const pick = (sel) => { const el = document.querySelector(sel); if (!el) return { text: '', details: '' };"
    "  const c = el.cloneNode(true); const details = [...c.querySelectorAll('details')].map((d) => d.textContent);"
    "  c.querySelectorAll('details').forEach((d) => d.remove()); return { text: c.textContent, details: "
    "details.join('\\n') }; };"
    "const bar = pick('.statusbar'), banners = pick('.banners');"
    "return { status: bar.text, banners: banners.text, details: bar.details + '\\n' + banners.details };";

// The client's own words, which belong under "Details" only.
const char* const kRawWords[] = {"imap connect", "AUTHENTICATIONFAILED", "certificate verify failed",
                                 "tls handshake", "failed to login", "[UNAVAILABLE]"};

class AccountProblemsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = Dovecot::Start({{kUser, kPassword}});
    ASSERT_TRUE(d) << d.error().Message();
    dovecot_ = std::move(*d);
    ASSERT_FALSE(dovecot_->Append(kUser, "INBOX", Mail("first", "Before anything changed")));
    testing::SmtpServerOptions so;
    so.user = kUser;
    so.password = kPassword;
    auto smtp = SmtpServer::Start(so);
    ASSERT_TRUE(smtp) << smtp.error().Message();
    smtp_ = std::move(*smtp);
  }

  // Starts the program and adds the account through the first-run form,
  // its IMAP server at imap_port.
  void StartProgram(uint16_t imap_port) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    data_ = g_root + "/kestiva-" + name;
    log_ = g_root + "/program-" + name + ".err";
    e2e::UseTestServers(g_root, {dovecot_->ca_file(), smtp_->ca_file()}, data_);
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, log_);
    ASSERT_TRUE(started) << started.error().Message();
    program_ = std::move(*started);
    driver_ = std::make_unique<e2e::ProgramDriver>([this] { return Logs(); });
    driver_->Attach(program_.client.get());
    driver_->WaitFor("return document.querySelector('form.add-account') ? true : null;");
    e2e::AccountForm form;
    form.address = kUser;
    form.password = kPassword;
    form.imap_port = imap_port;
    form.smtp_port = smtp_->port();
    driver_->AddAccountThroughTheForm(form);
  }

  void StartProgramAndSync() {
    StartProgram(dovecot_->imaps_port());
    ASSERT_EQ(ShowsRow("Before anything changed", seconds(180)), true) << Logs();
  }

  void TearDown() override {
    e2e::StopProgram(program_);
    proxy_.reset();
    smtp_.reset();
    dovecot_.reset();
  }

  std::string Logs() const { return e2e::ProgramLogs(log_, data_); }

  Json ShowsRow(const std::string& subject, std::chrono::milliseconds wait) {
    return driver_->WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => "
                            "x.textContent === " +
                                Json(subject).dump() + ") ? true : null;",
                            wait);
  }

  // Waits until the status line and banners say `words` and answers what
  // they show.
  Json WaitForWords(const std::string& words, std::chrono::milliseconds wait) {
    return driver_->WaitFor("const s = (() => {" + kShown + "})(); return (s.status + s.banners).includes(" +
                                Json(words).dump() + ") ? s : null;",
                            wait);
  }

  // Nothing of the account is on the status line or in a banner any more.
  Json WaitUntilNothingShown(std::chrono::milliseconds wait) {
    return driver_->WaitFor("const s = (() => {" + kShown + "})(); return (s.status + s.banners).includes(" +
                                Json(kUser).dump() + ") ? null : true;",
                            wait);
  }

  static void ExpectNoRawWords(const Json& shown) {
    const std::string seen = shown.value("status", "") + "\n" + shown.value("banners", "");
    for (const char* raw : kRawWords) EXPECT_EQ(seen.find(raw), std::string::npos) << raw << " in\n" << seen;
  }

  // New mail is the proof that the account works again.
  void ExpectMailFlows(const std::string& tag, const std::string& subject) {
    ASSERT_FALSE(dovecot_->Append(kUser, "INBOX", Mail(tag, subject)));
    driver_->ClickButton(".sync-now", "Sync now");
    EXPECT_EQ(ShowsRow(subject, seconds(240)), true) << Logs();
  }

  void Screenshot(const std::string& name) {
    const char* dir = std::getenv("KESTIVA_TEST_SHOTS");
    if (!dir || !*dir) return;
    const std::string path = std::string(dir) + "/" + name + ".png";
    const std::string cmd = "xwd -root -silent | convert xwd:- png:'" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::unique_ptr<Dovecot> dovecot_;
  std::unique_ptr<SmtpServer> smtp_;
  std::unique_ptr<TcpProxy> proxy_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
  std::string data_, log_;
};

TEST_F(AccountProblemsProgramTest, ACertificateThatChangedAndAPasswordThatChangedAreWordedAndGoWhenMended) {
  StartProgramAndSync();
  // The server comes back with a certificate of its own making: the
  // account connected before, so this is a changed certificate.
  ASSERT_FALSE(dovecot_->UseCertificate(Dovecot::Certificate::kSelfSigned));
  Json cert = WaitForWords("changed since the last connection", seconds(180));
  ASSERT_TRUE(cert.is_object()) << Logs();
  const std::string said = cert["status"].get<std::string>() + cert["banners"].get<std::string>();
  EXPECT_NE(said.find(kUser), std::string::npos) << said;
  EXPECT_NE(said.find("someone in between"), std::string::npos) << said;
  EXPECT_NE(said.find("it is self-signed"), std::string::npos) << said;
  ExpectNoRawWords(cert);
  EXPECT_NE(cert["details"].get<std::string>().find("certificate verify failed"), std::string::npos) << cert;
  Screenshot("changed-certificate");

  // Its own certificate again: once mail comes, nothing of it is left.
  ASSERT_FALSE(dovecot_->UseCertificate(Dovecot::Certificate::kOriginal));
  ExpectMailFlows("after-cert", "After the certificate");
  EXPECT_EQ(WaitUntilNothingShown(seconds(30)), true);

  // The password is changed at the provider (its mail server drops its
  // sessions): the window says so, never blaming the certificate, and asks
  // for the new one in a field with a visible label.
  ASSERT_FALSE(dovecot_->SetPassword(kUser, kNewPassword));
  ASSERT_FALSE(smtp_->SetPassword(kNewPassword));
  ASSERT_FALSE(dovecot_->Restart());
  Json refused = WaitForWords("no longer accepts the password", seconds(180));
  ASSERT_TRUE(refused.is_object()) << Logs();
  ExpectNoRawWords(refused);
  const std::string refused_text = refused["status"].get<std::string>() + refused["banners"].get<std::string>();
  EXPECT_EQ(refused_text.find("certificate"), std::string::npos) << refused_text;
  Json field = driver_->WaitFor(
      "const f = document.querySelector('form.resignin'); const i = f?.querySelector('input[type=password]');"
      "if (!i) return null; const l = i.closest('label') ?? (i.id ? f.querySelector(`label[for=\"${i.id}\"]`) : null);"
      "return { label: l ? l.textContent.trim() : '', visible: l ? l.getBoundingClientRect().width > 0 : false };",
      seconds(180));
  ASSERT_TRUE(field.is_object()) << Logs();
  EXPECT_NE(field["label"].get<std::string>().find("Password"), std::string::npos) << field;
  EXPECT_EQ(field["visible"], true) << field;
  Screenshot("password-prompt");

  driver_->Type("form.resignin input[type=password]", kNewPassword);
  driver_->ClickButton("form.resignin", "Sign in again");
  ExpectMailFlows("after-password", "After the new password");
  EXPECT_EQ(WaitUntilNothingShown(seconds(30)), true);
}

// A sign-in service that fails for a while is the server's fault, not a
// wrong password: the window says so and asks for no password, and the line
// goes once the server signs the account in again.
TEST_F(AccountProblemsProgramTest, ATemporarySignInFaultOfTheServerIsNotAWrongPassword) {
  StartProgramAndSync();
  ASSERT_FALSE(dovecot_->BreakAuth(true));
  ASSERT_FALSE(dovecot_->Restart());
  Json fault = WaitForWords("temporary fault", seconds(180));
  ASSERT_TRUE(fault.is_object()) << Logs();
  ExpectNoRawWords(fault);
  const std::string said = fault["status"].get<std::string>() + fault["banners"].get<std::string>();
  EXPECT_EQ(said.find("no longer accepts the password"), std::string::npos) << said;
  EXPECT_EQ(driver_->Eval("return document.querySelector('form.resignin') !== null;").value_or(Json()), false);

  ASSERT_FALSE(dovecot_->BreakAuth(false));
  ExpectMailFlows("after-fault", "After the sign-in fault");
  EXPECT_EQ(WaitUntilNothingShown(seconds(30)), true);
}

// A message opened while its server is away says why in words (the
// client's own text only under "Details") and offers "Try again"; once the
// server answers again, its text shows without a click.
TEST_F(AccountProblemsProgramTest, AMessageOpenedWhileTheServerIsAwaySaysWhyAndShowsOnceItIsBack) {
  // Read mail of some months ago: the program fetches no body of it ahead
  // of time, so opening it asks the server.
  const time_t old = time(nullptr) - 120 * 86400;
  const std::string subject = "Opened while the server is away";
  ASSERT_FALSE(dovecot_->DeliverReceived(
      kUser, {{Mail("away", subject, old), std::chrono::system_clock::from_time_t(old)}}, "S"));
  StartProgramAndSync();
  ASSERT_EQ(ShowsRow(subject, seconds(180)), true) << Logs();
  const std::string db = data_ + "/kestiva.db";
  ASSERT_EQ(e2e::QueryOne(db, "SELECT COUNT(*) FROM email_bodies b JOIN emails e ON e.id = b.email_id WHERE "
                              "e.message_id LIKE 'away@%'"),
            "0")
      << "the program stored the body ahead of time";

  dovecot_->Stop();
  driver_->Do("[...document.querySelectorAll('.scroller .row')].find((r) => r.querySelector('.subject')?.textContent "
              "=== " +
              Json(subject).dump() + ").click();");
  // What the reader shows of the failure: the sentence, what is under
  // "Details", and whether it offers to try again.
  Json failed = driver_->WaitFor(
      "const el = document.querySelector('.reader .message.open .body-error'); if (!el) return null;"
      "const c = el.cloneNode(true); const details = [...c.querySelectorAll('details')].map((d) => d.textContent);"
      "c.querySelectorAll('details').forEach((d) => d.remove());"
      "return { text: c.textContent, details: details.join('\\n'), retry: [...el.querySelectorAll('button')].some((b) "
      "=> b.textContent.trim() === 'Try again') };",
      seconds(120));
  ASSERT_TRUE(failed.is_object()) << Logs();
  const std::string text = failed["text"].get<std::string>();
  EXPECT_NE(text.find("Kestiva couldn't load this message."), std::string::npos) << text;
  EXPECT_NE(text.find("Nothing answers at the IMAP server"), std::string::npos) << text;
  EXPECT_NE(text.find("by itself once the server answers again"), std::string::npos) << text;
  for (const char* raw : {"dial tcp", "imap_pool", "connection refused"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << raw << " in\n" << text;
  }
  EXPECT_NE(failed["details"].get<std::string>().find("connection refused"), std::string::npos) << failed;
  EXPECT_EQ(failed["retry"], true) << failed;

  // The server is back: the account connects again and the message's text
  // comes by itself.
  ASSERT_FALSE(dovecot_->Resume());
  Json shown = driver_->WaitFor(
      "const b = document.querySelector('.reader .message.open');"
      "return b?.querySelector('pre.plain')?.textContent.includes('About ' + " +
          Json(subject).dump() + ") ? true : null;",
      seconds(180));
  EXPECT_EQ(shown, true) << Logs();
}

// The server stops answering in the middle of the first sync: the set-up
// line says so while the server is silent, long before the stalled call's
// own limit (60 s and more) cuts it and the set-up calls the connection
// broken off; once the server answers again, the set-up goes on.
TEST_F(AccountProblemsProgramTest, AFirstSyncWhoseServerStopsAnsweringSaysSoWhileItWaits) {
  constexpr int kMail = 992;
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
  const time_t now = time(nullptr);
  for (int i = 0; i < kMail; ++i) {
    const time_t at = now - (kMail - i) * 900;
    mail.emplace_back(Mail("setup-" + std::to_string(i), "Set-up mail " + std::to_string(i), at),
                      std::chrono::system_clock::from_time_t(at));
  }
  ASSERT_FALSE(dovecot_->DeliverReceived(kUser, mail, "S"));
  auto proxy = TcpProxy::Start("127.0.0.1", dovecot_->imaps_port());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  proxy_ = std::move(*proxy);
  // Slow enough that the set-up is still fetching when the server falls
  // silent.
  proxy_->SetDelay(std::chrono::milliseconds(40));
  StartProgram(proxy_->port());
  const std::string db = data_ + "/kestiva.db";
  auto stored = [&] {
    const std::string n = e2e::QueryOne(db, "SELECT COUNT(*) FROM emails WHERE message_id LIKE 'setup-%'");
    return n.empty() ? 0 : std::stoi(n);
  };
  ASSERT_TRUE(e2e::Eventually([&] { return stored() > 0; }, seconds(180))) << Logs();
  proxy_->SetMode(TcpProxy::Mode::kStall);
  ASSERT_LT(stored(), kMail) << "the set-up was over before the server fell silent";
  Json said = driver_->WaitFor(
      "const t = document.querySelector('.setup-state')?.textContent ?? '';"
      "return t.includes('not answering') ? t : (t.includes('broke off') ? 'broke off first: ' + t : null);",
      seconds(55));
  ASSERT_TRUE(said.is_string()) << Logs();
  EXPECT_EQ(said.get<std::string>().rfind(std::string("Setting up ") + kUser + ": the mail server is not answering", 0),
            0u)
      << said;

  proxy_->SetDelay(std::chrono::milliseconds(0));
  proxy_->SetMode(TcpProxy::Mode::kPass);
  EXPECT_EQ(driver_->WaitFor("const t = document.querySelector('.setup-state')?.textContent ?? '';"
                             "return t.includes('not answering') ? null : true;",
                             seconds(180)),
            true)
      << Logs();
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-winacct", kestiva::g_root, kestiva::g_door);
}
