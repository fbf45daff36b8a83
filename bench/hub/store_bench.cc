// The hub store side by side: the embedded SQLite store and the hosted
// PostgreSQL store (a throwaway cluster of the postgresql package, on a
// Unix socket, durable: fsync on), in one run.
//
//   1,000 users; pushes of 200 records of 256 B from 4 threads    records/s, p50, p99 per batch
//   pulls of the same feeds in pages of 500 from 4 threads        records/s, p50, p99 per page
//   a live signal from one process's store to another's listener  p50, p99 (hosted store only)
//
// Targets: the hosted store reaches at least half the embedded store's
// push and pull rates; a signal crossing processes, p50 <= 10 ms.
//
// Options: KESTIVA_BENCH_USERS (default 1000), KESTIVA_BENCH_BATCHES (per
// user, default 2), KESTIVA_BENCH_THREADS (default 4).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/metasync/metasync.h"
#include "server/internal/store/pg/pg_store.h"
#include "server/internal/store/shared.h"
#include "server/internal/store/store.h"
#include "testing/postgres.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using SteadyClock = std::chrono::steady_clock;

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figures {
  double rate = 0, p50 = 0, p99 = 0;
};

// Runs `n` jobs over `threads` threads; each job returns how many records
// it moved. The rate is records per second of wall time.
template <class Job>
Figures Run(int n, int threads, Job job) {
  std::atomic<int> next{0};
  std::atomic<int64_t> moved{0};
  std::mutex mu;
  std::vector<double> times;
  const auto t0 = SteadyClock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<double> mine;
      for (int i; (i = next++) < n;) {
        const auto s = SteadyClock::now();
        moved += job(i);
        mine.push_back(Ms(SteadyClock::now() - s));
      }
      std::lock_guard lock(mu);
      times.insert(times.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : pool) th.join();
  const double secs = Ms(SteadyClock::now() - t0) / 1000;
  return Figures{static_cast<double>(moved.load()) / secs, Percentile(times, 0.5), Percentile(times, 0.99)};
}

void Bench(const char* name, server::store::Store& s, int users, int batches, int threads) {
  const std::string payload(256, 'p');
  std::vector<std::string> ids;
  for (int u = 0; u < users; ++u) ids.push_back("bench-user-" + std::to_string(u));
  Figures push = Run(users * batches, threads, [&](int i) -> int64_t {
    const int u = i % users, b = i / users;
    std::vector<metasync::SyncRecord> batch;
    batch.reserve(200);
    for (int r = 0; r < 200; ++r) {
      batch.push_back(metasync::SyncRecord{"bench", std::to_string(b) + "-" + std::to_string(r), payload,
                                           "1000-" + std::to_string(b) + "-dev", false, ""});
    }
    auto c = s.PutRecords(ids[u], batch);
    if (!c) Die(std::string(name) + " push: " + c.error().Message());
    return 200;
  });
  Figures pull = Run(users, threads, [&](int i) -> int64_t {
    int64_t got = 0;
    std::string cursor;
    for (;;) {
      auto page = s.RecordsSincePage(ids[i], cursor, 500);
      if (!page) Die(std::string(name) + " pull: " + page.error().Message());
      got += static_cast<int64_t>(page->records.size());
      cursor = page->cursor;
      if (!page->more) break;
    }
    return got;
  });
  std::printf("%-10s push (200/batch)  %9.0f records/s  p50 %7.2f ms  p99 %7.2f ms\n", name, push.rate, push.p50,
              push.p99);
  std::printf("%-10s pull (500/page)   %9.0f records/s  p50 %7.2f ms  p99 %7.2f ms  (per user's whole feed)\n",
              name, pull.rate, pull.p50, pull.p99);
}

void BenchNotify(server::store::Store& a, server::store::Store& b) {
  std::mutex mu;
  std::condition_variable cv;
  std::string last;
  if (Error e = b.Shared()->Listen([&](const std::string& user) {
        std::lock_guard lock(mu);
        last = user;
        cv.notify_all();
      })) {
    Die("listen: " + e.Message());
  }
  std::vector<double> times;
  for (int i = 0; i < 500; ++i) {
    const std::string tag = "u" + std::to_string(i);
    const auto s = SteadyClock::now();
    if (Error e = a.Shared()->Publish(tag)) Die("publish: " + e.Message());
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return last == tag; })) Die("signal lost");
    times.push_back(Ms(SteadyClock::now() - s));
  }
  b.Shared()->StopListening();
  std::printf("%-10s notify across processes        p50 %7.2f ms  p99 %7.2f ms\n", "postgres",
              Percentile(times, 0.5), Percentile(times, 0.99));
}

}  // namespace
}  // namespace kestiva

int main() {
  using namespace kestiva;
  const int users = EnvInt("KESTIVA_BENCH_USERS", 1000);
  const int batches = EnvInt("KESTIVA_BENCH_BATCHES", 2);
  const int threads = EnvInt("KESTIVA_BENCH_THREADS", 4);
  std::printf("%d users, %d batches of 200 records each, %d threads\n", users, batches, threads);
  {
    testing::TempDir dir("store-bench");
    auto s = server::store::Store::Open(dir.path());
    if (!s) Die("sqlite: " + s.error().Message());
    Bench("sqlite", **s, users, batches, threads);
  }
  ::setenv("KESTIVA_PG_TEST_DURABLE", "1", 1);
  auto db = testing::PostgresDatabase::Create();
  if (!db) Die("postgres: " + db.error().Message());
  {
    server::store::PgOptions o{(*db)->conninfo(), static_cast<size_t>(threads)};
    auto a = server::store::PgStore::Open(o);
    auto b = server::store::PgStore::Open(o);
    if (!a || !b) Die("postgres: open");
    Bench("postgres", **a, users, batches, threads);
    BenchNotify(**a, **b);
  }
  return 0;
}
