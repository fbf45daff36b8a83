// An in-memory LumbetStore for the phone work's tests and benchmarks: the
// contract of the adaptor over the real store (every call one
// transaction, the newest clock wins), plus knobs to make calls fail and
// to look inside.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"

namespace kestiva::server::cloudsync::testing {

class MemoryLumbetStore : public LumbetStore {
 public:
  // `clock` stamps leases and bounds record clocks; null: the real clock.
  explicit MemoryLumbetStore(Clock* clock = nullptr);

  Result<LumbetLeaseGrant> ClaimLumbetLease(const std::string& user_id, const std::string& owner, int64_t ttl_ms,
                                            bool force) override;
  Result<int64_t> EnqueueLumbetCommand(const std::string& user_id, std::string_view ciphertext) override;
  Result<std::vector<LumbetQueuedCommand>> DrainLumbetCommands(const std::string& user_id, int n) override;
  Error PutLumbetResult(const std::string& user_id, int64_t id, std::string_view ciphertext, int64_t at_ms) override;
  Result<std::optional<std::string>> GetLumbetResult(const std::string& user_id, int64_t id) override;
  Error PutLumbetSnapshot(const std::string& user_id, std::string_view ciphertext, int64_t stamp_ms) override;
  Result<std::optional<LumbetStoredSnapshot>> GetLumbetSnapshot(const std::string& user_id) override;
  Result<std::optional<int64_t>> GetLumbetSnapshotUpdatedAt(const std::string& user_id) override;
  Result<std::vector<LumbetPushSubscription>> ListPushSubscriptions(const std::string& user_id) override;
  Error DeletePushEndpoint(const std::string& endpoint) override;
  Result<std::pair<std::string, std::string>> VAPIDKeys(const LumbetKeyGenerator& generate) override;
  Result<LumbetAccepted> PutRecordsAccepted(const std::string& user_id,
                                            const std::vector<metasync::SyncRecord>& records) override;
  Result<std::optional<std::string>> RecordHLC(const std::string& user_id, const std::string& ns,
                                               const std::string& key) override;
  Result<std::vector<metasync::SyncRecord>> RecordsInNamespace(const std::string& user_id,
                                                               const std::string& ns) override;

  // ---- Test side.
  void AddSubscription(const LumbetPushSubscription& s);
  // Counting from now, the call that would write the n-th record (1 =
  // the next one) fails whole and stores nothing of its batch.
  void FailNthRecord(int n);
  // The next n snapshot writes fail.
  void FailSnapshotWrites(int n);
  // Every PutRecordsAccepted call so far, as the batches were given.
  std::vector<std::vector<metasync::SyncRecord>> RecordCalls() const;
  // The stored record, if any.
  std::optional<metasync::SyncRecord> Record(const std::string& user_id, const std::string& ns,
                                             const std::string& key) const;
  size_t QueueLength(const std::string& user_id) const;
  int SnapshotWrites() const;

 private:
  struct user {
    int64_t nextID = 1;
    std::map<int64_t, std::string> queue;
    std::map<int64_t, std::string> results;
    std::optional<LumbetStoredSnapshot> snapshot;
    std::optional<LumbetLeaseGrant> lease;
    std::map<std::pair<std::string, std::string>, metasync::SyncRecord> records;
    int64_t seq = 0;
  };
  Clock* clock_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, user> users_;
  std::vector<LumbetPushSubscription> subs_;
  std::pair<std::string, std::string> vapid_;
  std::vector<std::vector<metasync::SyncRecord>> calls_;
  int failRecordAt_ = 0;  // 0: none
  int recordsSeen_ = 0;
  int failSnapshots_ = 0;
  int snapshotWrites_ = 0;
};

}  // namespace kestiva::server::cloudsync::testing
