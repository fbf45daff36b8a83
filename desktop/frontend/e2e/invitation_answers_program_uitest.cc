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
// card once the hub has. A weekly invitation whose object also moves one
// occurrence, accepted on the series, mails one reply and leaves nothing of
// it waiting anywhere; its moved occurrence answered alone keeps its own
// answer and reply. "Soon" is the minute a user meets, printed for each run
// and waited for up to kAnswerShows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/invitation_page.h"
#include "desktop/frontend/e2e/phone_driver.h"
#include "desktop/frontend/e2e/program_db.h"
#include "testing/invitations.h"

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

// A weekly meeting, three days and `hours` ahead at the hour, six times,
// as calendar programs send it after its organiser moved the second
// occurrence an hour later: the series and the moved occurrence (numbered
// one above it, as they number a change) in one object. `moved` gets the
// moved occurrence's RECURRENCE-ID and `moved_start` its start as the
// calendar gives it.
std::string WeeklyWithOneMoved(const std::string& uid, const std::string& title, int hours, std::string* moved,
                               std::string* moved_start) {
  const time_t now = time(nullptr);
  const time_t start = now - now % 3600 + (72 + hours) * 3600;
  const time_t second = start + 7 * 24 * 3600;
  *moved = e2e::IcalTime(second);
  char at[32];
  struct tm tm;
  const time_t later = second + 3600;
  gmtime_r(&later, &tm);
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &tm);
  *moved_start = at;
  const std::string same = "DTSTAMP:" + e2e::IcalTime(now - 60) + "\r\nUID:" + uid + "\r\nSUMMARY:" + title +
                           "\r\nORGANIZER;CN=Olga:mailto:" + kOrganiser +
                           "\r\nATTENDEE;CN=Ines;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + kUser + "\r\n";
  return "BEGIN:VCALENDAR\r\nPRODID:-//Corp//Calendar 70.9054//EN\r\nVERSION:2.0\r\nCALSCALE:GREGORIAN\r\n"
         "METHOD:REQUEST\r\nBEGIN:VEVENT\r\nDTSTART:" + e2e::IcalTime(start) + "\r\nDTEND:" + e2e::IcalTime(start + 3600) +
         "\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\nSEQUENCE:0\r\n" + same + "END:VEVENT\r\nBEGIN:VEVENT\r\nDTSTART:" +
         e2e::IcalTime(second + 3600) + "\r\nDTEND:" + e2e::IcalTime(second + 7200) + "\r\nRECURRENCE-ID:" + *moved +
         "\r\nSEQUENCE:1\r\n" + same + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Two such invitations in the shape Google Calendar sends them: the user
// accepts "Team sync" on the series, and declines the moved occurrence of
// "Design review" before accepting its series.
class SeriesAnswersProgramTest : public InvitationAnswersProgramTest {
 protected:
  static constexpr char kSync[] = "Team sync";
  static constexpr char kSyncUID[] = "weekly-sync@corp.example";
  static constexpr char kReview[] = "Design review";
  static constexpr char kReviewUID[] = "weekly-review@corp.example";

  void SetUp() override {
    std::vector<std::string> inbox;
    // Two hours apart, so that neither hides the other on a day's grid.
    for (auto [uid, title, hours, moved, start] :
         {std::tuple{kSyncUID, kSync, 0, &sync_moved_, &sync_moved_start_},
          {kReviewUID, kReview, 2, &review_moved_, &review_moved_start_}}) {
      kestiva::testing::InvitationMailSpec m;
      m.shape = kestiva::testing::InvitationShape::kInlineAndAttached;
      m.message_id = uid;
      m.subject = std::string("Invitation: ") + title;
      m.from_name = "Olga";
      m.from = kOrganiser;
      m.to = kUser;
      m.date = e2e::MailDateNow();
      m.ics = WeeklyWithOneMoved(uid, title, hours, moved, start);
      inbox.push_back(kestiva::testing::InvitationMail(m));
    }
    StartServers(inbox);
  }

