// The receipts store and views on a generated 200,000-message database: the
// hub pass's extract writes (10,000 messages, 125 a transaction), the
// reconciliation of 2,000 extracts, one 1,000-row page of the feed read on
// the hub and applied on a device, and a month of 2,000 receipts listed with
// their messages, summed up, and exported as CSV.
//
// The databases are generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-receipts, and -receipts-device for the device) and
// reused by later runs.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/common/bench_util.h"
#include "core/base/text.h"
#include "core/db/receipts/receipts.h"
#include "core/services/receipts/receipts.h"

namespace kestiva::services::receipts {
namespace {

// One shared hub database feeds the benchmarks, and the device database is filled from a page of
// the hub's feed. Whichever benchmark first asks for the hub opens it and generates it if needed,
// and the others get the same handle, so they see what earlier ones wrote. Messages and receipts
// are tied together by number: the same index yields the same ids in the generated rows and in the
// extracts written for them.
constexpr int kMessages = 200000;
constexpr int kMonthReceipts = 2000;
// These start at message 2,000 and end at 11,999, well inside the 200,000 generated, so each write
// names a message that exists.
constexpr int kWrites = 10000;
const TimePoint kStart = std::chrono::sys_days(std::chrono::year(2025) / 1 / 1);

// Three minutes per step, so Stamp(480) is midnight of the second day.
std::string Stamp(int i) { return FormatRFC3339(kStart + std::chrono::minutes(i * 3)); }

// Builds an extract from the message number alone, except for the amount. Number 10 gives a
// shipped order A-10 from Shop 10 in EUR; number 7 gives a paid receipt in USD with no order
// number. The EmailID and MessageID formats must stay the same as those in the INSERT of Generate.
db::ReceiptExtractWrite Write(int i, int64_t amount) {
  kestiva::receipts::Result r;
  r.Kind = i % 5 ? "receipt" : "order";
  r.Status = i % 5 ? "paid" : "shipped";
  r.Vendor = "Shop " + std::to_string(i % 60);
  r.VendorDomain = "shop" + std::to_string(i % 60) + ".example";
  r.HasAmount = true;
  r.AmountMinor = amount;
  r.Currency = i % 7 ? "EUR" : "USD";
  if (i % 5 == 0) r.OrderNumber = "A-" + std::to_string(i);
  db::ReceiptExtractWrite w;
  w.EmailID = "m" + std::to_string(i);
  w.AccountID = 1;
  w.MessageID = "<m" + std::to_string(i) + "@bench>";
  w.Timestamp = Stamp(i);
  w.Result = r;
  return w;
}

// Messages 0..1999 are the month's receipts (stored once); 2,000..11,999
// are what the write benchmark extracts again and again.
void Generate(db::Database& d) {
  // Returning here leaves a filled database as it is, so an edit to the rows below takes effect
  // only in a newly generated one.
  if (bench::Generated(d, kMessages)) return;
  bench::AddIMAPAccount(d, "Personal", "imap.example.com", 993);
  bench::Exec(d, "INSERT OR IGNORE INTO folders (id, account_id, remote_name, folder_type) VALUES (1, 1, 'INBOX', 'inbox')");
  // The fixed seed gives the same read and unread messages at every generation.
  std::mt19937 rng(5);
  for (int start = 0; start < kMessages; start += 5000) {
    bench::Check(d.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = start; i < start + 5000 && i < kMessages; ++i) {
        // The month's receipts fall in January (3 minutes apart).
        std::string ts = i < kMonthReceipts ? Stamp(i) : Stamp(kMonthReceipts * 10 + i);
        // Later messages are pushed out of January: number 2,000 gets Stamp(22000), 66,000 minutes
        // after the start, which is 15 February. The uid is i + 1 because IMAP uids start at 1.
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, effective_ts, split_inbox_id, is_read, is_deleted) VALUES (?, 1, 1, ?, ?, 'Shop', ?, "
            "'Your order', 'thanks for your order', ?, ?, 'imbox', ?, 0)",
            {"m" + std::to_string(i), i + 1, "<m" + std::to_string(i) + "@bench>",
             "orders@shop" + std::to_string(i % 60) + ".example", ts, ts, rng() % 2 == 0});
        if (!r) return r.error();
      }
      return Error();
    }));
  }
  std::vector<db::ReceiptExtractWrite> month;
  for (int i = 0; i < kMonthReceipts; ++i) month.push_back(Write(i, 100 + i));
  bench::Check(db::PutReceiptExtracts(d, month, 1, {}).err, "month receipts");
}

