// The phone companion's queue, results, snapshot and lease over the real
// chain, and the long poll on a fake clock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/encryption/base64.h"
#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

std::string B64(const std::string& s) { return encryption::Base64Encode(s); }
std::string BlobBody(const std::string& s) { return Json{{"blob", B64(s)}}.dump(); }

TEST(LumbetQueueTest, TwoDrainersTakeEachCommandOnceAndResultsOnce) {
  TestHub hub;
  TestHub::Device phone = hub.NewDevice("lumbet");
  TestHub::Device desk = hub.NewDevice("", true, phone.user);
  constexpr int kCommands = 200;
  std::vector<int64_t> ids;
  for (int i = 0; i < kCommands; ++i) {
    Answer a = hub.Send(Via::kLoopback, "POST", "/lumbet/command", BlobBody("cmd" + std::to_string(i)), phone.access);
    ASSERT_EQ(a.status, 200) << a.body;
    ids.push_back(a.json()["id"]);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Two executors drain at once: every command reaches exactly one.
  auto drain = [&] {
    std::vector<std::string> got;
    for (;;) {
      Json cmds = hub.Send(Via::kLoopback, "GET", "/lumbet/commands", "", desk.access).json()["commands"];
      if (cmds.empty()) return got;
      for (const Json& c : cmds) got.push_back(*encryption::Base64Decode(c["blob"].get<std::string>()));
    }
  };
  auto a = std::async(std::launch::async, drain);
  auto b = std::async(std::launch::async, drain);
  std::vector<std::string> all = a.get();
  std::vector<std::string> other = b.get();
  all.insert(all.end(), other.begin(), other.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kCommands));
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(hub.Send(Via::kLoopback, "GET", "/lumbet/commands", "", desk.access).body, "{\"commands\":[]}\n");

  // A new command continues above every id, also after a restart.
  hub.Restart();
  Answer next = hub.Send(Via::kLoopback, "POST", "/lumbet/command", BlobBody("later"), phone.access);
  EXPECT_GT(next.json()["id"].get<int64_t>(), ids.back());

  // A result is taken once, by one of two readers.
  ASSERT_EQ(hub.Send(Via::kLoopback, "POST", "/lumbet/result", Json{{"id", 7}, {"blob", B64("r7")}}.dump(),
                     desk.access).status,
            200);
  auto read = [&] { return hub.Send(Via::kLoopback, "GET", "/lumbet/result?id=7", "", phone.access).status; };
  auto r1 = std::async(std::launch::async, read);
  auto r2 = std::async(std::launch::async, read);
  std::multiset<int> statuses = {r1.get(), r2.get()};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 204}));
  // The phone's scope reaches its routes only.
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/lumbet/commands", "", phone.access).status, 403);
}

TEST(LumbetQueueTest, RefusalsAndTheQueueCap) {
  RecordingEngine engine;
  TestHub hub;
  hub.server().Engine = &engine;
  TestHub::Device d = hub.NewDevice();
  struct Case {
    const char* target;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"/lumbet/command", R"({"blob":"%%%"})", "blob must be base64\n"},
      {"/lumbet/command", "[", "bad request\n"},
      // Carrying no blob at all.
      {"/lumbet/command", "{}", "blob required\n"},
      {"/lumbet/snapshot", "{}", "blob required\n"},
      {"/lumbet/result", R"({"id":3})", "blob required\n"},
      {"/lumbet/result", R"({"id":0,"blob":""})", "id required\n"},
      {"/lumbet/lease", R"({"deviceId":"  ","ttlMs":1000})", "deviceId required\n"},
  };
  EXPECT_EQ(hub.Send(Via::kLoopback, "POST", "/lumbet/lease", R"({"deviceId":"someone-else","ttlMs":1000})", d.access)
                .status,
            403);
  Answer mine = hub.Send(Via::kLoopback, "POST", "/lumbet/lease", Json{{"deviceId", d.device}, {"ttlMs", 1000}}.dump(),
                         d.access);
  EXPECT_EQ(mine.json()["granted"], true);
  EXPECT_EQ(mine.json()["ownerDeviceId"], d.device);
  for (const Case& c : cases) {
    Answer a = hub.Send(Via::kLoopback, "POST", c.target, c.body, d.access);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.body, c.want) << c.target;
  }
  for (int i = 0; i < store::kLumbetQueueCap; ++i) {
    ASSERT_OK(hub.store().EnqueueLumbetCommand(d.user, "x"));
  }
  Answer full = hub.Send(Via::kLoopback, "POST", "/lumbet/command", BlobBody("one too many"), d.access);
  EXPECT_EQ(full.status, 429);
  ASSERT_EQ(hub.Send(Via::kLoopback, "GET", "/lumbet/commands", "", d.access).status, 200);
  EXPECT_EQ(hub.Send(Via::kLoopback, "POST", "/lumbet/command", BlobBody("room again"), d.access).status, 200);
}

