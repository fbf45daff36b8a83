// The hub's HTTP API: one handler, built once at start-up, that serves every
// request whether it arrives on the listening socket, through the relay
// tunnel or as the inner request of a sealed envelope.
//
// The chain, outermost first: the no-index header; body limits; the gate
// that refuses plaintext from outside the machine on every route not marked
// for it (426); the capture of the matched route for request statistics;
// the router; per route the authentication stage (session or, on loopback,
// the same-machine token), response compression on the feed routes, or the
// loopback-only guard.
//
// The route table is data: each area contributes a registrar that appends
// its routes with their access class, whether they may be called unsealed
// from outside the machine, and whether a phone-scope session may call
// them. The gate, the phone scope check and the tests read the same table.
//
// Request context values: the transport class (server/internal/transport),
// "srcip" (the caller's address as the outer request saw it), "uid" and
// "did" (the authenticated user and device; the device is empty for the
// same-machine token).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/base/sync.h"
#include "core/e2e/caches.h"
#include "core/e2e/config.h"
#include "core/e2e/ring.h"
#include "core/net/http_handler.h"
#include "core/net/http_router.h"
#include "core/net/http_server.h"
#include "server/internal/api/engine.h"
#include "server/internal/api/mail_engine.h"
#include "server/internal/auth/auth.h"
#include "server/internal/store/store.h"
#include "server/internal/vault/vault.h"

namespace kestiva::server::api {

class Server;
struct IdemSlot;

// The hub's sealed-channel state.
struct E2E {
  E2E(e2e::Identity identity, std::unique_ptr<e2e::Ring> ring,
      size_t replay_capacity = e2e::ReplayCache::kDefaultCapacity)
      : Identity(std::move(identity)), Ring(std::move(ring)), ReplayCapacity(replay_capacity), replay(replay_capacity) {}
  ~E2E();
  // The store's table of a ring that the processes of one address share
  // (see LoadE2E); outlives Ring.
  std::unique_ptr<e2e::KeyTable> Table;
  e2e::Identity Identity;
  std::unique_ptr<e2e::Ring> Ring;
  std::optional<e2e::Rotation> Rotation;
  size_t ReplayCapacity;
  e2e::ReplayCache replay;
  e2e::IdemCache idem;
  Clock* now = &RealClock();
  // When this process loaded its sealed-channel state. A hub that kept no
  // stamp ceiling before (see Server::stampHorizon) refuses stamps older
  // than this.
  TimePoint started;
  // The replay memory above starts empty at every start: stamps at or
  // below the horizon (the ceiling an earlier process kept, read once) are
  // refused, and this process raises the kept ceiling before it takes a
  // stamp above it.
  std::mutex stamp_mu;  // guards horizon, ceiling, raising
  std::condition_variable stamp_cv;
  std::optional<int64_t> horizon;
  int64_t ceiling = 0;
  bool raising = false;

  void SetHubID(std::string id);
  std::string HubID() const;
  // The signed key configuration, signed afresh.
  Result<e2e::Config> Config() const;

