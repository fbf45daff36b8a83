// Push latency: from an APPEND on another connection to the new-messages
// event at the watcher, against a throwaway Dovecot on loopback. Prints the
// median and p95 of the runs (target: p95 under 200 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/base/sync.h"
#include "core/imap/client.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "testing/dovecot.h"

namespace {

using namespace std::chrono_literals;
namespace mp = kestiva::mailprovider;

// Measures how long a message appended on one IMAP connection takes to be noticed on another,
// against a Dovecot started for the benchmark. One benchmark waits for the provider's new-messages
// event, the other for the EXISTS callback of a bare client in IDLE. The listening side is set up
// before the first append, and each iteration appends one message and then blocks until a
// notification arrives. Samples are kept beside the library's own timing because the median and
// p95 need the individual runs.
void BM_AppendToWatchEvent(benchmark::State& state) {
  kestiva::netguard::SetAllowPrivateForTesting(true);
  auto server = kestiva::testing::Dovecot::Start({{"bench", "secret"}});
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  mp::imap::Config cfg;
  cfg.email = "bench";
  cfg.password = "secret";
  cfg.host = "127.0.0.1";
  cfg.port = (*server)->imaps_port();
  cfg.imapOptions.ca_file = (*server)->ca_file();
  mp::imap::Provider provider(cfg);
  if (auto err = provider.Connect(kestiva::Context())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // The watch gets its own cancellable context so that it can be ended after the loop, while the
  // provider still exists.
  auto [ctx, cancel] = kestiva::WithCancel(kestiva::Context());
  auto queue = provider.Watch(ctx, {"INBOX"});
  auto other = kestiva::imap::Client::Connect(kestiva::Context(), "127.0.0.1", (*server)->imaps_port(), "bench",
                                              "secret", {(*server)->ca_file()});
  if (!queue || !other) {
    state.SkipWithError("watch or second connection failed");
    return;
  }
  const std::string msg = "From: a@example.org\r\nSubject: ping\r\nMessage-ID: <p@x>\r\n\r\nping\r\n";
  std::vector<double> ms;
  for (auto _ : state) {
    // The clock starts before the append, so the figure includes the APPEND's own round trip.
    auto start = std::chrono::steady_clock::now();
    if (auto err = (*other)->AppendToFolder("INBOX", msg, {})) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    bool got = false;
    while (!got) {
      // The limit applies to each receive, not to the whole wait: an event of another kind is
      // skipped and the next receive gets a fresh ten seconds.
      auto ev = (*queue)->RecvFor(10s);
      if (!ev) break;
      got = dynamic_cast<const mp::EventNewMessages*>(ev->get()) != nullptr;
    }
    if (!got) {
      state.SkipWithError("no new-messages event within 10 s");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  cancel();
  // A failure in the first run leaves no samples, and the indexing below needs at least one.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // Indexes into the sorted samples: with 200 runs the median is element 100 and p95 is element
  // 190, counted from zero.
  double p50 = ms[ms.size() / 2], p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = p95;
  std::printf("append-to-event over %zu runs: p50 %.1f ms, p95 %.1f ms (target p95 < 200 ms)\n", ms.size(), p50, p95);
}
// The count is fixed so that the percentiles rest on 200 samples, however fast the runs are.
BENCHMARK(BM_AppendToWatchEvent)->Iterations(200)->Unit(benchmark::kMillisecond);

// The same path on the bare IMAP client's IDLE, without the provider: the
// floor that the server itself sets (Dovecot batches its change
// notifications), against which the provider's share can be read.
void BM_AppendToIdleExistsBareClient(benchmark::State& state) {
  kestiva::netguard::SetAllowPrivateForTesting(true);
  auto server = kestiva::testing::Dovecot::Start({{"bench", "secret"}});
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  // Declared before the watcher, and so destroyed after it, because the handler holds a reference
  // to this channel.
  kestiva::Channel<uint32_t> exists(1024);
  kestiva::imap::UnilateralHandler h;
  h.Exists = [&](uint32_t n) { exists.TrySend(n); };
  auto watcher = kestiva::imap::Client::ConnectWithHandler(kestiva::Context(), "127.0.0.1", (*server)->imaps_port(),
                                                           "bench", "secret", h, {(*server)->ca_file()});
  auto other = kestiva::imap::Client::Connect(kestiva::Context(), "127.0.0.1", (*server)->imaps_port(), "bench",
                                              "secret", {(*server)->ca_file()});
  // IDLE reports changes to the selected mailbox, so INBOX must be selected before idling starts.
  if (!watcher || !other || !(*watcher)->SelectFolder("INBOX")) {
    state.SkipWithError("connections failed");
    return;
  }
  auto idle = (*watcher)->StartIdle();
  if (!idle) {
    state.SkipWithError(idle.error().Message().c_str());
    return;
  }
  const std::string msg = "From: a@example.org\r\nSubject: ping\r\n\r\nping\r\n";
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (void)(*other)->AppendToFolder("INBOX", msg, {});
    // The first EXISTS to arrive ends the run; the message count it carries is not looked at.
    if (!exists.RecvFor(10s)) {
      state.SkipWithError("no EXISTS within 10 s");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  (void)(*idle)->Close();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // With 50 runs these are elements 25 and 47, since 50 * 95 / 100 rounds down from 47.5.
  double p50 = ms[ms.size() / 2], p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = p95;
  std::printf("bare client append-to-EXISTS over %zu runs: p50 %.1f ms, p95 %.1f ms\n", ms.size(), p50, p95);
}
BENCHMARK(BM_AppendToIdleExistsBareClient)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
