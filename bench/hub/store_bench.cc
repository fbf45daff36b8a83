// The hub store side by side: the embedded SQLite store and the hosted
// PostgreSQL store (a throwaway cluster of the postgresql package, on a
// Unix socket, durable: fsync on), in one run.
//
//   1,000 users; pushes of 200 records of 256 B from 4 threads    records/s, p50, p99 per batch
//   one user's pushes of 200 records, one after another          records/s, p50, p99 per batch
//   pulls of the same feeds in pages of 500 from 4 threads        records/s, p50, p99 per page
//   a live signal from one process's store to another's listener  p50, p99 (hosted store only)
//   a sealed write's idempotency records (begin, then finish with a
//   200-byte answer) with 1,000, 10,000 and 100,000 entries live  us per write (hosted store only),
//   beside the finish of before (the kept bytes of every live entry
//   summed) on the same table
//
// Targets: the hosted store reaches at least half the embedded store's
// push and pull rates (0.8 of its push rate, 15,000 records/s for one
// user); a signal crossing processes, p50 <= 10 ms; a write's idempotency
// cost the same at 100,000 live entries as at 1,000.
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

#include "core/db/pg/pg.h"
#include "core/e2e/caches.h"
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
  // One user alone, batch after batch.
  Figures single = Run(200, 1, [&](int b) -> int64_t {
    std::vector<metasync::SyncRecord> batch;
    batch.reserve(200);
    for (int r = 0; r < 200; ++r) {
      batch.push_back(metasync::SyncRecord{"single", std::to_string(b) + "-" + std::to_string(r), payload,
                                           "1000-" + std::to_string(b) + "-dev", false, ""});
    }
    auto c = s.PutRecords("bench-single", batch);
    if (!c) Die(std::string(name) + " push: " + c.error().Message());
    return 200;
  });
  std::printf("%-10s one user's pushes %9.0f records/s  p50 %7.2f ms  p99 %7.2f ms\n", name, single.rate, single.p50,
              single.p99);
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

// Begin and finish of one write's idempotency entry, with `live` entries of
// other users' writes in the table (users of ten entries each, answers of
// 200 bytes, as sealed writes leave them), and the finish of before on the
// same table: the kept bytes of every live entry summed, then the update.
void BenchIdem(server::store::PgStore& s) {
  const std::string answer(200, 'a');
  int have = 0;
  for (int live : {1000, 10000, 100000}) {
    const int64_t now = metasync::NowMillis();
    Error filled = s.pool().With([&](db::pg::Conn& c) -> Error {
      auto r = c.Exec(
          "INSERT INTO idem_entries (key, expires_at, pending, answer, answer_bytes, shares) SELECT 'fill-' || i, "
          "?::bigint, FALSE, convert_to(repeat('a', 200), 'UTF8'), 200, ARRAY['user:fill-' || (i / 10)] FROM "
          "generate_series(?::bigint, ?::bigint) AS i",
          {now + 3'600'000, int64_t{have}, int64_t{live - 1}});
      if (!r) return r.error();
      r = c.Exec(
          "INSERT INTO idem_shares (share, entries, kept) SELECT 'user:fill-' || (i / 10), COUNT(*), COUNT(*) * 200 "
          "FROM generate_series(?::bigint, ?::bigint) AS i GROUP BY i / 10 ON CONFLICT (share) DO UPDATE SET entries "
          "= idem_shares.entries + excluded.entries, kept = idem_shares.kept + excluded.kept",
          {int64_t{have}, int64_t{live - 1}});
      if (!r) return r.error();
      return c.ExecScript("ANALYZE idem_entries; ANALYZE idem_shares");
    });
    if (filled) Die("idem fill: " + filled.Message());
    have = live;
    constexpr int kWrites = 400;
    std::vector<double> begin_us, finish_us, before_us;
    for (int i = 0; i < kWrites; ++i) {
      const std::vector<e2e::IdemShare> shares = {{"user:bench-" + std::to_string(i % 50), 32768, 8 << 20}};
      const std::string key = "w" + std::to_string(live) + "-" + std::to_string(i);
      const int64_t t = metasync::NowMillis();
      auto s0 = SteadyClock::now();
      auto b = s.Shared()->IdemBegin(key, t, t + 600'000, shares);
      auto s1 = SteadyClock::now();
      if (!b) Die("idem begin: " + b.error().Message());
      if (Error e = s.Shared()->IdemFinish(key, answer, t + 600'000, t, shares)) Die("idem finish: " + e.Message());
      auto s2 = SteadyClock::now();
      begin_us.push_back(Ms(s1 - s0) * 1000);
      finish_us.push_back(Ms(s2 - s1) * 1000);
      // Before: every finish summed every live entry's kept bytes.
      Error old = s.pool().With([&](db::pg::Conn& c) -> Error {
        auto s3 = SteadyClock::now();
        db::Row kept = c.QueryRow("SELECT COALESCE(SUM(answer_bytes), 0) FROM idem_entries WHERE expires_at > ?", {t});
        if (!kept.ok()) return kept.Err();
        auto r = c.Exec("UPDATE idem_entries SET pending = FALSE, expires_at = ?, answer = ?, answer_bytes = ? WHERE key = ?",
                        {t + 600'000, db::Blob(answer.begin(), answer.end()), int64_t{200}, key});
        if (!r) return r.error();
        before_us.push_back(Ms(SteadyClock::now() - s3) * 1000);
        return {};
      });
      if (old) Die("idem before: " + old.Message());
    }
    auto mean = [](const std::vector<double>& v) {
      double sum = 0;
      for (double x : v) sum += x;
      return v.empty() ? 0 : sum / static_cast<double>(v.size());
    };
    std::printf("%-10s idempotency, %6d live entries: begin %7.0f us, finish %7.0f us (p99 %6.0f); "
                "finish of before %8.0f us\n",
                "postgres", live, mean(begin_us), mean(finish_us), Percentile(finish_us, 0.99), mean(before_us));
  }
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
  ::setenv("KESTIVA_PG_TEST_DURABLE", "1", 0);  // durable unless told (=0)
  auto db = testing::PostgresDatabase::Create();
  if (!db) Die("postgres: " + db.error().Message());
  {
    server::store::PgOptions o{(*db)->conninfo(), static_cast<size_t>(threads)};
    auto a = server::store::PgStore::Open(o);
    auto b = server::store::PgStore::Open(o);
    if (!a || !b) Die("postgres: open");
    Bench("postgres", **a, users, batches, threads);
    BenchNotify(**a, **b);
    BenchIdem(**a);
  }
  return 0;
}
