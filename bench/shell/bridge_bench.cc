// The bridge under load, in the real window on a private X server:
//   BM_BoundCallRoundTrip  a bound call answering 200 rows, timed in the page
//                          from the call to the parsed result (p50, p99);
//   BM_EventsToPage        events pushed from a back-end thread until the
//                          page has seen the last one, and what one Emit
//                          costs its caller.
// Run: build-*/bench/shell/shell_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/base/sync.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/shell/bind.h"
#include "desktop/internal/shell/bridge.h"
#include "desktop/internal/shell/window_harness.h"

namespace kestiva::shell {
namespace {

// Benchmarks run on a thread of their own while main's thread is inside App::Run, and the two meet
// through these pointers. main fills both before Run. Once the page's runtime is ready the runner
// thread starts; it drives the page with EvalInPage and Emit, and takes the page's answers from
// g_reports. When the benchmarks end it calls Quit, Run returns, and main joins the runner before
// the objects pointed to go away.
App* g_app = nullptr;
Channel<Json>* g_reports = nullptr;

Json Rows(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    rows.push_back({{"id", "3f2a9c1e8b7d4f60a1b2c3d4e5f6" + std::to_string(1000 + i)},
                    {"accountId", 1 + i % 3},
                    {"subject", "Quarterly planning notes, round " + std::to_string(i)},
                    {"fromName", "Dana Example"},
                    {"fromEmail", "dana@example.com"},
                    {"snippet", "Here are the figures we talked about on Tuesday, with the open questions marked"},
                    {"date", 1767225600000 + i * 60000},
                    {"isRead", i % 2 == 0},
                    {"labels", Json::array({"inbox", "work"})}});
  }
  return rows;
}

// Each iteration makes 50 calls one after another, every one awaited before the next, so a sample
// never includes queueing behind another call. The page's own clock takes the times, which leaves
// the cost of EvalInPage out.
void BM_BoundCallRoundTrip(benchmark::State& state) {
  constexpr int kBatch = 50;
  std::vector<double> all;
  for (auto _ : state) {
    auto r = EvalInPage(*g_app,
                        "const t = [];"
                        "for (let i = 0; i < n; i++) {"
                        "  const s = performance.now();"
                        "  const rows = await kestiva.callByID(id, [200]);"
                        "  if (rows.length !== 200) throw new Error('short result');"
                        "  t.push(performance.now() - s);"
                        "} return t;",
                        {{"n", kBatch}, {"id", MethodID("bench.Mail.List")}});
    // Returning here also keeps the percentile lines below from indexing an empty vector.
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    double total = 0;
    for (double ms : *r) {
      all.push_back(ms);
      total += ms;
    }
    // Mean of one call in seconds: a batch totalling 100 ms gives 100 / 1000 / 50 = 0.002 s.
    state.SetIterationTime(total / 1000.0 / kBatch);
  }
  // 20 iterations of 50 calls give 1,000 samples, so p50 is element 500 and p99 element 990 of the
  // sorted list.
  std::sort(all.begin(), all.end());
  state.counters["p50_ms"] = all[all.size() / 2];
  state.counters["p99_ms"] = all[all.size() * 99 / 100];
}
BENCHMARK(BM_BoundCallRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_EventsToPage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double emit_ns = 0;
  double per_second = 0;
  for (auto _ : state) {
    // The listener must be in place before the first Emit; the script returns true only after
    // registering it. It recognises the end by the last event's index, then unsubscribes, so the
    // next iteration starts with a new listener and count.
    auto armed = EvalInPage(*g_app,
                            "let seen = 0; const start = performance.now();"
                            "const stop = kestiva.on('bench:tick', (d) => {"
                            "  seen++;"
                            "  if (d.i === n - 1) { stop(); kestiva.callByName('bench.Sync.Report', [{seen, ms: performance.now() - start}]); }"
                            "}); return true;",
                            {{"n", n}});
    if (!armed) {
      state.SkipWithError(armed.error().Message().c_str());
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      // Building and dumping the JSON falls inside the timed loop, so emit_call_ns includes it.
      g_app->Emit("bench:tick", Json{{"i", i}, {"reason", "snooze_woke"}, {"emailId", "e-" + std::to_string(i)}}.dump());
    }
    auto t1 = std::chrono::steady_clock::now();
    auto report = g_reports->RecvFor(std::chrono::seconds(60));
    auto t2 = std::chrono::steady_clock::now();
    if (!report) {
      state.SkipWithError("the page did not see the last event");
      return;
    }
    // Both figures are overwritten each round, so the counters show the last iteration, while the
    // reported time covers all three.
    emit_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
    per_second = n / std::chrono::duration<double>(t2 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["emit_call_ns"] = emit_ns;
  state.counters["events_per_s"] = per_second;
}
BENCHMARK(BM_EventsToPage)->Arg(2000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestiva::shell

int main(int argc, char** argv) {
  using namespace kestiva;
  using namespace kestiva::shell;
  benchmark::Initialize(&argc, argv);
  if (!StartPrivateXServer()) {
    std::fprintf(stderr, "shell_bench: could not start Xvfb\n");
    return 1;
  }
  Channel<Json> reports(4);
  g_reports = &reports;
  Registry registry;
  const Json rows = Rows(200);
  // The 200 rows are built once and copied per call, keeping their construction out of the round
  // trip. Both handlers capture locals by reference, which are declared before app and so outlive
  // it.
  Bind(registry, "bench", "Mail", "List", [&rows](int n) { return n == 200 ? rows : Rows(n); });
  Bind(registry, "bench", "Sync", "Report", [&reports](Json r) { reports.TrySend(std::move(r)); });

  std::atomic<bool> started{false};
  std::jthread runner;
  AppOptions opts;
  opts.services = &registry;
  opts.assets = DirectoryAssets(KESTIVA_SHELL_TESTDATA);
  opts.window.start_maximised = false;
  opts.on_runtime_ready = [&] {
    // Only the first ready signal starts the benchmarks; a second assignment to runner would block
    // until the first run had ended.
    if (started.exchange(true)) return;
    runner = std::jthread([] {
      benchmark::RunSpecifiedBenchmarks();
      g_app->Quit();
    });
  };
  App app(std::move(opts));
  g_app = &app;
  Error err = app.Run(argc, argv);
  // Assigning an empty jthread joins the old one, so no benchmark is still running when the X
  // server stops.
  runner = {};
  StopPrivateXServer();
  benchmark::Shutdown();
  if (err) {
    std::fprintf(stderr, "shell_bench: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
