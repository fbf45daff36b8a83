// The phone companion on the hub: what its snapshot, command, push and
// reader work needs of the hub around it, and the component that holds it
// together (the engine's EnginePhone owns it).
//
// Two narrow seams keep the phone work testable without a running engine:
// LumbetStore is the slice of the hub store it reads and writes (the lease,
// the command queue and its results, the one stored snapshot, the push
// subscriptions and key pair, and the user's synced records), and
// LumbetUsers is the slice of the engine (a user's mail database, record
// store, e-mail service, post-sync hook and data key; the loaded users; the
// engine's three hooks). The hub start-up hands in adaptors over the real
// store and the engine (StoreLumbet in wiring/store_adaptor.h, the
// engine's own users in lumbet_users.cc); tests hand in MemoryLumbetStore
// (cloudsync/testing) and the landed mail store as each user's database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/metasync/metasync.h"

namespace kestiva::services::email {
class EmailService;
}
namespace kestiva::services::mailbox {
class MailboxActions;
}
namespace kestiva::services::send {
class SendService;
}
namespace kestiva::services::edition {
struct FeedEdition;
}
namespace kestiva::agent::llm {
class Completer;
}
namespace kestiva::services::search {
class SearchService;
}

namespace kestiva::server::cloudsync {

// ---- The store side.

// The answer to a claim of the phone responder's lease: whether this
// caller holds it now, who holds it and until when (Unix ms).
struct LumbetLeaseGrant {
  bool Granted = false;
  std::string Owner;
  int64_t ExpiresAt = 0;
};

// One queued phone command: its id (strictly increasing, never reused)
// and the command as the phone sealed it.
struct LumbetQueuedCommand {
  int64_t ID = 0;
  std::string Ciphertext;
};

// The user's one stored snapshot, sealed with the data key.
struct LumbetStoredSnapshot {
  std::string Ciphertext;
  int64_t UpdatedAt = 0;  // Unix ms
};

// A phone's push subscription as the browser gave it.
struct LumbetPushSubscription {
  std::string Endpoint;
  std::string UserID;
  std::string DeviceID;
  std::string P256dh;
  std::string Auth;
};

// What one PutRecordsAccepted call stored: the new cursor and the records
// that won over the stored ones (with the clock the store kept).
struct LumbetAccepted {
  std::string Cursor;
  std::vector<metasync::SyncRecord> Records;
};

// Makes a VAPID key pair: (private key, public key) as the store keeps
// them.
using LumbetKeyGenerator = std::function<Result<std::pair<std::string, std::string>>()>;

// The hub store calls of the phone companion. Each call is one
// transaction: a failing call changed nothing.
class LumbetStore {
 public:
  virtual ~LumbetStore() = default;

