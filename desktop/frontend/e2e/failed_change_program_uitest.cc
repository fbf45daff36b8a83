// A change the mail server refuses for good, and "Retry all" beside a send
// that may have been delivered: the built `kestiva` on a private Xvfb
// server and session bus, against a throwaway Dovecot and an SMTP server on
// loopback. The Inbox is shared with the user without the right to take
// mail out of it (Dovecot's ACL: lookup, read and mark seen), so the server
// answers each archive NO [NOPERM]. The archives fail at once, and the
// window lists the messages in the Inbox again, as the server has them;
// one failure is dismissed and its message stays there. A mail the SMTP
// server takes whole before the connection drops is "May have been sent".
// With the right given back, "Retry all" under the changes that failed
// files the other message away on the server and in the window, and never
// hands the mail to the server again: its send stays failed with the record
// of how its try ended, for its own Retry, which warns first.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

constexpr char kUser[] = "ivo@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kRita[] = "Rita <rita@kestiva.test>";
constexpr char kRetried[] = "Quarterly numbers";
constexpr char kDismissed[] = "Trip photos";
constexpr char kMail[] = "The signed contract";

std::string g_root;
std::string g_door;

class FailedChangeProgramTest : public ::testing::Test, protected e2e::OneProgramFiles<g_root> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword, testing::DovecotOptions{.acl = true}));
    const time_t now = time(nullptr);
    for (auto [tag, subject] : {std::pair{"retried", kRetried}, {"dismissed", kDismissed}, {"hello", "Hello Ivo"}}) {
      ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", e2e::PlainMail(kRita, kUser, tag, subject, now - 600)));
    }
    // Mail can be read and marked read there, not taken out.
    ASSERT_FALSE(servers_.dovecot->SetOwnRights(kUser, "INBOX", {"lookup", "read", "write-seen"}));
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    auto started = e2e::StartSignedIn(KESTIVA_PROGRAM, g_door, g_root + "/program.err", [this] { return Logs(); },
                                      servers_.Form(kUser, kPassword));
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(started->run);
    driver_ = std::move(started->driver);
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('.panes') ? true : null;", seconds(120)), true) << Logs();
    e2e::OpenPlace(*driver_, "Imbox");
    for (const char* subject : {kRetried, kDismissed}) {
      ASSERT_EQ(e2e::ShowsRow(*driver_, subject, seconds(120)), true) << subject << "\n" << Logs();
    }
  }

  void TearDown() override {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    servers_.Stop();
  }

  std::string Queue() const { return e2e::QueueRows(DataDir() + "/kestiva.db"); }
  // The state of the archive of the message with that subject.
  std::string MoveState(const char* subject) const {
    return QueryText("SELECT o.state FROM operations o JOIN emails e ON e.id = o.email_id WHERE o.kind = 'move' AND "
                     "e.subject = '" + std::string(subject) + "' ORDER BY o.created_at DESC LIMIT 1");
  }
  size_t OnServer(const char* mailbox, const char* subject) const {
    return e2e::OnServer(*servers_.dovecot, kUser, mailbox, subject);
  }
  // Whether the list open lists `shown` and not `gone`; what it lists is
  // kept in listed_.
  bool Lists(const std::string& shown, const std::string& gone) {
    auto r = driver_->Eval("return [...document.querySelectorAll('.scroller .row .subject')].map((x) => "
                           "x.textContent);");
    listed_ = r ? r->dump() : r.error().Message();
    if (!r || !r->is_array()) return false;
    const auto has = [&](const std::string& subject) { return std::find(r->begin(), r->end(), subject) != r->end(); };
    return has(shown) && !has(gone);
  }

  e2e::AccountServers servers_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
  std::string listed_;
};