 private:
  mutable std::shared_mutex mu_;  // guards hub_id_
  std::string hub_id_;
};

// The operator settings of the endpoints, from the environment:
// KESTIVA_DEBUG, KESTIVA_ADMIN_TOKEN, KESTIVA_TURNSTILE_SECRET and
// KESTIVA_TURNSTILE_VERIFY_URL, KESTIVA_BETA_ORIGINS, KESTIVA_BETA_TOKEN,
// KESTIVA_TELEGRAM_API and KESTIVA_LUMBET_PUSH; the releases live under
// the data directory. Call after Store and Sealer are set, before Handler.
void ApplyEndpointSettings(Server& s, const std::string& data_dir, const std::string& public_url);

// Loads (or makes) the identity in "<dir>/e2e" and the epoch ring in
// "<dir>/e2e/epoch", key files sealed with `sealer` when given. With a
// shared store both are the store's (sealed by `sealer`, which must be
// given), taking in the directory's key files once; this process reloads
// the ring whenever another one changed it.
Result<std::unique_ptr<E2E>> LoadE2E(const std::string& data_dir, e2e::Sealer* sealer, Clock* clock = nullptr,
                                     store::SharedState* shared = nullptr);
// A new identity in a shared store, vouched for by the old one; the
// processes serve it from their next start.
Result<e2e::Identity> RotateSharedIdentity(store::SharedState& shared, const std::string& data_dir,
                                           e2e::Sealer* sealer, TimePoint now);

enum class Access {
  kOpen,          // no authentication (the handler may check its own)
  kAuth,          // requireAuth
  kAuthGzip,      // requireAuth, then gzipJSON
  kLoopbackOnly,  // other classes get the router's 404
};

using RouteHandler = std::function<void(Server&, net::ServerRequest&, net::ResponseWriter&)>;

struct Route {
  std::string pattern;  // "METHOD /path", the router's form
  Access access = Access::kOpen;
  bool plaintext = false;  // may be called unsealed from outside the machine
  bool lumbet = false;     // a phone-scope session may call it
  RouteHandler serve;
  // Registered only when this holds when Handler runs (null: always).
  std::function<bool(const Server&)> when;
  // For an open write route: a retry inside the sealed channel under the
  // same request id and body gets the kept answer of a success (off for a
  // route with a retry guarantee of its own).
  bool idempotent = true;
  // A write whose repeat leaves the same state (records kept by their
  // clocks): its idempotency entry may begin without waiting for the disk,
  // since losing that entry in a crash only lets a retry apply it again.
  // Sends, triage and every other write keep a durable begin.
  bool repeat_safe = false;
  // Reaches the mail engine: on a store several processes share, it is
  // served by the process running the user's engine and handed to it from
  // the others (EngineForwardKey).
  bool engine = false;
  // The largest body the route takes, fitted to what it carries (0: the
  // default of its method, kSmallBody for GET, HEAD, DELETE and OPTIONS,
  // kDefaultBody for the others). A longer body is refused with 413 before
  // the route runs, on the listening socket before it is read.
  size_t max_body = 0;
};
inline constexpr size_t kSmallBody = 65536;      // 64 KiB
inline constexpr size_t kDefaultBody = 1048576;  // 1 MiB

// An area's routes. Registrars run in the order of Registrars().
using Registrar = void (*)(std::vector<Route>& routes);
const std::vector<Registrar>& Registrars();

// The context values the stages attach.
std::string UserOf(const net::ServerRequest& r);    // "uid"
std::string DeviceOf(const net::ServerRequest& r);  // "did"
std::string SourceOf(const net::ServerRequest& r);  // "srcip"

// The JSON answer writer every JSON answer goes through.
void WriteJSON(net::ResponseWriter& w, int status, std::string json_text);
// The "Authorization" value after "Bearer " (case-sensitive), untrimmed.
std::string Bearer(const net::ServerRequest& r);
// The explicit value, else the "X-Kestiva-Account" header, else the first
// "account" query parameter, each trimmed.
std::string RequestAccount(const net::ServerRequest& r, std::string_view explicit_value = {});
// A dead sign-in: "oauth refresh token revoked", the no-credential error,
// or a text with invalid_grant, refresh token revoked or
// authenticationfailed.
bool IsAuthDeath(const Error& err);
// "Line feed, carriage return and tab become blanks, other controls go,
// runs of white space become one blank, at most 64 characters".
std::string DeviceName(std::string_view s);
// Address of the caller as the outer request saw it: for relay the first
// "X-Forwarded-For" element the relay asserts ("relay" without one); for a
// request from `trusted_front` the client address that front forwards
// (net::ClientAddress); otherwise the peer's host.
std::string OuterSourceIP(const net::ServerRequest& r, std::string_view trusted_front = {});
// The first 12 bytes of SHA-256("kestiva-live:" + user id) in hex.
std::string LiveKey(const std::string& user_id);

// Posts one message to a chat through the bot interface at `api_base`
// (15 s limit). Error texts never carry the request's address, which
// holds the token.
Error SendTelegramWith(const net::Client& client, const std::string& api_base, const Context& ctx,
                       std::string_view bot_token, std::string_view chat_id, std::string_view text);

inline constexpr int64_t kMaxBodyBytes = 69206016;       // 66 MiB
inline constexpr int64_t kInflightBudget = 146800640;    // 140 MiB
inline constexpr int64_t kInflightPerSource = 73400320;  // 70 MiB: room for one sealed envelope
inline constexpr int kBodiesPerSource = 8;

// The hub's Web Push key pair: made once, its private half sealed with the
// vault at rest; the phone companion's push sender signs with it.
class WebPushKeys {
 public:
  WebPushKeys(store::Store* store, vault::Sealer* sealer) : store_(store), sealer_(sealer) {}
  struct Pair {
    std::string public_key;   // uncompressed P-256 point, unpadded base64url
    vault::Secret private_key;  // the 32-byte scalar, unpadded base64url
  };
  Result<Pair> Keys();

