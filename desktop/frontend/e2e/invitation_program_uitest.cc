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
#include <ctime>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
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

std::string IcalTime(time_t t) {
  char out[32];
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

// An invitation by mail, three days ahead, that the user is asked to
// answer.
std::string Invitation(const std::string& uid, const std::string& title) {
  const time_t now = time(nullptr);
  const time_t start = now - now % 3600 + 72 * 3600;
  char date[64];
  struct tm tm;
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corp//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" +
                          uid + "\r\nSEQUENCE:0\r\nDTSTAMP:" + IcalTime(now - 60) + "\r\nDTSTART:" + IcalTime(start) +
                          "\r\nDTEND:" + IcalTime(start + 3600) + "\r\nSUMMARY:" + title +
                          "\r\nORGANIZER;CN=Olga:mailto:" + kOrganiser +
                          "\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + kUser +
                          "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return std::string("From: Olga <") + kOrganiser + ">\r\nTo: " + kUser + "\r\nSubject: Invitation: " + title +
         "\r\nDate: " + date + "\r\nMessage-ID: <" + uid +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nPlease come.\r\n--b1\r\n"
         "Content-Type: text/calendar; charset=utf-8; method=REQUEST\r\n"
         "Content-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n" +
         ics + "--b1--\r\n";
}

// What the user reads of the notices: their text without what is folded
// away under "Details", and what is under it.
const std::string kNotices =
    "const el = document.querySelector('.notices'); if (!el) return { text: '', details: '' };"
    "const c = el.cloneNode(true); const details = [...c.querySelectorAll('details')].map((d) => d.textContent);"
    "c.querySelectorAll('details').forEach((d) => d.remove());"
    "return { text: c.textContent, details: details.join('\\n') };";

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

  void Open(const std::string& place) {
    ASSERT_EQ(driver_->WaitFor("const b = [...document.querySelectorAll('.sidebar .place .name')].find((x) => "
                               "x.textContent === " +
                               Json(place).dump() + "); if (!b) return null; b.closest('button').click(); return true;"),
              true)
        << place;
  }
  // The calendar's screen (its sidebar entry opens and closes it).
  void OpenCalendar() {
    ASSERT_EQ(driver_->WaitFor("const b = [...document.querySelectorAll('.sidebar .place')].find((x) => "
                               "x.querySelector('.name')?.textContent === 'My calendar'); if (!b) return null;"
                               "if (b.classList.contains('current') && document.querySelector('.cal-invitations')) "
                               "return true; if (!b.classList.contains('current')) b.click(); return null;"),
              true);
  }

  // Waits until the calendar's invitations panel lists `title` (or no
  // longer does).
  Json WaitListed(const std::string& title, bool listed, std::chrono::milliseconds wait) {
    return driver_->WaitFor(
        "const shown = [...document.querySelectorAll('.cal-invitations .invitation .inv-title')].some((x) => "
        "x.textContent === " +
            Json(title).dump() + "); return shown === " + (listed ? "true" : "false") + " ? true : null;",
        wait);
  }

  // Answers from the invitations panel, as a user does.
  void Answer(const std::string& title, const std::string& button) {
    ASSERT_EQ(driver_->WaitFor("const i = [...document.querySelectorAll('.cal-invitations .invitation')].find((x) => "
                               "x.querySelector('.inv-title')?.textContent === " +
                               Json(title).dump() +
                               "); const b = i && [...i.querySelectorAll('.rsvp button')].find((x) => "
                               "x.textContent.trim() === " +
                               Json(button).dump() + " && !x.disabled); if (!b) return null; b.click(); return true;"),
              true)
        << title << " / " << button;
  }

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
  size_t Received(const std::string& words) const {
    size_t n = 0;
    for (const auto& m : servers_.smtp->Received()) {
      n += m.data.find("\r\nSubject: " + words) != std::string::npos;
    }
    return n;
  }
  // Sends still on their way or failed (every reply settled: 0).
  std::string OpenSends() const {
    return Query("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state IN ('pending', 'inflight', 'failed')");
  }
  std::string Queue() const {
    return Query(
        "SELECT group_concat(state || ':' || attempts || ':' || last_error, '\n') FROM operations WHERE kind = "
        "'send'");
  }

  // Opens the invitation's message from the mail tab of invitations and
  // waits until its card reads `want`.
  Json CardAnswer(const std::string& title, const std::string& want) {
    Open("Calendar");
    driver_->WaitFor("return [...document.querySelectorAll('.scroller .row .subject')].some((x) => x.textContent === " +
                     Json("Invitation: " + title).dump() + ") ? true : null;");
    driver_->Do("const r = [...document.querySelectorAll('.scroller .row')].find((x) => "
                "x.querySelector('.subject')?.textContent === " +
                Json("Invitation: " + title).dump() + "); if (!r) throw new Error('no row'); r.click()");
    return driver_->WaitFor(
        "const a = document.querySelector('.reader .invitation-card .inv-answer'); return a && a.textContent === " +
        Json(want).dump() + " ? true : null;");
  }

  // The notice of a failed reply to `title`.
  Json WaitForReplyNotice(const std::string& title) {
    return driver_->WaitFor("const s = (() => {" + kNotices + "})(); return s.text.includes(" +
                            Json("Your answer to \xE2\x80\x9C" + title + "\xE2\x80\x9D wasn't sent").dump() +
                            ") ? s : null;");
  }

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
