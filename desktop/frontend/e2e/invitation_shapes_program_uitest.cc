// Invitations in every shape calendar programs send them, already in the
// inbox when the desktop is set up and delivered later, with every program
// real: the desktop set up through its first-run form on its own, linked to
// the hub (relay behind TLS, hub as the README starts it) after the account
// was added, and linked before; Dovecot and the SMTP server stand for the
// provider. The shapes: the iCalendar object beside the text in
// multipart/alternative (as Exchange sends it), attached as invite.ics in
// multipart/mixed, and both (as Google Calendar sends it). Soon after the
// first sync each waits for an answer in the calendar and its message shows
// the card; each answer mails the organiser one reply with that answer. One
// of each shape delivered later soon waits for an answer too. "Soon" is
// what a user meets (kReadAtSetUp, kReadLater), printed for each run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/invitation_page.h"
#include "desktop/frontend/e2e/program_db.h"

namespace kestiva {
namespace {

using e2e::kSyncWait;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Shape = testing::InvitationShape;

constexpr char kUser[] = "ines@kestiva.test";
constexpr char kPassword[] = "pw-8Vb2-shapes";
constexpr char kOrganiser[] = "olga@corp.example";
// What the user meets is within two minutes of the set-up and one of a
// delivery, and each run prints how long it took; the tests wait longer, so
// that a machine under load is not taken for the fault they guard, which
// never read them.
constexpr auto kReadAtSetUp = seconds(240);
constexpr auto kReadLater = seconds(180);

struct Invitation {
  Shape shape;
  std::string uid, title;
  std::string button, partstat;  // how the user answers it
};

// One of each shape: `when` tells those in the inbox at set-up from those
// delivered later.
std::vector<Invitation> OneOfEachShape(const std::string& when) {
  return {
      {Shape::kInlineAlternative, "inline-" + when + "@corp.example", "Roadmap review (" + when + ")", "Accept",
       "ACCEPTED"},
      {Shape::kAttachedInMixed, "attached-" + when + "@corp.example", "Budget check-in (" + when + ")", "Decline",
       "DECLINED"},
      {Shape::kInlineAndAttached, "both-" + when + "@corp.example", "Team offsite (" + when + ")", "Maybe",
       "TENTATIVE"},
  };
}

std::string MailOf(const Invitation& i) {
  return e2e::ShapedInvitationMail(i.shape, i.uid, i.title, kOrganiser, kUser);
}

class InvitationShapesProgramTest : public e2e::HubDesksTest {
 protected:
  InvitationShapesProgramTest() : HubDesksTest(kUser, kPassword) {}

  void SetUp() override {
    std::vector<std::string> inbox;
    for (const auto& i : at_set_up_) inbox.push_back(MailOf(i));
    StartServers(inbox);
  }

  // The desktop started afresh adds the account through its first-run
  // form; the moment its first sync starts.
  Clock::time_point AddAccount(e2e::Desk& d, const std::string& name) {
    StartDesk(d, name);
    d.driver->WaitFor("return document.querySelector('form.add-account') ? true : null;");
    d.driver->AddAccountThroughTheForm(Form());
    const auto started = Clock::now();
    d.driver->WaitFor("return document.querySelector('button.open-settings') ? true : null;", seconds(120));
    return started;
  }

  // The desktop that synced the account itself connects to the hub in
  // Settings › Cross Device Sync with the link `kestiva-sync connect-link`
  // prints, and the account follows the hub.
  void LinkAfterTheAccount(e2e::Desk& d) {
    const std::string link = ConnectLink();
    ASSERT_NE(link.find(".relay.localhost:"), std::string::npos) << link;
    const e2e::ProgramDriver& drive = *d.driver;
    drive.Click("button.open-settings");
    drive.ClickButton(".settings-nav", "Cross Device Sync");
    drive.WaitFor("const b = document.querySelector('.xdevice-choices button[data-choice=server]'); if (!b) return null;"
                  "b.click(); return true;");
    drive.WaitFor("return document.querySelector('form.xdevice-connect input') ? true : null;");
    drive.Type("form.xdevice-connect input", link);
    drive.ClickButton("form.xdevice-connect", "Connect");
    Json connected = drive.WaitFor(
        "const e = document.querySelector('form.xdevice-connect .error-box, form.xdevice-connect .error'); if (e) return 'error: ' + e.textContent;"
        "const t = [...document.querySelectorAll('.xdevice-role')].map((p) => p.textContent)"
        "  .find((x) => x.startsWith('This computer uses a sync server elsewhere: '));"
        "return t ? 'connected' : null;",
        seconds(180));
    ASSERT_EQ(connected, "connected") << d.Logs();
    ASSERT_TRUE(e2e::WaitUntil(
        "the account to follow the hub with the invitations", kSyncWait,
        [&] { return Mirrored(d, "inline-", 1) && Mirrored(d, "attached-", 1) && Mirrored(d, "both-", 1); },
        [&] { return State(d) + "\n" + d.Logs(); }));
    CloseSettings(d);
  }

  static void CloseSettings(const e2e::Desk& d) {
    ASSERT_EQ(d.driver->WaitFor("const c = document.querySelector('.settings-close'); if (c) c.click();"
                                "return document.querySelector('main.settings') ? null : true;"),
              true)
        << d.name;
  }

