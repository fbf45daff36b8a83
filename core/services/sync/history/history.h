// Onboarding and history: how an account that was just added gets its
// folder rows and a first window of recent mail, and how a wider window is
// reached later.
//
// The first sync (SeedAccountWithWindow) lists every folder on the server,
// seeds the inbox first and then the user's own folders within their
// windows and caps, marks the set-up complete and starts the live session.
// An extension of the window (the same seeding in its second mode) skips
// folders already seeded that far and reaches older mail by walking a
// folder's UID space downwards from its floor (deepening), so mail that is
// already stored is never listed again.
//
// Two rules hold everywhere here:
// - One seed or extension per account runs at a time: a newer one cancels
//   the older, and deleting the account cancels the one in flight, which
//   then leaves nothing behind (no set-up marks, no session).
// - A stopped or failed step never counts as covered: a folder's seed
//   window and floor move only past mail that was stored.
//
// HistoryService sits above the sync engine (SyncService) and the ingest
// chain; the programs make one beside their SyncService and bind its
// exported methods.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/records/records.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/sync/account_hooks.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::services::ingest {
class IngestService;
}
namespace kestiva::services::allowlist {
class AllowList;
}
namespace kestiva::services::monitoring {
class MonitoringService;
struct Recorder;
}  // namespace kestiva::services::monitoring

namespace kestiva::services::sync::history {

using Messages = std::vector<mailprovider::ProviderMessage>;

// ---- Records returned to the page ------------------------------------------------

struct FolderSummary {
  int64_t ID = 0;
  std::string RemoteName;
  std::string FolderType;  // empty when the row has none
  bool IsExcluded = false;
  int64_t TotalMessages = 0;
};

struct BootstrapResult {
  int FolderCount = 0;
  std::vector<FolderSummary> Folders;
};

struct InitResult {
  int FolderCount = 0;
  int64_t EmailCount = 0;
  std::vector<std::string> TruncatedFolders;
};

nlohmann::ordered_json ToJSON(const FolderSummary& s);
nlohmann::ordered_json ToJSON(const BootstrapResult& r);
// "truncated_folders" is left out when the list is empty.
nlohmann::ordered_json ToJSON(const InitResult& r);

// What each candidate window would bring: messages outside trash and spam,
// and those in trash and spam, per window in days.
struct EstimateResult {
  std::map<int, int64_t> Counts;
  std::map<int, int64_t> TrashSpamCounts;
  bool GmailLabelOverlap = false;  // one message may count in several folders
};
// Window keys as decimal strings.
nlohmann::ordered_json ToJSON(const EstimateResult& r);

// One folder of the account settings' folder list.
struct FolderSettingsRow {
  int64_t ID = 0;
  std::string RemoteName;
  std::string FolderType;  // empty when the row has none
  bool IsExcluded = false;
  int64_t TotalMessages = 0;
  int64_t LocalEmailCount = 0;  // stored and not deleted; 0 when it could not be counted
};
nlohmann::ordered_json ToJSON(const FolderSettingsRow& r);

// What the store knows about one account's history within a scope.
struct historyFacts {
  bool Complete = false;  // every in-scope folder is latched complete
  std::optional<TimePoint> Frontier;
  bool HasOldest = false;
  TimePoint Oldest{};
  int64_t ServerTotal = 0;
  std::vector<int64_t> FolderIDs;
};

// One account of the history-download panel (device accounts; the hub's
// progress fields of cloud-mode accounts are the cross-device service's).
struct AccountDownloadStatus {
  int64_t AccountID = 0;
  std::string Email;
  std::string Source;  // "device" or "server"
  int WindowDays = 0;
  int TargetDays = 0;
  int64_t LocalCount = 0;
  int64_t ServerTotal = 0;
  bool Complete = false;
  std::string LastPassAt;  // RFC 3339, or empty
  int64_t DownloadedToday = 0;
  int64_t ImboxLocalCount = 0;
};
struct GroupDownloadStatus {
  int64_t GroupID = 0;
  bool AutoEnabled = false;
  std::vector<AccountDownloadStatus> Accounts;
  // A download the user asked for is under way (JSON "downloading", left
  // out when false).
  bool Downloading = false;
};
nlohmann::ordered_json ToJSON(const AccountDownloadStatus& s);
nlohmann::ordered_json ToJSON(const GroupDownloadStatus& s);

// Days since the oldest stored message in scope; else the account's
// window; else 30.
int accountWindowDays(const db::Account& account, const historyFacts& facts, TimePoint now);
// The next rung of 30, 90, 180, 365 above the window (the window itself
// when complete or past the last rung).
int nextHistoryTarget(int windowDays, bool complete);

// How far back a group's mail reaches, and whether all of it is there.
struct GroupHistoryState {
  int WindowDays = 30;
  bool Everything = false;
};
nlohmann::ordered_json ToJSON(const GroupHistoryState& s);

// ---- Retries of server operations ------------------------------------------------

// The waits between the attempts of a seeding operation: at most four tries.
inline constexpr Duration kSeedRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(3),
                                                std::chrono::seconds(10)};
