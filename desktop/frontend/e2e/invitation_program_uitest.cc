// Answering an invitation while the account's password is refused: the
// built `kestiva` on a private Xvfb server and session bus, against a
// throwaway Dovecot and SMTP server on loopback. The password is changed
// at the provider (both servers take only the new one), the user answers
// from the calendar, the reply fails and the invitation reads unanswered
// again, with the words saying so (the server's own text under "Details").
// Once the user signs in again with the new password the reply goes out,
// once, and the invitation reads the answer: what the organiser got and
// what the window shows agree. When the user answers again before signing
// in, only the later answer is mailed.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/invitation_page.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/wait_until.h"
#include "testing/dovecot.h"
#include "testing/smtp_server.h"

namespace kestiva {
namespace {

using std::chrono::seconds;

constexpr char kUser[] = "ines@kestiva.test";
constexpr char kPassword[] = "secret";
constexpr char kOrganiser[] = "olga@corp.example";

std::string g_root;
std::string g_door;

std::string Invitation(const std::string& uid, const std::string& title) {
  return e2e::InvitationMail(uid, title, kOrganiser, kUser);
}

class InvitationProgramTest : public ::testing::Test {
 protected:
  static constexpr char kFirst[] = "Planning the offsite";
  static constexpr char kSecond[] = "Budget review";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Invitation("offsite-1@corp.example", kFirst)));
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", Invitation("budget-1@corp.example", kSecond)));
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, g_root + "/program.err");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(*started);
    driver_ = std::make_unique<e2e::ProgramDriver>([this] { return Logs(); });
    driver_->Attach(program_.client.get());
    driver_->SignInIfAsked(servers_.Form(kUser, kPassword));
    // Both invitations are read out of the mail before the user answers
    // one of them.
    ASSERT_TRUE(e2e::WaitUntil(
        "both invitations to be read out of the mail", seconds(180),
        [&] { return Query("SELECT COUNT(*) FROM calendar_events WHERE my_partstat = 'NEEDS-ACTION'") == "2"; },
        [&] { return Logs(); }));
    OpenCalendar();
    for (const char* title : {kFirst, kSecond}) {
      ASSERT_EQ(WaitListed(title, true, seconds(180)), true) << title << "\n" << Logs();
    }
  }

  void TearDown() override {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    servers_.Stop();
  }

  static std::string DataDir() { return g_root + "/kestiva"; }
  std::string Logs() const { return e2e::ProgramLogs(g_root + "/program.err", DataDir()); }
  std::string Query(const std::string& sql) const { return e2e::QueryOne(DataDir() + "/kestiva.db", sql); }

  void OpenCalendar() { e2e::OpenCalendar(*driver_); }
  Json WaitListed(const std::string& title, bool listed, std::chrono::milliseconds wait) {
    return e2e::WaitListed(*driver_, title, listed, wait);
  }
  void Answer(const std::string& title, const std::string& button) { e2e::Answer(*driver_, title, button); }

  // The provider takes only `password` from now on, at both servers, and
  // the window asks for it.
  void PasswordChangedAtTheProvider(const std::string& password) {
    ASSERT_FALSE(servers_.dovecot->SetPassword(kUser, password));
    ASSERT_FALSE(servers_.smtp->SetPassword(password));
    ASSERT_FALSE(servers_.dovecot->Restart());
    ASSERT_EQ(driver_->WaitFor("return document.querySelector('form.resignin input[type=password]') ? true : null;",
                               seconds(180)),
              true)
        << Logs();
  }

  void SignInAgain(const std::string& password) {
    driver_->Type("form.resignin input[type=password]", password);
    driver_->ClickButton("form.resignin", "Sign in again");
  }

  // The replies the organiser received whose subject starts with `words`.
  size_t Received(const std::string& words) const { return e2e::RepliesReceived(servers_.smtp->Received(), words); }
  // Sends still on their way or failed (every reply settled: 0).
  std::string OpenSends() const {
    return Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state IN ('pending', 'inflight', 'failed')");
  }
  std::string Queue() const {
    return Query(
        "SELECT group_concat(state || ':' || attempts || ':' || last_error, '\n') FROM operations WHERE kind = "
        "'send'");
  }

  Json CardAnswer(const std::string& title, const std::string& want) { return e2e::CardAnswer(*driver_, title, want); }
  Json WaitForReplyNotice(const std::string& title) { return e2e::WaitForReplyNotice(*driver_, title); }

  e2e::AccountServers servers_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
};

