// The network watch against the kernel's own notices: a veth link made for
// the test (testing/netns.h) loses its carrier and gets it back.
#include "core/net/netwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/netns.h"

namespace kestiva::net {
namespace {

using namespace std::chrono_literals;

template <class F>
bool Within(std::chrono::milliseconds limit, F f) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(NetworkWatchTest, ALinkWhoseCarrierComesBackIsToldAfterItSettles) {
  auto link = testing::VethLink::Start();
  // A machine that cannot give the test a link of its own fails the run's
  // set-up in words rather than passing without it.
  ASSERT_TRUE(link) << (link ? "" : testing::NetworkSetUpFailure(link.error()));
  std::atomic<int> told{0};
  auto watch = NetworkWatch::Start([&] { ++told; }, 200ms);
  ASSERT_TRUE(watch) << watch.error().Message();

  ASSERT_FALSE((*link)->Carrier(false));
  // Whatever the machine's other links do meanwhile, the carrier's return
  // is told, once its run of notices has settled.
  const int before = told.load();
  ASSERT_FALSE((*link)->Carrier(true));
  EXPECT_TRUE(Within(10s, [&] { return told.load() > before; })) << "the link's return was not told";
}

}  // namespace
}  // namespace kestiva::net