// The static is set up once, on the first call. Callers ask for it before their timed loop, so
// opening and generating are not measured.
std::shared_ptr<db::Database> Hub() {
  static std::shared_ptr<db::Database> d = bench::OpenGenerated("receipts", Generate);
  return d;
}

void BM_PutReceiptExtracts(benchmark::State& state) {
  auto d = Hub();
  int64_t round = 0;
  for (auto _ : state) {
    // Each round changes every amount, so every receipt is rewritten.
    std::vector<db::ReceiptExtractWrite> writes;
    writes.reserve(kWrites);
    ++round;
    // Message 2,000 gets amount 1,000 in round one and 2,000 in round two. Building the entries is
    // part of the measured time.
    for (int i = 0; i < kWrites; ++i) writes.push_back(Write(kMonthReceipts + i, 1000 * round + i));
    db::CountResult r = db::PutReceiptExtracts(*d, writes, 1, {});
    if (r.err) state.SkipWithError(r.err.Message().c_str());
  }
  // Worked out rather than counted: 10,000 writes at 125 each give 80, so the divisor must follow
  // the store's batch size.
  state.counters["transactions"] = static_cast<double>(kWrites) / 125;
}
BENCHMARK(BM_PutReceiptExtracts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReconcileReceiptExtracts(benchmark::State& state) {
  auto d = Hub();
  for (auto _ : state) {
    auto n = db::ReconcileReceiptExtracts(*d, 2000);
    if (!n) state.SkipWithError(n.error().Message().c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReconcileReceiptExtracts)->Unit(benchmark::kMillisecond);

void BM_ReceiptFeedAfter(benchmark::State& state) {
  auto d = Hub();
  for (auto _ : state) {
    auto rows = db::ReceiptFeedAfter(*d, 1, 0, 1000);
    if (!rows || rows->size() != 1000) state.SkipWithError("short page");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReceiptFeedAfter)->Unit(benchmark::kMillisecond);

void BM_ApplyRemoteReceipts(benchmark::State& state) {
  auto page = db::ReceiptFeedAfter(*Hub(), 1, 0, 1000);
  bench::Check(page ? Error() : page.error(), "page");
  static std::shared_ptr<db::Database> device = bench::OpenGenerated("receipts-device", [](db::Database& d) {
    auto have = d.QueryRow("SELECT count(*) FROM accounts");
    // A reused device directory already has its account, and a second one must not be added.
    if (have.ok() && have.Int64(0) > 0) return;
    bench::AddIMAPAccount(d, "Personal", "imap.example.com", 993);
  });
  int64_t cursor = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Puts the device back to its starting state outside the timing, so each apply does the same
    // work instead of meeting the rows of the round before.
    bench::Check(db::ResetRemoteReceipts(Context(), *device, 1, {"bench.cursor"}), "reset");
    state.ResumeTiming();
    auto n = db::ApplyRemoteReceipts(Context(), *device, 1, *page, std::nullopt, "bench.cursor", ++cursor);
    if (!n) state.SkipWithError(n.error().Message().c_str());
  }
}
BENCHMARK(BM_ApplyRemoteReceipts)->Unit(benchmark::kMillisecond);

void BM_MonthList(benchmark::State& state) {
  auto d = Hub();
  for (auto _ : state) {
    // The last argument is 10 February 2025, a fixed instant after the listed month, so the call
    // does not depend on the day of the run.
    auto items = ReceiptsForAccounts(Context(), d.get(), {1}, "2025-01", "", kStart + std::chrono::days(40));
    if (!items || items->size() != kMonthReceipts) state.SkipWithError("not the month's rows");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_MonthList)->Unit(benchmark::kMillisecond);

void BM_MonthSummary(benchmark::State& state) {
  auto d = Hub();
  for (auto _ : state) {
    auto s = ReceiptsMonthSummaryFor(Context(), d.get(), 1, {1}, "2025-01", nullptr, tz::Zone::UTC(),
                                     kStart + std::chrono::days(40));
    if (!s) state.SkipWithError(s.error().Message().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MonthSummary)->Unit(benchmark::kMillisecond);

void BM_ReceiptsCSV(benchmark::State& state) {
  // Listed once up front, so the loop measures the formatting alone.
  auto items = ReceiptsForAccounts(Context(), Hub().get(), {1}, "2025-01", "", kStart + std::chrono::days(40));
  bench::Check(items ? Error() : items.error(), "items");
  for (auto _ : state) {
    auto csv = ReceiptsCSV(*items);
    benchmark::DoNotOptimize(csv);
  }
}
BENCHMARK(BM_ReceiptsCSV)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::services::receipts

BENCHMARK_MAIN();