inline constexpr int kSeedAttempts = 4;
inline constexpr size_t kSeedFetchChunk = 200;
// An unattended (hub) extend pass ends after this and resumes next pass.
inline constexpr Duration kUnattendedExtendBudget = std::chrono::minutes(20);
inline constexpr int kEstimateParallel = 6;
inline constexpr Duration kWatchCallLimit = std::chrono::seconds(30);

// A temporary refusal of the server (throttling, mailbox in use, too many
// connections), told from the error text. An empty error is not.
bool isTransientIMAPError(const Error& err);

// Waits d unless ctx ends first: true when the wait ran out. A duration of
// zero or less answers whether ctx is still live.
using Sleeper = std::function<bool(const Context& ctx, Duration d)>;
bool pacingSleep(const Context& ctx, Duration d);

// The first sync's progress counter, carried by the context.
Context WithFirstPassProgress(const Context& ctx, std::shared_ptr<std::atomic<int64_t>> counter);
// Adds n (> 0) to the context's counter, if it carries one.
void noteFirstPassProgress(const Context& ctx, int64_t n);

template <class T>
struct Attempted {
  T value{};
  int attempts = 0;
  Error err;
};

// Fetches ids in chunks of 200 (each attempt under 90 s), retrying
// temporary refusals; a chunk that still fails is kept as the first error
// and the next chunk follows. What the provider returned is kept also when
// the chunk failed.
Attempted<Messages> seedFolderFetchWithRetry(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                                             const std::vector<std::string>& ids, int64_t account_id,
                                             const Sleeper& sleep = pacingSleep);
// The ids of mail received within the last `days` days (at most `limit`
// where the provider can cut the listing and limit > 0). No deadline of its
// own: callers run it under theirs.
Attempted<std::vector<std::string>> seedFolderListRecentLimitedWithRetry(const Context& ctx,
                                                                         const ProviderPtr& provider,
                                                                         const std::string& folder, int days, int limit,
                                                                         int64_t account_id,
                                                                         const Sleeper& sleep = pacingSleep);
Attempted<int64_t> estimateFolderCountRecentWithRetry(const Context& ctx, const ProviderPtr& provider,
                                                      const std::string& folder, int days, int64_t account_id,
                                                      const Sleeper& sleep = pacingSleep);

// A page of ids fetched for a history extension; a single id that keeps
// dropping the connection is found by halving the page and skipped (at
// most kMaxUnfetchableSkips per page), and the rest is returned.
inline constexpr int kMaxUnfetchableSkips = 5;
Attempted<Messages> extendFetchPage(const Context& ctx, const ProviderPtr& provider, const std::string& folder,
                                    int64_t account_id, const std::vector<std::string>& ids,
                                    const Sleeper& sleep = pacingSleep);

// Whether a history run or mailbox load of `scope` ("sent", "spam",
// "trash", "drafts", "archive", "gmail_archive"; "inbox" or anything else:
// the received mail) covers the folder.
bool folderInScope(const db::Folder& f, const std::string& scope);

// The "already stored" filter of one walk over an all-mail folder: by UID
// before fetching (all the account's UIDs where provider ids are global,
// else the folder's), by Message-ID after.
struct archiveDedup {
  db::Database* db = nullptr;
  int64_t accountID = 0;
  std::optional<std::set<int64_t>> uids;  // absent when the read failed: nothing is filtered
  bool global = false;

