// The operations queue's hot paths on a real database file: one drainer
// claim plus its settle with 10,000 pending rows, and the open-operation
// masks of a sync pass over 5,000 message ids.
//
// The queue is generated once per program run into KESTIVA_BENCH_DIR (or
// /tmp/kestiva-bench-operations): mostly flag changes and moves over
// distinct messages of three accounts, a few deletes and a few sends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/operations/masks.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {
namespace {

constexpr int kPending = 10000;
constexpr int kMaskIds = 5000;

void Check(const Error& e) {
  if (e) {
    std::fprintf(stderr, "operations bench: %s\n", e.Message().c_str());
    std::abort();
  }
}

std::shared_ptr<Database> OpenFresh(const char* name) {
  const char* env = std::getenv("KESTIVA_BENCH_DIR");
  std::string dir = std::string(env && *env ? env : "/tmp/kestiva-bench-operations") + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("KESTIVA_ENCRYPTION_KEY", "bench-master-key", 0);
  auto db = OpenMailDatabase(dir);
  if (!db) Check(db.error());
  return *db;
}

std::string EmailID(int i) { return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i); }

// Inserts `n` pending rows created one millisecond apart; the first
// `gated` of them wait for a retry time an hour ahead.
void Fill(Database& db, int n, int gated) {
  std::mt19937 rng(7);
  int64_t now = UnixMillis(db.clock().Now());
  auto tx = db.Begin();
  if (!tx) Check(tx.error());
  for (int i = 0; i < n; ++i) {
    int pick = static_cast<int>(rng() % 100);
    std::string kind = pick < 55 ? "set_flag" : pick < 85 ? "move" : pick < 99 ? "delete" : "send";
    std::string payload = kind == "set_flag" ? SetFlagPayloadJSON(pick % 2 ? "seen" : "flagged", true)
                          : kind == "move"   ? MovePayloadJSON("archive", true)
                          : kind == "send"   ? SendPayloadJSON("m.eml", {"to@example.com"}, "Sent")
                                             : "{}";
    std::string target = kind == "send" ? "<" + std::to_string(i) + "@bench>" : EmailID(i);
    auto r = tx->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, provider_msgid, state, "
        "next_attempt_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?)",
        {NewUUID(), target, 1 + i % 3, kind, coalesceKey(kind, payload), payload, "9:" + std::to_string(i),
         i < gated ? now + 3600000 : 0, now - n + i, now - n + i});
    if (!r) Check(r.error());
  }
  Check(tx->Commit());
}

// One drainer step: claim the next row and settle it. Settled rows go back
// to pending now and then (outside the timing), so the queue stays between
// 9,000 and 10,000 claimable rows.
void ClaimAndSettle(benchmark::State& state, bool by_account, int gated) {
  auto db = OpenFresh(by_account ? "account" : gated ? "gated" : "any");
  Fill(*db, kPending + gated, gated);
  int settled = 0;
  for (auto _ : state) {
    auto op = by_account ? ClaimNextOperation(*db, 1) : ClaimNextOperationAny(*db);
    if (!op) Check(op.error());
    if (!op->has_value()) {
      state.SkipWithError("queue ran dry");
      break;
    }
    Check(MarkOperationConfirmed(*db, (*op)->ID, 0));
    if (++settled == 1000) {
      state.PauseTiming();
      auto r = db->Exec("UPDATE operations SET state = 'pending' WHERE state = 'confirmed'");
      if (!r) Check(r.error());
      settled = 0;
      state.ResumeTiming();
    }
  }
  (void)db->Close();
}

void BM_ClaimAndSettleAny(benchmark::State& state) { ClaimAndSettle(state, false, 0); }
void BM_ClaimAndSettleAccount(benchmark::State& state) { ClaimAndSettle(state, true, 0); }
// The oldest 5,000 rows wait for a retry: every claim walks past them.
void BM_ClaimAndSettleBehindGatedRows(benchmark::State& state) { ClaimAndSettle(state, false, 5000); }

// A sync pass's masks: the open operations of 5,000 message ids (half of
// them with an open row) and the mask of each that has one.
void BM_OpenOpsMasks(benchmark::State& state) {
  auto db = OpenFresh("masks");
  Fill(*db, kPending, 0);
  std::vector<std::string> ids;
  for (int i = 0; i < kMaskIds; ++i) ids.push_back(EmailID(i * 2 < kPending ? i * 2 : i) + (i % 2 ? "" : "-absent"));
  int64_t masked = 0;
  for (auto _ : state) {
    auto open = OpenOpsForEmails(*db, ids);
    if (!open) Check(open.error());
    for (const auto& [id, ops] : *open) masked += MaskForOps(ops).MoveOrDelete;
    benchmark::DoNotOptimize(masked);
  }
  (void)db->Close();
}

void BM_OpenOutboundProviderMsgIDs(benchmark::State& state) {
  auto db = OpenFresh("outbound");
  Fill(*db, kPending, 0);
  for (auto _ : state) {
    auto ids = OpenOutboundProviderMsgIDs(*db, 1);
    if (!ids) Check(ids.error());
    benchmark::DoNotOptimize(ids->size());
  }
  (void)db->Close();
}

BENCHMARK(BM_ClaimAndSettleAny)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClaimAndSettleAccount)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClaimAndSettleBehindGatedRows)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenOpsMasks)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenOutboundProviderMsgIDs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kestiva::db

BENCHMARK_MAIN();
