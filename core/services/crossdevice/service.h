// CrossDeviceSyncService: the desktop's one object for everything that
// concerns its sync server (the hub). It is built once at start-up and
// shared by every area that reaches the hub: it is their session (address,
// bearer token, the one refresh of a refused session, reachability with the
// sentences the user sees), the device's sync mode and hub plan, and the
// cloud-mode half of the content service.
//
// The record is filled in two steps: the database, the metasync service
// and the event emitter when it is built, the hooks and paths afterwards,
// while other tasks may already use it. Every operation therefore checks
// each hook it uses and skips that step when it is absent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/self_identity.h"
#include "core/join/client.h"
#include "core/metasync/metasync.h"
#include "core/net/round_tripper.h"
#include "core/services/content/content_service.h"
#include "core/services/hubclient/cloud_host.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubclient/session.h"

namespace kestiva::db {
class Database;
struct Account;
}
namespace kestiva::events {
class Emitter;
}
namespace kestiva::services::accounts {
class AccountService;
class GroupSyncReconciler;
class CloudCredentialRepublisher;
}
namespace kestiva::services::ai {
class HubSecrets;
}

namespace kestiva::services::cloudpull {
class CloudPuller;
struct cloudPullResult;
}
namespace kestiva::services::cloudcontent {
class CloudContent;
}