 private:
  store::Store* store_;
  vault::Sealer* sealer_;
};
// An https address on one of the browsers' push services, at most 2048
// bytes, without user information.
bool ValidPushEndpoint(std::string_view url);
// Tests only: while on, the fake push service's "push.localhost" also
// counts as a push service (the HTTP client takes it for loopback).
void AllowTestPushHostForTesting(bool on);
// Base64url or standard base64 (padding optional) of exactly n bytes.
bool ValidPushKey(std::string_view text, size_t n);
// The waiting list's address test.
bool LooksLikeEmail(std::string_view s);

// Where a user's mail engine runs: here, or at `address` (the owner's
// internal endpoint); neither while the owner is changing.
struct EngineOwnerAnswer {
  bool here = false;
  std::string address;
};

// One address the hub serves for joining.
struct JoinAccount {
  std::string UserID;
  std::string Account;
};

class Server {
 public:
  // `New` of the Part: the store and the authentication service.
  Server(store::Store* store, auth::Service* auth);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Configuration, set before Handler and only read afterwards.
  store::Store* Store = nullptr;
  auth::Service* Auth = nullptr;
  vault::Sealer* Sealer = nullptr;
  EngineAPI* Engine = nullptr;
  // The mail, calendar and AI routes' engine (null: they answer 501 and
  // the provider push receivers are not registered).
  HubMailEngine* Mail = nullptr;
  // Replaces the mail feed's inline body source (tests): user, account,
  // Message-ID to (plain, HTML), or nullopt.
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string& user, const std::string& account,
                                                                   const std::string& message_id)>
      FeedBodyFetcher;
  api::E2E* E2E = nullptr;
  bool Debug = false;
  std::string AdminToken;
  std::string LocalAuthToken;
  std::string LocalUserID;
  // What each party may hold of the sealed channel's records (the shares,
  // shared_state.cc). An idempotency entry lives ten minutes after its
  // write, so a user's part is about 55 writes a second sustained, more
  // than all of a user's devices send together; open routes (pairing
  // claims, join codes, the waiting list) have no user: a small part per
  // source, and all sources together a bounded one. A hosted hub's users
  // each have a sixty-fourth of the replay store wherever they connect
  // from (65,536 keys, some 200 envelopes a second for five minutes), so
  // that the store fills only when many users send at full tilt at once.
  struct SealedLimits {
    size_t idem_user_entries = 32768;
    size_t idem_user_kept = 8 << 20;
    size_t idem_source_entries = 1024;
    size_t idem_source_kept = 1 << 20;
    size_t idem_open_entries = 16384;
    size_t idem_open_kept = 4 << 20;
    size_t replay_user_part = 64;
  };
  SealedLimits Limits;
  // The operator's token for the loopback routes of the status and user
  // sub-commands (empty: they are not registered unless local auth is on).
  std::string OperatorToken;
  std::set<std::string> BetaOrigins;
  std::string TurnstileSecret;
  std::string ReleasesDir;
  std::map<std::string, std::string> ChannelTokens;
  // The address of the front (a TLS proxy) this hub runs behind, whose
  // forwarded client address the per-source limits key by
  // (KESTIVA_TRUSTED_FRONT); empty: every limit keys by the peer.
  std::string TrustedFront;
  // Clock of the in-memory throttles, tickets and streams (tests).
  Clock* clock = &RealClock();
  // The live tickets' key when every process serving this address must
  // verify every ticket (derived from the vault key); empty: a random key
  // of this process.
  std::string LiveSecret;
  // Several processes on one store, each running the engines of some
  // users: the key (derived from the vault key) that signs the engine
  // routes handed to a user's owner, where that owner is, and what to do
  // when it did not answer (the next question asks the store again).
  // Empty key: nothing is handed over. Unset EngineOwner: no owner known.
  std::string EngineForwardKey;
  std::function<EngineOwnerAnswer(const std::string& user_id)> EngineOwner;
  // The owner EngineOwner named did not take a request; `why` says what
  // was met (the hook says so in the log, once a minute for each user).
  std::function<void(const std::string& user_id, const std::string& why)> EngineOwnerUnreachable;
  // The internal endpoints of the other processes running engines: a
  // provider's push names no user, so one admitted here is handed to them
  // too (each acts on the ids it knows).
  std::function<std::vector<std::string>()> EngineOwnerPeers;
  // Which process runs what, for the status route (unset: not shown).
  std::function<OrderedJson()> EngineOwners;

  // Hooks filled by the areas that own them; unset hooks are skipped.
  // Tells the relay that a live key has news (the relay's change notifier).
  std::function<void(const std::string& live_key)> RelayNotify;
  // After a user's set of mailboxes changed (a sign-in stored or deleted):
  // the relay is told at once, so that a device joining by one of them
  // finds this hub. Unset: nothing.
  std::function<void()> MailboxesChanged;
  // The user-alert path (Telegram); called on a background task.
  std::function<void(const std::string& user_id, const std::string& severity, const std::string& kind,
                     const std::string& message, const std::string& detail)>
      NotifyUserAlert;
  // Whether a later join request superseded the one a claim is bound to.
  std::function<bool(const std::string& join_bind)> JoinBindSuperseded;
  // A claim bound to a join request went through.
  std::function<void(const std::string& user_id, const std::string& join_bind, const std::string& device_id,
                     const std::string& device_name)>
      JoinClaimed;

