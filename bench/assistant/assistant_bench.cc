// The assistant's own work on the 200,000-message mailbox of bench/search
// (run search_bench once first: it generates the mailbox into
// $KESTIVA_BENCH_DIR-search-v3; a copy with tabs is made from it), with a
// model that answers at once, so the figures are the assistant's overhead
// alone:
//
//   BM_InboxQuestion    a whole six-turn question whose every turn searches
//                       a busy sender's mail in the loop's default window
//                       (the 90 days before the newest message; up to 40
//                       rows) over a 120-item working set and rebuilds the
//                       prompt; the p95 of one turn and the peak of heap in
//                       use during the question;
//   BM_ThreadContext    the thread context of 40 messages within 60 KB;
//   BM_HighlightPasses  the highlights' candidate passes and prompt lines;
//   BM_SummaryPrompt    the summary's candidates and prompt blocks.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/highlights/highlights.h"
#include "core/db/open.h"
#include "core/db/views/lists.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/triage/candidates.h"
#include "core/services/triage/summary.h"

namespace kestiva {
namespace {

// A copy of the search benchmark's mailbox whose inbox messages are spread
// over the VIP, Imbox and Feed tabs (the search mailbox has no tabs), made
// once into $KESTIVA_BENCH_DIR-assistant.
std::shared_ptr<db::Database> Corpus() {
  static std::shared_ptr<db::Database> db = []() -> std::shared_ptr<db::Database> {
    const char* env = std::getenv("KESTIVA_BENCH_DIR");
    const std::string base = env && *env ? env : "/tmp/kestiva-bench";
    const std::string search = base + "-search-v3", mine = base + "-assistant";
    if (!std::filesystem::exists(mine + "/kestiva.db")) {
      if (!std::filesystem::exists(search + "/kestiva.db")) {
        std::fprintf(stderr, "run search_bench first: it generates the mailbox into %s\n", search.c_str());
        std::exit(1);
      }
      std::filesystem::create_directories(mine);
      auto from = db::OpenMailDatabase(search);
      if (!from) std::exit(1);
      if (!(*from)->Exec("VACUUM INTO ?", {mine + "/kestiva.db"})) std::exit(1);
      auto copy = db::OpenMailDatabase(mine);
      if (!copy) std::exit(1);
      if (!(*copy)->Exec("UPDATE emails SET split_inbox_id = CASE abs(random()) % 10 WHEN 0 THEN 'vip' WHEN 1 THEN "
                         "'feed' ELSE 'imbox' END WHERE folder_id = 1")) {
        std::exit(1);
      }
      return *copy;
    }
    auto opened = db::OpenMailDatabase(mine);
    if (!opened) std::exit(1);
    return *opened;
  }();
  return db;
}

int64_t Group(db::Database& db) {
  db::Row r = db.QueryRow("SELECT group_id FROM accounts ORDER BY id LIMIT 1");
  return r.ok() ? r.Int64(0) : 0;
}

std::vector<int64_t> Accounts(db::Database& db) {
  auto ids = db::ListActiveAccountIDsByGroup(db, Group(db));
  return ids ? *ids : std::vector<int64_t>{};
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// Answers every turn with a search of a busy sender at once, noting the
// time between its calls (one turn of the loop) and the heap in use.
class SearchingModel : public agent::llm::Completer {
 public:
  std::string from, since;
  mutable std::vector<double> turns_ms;
  mutable size_t peak = 0;
  mutable std::chrono::steady_clock::time_point last{};
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq&) const override {
    auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{}) {
      turns_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    }
    peak = std::max(peak, HeapInUse());
    agent::llm::CompletionResp r;
    r.Content = R"({"search":{"from":")" + from + R"(","since":")" + since + R"(","limit":40}})";
    r.Model = "instant";
    last = std::chrono::steady_clock::now();
    return r;
  }
};

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void BM_InboxQuestion(benchmark::State& state) {
  auto db = Corpus();
  services::assistant::EmailAskService svc;
  svc.DB = db;
  auto model = std::make_shared<SearchingModel>();
  db::Row busy = db->QueryRow("SELECT sender_email FROM emails GROUP BY sender_email ORDER BY count(*) DESC LIMIT 1");
  model->from = busy.ok() ? busy.Text(0).substr(0, busy.Text(0).find('@')) : "a";
  // The loop's default window: the 90 days before the newest message.
  db::Row newest = db->QueryRow("SELECT max(timestamp) FROM emails");
  auto last = ParseRFC3339(newest.ok() ? newest.Text(0) : "");
  model->since = last ? FormatRFC3339(*last - std::chrono::hours(24 * 90)).substr(0, 10) : "2000-01-01";
  svc.CompleterFor = [model](int64_t) { return model; };
  auto rows = db::ListEmails(*db, Accounts(*db), 150, 0);
  std::vector<services::assistant::InboxItem> items;
  if (rows) {
    for (const auto& e : *rows) {
      items.push_back({e.ID, e.Sender.Name, e.Subject, e.Timestamp, !e.IsRead, "imbox", e.Preview});
    }
  }
  std::vector<double> whole;
  size_t peak_growth = 0;
  for (auto _ : state) {
    model->last = {};
    size_t base = HeapInUse();
    model->peak = base;
    auto t0 = std::chrono::steady_clock::now();
    auto got = svc.AskInbox(Context::Background(), Group(*db), "what did they send?", items);
    whole.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(got);
    peak_growth = std::max(peak_growth, model->peak - std::min(model->peak, base));
  }
  state.counters["turn_p95_ms"] = Pct(model->turns_ms, 0.95);
  state.counters["question_p50_ms"] = Pct(whole, 0.5);
  state.counters["question_p95_ms"] = Pct(whole, 0.95);
  state.counters["heap_peak_MB"] = static_cast<double>(peak_growth) / (1024.0 * 1024.0);
}

void BM_ThreadContext(benchmark::State& state) {
  auto db = Corpus();
  services::assistant::EmailAskService svc;
  svc.DB = db;
  std::vector<std::string> ids;
  auto rows = db->Query("SELECT email_id FROM email_bodies WHERE length(content) > 1200 LIMIT 40", {});
  while (rows && rows->Next()) ids.push_back(rows->Text(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto [text, n] = svc.buildContextN(ids, 60000);
    bytes = text.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["messages"] = static_cast<double>(ids.size());
  state.counters["context_KB"] = static_cast<double>(bytes) / 1024.0;
}

void BM_HighlightPasses(benchmark::State& state) {
  auto db = Corpus();
  const int64_t group = Group(*db);
  const auto ids = Accounts(*db);
  size_t n = 0;
  for (auto _ : state) {
    db::HighlightClosedIndex closed = db::ClosedHighlightIndex(*db, group);
    auto cands = services::triage::collectHighlightCandidates(*db, group, ids, closed);
    services::triage::CandidateContext cc;
    std::string lines = services::triage::candidateLines(cands, cc);
    n = cands.size();
    benchmark::DoNotOptimize(lines);
  }
  state.counters["candidates"] = static_cast<double>(n);
}

void BM_SummaryPrompt(benchmark::State& state) {
  auto db = Corpus();
  const int64_t group = Group(*db);
  const auto ids = Accounts(*db);
  size_t n = 0, bytes = 0;
  for (auto _ : state) {
    // Every message counts as today's, so the passes read their full rows.
    auto got = services::triage::collectSummaryCandidates(*db, group, ids, TimePoint{});
    auto [text, considered] = services::triage::summaryBlocks(*db, got.cands);
    n = considered;
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["blocks"] = static_cast<double>(n);
  state.counters["prompt_KB"] = static_cast<double>(bytes) / 1024.0;
}

BENCHMARK(BM_InboxQuestion)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadContext)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HighlightPasses)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryPrompt)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva

BENCHMARK_MAIN();
