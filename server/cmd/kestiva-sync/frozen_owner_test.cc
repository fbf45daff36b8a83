// Two hosted processes on one PostgreSQL database; the one that runs a
// user's engine is stopped (SIGSTOP): its connections are still accepted,
// nothing is answered. A push the user's device sends through the other
// process is handed to the stopped one, and the device is answered within
// a bound, with the status and the words it reads as "try again", instead
// of waiting until it gives up (here at its request limit of 60 s). Once
// the owner goes on, the device's pushes go through again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/base/json.h"
#include "server/cmd/kestiva-sync/hub_group_test.h"

namespace kestiva::server::hubgroup {
namespace {

using Steady = std::chrono::steady_clock;

TEST(FrozenOwnerTest, APushHandedToAStoppedOwnerIsAnsweredTryAgainAndGoesOnceItGoesOn) {
  HubGroup hubs;
  hubs.hosted = true;
  ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
  std::unique_ptr<Hub> a = hubs.Start();
  ASSERT_TRUE(a);
  std::unique_ptr<Hub> b = hubs.Start();
  ASSERT_TRUE(b);
  FrontClient device = NewUser(hubs, *a, "198.51.100.41");
  ASSERT_FALSE(device.access.empty());

  // Who runs the user's engine: the process that answers its status, asked
  // through either.
  pid_t owner_pid = 0;
  ASSERT_TRUE(Eventually("a process to run the user's engine", [&](std::string& seen) {
    net::Response got = device.Call(a->url(), "GET", "/sync/status");
    seen = std::to_string(got.status) + " " + got.body;
    auto j = ParseJSON(got.body);
    if (got.status != 200 || !j || !j->is_object() || !j->contains("store")) return false;
    owner_pid = (*j)["store"].value("pid", 0);
    return owner_pid == a->pid() || owner_pid == b->pid();
  }));
  Hub& owner = owner_pid == a->pid() ? *a : *b;
  Hub& other = owner_pid == a->pid() ? *b : *a;
  ASSERT_EQ(device.Call(other.url(), "POST", "/sync/changes", OneRecord("before")).status, 200);

  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  struct GoOn {
    pid_t pid;
    ~GoOn() { ::kill(pid, SIGCONT); }
  } go_on{owner.pid()};
  const auto sent_at = Steady::now();
  auto [outer, got] = device.Exchange(other.url(), "POST", "/sync/changes", OneRecord("during"));
  std::printf("the device was answered %.1f s after its push\n",
              std::chrono::duration<double>(Steady::now() - sent_at).count());
  ASSERT_EQ(outer, 200) << got.body;
  EXPECT_EQ(got.status, 503) << got.body;
  EXPECT_FALSE(got.headers.Get("Retry-After").empty());
  EXPECT_NE(got.body.find("try again"), std::string::npos) << got.body;
  EXPECT_NE(testing::ReadFileTail(hubs.log, 1 << 20).find("did not answer its health checks"), std::string::npos)
      << testing::ReadFileTail(hubs.log);

  ::kill(owner.pid(), SIGCONT);
  EXPECT_TRUE(Eventually("the device's push to go through once the owner goes on", [&](std::string& seen) {
    net::Response again = device.Call(other.url(), "POST", "/sync/changes", OneRecord("after"));
    seen = std::to_string(again.status) + " " + again.body;
    return again.status == 200;
  }));
  EXPECT_EQ(a->Stop(), 0);
  EXPECT_EQ(b->Stop(), 0);
}

}  // namespace
}  // namespace kestiva::server::hubgroup
