// Full-text search over 200,000 messages with bodies: the p50 of a ranked
// query with highlights and snippets, flat and one hit per conversation,
// and the rate at which body writes feed the index.
//
// The searched database is generated once into $KESTIVA_BENCH_DIR/search
// (default /tmp/kestiva-bench-search) and reused by later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/test_dir.h"
#include "core/db/views/fts.h"

namespace kestiva::db {
namespace {

constexpr int kMessages = 200000;
constexpr int kVocabulary = 8000;

std::string BenchDir() {
  const char* env = std::getenv("KESTIVA_BENCH_DIR");
  std::string dir = std::string(env && *env ? env : "/tmp/kestiva-bench") + "-search";
  std::filesystem::create_directories(dir);
  return dir;
}

// Pronounceable made-up words, so frequencies are under our control.
std::string Word(int i) {
  static const char* kSyll[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "shi", "pe", "dra", "qu", "zen"};
  std::string w;
  int n = i + 12;
  while (n > 0) {
    w += kSyll[n % 12];
    n /= 12;
  }
  return w;
}

// Text of `words` words drawn with a Zipf-like skew.
std::string Text(std::mt19937& rng, int words) {
  std::uniform_real_distribution<double> u(0, 1);
  std::string out;
  for (int i = 0; i < words; ++i) {
    int w = static_cast<int>(std::pow(kVocabulary, u(rng))) - 1;
    if (i) out += ' ';
    out += Word(w);
  }
  return out;
}

void Must(const Result<ExecResult>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
}

void Must(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
    std::abort();
  }
}

void Seed(Database& db) {
  Must(db.Exec("INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')"), "group");
  Must(db.Exec("INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) "
               "VALUES (1, 1, 'bench@example.com', 'imap', 'imap.example.com', 993)")
           ,
       "account");
  Must(db.Exec("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (1, 1, 'INBOX', "
               "'inbox')")
           ,
       "folder");
}

// Messages [from, to) with subjects, four to a conversation, and bodies
// when `bodies` is set.
void AddMessages(Database& db, int from, int to, bool bodies, std::mt19937& rng) {
  for (int start = from; start < to; start += 2000) {
    Must(db.WriteTx(Context::Background(), WritePriority::kBulk,
                    [&](Tx& tx) -> Error {
                      auto em = tx.Cached(
                          "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, "
                          "sender_email, subject, preview, timestamp, thread_id, is_deleted) VALUES (?, 1, 1, ?, ?, "
                          "'Sender', ?, ?, ?, ?, ?, 0)");
                      if (!em) return em.error();
                      for (int i = start; i < std::min(to, start + 2000); ++i) {
                        std::string id = "m" + std::to_string(i);
                        char ts[32];
                        std::snprintf(ts, sizeof ts, "2024-%02d-%02dT%02d:00:00Z", 1 + i % 12, 1 + i % 28, i % 24);
                        auto r = em->Exec({id, i + 1, "<" + id + "@x>", "s" + std::to_string(i % 700) + "@mail.example.com",
                                           Text(rng, 6), Text(rng, 12), std::string(ts),
                                           "<t" + std::to_string(i / 4) + "@x>"});
                        if (!r) return r.error();
                        if (!bodies) continue;
                        auto b = tx.Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, '')",
                                         {id, Text(rng, 80)});
                        if (!b) return b.error();
                      }
                      return {};
                    }),
         "generate");
  }
}

Database& SearchDB() {
  static std::shared_ptr<Database> db = [] {
    std::string dir = BenchDir();
    auto opened = OpenMailDatabase(dir);
    if (!opened) std::abort();
    Row have = (*opened)->QueryRow("SELECT count(*) FROM emails");
    if (!have.ok() || have.Int64(0) < kMessages) {
      Seed(**opened);
      std::mt19937 rng(42);
      AddMessages(**opened, have.ok() ? static_cast<int>(have.Int64(0)) : 0, kMessages, true, rng);
    }
    return *opened;
  }();
  return *db;
}

// Mid-frequency words: each matches a few hundred to a few thousand
// messages.
std::vector<std::string> Terms() {
  std::vector<std::string> out;
  for (int i = 40; i < 4000; i += 97) out.push_back(Word(i));
  return out;
}

void RunQueries(benchmark::State& state, bool threaded) {
  Database& db = SearchDB();
  auto terms = Terms();
  std::vector<double> ms;
  size_t n = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    FTSQuery q;
    q.MatchExpr = terms[n++ % terms.size()];
    q.IncludeRanks = true;
    q.Threaded = threaded;
    auto start = std::chrono::steady_clock::now();
    auto r = RunFTSSearch(db, q);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) std::abort();
    hits += static_cast<int64_t>(r->size());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
  std::printf("%s search p50: %.2f ms (target %s)\n", threaded ? "one-per-conversation" : "flat",
              ms[ms.size() / 2], threaded ? "< 50 ms" : "< 20 ms");
}

void BM_SearchFlatWithSnippets(benchmark::State& state) { RunQueries(state, false); }
void BM_SearchThreadedWithSnippets(benchmark::State& state) { RunQueries(state, true); }

// Body rows written in 2,000-row transactions into a fresh database that
// already holds their messages: the trigger path that indexes every body.
void BM_IndexBodies(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TestDir dir;
    auto opened = OpenMailDatabase(dir.path());
    if (!opened) std::abort();
    Database& db = **opened;
    Seed(db);
    std::mt19937 rng(7);
    AddMessages(db, 0, n, false, rng);
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) texts.push_back(Text(rng, 80));
    state.ResumeTiming();
    for (int start = 0; start < n; start += 2000) {
      Must(db.WriteTx(Context::Background(), WritePriority::kBulk,
                      [&](Tx& tx) -> Error {
                        for (int i = start; i < std::min(n, start + 2000); ++i) {
                          auto r = tx.Exec("INSERT INTO email_bodies (email_id, content, content_html) "
                                           "VALUES (?, ?, '')",
                                           {"m" + std::to_string(i), texts[i]});
                          if (!r) return r.error();
                        }
                        return {};
                      }),
           "bodies");
    }
    state.PauseTiming();
    (void)db.Close();
    state.ResumeTiming();
    total += n;
  }
  state.SetItemsProcessed(total);
  state.counters["bodies_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SearchFlatWithSnippets)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchThreadedWithSnippets)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexBodies)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::db

BENCHMARK_MAIN();