TEST(LumbetStoreTest, LeaseTableResultPruningAndTheOldQueue) {
  FakeClock clock;
  auto st = store::Store::Open(":memory:", &clock);
  ASSERT_OK(st);
  store::Store& s = **st;
  struct Step {
    const char* name;
    std::chrono::milliseconds after;
    const char* device;
    bool force;
    bool granted;
    const char* owner;
  };
  const Step steps[] = {
      {"first claim", std::chrono::milliseconds(0), "A", false, true, "A"},
      {"another device while A holds it", std::chrono::milliseconds(1000), "B", false, false, "A"},
      {"A extends its own", std::chrono::milliseconds(1000), "A", false, true, "A"},
      {"forced", std::chrono::milliseconds(0), "hub", true, true, "hub"},
      {"after the lease ran out", std::chrono::milliseconds(10000), "B", false, true, "B"},
  };
  for (const Step& step : steps) {
    clock.Advance(step.after);
    auto l = s.ClaimLumbetLease("u1", step.device, 10000, step.force);
    ASSERT_OK(l);
    EXPECT_EQ(l->Granted, step.granted) << step.name;
    EXPECT_EQ(l->Owner, step.owner) << step.name;
    if (step.granted) { EXPECT_EQ(l->ExpiresAt, UnixMillis(clock.Now()) + 10000) << step.name; }
  }

  // A result nobody read for a day goes with the next store.
  const int64_t now = UnixMillis(clock.Now());
  ASSERT_OK(s.PutLumbetResult("u1", 1, "old", now - 86'400'001));
  ASSERT_OK(s.PutLumbetResult("u1", 2, "new", now));
  EXPECT_FALSE(s.GetLumbetResult("u1", 1)->has_value());
  EXPECT_EQ(**s.GetLumbetResult("u1", 2), "new");

  // A queue made without AUTOINCREMENT holding results up to 40 and
  // commands up to 35 continues at 41.
  ASSERT_OK(s.backend().UserContent("u2").value()->With([](db::Conn& c) {
    return c.ExecScript(
        "CREATE TABLE lumbet_commands (id INTEGER PRIMARY KEY, ciphertext BLOB NOT NULL, created_at INTEGER NOT NULL);"
        "CREATE TABLE lumbet_results (id INTEGER PRIMARY KEY, ciphertext BLOB NOT NULL, created_at INTEGER NOT NULL);"
        "INSERT INTO lumbet_commands VALUES (35, x'00', 1);"
        "INSERT INTO lumbet_results VALUES (40, x'00', 1);");
  }));
  auto id = s.EnqueueLumbetCommand("u2", "next");
  ASSERT_OK(id);
  EXPECT_EQ(*id, 41);
}

