/*
 * Drives the daily ping end to end, with a database in a temporary folder on one side, an HTTP
 * server on loopback on the other and a settable clock between them. The UsagePingTest cases build
 * a Pinger, move now_ and call Tick, then compare the pings the server recorded with the settings
 * left in the database. The case for Run swaps in a counting store and a fake clock and runs the
 * loop on its own thread. The UsagePingRules cases need none of this: they check the version,
 * switch and platform rules as tables of inputs and answers.
 */
#include "core/usageping/usageping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/open.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "testing/tempdir.h"

namespace kestiva::usageping {
namespace {

using namespace std::chrono_literals;

// 2026-03-01 22:30:00 UTC.
const TimePoint kLateEvening = TimePoint(std::chrono::seconds(1772404200));

// The usage service on loopback: records each ping and answers the status
// it is told to.
class FakeUsageService {
 public:
  struct Ping {
    std::string method, content_type, body;
  };

  // The handler does not run on the test's own call path, so it takes the same mutex as Answer and
  // Pings. A ping is recorded before its status is set, so refused pings are counted as well.
  FakeUsageService() {
    net::HttpServerOptions o;
    auto srv = net::HttpServer::Start(o, [this](net::ServerRequest& req, net::ResponseWriter& w) {
      std::lock_guard lk(mu_);
      pings_.push_back({req.method, req.headers.Get("Content-Type"), req.body});
      w.SetStatus(status_);
    });
    if (!srv) {
      ADD_FAILURE() << srv.error().Message();
      return;
    }
    server_ = std::move(*srv);
  }
  std::string URL() const { return "http://" + server_->address() + "/api/usage/ping"; }
  void Answer(int status) {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  // Hands out a copy made under the lock, so the caller can look through it while further pings
  // arrive.
  std::vector<Ping> Pings() {
    std::lock_guard lk(mu_);
    return pings_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::vector<Ping> pings_;
  // Declared last and so destroyed first, while the mutex and the list that its handler uses still
  // exist.
  std::unique_ptr<net::HttpServer> server_;
};

class UsagePingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake service listens on loopback, a private address, so the tests need private addresses
    // allowed. TearDown takes the permission back so that it does not reach other tests.
    netguard::SetAllowPrivateForTesting(true);
    auto db = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(db);
    db_ = *db;
    store_ = std::make_shared<DatabaseStore>(db_);
  }
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }

  // Goes through New, so the address takes the same way as a real setting. The blanks around it
  // mean that pings arrive only if New trims the value. Now reads now_ through the fixture, so
  // moving now_ later also moves the clock of a Pinger that already exists.
  std::unique_ptr<Pinger> NewPinger(const std::string& url) {
    auto p = New(store_, "v2.4.1", [url](const char* name) {
      return std::string_view(name) == "KESTIVA_USAGE_URL" ? " " + url + " " : std::string();
    });
    p->Now = [this] { return now_; };
    return p;
  }
  // Reads the database directly rather than through the Store under test. A failed read is
  // recorded as a test failure and gives an empty text, so the test carries on.
  std::string Stored(const char* key) {
    auto v = db::GetUserSetting(*db_, kScope, key);
    EXPECT_OK(v);
    return v ? v->value : "";
  }

