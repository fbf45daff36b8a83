// The hub's figures, against the real kestiva-sync on loopback. Build in
// Release; the hub runs on CPU 0 (taskset), the clients on the other CPUs.
//
//   sealed GET /devices round trip, one keep-alive client   p50 <= 2 ms, p99 <= 10 ms
//   sealed requests per second, hub on one core            >= 2,500
//   plaintext GET /healthz per second with wrk, one core    >= 10,000 (when wrk is installed)
//   push of 200 records of 256 B, hub side (handler)        p50 <= 20 ms
//   catch-up of 100,000 records in sealed pages of 500      >= 20,000 records/s
//   memory: at rest <= 40 MiB RSS; per loaded user <= 1 MiB; per /notify stream <= 100 KiB
//   sealed requests per second on PostgreSQL, two processes against one  >= 1.6x
//   sealed pushes of 200 records on PostgreSQL against SQLite, one process:
//     one device pushing batch after batch (records/s)                  >= 15,000 and >= 0.8x
//     16 users' devices pushing at once (requests/s)                    >= 0.8x
//   fifty users writing for KESTIVA_BENCH_SECONDS (300 for the figure) on
//   two PostgreSQL processes, 20 writes a second each: answers "busy"  0
//
// Options: KESTIVA_BENCH_SECONDS (throughput runs, default 5; 600 for the
// sustained figure: the sealed rate, CPU per request and the slowest
// minute over ten minutes), KESTIVA_BENCH_THREADS (sealed clients, default
// the CPUs but one; 40 against PostgreSQL), KESTIVA_BENCH_ONLY=sealed (the sealed rate alone),
// KESTIVA_BENCH_PEER_BINARY (another kestiva-sync, for instance the one
// before a change, whose sealed rate is measured in the same run),
// KESTIVA_BENCH_ONLY=hosted (the PostgreSQL figures: push against SQLite,
// two processes against one), KESTIVA_BENCH_ONLY=scaling (two processes
// against one alone), KESTIVA_BENCH_ONLY=push (the pushes against SQLite
// alone; KESTIVA_BENCH_ROUNDS and KESTIVA_BENCH_HUB_BINARY there),
// KESTIVA_BENCH_ONLY=busy (the fifty users).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/hub/harness.h"
#include "core/base/json.h"
#include "core/e2e/config.h"
#include "core/e2e/transport.h"
#include "core/keys/keys.h"
#include "core/metasync/metasync.h"
#include "core/net/http_client.h"
#include "server/internal/api/server.h"
#include "testing/postgres.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using Clock = std::chrono::steady_clock;
using namespace benchhub;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The bench (and what it starts unpinned, as PostgreSQL) keeps off the
// first `hub_cpus` CPUs, where the hubs run.
void PinToOtherCPUs(long hub_cpus = 1) {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = hub_cpus; i < n; ++i) CPU_SET(i, &set);
  if (n > hub_cpus) sched_setaffinity(0, sizeof set, &set);
}

std::string RecordsBody(int n, int from, const std::string& device) {
  OrderedJson j;
  j["records"] = OrderedJson::array();
  const std::string payload = "ks2:" + std::string(252, 'p');
  for (int i = 0; i < n; ++i) {
    OrderedJson r;
    r["ns"] = "bench";
    r["k"] = "key-" + std::to_string(from + i);
    r["p"] = payload;
    r["h"] = std::to_string(metasync::NowMillis()) + "-" + std::to_string(i) + "-" + device;
    r["d"] = false;
    r["o"] = device;
    j["records"].push_back(std::move(r));
  }
  return DumpJSON(j);
}

void RoundTrips(const Hub& hub, const std::string& token) {
  auto t = hub.Sealed();
  std::vector<double> ms;
  for (int i = 0; i < 3000; ++i) {
    auto start = Clock::now();
    auto resp = Call(*t, "GET", hub.url() + "/devices", token);
    if (!resp || resp->status != 200) Die("sealed GET /devices failed");
    if (i >= 200) ms.push_back(Ms(Clock::now() - start));
  }
  std::printf("sealed GET /devices round trip:  p50 %.3f ms  p99 %.3f ms  (goal <= 2 / <= 10)\n",
              Percentile(ms, 0.5), Percentile(ms, 0.99));
}

struct Rate {
  double per_second = 0;
  long failed = 0;
  int clients = 0;
  double cpu_ms_per_request = 0;  // of the hubs together
  double slowest_minute = 0;      // requests per second in the slowest whole minute (runs of a minute or more)
  double hub_busy = 0;            // each hub's share of its core in use, on average
};

