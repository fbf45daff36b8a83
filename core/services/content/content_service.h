// Message content on demand: the full body of a message when the reader,
// a prefetch or a background warm-up needs it, the attachments of a message
// as files on this machine, and the two looks at one message on its server
// outside the sync (envelope enrichment and the debug record).
//
// A body comes from the first source that has it: the stored copy, a body
// from the hub still being written, the hub (for an account the hub syncs),
// the hub's body cache, or the mail server under a connection lease and a
// 30 s deadline. A dead connection is retried once on a fresh one; a
// message the server no longer has at its pointer is looked up by its
// Message-ID in every folder of the account and re-addressed, and a message
// found nowhere is soft-deleted ("email no longer on server"). A folder the
// server renumbered or would not open (one being re-created) asks for the
// folder pass, and a user's fetch finds the message where it is now, round
// after round, for at most RefusedFolderWait. A user's
// open gets its body back before it is stored; the store follows on a task
// of its own. CancelBodyFetch ends an open's fetch at once.
//
// Attachments resolve through the cache (a valid cached file), the mail
// server (background lease, 90 s deadline, lenient transfer decoding) and,
// for accounts the hub syncs, the hub. Cached files live in the file store
// under the attachment cache directory; only their paths there are served,
// opened or recorded.
//
// The same class serves the desktop (with a file store and a hub client)
// and the hub (ServerPrimary, no file store, no hub client). Fields are
// filled at start-up before the first call; every hook may stay unset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/attachments/attachments.h"
#include "core/db/attachments/drive_links.h"
#include "core/db/records/records.h"
#include "core/drivelinks/drivelinks.h"
#include "core/services/content/asset_route.h"
#include "core/services/content/filestore.h"
#include "core/services/content/open_stats.h"
#include "core/services/content/thumbnail.h"
#include "core/services/sync/conn/pool.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::events {
class Emitter;
}
namespace kestiva::services::monitoring {
class MonitoringService;
}

namespace kestiva::services::content {

class DriveLinkFiller;
class HandleService;

// ---- Fixed errors, compared with Is().
extern const Error errEmailGone;             // "email no longer on server"
extern const Error errNoConnectionSlot;      // "no IMAP connection slot free for this account"
extern const Error errCloudBodyUnavailable;  // "message body not available from the sync server yet"
extern const Error errCloudBodyBusy;         // "sync server busy: body prefetch deferred"
extern const Error errBodyOnItsWay;          // "the message's body is being fetched already"
extern const Error errCloudAttachment;       // "this attachment isn't available from the sync server yet"
extern const Error errCloudSynced;           // "account is cloud-synced; this device runs no mail provider for it"
extern const Error& errExecutableRefused;    // platform::errExecutableFileType itself
extern const Error errReauthRequired;        // carried by ReauthRequired errors

// "reauth_required: sign in to <address> again", matching errReauthRequired.
Error ReauthRequiredError(const std::string& address);
// "<subject> is not available on this device: <cause>".
Error cloudModeUnsupported(const std::string& subject, const Error& cause);

struct EmailBody {
  std::string Plain;
  std::string HTML;
  std::vector<drivelinks::DriveLink> DriveLinks;
};

// The hub as this service uses it. The desktop's cross-device client
// implements it; tests script it.
class HubClient {
 public:
  virtual ~HubClient() = default;

  struct CloudBody {
    std::string Plain, HTML;
    std::string Subject;  // the subject the hub resolved; may be empty
    // Empty on success; otherwise "busy", "reauth_required", "disabled",
    // "empty", "transport", "http-<status>".
    std::string Outcome;
  };
  virtual CloudBody FetchCloudBody(const Context& ctx, const std::string& account, const std::string& message_id,
                                   bool prefetch, bool priority) = 0;
  // How long the hub still asks prefetches of this account to wait.
  virtual Duration PrefetchBackoffRemaining(const std::string& account) = 0;
  // Background work yields to running user opens for at most `limit`.
  virtual void WaitForUserCloudOpen(Duration limit) = 0;
  virtual void BeginUserCloudBodyOpen() = 0;
  virtual void EndUserCloudBodyOpen() = 0;
  // A warm request for a message about to be opened runs; the hub client's
  // own background prefetch yields meanwhile.
  virtual void BeginPriorityWarm() {}
  virtual void EndPriorityWarm() {}