  // Declared before the database, so the folder is removed only after the fixture has let go of
  // its database handles.
  testing::TempDir dir_{"usageping"};
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<DatabaseStore> store_;
  TimePoint now_ = kLateEvening;
  FakeUsageService service_;
};

TEST_F(UsagePingTest, ThePingCarriesOnlyTheIdPlatformAndVersionAndTheIdStaysAcrossRuns) {
  // A damaged and an upper-case stored id are both replaced by a fresh one.
  for (const char* stored : {"not-an-id", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"}) {
    ASSERT_OK(db::SetUserSetting(*db_, kScope, kInstallIDKey, stored));
    // Both rounds fall on the same UTC day. Without clearing the day, the second round would find
    // it done and send nothing.
    ASSERT_OK(db::SetUserSetting(*db_, kScope, kLastDayKey, ""));
    auto p = NewPinger(service_.URL());
    EXPECT_TRUE(p->Tick(Context::Background()));
    EXPECT_NE(Stored(kInstallIDKey), stored);
  }
  const std::string id = Stored(kInstallIDKey);
  // The fixed 4 is the UUID version and the 8, 9, a or b that opens the fourth group is its
  // variant. Only lower-case hex matches, which is why the upper-case id above had to be replaced.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;

  // The next UTC day, a new program run: the same id.
  now_ += 24h;
  EXPECT_TRUE(NewPinger(service_.URL())->Tick(Context::Background()));
  auto pings = service_.Pings();
  // Two pings from the loop and one from the next day. It must be an ASSERT, since back() on an
  // empty list is undefined.
  ASSERT_EQ(pings.size(), 3u);
  const auto& last = pings.back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.content_type, "application/json");
  auto body = ParseJSON(last.body);
  ASSERT_OK(body);
  ASSERT_TRUE(body->is_object());
  std::map<std::string, std::string> fields;
  for (const auto& [k, v] : body->items()) fields[k] = v.get<std::string>();
  const std::string platform = DetectPlatform(DefaultProbe());
  // Compares the whole map, so an additional field in the body fails the test just as a missing
  // one does.
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"id", id}, {"platform", platform}, {"version", "v2.4.1"}}));
  EXPECT_EQ(Stored(kLastDayKey), "2026-03-02");
}

