// The orphan watch on a fake clock: which hubs are watched, what counts as
// gone or in the trash, the two-check confirmation, the teardown's order
// with its leave retries, and the service removal per kind.
#include "server/internal/orphan/orphan.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/clock.h"

namespace kestiva::server::orphan {
namespace {

TEST(OrphanTest, OnlyADesktopManagedHubIsWatched) {
  struct Case {
    std::map<std::string, std::string> env;
    bool watched;
  };
  const std::vector<Case> cases = {
      {{{"KESTIVA_MANAGED_BY", "desktop"}, {"KESTIVA_MANAGED_SERVICE", "systemd"}}, true},
      {{{"KESTIVA_MANAGED_BY", " desktop "}, {"KESTIVA_MANAGED_SERVICE", "subprocess"}}, true},
      {{{"KESTIVA_MANAGED_BY", "desktop"},
        {"KESTIVA_MANAGED_SERVICE", "systemd"},
        {"KESTIVA_HUB_SELF_REGISTER", "1"}},
       false},
      {{{"KESTIVA_MANAGED_BY", "desktop"}, {"KESTIVA_MANAGED_SERVICE", "Systemd"}}, false},
      {{{"KESTIVA_MANAGED_SERVICE", "systemd"}}, false},
  };
  for (const auto& c : cases) {
    auto m = FromEnv([&](const char* n) {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(m.has_value(), c.watched);
  }
}

TEST(OrphanTest, TrashAndGoneChecks) {
  const std::string home = "/home/u";
  struct Case {
    std::string path;
    bool trash;
  };
  for (const auto& c : std::vector<Case>{{"/home/u/.local/share/Trash/files/Kestiva", true},
                                         {"/home/u/.Trash", true},
                                         {"/home/u/x/../.Trash/app", true},
                                         {"/media/usb/.Trash-1000/files/app", true},
                                         {"/Volumes/x/.Trashes/501/app", true},
                                         {"/home/u/.Trashed/app", false},
                                         {"/home/u/.Trashcan/app", false},
                                         {"/home/u/.local/share/Trashy/app", false},
                                         {"/xdg/Trash/app", true},
                                         {"", false}}) {
    EXPECT_EQ(InTrash(c.path, home, "/xdg"), c.trash) << c.path;
  }
  Checker ch;
  ch.Home = home;
  ch.managed.AppPath = "/opt/kestiva/kestiva";
  ch.Exe = []() -> Result<std::string> { return std::string("/opt/kestiva/kestiva-sync"); };
  bool exists = true;
  ch.Stat = [&](const std::string&) { return exists ? Error() : ErrNotFound; };
  EXPECT_FALSE(ch.Check().first);
  exists = false;
  EXPECT_EQ(ch.Check().second, "the app is gone (/opt/kestiva/kestiva)");
  ch.Exe = []() -> Result<std::string> { return std::string("/home/u/.local/share/Trash/files/kestiva/kestiva-sync"); };
  EXPECT_EQ(ch.Check().second,
            "the sync server's executable is in the Trash (/home/u/.local/share/Trash/files/kestiva/kestiva-sync)");
  // Any other stat failure counts as present.
  ch.Exe = []() -> Result<std::string> { return Fail(Error::New("no exe")); };
  ch.Stat = [](const std::string&) { return Error::New("permission denied"); };
  EXPECT_FALSE(ch.Check().first);
}

class Recorder : public Runner {
 public:
  Result<std::string> Run(const Context&, const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    if (fail.count(line)) return Fail(Error::New("exit status 1"));
    return std::string();
  }
  std::vector<std::string> calls;
  std::set<std::string> fail;
};

TEST(OrphanTest, RemoveServicePerKind) {
  Recorder r;
  std::vector<std::string> removed;
  auto remove = [&](const std::string& p) {
    removed.push_back(p);
    return Error();
  };
  Managed systemd{"systemd", "kestiva-sync.service", "/u/.config/systemd/user/kestiva-sync.service", ""};
  ASSERT_OK(RemoveService(Context::Background(), r, 1000, remove, systemd));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"systemctl --user disable kestiva-sync.service",
                                               "systemctl --user daemon-reload",
                                               "systemctl --user --no-block stop kestiva-sync.service"}));
  EXPECT_EQ(removed, (std::vector<std::string>{systemd.ServiceFile}));

