// The hub's end of the relay service: the outbound tunnel on which the relay
// pushes the requests that reach the hub's public address, the registration
// that gives the hub that address, and the one-off posts (join answers,
// leaving the directory, change notifications).
//
// The tunnel is the shared relay tunnel client (core/relaytunnel) with the
// hub's part added: a "cert" event carries the hub's ownership certificate,
// a refused stream tries the reclaim, the mailbox report names the hub, and
// each relayed request is counted as the relay's. Bodies held by the
// tunnel's workers share one process-wide byte budget; past it a request is
// answered 503 "hub busy" like the 65th concurrent one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"
#include "core/net/http_handler.h"
#include "core/relaytunnel/relaytunnel.h"

namespace kestiva::server::relayagent {

// How the hub describes itself in the mailbox report.
struct HubLabel {
  std::string Platform;    // "linux"
  std::string Kind;        // "desktop-local" or "self-hosted"
  std::string AppVersion;  // the build version
};
HubLabel DefaultLabel(const std::string& app_version);

struct Config {
  std::string RelayURL;
  std::string TunnelID;
  std::string Token;  // empty: no authorisation, no mailbox reports, no reclaim
  std::function<std::vector<std::string>()> Mailboxes;
  // Fired when the hub's mailboxes change, for a report at once.
  std::shared_ptr<relaytunnel::ReportTrigger> ReportNow;
  std::optional<HubLabel> Label;
  std::function<void()> OnConnect;
  std::function<void(const Error&)> OnDisconnect;
  std::string CertPath;  // empty: no certificate storage, no reclaim
  // The old relays' query-parameter form of the token, tried after a 401
  // only when this is set: a token in a URL leaks into logs on the way.
  bool AllowLegacyToken = false;
  // Extra CA bundle for an https relay with a private CA (tests).
  std::string CAFile;
};

// Fixed errors, compared with Is().
extern const Error ErrEmptyRelayURL;       // "relayagent: empty RelayURL"
extern const Error ErrEmptyTunnelID;       // "relayagent: empty TunnelID"
extern const Error ErrRelayNotAbsolute;    // "relayagent: RelayURL must be absolute (scheme + host)"
extern const Error ErrUnauthorized;        // "relayagent: relay refused the hub credentials (401)"
extern const Error ErrNoReclaim;           // "relay does not support hub reclaim"
extern const Error ErrLeaveUnsupported;    // "relayagent: relay does not support POST /hub/leave"
extern const Error ErrLeaveUnauthorized;   // "relayagent: relay rejected the hub credentials for POST /hub/leave"
extern const Error ErrLeaveNeedsIdentity;  // "relayagent: Leave needs the hub id and token"

// Limits of the tunnel; tests shorten the timings.
struct Tuning {
  int workers = 64;
  Duration idle = std::chrono::seconds(90);
  Duration first_delay = std::chrono::seconds(1);
  Duration max_delay = std::chrono::seconds(30);
  Duration report_every = std::chrono::seconds(180);
  Duration reclaim_every = std::chrono::seconds(300);
  size_t max_line = 93323264;
};

// The busy answers in flight and the bytes of relayed bodies held, shared by
// every tunnel of the process.
using ProcessLimits = relaytunnel::ProcessLimits;
ProcessLimits& Limits();

// Keeps the tunnel up until ctx ends; returns the context's error then, or
// at once a configuration error.
Error Run(const Context& ctx, net::Handler handler, Config cfg, const Tuning& tuning = {});

// ---- registration, certificate, hub information

// A usable identity from the credentials file, registering at the relay
// when there is none for the wanted environment. Returns (id, token).
Result<std::pair<std::string, std::string>> EnsureHubRegistration(const std::string& relay_url,
                                                                  const std::string& creds_path,
                                                                  const std::string& env, Duration timeout,
                                                                  const std::string& ca_file = "");
using HubCreds = relaytunnel::Identity;
// A valid identity file only.
inline std::optional<HubCreds> ReadHubCreds(const std::string& path) { return relaytunnel::ReadIdentity(path); }
// "dev" and "push" as written; anything else is "prod".
using relaytunnel::NormalizeEnv;
// A hub id the relay may hand out: 1 to 63 of [a-z0-9-].
inline bool ValidHubID(std::string_view id) { return relaytunnel::ValidID(id); }
// A token: printable ASCII without blanks.
using relaytunnel::ValidToken;
// "https://" + id + "." + the relay's host (with its port).
std::string HubURL(const std::string& id, const std::string& relay_url);
using relaytunnel::RelayHost;
// (hub id, hub URL) of "hub-info.json".
Result<std::pair<std::string, std::string>> ReadHubInfo(const std::string& data_dir);
Error WriteHubInfo(const std::string& data_dir, const std::string& id, const std::string& relay_url);

std::string TokenSHA256(const std::string& token);
bool CertMatches(const std::string& cert, const std::string& id, const std::string& token);
std::string ReadCert(const std::string& path, const std::string& id, const std::string& token);
Error SaveCert(const std::string& path, const std::string& id, const std::string& token, const std::string& cert);
Error ReclaimHub(const Context& ctx, const std::string& cert, const std::string& relay_url, const std::string& id,
                 const std::string& token, const std::string& ca_file = "");

// "?token=" / "&t=" values become "[redacted]"; RedactErr also drops the
// query of a URL in an error's text and the secret itself.
using relaytunnel::RedactErr;
using relaytunnel::RedactSecrets;

// ---- join posts, leaving, change notifications

Error PostJoinAnswer(const Context& ctx, const std::string& request_id, const std::string& blob,
                     const std::string& phase, const Config& cfg);
Error PostJoinRelease(const Context& ctx, const std::string& request_id, const Config& cfg);
// Number of directory claims removed.
Result<int64_t> Leave(const Context& ctx, bool deregister, const Config& cfg);
bool LeaveDone(const Error& err);
std::string RelayBaseFromHubURL(const std::string& id, const std::string& hub_url);

// Collects live keys for 150 ms and posts them to <relay>/agent/notify. A
// post the relay did not take (no answer, a 5xx or 429) is made again, after
// 1 s and then twice as long each time up to `retry_max`, with what came
// meanwhile: a phone never misses a change for a lost post.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  static Result<std::shared_ptr<Notifier>> New(const Config& cfg, Duration debounce = std::chrono::milliseconds(150),
                                               Duration retry_max = std::chrono::seconds(30));
  ~Notifier();
  void Notify(const std::string& key);
  // Waits for the flushes under way (tests and shutdown).
  void Close();

 private:
  Notifier() = default;
  void Flush();
  // Puts the keys of a post the relay did not take back, for the next one.
  void Again(std::vector<std::string> keys);

  std::string url_;
  std::string token_;
  bool allow_legacy_ = false;
  std::atomic<bool> legacy_{false};
  net::Client client_;
  Duration debounce_{};
  Duration retry_max_{};
  Context life_;  // ends with Close: a wait before posting again ends with it
  CancelFunc stop_;
  std::mutex mu_;  // guards pending_, armed_, closed_, retry_
  std::set<std::string> pending_;
  bool armed_ = false;
  bool closed_ = false;
  Duration retry_{};  // the wait before the next post again; zero after one the relay took
  std::shared_ptr<void> flushes_;  // the flush tasks, joined by Close
};

// The client every relay request uses except the notifier's: no overall
// limit, 15 s to connect and for the handshake, keep-alive 30 s.
using relaytunnel::RelayClient;

}  // namespace kestiva::server::relayagent