int ClientThreads(int hub_cpus) {
  return EnvInt("KESTIVA_BENCH_THREADS", std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - hub_cpus));
}

// Sealed GET /devices from as many clients as there are CPUs but the
// hubs' own, spread evenly over the hubs (as a front that balances them);
// client i signs in with tokens[i % tokens.size()].
Rate SealedRate(const std::vector<const Hub*>& hubs, const std::vector<std::string>& tokens, int threads) {
  const auto run = std::chrono::seconds(EnvInt("KESTIVA_BENCH_SECONDS", 5));
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i, hub = hubs[static_cast<size_t>(i) % hubs.size()]] {
      auto t = hub->Sealed();  // each client seals its own fresh envelopes
      const std::string& token = tokens[static_cast<size_t>(i) % tokens.size()];
      while (!stop.load()) {
        auto resp = Call(*t, "GET", hub->url() + "/devices", token);
        (resp && resp->status == 200 ? done : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up, not counted
  auto cpu = [&] {
    double sum = 0;
    for (const Hub* h : hubs) sum += h->CPUSeconds();
    return sum;
  };
  const long before = done.load();
  const double cpu_before = cpu();
  auto start = Clock::now();
  double slowest = 0;
  long minute_from = before;
  for (auto next = start + std::chrono::minutes(1); next <= start + run; next += std::chrono::minutes(1)) {
    std::this_thread::sleep_until(next);
    const long now_done = done.load();
    const double rate = static_cast<double>(now_done - minute_from) / 60.0;
    slowest = slowest == 0 ? rate : std::min(slowest, rate);
    minute_from = now_done;
  }
  std::this_thread::sleep_until(start + run);
  const long count = done.load() - before;
  const double cpu_used = cpu() - cpu_before;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& th : pool) th.join();
  const double cpu_ms = count > 0 ? cpu_used * 1000.0 / static_cast<double>(count) : 0;
  return {static_cast<double>(count) / secs, failed.load(), threads, cpu_ms, slowest,
          secs > 0 ? cpu_used / secs / static_cast<double>(hubs.size()) : 0};
}

void Throughput(const Hub& hub, const std::string& token, const char* which = "") {
  const Rate r = SealedRate({&hub}, {token}, ClientThreads(1));
  std::printf("sealed GET /devices%s, hub on one core, %d clients, %d s:  %.0f req/s, %.3f ms CPU a request",
              which, r.clients, EnvInt("KESTIVA_BENCH_SECONDS", 5), r.per_second, r.cpu_ms_per_request);
  if (r.slowest_minute > 0) std::printf(", slowest minute %.0f req/s", r.slowest_minute);
  std::printf("  (goal >= 2500, <= 0.5 ms; %ld failed)\n", r.failed);
}

// The same sealed rate against another kestiva-sync, in the same run.
void PeerThroughput() {
  const char* peer = std::getenv("KESTIVA_BENCH_PEER_BINARY");
  if (peer == nullptr || *peer == '\0') return;
  testing::TempDir root("hub-bench-peer");
  Hub hub(root.path() + "/data", "", "0", peer);
  net::Client c = Plain();
  Throughput(hub, PairDevice(hub, c, "dev-peer"), " (peer)");
}

// A hosted hub on PostgreSQL (durable: fsync on): one process on one core
// against two processes on two cores sharing the database and the data
// folder. Every client is a device of a user of its own, as on a hub of
// many users. A request here waits on the database for most of its time,
// so one client per CPU would leave a process idle between answers and
// measure the clients: 40 by default keep both processes busy.
void HostedScaling(const std::string& conninfo) {
  testing::TempDir root("hub-bench-hosted");
  const std::string dir = root.path() + "/data";
  Hub a(dir, conninfo, "0");
  net::Client c = Plain();
  const int clients = EnvInt("KESTIVA_BENCH_THREADS", 40);
  std::vector<std::string> tokens;
  for (int i = 0; i < clients; ++i) tokens.push_back(PairDevice(a, c, "dev-hosted-" + std::to_string(i)));
  const Rate one = SealedRate({&a}, tokens, clients);
  Hub b(dir, conninfo, "1");
  const Rate two = SealedRate({&a, &b}, tokens, clients);
  std::printf("sealed GET /devices on PostgreSQL, %d clients:  one process %.0f req/s (%.3f ms CPU a request, its "
              "core %.0f%% busy), two processes %.0f req/s (%.3f ms, each core %.0f%% busy), %.2fx  (goal >= 1.6x; "
              "%ld/%ld failed)\n",
              one.clients, one.per_second, one.cpu_ms_per_request, one.hub_busy * 100, two.per_second,
              two.cpu_ms_per_request, two.hub_busy * 100, one.per_second > 0 ? two.per_second / one.per_second : 0.0,
              one.failed, two.failed);
}

// One side of the push comparison: a hub, its devices, what it did.
struct PushSide {
  const Hub* hub = nullptr;
  std::string single;               // the device pushing batch after batch
  std::vector<std::string> tokens;  // one device of each of the many users
  std::vector<int> pushed;          // and the batches each has pushed (their keys are new)
  int batches = 0;                  // single-device batches so far (their keys are new)
  double single_secs = 0, single_cpu = 0;
  long many_done = 0;
  double many_secs = 0;
  long failed = 0;
  std::vector<double> round_records;  // records/s of each single-device round
  std::vector<double> round_requests;  // requests/s of each many-users round
};

// Sealed pushes of 200 records of 256 B from one device, one after another.
void SingleDeviceRound(PushSide& side, int batches) {
  auto t = side.hub->Sealed();
  const double cpu_before = side.hub->CPUSeconds();
  auto start = Clock::now();
  for (int i = 0; i < batches; ++i, ++side.batches) {
    auto resp = Call(*t, "POST", side.hub->url() + "/sync/changes", side.single,
                     RecordsBody(200, side.batches * 200, "push-single"));
    if (!resp || resp->status != 200) side.failed++;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  side.single_secs += secs;
  side.single_cpu += side.hub->CPUSeconds() - cpu_before;
  side.round_records.push_back(batches * 200.0 / secs);
}

// Every user's device pushing at once, for `run` after a second's warm-up.
void ManyUsersRound(PushSide& side, std::chrono::seconds run) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> counting{false}, stop{false};
  std::vector<std::thread> pool;
  for (size_t i = 0; i < side.tokens.size(); ++i) {
    pool.emplace_back([&, i] {
      auto t = side.hub->Sealed();
      for (int& n = side.pushed[i]; !stop.load(); ++n) {
        auto resp = Call(*t, "POST", side.hub->url() + "/sync/changes", side.tokens[i],
                         RecordsBody(200, n * 200, "push-" + std::to_string(i)));
        if (!counting.load()) continue;
        (resp && resp->status == 200 ? done : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  counting = true;
  auto start = Clock::now();
  std::this_thread::sleep_for(run);
  const long count = done.load();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& th : pool) th.join();
  side.many_done += count;
  side.many_secs += secs;
  side.failed += failed.load();
  side.round_requests.push_back(static_cast<double>(count) / secs);
}

std::string Rounds(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : " ") + std::to_string(static_cast<long>(x + 0.5));
  return out;
}

// The same pushes against the embedded store and the hosted one, each hub
// on CPU 0 and both up for the whole run, in alternating rounds (SQLite
// first in even rounds, PostgreSQL in odd ones), so that a change in the
// machine's load falls on both sides alike: 150 single-device batches
// and KESTIVA_BENCH_SECONDS of the many users per side in all. Both sides
// are durable alike: each commit waits for the disk (SQLite's log with its
// default synchronous=FULL, which the hub keeps; PostgreSQL with fsync,
// synchronous commit and full page writes, as Hosted starts it).
// KESTIVA_BENCH_ROUNDS (default 3) sets the number of rounds;
// KESTIVA_BENCH_HUB_BINARY runs both sides on another kestiva-sync (the
// one before a change, say).
void PushComparison(const std::string& conninfo) {
  constexpr int kUsers = 16;
  constexpr int kBatches = 150;
  const int rounds = std::max(1, EnvInt("KESTIVA_BENCH_ROUNDS", 3));
  const char* env_binary = std::getenv("KESTIVA_BENCH_HUB_BINARY");
  const std::string binary = env_binary && *env_binary ? env_binary : KESTIVA_SYNC_BINARY;
  const auto run = std::chrono::seconds(std::max(1, EnvInt("KESTIVA_BENCH_SECONDS", 5) / rounds));
  testing::TempDir sqlite_root("hub-bench-push-sqlite"), pg_root("hub-bench-push-pg");
  Hub sqlite_hub(sqlite_root.path() + "/data", "", "0", binary);
  Hub pg_hub(pg_root.path() + "/data", conninfo, "0", binary);
  PushSide sides[2];
  sides[0].hub = &sqlite_hub;
  sides[1].hub = &pg_hub;
  net::Client c = Plain();
  for (PushSide& side : sides) {
    side.single = PairDevice(*side.hub, c, "push-single");
    for (int i = 0; i < kUsers; ++i) side.tokens.push_back(PairDevice(*side.hub, c, "push-" + std::to_string(i)));
    side.pushed.assign(kUsers, 0);
  }
  for (int r = 0; r < rounds; ++r) {
    const int batches = kBatches / rounds + (r < kBatches % rounds ? 1 : 0);
    for (int k = 0; k < 2; ++k) SingleDeviceRound(sides[(k + r) % 2], batches);
  }
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) ManyUsersRound(sides[(k + r) % 2], run);
  }
  const PushSide& sq = sides[0];
  const PushSide& pg = sides[1];
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double sq_records = sq.batches * 200.0 / sq.single_secs, pg_records = pg.batches * 200.0 / pg.single_secs;
  const double sq_requests = sq.many_done / sq.many_secs, pg_requests = pg.many_done / pg.many_secs;
  std::printf("sealed push of 200 records, one device, batch after batch:  SQLite %.0f records/s (%.1f ms a batch, "
              "%.1f ms hub CPU), PostgreSQL %.0f records/s (%.1f ms, %.1f ms), %.2fx  (goal >= 15000 and >= 0.8x)  "
              "[rounds: SQLite %s; PostgreSQL %s]\n",
              sq_records, sq.single_secs * 1000 / sq.batches, sq.single_cpu * 1000 / sq.batches, pg_records,
              pg.single_secs * 1000 / pg.batches, pg.single_cpu * 1000 / pg.batches, ratio(pg_records, sq_records),
              Rounds(sq.round_records).c_str(), Rounds(pg.round_records).c_str());
  std::printf("sealed pushes of 200 records, %d users at once:  SQLite %.0f req/s, PostgreSQL %.0f req/s, %.2fx  "
              "(goal >= 0.8x; %ld/%ld failed)  [rounds: SQLite %s; PostgreSQL %s]\n",
              kUsers, sq_requests, pg_requests, ratio(pg_requests, sq_requests), sq.failed, pg.failed,
              Rounds(sq.round_requests).c_str(), Rounds(pg.round_requests).c_str());
}

// Fifty users, each with one device writing 20 times a second (a record a
// write) through two processes in turn, for KESTIVA_BENCH_SECONDS: every
// answer counted. None may be "busy": each user stays well inside its own
// share, however many the others write together (before, the hub's one
// budget of 65,536 records was gone after about 100 s of this).
void Busy(const std::string& conninfo) {
  constexpr int kUsers = 50;
  constexpr int kPerSecond = 20;
  testing::TempDir root("hub-bench-busy");
  const std::string dir = root.path() + "/data";
  Hub a(dir, conninfo, "0");
  Hub b(dir, conninfo, "1");
  net::Client c = Plain();
  std::vector<std::string> tokens;
  for (int i = 0; i < kUsers; ++i) tokens.push_back(PairDevice(a, c, "busy-" + std::to_string(i)));
  const auto run = std::chrono::seconds(EnvInt("KESTIVA_BENCH_SECONDS", 300));
  std::mutex mu;
  std::map<std::string, long> answers;
  std::map<std::string, std::string> first;  // the first body of each answer but 200, and when
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int i = 0; i < kUsers; ++i) {
    pool.emplace_back([&, i] {
      std::shared_ptr<e2e::Transport> t[2] = {a.Sealed(), b.Sealed()};
      const Hub* hubs[2] = {&a, &b};
      std::map<std::string, long> mine;
      auto next = Clock::now();
      for (int n = 0; !stop.load(); ++n) {
        const int h = (n + i) % 2;
        OrderedJson rec;
        rec["records"] = OrderedJson::array();
        rec["records"].push_back(OrderedJson{{"ns", "busy"}, {"k", "k" + std::to_string(n)}, {"p", "v"},
                                             {"h", std::to_string(metasync::NowMillis()) + "-0-d"}, {"d", false},
                                             {"o", ""}});
        auto resp = Call(*t[h], "POST", hubs[h]->url() + "/sync/changes", tokens[i], DumpJSON(rec));
        std::string what;
        if (resp) {
          what = std::to_string(resp->status) + (resp->body.find("busy") != std::string::npos ? " busy" : "");
        } else {
          const int outer = e2e::OuterStatus(resp.error());
          what = outer ? "outer " + std::to_string(outer) : "error";
        }
        if (mine[what]++ == 0 && what != "200") {
          std::lock_guard lock(mu);
          first.try_emplace(what, std::to_string(static_cast<int>(std::chrono::duration<double>(Clock::now() - start).count())) +
                                      " s: " + (resp ? resp->body.substr(0, 160) : resp.error().Message()));
        }
        next += std::chrono::milliseconds(1000 / kPerSecond);
        std::this_thread::sleep_until(next);
      }
      std::lock_guard lock(mu);
      for (auto& [k, v] : mine) answers[k] += v;
    });
  }
  std::this_thread::sleep_until(start + run);
  stop = true;
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0, busy = 0;
  std::string list;
  for (auto& [k, v] : answers) {
    total += v;
    if (k.find("busy") != std::string::npos || k == "outer 503") busy += v;
    list += (list.empty() ? "" : ", ") + k + ": " + std::to_string(v);
  }
  std::printf("%d users writing %d times a second each for %.0f s on two PostgreSQL processes:  %ld writes (%.0f/s), "
              "%ld answered busy  (goal 0)  [%s]\n",
              kUsers, kPerSecond, secs, total, static_cast<double>(total) / secs, busy, list.c_str());
  for (const auto& [k, v] : first) std::printf("  first %s at %s\n", k.c_str(), v.c_str());
}

// The PostgreSQL figures on one durable throwaway cluster.
void Hosted(const char* only) {
  PinToOtherCPUs(2);
  ::setenv("KESTIVA_PG_TEST_DURABLE", "1", 0);  // durable unless told (=0)
  auto database = testing::PostgresDatabase::Create();
  if (!database) {
    std::printf("hosted hub: no PostgreSQL here (%s), skipped\n", database.error().Message().c_str());
    return;
  }
  const std::string which = only ? only : "";
  if (which == "busy") return Busy((*database)->conninfo());
  if (which == "push") return PushComparison((*database)->conninfo());
  if (which != "scaling") {
    PushComparison((*database)->conninfo());
    database = testing::PostgresDatabase::Create();
    if (!database) Die(database.error().Message());
  }
  HostedScaling((*database)->conninfo());
}

void Healthz(const Hub& hub) {
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::printf("plaintext GET /healthz: wrk is not installed (apt-get install wrk), skipped\n");
    return;
  }
  const std::string cpus = "1-" + std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) - 1));
  auto out = testing::RunCommand({"/usr/bin/taskset", "-c", cpus, "/usr/bin/wrk", "-t4", "-c64",
                                  "-d" + std::to_string(EnvInt("KESTIVA_BENCH_SECONDS", 5)) + "s",
                                  hub.url() + "/healthz"},
                                 "", std::chrono::minutes(2));
  if (!out) Die(out.error().Message());
  std::smatch m;
  std::string text = out->out;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::printf("plaintext GET /healthz with wrk (4 threads, 64 connections), hub on one core:  %s req/s  (goal >= 10000)\n",
                m[1].str().c_str());
  } else {
    std::printf("plaintext GET /healthz: could not read wrk's output:\n%s\n", text.c_str());
  }
}

