// The image-privacy analysis of one body: a 100 KB newsletter (targets: p50
// under 0.5 ms) and 4 MiB bodies built to keep the scan busy without ever
// filling the 500-reference cap (target: under 50 ms, extra memory under
// twice the input; "peak_extra_bytes" is the highest growth of the bytes
// held through operator new during one run, the result included).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
}  // namespace

// Counts what the analysis allocates: each block carries its size in front.
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t live = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
// Kept out of line: inlined into the library's containers, g++ 12 sees the
// free of a block that operator new handed out and warns of a mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

#include "core/imageprivacy/imageprivacy.h"

namespace {

using kestiva::imageprivacy::Analyze;

std::string Newsletter(size_t bytes) {
  static const char* kBlock =
      "<table width=\"100%\" style=\"background:url('https://cdn.shop.example/bg.png')\"><tr><td class=\"col\" "
      "style=\"padding:8px\"><a href=\"https://click.shop.example/c?id=12345\"><img src=\"https://cdn.shop.example/"
      "products/item-%d.jpg\" srcset=\"https://cdn.shop.example/products/item@2x.jpg 2x\" width=\"280\" alt=\"\"></a>"
      "<p style=\"margin:0;font-family:Arial\">Weekly picks &amp; offers, with words to read between the "
      "pictures.</p></td></tr></table>\n";
  std::string html =
      "<!doctype html><html><head><style>@import url(https://fonts.example/css); td{color:#333} .hero{background:"
      "url(https://cdn.shop.example/hero.jpg)}</style></head><body>";
  int i = 0;
  while (html.size() < bytes) {
    // Spliced rather than replaced in place: g++ 12 sees a possible overlap
    // in std::string::replace here (a false -Wrestrict).
    const std::string_view block = kBlock;
    const size_t at = block.find("%d");
    html.append(block.substr(0, at)).append(std::to_string(i++ % 40)).append(block.substr(at + 2));
  }
  html += "<img src=\"https://us5.list-manage.com/track/open.php?u=abc&id=1\" width=\"1\" height=\"1\">";
  html += "<img src=\"https://t.shop.example/o/AbCdEfGhIjKlMnOpQrSt\"></body></html>";
  return html;
}

// Every tag carries a style with url() targets that never become references.
std::string DataURLTags(size_t bytes) {
  std::string html;
  while (html.size() < bytes) {
    html += "<td style=\"background:url(data:image/png;base64,iVBORw0KGgo=);width:1px\" background=\"cid:x\">"
            "<img src=\"cid:part@x\" width=\"1\" height=\"1\" style=\"display:none;opacity:0\"></td>";
  }
  return html;
}

// One style element of unterminated url( openings and comment starts.
std::string OpenStyle(size_t bytes) {
  std::string html = "<style>";
  while (html.size() < bytes) html += "a{b:url( /* url(\"x @font-face{ @import x ";
  return html;
}

void Run(benchmark::State& state, const std::string& html) {
  size_t peak = 0;
  for (auto _ : state) {
    size_t before = g_live.load();
    g_peak.store(before);
    {
      auto a = Analyze(html);
      benchmark::DoNotOptimize(a);
    }
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.counters["input_bytes"] = static_cast<double>(html.size());
  state.counters["peak_extra_bytes"] = static_cast<double>(peak);
}

void BM_Newsletter100KB(benchmark::State& state) { Run(state, Newsletter(100 * 1000)); }
void BM_DataURLTags4MiB(benchmark::State& state) { Run(state, DataURLTags(4 << 20)); }
void BM_OpenStyle4MiB(benchmark::State& state) { Run(state, OpenStyle(4 << 20)); }

BENCHMARK(BM_Newsletter100KB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DataURLTags4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenStyle4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
