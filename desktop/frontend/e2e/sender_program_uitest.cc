// Two desktops deciding about one sender moments apart end with one
// decision: every program real (the relay behind TLS, the hub as the README
// starts it, Dovecot as the mail server, two desktop programs whose account
// follows the hub). For each pair one desktop decides about a sender it has
// mail from, and 0 to 3 s later the other desktop decides otherwise about
// the same sender (a block and a VIP, in both orders, each desktop first in
// turn). The later decision is the sender's decision on both desktops and
// in the hub's mail database, and the hub's feed holds it live and the
// earlier decision's record as a tombstone; the sender's message lies where
// that decision puts it (Kestiva/Blocked for a block, the inbox for a VIP)
// on both desktops, in the hub and on the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/program_db.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using e2e::Desk;
using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "quill@kestiva.test";
constexpr char kPassword[] = "pw-7Hv2-kept-secret";

struct Pair {
  const char* first;   // the earlier decision
  const char* second;  // the later one, which stands
  int gap_ms;          // from the first decision's answer to the second
  bool a_first;        // desktop A makes the first decision
};
const Pair kPairs[] = {
    {"block", "vip", 0, true},     {"vip", "block", 0, false},   {"block", "vip", 1000, false},
    {"vip", "block", 1000, true},  {"block", "vip", 3000, true}, {"vip", "block", 3000, false},
};
constexpr int kSenders = static_cast<int>(std::size(kPairs));

std::string Sender(int i) { return "fresh" + std::to_string(i) + "@senders.test"; }
std::string StoredID(int i) { return "quill-" + std::to_string(i) + "@kestiva.test"; }

std::string Mail(int i) {
  const time_t at = time(nullptr) - 600 + 60 * i;
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Fresh " + std::to_string(i) + " <" + Sender(i) + ">\r\nTo: " + kUser + "\r\nSubject: Offer " +
         std::to_string(i) + " for the quill\r\nDate: " + date + "\r\nMessage-ID: <" + StoredID(i) +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of offer " + std::to_string(i) +
         ".\r\n";
}

std::vector<std::string> Inbox() {
  std::vector<std::string> out;
  for (int i = 0; i < kSenders; ++i) out.push_back(Mail(i));
  return out;
}

class SenderDecisionProgramTest : public e2e::HubDesksTest {
 protected:
  SenderDecisionProgramTest() : HubDesksTest(kUser, kPassword) {}
  void SetUp() override { StartServers(Inbox()); }

