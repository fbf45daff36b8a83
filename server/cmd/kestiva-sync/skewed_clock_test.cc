// Three hosted processes on one PostgreSQL database, one of them with its
// wall clock ten minutes ahead (in the other run, behind): libfaketime, the
// monotonic clock true. A device's sealed push is captured and sent again
// to every process as if 12, 25, 45, 90 and 400 s had passed. The database
// and the other two processes run on a faked clock of their own, which the
// test moves on between rounds while no hub process runs (the replay and
// idempotency records are the database's and outlive the processes), so
// the rounds take seconds, not minutes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/pg/pg.h"
#include "core/e2e/envelope.h"
#include "server/cmd/kestiva-sync/hub_group_test.h"
#include "testing/scoped_env.h"

namespace kestiva::server::hubgroup {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr const char* kFakeTimeThreads = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// A clock libfaketime reads, re-read by the database on every call: this
// many seconds from the real one.
class ClockFile {
 public:
  ClockFile(const std::string& dir, const std::string& name) : path_(dir + "/" + name) { Set(0); }
  const std::string& path() const { return path_; }
  void Set(int64_t offset_s) {
    offset_s_ = offset_s;
    ASSERT_OK(testing::WriteFileAtomic(path_, (offset_s < 0 ? "" : "+") + std::to_string(offset_s) + "\n", 0644));
  }
  int64_t offset_s() const { return offset_s_; }

 private:
  std::string path_;
  int64_t offset_s_ = 0;
};

// The device's clock: the true one (the database's), which this test,
// running unfaked itself, keeps by the same offset.
class OffsetClock : public Clock {
 public:
  explicit OffsetClock(const ClockFile& file) : file_(file) {}
  TimePoint Now() const override { return RealClock().Now() + std::chrono::seconds(file_.offset_s()); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return RealClock().AfterFunc(d, std::move(fn));
  }

