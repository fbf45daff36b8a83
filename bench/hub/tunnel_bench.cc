// The relay tunnel's cost, against the fake relay on loopback, side by side
// with the same request sent to the hub's handler directly:
//
//   small GET through the tunnel, one client    p50 <= 3 ms (and the direct p50 beside it)
//   64 concurrent requests through the tunnel   all complete
//   a 64 MiB body through the tunnel            peak RSS of this process
//
// The hub side is the relay agent with a small handler, in this process;
// start-up and RSS at rest of the real kestiva-sync are measured with
// hyperfine and hub_bench (see the report in the issue).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "server/internal/relayagent/relayagent.h"
#include "testing/relay/fake_relay.h"

namespace kestiva {
namespace {

double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double P50(std::vector<Duration> v) {
  std::sort(v.begin(), v.end());
  return Millis(v[v.size() / 2]);
}

long PeakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Main() {
  net::Handler handler = [](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.SetHeader("Content-Type", "application/json");
    Ignore(w.Write(r.path == "/echo-size" ? "{\"n\":" + std::to_string(r.body.size()) + "}" : "{\"ok\":true}"));
  };
  auto direct = net::HttpServer::Start({}, handler);
  auto relay = testing::FakeRelay::Start();
  if (!direct || !relay) return 1;
  auto [id, token] = (*relay)->AddHub("bench");
  server::relayagent::Config cfg;
  cfg.RelayURL = (*relay)->url();
  cfg.TunnelID = id;
  cfg.Token = token;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread agent([&, c = ctx] { Ignore(server::relayagent::Run(c, handler, cfg)); });
  (*relay)->WaitConnected(id);

  net::ClientOptions co;
  co.control = {};
  co.timeout = std::chrono::seconds(60);
  co.max_body_bytes = 0;
  net::Client client(co);
  const std::string relay_host = id + ".127.0.0.1:" + std::to_string((*relay)->port());
  auto through = [&](const std::string& path, std::string body = "") {
    net::Request req;
    req.method = body.empty() ? "GET" : "POST";
    req.url = (*relay)->url() + path;
    req.headers.Set("Host", relay_host);
    req.body = std::move(body);
    return client.Do(Context::Background(), req);
  };
  auto straight = [&](const std::string& path) {
    return client.Get(Context::Background(), "http://" + (*direct)->address() + path);
  };
  for (int i = 0; i < 50; ++i) {
    Ignore(through("/ping"));
    Ignore(straight("/ping"));
  }
  std::vector<Duration> tunnel, plain;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = through("/ping");
    auto t1 = std::chrono::steady_clock::now();
    auto d = straight("/ping");
    auto t2 = std::chrono::steady_clock::now();
    if (!r || r->status != 200 || !d) {
      std::printf("request failed\n");
      return 1;
    }
    tunnel.push_back(t1 - t0);
    plain.push_back(t2 - t1);
  }
  std::printf("small GET p50: tunnel %.3f ms, direct %.3f ms (overhead %.3f ms)\n", P50(tunnel), P50(plain),
              P50(tunnel) - P50(plain));

  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> threads;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      auto r = through("/slow");
      if (r && r->status == 200) ok++;
      else if (r && r->status == 503) busy++;
      else other++;
    });
  }
  for (auto& t : threads) t.join();
  std::printf("64 concurrent requests (50 ms each): %d ok, %d busy, %d failed in %.1f ms\n", ok.load(), busy.load(),
              other.load(), Millis(std::chrono::steady_clock::now() - t0));

  long before = PeakRSSKiB();
  auto big = through("/echo-size", std::string(64 * 1024 * 1024, 'x'));
  std::printf("64 MiB body: status %d, answer %s; peak RSS %.1f MiB (%.1f MiB before)\n", big ? big->status : 0,
              big ? big->body.c_str() : big.error().Message().c_str(), PeakRSSKiB() / 1024.0, before / 1024.0);
  cancel();
  agent.join();
  return 0;
}

}  // namespace
}  // namespace kestiva

int main() { return kestiva::Main(); }
