// A send the mail server refuses for good, through the real hub: the relay
// behind TLS, the hub as the README starts it, Dovecot as the mail server
// and a desktop whose account follows the hub. The SMTP server takes the
// whole message and refuses it with a permanent reply worded as a rate
// limit ("554 5.7.1 Message rejected: sending rate limit exceeded"). The
// reply decides, not its words: the hub's send is tried once and fails, and
// the desktop says in words that the message was not sent and why.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/mail_window.h"
#include "desktop/frontend/e2e/program_db.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using e2e::Within;
using Fault = testing::SmtpServerOptions::Fault;

constexpr char kUser[] = "otto@kestiva.test";
constexpr char kPassword[] = "pw-8Hq2-kept-secret";
constexpr char kSubject[] = "Quarterly figures for the board";
constexpr int kMessages = 2;

std::vector<std::string> Inbox() {
  std::vector<std::string> out;
  for (int i = 0; i < kMessages; ++i) {
    out.push_back("From: Sender <sender@kestiva.test>\r\nTo: " + std::string(kUser) + "\r\nSubject: Note " +
                  std::to_string(i) + "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <otto-" +
                  std::to_string(i) + "@kestiva.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\n\r\nNote " + std::to_string(i) + ".\r\n");
  }
  return out;
}

class HubRefusalProgramTest : public e2e::HubDesksTest {
 protected:
  HubRefusalProgramTest() : HubDesksTest(kUser, kPassword) {}
  void SetUp() override { StartServers(Inbox()); }

  std::string HubSends() const {
    if (HubMailDB().empty()) return "(no hub database yet)";
    return e2e::QueryOne(HubMailDB(), "SELECT group_concat(state || ':' || attempts || ':' || claims || ':' || "
                                      "last_error, '\n') FROM operations WHERE kind = 'send'");
  }
};

TEST_F(HubRefusalProgramTest, APermanentRefusalWordedAsARateLimitEndsTheSendInWords) {
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(a_, "otto-", kMessages); }))
      << "A never mirrored the hub's mail: " << State(a_);
  ASSERT_FALSE(smtp_->SetFault(Fault::kReject554RateLimitAfterData));

  a_.driver->WriteNewMessage("rita@kestiva.test", kSubject, "The figures are in.");
  if (HasFatalFailure()) return;
  a_.driver->ClickButton(".composer .composer-actions", "Send");
  ASSERT_EQ(a_.driver->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");

  // The hub's send meets the refusal and fails at its first try.
  ASSERT_TRUE(e2e::WaitUntil(
      "the hub's send to fail at the refusal", seconds(240),
      [&] {
        return !HubMailDB().empty() &&
               e2e::QueryOne(HubMailDB(), "SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = "
                                          "'failed'") == "1";
      },
      [&] { return HubSends(); }));
  EXPECT_EQ(e2e::QueryOne(HubMailDB(), "SELECT attempts FROM operations WHERE kind = 'send'"), "1") << HubSends();

  // The desktop says so, in words, with the server's reply.
  const std::string said = "Not sent \xE2\x80\x94 your mail server refused the message: 554 5.7.1 Message rejected: "
                           "sending rate limit exceeded.";
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "A's Outbox to say the message was not sent, and why", seconds(120),
      [&] {
        outbox = e2e::OutboxText(*a_.driver);
        return outbox.find(kSubject) != std::string::npos && outbox.find(said) != std::string::npos;
      },
      [&] { return outbox + "\nhub: " + HubSends(); }));
  EXPECT_TRUE(smtp_->Received().empty()) << "the refused message was kept";
}

}  // namespace
}  // namespace kestiva
