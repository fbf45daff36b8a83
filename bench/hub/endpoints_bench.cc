// Figures of the hub's device and phone endpoints, in process on loopback.
//
//   join on the hub side, forward 202 to the approved answer posted   <= 100 ms
//   the hub's PAKE of POST /join/code                                  <= 3 ms CPU
//   1,000 queued phone commands drained through GET /lumbet/commands  <= 50 ms
//   a result posted to the long poll's wake-up                        p50 <= 5 ms
//   a 100 MiB artifact downloaded on loopback                          >= 500 MB/s, flat RSS
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "core/join/answer.h"
#include "core/join/join.h"
#include "core/join/pake.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "server/internal/api/server.h"
#include "server/internal/transport/transport.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using SteadyClock = std::chrono::steady_clock;
using server::api::Server;

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile. The vector is taken by value, so sorting leaves the caller's samples in
// order. Adding 0.5 before the cast rounds to the closest index: with 200 samples, p = .99 gives
// 0.99 × 199 + 0.5 = 197.51, so index 197, the third largest. The min keeps the index inside the
// vector.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// User plus system time of the calling thread alone. Work done on other threads, such as the HTTP
// server's, is not counted, so the code being measured has to run on the caller's own thread.
double CPUms() {
  struct rusage u {};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 + u.ru_stime.tv_usec / 1e3;
}

long RSSKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  // The second field of statm is the resident size in pages; with 4096-byte pages each one counts
  // as 4 KiB.
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// std::exit does not unwind the stack, so the Hub held by main is not destroyed on this path.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "hub_endpoints_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result by moving the value out, or ends the process with the error text. Callers that
// need only the success check drop the returned value.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

// Members are destroyed in reverse order, and the server holds raw pointers to store, auth, sealer
// and e2e, so those must stay declared above it. The directory comes first because the store lives
// in it.
struct Hub {
  testing::TempDir dir{"hub-bench"};
  std::unique_ptr<server::store::Store> store;
  std::unique_ptr<server::vault::Sealer> sealer;
  std::unique_ptr<server::auth::Service> auth;
  std::unique_ptr<server::api::E2E> e2e;
  std::unique_ptr<Server> server;
  net::Handler handler;
  std::unique_ptr<net::HttpServer> http;

  std::mutex mu;
  std::condition_variable cv;
  // Request ids whose "action" answer has been posted. Guarded by mu, with cv signalled on each
  // insert; ids are never removed.
  std::set<std::string> approved;
  // Entry i owns the address user<i>@bench.example. It is filled before the listener starts and
  // not changed afterwards, so the callbacks read it without the lock.
  std::vector<std::string> users;

  Hub() {
    store = Must(server::store::Store::Open(dir.path()), "store");
    sealer = Must(server::vault::NewLocalKey(std::string(32, 'k')), "vault");
    auth = std::make_unique<server::auth::Service>(*store, nullptr);
    server = std::make_unique<Server>(store.get(), auth.get());
    server->Sealer = sealer.get();
    e2e = Must(server::api::LoadE2E(dir.path(), sealer.get()), "e2e");
    e2e->SetHubID("hub-bench");
    server->E2E = e2e.get();
    server->ReleasesDir = dir.path() + "/releases";
    // One user per address: a user's live requests are limited to five.
    for (int i = 0; i < 200; ++i) users.push_back(Must(store->CreateUser(), "user"));
    server->JoinOwner = [this](const std::string& address) {
      const int i = std::atoi(address.c_str() + 4);
      return std::optional<server::api::JoinAccount>(server::api::JoinAccount{users.at(i), address});
    };
    // The relay names the address by its tag: the hub looks through all.
    server->JoinAccounts = [this] {
      std::vector<server::api::JoinAccount> out;
      for (size_t i = 0; i < users.size(); ++i) out.push_back({users[i], "user" + std::to_string(i) + "@bench.example"});
      return out;
    };
    // An empty Error means success, so both notices count as delivered while nothing is sent.
    server->JoinNotice = [](auto&&...) { return Error(); };
    server->JoinCodeMail = [](auto&&...) { return Error(); };
    server->JoinAnswer = [this](const Context&, const std::string& rid, const std::string&, const std::string& phase) {
      // Other phases are accepted too but do not wake the waiter; only "action" ends a measurement
      // in JoinFigure.
      if (phase == "action") {
        std::lock_guard lock(mu);
        approved.insert(rid);
        cv.notify_all();
      }
      return Error();
    };
    // Kept as a member because JoinFigure calls it directly, without a socket, while the other hub
    // figures reach it through the listener.
    handler = server->Handler();
    net::HttpServerOptions o;
    server->ConfigureListener(o);
    http = Must(net::HttpServer::Start(o, handler), "listen");
  }
  // Stops the listener in the body, while mu, cv, approved and users still exist. They are
  // declared after http and would otherwise be destroyed before it.
  ~Hub() { Ignore(http->Stop(std::chrono::seconds(5))); }
  std::string url() const { return "http://" + http->address(); }
};

