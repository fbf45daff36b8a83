// Conflicting edits made at the same moment on two desktops end with one
// truth: every program real (the relay behind TLS, the hub as the README
// starts it, Dovecot as the mail server, two desktop programs whose account
// follows the hub, B's with copies it synced from the server itself). In
// each wave the desktops make conflicting edits at once, one round of each
// kind: one marks a message read while the other marks it unread, one
// archives a message while the other flags it, one archives a message while
// the other deletes it, both set the same setting to different values, one
// blocks a sender while the other makes the sender a VIP, and on
// conversations of two messages one archives the conversation while the
// other snoozes it or flags it. A message's round has ended when both
// desktops, the hub and the mail server hold each of its messages once, in
// the same folder, with the same read and flagged state (and, for a
// conversation, the same snooze), and nothing of it is still on its way
// (no queued mail operation, no unsent record); the setting's and the
// sender's when both desktops and the hub hold the same one of the two
// values, and the hub's feed holds only that one of the sender's decisions
// live. How long each round took is printed (the goal is 5 s); the test
// only asks that every round ends.
//
// The rounds run is KESTIVA_CONFLICT_ROUNDS (default 21, three waves); the
// longer runs are made by hand, e.g. KESTIVA_CONFLICT_ROUNDS=200.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/program_db.h"

namespace kestiva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using e2e::Desk;
using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "knot@kestiva.test";
constexpr char kPassword[] = "pw-8Rq3-kept-secret";
// The round kinds; each wave has one of each.
enum Kind {
  kReadUnread,
  kArchiveFlag,
  kArchiveDelete,
  kSetting,
  kSenderDecision,
  kThreadArchiveSnooze,
  kThreadArchiveFlag,
  kKinds
};
const char* const kKindNames[kKinds] = {"read / unread",   "archive / flag",
                                        "archive / delete", "setting",
                                        "block / VIP",      "conversation archive / snooze",
                                        "conversation archive / flag"};
