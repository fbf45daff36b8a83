#include "core/services/crossdevice/metasync.h"

#include <atomic>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/crossdevice/messages.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/sqlite/database.h"
#include "core/services/crossdevice/publish.h"

namespace kestiva::services::crossdevice {
namespace {

constexpr char kLastClockKey[] = "metasync:last_hlc";

std::atomic<bool> g_far_future_logged{false};
std::atomic<int64_t> g_test_lead_ms{0};

// The outbox as the records client's drainer sees it.
class DBOutboxStore final : public metasync::OutboxStore {
 public:
  explicit DBOutboxStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Result<std::vector<metasync::OutboxEntry>> PendingRecords(int limit) override {
    auto rows = db::ListOutboxPending(*db_, limit);
    if (!rows) return Fail(rows.error());
    std::vector<metasync::OutboxEntry> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
      metasync::OutboxEntry e;
      e.ID = r.ID;
      e.Record = {r.Namespace, r.LogicalKey, r.Payload, r.HLC, r.Deleted, r.OriginDevice};
      e.Attempts = static_cast<int>(r.Attempts);
      out.push_back(std::move(e));
    }
    return out;
  }
  Error MarkState(const std::string& id, const std::string& state) override {
    return db::SetOutboxState(*db_, id, state);
  }
  Error Remove(const metasync::OutboxEntry& pushed) override {
    return db::DeleteOutboxVersion(*db_, pushed.ID, pushed.Record.HLC);
  }

 private:
  std::shared_ptr<db::Database> db_;
};

// An outbox row of a change, not yet stamped.
db::MetasyncRecord newOutboxRecord(const std::string& ns, const std::string& key, const std::string& payload,
                                   bool deleted) {
  db::MetasyncRecord rec;
  rec.ID = NewUUID();
  rec.Namespace = ns;
  rec.LogicalKey = key;
  rec.Payload = payload;
  rec.Deleted = deleted;
  return rec;
}

}  // namespace

std::string LogicalKey(std::string_view account, std::string_view item) {
  return ToLowerASCII(TrimSpace(account)) + "|" + std::string(TrimSpace(item));
}

bool ClockLater(std::string_view incoming, std::string_view stored) {
  auto a = metasync::ParseHLC(incoming);
  auto b = metasync::ParseHLC(stored);
  if (!a || !b) return incoming > stored;
  return metasync::Compare(*a, *b) > 0;
}

bool AppliedHLCWins(db::Database& db, const std::string& ns, const std::string& key, const std::string& hlc) {
  auto stored = db::AppliedHLC(db, ns, key);
  if (!stored || stored->empty()) return true;
  return ClockLater(hlc, *stored);
}

bool PulledHLCWins(db::Database& db, const std::string& ns, const std::string& key, const std::string& hlc) {
  auto stored = db::AppliedHLC(db, ns, key);
  if (!stored || stored->empty() || ClockLater(hlc, *stored)) return true;
  if (*stored == hlc) return false;
  auto mine = metasync::ParseHLC(*stored);
  if (!mine) return false;
  auto device = db::GetOrCreateDeviceID(db);
  if (!device || device->empty() || mine->Device != *device) return false;
  auto waiting = db::OutboxClocks(db, ns, key);
  return waiting && waiting->empty();
}

void SetClockLeadForTesting(std::chrono::milliseconds lead) { g_test_lead_ms.store(lead.count()); }

bool OutboxHoldsNewer(db::Database& db, const std::string& ns, const std::string& key, const std::string& hlc) {
  auto clocks = db::OutboxClocks(db, ns, key);
  if (!clocks) return false;
  for (const auto& c : *clocks) {
    if (ClockLater(c, hlc)) return true;
  }
  return false;
}

MetasyncService::MetasyncService(std::shared_ptr<db::Database> db, Clock* clock)
    : db_(std::move(db)), clock_(clock ? clock : &db_->clock()) {}

void MetasyncService::SetNotify(std::function<void()> notify) {
  std::lock_guard lk(notify_mu_);
  notify_ = std::move(notify);
}

int64_t MetasyncService::NowMs() const { return UnixMillis(clock_->Now()) + g_test_lead_ms.load(); }

void MetasyncService::SeedLocked() {
  if (seeded_) return;
  seeded_ = true;
  auto stored = db::GetUserSetting(*db_, "global", kLastClockKey);
  if (!stored || stored->value.empty()) return;
  if (auto h = metasync::ParseHLC(stored->value)) last_ = *h;
}

void MetasyncService::CacheDeviceLocked() {
  if (!device_id_.empty()) return;
  if (auto id = db::GetOrCreateDeviceID(*db_)) device_id_ = *id;
}

void MetasyncService::PersistLocked() { Ignore(db::SetUserSetting(*db_, "global", kLastClockKey, last_.String())); }