void JoinFigure(Hub& hub) {
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    char rid[33];
    // i + 1 as 32 zero-padded hex digits plus the terminator: the last round, i = 199, ends in c8.
    // Ids must differ, because approved keeps old ones and a repeated id would end the wait at
    // once.
    std::snprintf(rid, sizeof rid, "%032x", i + 1);
    auto key = Must(join::DeviceKey::New(), "device key");
    // As the relay sends it: the hub finds the address from the tag.
    join::Forward f = join::BlindForward(rid, "user" + std::to_string(i) + "@bench.example", join::KeyText(key.Public()),
                                         join::KeyText(join::RandomBytes(16)), "Bench");
    f.IPTag = "net";
    net::ServerRequest r;
    r.method = "POST";
    Ignore(r.SetTarget("/join/forward"));
    r.headers.Set("X-Kestiva-Relay-Join", "1");
    r.headers.Set("X-Forwarded-For", "203.0.113.1");
    r.body = join::ForwardJSON(f);
    // The clock starts before the forward is handled, so the time to produce the 202 is part of
    // each sample.
    const auto t0 = SteadyClock::now();
    auto res = net::ServeOne(server::transport::MarkRelay(hub.handler), std::move(r));
    if (res.status != 202) Die("forward answered " + std::to_string(res.status));
    std::unique_lock lock(hub.mu);
    // The answer may be posted before this thread gets here. The predicate looks in the set first,
    // so an early notify is not lost.
    hub.cv.wait(lock, [&] { return hub.approved.count(rid) > 0; });
    ms.push_back(Ms(SteadyClock::now() - t0));
  }
  std::printf("join forward 202 -> approved answer posted: p50 %.2f ms, p99 %.2f ms (<= 100 ms)\n", Percentile(ms, .5),
              Percentile(ms, .99));
}

void PakeFigure() {
  const std::string rid(32, 'a');
  auto key = Must(join::DeviceKey::New(), "device key");
  const auto id = Must(e2e::Identity::New(), "identity");
  std::vector<double> cpu;
  for (int i = 0; i < 300; ++i) {
    join::PakeClient client = join::PakeClient::New("123456", rid, key.Public());
    // The client is built before the clock is read, and the callback returns a fixed code, so
    // neither client setup nor issuing a real code enters the figure.
    const double t0 = CPUms();
    auto reply = join::PakeServe("123456", rid, key.Public(), "hub-bench", client.Message(), id.Public(),
                                 [](const join::Secret&) -> Result<std::string> { return std::string("PAIRCODE"); });
    cpu.push_back(CPUms() - t0);
    if (!reply) Die("pake: " + reply.error().Message());
  }
  double sum = 0;
  for (double c : cpu) sum += c;
  std::printf("hub PAKE of /join/code: %.3f ms CPU on average over %zu runs (<= 3 ms)\n", sum / cpu.size(), cpu.size());
}