// The rounds a run makes unless KESTIVA_CONFLICT_ROUNDS says otherwise: a
// few waves of every kind.
constexpr int kDefaultRounds = 3 * kKinds;
int RoundsToRun() {
  const char* v = std::getenv("KESTIVA_CONFLICT_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : kDefaultRounds;
}
const int kRounds = RoundsToRun();
const int kWaves = (kRounds + kKinds - 1) / kKinds;
// Each wave's messages: one each for the two message rounds and two each
// for the two conversation rounds (a message and the reply to it); and a
// few after them that the read rounds take in turn.
constexpr int kPerWave = 6;
constexpr int kReadMessages = 5;
const int kMessages = kPerWave * kWaves + kReadMessages;
// What one wave may take on a loaded machine before the test calls it a
// state that never ends.
constexpr auto kRoundLimit = seconds(90);

std::string StoredID(int i) { return "knot-" + std::to_string(i) + "@kestiva.test"; }

// The conversation rounds' messages are the third to sixth of a wave: the
// fourth answers the third, the sixth the fifth.
bool IsReply(int i) { return i < kPerWave * kWaves && (i % kPerWave == 3 || i % kPerWave == 5); }

std::string Mail(int i) {
  const time_t at = time(nullptr) - 60 * (kMessages - i);
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  const int topic = IsReply(i) ? i - 1 : i;
  std::string thread;
  if (IsReply(i)) thread = "In-Reply-To: <" + StoredID(i - 1) + ">\r\nReferences: <" + StoredID(i - 1) + ">\r\n";
  return "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@kestiva.test>\r\nTo: " + kUser +
         "\r\nSubject: " + (IsReply(i) ? "Re: " : "") + "Knot " + std::to_string(topic) +
         " on the shared plan\r\nDate: " + date + "\r\nMessage-ID: <" + StoredID(i) + ">\r\n" + thread +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of knot " + std::to_string(i) +
         ".\r\n";
}

// The conversations of the archive / snooze test: a message and two
// replies, each answering the one before.
constexpr int kConversations = 20;
constexpr int kTwines = 3;
std::string TwineID(int k, int n) {
  return "twine-" + std::to_string(k) + (n ? "-re" + std::to_string(n) : "") + "@kestiva.test";
}
std::string TwineMail(int k, int n) {
  const time_t at = time(nullptr) - 3600 + 60 * k + 10 * n;
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  const std::string c = std::to_string(k);
  std::string thread;
  if (n > 0) {
    std::string refs;
    for (int i = 0; i < n; ++i) refs += (i ? " <" : "<") + TwineID(k, i) + ">";
    thread = "In-Reply-To: <" + TwineID(k, n - 1) + ">\r\nReferences: " + refs + "\r\n";
  }
  return "From: Twine " + c + "." + std::to_string(n) + " <twine" + c + "-" + std::to_string(n) +
         "@kestiva.test>\r\nTo: " + kUser + "\r\nSubject: " + (n ? "Re: " : "") + "Twine " + c +
         " for the rigging\r\nDate: " + date + "\r\nMessage-ID: <" + TwineID(k, n) + ">\r\n" + thread +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of twine " + c + ".\r\n";
}

std::vector<std::string> Inbox() {
  std::vector<std::string> out;
  for (int i = 0; i < kMessages; ++i) out.push_back(Mail(i));
  for (int k = 0; k < kConversations; ++k) {
    for (int n = 0; n < kTwines; ++n) out.push_back(TwineMail(k, n));
  }
  return out;
}

// The sender of a wave's decision round: an address no mail came from.
std::string Decided(int wave) { return "decided-" + std::to_string(wave) + "@senders.test"; }

// Every live copy of a message in one database, as "folder:read:flagged",
// sorted and joined with ",".
std::string Copies(const std::string& db, const std::string& mid) {
  return e2e::QueryOne(db,
                    "SELECT group_concat(x, ',') FROM (SELECT ifnull(f.remote_name, '?') || ':' || e.is_read || ':' || "
                    "e.is_important AS x FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
                    "WHERE e.message_id = " +
                        Quoted(mid) + " AND e.is_deleted = 0 ORDER BY x)");
}

// Mail operations of a message still queued or running in one database.
std::string OpenOps(const std::string& db, const std::string& mid) {
  return e2e::QueryOne(db, "SELECT group_concat(kind || ':' || state || ':' || attempts || ':' || last_error, ', ') FROM "
                        "operations WHERE rfc_message_id = " +
                            Quoted(mid) + " AND state IN ('pending', 'inflight')");
}

// Records of a key a desktop has not sent yet.
std::string Unsent(const Desk& d, const std::string& key) {
  return d.One("SELECT group_concat(namespace || ':' || state, ', ') FROM metasync_outbox WHERE logical_key = " +
               Quoted(key));
}

// A time `days` from now, as a snooze asks for it.
std::string InDays(int days) {
  const time_t at = time(nullptr) + days * 86400;
  char text[32];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string WorkingMinutes(const std::string& db) {
  return e2e::QueryOne(db, "SELECT json_extract(value, '$.meetingMinutes') FROM user_settings WHERE scope = 'global' AND "
                        "key = 'calendar.working_hours'");
}

struct Round {
  Kind kind;
  int message = -1;      // the test message (a conversation's first), or -1
  int values[2] = {};    // the setting's value on A and on B
  int wave = 0;
  std::string converged; // the state every party ended with
  double ms = -1;        // from the edits to that state
  std::string at_goal;   // what was still apart when the 5 s had passed
};

// What a round was about, for the messages of the test: " on <message>",
// " on <sender>", or nothing for the setting.
std::string Subject(const Round& r) {
  if (r.kind == kSenderDecision) return " on " + Decided(r.wave);
  return r.message >= 0 ? " on " + StoredID(r.message) : std::string();
}

class ConflictProgramTest : public e2e::HubDesksTest {
 protected:
  ConflictProgramTest() : HubDesksTest(kUser, kPassword) {
    imap_through_front_ = true;
    // The tests that cut the hub's way to the mail server walk the waits
    // of what the hub owes the server, beyond the quick tries a change once
    // had, and its reconnects: at a twentieth of their waits. The others
    // meet the schedules as a user does.
    const std::string_view name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.find("WhileTheHubCannotReachTheServer") != std::string_view::npos) hub_retry_pace_ = "0.05";
  }
  void SetUp() override { StartServers(Inbox()); }

  // Both desktops follow the hub, every test message is the same
  // everywhere, and each conversation is one on both desktops.
  void ConnectBoth() {
    ConnectFirstDesk(a_, "desktop-a");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(a_, "knot-", kMessages); }))
        << "A never mirrored the hub's mail: " << State(a_);
    JoinSecondDesk(b_, "desktop-b");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(b_, "knot-", kMessages); }))
        << "B never mirrored the hub's mail: " << State(b_);
    for (int i = 0; i < kMessages; ++i) {
      Round r{kReadUnread, i, {}, 0, "", -1, ""};
      ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Ended(r); }))
          << StoredID(i) << " differs before the first wave: " << Look(r);
      if (!IsReply(i)) continue;
      for (const Desk* d : {&a_, &b_}) {
        auto thread_of = [&](int m) {
          return d->One("SELECT thread_id FROM emails WHERE id = " + Quoted(d->Email(StoredID(m))));
        };
        ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return !thread_of(i).empty() && thread_of(i) == thread_of(i - 1); }))
            << d->name << ": " << StoredID(i) << " is not in the conversation of " << StoredID(i - 1);
      }
    }
  }

  std::string Key(int i) const { return std::string(kUser) + "|" + StoredID(i); }
  std::string SenderKey(const std::string& sender) const { return std::string(kUser) + "|" + sender; }
  std::string SenderKey(int wave) const { return SenderKey(Decided(wave)); }

  // The sender's decision once it has ended: "block" or "vip" on both
  // desktops and in the hub's mail database alike, the hub's feed holding
  // that one live and the other as a deletion (and no other live: a sender
  // with mail may have had a decision seeded before, which the first
  // decision withdrew), and nothing of it unsent; "" before.
  std::string DecisionEverywhere(const std::string& sender) const {
    const std::string a = DecisionIn(a_.db, sender);
    if ((a != "block" && a != "vip") || a != DecisionIn(b_.db, sender) || a != DecisionIn(HubMailDB(), sender)) {
      return "";
    }
    const std::string key = SenderKey(sender);
    const std::string records = ", " + HubDecisionRecords(key) + ",";
    size_t live = 0;
    for (size_t at = records.find(" live,"); at != std::string::npos; at = records.find(" live,", at + 1)) ++live;
    const std::string other = a == "block" ? "vip" : "block";
    const bool ended = live == 1 && records.find(", sender_" + a + " live,") != std::string::npos &&
                       records.find(", sender_" + other + " deleted,") != std::string::npos &&
                       Unsent(a_, key).empty() && Unsent(b_, key).empty();
    return ended ? a : "";
  }

  // The messages of a message round: one, or a conversation's two.
  static std::vector<int> Messages(const Round& r) {
    if (r.kind == kThreadArchiveSnooze || r.kind == kThreadArchiveFlag) return {r.message, r.message + 1};
    return {r.message};
  }

  // The hub's database of the user's records.
  std::string HubRecordsDB() const {
    std::error_code ec;
    std::string db;
    for (const auto& f : std::filesystem::directory_iterator(HubDir() + "/users", ec)) {
      if (f.path().extension() == ".db") db = f.path().string();
    }
    return db;
  }
  // The sender's decision in one database.
  static std::string DecisionIn(const std::string& db, const std::string& sender) {
    return e2e::QueryOne(db, "SELECT decision FROM sender_preferences WHERE sender_email = " + Quoted(sender));
  }
  // The hub feed's decision records of the sender, "<kind> live|deleted"
  // in kind order.
  std::string HubDecisionRecords(const std::string& key) const {
    return e2e::QueryOne(HubRecordsDB(),
                         "SELECT group_concat(x, ', ') FROM (SELECT namespace || (CASE deleted WHEN 0 THEN ' live' "
                         "ELSE ' deleted' END) AS x FROM sync_records WHERE logical_key = " +
                             Quoted(key) + " AND namespace LIKE 'sender_%' ORDER BY namespace)");
  }
  // Whether a live copy of the message waits snoozed in one database.
  static std::string Snoozed(const std::string& db, const std::string& mid) {
    return e2e::QueryOne(db, "SELECT COUNT(*) FROM email_snooze s JOIN emails e ON e.id = s.email_id WHERE "
                             "e.message_id = " + Quoted(mid) + " AND e.is_deleted = 0 AND s.fired_at IS NULL");
  }

  // Whether the parties agree on a message and nothing of it is on its way;
  // the cheap looks first, the mail server's last.
  bool MessageEnded(int i) const { return MessageEnded(StoredID(i)); }
  bool MessageEnded(const std::string& mid) const {
    const std::string hub = HubMailDB();
    const std::string key = std::string(kUser) + "|" + mid;
    const std::string a = Copies(a_.db, mid);
    if (a.empty() || a.find(',') != std::string::npos || a != Copies(b_.db, mid) || a != Copies(hub, mid)) return false;
    return Unsent(a_, key).empty() && Unsent(b_, key).empty() && OpenOps(a_.db, mid).empty() &&
           OpenOps(b_.db, mid).empty() && OpenOps(hub, mid).empty() && a == ServerCopies(mid);
  }
  // What each party holds of one message, for a failure.
  std::string LookAt(const std::string& mid) const {
    const std::string hub = HubMailDB(), key = std::string(kUser) + "|" + mid;
    return mid + ": A [" + Copies(a_.db, mid) + "] B [" + Copies(b_.db, mid) + "] hub [" + Copies(hub, mid) +
           "] server [" + ServerCopies(mid) + "]; queued A [" + OpenOps(a_.db, mid) + "] B [" + OpenOps(b_.db, mid) +
           "] hub [" + OpenOps(hub, mid) + "]; unsent A [" + Unsent(a_, key) + "] B [" + Unsent(b_, key) +
           "]; snoozed A " + Snoozed(a_.db, mid) + " B " + Snoozed(b_.db, mid) + " hub " + Snoozed(hub, mid);
  }

  // Whether the parties agree on a round and nothing of it is on its way.
  bool Ended(const Round& r) const {
    const std::string hub = HubMailDB();
    if (r.kind == kSetting) {
      const std::string a = WorkingMinutes(a_.db);
      return (a == std::to_string(r.values[0]) || a == std::to_string(r.values[1])) && a == WorkingMinutes(b_.db) &&
             a == WorkingMinutes(hub) && Unsent(a_, "user").empty() && Unsent(b_, "user").empty();
    }
    if (r.kind == kSenderDecision) return !DecisionEverywhere(Decided(r.wave)).empty();
    for (int i : Messages(r)) {
      if (!MessageEnded(i)) return false;
    }
    return r.kind != kThreadArchiveSnooze || !SnoozesApart(r);
  }

  // Whether the parties hold different snoozes of a conversation's
  // messages (a snooze still to come back that is not everywhere).
  bool SnoozesApart(const Round& r) const {
    const std::string hub = HubMailDB();
    for (int i : Messages(r)) {
      const std::string mid = StoredID(i), a = Snoozed(a_.db, mid);
      if (a != Snoozed(b_.db, mid) || a != Snoozed(hub, mid)) return true;
    }
    return false;
  }

  // What each party holds of a round now.
  std::string Look(const Round& r) const {
    const std::string hub = HubMailDB();
    if (r.kind == kSetting) {
      return "A " + WorkingMinutes(a_.db) + ", B " + WorkingMinutes(b_.db) + ", hub " + WorkingMinutes(hub) +
             "; unsent A [" + Unsent(a_, "user") + "] B [" + Unsent(b_, "user") + "]";
    }
    if (r.kind == kSenderDecision) {
      const std::string sender = Decided(r.wave);
      return "A " + DecisionIn(a_.db, sender) + ", B " + DecisionIn(b_.db, sender) + ", hub " +
             DecisionIn(hub, sender) + "; hub records [" + HubDecisionRecords(SenderKey(r.wave)) + "]; unsent A [" +
             Unsent(a_, SenderKey(r.wave)) + "] B [" + Unsent(b_, SenderKey(r.wave)) + "]";
    }
    std::string out;
    for (int i : Messages(r)) {
      const std::string mid = StoredID(i);
      if (!out.empty()) out += "; ";
      if (Messages(r).size() > 1) out += mid + ": ";
      out += "A [" + Copies(a_.db, mid) + "] B [" + Copies(b_.db, mid) + "] hub [" + Copies(hub, mid) + "] server [" +
             ServerCopies(mid) + "]; queued A [" + OpenOps(a_.db, mid) + "] B [" + OpenOps(b_.db, mid) + "] hub [" +
             OpenOps(hub, mid) + "]; unsent A [" + Unsent(a_, Key(i)) + "] B [" + Unsent(b_, Key(i)) + "]";
      if (r.kind == kThreadArchiveSnooze) {
        out += "; snoozed A " + Snoozed(a_.db, mid) + " B " + Snoozed(b_.db, mid) + " hub " + Snoozed(hub, mid);
      }
    }
    return out;
  }

  // The hub's log lines that name the message, for a round that never ended.
  std::string LogLinesOf(const std::string& mid) const { return LinesNaming({HubLog()}, {mid}, 20000); }
  // The lines of the files that name one of `names`, the last `keep` bytes.
  static std::string LinesNaming(const std::vector<std::string>& files, const std::vector<std::string>& names,
                                 size_t keep) {
    std::string lines;
    for (const auto& file : files) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        for (const auto& n : names) {
          if (line.find(n) != std::string::npos) {
            lines += line + "\n";
            break;
          }
        }
      }
    }
    return lines.size() > keep ? lines.substr(lines.size() - keep) : lines;
  }

  // The hub's rows and operations of the message, settled or not.
  std::string HubRowsOf(const std::string& mid) const {
    return "hub rows: " +
           e2e::QueryOne(HubMailDB(),
                         "SELECT group_concat(e.id || ' ' || ifnull(f.remote_name, '?') || ' uid ' || e.uid || ' ' || "
                         "e.provider_message_id || ' deleted ' || e.is_deleted, '; ') FROM emails e LEFT JOIN folders "
                         "f ON f.id = e.folder_id WHERE e.message_id = " +
                             Quoted(mid)) +
           "\nhub operations: " +
           e2e::QueryOne(HubMailDB(),
                         "SELECT group_concat(email_id || ' ' || kind || ' ' || state || ' from ' || source_remote || "
                         "' ' || provider_msgid || ' ' || payload || ' ' || last_error, '; ') FROM operations WHERE "
                         "rfc_message_id = " +
                             Quoted(mid)) +
           "\n";
  }

  // What the hub did with a round's message, for a round that did not end
  // as it should: its log, its rows, its operations, the tombstones it fed;
  // and what each desktop did with it.
  std::string HubStoryOf(const Round& r) const {
    if (r.kind == kSenderDecision) return SenderStoryOf(Decided(r.wave));
    if (r.message < 0) return std::string();
    std::string story;
    for (int i : Messages(r)) {
      story += HubStoryOfMessage(StoredID(i));
      for (const Desk* d : {&a_, &b_}) story += DeskStoryOfMessage(*d, StoredID(i));
    }
    return story;
  }
  // A desktop's rows of the message, deleted ones too, with their snoozes
  // and operations, and the lines of its log that name the message or one
  // of its rows.
  static std::string DeskStoryOfMessage(const Desk& d, const std::string& mid) {
    std::ostringstream what;
    what << "\n" << d.name << " rows of " << mid << ": "
         << d.One("SELECT group_concat(e.id || ' ' || ifnull(f.remote_name, '?') || ' uid ' || e.uid || ' deleted ' || "
                  "e.is_deleted || ' snooze ' || ifnull(s.snooze_until || '/' || ifnull(s.fired_at, '-'), 'none'), "
                  "'; ') FROM emails e LEFT JOIN folders f ON f.id = e.folder_id LEFT JOIN email_snooze s ON "
                  "s.email_id = e.id WHERE e.message_id = " +
                  Quoted(mid))
         << "\n" << d.name << " operations: "
         << d.One("SELECT group_concat(email_id || ' ' || kind || ' ' || state || ' ' || payload || ' ' || "
                  "last_error, '; ') FROM operations WHERE rfc_message_id = " +
                  Quoted(mid))
         << "\n" << d.name << " outbox: "
         << d.One("SELECT group_concat(namespace || ' ' || logical_key || ' ' || state, '; ') FROM metasync_outbox "
                  "WHERE logical_key LIKE " +
                  Quoted("%" + mid + "%"))
         << "\n";
    std::vector<std::string> names{mid};
    // Rows gone are still named by their operations.
    std::istringstream ids(d.One("SELECT group_concat(id, ' ') FROM (SELECT id FROM emails WHERE message_id = " +
                                 Quoted(mid) + " UNION SELECT email_id FROM operations WHERE rfc_message_id = " +
                                 Quoted(mid) + ")"));
    for (std::string id; ids >> id;) names.push_back(id);
    what << d.name << "'s log of it:\n" << DeskLogLines(d, names);
    return what.str();
  }
  // The lines of a desktop's logs that name one of `names` (the last 12 KB).
  static std::string DeskLogLines(const Desk& d, const std::vector<std::string>& names) {
    std::error_code ec;
    std::vector<std::string> files{d.log};
    for (const auto& f : std::filesystem::directory_iterator(d.data + "/logs", ec)) files.push_back(f.path().string());
    return LinesNaming(files, names, 12000);
  }
  // A sender round's story: the hub's records of the sender with their
  // clocks and its log lines, each desktop's clocks of the sender's kinds
  // and its log lines.
  std::string SenderStoryOf(const std::string& sender) const {
    const std::string hub_db = HubRecordsDB();
    const std::string key = SenderKey(sender);
    std::ostringstream what;
    what << "\nhub records: "
         << e2e::QueryOne(hub_db, "SELECT group_concat(namespace || ' ' || hlc || ' deleted ' || deleted || ' seq ' || "
                                  "server_seq, '; ') FROM sync_records WHERE logical_key = " +
                                      Quoted(key))
         << "\nthe hub's log of it:\n"
         << LogLinesOf(sender);
    for (const Desk* d : {&a_, &b_}) {
      what << d->name << " clocks: "
           << d->One("SELECT group_concat(namespace || ' ' || hlc, '; ') FROM metasync_applied_hlc WHERE logical_key = " +
                     Quoted(key))
           << "\n" << d->name << "'s log of it:\n" << DeskLogLines(*d, {sender});
    }
    return what.str();
  }
  std::string HubStoryOfMessage(const std::string& mid) const {
    std::ostringstream what;
    what << "\nthe hub's log of it:\n" << LogLinesOf(mid) << HubRowsOf(mid) << "hub tombstones: "
         << e2e::QueryOne(HubMailDB(), "SELECT group_concat(feed_seq || ' ' || folder_name, '; ') FROM "
                                       "email_feed_tombstones WHERE message_id = " + Quoted(mid))
         << "\n";
    // The drainer's lines name the hub's row, not the message; a row gone
    // is still named by its operations.
    std::istringstream ids(e2e::QueryOne(
        HubMailDB(), "SELECT group_concat(id, ' ') FROM (SELECT id FROM emails WHERE message_id = " + Quoted(mid) +
                         " UNION SELECT email_id FROM operations WHERE rfc_message_id = " + Quoted(mid) + ")"));
    for (std::string id; ids >> id;) what << "the hub's log of its row " << id << ":\n" << LogLinesOf(id);
    return what.str();
  }

  // The page's calls of one side of a wave, made together.
  std::string Edits(const Desk& d, int side, int wave, const std::vector<Round>& rounds) const {
    std::string calls;
    auto call = [&](const std::string& method, const Json& args) {
      calls += "kestiva.callByName(" + Json("services." + method).dump() + ", " + args.dump() + "),";
    };
    // The sides swap their parts every wave.
    const bool first = (side + wave) % 2 == 0;
    std::string setting;
    const std::string account = d.One("SELECT id FROM accounts WHERE email = " + Quoted(kUser));
    const std::string group = d.One("SELECT group_id FROM accounts WHERE email = " + Quoted(kUser));
    for (const Round& r : rounds) {
      const std::string id = r.message >= 0 ? d.Email(StoredID(r.message)) : "";
      const std::string thread =
          r.message >= 0 ? d.One("SELECT thread_id FROM emails WHERE id = " + Quoted(id)) : std::string();
      switch (r.kind) {
        case kSenderDecision:
          call("SenderPreferenceService.SetSenderPreference",
               Json::array({{{"accountId", std::stoll(account)}, {"senderEmail", Decided(r.wave)},
                             {"decision", first ? "block" : "vip"}}}));
          break;
        case kThreadArchiveSnooze:
          if (first) {
            call("EmailService.ArchiveThread", Json::array({thread, std::stoll(group)}));
          } else {
            call("EmailService.Snooze", Json::array({{{"emailId", d.Email(StoredID(r.message + 1))},
                                                      {"snoozeUntil", InDays(3)}, {"condition", "always"}}}));
          }
          break;
        case kThreadArchiveFlag:
          if (first) {
            call("EmailService.ArchiveThread", Json::array({thread, std::stoll(group)}));
          } else {
            call("EmailService.MarkThreadImportant", Json::array({thread, std::stoll(group), true}));
          }
          break;
        case kReadUnread:
          call(first ? "EmailService.MarkEmailRead" : "EmailService.MarkEmailUnread", Json::array({id}));
          break;
        case kArchiveFlag:
          if (first) {
            call("EmailService.ArchiveEmail", Json::array({id}));
          } else {
            call("EmailService.MarkEmailImportant", Json::array({id, true}));
          }
          break;
        case kArchiveDelete:
          call(first ? "EmailService.ArchiveEmail" : "EmailService.DeleteEmail", Json::array({id}));
          break;
        case kSetting:
          setting = "(async () => { const h = await kestiva.callByName('services.CalendarService.GetWorkingHours', "
                    "[]); h.meetingMinutes = " +
                    std::to_string(r.values[side]) +
                    "; return kestiva.callByName('services.CalendarService.SetWorkingHours', [h]); })(),";
          break;
        case kKinds:
          break;
      }
    }
    // Every call is made whatever the others answer; the refusals come back.
    return "const got = await Promise.allSettled([" + calls + setting +
           "]); return got.filter((g) => g.status === 'rejected').map((g) => String(g.reason?.message ?? g.reason));";
  }
};

