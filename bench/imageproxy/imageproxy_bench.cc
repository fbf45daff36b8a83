// The hub's image proxy: the SVG safety test over a 5 MiB document, a
// cached image served by the proxy, and the upkeep of a cache of 100,000
// images (open, Evict, ExpireIdle, Reconcile).
//
//   build/bench/imageproxy/imageproxy_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "core/imageprivacy/fetch/svgsafe.h"
#include "core/imageprivacy/imageprivacy.h"
#include "server/internal/imageproxy/cache.h"
#include "server/internal/imageproxy/service.h"
#include "testing/tempdir.h"

namespace kestiva::server::imageproxy {
namespace {

namespace fs = std::filesystem;

std::string BigSVG() {
  std::string s = "<?xml version='1.0'?><svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1000 1000'>";
  std::string d = "M0 0";
  while (d.size() < 260) d += " L" + std::to_string(d.size() % 997) + " " + std::to_string((d.size() * 7) % 991);
  while (s.size() < 5 * 1024 * 1024 - 400) s += "<path fill='url(#g)' stroke='#333' d='" + d + "'/>";
  return s + "</svg>";
}

void BM_SVGSafe5MiB(benchmark::State& state) {
  static const std::string svg = BigSVG();
  for (auto _ : state) benchmark::DoNotOptimize(imageprivacy::SVGSafe(svg));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(svg.size()));
}
BENCHMARK(BM_SVGSafe5MiB)->Unit(benchmark::kMillisecond);

// A cache of n images written straight to disk and index (no fsync), as
// years of use would leave it.
struct Seeded {
  kestiva::testing::TempDir dir{"imageproxy-bench"};
  std::string path = dir.path() + "/images";
  explicit Seeded(int n) {
    { auto c = Cache::OpenCache(path, 0); }
    sqlite3* db = nullptr;
    sqlite3_open((path + "/index.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO images (key, url, status, content_type, size, fetched_at, last_access) "
                       "VALUES (?, ?, 'ok', 'image/png', 1000, ?, ?)",
                       -1, &st, nullptr);
    const std::string blob(1000, 'x');
    for (int i = 0; i < n; ++i) {
      std::string url = "https://img.example/" + std::to_string(i) + ".png";
      std::string key = imageprivacy::KeyOf(url);
      fs::create_directories(path + "/blobs/" + key.substr(0, 2));
      std::ofstream(path + "/blobs/" + key.substr(0, 2) + "/" + key, std::ios::binary) << blob;
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, 1700000000 + i);
      sqlite3_bind_int64(st, 4, 1700000000 + i);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

void BM_CacheOpen100k(benchmark::State& state) {
  static Seeded seeded(100000);
  for (auto _ : state) {
    auto c = Cache::OpenCache(seeded.path, 0);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CacheOpen100k)->Unit(benchmark::kMillisecond);

void BM_CacheReconcile100k(benchmark::State& state) {
  static Seeded seeded(100000);
  auto c = Cache::OpenCache(seeded.path, 0);
  for (auto _ : state) benchmark::DoNotOptimize((*c)->Reconcile());
}
BENCHMARK(BM_CacheReconcile100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each iteration starts from a fresh 100,000-image cache: the first trims
// it to 90 % of a cap just below its size, the second expires a tenth.
void BM_CacheEvict100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto seeded = std::make_unique<Seeded>(100000);
    auto c = Cache::OpenCache(seeded->path, int64_t(99999) * 1000);
    state.ResumeTiming();
    benchmark::DoNotOptimize((*c)->Evict());
    state.PauseTiming();
    c->reset();
    seeded.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CacheEvict100k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CacheExpireIdle100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto seeded = std::make_unique<Seeded>(100000);
    FakeClock clock(TimePoint(std::chrono::seconds(1700000000 + 10000)));
    auto c = Cache::OpenCache(seeded->path, 0, clock);
    state.ResumeTiming();
    benchmark::DoNotOptimize((*c)->ExpireIdle(std::chrono::seconds(1)));
    state.PauseTiming();
    c->reset();
    seeded.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CacheExpireIdle100k)->Unit(benchmark::kMillisecond)->Iterations(1);

// A stored 50 KB image served by the proxy (no network).
void BM_ProxyCachedImage50KB(benchmark::State& state) {
  kestiva::testing::TempDir dir("imageproxy-bench-serve");
  auto svc = Service::New(dir.path(), nullptr, {});
  const std::string url = "https://img.example/logo.png";
  auto analysis = imageprivacy::Analyze("<img src=\"" + url + "\" width=50 height=50>");
  const std::string key = *imageprivacy::KeyForURL(url);
  auto cache = svc->CacheFor("u1");
  std::string png("\x89PNG\r\n\x1A\n", 8);
  png.resize(50 * 1024, 'x');
  (void)(*cache)->PutOK(key, url, "image/png", png);
  for (auto _ : state) benchmark::DoNotOptimize(svc->Image(Context(), "u1", "e1", analysis, key));
}
BENCHMARK(BM_ProxyCachedImage50KB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestiva::server::imageproxy

BENCHMARK_MAIN();
