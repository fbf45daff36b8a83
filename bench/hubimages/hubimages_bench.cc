// The desktop's hub image cache: a disk hit of a 200 KB image as the
// reader gets it (the file read and its data URL).
//
//   build/bench/hubimages/hubimages_bench
#include <benchmark/benchmark.h>

#include "core/imageprivacy/imageprivacy.h"
#include "core/services/hubimages/hubimages.h"
#include "testing/tempdir.h"

namespace kestiva::services::hubimages {
namespace {

void BM_DiskHit200KB(benchmark::State& state) {
  kestiva::testing::TempDir dir("hubimages-bench");
  auto cache = std::make_shared<HubImageCache>([&] { return dir.path() + "/hub-images"; });
  std::string png("\x89PNG\r\n\x1A\n", 8);
  png.resize(200 * 1024, 'x');
  const std::string key = imageprivacy::KeyOf("https://img.example/a.png");
  cache->put(key, "image/png", png);
  HubImageLoader loader(cache, [](const std::string&, const std::string&, const std::string&) { return HubImageRaw{}; });
  for (auto _ : state) benchmark::DoNotOptimize(loader.Load("me@example.com", "<m@x>", key, true));
}
BENCHMARK(BM_DiskHit200KB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestiva::services::hubimages

BENCHMARK_MAIN();
