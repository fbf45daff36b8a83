// Re-sorting a group's recent mail and bundle totals on a generated
// 200,000-message database of one group with two accounts, spread over
// 900 days so that the last 90 hold about 20,000 messages.
//
//   BM_RecategorizeRecent/1  every recent row changes tab (all written)
//   BM_RecategorizeRecent/0  nothing changes (the walk alone)
//   BM_BundleTotals          the totals of the bundles among the first 400
//                            heads of "imbox", computed through the shared
//                            request and stored in the cache
//   BM_BundleTotalsFill      a listing's pending bundle rows completed from
//                            the cache
//
// The passes' pauses between progress steps are not part of this: the
// benchmark calls the per-message pass without a progress callback. The
// database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-tabs-recat) and reused.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "bench/common/bench_util.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/db/tabs/tabs.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/lists.h"
#include "core/services/tabs/bundles/bundles.h"
#include "core/services/tabs/manage/split_inbox_service.h"

namespace kestiva::services::tabs {
namespace {

constexpr int kMessages = 200000;
constexpr int64_t kSpanMinutes = 900LL * 24 * 60;
// The generated mail ends here; "recent" is the 90 days before it.
const TimePoint kAnchor = TimePoint(std::chrono::seconds(1735689600));  // 2025-01-01

std::string Since() { return FormatRFC3339(kAnchor - std::chrono::hours(24 * 90)); }

void Generate(db::Database& d) {
  if (bench::Generated(d, kMessages)) return;
  auto run = [&](const std::string& sql, const db::Args& args = {}) { bench::Exec(d, sql, args); };
  run("INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')");
  for (int a : {1, 2}) {
    run("INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES (?, 1, ?, "
        "'imap', 'imap.example.com', 993)",
        {a, "me" + std::to_string(a) + "@example.com"});
    const char* types[] = {"inbox", "sent", "archive", "trash"};
    for (int f = 0; f < 4; ++f) {
      run("INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (?, ?, ?, ?)",
          {a * 10 + f, a, std::string(f == 0 ? "INBOX" : types[f]), std::string(types[f])});
    }
  }
  bench::AddCustomTabs(d, 1);
  for (int s = 0; s < 20; ++s) {
    run("INSERT OR IGNORE INTO bundle_rules (account_id, sender_email, mode) VALUES (?, ?, ?)",
        {1 + s % 2, "s" + std::to_string(s) + "@shop.example", s % 3 ? "sender" : "sender_subject"});
  }
  std::mt19937 rng(11);
  int thread = 0, left = 0, account = 1;
  std::string tid;
  for (int start = 0; start < kMessages; start += 5000) {
    bench::Check(d.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = start; i < start + 5000 && i < kMessages; ++i) {
        if (left == 0) {
          ++thread;
          left = 1 + static_cast<int>(rng() % 4);
          tid = "<t" + std::to_string(thread) + "@bench>";
          account = 1 + static_cast<int>(rng() % 2);
        }
        --left;
        int64_t minutes_back = kSpanMinutes - static_cast<int64_t>(i) * kSpanMinutes / kMessages;
        std::string ts = FormatRFC3339(kAnchor - std::chrono::minutes(minutes_back));
        int kind = static_cast<int>(rng() % 10);
        std::string sender = kind < 2   ? "s" + std::to_string(rng() % 40) + "@shop.example"
                             : kind < 3 ? "editor" + std::to_string(rng() % 20) + "@news.example"
                                        : "p" + std::to_string(rng() % 3000) + "@people.example";
        std::string subject =
            rng() % 20 == 0 ? "Your invoice " + std::to_string(i) : "Subject " + std::to_string(thread % 500);
        int64_t folder = account * 10 + (rng() % 10 == 0 ? 2 : 0);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, effective_ts, thread_id, split_inbox_id, folder_name, is_read, is_deleted) "
            "VALUES (?, ?, ?, ?, ?, 'Someone', ?, ?, 'preview text', ?, ?, ?, 'imbox', 'INBOX', ?, 0)",
            {"m" + std::to_string(i), account, folder, i + 1, "<m" + std::to_string(i) + "@bench>", sender, subject, ts,
             ts, tid, rng() % 3 != 0});
        if (!r) return r.error();
      }
      return Error();
    }));
  }
}

