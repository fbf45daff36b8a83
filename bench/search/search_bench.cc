// Full-text search over 200,000 messages with bodies.
//
// BM_RankedVsFTS5 runs each query shape (a word, a phrase, a sender, a
// subject column filter, a word with an unread filter) two ways in the same
// iteration: through RunFTSSearch (ranked, first page of 50, highlights and
// snippets) and as the bare match against the index with
// `ORDER BY rank LIMIT 50` and the same highlight and snippet calls. It
// prints the p50 of both and their ratio. The other benchmarks give the p50
// of one-hit-per-conversation search, the rate at which body writes feed
// the index, and the p50 of a search over one very large body (a log of 1
// to 30 MB) in a small mailbox of its own.
//
// The mailbox is generated once into $KESTIVA_BENCH_DIR-search-v3 (default
// /tmp/kestiva-bench-search-v3) and reused by later runs. Its text is made
// up but shaped like mail: bodies from a dozen to several hundred words,
// previews that are a body's first words, a skewed sender population, and
// one message in ten stored twice (inbox and all mail), as a Gmail account
// stores it, so that equal ranks occur as they do in real mailboxes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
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
constexpr int kSenders = 2500;
constexpr int kPage = 50;

std::string BenchDir() {
  const char* env = std::getenv("KESTIVA_BENCH_DIR");
  std::string dir = std::string(env && *env ? env : "/tmp/kestiva-bench") + "-search-v3";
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

// A Zipf-like draw from [0, n).
int Skewed(std::mt19937& rng, int n) {
  std::uniform_real_distribution<double> u(0, 1);
  return std::min(n - 1, static_cast<int>(std::pow(n, u(rng))) - 1);
}

// Text of `words` words drawn with a Zipf-like skew.
std::string Text(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += Word(Skewed(rng, kVocabulary));
  }
  return out;
}

// A length drawn log-uniformly from [lo, hi].
int Length(std::mt19937& rng, int lo, int hi) {
  std::uniform_real_distribution<double> u(std::log(lo), std::log(hi));
  return static_cast<int>(std::exp(u(rng)));
}

std::string FirstWords(const std::string& text, int n) {
  size_t at = 0;
  for (int i = 0; i < n && at != std::string::npos; ++i) at = text.find(' ', at + 1);
  return at == std::string::npos ? text : text.substr(0, at);
}

std::string SenderName(int s) { return Word(s * 7 % 1500) + " " + Word(200 + s); }
std::string SenderEmail(int s) {
  return Word(s * 7 % 1500) + "." + Word(200 + s) + "@" + Word(900 + s % 60) + ".example.com";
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
               "VALUES (1, 1, 'bench@example.com', 'imap', 'imap.example.com', 993)"),
       "account");
  Must(db.Exec("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES "
               "(1, 1, 'INBOX', 'inbox'), (2, 1, '[Gmail]/All Mail', 'all_mail'), (3, 1, 'Trash', 'trash'), "
               "(4, 1, 'Spam', 'spam'), (5, 1, 'Sent', 'sent')"),
       "folders");
}

// One stored message: the row and its body.
struct Msg {
  int folder;
  std::string message_id, sender_name, sender_email, subject, preview, body, timestamp, thread_id, to, cc, labels;
  bool read, attachment;
};