TEST_F(ConflictProgramTest, ConflictingEditsEndTheSameOnBothDesktopsTheHubAndTheServer) {
  ConnectBoth();
  if (HasFatalFailure()) return;

  std::vector<Round> all;
  int came_too_late = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    const int base = kPerWave * wave;
    std::vector<Round> rounds = {
        {kReadUnread, kPerWave * kWaves + wave % kReadMessages, {}, wave, "", -1, ""},
        {kArchiveFlag, base, {}, wave, "", -1, ""},
        {kArchiveDelete, base + 1, {}, wave, "", -1, ""},
        {kSetting, -1, {}, wave, "", -1, ""},
        {kSenderDecision, -1, {}, wave, "", -1, ""},
        {kThreadArchiveSnooze, base + 2, {}, wave, "", -1, ""},
        {kThreadArchiveFlag, base + 4, {}, wave, "", -1, ""},
    };
    // The last wave makes only what is left of the rounds asked for.
    rounds.resize(std::min<size_t>(rounds.size(), static_cast<size_t>(kRounds - wave * kKinds)));
    // Two of the values the setting takes (15 to 240 minutes in steps of
    // 15), neither the one it holds now, so that the round ends only once
    // the edits are in.
    const std::string now = WorkingMinutes(a_.db);
    for (Round& r : rounds) {
      if (r.kind != kSetting) continue;
      for (int i = 0, k = 0; k < 2; ++i) {
        const int v = 15 * (1 + (2 * wave + i) % 16);
        if (std::to_string(v) != now) r.values[k++] = v;
      }
    }
    const std::string at_a = Edits(a_, 0, wave, rounds), at_b = Edits(b_, 1, wave, rounds);
    const auto start = std::chrono::steady_clock::now();
    auto edit_a = std::async(std::launch::async, [&] { return a_.driver->Eval(at_a, seconds(60)); });
    auto edit_b = std::async(std::launch::async, [&] { return b_.driver->Eval(at_b, seconds(60)); });
    for (auto* edit : {&edit_a, &edit_b}) {
      auto done = edit->get();
      ASSERT_TRUE(done) << "wave " << wave << ": " << done.error().Message();
      ASSERT_TRUE(done->is_array()) << "wave " << wave << ": " << done->dump();
      // An archive or delete that reaches a desktop just after the other
      // desktop's delete removed the message there is refused in words; the
      // round still has to end the same everywhere. Nothing else may fail.
      for (const Json& why : *done) {
        const std::string text = why.is_string() ? why.get<std::string>() : why.dump();
        if (text.find("the message is no longer here") != std::string::npos) {
          ++came_too_late;
          continue;
        }
        ADD_FAILURE() << "wave " << wave << ": " << text;
      }
    }
    size_t open = rounds.size();
    Within(
        kRoundLimit,
        [&] {
          for (Round& r : rounds) {
            if (r.ms >= 0) continue;
            if (!Ended(r)) {
              if (r.at_goal.empty() && std::chrono::steady_clock::now() - start > seconds(5)) r.at_goal = Look(r);
              continue;
            }
            r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            r.converged = Look(r);
            --open;
          }
          return open == 0;
        },
        milliseconds(100));
    // A round that never ended fails the test; the waves after it go on,
    // so that a long run tells how many of its rounds ended.
    for (const Round& r : rounds) {
      if (r.ms >= 0) continue;
      std::ostringstream what;
      what << "wave " << wave << ", " << kKindNames[r.kind] << " round" << Subject(r) << " never ended: " << Look(r)
           << HubStoryOf(r);
      ADD_FAILURE() << what.str();
    }
    all.insert(all.end(), rounds.begin(), rounds.end());
  }

  // What each round ended with is what every party holds still.
  int ended = 0;
  for (const Round& r : all) {
    if (r.ms < 0) continue;
    ++ended;
    if (r.kind == kSetting || r.kind == kReadUnread) continue;  // taken on by later waves
    EXPECT_EQ(Look(r), r.converged) << kKindNames[r.kind] << Subject(r) << HubStoryOf(r);
  }
  std::fprintf(stderr, "%d of %zu rounds ended the same everywhere\n", ended, all.size());

  // The figures: per kind and for all rounds, the median and the longest.
  auto figures = [](std::vector<double> ms) {
    if (ms.empty()) return std::string("0 rounds");
    std::sort(ms.begin(), ms.end());
    char text[96];
    std::snprintf(text, sizeof text, "%zu rounds, median %.0f ms, max %.0f ms, %zu over 5 s", ms.size(),
                  ms[ms.size() / 2], ms.back(),
                  static_cast<size_t>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 5000; })));
    return std::string(text);
  };
  std::vector<double> every;
  for (int k = 0; k < kKinds; ++k) {
    std::vector<double> ms;
    for (const Round& r : all) {
      if (r.kind == k && r.ms >= 0) ms.push_back(r.ms);
    }
    every.insert(every.end(), ms.begin(), ms.end());
    std::fprintf(stderr, "%s: %s\n", kKindNames[k], figures(ms).c_str());
  }
  std::fprintf(stderr, "all: %s; %d edits came after the other desktop's delete\n", figures(every).c_str(),
               came_too_late);
  for (const Round& r : all) {
    if (r.at_goal.empty()) continue;
    std::fprintf(stderr, "%s round%s took %.0f ms; at 5 s: %s\n", kKindNames[r.kind], Subject(r).c_str(), r.ms,
                 r.at_goal.c_str());
  }
}

