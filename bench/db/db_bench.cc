// The database handle on a generated 200,000-message mailbox:
//  - BM_OpenUpToDate: opening a file that is already up to date, step by
//    step (base schema, migrations, checkpoint, pools, start-up repairs);
//  - BM_MemoryAfterListsAndSearch: the resident size of a freshly opened
//    handle after list and search work has gone through every read and
//    point-read connection (VmRSS, VmHWM and their anonymous and file parts
//    from /proc/self/status);
//  - BM_ForegroundWaitUnderBulk: how long a foreground write waits while a
//    bulk writer runs 500-row chunks.
//
// The mailbox is written once through the store's own bulk upsert into
// $KESTIVA_BENCH_DIR (default /tmp/kestiva-bench-db) and reused by later
// runs: two accounts, threads of one to four messages over two years, tabs,
// Sent, archive and trash, recipients, references, a body for every message
// (so the full-text index is full size), some fired snoozes and a few
// subjects that carry a literal "=?".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/fts.h"
#include "core/db/views/lists.h"
#include "core/db/views/participants.h"
#include "core/db/views/thread_heads.h"

namespace kestiva::db {
namespace {

constexpr int kMessages = 200000;
constexpr int kVocabulary = 8000;
const std::vector<int64_t> kAccounts = {1, 2};

std::string BenchDir() {
  const char* env = std::getenv("KESTIVA_BENCH_DIR");
  std::string dir = env && *env ? env : "/tmp/kestiva-bench-db";
  std::filesystem::create_directories(dir);
  return dir;
}

// Set-up steps of a benchmark cannot fail quietly: a figure measured on a
// half-built database would be wrong.
void Must(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "db_bench: %s: %s\n", what, e.Message().c_str());
    std::abort();
  }
}
template <class T>
void Must(const Result<T>& r, const char* what) {
  if (!r) Must(r.error(), what);
}

std::string Stamp(int64_t secs) {
  time_t t = secs;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Pronounceable made-up words, so that word frequencies are under control.
std::string Word(int i) {
  static const char* kSyll[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "shi", "pe", "dra", "qu", "zen"};
  std::string w;
  for (int n = i + 12; n > 0; n /= 12) w += kSyll[n % 12];
  return w;
}

// `words` words drawn with a Zipf-like skew.
std::string Text(std::mt19937& rng, int words) {
  std::uniform_real_distribution<double> u(0, 1);
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += Word(static_cast<int>(std::pow(kVocabulary, u(rng))) - 1);
  }
  return out;
}

struct Layout {
  int64_t folders[3][5] = {};  // [account][inbox, sent, archive, trash, all_mail]
};

Layout Accounts(Database& db) {
  Layout l;
  NewAccountGroup g;
  g.Name = "Personal";
  auto group = CreateAccountGroup(db, g);
  Must(group, "group");
  for (int a = 1; a <= 2; ++a) {
    NewAccount na;
    na.GroupID = group->ID;
    na.Email = "me" + std::to_string(a) + "@bench.example";
    na.Provider = "imap";
    na.IMAPHost = "imap.bench.example";
    na.IMAPPort = 993;
    auto acct = CreateAccount(db, na);
    Must(acct, "account");
    const char* types[] = {"inbox", "sent", "archive", "trash", "all_mail"};
    const char* names[] = {"INBOX", "Sent", "Archive", "Trash", "[Gmail]/All Mail"};
    for (int f = 0; f < 5; ++f) {
      Folder folder;
      folder.AccountID = acct->ID;
      folder.RemoteName = names[f];
      folder.FolderType = types[f];
      auto made = CreateFolder(db, folder);
      Must(made, "folder");
      l.folders[a][f] = made->ID;
    }
  }
  return l;
}