  // Granted when forced, when no lease is stored, when the stored one has
  // expired, or when `owner` already holds it; a grant stores owner and
  // now + ttl_ms.
  virtual Result<LumbetLeaseGrant> ClaimLumbetLease(const std::string& user_id, const std::string& owner,
                                                    int64_t ttl_ms, bool force) = 0;
  // The new command's id.
  virtual Result<int64_t> EnqueueLumbetCommand(const std::string& user_id, std::string_view ciphertext) = 0;
  // Up to n commands (n outside 1..500 counts as 100), oldest id first,
  // deleted in the same transaction: two callers never get one command.
  virtual Result<std::vector<LumbetQueuedCommand>> DrainLumbetCommands(const std::string& user_id, int n) = 0;
  // Stores or replaces the answer under the command's id.
  virtual Error PutLumbetResult(const std::string& user_id, int64_t id, std::string_view ciphertext,
                                int64_t at_ms) = 0;
  // The answer, removed as it is handed out; nullopt while none is stored.
  virtual Result<std::optional<std::string>> GetLumbetResult(const std::string& user_id, int64_t id) = 0;
  // Replaces the user's one snapshot.
  virtual Error PutLumbetSnapshot(const std::string& user_id, std::string_view ciphertext, int64_t stamp_ms) = 0;
  virtual Result<std::optional<LumbetStoredSnapshot>> GetLumbetSnapshot(const std::string& user_id) = 0;
  virtual Result<std::optional<int64_t>> GetLumbetSnapshotUpdatedAt(const std::string& user_id) = 0;
  // Oldest first.
  virtual Result<std::vector<LumbetPushSubscription>> ListPushSubscriptions(const std::string& user_id) = 0;
  // Deletes every subscription (of any user) with that endpoint.
  virtual Error DeletePushEndpoint(const std::string& endpoint) = 0;
  // The hub's pair (public key, private key), made once with `generate`
  // when none is stored; two first callers end with the same pair.
  virtual Result<std::pair<std::string, std::string>> VAPIDKeys(const LumbetKeyGenerator& generate) = 0;
  // Stores each record whose clock wins over the stored one of its
  // namespace and key (a clock more than a day ahead of the hub is stamped
  // with that limit), in one transaction.
  virtual Result<LumbetAccepted> PutRecordsAccepted(const std::string& user_id,
                                                    const std::vector<metasync::SyncRecord>& records) = 0;
  // The stored record's clock; nullopt when there is none.
  virtual Result<std::optional<std::string>> RecordHLC(const std::string& user_id, const std::string& ns,
                                                       const std::string& key) = 0;
  // Deleted records included.
  virtual Result<std::vector<metasync::SyncRecord>> RecordsInNamespace(const std::string& user_id,
                                                                       const std::string& ns) = 0;
};

// ---- The engine side.

// One important-mail candidate, as the important-mail choice hands it to
// the push sender.
struct LumbetImportantMail {
  std::string Kind;  // "security", "vip", "pick", "watch"
  std::string EmailID;
  std::string ThreadID{};
  std::string Account{};  // the account's primary address
  std::string MessageID{};
  std::string Sender{};  // display name, else address
  std::string Subject{};
  bool Bulk = false;
};

// A loaded user as the phone work sees it. The handles are shared with
// the user's other hub work; none of them is closed by the phone work.
struct LumbetUser {
  std::string ID;
  std::shared_ptr<db::Database> DB;
  // The user's synced records; null: the user has none (nothing is
  // published).
  LumbetStore* Records = nullptr;
  // The user's e-mail service (lists, threads, notes, counts); may be
  // null.
  std::shared_ptr<services::email::EmailService> Mail;
  // Its mailbox actions (archive, trash, read marks) and send pipeline;
  // may be null.
  std::shared_ptr<services::mailbox::MailboxActions> Mailbox;
  std::shared_ptr<services::send::SendService> Send;
  // The user's search service through the providers (one per user: its
  // server-search slot is the phone's whole-mailbox search); may be null.
  std::shared_ptr<services::search::SearchService> Search;
  // A message's full body (plain, HTML), fetched when it is not stored;
  // unset: none.
  std::function<Result<std::pair<std::string, std::string>>(const std::string& email_id)> FullBody;
  // The engine's post-sync hook of one account: devices told, snapshot
  // kicked, the account's passes nudged.
  std::function<void(int64_t account_id)> PostSync;
  // Why the hub makes no change of the account (withdrawn from it, or no
  // sign-in here), in the user's words; none while it serves it. Unset:
  // it serves every account.
  std::function<Error(int64_t account_id)> Unserved;
  // Runs fn with a private copy of the user's 32-byte data key, wiped
  // afterwards; false (fn not run) without such a key.
  std::function<bool(const std::function<void(std::string_view key)>& fn)> WithDEK;
  // Whether an account of the user is still in its seeding pass.
  std::function<bool()> Seeding;
  // The group's model on the hub; unset or null: none.
  std::function<std::shared_ptr<const agent::llm::Completer>(int64_t group_id)> Model;
  // The user's edition AI hook (cached AI attached, missing AI started);
  // unset: none.
  std::function<void(const Context& ctx, services::edition::FeedEdition& e)> EditionAI;
};

class LumbetUsers {
 public:
  virtual ~LumbetUsers() = default;
  // The user when its state is loaded; with `load`, loads it first (which
  // opens its mail database). nullopt: not loaded, or loading failed.
  virtual std::optional<LumbetUser> User(const std::string& user_id, bool load) = 0;
  // The users whose state is loaded, sorted ascending.
  virtual std::vector<std::string> LiveUserIDs() = 0;
  // The engine's hooks; each does nothing while the start-up left it
  // unset.
  virtual void OnActivity(const std::string& user_id) = 0;
  virtual void OnLumbetSnapshot(const std::string& user_id) = 0;
  virtual void OnImportantMail(const std::string& user_id, const std::string& source,
                               const std::vector<LumbetImportantMail>& mails) = 0;
  // Whether OnImportantMail goes anywhere (Web Push is on).
  virtual bool ImportantMailWired() = 0;
};

// ---- The component.

// The phone companion's shared state on the hub: its store and users, its
// clock, and its two switches with their loggers. The snapshot and the
// command work hang their own state on it.
class Lumbet {
 public:
  using Logger = std::function<void(const std::string& line)>;

  Lumbet(LumbetStore* store, LumbetUsers* users, Clock* clock);
  Lumbet(const Lumbet&) = delete;
  Lumbet& operator=(const Lumbet&) = delete;

  LumbetStore* store() const { return store_; }
  LumbetUsers* users() const { return users_; }
  Clock& clock() const { return *clock_; }
  int64_t nowMillis() const;

  // Hub snapshots: never switched off again once on. A null logger means
  // the process log.
  void enableSnapshots(Logger log);
  bool snapshotsOn();
  // One line through the snapshot logger; nothing while snapshots are off.
  void snapshotLogf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Hub execution of phone commands: likewise.
  void enableExecute(Logger log);
  bool executeOn();
  void execLogf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Asks for a rebuild of the user's snapshot; the snapshot scheduling
  // installs the action, and until it does a kick does nothing.
  void kickSnapshot(const std::string& user_id, bool soon = false);
  void setSnapshotKick(std::function<void(const std::string& user_id, bool soon)> fn);
  // Builds and stores the user's snapshot at once (the phone's "refresh");
  // installed by the snapshot build, nothing until then.
  void buildSnapshotNow(const std::string& user_id);
  void setSnapshotBuild(std::function<void(const std::string& user_id)> fn);

 private:
  LumbetStore* const store_;
  LumbetUsers* const users_;
  Clock* const clock_;

  std::mutex mu_;  // guards the switches, loggers and installed actions
  bool snapshotsOn_ = false;
  Logger snapshotLog_;
  bool executeOn_ = false;
  Logger execLog_;
  std::function<void(const std::string&, bool)> kick_;
  std::function<void(const std::string&)> build_;
};

}  // namespace kestiva::server::cloudsync
