#include "server/internal/store/pg/copy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "core/base/assert_ok.h"
#include "server/internal/store/kinds_test.h"
#include "testing/tempdir.h"

namespace kestiva::server::store {
namespace {

using metasync::SyncRecord;

std::string Clock(int64_t counter) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::to_string(now) + "-" + std::to_string(counter) + "-dev-a";
}

TriageFailure Failure(const std::string& kind) {
  TriageFailure f;
  f.Account = "me@example.com";
  f.Kind = kind;
  return f;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JoinPending JoinRequest(const std::string& user, const std::string& id, int64_t now) {
  JoinPending p;
  p.RequestID = id;
  p.UserID = user;
  p.Account = "me@example.com";
  p.DeviceName = "Pixel";
  p.DevicePub = std::string(32, '\x01');
  p.Nonce = std::string(16, '\x02');
  p.IPTag = "net-a";
  p.SealedKey = std::string("\x00sealed-k\xfe", 10);
  p.SAS = "123456";
  p.SealedCode = std::string(40, '\x04');
  p.CreatedAt = now;
  p.ExpiresAt = now + 10 * 60 * 1000;
  return p;
}

JoinDecide AcceptAll() {
  return [](const std::vector<JoinPending>&, const std::vector<JoinMark>&) { return JoinVerdict{true, {}}; };
}

Event Ev(const std::string& user, const std::string& kind) {
  Event e;
  e.UserID = user;
  e.Kind = kind;
  e.Severity = "info";
  return e;
}

// An embedded hub as a paired desktop leaves it: a user with a device and
// its sessions, records, a held credential, a triage failure, a phone
// command, the operator's events, a device that joined by mail and a join
// request still waiting for its code.
struct EmbeddedHub {
  kestiva::testing::TempDir dir{"storecopy"};
  std::string user;
  std::string last_cursor;
  int64_t now = NowMs();

  EmbeddedHub() {
    auto s = Store::Open(dir.path());
    EXPECT_OK(s);
    Store& st = **s;
    auto u = st.StartUserWithDevice("dev-a", "pk-a", "Laptop",
                                    SessionPair{"", "dev-a", "access-a", "refresh-a", "", true});
    EXPECT_OK(u);
    user = *u;
    auto put = st.PutRecords(user, {SyncRecord{"settings", "k1", "p1", Clock(1), false, "dev-a"},
                                    SyncRecord{"settings", "k2", "p2", Clock(2), false, "dev-a"}});
    EXPECT_OK(put);
    last_cursor = *put;
    StandinCredential cred;
    cred.AccountEmail = "me@example.com";
    cred.Provider = "gmail";
    cred.Sealed = std::string("\x00\x01sealed\xff", 9);
    EXPECT_OK(st.PutStandinCredential(user, cred));
    EXPECT_OK(st.RecordTriageFailure(user, Failure("move")));
    EXPECT_OK(st.EnqueueLumbetCommand(user, "cmd-1"));
    EXPECT_OK(st.RecordEvent(Ev(user, "paired")));
    JoinTables& j = st.Joins();
    EXPECT_OK(j.Admit(now, JoinRequest(user, "req-joined", now), AcceptAll()));
    EXPECT_OK(j.Complete("req-joined", user, JoinedDevice{"req-joined", "dev-j", "Pixel", "me@example.com", now, "email"}));
    EXPECT_OK(j.Admit(now, JoinRequest(user, "req-waiting", now), AcceptAll()));
    EXPECT_OK(j.AddBind("req-waiting", "bind-1", now));
    EXPECT_OK(j.TakeCodeTry("req-waiting", 0, 5, now));
    EXPECT_OK(st.Close());
  }
};

TEST(StoreCopyTest, APairedDeviceKeepsWorkingAfterTheCopy) {
  EmbeddedHub hub;
  auto dst = PgStore::Open(PgOptions{NewTestDatabase()});
  ASSERT_OK(dst);
  PgStore& pg = **dst;
  auto report = CopySqliteHub(hub.dir.path(), pg);
  ASSERT_OK(report);
  EXPECT_EQ(report->users, 1);

  auto who = pg.ResolveSessionInfo("access-a");
  ASSERT_OK(who);
  EXPECT_EQ(who->UserID, hub.user);
  EXPECT_EQ(who->DeviceID, "dev-a");
  EXPECT_TRUE(who->E2E);
  auto rotated = pg.RotateRefresh("refresh-a", "access-b", "refresh-b", true);
  ASSERT_FALSE(rotated.err) << rotated.err.Message();

  // The feed reads the same and continues above the old sequence: a device
  // that pulled up to its cursor sees only the new record.
  auto page = pg.RecordsSince(hub.user, "");
  ASSERT_OK(page);
  ASSERT_EQ(page->records.size(), 2u);
  EXPECT_EQ(page->records[1].Payload, "p2");
  ASSERT_OK(pg.PutRecords(hub.user, {SyncRecord{"settings", "k3", "p3", Clock(3), false, "dev-b"}}));
  auto after = pg.RecordsSince(hub.user, hub.last_cursor);
  ASSERT_OK(after);
  ASSERT_EQ(after->records.size(), 1u);
  EXPECT_EQ(after->records[0].LogicalKey, "k3");

  auto cred = pg.GetStandinCredential(hub.user, "me@example.com");
  ASSERT_OK(cred);
  ASSERT_TRUE(*cred);
  EXPECT_EQ((*cred)->Sealed, std::string("\x00\x01sealed\xff", 9));

  // Numbered feeds never hand an id out twice.
  ASSERT_OK(pg.RecordTriageFailure(hub.user, Failure("flag")));
  auto fails = pg.TriageFailuresSince(hub.user, "me@example.com", 0, 10);
  ASSERT_OK(fails);
  ASSERT_EQ(fails->size(), 2u);
  EXPECT_LT((*fails)[0].ID, (*fails)[1].ID);
  auto next_cmd = pg.EnqueueLumbetCommand(hub.user, "cmd-2");
  ASSERT_OK(next_cmd);
  EXPECT_EQ(*next_cmd, 2);
  ASSERT_OK(pg.RecordEvent(Ev("", "moved")));
  auto events = pg.EventsSince(0, "", 100);
  ASSERT_OK(events);
  ASSERT_GE(events->size(), 2u);
  EXPECT_EQ(events->front().Kind, "paired");
  EXPECT_LT(events->front().ID, events->back().ID);

  // A join waiting for its code goes on at the hosted hub: the typed code
  // finds the request with its sealed key and the try it already took,
  // its pairing code's bind tag still names it, and the next admission
  // counts it and the address's marks.
  JoinTables& j = pg.Joins();
  auto waiting = j.Get("req-waiting", hub.now);
  ASSERT_OK(waiting);
  ASSERT_TRUE(*waiting);
  EXPECT_EQ((*waiting)->SealedKey, std::string("\x00sealed-k\xfe", 10));
  EXPECT_EQ((*waiting)->CodeTries, 1);
  EXPECT_FALSE((*waiting)->Done);
  auto bound = j.ByBind(hub.user, "bind-1", hub.now);
  ASSERT_OK(bound);
  ASSERT_TRUE(*bound);
  EXPECT_EQ((*bound)->RequestID, "req-waiting");
  size_t live_seen = 0, marks_seen = 0;
  auto admitted = j.Admit(hub.now, JoinRequest(hub.user, "req-new", hub.now),
                          [&](const std::vector<JoinPending>& live, const std::vector<JoinMark>& marks) {
                            live_seen = live.size();
                            marks_seen = marks.size();
                            return JoinVerdict{false, {}};
                          });
  ASSERT_OK(admitted);
  EXPECT_EQ(live_seen, 1u);
  EXPECT_EQ(marks_seen, 1u);  // the joined request's mark was refunded
  // The joined list keeps the device that joined before the move, and the
  // next one to join is numbered after it.
  auto completed =
      j.Complete("req-waiting", hub.user, JoinedDevice{"req-waiting", "dev-k", "Tablet", "me@example.com", hub.now, "code"});
  ASSERT_OK(completed);
  EXPECT_TRUE(*completed);
  auto joined = j.Joined(hub.user, hub.now);
  ASSERT_OK(joined);
  ASSERT_EQ(joined->size(), 2u);
  EXPECT_EQ((*joined)[0].DeviceID, "dev-j");
  EXPECT_EQ((*joined)[1].DeviceID, "dev-k");
}

TEST(StoreCopyTest, ACopyThatCannotFinishLeavesTheDatabaseEmpty) {
  struct Case {
    const char* name;
    bool second_copy;    // the target already holds the first copy's users
    const char* source;  // SQL run on the source's control database first
    const char* want;
  };
  const Case cases[] = {
      {"target in use", true, "", "already holds users"},
      {"user id that is no file name", false, "INSERT INTO users (id, created_at) VALUES ('../x', 1)",
       "invalid user id"},
  };
  for (const Case& c : cases) {
    EmbeddedHub hub;
    if (*c.source) {
      auto conn = db::Conn::Open("file:" + hub.dir.path() + "/control.db", SQLITE_OPEN_READWRITE);
      ASSERT_OK(conn) << c.name;
      ASSERT_OK((*conn)->ExecScript(c.source)) << c.name;
    }
    auto dst = PgStore::Open(PgOptions{NewTestDatabase()});
    ASSERT_OK(dst);
    if (c.second_copy) {
      ASSERT_OK(CopySqliteHub(hub.dir.path(), **dst)) << c.name;
    }
    const size_t before = c.second_copy ? 1 : 0;
    auto r = CopySqliteHub(hub.dir.path(), **dst);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    auto users = (*dst)->AllUserIDs();
    ASSERT_OK(users);
    EXPECT_EQ(users->size(), before) << c.name;
    auto sessions = (*dst)->ResolveSessionInfo("access-a");
    EXPECT_EQ(sessions && !sessions->UserID.empty(), c.second_copy) << c.name;
    TestDatabases().clear();
  }
  auto dst = PgStore::Open(PgOptions{NewTestDatabase()});
  ASSERT_OK(dst);
  EXPECT_FALSE(CopySqliteHub("/nonexistent-hub-dir", **dst));
  TestDatabases().clear();
}

}  // namespace
}  // namespace kestiva::server::store
