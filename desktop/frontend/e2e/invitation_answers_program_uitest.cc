// An invitation answered on one of the user's devices reads answered on
// the others, with every program real: the relay behind TLS, the hub as the
// README starts it, Dovecot and the SMTP server standing for the provider,
// two desktops whose account follows the hub, and the phone app in Debian's
// Chromium. Two invitations wait; one desktop declines one and the other
// accepts the other, each reply handed to the hub to send: within a minute
// each other desktop lists neither as waiting, its card says the answer,
// and the organiser got exactly one reply per answer. The phone reads a
// desktop's answer within a minute, on a card it had read before the
// answer, and the desktop reads the phone's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/invitation_page.h"
#include "desktop/frontend/e2e/phone_driver.h"
#include "desktop/frontend/e2e/program_db.h"

namespace kestiva {
namespace {

using e2e::kSyncWait;
using e2e::Quoted;
using std::chrono::seconds;

constexpr char kUser[] = "ines@kestiva.test";
constexpr char kPassword[] = "pw-3Hq8-answers";
constexpr char kOrganiser[] = "olga@corp.example";
constexpr char kOffsite[] = "Planning the offsite";
constexpr char kOffsiteUID[] = "offsite-1@corp.example";
constexpr char kBudget[] = "Budget review";
constexpr char kBudgetUID[] = "budget-1@corp.example";
// What the user meets: the other device shows the answer within a minute.
constexpr auto kAnswerShows = seconds(60);

class InvitationAnswersProgramTest : public e2e::HubDesksTest {
 protected:
  InvitationAnswersProgramTest() : HubDesksTest(kUser, kPassword) {}

  void SetUp() override {
    StartServers({e2e::InvitationMail(kOffsiteUID, kOffsite, kOrganiser, kUser),
                  e2e::InvitationMail(kBudgetUID, kBudget, kOrganiser, kUser)});
  }

  // The desktop follows the hub with both invitations, has read them out
  // of the mail and lists them as waiting in its calendar.
  void InvitationsWaitOn(e2e::Desk& d) {
    ASSERT_TRUE(e2e::WaitUntil(
        d.name + " to mirror both invitations and read them out of the mail", kSyncWait,
        [&] {
          return Mirrored(d, "offsite-", 1) && Mirrored(d, "budget-", 1) &&
                 d.One("SELECT COUNT(DISTINCT ical_uid) FROM calendar_events WHERE my_partstat = 'NEEDS-ACTION'") ==
                     "2";
        },
        [&] { return State(d) + "\n" + d.Logs(); }));
    CloseSettings(d);
    e2e::OpenCalendar(*d.driver);
    for (const char* title : {kOffsite, kBudget}) {
      ASSERT_EQ(e2e::WaitListed(*d.driver, title, true, seconds(180)), true) << d.name << ": " << title;
    }
  }

  // Back from Settings (where joining and pairing leave the window).
  static void CloseSettings(const e2e::Desk& d) {
    ASSERT_EQ(d.driver->WaitFor("const c = document.querySelector('.settings-close'); if (c) c.click();"
                                "return document.querySelector('main.settings') ? null : true;"),
              true)
        << d.name;
  }

