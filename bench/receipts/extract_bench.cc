// The receipt extractor on one message: a 30 KB order confirmation in
// HTML, with a JSON-LD order, a table of items and a total (target: under
// 1 ms), and 512 KiB of newsletter-like HTML with its total up front,
// which the scan reads through (target: under 20 ms). Each call is timed for its median and
// 95th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/receipts/extract/extract.h"

namespace {

using namespace kestiva;

// Two builders grow HTML to a requested size by repeating a row, and Run times the extractor on
// one of them under a given subject. The body is built before the timed loop, so string building
// stays out of the figures. Run also keeps each call's duration itself, because the percentiles
// need the whole set of samples.
std::string Confirmation(size_t bytes) {
  std::string html =
      "<!doctype html><html><head><style>td{padding:4px}</style>"
      "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"Order\","
      "\"orderNumber\":\"112-4567890-1234567\",\"merchant\":{\"@type\":\"Organization\",\"name\":\"Acme\"},"
      "\"orderStatus\":\"https://schema.org/OrderProcessing\",\"priceCurrency\":\"USD\",\"price\":\"86.40\"}</script>"
      "</head><body><h1>Thanks for your order</h1><p>Hello Dana, we have received your order.</p><table>";
  // The 600 bytes held back cover the last row and the closing part: with 30,720 asked for, rows
  // stop at the first size of 30,120 or more. The subtraction is unsigned, so bytes must be at
  // least 600.
  for (int i = 0; html.size() < bytes - 600; ++i) {
    html += "<tr><td><a href=\"https://shop.example/p/" + std::to_string(i) + "\">Item " + std::to_string(i) +
            "</a></td><td>Qty 1</td><td>$" + std::to_string(3 + i % 7) + ".20</td></tr>\n";
  }
  html += "</table><p>Subtotal: $80.00<br>Shipping: $6.40<br>Order total: $86.40</p>"
          "<p>Estimated delivery: June 14</p><a href=\"https://www.ups.com/track?tracknum=1Z999\">Track your package"
          "</a></body></html>";
  return html;
}

std::string Newsletter(size_t bytes) {
  std::string html = "<html><body><p>Total: $12.00</p>";
  // Each row carries a price, from $0.99 to $89.99, while the word Total stands only in the first
  // paragraph.
  for (int i = 0; html.size() < bytes - 200; ++i) {
    html += "<div class=\"row\"><p>Story " + std::to_string(i) +
            ": words about the week, a price of $" + std::to_string(i % 90) +
            ".99 now and then, and <a href=\"https://news.example/s/" + std::to_string(i) +
            "\">a link to read more</a>.</p></div>\n";
  }
  return html + "</body></html>";
}

void Run(benchmark::State& state, const std::string& subject, const std::string& html) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = receipts::Extract(subject, "Acme", "orders@acme.example", html, "", TimePoint{});
    // The duration is computed before the vector grows, so a reallocation is not part of a sample.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
    if (!r) state.SkipWithError("no receipt");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With 300 samples this is index 285, which leaves 14 slower ones above it; with 50 it is index
  // 47.
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["bytes"] = static_cast<double>(html.size());
}

void BM_Extract30KBReceipt(benchmark::State& state) {
  Run(state, "Your Acme order 112-4567890-1234567 is confirmed", Confirmation(30 * 1024));
}
BENCHMARK(BM_Extract30KBReceipt)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

void BM_Extract512KiBHTML(benchmark::State& state) {
  Run(state, "Your receipt from Acme", Newsletter(512 * 1024));
}
BENCHMARK(BM_Extract512KiBHTML)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
