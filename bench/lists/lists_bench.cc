// Conversation lists on a generated 200,000-message database whose "imbox"
// tab holds 60,000 messages: the first page of 50 thread heads (capped and
// full query), the first page of bundle heads (complete, and lazy: the first
// paint, whose pending totals come after), the totals of the bundles among
// the first 400 heads, and the tab statistics of the group. Totals and
// statistics are also measured the way they are answered without the tab
// summary, in the same run.
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-lists) and reused by later runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include "bench/common/bench_util.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/lists.h"
#include "core/db/views/tab_summary.h"
#include "core/db/views/thread_heads.h"

namespace kestiva::db {
namespace {

constexpr int kMessages = 200000;
constexpr int kTabMessages = 60000;

// Two accounts of one group; threads of one to four messages over two years;
// every message index i < kTabMessages (after shuffling) is in the tab, the
// rest in other tabs, Sent, archive or trash; a few senders carry bundle
// rules; some snoozes have fired.
void Generate(Database& db) {
  if (bench::Generated(db, kMessages)) return;
  auto run = [&](const std::string& sql, const Args& args = {}) { bench::Exec(db, sql, args); };
  run("INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')");
  for (int a : {1, 2}) {
    run("INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES (?, 1, ?, "
        "'imap', 'imap.example.com', 993)",
        {a, "me" + std::to_string(a) + "@example.com"});
    int base = a * 10;
    const char* types[] = {"inbox", "sent", "archive", "trash", "all_mail"};
    for (int f = 0; f < 5; ++f) {
      run("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (?, ?, ?, ?)",
          {base + f, a, std::string(types[f]), std::string(types[f])});
    }
  }
  for (int s = 0; s < 20; ++s) {
    run("INSERT OR IGNORE INTO bundle_rules (account_id, sender_email, mode) VALUES (?, ?, ?)",
        {1 + s % 2, "s" + std::to_string(s) + "@shop.example", s % 3 ? "sender" : "sender_subject"});
  }
  std::mt19937 rng(7);
  std::vector<int> in_tab(kMessages, 0);
  for (int i = 0; i < kTabMessages; ++i) in_tab[i] = 1;
  std::shuffle(in_tab.begin(), in_tab.end(), rng);

  int thread = 0, left_in_thread = 0;
  int64_t when = 0;
  std::string tid;
  int account = 1;
  for (int start = 0; start < kMessages; start += 5000) {
    bench::Check(db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
      for (int i = start; i < start + 5000 && i < kMessages; ++i) {
        if (left_in_thread == 0) {
          ++thread;
          left_in_thread = 1 + static_cast<int>(rng() % 4);
          tid = "<t" + std::to_string(thread) + "@bench>";
          account = 1 + static_cast<int>(rng() % 2);
        }
        --left_in_thread;
        when += static_cast<int64_t>(rng() % 8);  // about two years in all
        int base = account * 10;
        int64_t folder = base;
        std::string tab = "imbox";
        if (!in_tab[i]) {
          int r = static_cast<int>(rng() % 10);
          folder = r < 1 ? base + 1 : r < 2 ? base + 2 : r < 3 ? base + 3 : base;
          tab = r < 7 ? "feed" : "other";
        }
        bool shop = rng() % 5 == 0;
        std::string sender = shop ? "s" + std::to_string(rng() % 40) + "@shop.example"
                                  : "p" + std::to_string(rng() % 3000) + "@example.com";
        std::string ts = bench::StampMinutes(when);
        std::string id = "m" + std::to_string(i);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, effective_ts, thread_id, split_inbox_id, is_read, has_attachment, is_deleted) "
            "VALUES (?, ?, ?, ?, ?, 'Someone', ?, ?, 'preview text of the message', ?, ?, ?, ?, ?, ?, 0)",
            {id, account, folder, i + 1, "<m" + std::to_string(i) + "@bench>", sender,
             "Subject " + std::to_string(thread % 500), ts, ts, tid, tab, rng() % 3 != 0, rng() % 10 == 0});
        if (!r) return r.error();
        if (rng() % 400 == 0) {
          std::string wake = bench::StampMinutes(when + static_cast<int64_t>(rng() % 50000));
          auto s = tx.Exec(
              "INSERT INTO email_snooze (email_id, snooze_until, created_at, kind, fired_at) "
              "VALUES (?, ?, ?, 'snooze', ?)",
              {id, wake, ts, wake});
          if (!s) return s.error();
          auto u = tx.Exec("UPDATE emails SET effective_ts = ? WHERE id = ?", {wake, id});
          if (!u) return u.error();
        }
      }
      return Error();
    }));
  }
}

std::shared_ptr<Database> Open() {
  static std::shared_ptr<Database> db = [] { return bench::OpenGenerated("lists", Generate); }();
  return db;
}

const std::vector<int64_t> kAccounts = {1, 2};