// Messages [from, to): each tenth row is the previous message again in all
// mail; the rest land mostly in the inbox, a few in sent, trash and spam.
// Bodies are written when `bodies` is set.
void AddMessages(Database& db, int from, int to, bool bodies, std::mt19937& rng) {
  Msg last;
  for (int start = from; start < to; start += 2000) {
    Must(db.WriteTx(Context::Background(), WritePriority::kBulk,
                    [&](Tx& tx) -> Error {
                      auto em = tx.Cached(
                          "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, "
                          "sender_email, subject, preview, timestamp, thread_id, to_addrs, cc_addrs, labels, is_read, "
                          "has_attachment, is_deleted) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)");
                      if (!em) return em.error();
                      auto bo =
                          tx.Cached("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, '')");
                      if (!bo) return bo.error();
                      std::uniform_int_distribution<int> pct(0, 99);
                      for (int i = start; i < std::min(to, start + 2000); ++i) {
                        if (i % 10 == 9 && i > 0) {
                          last.folder = 2;
                        } else {
                          int p = pct(rng);
                          last.folder = p < 92 ? 1 : p < 95 ? 5 : p < 98 ? 3 : 4;
                          int s = Skewed(rng, kSenders);
                          last.message_id = "<m" + std::to_string(i) + "@x>";
                          last.sender_name = SenderName(s);
                          last.sender_email = SenderEmail(s);
                          last.subject = Text(rng, Length(rng, 2, 12));
                          last.body = Text(rng, Length(rng, 12, 700));
                          last.preview = FirstWords(last.body, 24);
                          int64_t t = 1672531200 + int64_t{i} * 300 + pct(rng) * 3;
                          std::time_t tt = static_cast<std::time_t>(t);
                          std::tm tm{};
                          gmtime_r(&tt, &tm);
                          char ts[32];
                          std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
                          last.timestamp = ts;
                          last.thread_id = "<t" + std::to_string(i / 4) + "@x>";
                          last.read = pct(rng) < 65;
                          // Recipients: the owner, often with others; a
                          // few messages carry copies and labels.
                          last.to = "[\"bench@example.com\"";
                          for (int k = pct(rng) % 4; k > 1; --k)
                            last.to += ",\"" + SenderEmail(Skewed(rng, kSenders)) + "\"";
                          last.to += "]";
                          last.cc = pct(rng) < 20 ? "[\"" + SenderEmail(Skewed(rng, kSenders)) + "\"]" : "";
                          last.labels = pct(rng) < 30 ? "[\"" + Word(pct(rng)) + "\"]" : "";
                          last.attachment = pct(rng) < 12;
                        }
                        std::string id = "m" + std::to_string(i);
                        auto r = em->Exec({id, last.folder, i + 1, last.message_id, last.sender_name, last.sender_email,
                                           last.subject, last.preview, last.timestamp, last.thread_id, last.to, last.cc,
                                           last.labels, last.read, last.attachment});
                        if (!r) return r.error();
                        if (!bodies) continue;
                        auto b = bo->Exec({id, last.body});
                        if (!b) return b.error();
                      }
                      return {};
                    }),
         "generate");
  }
}

}  // namespace

// Shared with the search service benchmark (search_corpus.h).
Database& SearchDB() {
  static std::shared_ptr<Database> db = [] {
    std::string dir = BenchDir();
    auto opened = OpenMailDatabase(dir);
    if (!opened) std::abort();
    Row have = (*opened)->QueryRow("SELECT count(*) FROM emails");
    if (!have.ok() || have.Int64(0) < kMessages) {
      std::fprintf(stderr, "generating %d messages into %s\n", kMessages, dir.c_str());
      Seed(**opened);
      // A fresh generator per run would repeat the first rows' text on a
      // resumed run; seeding by the start keeps a resumed mailbox varied.
      int from = have.ok() ? static_cast<int>(have.Int64(0)) : 0;
      std::mt19937 rng(42 + from);
      AddMessages(**opened, from, kMessages, true, rng);
    }
    return *opened;
  }();
  return *db;
}

namespace {

// ---------------------------------------------------------------- shapes

struct Shape {
  const char* name;
  std::vector<std::string> matches;
  std::string extra_where;  // a condition of the store's search only
};

// Mid-frequency words: each matches a few hundred to several thousand
// messages. Words are prefix terms, as the search box compiles them.
std::vector<std::string> WordTerms(const std::string& column) {
  std::vector<std::string> out;
  for (int i = 40; i < 4000; i += 97) out.push_back(column + Word(i) + "*");
  return out;
}

// Two neighbouring words of stored bodies, as a quoted phrase.
std::vector<std::string> PhraseTerms(Database& db) {
  std::vector<std::string> out;
  for (int i = 17; i < kMessages && out.size() < 40; i += 4801) {
    Row r = db.QueryRow("SELECT content FROM email_bodies WHERE email_id = ?", {"m" + std::to_string(i)});
    if (!r.ok()) continue;
    std::string body = r.Text(0);
    size_t a = body.find(' ', body.find(' ') + 1);
    if (a == std::string::npos) continue;
    size_t b = body.find(' ', a + 1);
    if (b == std::string::npos) continue;
    size_t c = body.find(' ', b + 1);
    out.push_back("\"" + body.substr(a + 1, (c == std::string::npos ? body.size() : c) - a - 1) + "\"");
  }
  return out;
}

// Senders from the busiest to occasional ones, by a word of the address.
std::vector<std::string> SenderTerms() {
  std::vector<std::string> out;
  for (int s = 0; s < kSenders; s += 61) out.push_back("sender_email:" + Word(200 + s) + "*");
  return out;
}

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = [] {
    Database& db = SearchDB();
    return std::vector<Shape>{
        {"word", WordTerms(""), ""},
        {"phrase", PhraseTerms(db), ""},
        {"sender", SenderTerms(), ""},
        {"subject_column", WordTerms("subject:"), ""},
        {"word_unread", WordTerms(""), "e.is_read = 0"},
    };
  }();
  return shapes;
}

}  // namespace