  std::vector<std::string> unseenIDs(const std::vector<std::string>& ids) const;
  // Counts a page's ids as stored for the rest of the walk.
  void observe(const std::vector<std::string>& ids);
  // Messages without a Message-ID are always kept.
  Messages dropAlreadyStored(Messages messages) const;
};
archiveDedup newArchiveDedup(db::Database& db, const ProviderPtr& provider, int64_t accountID, int64_t folderID,
                             const std::string& folderName);

// ---- Walking history backwards -------------------------------------------------

// How one run of the backwards walk behaves; the interactive run asks for a
// lot at once, the unattended one (idle desktop, hub) stays small and
// gentle.
struct historyPacing {
  bool auto_ = false;      // unattended: background leases, skips busy accounts, stamps the pass
  int stepBudget = 0;      // messages a step aims at; sets the step's width (1500 when <= 0)
  int fetchPage = 0;       // ids per fetch (1000 when < 1)
  int listCap = 0;         // new ids per folder and step; 0: no cap
  int maxSteps = 0;        // steps per account and run (500 unless 1..499)
  int writeChunk = 0;      // rows per store write; <= 0: one write per page
  Duration writeYield{0};  // between two writes of one page
  Duration stepPause{0};   // between two steps
  bool emitProgress = false;
  bool probeWhenEmptyOnly = false;  // probe a folder's end only when the step stored nothing there
  // Told the number of rows after each stored page; may be called from
  // several account tasks at once.
  std::function<void(int64_t)> onStored;
};
historyPacing interactiveHistoryPacing();
historyPacing unattendedHistoryPacing();

// The width in days of one backwards step of an account whose stored mail
// has these statistics (absent: they could not be read): the step budget
// over the account's messages per day, within 7 days and 5 years; 456
// without a usable rate.
int stepDaysFor(const std::optional<db::MessageStats>& stats, int stepBudget);
// The oldest time a walk goes back to: 25 calendar years before now.
TimePoint historyFloor(TimePoint now);
// A lost connection, a stalled call, or the end of the run.
bool imapFatal(const Context& ctx, const Error& err);

// What one step of an account brought.
struct extendStep {
  int64_t stored = 0;
  bool lost = false;  // the connection was lost: reconnect before the next step
};

// One pass of the Gmail archive walk.
struct ArchiveBackfillResult {
  int64_t Stored = 0;
  bool Complete = false;
  bool Skipped = false;
};
nlohmann::ordered_json ToJSON(const ArchiveBackfillResult& r);

// What a recategorisation or refresh changed.
struct RefreshResult {
  int AccountsProcessed = 0;
  int64_t FoldersReclassed = 0;
  int64_t EmailsRecategorized = 0;
  int64_t NewEmailsFetched = 0;
};
nlohmann::ordered_json ToJSON(const RefreshResult& r);

// ---- Seeding plan ----------------------------------------------------------------

struct WindowCap {
  int days = 0;
  int cap = 0;
};
// How far back a folder of `type` is listed and how many of its newest
// messages are kept, for a seed of `window` days (0: re-inclusion of one
// folder).
WindowCap seedWindowAndCap(const std::string& type, int window, bool first_sync);
// Whether a folder is left out of a seed altogether.
bool seedSkipsFolder(const db::Folder& folder, bool skip_trash_spam, bool first_sync);
// Inbox first, then Sent, then the rest; stable otherwise.
std::vector<db::Folder> seedOrder(std::vector<db::Folder> folders);

// ---- Deepening -------------------------------------------------------------------

struct DeepenBudgets {
  int rangeFetches = 0;
  int64_t messages = 0;
};
// 60 ranges and 5,000 messages unattended (the hub), else 120 and 10,000.
DeepenBudgets deepenBudgets(bool unattended);
// The UID step after a range: back to 200 after mail, doubled up to 1,000
// after an empty one.
int nextDeepenStep(int step, bool range_had_mail);
// The latest Date or ReceivedAt of the messages.
std::optional<TimePoint> newestProviderTime(const Messages& messages);

// ---- Attachment rows -------------------------------------------------------------

// One attachments row per entry of each stored row's attachment metadata,
// under the id the message is stored with. Bad metadata costs its row only.
void mirrorAttachmentsToTable(db::Database& db, const std::vector<db::EmailDB>& rows);

// ---- The hub's first pass ---------------------------------------------------------

// What the hub's first pass of an account brought: its folders, the
// messages stored, and the seed's partial error (it finished, but some
// folders failed).
struct HubFirstPassResult {
  int FolderCount = 0;
  int64_t EmailCount = 0;
  Error Partial;
};

