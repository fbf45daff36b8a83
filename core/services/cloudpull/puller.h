// The desktop's mirror of cloud-mode accounts. An account in cloud mode
// has no provider session here: the hub syncs it and this code copies the
// hub's copy. One pull cycle runs per turn of the cross-device run loop:
// the new-mail feed of every cloud account first (GET /mail/changes, its
// rows ingested as local messages with placeholder uids), then each
// account's deletions, older history, calendar, tags and receipts.
//
// The cycle's state lasts in the desktop's app settings ("cloudpull.*",
// per account) and in the atomics and tables below, which live as long as
// the cross-device service that owns the puller.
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
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/feed.h"
#include "core/db/operations/payloads.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/services/hubclient/cloud_host.h"
#include "core/services/sync/conn/health.h"
#include "core/services/tabs/resolve/resolve.h"

namespace kestiva::services::cloudpull {

// The per-account app-setting keys of the pull.
std::string CursorKey(int64_t account_id);       // "cloudpull.cursor.%d"
std::string CaughtUpKey(int64_t account_id);     // "cloudpull.caughtup.%d"
std::string BackfillDoneKey(int64_t account_id); // "cloudpull.backfilldone.%d"
std::string MailFeedKey(int64_t account_id);     // "cloudpull.mailfeed.%d"
std::string CategorizedKey(int64_t account_id);  // "cloudpull.categorized.v2.%d"
std::string TriageFailKey(int64_t account_id);   // "cloudpull.triagefail.%d"
std::string AgentOutKey(int64_t group_id);       // "cloudpull.agentout.%d" (the group's id)
// The six keys of an account's pull state, cleared together when the hub's
// mail store was reset or another hub's session is installed.
std::vector<std::string> pullStateKeys(int64_t account_id);

// How many of the given steps may run at once: with a count or limit of 1
// or less they run in index order on the calling task; otherwise each on a
// task of its own, started in index order as slots free up. Returns when
// every step has ended.
void runBounded(int count, int limit, const std::function<void(int)>& step);

// Whether a periodic probe is due: always while the live stream is down;
// else when the flag is set, it never ran (0) or `interval` has passed.
bool dueAt(bool flag, int64_t at_nanos, Duration interval, TimePoint now);

// The store-identity rule of a feed answer: reset when the stored and the
// received identity are both set and differ, or when the hub's feed head is
// above 0 and below the cursor. The reason is "" without a reset.
std::pair<bool, std::string> mailFeedReset(int64_t cursor, std::optional<int64_t> feed_head, const std::string& stored,
                                           const std::string& received);

// The records whose timestamp (RFC 3339) is later than now minus `window`,
// in their order.
std::vector<db::EmailDB> recentArrivals(const std::vector<db::EmailDB>& rows, Duration window, TimePoint now);

// A body may be kept: an empty or unparsable timestamp, or one at most 45
// days before now.
bool withinBodyRetention(const std::string& timestamp, TimePoint now);

// The thread id to store: a non-blank thread id, else the Message-ID, else
// the new record's id.
std::string cloudThreadIDOrSelfRoot(const std::optional<std::string>& thread_id, const std::string& message_id,
                                    const std::string& record_id);

// The user's sentence for a triage change the hub gave up on (`detail`:
// the hub's reason).
std::string triageRollbackMessage(const std::string& kind, const std::string& subject, const std::string& detail = "");
// "<subject> was not sent — <reason>." for a send the hub gave up on;
// `outcome` is the hub's record of how its last try ended ("" for none).
std::string hubSendFailureToast(const std::string& subject, const std::string& detail,
                                const std::string& outcome = "");
// Marks the account's confirmed send of the Message-ID failed so that the
// user can retry it, or records another device's send as failed here,
// with the hub's record of how its last try ended (`outcome`, "" when the
// hub sent none): what the row's readers (the re-arm above all) go by.
struct HubSendFailure {
  std::string Subject;  // of its local Sent copy, or ""
  // Another device sent it and holds the message: this device can neither
  // retry it nor put it back in Drafts.
  bool HeldElsewhere = false;
  // This device's reply to an invitation, which the hub could not deliver:
  // its answer is to be undone, unless its hand-over to the mail server was
  // cut (it may have reached the organiser).
  std::optional<db::SendPayload> Reply;
  bool MayHaveGone = false;
};
HubSendFailure markHubSendFailed(db::Database& db, int64_t account_id, const std::string& message_id,
                                 const std::string& detail, const std::string& outcome = "");
// The record a notice of the hub's carries ("outcome": the record's
// fields), in its stored form; "" when it carries none or one this build
// cannot read.
std::string noticeOutcome(const nlohmann::json& notice);
std::string TagsKey(int64_t account_id);        // "cloudpull.tags.%d"
std::string TombstonesKey(int64_t account_id);  // "cloudpull.tombstones.v1.%d"
std::string ReconciledKey(int64_t account_id, const std::string& folder);
std::string BackfillLowKey(int64_t account_id);   // "cloudpull.backfill.%d"
std::string BackfillHighKey(int64_t account_id);  // "cloudpull.backfillhi.%d"
std::string BackfillCeilKey(int64_t account_id);  // "cloudpull.backfillceil.%d"

// One cloud account's part of a cycle.
struct cloudPullResult {
  std::string Email;
  int64_t Cursor = 0;
  int64_t Ingested = 0;
};

struct CycleResult {
  int64_t total = 0;      // messages and deletions applied
  int64_t announced = 0;  // how much of total went out in "emails:new" already
  std::vector<cloudPullResult> results;
  bool caughtUp = true;
};

// A feed page as the desktop reads it (absent keys leave a field empty).
struct FeedPage {
  std::vector<db::CloudMailRow> Emails;
  int64_t Cursor = 0;
  bool More = false;
  std::optional<bool> BackfillComplete;
  nlohmann::json TriageFailures = nlohmann::json::array();
  nlohmann::json AgentOutputs = nlohmann::json::array();
  std::optional<nlohmann::json> AccountHealth;
  bool Tombstones = false;
  std::optional<int64_t> TagHead, ReceiptHead, CalendarHead, FeedHead;
  std::string ReceiptFeed;
  std::vector<db::FeedTombstonePrune> TombstonesPruned;
};
// The hub's answer of GET /mail/changes; an answer that is not such an
// object is an error.
Result<FeedPage> ParseFeedPage(const std::string& body);

// The hub's history download progress of one account.
struct CloudDownloadProgress {
  std::string Email;
  int64_t WindowDays = 0, TargetDays = 0, ServerMessageCount = 0;
  bool Complete = false;
  std::string LastActivity, FirstPass;
  bool FirstPassComplete = false;
  int64_t FirstPassAttempts = 0;
  std::string FirstPassError, FirstPassNextRetryAt, FirstPassCompletedAt;
  std::string BackfillError;  // why fetching older mail stopped short
};

// An account whose mail the hub cannot fetch: its connections to the mail
// server fail, or its first download keeps failing. Error is the hub's
// words (already cleaned of addresses by the hub).
struct CloudAccountProblem {
  std::string Email;
  // The hub's health class ("network", ...), "error", or "backfill" when
  // its fetch of older mail stopped short.
  std::string State;
  std::string Error;
};

// What the setup progress screen shows.
struct SyncSetupProgressInfo {
  int64_t AccountsTotal = 0, AccountsReady = 0, MessagesServer = 0, MessagesLocal = 0;
  bool Complete = false, ServerReachable = false;
  std::vector<CloudAccountProblem> Problems;
};
nlohmann::json SyncSetupProgressJSON(const SyncSetupProgressInfo& p);

class CloudPuller;

// The accounts of one cycle and whether the page was told that a pull with
// visible work runs: told true at most once a cycle, false exactly once
// after a true.
class cloudPullActivity {
 public:
  cloudPullActivity(CloudPuller* svc, std::vector<int64_t> ids) : svc_(svc), ids_(std::move(ids)) {}
  ~cloudPullActivity() { end(); }
  void begin();
  void end();

