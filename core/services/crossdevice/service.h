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

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/metasync/metasync.h"
#include "core/services/content/content_service.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubclient/session.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::events {
class Emitter;
}
namespace kestiva::services::accounts {
class AccountService;
}

namespace kestiva::services::crossdevice {

class MetasyncService;

// Sentinels, compared by identity. Each has the sentence the user sees
// (ActionableReachMessage).
extern const Error kErrSessionLost;
extern const Error kErrSessionExpired;
extern const Error kErrHubIdentityChanged;
extern const Error kErrNoHubPin;
extern const Error kErrLegacySession;
extern const Error kErrHubTooOld;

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

class CrossDeviceSyncService final : public hubclient::HubSession, public content::HubClient {
 public:
  CrossDeviceSyncService(std::shared_ptr<db::Database> db, std::shared_ptr<MetasyncService> metasync,
                         std::shared_ptr<events::Emitter> events);

  // ---- Set when built.
  const std::shared_ptr<db::Database> DB;
  const std::shared_ptr<MetasyncService> Metasync;  // null: nothing is published
  const std::shared_ptr<events::Emitter> Events;    // may be null

  // ---- Set afterwards; read at each use.
  std::string RelayURL;        // the relay's base address
  std::string JoinRelayURL;    // the relay used for joining
  std::string RelayCredsPath;  // the local hub's relay credentials (JSON with "id")
  std::string PushCredsPath;
  std::string ServerDataDir;
  std::function<void(int64_t account_id)> OnAccountModeChanged;
  // Moves one account into cloud mode on the hub (the hub set-up code).
  std::function<Error(const Context& ctx, int64_t account_id)> EnableCloudSync;
  std::function<void()> HubConnected;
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
  std::shared_ptr<hubclient::HubRequester> Requester();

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
  void WakeSync() override;
  bool DropStreamIfSilentFor(Duration d) override;

  // Stores the session pair sealed; a non-empty access token also marks
  // the device as paired once.
  Error storeTokens(const std::string& access, const std::string& refresh);
  // Trimmed, trailing "/" removed, into "crossdevice.server_url".
  Error SetServerURL(const std::string& url);
  bool refreshSession(const Context& ctx, const std::string& used);
  void resetRefreshLatch();

  // Reachability: records the error's text (none: reachable). Only a change
  // between reachable and unreachable is logged and sent to the page as
  // "cloud:health".
  void setReachErr(const Error& err);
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

  // ---- Applying pulled records. Each entry answers whether the record was
  // applied; one that was not is held, buffered or to be parked.
  bool applyConfig(const metasync::SyncRecord& r);
  bool applyToEmail(const std::string& email_id, const metasync::SyncRecord& r);
  // Per-message records go to their local message, or wait for it.
  bool applyRouted(const metasync::SyncRecord& r);
  // The clock test, the routing and the applied clock (held records).
  bool apply(const metasync::SyncRecord& r);
  // `apply`, parking in the retry table what is neither applied nor held.
  bool applyOrPark(const metasync::SyncRecord& r);
  bool holdUnknownNamespace(const metasync::SyncRecord& r);
  bool namespaceUnappliedHere(const std::string& ns);
  // Bounded passes over the held and parked records, in a stable order;
  // the number applied.
  int64_t drainPendingConfig();
  int64_t drainPendingRetry();

  // One push of the outbox and a pull of every page after the stored
  // cursor through `client`, each record observed and applied or parked.
  struct SyncResult {
    int64_t Pushed = 0, Pulled = 0, Applied = 0;
  };
  Result<SyncResult> exchangeRecords(const Context& ctx, metasync::SyncClient& client);
  // The kinds that builds before this one skipped, read once from the start
  // of the feed (at most 40 pages a call, resumed from a stored cursor); a
  // device whose main pull started from the beginning has them already.
  // The number applied.
  int64_t catchUpLateNamespaces(const Context& ctx, metasync::SyncClient& client, bool fresh);
  std::set<std::string> catchUpDone();
  void markCatchUpDone(std::set<std::string> done);

  // ---- The content service's hub half. Until the body cache and the
  // cloud-mode client exist, every fetch answers "disabled" and nothing is
  // cached.
  CloudBody FetchCloudBody(const Context& ctx, const std::string& account, const std::string& message_id,
                           bool prefetch, bool priority) override;
  Duration PrefetchBackoffRemaining(const std::string& account) override;
  void WaitForUserCloudOpen(Duration limit) override;
  void BeginUserCloudBodyOpen() override;
  void EndUserCloudBodyOpen() override;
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

  std::mutex reach_mu_;  // guards last_reach_err_
  std::string last_reach_err_;

  std::mutex hub_url_mu_;  // held while the hub address is written
  std::atomic<bool> trigger_{false};
  std::atomic<int64_t> user_body_open_active_{0};

  bool Hold(const metasync::SyncRecord& r);
  std::optional<int64_t> resolveSyncedGroup(const std::string& uuid);
  void Emit(const std::string& name, const nlohmann::json& payload);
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

  std::mutex unknown_mu_;  // guards unknown_namespaces_
  std::set<std::string> unknown_namespaces_;
};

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

}  // namespace kestiva::services::crossdevice
