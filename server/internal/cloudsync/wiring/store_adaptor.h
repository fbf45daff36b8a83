// The engine as the hub program builds it: its HubStore, Sealer and phone
// store over the hub's real store and vault, with the hub calendar, the
// replay of synced records and the phone companion attached. It stands
// above the engine and the concerns the engine holds through interfaces.
#pragma once

#include <memory>
#include <string>

#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/hubstore.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"
#include "server/internal/store/store.h"
#include "server/internal/vault/vault.h"

namespace kestiva::server::cloudsync {

class StoreAdaptor final : public HubStore {
 public:
  explicit StoreAdaptor(store::Store& s) : s_(s) {}
  Result<std::optional<StandinCredential>> GetStandinCredential(const std::string& user_id,
                                                                 const std::string& account) override;
  Error PutStandinCredential(const std::string& user_id, const StandinCredential& cred) override;
  Result<std::vector<std::string>> StandinAccounts(const std::string& user_id) override;
  Result<std::vector<std::string>> AllUserIDs() override;
  Result<std::optional<std::string>> UserKey(const std::string& user_id) override;
  Error RecordEvent(const HubEvent& e) override;
  Error RecordTriageFailure(const std::string& user_id, const HubTriageFailure& f) override;
  Result<std::vector<HubTriageFailure>> TriageFailuresSince(const std::string& user_id, const std::string& account,
                                                            int64_t since) override;
  Result<std::vector<metasync::SyncRecord>> RecordsInNamespace(const std::string& user_id,
                                                               const std::string& ns) override;

 private:
  store::Store& s_;
};

// The phone companion's slice of the real store.
class StoreLumbet final : public LumbetStore {
 public:
  explicit StoreLumbet(store::Store& s) : s_(s) {}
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

 private:
  store::Store& s_;
};

class VaultSealer final : public Sealer {
 public:
  explicit VaultSealer(vault::Sealer& v) : v_(v) {}
  Result<encryption::SecretString> Open(const SealPlace& place, std::string_view sealed) override;
  Result<std::string> Seal(const SealPlace& place, std::string_view plain) override;

 private:
  vault::Sealer& v_;
};

// The engine over the hub's store and vault (the hub program's), owning the
// adaptors; both outlive it.
std::unique_ptr<Engine> NewEngine(store::Store& s, vault::Sealer& v, std::string data_dir);
// The same over another store and sealer, without the phone work.
std::unique_ptr<Engine> NewEngine(HubStore* store, Sealer* sealer, std::string data_dir);

}  // namespace kestiva::server::cloudsync
