/*
 * Answers questions about switches and identifiers from in-memory sets, and appends changes to a
 * list that can be read back. The setters fill those sets and the queries consult them on each
 * call, so a flipped switch shows from the next call on. The gates are answers and nothing more:
 * EnqueueChange stores its record whatever they say, so the caller has to ask first.
 */
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::outbox {

bool RecordingOutbox::SyncEnabled() {
  std::lock_guard lk(mu_);
  return enabled_;
}

std::optional<std::string> RecordingOutbox::GroupUUID(int64_t group_id) {
  if (group_id <= 0) return std::nullopt;
  return "group-" + std::to_string(group_id);
}

bool RecordingOutbox::GroupConfigSyncs(int64_t group_id) {
  std::lock_guard lk(mu_);
  return !local_groups_.count(group_id);
}

bool RecordingOutbox::GroupMarkerOn(int64_t group_id) {
  std::lock_guard lk(mu_);
  // Being local wins: a group in both sets answers false here and in GroupConfigSyncs, while one
  // that is just unmarked still syncs its configuration.
  return !local_groups_.count(group_id) && !unmarked_groups_.count(group_id);
}

std::optional<std::string> RecordingOutbox::AccountRecordKey(int64_t account_id, const std::string& item) {
  if (account_id <= 0) return std::nullopt;
  return "account-" + std::to_string(account_id) + "|" + item;
}

std::optional<AccountKey> RecordingOutbox::AccountSyncKey(int64_t account_id) {
  if (account_id <= 0) return std::nullopt;
  std::lock_guard lk(mu_);
  // The set holds the accounts switched off, so an id it has not seen answers syncs = true.
  return AccountKey{"account-" + std::to_string(account_id), !accounts_off_.count(account_id)};
}

void RecordingOutbox::EnqueueChange(const std::string& ns, const std::string& key, const std::string& payload,
                                    bool deleted) {
  std::lock_guard lk(mu_);
  records_.push_back({ns, key, payload, deleted});
}

void RecordingOutbox::SetEnabled(bool on) {
  std::lock_guard lk(mu_);
  enabled_ = on;
}

void RecordingOutbox::SetGroupLocal(int64_t group_id, bool local) {
  std::lock_guard lk(mu_);
  if (local) {
    local_groups_.insert(group_id);
  } else {
    local_groups_.erase(group_id);
  }
}

void RecordingOutbox::SetGroupTravelsForCloudAccount(int64_t group_id, bool only) {
  std::lock_guard lk(mu_);
  if (only) {
    unmarked_groups_.insert(group_id);
  } else {
    unmarked_groups_.erase(group_id);
  }
}

void RecordingOutbox::SetAccountSyncs(int64_t account_id, bool on) {
  std::lock_guard lk(mu_);
  if (on) {
    accounts_off_.erase(account_id);
  } else {
    accounts_off_.insert(account_id);
  }
}

std::vector<OutboxRecord> RecordingOutbox::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

void RecordingOutbox::Clear() {
  std::lock_guard lk(mu_);
  records_.clear();
}

}  // namespace kestiva::services::outbox