// The push's hub side: the API handler and the store, in this process,
// for the same request body a device sends.
void PushHubSide() {
  testing::TempDir dir("hub-bench-push");
  auto st = server::store::Store::Open(dir.path());
  if (!st) Die(st.error().Message());
  server::auth::Service auth(**st, nullptr);
  server::api::Server s(st->get(), &auth);
  auto user = (*st)->CreateUser();
  if (Error e = (*st)->CreateSessionPair(server::store::SessionPair{*user, "d", "tok", "ref", "", true})) Die(e.Message());
  net::Handler h = s.Handler();
  std::vector<double> ms;
  for (int round = 0; round < 120; ++round) {
    net::ServerRequest r;
    r.method = "POST";
    Ignore(r.SetTarget("/sync/changes"));
    r.remote_addr = "127.0.0.1:1";
    r.headers.Set("Authorization", "Bearer tok");
    r.body = RecordsBody(200, round * 200, "d");
    auto start = Clock::now();
    net::CapturedResponse res = net::ServeOne(h, std::move(r));
    if (res.status != 200) Die("push failed: " + res.body);
    if (round >= 20) ms.push_back(Ms(Clock::now() - start));
  }
  std::printf("push of 200 records of 256 B, hub side:  p50 %.2f ms  p99 %.2f ms  (goal p50 <= 20)\n",
              Percentile(ms, 0.5), Percentile(ms, 0.99));
}