 private:
  CloudPuller* svc_;
  std::vector<int64_t> ids_;
  std::mutex mu_;  // guards started_
  bool started_ = false;
};

class CloudPuller {
 public:
  // `host` must outlive the puller (the cross-device service owns both).
  CloudPuller(std::shared_ptr<db::Database> db, std::shared_ptr<hubclient::CloudHost> host);
  CloudPuller(const CloudPuller&) = delete;
  CloudPuller& operator=(const CloudPuller&) = delete;

  const std::shared_ptr<db::Database> DB;
  const std::shared_ptr<hubclient::CloudHost> Host;

  // ---- Set at wiring, read at each use; each may be unset.
  Clock* clock = &RealClock();
  // Told when a pull with visible work starts (true) and ends (false).
  std::function<void(const std::vector<int64_t>& account_ids, bool active)> OnPullActivity;
  // After a cycle that ingested mail, and once after the first cycle of the
  // process.
  std::function<void(const std::vector<int64_t>& account_ids)> OnCloudMailIngested;
  // Sorts an account's mail again (the one-time repair).
  std::function<void(int64_t account_id)> OnCloudCategorizeNeeded;
  // Marks the account's cached list views dirty.
  std::function<void(int64_t account_id)> MarkDirtyForAccount;
  // The new-mail notices of fresh rows (the VIP notifier).
  std::function<void(const std::vector<db::EmailDB>& rows)> NotifyNewMail;
  // The provider calendars of one account, pulled when the feed's calendar
  // head is above what was pulled.
  std::function<void(const Context& ctx, const db::Account& account, int64_t head)> PullCalendar;
  // What the feed reports of the account's receipts feed, and the pull of
  // its receipts (the receipts service's).
  std::function<void(int64_t account_id, int64_t head, const std::string& feed)> NoteReceiptHead;
  std::function<void(const Context& ctx, const db::Account& account)> PullReceipts;
  // Starts the body warm-up without waiting for it.
  std::function<void()> KickBodyWarmup;
  // Undoes the answer an invitation's reply carried once the hub reports
  // that it could not send it, as a reply that fails here does; false when
  // a later answer stands.
  std::function<bool(const db::SendPayload&)> RevertCalendarRSVP;
  // The pause between chunks of 100 rows; false when cancelled during it.
  // Unset: 125 ms on the context's clock.
  std::function<bool(const Context& ctx)> Pace;