// A block and a VIP of one sender, made on the two desktops 5 ms apart
// while the hub cannot reach the mail server, end as one decision; once the
// hub reaches the server again, the sender's message lies where that
// decision puts it (Kestiva/Blocked for a block, the inbox for a VIP) on
// both desktops, in the hub's own rows and on the server, and nothing of it
// is still on its way. Two outages: in the first the account has no Blocked
// folder yet (its first block), in the second it has.
TEST_F(ConflictProgramTest, DecisionsMadeWhileTheHubCannotReachTheServerEndWithTheMailWhereTheyPutIt) {
  ConnectBoth();
  if (HasFatalFailure()) return;
  struct Pair {
    const char* first;
    const char* second;
    bool a_first;
  };
  const Pair pairs[] = {{"block", "vip", true}, {"vip", "block", false}, {"block", "vip", false},
                        {"vip", "block", true}};
  // Messages that are no conversation's, one pair for each one's sender:
  // the first outage's, then the second's.
  const std::vector<int> outages[] = {{0, 1, kPerWave, kPerWave + 1},
                                      {2 * kPerWave, 2 * kPerWave + 1, 3 * kPerWave, 3 * kPerWave + 1}};
  auto sender = [](int i) { return "sender" + std::to_string(i) + "@kestiva.test"; };
  auto decide = [&](const Desk& d, int i, const char* decision) {
    const std::string account = d.One("SELECT id FROM accounts WHERE email = " + Quoted(kUser));
    const std::string body =
        d.Call("SenderPreferenceService.SetSenderPreference",
               Json::array({{{"accountId", std::stoll(account)}, {"senderEmail", sender(i)}, {"decision", decision}}}));
    return std::async(std::launch::async, [&d, body] { return d.driver->Eval(body, seconds(60)); });
  };

  for (const std::vector<int>& messages : outages) {
    CutHubIMAP(true);
    for (size_t k = 0; k < messages.size(); ++k) {
      const Pair& p = pairs[k % std::size(pairs)];
      auto one = decide(p.a_first ? a_ : b_, messages[k], p.first);
      std::this_thread::sleep_for(milliseconds(5));
      auto two = decide(p.a_first ? b_ : a_, messages[k], p.second);
      for (auto* made : {&one, &two}) {
        auto got = made->get();
        ASSERT_TRUE(got) << sender(messages[k]) << ": " << got.error().Message();
      }
    }
    // The decisions travel as records, which need no mail server.
    for (int i : messages) {
      ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return !DecisionEverywhere(sender(i)).empty(); }))
          << sender(i) << ": the decision never ended: A " << DecisionIn(a_.db, sender(i)) << ", B "
          << DecisionIn(b_.db, sender(i)) << ", hub " << DecisionIn(HubMailDB(), sender(i))
          << SenderStoryOf(sender(i));
    }
    // Long enough that the hub's moves owed to the server have been tried
    // beyond the quick tries they once had, waiting for it (together, one
    // try a wait) without spending an attempt.
    const std::string moves = "FROM operations WHERE state = 'pending' AND kind = 'move'";
    ASSERT_TRUE(e2e::WaitUntil(
        "the hub's moves owed to the server to wait for it beyond their quick tries", std::chrono::seconds(300),
        [&] {
          return e2e::QueryOne(HubMailDB(), "SELECT COUNT(*) " + moves) != "0" &&
                 e2e::QueryOne(HubMailDB(), "SELECT COUNT(*) " + moves + " AND waiting_server = 0") == "0" &&
                 e2e::QueryOne(HubMailDB(), "SELECT MAX(claims) >= 7 " + moves) == "1";
        },
        [&] {
          return "the hub's pending moves: " +
                 e2e::QueryOne(HubMailDB(), "SELECT group_concat(rfc_message_id || ' after ' || claims || ' tries: ' "
                                            "|| last_error, '; ') " +
                                                moves);
        },
        seconds(2)));
    EXPECT_EQ(e2e::QueryOne(HubMailDB(), "SELECT SUM(attempts) " + moves), "0")
        << "the hub spent attempts on a server that did not answer";
    CutHubIMAP(false);
    for (int i : messages) {
      const std::string decision = DecisionEverywhere(sender(i));
      const std::string folder = decision == "block" ? "Kestiva/Blocked" : "INBOX";
      const Round r{kArchiveFlag, i, {}, 0, "", -1, ""};
      EXPECT_TRUE(Within(e2e::kSyncWait, [&] {
        return MessageEnded(i) && Copies(a_.db, StoredID(i)).starts_with(folder + ":");
      })) << sender(i) << " is a " << (decision.empty() ? "?" : decision) << " now, so " << StoredID(i)
          << " belongs in " << folder << ": " << Look(r) << HubStoryOf(r) << SenderStoryOf(sender(i));
    }
  }
}