void BM_ThreadHeadsCapped(benchmark::State& state) {
  auto db = Open();
  SqlCond tab = TabScope("imbox");
  for (auto _ : state) {
    auto r = ListThreadHeads(*db, tab.sql, tab.args, kAccounts, 50, 0);
    if (!r || r->size() != 50) state.SkipWithError("thread heads failed");
  }
}
BENCHMARK(BM_ThreadHeadsCapped)->Unit(benchmark::kMillisecond);

void BM_ThreadHeadsFull(benchmark::State& state) {
  auto db = Open();
  SqlCond tab = TabScope("imbox");
  SqlCond q = threadHeadsSQLScoped(tab.sql, tab.args, kAccounts, false, "", {}, 50, 0);
  for (auto _ : state) {
    auto rows = db->Query(q.sql, q.args);
    int n = 0;
    while (rows && rows->Next()) ++n;
    if (!rows || n != 50) state.SkipWithError("full thread heads failed");
  }
}
BENCHMARK(BM_ThreadHeadsFull)->Unit(benchmark::kMillisecond);

void BM_BundleHeads(benchmark::State& state) {
  auto db = Open();
  SqlCond tab = TabScope("imbox");
  for (auto _ : state) {
    auto r = ListBundleHeads(*db, tab.sql, tab.args, kAccounts, 50, 0);
    if (!r || r->size() != 50) state.SkipWithError("bundle heads failed");
  }
}
BENCHMARK(BM_BundleHeads)->Unit(benchmark::kMillisecond);

void BM_BundleHeadsLazy(benchmark::State& state) {
  auto db = Open();
  SqlCond tab = TabScope("imbox");
  for (auto _ : state) {
    auto r = ListBundleHeadsLazyCtx(Context::Background(), *db, tab.sql, tab.args, false, kAccounts, 50, 0);
    if (!r || r->size() != 50) state.SkipWithError("lazy bundle heads failed");
  }
}
BENCHMARK(BM_BundleHeadsLazy)->Unit(benchmark::kMillisecond);

std::vector<BundleKey> FirstScreensBundles(Database& db) {
  SqlCond tab = TabScope("imbox");
  auto page = ListBundleHeads(db, tab.sql, tab.args, kAccounts, 400, 0);
  std::vector<BundleKey> keys;
  if (page) {
    for (const Email& e : *page) {
      if (e.IsBundle) keys.push_back({e.BundleSender, e.BundleSubjectKey});
    }
  }
  return keys;
}

// Totals of the bundles a user meets on the first screens: the bundle rows
// among the first 400 heads, asked for in one call as the bundle totals
// service does for the rows a lazy page left pending.
void BM_BundleTotals(benchmark::State& state) {
  auto db = Open();
  SqlCond tab = TabScope("imbox");
  // Any scope text but a tab's own takes the general query: the reference.
  if (state.range(0) == 0) tab.sql = "(" + tab.sql + ")";
  std::vector<BundleKey> keys = FirstScreensBundles(*db);
  if (state.range(1) > 0 && static_cast<size_t>(state.range(1)) < keys.size()) keys.resize(state.range(1));
  if (keys.empty()) {
    state.SkipWithError("no bundle among the first heads");
    return;
  }
  for (auto _ : state) {
    auto r = BundleTotalsCtx(Context::Background(), *db, tab.sql, tab.args, kAccounts, keys);
    if (!r || r->size() < keys.size()) state.SkipWithError("bundle totals failed");
  }
  state.counters["keys"] = static_cast<double>(keys.size());
}
// First argument 1: through the tab summary; 0: the general query, for the
// ratio. Second: how many of the bundles are asked for (0: all; a lazy first
// page leaves a few pending).
BENCHMARK(BM_BundleTotals)->Args({1, 3})->Args({0, 3})->Args({1, 0})->Args({0, 0})->Unit(benchmark::kMillisecond);

void BM_TabStats(benchmark::State& state) {
  auto db = Open();
  for (auto _ : state) {
    auto r = TabStats(*db, kAccounts);
    if (!r || r->empty()) state.SkipWithError("tab stats failed");
  }
}
BENCHMARK(BM_TabStats)->Unit(benchmark::kMillisecond);

// The same statistics counted from the messages (what the summary replaces
// and the answer while it is stale), for the ratio in one run.
void BM_TabStatsByScan(benchmark::State& state) {
  auto db = Open();
  for (auto _ : state) {
    std::map<std::string, TabStat> got;
    Error err = db->WithReadConn(Context::Background(), [&](Conn& c) -> Error {
      auto r = TabStatsByScan(c, kAccounts);
      if (!r) return r.error();
      got = *r;
      return Error();
    });
    if (err || got.empty()) state.SkipWithError("tab stats by scan failed");
  }
}
BENCHMARK(BM_TabStatsByScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::db

BENCHMARK_MAIN();
