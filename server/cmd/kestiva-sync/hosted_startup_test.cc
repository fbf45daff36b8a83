// A hub on PostgreSQL as its operator starts, probes and loses it: several
// processes started at one moment on a new database, a vault key that is
// not the hub's, a health probe from the machine behind the front, the
// database gone for a while, a pooler in front of it, a client flooding the
// hub, and the operator making users at once.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/db/pg/pg.h"
#include "core/keys/bytes.h"
#include "server/cmd/kestiva-sync/hub_group_test.h"
#include "testing/tcp_proxy.h"

namespace kestiva::server::hubgroup {
namespace {

using namespace std::chrono_literals;

// Every core of the machine kept busy while processes start (a loaded
// machine), for at most two minutes.
class Load {
 public:
  Load() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, until] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
          for (int k = 0; k < 100000; ++k) x = x + static_cast<uint64_t>(k);
        }
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What follows `marker` in `log` up to `end` ("" when it is not there).
std::string After(const std::string& log, const std::string& marker, const std::string& end) {
  const size_t at = log.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  const size_t to = log.find(end, from);
  return log.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The exit code of a process that ended by itself within a minute (-1
// when it still ran or was killed).
int ExitCode(Hub& hub) {
  if (!hub.WaitExit(60s)) return -1;
  const int status = hub.Stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process of the group that is to stop by itself at start: its exit
// code (as ExitCode) and what it logged.
struct Refused {
  int code = -1;
  std::string said;
};
Refused StartRefused(HubGroup& group) {
  const size_t log_at = Slurp(group.log).size();
  group.Configure();
  auto p = testing::Process::Start({KESTIVA_SYNC_BINARY}, testing::ProcessIO{false, false, group.log});
  EXPECT_OK(p);
  if (!p) return {};
  Hub hub(std::move(*p), "");
  Refused r;
  r.code = ExitCode(hub);
  r.said = Slurp(group.log).substr(log_at);
  return r;
}

// Processes of the group started at one moment, each with a log of its
// own; each once its log says where it listens, null when it did not
// within a minute (its log then says why).
struct Started {
  std::vector<std::unique_ptr<Hub>> hubs;
  std::vector<std::string> logs;
};
Started StartTogether(HubGroup& group, int n, const std::string& tag) {
  Started s;
  group.Configure();
  std::vector<std::unique_ptr<testing::Process>> procs;
  for (int i = 0; i < n; ++i) {
    s.logs.push_back(group.root.path() + "/" + tag + "-" + std::to_string(i) + ".log");
    auto p = testing::Process::Start({KESTIVA_SYNC_BINARY}, testing::ProcessIO{false, false, s.logs.back()});
    EXPECT_OK(p);
    procs.push_back(p ? std::move(*p) : nullptr);
  }
  const std::string marker = "kestiva-sync listening on ";
  for (int i = 0; i < n; ++i) {
    std::string addr;
    const auto listens = Eventually(tag + " process " + std::to_string(i) + " to say where it listens", [&] {
      addr = After(Slurp(s.logs[i]), marker, " ");
      return !addr.empty() || !procs[i] || procs[i]->Exited();
    });
    if (addr.empty() || !procs[i]) {
      ADD_FAILURE() << tag << " process " << i << " does not listen (" << (listens ? "it exited" : listens.message())
                    << "): " << testing::ReadFileTail(s.logs[i]);
      s.hubs.push_back(nullptr);
      continue;
    }
    s.hubs.push_back(std::make_unique<Hub>(std::move(procs[i]), addr));
  }
  return s;
}

// A plain request as the front passes it on for a client at `ip` ("":
// as a probe on this machine makes it).
net::Response Plain(const Hub& hub, const std::string& method, const std::string& path, const std::string& ip,
                    const std::string& bearer = "") {
  net::Request req;
  req.method = method;
  req.url = hub.url() + path;
  if (!ip.empty()) req.headers.Set("X-Forwarded-For", ip);
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
  auto got = PlainClient().Do(Context::Background(), req);
  return got ? *got : net::Response{};
}

// The identity key a process publishes ("" when it has no sealed channel).
std::string IdentityKey(const Hub& hub) {
  auto cfg = Plain(hub, "GET", "/e2e/v1/config", "198.51.100.7");
  if (cfg.status != 200) return "";
  auto j = ParseJSON(cfg.body);
  return j && j->is_object() ? j->value("ik", "") : "";
}

// A sealed request from a client behind the front, pinned to `ik`: its
// inner answer's status (0 when the channel did not carry it).
int SealedStatus(const Hub& hub, const std::string& ik, const std::string& path) {
  auto pin = keys::DecodeBase64URL(ik);
  if (!pin) return 0;
  auto t = std::make_shared<e2e::Transport>();
  t->Base = std::make_shared<net::ClientRoundTripper>(PlainClient());
  t->Endpoint = hub.url();
  t->Pins = std::make_shared<HubPin>(*pin);
  t->OuterHeader.Set("X-Forwarded-For", "198.51.100.7");
  net::Request req;
  req.method = "GET";
  req.url = hub.url() + path;
  auto got = t->RoundTrip(Context::Background(), req);
  return got ? got->status : 0;
}

// The README's units with the vault key left where the hub makes it, in
// the data folder.
void KeyInTheFolder(HubGroup& group) {
  group.hosted = true;
  group.settings = [] { ::unsetenv("KESTIVA_SYNC_KEY_FILE"); };
}

// Three processes started at one moment on a new database and one data
// folder, on a loaded machine, with the vault key in the folder: they make
// one key and one identity between them, and every process serves the
// sealed channel with them, at that start and after a restart.
TEST(HostedStartupTest, ProcessesStartedTogetherOnANewDatabaseAgreeOnOneKeyAndOneIdentity) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HubGroup group;
    KeyInTheFolder(group);
    ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
    std::string key, ik;
    for (const char* start : {"first", "restart"}) {
      SCOPED_TRACE(start);
      Started s;
      {
        Load load;
        s = StartTogether(group, 3, start);
      }
      std::set<std::string> fingerprints, keys;
      for (size_t i = 0; i < s.hubs.size(); ++i) {
        ASSERT_TRUE(s.hubs[i]);
        const std::string log = Slurp(s.logs[i]);
        EXPECT_FALSE(Contains(log, "sealed channel DISABLED")) << log;
        fingerprints.insert(After(log, "e2e: sealed channel on — hub fingerprint ", ";"));
        keys.insert(IdentityKey(*s.hubs[i]));
      }
      EXPECT_EQ(fingerprints.size(), 1u);
      EXPECT_FALSE(fingerprints.begin()->empty());
      ASSERT_EQ(keys.size(), 1u);
      ASSERT_FALSE(keys.begin()->empty());
      if (ik.empty()) ik = *keys.begin();
      EXPECT_EQ(*keys.begin(), ik) << "the identity changed at the restart";
      // The key on disk is the one the processes sealed with.
      const std::string on_disk = Slurp(group.dir + "/sealer.key");
      EXPECT_EQ(on_disk.size(), 32u);
      if (key.empty()) key = on_disk;
      EXPECT_EQ(on_disk, key) << "the vault key changed at the restart";
      for (const auto& hub : s.hubs) EXPECT_EQ(SealedStatus(*hub, ik, "/healthz"), 200) << hub->addr();
      for (const auto& hub : s.hubs) EXPECT_EQ(hub->Stop(), 0);
    }
  }
}

// A process whose vault key is not the one the hub's data was sealed with
// does not start, and says which key it read and what to do; nothing it
// did so keeps the right key from working afterwards.
TEST(HostedStartupTest, AProcessWithAKeyThatIsNotTheHubsRefusesToStartAndSaysWhy) {
  HubGroup group;
  KeyInTheFolder(group);
  ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
  std::unique_ptr<Hub> first = group.Start();
  ASSERT_TRUE(first);
  const std::string ik = IdentityKey(*first);
  ASSERT_FALSE(ik.empty()) << testing::ReadFileTail(group.log);
  ASSERT_EQ(first->Stop(), 0);
  const std::string key_path = group.dir + "/sealer.key";
  const std::string key = Slurp(key_path);
  ASSERT_EQ(key.size(), 32u);
  const std::string other_path = group.root.path() + "/other.key";
  ASSERT_OK(testing::WriteFileAtomic(other_path, RandomBytes(32), 0600));

  struct Case {
    const char* name;
    std::function<void()> before;  // what the operator did
    std::vector<std::string> says;
  };
  auto db = db::pg::Conn::Open(group.database->conninfo());
  ASSERT_OK(db);
  const std::vector<Case> cases = {
      {"another key in the folder",
       [&] { ASSERT_OK(testing::WriteFileAtomic(key_path, RandomBytes(32), 0600)); },
       {key_path, "not the key", "KESTIVA_SYNC_KEY_FILE"}},
      {"another key file named",
       [&] { group.settings = [&] { ::setenv("KESTIVA_SYNC_KEY_FILE", other_path.c_str(), 1); }; },
       {other_path, "not the key", "KESTIVA_SYNC_KEY_FILE"}},
      // A hub from before its key's fingerprint was kept, whose identity
      // was sealed under a key it lost.
      {"an identity sealed under a lost key",
       [&] {
         ASSERT_OK((*db)->Exec("DELETE FROM control_meta WHERE key = 'vault_key_fingerprint'"));
         ASSERT_OK(testing::WriteFileAtomic(key_path, RandomBytes(32), 0600));
       },
       {"hub identity", key_path, "does not open", "pair"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyInTheFolder(group);
    ASSERT_OK(testing::WriteFileAtomic(key_path, key, 0600));
    ASSERT_NO_FATAL_FAILURE(c.before());
    const Refused refused = StartRefused(group);
    EXPECT_EQ(refused.code, 1);
    const std::string& said = refused.said;
    for (const std::string& word : c.says) EXPECT_TRUE(Contains(said, word)) << word << " in:\n" << said;
    EXPECT_FALSE(Contains(said, "kestiva-sync listening on")) << said;
  }
  // The hub's own key still opens everything.
  KeyInTheFolder(group);
  ASSERT_OK(testing::WriteFileAtomic(key_path, key, 0600));
  std::unique_ptr<Hub> again = group.Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(IdentityKey(*again), ik) << testing::ReadFileTail(group.log);
  EXPECT_EQ(SealedStatus(*again, ik, "/healthz"), 200);
  EXPECT_EQ(again->Stop(), 0);
}

// Behind the front, a health probe on this machine (no X-Forwarded-For)
// is answered, while any other request without the header is refused.
TEST(HostedStartupTest, BehindTheFrontTheMachinesOwnHealthProbeIsAnswered) {
  HubGroup group;
  group.hosted = true;
  ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
  std::unique_ptr<Hub> a = group.Start();
  ASSERT_TRUE(a);
  std::unique_ptr<Hub> b = group.Start();
  ASSERT_TRUE(b);
  for (const Hub* hub : {a.get(), b.get()}) {
    auto probe = Plain(*hub, "GET", "/healthz", "");
    EXPECT_EQ(probe.status, 200) << probe.body;
    EXPECT_EQ(probe.body, "ok");
    auto other = Plain(*hub, "GET", "/devices", "");
    EXPECT_EQ(other.status, 400);
    EXPECT_TRUE(Contains(other.body, "forwarded_for_required")) << other.body;
    auto config = Plain(*hub, "GET", "/e2e/v1/config", "");
    EXPECT_EQ(config.status, 400) << config.body;
  }
  EXPECT_EQ(b->Stop(), 0);
  EXPECT_EQ(a->Stop(), 0);
}

// Restarts the cluster when the test ends, however it ends.
struct ServerBack {
  ~ServerBack() { Ignore(testing::PostgresDatabase::StartServer()); }
};

// While PostgreSQL is down the processes answer at once that the store is
// unavailable and dial it again only now and then, however many requests
// come; once it is back they serve again.
TEST(HostedStartupTest, WhilePostgresIsDownTheProcessesDialItOnlyNowAndThen) {
  HubGroup group;
  ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
  // Every connection of the processes to the database passes here, and is
  // counted, whether or not the server is there to take it.
  auto proxy = testing::TcpProxy::Start(testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  group.conninfo = "host=127.0.0.1 port=" + std::to_string((*proxy)->port()) +
                   " user=postgres connect_timeout=10 dbname=" + group.database->name();
  std::unique_ptr<Hub> a = group.Start();
  ASSERT_TRUE(a);
  std::unique_ptr<Hub> b = group.Start();
  ASSERT_TRUE(b);
  for (const Hub* hub : {a.get(), b.get()}) ASSERT_EQ(group.Call(*hub, "GET", "/devices").status, 200);

  ServerBack back;
  ASSERT_OK(testing::PostgresDatabase::StopServer());
  const size_t dials_before = (*proxy)->ConnectionsAccepted();
  const auto started = std::chrono::steady_clock::now();
  std::mutex mu;
  std::map<int, int> answers;
  std::vector<std::thread> clients;
  int answered = 0;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      const Hub& hub = t % 2 ? *b : *a;
      // At least 400 requests each, over at least a few back-off periods.
      for (int i = 0; i < 400 || std::chrono::steady_clock::now() - started < 3s; ++i) {
        // A session the store must look up.
        const int status = Plain(hub, "GET", "/devices", "", "no-such-session").status;
        std::lock_guard lock(mu);
        answers[status]++;
        answered++;
      }
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const size_t dials = (*proxy)->ConnectionsAccepted() - dials_before;
  // Each process dials a few times as it backs off, then about once per
  // back-off period: a few a second for both at most, against the
  // thousands of requests answered meanwhile.
  EXPECT_LE(dials, static_cast<size_t>(60 + 4 * seconds)) << dials << " dials in " << seconds << " s";
  EXPECT_GE(answered, 1600);
  EXPECT_EQ(answers, (std::map<int, int>{{503, answered}}));

  ASSERT_OK(testing::PostgresDatabase::StartServer());
  for (const Hub* hub : {a.get(), b.get()}) {
    EXPECT_TRUE(Eventually("a process to serve again once the database is back", [&](std::string& seen) {
      const auto got = group.Call(*hub, "GET", "/devices");
      seen = std::to_string(got.status) + " " + got.body;
      return got.status == 200;
    })) << testing::ReadFileTail(group.log);
  }
  const std::string log = Slurp(group.log);
  EXPECT_TRUE(Contains(log, "postgres: the database is unreachable")) << testing::ReadFileTail(group.log);
  EXPECT_TRUE(Contains(log, "postgres: the database answers again")) << testing::ReadFileTail(group.log);
  // What the live listener may have missed meanwhile was read again once
  // it was back.
  EXPECT_FALSE(Contains(log, "e2e: epoch key reload:")) << testing::ReadFileTail(group.log);
  EXPECT_EQ(b->Stop(), 0);
  EXPECT_EQ(a->Stop(), 0);
}

// The database host falls silent while the hub serves (a partition: the
// way to it takes the bytes and passes nothing on, so the connections look
// open): a request that needs the store is answered 503, not held, the log
// says why, and once the host answers again the hub serves. The hub's own
// settings bound it: the connection string names no timeout.
TEST(HostedStartupTest, ADatabaseThatFallsSilentIsAnsweredAsUnavailableAndServedAgainOnceItAnswers) {
  HubGroup group;
  ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
  auto proxy = testing::TcpProxy::Start(testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  group.conninfo = "host=127.0.0.1 port=" + std::to_string((*proxy)->port()) +
                   " user=postgres dbname=" + group.database->name();
  std::unique_ptr<Hub> hub = group.Start();
  ASSERT_TRUE(hub);
  ASSERT_EQ(group.Call(*hub, "GET", "/devices").status, 200);
  // A session the store must look up: refused while the database answers.
  ASSERT_EQ(Plain(*hub, "GET", "/devices", "", "no-such-session").status, 401);

  const size_t log_at = Slurp(group.log).size();
  (*proxy)->SetMode(testing::TcpProxy::Mode::kStall);
  // A client that waits far longer than the hub may take to answer.
  net::ClientOptions co;
  co.control = {};
  co.timeout = 300s;
  net::Request req;
  req.url = hub->url() + "/devices";
  req.headers.Set("Authorization", "Bearer no-such-session");
  auto got = net::Client(co).Do(Context::Background(), req);
  ASSERT_OK(got);
  EXPECT_EQ(got->status, 503) << got->body;
  EXPECT_EQ(got->headers.Get("Retry-After"), "5");
  const std::string said = Slurp(group.log).substr(log_at);
  EXPECT_TRUE(Contains(said, "has not answered a statement for 20 s, nor its cancel: the connection is dropped")) << said;

  (*proxy)->SetMode(testing::TcpProxy::Mode::kPass);
  EXPECT_TRUE(Eventually(
      "the hub to serve again once the database answers",
      [&](std::string& seen) {
        const auto again = group.Call(*hub, "GET", "/devices");
        seen = std::to_string(again.status) + " " + again.body;
        return again.status == 200;
      },
      120s))
      << testing::ReadFileTail(group.log);
  EXPECT_EQ(Plain(*hub, "GET", "/devices", "", "no-such-session").status, 401);
  EXPECT_EQ(hub->Stop(), 0) << testing::ReadFileTail(group.log);
}

// How often `part` occurs in `text`.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// Two processes started against a database they must wait for, each past
// its first word of waiting (`says`, awaited as `what`): the first to be
// stopped while it waits, the second to serve once it may.
struct WaitingPair {
  std::vector<std::string> logs;
  std::vector<std::unique_ptr<testing::Process>> procs;

  void Start(HubGroup& group, const std::string& says, const char* what) {
    for (const char* name : {"stopped", "served"}) {
      logs.push_back(group.root.path() + "/" + name + ".log");
      auto p = testing::Process::Start({KESTIVA_SYNC_BINARY}, testing::ProcessIO{false, false, logs.back()});
      ASSERT_OK(p);
      procs.push_back(std::move(*p));
    }
    for (size_t i = 0; i < procs.size(); ++i) {
      ASSERT_TRUE(Eventually(what, [&] { return Contains(Slurp(logs[i]), says) || procs[i]->Exited(); }))
          << testing::ReadFileTail(logs[i]);
      ASSERT_FALSE(procs[i]->Exited()) << testing::ReadFileTail(logs[i]);
    }
  }

  // The second once it listens (awaited as `what`).
  void Served(const char* what, std::optional<Hub>* served) {
    std::string addr;
    ASSERT_TRUE(Eventually(what, [&] {
      addr = After(Slurp(logs[1]), "kestiva-sync listening on ", " ");
      return !addr.empty() || procs[1]->Exited();
    })) << testing::ReadFileTail(logs[1]);
    ASSERT_FALSE(addr.empty()) << testing::ReadFileTail(logs[1]);
    served->emplace(std::move(procs[1]), addr);
  }
};

// Processes started while PostgreSQL is down (a boot where it comes up
// late, a database restarted while its hub restarts) wait for it, saying
// so once and not at every attempt; one stopped meanwhile ends cleanly, the
// other serves once the database is there.
TEST(HostedStartupTest, AProcessStartedBeforeItsDatabaseWaitsForItAndThenServes) {
  HubGroup group;
  ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
  ServerBack back;
  ASSERT_OK(testing::PostgresDatabase::StopServer());
  group.Configure();
  const std::string waits = "waiting for it before serving";
  WaitingPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start(group, waits, "the process to say it waits for the database"));
  auto& [logs, procs] = pair;
  // Several attempts go by (the first ones 100 ms apart) with one line.
  std::this_thread::sleep_for(2s);
  for (const std::string& log : logs) EXPECT_EQ(Count(Slurp(log), waits), 1) << Slurp(log);

  // A stop while waiting: at once, cleanly.
  Hub stopped(std::move(procs[0]), "");
  EXPECT_EQ(stopped.Stop(), 0) << Slurp(logs[0]);
  EXPECT_TRUE(Contains(Slurp(logs[0]), "stopped")) << Slurp(logs[0]);
  EXPECT_FALSE(Contains(Slurp(logs[0]), "kestiva-sync listening on")) << Slurp(logs[0]);

  ASSERT_OK(testing::PostgresDatabase::StartServer());
  std::optional<Hub> hub;
  ASSERT_NO_FATAL_FAILURE(pair.Served("the process to listen once the database is back", &hub));
  Hub& served = *hub;
  auto health = Plain(served, "GET", "/healthz", "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(group.Call(served, "GET", "/devices").status, 200) << testing::ReadFileTail(logs[1]);
  EXPECT_TRUE(Contains(Slurp(logs[1]), "postgres: the database answers (waited")) << Slurp(logs[1]);
  EXPECT_EQ(served.Stop(), 0);
}

// A database host that takes the connection and never answers it: a
// process started against it says in its log what it waits for and how to
// bound the wait, a stop ends it at once, and once the host answers the
// process serves.
TEST(HostedStartupTest, AHostThatNeverAnswersTheDialIsWaitedForInWordsAndAStopEndsTheWait) {
  HubGroup group;
  ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
  auto proxy = testing::TcpProxy::Start(testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  (*proxy)->SetMode(testing::TcpProxy::Mode::kStall);
  group.conninfo = "host=127.0.0.1 port=" + std::to_string((*proxy)->port()) +
                   " user=postgres dbname=" + group.database->name();
  group.Configure();
  const std::string says = "127.0.0.1:" + std::to_string((*proxy)->port()) + " has not answered the dial";
  WaitingPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start(group, says, "word of the unanswered dial"));
  auto& [logs, procs] = pair;
  for (const std::string& log : logs) {
    EXPECT_TRUE(Contains(Slurp(log), "put connect_timeout=10 in KESTIVA_SYNC_DATABASE")) << Slurp(log);
  }

  // A stop while the dial hangs: at once, by itself, cleanly.
  Hub stopped(std::move(procs[0]), "");
  EXPECT_EQ(stopped.Stop(), 0) << Slurp(logs[0]);
  EXPECT_TRUE(Contains(Slurp(logs[0]), "shutdown signal received while waiting for the database")) << Slurp(logs[0]);

  // The host answers at last: the held dial goes on and the process serves.
  (*proxy)->SetMode(testing::TcpProxy::Mode::kPass);
  std::optional<Hub> hub;
  ASSERT_NO_FATAL_FAILURE(pair.Served("the process to listen once the host answers", &hub));
  Hub& served = *hub;
  EXPECT_EQ(group.Call(served, "GET", "/devices").status, 200) << testing::ReadFileTail(logs[1]);
  EXPECT_EQ(served.Stop(), 0);
}

// What waiting cannot mend is said at once, and the process stops.
TEST(HostedStartupTest, ASettingThatWaitingCannotMendStopsTheProcessAtOnce) {
  HubGroup group;
  ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
  const std::string host = "host=" + testing::PostgresDatabase::SocketDir() + " port=5432";
  struct Case {
    const char* name;
    std::string conninfo;
    std::string says;
  };
  const Case cases[] = {
      {"a database that does not exist", host + " user=postgres dbname=kt_no_such_database", "kt_no_such_database"},
      {"a role that does not exist", host + " user=kt_no_such_role dbname=" + group.database->name(),
       "kt_no_such_role"},
      {"a setting libpq does not take", host + " user=postgres sslmode=sometimes dbname=" + group.database->name(),
       "sslmode"},
      {"a malformed address", "postgresql://[::1", "postgresql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    group.conninfo = c.conninfo;
    const Refused refused = StartRefused(group);
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(Contains(refused.said, c.says)) << refused.said;
    EXPECT_FALSE(Contains(refused.said, "waiting for it before serving")) << refused.said;
  }
}

// A PgBouncer between the hub and its database: in transaction pooling the
// hub does not start and says it needs session pooling; in session pooling
// it serves.
class Bouncer {
 public:
  static Result<std::unique_ptr<Bouncer>> Start(const std::string& database, const std::string& mode) {
    std::unique_ptr<Bouncer> b(new Bouncer());
    const bool root = ::geteuid() == 0;
    if (root) {
      passwd* pw = ::getpwnam("postgres");
      if (!pw) return Fail(Error::New("no postgres user"));
      if (::chown(b->dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return Fail(Error::New("chown"));
    }
    const std::string& d = b->dir_.path();
    const std::string ini =
        "[databases]\n" + database + " = host=" + testing::PostgresDatabase::SocketDir() +
        " port=5432\n"
        "[pgbouncer]\n"
        "listen_addr =\n"
        "listen_port = 6432\n"
        "unix_socket_dir = " + d + "\n"
        "auth_type = trust\n"
        "auth_file = " + d + "/users.txt\n"
        "pool_mode = " + mode + "\n"
        // Transaction pooling: few server connections, which clients share;
        // session pooling: one for each of the hub's connections.
        "default_pool_size = " + std::string(mode == "session" ? "40" : "2") + "\n"
        "max_client_conn = 200\n";
    for (const auto& [name, text] : {std::pair{"pgbouncer.ini", ini}, std::pair{"users.txt", std::string(
                                                                                                 "\"postgres\" \"\"\n")}}) {
      if (Error e = testing::WriteFileAtomic(d + "/" + name, text, 0644)) return Fail(e);
    }
    std::vector<std::string> argv = {"/usr/sbin/pgbouncer", d + "/pgbouncer.ini"};
    if (root) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    auto p = testing::Process::Start(argv, testing::ProcessIO{false, false, b->log()});
    if (!p) return Fail(p.error());
    b->proc_ = std::move(*p);
    const std::string conninfo = b->conninfo(database);
    const auto up = Eventually("pgbouncer to take a connection", [&](std::string& seen) {
      auto c = db::pg::Conn::Open(conninfo);
      seen = c ? "connected" : c.error().Message();
      return c.has_value() || b->proc_->Exited();
    });
    if (!up || b->proc_->Exited()) {
      return Fail(Error::New("pgbouncer did not start (" + std::string(up ? "it exited" : up.message()) +
                             "): " + testing::ReadFileTail(b->log())));
    }
    return b;
  }
  std::string conninfo(const std::string& database) const {
    return "host=" + dir_.path() + " port=6432 user=postgres dbname=" + database;
  }
  std::string log() const { return dir_.path() + "/pgbouncer.log"; }

 private:
  Bouncer() : dir_("kestiva-pgbouncer") {}
  testing::TempDir dir_;
  std::unique_ptr<testing::Process> proc_;
};

TEST(HostedStartupTest, BehindPgBouncerTheHubNeedsSessionPooling) {
  ASSERT_EQ(::access("/usr/sbin/pgbouncer", X_OK), 0) << "install pgbouncer (scripts/packages.txt)";
  for (const char* mode : {"transaction", "session"}) {
    SCOPED_TRACE(mode);
    HubGroup group;
    ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
    auto bouncer = Bouncer::Start(group.database->name(), mode);
    ASSERT_OK(bouncer);
    group.conninfo = (*bouncer)->conninfo(group.database->name());
    if (std::string(mode) == "session") {
      std::unique_ptr<Hub> hub = group.Start();
      ASSERT_TRUE(hub);
      EXPECT_EQ(group.Call(*hub, "GET", "/devices").status, 200);
      EXPECT_EQ(hub->Stop(), 0);
      continue;
    }
    group.Configure();
    auto p = testing::Process::Start({KESTIVA_SYNC_BINARY}, testing::ProcessIO{false, false, group.log});
    ASSERT_OK(p);
    Hub refused(std::move(*p), "");
    EXPECT_EQ(ExitCode(refused), 1);
    const std::string said = Slurp(group.log);
    for (const char* word : {"transaction pooling", "session pooling", "direct connection"}) {
      EXPECT_TRUE(Contains(said, word)) << word << " in:\n" << said;
    }
  }
}

// A client turned away for its rate is named in the log once a minute,
// however many of its requests are refused; every client on its own line.
TEST(HostedStartupTest, AClientTurnedAwayIsLoggedOncePerMinute) {
  HubGroup group;
  group.hosted = true;
  ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
  std::unique_ptr<Hub> a = group.Start();
  ASSERT_TRUE(a);
  const auto started = std::chrono::steady_clock::now();
  auto flood = [&](const std::string& ip) {
    std::atomic<int> refused{0}, sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        net::Client client = PlainClient();
        // Until refused, then 200 refusals more.
        while (refused.load() < 200 && sent++ < 40000) {
          net::Request req;
          req.method = "POST";
          req.url = a->url() + "/e2e/v1";
          req.body = "not an envelope";
          req.headers.Set("X-Forwarded-For", ip);
          auto got = client.Do(Context::Background(), req);
          if (got && got->status == 429) refused++;
        }
      });
    }
    for (auto& t : threads) t.join();
    return refused.load();
  };
  for (const char* ip : {"203.0.113.3", "203.0.113.4"}) ASSERT_GE(flood(ip), 200) << ip;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
  const std::string log = Slurp(group.log);
  for (const std::string ip : {"203.0.113.3", "203.0.113.4"}) {
    int lines = 0;
    for (size_t at = 0; (at = log.find("refused " + ip + ":", at)) != std::string::npos; ++at) ++lines;
    EXPECT_GE(lines, 1) << ip << "\n" << testing::ReadFileTail(group.log);
    EXPECT_LE(lines, 1 + minutes.count()) << ip << "\n" << testing::ReadFileTail(group.log);
  }
  EXPECT_EQ(a->Stop(), 0);
}

// The operator makes ten users at once (two processes behind the front):
// every call gets its user and link.
TEST(HostedStartupTest, TenUsersMadeAtOnceAllGetTheirLink) {
  HubGroup group;
  group.hosted = true;
  ASSERT_NO_FATAL_FAILURE(group.SetUpDatabase());
  std::unique_ptr<Hub> a = group.Start();
  ASSERT_TRUE(a);
  std::unique_ptr<Hub> b = group.Start();
  ASSERT_TRUE(b);
  const std::string token(TrimSpace(Slurp(group.dir + "/operator-token")));
  // As the sub-command calls it (at the process that wrote the folder's
  // endpoint last), ten calls at the same moment.
  std::vector<net::Response> answers(10);
  std::latch go(static_cast<std::ptrdiff_t>(answers.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      net::Request req;
      req.method = "POST";
      req.url = b->url() + "/operator/users";
      req.body = "{}";
      req.headers.Set("Authorization", "Bearer " + token);
      req.headers.Set("Content-Type", "application/json");
      net::Client client = PlainClient();
      go.arrive_and_wait();
      auto got = client.Do(Context::Background(), req);
      if (got) answers[i] = *got;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> users;
  for (const auto& got : answers) {
    EXPECT_EQ(got.status, 200) << got.body;
    auto j = ParseJSON(got.body);
    if (j && j->is_object()) users.insert(j->value("userId", ""));
  }
  EXPECT_EQ(users.size(), 10u);
  // And the sub-command itself, ten at once.
  std::vector<testing::CommandOutput> outs(10);
  threads.clear();
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto out = testing::RunCommand({KESTIVA_SYNC_BINARY, "users", "add", "--url", "https://hub.example.org"}, "",
                                     std::chrono::seconds(60));
      if (out) outs[i] = *out;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outs) {
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    users.insert(After(out.out, "New user ", "."));
  }
  EXPECT_EQ(users.size(), 20u);
  auto stats = group.Sub({"stats", "--json"});
  auto j = ParseJSON(stats.out);
  ASSERT_OK(j);
  EXPECT_EQ((*j)["users"], 20);
  EXPECT_EQ(b->Stop(), 0);
  EXPECT_EQ(a->Stop(), 0);
}

}  // namespace
}  // namespace kestiva::server::hubgroup
