// A desktop cut off from its sync server, with every program real: the
// relay behind TLS, the hub as the README starts it, Dovecot as the mail
// server, and the desktop program in its window, whose account follows the
// hub. The desktop's way to the relay (and so to the hub) passes a TCP
// front that the test cuts and restores.
//
// While the way is cut the window's status line says that the sync server
// is out of reach and what still works, and nothing in the window speaks
// for the hub's state from before: here the hub had lost its mail server,
// the window said so, and the hub got it back while the desktop could not
// hear it. Once the way is back the words go, the hub's old trouble does
// not come back, and a change made meanwhile reaches the hub. Settings ›
// Accounts, open the whole time, follows a second cut both ways.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/program_db.h"

namespace kestiva {
namespace {

using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "reach@kestiva.test";
constexpr char kPassword[] = "pw-7Qx2-kept-secret";
constexpr int kMessages = 3;
// The latest the engine may take to notice either way: its turn (60 s)
// and one request's limit (30 s). The words come within seconds when the
// way is cut at once; this bound only ends a test that would wait forever.
constexpr auto kStatusPass = std::chrono::seconds(90);

std::string StoredID(int i) { return "reach-" + std::to_string(i) + "@kestiva.test"; }

std::string Mail(int i) {
  const time_t at = time(nullptr) - 60 * (kMessages - i);
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@kestiva.test>\r\nTo: " + kUser +
         "\r\nSubject: Reach " + std::to_string(i) + "\r\nDate: " + date + "\r\nMessage-ID: <" + StoredID(i) +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of reach " +
         std::to_string(i) + ".\r\n";
}

// What the window shows of the hub: its status line, the account problems
// the hub reported, the download line, and (while Settings › Accounts is
// open) the account's badge and connection line.
constexpr char kLook[] =
    "const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent.trim());"
    "return { reach: texts('.statusbar .hub-unreachable'), problems: texts('.banners .hub-problem'),"
    "  setup: texts('.banners .cloud-setup:not(.hub-problem)'), badge: texts('.account-item .conn-badge'),"
    "  conn: texts('.account-item .sync-conn') };";

class HubReachProgramTest : public e2e::HubDesksTest {
 protected:
  HubReachProgramTest() : HubDesksTest(kUser, kPassword) {
    imap_through_front_ = true;
    desks_through_front_ = true;
    // The hub waits out its reconnects to the mail server and, once back,
    // its first look at the whole mailbox, which ends the incident: at a
    // twentieth of those waits.
    hub_retry_pace_ = "0.05";
  }
  void SetUp() override {
    std::vector<std::string> inbox;
    for (int i = 0; i < kMessages; ++i) inbox.push_back(Mail(i));
    StartServers(inbox);
  }

  Json Look() const {
    auto got = a_.driver->Eval(kLook);
    return got ? *got : Json::object();
  }
  // Waits until the window's look passes `want`; the last look (for the
  // failure) in *seen.
  bool LookUntil(std::chrono::seconds limit, const std::function<bool(const Json&)>& want, Json* seen) const {
    return Within(limit, [&] {
      *seen = Look();
      return seen->is_object() && want(*seen);
    });
  }
  static bool Empty(const Json& look, const char* part) { return !look.contains(part) || look[part].empty(); }
  static bool Says(const Json& look, const char* part, const std::string& words) {
    if (!look.contains(part)) return false;
    for (const auto& t : look[part]) {
      if (t.is_string() && t.get<std::string>().find(words) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(HubReachProgramTest, TheWindowSaysTheSyncServerIsOutOfReachWhileItIsAndNothingStaleOfIt) {
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(a_, "reach-", kMessages); }))
      << "the desktop never mirrored the hub's mail: " << State(a_);
  WaitHubFirstPass();
  if (HasFatalFailure()) return;
  const std::string reach = "Can't reach your sync server";
  Json seen;

  // ---- The hub loses its mail server, and the window says so.
  CutHubIMAP(true);
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return HubEvents("sync_health_degraded") > 0; }))
      << "the hub never counted its mail server lost\n" << testing::ReadFileTail(HubLog(), 4000);
  ASSERT_TRUE(LookUntil(e2e::kSyncWait, [&](const Json& l) { return Says(l, "problems", kUser); },
                        &seen))
      << "the window never said the hub can't get the mail: " << seen.dump() << "\n" << a_.Logs();
  EXPECT_TRUE(Empty(seen, "reach")) << seen.dump();