void PushAndCatchUp(const Hub& hub, const std::string& token) {
  auto t = hub.Sealed();
  std::vector<double> push_ms;
  for (int i = 0; i < 500; ++i) {
    auto start = Clock::now();
    auto resp = Call(*t, "POST", hub.url() + "/sync/changes", token, RecordsBody(200, i * 200, "dev-0"));
    if (!resp || resp->status != 200) Die("sealed push failed");
    push_ms.push_back(Ms(Clock::now() - start));
  }
  std::printf("sealed push of 200 records of 256 B, round trip:  p50 %.2f ms\n", Percentile(push_ms, 0.5));
  // 100,000 records are now on the hub.
  metasync::HTTPClient client(hub.url(), [&] { return token; });
  client.WithTransport(t);
  auto start = Clock::now();
  std::string since;
  size_t got = 0;
  for (;;) {
    auto page = client.PullPage(Context::Background(), since, 500);
    if (!page) Die(page.error().Message());
    got += page->records.size();
    since = page->cursor;
    if (!page->more) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("catch-up of %zu records in sealed pages of 500:  %.0f records/s  (goal >= 20000)\n", got,
              static_cast<double>(got) / secs);
}

void Memory(const Hub& hub, net::Client& c) {
  const long long rest = hub.RSS();
  std::printf("hub at rest:  %.1f MiB RSS  (goal <= 40)\n", static_cast<double>(rest) / (1 << 20));
  // Users whose content database is open: one device each, one push each.
  constexpr int kUsers = 200;
  std::vector<std::string> tokens;
  for (int i = 0; i < kUsers; ++i) tokens.push_back(PairDevice(hub, c, "mem-" + std::to_string(i)));
  const long long before_users = hub.RSS();
  net::ClientRoundTripper plain(c);
  for (int i = 0; i < kUsers; ++i) {
    auto resp = Call(plain, "POST", hub.url() + "/sync/changes", tokens[i], RecordsBody(5, 0, "mem"));
    if (!resp || resp->status != 200) Die("push failed");
  }
  const long long after_users = hub.RSS();
  std::printf("per loaded user:  %.0f KiB  (goal <= 1024)\n",
              static_cast<double>(after_users - before_users) / kUsers / 1024);
  // Open streams of one user, fewer than the connections the hub lets one
  // address hold (64), so that every one of them is admitted.
  constexpr int kStreams = 60;
  std::atomic<int> open{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> streams;
  const long long before_streams = hub.RSS();
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back([&, ctx = ctx] {
      net::ClientOptions o;
      o.control = {};
      o.timeout = Duration(0);
      net::Client sc(o);
      net::Request r;
      r.url = hub.url() + "/notify";
      r.headers.Set("Authorization", "Bearer " + tokens[0]);
      r.on_chunk = [&](std::string_view chunk) {
        if (chunk.find("connected") != std::string_view::npos) open++;
        return Error();
      };
      Ignore(sc.Do(ctx, r));
    });
  }
  for (int i = 0; i < 2000 && open.load() < kStreams; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const long long with_streams = hub.RSS();
  if (open.load() == 0) Die("no /notify stream opened");
  std::printf("per /notify stream (%d open):  %.1f KiB  (goal <= 100)\n", open.load(),
              static_cast<double>(with_streams - before_streams) / open.load() / 1024);
  cancel();
  for (auto& th : streams) th.join();
}

int Main() {
  PinToOtherCPUs();
  testing::TempDir root("hub-bench");
  const std::string dir = root.path() + "/data";
  const char* only = std::getenv("KESTIVA_BENCH_ONLY");
  if (only && (std::string(only) == "hosted" || std::string(only) == "busy" || std::string(only) == "scaling" ||
               std::string(only) == "push")) {
    Hosted(only);
    return 0;
  }
  if (only && std::string(only) == "sealed") {
    PeerThroughput();
    {
      Hub hub(dir);
      net::Client c = Plain();
      Throughput(hub, PairDevice(hub, c, "dev-0"));
    }
    return 0;
  }
  Hub hub(dir);
  net::Client c = Plain();
  Memory(hub, c);
  const std::string token = PairDevice(hub, c, "dev-0");
  RoundTrips(hub, token);
  Throughput(hub, token);
  PeerThroughput();
  Healthz(hub);
  PushHubSide();
  PushAndCatchUp(hub, token);
  Hosted(nullptr);
  return 0;
}

}  // namespace
}  // namespace kestiva

int main() { return kestiva::Main(); }
