// The hub's mail engine: server-side sync of the accounts whose sign-in a
// device deposited with the hub (cloud mode).
//
// The engine keeps one userSync per user it has touched since start: the
// user's own mail database (mail/<user id>/kestiva.db under the data
// directory) with one instance of each core sync service wired for
// unattended use. For each account with a standin credential it runs a
// supervised first pass (the last 30 days, retried with back-off), then the
// account's live session with its history ladder, archive walk, Sent
// allow-list walk and body warming. One process-wide watchdog restarts
// sessions that went silent. Everything about a user lives in its userSync,
// never in process-wide maps keyed by account id, so users could later be
// pinned to processes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/sqlite/database.h"
#include "core/services/sync/conn/health.h"
#include "core/services/sync/conn/status.h"
#include "server/internal/api/engine.h"
#include "server/internal/api/mail_engine.h"
#include "server/internal/cloudsync/hubstore.h"
#include "server/internal/hubcalendar/calendar_push.h"
#include "server/internal/cloudsync/image_privacy.h"
#include "server/internal/imageproxy/image_service.h"

namespace kestiva::mailprovider {
class MailProvider;
}
namespace kestiva::services::sync {
class PersistentSession;
}
namespace kestiva::calendarapi {
class Provider;
}
namespace kestiva::db {
struct APICalendarRow;
}

