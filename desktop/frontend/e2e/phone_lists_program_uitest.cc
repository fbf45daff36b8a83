// The phone's lists against the changes of a desktop, with every program
// real: the relay behind TLS, the hub as the README starts it, Dovecot as
// the mail server, a desktop program whose account follows the hub, and the
// phone app in Debian's Chromium paired with the link the desktop shows
// (its live wake comes through the relay). The phone scrolls its inbox tab
// past the hub's first page; the desktop archives, snoozes, wakes and
// deletes mail listed there, and each time the phone's list has to show
// what the hub holds, with no conversation twice at any moment; the same
// for a search left open on the phone. Then the hub loses its mail server
// and gets it back: the phone's notice of the account's trouble has to
// come and go with the hub's incident.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/phone_driver.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "pocket@kestiva.test";
constexpr char kPassword[] = "pw-8Rw2-kept-secret";
// More than two of the hub's pages of a tab: the phone's snapshot carries
// the first 30 rows, the rest it pages in.
constexpr int kMessages = 70;

std::string StoredID(int i) { return "pocket-" + std::to_string(i) + "@kestiva.test"; }
std::string Subject(int i) { return "Plan " + std::to_string(i) + " for the pocket list"; }

// Message i, ten minutes newer than message i - 1.
std::string Mail(int i) {
  const std::string n = std::to_string(i);
  return e2e::PlainMail("Friend " + n + " <friend" + n + "@kestiva.test>", kUser, Subject(i), StoredID(i),
                        "Notes for plan " + n + ".", time(nullptr) - 600 * (kMessages - i));
}

class PhoneListsProgramTest : public e2e::PhoneDesksTest {
 protected:
  PhoneListsProgramTest() : PhoneDesksTest(kUser, kPassword) {
    imap_through_front_ = true;
    // The test that cuts the hub's way to the mail server waits out the
    // hub's reconnects and its first look at the mailbox once back, which
    // ends the incident: at a twentieth of those waits. The other meets the
    // schedules as a user does.
    const std::string_view name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.find("MailServer") != std::string_view::npos) hub_retry_pace_ = "0.05";
  }
  void SetUp() override {
    std::vector<std::string> inbox;
    for (int i = 0; i < kMessages; ++i) inbox.push_back(Mail(i));
    StartServers(inbox);
  }

  // A's call of a bound method, with its own id of message i.
  void OnA(const std::string& method, int i, const Json& more = nullptr) {
    const std::string id = a_.Email(StoredID(i));
    ASSERT_FALSE(id.empty()) << "A holds no " << StoredID(i);
    Json arg = id;
    if (!more.is_null()) {
      arg = more;
      arg["emailId"] = id;
    }
    a_.Run(a_.Call(method, Json::array({arg})));
  }
};