  // The hub's body cache of accounts this device syncs itself.
  virtual std::optional<CloudBody> GetCachedBody(const std::string& account, const std::string& message_id) = 0;
  virtual void PushBody(const std::string& account, const std::string& message_id, const std::string& plain,
                        const std::string& html) = 0;

  // Decoded bytes of one attachment; `cause` is empty on success.
  struct CloudAttachment {
    std::string Bytes;
    std::string Cause;
  };
  virtual CloudAttachment FetchCloudAttachment(const std::string& account, const std::string& message_id,
                                               const std::string& part_num) = 0;
};

struct EnsureBodiesResult {
  int Requested = 0, AlreadyHad = 0, Fetched = 0, Failed = 0, Skipped = 0;
  bool Complete() const { return Failed == 0 && Skipped == 0; }
};

struct EmailDebugInfo {
  std::string EmailID;
  int64_t AccountID = 0;
  std::string AccountEmail;
  std::string Provider;
  int64_t FolderID = 0;
  std::string FolderRemoteName;
  std::string FolderType;
  int64_t UID = 0;
  std::string ProviderMessageID;
  std::string RFCMessageID;
  std::string Subject;
  std::string Timestamp;
  std::vector<std::string> Labels;
  bool LocalIsRead = false, LocalIsImportant = false, LocalIsDone = false, LocalIsDeleted = false,
       LocalHasAttachment = false;
  bool ServerIsRead = false, ServerIsFlagged = false, ServerStateOK = false;
  std::string ServerStateError;
  std::string LocalBodyPlain, LocalBodyHTML;
  std::string RawRFC822, RawSourceError;
};

struct AttachmentBytes {
  std::string Bytes, Filename, MimeType;
  bool Found = false;
};

// The attachment browser's request (both lists); JSON keys in comments.
struct AttachmentBrowserRequest {
  int64_t GroupID = 0;              // "group_id"
  std::vector<int64_t> AccountIDs;  // "account_ids"; wins over the group
  std::string MimeTypePrefix;       // "mime_type_prefix"
  std::string Category;             // "category"
  std::string SenderEmail;          // "sender_email"
  std::string FilenameQuery;        // "filename_query"
  std::string DateFrom;             // "date_from"
  std::string DateTo;               // "date_to"
  std::string Sort;                 // "sort"
  int Limit = 0;                    // "limit"
  int Offset = 0;                   // "offset"
  bool IncludeDecorative = false;   // "include_decorative"
  std::string DriveKind;            // "drive_kind"
};

// How a background pass reports: a note and a fraction done.
class BackfillProgress {
 public:
  virtual ~BackfillProgress() = default;
  virtual void Note(const std::string& text) = 0;
  virtual void Set(double fraction) = 0;
};

// A progress that forwards to two functions (an adapter for a task runner
// with its own progress type).
class FuncProgress : public BackfillProgress {
 public:
  FuncProgress(std::function<void(const std::string&)> note, std::function<void(double)> set)
      : note_(std::move(note)), set_(std::move(set)) {}
  void Note(const std::string& text) override {
    if (note_) note_(text);
  }
  void Set(double fraction) override {
    if (set_) set_(fraction);
  }