  // Joining through the relay. The start-up sets the relay hooks, the
  // hub's relay address and the zone of the join mails when a relay is
  // configured; the optional hooks replace the engine and the store
  // (tests).
  std::function<Error(const Context&, const std::string& rid, const std::string& blob, const std::string& phase)>
      JoinAnswer;
  std::function<Error(const Context&, const std::string& rid)> JoinRelease;
  std::string JoinHubURL;
  std::string JoinLocation;  // IANA zone; empty: UTC
  std::function<Error(const std::string& user_id, const std::string& account, const std::string& raw,
                      const std::map<std::string, std::string>& props, const std::string& message_id)>
      JoinNotice;
  std::function<Error(const std::string& user_id, const std::string& account, const std::string& raw,
                      const std::string& message_id)>
      JoinCodeMail;
  std::function<std::optional<JoinAccount>(const std::string& address)> JoinOwner;
  std::function<std::vector<JoinAccount>()> JoinAccounts;
  Clock* JoinClock = nullptr;  // null: `clock`
  std::function<void(const std::string& rid)> JoinProcessed;
  // Whether the phone's snapshots, command execution and Web Push run here
  // ({"snapshots", "execution", "webPush"}), for the status output; unset:
  // the status says nothing of them.
  std::function<OrderedJson()> PhoneStatus;
  // The Web Push warning that a device joined (the phone push sender).
  std::function<void(const std::string& user_id, const std::string& rid, const std::string& device_name,
                     const std::string& how)>
      JoinPush;

  // Web Push keys (the start-up sets them when the vault opened and phone
  // push is on); without them the key and subscribe routes answer 501.
  std::shared_ptr<WebPushKeys> Push;
  // The waiting list's bot check: the verification endpoint (a setting),
  // its client (null: public addresses only) and its time limit.
  std::string TurnstileVerifyURL = "https://challenges.cloudflare.com/turnstile/v0/siteverify";
  std::shared_ptr<net::Client> TurnstileHTTP;
  Duration TurnstileTimeout = std::chrono::seconds(10);

  // Telegram alerts: the bot interface's base address (a setting), the
  // client that reaches it (null: one that reaches public addresses
  // only), and a replacement of the sender (tests).
  std::string TelegramAPIBase = "https://api.telegram.org";
  std::shared_ptr<net::Client> TelegramHTTP;
  std::function<Error(std::string_view token, std::string_view chat_id, std::string_view text)> SendTelegram;

  // Builds the chain once; later calls return the same handler.
  net::Handler Handler();
  // The budget the listening socket charges bodies against (also for the
  // relay tunnel, which reads its own bodies).
  std::shared_ptr<net::BodyBudget> BodyBudget();
  // Body limit of a request, judged from its head: its route's. Call
  // after Handler.
  size_t BodyLimit(const net::ServerRequest& head) const;
  // What the listening socket needs of this hub: the routes' body limits,
  // the in-flight budget, the hub's form of a 413, and no connection cap
  // per address behind a trusted front (every client comes from it). Call
  // after Handler; the options must not outlive the Server.
  void ConfigureListener(net::HttpServerOptions& o);

  // A user alert of the mail engine (its OnUserAlert): returns at once;
  // warnings and errors go to the user's Telegram chat in the background.
  void AlertUser(const std::string& user_id, const std::string& severity, const std::string& kind,
                 const std::string& message, const std::string& detail);

  // Tells every device of the user that something changed.
  void PublishNotify(const std::string& user_id);
  // Makes and escrows a data key for the user when none is escrowed.
  Result<bool> EnsureEscrowedUserKey(const std::string& user_id);
  // Records a hub event; a user's warnings and errors also alert.
  void Emit(const std::string& kind, const std::string& severity, const std::string& user_id,
            const std::string& message, const std::string& detail_json = "");
  // 409 reauth_required when the account's sign-in is dead.
  bool WriteReauthIfNeeded(net::ResponseWriter& w, const std::string& user_id, const std::string& account,
                           const Error& err);
  // The route table as registered (for tests and diagnostics).
  const std::vector<Route>& routes() const { return routes_; }

