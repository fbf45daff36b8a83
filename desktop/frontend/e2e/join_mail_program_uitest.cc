// The two mails of joining a device by mailbox, in the real program against
// Dovecot: the pairing-code mail opens in the reader with its code legible;
// the join notice, placed in Sent for the user's other mail clients (the
// store drops notices in Sent from the program's own lists), carries the
// spaced code in the subject the server reads.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/json.h"
#include "core/join/join.h"
#include "core/join/notice.h"
#include "core/join/pake.h"
#include "core/mailheader/decode.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "desktop/internal/shell/automation.h"
#include "desktop/internal/shell/window_harness.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/smtp_server.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using testing::Dovecot;
using testing::Process;
using testing::SmtpServer;

constexpr char kUser[] = "alice@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr auto kWait = seconds(60);
// Used twice in set-up, as the notice's RequestID and as an input to its proof, so both speak of
// the same request.
const std::string kRid = "0123456789abcdef0123456789abcdef";

// Both start empty and are handed to RunProgramTests by main. The fixture then puts its files
// under g_root and connects the automation client at g_door.
std::string g_root;
std::string g_door;

// A path that can't be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The servers, the program and its client are started once for the suite and held in static raw
// pointers that the fixture owns. A fatal assertion part-way through set-up leaves the later
// pointers null, which the teardown allows for.
class JoinMailProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dovecot = Dovecot::Start({{kUser, kPassword}});
    ASSERT_TRUE(dovecot) << dovecot.error().Message();
    dovecot_ = dovecot->release();
    // The account form proves the password at the SMTP server too.
    testing::SmtpServerOptions so;
    so.user = kUser;
    so.password = kPassword;
    auto smtp = SmtpServer::Start(so);
    ASSERT_TRUE(smtp) << smtp.error().Message();
    smtp_ = smtp->release();

    const auto now = std::chrono::system_clock::now();
    auto code_mail = join::BuildCodeMail(kUser, "Alice's new laptop", "482913", now - std::chrono::minutes(1), "UTC", {});
    ASSERT_TRUE(code_mail) << code_mail.error().Message();
    // Append's result is true when it failed, hence ASSERT_FALSE. Both mails are in their
    // mailboxes before the program starts.
    ASSERT_FALSE(dovecot_->Append(kUser, "INBOX", code_mail->raw));

    // SAS and Proof are computed from the same three values, and HubPK carries the same hub key,
    // so the notice's fields agree. The two calls take them in different orders, and since all are
    // strings a swap would still compile.
    const std::string hub_pk(32, '\x11'), device(32, '\x22'), nonce(16, '\x33');
    notice_.Email = kUser;
    notice_.RequestID = kRid;
    notice_.DeviceName = "Alice's new laptop";
    notice_.Time = now - std::chrono::minutes(1);
    notice_.HubID = "hub-a";
    notice_.HubPK = hub_pk;
    notice_.SAS = join::SAS(hub_pk, device, nonce);
    notice_.Proof = join::Proof(nonce, kRid, device, hub_pk);
    notice_.Key = std::string(32, '\x44');
    auto notice = join::BuildNotice(notice_);
    ASSERT_TRUE(notice) << notice.error().Message();
    ASSERT_FALSE(dovecot_->Append(kUser, "Sent", notice->raw));
    const std::string cas = g_root + "/cas.pem";
    // SSL_CERT_FILE names a single file, so the CAs of both servers are joined in one. The
    // temporary stream is closed at the end of this statement, so the file is complete before the
    // program starts.
    std::ofstream(cas) << ReadFile(dovecot_->ca_file()) << ReadFile(smtp_->ca_file());
    setenv("SSL_CERT_FILE", cas.c_str(), 1);
    setenv(shell::kAutomationPrivateServersEnv, "1", 1);
    setenv("KESTIVA_DATA_DIR", (g_root + "/kestiva").c_str(), 1);
    auto program = Process::Start({KESTIVA_PROGRAM}, testing::ProcessIO{false, false, g_root + "/program.err"});
    ASSERT_TRUE(program) << program.error().Message();
    program_ = program->release();
    auto client = shell::AutomationClient::Connect(g_door, kWait);
    ASSERT_TRUE(client) << client.error().Message() << "\n" << testing::ReadFileTail(g_root + "/program.err");
    client_ = client->release();
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    // The program is stopped while both servers still exist; they are deleted only after it.
    if (program_) program_->Stop(seconds(10));
    delete program_;
    program_ = nullptr;
    delete smtp_;
    smtp_ = nullptr;
    delete dovecot_;
    dovecot_ = nullptr;
  }
  static std::string Logs() { return e2e::ProgramLogs(g_root + "/program.err", g_root + "/kestiva"); }
  // One driver is built at the first call and kept; each call attaches the current client again.
  static e2e::ProgramDriver& Driver() {
    static e2e::ProgramDriver driver([] { return Logs(); });
    driver.Attach(client_);
    return driver;
  }
  // Gives a JavaScript expression, not a statement, so callers can test it or click its result. It
  // is undefined when no row's subject matches exactly. Dumping the subject as JSON quotes and
  // escapes it for the script.
  static std::string RowWith(const std::string& subject) {
    return "[...document.querySelectorAll('.scroller .row')].find((r) => r.querySelector('.subject')?.textContent "
           "=== " +
           Json(subject).dump() + ")";
  }
  static inline Dovecot* dovecot_ = nullptr;
  static inline SmtpServer* smtp_ = nullptr;
  static inline Process* program_ = nullptr;
  static inline shell::AutomationClient* client_ = nullptr;
  // Kept after set-up because the test derives the expected spaced code from its SAS.
  static inline join::Notice notice_;
};