TEST_F(InvitationProgramTest, AReplyThatFailedForThePasswordGoesOnceWithTheAnswerOnceSignedInAgain) {
  // Round one: accepted while the password is refused.
  ASSERT_NO_FATAL_FAILURE(PasswordChangedAtTheProvider("changed-once"));
  OpenCalendar();
  ASSERT_NO_FATAL_FAILURE(Answer(kFirst, "Accept"));
  Json notice = WaitForReplyNotice(kFirst);
  ASSERT_TRUE(notice.is_object()) << Queue() << "\n" << Logs();
  const std::string said = notice["text"].get<std::string>();
  EXPECT_NE(said.find("your mail provider refused the password for sending. The invitation is unanswered again; "
                      "Kestiva sends your answer when you sign in again."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("535"), std::string::npos) << "the server's own words belong under Details: " << said;
  EXPECT_NE(notice["details"].get<std::string>().find("535"), std::string::npos) << notice;
  EXPECT_EQ(WaitListed(kFirst, true, seconds(60)), true) << "the invitation reads unanswered again";
  EXPECT_EQ(Received("Accepted: "), 0u);

  SignInAgain("changed-once");
  ASSERT_TRUE(e2e::WaitUntil(
      "the reply to go out once signed in again", seconds(120),
      [&] { return Received("Accepted: " + std::string(kFirst)) == 1 && OpenSends() == "0"; },
      [&] { return Queue() + "\n" + Logs(); }));
  OpenCalendar();
  EXPECT_EQ(WaitListed(kFirst, false, seconds(60)), true) << "the invitation still asks for an answer";
  EXPECT_EQ(CardAnswer(kFirst, "You accepted."), true);
  EXPECT_EQ(Received("Accepted: " + std::string(kFirst)), 1u) << "sent more than once";

  // Round two: accepted, then declined, both while the password is refused
  // again; only the decline goes once signed in.
  ASSERT_NO_FATAL_FAILURE(PasswordChangedAtTheProvider("changed-twice"));
  OpenCalendar();
  ASSERT_NO_FATAL_FAILURE(Answer(kSecond, "Accept"));
  ASSERT_TRUE(e2e::WaitUntil(
      "the first answer to fail and be undone", seconds(120),
      [&] {
        return Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = 'failed'") == "1";
      },
      [&] { return Queue(); }));
  EXPECT_EQ(WaitListed(kSecond, true, seconds(60)), true) << "the invitation reads unanswered again";
  ASSERT_NO_FATAL_FAILURE(Answer(kSecond, "Decline"));
  ASSERT_TRUE(e2e::WaitUntil(
      "the second answer to fail and be undone", seconds(120),
      [&] {
        return Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = 'failed'") == "2";
      },
      [&] { return Queue(); }));
  EXPECT_EQ(WaitListed(kSecond, true, seconds(60)), true) << "the invitation reads unanswered again";

  SignInAgain("changed-twice");
  ASSERT_TRUE(e2e::WaitUntil(
      "the replies to be settled once signed in again", seconds(120),
      [&] { return Received("Declined: " + std::string(kSecond)) == 1 && OpenSends() == "0"; },
      [&] { return Queue() + "\n" + Logs(); }));
  EXPECT_EQ(Received("Accepted: " + std::string(kSecond)), 0u) << "the replaced answer was mailed";
  EXPECT_EQ(CardAnswer(kSecond, "You declined."), true);
  EXPECT_EQ(Received("Declined: " + std::string(kSecond)), 1u);
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_invitation_program_test", kestiva::g_root, kestiva::g_door);
}