void MetasyncService::TickLocked() {
  SeedLocked();
  const int64_t now = NowMs();
  CacheDeviceLocked();
  if (last_.WallMillis >= now) {
    if (last_.Counter == UINT32_MAX) {
      // The counter is spent: move the wall on rather than wrap.
      last_ = {last_.WallMillis + 1, 0, device_id_};
    } else {
      last_ = {last_.WallMillis, last_.Counter + 1, device_id_};
    }
  } else {
    last_ = {now, 0, device_id_};
  }
}

bool MetasyncService::MergeLocked(const std::string& text) {
  auto remote = metasync::ParseHLC(text);
  if (!remote) return false;
  const int64_t now = NowMs();
  if (remote->WallMillis > now && remote->WallMillis - now > metasync::kMaxFutureMillis) {
    if (!g_far_future_logged.exchange(true)) {
      Logf("metasync: ignoring a far-future peer clock %s (more than %s ahead) — a device clock is wrong",
           text.c_str(), FormatDuration(std::chrono::milliseconds(metasync::kMaxFutureMillis)).c_str());
    }
    return false;
  }
  SeedLocked();
  CacheDeviceLocked();
  last_ = metasync::Receive(last_, *remote, now, device_id_);
  return true;
}

void MetasyncService::Observe(const std::string& text) {
  std::lock_guard lk(mu_);
  if (MergeLocked(text)) PersistLocked();
}

void MetasyncService::ObserveAll(const std::vector<std::string>& texts) {
  std::lock_guard lk(mu_);
  bool merged = false;
  for (const auto& text : texts) merged |= MergeLocked(text);
  if (merged) PersistLocked();
}

std::string MetasyncService::LastClock() {
  std::lock_guard lk(mu_);
  SeedLocked();
  return last_.WallMillis == 0 && last_.Device.empty() ? std::string() : last_.String();
}

Result<std::string> MetasyncService::Enqueue(const std::string& ns, const std::string& key,
                                             const std::string& payload, bool deleted, const std::string& at) {
  db::MetasyncRecord rec = newOutboxRecord(ns, key, payload, deleted);
  {
    // The clock, the outbox row and the applied clock in one commit. The
    // clock lock is held through it, so the stored clock only moves on.
    std::lock_guard lk(mu_);
    SeedLocked();
    CacheDeviceLocked();
    std::optional<metasync::HLC> earlier;
    if (!at.empty()) {
      if (auto h = metasync::ParseHLC(at)) earlier = *h;
    }
    const bool same_moment = earlier && earlier->Device == device_id_ && metasync::Compare(*earlier, last_) <= 0;
    if (same_moment) {
      rec.HLC = earlier->String();
      rec.OriginDevice = earlier->Device;
    } else {
      TickLocked();
      rec.HLC = last_.String();
      rec.OriginDevice = last_.Device;
    }
    // A fresh clock is later than any the key holds; the action's may not
    // be (a later change of this message came from elsewhere meanwhile).
    if (Error err = commitLocked(rec, !same_moment, same_moment)) return Fail(err);
  }
  notifyEnqueued();
  return rec.HLC;
}

Result<std::string> MetasyncService::EnqueueAfter(const std::string& ns, const std::string& key,
                                                  const std::string& payload, bool deleted, const std::string& after) {
  auto earlier = metasync::ParseHLC(after);
  if (!earlier) return Enqueue(ns, key, payload, deleted);
  db::MetasyncRecord rec = newOutboxRecord(ns, key, payload, deleted);
  {
    std::lock_guard lk(mu_);
    SeedLocked();
    CacheDeviceLocked();
    metasync::HLC next{earlier->WallMillis, earlier->Counter + 1, device_id_};
    if (earlier->Counter == UINT32_MAX) next = {earlier->WallMillis + 1, 0, device_id_};
    // Issued here now, so the device's clock never hands it out again.
    const bool ahead = metasync::Compare(next, last_) > 0;
    if (ahead) last_ = next;
    rec.HLC = next.String();
    rec.OriginDevice = device_id_;
    if (Error err = commitLocked(rec, ahead, true)) return Fail(err);
  }
  notifyEnqueued();
  return rec.HLC;
}

Error MetasyncService::commitLocked(const db::MetasyncRecord& rec, bool store_clock, bool weigh) {
  return db_->WriteTx(Context::Background(), db::WritePriority::kForeground, [&](db::Tx& tx) -> Error {
    if (store_clock) Ignore(db::SetUserSettingTx(tx, *db_, "global", kLastClockKey, rec.HLC));
    if (Error e = db::EnqueueOutboxTx(tx, *db_, rec)) return e;
    auto held = weigh ? db::AppliedHLCTx(tx, rec.Namespace, rec.LogicalKey) : Result<std::string>(std::string());
    if (!held || held->empty() || metasync::ClockWins(rec.HLC, *held)) {
      Ignore(db::RecordAppliedHLCTx(tx, rec.Namespace, rec.LogicalKey, rec.HLC));
    }
    return {};
  });
}

void MetasyncService::notifyEnqueued() {
  std::function<void()> notify;
  {
    std::lock_guard lk(notify_mu_);
    notify = notify_;
  }
  if (notify) notify();
}

