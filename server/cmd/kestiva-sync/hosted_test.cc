// A hub for many users run as the README's "Hosting a hub for many users"
// says: two kestiva-sync processes on one PostgreSQL database and one data
// folder, no local user, the vault key from outside the folder, a TLS
// front on this machine (its clients' requests carry the address it
// appends to X-Forwarded-For). What its operator runs and sees, what its
// clients meet, and a database restart under load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/pg/pg.h"
#include "core/keys/bytes.h"
#include "server/cmd/kestiva-sync/hub_group_test.h"
#include "testing/relay/fake_relay.h"
#include "testing/scoped_env.h"

namespace kestiva::server::hubgroup {
namespace {

using namespace std::chrono_literals;

// Two processes under the hosted settings, started one after the other.
void StartHosted(HubGroup& hubs, std::unique_ptr<Hub>& a, std::unique_ptr<Hub>& b) {
  hubs.hosted = true;
  ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
  a = hubs.Start();
  ASSERT_TRUE(a);
  b = hubs.Start();
  ASSERT_TRUE(b);
}

std::string RoleOf(HubGroup& hubs, const Hub& hub) {
  Json d = hubs.Describe(hub);
  return d.is_object() && d.contains("store") ? d["store"].value("role", "") : "";
}

// The operator's commands work under the hosted settings: `stats` speaks
// for the process it asks (the one that wrote the folder's endpoint last),
// and `users add` makes a user whose first device pairs with the printed
// link and then syncs through either process.
TEST(HostedHubTest, TheOperatorSeesTheProcessItAsksAndPairsANewUsersFirstDevice) {
  HubGroup hubs;
  hubs.hosted = true;
  ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
  std::unique_ptr<Hub> a = hubs.Start();
  ASSERT_TRUE(a);
  ASSERT_TRUE(Eventually("the first process to be the primary", [&](std::string& seen) {
    seen = "role " + RoleOf(hubs, *a);
    return seen == "role primary";
  })) << testing::ReadFileTail(hubs.log);
  std::unique_ptr<Hub> b = hubs.Start();
  ASSERT_TRUE(b);

  auto stats = hubs.Sub({"stats"});
  ASSERT_EQ(stats.exit_code, 0) << stats.out << stats.err;
  EXPECT_NE(stats.out.find("Store    postgres, secondary process (pid " + std::to_string(b->pid()) + ";"),
            std::string::npos)
      << stats.out;
  EXPECT_NE(stats.out.find("Users    0\n"), std::string::npos) << stats.out;

  // Without an address for the link the command says what it needs.
  auto bare = hubs.Sub({"users", "add"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_NE(bare.err.find("--url"), std::string::npos) << bare.err;

  FrontClient ann = NewUser(hubs, *a, "198.51.100.10");
  ASSERT_FALSE(ann.access.empty());
  FrontClient bob = NewUser(hubs, *b, "198.51.100.11");
  ASSERT_FALSE(bob.access.empty());
  // Each user's device pushes at one process and pulls at the other, and
  // sees its own records only.
  EXPECT_EQ(ann.Call(a->url(), "POST", "/sync/changes", OneRecord("ann")).status, 200);
  EXPECT_EQ(bob.Call(b->url(), "POST", "/sync/changes", OneRecord("bob")).status, 200);
  auto pulled = ann.Call(b->url(), "GET", "/sync/changes?since=0");
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_NE(pulled.body.find("\"ann\""), std::string::npos) << pulled.body;
  EXPECT_EQ(pulled.body.find("\"bob\""), std::string::npos) << pulled.body;

  auto json = hubs.Sub({"stats", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto j = ParseJSON(json.out);
  ASSERT_OK(j);
  EXPECT_EQ((*j)["users"], 2);
  EXPECT_EQ((*j)["store"]["pid"], b->pid());
  EXPECT_EQ((*j)["store"]["role"], "secondary");
  EXPECT_EQ((*j)["store"]["owners"]["engines"].size(), 2u) << json.out;
  EXPECT_EQ(b->Stop(), 0);
  EXPECT_EQ(a->Stop(), 0);
}

// Behind the front every client has limits of its own: pairing claims are
// counted per forwarded address for both processes together, and the
// sealed rate per forwarded address.
TEST(HostedHubTest, BehindTheTrustedFrontEachClientMeetsLimitsOfItsOwn) {
  HubGroup hubs;
  std::unique_ptr<Hub> a, b;
  ASSERT_NO_FATAL_FAILURE(StartHosted(hubs, a, b));
  const std::string pin = NewUser(hubs, *a, "198.51.100.1").pin;
  ASSERT_FALSE(pin.empty());

  FrontClient guesser{pin, "203.0.113.1", "", ""}, other{pin, "203.0.113.2", "", ""};
  const std::string wrong = R"({"code":"AAAA-AAAA","deviceId":"guess","publicKey":"00"})";
  std::map<int, int> statuses;
  for (int i = 0; i < 30; ++i) statuses[guesser.Call((i % 2 ? b : a)->url(), "POST", "/pair/claim", wrong).status]++;
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 30}}));
  EXPECT_EQ(guesser.Call(a->url(), "POST", "/pair/claim", wrong).status, 429);
  EXPECT_EQ(guesser.Call(b->url(), "POST", "/pair/claim", wrong).status, 429);
  EXPECT_EQ(other.Call(b->url(), "POST", "/pair/claim", wrong).status, 401);

  // A flood of envelopes from one client is turned away before they are
  // opened; another client's still are.
  auto raw = [&](net::Client& client, const std::string& ip) {
    net::Request req;
    req.method = "POST";
    req.url = a->url() + "/e2e/v1";
    req.body = "not an envelope";
    req.headers.Set("X-Forwarded-For", ip);
    auto got = client.Do(Context::Background(), req);
    return got ? got->status : 0;
  };
  std::atomic<bool> refused{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&] {
      net::Client client = PlainClient();
      while (!refused.load() && sent++ < 40000) {
        if (raw(client, "203.0.113.3") == 429) refused = true;
      }
    });
  }
  for (auto& th : flood) th.join();
  EXPECT_TRUE(refused.load()) << sent.load();
  net::Client client = PlainClient();
  EXPECT_EQ(raw(client, "203.0.113.4"), 400);
  EXPECT_EQ(b->Stop(), 0);
  EXPECT_EQ(a->Stop(), 0);
}

