// A fresh desktop catching up on the read flags another desktop left at the
// hub: desktop A records one "email_read" change for each of N messages and
// pushes them to the fake hub; desktop B, holding the same N messages, pairs
// and runs cycles until one pulls nothing. Timed from B's first cycle to its
// last; N is 10,000 and 50,000 (CATCHUP_BENCH_SIZES, comma-separated).
//
// In the same run, catchup_reference.py applies the same records to a copy
// of B's database taken just before its catch-up, with Python's sqlite3, the
// same pragmas and 500 records a transaction, finding each message through
// the index the program probes (it prints its plan and stops on a walk of
// every message) (the floor; target: B <= 1.5x,
// and B's rate the same at both sizes). CATCHUP_BENCH_NO_REFERENCE=1 skips
// it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/common/bench_util.h"
#include "core/base/json.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/open.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"
#include "testing/tempdir.h"

#ifndef KESTIVA_CATCHUP_REFERENCE
#define KESTIVA_CATCHUP_REFERENCE "catchup_reference.py"
#endif

namespace kestiva::services::crossdevice {
namespace {

using Steady = std::chrono::steady_clock;

template <class T>
T Check(Result<T> r) {
  if (!r) bench::Check(r.error(), "catch-up");
  return std::move(*r);
}

std::string MessageID(int64_t i) { return "<m" + std::to_string(i) + "@example.com>"; }

struct Desk {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<MetasyncService> metasync;
  std::shared_ptr<CrossDeviceSyncService> engine;

  void Open(const std::string& dir, const std::string& hub, int64_t messages) {
    std::filesystem::create_directories(dir);
    db = Check(db::OpenMailDatabase(dir));
    const int64_t account = bench::AddIMAPAccount(*db, "Personal", "imap.example.com", 993);
    bench::Exec(*db, "UPDATE account_groups SET group_uuid = 'bench-group'");
    bench::Exec(*db, "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                {account});
    if (messages > 0) {
      bench::Exec(*db,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                  "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
                  "subject, preview, timestamp, folder_name, is_read) SELECT 'm' || i, ?, (SELECT id FROM folders "
                  "LIMIT 1), i, '<m' || i || '@example.com>', 'Ann', 'ann@example.com', 'Subject ' || i, "
                  "'Preview', strftime('%Y-%m-%dT%H:%M:%SZ', 1672531200 + i * 60, 'unixepoch'), 'INBOX', 0 FROM n",
                  {messages, account});
    }
    bench::Check(db::SetUserSetting(*db, "global", "crossdevice_sync.enabled", "1"));
    bench::Check(db::SetUserSetting(*db, "cloud_group", "bench-group", "1"));
    metasync = std::make_shared<MetasyncService>(db);
    engine = std::make_shared<CrossDeviceSyncService>(db, metasync, nullptr);
    bench::Check(engine->SetServerURL(hub));
  }
};

// Runs the Python floor; its seconds, or a negative number when it failed.
double RunReference(const std::string& db_path, const std::string& records_path) {
  const std::string cmd = std::string("python3 ") + KESTIVA_CATCHUP_REFERENCE + " '" + db_path + "' '" +
                          records_path + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "catch-up reference failed: %s\n", out.c_str());
    return -1;
  }
  // The floor's own check of its lookup's plan, shown so a reader can judge the peer.
  if (size_t at = out.find("reference plan"); at != std::string::npos) {
    std::printf("  %s", out.substr(at, out.find('\n', at) + 1 - at).c_str());
  }
  const size_t at = out.rfind("reference: ");
  double secs = -1;
  long long n = 0;
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "reference: %lld records in %lf s", &n, &secs) != 2) {
    return -1;
  }
  return secs;
}

void BM_CatchUp(benchmark::State& state) {
  const int64_t n = state.range(0);
  ::setenv("KESTIVA_ENCRYPTION_KEY", "catchup-bench-key", 0);
  testing::TempDir dir("kestiva-bench-catchup");
  auto hub = Check(testing::FakeHub::Start("no-shared-token"));
  auto records = testing::FakeHubRecords::Attach(*hub);
  auto pairing = testing::FakeHubPairing::Attach(*hub);
  Desk a, b;
  a.Open(dir.path() + "/a", hub->BaseURL(), 0);
  b.Open(dir.path() + "/b", hub->BaseURL(), n);

  // B joins before A records anything, so it holds the group's key when
  // the timed pull starts, and its cursor is at the feed's start.
  const std::string code = Check(a.engine->PairNew(Context()));
  bench::Check(b.engine->PairClaim(Context(), code), "claim");
  Check(a.engine->syncNow(Context()));
  Check(b.engine->syncNow(Context()));
  const std::string records_path = dir.path() + "/records.jsonl";
  {
    std::ofstream out(records_path);
    for (int64_t i = 1; i <= n; ++i) {
      const std::string key = LogicalKey("me@example.com", MessageID(i));
      Check(a.metasync->Enqueue("email_read", key, R"({"value":true})", false));
      Json line = {{"ns", "email_read"}, {"key", key}, {"payload", R"({"value":true})"}, {"hlc", "1"}};
      out << line.dump() << "\n";
    }
  }
  while (Check(a.engine->OutboxDepth()) > 0) Check(a.engine->syncNow(Context()));

  const std::string ref_db = dir.path() + "/reference.db";
  bench::Exec(*b.db, "VACUUM INTO ?", {ref_db});

  int64_t pulled = 0, applied = 0, cycles = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    for (;;) {
      auto got = Check(b.engine->syncNow(Context()));
      ++cycles;
      pulled += got.Pulled;
      applied += got.Applied;
      if (got.Pulled == 0) break;
    }
    secs = std::chrono::duration<double>(Steady::now() - t0).count();
  }
  db::Row read = b.db->QueryRow("SELECT count(*) FROM emails WHERE is_read = 1");
  state.counters["applied"] = static_cast<double>(applied);
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["rec_per_s"] = static_cast<double>(applied) / secs;
  std::printf("catch-up of %lld read flags: %.2f s (%.0f records/s), %lld pulled, %lld applied, %lld read after, "
              "%lld cycles\n",
              static_cast<long long>(n), secs, applied / secs, static_cast<long long>(pulled),
              static_cast<long long>(applied), static_cast<long long>(read.ok() ? read.Int64(0) : -1),
              static_cast<long long>(cycles));
  if (!std::getenv("CATCHUP_BENCH_NO_REFERENCE")) {
    const double ref = RunReference(ref_db, records_path);
    if (ref > 0) {
      state.counters["reference_s"] = ref;
      state.counters["ratio"] = secs / ref;
      std::printf("  Python sqlite3 floor, 500-record transactions: %.2f s (%.0f records/s); ratio %.2fx "
                  "(target <= 1.5x)\n",
                  ref, n / ref, secs / ref);
    }
  }
  std::fflush(stdout);
}

std::vector<int64_t> Sizes() {
  std::vector<int64_t> out;
  const char* env = std::getenv("CATCHUP_BENCH_SIZES");
  std::stringstream in(env ? env : "10000,50000");
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(std::stoll(part));
  }
  return out;
}

const bool registered = [] {
  for (int64_t n : Sizes()) {
    benchmark::RegisterBenchmark("BM_CatchUp", BM_CatchUp)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace kestiva::services::crossdevice

BENCHMARK_MAIN();