TEST_F(FailedChangeProgramTest, ARefusedArchiveShowsAsTheServerHasItAndRetryAllNeverSendsTwice) {
  // Both archives leave the list at once, and come back once the server
  // has refused them: in the Inbox, as the server has them.
  for (const char* subject : {kRetried, kDismissed}) {
    e2e::ArchiveFromReader(*driver_, subject);
    ASSERT_TRUE(e2e::WaitUntil(
        std::string("the archive of ") + subject + " to fail", seconds(120),
        [&] { return MoveState(subject) == "failed"; }, [&] { return Queue() + "\n" + Logs(); }));
    ASSERT_EQ(e2e::ShowsRow(*driver_, subject, seconds(60)), true) << subject << " is not listed again\n" << Logs();
    EXPECT_EQ(OnServer("INBOX", subject), 1u);
    EXPECT_EQ(OnServer("Archive", subject), 0u);
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE f.folder_type = 'inbox' "
                  "AND e.split_inbox_id IS NOT NULL AND e.subject IN ('" + std::string(kRetried) + "', '" +
                  kDismissed + "')"),
            2)
      << "each is in a tab of the Inbox again";

  // A mail the server takes whole before the connection drops.
  ASSERT_FALSE(servers_.smtp->SetFault(Fault::kDropAfterData));
  e2e::SendNew(*driver_, "rita@kestiva.test", kMail, "Signed, attached in words.");
  ASSERT_TRUE(e2e::WaitUntil(
      "the send to be told it may have been sent", seconds(120),
      [&] { return Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = 'failed'") == 1; },
      [&] { return Queue() + "\n" + Logs(); }));
  ASSERT_EQ(e2e::Delivered(*servers_.smtp, kMail), 1u);
  const std::string record = QueryText("SELECT outcome FROM operations WHERE kind = 'send'");
  ASSERT_FALSE(record.empty()) << "the send keeps how its try ended";
  ASSERT_FALSE(servers_.smtp->SetFault(Fault::kNone));

  // The Outbox: the send among the sends, the two archives among the
  // changes that failed; one of them dismissed.
  std::string outbox;
  ASSERT_TRUE(e2e::WaitUntil(
      "the Outbox to list the send and both changes", seconds(60),
      [&] {
        outbox = e2e::OutboxText(*driver_);
        return outbox.find("May have been sent") != std::string::npos && outbox.find(kRetried) != std::string::npos &&
               outbox.find(kDismissed) != std::string::npos;
      },
      [&] { return outbox; }));
  auto failed_list = driver_->Eval("return document.querySelector('.outbox ul.failed')?.innerText ?? '';");
  ASSERT_TRUE(failed_list && failed_list->is_string());
  EXPECT_EQ(failed_list->get<std::string>().find(kMail), std::string::npos)
      << "the send is not among the changes Retry all tries again:\n"
      << outbox;
  driver_->Do("document.querySelector('.outbox ul.failed button[aria-label=\"Dismiss Move: " + std::string(kDismissed) +
              "\"]').click()");
  ASSERT_TRUE(e2e::WaitUntil(
      "the dismissed change to leave the Outbox", seconds(60),
      [&] { return e2e::OutboxText(*driver_).find(kDismissed) == std::string::npos; }, [&] { return Queue(); }));

  // The right is back; the user retries the changes that failed.
  ASSERT_FALSE(servers_.dovecot->SetOwnRights(kUser, "INBOX", {}));
  e2e::OpenPlace(*driver_, "Outbox");
  driver_->ClickButton(".outbox", "Retry all");
  ASSERT_TRUE(e2e::WaitUntil(
      "the retried archive to reach the server", seconds(120),
      [&] { return MoveState(kRetried) == "confirmed" && OnServer("Archive", kRetried) == 1; },
      [&] { return Queue() + "\n" + Logs(); }));
  EXPECT_EQ(OnServer("INBOX", kRetried), 0u);
  e2e::OpenPlace(*driver_, "Imbox");
  ASSERT_TRUE(e2e::WaitUntil(
      "the Inbox to show what the server has", seconds(60), [&] { return Lists(kDismissed, kRetried); },
      [&] { return "the Inbox lists " + listed_ + "\n" + Queue() + "\n" + Logs(); }));
  EXPECT_EQ(OnServer("INBOX", kDismissed), 1u) << "the dismissed archive stays undone";

  // Never handed to the server again; still waiting for its own Retry.
  EXPECT_EQ(e2e::Delivered(*servers_.smtp, kMail), 1u) << "Retry all sent the mail a second time";
  EXPECT_EQ(QueryText("SELECT state || ' ' || data_ended FROM operations WHERE kind = 'send'"), "failed 1");
  EXPECT_EQ(QueryText("SELECT outcome FROM operations WHERE kind = 'send'"), record);
  outbox = e2e::OutboxText(*driver_);
  EXPECT_NE(outbox.find("May have been sent"), std::string::npos) << outbox;
  EXPECT_NE(outbox.find("Send again"), std::string::npos) << "its own Retry, which asks first:\n" << outbox;
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_failed_change_program_test", kestiva::g_root, kestiva::g_door);
}
