// The hub's store: one control database for everything that is not a
// user's own content (users and sign-in identities, devices, sessions,
// pairing codes, key custody, the waiting list, the event log, alert
// preferences, push subscriptions, held join requests), and one content
// database per user (sync records, body cache, standin credentials,
// secrets, triage failures).
//
// Store is the one facade every hub component reaches the databases
// through; its SQL is portable (ON CONFLICT upserts, standard functions) so
// that another backend can run the same operations. The Backend says where
// the databases live: files under the data directory ("control.db",
// "users/<id>.db") or, for tests, shared in-memory databases.
//
// Every database is served by exactly one long-lived connection, used by
// one caller at a time: statements and transactions on one database run one
// after another. Times are Unix milliseconds; tokens are stored only as
// HashToken of the token.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/text.h"
#include "core/db/sqlite/sqlite.h"
#include "core/metasync/metasync.h"
#include "server/internal/store/join_tables.h"

namespace kestiva::server::store {

class SharedState;

// Fixed errors of the session, pairing and device operations; the auth
// service hands them on unchanged.
extern const Error ErrChallengeInvalid;    // "challenge invalid, expired, or already used"
extern const Error ErrSessionInvalid;      // "session token invalid, expired, or already used"
extern const Error ErrRefreshAlreadyUsed;  // "refresh token already used"
extern const Error ErrPairingInvalid;      // "pairing code invalid, expired, or already used"
extern const Error ErrDeviceIDInUse;       // "device id already in use"
// "refresh token reused — device sessions revoked: <ErrSessionInvalid>";
// Is(err, ErrSessionInvalid) holds for it too. Made here, beside the error
// it wraps, so that both exist before either is used.
extern const Error ErrRefreshReused;
// A pushed record whose clock "h" does not parse (the batch is refused).
extern const Error ErrBadRecordClock;

// "store: database closed": a user's content database was dropped (the
// account was erased) while a request still held it.
extern const Error ErrDatabaseClosed;

namespace internal {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace internal

// One database and its one connection.
class DB {
 public:
  DB(std::unique_ptr<db::Conn> conn, Clock& clock) : conn_(std::move(conn)), clock_(clock) { Touch(); }
  // Runs fn with the connection held; nobody else uses it meanwhile. fn
  // must not reach this database through the Store again. Once the
  // database is closed fn does not run and the answer is
  // ErrDatabaseClosed (or an empty value for functions that return no
  // error).
  template <class F>
  auto With(F&& fn) -> decltype(fn(std::declval<db::Conn&>())) {
    using R = decltype(fn(std::declval<db::Conn&>()));
    std::lock_guard lock(mu_);
    if (!conn_) {
      if constexpr (std::is_same_v<R, Error>) {
        return ErrDatabaseClosed;
      } else if constexpr (internal::IsResult<R>::value) {
        return Fail(ErrDatabaseClosed);
      } else if constexpr (requires(R r) { r.err = ErrDatabaseClosed; }) {
        R r;
        r.err = ErrDatabaseClosed;
        return r;
      } else {
        return R{};
      }
    }
    Touch();
    return fn(*conn_);
  }
  // When the database was last used.
  int64_t LastUsed() const { return last_used_.load(); }
  Error Close();