TEST(LumbetSnapshotTest, SinceAnswers) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  TestHub::Device phone = hub.NewDevice("lumbet", true, d.user);
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/lumbet/snapshot?since=5", "", phone.access).status, 204);
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/lumbet/snapshot", Json{{"blob", B64("s1")}, {"updatedAt", 1000}}.dump(),
                     d.access).status,
            200);
  struct Case {
    const char* since;
    int status;
  };
  for (const Case& c : {Case{"1000", 304}, Case{"2000", 304}, Case{"999", 200}, Case{"", 200}, Case{"x", 200}}) {
    Answer a = hub.Send(Via::kSealed, "GET", std::string("/lumbet/snapshot?since=") + c.since, "", phone.access);
    EXPECT_EQ(a.status, c.status) << c.since;
    if (a.status == 200) { EXPECT_EQ(a.json()["updatedAt"], 1000) << c.since; }
  }
  // No time of its own: the hub's.
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/lumbet/snapshot", Json{{"blob", B64("s2")}, {"updatedAt", 0}}.dump(),
                     d.access).status,
            200);
  EXPECT_GT(hub.Send(Via::kSealed, "GET", "/lumbet/snapshot", "", phone.access).json()["updatedAt"].get<int64_t>(),
            1000);
}

TEST(LumbetLongPollTest, WokenByAResultAndLimitedToOneSecondBeyondFour) {
  FakeClock clock;
  TestHub hub;
  hub.configure = [&](Server& s) { s.clock = &clock; };
  hub.Restart();
  TestHub::Device phone = hub.NewDevice("lumbet");
  TestHub::Device desk = hub.NewDevice("", true, phone.user);
  auto poll = [&](int id) {
    return std::async(std::launch::async, [&, id] {
      return hub.Send(Via::kLoopback, "GET", "/lumbet/result?wait=1&id=" + std::to_string(id), "", phone.access);
    });
  };
  // "wait" other than "1" does not wait.
  EXPECT_EQ(hub.Send(Via::kLoopback, "GET", "/lumbet/result?wait=true&id=1", "", phone.access).status, 204);

  // A result posted while the poll waits answers it at once.
  auto woken = poll(1);
  clock.BlockUntilPending(1);
  ASSERT_EQ(hub.Send(Via::kLoopback, "POST", "/lumbet/result", Json{{"id", 1}, {"blob", B64("done")}}.dump(),
                     desk.access).status,
            200);
  Answer a = woken.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["blob"], B64("done"));

  // Four polls hold the user's slots for 25 s; a fifth waits only 1 s.
  std::vector<std::future<Answer>> slots;
  for (int i = 0; i < 4; ++i) {
    slots.push_back(poll(10 + i));
    clock.BlockUntilPending(static_cast<size_t>(i) + 1);
  }
  auto fifth = poll(20);
  clock.BlockUntilPending(5);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(fifth.get().status, 204);
  for (auto& s : slots) EXPECT_EQ(s.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(24));
  for (auto& s : slots) EXPECT_EQ(s.get().status, 204);
}

TEST(LumbetEngineRoutesTest, RPCAndUploadNeedTheEngine) {
  TestHub hub;
  TestHub::Device phone = hub.NewDevice("lumbet");
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/lumbet/rpc", BlobBody("x"), phone.access).body, "not available\n");
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/lumbet/upload", BlobBody("x"), phone.access).status, 501);
  RecordingEngine engine;
  hub.server().Engine = &engine;
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {R"({"blob":"  "})", 400, "blob required\n"},
      {R"({"blob":"%%"})", 400, "bad blob\n"},
      {R"({"blob":"eA==","meta":"%%"})", 400, "bad meta\n"},
  };
  for (const Case& c : cases) {
    Answer a = hub.Send(Via::kSealed, "POST", "/lumbet/upload", c.body, phone.access);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.want) << c.body;
  }
  {
    std::lock_guard lock(engine.mu);
    engine.rpc_error = ErrLumbetHubExecutionOff;
    engine.upload_error = ErrLumbetUploadTooLarge;
  }
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/lumbet/rpc", BlobBody("x"), phone.access).status, 404);
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/lumbet/upload", R"({"blob":"eA==","meta":""})", phone.access).body,
            "file too large\n");
}

}  // namespace
}  // namespace kestiva::server::api
