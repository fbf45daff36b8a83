/*
 * Checks the boot decision by tables, and the retirer and tier lock with callbacks that record
 * what ran. The order of the recorded steps and log lines is part of what is tested, so reordering
 * the retirement steps breaks these tests even when each step still works.
 */
#include "desktop/internal/boot/boot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestiva::boot {
namespace {

TEST(DecideBootHub, FirstRowThatHoldsWins) {
  struct Case {
    BootInputs in;
    BootHub want;
  };
  // The first row meets the subprocess, remote and connect conditions at once, and the earliest
  // test must win. In the last row a stored address and 5 accounts change nothing, because the
  // plan is not "local".
  const Case cases[] = {
      {{"remote_hub", "https://hub", "connect", 2, true}, BootHub::kSubprocess},
      {{"remote_hub", "", "local", 2, false}, BootHub::kRemote},
      {{"local_server", "", "connect", 2, false}, BootHub::kRetire},
      {{"local_server", "http://127.0.0.1:7400", "local", 0, false}, BootHub::kStart},
      {{"local_server", "  ", "local", 3, false}, BootHub::kProvision},
      {{"local_server", "", "local", 0, false}, BootHub::kNone},
      {{"local_server", "http://127.0.0.1:7400", "undecided", 5, false}, BootHub::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideBootHub(c.in), c.want) << c.in.mode << " " << c.in.plan << " " << c.in.accounts;
  }
  // Feeds the decision into the log line, as a start would; the kNone text quotes the plan it was
  // given.
  BootInputs first{"local_server", "", "undecided", 0, false};
  EXPECT_EQ(BootLogLine(decideBootHub(first), first),
            "localsync: no local hub — this device has not chosen to host one (plan=undecided); onboarding asks first");
  BootInputs prov{"local_server", "", "local", 3, false};
  EXPECT_EQ(BootLogLine(BootHub::kProvision, prov),
            "localsync: 3 account(s) not on a hub yet — provisioning a local hub in the background");
  EXPECT_EQ(BootLogLine(BootHub::kStart, prov), "");
}

TEST(DecideBootHub, SwitchAndPlan) {
  for (const char* on : {"1", "on", "yes", "true"}) EXPECT_TRUE(SubprocessSwitch(on)) << on;
  // Near misses: another case or a leading space does not switch the mode on.
  for (const char* off : {"", "0", "TRUE", " 1"}) EXPECT_FALSE(SubprocessSwitch(off)) << off;
  EXPECT_FALSE(SubprocessSwitch(nullptr));
  // Each call sets a lower-ranking input against a higher one where it can. For example, a
  // finished account gives "local" although the choice says "connect".
  EXPECT_EQ(HubPlan("remote_hub", true, "local", "x"), "remote");
  EXPECT_EQ(HubPlan("local_server", true, "connect", ""), "local");
  EXPECT_EQ(HubPlan("local_server", false, "connect", "http://h"), "connect");
  EXPECT_EQ(HubPlan("local_server", false, "", "http://h"), "local");
  EXPECT_EQ(HubPlan("local_server", false, "", ""), "undecided");
}

}  // namespace
}  // namespace kestiva::boot

namespace kestiva::boot {
namespace {

// Covers the two ways a hub counts as local, an IPv6 loopback and a mixed-case host name, against
// a LAN address, which counts as elsewhere. The subprocess switch blocks removal even for a remote
// address.
TEST(LocalHubRemoval, OnlyARemoteHubElsewhere) {
  struct Case {
    const char* mode;
    const char* url;
    bool subprocess, want;
  } cases[] = {
      {"remote_hub", "", false, false},
      {"remote_hub", "http://192.168.1.20:8080", false, true},
      {"remote_hub", "http://[::1]:8080", false, false},
      {"remote_hub", "http://LocalHost:1", false, false},
      {"remote_hub", "https://hub.example", true, false},
      {"local_server", "https://hub.example", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldRemoveLocalHub(c.mode, c.url, c.subprocess), c.want) << c.url;
}

TEST(Retirer, StepsRunInOrderAndFailuresOnlyLog) {
  std::vector<std::string> done, logged;
  const Error unsupported = Error::New("relay cannot");
  localHubRetirer r;
  r.stopDoorbell = [&] { done.push_back("doorbell"); };
  r.stopSubprocess = [&] { done.push_back("child"); };
  r.uninstallService = [&](const Context&) -> Result<bool> {
    done.push_back("uninstall");
    // The uninstall fails on purpose, to show that the withdrawals still run and that this error
    // is the one returned.
    return Fail(Error::New("systemctl stop: exit status 1"));
  };
  r.withdraw = [&](const std::string& path) -> Result<bool> {
    done.push_back("withdraw " + path);
    // One path for each outcome: "a" fails plainly, "b" fails with the error marked as
    // unsupported, and "c" succeeds.
    if (path == "a") return Fail(Error::New("boom"));
    if (path == "b") return Fail(unsupported);
    return true;
  };
  r.credsPaths = {"a", "b", "c"};
  r.unsupported = unsupported;
  r.log = [&](const std::string& l) { logged.push_back(l); };
  std::mutex tier;
  Error err = r.retireSerialized(tier, std::chrono::seconds(5), [] { return true; }, "why");
  EXPECT_EQ(err.Message(), "systemctl stop: exit status 1");
  EXPECT_EQ(done, (std::vector<std::string>{"doorbell", "child", "uninstall", "withdraw a", "withdraw b", "withdraw c"}));
  // One line each for the uninstall failure and for a, b and c, which puts the line about b at
  // index 2.
  EXPECT_EQ(logged.size(), 4u);
  EXPECT_NE(logged[2].find("cannot withdraw mailbox claims yet (b)"), std::string::npos);
  done.clear();
  logged.clear();
  // A refused retirement returns an empty error, runs no step and writes just the skip line; the
  // lists were cleared so that nothing from the first run counts.
  EXPECT_FALSE(r.retireSerialized(tier, std::chrono::seconds(5), [] { return false; }, "why"));
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(logged, (std::vector<std::string>{"localsync: why — skipped: this device now hosts its own hub"}));
}

TEST(TierLock, GateAndSerialisedRetirements) {
  std::mutex tier;
  auto refused = gatedTierStart(tier, [] { return false; },
                                []() -> Result<std::pair<std::string, std::string>> { return std::pair{"u", "t"}; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), errNotHostingHub));
  // A null gate lets the start go through.
  auto started = gatedTierStart(tier, nullptr,
                                []() -> Result<std::pair<std::string, std::string>> { return std::pair{"u", "t"}; });
  ASSERT_TRUE(started);
  // Two retirements at once never overlap.
  std::atomic<int> inside{0}, most{0};
  localHubRetirer r;
  r.uninstallService = [&](const Context&) -> Result<bool> {
    int now = ++inside;
    most = std::max(most.load(), now);
    // Holds the callback open long enough for the other thread to enter. Without the lock,
    // `inside` could reach 2 and `most` would record it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inside;
    return true;
  };
  r.log = [](const std::string&) {};
  std::thread a([&] { Ignore(r.retireSerialized(tier, std::chrono::seconds(5), nullptr, "a")); });
  std::thread b([&] { Ignore(r.retireSerialized(tier, std::chrono::seconds(5), nullptr, "b")); });
  // Both threads use locals by reference, so they must be joined before the test ends.
  a.join();
  b.join();
  // Exactly 1 also shows that the callback ran at all.
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace kestiva::boot