  // Route handlers.
  void healthz(net::ServerRequest& r, net::ResponseWriter& w);
  void robots(net::ServerRequest& r, net::ResponseWriter& w);
  void e2eConfig(net::ServerRequest& r, net::ResponseWriter& w);
  void e2eDispatch(net::ServerRequest& r, net::ResponseWriter& w);
  void startChallenge(net::ServerRequest& r, net::ResponseWriter& w);
  void verifyChallenge(net::ServerRequest& r, net::ResponseWriter& w);
  void sessionRefresh(net::ServerRequest& r, net::ResponseWriter& w);
  void pairNew(net::ServerRequest& r, net::ResponseWriter& w);
  void pairCode(net::ServerRequest& r, net::ResponseWriter& w);
  void pairClaim(net::ServerRequest& r, net::ResponseWriter& w);
  void notifyStream(net::ServerRequest& r, net::ResponseWriter& w);
  // The ticketed stream of a device that reaches this hub directly (behind
  // the relay, the relay serves the same path itself).
  void relayStream(net::ServerRequest& r, net::ResponseWriter& w);
  // The event stream of one subscriber of the notify hub: a user id, or a
  // live key's LiveSubscriber.
  void streamSignals(net::ServerRequest& r, net::ResponseWriter& w, const std::string& subscriber);
  static std::string LiveSubscriber(const std::string& live_key);
  void liveTicket(net::ServerRequest& r, net::ResponseWriter& w);
  void liveVerify(net::ServerRequest& r, net::ResponseWriter& w);
  void pushChanges(net::ServerRequest& r, net::ResponseWriter& w);
  void pullChanges(net::ServerRequest& r, net::ResponseWriter& w);
  void syncStatus(net::ServerRequest& r, net::ResponseWriter& w);
  void keysEscrow(net::ServerRequest& r, net::ResponseWriter& w);
  void keysEscrowStatus(net::ServerRequest& r, net::ResponseWriter& w);
  void keysPending(net::ServerRequest& r, net::ResponseWriter& w);
  void keysGrant(net::ServerRequest& r, net::ResponseWriter& w);
  void keysFor(net::ServerRequest& r, net::ResponseWriter& w);
  void devicesRevoke(net::ServerRequest& r, net::ResponseWriter& w);
  void devicesLeave(net::ServerRequest& r, net::ResponseWriter& w);
  void devicesRename(net::ServerRequest& r, net::ResponseWriter& w);
  void devicesCount(net::ServerRequest& r, net::ResponseWriter& w);
  void devicesList(net::ServerRequest& r, net::ResponseWriter& w);
  void localUserID(net::ServerRequest& r, net::ResponseWriter& w);
  void deleteAccount(net::ServerRequest& r, net::ResponseWriter& w);
  void presence(net::ServerRequest& r, net::ResponseWriter& w);
  void cacheBodyPut(net::ServerRequest& r, net::ResponseWriter& w);
  void cacheBodyGet(net::ServerRequest& r, net::ResponseWriter& w);

  // Standin credentials and user secrets.
  void putStandinCredential(net::ServerRequest& r, net::ResponseWriter& w);
  void putStandinCredentialMeta(net::ServerRequest& r, net::ResponseWriter& w);
  void deleteStandinCredential(net::ServerRequest& r, net::ResponseWriter& w);
  void standinCredentialPresent(net::ServerRequest& r, net::ResponseWriter& w);
  void fetchStandinCredential(net::ServerRequest& r, net::ResponseWriter& w);
  void standinAccounts(net::ServerRequest& r, net::ResponseWriter& w);
  void syncStandin(net::ServerRequest& r, net::ResponseWriter& w);
  void putUserSecret(net::ServerRequest& r, net::ResponseWriter& w);
  void userSecretPresent(net::ServerRequest& r, net::ResponseWriter& w);
  void fetchUserSecret(net::ServerRequest& r, net::ResponseWriter& w);
  void deleteUserSecret(net::ServerRequest& r, net::ResponseWriter& w);
  // A secret sealed to the device's own key (standard base64), or the
  // status and message of the refusal.
  struct Wrapped {
    std::string box;
    int status = 0;
    std::string message;
    Error store_error{};  // the store's, when the device's key could not be read
  };
  Wrapped wrapToDevice(const std::string& user_id, const std::string& device_id, std::string_view plain);

  // Joining.
  void joinForward(net::ServerRequest& r, net::ResponseWriter& w);
  void joinCode(net::ServerRequest& r, net::ResponseWriter& w);
  void joinList(net::ServerRequest& r, net::ResponseWriter& w);
  void joinDismiss(net::ServerRequest& r, net::ResponseWriter& w);
  void joinRemove(net::ServerRequest& r, net::ResponseWriter& w);
  void joinHeldList(net::ServerRequest& r, net::ResponseWriter& w);
  void joinFree(net::ServerRequest& r, net::ResponseWriter& w);
  bool joinBindSuperseded(const std::string& bind_tag);
  void joinClaimed(const std::string& user_id, const std::string& bind_tag, const std::string& device_id,
                   const std::string& device_name);
  TimePoint joinNow() const;
  struct JoinBook;
  JoinBook& joinBook();

  // Telegram alerts and the user's own events.
  void putTelegramConfig(net::ServerRequest& r, net::ResponseWriter& w);
  void getTelegramConfig(net::ServerRequest& r, net::ResponseWriter& w);
  void clearTelegramConfig(net::ServerRequest& r, net::ResponseWriter& w);
  void testTelegram(net::ServerRequest& r, net::ResponseWriter& w);
  void eventsMine(net::ServerRequest& r, net::ResponseWriter& w);
  void notifyUser(const std::string& user_id, const std::string& severity, const std::string& kind,
                  const std::string& message, const std::string& detail);
  bool allowNotify(const std::string& user_id, const std::string& severity);
  void logNotifyFailure(const std::string& user_id, const Error& err);
  Error sendTelegram(std::string_view token, std::string_view chat_id, std::string_view text);