  // What the calendar's invitations panel lists, each as its title and
  // whether it is the series or the moved occurrence, sorted.
  static Json Panel(const e2e::Desk& d) {
    return d.Run(
        "return [...document.querySelectorAll('.cal-invitations .invitation')].map((x) => "
        "x.querySelector('.inv-title')?.textContent + (x.querySelector('.inv-repeat') ? ' (series)' : ' (moved)'))"
        ".sort();");
  }
  // Answers the series (or the moved occurrence) from the panel, as a user
  // does.
  static void AnswerIn(const e2e::Desk& d, const std::string& title, bool series, const std::string& button) {
    ASSERT_EQ(d.driver->WaitFor("const i = [...document.querySelectorAll('.cal-invitations .invitation')].find((x) => "
                                "x.querySelector('.inv-title')?.textContent === " +
                                Json(title).dump() + " && !!x.querySelector('.inv-repeat') === " +
                                (series ? "true" : "false") +
                                "); const b = i && [...i.querySelectorAll('.rsvp button')].find((x) => "
                                "x.textContent.trim() === " +
                                Json(button).dump() + " && !x.disabled); if (!b) return null; b.click(); return true;"),
              true)
        << title << (series ? " (series) / " : " (moved) / ") << button;
  }
  // The replies the organiser got for `uid`: the answer of each, with
  // "@" and the occurrence it names when it names one.
  std::vector<std::string> RepliesFor(const std::string& uid) const {
    std::vector<std::string> out;
    for (const auto& m : smtp_->Received()) {
      std::string data = m.data;
      for (size_t at; (at = data.find("\r\n ")) != std::string::npos;) data.erase(at, 3);
      if (data.find("METHOD:REPLY") == std::string::npos || data.find("UID:" + uid + "\r\n") == std::string::npos) {
        continue;
      }
      std::string said = "?";
      for (const char* p : {"ACCEPTED", "DECLINED", "TENTATIVE"}) {
        if (data.find(std::string("PARTSTAT=") + p) != std::string::npos) said = p;
      }
      if (size_t at = data.find("\r\nRECURRENCE-ID:"); at != std::string::npos) {
        said += "@" + data.substr(at + 16, data.find("\r\n", at + 16) - at - 16);
      }
      out.push_back(said);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The desktop's calendar for the next seven weeks, as its grid reads it:
  // "<uid> <start>: <the user's answer>" and " (waits)" for an occurrence
  // that waits for an answer.
  std::vector<std::string> Calendar(const e2e::Desk& d) const {
    const std::string group = d.One("SELECT group_id FROM accounts WHERE email = " + e2e::Quoted(kUser));
    const Json items = d.Run(d.Call("AgendaService.ListAgendaWithHidden",
                                    Json::array({std::stoll(group.empty() ? "0" : group), nullptr, Json::array(),
                                                 FormatRFC3339(RealClock().Now()),
                                                 FormatRFC3339(RealClock().Now() + std::chrono::hours(24 * 49))})));
    std::vector<std::string> out;
    if (!items.is_array()) return {"no calendar: " + items.dump()};
    for (const auto& e : items) {
      const std::string uid = e.value("icalUid", "");
      if (uid != kSyncUID && uid != kReviewUID) continue;
      out.push_back(uid + " " + e.value("startUtc", "") + ": " + e.value("partStat", "") +
                    (e.value("pending", false) ? " (waits)" : ""));
    }
    return out;
  }
  static size_t Waiting(const std::vector<std::string>& calendar) {
    return std::count_if(calendar.begin(), calendar.end(),
                         [](const std::string& s) { return s.find(" (waits)") != std::string::npos; });
  }
  static std::string Joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += s + "\n";
    return out;
  }
  // What a store holds of the invitation: each row's status and SEQUENCE,
  // and the user's replies with theirs.
  static std::string Held(const std::string& db, const std::string& uid) {
    if (db.empty()) return "-";
    return e2e::QueryOne(db, "SELECT group_concat(recurrence_id || ' ' || my_partstat || ' #' || sequence, '; ') FROM "
                             "calendar_events WHERE ical_uid = " + e2e::Quoted(uid)) +
           " / replies " +
           e2e::QueryOne(db, "SELECT group_concat(recurrence_id || ' ' || partstat || ' #' || sequence, '; ') FROM "
                             "calendar_event_replies WHERE is_self = 1 AND ical_uid = " + e2e::Quoted(uid));
  }
  std::string SeriesSeen() const {
    std::string held;
    for (const char* uid : {kSyncUID, kReviewUID}) {
      held += std::string(uid) + ": A " + Held(a_.db, uid) + "; hub " + Held(HubMailDB(), uid) + "\n";
    }
    return "replies to the team sync: " + Joined(RepliesFor(kSyncUID)) + "replies to the design review: " +
           Joined(RepliesFor(kReviewUID)) + "open sends " + OpenSends() + "\n" + held + "A's calendar:\n" +
           Joined(Calendar(a_));
  }

  std::string sync_moved_, review_moved_, sync_moved_start_, review_moved_start_;
};

TEST_F(SeriesAnswersProgramTest, TheAnswerToASeriesLeavesNoOccurrenceWaitingAndAnOccurrenceKeepsItsOwn) {
  e2e::Phone phone;
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(e2e::WaitUntil(
      "A to mirror both invitations and read their series and moved occurrences out of the mail", kSyncWait,
      [&] {
        return Mirrored(a_, "weekly-", 2) &&
               a_.One("SELECT COUNT(*) FROM calendar_events WHERE my_partstat = 'NEEDS-ACTION'") == "4";
      },
      [&] { return State(a_) + "\n" + a_.Logs(); }));
  ASSERT_NO_FATAL_FAILURE(CloseSettings(a_));
  e2e::OpenCalendar(*a_.driver);
  const Json both = Json::array({"Design review (moved)", "Design review (series)", "Team sync (moved)",
                                 "Team sync (series)"});
  ASSERT_TRUE(e2e::WaitUntil(
      "A's invitations panel to list each series and its moved occurrence", seconds(180),
      [&] { return Panel(a_) == both; }, [&] { return Panel(a_).dump(); }));
  e2e::PairPhone(a_, phone, dir_.path(), cert_.cert_file, HubLog(), false);
  if (HasFatalFailure()) return;
  WaitHubFirstPass();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(CloseSettings(a_));
  // Before any answer the phone's card of the team sync asks for one.
  const Json asks = phone.Must({{"cmd", "invitation"}, {"subject", std::string("Invitation: ") + kSync}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(asks["pressed"], Json::array()) << asks.dump(2);
  phone.Must({{"cmd", "back"}});
  if (HasFatalFailure()) return;

  // The team sync accepted on the series; the design review's moved
  // occurrence declined alone, then its series accepted.
  e2e::OpenCalendar(*a_.driver);
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(AnswerIn(a_, kSync, true, "Accept"));
  ASSERT_NO_FATAL_FAILURE(AnswerIn(a_, kReview, false, "Decline"));
  ASSERT_TRUE(e2e::WaitUntil(
      "the design review's moved occurrence to read answered on A", kAnswerShows,
      [&] {
        const Json p = Panel(a_);
        return std::find(p.begin(), p.end(), Json("Design review (moved)")) == p.end();
      },
      [&] { return Panel(a_).dump(); }));
  ASSERT_NO_FATAL_FAILURE(AnswerIn(a_, kReview, true, "Accept"));

  // One reply to the team sync, for the series; two to the design review,
  // the one of the moved occurrence naming it.
  const std::vector<std::string> sync_replies{"ACCEPTED"};
  const std::vector<std::string> review_replies{"ACCEPTED", "DECLINED@" + review_moved_};
  ASSERT_TRUE(e2e::WaitUntil(
      "each reply to go out once and every send to settle", kSyncWait,
      [&] {
        return RepliesFor(kSyncUID) == sync_replies && RepliesFor(kReviewUID) == review_replies &&
               OpenSends() == "0 - 0";
      },
      [&] { return SeriesSeen() + "\nhub log:\n" + testing::ReadFileTail(HubLog(), 6000); }));
  std::fprintf(stderr, "the replies went out %.1f s after the answers\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count());

  // Nothing of either meeting waits on the desktop: not in the panel, not
  // in the calendar; the moved occurrence answered alone keeps its answer.
  for (const char* title : {kSync, kReview}) {
    EXPECT_EQ(e2e::WaitListed(*a_.driver, title, false, kAnswerShows), true) << "A asks for " << title << "\n"
                                                                              << SeriesSeen();
  }
  std::vector<std::string> calendar;
  const bool settled = e2e::WaitUntil(
      "A's calendar to show every occurrence answered", kAnswerShows,
      [&] {
        calendar = Calendar(a_);
        return calendar.size() == 12 && Waiting(calendar) == 0;
      },
      [&] { return Joined(calendar); });
  EXPECT_TRUE(settled);
  if (settled) {
    std::fprintf(stderr, "A's calendar showed nothing waiting %.1f s after the answers\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count());
  }
  // Every occurrence accepted with its series, the team sync's moved one
  // too; the design review's moved one declined, as answered alone.
  const std::string declined = std::string(kReviewUID) + " " + review_moved_start_ + ": DECLINED";
  const std::string covered = std::string(kSyncUID) + " " + sync_moved_start_ + ": ACCEPTED";
  EXPECT_EQ(std::count(calendar.begin(), calendar.end(), declined), 1) << declined << "\n" << Joined(calendar);
  EXPECT_EQ(std::count(calendar.begin(), calendar.end(), covered), 1) << covered << "\n" << Joined(calendar);
  EXPECT_EQ(std::count_if(calendar.begin(), calendar.end(),
                          [](const std::string& c) { return c.ends_with(": ACCEPTED"); }),
            11)
      << Joined(calendar);

  // Nor on the phone: each invitation's card reads the series' answer.
  for (const char* title : {kSync, kReview}) {
    const Json card = phone.Must({{"cmd", "invitation"},
                                  {"subject", std::string("Invitation: ") + title},
                                  {"pressed", Json::array({"Accept"})},
                                  {"within", Left(answered, kAnswerShows).count()}},
                                 Left(answered, kAnswerShows) + seconds(60));
    if (HasFatalFailure()) return;
    EXPECT_EQ(card["pressed"], Json::array({"Accept"})) << title << ": " << card.dump(2);
    std::fprintf(stderr, "the phone's card of %s read answered %.1f s after the answers\n", title,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count());
  }
  // The phone's calendar says the same of each moved occurrence.
  for (auto [title, start, says] : {std::tuple{kSync, &sync_moved_start_, "You are going"},
                                    {kReview, &review_moved_start_, "You declined"}}) {
    const Json ev = phone.Must({{"cmd", "event"},
                                {"title", title},
                                {"start", *start},
                                {"status", says},
                                {"within", Left(answered, kAnswerShows).count()}},
                               Left(answered, kAnswerShows) + seconds(60));
    if (HasFatalFailure()) {
      ADD_FAILURE() << SeriesSeen();
      return;
    }
    EXPECT_EQ(ev["status"], says) << title << ": " << ev.dump(2);
    std::fprintf(stderr, "the phone's calendar read the moved %s answered %.1f s after the answers\n", title,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count());
  }
  EXPECT_EQ(RepliesFor(kSyncUID), sync_replies) << SeriesSeen();
  EXPECT_EQ(RepliesFor(kReviewUID), review_replies) << SeriesSeen();
}

}  // namespace
}  // namespace kestiva
