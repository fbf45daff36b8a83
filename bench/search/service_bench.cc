// Local search through the search service over the 200,000-message mailbox
// of search_bench.cc (search_corpus.h).
//
// BM_ServiceVsFTS5 runs each query shape two ways in the same iteration, on
// the same terms, taking turns at going first: SearchService::Search (parse,
// compile, the store's ranked first page of 50 with highlights and
// snippets), the bare FTS5 match of the same words ordered by bm25, first
// 50, no snippets, and that match with the store's highlight and snippet
// calls. It prints the medians, the medians of the paired ratios against
// both (target <= 1.5x against the bare match) and whether the service's
// median stays within 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/search/search_corpus.h"
#include "core/services/search/search.h"

namespace kestiva::services::search {
namespace {

// One query as the user types it and as a bare match expression.
struct Pair {
  std::string query;
  std::string match;
};

struct ServiceShape {
  const char* name;
  std::vector<Pair> pairs;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find(sep, at);
    if (end == std::string::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Words of stored subjects and bodies and of sender addresses, from rows
// spread over the mailbox, so every shape searches words that occur.
std::vector<ServiceShape> BuildShapes(db::Database& db) {
  std::vector<ServiceShape> shapes = {{"word", {}},    {"two_words", {}},   {"phrase", {}},  {"sender", {}},
                                      {"subject", {}}, {"word_unread", {}}, {"word_not", {}}};
  for (int i = 17; i < 200000; i += 4999) {
    db::Row r = db.QueryRow(
        "SELECT e.subject, e.sender_email, b.content FROM emails e JOIN email_bodies b ON b.email_id = e.id "
        "WHERE e.id = ?",
        {"m" + std::to_string(i)});
    if (!r.ok()) continue;
    std::vector<std::string> subject = Split(r.Text(0), ' ');
    std::vector<std::string> body = Split(r.Text(2), ' ');
    std::string sender = Split(Split(r.Text(1), '@')[0], '.').back();
    if (subject.size() < 2 || body.size() < 4) continue;
    const std::string& a = subject[0];
    const std::string& b = subject[1];
    shapes[0].pairs.push_back({a, a + "*"});
    shapes[1].pairs.push_back({a + " " + body[3], a + "* AND " + body[3] + "*"});
    shapes[2].pairs.push_back({"\"" + body[1] + " " + body[2] + "\"", "\"" + body[1] + " " + body[2] + "\""});
    shapes[3].pairs.push_back({"from:" + sender, "sender_email:" + sender + "*"});
    shapes[4].pairs.push_back({"subject:" + b, "subject:" + b + "*"});
    shapes[5].pairs.push_back({a + " is:unread", a + "*"});
    shapes[6].pairs.push_back({a + " -" + b, a + "* NOT " + b + "*"});
  }
  return shapes;
}

const std::vector<ServiceShape>& Shapes() {
  static const std::vector<ServiceShape> shapes = BuildShapes(db::SearchDB());
  return shapes;
}

SearchService& Service() {
  static SearchService* svc = [] {
    Options o;
    // The corpus outlives every benchmark; the service never owns it.
    o.db = std::shared_ptr<db::Database>(&db::SearchDB(), [](db::Database*) {});
    return new SearchService(o);
  }();
  return *svc;
}

size_t ViaService(const std::string& query) {
  SearchRequest req;
  req.Query = query;
  req.GroupID = 1;
  req.Limit = 50;
  auto r = Service().Search(&req);
  if (!r || !r->ParserError.empty()) {
    std::fprintf(stderr, "search %s: %s\n", query.c_str(), r ? r->ParserError.c_str() : r.error().Message().c_str());
    std::abort();
  }
  return r->Results.size();
}

size_t RawBM25(const std::string& match) {
  auto rows = db::SearchDB().Query(
      "SELECT rowid, bm25(emails_fts) FROM emails_fts WHERE emails_fts MATCH ? ORDER BY bm25(emails_fts) LIMIT 50",
      {match});
  if (!rows) std::abort();
  size_t n = 0;
  while (rows->Next()) ++n;
  if (rows->Err()) std::abort();
  return n;
}

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double P50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ServiceVsFTS5(benchmark::State& state) {
  const ServiceShape& shape = Shapes()[state.range(0)];
  state.SetLabel(shape.name);
  for (const Pair& p : shape.pairs) {
    ViaService(p.query);
    RawBM25(p.match);
  }
  std::vector<double> ours, raw, snip, paired, paired_snip;
  size_t n = 0, hits = 0;
  for (auto _ : state) {
    const Pair& p = shape.pairs[n % shape.pairs.size()];
    double t[3] = {0, 0, 0};
    // Each side goes first in turn, so none always meets a cache the
    // others warmed.
    for (int k = 0; k < 3; ++k) {
      int side = static_cast<int>((n + k) % 3);
      auto start = std::chrono::steady_clock::now();
      if (side == 0) {
        hits += ViaService(p.query);
      } else if (side == 1) {
        RawBM25(p.match);
      } else {
        db::RawFTS5(db::SearchDB(), p.match);
      }
      t[side] = Ms(start);
    }
    ours.push_back(t[0]);
    raw.push_back(t[1]);
    snip.push_back(t[2]);
    paired.push_back(t[0] / std::max(t[1], 1e-3));
    paired_snip.push_back(t[0] / std::max(t[2], 1e-3));
    ++n;
  }
  state.counters["service_p50_ms"] = P50(ours);
  state.counters["fts5_p50_ms"] = P50(raw);
  state.counters["fts5_snippets_p50_ms"] = P50(snip);
  state.counters["ratio_paired_p50"] = P50(paired);
  state.counters["ratio_vs_snippets_p50"] = P50(paired_snip);
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(std::max<size_t>(n, 1));
  std::printf(
      "%-12s service p50 %7.2f ms (with snippets; target <= 100 ms: %s), FTS5 bm25 p50 %7.2f ms, with snippets "
      "%7.2f ms; paired ratio p50 %.2fx (target <= 1.5x), against the snippet calls %.2fx\n",
      shape.name, P50(ours), P50(ours) <= 100 ? "yes" : "NO", P50(raw), P50(snip), P50(paired), P50(paired_snip));
}

int Iterations() {
  const char* env = std::getenv("KESTIVA_SEARCH_BENCH_ITERS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 200;
}

BENCHMARK(BM_ServiceVsFTS5)->DenseRange(0, 6)->Iterations(Iterations())->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::services::search
