// Figures of the cloud mirror, the desktop's puller against the hub's real
// mail routes on loopback over the real per-user engine (the test harness's
// hub), with the puller's own pacing:
//
//   BM_EnableOnLargeAccount   cloud mode switched on for a 100,000-row
//                             account: seconds until the newest 200 rows are
//                             stored here (goal <= 3 s), then until every
//                             row is (goal <= 2 min), and the backfill's
//                             ingest rate (goal >= 2,000 rows/s); beside it
//                             the floor, Python's sqlite3 inserting the same
//                             rows into a fresh database of the same schema
//                             (holding the mirror's accounts and folders) in
//                             500-row transactions (goal: full mirror <=
//                             1.2x; CLOUDPULL_BENCH_NO_REFERENCE=1 skips it)
//   BM_LivePull               600 new rows on a caught-up account: rows/s
//                             of the live pull (goal >= 600; its pacing caps
//                             it at 800)
//   BM_IdleCycle              three caught-up accounts, live stream up: CPU
//                             time of one idle cycle, and the share of one
//                             core at the run loop's idle cadence of a cycle
//                             a minute (goal < 1 %)
//
// The hub runs in this process, so CPU figures include its side. Every file
// is written under a temporary directory removed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "core/base/json.h"
#include "core/services/cloudpull/hub_harness_test.h"

#ifndef KESTIVA_STORE_BENCH_REFERENCE
#define KESTIVA_STORE_BENCH_REFERENCE "bulk_upsert_reference.py"
#endif

