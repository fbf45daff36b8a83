// The hub's background passes over one generated user database of 100,000
// messages (one group, one account, 3,000 people and 40 shops, every tenth
// message a receipt, a third of the mail with a body):
//  - the receipts pass walking all of it (pauses left out) and the idle
//    pass after it;
//  - the tag pass over 20,000 candidates with its pauses, and a re-run over
//    the same unchanged mail, which must write no tag set;
//  - the enrichment pass over 400 senders with its pauses.
// The data directory is removed when the program ends.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "bench/common/bench_util.h"
#include "core/base/context.h"
#include "core/services/enrichment/enrichment.h"
#include "core/services/receiptpass/receiptpass.h"
#include "core/services/tagpass/tagpass.h"

namespace kestiva {
namespace {

constexpr int kMessages = 100000;

void Generate(db::Database& d) {
  if (bench::Generated(d, kMessages)) return;
  bench::AddIMAPAccount(d, "Personal", "imap.example.com", 993);
  bench::Exec(d, "INSERT INTO folders (id, account_id, remote_name, folder_type) VALUES (10, 1, 'INBOX', 'inbox')");
  std::mt19937 rng(7);
  for (int start = 0; start < kMessages; start += 5000) {
    bench::Check(d.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = start; i < start + 5000; ++i) {
        const bool receipt = i % 10 == 0;
        const std::string sender = receipt ? "orders@shop" + std::to_string(rng() % 40) + ".example"
                                           : "p" + std::to_string(rng() % 3000) + "@example.com";
        const std::string subject =
            receipt ? "Your receipt for order #" + std::to_string(100000 + i) : "Notes about item " + std::to_string(i);
        const std::string id = "m" + std::to_string(i);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, thread_id, is_read, is_deleted, to_addrs) VALUES (?, 1, 10, ?, ?, 'Someone', ?, ?, "
            "'preview text', ?, ?, 1, 0, '[\"me@example.com\"]')",
            {id, i + 1, "<" + id + "@bench>", sender, subject, bench::StampMinutes(i * 5), "<t" + std::to_string(i / 3) + ">"});
        if (!r) return r.error();
        if (receipt || i % 3 == 0) {
          const std::string body = receipt ? "Thanks for your order.\nOrder total: $" + std::to_string(10 + i % 90) +
                                                 ".99\nShipping to your address.\n"
                                           : "Hi,\n\nCould you look at this by Friday?\n\nThanks,\nSomeone\n";
          auto b = tx.Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, '')", {id, body});
          if (!b) return b.error();
        }
      }
      return Error();
    }));
  }
}

std::shared_ptr<db::Database> Open() {
  static std::shared_ptr<db::Database> d = bench::OpenGenerated("hubpasses", Generate);
  return d;
}

void BM_ReceiptPass100k(benchmark::State& state) {
  auto d = Open();
  int64_t scanned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::Exec(*d, "DELETE FROM classification_scans WHERE pass = 'receipts'");
    services::receiptpass::ReceiptJob job;
    job.DB = d;
    job.Pause = Duration(1);  // pauses left out of the figure
    job.MaxBatches = 1000;
    state.ResumeTiming();
    auto r = job.RunPass(Context::Background());
    if (!r) state.SkipWithError(r.error().Message().c_str());
    scanned = r ? r->Scanned : 0;
    // The idle pass right after: two small reads.
    state.PauseTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto idle = job.RunPass(Context::Background());
    state.counters["idle_pass_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!idle) state.SkipWithError(idle.error().Message().c_str());
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(scanned);
  state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(scanned), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiptPass100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TagPass20k(benchmark::State& state) {
  auto d = Open();
  int64_t changed_again = -1, scanned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::Exec(*d, "DELETE FROM classification_scans WHERE pass = 'rules'");
    services::tagpass::TagJob job;
    job.DB = d;
    state.ResumeTiming();
    auto r = job.RunPass(Context::Background());  // default batches and pauses
    if (!r) state.SkipWithError(r.error().Message().c_str());
    scanned = r ? r->Scanned : 0;
    state.PauseTiming();
    bench::Exec(*d, "DELETE FROM classification_scans WHERE pass = 'rules'");
    job.Pause = Duration(1);
    auto again = job.RunPass(Context::Background());
    changed_again = again ? again->Changed : -1;
    state.ResumeTiming();
  }
  state.counters["candidates"] = static_cast<double>(scanned);
  state.counters["sets_changed_on_rerun"] = static_cast<double>(changed_again);
}
BENCHMARK(BM_TagPass20k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Enrichment400(benchmark::State& state) {
  auto d = Open();
  int64_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::Exec(*d, "DELETE FROM sender_enrichment_state");
    bench::Exec(*d, "DELETE FROM user_settings WHERE key LIKE 'sender_enrich:%'");
    services::enrichment::SenderEnricher e;
    e.DB = d;  // default budget, batches and pauses
    state.ResumeTiming();
    auto [st, err] = e.RunPass(Context::Background());
    if (err) state.SkipWithError(err.Message().c_str());
    done = st.Enriched + st.Skipped;
  }
  state.counters["senders"] = static_cast<double>(done);
}
BENCHMARK(BM_Enrichment400)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (auto d = kestiva::Open()) (void)d->Close();
  std::error_code ec;
  std::filesystem::remove_all(kestiva::bench::BenchDir("hubpasses"), ec);
  return 0;
}
