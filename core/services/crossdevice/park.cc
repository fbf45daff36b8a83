// What happens to a pulled record between the hub and the dispatcher: the
// clock test, the routing of per-message records to their message (or to
// the buffer until it arrives), and the two tables of records that could
// not be applied yet: held (their account, group or kind is not here yet)
// and parked (their application failed), each drained in bounded passes.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/crossdevice/messages.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/crossdevice/pending.h"
#include "core/db/messages/resolve.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/sealing.h"
#include "core/services/crossdevice/service.h"

#include <utility>
#include <vector>

namespace kestiva::services::crossdevice {

namespace {

// Each drain walks at most this many rows per cycle, oldest first, so one
// cycle's work stays bounded however much waits.
constexpr int kDrainBatch = 500;
constexpr int64_t kMaxRetries = 10;
constexpr int kPullPage = 500;
constexpr int kMaxPages = 40;
constexpr int kPushBatch = 200;
// At most this many batches in one cycle (10,000 records).
constexpr int kMaxPushBatches = 50;
constexpr int kCatchUpPages = 40;

// Kinds that builds before this one skipped: read once more from the start
// of the hub's feed.
const std::vector<std::string>& lateNamespaces() {
  static const std::vector<std::string> names = {"checklist_task", "calendar_day_label", "calendar_visibility",
                                                 "sender_enrichment"};
  return names;
}

// Paging stops with less than 7.5 s left, so the catch-up and the drains
// still fit in the cycle.
bool cycleNearlySpent(const Context& ctx) {
  if (ctx.Done()) return true;
  auto deadline = ctx.Deadline();
  return deadline && *deadline - ctx.clock().Now() < std::chrono::milliseconds(7500);
}

}  // namespace

bool CrossDeviceSyncService::applyRouted(const metasync::SyncRecord& r) {
  if (!isEmailRecordNamespace(r.Namespace)) return applyConfig(r);
  if (!DB) return false;
  size_t bar = r.LogicalKey.find('|');
  if (bar == std::string::npos) return false;
  const std::string account = r.LogicalKey.substr(0, bar);
  const std::string mid = r.LogicalKey.substr(bar + 1);
  auto id = db::ResolveEmailIDByMessage(*DB, account, mid);
  if (!id) return false;
  if (*id) return applyToEmail(**id, r);
  // Not on this device yet: it waits for the message.
  Ignore(db::PutPendingMetadata(*DB, account, mid, r.Namespace, r.Payload, r.HLC, r.Deleted, laterClock()));
  return false;
}

bool CrossDeviceSyncService::apply(const metasync::SyncRecord& r) {
  if (!DB || !AppliedHLCWins(*DB, r.Namespace, r.LogicalKey, r.HLC)) return false;
  if (!applyRouted(r)) return false;
  Ignore(db::RecordAppliedHLC(*DB, r.Namespace, r.LogicalKey, r.HLC));
  return true;
}

namespace {

// A per-message change made of plain writes, whose key names its message:
// the kind that applies inside one write transaction with its clock test
// and applied clock.
bool appliesInRun(const metasync::SyncRecord& r) {
  return isEmailRecordNamespace(r.Namespace) && batchesInTransaction(r.Namespace) &&
         r.LogicalKey.find('|') != std::string::npos;
}

// What one such record came to inside a transaction.
enum class InTx {
  kApplied,
  kStale,  // its clock is the one applied already: dropped
  // Left to applyOrParkAlone, with nothing written: its message is not
  // stored (it waits in the buffer), its clock is older than the stored one
  // (which gives way when it is this device's own and pushed), the change
  // was refused, or a read or write failed.
  kLeft,
};

InTx applyEmailRecordTx(db::Tx& tx, db::Database& db, const metasync::SyncRecord& r, std::string* email_id,
                        EmailApplyEffects* fx) {
  // Read through the transaction: a key that comes twice in a run sees the
  // clock its first record stored.
  auto stored = db::AppliedHLCTx(tx, r.Namespace, r.LogicalKey);
  if (!stored) return InTx::kLeft;
  if (!stored->empty() && !ClockLater(r.HLC, *stored)) return *stored == r.HLC ? InTx::kStale : InTx::kLeft;
  const size_t bar = r.LogicalKey.find('|');
  auto id = db::ResolveEmailIDByMessageTx(tx, r.LogicalKey.substr(0, bar), r.LogicalKey.substr(bar + 1));
  if (!id || !*id) return InTx::kLeft;
  if (auto sp = tx.Exec("SAVEPOINT email_record"); !sp) return InTx::kLeft;
  Error err = applyPendingEmailRecordTx(tx, db, **id, r.Namespace, r.Payload, r.Deleted, fx);
  if (!err && !fx->refused) err = db::RecordAppliedHLCTx(tx, r.Namespace, r.LogicalKey, r.HLC);
  if (!err && !fx->refused && tx.Exec("RELEASE email_record")) {
    *email_id = std::move(**id);
    return InTx::kApplied;
  }
  Ignore(tx.Exec("ROLLBACK TO email_record"));
  Ignore(tx.Exec("RELEASE email_record"));
  return InTx::kLeft;
}

}  // namespace

bool CrossDeviceSyncService::applyOrPark(const metasync::SyncRecord& r) {
  if (!DB) return false;
  // One commit for the change and its clock, read on the write connection:
  // a catch-up applies thousands of these one after another.
  if (appliesInRun(r)) {
    InTx got = InTx::kLeft;
    std::string id;
    EmailApplyEffects fx;
    Error err = DB->WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      got = applyEmailRecordTx(tx, *DB, r, &id, &fx);
      return {};
    });
    if (!err && got == InTx::kStale) return false;
    if (!err && got == InTx::kApplied) {
      if (fx.recategorize) resortAfterApply(id, r.Namespace);
      return true;
    }
  }
  return applyOrParkAlone(r);
}