 private:
  void Touch() { last_used_.store(UnixMillis(clock_.Now())); }
  std::mutex mu_;  // guards conn_
  std::unique_ptr<db::Conn> conn_;
  Clock& clock_;
  std::atomic<int64_t> last_used_{0};
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Error Close() = 0;
  virtual DB& Control() = 0;
  // Closes and deletes one user's content database.
  virtual Error DropUserContent(const std::string& user_id) = 0;
  // Opens (creating when missing) and caches one user's content database.
  virtual Result<std::shared_ptr<DB>> UserContent(const std::string& user_id) = 0;
  // How many content databases are open.
  virtual size_t OpenContentDatabases() = 0;
};

// "invalid user id %q" unless the id is non-empty ASCII letters, digits,
// "-" and "_".
Error CheckUserID(const std::string& user_id);
// Whether `dir` holds a hub's own embedded store: its "control.db" opens
// (read-only; nothing is created) and names itself the store of a
// kestiva-sync hub, as every open of the store records. The error says
// why not.
Error CheckHubStore(const std::string& dir);

// SHA-256 of the token as 64 lower-case hex digits.
std::string HashToken(std::string_view token);

struct SessionInfo {
  std::string UserID;  // empty when the token does not resolve
  std::string DeviceID;
  std::string Scope;
  bool E2E = false;
};

// A session pair to store, with the tags it carries from the start: the
// scope ("" or "lumbet") and whether it was issued over a private path.
struct SessionPair {
  std::string user_id;
  std::string device_id;
  std::string access;
  std::string refresh;
  std::string scope;
  bool e2e = false;
};

struct RefreshOutcome {
  std::string user_id;  // also set with ErrRefreshAlreadyUsed: the spent record's
  std::string device_id;
  std::string scope;
  Error err;
};

struct ClaimRequest {
  std::string code;  // normalised
  std::string bind_tag;
  std::string device_id;
  std::string public_key;
  std::string device_name;
  bool phone = false;  // the caller says this is a phone claim
  bool e2e = false;    // the claim came over a private path
  std::string access;
  std::string refresh;
};

struct ClaimOutcome {
  std::string user_id;
  std::string kind;   // the code's kind
  std::string scope;  // of the sessions made
};

struct Device {
  std::string ID;
  std::string Name;
  int64_t EnrolledAt = 0;
  int64_t LastSeen = 0;
  bool Current = false;
  bool Lumbet = false;
};

struct DevicePubkey {
  std::string DeviceID;
  std::string PublicKey;
};

struct SessionKinds {
  bool exists = false;
  bool other = false;  // live end-to-end sessions of any scope but "lumbet"
  bool phone = false;  // live end-to-end sessions of scope "lumbet"
};

struct Event {
  int64_t ID = 0;
  int64_t TS = 0;
  std::string UserID;
  std::string Account;
  std::string Kind;
  std::string Severity;
  std::string Message;
  std::string Detail;
};

struct TriageFailure {
  int64_t ID = 0;
  std::string Account;
  std::string MessageID;
  std::string Subject;
  std::string Kind;
  std::string Detail;
  int64_t CreatedAt = 0;
  // The record of how the hub's last try ended (EncodeAttemptOutcome); ""
  // when it kept none.
  std::string Outcome;
};

struct NotifyPrefs {
  bool Enabled = false;
  std::string ChatID;
  std::optional<std::string> SealedToken;
  std::string MinSeverity;
  int64_t UpdatedAt = 0;
};

// An account's sign-in held by the hub for server-side sync; `Sealed` is
// the vault-sealed secret (password or refresh token).
struct StandinCredential {
  std::string AccountEmail;  // stored lower-cased
  std::string Provider;
  std::string AuthType;
  std::string IMAPHost;
  int IMAPPort = 0;
  std::string SMTPHost;
  int SMTPPort = 0;
  std::string Sealed;
  std::string Transport{};
  std::string GroupUUID{};
  std::string GroupName{};
};

// The phone companion's exchange.
struct LumbetCommand {
  int64_t ID = 0;
  std::string Ciphertext;
};
struct LumbetSnapshot {
  std::string Ciphertext;
  int64_t UpdatedAt = 0;
};
struct LumbetLease {
  bool Granted = false;
  std::string Owner;
  int64_t ExpiresAt = 0;
};
// A user's queue holds at most this many commands; results nobody took
// are dropped after a day.
inline constexpr int64_t kLumbetQueueCap = 1000;
inline constexpr int64_t kLumbetResultKeepMs = 86400000;
extern const Error ErrLumbetQueueFull;  // "lumbet: command queue full"

struct PushSubscription {
  std::string Endpoint;
  std::string UserID;
  std::string DeviceID;
  std::string P256dh;
  std::string Auth;
};
// Makes a key pair: (private key text, public key text).
using VAPIDGenerator = std::function<Result<std::pair<std::string, std::string>>()>;

struct RecordsPage {
  std::vector<metasync::SyncRecord> records;
  std::string cursor;
  bool more = false;
};

struct Body {
  std::string plain;
  std::string html;
};

// Lifetimes of sessions, codes and challenges.
inline constexpr int64_t kAccessTTLMs = 24LL * 3600 * 1000;
inline constexpr int64_t kRefreshTTLMs = 90LL * 24 * 3600 * 1000;
inline constexpr int64_t kChallengeTTLMs = 15LL * 60 * 1000;
inline constexpr int64_t kPairingTTLMs = 10LL * 60 * 1000;
inline constexpr int64_t kSpentKeepMs = 8640000000LL;  // 100 days
inline constexpr int kNearMissesToBurn = 5;
// How far past the hub's clock a pushed record's wall may lie; a later one
// is taken as the hub's time.
inline constexpr int64_t kMaxClockLeadMs = metasync::kMaxLeadMillis;
inline constexpr int64_t kEventKeepMs = 1296000000LL;          // 15 days
inline constexpr int64_t kTriageKeepMs = 1209600000LL;         // 14 days
inline constexpr int64_t kContentIdleCloseMs = 3600LL * 1000;  // an hour

// An erasure of a user, as kept after it (erased_users).
struct Erasure {
  std::string token_hash;  // HashToken of the erasing session's access token
  std::string user_id;
  std::string device_id;
  int64_t accounts = 0;  // the accounts whose sign-ins the hub held
  // Nothing of the user is left to delete (its records and kept bodies on
  // a store shared by many users may take minutes after the user is gone).
  bool finished = true;
};

// One row of engine_owners.
struct EngineOwner {
  std::string UserID;
  std::string Process;  // the owning process's id for this run of it
  std::string Address;  // its internal endpoint, "host:port"; "" when it has none
  int64_t Since = 0;    // unix ms
};

class Store {
 public:
  // The embedded default: SQLite files in a data directory, or ":memory:"
  // for databases that only live in this process (two such stores never
  // share one). `clock` is the system clock when null; tests drive expiry
  // with a fake one.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir, Clock* clock = nullptr);
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual Error Close() = 0;
  // "sqlite" or "postgres".
  virtual std::string_view Kind() const = 0;