// The same match straight against the index: best 50 by rank, with the
// same highlight and snippet calls as the store's search.
size_t RawFTS5(Database& db, const std::string& match) {
  auto rows = db.Query(
      "SELECT rowid, rank, highlight(emails_fts, 0, char(2), char(3)), "
      "snippet(emails_fts, -1, char(2), char(3), '…', 32) FROM emails_fts WHERE emails_fts MATCH ? "
      "ORDER BY rank LIMIT 50",
      {match});
  if (!rows) std::abort();
  size_t n = 0;
  std::string keep;
  while (rows->Next()) {
    keep = rows->Text(2) + rows->Text(3);
    benchmark::DoNotOptimize(keep);
    ++n;
  }
  if (rows->Err()) std::abort();
  return n;
}

namespace {

size_t Store(Database& db, const Shape& shape, const std::string& match) {
  FTSQuery q;
  q.MatchExpr = match;
  q.ExtraWhere = shape.extra_where;
  q.IncludeRanks = true;
  q.Limit = kPage;
  auto r = RunFTSSearch(db, q);
  if (!r) {
    std::fprintf(stderr, "search %s: %s\n", match.c_str(), r.error().Message().c_str());
    std::abort();
  }
  return r->size();
}

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double P50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both sides of one shape in every iteration, on the same term, taking
// turns at going first so that neither always finds the cache warmed by
// the other.
void BM_RankedVsFTS5(benchmark::State& state) {
  Database& db = SearchDB();
  const Shape& shape = Shapes()[state.range(0)];
  state.SetLabel(shape.name);
  for (const auto& m : shape.matches) {
    Store(db, shape, m);
    RawFTS5(db, m);
  }
  std::vector<double> ours, raw;
  size_t n = 0, hits = 0;
  for (auto _ : state) {
    const std::string& m = shape.matches[n % shape.matches.size()];
    for (int side = 0; side < 2; ++side) {
      bool store_side = (side == 0) == (n % 2 == 0);
      auto start = std::chrono::steady_clock::now();
      if (store_side) {
        hits += Store(db, shape, m);
        ours.push_back(Ms(start));
      } else {
        RawFTS5(db, m);
        raw.push_back(Ms(start));
      }
    }
    ++n;
  }
  // Each iteration ran both sides on one term: the median of those paired
  // ratios compares each query with its own match, whatever the spread of
  // sizes across terms.
  std::vector<double> paired;
  for (size_t i = 0; i < ours.size(); ++i) paired.push_back(ours[i] / raw[i]);
  double p50_ours = P50(ours), p50_raw = P50(raw);
  double sum_ours = 0, sum_raw = 0;
  for (double v : ours) sum_ours += v;
  for (double v : raw) sum_raw += v;
  state.counters["store_p50_ms"] = p50_ours;
  state.counters["fts5_p50_ms"] = p50_raw;
  state.counters["ratio_p50"] = p50_ours / p50_raw;
  state.counters["ratio_mean"] = sum_ours / sum_raw;
  state.counters["ratio_paired_p50"] = P50(paired);
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(n);
  std::printf(
      "%-15s store p50 %7.2f ms, FTS5 p50 %7.2f ms; ratio: paired p50 %.2fx, of p50s %.2fx, of totals %.2fx "
      "(target <= 1.5x)\n",
      shape.name, p50_ours, p50_raw, P50(paired), p50_ours / p50_raw, sum_ours / sum_raw);
}

// The worst case of reading by rank: a flood of identical messages all
// tie, so the page's last rank is shared by every one of them and each is
// read (with its snippet) before the page can be ordered. The argument is
// the flood's size, in a fresh 20,000-message mailbox.
void BM_TieFlood(benchmark::State& state) {
  const int flood = static_cast<int>(state.range(0));
  TestDir dir;
  auto opened = OpenMailDatabase(dir.path());
  if (!opened) std::abort();
  Database& db = **opened;
  Seed(db);
  std::mt19937 rng(11);
  AddMessages(db, 0, 20000 - flood, true, rng);
  Must(db.WriteTx(Context::Background(), WritePriority::kBulk,
                  [&](Tx& tx) -> Error {
                    for (int i = 0; i < flood; ++i) {
                      std::string id = "f" + std::to_string(i);
                      auto r = tx.Exec(
                          "INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, "
                          "preview, timestamp) VALUES (?, 1, 1, ?, 'Prize', 'win@prize.example', "
                          "'you won a floodprize', 'claim it now', '2024-06-01T00:00:00Z')",
                          {id, 1000000 + i});
                      if (!r) return r.error();
                    }
                    return {};
                  }),
       "flood");
  Shape shape{"flood", {"floodprize"}, ""};
  std::vector<double> ours, raw;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Store(db, shape, "floodprize");
    ours.push_back(Ms(start));
    start = std::chrono::steady_clock::now();
    RawFTS5(db, "floodprize");
    raw.push_back(Ms(start));
  }
  state.counters["store_p50_ms"] = P50(ours);
  state.counters["fts5_p50_ms"] = P50(raw);
  std::printf("tie flood of %5d: store p50 %7.2f ms, FTS5 p50 %7.2f ms\n", flood, P50(ours), P50(raw));
  (void)db.Close();
}