// ---- The service -----------------------------------------------------------------

// Thread completion deferred to the end of a first sync.
struct seedDeferredBatch {
  db::Folder folder;
  std::vector<db::EmailDB> emails;
  int64_t owed = 0;  // the batch's record in the store; 0 when none could be written
};
struct seedCompletionDeferral {
  std::vector<seedDeferredBatch> batches;
};

struct SeedOutcome {
  int64_t stored = 0;
  std::vector<std::string> truncated;
  Error err;  // the first folder error
  // Messages of the window listed but not fetched, and the folders left
  // unseeded by a connection that broke off (listed or not).
  int64_t missing = 0;
  std::vector<std::string> missingFolders;
};

struct PersistOutcome {
  int64_t stored = 0;
  int64_t highestUID = 0;
  Error err;
};

struct DeepenOutcome {
  int64_t stored = 0;
  bool finished = false;
  bool ok = true;
  Error err;
};

class HistoryService {
 public:
  explicit HistoryService(SyncService& sync);
  ~HistoryService();
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;

  // ---- Wiring, filled at start-up. DB, events, the clock, the hooks and
  // the flags (IncludeTrashSpam, UnattendedSeed) are the sync service's.
  // The ingest chain's thread completion; null: threads are only healed.
  std::shared_ptr<ingest::IngestService> Ingest;
  // Sent scans, feed seeding and re-filing; null: those steps are skipped.
  std::shared_ptr<allowlist::AllowList> AllowList;
  // One record per seeded folder; null: none.
  std::shared_ptr<monitoring::MonitoringService> Monitor;
  // Replaces the waits of retries, pacing and the stall recovery (tests).
  Sleeper seedSleeper;
  // Replaces the deepening budgets (tests).
  std::function<DeepenBudgets()> deepenBudgetsOverride;
  // Asks the hub for more history of a cloud-mode account (unlimited:
  // no ceiling at all); unset: the hub is not reached.
  std::function<Error(const db::Account& account, bool unlimited)> RaiseCloudBackfillCeiling;
  // Every cached list view reloads; unset: only the accounts' views.
  std::function<void()> MarkAllDirty;

  // The Gmail archive walk after an extend (messages added); unset: none.
  std::function<int64_t(const Context& ctx, const ProviderPtr& provider, const db::Account& account, int windowDays)>
      BackfillGmailArchive;

  // Tells the hub to stop or start syncing a folder of a cloud-mode account
  // (address, remote name, excluded, delete local); unset: no hub.
  std::function<Error(const std::string& address, const std::string& folder, bool excluded, bool deleteLocal)>
      PostFolderExcluded;
  // The hub's history download of a cloud-mode account (address); unset or
  // nullopt: not known.
  struct CloudProgress {
    int WindowDays = 0, TargetDays = 0;
    int64_t ServerTotal = 0;
    bool Complete = false;
    std::string LastActivity;  // RFC 3339, or empty
  };
  std::function<std::optional<CloudProgress>(const std::string& address)> CloudDownloadProgress;
  // The hub's estimate of a cloud-mode account's history windows; unset:
  // cloud accounts cannot be estimated.
  std::function<Result<EstimateResult>(const std::string& address, const std::vector<int>& windows)>
      CloudEstimateCounts;