namespace kestiva::server::cloudsync {

class userSync;
struct writerHealth;
struct deviceReads;
class UploadStore;

// How an account learns of new mail at once, as the status shows it.
struct PushStatus {
  std::string Mechanism;  // "gmail_push", "graph_subscription"
  std::string State;      // "pending", "live", "lapsed"
  std::optional<TimePoint> ConfirmedAt;
  std::optional<TimePoint> ExpiresAt;
};

// An account's Graph subscription: stored per account (the first four),
// indexed by id with its owner.
struct graphSubRecord {
  std::string ID;
  std::string ClientState;  // SHA-256 hex of the secret Graph echoes
  TimePoint ExpiresAt{};
  std::string NotifyURL;
  std::string userID;
  int64_t accountID = 0;
  std::string email;
};

// One account of the status page, with the wire keys of the status record.
struct AccountStatus {
  std::string email;
  std::string group;
  std::string provider;
  std::string sessionState;
  std::string lastError;
  std::optional<TimePoint> lastReconciled;
  std::vector<std::string> watched;
  int64_t folders = 0;
  int64_t messages = 0;
  int64_t unread = 0;
  std::optional<TimePoint> newestAt;
  int64_t feedCursor = 0;  // the highest feed sequence of the live rows
  int64_t backfillDays = 0;
  bool backfillComplete = false;
  bool backfillCapped = false;
  std::string backfillError;
  int64_t bodiesWarmed = 0;
  int64_t bodiesPending = 0;
  std::string bodyWarmError;
  std::string firstPass;
  std::string firstPassError;
  int firstPassAttempts = 0;
  std::optional<TimePoint> firstPassNextRetryAt;
  std::optional<TimePoint> firstPassCompletedAt;
  std::string syncHealth;
  std::vector<db::SelfAddress> selfAliases;
  std::optional<hubcalendar::CalendarPushStatus> calendarPush;
  std::optional<PushStatus> push;
};
// The record's JSON text; empty and absent values are left out.
std::string AccountStatusJSON(const AccountStatus& s);
std::string AccountStatusesJSON(const std::vector<AccountStatus>& list);

// Only these user ids form paths: [A-Za-z0-9_-]{1,64}.
bool ValidUserID(std::string_view id);

// How a started account builds its providers; the public hosts unless a
// test points them at loopback fakes.
struct ProviderEndpoints {
  std::string gmail_api_root;  // empty: the Gmail API's own
  std::string graph_base_url;  // empty: Graph's own
  std::string imap_ca_file;    // extra trusted roots of self-hosted IMAP servers
};

// What the engine asks of the phone companion it holds (lumbet/): the
// engine's own files reach the companion only through this, so the
// companion stands above the engine. Set by AttachPhone
// (lumbet/engine_phone.h), which the hub program and the phone's tests
// call; an engine without one does no phone work.
class PhoneCompanion {
 public:
  virtual ~PhoneCompanion() = default;
  // Asks for a rebuild of the user's phone snapshot; never blocks. `soon`:
  // it follows a change a user made on a device, which the phone shows
  // within seconds.
  virtual void KickSnapshot(const std::string& user_id, bool soon) = 0;
  // Ends the phone builds and waits for them.
  virtual void StopSnapshots() = 0;
  // The user's mail is loaded: commands waiting for it may run.
  virtual void UserLoaded(const std::string& user_id) = 0;
  // Wakes the hub execution of the user's queued phone commands.
  virtual void KickExecute(const std::string& user_id) = 0;
  // Runs one sealed phone command at once and answers its sealed result.
  virtual Result<std::string> RPC(const Context& ctx, const std::string& user_id, const std::string& blob) = 0;
};

// What the engine asks of the replay of synced records (replay/): the
// engine's own files reach the replay only through this, so the replay
// stands above the engine. Set by AttachReplay (replay/replay.h), which
// the hub program's engine and the test fixtures call; an engine without
// one stores what devices push but never applies it to the users' mail.
class RecordReplay {
 public:
  virtual ~RecordReplay() = default;
  // A batch the devices pushed, applied at once to the loaded user.
  virtual void ApplyPushed(userSync& us, const std::vector<metasync::SyncRecord>& batch) = 0;
  // Every stored record that concerns the account, and those of the whole
  // user, when the account starts.
  virtual void ReplayAtStart(userSync& us, const std::string& address) = 0;
};

// What the engine asks of the hub calendar built over it (calendar_api.cc
// and calendar_push.cc): the engine's own files reach the calendar only
// through this, so the calendar stands above the engine. Set by
// AttachCalendar (calendar_api.h), which NewEngine calls; an engine without
// one runs its accounts without a calendar and mails every answer.
class EngineCalendar {
 public:
  virtual ~EngineCalendar() = default;
  // Runs the account's calendar loop until the session's context ends.
  virtual void RunLoop(const std::shared_ptr<userSync>& us, const Context& ctx, int64_t account_id) = 0;
  virtual void KickSync(const std::shared_ptr<userSync>& us, int64_t account_id, bool force) = 0;
  // After a mail sync pass: the account's invitations are read into the
  // calendar in the background.
  virtual void KickIngest(const std::shared_ptr<userSync>& us, int64_t account_id) = 0;
  // The user's answer to an invitation through the provider's calendar
  // API; an error: the answer is mailed instead.
  virtual Result<std::vector<db::APICalendarRow>> RSVP(const Context& ctx, const std::string& user_id,
                                                       const std::string& account, const std::string& uid,
                                                       const std::string& recurrence_id,
                                                       const std::string& answer) = 0;
  // The account's calendar push, as the status shows it.
  virtual std::optional<hubcalendar::CalendarPushStatus> PushStatus(const std::shared_ptr<userSync>& us,
                                                                    int64_t account_id) = 0;
  // The client that ends the account's push channels, taken while its
  // credential is still here, then the ending itself, in the background.
  virtual std::shared_ptr<calendarapi::Provider> PushStopper(const std::shared_ptr<userSync>& us,
                                                             int64_t account_id) = 0;
  virtual void StopPushAsync(const std::shared_ptr<userSync>& us, int64_t account_id,
                             std::shared_ptr<calendarapi::Provider> api) = 0;
};

class Engine : public api::EngineAPI {
 public:
  // `clock` drives every timer of the engine (FakeClock in tests); null:
  // the real clock. The store and the sealer outlive the engine.
  Engine(HubStore* store, Sealer* sealer, std::string data_dir, Clock* clock = nullptr);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Hooks of the start-up; unset ones are skipped.
  std::function<void(const std::string& user_id)> OnActivity;
  std::function<void(const std::string& user_id)> OnLumbetSnapshot;
  std::function<void(const std::string& user_id, const std::string& severity, const std::string& kind,
                     const std::string& message, const std::string& detail)>
      OnUserAlert;
  ProviderEndpoints Endpoints;
  // The pace of every user's retries and reconnects started from here on
  // (the drainer's and the sessions' waits, operations/settle.h); 1 unless
  // a program test's switch set it.
  double RetryPace = 1.0;
  // Forces a calendar sync of the account (a pushed calendar visibility
  // changed); unset: none.
  std::function<void(const std::string& user_id, int64_t account_id)> KickCalendarSync;
  // Queues the group's mail for re-tagging (its tab rules changed); unset:
  // the tag pass's own request on the user's database.
  std::function<void(const std::string& user_id, int64_t group_id)> RequestRetag;
  // The users' background passes (the hub program installs them): told
  // when an account of the user starts and when the user's mail changed
  // (a sync pass ended, new mail arrived).
  // Stores a synced record the hub writes for the user, its payload
  // sealed under `dek`, with a clock later than the stored record's and
  // than `after` (empty: none), and answers that clock (the hub program
  // installs it); unset: the hub writes none.
  std::function<Result<std::string>(const std::string& user_id, const std::vector<uint8_t>& dek,
                                    const std::string& ns, const std::string& key, bool deleted,
                                    const std::string& payload, const std::string& after)>
      PutUserRecord;
  enum class PassEvent { kAccountStarted, kMailChanged };
  std::function<void(const std::shared_ptr<userSync>& us, PassEvent ev)> OnUserPasses;
  // Provider pushes the hub's receivers hand on (the mail push and the
  // calendar push work install them); unset: the push is dropped and no id
  // counts as known. The results are kicks, never waited for.
  struct PushHooks {
    std::function<int(const std::string& address, uint64_t history_id)> gmail;
    std::function<bool(const api::GraphNotification& n)> graph;
    std::function<bool(const std::string& channel_id, const std::string& token, const std::string& resource_id,
                       const std::string& state)>
        calendar;
    // Whether a Graph subscription, a calendar channel or a Gmail mailbox
    // address is one the engine waits for.
    std::function<bool(const std::string& id)> known;
  } Push;
  // The files devices upload before a send; unset: the upload directory
  // of the data directory.
  std::shared_ptr<UploadStore> Uploads;