  static std::string Answered(const e2e::Desk& d, const char* uid) {
    if (!d.program.process) return "-";
    return d.One("SELECT my_partstat FROM calendar_events WHERE ical_uid = " + Quoted(uid));
  }
  // The hub's own answer (the one the phone reads): its row's status and
  // the user's reply row.
  std::string HubAnswered(const char* uid) const {
    const std::string hub = HubMailDB();
    if (hub.empty()) return "-";
    return e2e::QueryOne(hub, "SELECT my_partstat FROM calendar_events WHERE ical_uid = " + Quoted(uid)) + "/" +
           e2e::QueryOne(hub, "SELECT partstat FROM calendar_event_replies WHERE is_self = 1 AND ical_uid = " +
                                  Quoted(uid));
  }
  size_t Replies(const std::string& words) const { return e2e::RepliesReceived(smtp_->Received(), words); }
  // Replies on their way or failed at each desktop and at the hub ("0 0 0":
  // every reply settled).
  std::string OpenSends() const {
    const std::string sql =
        "SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state IN ('pending', 'inflight', 'failed')";
    const std::string hub = HubMailDB();
    std::string out;
    for (const e2e::Desk* d : {&a_, &b_}) out += (d->program.process ? d->One(sql) : "-") + " ";
    return out + (hub.empty() ? "-" : e2e::QueryOne(hub, sql));
  }
  std::string Seen() const {
    return "A: offsite " + Answered(a_, kOffsiteUID) + ", budget " + Answered(a_, kBudgetUID) +
           "; B: offsite " + Answered(b_, kOffsiteUID) + ", budget " + Answered(b_, kBudgetUID) +
           "; hub: offsite " + HubAnswered(kOffsiteUID) + ", budget " + HubAnswered(kBudgetUID) + "; mailed " +
           std::to_string(Replies("Accepted: ")) + " accepted, " + std::to_string(Replies("Declined: ")) +
           " declined; open sends " + OpenSends();
  }

  // Waits (a minute at most) until the desktop's calendar no longer lists
  // the invitation and its row holds the answer, and says how long it took.
  void ShowsAnswered(const e2e::Desk& d, const char* title, const char* uid, const std::string& answer,
                       std::chrono::steady_clock::time_point since) {
    e2e::OpenCalendar(*d.driver);
    const bool read = e2e::WaitListed(*d.driver, title, false, kAnswerShows) == true;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    EXPECT_TRUE(read) << d.name << " still asks for an answer to " << title << " after " << took << " s: " << Seen();
    EXPECT_EQ(Answered(d, uid), answer) << d.name << ": " << Seen();
    if (read) std::fprintf(stderr, "%s read the answer to %s after %.1f s\n", d.name.c_str(), title, took);
  }
};

TEST_F(InvitationAnswersProgramTest, AnInvitationAnsweredOnOneDesktopReadsAnsweredOnTheOtherAndIsMailedOnce) {
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e2e::WaitUntil(
      "A to mirror the hub's mail", kSyncWait, [&] { return Mirrored(a_, "offsite-", 1); },
      [&] { return State(a_); }));
  JoinSecondDesk(b_, "desktop-b");
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(InvitationsWaitOn(a_));
  ASSERT_NO_FATAL_FAILURE(InvitationsWaitOn(b_));

  // B declines the budget review, A accepts the offsite.
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(e2e::Answer(*b_.driver, kBudget, "Decline"));
  ASSERT_NO_FATAL_FAILURE(e2e::Answer(*a_.driver, kOffsite, "Accept"));
  ShowsAnswered(a_, kBudget, kBudgetUID, "DECLINED", answered);
  ShowsAnswered(b_, kOffsite, kOffsiteUID, "ACCEPTED", answered);
  if (HasFailure()) return;

  // The organiser got each answer once, and nothing waits or failed.
  ASSERT_TRUE(e2e::WaitUntil(
      "each reply to go out once and every send to settle", kSyncWait,
      [&] {
        return Replies(std::string("Accepted: ") + kOffsite) == 1 && Replies(std::string("Declined: ") + kBudget) == 1 &&
               OpenSends() == "0 0 0";
      },
      [&] { return Seen() + "\nhub log:\n" + testing::ReadFileTail(HubLog(), 6000); }));
  // The hub holds both answers, as the phone reads them.
  EXPECT_TRUE(e2e::WaitUntil(
      "the hub to hold both answers", kAnswerShows,
      [&] { return HubAnswered(kOffsiteUID) == "ACCEPTED/ACCEPTED" && HubAnswered(kBudgetUID) == "DECLINED/DECLINED"; },
      [&] { return Seen(); }));

