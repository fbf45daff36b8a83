// Changes a desktop makes while its sync server is away: every program real
// (the relay behind TLS, the hub as the README starts it, Dovecot as the
// mail server, two desktop programs whose account follows the hub). The hub
// stops for longer than a desktop's quick retries of a change take; on B the
// user flags one message, reads another and archives a third meanwhile.
// Once the hub is back, all three end the same on A, on B, on the hub and on
// the mail server, with nothing failed and nothing left on its way.
//
// A message sent from the window while the hub is away, in each way a user
// meets that (the hub stopped, the way to it cut, the hub frozen and so
// silent), waits for the hub: the Outbox says so, nothing says it was not
// sent, and once the hub answers it reaches the mail server, once.

#include <gtest/gtest.h>

#include <signal.h>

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

// How the hub is away while the user sends.
struct HubAway {
  const char* name;
  enum Way { kStopped, kPathCut, kFrozen } way;
  // Tries of the send that the outage outlasts: beyond the six a send had
  // before it failed, but a try at a frozen hub waits out its limit (30 s
  // at any pace), and three unspent ones show as much.
  int tries;
};
void PrintTo(const HubAway& h, std::ostream* os) { *os << h.name; }
const HubAway kHubAways[] = {
    {"HubStopped", HubAway::kStopped, kBeyondTheBudget},
    {"PathCut", HubAway::kPathCut, kBeyondTheBudget},
    {"HubFrozen", HubAway::kFrozen, 3},
};

constexpr char kSentSubject[] = "Sent while the sync server was away";

class SendWhileTheHubIsAwayTest : public OfflineProgramTest, public ::testing::WithParamInterface<HubAway> {
 protected:
  SendWhileTheHubIsAwayTest() { desks_through_front_ = true; }

  void GoAway() {
    switch (GetParam().way) {
      case HubAway::kStopped:
        hub_->Stop(seconds(10));
        hub_.reset();
        return;
      case HubAway::kPathCut: return CutDesks(true);
      case HubAway::kFrozen: ASSERT_EQ(::kill(hub_->pid(), SIGSTOP), 0); return;
    }
  }
  void ComeBack() {
    switch (GetParam().way) {
      case HubAway::kStopped: return StartHub();
      case HubAway::kPathCut: return CutDesks(false);
      case HubAway::kFrozen: ASSERT_EQ(::kill(hub_->pid(), SIGCONT), 0); return;
    }
  }
  void TearDown() override {
    // A frozen hub ends as a running one does.
    if (hub_) ::kill(hub_->pid(), SIGCONT);
    OfflineProgramTest::TearDown();
  }

  // A's send of the message, as "state:claims:attempts:last error".
  std::string SendOp() const {
    return a_.One("SELECT group_concat(state || ':' || claims || ':' || attempts || ':' || last_error, ', ') FROM "
                  "operations WHERE kind = 'send'");
  }
  size_t Delivered() const {
    size_t n = 0;
    for (const auto& m : smtp_->Received()) {
      n += m.data.find("\r\nSubject: " + std::string(kSentSubject) + "\r\n") != std::string::npos;
    }
    return n;
  }
  std::string Text(const std::string& selector) const {
    Json t = a_.Run("return document.querySelector(" + Json(selector).dump() + ")?.innerText ?? '';");
    return t.is_string() ? t.get<std::string>() : "";
  }
  std::string OutboxText() const {
    a_.Run("const b = [...document.querySelectorAll('button.place')].find((x) => "
           "x.querySelector('.name')?.textContent === 'Outbox'); if (!b) throw new Error('no Outbox'); b.click(); "
           "return true;");
    return Text(".outbox");
  }
};