  // ---- Replacements (tests): the account restart of the watchdog and its
  // write-connection probe; a configuration step run on every new userSync
  // before it is used (the per-user seams).
  std::function<Result<int>(const Context& ctx, const std::string& user_id, int64_t account_id,
                            const std::string& address)>
      restartFn;
  std::function<std::optional<writerHealth>(const Context& ctx, const std::string& user_id)> writerHealthFn;
  std::function<void(userSync& us)> configureUser;
  // Replaces a session's status snapshot in the watchdog's scan.
  std::function<std::optional<services::sync::StatusSnapshot>(const std::string& user_id, int64_t account_id)>
      statusFn;

  // Whether this process runs the user's mail: where several processes
  // share the store, each runs the users whose lock it holds and no other
  // user loads here. Unset: every user. Set before the engine is used.
  std::function<bool(const std::string& user_id)> OwnsUser;

  // ---- Life.
  void ResumeAll(const Context& ctx);
  // Starts the user's accounts that have a standin credential; the number
  // started. Each resumes from the user's mail database.
  int ResumeUser(const Context& ctx, const std::string& user_id);
  // Scans every 5 min until ctx ends; a threshold of 0 or less is 12 min.
  void RunStallWatchdog(const Context& ctx, Duration threshold);
  // The threshold from KESTIVA_SYNC_STALL_AFTER (12 min when unset or bad).
  static Duration StallThresholdFromEnv();
  // Stops every user and waits for the engine's tasks, at most `wait` on
  // the engine's clock: a task still running then (a provider call that
  // ignores cancellation) is logged and left to the ending process.
  static constexpr Duration kShutdownWait = std::chrono::seconds(30);
  void Shutdown(Duration wait = kShutdownWait);