TEST_F(JoinMailProgramTest, TheCodeMailReadsInTheReaderAndTheNoticeSubjectCarriesTheSpacedCode) {
  Json first = Driver().WaitFor(
      "if (document.querySelector('form.add-account')) return 'form';"
      "return document.querySelector('.panes') ? 'panes' : null;");
  // The form is filled in only if the program shows it; with 'panes' the main window is already
  // there.
  if (first == "form") {
    e2e::AccountForm form;
    form.address = kUser;
    form.password = kPassword;
    form.imap_port = dovecot_->imaps_port();
    form.smtp_port = smtp_->port();
    Driver().AddAccountThroughTheForm(form);
  }
  Driver().WaitFor("return " + RowWith("Your Kestiva pairing code") + " ? true : null;", seconds(120));
  Driver().Do("(" + RowWith("Your Kestiva pairing code") + ").click();");
  // Null means the mail isn't open yet: the heading and "482 913", the spaced form of 482913, must
  // both be there. The `code` check looks in the HTML source for the digits directly inside an
  // element with 4px letter spacing, so it can hold only when the mail is shown in the iframe; the
  // plain text fallback has no markup to match.
  Json opened = Driver().WaitFor(
      "const h = document.querySelector('.reader h2'); const f = document.querySelector('.reader iframe.mail-frame');"
      "const doc = f ? (f.srcdoc || '') : (document.querySelector('.reader .message.open')?.textContent || '');"
      "if (!h || !doc.includes('482 913')) return null;"
      "return { subject: h.textContent, code: doc.includes('letter-spacing:4px\">482 913<'),"
      "         device: doc.includes('Alice\\'s new laptop'),"
      "         warning: doc.includes('A device that can read your mailbox can join without the code') };");
  // Checked first, as the lookups by key below need an object.
  ASSERT_TRUE(opened.is_object()) << opened.dump() << "\n" << Logs();
  EXPECT_EQ(opened["subject"], "Your Kestiva pairing code");
  EXPECT_EQ(opened["code"], true) << opened.dump();
  EXPECT_EQ(opened["device"], true) << opened.dump();
  EXPECT_EQ(opened["warning"], true) << opened.dump();

  // The notice is on the server with the spaced code in its subject.
  auto subjects = dovecot_->Doveadm({"fetch", "-u", kUser, "hdr.subject", "mailbox", "Sent"});
  ASSERT_TRUE(subjects) << subjects.error().Message();
  const std::string spaced = join::SpacedSAS(notice_.SAS);
  bool found = false;
  std::istringstream lines(*subjects);
  for (std::string line; std::getline(lines, line);) {
    // A subject may be stored as encoded words, so each line is decoded before the search.
    // Searching for a substring lets the line carry other text around the code, such as the field
    // name.
    if (mailheader::DecodeHeader(line).find("code " + spaced) != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << *subjects;
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_join_mail_program_test", kestiva::g_root, kestiva::g_door);
}