  // The SQLite databases of a SqliteStore (tests read raw tables through
  // it); a store of another kind has none and aborts.
  Backend& backend();
  Clock& clock() { return clock_; }
  int64_t NowMillis() const { return UnixMillis(clock_.Now()); }
  // What the processes sharing this store share besides the tables
  // below (shared.h); null for a store that one process holds alone.
  virtual SharedState* Shared() { return nullptr; }

  // Users and identities.
  virtual Result<std::string> UserForEmail(const std::string& email) = 0;
  virtual Result<std::string> CreateUserWithIdentity(const std::string& email) = 0;
  virtual Error LinkIdentity(const std::string& user_id, const std::string& email) = 0;
  virtual Result<std::string> CreateUser() = 0;
  virtual Result<std::string> EnsureLocalUser() = 0;
  virtual Result<bool> UserExists(const std::string& user_id) = 0;
  virtual Result<std::vector<std::string>> AllUserIDs() = 0;
  // Erases the user. `by` names the erasure (the session that asked for
  // it; without one the user id does) in a record kept for a week, written
  // with the user's control rows: a device whose answer was lost asks
  // again with the same session and learns that it is erased, and the rows
  // left behind by an erase cut short are finished by FinishErasures.
  // `told`, the event that tells of the erasure, is recorded in the same
  // transaction, once: an erase is never recorded without its event.
  virtual Error DeleteUser(const std::string& user_id, const Erasure* by = nullptr, const Event* told = nullptr) = 0;
  // The erasure of `token_hash` (HashToken of the erasing session's access
  // token), while it is kept.
  virtual Result<std::optional<Erasure>> ErasureBy(const std::string& token_hash) = 0;
  // True for exactly one caller per erasure: the one that tells of it (the
  // event and the log line).
  virtual Result<bool> ClaimErasureNotice(const std::string& token_hash) = 0;
  // Deletes what erased users left behind (an erase cut short), within a
  // bound on each statement; how many erasures it finished.
  virtual Result<int64_t> FinishErasures() { return int64_t{0}; }
  virtual Result<bool> AddBetaSignup(const std::string& email, const std::string& ip, const std::string& user_agent,
                             const std::string& source) = 0;
  // Whether a vault key was ever used for this hub's data, and marking it.
  virtual Result<bool> VaultKeyMade() = 0;
  virtual Error MarkVaultKeyMade() = 0;
  // The fingerprint of the vault key the hub's data is sealed with ("" when
  // none was kept yet), and keeping one: the first kept stands, and the
  // call answers the one that stands.
  virtual Result<std::string> VaultKeyFingerprint() = 0;
  virtual Result<std::string> KeepVaultKeyFingerprint(const std::string& fingerprint) = 0;
  // The highest stamp (Unix ms) of a sealed request that a process of this
  // hub may have taken, as far as it was raised before taking one; 0 when
  // it never was. Kept across restarts, for the hub's replay memory does
  // not survive them.
  virtual Result<int64_t> StampCeiling() = 0;
  // Raises it to at least `to`, durably; answers the ceiling now.
  virtual Result<int64_t> RaiseStampCeiling(int64_t to) = 0;
  // Whether any session (of any user or device) is held.
  virtual Result<bool> AnySessions() = 0;