TEST_P(SendWhileTheHubIsAwayTest, AMessageSentWhileTheHubIsAwayGoesOnceItAnswers) {
  const int tries = GetParam().tries;
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(e2e::kSyncWait, [&] { return Mirrored(a_, "lull-", kMessages); }))
      << "A never mirrored the hub's mail: " << State(a_);

  ASSERT_NO_FATAL_FAILURE(GoAway());
  a_.driver->WriteNewMessage("rita@kestiva.test", kSentSubject, "See you at noon.");
  if (HasFatalFailure()) return;
  a_.driver->ClickButton(".composer .composer-actions", "Send");
  ASSERT_EQ(a_.driver->WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");

  // The hub stays away until the send has been tried that often.
  auto claims = [&] {
    const std::string n = a_.One("SELECT MAX(claims) FROM operations WHERE kind = 'send' AND state = 'pending'");
    return n.empty() ? 0 : std::stoi(n);
  };
  ASSERT_TRUE(e2e::WaitUntil(
      "A's send tried " + std::to_string(tries) + " times while the hub was away", seconds(420),
      [&] { return a_.One("SELECT COUNT(*) FROM operations WHERE state = 'failed'") != "0" || claims() >= tries; },
      [&] { return SendOp(); }));
  ASSERT_EQ(a_.One("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), "0")
      << "the send was given up while the hub was away: " << SendOp();
  EXPECT_EQ(a_.One("SELECT SUM(attempts) FROM operations WHERE kind = 'send'"), "0")
      << "a try the hub never answered counted as a failure: " << SendOp();
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to say the send waits for the sync server", seconds(30),
      [&] {
        outbox = OutboxText();
        return outbox.find("Waiting for your sync server") != std::string::npos &&
               outbox.find(kSentSubject) != std::string::npos;
      },
      [&] { return outbox; }));
  EXPECT_EQ(outbox.find("Not sent"), std::string::npos) << outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to say the sync server is out of reach", seconds(60),
      [&] { return Text(".statusbar .hub-unreachable").find("Can't reach your sync server") != std::string::npos; },
      [&] { return Text(".statusbar"); }));
  const std::string notices = Text(".notices");
  EXPECT_EQ(notices.find("Couldn't send"), std::string::npos) << notices;
  EXPECT_EQ(Delivered(), 0u);

  // The hub answers again: the message goes out, once, with nothing for the
  // user to do.
  ASSERT_NO_FATAL_FAILURE(ComeBack());
  ASSERT_TRUE(e2e::WaitUntil(
      "the message delivered and A's send done once the hub was back", seconds(300),
      [&] {
        return Delivered() >= 1 &&
               a_.One("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state <> 'confirmed'") == "0";
      },
      [&] { return SendOp() + "; delivered " + std::to_string(Delivered()); }));
  // The hub's own send of it is done too: nothing of it left to go again.
  ASSERT_TRUE(e2e::WaitUntil(
      "the hub's send of it done", seconds(120),
      [&] {
        return !HubMailDB().empty() &&
               e2e::QueryOne(HubMailDB(), "SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state IN "
                                          "('pending', 'inflight')") == "0";
      },
      [&] {
        return e2e::QueryOne(HubMailDB(), "SELECT group_concat(state || ':' || last_error, ', ') FROM operations "
                                          "WHERE kind = 'send'");
      }));
  EXPECT_EQ(Delivered(), 1u) << "sent more than once";
  EXPECT_EQ(a_.One("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), "0") << SendOp();
  EXPECT_TRUE(e2e::WaitUntil(
      "the Outbox to stop saying the send waits", seconds(30),
      [&] { return (outbox = OutboxText()).find("Waiting for your sync server") == std::string::npos; },
      [&] { return outbox; }));
  EXPECT_TRUE(e2e::WaitUntil(
      "the status line to stop saying the sync server is out of reach", seconds(90),
      [&] { return Text(".statusbar .hub-unreachable").empty(); }, [&] { return Text(".statusbar"); }));
}

INSTANTIATE_TEST_SUITE_P(Ways, SendWhileTheHubIsAwayTest, ::testing::ValuesIn(kHubAways),
                         [](const ::testing::TestParamInfo<HubAway>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestiva
