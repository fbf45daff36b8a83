// Start-up of an up-to-date 200,000-message database, and how long a
// foreground write waits while a bulk writer runs 500-row chunks.
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-db) and reused by later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/db/open.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {
namespace {

constexpr int kMessages = 200000;

std::string BenchDir() {
  const char* env = std::getenv("KESTIVA_BENCH_DIR");
  std::string dir = env && *env ? env : "/tmp/kestiva-bench-db";
  std::filesystem::create_directories(dir);
  return dir;
}

// Set-up steps of a benchmark cannot fail quietly: a figure measured on a
// half-built database would be wrong.
void Must(const Error& e) {
  if (e) {
    std::fprintf(stderr, "db_bench: %s\n", e.Message().c_str());
    std::abort();
  }
}
template <class T>
void Must(const Result<T>& r) {
  if (!r) Must(r.error());
}

void Generate(const std::string& dir) {
  auto db = OpenMailDatabase(dir);
  if (!db) std::abort();
  Row have = (*db)->QueryRow("SELECT count(*) FROM emails");
  if (have.ok() && have.Int64(0) >= kMessages) return;
  Must((*db)->Exec("INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')"));
  Must((*db)->Exec("INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) "
                   "VALUES (1, 1, 'bench@example.com', 'imap', 'imap.example.com', 993)"));
  Must((*db)->Exec(
      "INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (1, 1, 'INBOX', 'inbox')"));
  for (int start = 0; start < kMessages; start += 5000) {
    Error e = (*db)->WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
      auto st = tx.Cached(
          "INSERT OR IGNORE INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
          "subject, preview, timestamp, thread_id) VALUES (?, 1, 1, ?, ?, 'Sender', ?, ?, 'preview text', ?, ?)");
      if (!st) return st.error();
      for (int i = start; i < start + 5000; ++i) {
        std::string id = "m" + std::to_string(i);
        std::string mid = "<" + id + "@example.com>";
        auto r = st->Exec({id, i + 1, mid, "s" + std::to_string(i % 500) + "@example.com",
                           "Subject " + std::to_string(i), "2024-01-01T00:00:00Z", mid});
        if (!r) return r.error();
      }
      return {};
    });
    if (e) {
      std::fprintf(stderr, "generate: %s\n", e.Message().c_str());
      std::abort();
    }
  }
  Must((*db)->Close());
  // One more open settles the file (one-time fixes, latches).
  auto again = OpenMailDatabase(dir);
  if (!again) std::abort();
}

void BM_OpenUpToDate(benchmark::State& state) {
  std::string dir = BenchDir();
  Generate(dir);
  std::vector<std::pair<std::string, double>> steps;
  OpenOptions opts;
  opts.on_step = [&](std::string_view step, Duration took) {
    steps.emplace_back(std::string(step), std::chrono::duration<double, std::milli>(took).count());
  };
  for (auto _ : state) {
    steps.clear();
    auto db = OpenMailDatabase(dir, opts);
    if (!db) state.SkipWithError(db.error().Message().c_str());
  }
  for (const auto& [step, ms] : steps) std::printf("  open step %-12s %8.2f ms\n", step.c_str(), ms);
  std::printf("  (target: whole open under 300 ms)\n");
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ForegroundWaitUnderBulk(benchmark::State& state) {
  std::string dir = BenchDir() + "/fg";
  std::filesystem::create_directories(dir);
  auto opened = OpenMailDatabase(dir);
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  std::shared_ptr<Database> db = *opened;
  Must(db->Exec("CREATE TABLE IF NOT EXISTS bulk (id INTEGER PRIMARY KEY, v TEXT)"));
  Must(db->Exec("CREATE TABLE IF NOT EXISTS fg (id INTEGER PRIMARY KEY, v TEXT)"));
  std::atomic<bool> stop{false};
  std::thread bulk([&] {
    int64_t n = 0;
    while (!stop) {
      Must(db->WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
        auto st = tx.Cached("INSERT INTO bulk (v) VALUES (?)");
        if (!st) return st.error();
        for (int i = 0; i < 500; ++i) {
          if (auto r = st->Exec({"row " + std::to_string(n++)}); !r) return r.error();
        }
        return {};
      }));
    }
  });
  std::vector<double> waits;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Must(db->WriteTx(Context::Background(), WritePriority::kForeground, [](Tx& tx) -> Error {
      auto r = tx.Exec("INSERT INTO fg (v) VALUES ('click')");
      return r ? Error() : r.error();
    }));
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // Let the bulk writer get going again between clicks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  bulk.join();
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    double p95 = waits[std::min(waits.size() - 1, static_cast<size_t>(waits.size() * 0.95))];
    std::printf("  foreground write wait p95 %.2f ms over %zu writes (target under 50 ms)\n", p95, waits.size());
  }
}
BENCHMARK(BM_ForegroundWaitUnderBulk)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace kestiva::db

BENCHMARK_MAIN();