 private:
  std::function<void(const std::string&)> note_;
  std::function<void(double)> set_;
};

// A named background job as the desktop's task runner takes it: a job
// submitted with CoalesceByKind joins a queued or running one of its kind.
struct BackgroundTask {
  std::string Kind;
  std::string Title;
  bool CoalesceByKind = false;
  bool Silent = false;
  std::function<Error(const Context& ctx, BackfillProgress& progress)> Run;
};
// Hands a job to the task runner; an empty function means no runner.
using TaskSubmitter = std::function<void(BackgroundTask task)>;
// Starts work that outlives its caller under a scope ("account:<id>") and a
// name; its context ends when the scope is cancelled.
using DetachedRunner =
    std::function<void(const std::string& scope, const std::string& name, std::function<void(const Context& ctx)> fn)>;

using LeaseFunc = std::function<Result<sync::LeasePtr>(const Context& ctx, int64_t account_id)>;

class ContentService : public std::enable_shared_from_this<ContentService> {
 public:
  // ---- Wiring.
  std::shared_ptr<db::Database> DB;          // required
  std::shared_ptr<sync::ConnPool> Pool;      // may be absent (then the lease hooks must be set)
  std::shared_ptr<HubClient> CrossDevice;    // absent on the hub
  std::shared_ptr<events::Emitter> Emitter;  // may be absent
  // The sync event log; body fetches are recorded there. May be absent (the
  // hub).
  std::shared_ptr<monitoring::MonitoringService> Monitor;
  std::optional<FileStore> Files;  // absent on the hub
  bool ServerPrimary = false;      // true on the hub
  Duration ForegroundLeaseWait{};  // 0 or less: 60 s
  // How long a user's fetch (a body opened, an attachment asked for) goes on
  // finding a message whose folder the server renumbered or would not open,
  // before it gives up; prefetches and warm-ups try once.
  Duration RefusedFolderWait = std::chrono::seconds(30);
  // The three lease classes; unset ones lease from Pool, refusing accounts
  // in cloud mode unless ServerPrimary.
  LeaseFunc AcquireProvider, AcquireProviderBackground, AcquireProviderBackgroundTry;
  // A fresh provider outside the pool (the debug record).
  std::function<Result<std::unique_ptr<mailprovider::MailProvider>>(int64_t account_id)> NewProvider;
  // Marks the account's cached list views dirty after a soft delete.
  std::function<void(int64_t account_id)> MarkViewsDirty;
  // A provider refused a row's id because its folder was renumbered on the
  // server (a new UIDVALIDITY) or would not be opened (being re-created):
  // asks for the account's folders to be listed again. Unset: the account's
  // next pass finds out.
  std::function<void(int64_t account_id)> FolderRenumbered;
  // Opens a file or a folder with the desktop's default application; the
  // file opener refuses executables with errExecutableRefused. Unset: xdg-open
  // (OpenFileWithDesktop, OpenPathWithDesktop).
  std::function<Error(const std::string&path)> OpenFile, OpenPath;
  // The reference handles bound beside this service (the desktop binds
  // them through it); may be absent.
  std::shared_ptr<HandleService> Handles;
  // The user's Downloads folder (default: ~/Downloads).
  std::function<Result<std::string>()> DownloadsDir;
  // Warms the hub image cache with a cloud-mode body's remote images, as
  // the body arrives (interactive for a body the user opened); may be unset.
  std::function<void(const db::EmailDB& row, const std::string& html, bool interactive)> WarmHubImages;

  ContentService() = default;
  ~ContentService();
  ContentService(const ContentService&) = delete;
  ContentService& operator=(const ContentService&) = delete;

  // ---- Bodies (bound methods take the message id).
  Result<EmailBody> FetchFullBody(const std::string& id);
  Result<EmailBody> PrefetchBody(const std::string& id);
  Result<EmailBody> RefetchBody(const std::string& id);
  Error CancelBodyFetch(const std::string& id);
  Result<EmailBody> fetchFullBodyNoLinks(const std::string& id);
  Result<EmailBody> prefetchBodyNoLinks(const std::string& id);
  // The provider path on a context; prefetch picks background leasing,
  // background (with prefetch) a lease that never waits. An open started
  // later supersedes a fetch in flight for the message; a prefetch or a
  // warm-up leaves a running fetch alone and answers that the body is on
  // its way (errBodyOnItsWay, or std::nullopt for the warm-up).
  Result<EmailBody> fetchAndPersistBodyModeCtx(const Context& ctx, const db::EmailDB& row, bool prefetch,
                                               bool background);
  // The background fetch above for another device that asked for the body
  // (the hub's prefetch, whose "not available" the device takes as gone):
  // a message that is not where its row says is looked for by its
  // Message-ID, its own folder first, fetched from where it is, and its row
  // re-addressed there. One found in no folder answers
  // ErrNotFoundAtPointer and its row is left to the folder pass.
  Result<EmailBody> fetchAndPersistBodyFindingMoved(const Context& ctx, const db::EmailDB& row);
  Result<std::optional<EmailBody>> warmFetchCtx(const Context& ctx, const db::EmailDB& row);