// Snoozes made on the two desktops while the hub cannot reach the mail
// server, the account's first among them (it has no Snoozed folder yet),
// each made once the hub has tried to carry the one before: once the hub
// reaches the server again, every message lies in Kestiva/Snoozed on both
// desktops, in the hub's rows and on the server, snoozed everywhere, with
// nothing of it still on its way, and the hub's rows are the ones it held
// before the outage (the marks, notes and snoozes of a message hang on its
// row).
TEST_F(ConflictProgramTest, SnoozesMadeWhileTheHubCannotReachTheServerLandThereOnceItIsBack) {
  ConnectBoth();
  if (HasFatalFailure()) return;
  // Messages that are no conversation's.
  const std::vector<int> messages = {0, 1, kPerWave, kPerWave + 1};
  auto hub_row = [&](int i) {
    return e2e::QueryOne(HubMailDB(),
                         "SELECT id FROM emails WHERE message_id = " + Quoted(StoredID(i)) + " AND is_deleted = 0");
  };
  std::map<int, std::string> before;
  for (int i : messages) {
    before[i] = hub_row(i);
    ASSERT_FALSE(before[i].empty()) << StoredID(i);
  }
  CutHubIMAP(true);
  for (size_t k = 0; k < messages.size(); ++k) {
    const Desk& d = k % 2 == 0 ? a_ : b_;
    const std::string mid = StoredID(messages[k]);
    const Json got = d.Run(d.Call(
        "EmailService.Snooze",
        Json::array({{{"emailId", d.Email(mid)}, {"snoozeUntil", InDays(3)}, {"condition", "always"}}})));
    EXPECT_TRUE(got.is_null()) << mid << ": " << got.dump();
    // The hub took the snooze, and has tried to carry what it queued for
    // it (or holds it waiting with a try that found the server away),
    // before the next one is made.
    const std::string untried = "SELECT COUNT(*) FROM operations WHERE rfc_message_id = " + Quoted(mid) +
                                " AND state IN ('pending', 'inflight') AND claims = 0 AND waiting_server = 0";
    ASSERT_TRUE(Within(e2e::kSyncWait, [&] {
      return OpenOps(d.db, mid).empty() && Snoozed(HubMailDB(), mid) == "1" &&
             e2e::QueryOne(HubMailDB(), untried) == "0";
    })) << mid << ": the hub never took the snooze: " << LookAt(mid) << HubStoryOfMessage(mid);
  }
  CutHubIMAP(false);
  for (int i : messages) {
    const std::string mid = StoredID(i);
    EXPECT_TRUE(Within(e2e::kSyncWait, [&] {
      return MessageEnded(mid) && Copies(a_.db, mid).starts_with("Kestiva/Snoozed:") && Snoozed(a_.db, mid) == "1" &&
             Snoozed(b_.db, mid) == "1" && Snoozed(HubMailDB(), mid) == "1";
    })) << mid << " was snoozed, so it belongs in Kestiva/Snoozed: " << LookAt(mid) << HubStoryOfMessage(mid);
    EXPECT_EQ(hub_row(i), before[i]) << mid << ": the hub's row was made anew" << HubStoryOfMessage(mid);
  }
}