  // The phone companion.
  void putLumbetSnapshot(net::ServerRequest& r, net::ResponseWriter& w);
  void getLumbetSnapshot(net::ServerRequest& r, net::ResponseWriter& w);
  void postLumbetCommand(net::ServerRequest& r, net::ResponseWriter& w);
  void getLumbetCommands(net::ServerRequest& r, net::ResponseWriter& w);
  void postLumbetResult(net::ServerRequest& r, net::ResponseWriter& w);
  void getLumbetResult(net::ServerRequest& r, net::ResponseWriter& w);
  void postLumbetLease(net::ServerRequest& r, net::ResponseWriter& w);
  void postLumbetRPC(net::ServerRequest& r, net::ResponseWriter& w);
  void postLumbetUpload(net::ServerRequest& r, net::ResponseWriter& w);
  // Web Push.
  void pushKey(net::ServerRequest& r, net::ResponseWriter& w);
  void pushSubscribe(net::ServerRequest& r, net::ResponseWriter& w);
  void pushUnsubscribe(net::ServerRequest& r, net::ResponseWriter& w);
  void pushStatus(net::ServerRequest& r, net::ResponseWriter& w);
  // The update channel.
  void updatesIndex(net::ServerRequest& r, net::ResponseWriter& w);
  void updatesIndexRedirect(net::ServerRequest& r, net::ResponseWriter& w);
  void updatesManifest(net::ServerRequest& r, net::ResponseWriter& w);
  void updatesSig(net::ServerRequest& r, net::ResponseWriter& w);
  void updatesArtifact(net::ServerRequest& r, net::ResponseWriter& w);
  void adminPutArtifact(net::ServerRequest& r, net::ResponseWriter& w);
  void adminListArtifacts(net::ServerRequest& r, net::ResponseWriter& w);
  void adminDeleteArtifact(net::ServerRequest& r, net::ResponseWriter& w);
  void adminPutManifest(net::ServerRequest& r, net::ResponseWriter& w);
  void adminPutManifestSig(net::ServerRequest& r, net::ResponseWriter& w);
  std::optional<std::string> channelDir(const std::string& channel) const;
  bool updatesAuthed(const net::ServerRequest& r, const std::string& channel) const;
  void serveChannelFile(net::ServerRequest& r, net::ResponseWriter& w, const std::string& relative,
                        const std::string& content_type, bool artifact);
  void storeUpload(net::ServerRequest& r, net::ResponseWriter& w, const std::string& subdir, const std::string& name);
  // Operators, the debug dashboard and the waiting list.
  void adminEvents(net::ServerRequest& r, net::ResponseWriter& w);
  void adminStatus(net::ServerRequest& r, net::ResponseWriter& w);
  void adminDeleteUser(net::ServerRequest& r, net::ResponseWriter& w);
  // The answer to an erase that committed, told of once (log and event).
  void answerErased(net::ResponseWriter& w, const store::Erasure& by);
  // The "user_deleted" event of an erasure.
  static store::Event erasedEvent(const store::Erasure& by);
  void debugPage(net::ServerRequest& r, net::ResponseWriter& w);
  void operatorStatus(net::ServerRequest& r, net::ResponseWriter& w);
  void operatorAddUser(net::ServerRequest& r, net::ResponseWriter& w);
  void debugStatus(net::ServerRequest& r, net::ResponseWriter& w);
  void debugClient(net::ServerRequest& r, net::ResponseWriter& w);
  void betaSignup(net::ServerRequest& r, net::ResponseWriter& w);
  void betaOptions(net::ServerRequest& r, net::ResponseWriter& w);
  // The admin token, from the "Authorization" header only.
  bool adminAuthed(const net::ServerRequest& r) const;
  // Stops the user's server-side sync, removes its mail data, then its
  // control rows and content database.
  Error purgeUserData(const std::string& user_id);
  void betaCORS(const net::ServerRequest& r, net::ResponseWriter& w);
  bool allowBeta(const std::string& client);
  bool verifyTurnstile(const std::string& token, const std::string& client);

  // Helpers of the pairing and key routes.
  std::optional<std::string> escrowedDEK(const std::string& user_id);
  void auditKeyServed(const std::string& kind, const std::string& user_id, const std::string& device_id,
                      const std::string& message);
  void pruneOldLumbets(const std::string& user_id, const std::string& device_id);
  void noteSeen(const std::string& user_id, const std::string& device_id);
  bool allowPairClaim(const std::string& source);
  void noteRefreshRejected();
  // Logs that `source` was turned away with `status` (for its rate, for
  // its full share of a store) and why: one line per source, status and
  // minute, counting the refusals it did not log.
  void noteRefusal(const std::string& source, int status, std::string_view why);
  // Logs that the store failed `what` ("sealed: replay record", a push of
  // records) for a request: a store that is away or full fails every
  // request the same way, so one line a minute for each `what`, with the
  // latest error and a count of the failures it did not log.
  void noteStoreFailure(std::string_view what, const Error& err);
  // Whether the line under `key` is due (none in the last minute); if not,
  // it is counted. `skipped`: those counted since the last line.
  bool lineDue(const std::string& key, int64_t* skipped);