 private:
  const ClockFile& file_;
};

// The sealed answer's status and body when the envelope is sent as it was
// captured, through the front as `ip` (minus the outer status when no
// sealed answer came).
std::pair<int, std::string> Send(const Hub& hub, const e2e::SealedRequest& s, const std::string& ip) {
  net::Request req;
  req.method = "POST";
  req.url = hub.url() + "/e2e/v1";
  req.body = s.envelope;
  req.headers.Set("Content-Type", "application/ks-e2e-1");
  req.headers.Set("X-Forwarded-For", ip);
  auto got = PlainClient().Do(Context::Background(), req);
  if (!got) return {0, got.error().Message()};
  if (got->status != 200) return {-got->status, got->body};
  auto opened = s.ctx.OpenResponse(got->body);
  if (!opened) return {0, opened.error().Message()};
  return {opened->head.S, opened->body};
}

int64_t DatabaseMillis(const std::string& conninfo) {
  auto c = db::pg::Conn::Open(conninfo);
  if (!c) return 0;
  return (*c)->QueryRow("SELECT (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT").Int64(0);
}

// What the log says of a process's clock: the difference it names (with
// its sign: ahead is positive), or none.
std::optional<Duration> ToldDifference(const std::string& log, pid_t pid) {
  const std::string lead = "clock: this process's clock (pid " + std::to_string(pid) + ") is ";
  const size_t at = log.rfind(lead);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + lead.size(), space = log.find(' ', from);
  auto span = ParseDuration(log.substr(from, space - from));
  if (!span) return std::nullopt;
  return log.compare(space, 10, " ahead of ") == 0 ? *span : -*span;
}

// The database server on libfaketime, reading the clock of `file` at every
// call, from now until this goes.
struct FakedDatabase {
  explicit FakedDatabase(const ClockFile& file) {
    EXPECT_OK(testing::PostgresDatabase::SetServerEnvironment(
        {std::string("LD_PRELOAD=") + kFakeTime, "FAKETIME_TIMESTAMP_FILE=" + file.path(), "FAKETIME_NO_CACHE=1",
         "FAKETIME_DONT_FAKE_MONOTONIC=1", "DONT_FAKE_MONOTONIC=1"}));
  }
  ~FakedDatabase() { Ignore(testing::PostgresDatabase::SetServerEnvironment({})); }
};

// A push of one record the device seals at `stamp`, as it would go on its
// way, to be sent (and sent again) as it stands.
Result<e2e::SealedRequest> CapturedPush(const FrontClient& device, const Hub& at, TimePoint stamp) {
  auto cfg = device.Sealed(at.url())->Config(Context::Background(), false);
  if (!cfg) return Fail(cfg.error());
  e2e::Head head;
  head.M = "POST";
  head.P = "/sync/changes";
  head.TS = UnixMillis(stamp);
  head.RID = e2e::NewRID();
  head.H["Authorization"] = {"Bearer " + device.access};
  head.H["Content-Type"] = {"application/json"};
  return e2e::SealRequest("", cfg->key, head, OneRecord("captured"));
}

struct Skew {
  const char* name;
  int64_t seconds;  // the odd process's clock against the true one
};

void PrintTo(const Skew& s, std::ostream* os) { *os << s.name; }

class SkewedClockTest : public ::testing::TestWithParam<Skew> {};

// A captured push sent again to any process, at any age, is refused (409
// "replay" while its stamp is fresh, 425 after), and its effect is in the
// user's records once. A device with a true clock is served by every
// process without a correction, and the requests one process hands another
// pass; the odd process's log names the difference.
TEST_P(SkewedClockTest, ACapturedSealedPushRunsOnceWhicheverProcessItIsSentToAgain) {
  if (::access(kFakeTimeThreads, R_OK) != 0) GTEST_FAIL() << "libfaketime is missing (scripts/packages.txt: faketime)";
  const Skew skew = GetParam();
  testing::TempDir clocks("kestiva-clocks");
  ASSERT_EQ(::chmod(clocks.path().c_str(), 0755), 0);  // the database runs as its own user
  ClockFile truth(clocks.path(), "true.rc"), odd(clocks.path(), "odd.rc");
  odd.Set(skew.seconds);
  FakedDatabase faked(truth);
  if (HasFailure()) return;

  HubGroup hubs;
  hubs.hosted = true;
  ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
  auto start = [&](const ClockFile& clock) {
    testing::ScopedEnv preload("LD_PRELOAD", std::string(kFakeTimeThreads));
    testing::ScopedEnv file("FAKETIME_TIMESTAMP_FILE", clock.path());
    testing::ScopedEnv mono("FAKETIME_DONT_FAKE_MONOTONIC", std::string("1"));
    testing::ScopedEnv mono_old("DONT_FAKE_MONOTONIC", std::string("1"));
    const char* asan = std::getenv("ASAN_OPTIONS");
    testing::ScopedEnv order("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    return hubs.Start();
  };
  std::vector<std::unique_ptr<Hub>> procs(3);
  std::set<pid_t> true_pids;
  pid_t odd_pid = 0;
  auto start_all = [&] {
    for (size_t i = 0; i < procs.size(); ++i) {
      procs[i] = start(i == 2 ? odd : truth);
      ASSERT_TRUE(procs[i]) << testing::ReadFileTail(hubs.log);
      if (i == 2) {
        odd_pid = procs[i]->pid();
      } else {
        true_pids.insert(procs[i]->pid());
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(start_all());

  const std::string ip = "198.51.100.7";
  FrontClient device = NewUser(hubs, *procs[0], ip);
  ASSERT_FALSE(device.access.empty());
  OffsetClock device_clock(truth);
  auto sealed = [&](const Hub& hub) {
    auto t = device.Sealed(hub.url());
    t->Now = &device_clock;
    return t;
  };
  auto call = [&](e2e::Transport& t, const Hub& hub, const std::string& path) {
    net::Request req;
    req.url = hub.url() + path;
    req.headers.Set("Authorization", "Bearer " + device.access);
    auto got = t.RoundTrip(Context::Background(), req);
    return got ? *got : net::Response{};
  };

  // The push, captured on its way, and taken once.
  auto captured = CapturedPush(device, *procs[0], device_clock.Now());
  ASSERT_OK(captured);
  auto [status, body] = Send(*procs[0], *captured, ip);
  ASSERT_EQ(status, 200) << body;
  auto pushed = ParseJSON(body);
  ASSERT_OK(pushed);
  const Json cursor = (*pushed)["cursor"];
  const auto captured_at = std::chrono::steady_clock::now();

  for (int64_t age : {12, 25, 45, 90, 400}) {
    SCOPED_TRACE("copy " + std::to_string(age) + " s old, the odd clock " + skew.name);
    for (auto& p : procs) EXPECT_EQ(p->Stop(), 0);
    // The true clocks stand `age` after the stamp now; the odd one as far
    // from them as before.
    const int64_t passed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                             captured_at).count();
    truth.Set(age - passed);
    odd.Set(age - passed + skew.seconds);
    const int64_t database_lead = DatabaseMillis(hubs.database->conninfo()) - UnixMillis(RealClock().Now());
    ASSERT_LT(std::llabs(database_lead - truth.offset_s() * 1000), 5000) << "the database does not run on the faked clock";
    ASSERT_NO_FATAL_FAILURE(start_all());

    // The device's own calls go on at every process, without a correction
    // of its clock (each passes the replay and idempotency records, and
    // whatever sweep of them falls due).
    for (const auto& p : procs) {
      auto t = sealed(*p);
      EXPECT_EQ(call(*t, *p, "/devices").status, 200);
      EXPECT_EQ(t->Skew(), Duration{0}) << "at pid " << p->pid();
    }
    for (const auto& p : procs) {
      auto [again, answer] = Send(*p, *captured, ip);
      EXPECT_TRUE(again == 409 || again == 425) << "at pid " << p->pid() << ": " << again << " " << answer;
    }
  }

  // The push's effect is there once: nothing came after its cursor.
  auto t = sealed(*procs[1]);
  net::Response feed = call(*t, *procs[1], "/sync/changes?since=" + (cursor.is_string() ? cursor.get<std::string>()
                                                                                         : cursor.dump()));
  ASSERT_EQ(feed.status, 200) << feed.body;
  auto changes = ParseJSON(feed.body);
  ASSERT_OK(changes);
  EXPECT_EQ((*changes)["records"].size(), 0u) << feed.body;

  // The engine's routes are served where the user's engine runs, the other
  // processes handing them on, signed and checked on the shared clock.
  for (const auto& p : procs) {
    net::Response got;
    EXPECT_TRUE(Eventually("the engine's status through pid " + std::to_string(p->pid()), [&](std::string& seen) {
      auto tp = sealed(*p);
      got = call(*tp, *p, "/sync/status");
      seen = std::to_string(got.status) + " " + got.body;
      return got.status != 503;
    }));
    EXPECT_EQ(got.status, 200) << "through pid " << p->pid() << ": " << got.body;
  }

  const std::string log = testing::ReadFileTail(hubs.log, 1 << 22);
  std::optional<Duration> told = ToldDifference(log, odd_pid);
  ASSERT_TRUE(told) << testing::ReadFileTail(hubs.log);
  EXPECT_LT(std::chrono::abs(*told - std::chrono::seconds(skew.seconds)), 2s) << FormatDuration(*told);
  for (pid_t pid : true_pids) EXPECT_FALSE(ToldDifference(log, pid)) << "pid " << pid;
  for (auto& p : procs) EXPECT_EQ(p->Stop(), 0);
}

// The database's clock steps ten minutes ahead while three processes
// serve, their own clocks true. Until each has read the database's clock
// again they disagree by those ten minutes: a push captured two seconds
// before the step and sent again to every process, over and over while
// the device goes on pushing through them (which sweeps the replay
// records as it goes), is refused every time, while the device's own
// pushes go or are to be tried again. Each process's log says that the
// database's clock moved and is to be set right, not this machine's.
TEST(DatabaseClockStepTest, ACopySentWhileTheProcessesCatchUpIsRefusedAndTheLogNamesTheDatabase) {
  if (::access(kFakeTime, R_OK) != 0) GTEST_FAIL() << "libfaketime is missing (scripts/packages.txt: faketime)";
  testing::TempDir clocks("kestiva-clocks");
  ASSERT_EQ(::chmod(clocks.path().c_str(), 0755), 0);  // the database runs as its own user
  ClockFile database_clock(clocks.path(), "database.rc");
  FakedDatabase faked(database_clock);
  if (HasFailure()) return;

  HubGroup hubs;
  hubs.hosted = true;
  ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
  std::vector<std::unique_ptr<Hub>> procs;
  for (int i = 0; i < 3; ++i) {
    procs.push_back(hubs.Start());
    ASSERT_TRUE(procs.back()) << testing::ReadFileTail(hubs.log);
  }
  const std::string ip = "198.51.100.8";
  FrontClient device = NewUser(hubs, *procs[0], ip);
  ASSERT_FALSE(device.access.empty());

  auto captured = CapturedPush(device, *procs[0], RealClock().Now());
  ASSERT_OK(captured);
  auto [status, body] = Send(*procs[0], *captured, ip);
  ASSERT_EQ(status, 200) << body;
  std::this_thread::sleep_for(2s);  // the copy's age at the step

  const size_t log_at = Slurp(hubs.log).size();
  database_clock.Set(600);
  auto told = [&](pid_t pid) {
    return Slurp(hubs.log).find("as pid " + std::to_string(pid) + " reads them", log_at) != std::string::npos;
  };
  int rounds = 0;
  EXPECT_TRUE(Eventually(
      "every process to read the database's clock again and say it moved",
      [&](std::string& seen) {
        ++rounds;
        for (const auto& p : procs) {
          auto [again, answer] = Send(*p, *captured, ip);
          EXPECT_TRUE(again == 409 || again == 425) << "at pid " << p->pid() << ", round " << rounds << ": " << again
                                                    << " " << answer;
          // The device's own pushes go, or are to be tried again: none is
          // refused.
          net::Response pushed =
              device.Call(p->url(), "POST", "/sync/changes", OneRecord("during-" + std::to_string(rounds)));
          EXPECT_TRUE(pushed.status == 200 || pushed.status == 503)
              << "at pid " << p->pid() << ", round " << rounds << ": " << pushed.status << " " << pushed.body;
        }
        seen = "";
        for (const auto& p : procs) seen += std::to_string(p->pid()) + (told(p->pid()) ? " told " : " not yet ");
        return std::all_of(procs.begin(), procs.end(), [&](const auto& p) { return told(p->pid()); });
      },
      120s));
  const std::string log = Slurp(hubs.log).substr(log_at);
  EXPECT_EQ(log.find("set this machine's clock right"), std::string::npos) << log;
  const size_t said = log.find("clock: the database's clock moved ");
  ASSERT_NE(said, std::string::npos) << log;
  const std::string line = log.substr(said, log.find('\n', said) - said);
  EXPECT_NE(line.find(" ahead and is "), std::string::npos) << line;
  EXPECT_NE(line.find(" ahead of this machine's, as pid "), std::string::npos) << line;
  EXPECT_NE(line.find("set the database server's clock right"), std::string::npos) << line;
  for (auto& p : procs) EXPECT_EQ(p->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(OneOfThree, SkewedClockTest,
                         ::testing::Values(Skew{"10 minutes ahead", 600}, Skew{"10 minutes behind", -600}),
                         [](const ::testing::TestParamInfo<Skew>& p) {
                           return p.param.seconds > 0 ? "Ahead" : "Behind";
                         });

}  // namespace
}  // namespace kestiva::server::hubgroup
