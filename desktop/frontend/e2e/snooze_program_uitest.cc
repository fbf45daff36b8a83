// Snoozing whole conversations with every program real: the relay behind
// TLS, the hub as the README starts it, Dovecot as the mail server and two
// desktop programs whose account follows the hub (B's with copies it
// synced from the server itself). Conversations of two to eight messages
// are snoozed from their newest message, half on A and half on B at the
// same time, while busy loops keep half the cores and the disk of the
// machine loaded: every message of each conversation has to end in
// Kestiva/Snoozed once on both desktops, the hub and the server, with
// nothing of the move still on its way. Then the snoozes come due and every
// message has to come back to the inbox, unread and no longer snoozed, on
// both desktops, the hub and the server.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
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
using std::chrono::seconds;
using e2e::Desk;
using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "dozer@kestiva.test";
constexpr char kPassword[] = "pw-3Hn7-kept-secret";
constexpr char kSnoozed[] = "Kestiva/Snoozed";

// The conversations by their number of messages; the even ones are
// snoozed on A, the odd ones on B.
const std::vector<int> kConversations = {2, 3, 8, 2, 6, 3};

std::string StoredID(int c, int m) { return "nap-" + std::to_string(c) + "-" + std::to_string(m) + "@kestiva.test"; }
std::string Subject(int c) { return "Nap plan " + std::to_string(c) + " for the offsite"; }

// Message m of conversation c: a reply to every message before it.
std::string Mail(int c, int m, time_t at) {
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string refs;
  for (int k = 0; k < m; ++k) refs += (refs.empty() ? "" : " ") + ("<" + StoredID(c, k) + ">");
  std::string mail = "From: Friend " + std::to_string(m) + " <friend" + std::to_string(m) + "@kestiva.test>\r\nTo: " +
                     kUser + "\r\nSubject: " + (m > 0 ? "Re: " : "") + Subject(c) + "\r\nDate: " + date +
                     "\r\nMessage-ID: <" + StoredID(c, m) + ">\r\n";
  if (m > 0) mail += "In-Reply-To: <" + StoredID(c, m - 1) + ">\r\nReferences: " + refs + "\r\n";
  return mail + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPart " + std::to_string(m) +
         " of plan " + std::to_string(c) + ".\r\n";
}

std::vector<std::string> Inbox() {
  std::vector<std::string> out;
  time_t at = time(nullptr) - 24 * 3600;
  for (size_t c = 0; c < kConversations.size(); ++c) {
    for (int m = 0; m < kConversations[c]; ++m) out.push_back(Mail(static_cast<int>(c), m, at += 300));
  }
  return out;
}

int MessageCount() {
  int n = 0;
  for (int k : kConversations) n += k;
  return n;
}

// Every live copy of a message in one database, as "folder:read", sorted
// and joined with ",".
std::string Copies(const std::string& db, const std::string& mid) {
  return e2e::QueryOne(db,
                       "SELECT group_concat(x, ',') FROM (SELECT ifnull(f.remote_name, '?') || ':' || e.is_read AS x "
                       "FROM emails e LEFT JOIN folders f ON f.id = e.folder_id WHERE e.message_id = " +
                           Quoted(mid) + " AND e.is_deleted = 0 ORDER BY x)");
}

// Every row of a message, deleted ones too, as "folder:uid:deleted".
std::string Rows(const std::string& db, const std::string& mid) {
  return e2e::QueryOne(db,
                       "SELECT group_concat(x, ',') FROM (SELECT ifnull(f.remote_name, '?') || ':' || e.uid || ':' || "
                       "e.is_deleted AS x FROM emails e LEFT JOIN folders f ON f.id = e.folder_id WHERE e.message_id = " +
                           Quoted(mid) + " ORDER BY x)");
}

// A message's snooze rows that have not fired, in one database.
std::string PendingSnoozes(const std::string& db, const std::string& mid) {
  return e2e::QueryOne(db, "SELECT group_concat(sz.snooze_until, ',') FROM email_snooze sz JOIN emails e ON e.id = "
                           "sz.email_id WHERE sz.fired_at IS NULL AND e.message_id = " +
                               Quoted(mid));
}

// Mail operations of a message still queued or running in one database.
std::string OpenOps(const std::string& db, const std::string& mid) {
  return e2e::QueryOne(db, "SELECT group_concat(kind || ':' || state || ':' || attempts || ':' || last_error, ', ') FROM "
                           "operations WHERE rfc_message_id = " +
                               Quoted(mid) + " AND state IN ('pending', 'inflight')");
}