namespace kestiva::services::cloudpull {
namespace {

using testhub::Desk;
using testhub::Hub;
using Steady = std::chrono::steady_clock;

double Seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

int64_t HubHead(Hub& hub, int64_t account) {
  db::Row r = hub.UserDB().QueryRow("SELECT MAX(feed_seq) FROM emails WHERE account_id = ?", {account});
  return r.ok() ? r.Int64(0) : 0;
}

// The rows the mirror stored, as the store bench's reference reads them:
// one JSON array of the 31 insert values a line, in store order.
void DumpRows(db::Database& d, int64_t account, const std::string& path) {
  auto rows = d.Query(
      "SELECT id, account_id, folder_id, uid, message_id, sender_name, sender_email, sender_avatar, subject, "
      "preview, timestamp, is_read, is_important, has_attachment, labels, split_inbox_id, folder_name, "
      "attachment_count, attachment_metadata, is_deleted, provider_message_id, in_reply_to, thread_id, "
      "gmail_thread_id, to_addrs, email_references, cc_addrs, list_unsubscribe, precedence, list_unsubscribe_post, "
      "effective_ts FROM emails WHERE account_id = ? ORDER BY rowid",
      {account});
  if (!rows) return;
  std::ofstream out(path);
  constexpr int kInts[] = {1, 2, 3, 11, 12, 13, 17, 19};
  while (rows->Next()) {
    Json line = Json::array();
    for (int i = 0; i < 31; ++i) {
      if (rows->IsNull(i)) {
        line.push_back(nullptr);
      } else if (std::find(std::begin(kInts), std::end(kInts), i) != std::end(kInts)) {
        line.push_back(rows->Int64(i));
      } else {
        line.push_back(rows->Text(i));
      }
    }
    out << DumpJSON(line) << "\n";
  }
}

// Seconds the Python floor took for `n` rows, or a negative number.
double RunReference(const std::string& db_path, const std::string& rows_path, int64_t n) {
  const std::string cmd = std::string("python3 ") + KESTIVA_STORE_BENCH_REFERENCE + " --db '" + db_path +
                          "' --rows '" + rows_path + "' --chunk 500 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "cloudpull reference failed: %s\n", out.c_str());
    return -1;
  }
  const size_t at = out.find("RESULT rows_per_s=");
  if (at == std::string::npos) return -1;
  const double rate = std::atof(out.c_str() + at + 18);
  return rate > 0 ? static_cast<double>(n) / rate : -1;
}

// The run loop's turns: a cycle, then the next at once while one reports
// more to do.
CycleResult Cycle(Desk& desk) { return desk.puller->pullCloudMailCycle(Context::Background()); }

void BM_EnableOnLargeAccount(benchmark::State& state) {
  for (auto _ : state) {
    Hub hub;
    Desk desk;
    desk.Open(hub.url());
    desk.puller->Pace = nullptr;  // the real pause between chunks
    const int64_t account = hub.Account();
    const int64_t inbox = hub.Folder(account, "INBOX", "inbox");
    constexpr int kRows = 100000;
    hub.PutMany(account, inbox, kRows, "b");
    desk.host->heads = {{testhub::kMe, HubHead(hub, account)}};
    desk.host->live = true;
    const bool reference = !std::getenv("CLOUDPULL_BENCH_NO_REFERENCE");

    auto newest = [&] {
      return desk.Count(
          "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "SELECT COUNT(*) FROM emails WHERE message_id IN (SELECT '<b-' || i || '@hub>' FROM n)",
          {kRows - 200, kRows - 1});
    };
    auto local = [&] { return desk.Count("SELECT COUNT(*) FROM emails WHERE account_id = ?", {desk.account}); };
    // The page lists the newest rows once the feed phase stored them, in
    // the middle of a cycle: a watcher reads the database as the page would.
    const auto start = Steady::now();
    std::atomic<double> newest_at{-1};
    std::atomic<int64_t> rows_at_newest{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done && newest() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      newest_at = Seconds(start);
      rows_at_newest = local();
    });
    int cycles = 0;
    while (local() < kRows && cycles < 10000) {
      Cycle(desk);
      ++cycles;
    }
    done = true;
    watch.join();
    const double backfill_from = newest_at;
    const int64_t rows_at_backfill = rows_at_newest;
    const double all_at = Seconds(start);
    state.counters["newest200_s"] = newest_at.load();
    state.counters["full_mirror_s"] = all_at;
    state.counters["backfill_rows_per_s"] =
        all_at > backfill_from ? static_cast<double>(local() - rows_at_backfill) / (all_at - backfill_from) : 0;
    state.counters["cycles"] = cycles;
    state.counters["rows"] = static_cast<double>(local());
    if (reference) {
      const std::string rows_path = desk.dir.path() + "/rows.jsonl";
      DumpRows(*desk.db, desk.account, rows_path);
      // The floor's database starts as the mirror's did: a fresh schema
      // (a file emptied of 100,000 rows keeps their pages and is slower
      // to fill), given the mirror's groups, accounts and folders.
      const std::string snapshot = desk.dir.path() + "/mirror-snapshot.db";
      const std::string ref_dir = desk.dir.path() + "/reference";
      const std::string ref_db = ref_dir + "/kestiva.db";
      std::filesystem::create_directories(ref_dir);
      if (auto copied = desk.db->Exec("VACUUM INTO ?", {snapshot}); !copied) {
        std::fprintf(stderr, "cloudpull reference: %s\n", copied.error().Message().c_str());
      }
      if (auto fresh = db::OpenMailDatabase(ref_dir)) {
        Error err = (*fresh)->WithWriteConn(Context::Background(), [&](db::Conn& c) -> Error {
          if (auto r = c.Exec("ATTACH ? AS mirror", {snapshot}); !r) return r.error();
          for (const char* sql : {"INSERT OR IGNORE INTO account_groups SELECT * FROM mirror.account_groups",
                                  "INSERT OR IGNORE INTO accounts SELECT * FROM mirror.accounts",
                                  "INSERT OR IGNORE INTO folders SELECT * FROM mirror.folders"}) {
            if (auto r = c.Exec(sql); !r) return r.error();
          }
          if (auto r = c.Exec("DETACH mirror"); !r) return r.error();
          return {};
        });
        if (err) std::fprintf(stderr, "cloudpull reference: %s\n", err.Message().c_str());
        db::Row left = (*fresh)->QueryRow("SELECT COUNT(*) FROM emails");
        if (!left.ok() || left.Int64(0) != 0) std::fprintf(stderr, "cloudpull reference: fresh schema holds mail\n");
        Ignore((*fresh)->Close());
      }
      const double ref = RunReference(ref_db, rows_path, local());
      if (ref > 0) {
        state.counters["reference_s"] = ref;
        state.counters["ratio"] = all_at / ref;
        std::printf("full mirror of %lld rows %.1f s; Python sqlite3 into a fresh schema, 500-row "
                    "transactions, %.1f s; ratio %.2fx (goal <= 1.2x)\n",
                    static_cast<long long>(local()), all_at, ref, all_at / ref);
        std::fflush(stdout);
      }
    }
  }
}
BENCHMARK(BM_EnableOnLargeAccount)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LivePull(benchmark::State& state) {
  Hub hub;
  Desk desk;
  desk.Open(hub.url());
  desk.puller->Pace = nullptr;
  const int64_t account = hub.Account();
  const int64_t inbox = hub.Folder(account, "INBOX", "inbox");
  hub.PutMany(account, inbox, 10, "seed");
  desk.host->live = true;
  Cycle(desk);
  int round = 0;
  int64_t rows = 0;
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    hub.PutMany(account, inbox, 600, "live" + std::to_string(round++));
    state.ResumeTiming();
    const auto start = Steady::now();
    cloudPullActivity activity(desk.puller.get(), {desk.account});
    auto got = desk.puller->pullCloudAccount(Context::Background(), activity, desk.Acct());
    secs += Seconds(start);
    rows += got.applied;
  }
  state.counters["rows_per_s"] = secs > 0 ? static_cast<double>(rows) / secs : 0;
}
BENCHMARK(BM_LivePull)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleCycle(benchmark::State& state) {
  Hub hub;
  Desk desk;
  desk.Open(hub.url());
  std::map<std::string, int64_t> heads;
  for (const std::string who : {"me@example.com", "two@example.com", "three@example.com"}) {
    const int64_t account = hub.Account(who);
    hub.PutMany(account, hub.Folder(account, "INBOX", "inbox"), 50, who);
    if (who != testhub::kMe) desk.AddAccount(who);
    heads[who] = HubHead(hub, account);
  }
  desk.host->heads = heads;
  desk.host->live = true;
  // Catch up, including the once-only catalogue and tombstone walks.
  for (int i = 0; i < 3; ++i) Cycle(desk);
  const double cpu0 = CPUSeconds();
  int64_t cycles = 0;
  for (auto _ : state) {
    Cycle(desk);
    ++cycles;
  }
  const double per_cycle = (CPUSeconds() - cpu0) / static_cast<double>(cycles);
  state.counters["cpu_ms_per_cycle"] = per_cycle * 1000;
  state.counters["cpu_percent_at_1_per_min"] = per_cycle / 60.0 * 100;
}
BENCHMARK(BM_IdleCycle)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestiva::services::cloudpull

BENCHMARK_MAIN();