// What an answer means for the rest of the UTC day: retried at a later tick,
// or done until the next day.
TEST_F(UsagePingTest, AnAnswerEitherFinishesTheDayOrLeavesItForTheNextTick) {
  // The rows show the rule: 200, 204, 400 and 404 finish the day, while 429, 500, 503 and a failed
  // connection leave it open.
  struct Row {
    const char* name;
    int status;  // 0: nobody listens
    bool day_done;
  };
  const Row rows[] = {
      {"ok", 200, true},          {"no content", 204, true},   {"not found", 404, true},
      {"bad request", 400, true}, {"too many", 429, false}, {"unavailable", 503, false},
      {"server error", 500, false}, {"no server", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one database, so the day that the previous row stored has to go first.
    ASSERT_OK(db::SetUserSetting(*db_, kScope, kLastDayKey, ""));
    FakeUsageService svc;
    svc.Answer(row.status);
    // A port where nothing listens any more.
    std::string url = svc.URL();
    // The inner service ends with this block and takes its listener with it, but the address it
    // had is kept. The ping then meets a refused connection rather than an error status.
    if (row.status == 0) {
      FakeUsageService gone;
      url = gone.URL();
    }
    auto p = NewPinger(url);
    now_ = kLateEvening;
    EXPECT_TRUE(p->Tick(Context::Background()));
    // An hour later, still the same UTC day.
    now_ += 1h;
    // The clock now reads 23:30 on 1 March. Tick answers true only if it tried again, so a
    // finished day gives false and an open one true.
    EXPECT_EQ(p->Tick(Context::Background()), !row.day_done);
    EXPECT_EQ(Stored(kLastDayKey), row.day_done ? "2026-03-01" : "");
    // A finished day has seen one ping and an open one two. The row without a server is left out,
    // because its pings never went to svc.
    if (row.status) { EXPECT_EQ(svc.Pings().size(), row.day_done ? 1u : 2u); }
    // After midnight UTC the day starts afresh whatever the answer was.
    now_ += 1h;
    // It is now 00:30 on 2 March. The service answers 200 from here on, so the new day gets stored
    // even in the rows that had failed before.
    svc.Answer(200);
    EXPECT_TRUE(p->Tick(Context::Background()));
    if (row.status) { EXPECT_EQ(Stored(kLastDayKey), "2026-03-02"); }
  }
}

TEST_F(UsagePingTest, TheUsersSwitchStopsThePing) {
  struct Row {
    const char* stored;  // nullptr: never set
    bool on;
  };
  // Only the four words for no switch the ping off, trimmed and in any case. An empty or unknown
  // value counts as on, the same as a switch that was never set.
  const Row rows[] = {{nullptr, true}, {"1", true},      {"", true},     {"maybe", true},
                      {"0", false},    {" OFF ", false}, {"No", false},  {"false", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored ? row.stored : "(unset)");
    // Removes the stored day together with the switch. Otherwise the ping of one row would finish
    // the day and the next row would stay silent whatever its switch said.
    ASSERT_OK(db_->Exec("DELETE FROM user_settings"));
    if (row.stored) { ASSERT_OK(db::SetUserSetting(*db_, kScope, kEnabledKey, row.stored)); }
    EXPECT_EQ(Enabled(store_.get()), row.on);
    // The service lives as long as the test and its list keeps growing, so each row looks at the
    // difference.
    const size_t before = service_.Pings().size();
    EXPECT_EQ(NewPinger(service_.URL())->Tick(Context::Background()), row.on);
    EXPECT_EQ(service_.Pings().size(), before + (row.on ? 1 : 0));
  }
  EXPECT_FALSE(Enabled(nullptr));
}

TEST_F(UsagePingTest, RunWaitsTheInitialDelayThenTicksEveryInterval) {
  // The day is already done, so each tick only reads the store: the reads
  // show when the ticks come.
  class CountingStore final : public Store {
   public:
    Result<Setting> GetUserSetting(const std::string&, const std::string& key) override {
      if (key == kLastDayKey) {
        std::lock_guard lk(mu);
        ++day_reads;
        cv.notify_all();
        return Setting{"2026-03-01", true};
      }
      // Found is false here, so the switch reads as never set and therefore on, and it does not
      // stop a tick.
      return Setting{};
    }
    Error SetUserSetting(const std::string&, const std::string&, const std::string&) override { return {}; }
    // The condition is tested under the lock before waiting, so a read that came earlier is not
    // missed. After 30 seconds it gives up and answers false instead of hanging the test.
    bool WaitReads(int n) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 30s, [&] { return day_reads >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    int day_reads = 0;
  };
  auto store = std::make_shared<CountingStore>();
  // 10:30 UTC: every tick below falls on the day the store calls done.
  FakeClock clock(kLateEvening - 12h);
  Pinger p;
  p.store = store;
  p.URL = service_.URL();
  p.Now = [&clock] { return clock.Now(); };
  // Run waits on the clock of its context, while the date comes from p.Now. Both are tied to the
  // same fake clock so that they move together.
  auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock));
  std::thread run([&, ctx = ctx] { p.Run(ctx); });

  // Run must already be waiting before the clock moves. If it started its wait after the advance,
  // the three minutes would count from the later time.
  clock.BlockUntilPending(1);
  clock.Advance(3min - 1s);
  {
    std::lock_guard lk(store->mu);
    EXPECT_EQ(store->day_reads, 0);
  }
  clock.Advance(1s);
  // An EXPECT on purpose of the thread: an ASSERT would return with the thread still joinable, and
  // destroying it in that state ends the whole program.
  EXPECT_TRUE(store->WaitReads(1));
  // The first tick came at 10:33, so these two come at 11:33 and 12:33.
  for (int tick = 2; tick <= 3; ++tick) {
    clock.BlockUntilPending(1);
    clock.Advance(1h);
    EXPECT_TRUE(store->WaitReads(tick));
  }
  // Run ends only when its context does, so cancelling has to come before join. The join in turn
  // must come before p, which the thread uses by reference, is destroyed.
  cancel();
  run.join();
  EXPECT_TRUE(service_.Pings().empty());
}

TEST(UsagePingRules, WhetherTheProgramPingsAtAll) {
  struct Row {
    const char* env;
    std::string version;
    bool run;
  };
  // A clear yes or no in the environment outweighs the version: "Yes" runs even for "dev" and "no"
  // stops "v1.2.3". An unknown word such as "perhaps" leaves the choice to the version.
  const Row rows[] = {
      {"", "v1.2.3", true},
      {"", "1.2.3", true},
      {"", "dev", false},
      {"", "v0.0.0", false},
      {"", "v1.2", false},
      {" OFF ", "v1.2.3", false},
      {"no", "v1.2.3", false},
      {"Yes", "dev", true},
      {"1", "v0.0.0", true},
      {"perhaps", "v1.2.3", true},
      // A build without a release key counts as a development build whatever
      // its version text says.
      {"", BuildPingVersion(false, "v0.1.143"), false},
      {"", BuildPingVersion(true, "v0.1.143"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.env) + " / " + row.version);
    EXPECT_EQ(ShouldRun([&](const char* name) { return std::string_view(name) == "KESTIVA_USAGE_PING" ? row.env : ""; },
                        row.version),
              row.run);
  }
}

