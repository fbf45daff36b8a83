// The operations whose statements are the same on SQLite and PostgreSQL,
// written once: SqliteStore and PgStore both derive from SqlStore, each
// with its own access to the control data.
//
//   struct Access {
//     using Conn = ...; using Tx = ...;
//     template <class F> auto With(F&& fn);  // fn(Conn&) on the control data
//     // Holds off the other processes sharing the store for the rest of
//     // the transaction (nothing where one process holds the store).
//     static Error Serialise(Tx&, SqlLock what);
//     static constexpr const char* kForUpdate;  // " FOR UPDATE" or ""
//   };
//
// The definitions are in sql_*.h, instantiated once by each store.
#pragma once

#include <initializer_list>

#include "server/internal/store/join_tables_sql.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {

// A statement's error or its changed-row count, for either database.
template <class R>
Result<int64_t> RowsChanged(R r) {
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

template <class A>
class SqlStore : public Store {
 public:
  // Users, identities, the waiting list and the vault's mark (sql_users.h).
  Result<std::string> UserForEmail(const std::string& email) final;
  Result<std::string> CreateUserWithIdentity(const std::string& email) final;
  Error LinkIdentity(const std::string& user_id, const std::string& email) final;
  Result<std::string> CreateUser() final;
  Result<std::string> EnsureLocalUser() final;
  Result<bool> UserExists(const std::string& user_id) final;
  Result<std::vector<std::string>> AllUserIDs() final;
  Result<bool> AddBetaSignup(const std::string& email, const std::string& ip, const std::string& user_agent,
                             const std::string& source) final;
  Result<bool> VaultKeyMade() final;
  Error MarkVaultKeyMade() final;
  Result<std::string> VaultKeyFingerprint() final;
  Result<std::string> KeepVaultKeyFingerprint(const std::string& fingerprint) final;
  Result<int64_t> StampCeiling() final;
  Result<int64_t> RaiseStampCeiling(int64_t to) final;
  Result<bool> AnySessions() final;

  // Sign-in challenges, sessions and pairing codes (sql_sessions.h).
  Result<std::string> CreateChallenge(const std::string& email, const std::string& token, int64_t ttl_ms) final;
  Result<std::string> ConsumeChallenge(const std::string& id, const std::string& token) final;
  Error CreateSession(const std::string& token, const std::string& user_id, const std::string& device_id,
                      const std::string& kind, int64_t ttl_ms) final;
  Error CreateSessionPair(const SessionPair& pair) final;
  Result<SessionInfo> ResolveSessionInfo(const std::string& access_token) final;
  Result<SessionInfo> RefreshSessionInfo(const std::string& refresh_token) final;
  std::string RefreshSessionScope(const std::string& refresh_token) final;
  Error TagSessions(const std::string& scope, bool e2e, const std::vector<std::string>& tokens) final;
  RefreshOutcome RotateRefresh(const std::string& token, const std::string& access, const std::string& refresh,
                               bool e2e) final;
  Error DeleteLegacySessions(const std::string& user_id, const std::string& device_id) final;
  Result<int64_t> DeleteDeviceSessions(const std::string& user_id, const std::string& device_id) final;
  Error CreatePairingCode(const std::string& user_id, const std::string& code, const std::string& kind,
                          int64_t ttl_ms) final;
  Error CreateBoundPairingCode(const std::string& user_id, const std::string& code, const std::string& kind,
                               const std::string& bind_tag, int64_t ttl_ms) final;
  Result<ClaimOutcome> ClaimPairingCodeAndEnroll(const ClaimRequest& req) final;
  Error NotePairingFailure(const std::string& claimed) final;
  Result<std::string> StartUserWithDevice(const std::string& device_id, const std::string& public_key,
                                          const std::string& name, const SessionPair& pair) final;
  Error EnrollDeviceNamed(const std::string& user_id, const std::string& device_id, const std::string& public_key,
                          const std::string& name) final;
  Error EnrollDeviceMoving(const std::string& user_id, const std::string& device_id, const std::string& public_key,
                           const std::string& name) final;
  Result<SessionKinds> DeviceSessionKinds(const std::string& user_id, const std::string& device_id) final;

  // Devices, key grants and the escrowed data key (sql_devices.h).
  Error TouchDeviceNamed(const std::string& user_id, const std::string& device_id, const std::string& name) final;
  Error TouchDeviceSeen(const std::string& user_id, const std::string& device_id) final;
  std::pair<std::vector<std::string>, Error> PruneIdleLumbetDevices(const std::string& user_id,
                                                                    const std::string& keep, int64_t seen_before) final;
  Result<bool> AnyDeviceActiveSince(const std::string& user_id, int64_t since) final;
  Result<std::vector<DevicePubkey>> PendingKeyDevices(const std::string& user_id) final;
  Result<std::string> DevicePublicKey(const std::string& user_id, const std::string& device_id) final;
  Error GrantKey(const std::string& user_id, const std::string& device_id, const std::string& wrapped) final;
  Result<std::optional<std::string>> WrappedKeyFor(const std::string& user_id, const std::string& device_id) final;
  Error PutUserKey(const std::string& user_id, std::string_view sealed) final;
  Result<std::optional<std::string>> UserKey(const std::string& user_id) final;
  Error DeleteUserKey(const std::string& user_id) final;
  Result<Count> DeviceCount(const std::string& user_id, const std::string& device_id) final;
  Result<std::vector<Device>> ListDevices(const std::string& user_id, const std::string& current) final;
  Result<bool> RenameDevice(const std::string& user_id, const std::string& device_id, const std::string& name) final;
  Result<bool> RevokeDevice(const std::string& user_id, const std::string& device_id) final;

  // Web Push keys and subscriptions (sql_push.h).
  Result<std::pair<std::string, std::string>> VAPIDKeys(const VAPIDGenerator& generate) final;
  Error PutPushSubscription(const std::string& endpoint, const std::string& user_id, const std::string& device_id,
                            const std::string& p256dh, const std::string& auth) final;
  Error DeletePushSubscription(const std::string& user_id, const std::string& endpoint) final;
  Error DeletePushEndpoint(const std::string& endpoint) final;
  Result<std::vector<PushSubscription>> ListPushSubscriptions(const std::string& user_id) final;
  Result<bool> HasPushSubscription(const std::string& user_id, const std::string& endpoint) final;

  // The event log and alert preferences (sql_events.h).
  Error RecordEvent(Event e) final;
  Result<std::vector<Event>> EventsSince(int64_t after, const std::string& min_severity, int64_t limit) final;
  Result<std::vector<Event>> EventsSinceForUser(const std::string& user_id, int64_t after,
                                                const std::string& min_severity, int64_t limit) final;
  Error SetNotifyPrefs(const std::string& user_id, bool enabled, const std::string& chat_id,
                       const std::optional<std::string>& sealed_token, const std::string& min_severity) final;
  Result<std::optional<NotifyPrefs>> GetNotifyPrefs(const std::string& user_id) final;
  Error ClearNotifyPrefs(const std::string& user_id) final;

  // Engine owners (sql_owners.h).
  Error PutEngineOwner(const EngineOwner& o) final;
  Result<std::optional<EngineOwner>> GetEngineOwner(const std::string& user_id) final;
  Result<std::vector<EngineOwner>> ListEngineOwners() final;
  Error DropEngineOwner(const std::string& user_id, const std::string& process) final;

  // Joining (join_tables_sql.h).
  JoinTables& Joins() final { return joins_; }

 protected:
  SqlStore(Clock& clock, A access) : Store(clock), a_(access), joins_(access) {}
  // Removes a device and everything hanging off it inside the caller's
  // transaction; true when the device row existed.
  static Result<bool> RevokeDeviceTx(typename A::Tx& tx, const std::string& user_id, const std::string& device_id);

  // Deletes the user's rows of the control tables, and then `more` (the
  // same "... WHERE user_id = ?" form), in one transaction, which records
  // the erasure (`by`, or one named by the user id) and, when the record is
  // new, the event `told`; `finished` when nothing of the user is left to
  // delete after it.
  Error deleteUserRows(const std::string& user_id, std::initializer_list<const char*> more, const Erasure* by,
                       const Event* told, bool finished);

 public:
  Result<std::optional<Erasure>> ErasureBy(const std::string& token_hash) final;
  Result<bool> ClaimErasureNotice(const std::string& token_hash) final;

 protected:

  A a_;

 private:
  Result<std::pair<std::string, std::string>> readVAPIDKeys();
  SqlJoinTables<A> joins_;
};

}  // namespace kestiva::server::store
