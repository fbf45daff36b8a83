// SharedState on the hosted store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/db/pg/pg.h"
#include "server/internal/store/shared.h"

namespace kestiva::server::store {

// A process's user locks are held on one session of its own, and that
// session's hold is a lease (the session's name at the server, which
// renewing writes nowhere) which the process renews every sixth of
// kOwnerLease. A process that cannot renew for half the lease
// counts its hold as lost (UserLocksHeld says so, and its users' engines
// stop), well before the lease runs out at the server; the other processes
// end a session whose lease ran out, and take its users. The lock sessions
// also carry an idle-session timeout of the lease, so that the server ends
// a session cut from its process by itself.
class PgShared final : public SharedState {
 public:
  static constexpr std::chrono::milliseconds kOwnerLease = std::chrono::seconds(30);
  PgShared(db::pg::Pool& pool, std::chrono::milliseconds lease = kOwnerLease);
  ~PgShared() override;

  Error Publish(const std::string& user_id) override;
  Error Listen(std::function<void(const std::string& user_id)> on_user) override;
  void StopListening() override;
  Result<std::vector<KeyRow>> Keys(const std::string& kind) override;
  Error UpdateKeys(const std::string& kind, const KeyEdit& edit) override;
  void OnKeysChanged(std::function<void(const std::string& kind)> fn) override;
  Result<bool> TryOwn(const std::string& name) override;
  Result<bool> TryOwnUser(const std::string& user_id) override;
  Error ReleaseUser(const std::string& user_id) override;
  bool UserLocksHeld() override;
  Result<int64_t> OwnerProcesses() override;
  Result<LockHolder> UserLockHolder(const std::string& user_id) override;
  using SharedState::RecordEnvelope;
  Result<e2e::ReplayVerdict> RecordEnvelope(uint32_t kid, std::string_view enc, int64_t expires_at, int64_t now,
                                            const std::vector<e2e::ReplayShare>& shares, int64_t capacity,
                                            Commit commit) override;
  using SharedState::IdemBegin;
  Result<IdemEntry> IdemBegin(const std::string& key, int64_t now, int64_t pending_until,
                              const std::vector<e2e::IdemShare>& shares, IdemCommit commit) override;
  Error IdemFinish(const std::string& key, const std::optional<std::string>& answer, int64_t expires_at, int64_t now,
                   const std::vector<e2e::IdemShare>& shares) override;
  Error IdemForget(const std::string& key) override;
  Error PutGrace(const std::string& token_hash, std::string_view sealed, int64_t at, int64_t keep_ms) override;
  Result<std::optional<std::string>> GetGrace(const std::string& token_hash, int64_t not_before) override;
  Result<bool> AllowHit(const std::string& key, int64_t window_ms, int64_t limit, int64_t now) override;
  Result<bool> TakeSpacing(const std::string& key, int64_t spacing_ms, int64_t now) override;

 private:
  void KeysChanged(const std::string& kind);
  bool SweepDue(int64_t now);
  // Deletes expired rows and refreshes the live counts the caps read.
  void Sweep(int64_t now);
  db::pg::Pool& pool_;
  std::mutex mu_;  // guards listener_, last_sweep_
  std::unique_ptr<db::pg::Listener> listener_;
  std::map<std::string, std::unique_ptr<db::pg::Conn>> owned_;  // the connection that holds each lock
  int64_t last_sweep_ = -1'000'000'000'000;
  std::mutex keys_mu_;  // guards on_keys_; held while it runs
  std::function<void(const std::string&)> on_keys_;
  // The session holding this process's user locks and the users it holds.
  Error openUserSession();  // with users_mu_ held
  void dropUserSession();   // with users_mu_ held
  // Renews the session's lease (on the renewer's thread).
  void renewHold();
  void renewLoop();
  // The hold ran out here: no renewal was answered within half the lease.
  bool holdLapsed() const;
  // Ends the sessions whose lease ran out (their process cut off or gone),
  // so that their locks go.
  void endLapsedHolds();
  const std::chrono::milliseconds lease_;
  std::mutex users_mu_;  // guards users_conn_, held_users_, users_started_
  std::unique_ptr<db::pg::Conn> users_conn_;
  std::set<std::string> held_users_;
  int64_t users_started_ = 0;  // the session's backend start, naming its lease
  std::atomic<int64_t> users_pid_{0};  // the session's server process (read without users_mu_)
  // Until when (steady clock, in nanoseconds since its epoch; 0: no hold)
  // the session's hold stands here: half the lease after the last renewal
  // that was answered was sent. Read without users_mu_, which a statement
  // that does not answer may hold for long.
  std::atomic<int64_t> hold_until_{0};
  // A session that held user locks was replaced by a new one (its locks
  // went with it) since UserLocksHeld last said so.
  std::atomic<bool> users_lost_{false};
  std::mutex renew_mu_;  // guards renew_stop_
  std::condition_variable renew_cv_;
  bool renew_stop_ = false;
  std::thread renewer_;  // started with the first session
  // Live replay keys in all, as counted by the last sweep plus what this
  // process recorded since: the other processes' recent keys are seen from
  // the next sweep on (the shares' counts are the store's, exact).
  std::mutex replay_mu_;  // guards live_replay_
  int64_t live_replay_ = 0;
};

}  // namespace kestiva::server::store