  // ---- Cycle state (shared with the run loop and other tasks).
  std::atomic<bool> headProbeDue{false};
  std::atomic<int64_t> headProbeAtNano{0};
  std::atomic<bool> catalogDue{false};
  std::atomic<int64_t> catalogAtNano{0};
  std::atomic<bool> cloudBackfilling{false};
  std::atomic<bool> cloudIngestKicked{false};
  std::atomic<int64_t> pendingExpiryAtNano{0};

  // ---- The cycle.
  CycleResult pullCloudMailCycle(const Context& ctx);
  // A lookup from account address to (the hub's feed head, found), filled
  // by at most one status request on its first use.
  std::function<std::pair<int64_t, bool>(const std::string& address)> cycleHubHeads(const Context& ctx);
  std::pair<int64_t, bool> hubHeadSeq(const Context& ctx, const std::string& address);
  bool probeDue(bool flag, int64_t at_nanos, Duration interval);
  void drainPendingForCycle(const Context& ctx, const std::vector<int64_t>& account_ids, bool allow_expiry);
  bool pendingExpiryAllowed(const std::vector<db::Account>& accounts, bool caught_up);

  // ---- One account's feed.
  struct AccountPull {
    int64_t applied = 0;
    int64_t cursor = 0;
    bool caughtUp = false;
  };
  AccountPull pullCloudAccount(const Context& ctx, cloudPullActivity& activity, const db::Account& account);
  struct PageApplied {
    int64_t applied = 0;
    size_t consumed = 0;
    int64_t highest = 0;
    std::vector<db::EmailDB> newRows;
  };
  PageApplied applyCloudPage(const Context& ctx, const std::vector<db::CloudMailRow>& rows, int64_t budget,
                             bool collect_new, const db::Account& account, const tabs::catContext& cat);
  bool healMailFeedCursor(const std::string& cursor_text, std::optional<int64_t> feed_head,
                          const std::string& identity, const db::Account& account);
  void repairUncategorizedCloudMail(bool run, const db::Account& account);

  // ---- Ingest of one live feed row.
  struct Ingested {
    bool stored = false;
    bool isNew = false;
    db::EmailDB record;
  };
  Result<Ingested> ingestCloudMailErr(const db::Account& account, const db::CloudMailRow& row,
                                      const tabs::catContext& cat);
  // (uid, id of the row already holding this Message-ID there or "").
  std::pair<int64_t, std::string> resolvePlaceholderSlot(int64_t account_id, int64_t folder_id,
                                                         const std::string& message_id, int64_t start_uid);
  void storeCloudPrivacy(const std::string& email_id, const db::CloudMailRow& row);
  Error correctHeldServerRow(const db::Account& account, const db::CloudMailRow& row);
  // The local folder for a name and type, created when missing; nullopt
  // for an empty name or when it cannot be made.
  std::optional<db::Folder> resolveCloudFolder(const db::Account& account, const std::string& name,
                                               const std::string& folder_type);

