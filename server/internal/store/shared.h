// State that every hub process serving one address must see alike: the
// live fan-out, the sealed channel's keys, its replay and idempotency
// caches, the refresh grace map, throttle counters and alert spacing. A store that
// several processes share offers it (Store::Shared); the embedded store
// does not, and each process keeps these in its own memory.
//
// Every time given to it (`now`, expiries) is on the clock the processes
// share, the store's (Store::clock, the database's): a process whose own
// clock ran ahead would otherwise sweep records the others still need, and
// one behind would take for fresh what the others have let go.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/e2e/caches.h"

namespace kestiva::server::store {

class SharedState {
 public:
  virtual ~SharedState() = default;

  // The live fan-out: Publish reaches the Listen callback of every process,
  // this one's included. The callback runs on the listener's own thread;
  // after its connection was lost and came back it runs once with "" (news
  // may have been missed: wake everyone). Listen starts the listener once
  // and returns when it listens.
  virtual Error Publish(const std::string& user_id) = 0;
  virtual Error Listen(std::function<void(const std::string& user_id)> on_user) = 0;
  // Stops the listener; no callback runs once this returns.
  virtual void StopListening() = 0;

  // The sealed channel's keys, by kind ("epoch": the key ring, one row per
  // key id); the caller seals the private halves before they come here.
  struct KeyRow {
    uint32_t kid = 0;
    std::string sealed;
    int64_t created = 0;  // Unix seconds
  };
  struct KeyChange {
    std::vector<KeyRow> put;  // replaces a row of the same key id
    std::vector<uint32_t> erase;
  };
  using KeyEdit = std::function<Result<KeyChange>(const std::vector<KeyRow>&)>;
  virtual Result<std::vector<KeyRow>> Keys(const std::string& kind) = 0;
  // One transaction, one process at a time: reads the kind's rows, runs
  // `edit` on them (it must not reach the store) and applies its change;
  // an edit's error changes nothing. A change reaches every process's
  // OnKeysChanged once it is committed.
  virtual Error UpdateKeys(const std::string& kind, const KeyEdit& edit) = 0;
  // `fn` runs on the listener's thread (see Listen) with the kind whenever
  // a process changed keys, and with "" after the listener's connection
  // came back (a change may have been missed). Once this returns, the
  // callback it replaces runs no more; an empty `fn` only removes it.
  virtual void OnKeysChanged(std::function<void(const std::string& kind)> fn) = 0;

  // Ownership among the processes: true when this process holds `name`
  // now (taken now or earlier). A holder keeps it until it ends; when it
  // dies, its lock goes with its connection and another process can take
  // it.
  virtual Result<bool> TryOwn(const std::string& name) = 0;

  // Per-user ownership of the mail engine. Every user lock of this process
  // is held on one session of its own, so that a process that dies or
  // loses that session loses them all at once and the others can take
  // them. TryOwnUser: true when this process holds the user's lock now.
  virtual Result<bool> TryOwnUser(const std::string& user_id) = 0;
  // Lets the user's lock go (its engine stopped here).
  virtual Error ReleaseUser(const std::string& user_id) = 0;
  // False once the session holding the user locks was lost, and every user
  // lock with it; the next TryOwnUser opens a new one. A session lost and
  // already replaced by another call (a request's TryOwnUser, a count of
  // the processes) is reported lost once all the same: the users run here
  // on the old one are no longer this process's.
  virtual bool UserLocksHeld() = 0;
  // How many processes take user locks now, this one included (it joins
  // them by asking).
  virtual Result<int64_t> OwnerProcesses() = 0;
  // Who holds a user's lock, as the database sees it: what the log says of
  // a user that cannot be served.
  struct LockHolder {
    int64_t pid = 0;     // the holding session's server process; 0: nobody holds it
    bool self = false;   // this process's own lock session
    bool leased = false;  // the session holds a hub process's lease
    int64_t lease_left_ms = 0;  // until the lease runs out (0 or less: it ran out that long ago)
    std::string client;         // the session's client address ("" on a Unix socket)
    std::string state;          // "idle", "active", ... (pg_stat_activity)
    int64_t in_state_ms = 0;    // for how long
  };
  virtual Result<LockHolder> UserLockHolder(const std::string& user_id) = 0;

