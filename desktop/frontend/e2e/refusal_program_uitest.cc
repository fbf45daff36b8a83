// A send the mail server refuses after the message's data, and Cancel
// sending on it: the built `kestiva` on a private Xvfb server and session
// bus, against a throwaway Dovecot and an SMTP server on loopback that
// takes the whole message and then refuses it, as a provider does at its
// size limit (552 5.3.4) or for its own reasons (554, worded as a rate
// limit). The send fails at once with the server's words, tried once. The
// refusal is certain, so Cancel sending says it was not sent and puts the
// message back in Drafts with its file, and nothing goes out afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

constexpr char kUser[] = "ines@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRecipient[] = "rita@kestiva.test";
constexpr char kSubject[] = "The full report";
constexpr char kFileName[] = "report.pdf";

std::string g_root;
std::string g_door;

struct Refusal {
  const char* name;
  Fault fault;
  const char* reply;  // as the Outbox quotes it
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
const Refusal kRefusals[] = {
    {"SizeLimit", Fault::kReject552SizeAfterData, "552 5.3.4 Message size exceeds fixed limit"},
    {"RefusedInWordsOfARateLimit", Fault::kReject554RateLimitAfterData,
     "554 5.7.1 Message rejected: sending rate limit exceeded"},
};

class RefusalProgramTest : public ::testing::TestWithParam<Refusal>, protected e2e::OneProgramFiles<g_root> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    ASSERT_FALSE(servers_.dovecot->Append(
        kUser, "INBOX", e2e::PlainMail("Rita <rita@kestiva.test>", kUser, "hello", "Hello Ines", time(nullptr) - 600)));
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [this] { return Logs(); },
                                      servers_.Form(kUser, kPassword));
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(started->run);
    driver_ = std::move(started->driver);
    ASSERT_EQ(e2e::ShowsRow(*driver_, "Hello Ines", seconds(120)), true) << Logs();
  }

  void TearDown() override {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    servers_.Stop();
  }

  std::string Sends() const {
    return QueryText(
        "SELECT group_concat(state || ':' || attempts || ':' || data_ended || ':' || last_error || ':' || outcome, "
        "'\n') FROM operations WHERE kind = 'send'");
  }
  // The Outbox's entry of the message among the sends; null while none.
  static std::string OutboxEntry() {
    return "const li = [...document.querySelectorAll('.outbox li.send')].find((x) => "
           "x.querySelector('.subject')?.textContent === " +
           Json(kSubject).dump() +
           "); if (!li) return null; return { text: li.innerText, failed: li.classList.contains('failed'), "
           "buttons: [...li.querySelectorAll('button')].map((b) => b.textContent) };";
  }

  e2e::AccountServers servers_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

TEST_P(RefusalProgramTest, CancelAfterARefusalSaysItWasNotSentAndPutsItBackInDrafts) {
  ASSERT_FALSE(servers_.smtp->SetFault(GetParam().fault));
  std::string bytes = "%PDF-1.4\r\n";
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += std::string(30000, 'r') + "\r\n%%EOF\r\n";
  const std::string picked = g_root + "/" + kFileName;
  std::ofstream(picked, std::ios::binary) << bytes;

  driver_->WriteNewMessage(kRecipient, kSubject, "The report is attached.");
  driver_->DropFileOnComposer(picked, kFileName, bytes.size());
  driver_->ClickButton(".composer .composer-actions", "Send");
  ASSERT_EQ(driver_->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");

  // Refused after its whole data went out: failed at once, tried once, with
  // the server's words.
  ASSERT_TRUE(e2e::WaitUntil(
      "the send to fail with the server's refusal", seconds(120),
      [&] { return Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = 'failed'") == 1; },
      [&] { return Sends() + "\n" + Logs(); }));
  EXPECT_EQ(Query("SELECT attempts FROM operations WHERE kind = 'send'"), 1) << Sends();
  EXPECT_EQ(Query("SELECT data_ended FROM operations WHERE kind = 'send'"), 1)
      << "the refusal came after the whole message had gone out: " << Sends();
  e2e::OpenPlace(*driver_, "Outbox");
  const std::string refused = std::string("Not sent \xE2\x80\x94 your mail server refused the message: ") +
                              GetParam().reply + ".";
  Json entry = driver_->WaitFor("const e = (() => {" + OutboxEntry() + "})(); return e && e.text.includes(" +
                                Json(refused).dump() + ") ? e : null;");
  ASSERT_TRUE(entry.is_object()) << e2e::OutboxText(*driver_) << "\n" << Sends();
  EXPECT_NE(std::find(entry["buttons"].begin(), entry["buttons"].end(), "Cancel sending"), entry["buttons"].end())
      << entry.dump();

  // Cancel sending: the refusal is certain, so it says it was not sent and
  // the message is in Drafts with its file.
  ASSERT_EQ(::unlink(picked.c_str()), 0);
  driver_->Do("const li = [...document.querySelectorAll('.outbox li.send')].find((x) => "
              "x.querySelector('.subject')?.textContent === " +
              Json(kSubject).dump() +
              "); [...li.querySelectorAll('button')].find((b) => b.textContent === 'Cancel sending').click()");
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.outbox .cancel-result .state')?.textContent ?? null;"),
            "Cancelled \xE2\x80\x94 it was not sent, and it is back in Drafts as you left it.")
      << Sends();
  EXPECT_EQ(driver_->WaitFor("return (() => {" + OutboxEntry() + "})() ? null : 'gone';"), "gone");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE kind = 'send'"), 0) << Sends();
  const std::string kept = QueryText("SELECT json_extract(attachments, '$[0].path') FROM drafts WHERE subject = " +
                                     Json(kSubject).dump());
  ASSERT_FALSE(kept.empty()) << "the draft holds no file";
  std::ifstream in(kept, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes) << "the draft's file differs from it";

  // The draft opens with its text and its file; nothing went out.
  e2e::OpenPlace(*driver_, "Drafts");
  driver_->Do("const d = [...document.querySelectorAll('.list .stored-drafts .draft-open')].find((x) => "
              "x.querySelector('.subject')?.textContent === " +
              Json(kSubject).dump() + "); if (!d) throw new Error('no draft'); d.click()");
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.composer input.subject')?.value || null;"), kSubject);
  EXPECT_EQ(driver_->WaitFor("return document.querySelector('.composer .compose-files li .file')?.textContent || null;"),
            kFileName);
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, kSubject), 0u);
}

INSTANTIATE_TEST_SUITE_P(Replies, RefusalProgramTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_refusal_program_test", kestiva::g_root, kestiva::g_door);
}
