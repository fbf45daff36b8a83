// A hub of many users on PostgreSQL, two real kestiva-sync processes under
// the hosted settings and the service's own lease (30 s), each reaching the
// database through a link that falls silent: connections stay open, nothing
// passes either way, and what was under way resumes once the link does
// (a NAT or firewall dropping idle flows, a VM migration). Twenty users'
// devices push all along. However long the silence lasts, every user's
// device pushes through either process within a minute of the return, and
// no push is ever answered 500.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/pg/pg.h"
#include "server/cmd/kestiva-sync/hub_group_test.h"
#include "testing/tcp_proxy.h"

namespace kestiva::server::hubgroup {
namespace {

using namespace std::chrono_literals;
using testing::TcpProxy;
using Steady = std::chrono::steady_clock;

constexpr int kUsers = 20;

class StalledLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hubs.hosted = true;
    ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
    a = hubs.StartThrough(to_a);
    ASSERT_TRUE(a);
    b = hubs.StartThrough(to_b);
    ASSERT_TRUE(b);
    for (int i = 0; i < kUsers; ++i) {
      devices.push_back(NewUser(hubs, i % 2 ? *b : *a, "198.51.100." + std::to_string(30 + i)));
      ASSERT_FALSE(devices.back().access.empty());
    }
  }
  void TearDown() override {
    stop = true;
    for (auto& t : pushers) t.join();
  }

  // Each device pushes a record every half second, through the two
  // processes in turn, from now until the test ends.
  void StartPushing() {
    for (int i = 0; i < kUsers; ++i) {
      pushers.emplace_back([this, i] {
        for (int n = 0; !stop.load(); ++n) {
          const bool via_b = (n + i) % 2 == 1;
          const Steady::time_point sent = Steady::now();
          auto [outer, inner] = devices[static_cast<size_t>(i)].Exchange(
              (via_b ? b : a)->url(), "POST", "/sync/changes",
              OneRecord("d" + std::to_string(i) + "-" + std::to_string(n)));
          {
            std::lock_guard lock(mu);
            const int status = outer == 200 ? inner.status : outer;
            ++answers[status];
            if (outer == 500 || inner.status == 500) refusals += inner.body + "\n";
            if (status == 200) last_pushed[{i, via_b}] = sent;
          }
          std::this_thread::sleep_for(500ms);
        }
      });
    }
  }

  // Whether every device has pushed through the processes `via` names (B
  // when true), with a
  // push sent after `since`; `seen` names the ones that have not.
  bool AllPushedSince(Steady::time_point since, std::vector<bool> via, std::string& seen) {
    std::lock_guard lock(mu);
    seen.clear();
    for (int i = 0; i < kUsers; ++i) {
      for (bool via_b : via) {
        auto it = last_pushed.find({i, via_b});
        if (it == last_pushed.end() || it->second < since) {
          seen += "device " + std::to_string(i) + (via_b ? " via B; " : " via A; ");
        }
      }
    }
    if (seen.empty()) return true;
    seen = "not yet: " + seen;
    return false;
  }

  // How the pushes were answered so far, by status.
  std::string Answers() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& [status, n] : answers) out += std::to_string(status) + ": " + std::to_string(n) + "; ";
    return out;
  }

  HubGroup hubs;
  std::unique_ptr<TcpProxy> to_a, to_b;
  std::unique_ptr<Hub> a, b;
  std::vector<FrontClient> devices;
  std::vector<std::thread> pushers;
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards the three below
  std::map<int, int> answers;
  std::string refusals;  // the bodies of answers 500
  std::map<std::pair<int, bool>, Steady::time_point> last_pushed;  // (device, via B): the last push answered 200
};

TEST_F(StalledLinkTest, AfterBothProcessesOrOneFellSilentForLongerThanTheLeaseEveryUserPushesWithinAMinute) {
  const Steady::time_point began = Steady::now();
  StartPushing();
  const std::vector<bool> both{false, true};
  ASSERT_TRUE(Eventually("every device to push through both processes",
                         [&](std::string& s) { return AllPushedSince(Steady::time_point{}, both, s); }))
      << Answers() << testing::ReadFileTail(hubs.log);

  // Both processes fall silent to the database for a minute: twice the
  // lease, so that the server ends their lock sessions meanwhile.
  to_a->SetMode(TcpProxy::Mode::kStall);
  to_b->SetMode(TcpProxy::Mode::kStall);
  std::this_thread::sleep_for(60s);
  to_a->SetMode(TcpProxy::Mode::kPass);
  to_b->SetMode(TcpProxy::Mode::kPass);
  Steady::time_point back = Steady::now();
  EXPECT_TRUE(Eventually("every user's device to push through both processes within a minute of the return",
                         [&](std::string& s) { return AllPushedSince(back, both, s); }, 60s))
      << Answers() << testing::ReadFileTail(hubs.log);

  // The process running most users falls silent, longer than the lease:
  // once its lease ran out the other runs its users, and after the return
  // both serve every user within a minute.
  int runs_a = -1, runs_b = -1;
  ASSERT_TRUE(Eventually("both processes to say how many users they run", [&](std::string& s) {
    runs_a = hubs.Runs(*a);
    runs_b = hubs.Runs(*b);
    s = "A " + std::to_string(runs_a) + ", B " + std::to_string(runs_b);
    return runs_a >= 0 && runs_b >= 0;
  }));
  const bool cut_b = runs_b > runs_a;
  TcpProxy& silent = cut_b ? *to_b : *to_a;
  silent.SetMode(TcpProxy::Mode::kStall);
  const Steady::time_point cut = Steady::now();
  EXPECT_TRUE(Eventually("every user's device to push through the other process while one is silent",
                         [&](std::string& s) { return AllPushedSince(cut, {!cut_b}, s); }, 90s))
      << Answers() << testing::ReadFileTail(hubs.log);
  std::this_thread::sleep_for(std::max(Steady::duration(45s) - (Steady::now() - cut), Steady::duration(0s)));
  silent.SetMode(TcpProxy::Mode::kPass);
  back = Steady::now();
  EXPECT_TRUE(Eventually("every user's device to push through both processes within a minute of the return",
                         [&](std::string& s) { return AllPushedSince(back, both, s); }, 60s))
      << Answers() << testing::ReadFileTail(hubs.log);
  stop = true;
  for (auto& t : pushers) t.join();
  pushers.clear();
  EXPECT_EQ(answers.count(500), 0u) << Answers() << refusals;
  EXPECT_GT(answers[503], 0) << "the silence was met: " << Answers();
  // Where a user could not be served the log said why (what it says is
  // the ownership test's), once a minute at most for each user and
  // process, however often its device retried.
  const std::string said = Slurp(hubs.log);
  const std::string line = "engine owners: user ";
  std::map<std::string, int> lines;
  for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) {
    const size_t id = at + line.size(), end = said.find(' ', id);
    if (end != std::string::npos && said.compare(end, 23, " cannot be served now (") == 0) ++lines[said.substr(id, end - id)];
  }
  const int minutes = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(Steady::now() - began).count());
  for (const auto& [user, n] : lines) EXPECT_LE(n, 2 * (minutes + 1)) << user << "\n" << said;
  EXPECT_EQ(a->Stop(), 0);
  EXPECT_EQ(b->Stop(), 0);
}

}  // namespace
}  // namespace kestiva::server::hubgroup