  // ---- Bound to the page.
  Result<InitResult> InitializeAccountSync(int64_t accountID);
  // The sync service's ResumeIncompleteSetup: every active account whose
  // set-up did not complete and whose onboarding has not started in this
  // process takes it up from the step it reached (the folder bootstrap,
  // else the seed, which keeps the rows already stored). A failure is told
  // to the page as the account's "sync:error" and left for the next start.
  void ResumeIncompleteOnboarding(const Context& ctx);
  // A history download the user asked for stays on record until it ends
  // or the user stops it; one cut by a crash or a quit carries on here, at
  // the next start, with what was left of its budget.
  void ResumeHistoryDownloads(const Context& ctx);
  // Inbox first, Sent second, the rest by name (byte order).
  Result<std::vector<FolderSettingsRow>> ListAccountFolders(int64_t accountID);
  // Excluding stops all sync work on the folder (and with deleteLocal
  // deletes its stored mail, tombstoned); including seeds it at once.
  Error SetFolderExcluded(int64_t accountID, int64_t folderID, bool excluded, bool deleteLocal);
  Result<BootstrapResult> BootstrapAccountFolders(int64_t accountID);
  Result<InitResult> SeedAccountWithWindow(int64_t accountID, int windowDays, bool skipTrashSpam);
  Error FinalizeCloudOnboarding(int64_t accountID);
  Error SetOnboardingHistoryCeiling(int64_t accountID, int days);
  // The sums gathered so far come back also with the error of a cancelled
  // estimate (a newer one of the account took over).
  std::pair<EstimateResult, Error> EstimateExtendCounts(int64_t accountID, const std::vector<int>& windows);
  // Not supported (ErrNotSupported) without a topic or on a provider that
  // cannot watch; the doorbell then keeps polling.
  Result<TimePoint> StartGmailWatch(int64_t accountID, const std::string& topic);
  // Fetches the newest mail of a mailbox the first sync left out ("sent",
  // "trash", "spam", "archive", "drafts") for every account of the group,
  // announcing "mailbox:loading" per folder step and "mailbox:loaded" at the
  // end. A newer load of the group cancels this one.
  Error LoadMailboxRecent(int64_t groupID, const std::string& scope);
  void CancelMailboxLoad(int64_t groupID);
  Result<GroupDownloadStatus> HistoryDownloadStatus(int64_t groupID);
  Error SetHistoryAutoDownload(int64_t groupID, bool enabled);
  // Bound as GroupHistoryState (the name of the record type here). An empty
  // scope means "inbox".
  Result<GroupHistoryState> GroupHistoryStateFor(int64_t groupID, const std::string& scope);
  // Sums of the accounts' estimates; an account that fails adds nothing.
  Result<EstimateResult> EstimateGroupExtendCounts(int64_t groupID, const std::vector<int>& windows);
  // Stops every seed or extend of the group's active accounts.
  void CancelGroupHistory(int64_t groupID);
  // The group's automatic download switch (on when it cannot be read).
  bool groupAutoExtendEnabled(int64_t groupID);
  // Some device account of the group has history left in the scope.
  bool groupHasHistoryLeft(int64_t groupID, const std::string& scope);

  // Fetches older mail for every account of the group (budget 0: all of
  // it) in the scope, "inbox" when empty. Only EmailCount is filled.
  Result<InitResult> ExtendGroupHistory(int64_t groupID, int64_t budget, const std::string& scope);
  // The idle loop's pass: a little older mail for the first group that has
  // history left and its automatic download on, at most every 15 minutes
  // and never while the window has focus. Ending `stop` stops the pass.
  int64_t AutoExtendIdle(const Context& stop = Context());
  // Folder types and tabs recomputed from the rules as they stand, every
  // conversation in one tab, then the four rethread passes.
  Result<RefreshResult> RecategorizeAccount(int64_t accountID);
  // The same for every syncing account, each followed by a sync pass,
  // within five minutes.
  Result<RefreshResult> RefreshAll(const Context& ctx);
  // One bounded walk of the account's all-mail folder down to ten years.
  Result<ArchiveBackfillResult> BackfillArchivePass(const Context& ctx, int64_t accountID);
  // The walk itself, for the BackfillGmailArchive hook: messages stored.
  int64_t backfillGmailArchive(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                               int rungDays);
  std::optional<db::Folder> accountArchiveSource(int64_t accountID);

  // ---- The extension engine's parts. `stop` ends the runs of the call
  // (besides a newer pass of an account and the service's shutdown).
  Result<InitResult> extendGroupHistoryCore(int64_t groupID, int64_t budget, std::string scope, historyPacing pacing,
                                            const Context& stop = Context());
  int64_t extendAccountBudget(int64_t accountID, int64_t budget, bool unlimited, const std::string& scope,
                              historyPacing pacing, const Context& stop = Context());
  extendStep extendAccountStepPooled(const Context& ctx, int64_t accountID, const db::Account& account, TimePoint since,
                                     int64_t storedSoFar, const std::string& scope, int64_t budgetLeft,
                                     historyPacing pacing);
  // budgetLeft < 0: unlimited.
  extendStep extendAccountStep(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                               TimePoint since, int64_t storedSoFar, const std::string& scope, int64_t budgetLeft,
                               historyPacing pacing);
  int64_t persistExtendBatch(const Context& ctx, const db::Account& account, Messages messages,
                             const db::Folder& folder, historyPacing pacing);
  bool accountFullyComplete(int64_t accountID, const std::string& scope);
  std::optional<TimePoint> accountFrontier(int64_t accountID, const std::string& scope);
  int accountStepDays(int64_t accountID, int stepBudget);
  void emitExtendPhase(const db::Account& account, const std::string& phase, int attempt, historyPacing pacing);
  // Folder types, empty folder names and tabs of one account: (folders
  // reclassified, messages recategorised).
  Result<std::pair<int64_t, int64_t>> recategorizeAccount(int64_t accountID);
  void rethreadAccount(int64_t accountID, const char* prefix);

