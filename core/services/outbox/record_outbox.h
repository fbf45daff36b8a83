// Where the services put the changes that travel to the user's other
// devices: the cross-device engine's outbox of synced records. Until the
// engine is wired in, the program hands the services nothing (they then
// record nothing) and the tests hand them a RecordingOutbox, which keeps
// what would have been sent.
//
// The implementation owns the engine's gates: whether cross-device sync is
// switched on for the installation, which groups' configuration travels,
// each account's own switch, and the stable identifiers that stand for a
// group or an account on every device.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestiva::services::outbox {

// An account as every device knows it, and whether it takes part.
struct AccountKey {
  std::string address;  // trimmed, lower-cased
  bool syncs = false;   // the account's own cross-device switch
};

class RecordOutbox {
 public:
  virtual ~RecordOutbox() = default;
  // The installation's switch for cross-device sync.
  virtual bool SyncEnabled() = 0;
  // The group's identifier on every device, made when missing; nullopt
  // when none can be had.
  virtual std::optional<std::string> GroupUUID(int64_t group_id) = 0;
  // Whether the group's configuration travels between devices.
  virtual bool GroupConfigSyncs(int64_t group_id) = 0;
  // Whether the user switched the group's sync on itself: a group whose
  // configuration travels only because it holds a cloud-mode account is
  // left out of the re-publishing when sync is switched on.
  virtual bool GroupMarkerOn(int64_t group_id) { return GroupConfigSyncs(group_id); }
  // The record key of an account-scoped item (the account's identifier on
  // every device joined with `item`); nullopt when the account has none.
  virtual std::optional<std::string> AccountRecordKey(int64_t account_id, const std::string& item) = 0;
  // The account's address and its own switch; nullopt when the account
  // does not exist or cannot be read.
  virtual std::optional<AccountKey> AccountSyncKey(int64_t account_id) = 0;
  // Records one change; never fails the caller.
  virtual void EnqueueChange(const std::string& ns, const std::string& key, const std::string& payload,
                             bool deleted) = 0;
  // Records a change that takes back the key's last change here: it is
  // ordered right after that change, not at this moment, so that a change
  // another device made of the key meanwhile still wins over it. Without
  // a clock to follow it is an ordinary change.
  virtual void EnqueueChangeAfterApplied(const std::string& ns, const std::string& key, const std::string& payload,
                                         bool deleted) {
    EnqueueChange(ns, key, payload, deleted);
  }
  // Records one change as EnqueueChange does, and answers its clock: what
  // the changes that carry it out (a block's moves of the sender's mail)
  // are stamped with, so that others weigh them as of its moment. "" when no clock was
  // recorded (an outbox that keeps none, or a failure).
  virtual std::string EnqueueChangeClock(const std::string& ns, const std::string& key, const std::string& payload,
                                         bool deleted) {
    EnqueueChange(ns, key, payload, deleted);
    return "";
  }
};

struct OutboxRecord {
  std::string ns;
  std::string key;
  std::string payload;
  bool deleted = false;
};

// Keeps every record in memory. Groups are "group-<id>" everywhere and all
// travel, marked, unless set local or unmarked; accounts are "account-<id>" and take part
// unless switched off.
class RecordingOutbox final : public RecordOutbox {
 public:
  bool SyncEnabled() override;
  std::optional<std::string> GroupUUID(int64_t group_id) override;
  bool GroupConfigSyncs(int64_t group_id) override;
  bool GroupMarkerOn(int64_t group_id) override;
  std::optional<std::string> AccountRecordKey(int64_t account_id, const std::string& item) override;
  std::optional<AccountKey> AccountSyncKey(int64_t account_id) override;
  void EnqueueChange(const std::string& ns, const std::string& key, const std::string& payload, bool deleted) override;

  void SetEnabled(bool on);
  void SetGroupLocal(int64_t group_id, bool local);
  // A group that travels only because it holds a cloud-mode account: its
  // configuration syncs, its marker is off.
  void SetGroupTravelsForCloudAccount(int64_t group_id, bool only);
  void SetAccountSyncs(int64_t account_id, bool on);
  std::vector<OutboxRecord> Records() const;
  void Clear();

 private:
  mutable std::mutex mu_;  // guards every field below
  bool enabled_ = true;
  std::set<int64_t> local_groups_;
  std::set<int64_t> unmarked_groups_;
  std::set<int64_t> accounts_off_;
  std::vector<OutboxRecord> records_;
};

}  // namespace kestiva::services::outbox