  // Replay keys, charged to shares as an embedded hub's own store charges
  // them (e2e::ReplayCache): kFresh when (kid, enc) was not live and is now
  // recorded until `expires_at`; kReplay when a live record exists; kFull
  // when one of `shares` is at its limit, or the store holds about
  // `capacity` live keys (each key counted once, by its first share, as of
  // the last sweep and what this process recorded since), and nothing was
  // recorded. A share's count is exact for all processes, give or take the
  // requests recorded at the same moment.
  // kRelaxed lets a commit return before it reaches the disk, for the
  // envelopes and idempotency entries of writes whose repeat leaves the
  // same state; a crash may then forget the record, never keep half of it.
  enum class Commit { kDurable, kRelaxed };
  virtual Result<e2e::ReplayVerdict> RecordEnvelope(uint32_t kid, std::string_view enc, int64_t expires_at,
                                                    int64_t now, const std::vector<e2e::ReplayShare>& shares,
                                                    int64_t capacity, Commit commit) = 0;
  Result<e2e::ReplayVerdict> RecordEnvelope(uint32_t kid, std::string_view enc, int64_t expires_at, int64_t now,
                                            const std::vector<e2e::ReplayShare>& shares, int64_t capacity) {
    return RecordEnvelope(kid, enc, expires_at, now, shares, capacity, Commit::kDurable);
  }

  // Idempotency entries, charged to shares as e2e::IdemCache charges them.
  // Begin records `key` as pending until `pending_until` unless a live entry
  // exists, whose state it returns; kFull when one of `shares` holds as many
  // live entries as it may (nothing recorded). Each share's count is kept as
  // a running total, so a call costs the same however many entries live.
  enum class IdemState { kStarted, kPending, kDone, kFull };
  struct IdemEntry {
    IdemState state = IdemState::kStarted;
    std::optional<std::string> answer;  // kDone: the kept answer, if any
  };
  using IdemCommit = Commit;
  virtual Result<IdemEntry> IdemBegin(const std::string& key, int64_t now, int64_t pending_until,
                                      const std::vector<e2e::IdemShare>& shares, IdemCommit commit) = 0;
  Result<IdemEntry> IdemBegin(const std::string& key, int64_t now, int64_t pending_until,
                              const std::vector<e2e::IdemShare>& shares) {
    return IdemBegin(key, now, pending_until, shares, IdemCommit::kDurable);
  }
  // Marks the entry done until `expires_at`, keeping `answer` when given
  // and the kept answers of each of the entry's shares stay within its
  // `kept_bytes` (`shares`: the limits of those Begin charged).
  virtual Error IdemFinish(const std::string& key, const std::optional<std::string>& answer, int64_t expires_at,
                           int64_t now, const std::vector<e2e::IdemShare>& shares) = 0;
  // Drops the entry while it is pending (its request kept no answer).
  virtual Error IdemForget(const std::string& key) = 0;

  // The refresh grace map: the pair a rotation handed out, sealed by the
  // caller, under the hash of the spent token.
  virtual Error PutGrace(const std::string& token_hash, std::string_view sealed, int64_t at, int64_t keep_ms) = 0;
  virtual Result<std::optional<std::string>> GetGrace(const std::string& token_hash, int64_t not_before) = 0;

  // Sliding-window throttles: true, and the hit is counted, when `key` had
  // fewer than `limit` hits in the last `window_ms`.
  virtual Result<bool> AllowHit(const std::string& key, int64_t window_ms, int64_t limit, int64_t now) = 0;
  // Alert spacing: true, and `key` is marked at `now`, when it was not
  // marked within the last `spacing_ms`.
  virtual Result<bool> TakeSpacing(const std::string& key, int64_t spacing_ms, int64_t now) = 0;
};

}  // namespace kestiva::server::store
