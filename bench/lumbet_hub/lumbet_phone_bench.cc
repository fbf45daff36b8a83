// The hub's phone glance and uploads under load, on users of the bench
// hub (bench_hub.h):
// - 100 users kicked together (each 1,000 messages): the time until every
//   one's snapshot is built, sealed and stored, through the process-wide
//   bound on builds (target: 30 s);
// - a snapshot build of a 5,000-message user beside the phone's "refresh"
//   withSnapshot, which builds and returns the snapshot just built
//   (target: the build plus 50 ms);
// - a sealed 25 MiB upload staged, with the peak of resident memory above
//   what the process held with the sealed file in hand (targets: 2 s, three
//   times the file).
//
//   build/bench/lumbet_hub/lumbet_phone_bench --benchmark_counters_tabular=true
#include <thread>

#include "bench/common/proc_status.h"
#include "bench/lumbet_hub/bench_hub.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"

namespace kestiva::server::cloudsync {
namespace {

using namespace std::chrono_literals;
using bench_hub::Ms;

void BM_HundredUsersKickedTogether(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    bench_hub::Hub hub;
    std::vector<std::string> users;
    for (int i = 0; i < 100; ++i) {
      users.push_back("u" + std::to_string(i));
      hub.addUser(users.back(), 1000);
    }
    PhoneOf(*hub.engine)->EnableSnapshots(nullptr);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& u : users) hub.engine->kickLumbetSnapshot(u);
    size_t built = 0;
    while (built < users.size() && std::chrono::steady_clock::now() - t0 < 120s) {
      std::this_thread::sleep_for(10ms);
      built = 0;
      for (const auto& u : users) {
        auto got = hub.records.GetLumbetSnapshot(u);
        built += got && *got ? 1 : 0;
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (built < users.size()) state.SkipWithError("not every user was built within 120 s");
    state.counters["all_built_s"] = s;
    state.counters["built"] = static_cast<double>(built);
  }
}
BENCHMARK(BM_HundredUsersKickedTogether)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One user with 5,000 messages, snapshots and execution on.
struct GlanceHub : bench_hub::Hub {
  GlanceHub() {
    addUser("u1", 5000);
    PhoneOf(*engine)->EnableSnapshots(nullptr);
    PhoneOf(*engine)->EnableExecute([](const std::string&) {});
  }
};

// Turn about on one hub, so that both meet the same caches and load.
void BM_BuildBesideRefreshWithSnapshot(benchmark::State& state) {
  GlanceHub hub;
  std::vector<double> build, refresh;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    PhoneOf(*hub.engine)->lumbet->buildSnapshotNow("u1");
    build.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    t0 = std::chrono::steady_clock::now();
    const std::string answer = hub.call(state, "u1", {{"type", "refresh"}, {"withSnapshot", true}});
    refresh.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    if (answer.find("\"snapshot\"") == std::string::npos) {
      state.SkipWithError(("no snapshot: " + answer).c_str());
      break;
    }
  }
  bench_hub::report(state, build, "build_");
  bench_hub::report(state, refresh, "refresh_");
}
BENCHMARK(BM_BuildBesideRefreshWithSnapshot)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload25MiB(benchmark::State& state) {
  bench_hub::Hub hub;
  hub.addUser("u1", 10);
  const std::string file(26214400, 'a');
  const std::string meta = *keys::EncryptWithKey(bench_hub::kKey, R"({"filename":"scan.pdf","mimeType":"application/pdf"})");
  const std::string blob = *keys::EncryptWithKey(bench_hub::kKey, file);
  std::vector<double> ms;
  long long peak_extra = 0;
  for (auto _ : state) {
    bench::ResetPeakRSS();
    const long long before = bench::ProcStatus("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    auto id = hub.engine->StageLumbetUpload("u1", meta, blob);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    peak_extra = std::max(peak_extra, bench::ProcStatus("VmHWM:") - before);
    if (!id) {
      state.SkipWithError(id.error().Message().c_str());
      break;
    }
    // Room for the next one: the staged files are the sweep's to remove.
    std::error_code ec;
    std::filesystem::remove_all(hub.dir.path() + "/lumbet_uploads", ec);
  }
  bench_hub::report(state, ms);
  state.counters["peak_extra_MiB"] = static_cast<double>(peak_extra) / (1024 * 1024);
  state.counters["peak_extra_x_file"] = static_cast<double>(peak_extra) / static_cast<double>(file.size());
}
BENCHMARK(BM_Upload25MiB)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestiva::server::cloudsync

BENCHMARK_MAIN();
