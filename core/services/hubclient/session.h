// The device's session with its sync server (the hub) as every area that
// calls the hub sees it: where the hub is, the bearer token of the session,
// its renewal after a refused token, the address under which the hub knows
// an account, whether the hub is reachable, and the wake-up of the sync
// loop.
//
// HubSession is the seam the cross-device engine fills in. Until it runs,
// SettingsHubSession reads the hub's address and the session token from the
// app settings the pairing stores ("crossdevice.server_url",
// "crossdevice.access_token") and the switch "crossdevice_sync.enabled".
// Callers hold the interface only, so the engine's session replaces it
// without a change to them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::net {
class RoundTripper;
}
namespace kestiva::events {
class Emitter;
}

namespace kestiva::services::hubclient {

// "can't reach the sync server — is it running?": the hub could not be
// reached (no answer, or no hub configured). Tested for by identity; the
// network failure travels beside it as an Unreachable payload.
extern const Error kErrHubUnreachable;

struct Unreachable {
  std::string detail;  // the network failure's text
};
// kErrHubUnreachable with `cause` as its Unreachable payload.
Error UnreachableError(const Error& cause);

// The hub answered with a status other than 2xx.
struct HubStatus {
  int status = 0;
  std::string body;         // the first 1,024 bytes, cut on a character boundary
  std::string retry_after;  // the Retry-After header, when sent
};
// The status of a hub answer along the error's chain; 0 when there is none.
int StatusCode(const Error& err);
const HubStatus* FindHubStatus(const Error& err);
// "sync server returned %d" carrying the status.
Error StatusError(int status, std::string body, std::string retry_after);
// The hub's own words for a refused request: the "message" of its JSON
// answer, else its answer when that is one short line of plain text; ""
// when the answer says nothing a user can read (no status, a proxy's page,
// a bare error code).
std::string HubReason(const Error& err);

class HubSession {
 public:
  virtual ~HubSession() = default;
  // The hub's base address without a trailing "/"; "" when this device
  // uses no hub.
  virtual std::string BaseURL() = 0;
  // The session's bearer token; "" when the device holds no session.
  virtual std::string Bearer() = 0;
  // After the hub refused `refused_token` (401): renews the session, or
  // finds it renewed already by another caller. An error is returned to
  // the caller instead of a second try.
  virtual Error Renew(const Context& ctx, const std::string& refused_token) = 0;
  // The installation's cross-device switch.
  virtual bool SyncEnabled() = 0;
  // The address under which the hub knows the account (as stored).
  virtual Result<std::string> AccountAddress(int64_t account_id) = 0;
  // Records the outcome of a request: an unreachable hub, or (empty error)
  // a reachable one.
  virtual void SetReachable(const Error& err) = 0;
  virtual bool Reachable() = 0;
  // Wakes the sync loop without waiting.
  virtual void WakeSync() = 0;
  // Drops the live notification stream when it has been silent for `d`, so
  // that it re-dials; false when nothing was dropped.
  virtual bool DropStreamIfSilentFor(Duration d) = 0;
  // What carries this session's requests: the engine's router, which seals
  // every request to a remote hub. Null: a plain exchange, which the
  // request routines allow only with a hub on this computer.
  virtual std::shared_ptr<net::RoundTripper> Transport() { return nullptr; }

  // A hub address and a session token are both there.
  bool HasSession() { return !BaseURL().empty() && !Bearer().empty(); }
};

// The interim session over the app settings. Renewal has no grant to use:
// it re-reads the stored token (the pairing may have replaced it) and lets
// the request try once more. Reachability changes are logged and sent to
// the page as "cloud:health" {reachable, message}.
class SettingsHubSession final : public HubSession {
 public:
  SettingsHubSession(std::shared_ptr<db::Database> db, std::shared_ptr<events::Emitter> events);

  std::string BaseURL() override;
  std::string Bearer() override;
  Error Renew(const Context& ctx, const std::string& refused_token) override;
  bool SyncEnabled() override;
  Result<std::string> AccountAddress(int64_t account_id) override;
  void SetReachable(const Error& err) override;
  bool Reachable() override;
  void WakeSync() override;
  bool DropStreamIfSilentFor(Duration d) override;

  // What a wake-up does (the sync loop's trigger); unset: nothing.
  std::function<void()> OnWake;

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<events::Emitter> events_;
  std::mutex mu_;  // guards reachable_
  bool reachable_ = true;
};

}  // namespace kestiva::services::hubclient