namespace kestiva::services::crossdevice {

class MetasyncService;

// Sentinels, compared by identity. Each has the sentence the user sees
// (ActionableReachMessage).
extern const Error kErrSessionLost;
// The hub refused this device's session for good (its sessions were
// removed: unlinked from another device or the hub): link it again.
extern const Error kErrUnlinked;
extern const Error kErrHubIdentityChanged;
extern const Error kErrNoHubPin;
extern const Error kErrLegacySession;
extern const Error kErrHubTooOld;
// This computer's own sync server holds its data folder but does not
// answer (stopped, stuck): the desktop waits for it and starts no second.
extern const Error kErrLocalHubSilent;
// "securing your sync key — one moment, then try again".
extern const Error kErrSecuringKey;

// The sentence for the first sentinel found along the error's chain; ""
// when none is there.
std::string ActionableReachMessage(const Error& err);
// A Retry-After value: whole seconds, or an HTTP date (the three forms HTTP
// allows) as the time left until then. Anything else, and the past, give 0.
Duration RetryAfterHeader(std::string_view value, TimePoint now);

// A feature that re-publishes its whole synced state (the set-up backfill).
class SyncBackfiller {
 public:
  virtual ~SyncBackfiller() = default;
  virtual Error backfillSync() = 0;
  // For the log line of a failed backfill; "" gives the type's name.
  virtual std::string Name() const { return ""; }
};

// A backfiller that runs a function (the program names each feature's).
class FuncBackfiller final : public SyncBackfiller {
 public:
  FuncBackfiller(std::string name, std::function<Error()> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  Error backfillSync() override { return fn_ ? fn_() : Error(); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::function<Error()> fn_;
};

// The one running (or the last) change of hub, as "hub:progress" sends it.
struct HubProgress {
  std::string Op, Step, Label, Account;
  int64_t Index = 0, Total = 0;
  std::string Host;
  bool Active = false, Committed = false, Done = false, OK = false;
  std::string Error;
  int64_t Seq = 0, StartedAt = 0, At = 0;
};
nlohmann::json HubProgressJSON(const HubProgress& p);
// The host (with port) of a URL, else the trimmed text.
std::string hubHost(const std::string& url);

class EncryptingClient;
namespace directory {
class Client;
}

class CrossDeviceSyncService final : public hubclient::CloudHost, public content::HubClient {
 public:
  CrossDeviceSyncService(std::shared_ptr<db::Database> db, std::shared_ptr<MetasyncService> metasync,
                         std::shared_ptr<events::Emitter> events);
  // Ends the background work that `start` began and waits for it.
  ~CrossDeviceSyncService() override;

  // ---- Set when built.
  const std::shared_ptr<db::Database> DB;
  const std::shared_ptr<MetasyncService> Metasync;  // null: nothing is published
  const std::shared_ptr<events::Emitter> Events;    // may be null
  // The mirror of this device's cloud-mode accounts; its cycle runs on
  // every turn of the run loop.
  const std::shared_ptr<cloudpull::CloudPuller> Cloud;
  // Bodies, attachments and searches of cloud-mode accounts asked of the
  // hub, and the background warm-up of their bodies.
  const std::shared_ptr<cloudcontent::CloudContent> Bodies;

  // ---- Set afterwards; read at each use.
  // Every wait and timer of the engine, and the wall time it reads; tests
  // hand in a FakeClock.
  Clock* EngineClock = &RealClock();
  // The clock drift (wall time minus monotonic time since the engine was
  // built): it grows by the time the computer spent suspended. Unset: the
  // engine's own measure; tests replace it.
  std::function<Duration(TimePoint now)> Drift;
  // The binding value of a join in progress (the hub set-up code), sent
  // with a claim; unset or "": none.
  std::function<std::string()> JoinBinding;
  // The transport of the records client (the sealed channel's router);
  // null: plain.
  std::shared_ptr<net::RoundTripper> HubTransport;
  std::string RelayURL;        // the relay's base address
  std::string JoinRelayURL;    // the relay used for joining
  std::string RelayCredsPath;  // the local hub's relay credentials (JSON with "id")
  std::string PushCredsPath;
  std::string ServerDataDir;
  std::function<void(int64_t account_id)> OnAccountModeChanged;
  // Drops the cloud-mode client's cached hub health of an address; unset:
  // nothing is cached.
  std::function<void(const std::string& address)> ForgetCloudHealth;
  std::function<void()> HubConnected;
  // The hub answers again after it was out of reach (run on the task whose
  // request found it back; must not block).
  std::function<void()> OnHubAnswersAgain;
  // The hub serves an account again: its cloud-account record turned it on
  // here (another device added it back after it was withdrawn from the
  // hub). Run on the task that applied the record; must not block.
  std::function<void(int64_t account_id)> OnAccountServedAgain;
  // Also run by each wake-up of the sync loop (the calendar's pull).
  std::function<void()> OnWake;
  std::vector<std::shared_ptr<SyncBackfiller>> Backfillers;
  std::vector<std::shared_ptr<SyncBackfiller>> TailBackfillers;
  // The account service applies signatures and default senders.
  services::accounts::AccountService* Accounts = nullptr;
  // The tab service's applier of custom tab definitions (a deleted tab's
  // mail is sorted again and the page told); unset: the store's alone.
  std::function<Error(const std::string& tab_id, const std::string& payload, bool deleted)> ApplySplitInboxDef;

  // The local hub, as the desktop's start-up runs it; each unset on the hub.
  std::function<Result<std::pair<std::string, std::string>>(const Context& ctx)> EnsureServerRunning;
  std::function<Error(const Context& ctx)> StopServer;
  std::function<Error()> RegisterRelay;
  std::function<Error()> UnregisterRelay;
  std::function<Error(const Context& ctx)> RetireLocalHub;

  // ---- Hub operations: one change of hub at a time, its progress sent as
  // "hub:progress". begin refuses while one runs; the finish function
  // ends it exactly once.
  HubProgress HubProgressState();
  Result<std::function<void(const kestiva::Error&)>> beginHubOp(const std::string& op, const std::string& host);
  void updateHubOp(const std::function<void(HubProgress&)>& change);
  static std::function<void(HubProgress&)> hubStep(const std::string& step, const std::string& label);
  static std::function<void(HubProgress&)> hubAccountStep(const std::string& address, int64_t index, int64_t total);
  static std::function<void(HubProgress&)> hubCommit();

  // ---- The clean-start notice and the onboarding trace.
  std::string cleanStartBackup();
  Error DismissCleanStartNotice();
  void LogOnboarding(const std::string& line);
  // The hub of an earlier installation, adopted as this computer's.
  bool localHubAdopted();
  // What the page and the tray show of cross-device sync.
  Result<nlohmann::ordered_json> GetStatus();
  // The local hub's runner as the settings show it ({"state", "lastError",
  // "baseUrl", "service"}); unset where this process runs no local hub.
  std::function<nlohmann::json()> LocalHubStatus;

  // Appliers that other areas install for their own record kinds (the
  // calendar's, say); one per namespace, replacing an earlier one, none to
  // remove it. Asked after the set-up kinds and before every other kind.
  enum class ApplyOutcome { kApplied, kHeld, kFailed };
  using RecordApplier = std::function<ApplyOutcome(const metasync::SyncRecord&)>;
  void InstallApplier(const std::string& ns, RecordApplier fn);

  // The request routines bound to this session.
  std::shared_ptr<hubclient::HubRequester> Requester() override;

  // ---- The session (every hub call goes through it).
  std::string BaseURL() override;  // customServerURL
  std::string Bearer() override;
  // The refresh rule: one "/session/refresh" exchange at a time; a caller
  // whose token was already replaced meanwhile gets success without one.
  Error Renew(const Context& ctx, const std::string& refused_token) override;
  bool SyncEnabled() override;
  Result<std::string> AccountAddress(int64_t account_id) override;
  // The requester's report after each request. A hub that answers while
  // the refresh latch is rejected keeps the expired-session sentence.
  void SetReachable(const Error& err) override;
  bool Reachable() override;
  // The desktop's watch of this computer's own sync server: it stopped
  // answering while it still holds its data folder (false), or it answers
  // again (true). While it is silent every failure to reach the hub is
  // recorded as kErrLocalHubSilent, so the user reads why, not a bare
  // "can't reach".
  void LocalHubAnswering(bool answering);
  void WakeSync() override;
  bool DropStreamIfSilentFor(Duration d) override;
  // The process's router: every request to a remote hub travels sealed.
  std::shared_ptr<net::RoundTripper> Transport() override;

  // Stores the session pair sealed; a non-empty access token also marks
  // the device as paired once.
  Error storeTokens(const std::string& access, const std::string& refresh);
  // Trimmed, trailing "/" removed, into "crossdevice.server_url".
  Error SetServerURL(const std::string& url);
  bool refreshSession(const Context& ctx, const std::string& used);
  void resetRefreshLatch();
  // The hub refused the refresh token: the session is gone for good. The
  // tokens go (nothing more is sent with them) and the mark that this
  // computer was unlinked stays until it is linked again.
  void markUnlinked();
  bool unlinked();

  // Reachability: records the error's text (none: reachable). Only a change
  // between reachable and unreachable is logged and sent to the page as
  // "cloud:health".
  void setReachErr(const Error& err) override;
  std::string reachErr();
  std::string reachErrText();  // the sentence for a sentinel, else the text
  bool relinkRequired();

  // The sync loop's trigger: a wake-up that never blocks and is kept until
  // taken (at most one pending).
  bool TakeTrigger();

  // ---- Sync mode and hub plan.
  struct Mode {
    std::string mode;  // "local_server" or "remote_hub"
    std::string url;
    std::string hub_id;
  };
  Mode DeviceSyncMode();
  std::string HubChoice();  // "local", "connect" or ""
  std::string HubPlan();    // "remote", "local", "connect" or "undecided"
  bool LocalHubAllowed() { return HubPlan() == "local"; }
  bool hasCompletedAccount();

  struct SyncEntryInfo {
    bool Rejoin = false;
    std::string Evidence;
    bool SelfHosted = false;
    int64_t Devices = 0;
    bool DevicesKnown = false;
  };
  SyncEntryInfo SyncEntry(const Context& ctx);
  // The first sign that this device took part in sync before, as a phrase;
  // "" when there is none.
  std::string pairingEvidence();
  struct LinkedDevices {
    int64_t count = 0;
    bool this_device = false;
    bool known = false;
  };
  LinkedDevices linkedDevices(const Context& ctx);

  // Waits (up to `wait`, checking every `poll`) for the engine to point at
  // the local hub, then moves the account into cloud mode there. A local
  // hub that never comes up is no error: the flag stays false.
  Result<bool> EnsureLocalProvision(const Context& ctx, int64_t account_id,
                                    Duration wait = std::chrono::seconds(25),
                                    Duration poll = std::chrono::milliseconds(300));

  struct SyncResult {
    int64_t Pushed = 0, Pulled = 0, Applied = 0;
  };

  // ---- Pairing and the group data key.
  struct DeviceIdentity {
    std::string id;
    std::string pub_hex;  // 64 lower-case hex digits
    std::string priv;     // 32 bytes
  };
  Result<DeviceIdentity> deviceIdentity();
  // The first device: a new sync user with this device in it, and a new
  // group data key. Answers the code another device pairs with.
  Result<std::string> PairNew(const Context& ctx);
  Result<std::string> GeneratePairingCode(const Context& ctx);
  Result<std::string> mintPairingCode(const Context& ctx, bool companion);
  // Joins the sync user that minted `code`. The claim carries no session.
  Error PairClaim(const Context& ctx, const std::string& code);
  Error storeJoinedSession(const std::string& access, const std::string& refresh, const std::string& dek_b64);
  // Refuses to create a second sync user on a device that was paired.
  Error guardSilentFork();
  void escrowDEK(const Context& ctx);
  bool escrowLost(const Context& ctx);
  void escrowDEKNow(const Context& ctx);
  bool escrowRecorded();
  bool escrowSettled(const Context& ctx);
  Error ensureEscrowed(const Context& ctx);
  void ensureOwnDEK(const Context& ctx);
  // The key exchange at the start of each cycle: grant the key to the
  // devices that lack it, or fetch it. Never fails; the next cycle retries.
  void syncKeys(const Context& ctx);
  Error storeDEK(std::string_view key);
  std::optional<std::string> dek() override;
  // Whether the stored session was issued by the hub at `base`.
  bool sessionBelongsTo(const std::string& base);

  // ---- The sync cycle.
  // Launches the run loop once; it ends when `ctx` ends or the service goes.
  void start(const Context& ctx);
  // Ends what `start` began (the run and live-signal loops, the joining
  // watchers) and the body uploads, and waits for them: before the clock
  // it was given, the store and the emitter go away. Whatever they wait on
  // ends with the background context, so the program stops them after
  // that. Idempotent.
  void Stop();
  void runLoop(const Context& ctx);
  // One cycle on the process-lifetime context.
  Result<SyncResult> SyncNow();
  Result<SyncResult> syncNow(const Context& ctx);
  // Pushes until the outbox is empty or `budget` is spent.
  Error drainOutbox(const Context& ctx, Duration budget);
  Error drainStopErr(const Context& outer, const Context& bounded, Duration budget);
  Result<int64_t> OutboxDepth();
  // A session is stored and the switch is on.
  bool shouldSync();
  bool Enabled();
  // Wakes the run loop without blocking (one pending wake-up at most),
  // dropping a live stream silent for 75 s first.
  void nudge();
  // Parks pulled records whose payload did not open with this device's key.
  void parkSealed(const std::vector<metasync::SyncRecord>& records);
  // The cycles run so far by the loop (diagnostics and tests).
  int64_t CyclesRun() const { return cycles_run_.load(); }
  // The run loop waits for its next turn (diagnostics and benchmarks).
  bool LoopWaiting() const { return loop_waiting_.load(); }
  // Each cloud pull cycle's per-account results go to the hub's debug page
  // while this is on: KESTIVA_DEBUG was exactly "1" when the service was
  // built.
  bool CloudDebug = false;
  void reportCloudDebug(const Context& ctx, const std::vector<cloudpull::cloudPullResult>& results);

  // ---- Control and status.
  // On: every account takes part and a backfill runs in the background.
  Error SetEnabled(bool on);
  // On for a joined device: no backfill (it publishes its set-up later).
  Error EnableForJoin();
  void PublishSetupAfterJoin();
  void runBackfill();
  void runConfigBackfill();
  void enqueueCloudAccount(int64_t account_id, bool deleted);
  void publishManifest();
  struct UnlinkInfo {
    int64_t Devices = 0, Others = 0;
    bool SelfHosted = false, Known = false;
  };
  UnlinkInfo UnlinkPreflight(const Context& ctx);
  // How the erase of the user's data at the hub ended, as the user is told.
  struct EraseOutcome {
    // "done"; "finishing" (the account is erased, the hub still deletes its
    // stored data by itself); "refused" (the hub kept it: other devices are
    // linked); "unconfirmed" (no answer said it was erased); "" when no
    // erase was asked (no session).
    std::string State;
    std::string Message;  // whole sentences
    std::string Details;  // the hub's or the connection's own text, if any
  };
  // Erases the user's data at the hub when this is the last device, asking
  // again (with the same session) while the hub answers that the erase is
  // under way or gives no answer, for a while; then unlinks this device
  // regardless.
  Result<EraseOutcome> UnlinkLastDevice(const Context& ctx);
  // How long after the first ask an erase under way is asked about again.
  Duration EraseAskFor = std::chrono::seconds(60);
  EraseOutcome eraseHubData(const Context& ctx);
  // Forgets the session and key; the outbox and the waiting tables go too.
  Error Unpair();
  void maybeSendPresence(const Context& ctx);
  void sendPresence(const Context& ctx);
  // Background backfills still running.
  int64_t BackgroundTasks() const { return bg_.load(); }

  // ---- Devices linked to the sync user (bound).
  struct SyncDevice {
    std::string ID, Name;
    int64_t EnrolledAt = 0, LastSeen = 0;
    bool Current = false;
    std::optional<bool> Lumbet;
  };
  // Empty, without a request, on a device holding no session.
  Result<std::vector<SyncDevice>> ListDevices(const Context& ctx);
  Error RenameDevice(const Context& ctx, const std::string& device_id, const std::string& name);
  // Never this device (it unlinks itself from the sync panel).
  Error RevokeDevice(const Context& ctx, const std::string& device_id);
  // On this computer's own hub: unlinks every other device, in list order,
  // stopping at the first failure; the number unlinked.
  Result<int64_t> StopSharing(const Context& ctx);

  // ---- Alerts the hub forwards by Telegram, and its recent events (bound).
  struct TelegramConfig {
    bool Enabled = false;
    std::string ChatID;
    bool HasToken = false;
    std::string MinSeverity;
  };
  struct TelegramTestResult {
    bool OK = false;
    std::string Error;
  };
  struct SyncServerEvent {
    int64_t ID = 0, TS = 0;
    std::string Account, Kind, Severity, Message, Detail;
  };
  struct SyncServerEvents {
    std::vector<SyncServerEvent> Events;
    int64_t Cursor = 0, Now = 0;
  };
  // An empty token keeps the one the hub holds; an empty severity is "warn".
  Error SetTelegramConfig(const Context& ctx, const std::string& chat_id, const std::string& bot_token, bool enabled,
                          const std::string& min_severity);
  Result<TelegramConfig> GetTelegramConfig(const Context& ctx);
  Error ClearTelegramConfig(const Context& ctx);
  Result<TelegramTestResult> TestTelegram(const Context& ctx);
  // Events with an id above `since`; severity "warn" or "error" filters.
  Result<SyncServerEvents> GetRecentSyncEvents(const Context& ctx, int64_t since, const std::string& severity);

  // ---- Each group's cloud sync (bound).
  struct GroupAccountSyncState {
    int64_t AccountID = 0;
    std::string Email, Provider;
    bool Cloud = false, MetaSync = false;
  };
  struct GroupSyncInfo {
    int64_t GroupID = 0;
    std::string GroupUUID, Name;
    bool Enabled = false;  // the group's own marker
    int64_t CloudAccounts = 0;
    std::vector<GroupAccountSyncState> Accounts;  // by creation time, then id
  };
  // A group without a UUID gets one.
  Result<GroupSyncInfo> GroupSyncStatus(int64_t group_id);
  Result<std::vector<GroupSyncInfo>> GroupSyncStatuses();
  struct GroupCloudSyncResult {
    int64_t AccountID = 0;
    std::string Email;
    bool OK = false;
    std::string Error;
  };
  // The marker first, then every account of the group; one account's
  // failure is its own entry and stops no other.
  Result<std::vector<GroupCloudSyncResult>> EnableGroupCloudSync(const Context& ctx, int64_t group_id);
  // Only the accounts that were in cloud mode have an entry.
  Result<std::vector<GroupCloudSyncResult>> DisableGroupCloudSync(const Context& ctx, int64_t group_id);
  // Every other group off, the given ones on; the outbox pushed and the
  // key escrowed before the heavier state is republished in the background.
  Error StartCloudSync(const Context& ctx, const std::vector<int64_t>& group_ids);
  Error restrictCloudSyncToGroups(const Context& ctx, const std::set<int64_t>& keep);
  // An account added to or moved into a group follows the group's marker.
  Error ReconcileAccountGroupSync(const Context& ctx, int64_t account_id);

  // ---- Cloud mode for one account: the hub syncs it, this desktop mirrors.
  struct CloudCredential {
    std::string Email, Provider, AuthType, IMAPHost;
    int64_t IMAPPort = 0;
    std::string Secret;  // in the clear, in memory only
    std::string SyncTransport, GroupUUID, GroupName, SMTPHost;
    int64_t SMTPPort = 0;
  };
  // Uploads this device's sign-in unless the hub keeps one already.
  Error EnableCloudSync(const Context& ctx, int64_t account_id);
  // Back to local sync everywhere: other devices are told and the hub's
  // copy of the sign-in is deleted (remembered until the hub confirms).
  Error DisableCloudSync(const Context& ctx, int64_t account_id);
  // A cloud-mode account deleted on this device (its rows are gone): the
  // other devices are told to take it out of cloud mode, and the hub's copy
  // of the sign-in is deleted, which stops the hub's sync of it
  // (remembered until the hub confirms; the next cycle sends it).
  void WithdrawDeletedCloudAccount(const std::string& address);
  // Every cloud-mode account back to local sync, on this device ("" or
  // "device") or everywhere; then sync is off and the session forgotten.
  Error TeardownCloudSync(const Context& ctx, const std::string& scope);
  // The addresses whose sign-in the hub keeps; none without a session.
  Result<std::vector<std::string>> CloudSyncedAccounts(const Context& ctx);
  // True when this device holds the account's sign-in, fetched from the
  // hub (sealed to this device) when it did not.
  bool FetchCloudCredentialIfMissing(int64_t account_id);
  Result<CloudCredential> readCloudCredential(int64_t account_id);
  std::pair<std::string, std::string> accountGroupIdentity(int64_t group_id);  // (UUID, name)
  std::pair<bool, std::string> hubKeepsCredential(const Context& ctx, int64_t account_id);
  void updateStandinCredentialMeta(const Context& ctx, int64_t account_id, const std::string& address);
  Error uploadCloudCredential(const Context& ctx, const CloudCredential& c);
  Error finishEnableCloudSync(const Context& ctx, int64_t account_id, const std::string& address);
  bool standinCredentialPresent(const Context& ctx, const std::string& address);
  // After the user signed in again: the hub gets the renewed sign-in.
  Error republishCloudCredential(const Context& ctx, int64_t account_id);
  // This desktop only: nothing is sent, the caller runs the mode hook.
  Error revertAccountToLocal(int64_t account_id);
  Error fetchCloudCredential(const Context& ctx, int64_t account_id);
  void setGroupCloudMarker(int64_t group_id, bool off);
  // Each account's metadata-sync flag set to whether its group's marker is.
  Error reconcileGroupMetaSync();
  void backfillCloudGroupMarkers();
  // Addresses whose sign-in deletion the hub has not confirmed yet.
  std::vector<std::string> PendingCredentialDeletions();
  void retryPendingCredentialDeletions(const Context& ctx);
  // Adds the address to the sign-in deletions waiting for the current hub.
  void rememberCredentialDeletion(const std::string& address);

  // ---- Secrets the hub keeps (AI keys, connector tokens).
  // A blank key or an empty value is refused before any request.
  Error UploadSecret(const std::string& key, const std::string& value);
  // Any failure reads as absent.
  bool SecretPresent(const std::string& key);
  // The value sealed to this device and opened here; nullopt when the hub
  // holds none (or cannot seal to this device). Never bound to the page.
  Result<std::optional<std::string>> FetchSecret(const std::string& key);
  // Remembered until the hub confirms, and tried again by every cycle.
  void DeleteSecretBestEffort(const std::string& key);
  // The deletions the hub has not confirmed yet.
  std::vector<std::string> PendingSecretDeletions();
  void retryPendingSecretDeletions();

  // ---- Connecting to a hub (bound).
  struct ConnectInvite {
    std::string Link, Fingerprint;
  };
  struct SyncServerInfoResult {
    std::string Mode, HubURL, HubID, DeviceSyncMode;
  };
  // This computer's public address at the relay; "" before it registered.
  std::string hubOwnURL();
  // A one-time link for another device (with the pinned key and its
  // fingerprint when this computer's hub key is pinned).
  Result<ConnectInvite> GenerateConnectInvite(const Context& ctx);
  Result<std::string> GenerateConnectLink(const Context& ctx);
  // GET "/healthz" within 5 s, sealed to a remote hub's pinned key.
  Error ProbeServer(const std::string& url, const std::string& token);
  Error ConnectToHub(const std::string& url, const std::string& token);
  // Pins the link's key (a remote hub), stores the address, claims the
  // code; a claim carries no session of any hub.
  Error claimHubWithPin(const Context& ctx, const std::string& url, const std::string& code, const std::string& pin);
  Error ConnectToHubWithPin(const Context& ctx, const std::string& url, const std::string& code,
                            const std::string& pin);
  SyncServerInfoResult SyncServerInfo();
  // Probes the stored hub with the stored session; on success sync tries
  // again at once.
  Error TestCurrentServer();
  // The account runs in cloud mode on the connected hub (moved there now
  // when it did not).
  Result<bool> EnsureRemoteProvision(const Context& ctx, int64_t account_id);

  // ---- The live signal.
  // Also seal a loopback hub's traffic (off: this computer's own hub).
  bool SealLoopback = false;
  bool sealsHub(const std::string& url);
  void notifyLoop(const Context& ctx);
  Error streamNotify(const Context& ctx, const std::string& hub, const std::string& token);
  Result<std::string> fetchLiveTicket(const Context& ctx, const std::string& hub, const std::string& token);
  // Runs on the stream task for every change signal; must return quickly.
  void AddNotifyHook(std::function<void()> fn);
  void fireNotifyHooks();
  // A line of the open stream (cancel set) or its end (cancel empty); true
  // when the stream had been told silent (tellIfStreamSilent), which the
  // line ends.
  bool markStreamAlive(CancelFunc cancel);
  // The hub writes a line on a quiet stream every 30 s: an open stream
  // silent for that and kHubSilentAfter more tells that the hub is not
  // answering, as a request left waiting that long does, and its next line
  // takes that down. True when this call told it. What is left of that
  // silence (zero once it was told, or without a stream) is for the
  // stream's watchdog.
  bool tellIfStreamSilent();
  Duration streamSilenceLeft();
  // A stream is open and was heard from within 75 s.
  bool streamLive() override;
  // Ends the live-signal task's wait before its next dial: the hub just
  // answered another request while the stream is down.
  void redialStream();
  // The hub answered (its stream opened or sent a signal): a recorded
  // failure to reach it no longer holds. A failure the user has to act on
  // (a lost session, a changed identity) stays.
  void hubAnswered();
  // Opens the 3 s window in which a signal is taken for the echo of this
  // device's own action.
  void noteSelfTriage();
  void nudgeFromNotify();
  // The user asked for the hub's copy of cloud-mode mail now.
  void NudgeCloudPull();
  bool TakeUserPull() override { return user_pull_.exchange(false); }
  // The page's events (nothing without an emitter).
  void Emit(const std::string& name, const nlohmann::json& payload) override;
  // Each account's feed head from the hub's status.
  Result<std::map<std::string, int64_t>> HubFeedHeads(const Context& ctx) override;
  Result<int64_t> DrainReadyPendingMetadata(const Context& ctx) override;

  // ---- The sealed channel's pins and trust.
  struct HubPinRecord {
    std::string URL, HubID, Pin, Source;
    int64_t At = 0;
  };
  struct HubPin {
    HubPinRecord record;
    std::string key;  // 32 bytes
  };
  std::optional<HubPin> hubPin(const std::string& url);
  Error saveHubPin(const std::string& url, const std::string& hub_id, std::string_view key, const std::string& source);
  // The record stored under the URL's route key as it is, valid or not.
  std::optional<HubPinRecord> storedPinRecord(const std::string& url);
  // Puts `old` back under the URL's route key, or removes the record there
  // when `old` is empty: what a pin that did not lead to a session undoes.
  Error restorePinRecord(const std::string& url, const std::optional<HubPinRecord>& old);
  void noteHubE2E(const Error& outcome);
  bool legacySessionBlocked();
  // "local", "sealed", "no_pin", "identity_changed", "legacy_session" or
  // "hub_outdated".
  std::string hubE2EState(bool pinned);
  std::string expectedHubID(const std::string& url);
  // Pins the hub's key from a connection link once the hub proved it holds
  // it; answers the join code.
  Result<std::string> pinHubFromLink(const Context& ctx, const std::string& hub, const std::string& code,
                                     const std::string& pin_text);
  // Trust on first use of this computer's own hub (re-checked every 5 min).
  void ensureLoopbackPin(const Context& ctx);
  std::optional<HubPin> ownHubPin();
  struct HubTrustInfo {
    std::string Mode, HubURL, HubID, Fingerprint, State;
    bool PairAgain = false;
  };
  HubTrustInfo HubTrust();
  struct ConnectLink {
    std::string url, code, pin;
  };
  // Pins the key of a fresh connection link and claims its code.
  Error RepairHubWithLink(const Context& ctx, const std::string& link);

  // ---- Enabling and disabling cross-device sync (bound).
  struct AccountRef {
    int64_t ID = 0;
    std::string Email, Provider;
  };
  // This computer's own hub: started, seeded with a scrubbed copy of this
  // desktop's mail, and every account moved onto it (the first failure
  // rolls all back).
  Error EnableCrossDevice(const Context& ctx);
  // A remote hub named by a connection link.
  Error EnableCrossDeviceRemote(const Context& ctx, const std::string& link);
  // Back to local sync; on a remote hub this is StopUsingHub.
  Error DisableCrossDevice(const Context& ctx);
  // Tolerant: accounts without a sign-in here stay local and are listed.
  // The cycle hold, when given, is released at the commit mark.
  Result<std::vector<AccountRef>> enableLocalHub(const Context& ctx, bool tolerant,
                                                 std::unique_lock<std::mutex>* cycle_hold = nullptr);
  Error enableCrossDeviceRemote(const Context& ctx, const ConnectLink& link);
  void afterRemoteJoin(const Context& ctx);
  Error provisionAllAccountsOrRollback(const Context& ctx);
  Result<std::vector<AccountRef>> provisionAllAccountsTolerant(const Context& ctx);
  // The refusal kept `a` on local sync (its mail server is not public):
  // logged, and no failure of the move.
  bool stayedLocal(const db::Account& a, const Error& refusal);
  Error disableCrossDevice(const Context& ctx);
  // Best effort: any failure is logged and the hub downloads the mail.
  void seedServerMailDB(const Context& ctx);
  Result<std::string> fetchServerUserID(const Context& ctx);

  // ---- Switching hubs (bound).
  struct HubSessionSnapshot {
    std::string URL, Access, Refresh, DEK, Escrowed, PairedOnce, MetaCursor, TokenOrigin;
    std::map<std::string, std::string> Pull;
    bool MasterOn = false;
    std::vector<int64_t> CloudAccts;
  };
  struct PreviousHubRecord {
    std::string URL, HubID, Pin;
    int64_t At = 0;
  };
  struct PreviousHubInfo {
    bool Known = false;
    std::string URL, Host, HubID, Fingerprint;
    bool OneClick = false;
    int64_t LeftAt = 0;
  };
  struct StopUsingHubResult {
    std::vector<AccountRef> NeedsSignIn;
  };
  PreviousHubInfo PreviousHub();
  Error ForgetPreviousHub();
  Error ReconnectPreviousHub(const Context& ctx);
  Error SwitchHubWithLink(const Context& ctx, const std::string& link);
  Result<StopUsingHubResult> StopUsingHub(const Context& ctx);
  Error switchHubWithCode(const Context& ctx, const std::string& url, const std::string& code, const std::string& pin,
                          const std::string& mode_before);
  Error reconnectPreviousHub(const Context& ctx);
  Result<StopUsingHubResult> stopUsingHub(const Context& ctx);
  HubSessionSnapshot captureHubSession();
  void installSessionSecrets(const HubSessionSnapshot& s);
  void restoreHubSession(const HubSessionSnapshot& s);
  void clearPullState();
  Error putSetting(const std::string& key, const std::string& value, bool sealed);
  void recordPreviousHub(const HubSessionSnapshot& s);
  void clearPreviousHub();
  std::optional<PreviousHubRecord> loadPreviousHub();
  std::optional<HubSessionSnapshot> loadPreviousSession();
  Error rejoinAccounts(const Context& ctx);
  // A move holds the cycle lock from its capture to its commit mark.
  std::unique_lock<std::mutex> holdCycles();
  bool cyclesHeld();
  // Every stored pin, read under the pin store's lock.
  std::vector<HubPinRecord> pinRecords();

  // ---- The relay's directory of sync servers for an account's address.
  struct SyncServer {
    std::string Handle, Platform, Kind, AppVersion;
    int64_t CreatedAt = 0, LastSeenAt = 0;
    bool Live = false;
    std::string State;
    bool ThisDevice = false;
  };
  struct SyncServerList {
    std::string Reason, Error;  // "" when the directory answered
    std::vector<SyncServer> Servers;
  };
  struct SyncServerRemoval {
    int64_t Removed = 0;
    std::vector<std::string> Live;
  };
  // Always asks the relay; the outcome travels in the reason, never as an
  // error. A listing is kept 10 minutes for the start-here check.
  SyncServerList ListSyncServers(int64_t account_id);
  Result<SyncServerRemoval> RemoveSyncServers(int64_t account_id, const std::vector<std::string>& handles);
  std::optional<SyncServerList> cachedSyncServers(const std::string& address, TimePoint now);
  // Builds the directory client; unset: one for JoinRelayURL.
  std::function<directory::Client()> DirectoryClient;

  // ---- The onboarding choice (bound).
  // Refused while another sync server already gets mail for one of this
  // computer's addresses, unless forced (then only cached listings count).
  Error ChooseStartHere(bool force);
  Error ChooseConnectToHub(bool from_adopted);
  Error RetireStrayLocalHub();
  // The account runs in cloud mode on the connected remote hub afterwards.
  Result<bool> EnsureHubProvision(const Context& ctx, int64_t account_id);
  // As a device that joined the hub: the hub's sign-in is used when it
  // keeps one, else this device's is handed over.
  Error provisionJoinedAccount(const Context& ctx, int64_t account_id);
  void retireLocalHub(const Context& ctx, const std::string& reason);
  struct SecondHub {
    std::string Address;
    std::vector<SyncServer> Hubs;
  };
  std::vector<SecondHub> secondHubCheck(bool lookup);

  // ---- This computer's own hub, as a found hub is compared against it.
  struct OwnHubIdent {
    std::set<std::string> IDs;
    std::string Key;  // 32 bytes, or "" when unknown
    bool empty() const { return IDs.empty() && Key.empty(); }
    bool matches(const std::string& hub_id, std::string_view key) const;
  };
  OwnHubIdent ownHub();
  void forgetOwnHub();
  struct FoundJoinHub {
    std::string RequestID, HubID, Key;
  };
  // The hubs this device's join attempts verified.
  std::vector<FoundJoinHub> foundJoinHubs();
  enum class JoinRetire { kRetire, kRefuse, kKeep };
  static JoinRetire decideJoinRetire(const std::vector<FoundJoinHub>& found, const OwnHubIdent& own,
                                     bool local_hub_may_exist);
  OwnHubIdent readOwnHub();
  std::string localHubBaseURL();
  bool localHubMayExist();

  // ---- Joining the user's hub through the relay (by an account's address).
  // The record every join method answers; its JSON names are the page's.
  struct JoinAttempt {
    std::string RequestID, State;
    int64_t RetryAt = 0;
    std::string SAS;
    int64_t AccountID = 0;
    std::string Email;
    int64_t ExpiresAt = 0;
    std::string Mode = "normal";
    std::string HubID;
    bool MoveAccepted = false, HubSeen = false, CodeReady = false, Legacy = false, OwnHub = false;
  };
  Result<JoinAttempt> StartJoinRequest(int64_t account_id);
  Result<int> StopJoinSearch(int64_t account_id);
  // One status check; an unknown request is an error.
  Result<JoinAttempt> JoinStatus(const std::string& request_id);
  void CancelJoin(const std::string& request_id);
  // On a failed try the sentence carries the record after it (payload).
  Result<JoinAttempt> SubmitJoinCode(const std::string& request_id, const std::string& code);
  Error CompleteJoin(const std::string& request_id);
  // The user keeps waiting for the approving device, or lets the search go
  // on unattended: the attempt then lives 24 h, survives a restart and is
  // checked by the background loop.
  Result<JoinAttempt> WaitForOtherDevice(const std::string& request_id);
  Result<JoinAttempt> BackgroundJoin(const std::string& request_id);
  // Oldest first; ended attempts (but a denied one) are left out.
  Result<std::vector<JoinAttempt>> ListActiveJoinAttempts();
  // Found: the move runs once the hub approves. Approved: it runs now. On a
  // failed move the record travels with the error (payload).
  Result<JoinAttempt> AcceptMoveToFoundHub(const std::string& request_id);
  Error DismissFoundHub(const std::string& request_id);
  Result<JoinAttempt> setJoinMode(const std::string& request_id, const std::string& mode);
  void joinBackgroundTick();
  // Once per service: a tick now and every 10 s until `ctx` ends.
  void startJoinBackground(const Context& ctx);

  // ---- The devices that joined through a join request, and the requests
  // holding the relay's slot for an address (bound).
  struct JoinedDevice {
    std::string RequestID, DeviceID, DeviceName, Account;
    int64_t JoinedAt = 0;
    std::string How;  // "email" or "code"
  };
  struct HeldJoinRequest {
    std::string RequestID, Account, DeviceName;
    int64_t CreatedAt = 0, HoldUntil = 0;
  };
  // This device's own notice is left out.
  Result<std::vector<JoinedDevice>> ListJoinedDevices();
  Error RemoveJoinedDevice(const std::string& request_id);
  Error DismissJoinedDevice(const std::string& request_id);
  Result<std::vector<HeldJoinRequest>> ListHeldJoinRequests();
  Error FreeJoinAddress(const std::string& request_id);
  // Once per service: the hub's live signal wakes a look at the joined
  // devices (at most one every 20 s); a new one is sent as "join:joined".
  void startJoinWatch(const Context& ctx);
  void checkJoinRequests();
  static Error joinActionErr(const Error& err);
  // The hub's address under the join relay; "" when it has none.
  std::string joinHubURL(const std::string& hub_id);
  Result<join::Attempt::Hub> joinVerifiedGate(const join::Attempt& a);
  Error provisionVerifiedJoin(const Context& ctx, int64_t account_id, const join::Attempt& a,
                              const std::string& hub_url);
  // Runs `op` with the claim's bind tag set; one completion at a time.
  Error withJoinBind(const std::string& tag, const std::function<Error()>& op);
  std::string currentJoinBind();
  // The Sent folder a status check reads; unset: the account's provider.
  std::function<std::unique_ptr<join::Mailbox>(int64_t account_id)> JoinMailbox;
  std::unique_ptr<join::Mailbox> newProviderJoinMailbox(int64_t account_id);

  std::string joinRelayURL();
  Result<join::Client> joinClient();
  TimePoint joinTime();
  void joinLoad();
  void saveJoinAttempts();
  struct JoinEntry;
  struct JoinState;
  Error moveToJoinedHub(const std::shared_ptr<JoinEntry>& e);
  void runDeferredJoinMove(const std::shared_ptr<JoinEntry>& e);
  static std::shared_ptr<JoinState> newJoinState();
  // The registry of attempts (join_state.h).
  const std::shared_ptr<JoinState> joinSt = newJoinState();
  Result<std::shared_ptr<JoinEntry>> joinEntry(const std::string& request_id);
  Result<JoinAttempt> checkJoinEntry(const std::shared_ptr<JoinEntry>& e);
  // Under the registry lock.
  JoinAttempt joinViewLocked(const JoinEntry& e, const join::Status& st, bool own);
  std::shared_ptr<JoinEntry> forgetJoin(const std::string& request_id);
  void postJoinCancel(const std::shared_ptr<JoinEntry>& e);
  void waitJoinCancels();
  void cancelExpiredJoin(const std::shared_ptr<JoinEntry>& e);
  // Under the registry lock: takes out the entries more than 60 s past
  // their deadline; the caller gives each its expiry cancellation.
  std::vector<std::shared_ptr<JoinEntry>> sweepJoinsLocked();
  std::vector<int64_t> joinRequestsToday(const std::string& address);
  void noteJoinRequest(const std::string& address);
  void unnoteJoinRequest(const std::string& address, TimePoint at);
  uint64_t joinStopGenFor(int64_t account_id);

  // ---- The hub's per-account sync status.
  struct SyncServerPush {
    std::string Mechanism, State;
    std::optional<std::string> ConfirmedAt, ExpiresAt;
  };
  struct SyncServerCalendarPush {
    std::string Mechanism, State, LastError;
    int64_t Calendars = 0;
    std::optional<std::string> ExpiresAt;
  };
  struct SyncServerAccountStatus {
    std::string Email, SessionState, LastError;
    std::optional<std::string> LastReconciled;
    int64_t Folders = 0, Messages = 0;
    std::string NewestAt;
    int64_t FeedCursor = 0, BackfillDays = 0;
    bool BackfillComplete = false;
    std::string BackfillError;
    int64_t BodiesWarmed = 0, BodiesPending = 0;
    std::string BodyWarmError;
    std::vector<std::string> Watched;
    std::optional<SyncServerPush> Push;
    std::optional<std::vector<db::SelfAddress>> SelfAliases;
    // The hub's calendar push of the account ("calendarPush"), when it has one.
    std::optional<SyncServerCalendarPush> CalendarPush;
  };
  // Keeps an account's own addresses as the hub found them (the mail sync
  // service's); unset: not kept.
  std::function<void(const std::string& address, const std::vector<db::SelfAddress>& list)> ApplySelfAliases;
  // No hub: an empty list. A failure of the request is returned.
  Result<std::vector<SyncServerAccountStatus>> SyncServerStatus(const Context& ctx);

  // ---- The hub's body cache.
  bool bodyCacheReady(const std::string& account);
  // Waits (at most `limit`) until the queued uploads are sent.
  bool WaitBodyUploads(Duration limit);

  // ---- Suspend and wake.
  bool observeSuspend(TimePoint now);
  void beginWakeGrace(TimePoint now);
  bool inWakeGrace(TimePoint now);
  Error wakeHeldErr();
  // True: the reach error is held back during the wake grace.
  bool holdForWake(const Error& err);
  void clearWakeHeld();
  void settleWakeGrace(TimePoint now);
  // The desktop's wake recovery: a fresh stream and connections, a grace,
  // and a cycle now.
  void RecoverAfterWake();

  // ---- Applying pulled records. Each entry answers whether the record was
  // applied; one that was not is held, buffered or to be parked.
  bool applyConfig(const metasync::SyncRecord& r);
  bool applyToEmail(const std::string& email_id, const metasync::SyncRecord& r);
  // Per-message records go to their local message, or wait for it.
  bool applyRouted(const metasync::SyncRecord& r);
  // The clock test, the routing and the applied clock (held records).
  bool apply(const metasync::SyncRecord& r);
  // A pulled record through the clock test, the routing and the applied
  // clock, parking in the retry table what is neither applied nor held. A
  // plain per-message change of a stored message goes in one write
  // transaction; anything else through `applyOrParkAlone`.
  bool applyOrPark(const metasync::SyncRecord& r);
  // `applyOrPark` with each read and write on its own.
  bool applyOrParkAlone(const metasync::SyncRecord& r);
  // A pulled page through `applyOrPark`, in order, with its clocks merged
  // first; runs of per-message records share a write transaction. The
  // number applied.
  int64_t applyPage(const Context& ctx, const std::vector<metasync::SyncRecord>& records);
  // Applies records[at..] inside `tx` for as long as each is a plain
  // per-message change of a stored message; the index of the first it left
  // (for `applyOrParkAlone`), with what it applied and the messages whose
  // tab is to be worked out again once the transaction has committed.
  size_t applyEmailRunTx(db::Tx& tx, const std::vector<metasync::SyncRecord>& records, size_t at, size_t limit,
                         int64_t* applied, std::vector<std::pair<std::string, std::string>>* resort);
  // After a per-message record of `ns` that may change the message's tab.
  void resortAfterApply(const std::string& email_id, const std::string& ns);
  bool holdUnknownNamespace(const metasync::SyncRecord& r);
  bool namespaceUnappliedHere(const std::string& ns);
  // Bounded passes over the held and parked records, in a stable order;
  // the number applied.
  int64_t drainPendingConfig();
  // Sealed rows open with `key`; without one they count a failed try.
  int64_t drainPendingRetry(const std::optional<std::string>& key = std::nullopt);

  // One push of the outbox and a pull of every page after the stored
  // cursor through `client`, each record observed and applied or parked
  // (records an EncryptingClient could not open are parked sealed).
  Result<SyncResult> exchangeRecords(const Context& ctx, metasync::SyncClient& client);
  // The kinds that builds before this one skipped, read once from the start
  // of the feed (at most 40 pages a call, resumed from a stored cursor); a
  // device whose main pull started from the beginning has them already.
  // The number applied.
  int64_t catchUpLateNamespaces(const Context& ctx, metasync::SyncClient& client, bool fresh);
  std::set<std::string> catchUpDone();
  void markCatchUpDone(std::set<std::string> done);

  // ---- The content service's hub half: cloud-mode accounts through
  // Bodies, the body cache for the accounts this device syncs itself.
  CloudBody FetchCloudBody(const Context& ctx, const std::string& account, const std::string& message_id,
                           bool prefetch, bool priority) override;
  Duration PrefetchBackoffRemaining(const std::string& account) override;
  void WaitForUserCloudOpen(Duration limit) override;
  void BeginUserCloudBodyOpen() override;
  void EndUserCloudBodyOpen() override;
  void BeginPriorityWarm() override;
  void EndPriorityWarm() override;
  std::optional<CloudBody> GetCachedBody(const std::string& account, const std::string& message_id) override;
  void PushBody(const std::string& account, const std::string& message_id, const std::string& plain,
                const std::string& html) override;
  CloudAttachment FetchCloudAttachment(const std::string& account, const std::string& message_id,
                                       const std::string& part_num) override;

 private:
  std::string Setting(const std::string& key);

  std::once_flag requester_once_;
  std::shared_ptr<hubclient::HubRequester> requester_;

  std::mutex refresh_mu_;  // serialises refreshes; guards the two latch flags
  bool refresh_unsupported_ = false;
  bool refresh_rejected_ = false;

  std::mutex reach_mu_;  // guards last_reach_err_; the puller hears its changes under it, in order
  std::string last_reach_err_;

  std::mutex hub_url_mu_;  // held while the hub address is written
  Result<std::string> postWithoutSession(const Context& ctx, const std::string& base, const std::string& path,
                                         const std::string& body);

  std::mutex escrow_mu_;  // guards escrow_checked_, escrow_unsupported_
  bool escrow_checked_ = false;
  bool escrow_unsupported_ = false;
  std::atomic<bool> fork_warned_{false};
  std::atomic<bool> local_hub_silent_{false};  // LocalHubAnswering(false) and no true since
  std::atomic<bool> unlinked_{false};  // this process saw the hub refuse the session (markUnlinked)

  // The run loop's wake-ups: shared with timers that may fire after the
  // loop has gone.
  struct LoopSignal {
    std::mutex mu;  // guards the flags
    std::condition_variable cv;
    bool trigger = false;
    uint64_t fired = 0;  // the generation of the last timer that fired
  };
  std::shared_ptr<LoopSignal> signal_ = std::make_shared<LoopSignal>();
  std::mutex sync_mu_;  // one cycle at a time
  std::atomic<int64_t> cycles_run_{0};
  std::atomic<bool> loop_waiting_{false};
  std::once_flag start_once_;
  std::mutex threads_mu_;  // guards threads_, stop_
  std::vector<std::thread> threads_;
  CancelFunc stop_;
  std::atomic<int64_t> bg_{0};
  // Work this service starts and outlives the call (backfills after an
  // enable, a deferred join move): each on a thread of its own that Stop
  // cancels and joins, as it uses the service and what the service holds.
  struct OwnedTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex owned_mu_;  // guards owned_, owned_stopped_, owned_ctx_, owned_cancel_
  std::vector<OwnedTask> owned_;
  bool owned_stopped_ = false;
  Context owned_ctx_;
  CancelFunc owned_cancel_;
  // Runs fn on an owned thread; nothing once Stop began. bg_ counts it.
  void runOwned(const char* name, std::function<void(const Context&)> fn);
  void stopOwned();
  std::atomic<bool> backfill_running_{false};
  std::atomic<int64_t> presence_at_{0};  // ns since the epoch of the last presence; 0: none
  void startBackfill(bool clear_running);
  // The live-signal task's wait between dials, ended early by redialStream;
  // shared with timers that may fire after the engine has gone.
  struct RedialSignal {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    bool asked = false;
    uint64_t generation = 0;  // of the current wait
    uint64_t fired = 0;       // the generation whose timer fired
  };
  std::shared_ptr<RedialSignal> redial_ = std::make_shared<RedialSignal>();
  // When the hub last answered (on the engine's clock, its epoch count).
  std::atomic<int64_t> answered_at_ns_{INT64_MIN};
  // Waits `d` on the engine's clock; true when asked to dial at once, false
  // when the wait ran out or ctx ended.
  bool waitRedial(const Context& ctx, Duration d);
  std::mutex stream_mu_;  // guards stream_cancel_, stream_seen_, stream_silence_told_
  CancelFunc stream_cancel_;
  TimePoint stream_seen_{};
  bool stream_silence_told_ = false;
  std::mutex hook_mu_;  // guards notify_hooks_
  std::vector<std::function<void()>> notify_hooks_;
  std::atomic<int64_t> self_echo_until_ns_{0};
  std::atomic<bool> echo_nudge_armed_{false};
  std::atomic<bool> user_pull_{false};
  // Timers that may outlive the engine check it is still there.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex e2e_mu_;  // guards e2e_state_, loopback_pin_at_
  std::string e2e_state_;
  TimePoint loopback_pin_at_{};
  std::map<std::string, HubPinRecord> loadPinsLocked();

  struct BodyUpload {
    std::string account, message_id, plain, html;
  };
  std::mutex upload_mu_;  // guards the upload fields
  std::condition_variable upload_cv_;
  std::deque<BodyUpload> upload_queue_;
  std::thread upload_worker_;
  bool upload_stop_ = false;
  int uploads_running_ = 0;
  void uploadBodies();
  // Ends the upload worker (no push starts another) and waits for it.
  void stopUploads();
  void uploadBody(const BodyUpload& b);
  std::atomic<bool> force_probe_{false};

  struct WakeState {
    std::mutex mu;  // guards the fields below
    Duration last_drift{0};
    TimePoint until{};  // zero: no grace
    Error held;
  } wake_;
  // The drift's origin, taken at the first observation (guarded by wake_.mu).
  bool drift_origin_set_ = false;
  std::chrono::steady_clock::time_point origin_steady_{};
  TimePoint origin_wall_{};
  Duration currentDrift(TimePoint now);

  bool Hold(const metasync::SyncRecord& r);
  std::optional<int64_t> resolveSyncedGroup(const std::string& uuid);
  bool applyGroupScoped(const metasync::SyncRecord& r);
  bool applyAccountKeyed(const metasync::SyncRecord& r);
  bool applySetup(const metasync::SyncRecord& r, bool* known);
  bool applySenderDecision(const metasync::SyncRecord& r, const std::string& decision);
  // nullopt: not one of these kinds.
  std::optional<bool> applyInstalled(const metasync::SyncRecord& r);
  std::optional<bool> applyFeature(const metasync::SyncRecord& r);
  bool applyCloudAccount(const metasync::SyncRecord& r);

  std::mutex appliers_mu_;  // guards appliers_
  std::map<std::string, RecordApplier> appliers_;

  std::mutex hub_op_mu_;  // guards hub_op_ and hub_op_seq_
  HubProgress hub_op_;
  int64_t hub_op_seq_ = 0;
  void endHubOp(const kestiva::Error& err);

  std::mutex dir_mu_;  // guards dir_cache_
  std::map<std::string, std::pair<TimePoint, SyncServerList>> dir_cache_;
  std::mutex own_hub_mu_;  // guards own_hub_at_, own_hub_
  TimePoint own_hub_at_{};
  OwnHubIdent own_hub_;

  std::mutex unknown_mu_;  // guards unknown_namespaces_
  std::set<std::string> unknown_namespaces_;
};

// The payload of the error for an account whose sign-in this device does
// not hold.
struct NoDeviceCredentialError {
  std::string Email;
};
const NoDeviceCredentialError* FindNoDeviceCredential(const Error& err);
// The payload of the refusal of cloud mode for an account whose mail server
// is not on the internet (the hub connects only to public mail servers):
// the account stays synced on this computer.
struct PrivateMailServerError {
  std::string Email, Host;
};
const PrivateMailServerError* FindPrivateMailServer(const Error& err);
// The account service's views of the engine.
std::shared_ptr<accounts::GroupSyncReconciler> GroupSyncReconcilerOf(std::shared_ptr<CrossDeviceSyncService> s);
std::shared_ptr<accounts::CloudCredentialRepublisher> CloudCredentialRepublisherOf(
    std::shared_ptr<CrossDeviceSyncService> s);
nlohmann::json JoinAttemptJSON(const CrossDeviceSyncService::JoinAttempt& a);
nlohmann::json JoinedDeviceJSON(const CrossDeviceSyncService::JoinedDevice& d);
nlohmann::json HeldJoinRequestJSON(const CrossDeviceSyncService::HeldJoinRequest& h);
nlohmann::json SyncServerListJSON(const CrossDeviceSyncService::SyncServerList& l);
// "reason=<reason>", or "<n> [<line>; ...]" for the log.
std::string syncServerSummary(const CrossDeviceSyncService::SyncServerList& l, TimePoint now);
// "never", or the age in seconds, minutes, hours or days ("90s" is "1m").
std::string seenAgo(int64_t at_ms, TimePoint now);
// The refusal of a second hub for an address.
Error secondHubError(const std::vector<CrossDeviceSyncService::SecondHub>& found);
nlohmann::json AccountRefsJSON(const std::vector<CrossDeviceSyncService::AccountRef>& list);
nlohmann::json PreviousHubInfoJSON(const CrossDeviceSyncService::PreviousHubInfo& p);
// The per-account pull-state settings of the cloud-mode client.
std::vector<std::string> pullStateKeys(int64_t account_id);
// Empties the copy of every sign-in and of this device's hub and sync
// settings (the copy's file path).
Error scrubSeededCredentials(const std::string& file);
nlohmann::json GroupCloudSyncResultsJSON(const std::vector<CrossDeviceSyncService::GroupCloudSyncResult>& r);

// The credential's auth type, else the account's method when it is one of
// "oauth2", "password", "app_password"; "" otherwise.
std::string cloudAccountAuthType(db::Database& db, const db::Account& a);

// A connection link's hub URL, join code and hub key.
CrossDeviceSyncService::ConnectLink parseConnectLink(std::string_view link);
// The sentinel's sentence for a failure of the sealed channel's trust (a
// changed identity, no pin, a legacy session, a hub too old), the failure
// beside it as the unreachable detail; empty for any other failure.
Error hubTrustError(const Error& cause);
// "e2e: the sync server refused a legacy session".
extern const Error kErrLegacyRefused;

// Whether the URL or bare host names this computer: "localhost" or a
// loopback address (127.0.0.0/8, ::1). A URL with user information, other
// names and the unspecified address are not.
bool isLoopbackHost(std::string_view url_or_host);
// The relay's label for a hub at `<label>.<relay host>`; "" otherwise.
std::string relaySubdomainLabel(std::string_view hub_url, std::string_view relay_host);
// The host part of a URL without port ("[...]" kept whole).
std::string relayHost(std::string_view url);
// The trimmed "id" of the relay credentials file; "" when absent or bad.
std::string readRelayHubID(const std::string& path);
// The device's name from the computer's host name: its first label, control
// characters as spaces, runs of spaces folded, at most 64 characters;
// "localhost" gives "".
std::string deviceNameFromHost(std::string_view host);
std::string defaultDeviceName();

// A device name as the desktop sends it: blanks folded to one space and
// trimmed, at most 64 characters.
std::string normalizeDeviceName(std::string_view name);
// A phone companion: the hub's "lumbet" when it sends one, else a name
// beginning "Kestiva Lumbet".
bool isLumbetDevice(const CrossDeviceSyncService::SyncDevice& d);
// The phones among the devices, this desktop's own entry left out.
int64_t lumbetPhoneCount(const std::vector<CrossDeviceSyncService::SyncDevice>& devices);
nlohmann::json SyncDeviceJSON(const CrossDeviceSyncService::SyncDevice& d);
nlohmann::json TelegramConfigJSON(const CrossDeviceSyncService::TelegramConfig& c);
nlohmann::json SyncServerEventsJSON(const CrossDeviceSyncService::SyncServerEvents& e);
nlohmann::json GroupSyncInfoJSON(const CrossDeviceSyncService::GroupSyncInfo& g);
// The store of secrets as the AI settings and the connectors hold it.
std::shared_ptr<ai::HubSecrets> HubSecretsOf(std::shared_ptr<CrossDeviceSyncService> svc);
// "<url>#code=<code>"; the URL alone for an empty code, "" for no URL.
std::string buildConnectLink(std::string_view url, std::string_view code);
// The same with "pk=<key>" after the code (or alone) when a key is given.
std::string buildConnectLinkPin(std::string_view url, std::string_view code, std::string_view pin);
nlohmann::json ConnectLinkJSON(const CrossDeviceSyncService::ConnectLink& l);

// Points the engine at the local hub: stores the address and the hub's
// local token and clears the reachability error.
Error PointAtLocalServer(CrossDeviceSyncService* s, const std::string& base_url, const std::string& token);
bool PointedAtLocalServer(CrossDeviceSyncService* s);
// Records where a clean start moved the old data, for onboarding's notice.
void RecordCleanStart(CrossDeviceSyncService* s, const std::string& backup_path);
// The onboarding trace line: blanks folded, addresses masked, at most 600
// bytes, "onboarding: " in front.
std::string onboardingLogLine(std::string_view text);
// Makes the loopback hub at `base_url` this computer's hub.
Error AdoptLocalHub(CrossDeviceSyncService* s, const std::string& base_url, const std::string& token);
// Moves the account into cloud mode on the local hub when the engine points
// there and the account is not in cloud mode yet.
Error AutoProvisionLocalAccount(CrossDeviceSyncService* s, const Context& ctx, int64_t account_id);
// A new account on a device whose mail a hub syncs follows it: onto the own
// local hub as above, or onto the remote hub this device is connected to,
// as a joined device's account does; nothing when the device uses no hub.
Error AutoProvisionAccount(CrossDeviceSyncService* s, const Context& ctx, int64_t account_id);

}  // namespace kestiva::services::crossdevice
