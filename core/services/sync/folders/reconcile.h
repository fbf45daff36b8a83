// Looking back: the reconcile passes that repair what forward sync cannot
// see, for one account, on its persistent session's task.
//
// Folder reconciliation compares each watched folder's local rows with the
// server's listing: rows whose message left the folder are found again by
// Message-ID elsewhere or marked deleted, recent server-only messages and
// UID holes are fetched, and read and flagged states changed on another
// client are mirrored. Providers with a mailbox-wide change feed reconcile
// through the feed instead (a cursor in app settings, chunks of 500, a full
// walk every 30 min and whenever the cursor is lost). Beside both run two
// one-time repairs latched per account and three sweeps (unread, tab-less
// rows, quiet history widening).
//
// A Reconciler belongs to one session; its state fields are the session's
// and are touched only on that session's task, except the two atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/services/sync/folders/folders.h"

namespace kestiva::services::sync::folders {

// The result of one folder reconcile.
struct counts {
  int64_t del = 0;      // rows marked deleted
  int64_t rcv = 0;      // rows found again in another folder
  int64_t add = 0;      // server-only messages stored
  int64_t fc = 0;       // read or important states changed
  int64_t skipped = 0;  // server-only messages left for a later pass (above 500)
};

// The tab of a row from its labels, the row and its folder; empty: none.
using TabResolver = std::function<std::string(const db::EmailDB& row, const db::Folder& folder)>;

// The session's own steps that a reconcile calls back into; each may be
// left empty.
struct SessionHooks {
  std::function<void()> servicePendingPush;              // serve a delta request between folders
  std::function<void()> completeLaunchCatchup;           // the account's launch catch-up is done
  std::function<void()> markReconciled;                  // stamp the session as synced
  std::function<void(const Error& err)> noteSyncHealth;  // one pass result (empty: healthy)
  // The Sent forward sync after a walk.
  std::function<void(const Context& ctx, const ProviderPtr& provider, const std::vector<db::Folder>& sent)>
      maybeForwardSyncSentFolders;
  // True while a history seed or extension runs for the account.
  std::function<bool()> extendInFlight;
  // Widens the account's history to `days`; runs on the quiet-backfill task.
  std::function<Error(const Context& ctx, int64_t days)> ExtendInitialSync;
  // The tab walk of the account, loaded once per sweep (its tabs, rules and
  // sender decisions as they are now).
  std::function<Result<TabResolver>()> categorizeContext;
  // Keeps the conversations of the filed rows in one tab (VIP-only mode).
  std::function<Error(const std::vector<std::string>& thread_ids)> unifyThreadSplitInboxBatch;
  // Candidate rows of the tab-less sweep (up to `limit`, newest first).
  std::function<Result<std::vector<std::string>>(int64_t account_id, int64_t limit)> UncategorizedTabRowIDs;
};

// Fixed values of the walk, the feed and the sweeps.
inline constexpr Duration kNonInboxBudget = std::chrono::seconds(45);
inline constexpr int kServerOnlyCap = 500;
inline constexpr int64_t kHoleProbeWidth = 5000;
inline constexpr int kDeltaChunkLimit = 500;
inline constexpr int kDeltaMaxChunks = 8;
inline constexpr size_t kDeltaPathological = 10000;
inline constexpr Duration kForcedWalkEvery = std::chrono::minutes(30);
inline constexpr Duration kSystemWalkEvery = std::chrono::hours(6);
inline constexpr Duration kUnreadSweepEvery = std::chrono::minutes(2);
inline constexpr Duration kUncategorizedSweepEvery = std::chrono::minutes(10);
inline constexpr Duration kQuietBackfillEvery = std::chrono::minutes(20);

class Reconciler {
 public:
  // `created_at` starts the 30 min and 6 h periods of forced walks.
  Reconciler(FolderSync& sync, int64_t account_id, SessionHooks hooks, TimePoint created_at);

  // ---- Session state (owned by the session, read and written here).
  uint64_t reconcileCursor = 0;
  bool labelOnlyFullPass = false;
  bool discardedDeltaWindow = false;
  TimePoint lastFullReconcileAt{};
  TimePoint lastSystemFullReconcileAt{};
  bool labelReapHealed = false;
  bool spamTrashLatchHealed = false;
  TimePoint lastUnreadSweepAt{};
  std::atomic<bool> sweepASAP{false};
  TimePoint lastUncategorizedSweepAt{};
  TimePoint quietBackfillAt{};
  std::atomic<bool> quietBackfillActive{false};
  // Whether the sync service owns history backfill (the hub).
  bool OwnsHistoryBackfill = false;

  // The full-reconcile gate: open for every folder on a new connection.
  bool needsFullReconcile(int64_t folder_id) const;
  void markFullReconcileDone(int64_t folder_id);
  // A new connection: every folder gets one complete reconcile again.
  void OpenFullReconcileGate();

  // ---- Folder reconciliation.
  Error reconcileAll(const Context& ctx, const ProviderPtr& provider);
  Result<counts> reconcileFolder(const Context& ctx, const ProviderPtr& provider, const db::Folder& folder);
  std::vector<std::string> probeUIDHoles(const Context& ctx, const ProviderPtr& provider,
                                         const std::vector<db::EmailDB>& local, const db::Folder& folder,
                                         TimePoint recent_cutoff);
  // The folder the row was found in (moved there locally), nullopt when the
  // message is nowhere.
  Result<std::optional<db::Folder>> recoverByMessageID(const Context& ctx, const ProviderPtr& provider,
                                                       const db::EmailDB& row);

  // ---- Mailbox delta (providers with a change feed).
  Result<bool> reconcileViaDelta(const Context& ctx, const ProviderPtr& provider);
  Result<bool> applyMailboxDelta(const Context& ctx, const ProviderPtr& provider,
                                 const mailprovider::MailboxDelta& delta);
  Error applyChangedMessage(const Context& ctx, const db::Account& account,
                            const mailprovider::ProviderMessage& message);
  void captureGmailBaselineCursor(const Context& ctx, const ProviderPtr& provider);

  // ---- Repairs and sweeps.
  void healDeltaLabelReap(const Context& ctx);
  void healGmailSpamTrashLatch();
  void maybeVerifyUnreadSweep(const Context& ctx, const ProviderPtr& provider);
  void maybeHealUncategorizedRows(const Context& ctx);
  // Starts a quiet-backfill task when due; Join waits for it.
  void maybeQuietBackfill(const Context& ctx);
  void JoinQuietBackfill();

  ~Reconciler();

 private:
  FolderSync& sync_;
  const Env& env_;
  int64_t account_id_;
  SessionHooks hooks_;
  std::set<int64_t> reconciled_;  // folders whose gate is closed
  std::jthread quiet_task_;
};

// The earliest RFC 3339 timestamp of the live rows; the zero time when none.
TimePoint oldestLocalReceived(const std::vector<db::EmailDB>& rows);

}  // namespace kestiva::services::sync::folders