  // ---- Deletions.
  Result<bool> applyCloudTombstoneErr(const db::Account& account, const db::CloudMailRow& row);
  // True when the caller should skip the row: its 5th failure in a row.
  bool cloudRowGiveUp(int64_t account_id, int64_t seq, const Error& err);
  // The once-per-account walk over the hub's tombstones; the rows removed.
  int64_t catchUpCloudTombstones(const Context& ctx, const db::Account& account);
  Result<int64_t> reconcilePrunedTombstones(const Context& ctx, const std::vector<db::FeedTombstonePrune>& prunes,
                                            const db::Account& account);
  // Removes the folder's copies the hub no longer holds, sparing rows that
  // a queued operation names; an error (a 404 for an account the hub does
  // not hold among them) removes nothing.
  Result<int64_t> reconcileCloudFolder(const Context& ctx, const std::string& remote_name, const db::Account& account);
  void rearmTombstoneCatchup(int64_t account_id, int64_t from);

  // ---- Folder catalogues.
  bool connected();
  std::optional<nlohmann::json> fetchFolderCatalog(const Context& ctx);
  void applyFolderCatalog(const nlohmann::json& catalog, const db::Account& account);
  void pullFolderCatalogs(const Context& ctx, const std::vector<db::Account>& accounts);
  // The exclude switch of a cloud account's folder, sent to the hub; with
  // no hub connection nothing is sent.
  Error PostFolderExcluded(const std::string& address, const std::string& remote_name, bool excluded,
                           bool delete_local);

  // ---- Recent-first split and history backfill.
  struct Edges {
    int64_t low = 0;
    std::optional<int64_t> high, ceiling;
    int64_t upper() const { return high ? *high : ceiling.value_or(0); }
  };
  Edges backfillEdges(int64_t account_id);
  void ensureRecentFirstSplitWith(const std::function<std::pair<int64_t, bool>(const std::string&)>& heads,
                                  const db::Account& account);
  void armRecentFirstSplit(int64_t old_cursor, int64_t head, const db::Account& account);
  struct OlderApplied {
    int64_t stored = 0;
    int64_t lowest = 0;
    bool reachedLow = false;
    bool stalled = false;  // a failing row stopped the page
  };
  OlderApplied applyBackfillOlderPage(const Context& ctx, const std::vector<db::CloudMailRow>& rows, int64_t low,
                                      const db::Account& account, const tabs::catContext& cat);
  struct Backfilled {
    int64_t stored = 0;
    bool more = false;
  };
  Backfilled backfillCloudAccount(const Context& ctx, const db::Account& account);
  int64_t cloudOldestSyncedEdge(const Context& ctx, const db::Account& account);
  struct OlderFetched {
    int64_t stored = 0;
    int64_t next = 0;  // the next "before"; 0: nothing older
  };
  // One page of older mail of the account (the user's "Load older mail").
  Result<OlderFetched> FetchOlderMail(const Context& ctx, const std::string& address, int64_t before, int64_t limit);

  // ---- Health the hub reports per account.
  struct CloudHealth {
    std::string State, LastError;
    std::optional<nlohmann::json> SyncHealth;
    // The hub's outage count (hubGone) when the page that told it was
    // asked for: one from before the last outage may be over already.
    uint64_t outage = 0;
  };
  // `asked_in` is the outage count read before the page was asked for;
  // none: the count now.
  void noteCloudHealth(const std::optional<nlohmann::json>& block, const db::Account& account,
                       std::optional<uint64_t> asked_in = std::nullopt);
  // A send the hub reported failed whose copy has now reached Sent (another
  // device's Retry delivered it) leaves the failed list.
  void settleDeliveredHubSend(const db::Account& account, const db::CloudMailRow& row);
  std::optional<CloudHealth> CloudAccountHealth(const std::string& address);
  void forgetCloudHealth(const std::string& address);
  // The hub's sync-health record of the account; nullopt when none, and
  // while what the hub last said of it predates the hub's last outage.
  std::optional<sync::SyncHealth> CloudSyncHealth(const std::string& address);

  // ---- The hub going out of reach and answering again (the host tells).
  // What the hub said before an outage (an account's trouble, its download
  // progress) may have ended meanwhile: until the hub says it again, it is
  // not told as the hub's present state. A sign-in the hub lost is kept:
  // it does not pass by itself.
  void hubGone();
  // The next progress read asks the hub at once.
  void hubBack();