  // ---- Bookkeeping of history passes (fed by the extension engine).
  void recordHistoryPass(int64_t accountID, int64_t added, bool automatic);
  void recordHistoryPassInMemory(int64_t accountID, int64_t added, bool automatic);
  // Last automatic pass and the messages added in the current 24-hour tally.
  std::pair<std::optional<TimePoint>, int64_t> historyPassStats(int64_t accountID);
  std::string lastHistoryPassAt(int64_t accountID);
  AccountDownloadStatus accountDownloadStatus(const db::Account& account, const std::string& scope);
  historyFacts accountHistoryFacts(int64_t accountID, const std::string& scope);
  Error StopGmailWatch(int64_t accountID);

  // ---- Widening the window (the engine's ExtendInitialSync hook and the
  // group extension). Cancelled, cut or failed passes succeed with what they
  // stored and leave the account's window unchanged.
  Result<InitResult> ExtendInitialSync(const Context& ctx, int64_t accountID, int windowDays);
  // A seed, extend or estimate of the account is running.
  bool extendInFlight(int64_t accountID);
  // The folder is known to hold nothing older than its recorded window
  // (latched in history_complete once the server confirms it).
  bool folderHistoryEnded(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                          const db::Folder& folder);

  // ---- The same under a caller's context (the account service's re-sync,
  // the hub's first pass): deleting the account or ending the caller's task
  // stops them.
  Result<BootstrapResult> bootstrapAccountFoldersWith(const Context& ctx, int64_t accountID, bool useLease);
  Result<std::vector<db::Folder>> bootstrapFolders(const db::Account& account,
                                                   const std::vector<mailprovider::ProviderFolder>& folders);
  struct SeedAccountOutcome {
    InitResult result;
    Error partial;  // the seed ended early or lost folders; the account is up
  };
  // The error means the account was not brought up. `everyFolder`: the
  // window holds for every folder, the inbox too, and only trash and spam
  // may be left out (the hub's first pass); otherwise the first sync's own
  // depths and folder choice.
  Result<SeedAccountOutcome> seedAccountWithWindow(const Context& ctx, int64_t accountID, int windowDays,
                                                   bool skipTrashSpam, bool startSession, bool everyFolder = false);
  Result<InitResult> completeCloudModeOnboarding(const db::Account& account, int windowDays);

  // The hub's first pass under the caller's context: the account's folder
  // rows on a background lease, then the last 30 days of every folder, the
  // inbox no deeper (trash and spam unless the sync service leaves them out), without
  // starting a session (the hub keeps its own). A cloud-mode account takes
  // the full initialisation instead. Progress is counted into the context's
  // first-pass counter (WithFirstPassProgress).
  Result<HubFirstPassResult> RunHubFirstPass(const Context& ctx, int64_t accountID);

  // ---- The mailbox load's parts.
  Result<int64_t> loadAccountMailboxRecent(const Context& ctx, int64_t accountID, const std::string& scope);
  Result<std::vector<std::string>> listMailboxRecentIDs(const Context& ctx, const ProviderPtr& provider,
                                                        const db::Account& account, const db::Folder& folder);
  int64_t fetchFolderRecent(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                            const db::Folder& folder);
  // Rows and threads only: no tab and none of the arrival steps.
  Result<int64_t> processMailboxBatch(const Context& ctx, const db::Account& account, const Messages& messages,
                                      const db::Folder& folder);

  // ---- Seeding and its parts.
  SeedOutcome seedFolders(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                          const std::vector<db::Folder>& folders, int windowDays, bool skipTrashSpam, bool firstSync,
                          bool everyFolder = false);
  PersistOutcome seedPersistChunked(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                    Messages messages, const db::Folder& folder, size_t chunk, Duration chunkPause);
  PersistOutcome seedProcessBatch(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                  Messages messages, const db::Folder& folder);
  void runDeferredSeedCompletion(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                 seedCompletionDeferral* deferral);