  // Users whose databases open and migrate at one time.
  static constexpr int kConcurrentLoads = 8;

  // ---- Accounts and users.
  Error StartAccount(const Context& ctx, const std::string& user_id, const std::string& account) override;
  void StopAccount(const std::string& user_id, int64_t account_id);
  // Withdrawn from cloud sync (its standin credential deleted, or a
  // device's "cloud_account" tombstone): the account stops, its opened
  // credential and pooled connections go, and the hub's copy is switched
  // off, as a device switches off an account withdrawn elsewhere, so that
  // no start of the hub resumes it; its mail stays. A start asked for
  // (POST /standin/sync, a device's live "cloud_account" record) switches
  // it on again.
  void StopAccount(const std::string& user_id, const std::string& account) override;
  // A device's live "cloud_account" record for an account whose hub copy
  // was switched off and whose sign-in the hub holds: started again.
  void ReviveAccount(const std::string& user_id, const std::string& account);
  void StopUser(const std::string& user_id);
  Error PurgeUser(const std::string& user_id) override;
  void CredentialUpdated(const std::string& user_id, const std::string& account) override;
  // History controls of the devices.
  Error SetBackfillCeiling(const std::string& user_id, const std::string& account, int64_t days);
  Error DeepenBackfillCeiling(const std::string& user_id, const std::string& account);

  // ---- Provider push (push.cc, graphpush.cc). Unset topic or base: off.
  void EnablePush(const std::string& topic);
  // The "/gmail/push" receiver: the number of sessions asked to reconcile.
  int OnGmailPush(const std::string& address, uint64_t history_id);
  void RunWatchRenewal(const Context& ctx);
  // The hub's public base address (behind the relay).
  void EnableGraphPush(const std::string& base);
  // One entry of a "/graph/notify" delivery; whether it was acted on.
  bool OnGraphNotification(const std::string& subscription_id, const std::string& client_state,
                           const std::string& change_type, const std::string& lifecycle_event);
  void RunGraphSubscriptionRenewal(const Context& ctx);
  // The calendar's own Graph subscriptions: answers for the ids it knows
  // (whether handled), nullopt for the others; unset: none.
  std::function<std::optional<bool>(const std::string& subscription_id, const std::string& client_state,
                                    const std::string& lifecycle_event)>
      GraphCalendarNotification;
  static constexpr Duration kWatchLapse = std::chrono::hours(72);
  static constexpr Duration kWatchRenewEvery = std::chrono::hours(24);

  // ---- Image privacy (imagebridge.cc). The engine keeps the proxy alive
  // and lets go of it as its source when it shuts down; without one, images
  // and trackers answer imageproxy::ErrImagePrivacyOff.
  void EnableImagePrivacy(std::shared_ptr<imageproxy::ImageService> service);
  imageproxy::ImageService* imageService() const;
  Result<std::shared_ptr<db::Database>> MailDB(const std::string& user_id);
  // nullopt: no such message (or no body).
  Result<std::optional<imageproxy::Served>> MailImage(const Context& ctx, const std::string& user_id,
                                               const std::string& account, const std::string& message_id,
                                               const std::string& key_or_url);
  // imageproxy::ErrTrackingNotAllowed unless the user allowed the sender.
  Result<std::optional<imageproxy::FireResult>> FireTrackers(const Context& ctx, const std::string& user_id,
                                                 const std::string& account, const std::string& message_id);
  // `html` empty: the stored body's.
  Result<std::optional<MailPrivacyInfo>> MailPrivacy(const std::string& user_id, const std::string& account,
                                                     const std::string& message_id, const std::string& html);
  Result<std::vector<MailInlinePart>> MailInlineParts(const std::string& user_id, const std::string& account,
                                                      const std::string& message_id);

  // ---- Status.
  std::vector<api::UserStatus> Status() override;
  // One user's accounts; loads the user when it is not loaded.
  Result<std::vector<AccountStatus>> StatusFor(const std::string& user_id);
  std::optional<std::string> AccountHealth(const std::string& user_id, const std::string& account) override;

