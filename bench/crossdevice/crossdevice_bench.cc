// The cross-device engine's local costs on a generated 100,000-message
// database of one account:
//
//   BM_EnqueueChange        one recorded change (clock tick, outbox row,
//                           applied clock); p99 as a counter
//   BM_PendingDrainSkip     a drain after a full pass with nothing changed
//   BM_PendingDrainFull     a full pass over 10,000 buffered records whose
//                           messages are all stored
//   BM_ApplyPulled          20,000 pulled per-message records through the
//                           clock test, routing and application
//   BM_FeedPage             one feed page of 500 rows, with deletions and
//                           bodies the device has left out
//
// The database is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-crossdevice) and reused.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/common/bench_util.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/crossdevice/pending.h"
#include "core/db/messages/feed.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {
namespace {

// The sizes depend on each other. Buffered records name every 7th message, up to 70,000, and
// pulled ones every 5th, up to 99,996. With fewer messages, buffered records could name some that
// are not stored; with more pulled records, the numbers would wrap and repeat.
constexpr int kMessages = 100000;
constexpr int kBuffered = 10000;
constexpr int kPulled = 20000;

void Generate(db::Database& d) {
  if (bench::Generated(d, kMessages)) return;
  const int64_t account = bench::AddIMAPAccount(d, "Personal", "imap.example.com", 993);
  bench::Exec(d, "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
              {account});
  bench::Exec(d,
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
              "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
              "preview, timestamp, folder_name, is_read) SELECT 'm' || i, ?, (SELECT id FROM folders LIMIT 1), i, "
              "'<m' || i || '@example.com>', 'Ann', 'ann@example.com', 'Subject ' || i, 'Preview', "
              "strftime('%Y-%m-%dT%H:%M:%SZ', 1672531200 + i * 60, 'unixepoch'), 'INBOX', 0 FROM n",
              {kMessages, account});
  // Only even uids get a body, so half of the messages have one and a feed page meets both kinds.
  bench::Exec(d,
              "INSERT INTO email_bodies (email_id, content) SELECT id, 'Body of ' || id FROM emails "
              "WHERE uid % 2 = 0");
  // The setting is stored in the database, so later runs that return early above still have it.
  bench::Check(db::SetUserSetting(d, "global", "crossdevice_sync.enabled", "1"));
}

// All benchmarks here share this one open database and its drain state. What one leaves behind,
// the next one finds, which is why each resets what it depends on.
std::shared_ptr<db::Database> Bench() {
  static std::shared_ptr<db::Database> d = bench::OpenGenerated("crossdevice", Generate);
  return d;
}

// Has the same shape as the clocks Buffer assembles in SQL: wall 5 and n 7 give "5-7-bench".
std::string Clock(int64_t wall, int64_t n) { return std::to_string(wall) + "-" + std::to_string(n) + "-bench"; }

// Fresh buffered records for messages 1..kBuffered, with clocks later
// than any applied before.
void Buffer(db::Database& d, int64_t wall) {
  // Leftovers go first, so the buffer holds exactly this round's records.
  bench::Exec(d, "DELETE FROM pending_metadata");
  bench::Exec(d,
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
              "INSERT INTO pending_metadata (account_email, message_id, namespace, payload, hlc, deleted, "
              "received_at) SELECT 'me@example.com', '<m' || (i * 7) || '@example.com>', 'email_read', "
              "'{\"value\":true}', ? || '-' || i || '-bench', 0, i FROM n",
              {kBuffered, std::to_string(wall)});
  // The rows were written with plain SQL, so the generation is raised by hand; otherwise a drain
  // could take the buffer for unchanged.
  d.pendingDrain.gen.fetch_add(1);
}

// The keys cycle through 500 tabs, so 2,000 iterations record each of them four times, and most
// calls meet a key that was changed before.
void BM_EnqueueChange(benchmark::State& state) {
  auto d = Bench();
  MetasyncService metasync(d);
  std::vector<double> us;
  int64_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    metasync.EnqueueChange("split_inbox_rule", "group|tab" + std::to_string(++i % 500), R"({"query":"x"})", false);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  auto s = bench::SpreadOf(us);
  state.counters["p95_us"] = s.p95;
  // SpreadOf sorted its own copy, so the series is sorted again here. With 2,000 samples the p99
  // is the element at index 1,980.
  std::sort(us.begin(), us.end());
  state.counters["p99_us"] = us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
  // Empties the outbox so that recorded changes do not pile up in the reused database.
  bench::Check(db::ClearOutbox(*d));
}
BENCHMARK(BM_EnqueueChange)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_PendingDrainSkip(benchmark::State& state) {
  auto d = Bench();
  Buffer(*d, 1);
  // Nothing applies: the records are older than what is applied.
  bench::Exec(*d, "DELETE FROM pending_metadata WHERE rowid > 1");
  // No generated message has this id, so a pass finds nothing to apply the record to.
  bench::Exec(*d, "UPDATE pending_metadata SET message_id = '<absent@example.com>'");
  // Forgets any earlier pass, so the untimed drain below does the full work and the loop times
  // only the repeats.
  d->pendingDrain.have = false;
  auto first = DrainReadyPendingMetadataCtx(Context(), *d);
  bench::Check(first ? Error() : first.error());
  for (auto _ : state) {
    auto n = DrainReadyPendingMetadataCtx(Context(), *d);
    benchmark::DoNotOptimize(n);
  }
  // The count belongs to the shared database object and is not reset here, so it also includes
  // skips from earlier calls of this function.
  state.counters["skips"] = static_cast<double>(d->pendingDrain.skips.load());
}
BENCHMARK(BM_PendingDrainSkip)->Unit(benchmark::kMicrosecond);

// The database is reused between runs: clocks applied by an earlier run
// would make this run's records stale.
void ForgetAppliedClocks(db::Database& d) { bench::Exec(d, "DELETE FROM metasync_applied_hlc"); }

void BM_PendingDrainFull(benchmark::State& state) {
  auto d = Bench();
  ForgetAppliedClocks(*d);
  // The wall part rises before each round, giving 2000000000001, then 2000000000002. Clocks that
  // stayed the same would make the second round's records no newer than those the first applied.
  int64_t wall = 2'000'000'000'000;
  int64_t applied = 0;
  for (auto _ : state) {
    // Refilling the buffer is kept out of the timing; only the drain counts.
    state.PauseTiming();
    Buffer(*d, ++wall);
    d->pendingDrain.have = false;
    state.ResumeTiming();
    auto n = DrainReadyPendingMetadataCtx(Context(), *d);
    // Keeps the count of the last pass that succeeded, or 0 when none did.
    if (n) applied = *n;
  }
  state.counters["applied"] = static_cast<double>(applied);
}
BENCHMARK(BM_PendingDrainFull)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyPulled(benchmark::State& state) {
  auto d = Bench();
  auto metasync = std::make_shared<MetasyncService>(d);
  CrossDeviceSyncService engine(d, metasync, nullptr);
  ForgetAppliedClocks(*d);
  int64_t wall = 3'000'000'000'000;
  int64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++wall;
    std::vector<metasync::SyncRecord> records;
    records.reserve(kPulled);
    for (int i = 0; i < kPulled; ++i) {
      // The numbers run 1, 6, 11 up to 99,996 without a repeat, so each record has a message of
      // its own. Odd i sets a read flag and even i a note, 10,000 of each.
      const std::string mid = "<m" + std::to_string(1 + (i * 5) % kMessages) + "@example.com>";
      records.push_back({i % 2 ? "email_read" : "email_notes", LogicalKey("me@example.com", mid),
                         i % 2 ? R"({"value":true})" : R"({"note":"seen elsewhere"})", Clock(wall, i), false,
                         "other"});
    }
    state.ResumeTiming();
    applied = 0;
    for (const auto& r : records) {
      // Each record's clock is observed before the record is applied, and both steps are timed.
      metasync->Observe(r.HLC);
      applied += engine.applyOrPark(r);
    }
  }
  state.counters["applied"] = static_cast<double>(applied);
}
BENCHMARK(BM_ApplyPulled)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FeedPage(benchmark::State& state) {
  auto d = Bench();
  db::Row acct = d->QueryRow("SELECT id FROM accounts LIMIT 1");
  const int64_t account = acct.Int64(0);
  db::CloudPullOptions opts;
  opts.Tombstones = true;
  opts.OmitSeenBodies = true;
  auto head = db::EmailFeedHead(*d);
  // Starts in the middle of the feed, or at its beginning when the head cannot be read. The
  // position never advances, so every iteration reads the same page.
  const int64_t since = head ? *head / 2 : 0;
  size_t rows = 0;
  for (auto _ : state) {
    auto page = db::ListEmailsForCloudPullOpts(*d, account, since, 500, opts);
    if (page) rows = page->rows.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FeedPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::services::crossdevice

BENCHMARK_MAIN();