  // Sign-in challenges.
  virtual Result<std::string> CreateChallenge(const std::string& email, const std::string& token, int64_t ttl_ms) = 0;
  virtual Result<std::string> ConsumeChallenge(const std::string& id, const std::string& token) = 0;

  // Sessions. Session pairs are stored with their tags in one transaction.
  virtual Error CreateSession(const std::string& token, const std::string& user_id, const std::string& device_id,
                      const std::string& kind, int64_t ttl_ms) = 0;
  virtual Error CreateSessionPair(const SessionPair& pair) = 0;
  virtual Result<SessionInfo> ResolveSessionInfo(const std::string& access_token) = 0;
  virtual Result<SessionInfo> RefreshSessionInfo(const std::string& refresh_token) = 0;
  virtual std::string RefreshSessionScope(const std::string& refresh_token) = 0;
  virtual Error TagSessions(const std::string& scope, bool e2e, const std::vector<std::string>& tokens) = 0;
  // Spends a refresh token; when it was valid the new pair (same user,
  // device and scope, the given e2e flag) is stored in the same
  // transaction, so a failure leaves the old token unspent.
  virtual RefreshOutcome RotateRefresh(const std::string& token, const std::string& access, const std::string& refresh,
                               bool e2e) = 0;
  virtual Error DeleteLegacySessions(const std::string& user_id, const std::string& device_id) = 0;
  virtual Result<int64_t> DeleteDeviceSessions(const std::string& user_id, const std::string& device_id) = 0;