  // Whether a user-driven provider fetch runs now, and when the last ended
  // (background body work yields to both).
  int64_t ForegroundBodyFetches() const { return fg_body_fetches_.load(); }
  int64_t LastForegroundFinishNanos() const { return fg_last_finish_nano_.load(); }
  // Where opens and warm requests were served from; the process's own
  // counters unless a test sets its own.
  BodyOpenStatistics* Stats = &ProcessBodyOpenStats();

  // Fetches the body of a message the user is about to open; true when it
  // is stored, pending or was just fetched.
  Result<bool> WarmBody(const std::string& id);
  // Fetches the missing bodies of these messages, newest first, at most 25
  // per call, as a user open would.
  EnsureBodiesResult EnsureBodies(const Context& ctx, const std::vector<std::string>& ids);
  Result<EnsureBodiesResult> EnsureThreadBodies(const Context& ctx, const std::string& thread_id);
  // Waits until every body store started by an open has finished.
  void WaitPersisted();

  // ---- Background body backfill.
  // One bounded pass over unread, relevant mail of these accounts without a
  // body: at most 200 candidates, a pause after each stored body, waiting
  // while the user fetches bodies or works on the connection, and skipping
  // accounts whose server has slowed down.
  Error runBackfillPass(const Context& ctx, BackfillProgress& progress, const std::vector<int64_t>& account_ids);
  // The same, telling in `come_back` the accounts whose bodies the pass
  // left behind for a reason that passes, each with how long to wait
  // before another pass: an account skipped under connection pressure
  // until that ends; one with a fetch that failed or with more candidates
  // than a pass takes, BackfillResume, when the pass stored some of its
  // bodies (one that stored none waits for the next new mail, so that a
  // message that fails every time is not tried over and over). Nothing for
  // a pass that was cancelled or could not list its candidates.
  Error runBackfillPass(const Context& ctx, BackfillProgress& progress, const std::vector<int64_t>& account_ids,
                        std::map<int64_t, Duration>* come_back);
  // The bodies of up to n of the account's most relevant unread messages
  // without one, fetched at once (new arrivals).
  void WarmRecentBodies(const Context& ctx, int64_t account_id, int n);
  bool backfillShouldYield();
  void waitForForegroundIdle(const Context& ctx);
  // The task title's scope: an address, a group's name, "all accounts" or
  // "<n> accounts"; empty when unknown.
  std::string backfillScopeLabel(const std::vector<int64_t>& account_ids);
  // The task entry points of the post-sync and arrival hooks. A pass for one
  // set of accounts folds into a queued or running pass of any accounts.
  void submitBackfillBodies(const TaskSubmitter& runner, const std::vector<int64_t>& account_ids);
  // After `arrivals` new messages of an account were stored: a warm-up of
  // that many bodies when they are few (at most 5), and a backfill pass.
  void kickBackfillForArrival(const TaskSubmitter& runner, int64_t account_id, int64_t arrivals);
  // Where detached work starts; unset: the process's detached registry.
  DetachedRunner RunDetached;
  // Tunables of the pass (tests shorten them).
  Duration BackfillPause = std::chrono::seconds(2);
  Duration BackfillResume = std::chrono::seconds(60);
  Duration BackfillQuiet = std::chrono::milliseconds(1500);
  Duration BackfillSlowFetch = std::chrono::seconds(3);

