// An open phone page against what the hub takes in and what becomes of its
// live stream, with every program real: the relay behind TLS, the hub as
// the README starts it, Dovecot as the mail server, a desktop program whose
// accounts follow the hub, and the phone app in Debian's Chromium paired
// with the link the desktop shows. The page has to follow the desktop's
// archives within seconds while the hub takes in the first sync of a new
// account of 10,000 messages; and a page whose live stream falls silent
// (the network path under it goes dead, its connection left open) has to
// read the hub again, and say in words when it cannot.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/phone_driver.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "tally@kestiva.test";
constexpr char kPassword[] = "pw-3Jd8-kept-secret";
// The account the desktop adds while the phone looks on.
constexpr char kHeap[] = "heap@kestiva.test";
constexpr char kHeapPassword[] = "pw-7Vq1-kept-secret";
constexpr int kMessages = 70;
constexpr int kHeapMessages = 10000;
// How soon an open page follows the hub.
constexpr milliseconds kFollows = seconds(10);
// How soon a page whose stream went silent follows again.
constexpr milliseconds kFollowsAgain = seconds(30);

std::string StoredID(int i) { return "tally-" + std::to_string(i) + "@kestiva.test"; }
std::string Subject(int i) { return "Errand " + std::to_string(i) + " for the tally list"; }

std::string DateText(time_t at) {
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return date;
}

// Message i, ten minutes newer than message i - 1.
std::string Mail(int i) {
  return "From: Friend " + std::to_string(i) + " <friend" + std::to_string(i) + "@kestiva.test>\r\nTo: " + kUser +
         "\r\nSubject: " + Subject(i) + "\r\nDate: " + DateText(time(nullptr) - 600 * (kMessages - i)) +
         "\r\nMessage-ID: <" + StoredID(i) + ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Notes for errand " + std::to_string(i) + ".\r\n";
}

// The new account's mail: from a day to four weeks old (the hub's first
// pass takes in the last 30 days), older than all of the first account's,
// from many senders.
std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> HeapMail() {
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> mail;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kHeapMessages; ++i) {
    const auto at = now - std::chrono::hours(24) - std::chrono::seconds(int64_t{230} * (kHeapMessages - i));
    const std::string n = std::to_string(i);
    mail.emplace_back("From: Sender " + std::to_string(i % 700) + " <sender" + std::to_string(i % 700) +
                          "@heap.kestiva.test>\r\nTo: " + kHeap + "\r\nSubject: Heap note " + n + "\r\nDate: " +
                          DateText(std::chrono::system_clock::to_time_t(at)) + "\r\nMessage-ID: <heap-" + n +
                          "@kestiva.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                          "Heap note " + n + " of the new account.\r\n",
                      at);
  }
  return mail;
}

class PhoneFollowProgramTest : public e2e::PhoneDesksTest {
 protected:
  PhoneFollowProgramTest() : PhoneDesksTest(kUser, kPassword) { more_users_ = {{kHeap, kHeapPassword}}; }
  void SetUp() override {
    std::vector<std::string> inbox;
    for (int i = 0; i < kMessages; ++i) inbox.push_back(Mail(i));
    StartServers(inbox);
    if (HasFatalFailure()) return;
    // The new account's own outgoing server, which the desktops trust as
    // they trust the first one's (they start after this).
    testing::SmtpServerOptions so;
    so.user = kHeap;
    so.password = kHeapPassword;
    so.address = "127.0.0.2";
    auto smtp = testing::SmtpServer::Start(so);
    ASSERT_TRUE(smtp) << smtp.error().Message();
    heap_smtp_ = std::move(*smtp);
    std::ofstream(cas_, std::ios::app) << e2e::ReadWholeFile(heap_smtp_->ca_file());
  }
  std::unique_ptr<testing::SmtpServer> heap_smtp_;

  // Desktop A follows the hub with every message of the account, and the
  // phone, paired with the link A shows, lists its inbox tab to the end.
  void ConnectAndScroll(e2e::Phone& phone) {
    ConnectDeskAndPhone(phone, "tally-", kMessages);
    if (HasFatalFailure()) return;
    const Json scrolled = phone.Must({{"cmd", "scroll"}, {"subject", Subject(kMessages - 1)}});
    if (HasFatalFailure()) return;
    ASSERT_EQ(scrolled["subjects"].size(), static_cast<size_t>(kMessages)) << scrolled.dump();
  }