  // Pairing codes.
  virtual Error CreatePairingCode(const std::string& user_id, const std::string& code, const std::string& kind,
                          int64_t ttl_ms) = 0;
  virtual Error CreateBoundPairingCode(const std::string& user_id, const std::string& code, const std::string& kind,
                               const std::string& bind_tag, int64_t ttl_ms) = 0;
  // Spends the code, checks the device, enrols it and stores its session
  // pair in one transaction. A refused device (ErrDeviceIDInUse) leaves the
  // code spent; any store failure leaves everything as it was.
  virtual Result<ClaimOutcome> ClaimPairingCodeAndEnroll(const ClaimRequest& req) = 0;
  // A failed claim of `claimed` (two halves of equal length around its
  // first "-"): every live code but that one whose first or second half
  // equals the claim's gains a failure, and is spent at the fifth.
  virtual Error NotePairingFailure(const std::string& claimed) = 0;
  // The first device of a new user: the user, the device (moved from any
  // other user) and its session pair, in one transaction.
  virtual Result<std::string> StartUserWithDevice(const std::string& device_id, const std::string& public_key,
                                          const std::string& name, const SessionPair& pair) = 0;

  // Devices and keys.
  virtual Error EnrollDeviceNamed(const std::string& user_id, const std::string& device_id, const std::string& public_key,
                          const std::string& name) = 0;
  Error EnrollDevice(const std::string& user_id, const std::string& device_id, const std::string& public_key) {
    return EnrollDeviceNamed(user_id, device_id, public_key, "");
  }
  virtual Error EnrollDeviceMoving(const std::string& user_id, const std::string& device_id, const std::string& public_key,
                           const std::string& name) = 0;
  virtual Result<SessionKinds> DeviceSessionKinds(const std::string& user_id, const std::string& device_id) = 0;
  virtual Error TouchDeviceNamed(const std::string& user_id, const std::string& device_id, const std::string& name) = 0;
  Error TouchDevice(const std::string& user_id, const std::string& device_id) {
    return TouchDeviceNamed(user_id, device_id, "");
  }
  virtual Error TouchDeviceSeen(const std::string& user_id, const std::string& device_id) = 0;
  // The ids removed, also those removed before a failure.
  virtual std::pair<std::vector<std::string>, Error> PruneIdleLumbetDevices(const std::string& user_id,
                                                                    const std::string& keep, int64_t seen_before) = 0;
  virtual Result<bool> AnyDeviceActiveSince(const std::string& user_id, int64_t since) = 0;
  virtual Result<std::vector<DevicePubkey>> PendingKeyDevices(const std::string& user_id) = 0;
  virtual Result<std::string> DevicePublicKey(const std::string& user_id, const std::string& device_id) = 0;
  virtual Error GrantKey(const std::string& user_id, const std::string& device_id, const std::string& wrapped) = 0;
  virtual Result<std::optional<std::string>> WrappedKeyFor(const std::string& user_id, const std::string& device_id) = 0;
  virtual Error PutUserKey(const std::string& user_id, std::string_view sealed) = 0;
  virtual Result<std::optional<std::string>> UserKey(const std::string& user_id) = 0;
  virtual Error DeleteUserKey(const std::string& user_id) = 0;
  struct Count {
    int64_t count = 0;
    bool this_device = false;
  };
  virtual Result<Count> DeviceCount(const std::string& user_id, const std::string& device_id) = 0;
  virtual Result<std::vector<Device>> ListDevices(const std::string& user_id, const std::string& current) = 0;
  virtual Result<bool> RenameDevice(const std::string& user_id, const std::string& device_id, const std::string& name) = 0;
  virtual Result<bool> RevokeDevice(const std::string& user_id, const std::string& device_id) = 0;