  // ---- Deepening.
  struct SealFloor {
    int64_t floor = 0;
    bool found = false;
  };
  Result<SealFloor> deepenSealFloor(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                    int windowDays, const std::set<int64_t>& localUIDs, const db::Folder& folder);
  // `next_low..next_high` is the range the walk expects to ask for next (0:
  // none); a pipelining provider sends it ahead, so the server works on it
  // while this range is stored. A different next range is fetched afresh.
  Attempted<Messages> deepenFetchRange(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                       uint32_t low, const std::string& folder, uint32_t high, uint32_t next_low = 0,
                                       uint32_t next_high = 0);
  // `recover` is the caller's stall recovery; `progress` gets each stored
  // count.
  DeepenOutcome deepenFolder(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                             int windowDays, const db::Folder& folder, int64_t floor, size_t chunk, Duration chunkPause,
                             monitoring::Recorder* rec, const std::function<bool(const Error&)>& recover,
                             const std::function<void(int64_t)>& progress);

  // How many times a seed call may reconnect after stalls: folders + 28.
  static int reconnectBudget(size_t folders) { return static_cast<int>(folders) + 28; }

 private:
  db::Database& db() const;
  bool sleep(const Context& ctx, Duration d) const;
  // A copy of the wait, for tasks that may outlive the call.
  Sleeper sleeper() const;
  void emit(const std::string& name, const nlohmann::json& payload) const;
  // Tells the page that the set-up of the account stopped hearing from
  // its server (true), or hears again (false).
  std::function<void(ServerStall)> tellSetupStalled(int64_t accountID) const;
  Error markSetupComplete(int64_t accountID, bool enableSync);
  // Notes that the account's onboarding runs in this process; false when
  // it already did.
  bool claimOnboarding(int64_t accountID);
  // The user's history download of a group, kept until it ends: started
  // (or taken up) under a run id of its own, counted as it stores, and
  // settled at its end unless a newer run of the group took its place.
  struct downloadRecord {
    std::string run;
    int64_t budget = 0;  // 0: everything
    int64_t stored = 0;
    std::string scope;
  };
  std::optional<downloadRecord> readDownload(int64_t groupID);
  void writeDownload(int64_t groupID, const downloadRecord& r);
  Result<InitResult> runDownload(int64_t groupID, downloadRecord r, const Context& stop);
  Error resumeOnboarding(const Context& ctx, const db::Account& account);

  SyncService& sync_;
  std::mutex estimateMu_;  // guards estimates_, estimateToken_
  std::map<int64_t, std::pair<uint64_t, CancelFunc>> estimates_;
  uint64_t estimateToken_ = 0;
  std::mutex mailboxMu_;                                             // guards mailboxLoads_, mailboxToken_
  std::map<int64_t, std::pair<uint64_t, CancelFunc>> mailboxLoads_;  // by group
  uint64_t mailboxToken_ = 0;
  struct historyPassRecord {
    std::optional<TimePoint> lastAutoPassAt;
    std::optional<TimePoint> tallySince;
    int64_t addedInWindow = 0;
  };
  std::mutex passMu_;  // guards passes_
  std::map<int64_t, historyPassRecord> passes_;
  std::mutex onboardingMu_;  // guards onboarding_
  std::mutex downloadMu_;    // orders the writes of download records
  std::atomic<uint64_t> downloadRuns_{0};
  std::set<int64_t> onboarding_;
  std::mutex autoExtendMu_;  // guards autoExtendNextAt_
  std::optional<TimePoint> autoExtendNextAt_;
};

// The account service's hook with onboarding's bootstrap and seed (the
// window seed runs under the caller's context, so a delete stops it).
class HistorySyncControl : public AccountSyncControl {
 public:
  HistorySyncControl(SyncService& sync, HistoryService& history) : AccountSyncControl(sync), history_(history) {}
  Error RediscoverFolders(const Context& ctx, int64_t account_id) override;
  Error SeedHistory(const Context& ctx, int64_t account_id, int window_days) override;

 private:
  HistoryService& history_;
};

}  // namespace kestiva::services::sync::history
