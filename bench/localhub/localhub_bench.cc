// The local hub's start path: from Start of the child to a healthy hub whose
// token is read (what the desktop points at), with the stand-in program and
// with the real kestiva-sync; and the boot decision as the start runs it
// over a mail database with accounts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/services/crossdevice/service.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/localsync/supervisor.h"

namespace kestiva {
namespace {

std::string TempDir(const char* name) {
  auto p = std::filesystem::temp_directory_path() / (std::string("localhub-bench-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

void ChildToHealthy(benchmark::State& state, const char* program) {
  const std::string dir = TempDir("child");
  for (auto _ : state) {
    localsync::Config c;
    c.BinPath = program;
    c.DataDir = dir + "/hub";
    c.Logger = [](const std::string&) {};
    localsync::Supervisor s(c);
    const auto start = std::chrono::steady_clock::now();
    if (s.Start(Context())) state.SkipWithError("start failed");
    while (!(s.Status().Healthy && !s.Token().empty())) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        state.SkipWithError("never healthy");
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    s.StopWithin(std::chrono::seconds(2));
    std::filesystem::remove(dir + "/hub/endpoint");
  }
  std::filesystem::remove_all(dir);
}

void BM_ChildToHealthy_Fake(benchmark::State& state) { ChildToHealthy(state, KESTIVA_FAKE_LOCALHUB); }
void BM_ChildToHealthy_Real(benchmark::State& state) { ChildToHealthy(state, KESTIVA_SYNC_PROGRAM); }
BENCHMARK(BM_ChildToHealthy_Fake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ChildToHealthy_Real)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BootDecision(benchmark::State& state) {
  const std::string dir = TempDir("boot");
  auto database = db::OpenMailDatabase(dir);
  if (!database) {
    state.SkipWithError("open");
    return;
  }
  services::crossdevice::CrossDeviceSyncService cd(*database, nullptr, nullptr);
  for (auto _ : state) {
    boot::BootInputs in;
    const auto mode = cd.DeviceSyncMode();
    in.mode = mode.mode;
    in.hub_url = mode.url;
    if (auto accounts = db::ListAccounts(**database)) in.accounts = static_cast<int>(accounts->size());
    in.plan = cd.HubPlan();
    benchmark::DoNotOptimize(boot::decideBootHub(in));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BootDecision)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestiva

BENCHMARK_MAIN();