void Generate(const std::string& dir) {
  {
    auto db = OpenMailDatabase(dir);
    Must(db, "open");
    Row have = (*db)->QueryRow("SELECT count(*) FROM emails");
    if (have.ok() && have.Int64(0) >= kMessages) return;
    std::printf("generating %d messages into %s (once)...\n", kMessages, dir.c_str());
    auto started = std::chrono::steady_clock::now();
    Layout l = Accounts(**db);
    std::mt19937 rng(7);
    const int64_t now = std::time(nullptr);
    const int64_t span = 2 * 365 * 86400;
    int thread = 0, left = 0, account = 1;
    std::string root;
    for (int start = 0; start < kMessages; start += 5000) {
      std::vector<EmailDB> batch;
      for (int i = start; i < start + 5000; ++i) {
        if (left == 0) {
          ++thread;
          left = 1 + static_cast<int>(rng() % 4);
          account = 1 + static_cast<int>(rng() % 2);
          root = "<m" + std::to_string(i) + "@bench.example>";
        }
        --left;
        EmailDB e;
        e.ID = "m" + std::to_string(i);
        e.AccountID = account;
        int r = static_cast<int>(rng() % 20);
        int f = r < 12 ? 0 : r < 14 ? 1 : r < 18 ? 2 : r < 19 ? 3 : 4;
        e.FolderID = l.folders[account][f];
        e.UID = i + 1;
        e.MessageID = "<m" + std::to_string(i) + "@bench.example>";
        bool shop = rng() % 5 == 0;
        int sender = static_cast<int>(rng() % (shop ? 40 : 3000));
        e.SenderName = (shop ? "Shop " : "Person ") + std::to_string(sender);
        e.SenderEmail = (shop ? "s" : "p") + std::to_string(sender) + (shop ? "@shop.example" : "@example.com");
        bool reply = *e.MessageID != root;
        e.Subject = (reply ? "Re: " : "") + Text(rng, 5);
        // A literal "=?" that decodes to nothing: read again at every open.
        if (i % 20000 == 7) e.Subject = "Is a=?b still true";
        e.Preview = Text(rng, 20);
        e.Timestamp = Stamp(now - span + static_cast<int64_t>(i) * span / kMessages);
        e.IsRead = rng() % 3 != 0;
        e.HasAttachment = rng() % 10 == 0;
        e.Labels = R"(["INBOX"])";
        int t = static_cast<int>(rng() % 10);
        e.SplitInboxID = t < 4 ? "imbox" : t < 8 ? "feed" : t < 9 ? "paper_trail" : "other";
        e.FolderName = "INBOX";
        e.ProviderMessageID = "42:" + std::to_string(e.UID);
        e.ToAddrs = R"(["\"Me\" <me@bench.example>","team@bench.example"])";
        e.CcAddrs = "[]";
        e.ThreadID = root;
        if (reply) {
          e.InReplyTo = root;
          e.References = "[\"" + root + "\"]";
        } else {
          e.References = "[]";
        }
        batch.push_back(std::move(e));
      }
      Must(BulkUpsertEmails(**db, batch), "bulk upsert");
      Must((*db)->WriteTx(Context::Background(), WritePriority::kBulk,
                          [&](Tx& tx) -> Error {
                            auto st = tx.Cached(
                                "INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, '')");
                            if (!st) return st.error();
                            for (int i = start; i < start + 5000; ++i) {
                              if (auto b = st->Exec({"m" + std::to_string(i), Text(rng, 80)}); !b) return b.error();
                              if (rng() % 400 != 0) continue;
                              std::string wake = Stamp(now - static_cast<int64_t>(rng() % 86400));
                              auto s = tx.Exec(
                                  "INSERT INTO email_snooze (email_id, snooze_until, created_at, kind, fired_at) "
                                  "VALUES (?, ?, ?, 'snooze', ?)",
                                  {"m" + std::to_string(i), wake, wake, wake});
                              if (!s) return s.error();
                            }
                            return {};
                          }),
           "bodies");
    }
    Must((*db)->Close(), "close");
    std::printf("generated in %.0f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  // One more open settles the file (one-time fixes, latches, the index check).
  auto again = OpenMailDatabase(dir);
  Must(again, "settling open");
}

void BM_OpenUpToDate(benchmark::State& state) {
  std::string dir = BenchDir();
  Generate(dir);
  std::vector<std::pair<std::string, double>> steps;
  OpenOptions opts;
  opts.on_step = [&](std::string_view step, Duration took) {
    steps.emplace_back(std::string(step), std::chrono::duration<double, std::milli>(took).count());
  };
  int64_t updates = 0;
  for (auto _ : state) {
    steps.clear();
    auto db = OpenMailDatabase(dir, opts);
    if (!db) {
      state.SkipWithError(db.error().Message().c_str());
      return;
    }
    updates += (*db)->migration_stats().row_updates;
    state.PauseTiming();
    Ignore((*db)->Close());
    db->reset();
    state.ResumeTiming();
  }
  for (const auto& [step, ms] : steps) std::printf("  open step %-12s %8.2f ms\n", step.c_str(), ms);
  state.counters["migration_row_updates"] = static_cast<double>(updates);
  std::printf("  (target: whole open at most 150 ms)\n");
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMillisecond)->Iterations(10);

// Fields of /proc/self/status in KiB.
int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