// Records of a message a desktop has not sent yet.
std::string Unsent(const Desk& d, const std::string& mid) {
  return d.One("SELECT group_concat(namespace || ':' || state, ', ') FROM metasync_outbox WHERE logical_key = " +
               Quoted(std::string(kUser) + "|" + mid));
}

// Busy loops on half the cores, and writers that keep the disk's log busy (a
// loaded machine makes every commit of the programs wait), while the test
// snoozes: the fault this test guards showed only on a loaded machine.
// Each loop stops by itself after `limit`, and all stop when this goes.
class MachineLoad {
 public:
  MachineLoad(std::chrono::minutes limit, const std::string& dir) {
    // Half the cores: the suite's other tests run beside this one too.
    const unsigned loops = std::max(1u, std::thread::hardware_concurrency() / 2);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 0; i < loops; ++i) {
      loops_.emplace_back([this, until] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
          for (int k = 0; k < 100000; ++k) x = x + k;
        }
      });
    }
    for (int i = 0; i < 4; ++i) {
      const std::string file = dir + "/load-" + std::to_string(i);
      loops_.emplace_back([this, until, file] {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string chunk(64 * 1024, 'x');
        // The same megabyte over and over: the disk stays busy, not full.
        for (off_t at = 0; !stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until;
             at = (at + chunk.size()) % (1 << 20)) {
          if (::pwrite(fd, chunk.data(), chunk.size(), at) < 0 || ::fdatasync(fd) != 0) break;
        }
        ::close(fd);
        ::unlink(file.c_str());
      });
    }
  }
  ~MachineLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : loops_) {
      if (t.joinable()) t.join();
    }
    loops_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

class SnoozeProgramTest : public e2e::HubDesksTest {
 protected:
  SnoozeProgramTest() : HubDesksTest(kUser, kPassword) {}
  void SetUp() override { StartServers(Inbox()); }

  // The mail server's copies of a message, as "mailbox:read" (sorted,
  // joined with ","); copies marked for expunging are gone.
  std::string ServerCopies(const std::string& mid) const {
    auto held = dovecot_->CopiesOf(kUser, "<" + mid + ">");
    if (!held) return "?";
    std::vector<std::string> copies;
    for (const auto& c : *held) copies.push_back(c.mailbox + ":" + (c.seen ? "1" : "0"));
    std::sort(copies.begin(), copies.end());
    std::string joined;
    for (const auto& c : copies) joined += (joined.empty() ? "" : ",") + c;
    return joined;
  }

  // Whether every party holds the message once, as `want`
  // ("folder:read"), and nothing of it is on its way; when `snoozed` is
  // false, neither desktop still has a snooze of it waiting either.
  bool Holds(const std::string& mid, const std::string& want, bool snoozed) const {
    const std::string hub = HubMailDB();
    if (Copies(a_.db, mid) != want || Copies(b_.db, mid) != want || Copies(hub, mid) != want) return false;
    if (!OpenOps(a_.db, mid).empty() || !OpenOps(b_.db, mid).empty() || !OpenOps(hub, mid).empty()) return false;
    if (!Unsent(a_, mid).empty() || !Unsent(b_, mid).empty()) return false;
    if (!snoozed && (!PendingSnoozes(a_.db, mid).empty() || !PendingSnoozes(b_.db, mid).empty())) return false;
    return ServerCopies(mid) == want;
  }

  // What each party holds of a message now.
  std::string Look(const std::string& mid) const {
    const std::string hub = HubMailDB();
    return mid + ": A [" + Rows(a_.db, mid) + " read " + Copies(a_.db, mid) + "] B [" + Rows(b_.db, mid) + " read " +
           Copies(b_.db, mid) + "] hub [" + Rows(hub, mid) + " read " + Copies(hub, mid) + "] server [" +
           ServerCopies(mid) + "]; queued A [" + OpenOps(a_.db, mid) + "] B [" + OpenOps(b_.db, mid) + "] hub [" +
           OpenOps(hub, mid) + "]; unsent A [" + Unsent(a_, mid) + "] B [" + Unsent(b_, mid) +
           "]; snoozes waiting A [" + PendingSnoozes(a_.db, mid) + "] B [" + PendingSnoozes(b_.db, mid) + "]";
  }

  // Waits until every message of every conversation is held as `want` by
  // every party; "" then, else what each holds of the ones that are not.
  std::string Settle(const std::string& want, bool snoozed) {
    Within(e2e::kSyncWait, [&] {
      for (size_t c = 0; c < kConversations.size(); ++c) {
        for (int m = 0; m < kConversations[c]; ++m) {
          if (!Holds(StoredID(static_cast<int>(c), m), want, snoozed)) return false;
        }
      }
      return true;
    }, milliseconds(500));
    std::string apart;
    for (size_t c = 0; c < kConversations.size(); ++c) {
      for (int m = 0; m < kConversations[c]; ++m) {
        const std::string mid = StoredID(static_cast<int>(c), m);
        if (!Holds(mid, want, snoozed)) apart += Look(mid) + "\n";
      }
    }
    return apart;
  }