  // A unit file of another name stays; the other steps still run.
  r.calls.clear();
  removed.clear();
  Managed other = systemd;
  other.ServiceFile = "/u/.config/systemd/user/other.service";
  Error e = RemoveService(Context::Background(), r, 1000, remove, other);
  EXPECT_NE(e.Message().find("does not match kestiva-sync.service; left in place"), std::string::npos);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(r.calls.size(), 3u);

  r.calls.clear();
  r.fail = {"launchctl bootout gui/501/app.kestiva.sync", "launchctl remove app.kestiva.sync"};
  Managed launchd{"launchd", "app.kestiva.sync", "/u/Library/LaunchAgents/app.kestiva.sync.plist", ""};
  e = RemoveService(Context::Background(), r, 501, remove, launchd);
  EXPECT_EQ(e.Message(), "orphan: launchctl bootout (and remove fallback): exit status 1 / exit status 1");
  EXPECT_OK(RemoveService(Context::Background(), r, 1, remove, Managed{"subprocess", "", "", ""}));
  EXPECT_EQ(RemoveService(Context::Background(), r, 1, remove, Managed{"cron", "", "", ""}).Message(),
            "orphan: unknown service kind \"cron\"");
}

TEST(OrphanTest, TwoChecksInARowThenTeardownInOrder) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock));
  std::mutex mu;
  std::vector<std::string> steps;
  auto step = [&](const std::string& s) {
    std::lock_guard lock(mu);
    steps.push_back(s);
  };
  std::vector<bool> answers = {true, false, true, true};
  size_t next = 0;
  Watcher w;
  w.checker.Exe = [&]() -> Result<std::string> { return std::string("/opt/k/kestiva-sync"); };
  w.checker.Stat = [&](const std::string&) {
    std::lock_guard lock(mu);
    bool gone = next < answers.size() && answers[next];
    next++;
    return gone ? ErrNotFound : Error();
  };
  w.StopRelay = [&] { step("stop relay"); };
  int leaves = 0;
  w.Leave = [&](const Context&) {
    step("leave");
    return ++leaves < 3 ? Error::New("relay down") : Error();
  };
  w.RemoveService = [&](const Context&) {
    step("remove service");
    return Error();
  };
  std::atomic<int> exit_status{-1};
  w.Exit = [&](int s) { exit_status = s; };
  w.Logf = [&](const std::string& line) { step("log: " + line); };
  std::thread t([&, c = ctx] { w.Run(c); });
  // Move the clock on whenever the watch waits on it, until it exits.
  for (int i = 0; i < 20000 && exit_status.load() < 0; ++i) {
    if (clock.PendingTimers() > 0) {
      clock.Advance(std::chrono::minutes(1));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  t.join();
  cancel();
  EXPECT_EQ(exit_status.load(), 0);
  std::vector<std::string> order;
  for (const auto& s : steps) {
    if (!s.starts_with("log: ") || s.find("check") != std::string::npos || s.find("is back") != std::string::npos) {
      order.push_back(s);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "log: orphan: the sync server's executable is gone (/opt/k/kestiva-sync) (check 1 of 2)",
                       "log: orphan: the app is back; keep running",
                       "log: orphan: the sync server's executable is gone (/opt/k/kestiva-sync) (check 1 of 2)",
                       "log: orphan: the sync server's executable is gone (/opt/k/kestiva-sync) (check 2 of 2)",
                       "stop relay", "leave", "leave", "leave", "remove service"}));
  bool retried = false;
  for (const auto& s : steps) {
    retried |= s == "log: orphan: dropping the relay claims failed (attempt 2: relay down); retry in 1m0s";
  }
  EXPECT_TRUE(retried);
}

}  // namespace
}  // namespace kestiva::server::orphan