  // ---- Parts of the API that later issues fill in.
  void ApplyConfigRecords(const std::string& user_id, const std::vector<metasync::SyncRecord>& accepted) override;
  Error PlaceJoinNotice(const std::string& user_id, const std::string& account, const std::string& notice,
                        const std::map<std::string, std::string>& props) override;
  Error SendJoinCodeMail(const std::string& user_id, const std::string& account, const std::string& raw,
                         const std::string& message_id) override;
  void KickLumbetExecute(const std::string& user_id) override;
  Result<std::string> LumbetRPC(const Context& ctx, const std::string& user_id, const std::string& blob) override;
  Result<std::string> StageLumbetUpload(const std::string& user_id, const std::string& meta,
                                        const std::string& blob) override;

  // ---- The phone companion, through the PhoneCompanion it is given.
  // Asks for a rebuild of the user's phone snapshot; never blocks.
  void kickLumbetSnapshot(const std::string& user_id);
  // The same after a change a user made on a device (an action, a
  // decision): the phone shows it within seconds, however busy the hub's
  // own passes keep the glance.
  void kickLumbetSnapshotSoon(const std::string& user_id);
  // Ends the phone builds and waits for them (before what they call goes).
  void StopLumbetSnapshots();
  // Removes staged uploads two hours old (uploads.cc); the phone runs it
  // when its execution is switched on and every 30 minutes after.
  void gcLumbetUploads();