TEST_F(PhoneListsProgramTest, RowsPastTheFirstPageFollowTheDesktopsArchiveSnoozeWakeAndDeleteAndShowOnce) {
  e2e::Phone phone;
  ConnectDeskAndPhone(phone, "pocket-", kMessages);
  if (HasFatalFailure()) return;
  // The phone's inbox tab, scrolled to its end: every message, once.
  const Json scrolled = phone.Must({{"cmd", "scroll"}, {"subject", Subject(kMessages - 1)}});
  if (HasFatalFailure()) return;
  std::vector<std::string> want;
  for (int i = kMessages - 1; i >= 0; --i) want.push_back(Subject(i));
  ASSERT_EQ(scrolled["subjects"], Json(want)) << "the hub's tab is not the whole inbox, newest first";

  const auto in_days = [](int days) {
    return FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(24 * days));
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<int> gone, once;
  };
  // Every message below is deeper than the hub's first page of 30.
  const std::vector<Step> steps = {
      {"archived on the desktop", [&] { OnA("EmailService.ArchiveEmail", 20); }, {20}, {}},
      {"snoozed on the desktop",
       [&] { OnA("EmailService.Snooze", 10, {{"snoozeUntil", in_days(3)}, {"condition", "always"}}); },
       {10},
       {}},
      // Snoozed again until a minute ago: the desktop's timed pass wakes
      // it, and it comes back on top of the tab.
      {"woken on the desktop",
       [&] {
         OnA("EmailService.Snooze", 10,
             {{"snoozeUntil", FormatRFC3339(std::chrono::system_clock::now() - seconds(60))},
              {"condition", "always"}});
       },
       {},
       {10}},
      {"deleted on the desktop", [&] { OnA("EmailService.DeleteEmail", 35); }, {35}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const auto asked = std::chrono::steady_clock::now();
    s.act();
    if (HasFatalFailure()) return;
    Json gone = Json::array(), once = Json::array();
    for (int i : s.gone) gone.push_back(Subject(i));
    for (int i : s.once) once.push_back(Subject(i));
    auto seen = phone.Do({{"cmd", "watch"}, {"where", "list"}, {"gone", gone}, {"once", once}});
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_EQ((*seen)["ok"], true) << seen->dump(2) << "\nA: " << a_.Logs() << "\nhub:\n"
                                   << testing::ReadFileTail(HubLog(), 6000);
    EXPECT_EQ(seen->value("twice", Json::array()), Json::array()) << "a conversation shown twice";
    std::fprintf(stderr, "phone: %s: the list followed %.1f s after the desktop's call\n", s.what,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  }
  // Nothing else moved, and every conversation shows once (the woken one
  // where the hub's order puts it).
  const Json rows = phone.Must({{"cmd", "watch"}, {"where", "list"}});
  std::vector<std::string> left, shown;
  for (int i = kMessages - 1; i >= 0; --i) {
    if (i != 20 && i != 35) left.push_back(Subject(i));
  }
  if (rows["subjects"].is_array()) shown = rows["subjects"].get<std::vector<std::string>>();
  std::sort(left.begin(), left.end());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, left);

  // A search left open on the phone: a result the desktop deletes goes.
  const Json found = phone.Must({{"cmd", "search"}, {"query", "pocket list"}});
  if (HasFatalFailure()) return;
  ASSERT_NE(found["subjects"].dump().find(Subject(60)), std::string::npos) << found.dump();
  const auto asked = std::chrono::steady_clock::now();
  OnA("EmailService.DeleteEmail", 60);
  if (HasFatalFailure()) return;
  const Json after = phone.Must({{"cmd", "watch"}, {"where", "search"}, {"gone", Json::array({Subject(60)})}});
  EXPECT_EQ(after.value("twice", Json::array()), Json::array()) << "a conversation shown twice";
  std::fprintf(stderr, "phone: deleted on the desktop: the open search followed %.1f s after the desktop's call\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
}

TEST_F(PhoneListsProgramTest, TheNoticeOfAnAccountsTroubleComesAndGoesWithTheHubsWayToItsMailServer) {
  e2e::Phone phone;
  ConnectDeskAndPhone(phone, "pocket-", kMessages);
  if (HasFatalFailure()) return;
  phone.Must({{"cmd", "health"}, {"shown", false}});
  if (HasFatalFailure()) return;

  CutHubIMAP(true);
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return HubEvents("sync_health_degraded") > 0; }))
      << "the hub never counted its mail server lost\n" << testing::ReadFileTail(HubLog(), 4000);
  const Json shown = phone.Must({{"cmd", "health"}, {"shown", true}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(shown["texts"].size(), 1u) << shown.dump();
  EXPECT_NE(shown["texts"][0].get<std::string>().find(kUser), std::string::npos) << shown.dump();

  CutHubIMAP(false);
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return HubEvents("sync_health_recovered") > 0; }))
      << "the hub never got its mail server back\n" << testing::ReadFileTail(HubLog(), 4000);
  const auto recovered = std::chrono::steady_clock::now();
  phone.Must({{"cmd", "health"}, {"shown", false}});
  if (HasFatalFailure()) return;
  std::fprintf(stderr, "phone: the notice went %.1f s after the hub's incident ended\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - recovered).count());
}

}  // namespace
}  // namespace kestiva