  // Each card on the other desktop says the answer; neither desktop asks
  // again after a look at the message.
  EXPECT_EQ(e2e::CardAnswer(*b_.driver, kOffsite, "You accepted."), true) << Seen();
  EXPECT_EQ(e2e::CardAnswer(*a_.driver, kBudget, "You declined."), true) << Seen();
  for (e2e::Desk* d : {&a_, &b_}) {
    e2e::OpenCalendar(*d->driver);
    for (const char* title : {kOffsite, kBudget}) {
      EXPECT_EQ(e2e::WaitListed(*d->driver, title, false, seconds(30)), true) << d->name << " asks for " << title;
    }
  }
  EXPECT_EQ(Replies("Accepted: "), 1u) << Seen();
  EXPECT_EQ(Replies("Declined: "), 1u) << Seen();
  EXPECT_EQ(Replies("Tentatively accepted: "), 0u) << Seen();
}

TEST_F(InvitationAnswersProgramTest, TheDesktopsAnswerReadsOnThePhoneAndThePhonesOnTheDesktop) {
  e2e::Phone phone;
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(InvitationsWaitOn(a_));
  // Both invitations are in the calendar tab: the inbox lists nothing.
  e2e::PairPhone(a_, phone, dir_.path(), cert_.cert_file, HubLog(), false);
  if (HasFatalFailure()) return;
  WaitHubFirstPass();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(CloseSettings(a_));
  e2e::OpenCalendar(*a_.driver);

  // The phone reads the card of the budget review first, still open, and
  // goes back to its list (it keeps what it read of the message a while).
  const Json open = phone.Must({{"cmd", "invitation"}, {"subject", std::string("Invitation: ") + kBudget}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(open["pressed"], Json::array()) << open.dump(2);
  phone.Must({{"cmd", "back"}});
  if (HasFatalFailure()) return;

  // Declined on the desktop: within a minute the phone's card of the
  // message, opened again, says so.
  const auto declined = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(e2e::Answer(*a_.driver, kBudget, "Decline"));
  ASSERT_TRUE(e2e::WaitUntil(
      "the hub to hold the desktop's answer", kAnswerShows,
      [&] { return HubAnswered(kBudgetUID).find("DECLINED") != std::string::npos; }, [&] { return Seen(); }));
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - declined);
  const Json budget = phone.Must({{"cmd", "invitation"},
                                  {"subject", std::string("Invitation: ") + kBudget},
                                  {"pressed", Json::array({"Decline"})},
                                  {"within", std::max<int64_t>(1, (kAnswerShows - spent).count())}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(budget["pressed"], Json::array({"Decline"})) << budget.dump(2);
  std::fprintf(stderr, "the phone's card read the desktop's answer %.1f s after it was given\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - declined).count());

  // Accepted on the phone: the desktop reads it.
  const auto tapped = std::chrono::steady_clock::now();
  const Json offsite = phone.Must(
      {{"cmd", "invitation"}, {"subject", std::string("Invitation: ") + kOffsite}, {"tap", "Accept"}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(offsite["pressed"], Json::array({"Accept"})) << offsite.dump(2);
  ShowsAnswered(a_, kOffsite, kOffsiteUID, "ACCEPTED", tapped);
  EXPECT_EQ(e2e::CardAnswer(*a_.driver, kOffsite, "You accepted."), true) << Seen();

  ASSERT_TRUE(e2e::WaitUntil(
      "each reply to go out once and every send to settle", kSyncWait,
      [&] {
        return Replies(std::string("Accepted: ") + kOffsite) == 1 && Replies(std::string("Declined: ") + kBudget) == 1 &&
               OpenSends() == "0 - 0";
      },
      [&] { return Seen() + "\nhub log:\n" + testing::ReadFileTail(HubLog(), 6000); }));
  e2e::OpenCalendar(*a_.driver);
  for (const char* title : {kOffsite, kBudget}) {
    EXPECT_EQ(e2e::WaitListed(*a_.driver, title, false, seconds(30)), true) << "A asks for " << title;
  }
  EXPECT_EQ(Replies("Accepted: "), 1u) << Seen();
  EXPECT_EQ(Replies("Declined: "), 1u) << Seen();
}

}  // namespace
}  // namespace kestiva