bool CrossDeviceSyncService::applyOrParkAlone(const metasync::SyncRecord& r) {
  if (!DB || !PulledHLCWins(*DB, r.Namespace, r.LogicalKey, r.HLC)) return false;
  if (applyRouted(r)) {
    Ignore(db::RecordAppliedHLC(*DB, r.Namespace, r.LogicalKey, r.HLC));
    return true;
  }
  if (db::RecordWaitsInBuffer(*DB, r.Namespace, r.LogicalKey, r.HLC)) return false;
  db::PendingRetry park;
  park.Namespace = r.Namespace;
  park.LogicalKey = r.LogicalKey;
  park.Payload = r.Payload;
  park.HLC = r.HLC;
  park.Deleted = r.Deleted;
  if (Error e = db::PutPendingRetry(*DB, park, laterClock())) {
    Logf("crossdevice: park failed %s %s: %s", r.Namespace.c_str(), r.LogicalKey.c_str(), e.Message().c_str());
  }
  return false;
}

size_t CrossDeviceSyncService::applyEmailRunTx(db::Tx& tx, const std::vector<metasync::SyncRecord>& records,
                                               size_t at, size_t limit, int64_t* applied,
                                               std::vector<std::pair<std::string, std::string>>* resort) {
  size_t i = at;
  for (; i < records.size() && i - at < limit; ++i) {
    const metasync::SyncRecord& r = records[i];
    if (!appliesInRun(r)) break;
    std::string id;
    EmailApplyEffects fx;
    const InTx got = applyEmailRecordTx(tx, *DB, r, &id, &fx);
    if (got == InTx::kLeft) break;
    if (got == InTx::kStale) continue;
    ++*applied;
    if (fx.recategorize) resort->emplace_back(std::move(id), r.Namespace);
    // A user's write waiting for the connection goes next.
    if (DB->ForegroundWritePending(Duration::zero())) {
      ++i;
      break;
    }
  }
  return i;
}

int64_t CrossDeviceSyncService::applyPage(const Context& ctx, const std::vector<metasync::SyncRecord>& records) {
  std::vector<std::string> clocks;
  clocks.reserve(records.size());
  for (const auto& r : records) clocks.push_back(r.HLC);
  Metasync->ObserveAll(clocks);
  int64_t applied = 0;
  for (size_t i = 0; i < records.size();) {
    if (DB && appliesInRun(records[i])) {
      int64_t run_applied = 0;
      size_t next = i;
      std::vector<std::pair<std::string, std::string>> resort;
      Error err = DB->WriteTx(ctx, db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
        run_applied = 0;
        resort.clear();
        next = applyEmailRunTx(tx, records, i, static_cast<size_t>(DB->AdaptiveChunkSize()), &run_applied, &resort);
        return {};
      });
      if (!err && next > i) {
        applied += run_applied;
        for (const auto& [id, ns] : resort) resortAfterApply(id, ns);
        i = next;
        continue;
      }
      // Nothing applied in a transaction (it could not be had or did not
      // commit, or the run left its first record): this record goes alone.
      if (applyOrParkAlone(records[i])) ++applied;
      ++i;
      continue;
    }
    if (applyOrPark(records[i])) ++applied;
    ++i;
  }
  return applied;
}

