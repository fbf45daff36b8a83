// Watches and work items on a generated mailbox of 200,000 messages (in a
// temporary folder, removed at the end):
//
//   BM_TermSweepFirst   the term path over the 300 newest messages with 5
//                       group watches, every pair still to test (the scan
//                       marks are cleared before each run);
//   BM_TermSweepRepeat  the same sweep again: every pair is marked;
//   BM_ClaimBesideWrite a foreground write (a message marked read) while a
//                       second thread claims work items and writes their
//                       status without pause; the p50/p95/max wait of the
//                       foreground write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/db/watches/watches.h"
#include "core/db/work/work.h"
#include "core/services/watch/watch_service.h"

namespace kestiva {
namespace {

struct Corpus {
  std::string dir;
  std::shared_ptr<db::Database> db;
  int64_t group = 0, account = 0;
  ~Corpus() {
    if (db) Ignore(db->Close());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Corpus& TheCorpus() {
  static Corpus c = [] {
    Corpus c;
    char tmpl[] = "/tmp/kestiva-watch-bench-XXXXXX";
    c.dir = mkdtemp(tmpl);
    auto db = db::OpenMailDatabase(c.dir);
    if (!db) std::exit(1);
    c.db = *db;
    db::NewAccountGroup ng;
    ng.Name = "Bench";
    auto g = db::CreateAccountGroup(*c.db, ng);
    db::NewAccount na;
    na.GroupID = g->ID;
    na.Email = "me@bench.example";
    na.Provider = "imap";
    na.IMAPHost = "imap.bench.example";
    na.IMAPPort = 993;
    auto a = db::CreateAccount(*c.db, na);
    c.group = g->ID;
    c.account = a->ID;
    auto f = c.db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                        {c.account});
    // Subjects and previews with the watched words here and there, so
    // some pairs match and most do not.
    auto r = c.db->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, thread_id, is_deleted, is_read) "
        "SELECT 'm' || i, ?, ?, i, '<m' || i || '@bench>', 'Sender', 's' || (i % 500) || '@corp.example', "
        "CASE i % 7 WHEN 0 THEN 'Contract signed for project ' || i WHEN 1 THEN 'Budget review ' || i "
        "ELSE 'Weekly update ' || i END, "
        "'Notes on the board meeting and the invoice for quarter ' || (i % 4), "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 1672531200 + i * 60, 'unixepoch'), 't' || (i / 3), 0, 0 FROM n",
        {c.account, f->last_insert_id});
    if (!r) {
      std::fprintf(stderr, "generate: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
    for (const char* p : {"contract signed", "budget review", "board meeting invoice", "quarterly forecast",
                          "offer accepted"}) {
      if (!db::AddWatchPrompt(*c.db, c.group, "group", "", p)) std::exit(1);
    }
    return c;
  }();
  return c;
}

void BM_TermSweepFirst(benchmark::State& state) {
  Corpus& c = TheCorpus();
  services::watch::WatchService svc;
  svc.DB = c.db;
  int found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Ignore(c.db->Exec("DELETE FROM watch_scans"));
    Ignore(c.db->Exec("DELETE FROM watch_hits"));
    state.ResumeTiming();
    auto got = svc.EvaluateWatches(c.group, 0, 300);
    if (got) found = *got;
  }
  state.counters["findings"] = found;
}

void BM_TermSweepRepeat(benchmark::State& state) {
  Corpus& c = TheCorpus();
  services::watch::WatchService svc;
  svc.DB = c.db;
  Ignore(svc.EvaluateWatches(c.group, 0, 300));
  for (auto _ : state) benchmark::DoNotOptimize(svc.EvaluateWatches(c.group, 0, 300));
}

void BM_ClaimBesideWrite(benchmark::State& state) {
  Corpus& c = TheCorpus();
  for (int i = 0; i < 5000; ++i) Ignore(db::CreateWorkItem(*c.db, c.group, "t", "job", ""));
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) {
      auto claimed = db::ClaimWorkItem(*c.db);
      if (!claimed || !*claimed) {
        Ignore(c.db->Exec("UPDATE work_items SET status = 'queued'"));
        continue;
      }
      Ignore(db::SetWorkItemStatus(*c.db, (*claimed)->ID, "done", std::string(2000, 'r'), ""));
    }
  });
  std::vector<double> waits;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    c.db->BeginForegroundWrite();
    Ignore(c.db->Exec("UPDATE emails SET is_read = 1 - is_read WHERE id = ?", {std::string("m") + std::to_string(++n % 200000 + 1)}));
    c.db->EndForegroundWrite();
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  worker.join();
  std::sort(waits.begin(), waits.end());
  auto pct = [&](double p) { return waits[std::min(waits.size() - 1, static_cast<size_t>(p * waits.size()))]; };
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["max_ms"] = waits.back();
}

BENCHMARK(BM_TermSweepFirst)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TermSweepRepeat)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimBesideWrite)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva

BENCHMARK_MAIN();