  // ---- Gmail attachment index and attachment prefetch.
  // Both silent tasks fold into a queued or running one of their kind.
  void submitGmailAttachmentIndex(const TaskSubmitter& runner, const std::vector<int64_t>& account_ids);
  void submitPrefetchAttachments(const TaskSubmitter& runner, const std::vector<int64_t>& account_ids);
  // The prefetch pass has nothing to do: attachments are fetched on demand.
  Error runPrefetchPass(const Context& ctx, BackfillProgress& progress, const std::vector<int64_t>& account_ids);
  // Records the attachment lists of at most 60 of the account's messages
  // that Gmail lists with attachments (or whose HTML refers to inline
  // parts) while their rows have none; the number recorded. Accounts in
  // cloud mode and providers without an attachment index record nothing.
  Result<int> indexGmailAttachmentsForAccount(const Context& ctx, int64_t account_id);
  // Writes one message's list (and that of its duplicate rows); true when
  // a row was updated.
  bool stampAttachmentIndex(const std::string& email_id, int64_t account_id,
                            const std::vector<db::AttachmentInfo>& attachments);
  void mirrorAttachmentRows(const std::string& email_id, int64_t account_id,
                            const std::vector<db::AttachmentInfo>& attachments);

  // ---- The hub route (accounts in cloud mode).
  enum class CloudMode { kOpen = 0, kPrefetch = 1, kPriorityWarm = 2 };
  Result<EmailBody> fetchCloudBodyAs(const db::EmailDB& row, CloudMode mode);
  std::optional<EmailBody> pendingBody(const std::string& id);

  // ---- Attachments.
  Result<std::string> ResolveAttachmentPath(const std::string& email_id, const std::string& part_num);
  struct Resolved {
    std::string path;
    AttachmentEntry entry;
  };
  Result<Resolved> resolveAttachmentTier(const std::string& email_id, const std::string& part_num, bool hub_allowed);
  Result<AttachmentBytes> FetchAttachmentBytes(const std::string& email_id, const std::string& part_num);
  Result<std::vector<AttachmentEntry>> refreshAttachmentMetadata(const db::EmailDB& row);
  // Refuses a part above kMaxInlineImageBytes (decoded) with "inline image
  // with cid %q is too large to show (%d bytes, at most %d)".
  Result<std::string> ResolveInlineImage(const std::string& email_id, const std::string& cid);
  static constexpr int64_t kMaxInlineImageBytes = int64_t{16} << 20;
  Result<std::string> DownloadAttachmentToDownloads(const std::string& email_id, const std::string& part_num);
  Error OpenAttachmentLocally(const std::string& email_id, const std::string& part_num);

  // The browser lists. An absent request counts as an empty one.
  Result<std::vector<db::AttachmentBrowserRow>> ListAttachmentsForBrowser(const AttachmentBrowserRequest* req);
  Result<std::vector<db::DriveLinkBrowserRow>> ListDriveLinksForBrowser(const AttachmentBrowserRequest* req);
  // Starts the background search for cloud-document links of older mail of
  // these accounts (set by the drive-link fill).
  std::function<void(const std::vector<int64_t>& account_ids)> KickDriveLinkFill;
  // The service's own background fill, which the browser listing kicks
  // when KickDriveLinkFill is unset; made on first use.
  std::shared_ptr<DriveLinkFiller> driveFill();
  void kickDriveLinkFill(const std::vector<int64_t>& account_ids);

  // ---- Previews and the asset routes.
  // The preview queue, made on first use: previews go to "thumbnails" under
  // the file store's root and each new one is announced as
  // "attachment:thumbnail" {"id", "previewPath"}.
  ThumbnailQueue& Thumbnails();
  int EnsureAttachmentThumbnails(const std::vector<int64_t>& ids);
  // The routes the shell serves, resolving through this service.
  AssetRoutes Routes();

  // ---- Envelope and debug record.
  Result<bool> EnrichEmailEnvelopeMetadata(const std::string& id);
  Result<EmailDebugInfo> GetEmailDebugInfo(const std::string& id);

