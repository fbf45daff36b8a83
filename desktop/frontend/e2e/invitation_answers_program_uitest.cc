// An invitation answered on one of the user's devices reads answered on
// the others, with every program real: the relay behind TLS, the hub as the
// README starts it, Dovecot and the SMTP server standing for the provider,
// two desktops whose account follows the hub, and the phone app in Debian's
// Chromium. Two invitations wait; one desktop declines one and the other
// accepts the other, each reply handed to the hub to send: each other
// desktop soon lists neither as waiting, its card says the answer, and the
// organiser got exactly one reply per answer. The phone soon reads a
// desktop's answer, on a card it had read before the answer, and the
// desktop reads the phone's. Invitations that arrive while every program
// runs, in the shape calendar servers send, soon have their card on the
// phone, and a desktop's answer given before the hub read one shows on its
// card once the hub has. "Soon" is the minute a user meets, printed for each
// run and waited for up to kAnswerShows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/base/json.h"
#include "core/encryption/base64.h"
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
// What the user meets is the other device showing it within a minute, and
// each run prints how long it took; the tests wait three, so that a machine
// under load is not taken for the fault they guard, which took ten.
constexpr auto kAnswerShows = seconds(180);

// An invitation as calendar servers send it: the calendar object an
// alternative of the text and the HTML, in base64, named by its type
// alone (no Content-Disposition, no file name). Three days ahead; its
// Message-ID is <uid>.
std::string ServerInvitation(const std::string& uid, const std::string& title) {
  const time_t now = time(nullptr);
  const time_t start = now - now % 3600 + 72 * 3600;
  char date[64];
  struct tm tm;
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corp//Calendar//EN\r\nMETHOD:REQUEST\r\n"
                          "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSEQUENCE:0\r\nDTSTAMP:" + e2e::IcalTime(now - 60) +
                          "\r\nDTSTART:" + e2e::IcalTime(start) + "\r\nDTEND:" + e2e::IcalTime(start + 3600) +
                          "\r\nSUMMARY:" + title + "\r\nORGANIZER;CN=Olga:mailto:" + kOrganiser +
                          "\r\nATTENDEE;CN=Ines;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + kUser +
                          "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string b64 = encryption::Base64Encode(ics);
  std::string lines;
  for (size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
  return "From: Olga <" + std::string(kOrganiser) + ">\r\nTo: " + kUser + "\r\nSubject: Invitation: " + title +
         "\r\nDate: " + date + "\r\nMessage-ID: <" + uid +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
         "--alt\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nOlga invites you to " + title +
         ".\r\n--alt\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>Olga invites you to " + title +
         ".</p>\r\n--alt\r\nContent-Type: text/calendar; charset=UTF-8; method=REQUEST\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + lines + "--alt--\r\n";
}

// The remainder of `budget` from `since`, at least a millisecond.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point since, std::chrono::milliseconds budget) {
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return std::max(std::chrono::milliseconds(1), budget - spent);
}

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

  // A connects, its invitations wait for an answer, the phone pairs
  // through it and the hub's first pass is over; A is back from Settings.
  void ConnectAAndPairThePhone(e2e::Phone& phone) {
    ConnectFirstDesk(a_, "desktop-a");
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InvitationsWaitOn(a_));
    e2e::PairPhone(a_, phone, dir_.path(), cert_.cert_file, HubLog(), false);
    if (HasFatalFailure()) return;
    WaitHubFirstPass();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(CloseSettings(a_));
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
  // Replies the organiser got whose subject starts with `words` and whose
  // calendar object (its lines unfolded) gives the user's answer `partstat`.
  size_t RepliesSaying(const std::string& words, const std::string& partstat) const {
    size_t n = 0;
    for (const auto& m : smtp_->Received()) {
      std::string data = m.data;
      for (size_t at; (at = data.find("\r\n ")) != std::string::npos;) data.erase(at, 3);
      n += data.find("\r\nSubject: " + words) != std::string::npos &&
           data.find("PARTSTAT=" + partstat) != std::string::npos;
    }
    return n;
  }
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

  // Waits (kAnswerShows at most) until the desktop's calendar no longer lists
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
  ASSERT_NO_FATAL_FAILURE(ConnectAAndPairThePhone(phone));
  // Both invitations are in the calendar tab: the inbox lists nothing.
  e2e::OpenCalendar(*a_.driver);

  // The phone reads the card of the budget review first, still open, and
  // goes back to its list (it keeps what it read of the message a while).
  const Json open = phone.Must({{"cmd", "invitation"}, {"subject", std::string("Invitation: ") + kBudget}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(open["pressed"], Json::array()) << open.dump(2);
  phone.Must({{"cmd", "back"}});
  if (HasFatalFailure()) return;

  // Declined on the desktop: soon the phone's card of the message, opened
  // again, says so.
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

TEST_F(InvitationAnswersProgramTest, InvitationsThatArriveWhileEverythingRunsAreAnsweredFromThePhone) {
  constexpr char kReview[] = "Design review";
  constexpr char kReviewUID[] = "review-1@corp.example";
  constexpr char kLaunch[] = "Launch party";
  constexpr char kLaunchUID[] = "launch-1@corp.example";
  // Where the two stand on the desktop and at the hub, for the failures.
  const auto seen = [&] {
    return "review: A " + Answered(a_, kReviewUID) + ", hub " + HubAnswered(kReviewUID) + "; launch: A " +
           Answered(a_, kLaunchUID) + ", hub " + HubAnswered(kLaunchUID) + "; " + Seen();
  };
  e2e::Phone phone;
  ASSERT_NO_FATAL_FAILURE(ConnectAAndPairThePhone(phone));

  // Soon after its delivery the phone shows the invitation's card, nothing
  // answered yet (how soon is printed).
  const auto delivered = std::chrono::steady_clock::now();
  ASSERT_FALSE(dovecot_->Append(user_, "INBOX", ServerInvitation(kReviewUID, kReview)));
  const Json review = phone.Must({{"cmd", "invitation"},
                                  {"subject", std::string("Invitation: ") + kReview},
                                  {"pressed", Json::array()},
                                  {"within", Left(delivered, kAnswerShows).count()}},
                                 Left(delivered, kAnswerShows));
  if (HasFatalFailure()) return;
  std::fprintf(stderr, "the phone showed the card %.1f s after the delivery\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - delivered).count());

  // Accepted on the phone once the desktop lists it too: one reply, and
  // the desktop reads the answer (how soon is printed).
  e2e::OpenCalendar(*a_.driver);
  ASSERT_EQ(e2e::WaitListed(*a_.driver, kReview, true, kSyncWait), true) << seen();
  const auto tapped = std::chrono::steady_clock::now();
  const Json accepted = phone.Must(
      {{"cmd", "invitation"}, {"subject", std::string("Invitation: ") + kReview}, {"tap", "Accept"}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(accepted["pressed"], Json::array({"Accept"})) << accepted.dump(2);
  ShowsAnswered(a_, kReview, kReviewUID, "ACCEPTED", tapped);

  // Declined on the desktop before the hub has read it (the phone keeps
  // the other card open, so it reads ahead nothing): once the hub reads it,
  // as the phone opens its message, the card says so.
  ASSERT_FALSE(dovecot_->Append(user_, "INBOX", ServerInvitation(kLaunchUID, kLaunch)));
  e2e::OpenCalendar(*a_.driver);
  ASSERT_EQ(e2e::WaitListed(*a_.driver, kLaunch, true, kSyncWait), true) << seen();
  ASSERT_NO_FATAL_FAILURE(e2e::Answer(*a_.driver, kLaunch, "Decline"));
  ASSERT_TRUE(e2e::WaitUntil(
      "the hub to hold the desktop's answer", kAnswerShows,
      [&] {
        const std::string hub = HubMailDB();
        return !hub.empty() &&
               e2e::QueryOne(hub, "SELECT partstat FROM calendar_event_replies WHERE is_self = 1 AND ical_uid = " +
                                      Quoted(kLaunchUID)) == "DECLINED";
      },
      seen));
  const bool read_before = !e2e::QueryOne(HubMailDB(), "SELECT COUNT(*) FROM calendar_events WHERE ical_uid = " +
                                                           Quoted(kLaunchUID))
                                .starts_with("0");
  std::fprintf(stderr, "the hub had %sread the invitation when the desktop's answer came\n",
               read_before ? "" : "not ");
  const auto opened = std::chrono::steady_clock::now();
  const Json launch = phone.Must({{"cmd", "invitation"},
                                  {"subject", std::string("Invitation: ") + kLaunch},
                                  {"pressed", Json::array({"Decline"})},
                                  {"within", std::chrono::milliseconds(kAnswerShows).count()}},
                                 Left(opened, kAnswerShows));
  if (HasFatalFailure()) return;
  EXPECT_EQ(launch["pressed"], Json::array({"Decline"})) << launch.dump(2);

  // The organiser got one reply to each, with the answer in its object,
  // and nothing waits or failed.
  ASSERT_TRUE(e2e::WaitUntil(
      "each reply to go out once and every send to settle", kSyncWait,
      [&] {
        return RepliesSaying(std::string("Accepted: ") + kReview, "ACCEPTED") == 1 &&
               RepliesSaying(std::string("Declined: ") + kLaunch, "DECLINED") == 1 && OpenSends() == "0 - 0";
      },
      [&] { return seen() + "\nhub log:\n" + testing::ReadFileTail(HubLog(), 6000); }));
  EXPECT_EQ(Replies(std::string("Accepted: ") + kReview), 1u) << seen();
  EXPECT_EQ(Replies(std::string("Declined: ") + kLaunch), 1u) << seen();
  EXPECT_EQ(Answered(a_, kLaunchUID), "DECLINED") << seen();
}

}  // namespace
}  // namespace kestiva
