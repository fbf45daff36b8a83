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
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

namespace {

// Each drain walks at most this many rows per cycle, oldest first, so one
// cycle's work stays bounded however much waits.
constexpr int kDrainBatch = 500;
constexpr int64_t kMaxRetries = 10;
constexpr int kPullPage = 500;
constexpr int kMaxPages = 40;
constexpr int kPushBatch = 200;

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

bool CrossDeviceSyncService::applyOrPark(const metasync::SyncRecord& r) {
  if (!DB || !AppliedHLCWins(*DB, r.Namespace, r.LogicalKey, r.HLC)) return false;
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

int64_t CrossDeviceSyncService::drainPendingRetry() {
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
  for (const auto& row : *rows) {
    if (!AppliedHLCWins(*DB, row.Namespace, row.LogicalKey, row.HLC)) {
      Ignore(db::DeletePendingRetry(*DB, row.Namespace, row.LogicalKey));
      continue;
    }
    if (row.Sealed && !row.Payload.empty()) {
      // Opening sealed payloads comes with the group data key.
      failure(row, "payload does not decrypt with this device's key");
      continue;
    }
    metasync::SyncRecord r{row.Namespace, row.LogicalKey, row.Payload, row.HLC, row.Deleted, ""};
    if (applyRouted(r)) {
      Ignore(db::RecordAppliedHLC(*DB, r.Namespace, r.LogicalKey, r.HLC));
      Ignore(db::DeletePendingRetry(*DB, row.Namespace, row.LogicalKey));
      ++applied;
      continue;
    }
    if (db::RecordWaitsInBuffer(*DB, row.Namespace, row.LogicalKey, row.HLC)) {
      Ignore(db::DeletePendingRetry(*DB, row.Namespace, row.LogicalKey));
      continue;
    }
    failure(row, "apply failed");
  }
  return applied;
}

Result<CrossDeviceSyncService::SyncResult> CrossDeviceSyncService::exchangeRecords(const Context& ctx,
                                                                                   metasync::SyncClient& client) {
  SyncResult out;
  if (!DB || !Metasync) return Fail(Error::New("crossdevice: the engine is not wired"));
  auto store = Metasync->OutboxStore();
  metasync::Drainer drainer(*store, client, kPushBatch);
  metasync::DrainResult pushed = drainer.DrainOnce(ctx);
  if (pushed.error) return Fail(pushed.error);
  out.Pushed = pushed.pushed;

  std::string cursor = Setting("crossdevice.cursor");
  for (int pages = 0; pages < kMaxPages; ++pages) {
    auto page = metasync::PullPage(ctx, client, cursor, kPullPage);
    if (!page) return Fail(page.error());
    for (const auto& r : page->records) {
      Metasync->Observe(r.HLC);
      if (applyOrPark(r)) ++out.Applied;
    }
    out.Pulled += static_cast<int64_t>(page->records.size());
    if (!page->cursor.empty()) {
      cursor = page->cursor;
      if (Error e = db::SetAppSetting(*DB, "crossdevice.cursor", cursor, false)) return Fail(e);
    }
    if (!page->more || page->records.empty() || ctx.Done()) break;
  }
  out.Applied += drainPendingConfig();
  out.Applied += drainPendingRetry();
  return out;
}

}  // namespace kestiva::services::crossdevice