 private:
  struct fetchToken {
    CancelFunc cancel;
  };
  struct cloudBodyFlight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<EmailBody> body;
    bool Wait(Duration d);
  };

  Result<EmailBody> fetchFullBodyRow(const db::EmailDB& row);
  Result<EmailBody> prefetchBodyRow(const db::EmailDB& row);
  Result<EmailBody> refetchBodyRow(const db::EmailDB& row);
  std::optional<EmailBody> storedBody(const db::EmailDB& row);
  bool accountCloudMode(int64_t account_id, bool* ok = nullptr);
  std::optional<EmailBody> tryServerBody(const db::EmailDB& row);
  void pushServerBody(const db::EmailDB& row, const EmailBody& body);
  void persistProviderBody(const db::EmailDB& row, const mailprovider::MessageBody& body);
  // Null token (nothing started) when `yield` and a fetch of the message is
  // in flight.
  std::pair<Context, std::shared_ptr<fetchToken>> startFetchTrackingCtx(const Context& ctx, const std::string& id,
                                                                        bool yield = false);
  // `find_moved`: a background fetch that looks for a message not at its
  // row's place (fetchAndPersistBodyFindingMoved).
  Result<EmailBody> fetchAndPersistTracked(Context fctx, const db::EmailDB& row, bool prefetch, bool background,
                                           bool find_moved = false);
  void stopFetchTracking(const std::string& id, const std::shared_ptr<fetchToken>& token);
  struct recoveredLocation {
    db::EmailDB email;
    db::Folder folder;
  };
  // Finds the row's message by its Message-ID in the account's folders, its
  // own folder first and on its own: when the server would not open that
  // one the search fails (ErrFolderUnavailable) instead of answering "not
  // found". With `record` the row takes that location; without, only the
  // copy returned has it (the id of a renumbered folder is the folder
  // pass's to write, for all its rows in one step).
  Result<std::optional<recoveredLocation>> tryRecoverMessageLocation(const Context& ctx, sync::ProviderPtr provider,
                                                                     const db::EmailDB& row, bool record = true);
  // The connection lease of one fetch, handed back once: to the pool while
  // healthy, else dropped.
  struct heldLease {
    sync::LeasePtr lease;
    bool healthy = true;
    ~heldLease() {
      if (lease) lease->Done(healthy);
    }
  };
  // Fetches a message from where it is now, after the fetch at `at` (the
  // row's place) failed with `why`: the message was not there, or the
  // server refused the folder (renumbered it, or would not open it: a
  // folder being re-created). Each round takes the row as the folder pass
  // left it when that pass re-addressed it, else finds the message by its
  // Message-ID (re-addressing the row only with `record`; one without is
  // tried where its row says), and runs `fetch_at` there. A refusal or a
  // connection the server dropped asks once for the folder pass and lets
  // the connection go (the next comes from `lease_again`, and the
  // account's idle ones go too after a folder refused), and another round
  // follows after a growing pause while `budget` lasts (0: one round).
  // Ends with `fetch_at`'s success,
  // ErrNotFoundAtPointer when the message is in no folder the server let it
  // search (its own among them) or the folder pass removed its row, or the
  // error that ended the rounds; `at` is then the place of the last round.
  // ctx ending ends the rounds at once.
  Error fetchWhereItIs(const Context& ctx, heldLease& held, const std::function<Result<sync::LeasePtr>()>& lease_again,
                       recoveredLocation& at, const Error& why, bool record, Duration budget,
                       const std::function<Error(const sync::ProviderPtr&, const recoveredLocation&)>& fetch_at);
  // One part's raw bytes on the held connection under the 90 s deadline;
  // a stalled call or a dead connection marks the lease for dropping. When
  // the server refuses the row's folder, the part is fetched from where its
  // message is now (fetchWhereItIs).
  Result<std::string> fetchPartOf(heldLease& held, const std::function<Result<sync::LeasePtr>()>& lease_again,
                                  const db::EmailDB& row, const db::Folder& folder, const std::string& part);
  EmailBody withDriveLinks(EmailBody body, const std::string& id, const std::string& subject);
  EmailBody withExtractedDriveLinks(EmailBody body, const std::string& subject);
  LeaseFunc leaseFunc(int which);
  Result<sync::LeasePtr> poolLease(const Context& ctx, int64_t account_id, int which);
  Duration foregroundWait() const;
  void startTask(std::function<void()> fn);