  // ---- The desktop's way to the hub is cut; the hub gets its mail
  // server back meanwhile, which the desktop cannot hear.
  CutDesks(true);
  CutHubIMAP(false);
  ASSERT_TRUE(LookUntil(kStatusPass, [&](const Json& l) { return Says(l, "reach", reach); }, &seen))
      << "the status line never said the sync server is out of reach: " << seen.dump() << "\n" << a_.Logs();
  EXPECT_TRUE(Says(seen, "reach", "changes wait and go once it answers")) << seen.dump();
  EXPECT_TRUE(Empty(seen, "problems")) << "the hub's word from before the cut is shown as if it held now: " << seen.dump();
  EXPECT_TRUE(Empty(seen, "setup")) << seen.dump();
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return HubEvents("sync_health_recovered") > 0; }))
      << "the hub never got its mail server back\n" << testing::ReadFileTail(HubLog(), 4000);
  seen = Look();
  EXPECT_TRUE(Says(seen, "reach", reach)) << seen.dump();
  EXPECT_TRUE(Empty(seen, "problems")) << seen.dump();
  // What still works: a change made now waits for the hub.
  const std::string read_one = a_.Email(StoredID(1));
  a_.Run(a_.Call("EmailService.MarkEmailRead", Json::array({read_one})));

  // ---- The way is back: the words go, the old trouble stays gone, and
  // the change reaches the hub.
  CutDesks(false);
  ASSERT_TRUE(LookUntil(kStatusPass, [&](const Json& l) { return Empty(l, "reach"); }, &seen))
      << "the status line still says the sync server is out of reach: " << seen.dump() << "\n" << a_.Logs();
  EXPECT_TRUE(Empty(seen, "problems")) << seen.dump();
  const std::string hub_read =
      "SELECT is_read FROM emails WHERE message_id = " + Quoted(StoredID(1)) + " AND is_deleted = 0";
  EXPECT_TRUE(Within(e2e::kSyncWait, [&] { return e2e::QueryOne(HubMailDB(), hub_read) == "1"; }))
      << "the change made while the hub was out of reach never reached it\n" << a_.Logs();
  // New mail comes with the hub's word on the account as it is now.
  ASSERT_FALSE(dovecot_->Append(kUser, "INBOX", Mail(kMessages)));
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(a_, "reach-", kMessages + 1); }))
      << "new mail never reached the desktop: " << State(a_);
  seen = Look();
  EXPECT_TRUE(Empty(seen, "problems")) << "trouble the hub no longer has: " << seen.dump();
  EXPECT_TRUE(Empty(seen, "reach")) << seen.dump();

  // ---- Settings › Accounts, open with the account's details, follows a
  // second cut and its end without being opened again.
  a_.driver->Click("button.open-settings");
  a_.driver->ClickButton(".settings-nav", "Accounts");
  a_.driver->ClickButton(".account-item", "Details");
  auto synced = [&](const Json& l) {
    return Says(l, "badge", "Via sync server") && Says(l, "conn", "Synced by your sync server") && Empty(l, "reach");
  };
  ASSERT_TRUE(LookUntil(std::chrono::seconds(60), synced, &seen)) << seen.dump();
  CutDesks(true);
  ASSERT_TRUE(LookUntil(
      kStatusPass,
      [&](const Json& l) {
        return Says(l, "badge", "Sync server out of reach") && Says(l, "conn", "Sync server out of reach") &&
               Says(l, "reach", reach);
      },
      &seen))
      << "Settings › Accounts did not follow the cut: " << seen.dump() << "\n" << a_.Logs();
  CutDesks(false);
  EXPECT_TRUE(LookUntil(kStatusPass, synced, &seen))
      << "Settings › Accounts did not follow the sync server's return: " << seen.dump() << "\n" << a_.Logs();
}

}  // namespace
}  // namespace kestiva
