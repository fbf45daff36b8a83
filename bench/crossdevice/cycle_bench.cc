// Two desktop databases and the fake hub in one process, the engine's whole
// road on loopback:
//
//   BM_SyncCycle      one cycle of B: push 200 outbox rows, pull the 500
//                     records A left at the hub (and B's own 200 back),
//                     open and apply them
//   BM_LiveChange     a change enqueued on A until B has pulled it, both
//                     run loops on the real clock, B woken only by the live
//                     signal (its 60 s timer never fires in the run); p95
//                     as a counter, and again right after a hub restart
//   BM_IdleLoop       an hour of idle run loop on a fake clock: cycles run
//                     as a counter (60 of the timer, and one more for each
//                     time the live stream is dialled again: its silence
//                     watchdog runs on the same clock, faster than the fake
//                     hub's real-time stream speaks)
//
// A run that cannot go on (a change that never arrives, a loop that stops
// turning) ends that benchmark with an error after a bounded wait; no
// benchmark waits without end.
// Everything is written under a temporary directory removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/base/clock.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/open.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/notify/fake_hub_notify.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"
#include "testing/tempdir.h"

namespace kestiva::services::crossdevice {
namespace {

using kestiva::testing::FakeHub;

void Check(const Error& e) {
  if (e) {
    std::fprintf(stderr, "bench: %s\n", e.Message().c_str());
    std::abort();
  }
}
template <class T>
T Check(Result<T> r) {
  if (!r) Check(r.error());
  return std::move(*r);
}

struct Desk {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<MetasyncService> metasync;
  std::shared_ptr<CrossDeviceSyncService> engine;

  void Open(const std::string& dir, const std::string& hub) {
    std::filesystem::create_directories(dir);
    db = Check(db::OpenMailDatabase(dir));
    db::NewAccountGroup g;
    g.Name = "Personal";
    auto group = Check(db::CreateAccountGroup(*db, g));
    auto tagged = db->Exec("UPDATE account_groups SET group_uuid = 'bench-group' WHERE id = ?", {group.ID});
    if (!tagged) Check(tagged.error());
    Check(db::SetUserSetting(*db, "global", "crossdevice_sync.enabled", "1"));
    Check(db::SetUserSetting(*db, "cloud_group", "bench-group", "1"));
    metasync = std::make_shared<MetasyncService>(db);
    engine = std::make_shared<CrossDeviceSyncService>(db, metasync, nullptr);
    metasync->SetNotify([e = engine.get()] { e->WakeSync(); });
    Check(engine->SetServerURL(hub));
  }
};

struct World {
  testing::TempDir dir{"kestiva-bench-cycle"};
  std::unique_ptr<FakeHub> hub;
  std::shared_ptr<testing::FakeHubRecords> records;
  std::shared_ptr<testing::FakeHubPairing> pairing;
  std::shared_ptr<testing::FakeHubNotify> notify;
  Desk a, b;

  World() {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "cycle-bench-key", 0);
    hub = Check(FakeHub::Start("no-shared-token"));
    records = testing::FakeHubRecords::Attach(*hub);
    pairing = testing::FakeHubPairing::Attach(*hub);
    notify = testing::FakeHubNotify::Attach(*hub);
    records->SetOnPush([n = notify] { n->Signal(); });
    a.Open(dir.path() + "/a", hub->BaseURL());
    b.Open(dir.path() + "/b", hub->BaseURL());
    const std::string code = Check(a.engine->PairNew(Context()));
    Check(b.engine->PairClaim(Context(), code));
    Check(a.engine->syncNow(Context()));
    Check(b.engine->syncNow(Context()));
  }
};

void Enqueue(MetasyncService& m, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    Check(m.Enqueue("ai_preferences", "bench-group|" + prefix + std::to_string(i), R"({"v":"x"})", false));
  }
}

