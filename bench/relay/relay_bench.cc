// The relay service (the built kestiva-relay, a child process) against its
// targets, with the hub side (the relay agent) in this process:
//
//   small GET through the tunnel            p50 <= 3 ms above the same request made direct to the hub
//   64 concurrent requests                  all complete
//   10,000 idle /relay/notify streams       the relay's thread count flat, <= 50 KiB each
//   wake of 1,000 streams after one notify  p99 <= 200 ms
//   join request to forward posted          <= 20 ms
//
// The fake relay of the tests runs the small GET too, for comparison.
// Usage: relay_bench [streams] (default 10000).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/relay/relay_port.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/join/join.h"
#include "core/keys/bytes.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "server/internal/relayagent/relayagent.h"
#include "testing/process.h"
#include "testing/relay/fake_relay.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using Clock_ = std::chrono::steady_clock;

// Main starts the relay binary, registers a hub with it and runs an agent thread that serves
// HubSide's handler through the tunnel. The same handler is also served directly and through the
// fake relay, so the three GET timings differ by the path and not by the work done. The phases
// then run one after another on this setup, and the last one sends its notify to the sockets that
// the stream phase left open. HubSide is shared between handler threads and measuring threads,
// which is why its maps sit behind a mutex.
double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Takes a copy because it sorts. The index is cut down to a whole number: p99 of 50 samples is
// index 49, the slowest one. No samples gives 0, so a phase in which everything failed still
// prints.
double Pct(std::vector<Duration> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return Millis(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]);
}

// "Threads:" and "VmRSS:" (KiB) of a process.
std::pair<long, long> ThreadsAndRSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long threads = 0, rss = 0;
  while (std::getline(f, line)) {
    // The offsets 8 and 6 are the lengths of the two labels; atol skips the blanks after them and
    // stops before the unit. If the process is gone the file does not open and both values stay 0.
    if (line.starts_with("Threads:")) threads = std::atol(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
  }
  return {threads, rss};
}

net::Request Post(std::string url, std::string body) {
  net::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.Set("Content-Type", "application/json");
  return r;
}

