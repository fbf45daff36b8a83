// Canonical text of 1 MiB of newsletter-style HTML: nested layout tables,
// styled spans, links, images, lists and entities. The figure to watch is
// the time per iteration (target: under 20 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "core/mailtext/markdown.h"

namespace {

std::string NewsletterHTML(size_t bytes) {
  static const char* kBlock =
      "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"border:0;background:#fff\"><tr>"
      "<td class=\"col\" style=\"padding:8px 12px;font-family:Arial\"><p style=\"margin:0\">Hello &amp; welcome "
      "to our <b>weekly</b> update. Read <a href=\"https://example.com/track?id=12345&amp;u=abc\">the full "
      "story</a> and more&nbsp;news.</p><img src=\"https://img.example.com/pic.png\" alt=\"Picture\" "
      "width=\"600\"></td><td><span style=\"color:#333\">Second column text with some words in it.</span><br>"
      "<ul><li>One item</li><li>Two <i>items</i></li></ul></td></tr></table>\n";
  std::string html = "<!doctype html><html><head><style>td{color:red}</style></head><body>";
  while (html.size() < bytes) html += kBlock;
  html += "</body></html>";
  return html;
}

void BM_FromHTML1MiB(benchmark::State& state) {
  std::string html = NewsletterHTML(1 << 20);
  size_t out = 0;
  for (auto _ : state) {
    std::string md = kestiva::mailtext::FromHTML(html);
    out = md.size();
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.counters["out_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_FromHTML1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