int64_t CrossDeviceSyncService::drainPendingConfig() {
  if (!DB) return 0;
  std::set<std::string> skip;
  {
    std::lock_guard lk(unknown_mu_);
    skip = unknown_namespaces_;
  }
  auto rows = db::ListPendingConfig(*DB, kDrainBatch, skip);
  if (!rows) return 0;
  int64_t applied = 0;
  for (const auto& row : *rows) {
    if (!AppliedHLCWins(*DB, row.Namespace, row.LogicalKey, row.HLC)) {
      Ignore(db::DeletePendingConfig(*DB, row.Namespace, row.LogicalKey));
      continue;
    }
    metasync::SyncRecord r{row.Namespace, row.LogicalKey, row.Payload, row.HLC, row.Deleted, ""};
    if (!apply(r)) continue;  // held again: its row stays
    Ignore(db::DeletePendingConfig(*DB, row.Namespace, row.LogicalKey));
    ++applied;
  }
  return applied;
}

int64_t CrossDeviceSyncService::drainPendingRetry(const std::optional<std::string>& key) {
  if (!DB) return 0;
  auto rows = db::ListPendingRetry(*DB, kDrainBatch);
  if (!rows) return 0;
  int64_t applied = 0;
  auto failure = [this](const db::PendingRetry& row, const char* reason) {
    auto n = db::BumpPendingRetry(*DB, row.Namespace, row.LogicalKey);
    if (!n || *n < kMaxRetries) return;
    Logf("crossdevice: dropping %s %s after %lld failed retries (%s)", row.Namespace.c_str(), row.LogicalKey.c_str(),
         static_cast<long long>(*n), reason);
    Ignore(db::DeletePendingRetry(*DB, row.Namespace, row.LogicalKey));
  };
  // Applied, or no longer owed: its parked row goes.
  auto tryApply = [&](const db::PendingRetry& row, const metasync::SyncRecord& r) {
    if (applyRouted(r)) {
      Ignore(db::RecordAppliedHLC(*DB, r.Namespace, r.LogicalKey, r.HLC));
      Ignore(db::DeletePendingRetry(*DB, row.Namespace, row.LogicalKey));
      ++applied;
      return true;
    }
    if (db::RecordWaitsInBuffer(*DB, row.Namespace, row.LogicalKey, row.HLC)) {
      Ignore(db::DeletePendingRetry(*DB, row.Namespace, row.LogicalKey));
      return true;
    }
    return false;
  };
  std::vector<std::pair<const db::PendingRetry*, metasync::SyncRecord>> held;
  for (const auto& row : *rows) {
    if (!AppliedHLCWins(*DB, row.Namespace, row.LogicalKey, row.HLC)) {
      Ignore(db::DeletePendingRetry(*DB, row.Namespace, row.LogicalKey));
      continue;
    }
    metasync::SyncRecord r{row.Namespace, row.LogicalKey, row.Payload, row.HLC, row.Deleted, ""};
    if (row.Sealed && !row.Payload.empty()) {
      auto opened = key ? metasync::OpenPayload(*key, r) : Result<std::string>(Fail(Error::New("no key")));
      if (!opened) {
        failure(row, "payload does not decrypt with this device's key");
        continue;
      }
      r.Payload = std::move(*opened);
    }
    if (tryApply(row, r)) continue;
    held.emplace_back(&row, std::move(r));
  }
  // A record parked beside the one it depends on (a tab's place in its
  // group's arrangement, parked with the tab) may come first in the list:
  // what failed goes again while the pass before it applied something.
  for (bool progress = applied > 0; progress && !held.empty();) {
    progress = false;
    std::vector<std::pair<const db::PendingRetry*, metasync::SyncRecord>> again;
    for (auto& [row, r] : held) {
      if (tryApply(*row, r)) {
        progress = true;
        continue;
      }
      again.emplace_back(row, std::move(r));
    }
    held = std::move(again);
  }
  for (const auto& [row, r] : held) failure(*row, "apply failed");
  return applied;
}

