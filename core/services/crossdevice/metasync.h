// The one entry through which every feature records a change for the
// user's other devices: MetasyncService stamps each change with this
// device's hybrid logical clock, queues it in the durable outbox that the
// sync cycle pushes to the hub, and counts it as applied for its key, so
// that an older record from elsewhere, or this device's own record coming
// back, is not applied over it.
//
// The clock never runs backwards: it is persisted after every tick and
// merge ("metasync:last_hlc"), continues from there after a restart, keeps
// its wall and counts on when the wall clock steps back, and follows a
// peer's clock only up to 10 minutes ahead of local time (a device with a
// wrong clock must not win every conflict).
//
// The service also owns the gates every publisher passes (the
// installation's switch, each account's switch, which groups' settings
// travel), behind the shared record-outbox interface the services hold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/metasync/metasync.h"
#include "core/services/accounts/account_service.h"
#include "core/services/operations/synced_changes.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::db {
class Database;
struct MetasyncRecord;
}

namespace kestiva::services::crossdevice {

// "<address trimmed, lower-cased>|<item trimmed, case kept>".
std::string LogicalKey(std::string_view account, std::string_view item);

// The clock order of the engine: true when `incoming` is strictly later
// than `stored`; when either does not parse, their texts compare as bytes.
bool ClockLater(std::string_view incoming, std::string_view stored);
// Whether a record with clock `hlc` may be applied over what was applied
// or written locally for its key (true when nothing is stored, or the
// stored clock cannot be read).
bool AppliedHLCWins(db::Database& db, const std::string& ns, const std::string& key, const std::string& hlc);
// Whether an outbox row of the key, in any state, carries a later clock
// than `hlc` (false when the outbox cannot be read).
bool OutboxHoldsNewer(db::Database& db, const std::string& ns, const std::string& key, const std::string& hlc);

// Whether a record pulled from the hub with clock `hlc` is to be applied:
// AppliedHLCWins, and also when the clock held for the key is this
// device's own and no change of the key waits in the outbox.
// Such a change has reached the hub, and what the hub now serves for the
// key is what won there: the hub keeps a change stamped too far ahead
// under its own time, and keeps a later change over one that lost.
bool PulledHLCWins(db::Database& db, const std::string& ns, const std::string& key, const std::string& hlc);

// For program tests only (the automation door sets it): every
// MetasyncService stamps and weighs clocks as though its wall clock ran
// this far ahead.
void SetClockLeadForTesting(std::chrono::milliseconds lead);

class MetasyncService final : public outbox::RecordOutbox, public accounts::ConfigRecordQueue {
 public:
  // `clock` defaults to the database's.
  explicit MetasyncService(std::shared_ptr<db::Database> db, Clock* clock = nullptr);

  const std::shared_ptr<db::Database>& DB() const { return db_; }

  // Run after each successful enqueue, on the enqueuing task; must not
  // block (the sync loop's nudge).
  void SetNotify(std::function<void()> notify);

  // Records one change whatever the switches say (callers gate): a fresh
  // clock, an outbox row, the clock applied for the key. The change's clock,
  // or the outbox write's error (the clock has moved on regardless).
  //
  // `at`: the clock an earlier change of the same action got here (the
  // other messages of one conversation action). The change is stamped with
  // it rather than a fresh one, so that wherever the action's records meet
  // another device's they are weighed as one moment; its key's applied
  // clock is only raised to it. A clock this device did not issue, or not
  // yet, gets a fresh one instead.
  Result<std::string> Enqueue(const std::string& ns, const std::string& key, const std::string& payload,
                              bool deleted, const std::string& at = "");
  // Records a change ordered right after the clock `after` (its wall, its
  // counter plus one, this device): one that takes back the change stamped
  // `after` and must lose to any change made since, here or elsewhere. An
  // unreadable `after` gets a fresh clock, as Enqueue.
  Result<std::string> EnqueueAfter(const std::string& ns, const std::string& key, const std::string& payload,
                                   bool deleted, const std::string& after);
  // Merges a clock seen on a pulled record. Unreadable clocks are ignored;
  // one more than 10 minutes ahead of local time is ignored and logged once
  // per process.
  void Observe(const std::string& hlc);
  // The same merges for a page of clocks, stored once at the end rather
  // than once each: the stored clock is ahead of every record of the page
  // before any of them is applied.
  void ObserveAll(const std::vector<std::string>& hlcs);
  // The last clock issued or merged ("" before the first).
  std::string LastClock();
  // The outbox behind the records client's drainer.
  std::shared_ptr<metasync::OutboxStore> OutboxStore();

  // ---- The shared record outbox (the publishers' gates).
  bool SyncEnabled() override;
  std::optional<std::string> GroupUUID(int64_t group_id) override;
  bool GroupConfigSyncs(int64_t group_id) override;
  bool GroupMarkerOn(int64_t group_id) override;
  // nullopt unless the account exists and takes part in cross-device sync.
  std::optional<std::string> AccountRecordKey(int64_t account_id, const std::string& item) override;
  std::optional<outbox::AccountKey> AccountSyncKey(int64_t account_id) override;
  void EnqueueChange(const std::string& ns, const std::string& key, const std::string& payload,
                     bool deleted) override;
  void EnqueueChangeAfterApplied(const std::string& ns, const std::string& key, const std::string& payload,
                                 bool deleted) override;
  std::string EnqueueChangeClock(const std::string& ns, const std::string& key, const std::string& payload,
                                 bool deleted) override;

  // ---- The account service's queue.
  void EnqueueConfigChange(const std::string& kind, const std::string& key, const std::string& payload,
                           bool deleted) override;
  void EnqueueGroupRecord(int64_t group_id, bool deleted) override;

 private:
  // The next clock in last_, not stored.
  void TickLocked();
  void SeedLocked();
  void CacheDeviceLocked();
  void PersistLocked();
  // Merges one clock into last_ (not stored); false when it was ignored.
  bool MergeLocked(const std::string& text);
  // The outbox row, the stored clock when `store_clock`, and the key's
  // applied clock: raised to the record's, or with `weigh` only when that
  // wins over the one held.
  Error commitLocked(const db::MetasyncRecord& rec, bool store_clock, bool weigh);
  void notifyEnqueued();
  int64_t NowMs() const;

  std::shared_ptr<db::Database> db_;
  Clock* clock_;
  std::mutex notify_mu_;  // guards notify_
  std::function<void()> notify_;
  std::mutex mu_;  // guards device_id_, last_, seeded_
  std::string device_id_;
  metasync::HLC last_;
  bool seeded_ = false;
};

// The store reads and the change sink of per-message records (the mail
// operations' and mailbox actions' publishing path).
class SyncedStore final : public operations::ChangeSink, public operations::SyncedStateReader {
 public:
  explicit SyncedStore(std::shared_ptr<MetasyncService> metasync) : metasync_(std::move(metasync)) {}

  Result<std::string> EnqueueChange(const std::string& kind, const std::string& key, const std::string& payload,
                                    bool deleted, const std::string& at) override;
  Result<SyncKey> EmailSyncKey(const std::string& email_id) override;
  std::optional<std::string> GetUserSetting(const std::string& scope, const std::string& key) override;
  Result<std::vector<SetAsideRow>> AllSetAsideRows() override;
  Result<std::vector<NoteRow>> AllEmailNotes() override;
  Result<std::vector<SnoozeRow>> AllUnfiredSnoozes() override;
  Result<std::vector<OverrideRow>> AllManualSplitOverrides() override;

 private:
  std::shared_ptr<MetasyncService> metasync_;
};

}  // namespace kestiva::services::crossdevice
