#include "desktop/internal/boot/boot.h"

#include <gtest/gtest.h>

namespace kestiva::boot {
namespace {

TEST(DecideBootHub, FirstRowThatHoldsWins) {
  struct Case {
    BootInputs in;
    BootHub want;
  };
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
  for (const char* off : {"", "0", "TRUE", " 1"}) EXPECT_FALSE(SubprocessSwitch(off)) << off;
  EXPECT_FALSE(SubprocessSwitch(nullptr));
  EXPECT_EQ(HubPlan("remote_hub", true, "local", "x"), "remote");
  EXPECT_EQ(HubPlan("local_server", true, "connect", ""), "local");
  EXPECT_EQ(HubPlan("local_server", false, "connect", "http://h"), "connect");
  EXPECT_EQ(HubPlan("local_server", false, "", "http://h"), "local");
  EXPECT_EQ(HubPlan("local_server", false, "", ""), "undecided");
}

}  // namespace
}  // namespace kestiva::boot
