// The connection pool: leases connected mail providers per account.
//
// Code that needs an account's mail server for a bounded piece of work (a
// sync pass, a body fetch, backfill, a user action) leases a connected
// provider here instead of dialling its own, and hands it back when done.
// Per account the pool bounds the open connections with two counting slot
// semaphores: every lease holds a physical slot, a background lease holds a
// background slot as well, so background work can never take the last
// (physical − background) slots, which stay free for work the user waits on.
//
//   provider   physical  background  hard limit
//   "gmail"         11          7         15
//   "icloud"         7          5         15
//   "outlook"       16         12         20
//   other            5          3         15
//
// Idle connections are reused last in, first out after a 1 s Ping; a dead
// one is closed with every other idle one of the account. HTTP providers
// (SocketlessProvider) share one handle per account. A rate-limit answer on
// connect shrinks the background cap by one (and the physical cap too when
// the account looks crowded by other clients), down to background 1 and
// physical = reserve + 1; the reaper, every 30 s, regrows each cap by one
// slot once 90 s have passed both since its last change and since the last
// rate limit, and closes idle connections unused for 90 s (keeping the
// newest). Background work also consults the pressure window of an account,
// the process's backfill suppression and the user-foreground sections.
//
// One pool per database (the hub builds one per user), so nothing here is
// shared between users. A Lease holds its account pool by shared ownership
// and may be handed back from any thread, after the pool closed too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/sync/conn/deadline.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::sync {

struct ProviderBudget {
  int phys = 5;         // physCapBase
  int bg = 3;           // bgCapBase
  int hard_limit = 15;  // hardConnLimit: used only to classify rate limits
};
// The budget of a provider kind (exact, case-sensitive match).
ProviderBudget BudgetFor(const std::string& provider);

// Fixed errors, compared with Is().
extern const Error errPoolClosed;          // "imap_pool: closed"
extern const Error errNoBackgroundSlot;    // "imap_pool: no background slot free"
extern const Error errTryLeaseForeground;  // "imap_pool: try-lease is background-only"
extern const Error errLeaseWaitTimedOut;   // "imap_pool: timed out waiting for a connection slot"

inline constexpr Duration kLeaseWaitDefault = std::chrono::seconds(120);
inline constexpr Duration kReaperPeriod = std::chrono::seconds(30);
inline constexpr Duration kIdleMaxAge = std::chrono::seconds(90);
inline constexpr Duration kCapCooldown = std::chrono::seconds(90);
inline constexpr Duration kPressureWindow = std::chrono::seconds(60);

// True when the record of the try says the server turned a session down
// for its load: it answered for now only at the connection, greeting or
// sign-in, named its limit of connections (IMAP [LIMIT]), or answered 429.
bool isRateLimitError(const Error& err);

// A new, unconnected provider for an account.
using ProviderFactory = std::function<Result<std::unique_ptr<mailprovider::MailProvider>>(int64_t account_id)>;

class accountPool;

// One leased connection. Hand it back with Release (healthy) or Discard
// (suspect: closed); the first of the two counts, later calls do nothing. A
// lease dropped without either is discarded.
class Lease {
 public:
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  void Release();
  void Discard();
  // Release when keep, else Discard: the callers' done(keep) form.
  void Done(bool keep) { keep ? Release() : Discard(); }

  // The connected provider; shared so that a call abandoned by its deadline
  // keeps it alive after the lease is gone.
  ProviderPtr Provider;
  bool background() const { return background_; }
  bool shared() const { return shared_; }

 private:
  friend class ConnPool;
  friend class accountPool;
  Lease(std::shared_ptr<accountPool> pool, ProviderPtr provider, bool background, bool shared);
  void handBack(bool keep);

  std::shared_ptr<accountPool> pool_;
  bool background_ = false;
  bool shared_ = false;
  std::atomic<bool> done_{false};
};
using LeasePtr = std::unique_ptr<Lease>;

