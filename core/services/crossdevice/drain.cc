// The drain of per-message records that waited for their message: run after
// every stored batch of mail, skipped cheaply while nothing changed that
// could make a waiting record applicable.
#include "core/base/log.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/crossdevice/pending.h"
#include "core/db/messages/emails.h"
#include "core/db/sqlite/database.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/metasync.h"

namespace kestiva::services::crossdevice {

namespace {

constexpr Duration kSkipWindow = std::chrono::seconds(300);
constexpr int64_t kMaxAttempts = 10;
// Records per write transaction: long enough to pay for the commit, short
// enough that a user's own write does not wait behind a pass.
constexpr size_t kBatch = 500;

bool SameMarks(const db::pendingDrainMarks& a, const db::pendingDrainMarks& b) {
  return a.emailsFeedSeq == b.emailsFeedSeq && a.aliasesMaxRowid == b.aliasesMaxRowid &&
         a.pendingGen == b.pendingGen && a.pendingCount == b.pendingCount && a.pendingMaxRowid == b.pendingMaxRowid;
}

Result<int64_t> DrainOnce(const Context& ctx, db::Database& db) {
  auto empty = db::PendingMetadataEmpty(db);
  if (!empty) return Fail(empty.error());
  if (*empty) return int64_t{0};
  db::pendingDrainState& st = db.pendingDrain;
  const int64_t gen = static_cast<int64_t>(st.gen.load());
  auto counts = db::ReadPendingDrainCounts(db);
  if (!counts) return Fail(counts.error());
  db::pendingDrainMarks marks = *counts;
  marks.pendingGen = gen;
  const TimePoint now = db.clock().Now();
  if (st.have && SameMarks(marks, st.last) && now - st.lastFull < kSkipWindow) {
    st.skips.fetch_add(1);
    return int64_t{0};
  }
  st.passes.fetch_add(1);
  st.have = false;
  auto ready = db::ListReadyPendingMetadata(db);
  if (!ready) return Fail(ready.error());
  int64_t applied = 0;
  bool left_behind = false;
  // A failed application: true while it stays buffered, dropped at the
  // tenth failure.
  auto failed = [](const db::ReadyPending& r, const Result<int64_t>& attempts, const Error& e, auto&& drop) {
    const int64_t n = attempts ? *attempts : 0;
    if (n < kMaxAttempts) return true;
    Logf("db: dropping buffered %s for %s|%s after %lld failed applies: %s", r.ns.c_str(), r.acct.c_str(),
         r.mid.c_str(), static_cast<long long>(n), e.Message().c_str());
    drop();
    return false;
  };
  // Runs of plain kinds share one write transaction: the clock test, the
  // change and the buffer's bookkeeping of up to kBatch records, in the
  // listed order. A failed commit leaves the whole run buffered for a
  // later pass (the changes are idempotent).
  std::vector<const db::ReadyPending*> run;
  auto flush = [&]() {
    if (run.empty()) return;
    int64_t done = 0;
    bool behind = false;
    Error err = db.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      done = 0;
      behind = false;
      for (const db::ReadyPending* r : run) {
        const std::string key = r->acct + "|" + r->mid;
        auto stored = db::AppliedHLCTx(tx, r->ns, key);
        if (stored && !stored->empty() && !ClockLater(r->hlc, *stored)) {
          Ignore(db::DeletePendingMetadataTx(tx, r->acct, r->mid, r->ns));
          continue;
        }
        if (Error e = applyPendingEmailRecordTx(tx, db, r->emailID, r->ns, r->payload, r->deleted)) {
          behind |= failed(*r, db::BumpPendingMetadataAttemptsTx(tx, r->acct, r->mid, r->ns), e,
                           [&] { Ignore(db::DeletePendingMetadataTx(tx, r->acct, r->mid, r->ns)); });
          continue;
        }
        Ignore(db::RecordAppliedHLCTx(tx, r->ns, key, r->hlc));
        Ignore(db::DeletePendingMetadataTx(tx, r->acct, r->mid, r->ns));
        ++done;
      }
      return {};
    });
    run.clear();
    if (err) {
      Logf("crossdevice: buffered records left for a later pass: %s", err.Message().c_str());
      left_behind = true;
      return;
    }
    applied += done;
    left_behind = left_behind || behind;
  };
  for (const auto& r : *ready) {
    if (ctx.Done()) {
      flush();
      return Fail(ctx.Err());
    }
    if (batchesInTransaction(r.ns)) {
      run.push_back(&r);
      if (run.size() >= kBatch) flush();
      continue;
    }
    flush();
    const std::string key = r.acct + "|" + r.mid;
    if (!AppliedHLCWins(db, r.ns, key, r.hlc)) {
      Ignore(db::DeletePendingMetadata(db, r.acct, r.mid, r.ns));
      continue;
    }
    if (Error e = applyPendingEmailRecord(db, r.emailID, r.ns, r.payload, r.deleted)) {
      left_behind |= failed(r, db::BumpPendingMetadataAttempts(db, r.acct, r.mid, r.ns), e,
                            [&] { Ignore(db::DeletePendingMetadata(db, r.acct, r.mid, r.ns)); });
      continue;
    }
    Ignore(db::RecordAppliedHLC(db, r.ns, key, r.hlc));
    Ignore(db::DeletePendingMetadata(db, r.acct, r.mid, r.ns));
    ++applied;
  }
  flush();
  if (!left_behind) {
    auto after = db::ReadPendingDrainCounts(db);
    if (after) {
      marks.pendingCount = after->pendingCount;
      marks.pendingMaxRowid = after->pendingMaxRowid;
      st.last = marks;
      st.lastFull = now;
      st.have = true;
    }
  }
  return applied;
}

}  // namespace

Result<int64_t> DrainReadyPendingMetadataCtx(const Context& ctx, db::Database& db) {
  db::pendingDrainState& st = db.pendingDrain;
  st.rerun.store(true);
  int64_t total = 0;
  while (st.rerun.load()) {
    std::unique_lock lk(st.mu, std::try_to_lock);
    // Another drainer runs; it sees the request.
    if (!lk.owns_lock()) return total;
    while (st.rerun.exchange(false)) {
      auto n = DrainOnce(ctx, db);
      if (!n) return Fail(n.error());
      total += *n;
      if (ctx.Done()) return Fail(ctx.Err());
    }
  }
  return total;
}

void InstallPendingDrain() {
  db::SetPendingMetadataDrain(
      [](const Context& ctx, db::Database& db) -> Result<int64_t> { return DrainReadyPendingMetadataCtx(ctx, db); });
}

}  // namespace kestiva::services::crossdevice