  // Sync records.
  struct PutResult {
    std::string cursor;
    std::vector<metasync::SyncRecord> accepted;
    // Every process of the hub has been told of the push (PushRecords) by
    // the store's own live fan-out, as it committed.
    bool published = false;
  };
  virtual Result<PutResult> PutRecordsAccepted(const std::string& user_id, const std::vector<metasync::SyncRecord>& records) = 0;
  // A device's push: PutRecordsAccepted, and where the store carries the
  // hub's live fan-out, the news of it in the same commit.
  virtual Result<PutResult> PushRecords(const std::string& user_id, const std::vector<metasync::SyncRecord>& records) {
    return PutRecordsAccepted(user_id, records);
  }
  // PutRecordsAccepted's cursor alone.
  Result<std::string> PutRecords(const std::string& user_id, const std::vector<metasync::SyncRecord>& records);
  virtual Result<bool> PutRecordIfAbsent(const std::string& user_id, const metasync::SyncRecord& record) = 0;
  virtual Result<std::optional<std::string>> RecordHLC(const std::string& user_id, const std::string& ns,
                                               const std::string& key) = 0;
  virtual Result<RecordsPage> RecordsSincePage(const std::string& user_id, const std::string& since, int64_t limit) = 0;
  Result<RecordsPage> RecordsSince(const std::string& user_id, const std::string& since) {
    return RecordsSincePage(user_id, since, 0);
  }
  virtual Result<std::vector<metasync::SyncRecord>> RecordsInNamespace(const std::string& user_id, const std::string& ns) = 0;
  // The highest server sequence of the namespace's records (0 when none):
  // any write to the namespace raises it.
  virtual Result<int64_t> RecordsHead(const std::string& user_id, const std::string& ns) = 0;

  // The accounts whose provider credential the hub holds, sorted.
  virtual Result<std::vector<std::string>> StandinAccounts(const std::string& user_id) = 0;
  // Upsert by lower-cased address; an empty SMTP host keeps the stored
  // SMTP settings.
  virtual Error PutStandinCredential(const std::string& user_id, const StandinCredential& c) = 0;
  virtual Result<std::optional<StandinCredential>> GetStandinCredential(const std::string& user_id, const std::string& email) = 0;
  // Each replaces only non-empty values; the answer says whether the row
  // exists. An SMTP host without a port gets 587.
  virtual Result<bool> UpdateStandinCredentialGroup(const std::string& user_id, const std::string& email,
                                            const std::string& group_uuid, const std::string& group_name) = 0;
  virtual Result<bool> UpdateStandinCredentialSMTP(const std::string& user_id, const std::string& email,
                                           const std::string& smtp_host, int smtp_port) = 0;
  virtual Error DeleteStandinCredential(const std::string& user_id, const std::string& email) = 0;
  // Secrets devices park here, sealed, under the key the client chose.
  virtual Error PutUserSecret(const std::string& user_id, const std::string& key, std::string_view sealed) = 0;
  virtual Result<std::optional<std::string>> GetUserSecret(const std::string& user_id, const std::string& key) = 0;
  virtual Error DeleteUserSecret(const std::string& user_id, const std::string& key) = 0;

  // Joining by mailbox (join_tables.h): the requests, their marks, the
  // devices that joined and the held records.
  virtual JoinTables& Joins() = 0;
  Error PutJoinHeld(int64_t now, const JoinHeld& h) { return Joins().PutHeld(now, h); }
  Result<std::vector<JoinHeld>> ListJoinHeld(const std::string& user_id, int64_t now) {
    return Joins().ListHeld(user_id, now);
  }
  Result<std::optional<JoinHeld>> GetJoinHeld(const std::string& user_id, const std::string& request_id, int64_t now) {
    return Joins().GetHeld(user_id, request_id, now);
  }
  Error DeleteJoinHeld(const std::string& request_id) { return Joins().DeleteHeld(request_id); }
  Error DeleteJoinHeldBefore(const std::string& user_id, const std::string& account, int64_t before,
                             const std::string& kept) {
    return Joins().DeleteHeldBefore(user_id, account, before, kept);
  }

  // Which process runs each user's mail engine and where the others hand it
  // that user's requests (engine_owners). The owner writes its row when it
  // takes the user; a dead owner's row stays until another takes over.
  virtual Error PutEngineOwner(const EngineOwner& o) = 0;
  virtual Result<std::optional<EngineOwner>> GetEngineOwner(const std::string& user_id) = 0;
  virtual Result<std::vector<EngineOwner>> ListEngineOwners() = 0;
  // Removes the user's row while `process` is still the one named there.
  virtual Error DropEngineOwner(const std::string& user_id, const std::string& process) = 0;

