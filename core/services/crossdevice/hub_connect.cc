// Bringing this desktop to a hub: connection links (built here for the
// user's other devices), probing a hub, connecting with an access token or
// claiming a pairing code against a pinned key, the current hub as the
// settings show it, and one account moved to cloud mode on it.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/accounts.h"
#include "core/e2e/config.h"
#include "core/keys/bytes.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/router.h"
#include "core/services/crossdevice/service.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::crossdevice {

namespace {

// ProbeServer sets this both on the request and on the context around it.
constexpr Duration kProbeLimit = std::chrono::seconds(5);
constexpr Duration kPinLimit = std::chrono::seconds(20);
constexpr char kNoService[] = "remotehub: nil cross-device service";
constexpr char kEmptyAddress[] = "remotehub: hub address is empty";

std::string CleanURL(std::string_view url) {
  std::string out(TrimSpace(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Without an address there is no link at all, even if a code is given. The code goes into the
// fragment, a part of the URL that HTTP clients don't send to the server.
std::string buildConnectLink(std::string_view url, std::string_view code) {
  std::string link = CleanURL(url);
  if (link.empty()) return "";
  if (std::string c(TrimSpace(code)); !c.empty()) link += "#code=" + c;
  return link;
}

std::string buildConnectLinkPin(std::string_view url, std::string_view code, std::string_view pin) {
  std::string link = buildConnectLink(url, code);
  const std::string key(TrimSpace(pin));
  if (link.empty() || key.empty()) return link;
  // A '#' is already there when a code was added, so the key joins with '&'; without a code it
  // opens the fragment itself. Code "A" and key "K" give "#code=A&pk=K", no code gives "#pk=K".
  return link + (link.find('#') == std::string::npos ? "#pk=" : "&pk=") + key;
}

nlohmann::json ConnectLinkJSON(const CrossDeviceSyncService::ConnectLink& l) {
  return {{"url", l.url}, {"code", l.code}, {"pk", l.pin}};
}

std::string CrossDeviceSyncService::hubOwnURL() {
  const std::string id = readRelayHubID(RelayCredsPath);
  const std::string host = relayHost(RelayURL);
  if (id.empty() || host.empty()) return "";
  return "https://" + id + "." + host;
}

// The address is checked before a pairing code is minted, so an unreachable computer leaves no
// unused code behind. If the hub's own key can't be had, the invite still succeeds, with a link
// that has no key and an empty fingerprint.
Result<CrossDeviceSyncService::ConnectInvite> CrossDeviceSyncService::GenerateConnectInvite(const Context& ctx) {
  const std::string own = hubOwnURL();
  if (own.empty()) {
    return Fail(Error::New("this computer is not reachable as a hub yet \xE2\x80\x94 turn on Cross Device Sync first"));
  }
  auto code = mintPairingCode(ctx, false);
  if (!code) return Fail(code.error());
  ConnectInvite out;
  auto pin = ownHubPin();
  if (!pin) {
    out.Link = buildConnectLink(own, *code);
    return out;
  }
  out.Link = buildConnectLinkPin(own, *code, keys::Base64URL(pin->key));
  out.Fingerprint = e2e::Fingerprint(pin->key);
  return out;
}

Result<std::string> CrossDeviceSyncService::GenerateConnectLink(const Context& ctx) {
  auto invite = GenerateConnectInvite(ctx);
  if (!invite) return Fail(invite.error());
  return invite->Link;
}

// Asks /healthz and saves neither address nor token, so it can run before a hub is adopted. A
// blank token sends no Authorization header. Any status outside 200 to 299 counts as failure.
Error CrossDeviceSyncService::ProbeServer(const std::string& url_in, const std::string& token) {
  const std::string url = CleanURL(url_in);
  if (url.empty()) return Error::New(kEmptyAddress);
  net::Request req;
  req.method = "GET";
  req.url = url + "/healthz";
  req.timeout = kProbeLimit;
  if (std::string t(TrimSpace(token)); !t.empty()) req.headers.Set("Authorization", "Bearer " + t);
  // Built on the background context because the method gets none from its caller; the time limit
  // is what ends a hanging probe.
  auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), kProbeLimit);
  Result<net::Response> resp = Fail(Error::New("no transport"));
  // A sealed hub is reached through the router, which must know the address before the round trip.
  // Other hubs use the plain transport beneath it.
  if (sealsHub(url)) {
    Router().Register(this, url);
    resp = Router().RoundTrip(ctx, std::move(req));
  } else {
    resp = Router().base()->RoundTrip(ctx, std::move(req));
  }
  cancel();
  if (!resp) {
    // Looked at first, so that a problem with the hub's key is reported as such and not as a hub
    // that could not be reached.
    if (Error trust = hubTrustError(resp.error())) return trust;
    return Wrap("could not reach the hub at " + url, resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    return Errorf("the hub at %s returned status %d", url.c_str(), resp->status);
  }
  return {};
}

Error CrossDeviceSyncService::ConnectToHub(const std::string& url_in, const std::string& token_in) {
  if (!DB) return Error::New(kNoService);
  const std::string url = CleanURL(url_in);
  const std::string token(TrimSpace(token_in));
  if (url.empty()) return Error::New(kEmptyAddress);
  if (token.empty()) return Error::New("remotehub: access token is empty");
  // An access token alone brings no key for a sealed hub. Without a stored pin the user has to
  // come through a connection link, so this stops before any request is made.
  if (sealsHub(url) && !hubPin(url)) {
    return Error::New(
        "connect with a connection link from your server first \xE2\x80\x94 this device does not hold your server's "
        "key yet");
  }
  // The probe comes before anything is saved: a wrong address or a refused token leaves the
  // current hub settings untouched.
  if (Error e = ProbeServer(url, token)) return e;
  if (Error e = SetServerURL(url)) return e;
  if (Error e = storeTokens(token, "")) return e;
  if (HubConnected) HubConnected();
  return {};
}

Error CrossDeviceSyncService::claimHubWithPin(const Context& ctx, const std::string& url_in, const std::string& code_in,
                                              const std::string& pin) {
  if (!DB) return Error::New(kNoService);
  const std::string url = CleanURL(url_in);
  const std::string code(TrimSpace(code_in));
  if (url.empty()) return Error::New(kEmptyAddress);
  if (code.empty()) return Error::New("remotehub: connection code is empty");
  // A claim the hub refuses leaves this device as it was: the key pinned
  // for the address and the hub it used before.
  const std::optional<HubPinRecord> old_pin = storedPinRecord(url);
  const std::string old_url = Setting("crossdevice.server_url");
  const bool sealed = sealsHub(url);
  // Set once pinning has succeeded, so that undo puts back a pin only if this claim replaced it.
  bool pinned = false;
  // Hands back the error it was given, so callers can return it directly. Trouble while undoing is
  // logged and does not hide the reason the claim failed.
  auto undo = [&](const Error& err) {
    if (pinned) {
      if (Error e = restorePinRecord(url, old_pin)) Logf("crossdevice: undo the pin of %s: %s", url.c_str(), e.Message().c_str());
    }
    if (Setting("crossdevice.server_url") != old_url) {
      if (Error e = db::SetAppSetting(*DB, "crossdevice.server_url", old_url, false)) {
        Logf("crossdevice: put back the sync server address: %s", e.Message().c_str());
      }
    }
    return err;
  };
  // The key is pinned before the address is saved and the code is claimed, so the claim already
  // runs against the pinned key.
  if (sealed) {
    Router().Register(this, url);
    auto [pin_ctx, cancel] = WithTimeout(services::BackgroundContext(), kPinLimit);
    auto got = pinHubFromLink(pin_ctx, url, code, pin);
    cancel();
    // Returned without undo: at this point pinned is still false and the address has not been
    // written.
    if (!got) return got.error();
    pinned = true;
    updateHubOp(hubStep("signin", "Signing in to " + hubHost(url)));
    // Session state from before the new pin is dropped. The lock ends with this block and is not
    // held during SetServerURL or PairClaim.
    std::lock_guard lk(e2e_mu_);
    e2e_state_.clear();
  }
  if (Error e = SetServerURL(url)) return undo(e);
  if (!sealed) updateHubOp(hubStep("signin", "Signing in to " + hubHost(url)));
  if (Error e = PairClaim(ctx, code)) return undo(e);
  return {};
}

Error CrossDeviceSyncService::ConnectToHubWithPin(const Context& ctx, const std::string& url, const std::string& code,
                                                  const std::string& pin) {
  if (Error e = claimHubWithPin(ctx, url, code, pin)) return e;
  if (HubConnected) HubConnected();
  return {};
}

// Reduces the mode to two values for the first field: "remote_hub" becomes "hub", anything else
// "local". The last field keeps the exact mode.
CrossDeviceSyncService::SyncServerInfoResult CrossDeviceSyncService::SyncServerInfo() {
  const Mode m = DeviceSyncMode();
  return {m.mode == "remote_hub" ? "hub" : "local", m.url, m.hub_id, m.mode};
}

// A failed probe returns at once and leaves the recorded reachability error alone. After a good
// one the error is cleared, the next probe is forced, and a stream silent for 75 seconds is
// dropped before the nudge, so the woken work finds all of this in place.
Error CrossDeviceSyncService::TestCurrentServer() {
  if (!DB) return Error::New(kNoService);
  if (Error e = ProbeServer(BaseURL(), Bearer())) return e;
  setReachErr({});
  force_probe_.store(true);
  DropStreamIfSilentFor(std::chrono::seconds(75));
  nudge();
  return {};
}

// Can be called repeatedly: an account already in cloud mode returns true without a request to the
// hub.
Result<bool> CrossDeviceSyncService::EnsureRemoteProvision(const Context& ctx, int64_t account_id) {
  if (!DB) return Fail(Error::New(kNoService));
  if (TrimSpace(BaseURL()).empty() || TrimSpace(Bearer()).empty()) {
    return Fail(Error::New("no hub is connected \xE2\x80\x94 connect to your Kestiva server first"));
  }
  auto a = db::GetAccount(*DB, account_id);
  if (!a) return Fail(a.error());
  if (a->CloudMode) return true;
  if (Error e = EnableCloudSync(ctx, account_id)) return Fail(e);
  // Read again because the first copy dates from before the move; the result is the flag as now
  // stored.
  auto after = db::GetAccount(*DB, account_id);
  if (!after) return Fail(after.error());
  return after->CloudMode;
}

}  // namespace kestiva::services::crossdevice