  // ---- Engine internals (the package's other files and its tests).
  // The hub calendar, set once before any user loads; null: none.
  void setCalendar(std::unique_ptr<EngineCalendar> calendar) { calendar_ = std::move(calendar); }
  EngineCalendar* calendar() const { return calendar_.get(); }
  // The replay of synced records, set once before any user loads; null:
  // none.
  void setReplay(std::unique_ptr<RecordReplay> replay) { replay_ = std::move(replay); }
  RecordReplay* replay() const { return replay_.get(); }
  // The phone companion, set once before the engine is used; null: none.
  void setPhone(std::unique_ptr<PhoneCompanion> phone) { phone_ = std::move(phone); }
  PhoneCompanion* phone() const { return phone_.get(); }
  Result<std::shared_ptr<userSync>> getUserSync(const std::string& user_id);
  // The loaded user, or null.
  std::shared_ptr<userSync> loadedUser(const std::string& user_id);
  // Every user that has loaded; none is loaded by asking.
  std::vector<std::shared_ptr<userSync>> loadedUsers();
  // Calendar push: the switch, the hub's public address and the routing
  // index of the providers' channels (calendar_push.h).
  const std::shared_ptr<hubcalendar::CalendarPushRouter> calendarPush;
  void emit(const std::string& kind, const std::string& severity, const std::string& user_id,
            const std::string& account, const std::string& message, const nlohmann::json* detail);
  Clock& clock() const { return *clock_; }
  HubStore* store() const { return store_; }
  Sealer* sealer() const { return sealer_; }
  const std::string& dataDir() const { return data_dir_; }
  // The root of the engine's contexts (carries the clock).
  Context root() const { return root_; }
  // Runs fn on a task of the engine; Shutdown waits for it.
  void spawn(std::function<void()> fn);
  // The device reads' negative cache, prefetch gate and abandoned
  // attempts (device_body.cc), one for all users.
  std::shared_ptr<deviceReads> reads();
  std::vector<uint8_t> userDEK(const std::string& user_id);
  // `us` may be gone (a refresh that ended after its user stopped): the
  // store is written all the same.
  void persistRotatedSecret(const std::shared_ptr<userSync>& us, const std::string& user_id, int64_t account_id,
                            const std::string& address, const std::string& old_secret, const std::string& new_secret);
  // Whether rotated refresh tokens can still be written back. A provider
  // call abandoned at its deadline runs on by itself and may end its token
  // refresh after the engine is gone; its write-back then finds the gate
  // shut instead of the engine. Shared, so such a call never reaches the
  // engine's own members.
  struct rotationGate {
    std::mutex mu;  // guards open, inside
    std::condition_variable cv;
    bool open = true;
    bool refreshing = true;
    int inside = 0;
    // Runs fn unless the gate is shut; false when shut.
    bool through(const std::function<void()>& fn);
    // Whether a token refresh may start: none once shutdown begins, since
    // a token rotated then could not be written back.
    bool mayRefresh();
    void stopRefreshes();
    // Waits for the write-backs under way, then lets no more through.
    void shut();
  };
  std::shared_ptr<rotationGate> rotationGate_ = std::make_shared<rotationGate>();
  Result<int> restartAccount(const Context& ctx, const std::string& user_id, int64_t account_id,
                             const std::string& address);
  void scanStalls(const Context& ctx, Duration threshold, TimePoint now);
  void onSyncHealthChange(const std::shared_ptr<userSync>& us, int64_t account_id,
                          const services::sync::SyncHealth& h);
  // The ids of the users whose sync state is loaded.
  std::vector<std::string> loadedUserIDs();
  void onBodyWritten(const std::string& user_id, const std::string& email_id, const imageprivacy::Analysis& analysis);
  // Push internals.
  bool pushEnabled();
  // A Graph subscription id or a Gmail address with live sessions.
  bool knownPushID(const std::string& id);
  void indexAddSession(const std::string& address, const std::shared_ptr<services::sync::PersistentSession>& s);
  void indexRemoveSession(const std::string& address, const std::shared_ptr<services::sync::PersistentSession>& s);
  void registerWatchAsync(const std::shared_ptr<userSync>& us, int64_t account_id, const std::string& address);
  void stopWatchAsync(const std::string& address, std::shared_ptr<mailprovider::MailProvider> provider);
  void noteWatchOK(const std::string& address, TimePoint expiration);
  bool watchLapsed(const std::string& address, TimePoint now);
  std::optional<PushStatus> pushStatus(userSync* us, int64_t account_id, const std::string& address, TimePoint now);
  void renewAllWatches(const Context& ctx);
  std::string graphNotifyURL();
  void indexGraphSub(const graphSubRecord& r);
  void unindexGraphSub(const std::string& user_id, int64_t account_id);
  Error ensureGraphSubscription(const Context& ctx, const std::shared_ptr<userSync>& us, int64_t account_id,
                                const std::string& address);
  // The same through the account's queue, waiting for it.
  Error ensureGraphSubscriptionQueued(const Context& ctx, const std::shared_ptr<userSync>& us, int64_t account_id,
                                      const std::string& address);
  void ensureGraphSubscriptionAsync(const std::shared_ptr<userSync>& us, int64_t account_id,
                                    const std::string& address);
  void deleteGraphSubscriptionAsync(const std::shared_ptr<userSync>& us, int64_t account_id,
                                    std::shared_ptr<mailprovider::MailProvider> provider);
  void renewAllGraphSubscriptions(const Context& ctx);
  std::optional<PushStatus> graphPushStatus(userSync* us, int64_t account_id, TimePoint now);
  // Ends the user's watches and subscriptions, waiting at most `limit`.
  void stopUserPush(const std::shared_ptr<userSync>& us, Duration limit);
  // Runs fn on an engine task after every fn given earlier for the key.
  void serially(const std::string& key, std::function<void()> fn);
  struct runningAccount {
    std::string userID;
    std::shared_ptr<userSync> us;
    int64_t accountID = 0;
    std::string email;
  };
  std::vector<runningAccount> runningAccounts();

  // The account's current sync health (a running session's), or nullopt.
  std::optional<services::sync::SyncHealth> AccountSyncHealth(const std::string& user_id, const std::string& account);

  // The watchdog's bookkeeping (guarded by stallMu).
  struct writeSample {
    TimePoint at{};
    db::PoolStats stats;
    bool probeBlocked = false;
    bool valid = false;
  };