void DrainFigure(Hub& hub) {
  const std::string user = Must(hub.store->CreateUser(), "user");
  const std::string token = "bench-access-token";
  if (Error e = hub.store->EnrollDeviceNamed(user, "bench-dev", "00", "Bench")) Die(e.Message());
  if (Error e = hub.store->CreateSessionPair({user, "bench-dev", token, "bench-refresh", "", true})) Die(e.Message());
  net::Client client([] {
    net::ClientOptions o;
    o.control = {};
    return o;
  }());
  std::vector<double> ms;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 1000; ++i) Must(hub.store->EnqueueLumbetCommand(user, std::string(200, 'c')), "enqueue");
    const auto t0 = SteadyClock::now();
    size_t got = 0;
    // The requests carry no cursor: the loop ends when the hub has nothing left to hand out. That
    // last, empty answer is included in the time, and the count of 1000 below catches lost or
    // repeated commands.
    for (;;) {
      net::Request req;
      req.url = hub.url() + "/lumbet/commands";
      req.headers.Set("Authorization", "Bearer " + token);
      auto resp = Must(client.Do(Context::Background(), req), "drain");
      auto j = ParseJSON(resp.body);
      if (!j) Die("drain answer");
      if ((*j)["commands"].empty()) break;
      got += (*j)["commands"].size();
    }
    ms.push_back(Ms(SteadyClock::now() - t0));
    if (got != 1000) Die("drained " + std::to_string(got));
  }
  std::printf("1,000 queued phone commands drained: p50 %.1f ms (<= 50 ms)\n", Percentile(ms, .5));

  std::vector<double> wake;
  for (int i = 1; i <= 200; ++i) {
    // launch::async starts the poll at once; a deferred one would run only in get(), after the
    // result was stored. The poll takes its own end time, so the delay in waking this thread is
    // not counted.
    auto poll = std::async(std::launch::async, [&] {
      net::Request req;
      req.url = hub.url() + "/lumbet/result?wait=1&id=" + std::to_string(i);
      req.headers.Set("Authorization", "Bearer " + token);
      auto resp = client.Do(Context::Background(), req);
      return SteadyClock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the poll park
    const auto t0 = SteadyClock::now();
    // The result is stored before the notify, so that a woken poll finds it. Each round uses a new
    // id, so no poll can be answered by an earlier result.
    if (Error e = hub.store->PutLumbetResult(user, i, "r", 1)) Die(e.Message());
    hub.server->PublishNotify(user);
    wake.push_back(Ms(poll.get() - t0));
  }
  std::printf("result posted -> long poll answered: p50 %.2f ms, p99 %.2f ms (p50 <= 5 ms)\n", Percentile(wake, .5),
              Percentile(wake, .99));
}

void DownloadFigure(Hub& hub) {
  const std::string dir = hub.server->ReleasesDir + "/stable/artifacts";
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, which flushes the file before the first download.
    std::ofstream f(dir + "/big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 100; ++i) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  net::Client client([] {
    net::ClientOptions o;
    o.control = {};
    o.timeout = std::chrono::minutes(2);
    o.max_body_bytes = size_t{1} << 30;
    return o;
  }());
  // Client and hub share this process, so the figure covers both sides. It is read here and again
  // after each download.
  const long rss0 = RSSKiB();
  long peak = rss0;
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    size_t n = 0;
    net::Request req;
    req.url = hub.url() + "/updates/stable/artifacts/big.bin";
    req.on_head = [](const net::Response&) { return Error(); };
    // Chunks are counted and dropped, so this side adds no 100 MiB buffer to the resident size.
    req.on_chunk = [&](std::string_view c) {
      n += c.size();
      return Error();
    };
    const auto t0 = SteadyClock::now();
    Must(client.Do(Context::Background(), req), "download");
    const double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    if (n != 100u << 20) Die("short download");
    // Megabytes here are 10^6 bytes: 104,857,600 bytes in 0.2 s make about 524 MB/s.
    best = std::max(best, static_cast<double>(n) / s / 1e6);
    peak = std::max(peak, RSSKiB());
  }
  std::printf("100 MiB artifact on loopback: %.0f MB/s best of 5 (>= 500 MB/s); RSS %ld KiB before, %ld KiB at most\n",
              best, rss0, peak);
}

}  // namespace
}  // namespace kestiva

// A missed target only shows in the printed lines and the exit code stays 0; a failed step ends
// the run with 1 through Die.
int main() {
  kestiva::Hub hub;
  kestiva::JoinFigure(hub);
  kestiva::PakeFigure();
  kestiva::DrainFigure(hub);
  kestiva::DownloadFigure(hub);
  return 0;
}
