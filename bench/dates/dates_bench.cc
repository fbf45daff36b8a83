// The date finder on what the action box and the agenda hand it: a whole
// 8 KiB reply body (top post, an attribution, quoted dates, a signature with
// phone and version numbers, a footer), and the 300-byte subject and
// preview that the action box scans up to 150 times per listing, whose
// 95th percentile is reported beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <string>
#include <vector>

#include "core/services/dates/dates.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::dates {
namespace {

ZonedTime Now() {
  static const tz::Zone zone = *tz::Load("Europe/London");
  return {std::chrono::system_clock::time_point(std::chrono::seconds(1741168800)), zone};  // Wed 5 Mar 2025 10:00
}

void Init() {
  if (Error e = patterns::Init()) std::abort();
}

std::string Body8K() {
  std::string top =
      "Hi Sam,\n\nThanks for the notes. Can we move the review to Thursday at 3pm? If that does not work, "
      "Friday morning or next Tuesday after 2pm are fine too. The draft is due by March 14, and the final "
      "version should go out within 3 business days of sign-off. EOD tomorrow is the latest for comments.\n\n";
  std::string filler =
      "We went through the figures for the quarter and most of it holds; the open points are the vendor "
      "terms and the hiring plan, which we can take in the meeting. ";
  std::string quoted =
      "> On the 5th of May we ship the first cut; 2025-05-20 is the fallback. Order #12/05/2025 is "
      "pending, see https://example.com/orders/2025-05-20 and call +44 20 7946 0958.\n";
  std::string body = top;
  while (body.size() < 3500) body += filler;
  body += "\n\n--\nAnn Lee | VP Sales | Corp\nTel: +44 20 7946 0958 | v2.10.3 | released 12 March 2025\n\n";
  body += "On Mon, 3 Mar 2025 at 10:00, Sam Roe <sam@x.example> wrote:\n";
  while (body.size() < 8000) body += quoted;
  body += "\nUnsubscribe | Manage your email preferences\n";
  return body.substr(0, 8192);
}

std::string Subject300() {
  std::string s =
      "Re: Invoice 2025-0314 due by Friday — reminder. Hi, just checking whether the payment for March can "
      "go out by end of the week; the supplier needs it before 3/14 and our cut-off is 5pm on Thursday. "
      "Let me know if the 20th works instead, or call me at 10:30 tomorrow.";
  return s.substr(0, 300);
}

void BM_FindDatesBody8K(benchmark::State& state) {
  Init();
  std::string body = Body8K();
  DateFindOptions o;
  o.Now = Now();
  size_t hits = 0;
  for (auto _ : state) hits = FindDates(body, o).size();
  state.counters["bytes"] = static_cast<double>(body.size());
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_FindDatesBody8K)->Unit(benchmark::kMicrosecond);

// Each iteration is one action-box listing: 150 scans, each timed alone.
void BM_FindDatesSubject300(benchmark::State& state) {
  Init();
  std::string text = Subject300();
  DateFindOptions o;
  o.Now = Now();
  o.DeadlinesOnly = true;
  std::vector<double> us;
  us.reserve(150 * 1000);
  for (auto _ : state) {
    for (int i = 0; i < 150; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(FindDates(text, o));
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p95_us"] = us[us.size() * 95 / 100];
  state.counters["scans"] = static_cast<double>(us.size());
}
BENCHMARK(BM_FindDatesSubject300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::services::dates

BENCHMARK_MAIN();