Result<CrossDeviceSyncService::SyncResult> CrossDeviceSyncService::exchangeRecords(const Context& ctx,
                                                                                   metasync::SyncClient& client) {
  SyncResult out;
  if (!DB || !Metasync) return Fail(Error::New("crossdevice: the engine is not wired"));
  auto store = Metasync->OutboxStore();
  metasync::Drainer drainer(*store, client, kPushBatch);
  // Batch after batch while full ones go out, so that changes piled up
  // while the hub was away reach it in this cycle rather than one batch a
  // turn.
  for (int batches = 0; batches < kMaxPushBatches; ++batches) {
    metasync::DrainResult pushed = drainer.DrainOnce(ctx);
    // What went out before stays out; the rest goes with a later cycle.
    if (pushed.error) return Fail(pushed.error);
    out.Pushed += pushed.pushed;
    if (pushed.pushed < kPushBatch || cycleNearlySpent(ctx)) break;
  }

  auto* sealing = dynamic_cast<EncryptingClient*>(&client);
  auto takeSealed = [&] {
    if (sealing) parkSealed(sealing->takeSealed());
  };
  std::string cursor = Setting("crossdevice.cursor");
  const bool fresh = cursor.empty();
  for (int pages = 0; pages < kMaxPages; ++pages) {
    auto page = metasync::PullPage(ctx, client, cursor, kPullPage);
    if (!page) {
      takeSealed();
      return Fail(page.error());
    }
    out.Applied += applyPage(ctx, page->records);
    takeSealed();
    out.Pulled += static_cast<int64_t>(page->records.size());
    if (!page->cursor.empty()) {
      cursor = page->cursor;
      if (Error e = db::SetAppSetting(*DB, "crossdevice.cursor", cursor, false)) return Fail(e);
    }
    if (!page->more || page->records.empty() || cycleNearlySpent(ctx)) break;
  }
  out.Applied += catchUpLateNamespaces(ctx, client, fresh);
  takeSealed();
  out.Applied += drainPendingConfig();
  out.Applied += drainPendingRetry(sealing ? std::optional<std::string>(sealing->key()) : std::nullopt);
  return out;
}

void CrossDeviceSyncService::parkSealed(const std::vector<metasync::SyncRecord>& records) {
  if (!DB) return;
  for (const auto& r : records) {
    if (Metasync) Metasync->Observe(r.HLC);
    if (!AppliedHLCWins(*DB, r.Namespace, r.LogicalKey, r.HLC)) continue;
    db::PendingRetry park;
    park.Namespace = r.Namespace;
    park.LogicalKey = r.LogicalKey;
    park.Payload = r.Payload;
    park.HLC = r.HLC;
    park.Deleted = r.Deleted;
    park.Sealed = true;
    if (Error e = db::PutPendingRetry(*DB, park, laterClock())) {
      Logf("crossdevice: park sealed %s %s: %s", r.Namespace.c_str(), r.LogicalKey.c_str(), e.Message().c_str());
    }
  }
}

// ---- Late namespaces: kinds an older build skipped, read once more from
// the start of the hub's feed.

std::set<std::string> CrossDeviceSyncService::catchUpDone() {
  std::set<std::string> out;
  const std::string value = Setting("crossdevice.catchup_done");
  for (size_t start = 0; start <= value.size();) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::string name(TrimSpace(std::string_view(value).substr(start, end - start)));
    if (!name.empty()) out.insert(std::move(name));
    start = end + 1;
  }
  return out;
}

void CrossDeviceSyncService::markCatchUpDone(std::set<std::string> done) {
  for (const auto& ns : lateNamespaces()) done.insert(ns);
  std::string joined;
  for (const auto& ns : done) joined += (joined.empty() ? "" : ",") + ns;
  Ignore(db::SetAppSetting(*DB, "crossdevice.catchup_done", joined, false));
}

int64_t CrossDeviceSyncService::catchUpLateNamespaces(const Context& ctx, metasync::SyncClient& client, bool fresh) {
  if (!DB || !Metasync) return 0;
  const std::set<std::string> done = catchUpDone();
  std::set<std::string> wanted;
  for (const auto& ns : lateNamespaces()) {
    if (!done.count(ns)) wanted.insert(ns);
  }
  if (wanted.empty()) return 0;
  // A device whose main pull starts from the beginning reads them anyway.
  if (fresh) {
    markCatchUpDone(done);
    return 0;
  }
  std::string cursor = Setting("crossdevice.catchup_cursor");
  int64_t applied = 0;
  for (int pages = 0; pages < kCatchUpPages; ++pages) {
    auto page = metasync::PullPage(ctx, client, cursor, kPullPage);
    if (!page) {
      Logf("crossdevice: catch-up read: %s (will retry)", page.error().Message().c_str());
      return applied;
    }
    for (const auto& r : page->records) {
      if (!wanted.count(r.Namespace)) continue;
      Metasync->Observe(r.HLC);
      if (OutboxHoldsNewer(*DB, r.Namespace, r.LogicalKey, r.HLC)) continue;
      if (applyOrPark(r)) ++applied;
    }
    if (!page->cursor.empty()) {
      cursor = page->cursor;
      Ignore(db::SetAppSetting(*DB, "crossdevice.catchup_cursor", cursor, false));
    }
    if (!page->more || page->records.empty()) {
      markCatchUpDone(done);
      Ignore(db::DeleteAppSetting(*DB, "crossdevice.catchup_cursor"));
      if (applied > 0) Logf("crossdevice: catch-up applied %lld record(s) an older build had skipped", static_cast<long long>(applied));
      return applied;
    }
    if (ctx.Done()) return applied;
  }
  return applied;
}

}  // namespace kestiva::services::crossdevice