std::shared_ptr<metasync::OutboxStore> MetasyncService::OutboxStore() {
  return std::make_shared<DBOutboxStore>(db_);
}

bool MetasyncService::SyncEnabled() { return crossdevice::SyncEnabled(*db_); }

std::optional<std::string> MetasyncService::GroupUUID(int64_t group_id) {
  auto uuid = db::GetOrCreateGroupUUID(*db_, group_id);
  if (!uuid || uuid->empty()) return std::nullopt;
  return *uuid;
}

bool MetasyncService::GroupConfigSyncs(int64_t group_id) { return groupConfigSyncOn(*db_, group_id); }

bool MetasyncService::GroupMarkerOn(int64_t group_id) { return groupCloudSyncOn(*db_, group_id); }

std::optional<std::string> MetasyncService::AccountRecordKey(int64_t account_id, const std::string& item) {
  auto key = AccountSyncKey(account_id);
  if (!key || !key->syncs) return std::nullopt;
  return LogicalKey(key->address, item);
}

std::optional<outbox::AccountKey> MetasyncService::AccountSyncKey(int64_t account_id) {
  auto row = db::AccountSyncKey(*db_, account_id);
  if (!row || !row->Found) return std::nullopt;
  return outbox::AccountKey{ToLowerASCII(TrimSpace(row->Address)), row->On};
}

void MetasyncService::EnqueueChange(const std::string& ns, const std::string& key, const std::string& payload,
                                    bool deleted) {
  Ignore(Enqueue(ns, key, payload, deleted));
}

void MetasyncService::EnqueueChangeAfterApplied(const std::string& ns, const std::string& key,
                                                const std::string& payload, bool deleted) {
  auto held = db::AppliedHLC(*db_, ns, key);
  Ignore(EnqueueAfter(ns, key, payload, deleted, held ? *held : std::string()));
}

std::string MetasyncService::EnqueueChangeClock(const std::string& ns, const std::string& key,
                                                const std::string& payload, bool deleted) {
  auto clock = Enqueue(ns, key, payload, deleted);
  return clock ? *clock : "";
}

void MetasyncService::EnqueueConfigChange(const std::string& kind, const std::string& key,
                                          const std::string& payload, bool deleted) {
  enqueueConfigChange(db_.get(), this, kind, key, payload, deleted);
}

void MetasyncService::EnqueueGroupRecord(int64_t group_id, bool deleted) {
  enqueueGroupRecord(db_.get(), this, group_id, deleted);
}

// ---- SyncedStore.

Result<std::string> SyncedStore::EnqueueChange(const std::string& kind, const std::string& key,
                                               const std::string& payload, bool deleted, const std::string& at) {
  return metasync_->Enqueue(kind, key, payload, deleted, at);
}

Result<SyncedStore::SyncKey> SyncedStore::EmailSyncKey(const std::string& email_id) {
  auto row = db::EmailSyncKey(*metasync_->DB(), email_id);
  if (!row) return Fail(row.error());
  return SyncKey{row->AccountAddress, row->MessageID, row->On, row->Found};
}

std::optional<std::string> SyncedStore::GetUserSetting(const std::string& scope, const std::string& key) {
  auto v = db::GetUserSetting(*metasync_->DB(), scope, key);
  if (!v || !v->found) return std::nullopt;
  return v->value;
}

Result<std::vector<SyncedStore::SetAsideRow>> SyncedStore::AllSetAsideRows() {
  auto rows = db::AllSetAsideRows(*metasync_->DB());
  if (!rows) return Fail(rows.error());
  std::vector<SetAsideRow> out;
  for (auto& r : *rows) out.push_back({r.EmailID, r.SetAsideAt});
  return out;
}

Result<std::vector<SyncedStore::NoteRow>> SyncedStore::AllEmailNotes() {
  auto rows = db::AllEmailNotes(*metasync_->DB());
  if (!rows) return Fail(rows.error());
  std::vector<NoteRow> out;
  for (auto& r : *rows) out.push_back({r.EmailID, r.Note});
  return out;
}

Result<std::vector<SyncedStore::SnoozeRow>> SyncedStore::AllUnfiredSnoozes() {
  auto rows = db::AllUnfiredSnoozes(*metasync_->DB());
  if (!rows) return Fail(rows.error());
  std::vector<SnoozeRow> out;
  for (auto& r : *rows) out.push_back({r.EmailID, r.SnoozeUntil, r.Condition, r.Kind, r.CreatedAt});
  return out;
}

Result<std::vector<SyncedStore::OverrideRow>> SyncedStore::AllManualSplitOverrides() {
  auto rows = db::AllManualSplitOverrides(*metasync_->DB());
  if (!rows) return Fail(rows.error());
  std::vector<OverrideRow> out;
  for (auto& r : *rows) out.push_back({r.EmailID, r.SplitInboxID});
  return out;
}

}  // namespace kestiva::services::crossdevice