std::shared_ptr<db::Database> Open() {
  static std::shared_ptr<db::Database> d = [] { return bench::OpenGenerated("tabs-recat", Generate); }();
  return d;
}

std::shared_ptr<SplitInboxService> Service() {
  auto svc = std::make_shared<SplitInboxService>();
  svc->DB = Open();
  return svc;
}

// Argument 1: every recent row is first put in a tab the walk never gives
// it, so the pass writes them all; 0: the rows already hold their tabs.
void BM_RecategorizeRecent(benchmark::State& state) {
  auto svc = Service();
  auto& d = *svc->DB;
  int64_t rows = 0, changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (state.range(0) == 1) {
      auto r = d.Exec("UPDATE emails SET split_inbox_id = 'paper_trail' WHERE timestamp >= ?", {Since()});
      if (!r) state.SkipWithError("reset failed");
    } else {
      auto list = db::ListEmailDBsByGroupSince(d, 1, Since());
      if (list) (void)svc->recategorizeEmailList(Context::Background(), 1, *list, nullptr, "", nullptr);
    }
    state.ResumeTiming();
    auto list = db::ListEmailDBsByGroupSince(d, 1, Since());
    if (!list) {
      state.SkipWithError("list failed");
      break;
    }
    auto out = svc->recategorizeEmailList(Context::Background(), 1, *list, nullptr, "", nullptr);
    if (!out) {
      state.SkipWithError("pass failed");
      break;
    }
    rows = static_cast<int64_t>(list->size());
    changed = out->changed;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_RecategorizeRecent)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<db::BundleKey> FirstScreensBundles(db::Database& d) {
  db::SqlCond tab = db::TabScope("imbox");
  auto page = db::ListBundleHeads(d, tab.sql, tab.args, {1, 2}, 400, 0);
  std::vector<db::BundleKey> keys;
  if (page) {
    for (const db::Email& e : *page) {
      if (e.IsBundle) keys.push_back({e.BundleSender, e.BundleSubjectKey});
    }
  }
  return keys;
}

void BM_BundleTotals(benchmark::State& state) {
  BundleTotals totals;
  totals.DB = Open();
  std::vector<db::BundleKey> keys = FirstScreensBundles(*totals.DB);
  db::EmailFilter f;
  f.SplitInboxID = "imbox";
  f.GroupID = 1;
  for (auto _ : state) {
    auto r = totals.GetBundleTotals(Context::Background(), &f, keys);
    if (!r || r->empty()) state.SkipWithError("bundle totals failed");
  }
  state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_BundleTotals)->Unit(benchmark::kMillisecond);

void BM_BundleTotalsFill(benchmark::State& state) {
  BundleTotals totals;
  totals.DB = Open();
  auto& d = *totals.DB;
  std::vector<db::BundleKey> keys = FirstScreensBundles(d);
  db::EmailFilter f;
  f.SplitInboxID = "imbox";
  f.GroupID = 1;
  if (!totals.GetBundleTotals(Context::Background(), &f, keys)) state.SkipWithError("bundle totals failed");
  db::SqlCond tab = db::TabScope("imbox");
  std::string scope = bundleTotalsScope({1, 2}, tab.sql, tab.args);
  std::vector<db::Email> pending;
  for (const db::BundleKey& k : keys) {
    db::Email e;
    e.IsBundle = true;
    e.BundleTotalsPending = true;
    e.BundleSender = k.Sender;
    e.BundleSubjectKey = k.SubjectKey;
    pending.push_back(e);
  }
  for (auto _ : state) {
    std::vector<db::Email> rows = pending;
    totals.cache().fill(d.WriteGeneration(), scope, rows);
    if (!rows.empty() && rows[0].BundleTotalsPending) state.SkipWithError("cache missed");
  }
}
BENCHMARK(BM_BundleTotalsFill)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestiva::services::tabs

BENCHMARK_MAIN();
