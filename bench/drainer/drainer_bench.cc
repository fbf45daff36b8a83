// Drainer throughput on a real database file: how fast three workers take
// queued deletes through claim, execution and settle when the provider
// answers at once, so the figure is the queue's own cost per operation
// (claim transaction, execution task, settle write).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/db/open.h"
#include "core/db/operations/operations.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/services/operations/drainer.h"

namespace kestiva::services::operations {
namespace {

void Check(const Error& e) {
  // A set Error converts to true. Aborting keeps a failed setup step from being timed as if it
  // were a result.
  if (e) {
    std::fprintf(stderr, "drainer bench: %s\n", e.Message().c_str());
    std::abort();
  }
}

class InstantProvider : public mailprovider::testing::UnsupportedProvider {
 public:
  kestiva::Error DeleteMessage(const Context&, const std::string&, const std::string&) override { return {}; }
};

std::shared_ptr<db::Database> OpenFresh() {
  const char* env = std::getenv("KESTIVA_BENCH_DIR");
  // The fixed "queue" subdirectory limits the remove_all below: with KESTIVA_BENCH_DIR=/data only
  // /data/queue is wiped, not /data itself. An empty variable counts as unset.
  std::string dir = std::string(env && *env ? env : "/tmp/kestiva-bench-drainer") + "/queue";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("KESTIVA_ENCRYPTION_KEY", "bench-master-key", 0);
  auto db = db::OpenMailDatabase(dir);
  if (!db) Check(db.error());
  return *db;
}

int64_t Confirmed(db::Database& db) {
  db::Row r = db.QueryRow("SELECT COUNT(*) FROM operations WHERE state = 'confirmed'");
  // A failed read gives -1, which is below n, so the waiting loop polls again instead of ending
  // early.
  return r.ok() ? r.Int64(0) : -1;
}

void BM_DrainDeletes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto db = OpenFresh();
  for (auto _ : state) {
    state.PauseTiming();
    // Rows confirmed in the previous iteration must go first, or Confirmed would reach n before
    // the new drainer had done anything.
    if (auto cleared = db->Exec("DELETE FROM operations"); !cleared) Check(cleared.error());
    for (int i = 0; i < n; ++i) {
      db::Operation op;
      op.EmailID = "msg-" + std::to_string(i);
      op.AccountID = 1;
      op.Kind = db::kOpDelete;
      op.Payload = "{}";
      op.SourceRemote = "INBOX";
      op.ProviderMsgID = "1:" + std::to_string(i + 1);
      auto stored = db::AppendOperation(*db, op);
      if (!stored) Check(stored.error());
    }
    ServiceOptions o;
    o.DB = db;
    o.Providers = [](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(new InstantProvider());
    };
    auto svc = std::make_shared<OperationsService>(std::move(o));
    auto drainer = OperationDrainer::New(svc);
    state.ResumeTiming();
    // The timed span runs from Start until a poll sees all n rows confirmed. Polls are at least 2
    // ms apart, so the figure can overshoot by about one sleep and one count query.
    drainer->Start(Context());
    while (Confirmed(*db) < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.PauseTiming();
    drainer->Stop();
    // The next iteration opens with PauseTiming, which needs a running timer, so the loop body
    // must end with the timer on.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Real time is needed because this thread mostly sleeps while the drainer works, so its own CPU
// time would miss the work.
BENCHMARK(BM_DrainDeletes)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kestiva::services::operations

BENCHMARK_MAIN();