void BM_SyncCycle(benchmark::State& state) {
  World w;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    Enqueue(*w.a.metasync, "a" + std::to_string(round) + "-", 500);
    Check(w.a.engine->drainOutbox(Context(), std::chrono::seconds(60)));
    Enqueue(*w.b.metasync, "b" + std::to_string(round) + "-", 200);
    state.ResumeTiming();
    auto got = Check(w.b.engine->syncNow(Context()));
    benchmark::DoNotOptimize(got);
    state.counters["pushed"] = static_cast<double>(got.Pushed);
    state.counters["pulled"] = static_cast<double>(got.Pulled);
  }
}
BENCHMARK(BM_SyncCycle)->Unit(benchmark::kMillisecond)->Iterations(5);

// Moves `clock` on half a second at a time (a short real pause after each,
// for the engine to act) until `done`; false after 30 s of real time.
bool AdvanceUntil(FakeClock& clock, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    clock.Advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double P95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.95))];
}

// Waits until B has pulled and dispatched the hub's first `target` records
// (its stored cursor reaches them); false after 20 s.
bool PulledOnB(World& w, int64_t target) {
  for (int i = 0; i < 20000; ++i) {
    auto c = db::GetAppSetting(*w.b.db, "crossdevice.cursor");
    if (c && !c->value.empty() && std::stoll(c->value) >= target) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void BM_LiveChange(benchmark::State& state) {
  World w;
  FakeClock b_clock;  // B's own timers never fire
  w.b.engine->EngineClock = &b_clock;
  w.b.engine->Drift = [](TimePoint) { return Duration::zero(); };
  auto [ctx, cancel] = WithCancel(Context());
  w.a.engine->start(ctx);
  w.b.engine->start(ctx);
  // Both streams (A's and B's) are open.
  if (!w.notify->WaitOpened(2)) state.SkipWithError("the live streams never opened");
  std::vector<double> ms, after_restart;
  int n = 0;
  for (auto _ : state) {
    const bool restart = n == 10;
    if (restart) {
      state.PauseTiming();
      const int64_t opened = w.notify->Opened();
      Check(w.hub->Restart());
      // Both streams are dialled again: A's on the real clock, B's on its
      // own, which moves on until B's is open.
      if (!AdvanceUntil(b_clock, [&] { return w.notify->Opened() >= opened + 2; })) {
        state.SkipWithError("the live streams never came back after the restart");
        break;
      }
      state.ResumeTiming();
    }
    const std::string key = "bench-group|live" + std::to_string(n++);
    const int64_t target = static_cast<int64_t>(w.records->Records().size()) + 1;
    const auto t0 = std::chrono::steady_clock::now();
    Check(w.a.metasync->Enqueue("ai_preferences", key, R"({"v":"live"})", false));
    if (!PulledOnB(w, target)) {
      state.SkipWithError("the change never arrived");
      break;
    }
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    (n > 10 ? after_restart : ms).push_back(took);
  }
  state.counters["p95_ms"] = P95(ms);
  state.counters["p95_after_restart_ms"] = P95(after_restart);
  cancel();
  w.a.engine->Stop();
  w.b.engine->Stop();
}
BENCHMARK(BM_LiveChange)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_IdleLoop(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    FakeClock clock;
    w.a.engine = std::make_shared<CrossDeviceSyncService>(w.a.db, w.a.metasync, nullptr);
    w.a.engine->EngineClock = &clock;
    w.a.engine->Drift = [](TimePoint) { return Duration::zero(); };
    auto [ctx, cancel] = WithCancel(Context());
    w.a.engine->start(ctx);
    // A pending timer need not be the loop's (the stream's watchdog and a
    // turn's own waits run on this clock too), so the hour goes by a second
    // at a time: each second once the loop waits for its next turn again,
    // or after 50 ms when its turn waits on this clock itself.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool stuck = false;
    for (int second = 0; second < 3600; ++second) {
      if (std::chrono::steady_clock::now() > limit) {
        stuck = true;
        break;
      }
      const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (!w.a.engine->LoopWaiting() && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The last turn's cycle may still be under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (stuck) state.SkipWithError("an idle hour took more than two minutes");
    state.counters["cycles_per_hour"] = static_cast<double>(w.a.engine->CyclesRun());
    cancel();
    w.a.engine->Stop();
    w.a.engine.reset();
  }
}
BENCHMARK(BM_IdleLoop)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestiva::services::crossdevice

BENCHMARK_MAIN();