// One account pool's state for monitoring.
struct AccountPoolSnapshot {
  int64_t AccountID = 0;
  int PhysSlotsTotal = 0;
  int PhysSlotsInUse = 0;
  int BgSlotsTotal = 0;
  int BgSlotsInUse = 0;
  int IdleConns = 0;
  int Waiters = 0;
  int RateLimitCount = 0;
  int64_t LastRateLimitAgoSecs = -1;
  int BgSlotsEffective = 0;
  int PhysSlotsEffective = 0;
};

struct ConnPoolOptions {
  // Time for leases, windows and the reaper; the real clock when null.
  Clock* clock = nullptr;
  // Starts the reaper task (tests drive ReapTick themselves).
  bool start_reaper = true;
  // Called with the reason when a lease waited 20 s or more (the desktop
  // hands in its rate-limited stack dump).
  std::function<void(const std::string& reason)> stall_dump;
};

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  // The pool on db with the default factory (NewForAccount on db); starts
  // the reaper.
  static std::shared_ptr<ConnPool> NewConnPool(std::shared_ptr<db::Database> db, ConnPoolOptions opts = {});
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // Replaces the factory for account pools created from now on; an empty
  // function is ignored.
  void SetProviderFactory(ProviderFactory factory);

  // Foreground lease: waits for a physical slot.
  Result<LeasePtr> Lease(const Context& ctx, int64_t account_id);
  // Background lease: waits for a background slot, then a physical one.
  Result<LeasePtr> LeaseBackground(const Context& ctx, int64_t account_id);
  // Background lease that never waits for a slot (errNoBackgroundSlot).
  Result<LeasePtr> TryLeaseBackground(const Context& ctx, int64_t account_id);

  // Once: later leases fail with errPoolClosed; idle connections and shared
  // handles are closed; the reaper stops.
  void Close();
  int DrainAll();
  // Keeps socketless idle handles.
  int DrainAccount(int64_t account_id);
  // The account stopped for good: its idle connections and shared handle
  // are closed now, and each one still leased when it is handed back; a
  // later lease starts a fresh account pool. The connections closed now.
  int RetireAccount(int64_t account_id);

  bool AccountSocketless(int64_t account_id);
  bool RecentlyRateLimited(int64_t account_id);
  void MarkAccountPressure(int64_t account_id, Duration d);
  void ClearAccountPressure(int64_t account_id);
  bool AccountUnderPressure(int64_t account_id);
  // How long the account stays under pressure; 0 when it is not.
  Duration AccountPressureLeft(int64_t account_id);
  void RecordForegroundFetchLatency(int64_t account_id, Duration d);
  void BeginUserForeground();
  void EndUserForeground();
  bool UserForegroundActive(Duration grace);
  void SuppressBackfillFor(Duration d);
  bool BackfillSuppressed();
  // Sorted by account id.
  std::vector<AccountPoolSnapshot> Snapshot();

  // One reaper pass at `now`: idle connections past 90 s, cap regrowth.
  void ReapTick(TimePoint now);

 private:
  enum class Mode { kForeground, kBackground, kTry };
  ConnPool(std::shared_ptr<db::Database> db, ConnPoolOptions opts);
  Result<std::shared_ptr<accountPool>> getOrCreate(int64_t account_id);
  std::shared_ptr<accountPool> existing(int64_t account_id);
  std::vector<std::shared_ptr<accountPool>> all();
  Result<LeasePtr> leaseMode(const Context& ctx, int64_t account_id, Mode mode);
  void reaperLoop(Context ctx);
  TimePoint now() const;

  const std::shared_ptr<db::Database> db_;
  Clock* const clock_;
  const std::function<void(const std::string&)> stall_dump_;

  std::mutex mu_;  // guards factory_, per_acct_, closed_
  ProviderFactory factory_;
  std::map<int64_t, std::shared_ptr<accountPool>> per_acct_;
  bool closed_ = false;

  CancelFunc stop_reaper_;
  std::thread reaper_;

  std::atomic<int64_t> user_fg_active_{0};
  std::atomic<int64_t> user_fg_last_nano_{0};
  std::atomic<int64_t> backfill_suppress_until_nano_{0};
};

}  // namespace kestiva::services::sync