 private:
  struct loading;
  bool sampleWriterStarvation(const Context& ctx, const std::string& user_id, const std::shared_ptr<userSync>& us,
                              TimePoint now, nlohmann::json* detail);
  bool claimWriterStarved(const std::string& user_id, TimePoint now);
  std::pair<int, bool> claimRemediation(const std::string& key, TimePoint now);
  bool claimUnrecovered(const std::string& key, TimePoint now);
  void remediateStall(const Context& ctx, const std::string& user_id, int64_t account_id, const std::string& address,
                      const std::string& state, const std::string& last_error,
                      const std::optional<TimePoint>& last_reconciled, TimePoint now);
  void reapTasks(bool all);

  HubStore* const store_;
  Sealer* const sealer_;
  const std::string data_dir_;
  Clock* const clock_;
  Context root_;
  CancelFunc cancel_root_;
  // The user's sync state, loaded now when the user has mail here; null
  // when it has none (or it does not open, which is logged).
  std::shared_ptr<userSync> userWithMail(const std::string& user_id);
  // Whether the hub's copy of the account was switched off (StopAccount).
  bool switchedOff(const std::string& user_id, const std::string& account);

  std::mutex mu_;  // guards users_, stopping_ (never held while a user loads)
  std::map<std::string, std::shared_ptr<loading>> users_;
  // Users being stopped, each until its queue, sessions and database are
  // closed (`done` then): a load of the same user waits for it, so that two
  // engines never run one user's database at once.
  std::map<std::string, std::shared_ptr<loading>> stopping_;
  std::counting_semaphore<> loadGate_{kConcurrentLoads};

  std::unique_ptr<PhoneCompanion> phone_;
  std::unique_ptr<EngineCalendar> calendar_;
  std::unique_ptr<RecordReplay> replay_;

  std::atomic<imageproxy::ImageService*> images_{nullptr};
  std::shared_ptr<imageproxy::ImageService> imagesOwned_;  // set once, with images_
  // Lets go of the engine as the proxy's source (imagebridge.cc); set
  // once, before images_ is.
  std::function<void()> detachImageSource_;

  std::mutex pushMu_;  // guards pushTopic_, byEmail_, watches_
  std::string pushTopic_;
  std::map<std::string, std::vector<std::shared_ptr<services::sync::PersistentSession>>> byEmail_;
  struct watchRecord {
    TimePoint okAt{};
    TimePoint expiresAt{};
  };
  std::map<std::string, watchRecord> watches_;
  std::mutex graphMu_;  // guards graphBase_, graphSubs_
  std::string graphBase_;
  std::map<std::string, graphSubRecord> graphSubs_;
  struct strand {
    bool running = false;
    std::deque<std::function<void()>> q;
  };
  std::mutex serialMu_;  // guards serial_
  std::map<std::string, strand> serial_;

  std::mutex stallMu_;  // guards the stall and writer maps below
  std::map<std::string, bool> stalled_;
  std::map<std::string, TimePoint> firstStallAt_, lastRemediation_, unrecoveredAt_;
  std::map<std::string, int> remediations_;
  std::map<std::string, writeSample> writeSamples_;
  std::map<std::string, TimePoint> writerStarvedAt_;

  // Open sync-health incidents, keyed by user id, "|" and the lower-cased
  // address, and the keys whose last report was a sign-in failure.
  std::mutex healthMu_;  // guards healthOpen_, healthAuth_
  std::map<std::string, services::sync::SyncHealth> healthOpen_;
  std::set<std::string> healthAuth_;

  // Tasks tell their end here; shared, so a task left behind at shutdown
  // never touches the engine's own members.
  struct taskSignal {
    std::mutex mu;  // guards timedOut; the tasks' done flags change under it
    std::condition_variable cv;
    bool timedOut = false;
  };
  std::shared_ptr<taskSignal> taskSig_ = std::make_shared<taskSignal>();
  std::once_flag readsOnce_;
  std::shared_ptr<deviceReads> reads_;
  std::mutex tasksMu_;  // guards tasks_, shut_
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> tasks_;
  bool shut_ = false;
};

}  // namespace kestiva::server::cloudsync
