// In-memory stand-ins for the hub store and the vault, for the engine's
// tests and benchmarks: the same contract as the adaptors over the real
// ones, plus a few knobs to make writes fail.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/cloudsync/hubstore.h"

namespace kestiva::server::cloudsync::testing {

class FakeHubStore : public HubStore {
 public:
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

  // ---- Test side.
  void AddUser(const std::string& user_id);
  void SetUserKey(const std::string& user_id, std::string sealed);
  void AddRecord(const std::string& user_id, metasync::SyncRecord r);
  // The account's sign-in is gone from the store, as a device's removal
  // of it takes it away.
  void DropCredential(const std::string& user_id, const std::string& account);
  // The next n credential writes fail (and store nothing).
  void FailCredentialWrites(int n);
  // The next n credential reads fail.
  void FailCredentialReads(int n);
  int CredentialWrites() const;
  std::vector<HubEvent> Events() const;
  // The events of one kind, in order.
  std::vector<HubEvent> EventsOf(const std::string& kind) const;
  std::vector<HubTriageFailure> TriageFailures(const std::string& user_id) const;
  // Called with each event as it is recorded, outside the store's lock (a
  // test may hold the caller there).
  std::function<void(const HubEvent&)> OnEvent;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::map<std::string, StandinCredential>> creds_;  // user -> lower-cased address
  std::vector<std::string> users_;
  std::map<std::string, std::string> keys_;
  std::vector<HubEvent> events_;
  std::map<std::string, std::vector<HubTriageFailure>> triage_;
  std::map<std::string, std::vector<metasync::SyncRecord>> records_;
  int fail_writes_ = 0;
  int fail_reads_ = 0;
  int writes_ = 0;
};

// libsodium secretbox under a key derived from a master key and the place,
// so a value moved to another place does not open, as with the real vault.
class FakeSealer : public Sealer {
 public:
  FakeSealer();
  Result<encryption::SecretString> Open(const SealPlace& place, std::string_view sealed) override;
  Result<std::string> Seal(const SealPlace& place, std::string_view plain) override;
  // The next n seals fail.
  void FailSeals(int n);
  // The next n opens fail.
  void FailOpens(int n);

 private:
  std::string placeKey(const SealPlace& place) const;
  std::string master_;
  std::mutex mu_;  // guards fail_seals_, fail_opens_
  int fail_seals_ = 0;
  int fail_opens_ = 0;
};

}  // namespace kestiva::server::cloudsync::testing