  // Every conversation snoozed from its newest message until `until`, the
  // even ones on A and the odd ones on B, the calls of each desktop made at
  // once (as a user snoozing one conversation after another) and the two
  // desktops at the same time: neither has yet heard from the hub of the
  // Snoozed folder the other's snooze makes there, so each snooze leaves
  // its messages where they are until the hub's rows come.
  void SnoozeAll(const std::string& until) {
    std::string calls[2];
    for (size_t c = 0; c < kConversations.size(); ++c) {
      const Desk& d = c % 2 == 0 ? a_ : b_;
      const std::string id = d.Email(StoredID(static_cast<int>(c), kConversations[c] - 1));
      ASSERT_FALSE(id.empty()) << d.name << " holds no " << StoredID(static_cast<int>(c), kConversations[c] - 1);
      calls[c % 2] += "kestiva.callByName('services.EmailService.Snooze', " +
                      Json::array({{{"emailId", id}, {"snoozeUntil", until}, {"condition", "always"}}}).dump() + "),";
    }
    std::future<Result<Json>> made[2];
    for (int side = 0; side < 2; ++side) {
      const Desk& d = side == 0 ? a_ : b_;
      const std::string body = "const got = await Promise.allSettled([" + calls[side] +
                               "]); return got.filter((g) => g.status === 'rejected')"
                               ".map((g) => String(g.reason?.message ?? g.reason));";
      made[side] = std::async(std::launch::async, [&d, body] { return d.driver->Eval(body, seconds(60)); });
    }
    for (int side = 0; side < 2; ++side) {
      const Desk& d = side == 0 ? a_ : b_;
      auto refused = made[side].get();
      ASSERT_TRUE(refused) << d.name << ": " << refused.error().Message() << "\n" << d.Logs();
      EXPECT_EQ(*refused, Json::array()) << d.name;
    }
  }
};

TEST_F(SnoozeProgramTest, SnoozedConversationsMoveWholeAndWakeWholeOnBothDesktopsUnderLoad) {
  const int messages = MessageCount();
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(a_, "nap-", messages); }))
      << "A never mirrored the hub's mail: " << State(a_);
  JoinSecondDesk(b_, "desktop-b");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(b_, "nap-", messages); }))
      << "B never mirrored the hub's mail: " << State(b_);
  ASSERT_EQ(Settle("INBOX:0", false), "") << "the mail differs before the first snooze";
  // The conversations are conversations on both desktops.
  for (size_t c = 0; c < kConversations.size(); ++c) {
    for (const Desk* d : {&a_, &b_}) {
      EXPECT_EQ(d->One("SELECT COUNT(DISTINCT thread_id) FROM emails WHERE is_deleted = 0 AND message_id LIKE " +
                       Quoted("nap-" + std::to_string(c) + "-%")),
                "1")
          << d->name << ", conversation " << c;
    }
  }

  MachineLoad load(std::chrono::minutes(20), dir_.path());
  SnoozeAll(FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(72)));
  if (HasFatalFailure()) return;
  EXPECT_EQ(Settle(std::string(kSnoozed) + ":0", true), "") << "snoozed conversations did not end in " << kSnoozed;
  // Each conversation shows once among the snoozed mail of both desktops.
  for (const Desk* d : {&a_, &b_}) {
    const std::string group = d->One("SELECT group_id FROM accounts WHERE email = " + Quoted(kUser));
    const Json listed = d->Run(d->Call("EmailService.ListSnoozed", Json::array({std::stoll(group)})));
    int naps = 0;
    if (listed.is_array()) {
      for (const Json& e : listed) {
        naps += e.contains("message_id") && e["message_id"].is_string() &&
                e["message_id"].get<std::string>().find("nap-") != std::string::npos;
      }
    }
    EXPECT_EQ(naps, static_cast<int>(kConversations.size())) << d->name << ": " << listed.dump();
  }

  // The snoozes come due: snoozed again, a minute ago (the window accepts a
  // time up to two minutes past), and each desktop's timed pass wakes them.
  SnoozeAll(FormatRFC3339(std::chrono::system_clock::now() - std::chrono::seconds(60)));
  if (HasFatalFailure()) return;
  EXPECT_EQ(Settle("INBOX:0", false), "") << "woken conversations did not end back in the inbox, unread";
  load.Stop();
}

}  // namespace
}  // namespace kestiva