  // A archives message i; the phone's list no longer shows it within
  // `limit` of the desktop's call. What the phone answered.
  Json ArchiveAndWatch(e2e::Phone& phone, int i, milliseconds limit) {
    const auto asked = steady_clock::now();
    const std::string id = a_.Email(StoredID(i));
    EXPECT_FALSE(id.empty()) << "A holds no " << StoredID(i);
    if (id.empty()) return Json();
    a_.Run(a_.Call("EmailService.ArchiveEmail", Json::array({id})));
    const auto spent = std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked);
    const int64_t left = std::max<int64_t>(1, (limit - spent).count());
    auto seen = phone.Do({{"cmd", "watch"}, {"where", "list"}, {"gone", Json::array({Subject(i)})}, {"within", left}});
    EXPECT_TRUE(seen) << (seen ? "" : seen.error().Message());
    if (!seen) return Json();
    EXPECT_EQ((*seen)["ok"], true) << "archived " << Subject(i) << ": " << seen->dump(2) << "\nhub:\n"
                                   << testing::ReadFileTail(HubLog(), 6000);
    EXPECT_EQ(seen->value("twice", Json::array()), Json::array()) << "a conversation shown twice";
    std::fprintf(stderr, "phone: archive of message %d left the list %.1f s after the desktop's call\n", i,
                 std::chrono::duration<double>(steady_clock::now() - asked).count());
    return *seen;
  }

  int64_t HeapOnHub() const {
    const std::string db = HubMailDB();
    if (db.empty()) return 0;
    const std::string n = e2e::QueryOne(db, "SELECT COUNT(*) FROM emails WHERE account_id = (SELECT id FROM accounts WHERE "
                                       "email = " + Quoted(kHeap) + ")");
    return n.empty() ? 0 : std::stoll(n);
  }
  bool HeapFirstPassDone() const {
    const std::string db = HubMailDB();
    return !db.empty() && !e2e::QueryOne(db, "SELECT key FROM app_settings WHERE key LIKE 'hub.first_pass.%' AND value "
                                        "LIKE " + Quoted("done|" + std::string(kHeap) + "%"))
                               .empty();
  }
};

TEST_F(PhoneFollowProgramTest, DesktopArchivesLeaveTheOpenPageWithinSecondsWhileTheHubTakesInANewAccount) {
  // The new account's mail server answers slowly, as a provider does under
  // a first download: the hub's first pass over it lasts a while.
  ASSERT_FALSE(dovecot_->DeliverReceived(kHeap, HeapMail()));
  auto slow = testing::TcpProxy::Start("127.0.0.2", dovecot_->imaps_port(), 0, "127.0.0.3");
  ASSERT_TRUE(slow) << slow.error().Message();
  (*slow)->SetDelay(milliseconds(50));
  e2e::Phone phone;
  ConnectAndScroll(phone);
  if (HasFatalFailure()) return;

  // Settings is open (the phone was paired there): Accounts › Add account.
  a_.driver->ClickButton(".settings-nav", "Accounts");
  a_.driver->ClickButton(".settings-accounts", "Add account");
  ASSERT_EQ(a_.driver->WaitFor("return document.querySelector('form.add-account') ? true : null;"), true);
  e2e::AccountForm heap = Form();
  heap.address = kHeap;
  heap.password = kHeapPassword;
  heap.imap_host = "127.0.0.3";
  heap.imap_port = (*slow)->port();
  heap.smtp_port = heap_smtp_->port();
  a_.driver->AddAccountThroughTheForm(heap);
  if (HasFatalFailure()) return;
  ASSERT_EQ(a_.driver->WaitFor("const e = document.querySelector('form.add-account .error');"
                               "if (e) return 'error: ' + e.textContent;"
                               "return document.querySelector('form.add-account') ? null : 'added';",
                               seconds(120)),
            "added");
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return HeapOnHub() > 0; }))
      << "the hub never began to take in " << kHeap << "\n" << testing::ReadFileTail(HubLog(), 6000);

  // Archived one after the other, rows of the snapshot's head page and rows
  // the phone paged in below it, for as long as the first pass runs and a
  // little after.
  int during = 0, after = 0;
  for (int k = 0; k < kMessages / 2 && (during < 4 || after < 2); ++k) {
    const int i = k % 2 == 0 ? kMessages - 1 - k / 2 : kMessages / 2 - 1 - k / 2;
    const bool seeding = !HeapFirstPassDone();
    ArchiveAndWatch(phone, i, kFollows);
    if (HasFailure()) {
      std::fprintf(stderr, "the heap's first pass was %s; %lld of its messages on the hub\n",
                   seeding ? "running" : "over", static_cast<long long>(HeapOnHub()));
      return;
    }
    (seeding && !HeapFirstPassDone() ? during : after)++;
  }
  EXPECT_GE(during, 4) << "the hub's first pass was over before the phone was tried during it";
  std::fprintf(stderr, "phone: %d archives during the hub's first pass, %d after; %lld heap messages on the hub\n",
               during, after, static_cast<long long>(HeapOnHub()));
}

TEST_F(PhoneFollowProgramTest, APageWhoseLiveStreamFallsSilentReadsTheHubAgainAndSaysSoWhenItCannot) {
  e2e::Phone phone;
  ConnectAndScroll(phone);
  if (HasFatalFailure()) return;
  // Its stream is live: an archive leaves the page at once.
  ArchiveAndWatch(phone, kMessages - 1, kFollows);
  if (HasFailure()) return;

  // The network path under the stream goes dead; its connection (and any
  // new stream the page opens) stays open with nothing coming through.
  tap_->HoldAnswers("GET /relay/notify");
  for (int i : {kMessages - 2, kMessages / 2 - 1, kMessages - 3}) {
    ArchiveAndWatch(phone, i, kFollowsAgain);
    if (HasFailure()) return;
  }

  // The hub goes away (its computer is off): the page says that it cannot
  // reach the hub, and from when its list is.
  hub_->Stop(seconds(20));
  const Json said = phone.Must({{"cmd", "says"}, {"text", "cannot reach your sync server"}, {"within", 90000}});
  if (HasFatalFailure()) return;
  std::fprintf(stderr, "phone: said %s\n", said.dump().c_str());
}

}  // namespace
}  // namespace kestiva
