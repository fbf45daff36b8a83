// Changes a desktop makes while its sync server is away: every program real
// (the relay behind TLS, the hub as the README starts it, Dovecot as the
// mail server, two desktop programs whose account follows the hub). The hub
// stops for longer than a desktop's quick retries of a change take; on B the
// user flags one message, reads another and archives a third meanwhile.
// Once the hub is back, all three end the same on A, on B, on the hub and on
// the mail server, with nothing failed and nothing left on its way.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/program_db.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using e2e::Desk;
using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "lull@kestiva.test";
constexpr char kPassword[] = "pw-4Tz9-kept-secret";
constexpr int kMessages = 4;
// More tries than a change had before it was given up (six, the last some
// 75 s after the first).
constexpr int kBeyondTheBudget = 7;

std::string StoredID(int i) { return "lull-" + std::to_string(i) + "@kestiva.test"; }

std::string Mail(int i) {
  const time_t at = time(nullptr) - 60 * (kMessages - i);
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@kestiva.test>\r\nTo: " + kUser +
         "\r\nSubject: Lull " + std::to_string(i) + " in the plan\r\nDate: " + date + "\r\nMessage-ID: <" +
         StoredID(i) + ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of lull " +
         std::to_string(i) + ".\r\n";
}

std::vector<std::string> Inbox() {
  std::vector<std::string> out;
  for (int i = 0; i < kMessages; ++i) out.push_back(Mail(i));
  return out;
}

// Every live copy of a message in one database, as "folder:read:flagged",
// sorted and joined with ",".
std::string Copies(const std::string& db, const std::string& mid) {
  return e2e::QueryOne(db,
                       "SELECT group_concat(x, ',') FROM (SELECT ifnull(f.remote_name, '?') || ':' || e.is_read || "
                       "':' || e.is_important AS x FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
                       "WHERE e.message_id = " +
                           Quoted(mid) + " AND e.is_deleted = 0 ORDER BY x)");
}

// Mail operations of a message in one database that are not confirmed.
std::string OpenOps(const std::string& db, const std::string& mid) {
  return e2e::QueryOne(db,
                       "SELECT group_concat(kind || ':' || state || ':' || claims || ':' || last_error, ', ') FROM "
                       "operations WHERE rfc_message_id = " +
                           Quoted(mid) + " AND state IN ('pending', 'inflight', 'failed')");
}

class OfflineProgramTest : public e2e::HubDesksTest {
 protected:
  // B's changes are tried beyond their old budget while the hub is away:
  // at a tenth of the waits between the tries.
  OfflineProgramTest() : HubDesksTest(kUser, kPassword) { desk_retry_pace_ = "0.1"; }
  void SetUp() override { StartServers(Inbox()); }

  std::string Key(int i) const { return std::string(kUser) + "|" + StoredID(i); }

  // Records of the message a desktop has not sent yet.
  std::string Unsent(const Desk& d, int i) const {
    return d.One("SELECT group_concat(namespace || ':' || state, ', ') FROM metasync_outbox WHERE logical_key = " +
                 Quoted(Key(i)));
  }

  // One copy of the message everywhere, the same on both desktops, the hub
  // and the mail server, and nothing of it on its way or failed.
  bool Agree(int i) const {
    const std::string mid = StoredID(i);
    const std::string a = Copies(a_.db, mid);
    return !a.empty() && a.find(',') == std::string::npos && a == Copies(b_.db, mid) &&
           a == Copies(HubMailDB(), mid) && Unsent(a_, i).empty() && Unsent(b_, i).empty() &&
           OpenOps(a_.db, mid).empty() && OpenOps(b_.db, mid).empty() && OpenOps(HubMailDB(), mid).empty() &&
           a == ServerCopies(mid);
  }

  std::string Look(int i) const {
    const std::string mid = StoredID(i);
    return mid + ": A [" + Copies(a_.db, mid) + "] B [" + Copies(b_.db, mid) + "] hub [" +
           Copies(HubMailDB(), mid) + "] server [" + ServerCopies(mid) + "]; operations A [" + OpenOps(a_.db, mid) +
           "] B [" + OpenOps(b_.db, mid) + "] hub [" + OpenOps(HubMailDB(), mid) + "]; unsent A [" + Unsent(a_, i) +
           "] B [" + Unsent(b_, i) + "]\n";
  }

  std::string LookAll() const {
    std::string out;
    for (int i = 0; i < kMessages; ++i) out += Look(i);
    return out;
  }

  // The fewest tries any of B's changes of these messages has had; -1 once
  // one of them was given up.
  int FewestTries() const {
    const std::string ids = "(" + Quoted(StoredID(0)) + ", " + Quoted(StoredID(1)) + ", " + Quoted(StoredID(2)) + ")";
    if (b_.One("SELECT COUNT(*) FROM operations WHERE state = 'failed' AND rfc_message_id IN " + ids) != "0") {
      return -1;
    }
    const std::string n = b_.One("SELECT MIN(claims) FROM operations WHERE rfc_message_id IN " + ids);
    return n.empty() ? 0 : std::stoi(n);
  }
};

TEST_F(OfflineProgramTest, ChangesMadeWhileTheHubIsAwayLandEverywhereOnceItIsBack) {
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(a_, "lull-", kMessages); }))
      << "A never mirrored the hub's mail: " << State(a_);
  JoinSecondDesk(b_, "desktop-b");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(b_, "lull-", kMessages); }))
      << "B never mirrored the hub's mail: " << State(b_);
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Agree(i); })) << "before the outage: " << Look(i);
  }

  // The hub goes away; the relay answers for it that it is offline.
  hub_->Stop(seconds(10));
  hub_.reset();

  auto call = [&](const std::string& method, const std::string& mid) {
    const std::string id = b_.Email(mid);
    ASSERT_FALSE(id.empty()) << mid;
    Json args = method == "EmailService.MarkEmailImportant" ? Json::array({id, true}) : Json::array({id});
    b_.Run(b_.Call(method, args));
  };
  call("EmailService.MarkEmailImportant", StoredID(0));
  call("EmailService.MarkEmailRead", StoredID(1));
  call("EmailService.ArchiveEmail", StoredID(2));

  // The hub stays away until each change has been tried more often than it
  // used to be before it was given up.
  ASSERT_TRUE(Within(seconds(600), [&] {
    const int n = FewestTries();
    return n < 0 || n >= kBeyondTheBudget;
  })) << "B's changes were not tried while the hub was away: "
      << LookAll();
  EXPECT_GE(FewestTries(), 0) << "B gave up a change because the hub was away:\n" << LookAll();

  std::fprintf(stderr, "while the hub was away:\n%s", LookAll().c_str());
  StartHub();

  // Each change, as B made it, ends the same everywhere; message 3, touched
  // by nobody, stays as it was.
  ASSERT_TRUE(Within(seconds(600), [&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!Agree(i)) return false;
    }
    return true;
  })) << "the parties never agreed after the hub came back:\n"
      << LookAll();
  EXPECT_EQ(Copies(a_.db, StoredID(0)), "INBOX:0:1") << LookAll();
  EXPECT_EQ(Copies(a_.db, StoredID(1)), "INBOX:1:0") << LookAll();
  const std::string archived = Copies(a_.db, StoredID(2));
  EXPECT_TRUE(archived.rfind("INBOX:", 0) != 0 && archived.size() > 4) << LookAll();
  EXPECT_EQ(Copies(a_.db, StoredID(3)), "INBOX:0:0") << LookAll();
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), "0") << LookAll();
  std::fprintf(stderr, "once the hub was back:\n%s", LookAll().c_str());
}

}  // namespace
}  // namespace kestiva