// The database restarts (a fast shutdown, then a crash) while devices
// write through both processes. Each time every process answers at once
// once the database is back; while another session holds the primary's
// lock no process holds the role or the tunnel; and once it is free the
// relay tunnel is held by exactly one process, the one that says it is the
// primary.
TEST(HostedHubTest, AfterPostgresRestartsUnderLoadExactlyOneProcessIsPrimary) {
  testing::FakeRelayOptions ro;
  ro.comment_every = 200ms;
  auto relay = testing::FakeRelay::Start(ro);
  ASSERT_OK(relay);
  testing::ScopedEnv relay_url("KESTIVA_RELAY_URL", (*relay)->url());
  testing::ScopedEnv self_register("KESTIVA_HUB_SELF_REGISTER", "1");

  HubGroup hubs;
  hubs.hosted = true;
  ASSERT_NO_FATAL_FAILURE(hubs.SetUpDatabase());
  std::unique_ptr<Hub> a = hubs.Start();
  ASSERT_TRUE(a);
  const std::string hub_id = hubs.WaitTunnel(**relay);
  ASSERT_FALSE(hub_id.empty());
  std::unique_ptr<Hub> b = hubs.Start();
  ASSERT_TRUE(b);
  std::vector<FrontClient> devices;
  for (int i = 0; i < 4; ++i) devices.push_back(NewUser(hubs, *a, "198.51.100." + std::to_string(20 + i), hub_id));
  for (const auto& d : devices) ASSERT_FALSE(d.access.empty());

  // The load: each device pushes through both processes in turn.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> answers;
  std::vector<std::thread> writers;
  for (size_t i = 0; i < devices.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; !stop.load(); ++n) {
        const Hub& to = (n + static_cast<int>(i)) % 2 ? *b : *a;
        const int status = devices[i].Call(to.url(), "POST", "/sync/changes",
                                           OneRecord("d" + std::to_string(i) + "-" + std::to_string(n)))
                               .status;
        {
          std::lock_guard lock(mu);
          answers[status]++;
        }
        // A device, not a flood: well under the sealed rate one address
        // may send however fast the hub answers, or its last pushes would
        // meet that limit rather than the restarts.
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // What the processes and the relay say now.
  auto roles = [&] {
    return "A " + RoleOf(hubs, *a) + ", B " + RoleOf(hubs, *b) + ", " +
           std::to_string((*relay)->OpenStreams(hub_id)) + " streams at the relay";
  };
  auto one_primary = [&] {
    const std::string ra = RoleOf(hubs, *a), rb = RoleOf(hubs, *b);
    return ((ra == "primary") != (rb == "primary")) && ra != "" && rb != "" && (*relay)->OpenStreams(hub_id) == 1;
  };
  auto await_one_primary = [&](std::string& seen) {
    seen = roles();
    return one_primary();
  };
  ASSERT_TRUE(Eventually("one primary holding the one tunnel", await_one_primary)) << testing::ReadFileTail(hubs.log);
  for (bool crash : {false, true}) {
    const char* what = crash ? "after a crash: " : "after a restart: ";
    ASSERT_OK(testing::PostgresDatabase::RestartServer(crash));
    // Back at both as soon as each dials the server again: the writers'
    // requests while it was away set them backing off (at most 10 s
    // between dials), and their pooled connections died with the server
    // without costing a request once it answers.
    for (const Hub* hub : {a.get(), b.get()}) {
      net::Response got;
      EXPECT_TRUE(Eventually(
          "a device's call to be answered",
          [&](std::string& seen) {
            got = devices[0].Call(hub->url(), "GET", "/devices");
            seen = std::to_string(got.status) + " " + got.body;
            return got.status == 200;
          },
          30s))
          << what;
    }
    // Someone else holds the role's lock now (as when the primary's
    // session was cut and another took the lock first): whichever process
    // held the role gives it up, the tunnel with it.
    auto holder = db::pg::Conn::Open(hubs.database->conninfo());
    ASSERT_OK(holder);
    ASSERT_TRUE(Eventually("the primary's lock for a session of the test", [&] {
      if ((*holder)->QueryRow("SELECT pg_try_advisory_lock(hashtextextended('kestiva-owner:primary', 0))").Bool(0)) {
        return true;
      }
      Ignore((*holder)->Exec(
          "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
          "AND ((classid::bigint << 32) | objid::bigint) = (hashtextextended('kestiva-owner:primary', 0) & "
          "x'ffffffffffffffff'::bigint)"));
      return false;
    }));
    EXPECT_TRUE(Eventually("both processes to give up the role and the tunnel", [&](std::string& seen) {
      seen = roles();
      return RoleOf(hubs, *a) == "secondary" && RoleOf(hubs, *b) == "secondary" && (*relay)->OpenStreams(hub_id) == 0;
    }))
        << what << testing::ReadFileTail(hubs.log);
    // Once it is free, one of them takes the role and the tunnel, and it
    // stays so over the next rounds of the processes' checks.
    holder->reset();
    ASSERT_TRUE(Eventually("one primary holding the one tunnel", await_one_primary))
        << what << testing::ReadFileTail(hubs.log);
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(one_primary()) << what << roles() << "\n" << testing::ReadFileTail(hubs.log);
  }
  stop = true;
  for (auto& th : writers) th.join();
  EXPECT_GT(answers[200], 0);
  // The pushes after the last restart went through.
  std::map<int, int> last;
  std::string refused;
  for (size_t i = 0; i < devices.size(); ++i) {
    for (const Hub* hub : {a.get(), b.get()}) {
      auto got = devices[i].Call(hub->url(), "POST", "/sync/changes", OneRecord("after-" + std::to_string(i)));
      last[got.status]++;
      if (got.status != 200) refused += std::to_string(got.status) + ": " + got.body + "\n";
    }
  }
  EXPECT_EQ(last, (std::map<int, int>{{200, 8}})) << refused << testing::ReadFileTail(hubs.log);
  EXPECT_EQ(b->Stop(), 0);
  EXPECT_EQ(a->Stop(), 0);
}

}  // namespace
}  // namespace kestiva::server::hubgroup