// List and search work as the desktop does it while the user moves around:
// each worker takes its own read connection, so every connection of both
// read pools ends up holding what these queries touch.
void ListAndSearchRound(Database& db, int worker, std::vector<double>& list_ms, std::vector<double>& search_ms) {
  static const char* kTabs[] = {"imbox", "feed", "paper_trail", "other"};
  auto timed = [](auto&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (const char* tab_id : kTabs) {
    SqlCond tab = TabScope(tab_id);
    list_ms.push_back(timed([&] { Must(ListThreadHeads(db, tab.sql, tab.args, kAccounts, 50, 0), "thread heads"); }));
    list_ms.push_back(timed([&] { Must(ListBundleHeads(db, tab.sql, tab.args, kAccounts, 50, 0), "bundle heads"); }));
  }
  list_ms.push_back(timed([&] { Must(TabStats(db, kAccounts), "tab stats"); }));
  for (int q = 0; q < 6; ++q) {
    FTSQuery fq;
    fq.MatchExpr = Word(40 + 97 * (worker * 6 + q));
    fq.IncludeRanks = true;
    fq.Threaded = q % 2 == 1;
    search_ms.push_back(timed([&] { Must(RunFTSSearch(db, fq), "search"); }));
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_MemoryAfterListsAndSearch(benchmark::State& state) {
  std::string dir = BenchDir();
  Generate(dir);
  for (auto _ : state) {
    int64_t rss_before = StatusKiB("VmRSS");
    auto opened = OpenMailDatabase(dir);
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      return;
    }
    Database& db = **opened;
    int64_t rss_open = StatusKiB("VmRSS");
    std::vector<std::vector<double>> list_ms(8), search_ms(8);
    {
      std::vector<std::jthread> workers;
      // Eight list/search workers fill the read pool; four thread readers
      // fill the point-read pool at the same time.
      for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
          for (int round = 0; round < 3; ++round) ListAndSearchRound(db, w, list_ms[w], search_ms[w]);
        });
      }
      for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
          for (int i = 0; i < 300; ++i) {
            std::string id = "m" + std::to_string((w * 50021 + i * 661) % kMessages);
            auto e = GetEmail(db, id);
            Must(e, "get email");
            if (e->ThreadID) Must(GetThreadMessages(db, *e->ThreadID, kAccounts), "thread messages");
          }
        });
      }
    }
    state.counters["rss_open_MiB"] = static_cast<double>(rss_open - rss_before) / 1024.0;
    state.counters["VmRSS_MiB"] = static_cast<double>(StatusKiB("VmRSS")) / 1024.0;
    state.counters["VmHWM_MiB"] = static_cast<double>(StatusKiB("VmHWM")) / 1024.0;
    state.counters["RssAnon_MiB"] = static_cast<double>(StatusKiB("RssAnon")) / 1024.0;
    state.counters["RssFile_MiB"] = static_cast<double>(StatusKiB("RssFile")) / 1024.0;
    std::vector<double> all_list, all_search;
    for (auto& v : list_ms) all_list.insert(all_list.end(), v.begin(), v.end());
    for (auto& v : search_ms) all_search.insert(all_search.end(), v.begin(), v.end());
    state.counters["list_p50_ms"] = Median(all_list);
    state.counters["search_p50_ms"] = Median(all_search);
    Ignore(db.Close());
  }
  std::printf("  (target: VmRSS at most 200 MiB with every pool in use)\n");
}
// One iteration in a process of its own: the high-water mark is the
// process's, so it must not carry an earlier benchmark's peak. Run with
// --benchmark_filter=Memory for a clean figure.
BENCHMARK(BM_MemoryAfterListsAndSearch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ForegroundWaitUnderBulk(benchmark::State& state) {
  std::string dir = BenchDir() + "/fg";
  std::filesystem::create_directories(dir);
  auto opened = OpenMailDatabase(dir);
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  std::shared_ptr<Database> db = *opened;
  Must(db->Exec("CREATE TABLE IF NOT EXISTS bulk (id INTEGER PRIMARY KEY, v TEXT)"), "bulk table");
  Must(db->Exec("CREATE TABLE IF NOT EXISTS fg (id INTEGER PRIMARY KEY, v TEXT)"), "fg table");
  std::atomic<bool> stop{false};
  std::thread bulk([&] {
    int64_t n = 0;
    while (!stop) {
      Must(db->WriteTx(Context::Background(), WritePriority::kBulk,
                       [&](Tx& tx) -> Error {
                         auto st = tx.Cached("INSERT INTO bulk (v) VALUES (?)");
                         if (!st) return st.error();
                         for (int i = 0; i < 500; ++i) {
                           if (auto r = st->Exec({"row " + std::to_string(n++)}); !r) return r.error();
                         }
                         return {};
                       }),
           "bulk chunk");
    }
  });
  std::vector<double> waits;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Must(db->WriteTx(Context::Background(), WritePriority::kForeground,
                     [](Tx& tx) -> Error {
                       auto r = tx.Exec("INSERT INTO fg (v) VALUES ('click')");
                       return r ? Error() : r.error();
                     }),
         "foreground write");
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // Let the bulk writer get going again between clicks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  bulk.join();
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    double p95 = waits[std::min(waits.size() - 1, static_cast<size_t>(waits.size() * 0.95))];
    std::printf("  foreground write wait p95 %.2f ms over %zu writes (target under 50 ms)\n", p95, waits.size());
  }
}
BENCHMARK(BM_ForegroundWaitUnderBulk)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace kestiva::db

BENCHMARK_MAIN();
