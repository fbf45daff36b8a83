// The sealed channel's and the join exchange's costs. Figures to watch:
//   SealOpen1KiB        CPU per request and answer, both sides: <= 0.5 ms
//   *64MiB              bytes_per_second >= 400 MB/s each way, and
//                       peak_x_body (peak heap / body) <= 2.2
//   PakeBothSides       CPU for device and hub together: <= 3 ms
//   ReplayCacheFull     the replay store filled to its capacity (4,194,304
//                       keys) over five minutes of stamps, as a sustained
//                       rate fills it: heap per million keys
//                       (heap_MiB_per_M) <= 24, ns per Seen <= 500
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <new>

#include "core/base/text.h"
#include "core/e2e/caches.h"
#include "core/e2e/envelope.h"
#include "core/e2e/ring.h"
#include "core/join/pake.h"

// Heap accounting for the peak-memory figures.
namespace {
// Usable bytes of blocks obtained through the replaced operators below and not yet released.
// Direct malloc calls are not counted.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
void Account(void* p) {
  if (p == nullptr) return;
  // fetch_add returns the total before the addition, so the block's size is added again to get the
  // total that includes it.
  size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void* Allocate(size_t n) {
  // malloc(0) may return null, which would look like exhausted memory here, so a zero request
  // takes one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Account(p);
  return p;
}
void Release(void* p) {
  if (p == nullptr) return;
  // The size has to be read before free, and it is the same measure Account added, so live returns
  // to its earlier value.
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// The size passed in is ignored: it is the requested size, while the accounting uses the usable
// one.
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

using namespace kestiva;

// Member order matters: key is initialized from ring, so ring must be declared first.
struct Hub {
  std::unique_ptr<e2e::Ring> ring = std::move(*e2e::Ring::Open("", nullptr));
  e2e::Key key = ring->Public().front();
};

e2e::Head MakeHead() {
  e2e::Head h;
  h.M = "POST";
  h.P = "/sync/changes";
  h.H["Authorization"] = {"Bearer 0123456789abcdef0123456789abcdef"};
  h.H["Content-Type"] = {"application/json"};
  h.TS = 1700000000000;
  h.RID = e2e::NewRID();
  return h;
}

void BM_SealOpen1KiB(benchmark::State& state) {
  Hub hub;
  const std::string body(1024, 'b');
  for (auto _ : state) {
    // One full round trip: the opened request is what the answer is sealed against, and the
    // context kept from sealing the request opens that answer.
    auto sealed = e2e::SealRequest("hub", hub.key, MakeHead(), body);
    auto opened = e2e::OpenRequest(sealed->envelope, "hub", *hub.ring);
    auto answer = e2e::SealResponse(*opened, e2e::RespHead{200, {}}, body);
    auto back = sealed->ctx.OpenResponse(*answer);
    benchmark::DoNotOptimize(back->body.data());
  }
}
BENCHMARK(BM_SealOpen1KiB)->Unit(benchmark::kMicrosecond);

constexpr size_t kBig = 64u << 20;
// 67,108,864 - 4,096 = 67,104,768 bytes.
const size_t kBigBody = kBig - 4096;  // the head and its prefix come on top

void Report(benchmark::State& state, size_t peak_extra) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigBody));
  // The body was allocated before the baseline was taken, so it is missing from peak_extra and is
  // added back. An extra of exactly one body gives 2.0.
  state.counters["peak_x_body"] = double(kBigBody + peak_extra) / double(kBigBody);
}

void BM_SealRequest64MiB(benchmark::State& state) {
  Hub hub;
  std::string body(kBigBody, 'x');
  size_t extra = 0;
  for (auto _ : state) {
    // Pulling the peak down to the current total drops peaks from setup and earlier iterations, so
    // peak minus before is what this call alone added. The previous iteration's result is already
    // destroyed by then.
    g_peak = g_live.load();
    const size_t before = g_live.load();
    auto sealed = e2e::SealRequestBody("hub", hub.key, MakeHead(), body);
    extra = std::max(extra, g_peak.load() - before);
    benchmark::DoNotOptimize(sealed->envelope.data());
  }
  Report(state, extra);
}
BENCHMARK(BM_SealRequest64MiB)->Unit(benchmark::kMillisecond);

void BM_OpenRequest64MiB(benchmark::State& state) {
  Hub hub;
  // Sealed once outside the loop, so only opening is timed. The temporary body is freed at the end
  // of this statement and does not enter the baseline.
  auto sealed = e2e::SealRequest("hub", hub.key, MakeHead(), std::string(kBigBody, 'x'));
  size_t extra = 0;
  for (auto _ : state) {
    g_peak = g_live.load();
    const size_t before = g_live.load();
    auto opened = e2e::OpenRequest(sealed->envelope, "hub", *hub.ring);
    extra = std::max(extra, g_peak.load() - before);
    benchmark::DoNotOptimize(opened->Body.data());
  }
  // Opening holds the envelope (the body's size) and makes the body.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigBody));
  state.counters["peak_x_body"] = double(sealed->envelope.size() + extra) / double(kBigBody);
}
BENCHMARK(BM_OpenRequest64MiB)->Unit(benchmark::kMillisecond);