  // Hub route internals.
  Result<EmailBody> fetchCloudBodyHub(const db::EmailDB& row, const std::string& account, const std::string& message_id,
                                      CloudMode mode);
  Result<EmailBody> openJoiningWarm(const db::EmailDB& row, std::shared_ptr<cloudBodyFlight> flight,
                                    const std::string& account, const std::string& message_id);
  Result<EmailBody> timedOpen(const db::EmailDB& row, const std::string& account, const std::string& message_id);
  void persistCloudBodyAsync(const std::string& id, const EmailBody& body);
  void removePending(const std::string& id, const std::shared_ptr<const EmailBody>& body);
  void logCloudBodyFailure(const std::string& id, const std::string& message_id, const std::string& account,
                           const std::string& cause);

  // Attachment internals.
  Result<Resolved> cacheResolvedAttachment(const db::EmailDB& row, const std::string& account,
                                           std::vector<AttachmentEntry> list, int index, const std::string& bytes,
                                           const std::string& label);
  Result<Resolved> resolveCloudAttachment(const db::EmailDB& row, const db::Account& account,
                                          std::vector<AttachmentEntry> list, int index);

  std::mutex inflight_mu_;  // guards inflight_
  std::map<std::string, std::shared_ptr<fetchToken>> inflight_;
  std::atomic<int64_t> fg_body_fetches_{0};
  std::atomic<int64_t> fg_last_finish_nano_{0};

  std::mutex pending_mu_;  // guards pending_, flights_
  std::map<std::string, std::shared_ptr<const EmailBody>> pending_;
  std::map<std::string, std::shared_ptr<cloudBodyFlight>> flights_;

  std::mutex log_mu_;  // guards log_at_
  std::map<std::string, TimePoint> log_at_;

  std::once_flag drive_once_;
  std::shared_ptr<DriveLinkFiller> drive_fill_;

  std::once_flag thumbs_once_;
  std::unique_ptr<ThumbnailQueue> thumbs_;

  Result<std::pair<std::vector<int64_t>, bool>> browserAccountIDs(const AttachmentBrowserRequest& req);

  // Another pass for an account whose bodies a pass left behind, after
  // `after`, unless one waits for it already.
  void comeBackToBackfill(const TaskSubmitter& runner, int64_t account_id, Duration after);
  std::mutex come_back_mu_;  // guards come_back_
  std::set<int64_t> come_back_;

  std::mutex tasks_mu_;  // guards tasks_running_
  std::condition_variable tasks_cv_;
  int tasks_running_ = 0;
};

// "no IMAP connection slot free for this account: <lease error>": both
// errors stay inspectable (IsNoConnectionSlot, and Is with the lease error).
Error NoConnectionSlot(const Error& lease);
// Whether a lease failed for want of a free connection slot.
bool IsNoConnectionSlot(const Error& err);
// The UID in a provider message id "<validity>:<uid>"; 0 for any other form.
int64_t parseUIDFromProviderID(const std::string& id);
bool addressableAtProvider(const db::EmailDB* row);
// Whether the server refused a message's folder as its row names it: the
// folder renumbered (a new UIDVALIDITY) or not opened (being re-created).
bool FolderRefused(const Error& err);
// The busy error with the remaining wait rounded up to whole seconds.
Error cloudBodyBusyErr(Duration remaining);
// Whether a written Cc value is one the reader shows.
bool enrichmentChangesRender(const std::optional<std::string>& cc);
// Names that must never be opened directly: Windows and Linux launchers and
// scripts, by extension or by declared type.
bool IsExecutableType(const std::string& filename, const std::string& mime_type);

}  // namespace kestiva::services::content