TEST(UsagePingRules, VersionsAreNormalisedOrCountAsDev) {
  // Three numeric parts with at most a lower-case v in front pass. A suffix, a fourth part, an
  // empty part or an upper-case V makes the text "dev".
  const std::pair<const char*, const char*> rows[] = {
      {"1.2.3", "v1.2.3"},  {" v10.0.7 ", "v10.0.7"}, {"v0.0.0", "dev"},  {"", "dev"},
      {"v1.2.3-rc1", "dev"}, {"v1.2.3.4", "dev"},      {"V1.2.3", "dev"},  {"v1..3", "dev"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(NormalizeVersion(in), want) << in;
}

TEST(UsagePingRules, PlatformDetection) {
  struct Row {
    const char* name;
    std::string os = "linux";
    std::map<std::string, std::string> env{};
    std::vector<std::string> existing{};
    std::string exe{};
    bool pacman = false;
    bool glob_fails = false;
    std::string family{};
    const char* want;
  };
  const std::string dpkg = "/var/lib/dpkg/info/kestiva.list";
  // Some rows fit two answers and so fix the order of the checks. The home folder rows also have a
  // dpkg list, yet the location of the program decides for "linux-tar".
  const Row rows[] = {
      {.name = "mac", .os = "darwin", .want = "mac"},
      {.name = "windows", .os = "windows", .want = "windows"},
      {.name = "bsd", .os = "freebsd", .want = "other"},
      {.name = "flatpak id", .env = {{"FLATPAK_ID", "app.kestiva"}}, .exe = "/app/bin/kestiva", .want = "linux-flatpak"},
      {.name = "flatpak file", .existing = {"/.flatpak-info"}, .want = "linux-flatpak"},
      {.name = "appimage", .env = {{"APPIMAGE", "/home/u/K.AppImage"}}, .exe = "/tmp/.mount_K/kestiva",
       .want = "linux-other"},
      {.name = "home folder", .existing = {dpkg}, .exe = "/home/u/kestiva/kestiva", .want = "linux-tar"},
      {.name = "dot segments", .existing = {dpkg}, .exe = " /usr/../home/u/kestiva ", .want = "linux-tar"},
      {.name = "deb", .existing = {dpkg}, .exe = "/usr/bin/kestiva", .want = "linux-deb"},
      {.name = "arch", .exe = "/usr/bin/kestiva", .pacman = true, .want = "linux-arch"},
      {.name = "glob error", .exe = "/usr/bin/kestiva", .pacman = true, .glob_fails = true, .want = "linux-other"},
      {.name = "rpm", .exe = "/usr/local/bin/kestiva", .family = "rhel", .want = "linux-rpm"},
      {.name = "local, not rhel", .exe = "/usr/local/bin/kestiva", .family = "debian", .want = "linux-other"},
      {.name = "unknown", .exe = "", .want = "linux-other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Probe p;
    p.os = row.os;
    p.env = [&](const char* name) {
      auto it = row.env.find(name);
      return it == row.env.end() ? std::string() : it->second;
    };
    p.exists = [&](const std::string& path) {
      return std::find(row.existing.begin(), row.existing.end(), path) != row.existing.end();
    };
    p.glob = [&](const std::string& pattern) -> Result<std::vector<std::string>> {
      // The digit after the dash keeps the pattern to the package itself: "kestiva-1.2.3-1" fits,
      // a package called "kestiva-extras-1.0-1" would not.
      EXPECT_EQ(pattern, "/var/lib/pacman/local/kestiva-[0-9]*");
      if (row.glob_fails) return Fail(Errorf("glob failed"));
      if (row.pacman) return std::vector<std::string>{"/var/lib/pacman/local/kestiva-1.2.3-1"};
      return std::vector<std::string>{};
    };
    p.exe = row.exe;
    p.distro_family = [&] { return row.family; };
    EXPECT_EQ(DetectPlatform(p), row.want);
  }
  // Every part may be absent.
  EXPECT_EQ(DetectPlatform(Probe{.os = "linux"}), "linux-other");
}

}  // namespace
}  // namespace kestiva::usageping