  struct NotifyHub;
  struct Throttles;
  // The mail routes' shared state (mail_area.h), made with the handler.
  struct MailArea;
  std::shared_ptr<MailArea> mail_area;
  class Inflight;

 private:
  net::Handler requireAuth(const Route& route, net::Handler next);
  // The engine routes' hand-over (engine_forward.cc).
  // Serves `local` when this process runs the request's user's engine,
  // else hands the request to the owner.
  net::Handler toEngineOwner(net::Handler local);
  // Hands the request to the engine at `owner`; false when it did not
  // answer (nothing was written), with `failed` saying why and `silent`
  // set when the owner was alive to the network but answered nothing
  // (stopped, stuck), so that the hand-over was cut.
  bool forwardTo(net::ServerRequest& r, net::ResponseWriter& w, const std::string& owner, std::string& failed,
                 bool* silent = nullptr);
  // Whether the processes requests are handed to show they are alive
  // while a request waits for them (engine_forward.cc).
  struct OwnerWatch;
  struct OwnerWaiter;
  // Registers a hand-over to `owner` until the result goes; `cut` is
  // called, and the result marked, once the owner is found silent.
  std::shared_ptr<OwnerWaiter> watchOwner(const std::string& owner, CancelFunc cut);
  // Tells EngineOwnerUnreachable that the owner at `address` did not take
  // `what` (`why`: what the hand-over met), for its log.
  void ownerDidNotTake(const std::string& user, const std::string& address, const std::string& what,
                       const std::string& why);
  // An engine call made outside an engine route (a join's notice or code
  // mail, an operator's purge) for a user whose engine may run in another
  // process: false when it runs here (the caller calls the engine), true
  // once the owner carried it out at `target` with the JSON `body`, or
  // why it did not.
  Result<bool> callEngineOwner(const std::string& user_id, const std::string& target, const std::string& body);
  // Hands a provider push this process admitted to every other engine
  // process, in the background.
  void fanOutPush(const net::ServerRequest& r);
  // The owner's side of those calls (reached through the hand-over only).
  void addEngineCalls();
  void engineIn(net::ServerRequest& r, net::ResponseWriter& w);
  void serveGate(net::ServerRequest& r, net::ResponseWriter& w, const net::Handler& next);
  void Background(std::function<void()> task);
  // The state shared with the other processes of this store (null: this
  // process keeps it in memory), and what stands on it (shared_state.cc).
  store::SharedState* shared();
  // The shares of the replay store an envelope is charged to: by its
  // source, or by its user on a hosted hub, when its session resolves (an
  // empty user: it does not).
  std::vector<e2e::ReplayShare> replayShares(const std::string& source, const std::string& user_id) const;
  std::vector<e2e::ReplayShare> pairingShares(const std::string& source) const;
  // The user whose live end-to-end refresh token the body of a
  // /session/refresh carries; empty for none.
  std::string refreshUser(std::string_view body) const;
  // `durable` false: the envelope carries a write whose repeat leaves the
  // same state (Route::repeat_safe), whose record may reach the disk after
  // the answer. `unrecorded`, when given, is set when the store could not
  // record the key (the verdict is then kFull, though no share is).
  e2e::ReplayResult seenEnvelope(uint32_t kid, std::string_view enc, int64_t ts_ms, TimePoint now,
                                 const std::vector<e2e::ReplayShare>& shares, bool durable,
                                 bool* unrecorded = nullptr);
  // The highest stamp an earlier process of this hub may have taken (its
  // replay memory gone with it): stamps at or below are refused.
  Result<int64_t> stampHorizon();
  // Before a stamp above the kept ceiling is taken, the ceiling is raised
  // past it, durably.
  Error coverStamp(int64_t ts_ms);
  // Whether the route of `method` and `path` (one without parameters) is
  // repeat-safe.
  bool repeatSafe(const std::string& method, const std::string& path) const;
  // The shares of the idempotency records a write is charged to: its
  // user's, or for an open route its source's and all open routes'.
  std::vector<e2e::IdemShare> idemShares(const std::string& source, const std::string& user_id) const;
  e2e::IdemOutcome idemBegin(const std::string& key, TimePoint now, bool durable, e2e::IdemResult* kept,
                             const std::vector<e2e::IdemShare>& shares);
  void idemFinish(const std::string& key, const e2e::IdemResult* answer, TimePoint now,
                  const std::vector<e2e::IdemShare>& shares);
  void idemForget(const std::string& key);
  // Opens the idempotency entry of a write to an open route inside the
  // sealed channel (authenticated routes open theirs in requireAuth).
  net::Handler openIdempotent(net::Handler next);
  // Answers from an entry that was not newly started; false when the
  // request is to run (`key` then goes to the slot).
  bool answerFromIdem(net::ResponseWriter& w, IdemSlot& slot, const std::string& key);
  void deliverNotify(const std::string& user_id);
  // This process: the store, its part in a shared store and which process
  // runs which users' engines (operator.cc).
  OrderedJson processStatus() const;
  void listenShared();
  void stopSharedListener();
  std::once_flag shared_listen_once_;
  bool shared_listening_ = false;
  // Fills the hooks the hub's own areas serve (joining, alerts) when a
  // caller left them unset; stops their background work.
  void installAreaHooks();
  void stopAreas();
  struct JoinParsed;
  void processJoin(const std::string& rid, const JoinParsed& req);
  Error postJoinAnswer(const Context& ctx, const std::string& rid, const std::string& blob, TimePoint base);
  void postDecoy(const Context& ctx, const std::string& rid, TimePoint base);
  void joinAutoApprove(const Context& ctx, const store::JoinPending& p, const std::string& key);
  void joinCloseSuperseded(const std::string& rid, const std::string& user_id, const std::string& account);
  bool joinRowSuperseded(const std::string& rid);
  std::optional<JoinAccount> joinOwner(const std::string& address);
  std::vector<JoinAccount> joinAccounts();
  std::optional<JoinAccount> joinOwnerByTag(const std::string& tag, const std::string& nonce);
  Error placeJoinNotice(const std::string& user_id, const std::string& account, const std::string& raw,
                        const std::map<std::string, std::string>& props, const std::string& message_id);
  Error sendJoinCodeMail(const std::string& user_id, const std::string& account, const std::string& raw,
                         const std::string& message_id);
  void releaseJoinSlot(const std::string& rid);
  void joinHeldPut(const std::string& rid, const std::string& user_id, const std::string& account,
                   const std::string& device_name, TimePoint created, TimePoint hold_until);
  void joinHeldDrop(const std::string& rid);
  void joinHeldDropBefore(const std::string& user_id, const std::string& account, TimePoint before,
                          const std::string& kept);
  // Whether the request waits (not done, not expired) for this user.
  Result<bool> joinLive(const std::string& user_id, const std::string& rid, TimePoint now);
  // Runs fn on a task of the join book, waited for when the book goes.
  void joinTask(std::function<void(const Context&)> fn);

