// Quoting HTML into a forward: the style-sheet inlining of a newsletter
// (about 200 KB of markup and 300 rules), a 1 MB body without a style
// sheet (the token pass alone), and the cascade's bound of 2,000 rules over
// 10,000 elements.
#include <benchmark/benchmark.h>

#include <string>

#include "core/services/compose/quoted_html.h"

namespace {

using kestiva::services::compose::InlineQuotedStyles;
using kestiva::services::compose::QuotedHTMLForForward;

// A table-laid-out newsletter: `rules` rules of the shapes mail uses
// (classes, ids, descendant and child selectors, a few structural ones)
// over rows of cells, grown to about `bytes`.
std::string Newsletter(size_t bytes, int rules) {
  // The rules and the rows agree by number, because ids, classes and link hosts in the rows come
  // from the same range as the rules. With 300 rules the cells carry classes c0, c6 up to c294,
  // exactly those the first case styles. The rule count must be above zero, since the row loop
  // takes remainders by it.
  std::string css;
  for (int i = 0; i < rules; ++i) {
    switch (i % 6) {
      // The sum stays between 100 and 999, so the colour is always a valid three-digit one: rule 6
      // gives .c6 the colour #106.
      case 0:
        css += ".c" + std::to_string(i) + "{color:#" + std::to_string(100 + i % 900) + ";padding:4px}\n";
        break;
      case 1:
        css += "#r" + std::to_string(i) + " td{font-size:" + std::to_string(10 + i % 8) + "px}\n";
        break;
      case 2:
        css += "table.t" + std::to_string(i) + " > tr > td a{text-decoration:none}\n";
        break;
      // Subtracting 3 gives the class of the rule three steps back, so a cell of class c6 matches
      // rule 6 and its span matches rule 9.
      case 3:
        css += "td.c" + std::to_string(i - 3) + " span{font-weight:bold !important}\n";
        break;
      // For i of 4, 10, 16 and so on, i % 3 is 1 each time, so all these rules select the odd rows
      // and compete for the same cells.
      case 4:
        css += "tr:nth-child(2n+" + std::to_string(i % 3) + ") td{background:#fafafa}\n";
        break;
      // A prefix match: the rule for x5 also takes links to x50 up to x59.
      case 5:
        css += "a[href^='https://x" + std::to_string(i) + "']{color:blue}\n";
        break;
    }
  }
  std::string html = "<!DOCTYPE html><html><head><meta charset=utf-8><title>News</title><style>" + css +
                     "</style></head><body style='margin:0'><table class=t2 width=600>";
  // The style sheet counts towards the size, so one larger than the wanted bytes would leave no
  // rows at all. Ids repeat once there are more rows than rules.
  for (int row = 0; html.size() < bytes; ++row) {
    html += "<tr id=r" + std::to_string(row % rules) + "><td class=c" + std::to_string((row * 6) % rules) +
            " style='line-height:1.4'><a href='https://x" + std::to_string(row % rules) +
            ".example/item?id=" + std::to_string(row) + "'>Item " + std::to_string(row) +
            "</a> <span>Read more about this week's offer &amp; news</span></td></tr>";
  }
  return html + "</table></body></html>";
}

// The throughput counts the bytes of the input, not those of the quoted result.
void BM_InlineNewsletter(benchmark::State& state) {
  std::string html = Newsletter(200 * 1024, 300);
  for (auto _ : state) benchmark::DoNotOptimize(QuotedHTMLForForward(html));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_InlineNewsletter)->Unit(benchmark::kMillisecond);

void BM_CascadeOnly(benchmark::State& state) {
  std::string html = Newsletter(200 * 1024, 300);
  for (auto _ : state) benchmark::DoNotOptimize(InlineQuotedStyles(html));
}
BENCHMARK(BM_CascadeOnly)->Unit(benchmark::kMillisecond);

void BM_Quote1MBWithoutStyles(benchmark::State& state) {
  std::string html;
  for (int i = 0; html.size() < (1 << 20); ++i) {
    html += "<div class=x><p>Paragraph " + std::to_string(i) +
            " with <b>bold</b>, <a href='https://example.com/'>a link</a> and <span>text<br></span></p></div>\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(QuotedHTMLForForward(html));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_Quote1MBWithoutStyles)->Unit(benchmark::kMillisecond);

// 5,000 divs with one paragraph each make the 10,000 elements. Classes k0 to k999 occur three
// times and k1000 to k1999 twice, so every rule matches something and each paragraph takes its
// margin from exactly one rule.
void BM_Quote2000RulesOver10000Elements(benchmark::State& state) {
  std::string css;
  for (int i = 0; i < 2000; ++i) css += "div.k" + std::to_string(i) + " > p{margin:" + std::to_string(i % 9) + "px}";
  std::string html = "<html><head><style>" + css + "</style></head><body>";
  for (int i = 0; i < 5000; ++i) html += "<div class=k" + std::to_string(i % 2000) + "><p>cell</p></div>";
  html += "</body></html>";
  for (auto _ : state) benchmark::DoNotOptimize(QuotedHTMLForForward(html));
}
BENCHMARK(BM_Quote2000RulesOver10000Elements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