// Conversations of three messages, each archived on one desktop at the
// moment the other desktop snoozes it (the two swap parts every round), end
// whole: every message in the folder of the later of the two actions, by
// the clocks the desktops gave them, on both desktops, in the hub and on
// the server, with the same snoozes everywhere. On a loaded machine one
// desktop's call can start so late that the other's archive has reached it
// already, in part or whole; the conversation still ends whole where the
// later action puts it, and the figures count such rounds apart.
TEST_F(ConflictProgramTest, AConversationArchivedOnOneDesktopAsTheOtherSnoozesItEndsWhole) {
  ConnectBoth();
  if (HasFatalFailure()) return;
  for (const Desk* d : {&a_, &b_}) {
    ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(*d, "twine-", kTwines * kConversations); }))
        << d->name << " never mirrored the conversations: " << State(*d);
    for (int k = 0; k < kConversations; ++k) {
      auto thread_of = [&](int n) {
        return d->One("SELECT thread_id FROM emails WHERE id = " + Quoted(d->Email(TwineID(k, n))));
      };
      ASSERT_TRUE(Within(e2e::kSyncWait, [&] {
        for (int n = 1; n < kTwines; ++n) {
          if (thread_of(n).empty() || thread_of(n) != thread_of(0)) return false;
        }
        return true;
      })) << d->name << ": conversation " << k << " is not one";
    }
  }
  // The clock a desktop gave its move of a message into a folder type.
  auto clock_of = [](const Desk& d, const std::string& mid, const char* type) {
    return d.One("SELECT json_extract(payload, '$.hlc') FROM operations WHERE kind = 'move' AND rfc_message_id = " +
                 Quoted(mid) + " AND json_extract(payload, '$.target_folder_type') = " + Quoted(type) +
                 " ORDER BY created_at DESC LIMIT 1");
  };
  // "wall-counter-device", ordered by wall, then counter, then device.
  auto later = [](const std::string& x, const std::string& y) {
    auto parts = [](const std::string& h) -> std::tuple<long long, long long, std::string> {
      const size_t a = h.find('-'), b = h.find('-', a + 1);
      if (a == std::string::npos || b == std::string::npos) return {-1, -1, h};
      return {std::stoll(h.substr(0, a)), std::stoll(h.substr(a + 1, b - a - 1)), h.substr(b + 1)};
    };
    return parts(x) > parts(y);
  };
  auto folder = [](const std::string& copy) { return copy.substr(0, copy.find(':')); };
  std::vector<double> ms;
  int whole = 0, one_after_the_other = 0;
  for (int k = 0; k < kConversations; ++k) {
    const Desk& archiving = k % 2 == 0 ? a_ : b_;
    const Desk& snoozing = k % 2 == 0 ? b_ : a_;
    std::vector<std::string> mids;
    for (int n = 0; n < kTwines; ++n) mids.push_back(TwineID(k, n));
    const std::string thread =
        archiving.One("SELECT thread_id FROM emails WHERE id = " + Quoted(archiving.Email(mids[0])));
    const std::string group = archiving.One("SELECT group_id FROM accounts WHERE email = " + Quoted(kUser));
    const std::string archive = archiving.Call("EmailService.ArchiveThread", Json::array({thread, std::stoll(group)}));
    const std::string snooze = snoozing.Call(
        "EmailService.Snooze",
        Json::array({{{"emailId", snoozing.Email(mids.back())}, {"snoozeUntil", InDays(3)}, {"condition", "always"}}}));
    const auto start = std::chrono::steady_clock::now();
    auto archived = std::async(std::launch::async, [&] { return archiving.driver->Eval(archive, seconds(60)); });
    auto snoozed = std::async(std::launch::async, [&] { return snoozing.driver->Eval(snooze, seconds(60)); });
    for (auto* made : {&archived, &snoozed}) {
      auto got = made->get();
      ASSERT_TRUE(got) << mids[0] << ": " << got.error().Message();
    }
    auto look = [&] {
      std::string out;
      for (const auto& mid : mids) {
        out += "; " + LookAt(mid) + "; archived at " + clock_of(archiving, mid, "archive") + " by " +
               archiving.name + ", snoozed at " + clock_of(snoozing, mid, "snoozed") + " by " + snoozing.name;
      }
      return out;
    };
    const bool ended = Within(
        kRoundLimit,
        [&] {
          for (const auto& mid : mids) {
            const std::string snoozes = Snoozed(a_.db, mid);
            if (!MessageEnded(mid) || snoozes != Snoozed(b_.db, mid) || snoozes != Snoozed(HubMailDB(), mid)) {
              return false;
            }
          }
          return true;
        },
        milliseconds(100));
    if (!ended) {
      std::string stories;
      for (const auto& mid : mids) stories += HubStoryOfMessage(mid);
      ADD_FAILURE() << "conversation " << k << " never ended" << look() << stories;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bool both_whole = true;
    for (const auto& mid : mids) {
      both_whole &= !clock_of(archiving, mid, "archive").empty() && !clock_of(snoozing, mid, "snoozed").empty();
    }
    if (!both_whole) ++one_after_the_other;
    // The later action, by the clocks the two desktops gave it: the
    // archive's (one for the whole conversation), and the snooze's, of the
    // message it was made on (a snooze made as the archive arrived reached
    // only what was still in the inbox; it decides for the conversation
    // all the same).
    const bool archive_later =
        later(clock_of(archiving, mids[0], "archive"), clock_of(snoozing, mids.back(), "snoozed"));
    const std::string want = archive_later
                                 ? a_.One("SELECT remote_name FROM folders WHERE folder_type = 'archive' LIMIT 1")
                                 : "Kestiva/Snoozed";
    bool split = false;
    for (const auto& mid : mids) split |= folder(Copies(a_.db, mid)) != folder(Copies(a_.db, mids[0]));
    EXPECT_FALSE(split) << "conversation " << k << " ended split" << look();
    EXPECT_EQ(folder(Copies(a_.db, mids[0])), want)
        << "conversation " << k << ": the " << (archive_later ? "archive" : "snooze") << " came later" << look();
    if (!split) ++whole;
  }
  std::sort(ms.begin(), ms.end());
  std::fprintf(stderr,
               "%d of %d conversations acted on at once ended whole (%d more came one after the other); median %.0f "
               "ms, longest %.0f ms\n",
               whole, kConversations - one_after_the_other, one_after_the_other, ms.empty() ? 0.0 : ms[ms.size() / 2],
               ms.empty() ? 0.0 : ms.back());
}

}  // namespace
}  // namespace kestiva
