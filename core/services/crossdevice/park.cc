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
#include "core/services/crossdevice/sealing.h"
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
    for (const auto& r : page->records) {
      Metasync->Observe(r.HLC);
      if (applyOrPark(r)) ++out.Applied;
    }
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
