// An in-memory AIHost for the hub AI's tests and benchmarks: one user
// ("u1") whose records live in a map with a rising server sequence, whose
// secrets are kept in plain text, and whose record effects and hooks are
// recorded.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/hubai/hubai.h"

namespace kestiva::server::hubai::testing {

class MemoryHost : public AIHost {
 public:
  // The data key payloads are sealed with.
  explicit MemoryHost(std::string key) : key_(std::move(key)) {}

  std::shared_ptr<AIUser> user;  // "u1"

  std::shared_ptr<AIUser> LoadedUser(const std::string& id) override;
  Result<std::shared_ptr<AIUser>> User(const std::string& id) override;
  std::vector<std::string> LoadedUserIDs() override;
  Result<std::vector<metasync::SyncRecord>> Records(const std::string& user, const std::string& ns) override;
  Result<int64_t> RecordsHead(const std::string& user, const std::string& ns) override;
  Result<std::optional<std::string>> RecordHLC(const std::string& user, const std::string& ns,
                                               const std::string& key) override;
  Result<bool> PutRecordIfAbsent(const std::string& user, const metasync::SyncRecord& r) override;
  Error PutRecordsAccepted(const std::string& user, const std::vector<metasync::SyncRecord>& list) override;
  std::string OpenUserSecret(const std::string& user, const std::string& name) override;
  Error SealUserSecret(const std::string& user, const std::string& name, const std::string& plain) override;
  std::vector<int64_t> LocalGroupIDsForUUID(const std::string& user, std::string_view key,
                                            const std::string& uuid) override;
  void ApplySenderDecision(const std::string& user, const std::string& key, const std::string& decision,
                           bool deleted) override;
  void ApplySplitInboxRecord(const std::string& user, std::string_view key, const metasync::SyncRecord& r) override;
  Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(
      const Context& ctx, const std::string& user, const std::string& account, const std::vector<std::string>& emails,
      const std::string& from, const std::string& to) override;
  Result<std::optional<OrderedJson>> RunReaderCommand(const std::string& user, const OrderedJson& cmd) override;
  Result<OrderedJson> RunAvailabilityCommand(const std::string& user, const OrderedJson& cmd) override;
  // The commands run, as JSON text, in order.
  std::vector<std::string> Commands();
  void Activity(const std::string& /*user*/) override { ++activity; }
  void KickSnapshot(const std::string& /*user*/) override { ++snapshots; }

  // ---- Test side.
  // A record whose payload is `plain` sealed with the key ("" : none).
  void Put(const std::string& ns, const std::string& key, const std::string& plain, bool deleted = false);
  void Drop(const std::string& ns, const std::string& key) { Put(ns, key, "", true); }
  // Full namespace reads so far.
  int Reads();
  void SetSecret(const std::string& name, const std::string& plain);
  bool HasSecret(const std::string& name);
  void SetLocalGroups(const std::string& uuid, std::vector<int64_t> groups);
  // "vip on <key>", "block off <key>", "rule <key>", in order.
  std::vector<std::string> Applied();
  void ClearApplied();

  // The free/busy answer, and the accounts asked ("account from to").
  std::function<Result<std::vector<services::hubclient::FreeBusyResult>>(const std::string& account)> freeBusy;
  std::vector<std::string> FreeBusyAsked();

  std::atomic<int> activity{0}, snapshots{0};

 private:
  void putRaw(const metasync::SyncRecord& r);
  const std::string key_;
  std::mutex mu_;  // guards everything below
  std::map<std::string, std::vector<std::pair<int64_t, metasync::SyncRecord>>> records_;
  int64_t seq_ = 0;
  int reads_ = 0;
  std::map<std::string, std::string> secrets_;
  std::map<std::string, std::vector<int64_t>> localGroups_;
  std::vector<std::string> applied_;
  std::vector<std::string> freeBusyAsked_;
  std::vector<std::string> commands_;
};

}  // namespace kestiva::server::hubai::testing