// Reads until `want` shows up (or the peer stops); true when it did.
bool ReadUntil(int fd, const std::string& want, int timeout_ms) {
  std::string got;
  char buf[4096];
  auto end = Clock_::now() + std::chrono::milliseconds(timeout_ms);
  // The text is collected over several reads, so a marker split between two of them is still
  // found. The deadline covers the whole call, not each read.
  while (got.find(want) == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock_::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    // Bytes that arrive behind the marker are dropped with the buffer. The stream phase can afford
    // this because the notify goes out after all its openers have finished.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Plays the hub for all three paths and records what the phases need to look up. The handler keeps
// a pointer to this object, so it must outlive the server and both agents.
struct HubSide {
  std::mutex mu;  // guards tickets, forwards
  std::map<std::string, std::string> tickets;  // ticket -> live key
  std::map<std::string, Clock_::time_point> forwards;  // request id -> when the hub got it
  net::Handler Handler() {
    return [this](net::ServerRequest& r, net::ResponseWriter& w) {
      // Sleeps and then falls through to the ordinary JSON answer at the end.
      if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (r.path == "/notify/verify") {
        std::lock_guard lock(mu);
        // Only tickets handed out by Ticket are known here; one of them is answered with its key,
        // and another value gets a 401.
        auto it = tickets.find(r.query.Get("t"));
        if (it == tickets.end()) return w.SetStatus(401);
        Ignore(w.Write(DumpJSON(Json{{"key", it->second}})));
        return;
      }
      if (r.path == "/join/forward") {
        // Taken before parsing and before waiting for the lock, so neither adds to the measured
        // join latency.
        auto now = Clock_::now();
        auto f = join::ParseForwardJSON(r.body);
        std::lock_guard lock(mu);
        if (f) forwards[f->RequestID] = now;
        return w.SetStatus(202);
      }
      w.SetHeader("Content-Type", "application/json");
      Ignore(w.Write("{\"ok\":true}"));
    };
  }
  // The random half keeps tickets distinct even for the streams that share one key, so the map
  // holds an entry for each stream. The ticket is stored before it is returned, and so is known
  // before a request can carry it.
  std::string Ticket(const std::string& key) {
    int64_t e = UnixMillis(std::chrono::system_clock::now() + std::chrono::minutes(30));
    std::string t = keys::Base64URL(DumpJSON(Json{{"k", key}, {"e", e}})) + "." + keys::Base64URL(RandomBytes(32));
    std::lock_guard lock(mu);
    tickets[t] = key;
    return t;
  }
};

int Main(int streams) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Each stream costs a descriptor here, and 10,000 go beyond a common soft limit. This must come
  // before the relay is started, because a child process inherits the limits.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempDir dir("relay-bench");
  const std::string log = dir.path() + "/relay.log";
  auto proc = testing::Process::Start({KESTIVA_RELAY_BINARY, "serve", "--host", "127.0.0.1", "--listen", "127.0.0.1:0",
                                       "--data-dir", dir.path() + "/data", "--rate-limits", "0,0,0,0",
                                       // every stream comes from this one address, as from a TLS front
                                       "--trusted-front", "127.0.0.1"},
                                      testing::ProcessIO{false, false, log});
  if (!proc) {
    std::printf("start relay: %s\n", proc.error().Message().c_str());
    return 1;
  }
  // The relay listens on port 0, which lets the system pick a free port, so the real number has to
  // be read from its log.
  const uint16_t port = bench::RelayPortFromLog(log);
  if (port == 0) {
    std::printf("relay did not start\n");
    return 1;
  }
  const std::string relay_url = "http://127.0.0.1:" + std::to_string(port);
  net::ClientOptions co;
  co.control = {};
  co.timeout = std::chrono::seconds(60);
  net::Client client(co);
  auto reg = client.Do(Context::Background(), Post(relay_url + "/hub/register", "{}"));
  if (!reg || reg->status != 200) {
    std::printf("register failed\n");
    return 1;
  }
  auto rj = ParseJSON(reg->body);
  const std::string id = (*rj)["id"], token = (*rj)["token"];

  HubSide hub;
  std::vector<std::string> addresses;
  // More addresses than the 60 join requests need, so each request can use a different mailbox.
  for (int i = 0; i < 200; ++i) addresses.push_back("user" + std::to_string(i) + "@example.com");
  server::relayagent::Config cfg;
  cfg.RelayURL = relay_url;
  cfg.TunnelID = id;
  cfg.Token = token;
  cfg.Mailboxes = [addresses] { return addresses; };
  // Both agents run on this one context, so a single cancel ends them.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied, but the hub and the config are captured by reference and must stay
  // alive until the thread is joined.
  std::thread agent([&, c = ctx] { Ignore(server::relayagent::Run(c, hub.Handler(), cfg)); });
  auto direct = net::HttpServer::Start({}, hub.Handler());
  if (!direct) return 1;

  // The connection goes to the base address while the Host header carries the hub's id, so no name
  // lookup of the hub's host is needed.
  auto via = [&](const std::string& base, const std::string& host, const std::string& path) {
    net::Request req;
    req.url = base + path;
    req.headers.Set("Host", host);
    return client.Do(Context::Background(), req);
  };
  const std::string hub_host = id + ".127.0.0.1:" + std::to_string(port);
  // The agent connects in the background. This makes up to 400 tries with 10 ms between them,
  // about 4 seconds plus the requests themselves; if none succeeds, the first measured request
  // reports the failure.
  for (int i = 0; i < 400; ++i) {
    auto r = via(relay_url, hub_host, "/ping");
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The fake relay, the same way.
  auto fake = testing::FakeRelay::Start();
  if (!fake) return 1;
  auto [fid, ftoken] = (*fake)->AddHub("bench");
  server::relayagent::Config fcfg;
  fcfg.RelayURL = (*fake)->url();
  fcfg.TunnelID = fid;
  fcfg.Token = ftoken;
  std::thread fake_agent([&, c = ctx] { Ignore(server::relayagent::Run(c, hub.Handler(), fcfg)); });
  (*fake)->WaitConnected(fid);
  const std::string fake_host = fid + ".127.0.0.1:" + std::to_string((*fake)->port());

  // 1. Tunnel overhead.
  std::vector<Duration> tunnel, plain, faked;
  // The three paths take turns within each round, so a slow spell of the machine falls on all of
  // them alike. Of 1,050 rounds, 1,000 are kept.
  for (int i = 0; i < 1050; ++i) {
    auto t0 = Clock_::now();
    auto r = via(relay_url, hub_host, "/ping");
    auto t1 = Clock_::now();
    auto d = client.Get(Context::Background(), "http://" + (*direct)->address() + "/ping");
    auto t2 = Clock_::now();
    auto f = via((*fake)->url(), fake_host, "/ping");
    auto t3 = Clock_::now();
    if (!r || r->status != 200 || !d || !f || f->status != 200) {
      std::printf("request failed\n");
      return 1;
    }
    if (i < 50) continue;  // warm-up
    tunnel.push_back(t1 - t0);
    plain.push_back(t2 - t1);
    faked.push_back(t3 - t2);
  }
  // The overhead is the difference of the two medians, not the median of the differences.
  std::printf("small GET p50: kestiva-relay %.3f ms, direct %.3f ms (overhead %.3f ms); fake relay %.3f ms\n",
              Pct(tunnel, 0.5), Pct(plain, 0.5), Pct(tunnel, 0.5) - Pct(plain, 0.5), Pct(faked, 0.5));

  std::atomic<int> ok{0}, failed{0};
  {
    std::vector<std::thread> threads;
    auto t0 = Clock_::now();
    // Served one after another, 64 requests of 50 ms would need at least 3,200 ms, so the printed
    // time shows how far they overlap.
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back([&] {
        auto r = via(relay_url, hub_host, "/slow");
        (r && r->status == 200 ? ok : failed)++;
      });
    }
    for (auto& t : threads) t.join();
    std::printf("64 concurrent requests (50 ms each): %d complete, %d failed, in %.1f ms\n", ok.load(), failed.load(),
                Millis(Clock_::now() - t0));
  }

  // 3. Join request to forward posted.
  {
    std::vector<Duration> join_lat;
    for (int i = 0; i < 60; ++i) {
      join::Request jr;
      jr.Email = addresses[static_cast<size_t>(i)];
      jr.DevicePub = join::KeyText(RandomBytes(32));
      jr.Nonce = join::KeyText(RandomBytes(16));
      jr.DeviceName = "Bench";
      jr.CancelHash = join::CancelHash(RandomBytes(32));
      auto t0 = Clock_::now();
      auto r = client.Do(Context::Background(), Post(relay_url + "/join/request", join::RequestJSON(jr)));
      if (!r || r->status != 202) {
        std::printf("join request failed: %d %s\n", r ? r->status : 0, r ? r->body.c_str() : "");
        continue;
      }
      std::string rid = (*ParseJSON(r->body))["requestId"];
      // The forward may reach the hub before or after the reply arrives here, so this polls for
      // it, for at least 200 ms (2,000 waits of 100 microseconds). A request whose forward never
      // shows up adds no sample, which lowers the printed count.
      for (int k = 0; k < 2000; ++k) {
        {
          // The lock is released before the sleep, or the handler could not record the forward.
          std::lock_guard lock(hub.mu);
          if (auto it = hub.forwards.find(rid); it != hub.forwards.end()) {
            // Uses the time noted by the hub, so the polling step does not add to the result. The
            // first 10 requests are warm-up, which leaves at most 50 samples.
            if (i >= 10) join_lat.push_back(it->second - t0);
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    std::printf("join request to forward at the hub: p50 %.3f ms, p99 %.3f ms (%zu requests)\n", Pct(join_lat, 0.5),
                Pct(join_lat, 0.99), join_lat.size());
  }

  // 2. Idle phone streams.
  auto [threads0, rss0] = ThreadsAndRSS(proc.value()->pid());
  // The first wake_n streams share the key that is notified later; the others each get a key of
  // their own and stay idle.
  const int wake_n = std::min(1000, streams);
  // Sized in advance with -1 for a stream that did not open. Each opener thread writes to its own
  // slots, so no lock is needed.
  std::vector<int> fds(static_cast<size_t>(streams), -1);
  {
    std::vector<std::thread> openers;
    std::atomic<int> opened{0};
    const int per = 8;
    for (int t = 0; t < per; ++t) {
      openers.emplace_back([&, t] {
        // Thread 3 takes streams 3, 11, 19 and so on, so no index is opened twice.
        for (int i = t; i < streams; i += per) {
          std::string key = i < wake_n ? "wake" : "idle-" + std::to_string(i);
          std::string ticket = hub.Ticket(key);
          int fd = bench::Connect(port);
          if (fd < 0) continue;
          std::string req = "GET /relay/notify?t=" + ticket + "&hub=" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          // A stream counts as open once the relay has sent its connected line, not when the
          // socket connects. A partial send is treated as a failure.
          if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
              !ReadUntil(fd, ": connected", 20000)) {
            ::close(fd);
            continue;
          }
          fds[static_cast<size_t>(i)] = fd;
          opened++;
        }
      });
    }
    for (auto& t : openers) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let idle workers of the open phase show in the count
    // Read while the streams are still open. Growth of 300,000 KiB over 10,000 streams would print
    // as 30 KiB per stream.
    auto [threads1, rss1] = ThreadsAndRSS(proc.value()->pid());
    std::printf("%d idle /relay/notify streams: relay threads %ld -> %ld, RSS %.1f -> %.1f MiB (%.1f KiB per stream)\n",
                opened.load(), threads0, threads1, rss0 / 1024.0, rss1 / 1024.0,
                opened.load() > 0 ? static_cast<double>(rss1 - rss0) / opened.load() : 0.0);
  }

  // 4. One notify wakes the 1,000 streams of its key.
  {
    std::vector<pollfd> pfds;
    for (int i = 0; i < wake_n; ++i) {
      if (fds[static_cast<size_t>(i)] >= 0) pfds.push_back(pollfd{fds[static_cast<size_t>(i)], POLLIN, 0});
    }
    net::Request n = Post(relay_url + "/agent/notify?id=" + id, R"({"keys":["wake"]})");
    n.headers.Set("Authorization", "Bearer " + token);
    std::vector<Duration> woke;
    std::vector<bool> done(pfds.size(), false);
    // The clock starts before the notify is sent, and the sockets are first polled after its
    // reply. Events that arrive in between wait in the socket buffers, so a wake time includes
    // that round trip.
    auto t0 = Clock_::now();
    auto r = client.Do(Context::Background(), n);
    if (!r || r->status != 204) std::printf("notify failed\n");
    size_t left = pfds.size();
    char buf[4096];
    // The 10 seconds are checked between polls, and one poll can wait a full second, so the loop
    // may end slightly later.
    while (left > 0 && Clock_::now() - t0 < std::chrono::seconds(10)) {
      if (::poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
      // One time serves all the streams reported by the same poll, so reading one socket does not
      // make the next look slower.
      auto now = Clock_::now();
      for (size_t k = 0; k < pfds.size(); ++k) {
        if (done[k] || !(pfds[k].revents & POLLIN)) continue;
        ssize_t got = ::recv(pfds[k].fd, buf, sizeof buf, 0);
        // Other data on the stream is read and ignored, and that stream goes on waiting.
        if (got > 0 && std::string_view(buf, static_cast<size_t>(got)).find("changed") != std::string_view::npos) {
          woke.push_back(now - t0);
          done[k] = true;
          // Later data on a woken stream no longer ends the poll early.
          pfds[k].events = 0;
          left--;
        }
      }
    }
    // The percentiles cover the woken streams only, so read them together with the two counts.
    std::printf("wake of %zu streams after one notify: %zu woken, p50 %.1f ms, p99 %.1f ms\n", pfds.size(), woke.size(),
                Pct(woke, 0.5), Pct(woke, 0.99));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // The agents run until the context is cancelled, so the joins must come after this.
  cancel();
  agent.join();
  fake_agent.join();
  ::kill(proc.value()->pid(), SIGTERM);
  proc.value()->Stop(std::chrono::seconds(10));
  return 0;
}

}  // namespace
}  // namespace kestiva

// The count sizes a vector, so it must not be negative. With 0 the request phases still run, and
// the stream and wake phases print zeros.
int main(int argc, char** argv) { return kestiva::Main(argc > 1 ? std::atoi(argv[1]) : 10000); }