void BM_SearchThreadedWithSnippets(benchmark::State& state) {
  Database& db = SearchDB();
  auto terms = WordTerms("");
  std::vector<double> ms;
  size_t n = 0;
  for (auto _ : state) {
    FTSQuery q;
    q.MatchExpr = terms[n++ % terms.size()];
    q.IncludeRanks = true;
    q.Threaded = true;
    auto start = std::chrono::steady_clock::now();
    auto r = RunFTSSearch(db, q);
    ms.push_back(Ms(start));
    if (!r) std::abort();
  }
  state.counters["p50_ms"] = P50(ms);
  std::printf("one-per-conversation search p50: %.2f ms\n", P50(ms));
}

// A search over a message far larger than mail usually is: a log of
// `state.range(0)` MB whose every line names the searched word, among
// 2,000 ordinary messages, searched as the box searches (one hit per
// conversation, ranked, highlights and snippets, 200 at most). The marks
// of such a body once cost the square of its matches.
void BM_LargeBody(benchmark::State& state) {
  const size_t mb = static_cast<size_t>(state.range(0));
  TestDir dir;
  auto opened = OpenMailDatabase(dir.path());
  if (!opened) std::abort();
  Database& db = **opened;
  Seed(db);
  std::mt19937 rng(5);
  AddMessages(db, 0, 2000, true, rng);
  std::string log;
  for (int line = 0; log.size() < mb * 1000 * 1000; ++line) {
    log += "2024-03-01 10:15:" + std::to_string(line % 60) + " server answered request " + std::to_string(line) +
           " for user " + Word(line % 50) + " in " + std::to_string(3 + line % 40) + " ms\n";
  }
  Must(db.Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
               "preview, timestamp, is_deleted) VALUES ('log', 1, 1, 999999, '<log@x>', 'Monitor', "
               "'monitor@example.com', 'server log for march', 'server answered', '2024-04-01T00:00:00Z', 0)"),
       "log row");
  Must(db.Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('log', ?, '')", {log}), "log body");
  std::vector<double> ms;
  for (auto _ : state) {
    FTSQuery q;
    q.MatchExpr = "server*";
    q.IncludeRanks = true;
    q.Threaded = true;
    q.Limit = 200;
    auto start = std::chrono::steady_clock::now();
    auto r = RunFTSSearch(db, q);
    ms.push_back(Ms(start));
    if (!r) std::abort();
  }
  state.counters["p50_ms"] = P50(ms);
  std::printf("search over a %zu MB log among 2,000 messages: p50 %.1f ms\n", mb, P50(ms));
  (void)db.Close();
}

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
    for (int i = 0; i < n; ++i) texts.push_back(Text(rng, Length(rng, 12, 700)));
    state.ResumeTiming();
    for (int start = 0; start < n; start += 2000) {
      Must(db.WriteTx(Context::Background(), WritePriority::kBulk,
                      [&](Tx& tx) -> Error {
                        for (int i = start; i < std::min(n, start + 2000); ++i) {
                          auto r = tx.Exec(
                              "INSERT INTO email_bodies (email_id, content, content_html) "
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

// KESTIVA_SEARCH_BENCH_ITERS sets the iterations of each shape (default
// 400); a slow build under comparison may need fewer.
int ShapeIterations() {
  const char* env = std::getenv("KESTIVA_SEARCH_BENCH_ITERS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 400;
}

BENCHMARK(BM_RankedVsFTS5)->DenseRange(0, 4)->Iterations(ShapeIterations())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TieFlood)->Arg(100)->Arg(1000)->Arg(5000)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchThreadedWithSnippets)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexBodies)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeBody)->Arg(1)->Arg(2)->Arg(4)->Arg(30)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::db

BENCHMARK_MAIN();