  // The phone companion (the user's content database; the tables are made
  // on first use). Drains and result reads are transactions: two callers
  // never get the same command or result.
  virtual Error PutLumbetSnapshot(const std::string& user_id, std::string_view ciphertext, int64_t updated_at) = 0;
  virtual Result<std::optional<int64_t>> GetLumbetSnapshotUpdatedAt(const std::string& user_id) = 0;
  virtual Result<std::optional<LumbetSnapshot>> GetLumbetSnapshot(const std::string& user_id) = 0;
  // ErrLumbetQueueFull past kLumbetQueueCap.
  virtual Result<int64_t> EnqueueLumbetCommand(const std::string& user_id, std::string_view ciphertext) = 0;
  // n outside 1..500 is 100.
  virtual Result<std::vector<LumbetCommand>> DrainLumbetCommands(const std::string& user_id, int n) = 0;
  virtual Error PutLumbetResult(const std::string& user_id, int64_t id, std::string_view ciphertext, int64_t created_at) = 0;
  // Hands a result out once.
  virtual Result<std::optional<std::string>> GetLumbetResult(const std::string& user_id, int64_t id) = 0;
  virtual Result<LumbetLease> ClaimLumbetLease(const std::string& user_id, const std::string& device_id, int64_t ttl_ms,
                                       bool force) = 0;
  virtual Result<std::optional<LumbetLease>> GetLumbetLease(const std::string& user_id) = 0;

  // Web Push (control database): the hub's key pair, made once by
  // `generate` (public, private), and the subscriptions.
  virtual Result<std::pair<std::string, std::string>> VAPIDKeys(const VAPIDGenerator& generate) = 0;
  virtual Error PutPushSubscription(const std::string& endpoint, const std::string& user_id, const std::string& device_id,
                            const std::string& p256dh, const std::string& auth) = 0;
  virtual Error DeletePushSubscription(const std::string& user_id, const std::string& endpoint) = 0;
  virtual Error DeletePushEndpoint(const std::string& endpoint) = 0;
  virtual Result<std::vector<PushSubscription>> ListPushSubscriptions(const std::string& user_id) = 0;
  virtual Result<bool> HasPushSubscription(const std::string& user_id, const std::string& endpoint) = 0;

  // Events, triage failures, alert preferences, body cache.
  virtual Error RecordEvent(Event e) = 0;
  virtual Result<std::vector<Event>> EventsSince(int64_t after, const std::string& min_severity, int64_t limit) = 0;
  virtual Result<std::vector<Event>> EventsSinceForUser(const std::string& user_id, int64_t after,
                                                const std::string& min_severity, int64_t limit) = 0;
  virtual Error RecordTriageFailure(const std::string& user_id, const TriageFailure& f) = 0;
  virtual Result<std::vector<TriageFailure>> TriageFailuresSince(const std::string& user_id, const std::string& account,
                                                         int64_t after, int64_t limit) = 0;
  virtual Error SetNotifyPrefs(const std::string& user_id, bool enabled, const std::string& chat_id,
                       const std::optional<std::string>& sealed_token, const std::string& min_severity) = 0;
  virtual Result<std::optional<NotifyPrefs>> GetNotifyPrefs(const std::string& user_id) = 0;
  virtual Error ClearNotifyPrefs(const std::string& user_id) = 0;
  virtual Error PutBody(const std::string& user_id, const std::string& account, const std::string& message_id,
                const std::string& plain, const std::string& html) = 0;
  virtual Result<std::optional<Body>> GetBody(const std::string& user_id, const std::string& account,
                                      const std::string& message_id) = 0;

 protected:
  explicit Store(Clock& clock) : clock_(clock) {}
  virtual Backend* sqliteBackend() { return nullptr; }
  Clock& clock_;
};


}  // namespace kestiva::server::store
