// What the hub's mail engine needs of the hub around it: the narrow slice
// of the hub store it reads and writes (standin credentials, the user list,
// escrowed keys, the event log, triage failures, synced records) and the
// vault that seals secrets at rest. The hub start-up hands in adaptors over
// the real store and vault (wiring/store_adaptor.h); tests hand in the
// in-memory fakes of cloudsync/testing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/encryption/secret.h"
#include "core/metasync/metasync.h"

namespace kestiva::server::cloudsync {

// An account's sign-in held by the hub for server-side sync. `Sealed` is
// the secret (a password or an OAuth refresh token) as the vault sealed it.
struct StandinCredential {
  std::string AccountEmail;
  std::string Provider;   // "gmail", "outlook", "imap", ...
  std::string AuthType;   // "oauth2", "password", "app_password"
  std::string IMAPHost;
  int64_t IMAPPort = 0;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string Sealed;
  std::string Transport;  // "graph_api", "imap" or empty
  std::string GroupUUID;
  std::string GroupName;
};

// One row of the hub's event log as the engine writes it; the store fills
// in the time.
struct HubEvent {
  std::string UserID;
  std::string Account;
  std::string Kind;
  std::string Severity;  // "info", "warn", "error"
  std::string Message;
  std::string Detail;    // JSON text, or empty
};

struct HubTriageFailure {
  std::string Account;
  std::string MessageID;
  std::string Subject;
  std::string Kind;
  std::string Detail;
  int64_t CreatedAt = 0;  // Unix ms; filled by the store
  int64_t ID = 0;         // the feed's cursor; filled by the store
  // The record of how the last try ended (EncodeAttemptOutcome), "" when
  // none: what the device reads of a failed send.
  std::string Outcome;
};

class HubStore {
 public:
  virtual ~HubStore() = default;
  // nullopt when the user holds no credential for the address.
  virtual Result<std::optional<StandinCredential>> GetStandinCredential(const std::string& user_id,
                                                                         const std::string& account) = 0;
  virtual Error PutStandinCredential(const std::string& user_id, const StandinCredential& cred) = 0;
  virtual Result<std::vector<std::string>> StandinAccounts(const std::string& user_id) = 0;
  virtual Result<std::vector<std::string>> AllUserIDs() = 0;
  // The user's escrowed data key as the vault sealed it; nullopt when none.
  virtual Result<std::optional<std::string>> UserKey(const std::string& user_id) = 0;
  virtual Error RecordEvent(const HubEvent& e) = 0;
  virtual Error RecordTriageFailure(const std::string& user_id, const HubTriageFailure& f) = 0;
  virtual Result<std::vector<HubTriageFailure>> TriageFailuresSince(const std::string& user_id,
                                                                    const std::string& account, int64_t since) = 0;
  virtual Result<std::vector<metasync::SyncRecord>> RecordsInNamespace(const std::string& user_id,
                                                                       const std::string& ns) = 0;
};

// Where a sealed value lives: a value sealed for one place opens only
// there, so a row copied to another user or account does not open.
struct SealPlace {
  std::string purpose;  // "standin", "user_key"
  std::string user_id;
  std::string row;      // the account address; the user id for one-row values
};

class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Result<encryption::SecretString> Open(const SealPlace& place, std::string_view sealed) = 0;
  virtual Result<std::string> Seal(const SealPlace& place, std::string_view plain) = 0;
};

// The row of a credential is its address in lower case, as the hub's
// credential endpoints seal it.
inline SealPlace StandinPlace(const std::string& user_id, const std::string& account) {
  std::string row = account;
  for (char& c : row) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return {"standin", user_id, row};
}
inline SealPlace UserKeyPlace(const std::string& user_id) { return {"user_key", user_id, user_id}; }

}  // namespace kestiva::server::cloudsync