  std::once_flag built_;
  net::Handler handler_;
  net::Router router_;
  // The engine routes without their sessions' check, for those handed over.
  net::Router engine_router_;
  net::Handler engine_handler_;
  std::vector<Route> routes_;
  std::map<std::string, const Route*> by_pattern_;  // filled with routes_, read-only after
  std::unique_ptr<NotifyHub> notify_;
  std::unique_ptr<Throttles> throttles_;
  std::shared_ptr<Inflight> inflight_;

  std::once_flag live_once_;
  std::string live_secret_;

  std::mutex key_audit_mu_;  // guards key_served_at_, unseal_fail_at_
  std::map<std::string, int64_t> key_served_at_;
  int64_t unseal_fail_at_ = 0;
  std::mutex seen_mu_;  // guards seen_at_
  std::map<std::string, int64_t> seen_at_;
  std::mutex refresh_reject_mu_;  // guards refresh_rejects_, refresh_reject_at_
  int64_t refresh_rejects_ = 0;
  int64_t refresh_reject_at_ = 0;
  bool refresh_reported_ = false;

  // Alerts run here, one after another, so emit never waits for them and
  // nothing outlives the Server.
  Channel<std::function<void()>> tasks_{256};
  std::thread worker_;

  // Long polls waiting for a phone's result: 24 on the hub, 4 a user.
  struct LongPollLimiter {
    static constexpr int kTotal = 24;
    static constexpr int kPerUser = 4;
    std::mutex mu;  // guards total, per_user
    int total = 0;
    std::map<std::string, int> per_user;
    bool acquire(const std::string& user_id);
    void release(const std::string& user_id);
  };
  LongPollLimiter long_polls_;
  std::mutex debug_mu_;  // guards debug_clients_
  std::map<std::string, OrderedJson> debug_clients_;

  std::mutex notify_mu_;  // guards notify_last_sent_, notify_log_at_
  std::map<std::string, TimePoint> notify_last_sent_;
  std::map<std::string, TimePoint> notify_log_at_;

  std::once_flag join_once_;
  std::shared_ptr<JoinBook> join_;
  std::once_flag owner_watch_once_;
  std::shared_ptr<OwnerWatch> owner_watch_;

 public:
  // Live tickets, exposed for tests: sign (live key, expiry ms) and verify
  // (ticket, now ms).
  std::string SignTicket(const std::string& live_key, int64_t expiry_ms);
  std::optional<std::string> VerifyTicket(const std::string& ticket, int64_t now_ms);
};

}  // namespace kestiva::server::api
