// One device's request to join a hub by mailbox: the secrets it made, what
// it found in its Sent folder, the hubs' answers and the flags that decide
// what the user sees (Status), with the stored form AttemptRecord. The
// record carries the device's private key, the cancel secret, the notice
// key and the bind key: whoever stores it keeps it encrypted at rest.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/join/answer.h"
#include "core/join/notice.h"

namespace kestiva::join {

class Client;

struct Status {
  std::string RequestID;
  std::string State;  // "tampered", "approved", "denied", "superseded", "expired", "found", "waiting",
                      // "checking", "not_found" or "unreadable"
  std::string SAS;
  std::string HubID;
  int64_t ExpiresAt = 0;  // Unix ms
  std::string Error;
  bool HubSeen = false;
  bool CodeReady = false;
  bool Legacy = false;
};

struct AttemptRecord {
  std::string RequestID;  // "rid"
  std::string Email;      // "email"
  std::string DeviceName; // "device"
  int64_t Started = 0;    // "started", Unix ms
  bool Long = false;      // "long"
  std::string Priv;       // "priv", key text
  std::string Nonce;      // "nonce", key text
  std::string NoticeHubID, NoticeHubPK, NoticeKey, NoticeSAS;  // "hubId", "hubPk", "k", "sas"
  std::optional<Answer> Final;                                 // "final"
  bool Mismatch = false, Conflict = false, Superseded = false; // "mismatch", "conflict", "sup"
  int64_t LastSearchOK = 0;                                    // "lastOk"
  std::string CancelSecret;                                    // "cs", 64 hex characters
  std::string TypedKey;                                        // "tk", key text
};

struct Diag {
  int Searches = 0, SearchesOK = 0, LastCandidates = 0;
  std::string LastError;
  std::map<std::string, int> Rejected;
  // "searches=%d ok=%d lastCandidates=%d" [" lastError=%q"] [" rejected=[r xN; ...]"]
  std::string String() const;
};

class Attempt {
 public:
  // Set once when the attempt is made.
  std::string RequestID;
  std::string Email;
  std::string DeviceName;
  TimePoint Started;

  void SetLongWait();
  bool LongWait() const;
  bool Superseded() const;
  TimePoint Deadline() const;
  bool CanCancel() const;
  std::vector<std::string> HubCandidates() const;
  bool Typed() const;
  bool Tampered() const;
  struct Hub {
    std::string id;
    std::string key;
  };
  std::optional<Hub> VerifiedHub() const;
  struct Approved {
    Answer answer;
    VerifiedNotice notice;
  };
  std::optional<Approved> Approval() const;
  std::string BindTag() const;
  std::string DevicePublic() const;
  std::string Nonce() const;
  join::Diag Diag() const;
  AttemptRecord Export() const;
  AttemptRecord ExportCancelOnly() const;
  Status StatusAt(TimePoint now) const;

 private:
  friend class Client;
  friend Result<std::shared_ptr<Attempt>> RestoreAttempt(const AttemptRecord& r);
  friend Result<std::shared_ptr<Attempt>> RestoreCancelOnly(const AttemptRecord& r);
  struct HubCandidate {
    std::string hub_pk;
    Answer ans;
  };

  TimePoint DeadlineLocked() const;
  Status StatusLocked(TimePoint now) const;
  void LogSearchLocked(TimePoint now, const std::function<void(const std::string&)>& logf, int candidates,
                       std::vector<std::string> reasons, const std::string& outcome);
  void RejectLocked(const Error& err, std::vector<std::string>& reasons);

  mutable std::mutex mu_;
  std::optional<DeviceKey> key_;  // absent in a cancel-only attempt
  std::string nonce_;
  std::string cancel_secret_;
  std::optional<VerifiedNotice> notice_;
  std::optional<Answer> final_;
  bool mismatch_ = false, conflict_ = false, long_ = false, superseded_ = false, legacy_ = false, typed_ = false;
  TimePoint last_search_{}, last_search_ok_{}, last_poll_{};
  std::string search_err_;
  std::map<std::string, HubCandidate> cands_;
  // Answers of hubs that found the candidate map full before a notice was
  // verified, newest last (at most 64): the notice's hub is taken from
  // here once it is known, so forged answers cannot crowd it out.
  std::vector<std::pair<std::string, HubCandidate>> unplaced_;
  keys::Secret typed_key_;
  int searches_ = 0, searches_ok_ = 0, last_cands_ = 0;
  std::map<std::string, int> rejected_;
  std::string last_log_key_;
  TimePoint last_log_at_{};
};

Result<std::shared_ptr<Attempt>> RestoreAttempt(const AttemptRecord& r);
Result<std::shared_ptr<Attempt>> RestoreCancelOnly(const AttemptRecord& r);

}  // namespace kestiva::join
