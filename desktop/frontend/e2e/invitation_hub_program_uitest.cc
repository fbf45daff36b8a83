// Answering an invitation from a desktop whose account the sync server
// syncs, while the provider refuses the password the sync server holds:
// every program real (the relay behind TLS, the hub, Dovecot and the SMTP
// server standing for the provider, one desktop). The desktop hands its
// reply to the hub, which cannot send it; the desktop says so and the
// invitation reads unanswered again. Once the user gives the new password
// the reply goes out once, and the organiser's mail, the window and the
// sync server's queue agree: nothing else is mailed, nothing is left
// waiting or failed.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/invitation_page.h"
#include "desktop/frontend/e2e/program_db.h"

namespace kestiva {
namespace {

using e2e::kSyncWait;
using e2e::Quoted;
using std::chrono::seconds;

constexpr char kUser[] = "ines@kestiva.test";
constexpr char kPassword[] = "pw-4Rt9-first";
constexpr char kNewPassword[] = "pw-7Kd2-second";
constexpr char kOrganiser[] = "olga@corp.example";
constexpr char kTitle[] = "Planning the offsite";
constexpr char kUID[] = "offsite-1@corp.example";

class InvitationHubProgramTest : public e2e::HubDesksTest {
 protected:
  InvitationHubProgramTest() : HubDesksTest(kUser, kPassword) {}

  void SetUp() override { StartServers({e2e::InvitationMail(kUID, kTitle, kOrganiser, kUser)}); }

  std::string Answered() const {
    return a_.One("SELECT my_partstat FROM calendar_events WHERE ical_uid = " + Quoted(kUID));
  }
  // The desktop's sends and the hub's, as "state:attempts:error" each.
  std::string Queues() const {
    const std::string sql =
        "SELECT group_concat(state || ':' || attempts || ':' || last_error, ' | ') FROM operations WHERE kind = 'send'";
    const std::string hub = HubMailDB();
    return "desktop: " + a_.One(sql) + "\nhub: " + (hub.empty() ? "-" : e2e::QueryOne(hub, sql));
  }
  // Sends on their way or failed, at the desktop and at the hub ("0 0":
  // every reply settled).
  std::string OpenSends() const {
    const std::string sql =
        "SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state IN ('pending', 'inflight', 'failed')";
    const std::string hub = HubMailDB();
    return a_.One(sql) + " " + (hub.empty() ? "-" : e2e::QueryOne(hub, sql));
  }
  size_t Accepted() const { return e2e::RepliesReceived(smtp_->Received(), std::string("Accepted: ") + kTitle); }
};

TEST_F(InvitationHubProgramTest, AReplyTheSyncServerCouldNotSendGoesOnceWithItsAnswerOnceANewPasswordIsGiven) {
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e2e::WaitUntil(
      "the desktop to mirror the invitation and read it out of the mail", kSyncWait,
      [&] { return Mirrored(a_, "offsite-", 1) && Answered() == "NEEDS-ACTION"; },
      [&] { return State(a_) + ", answer " + Answered() + "\n" + a_.Logs(); }));
  // The hub's sessions run: its first pass is over.
  ASSERT_TRUE(e2e::WaitUntil(
      "the hub's first pass to end", kSyncWait,
      [&] { return e2e::ReadWholeFile(HubLog()).find("first pass complete after") != std::string::npos; },
      [&] { return testing::ReadFileTail(HubLog(), 4000); }));
  const e2e::ProgramDriver& window = *a_.driver;
  e2e::OpenCalendar(window);
  ASSERT_EQ(e2e::WaitListed(window, kTitle, true, seconds(180)), true) << a_.Logs();

  // The password changes at the provider: the hub's sign-in is refused at
  // both servers, and the window asks for the new one.
  ASSERT_FALSE(dovecot_->SetPassword(kUser, kNewPassword));
  ASSERT_FALSE(smtp_->SetPassword(kNewPassword));
  ASSERT_FALSE(dovecot_->Restart());
  ASSERT_EQ(window.WaitFor("return document.querySelector('form.resignin input[type=password]') ? true : null;",
                           kSyncWait),
            true)
      << a_.Logs();

  // Accepted now: the hub takes the reply and cannot send it.
  e2e::OpenCalendar(window);
  ASSERT_NO_FATAL_FAILURE(e2e::Answer(window, kTitle, "Accept"));
  Json notice = e2e::WaitForReplyNotice(window, kTitle);
  ASSERT_TRUE(notice.is_object()) << Queues() << "\n" << a_.Logs();
  EXPECT_NE(notice["text"].get<std::string>().find("The invitation is unanswered again"), std::string::npos)
      << notice;
  ASSERT_TRUE(e2e::WaitUntil(
      "the invitation to read unanswered again", kSyncWait, [&] { return Answered() == "NEEDS-ACTION"; },
      [&] { return Answered() + "\n" + Queues(); }));
  EXPECT_EQ(e2e::WaitListed(window, kTitle, true, seconds(60)), true) << "the invitation reads unanswered again";
  EXPECT_EQ(Accepted(), 0u);

  // The new password, given in the window's banner.
  window.Type("form.resignin input[type=password]", kNewPassword);
  window.ClickButton("form.resignin", "Sign in again");
  ASSERT_TRUE(e2e::WaitUntil(
      "the reply to go out once with its answer on the invitation, and nothing left to send", kSyncWait,
      [&] { return Accepted() == 1 && Answered() == "ACCEPTED" && OpenSends() == "0 0"; },
      [&] {
        return "mailed " + std::to_string(Accepted()) + ", answer " + Answered() + ", open sends " + OpenSends() +
               "\n" + Queues() + "\nhub log:\n" + testing::ReadFileTail(HubLog(), 6000) + "\n" + a_.Logs();
      }));
  e2e::OpenCalendar(window);
  EXPECT_EQ(e2e::WaitListed(window, kTitle, false, seconds(60)), true) << "the invitation still asks for an answer";
  EXPECT_EQ(e2e::CardAnswer(window, kTitle, "You accepted."), true);
  // Settled: the answer stays, and the organiser got it once.
  EXPECT_EQ(Answered(), "ACCEPTED") << Queues();
  EXPECT_EQ(OpenSends(), "0 0") << Queues();
  EXPECT_EQ(Accepted(), 1u) << "sent more than once";
}

}  // namespace
}  // namespace kestiva