  // ---- Download progress and history depth at the hub.
  // The hub's progress, at most 30 s old; a stale cache starts a refresh in
  // the background and answers what it holds.
  std::vector<CloudDownloadProgress> cachedCloudProgress();
  std::optional<CloudDownloadProgress> ServerDownloadProgress(const std::string& address);
  SyncSetupProgressInfo SyncSetupProgress();
  // What keeps the hub from fetching the account's mail, as it reported it
  // since its last outage (download progress `p` when known, `p_current`
  // when told since then too); nullopt when nothing does or only its
  // sign-in failed.
  std::optional<CloudAccountProblem> cloudAccountProblem(const db::Account& account,
                                                         const std::optional<CloudDownloadProgress>& p,
                                                         bool p_current);
  Error SetBackfillCeiling(const std::string& address, int64_t days);
  Error deepenBackfillCeiling(const std::string& address);
  // What each history window (days) would bring at the hub.
  struct EstimateCounts {
    std::map<int64_t, int64_t> Counts, TrashSpamCounts;
    bool GmailLabelOverlap = false;
  };
  Result<EstimateCounts> ServerEstimateCounts(const std::string& address, const std::vector<int64_t>& windows);

  // ---- One message fetched from the hub (a receipt whose mail is not
  // here): stored as a feed row is; its local id, or nullopt when the hub
  // cannot send it (the caller's "not here yet").
  Result<std::optional<std::string>> fetchMailRowByMessageID(const Context& ctx, const std::string& message_id,
                                              const db::Account& account);

  // ---- Tags.
  void pullCloudTags(const Context& ctx, const db::Account& account);
  void resolvePendingTags(const db::Account& account);

  // ---- Triage failures and agent outputs of a feed page.
  void applyTriageFailures(const nlohmann::json& list, const db::Account& account);
  // True when an edition artifact was stored.
  bool applyAgentOutputs(const nlohmann::json& list, const db::Account& account);

  // ---- Side channels of a feed page.
  std::string triageFailureCursor(const db::Account& account);
  std::string agentOutputCursor(const db::Account& account);
  // Whether the account drains older history now (the recent-first split).
  bool cloudHistoryDraining(int64_t account_id);

  // The last heads each account's feed reported.
  std::optional<int64_t> tagHead(int64_t account_id);
  std::optional<int64_t> calHead(int64_t account_id);
  std::optional<std::pair<int64_t, std::string>> receiptHead(int64_t account_id);
  bool tombstoneCapable(int64_t account_id);

 private:
  friend class cloudPullActivity;
  std::string setting(const std::string& key);
  void put(const std::string& key, const std::string& value);
  void drop(const std::string& key);
  void markDirty(int64_t account_id);
  bool pace(const Context& ctx);
  Result<std::string> getAccount(const Context& ctx, const std::string& path, const db::Account& account);

  std::mutex heads_mu_;  // guards tag_heads_, cal_heads_, receipt_heads_, tombstone_capable_
  std::map<int64_t, int64_t> tag_heads_;
  std::map<int64_t, int64_t> cal_heads_;
  std::map<int64_t, std::pair<int64_t, std::string>> receipt_heads_;
  std::set<int64_t> tombstone_capable_;

  Error postCeiling(const std::string& address, const nlohmann::json& body);
  struct ProgressCache {
    std::mutex mu;  // guards list, at, outage
    std::vector<CloudDownloadProgress> list;
    TimePoint at{};
    uint64_t outage = 0;  // the outage count when the list was asked for
  };
  std::shared_ptr<ProgressCache> progress_ = std::make_shared<ProgressCache>();
  // One fetch of the hub's per-account progress into `cache`.
  static void refreshCloudProgress(const Context& ctx, const std::shared_ptr<hubclient::CloudHost>& host,
                                   ProgressCache& cache, const std::atomic<uint64_t>& outages);
  // Whether the progress list was told by the hub since its last outage.
  bool progressCurrent();
  // Counts the hub's outages (hubGone); shared with the progress refresh,
  // which may outlive the puller.
  std::shared_ptr<std::atomic<uint64_t>> outages_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex agent_out_mu_;  // held for one whole applyAgentOutputs run
  std::mutex health_mu_;     // guards health_
  std::map<std::string, CloudHealth> health_;
  std::mutex tags_mu_;  // guards tag_pending_at_
  std::map<int64_t, int64_t> tag_pending_at_;

  struct cloudRowFailure {
    int64_t seq = 0;
    int n = 0;
  };
  std::mutex failures_mu_;  // guards row_failures_
  std::map<int64_t, cloudRowFailure> row_failures_;
};

}  // namespace kestiva::services::cloudpull
