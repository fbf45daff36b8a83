// Where tab and bundle changes go for the user's other devices: the
// cross-device engine's outbox. The engine comes later; until then the
// program hands the services a RecordingOutbox, which keeps what would have
// been sent and is what the tests read.
//
// The implementation owns the gates of the engine: whether cross-device
// sync is switched on, which groups' configuration travels, and the stable
// identifiers that stand for a group or an account on every device.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestiva::services::tabs {

class TabRecordOutbox {
 public:
  virtual ~TabRecordOutbox() = default;
  // The installation's switch for cross-device sync.
  virtual bool SyncEnabled() = 0;
  // The group's identifier on every device, made when missing; nullopt
  // when none can be had.
  virtual std::optional<std::string> GroupUUID(int64_t group_id) = 0;
  // Whether the group's configuration travels between devices.
  virtual bool GroupConfigSyncs(int64_t group_id) = 0;
  // The record key of an account-scoped item (the account's identifier on
  // every device joined with `item`); nullopt when the account has none.
  virtual std::optional<std::string> AccountRecordKey(int64_t account_id, const std::string& item) = 0;
  // Records one change; never fails the caller.
  virtual void EnqueueChange(const std::string& ns, const std::string& key, const std::string& payload,
                             bool deleted) = 0;
};

struct OutboxRecord {
  std::string ns;
  std::string key;
  std::string payload;
  bool deleted = false;
};

// Keeps every record in memory. Groups are "group-<id>" everywhere and all
// travel unless listed in local_groups; accounts are "account-<id>".
class RecordingOutbox final : public TabRecordOutbox {
 public:
  bool SyncEnabled() override;
  std::optional<std::string> GroupUUID(int64_t group_id) override;
  bool GroupConfigSyncs(int64_t group_id) override;
  std::optional<std::string> AccountRecordKey(int64_t account_id, const std::string& item) override;
  void EnqueueChange(const std::string& ns, const std::string& key, const std::string& payload, bool deleted) override;

  void SetEnabled(bool on);
  void SetGroupLocal(int64_t group_id, bool local);
  std::vector<OutboxRecord> Records() const;
  void Clear();

 private:
  mutable std::mutex mu_;  // guards every field below
  bool enabled_ = true;
  std::set<int64_t> local_groups_;
  std::vector<OutboxRecord> records_;
};

}  // namespace kestiva::services::tabs