  // What the desktop made of each invitation: its parse record and its
  // answer, for the failure text.
  std::string Seen(const e2e::Desk& d, const std::vector<Invitation>& list) const {
    std::string out;
    for (const auto& i : list) {
      out += i.uid + ": parts " +
             d.One("SELECT group_concat(p.state || ' ' || p.attempts || ' ' || COALESCE(p.error, ''), '; ') FROM "
                   "email_calendar_parts p JOIN emails e ON e.id = p.email_id WHERE e.message_id = " +
                   e2e::Quoted(i.uid)) +
             ", answer " + d.One("SELECT my_partstat FROM calendar_events WHERE ical_uid = " + e2e::Quoted(i.uid)) +
             "\n";
    }
    return out + "cloud_mode " + d.One("SELECT cloud_mode FROM accounts WHERE email = " + e2e::Quoted(kUser));
  }

  // Each invitation waits for an answer in the calendar before `deadline`;
  // says how long each took after `since`.
  void AllWait(const e2e::Desk& d, const std::vector<Invitation>& list, Clock::time_point since,
               Clock::time_point deadline) {
    e2e::OpenCalendar(*d.driver);
    for (const auto& i : list) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const bool listed = e2e::WaitListed(*d.driver, i.title, true, std::max(left, std::chrono::milliseconds(1))) == true;
      EXPECT_TRUE(listed) << d.name << ": " << testing::InvitationShapeName(i.shape) << " \"" << i.title
                          << "\" does not wait for an answer\n"
                          << Seen(d, list) << "\n"
                          << d.Logs();
      if (listed) {
        std::fprintf(stderr, "%s: %s waits for an answer after %.1f s\n", d.name.c_str(),
                     testing::InvitationShapeName(i.shape),
                     std::chrono::duration<double>(Clock::now() - since).count());
      }
    }
  }

  // The replies the organiser received for the invitation, as the answer
  // each carries.
  std::vector<std::string> RepliesTo(const Invitation& i) const {
    std::vector<std::string> out;
    for (const auto& m : smtp_->Received()) {
      if (m.data.find("METHOD:REPLY") == std::string::npos || m.data.find("UID:" + i.uid) == std::string::npos) {
        continue;
      }
      std::string said = "?";
      for (const char* p : {"ACCEPTED", "DECLINED", "TENTATIVE"}) {
        if (m.data.find(std::string("PARTSTAT=") + p) != std::string::npos) said = p;
      }
      out.push_back(said);
    }
    return out;
  }

  // Each card asks for an answer, each is answered from the calendar, and
  // the organiser gets one reply per invitation with its answer.
  void CardsAndAnswers(const e2e::Desk& d) {
    for (const auto& i : at_set_up_) {
      EXPECT_EQ(e2e::CardAsksForAnAnswer(*d.driver, i.title), true)
          << d.name << ": no card for " << testing::InvitationShapeName(i.shape) << "\n"
          << Seen(d, at_set_up_);
    }
    e2e::OpenCalendar(*d.driver);
    for (const auto& i : at_set_up_) ASSERT_NO_FATAL_FAILURE(e2e::Answer(*d.driver, i.title, i.button));
    for (const auto& i : at_set_up_) {
      const std::vector<std::string> want{i.partstat};
      EXPECT_TRUE(e2e::WaitUntil(
          "the organiser to get the answer to " + i.title, kSyncWait, [&] { return RepliesTo(i) == want; },
          [&] {
            std::string got;
            for (const auto& r : RepliesTo(i)) got += r + " ";
            return "replies: " + got + "\n" + Seen(d, at_set_up_) + "\nhub log:\n" +
                   testing::ReadFileTail(HubLog(), 4000);
          }));
    }
  }

  // One of each shape delivered now waits for an answer within a minute.
  void LaterOnesWait(const e2e::Desk& d) {
    const auto later = OneOfEachShape("later");
    const auto delivered = Clock::now();
    for (const auto& i : later) ASSERT_FALSE(dovecot_->Append(user_, "INBOX", MailOf(i)));
    AllWait(d, later, delivered, delivered + kReadLater);
  }

  const std::vector<Invitation> at_set_up_ = OneOfEachShape("at-set-up");
};

TEST_F(InvitationShapesProgramTest, TheDesktopAloneReadsEveryShapeAtSetUpAndLater) {
  const auto started = AddAccount(a_, "desktop-alone");
  if (HasFatalFailure()) return;
  AllWait(a_, at_set_up_, started, started + kReadAtSetUp);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(CardsAndAnswers(a_));
  LaterOnesWait(a_);
}

TEST_F(InvitationShapesProgramTest, ADesktopLinkedAfterItsAccountReadsEveryShapeAtSetUpAndLater) {
  const auto started = AddAccount(a_, "desktop-linked-after");
  if (HasFatalFailure()) return;
  AllWait(a_, at_set_up_, started, started + kReadAtSetUp);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(LinkAfterTheAccount(a_));
  // Following the hub, the invitations still wait and are answered there.
  AllWait(a_, at_set_up_, started, Clock::now() + kReadLater);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(CardsAndAnswers(a_));
  LaterOnesWait(a_);
}

TEST_F(InvitationShapesProgramTest, ADesktopLinkedBeforeItsAccountReadsEveryShapeAtSetUpAndLater) {
  ConnectByLink(a_, "desktop-linked-before");
  if (HasFatalFailure()) return;
  a_.driver->AddAccountThroughTheForm(Form());
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(CloseSettings(a_));
  AllWait(a_, at_set_up_, started, started + kReadAtSetUp);
  if (HasFailure()) return;
  ASSERT_NO_FATAL_FAILURE(CardsAndAnswers(a_));
  LaterOnesWait(a_);
}

}  // namespace
}  // namespace kestiva