  // The hub's record store of its one user ("" before it exists).
  std::string HubRecordsDB() const {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(HubDir() + "/users", ec)) {
      if (f.path().extension() == ".db") return f.path().string();
    }
    return "";
  }

  std::string Key(int i) const { return std::string(kUser) + "|" + Sender(i); }

  static std::string DecisionIn(const std::string& db, int i) {
    return e2e::QueryOne(db, "SELECT decision FROM sender_preferences WHERE sender_email = " + Quoted(Sender(i)));
  }
  // The hub feed's decision records of the sender, "<kind> live|deleted"
  // in kind order.
  std::string HubRecords(int i) const {
    return e2e::QueryOne(HubRecordsDB(),
                         "SELECT group_concat(x, ', ') FROM (SELECT namespace || (CASE deleted WHEN 0 THEN ' live' "
                         "ELSE ' deleted' END) AS x FROM sync_records WHERE logical_key = " +
                             Quoted(Key(i)) + " AND namespace LIKE 'sender_%' ORDER BY namespace)");
  }
  static std::string Unsent(const Desk& d, const std::string& key) {
    return d.One("SELECT group_concat(namespace || ':' || state, ', ') FROM metasync_outbox WHERE logical_key = " +
                 Quoted(key));
  }
  // Every live copy of the sender's message in one database, by folder.
  static std::string FoldersIn(const std::string& db, int i) {
    return e2e::QueryOne(db,
                         "SELECT group_concat(x, ',') FROM (SELECT ifnull(f.remote_name, '?') AS x FROM emails e LEFT "
                         "JOIN folders f ON f.id = e.folder_id WHERE e.message_id = " +
                             Quoted(StoredID(i)) + " AND e.is_deleted = 0 ORDER BY x)");
  }
  std::string ServerFolders(int i) const {
    auto held = dovecot_->CopiesOf(kUser, StoredID(i));
    if (!held) return "?";
    std::vector<std::string> copies;
    for (const auto& c : *held) copies.push_back(c.mailbox);
    std::sort(copies.begin(), copies.end());
    std::string joined;
    for (const auto& c : copies) joined += (joined.empty() ? "" : ",") + c;
    return joined;
  }

  // The later decision's record live and the earlier one's a tombstone;
  // no other decision of the sender live (a desktop that had the sender in
  // its seeded feed list withdrew that one when it decided).
  bool HubRecordsEnded(int i, const Pair& p) const {
    const std::string records = ", " + HubRecords(i) + ",";
    size_t live = 0;
    for (size_t at = records.find(" live,"); at != std::string::npos; at = records.find(" live,", at + 1)) ++live;
    return live == 1 && records.find(std::string(", sender_") + p.second + " live,") != std::string::npos &&
           records.find(std::string(", sender_") + p.first + " deleted,") != std::string::npos;
  }

  bool DecisionsEnded(int i, const Pair& p) const {
    return DecisionIn(a_.db, i) == p.second && DecisionIn(b_.db, i) == p.second &&
           DecisionIn(HubMailDB(), i) == p.second && HubRecordsEnded(i, p) && Unsent(a_, Key(i)).empty() &&
           Unsent(b_, Key(i)).empty();
  }
  // The sender's message where the decision puts it, one copy everywhere.
  bool MailEnded(int i, const Pair& p) const {
    const std::string want = std::string(p.second) == "block" ? "Kestiva/Blocked" : "INBOX";
    return FoldersIn(a_.db, i) == want && FoldersIn(b_.db, i) == want && FoldersIn(HubMailDB(), i) == want &&
           ServerFolders(i) == want;
  }
  std::string Look(int i) const {
    return "decisions: A " + DecisionIn(a_.db, i) + ", B " + DecisionIn(b_.db, i) + ", hub " +
           DecisionIn(HubMailDB(), i) + "; hub records [" + HubRecords(i) + "]; unsent A [" + Unsent(a_, Key(i)) +
           "] B [" + Unsent(b_, Key(i)) + "]; mail: A [" + FoldersIn(a_.db, i) + "] B [" + FoldersIn(b_.db, i) +
           "] hub [" + FoldersIn(HubMailDB(), i) + "] server [" + ServerFolders(i) + "]";
  }

  void Decide(const Desk& d, int i, const std::string& decision) const {
    const std::string account = d.One("SELECT id FROM accounts WHERE email = " + Quoted(kUser));
    d.Run(d.Call("SenderPreferenceService.SetSenderPreference",
                 Json::array({{{"accountId", std::stoll(account)},
                               {"senderEmail", Sender(i)},
                               {"decision", decision}}})));
  }
};

TEST_F(SenderDecisionProgramTest, TwoDesktopsDecidingAboutOneSenderMomentsApartEndWithTheLaterDecisionEverywhere) {
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(a_, "quill-", kSenders); }))
      << "A never mirrored the hub's mail: " << State(a_);
  JoinSecondDesk(b_, "desktop-b");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(b_, "quill-", kSenders); }))
      << "B never mirrored the hub's mail: " << State(b_);

  for (int i = 0; i < kSenders; ++i) {
    const Pair& p = kPairs[i];
    SCOPED_TRACE(std::string(p.first) + " then " + p.second + ", " + std::to_string(p.gap_ms) + " ms apart, " +
                 (p.a_first ? "A" : "B") + " first, " + Sender(i));
    const Desk& first = p.a_first ? a_ : b_;
    const Desk& second = p.a_first ? b_ : a_;
    Decide(first, i, p.first);
    // The pair's own spacing: the user on the other desktop decides a
    // moment later.
    if (p.gap_ms > 0) std::this_thread::sleep_for(milliseconds(p.gap_ms));
    Decide(second, i, p.second);
    EXPECT_TRUE(Within(e2e::kSyncWait, [&] { return DecisionsEnded(i, p) && MailEnded(i, p); }))
        << "the decisions never ended as " << p.second << ": " << Look(i);
  }
  // What each pair ended with holds still once every pair is done.
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_TRUE(DecisionsEnded(i, kPairs[i]) && MailEnded(i, kPairs[i])) << Sender(i) << ": " << Look(i);
  }
}

}  // namespace
}  // namespace kestiva