void BM_SealResponse64MiB(benchmark::State& state) {
  Hub hub;
  // An empty request is enough here: it only supplies the opened request that SealResponse needs.
  auto sealed = e2e::SealRequest("hub", hub.key, MakeHead(), "");
  auto opened = e2e::OpenRequest(sealed->envelope, "hub", *hub.ring);
  std::string body(kBigBody, 'y');
  size_t extra = 0;
  for (auto _ : state) {
    g_peak = g_live.load();
    const size_t before = g_live.load();
    auto answer = e2e::SealResponse(*opened, e2e::RespHead{200, {}}, body);
    extra = std::max(extra, g_peak.load() - before);
    benchmark::DoNotOptimize(answer->data());
  }
  Report(state, extra);
}
BENCHMARK(BM_SealResponse64MiB)->Unit(benchmark::kMillisecond);

void BM_OpenResponse64MiB(benchmark::State& state) {
  Hub hub;
  auto sealed = e2e::SealRequest("hub", hub.key, MakeHead(), "");
  auto opened = e2e::OpenRequest(sealed->envelope, "hub", *hub.ring);
  auto answer = e2e::SealResponse(*opened, e2e::RespHead{200, {}}, std::string(kBigBody, 'y'));
  size_t extra = 0;
  for (auto _ : state) {
    g_peak = g_live.load();
    const size_t before = g_live.load();
    // The same answer is opened again in each iteration through the context of the request it
    // belongs to.
    auto back = sealed->ctx.OpenResponse(*answer);
    extra = std::max(extra, g_peak.load() - before);
    benchmark::DoNotOptimize(back->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigBody));
  state.counters["peak_x_body"] = double(answer->size() + extra) / double(kBigBody);
}
BENCHMARK(BM_OpenResponse64MiB)->Unit(benchmark::kMillisecond);

void BM_PakeBothSides(benchmark::State& state) {
  const std::string rid = "0123456789abcdef0123456789abcdef", dev(32, 'd'), hub_pk(32, 'h');
  (void)join::PakeM();  // the constants are made once per process
  for (auto _ : state) {
    // Both sides get the same code, rid and dev. The client is made anew in each iteration, so its
    // setup is part of the cost along with the hub's reply and the final check.
    join::PakeClient c = join::PakeClient::New("123456", rid, dev);
    auto reply = join::PakeServe("123456", rid, dev, "hub", c.Message(), hub_pk,
                                 [](const keys::Secret&) -> Result<std::string> { return std::string("CODE"); });
    auto r = c.Finish(reply->Y, reply->Confirm, reply->Box);
    benchmark::DoNotOptimize(r->PairCode.data());
  }
}
BENCHMARK(BM_PakeBothSides)->Unit(benchmark::kMicrosecond);

void BM_ReplayCacheFull(benchmark::State& state) {
  const int64_t t0 = 1700000000000;
  constexpr size_t kKeys = e2e::ReplayCache::kDefaultCapacity;
  // 4,194,304 / 300 + 1 = 13,982 keys a second. The last index, 4,194,303, then falls in second
  // 299, whereas without the + 1 a few keys would spill into second 300.
  constexpr size_t kPerSecond = kKeys / 300 + 1;
  const std::vector<e2e::ReplayShare> shares = {{"src:127.0.0.1", kKeys}};
  size_t held = 0;
  for (auto _ : state) {
    const size_t before = g_live.load();
    auto cache = std::make_unique<e2e::ReplayCache>();
    std::string enc(32, '\0');
    for (uint32_t i = 0; i < kKeys; ++i) {
      // Writing the counter into the reused buffer makes each key distinct without allocating a
      // string per key.
      std::memcpy(enc.data(), &i, sizeof i);
      std::memcpy(enc.data() + 8, &i, sizeof i);
      const int64_t ts = t0 + static_cast<int64_t>(i / kPerSecond) * 1000;
      // The key's own stamp is also passed as the current time, so the clock advances with the
      // keys, as it would under a steady load.
      benchmark::DoNotOptimize(cache->Seen(7, enc, ts, FromUnixMillis(ts), shares));
    }
    // Read while the cache is still alive. It is destroyed at the end of the iteration, so the
    // next baseline starts without it.
    held = g_live.load() - before;
    benchmark::DoNotOptimize(cache->size());
  }
  // MiB divided by 4.194304 million keys: a figure of 24 means about 100.7 MiB held.
  state.counters["heap_MiB_per_M"] = double(held) / (1024.0 * 1024.0) / (double(kKeys) / 1e6);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kKeys));
}
BENCHMARK(BM_ReplayCacheFull)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
