// The sealed channel to a remote hub: the process-wide router, the pinned
// identity keys of the hubs, the channel's trust state as the user sees it,
// and the repair of a broken trust with a fresh connection link.
#include "core/services/crossdevice/router.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/e2e/config.h"
#include "core/events/emitter.h"
#include "core/keys/bytes.h"
#include "core/metasync/metasync.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/service.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::crossdevice {

// Marks a session the hub answered 401 with the legacy marker. RouteTrip raises it, StateFor turns
// it into "legacy_session", and hubTrustError swaps it for kErrLegacySession, whose sentence the
// user gets to read.
const Error kErrLegacyRefused = Error::New("e2e: the sync server refused a legacy session");

namespace {

// RouteTrip cuts a 401 body to this many bytes before searching it for the legacy marker, and the
// caller receives the shortened body too.
constexpr size_t kMaxUnauthorizedBody = 4096;

// One lock serves all service instances of the process. It is not recursive: code that holds it
// must not call hubPin, saveHubPin or another method that takes it, or it deadlocks.
std::mutex& PinMu() {
  static std::mutex mu;  // guards every read-modify-write of "crossdevice.e2e_pins"
  return mu;
}

// The lambda takes unsigned char because passing a negative char to tolower is undefined, and
// bytes of UTF-8 text can be negative.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trimmed(std::string_view url) {
  std::string t(TrimSpace(url));
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

// A record with another source, or with none, counts as no pin in hubPin, although it stays in the
// setting and storedPinRecord still returns it.
bool ValidSource(const std::string& s) { return s == "link" || s == "loopback" || s == "verified" || s == "manual"; }

// The path of a URL (from the first "/" after the authority), without
// query or fragment.
std::string UrlPath(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return "";
  std::string_view rest = url.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// The limit of a hub request that names none of its own. The client has
// no overall limit, so that a request with a longer one of its own (the
// hub's mail search, its AI routes) is not cut at this one.
constexpr Duration kDefaultHubRequestLimit = std::chrono::seconds(45);

net::Client& PlainClient() {
  static net::Client client([] {
    net::ClientOptions o = net::Transport();
    o.control = {};  // the user's own server, often on loopback or the LAN
    o.timeout = Duration::zero();
    return o;
  }());
  return client;
}

net::Client& StreamingClient() {
  static net::Client client([] {
    net::ClientOptions o = net::Transport();
    o.control = {};
    o.timeout = Duration::zero();  // the stream's context ends it
    return o;
  }());
  return client;
}

// Lends one long-lived client to the router and supplies a time limit where the request has none.
// It does not own the client, which must outlive it; the two used here are function statics.
class SharedRoundTripper final : public net::RoundTripper {
 public:
  SharedRoundTripper(net::Client& c, Duration default_limit) : c_(c), default_limit_(default_limit) {}
  Result<net::Response> RoundTrip(const Context& ctx, net::Request req) override {
    // With the 45-second default, a request asking for 120 seconds keeps its 120 and one with zero
    // gets 45. The streaming instance has a default of zero, so its requests stay without a limit.
    if (req.timeout <= Duration::zero()) req.timeout = default_limit_;
    return c_.Do(ctx, std::move(req));
  }

 private:
  net::Client& c_;
  Duration default_limit_;
};

// The pins a route's sealed transport reads and, after a proven rotation,
// updates: always those of the route's base URL.
class RoutePins final : public e2e::PinStore {
 public:
  RoutePins(CrossDeviceSyncService* svc, std::string base) : svc_(svc), base_(std::move(base)) {}
  // The pin is read from the settings on each call, so a pin replaced in the meantime is used at
  // once. The id argument is ignored because the route's base URL decides which pin applies.
  Result<std::string> Pin(const std::string&) override {
    auto p = svc_->hubPin(base_);
    if (!p) return Fail(e2e::ErrNoPinnedKey);
    return p->key;
  }
  // A rotation replaces just the key: hub id and source carry over, so a "verified" pin stays
  // "verified". saveHubPin then resets this route, which takes the route's mutex, so the caller
  // must not be holding it.
  Error UpdatePin(const std::string&, const std::string& key) override {
    auto old = svc_->hubPin(base_);
    return svc_->saveHubPin(base_, old ? old->record.HubID : "", key, old ? old->record.Source : "link");
  }

 private:
  CrossDeviceSyncService* svc_;
  std::string base_;
};

// The user's sentence for a failure of the channel's trust, else the
// failure itself.
Error TrustOr(const Error& err) {
  // hubTrustError returns an empty error for a cause it does not know, such as a timeout, and that
  // cause must then reach the caller unchanged.
  Error trust = hubTrustError(err);
  return trust ? trust : err;
}

}  // namespace

std::string hubKey(std::string_view url) {
  std::string t(TrimSpace(url));
  size_t scheme = t.find("://");
  std::string host = scheme == std::string::npos ? "" : hubHost(t);
  // Text that does not split into scheme and host still gets a stable key: the whole of it
  // lowered, without trailing slashes, so "MyHub/" becomes "myhub".
  if (scheme == std::string::npos || scheme == 0 || host.empty() || host == t) {
    std::string out = Lower(t);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  }
  std::string path = UrlPath(t);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return Lower(t.substr(0, scheme)) + "://" + Lower(host) + path;
}

HubRouter::HubRouter(std::shared_ptr<net::RoundTripper> base, std::shared_ptr<net::RoundTripper> stream)
    : base_(std::move(base)), stream_(std::move(stream)) {}

HubRouter& Router() {
  static HubRouter router(std::make_shared<SharedRoundTripper>(PlainClient(), kDefaultHubRequestLimit),
                          std::make_shared<SharedRoundTripper>(StreamingClient(), Duration::zero()));
  return router;
}

// This is the bare client: requests sent through it pass neither the route matching and sealing
// nor the 45-second default.
const net::Client& HubTransportClient() { return PlainClient(); }

// Binds a service to the route for its hub. The common case, already bound, needs just the shared
// lock; otherwise the map is looked up again under the exclusive lock, since another thread may
// have added the route in between. The locks are taken in the order mu_, then the route's mutex.
std::shared_ptr<HubRouter::Route> HubRouter::Register(CrossDeviceSyncService* svc, const std::string& url) {
  const std::string key = hubKey(url);
  {
    std::shared_lock lk(mu_);
    if (auto it = routes_.find(key); it != routes_.end()) {
      std::lock_guard rl(it->second->mu);
      if (it->second->svc == svc) return it->second;
    }
  }
  std::unique_lock lk(mu_);
  auto& slot = routes_[key];
  if (!slot) {
    slot = std::make_shared<Route>();
    slot->key = key;
    slot->base = Trimmed(url);
  }
  std::lock_guard rl(slot->mu);
  // The cached transport reads its pins through the previous service's pointer, so it has to go
  // when another service takes the route over.
  if (slot->svc != svc) {
    slot->svc = svc;
    slot->tr.reset();
    slot->tr_for.clear();
  }
  return slot;
}

// The routes stay in the map without a service. Requests to them still match and then fail in
// Sealed for want of a pin, instead of being treated as addresses without a route. The shared lock
// is enough because the map itself does not change.
void HubRouter::Release(CrossDeviceSyncService* svc) {
  std::shared_lock lk(mu_);
  for (auto& [key, r] : routes_) {
    std::lock_guard rl(r->mu);
    if (r->svc != svc) continue;
    r->svc = nullptr;
    r->tr.reset();
    r->tr_for.clear();
  }
}

void HubRouter::Reset(const std::string& key) {
  std::shared_ptr<Route> r;
  {
    std::shared_lock lk(mu_);
    auto it = routes_.find(key);
    if (it == routes_.end()) return;
    // The copied pointer keeps the route alive after mu_ is released, so the map is not locked
    // while waiting for the route's mutex.
    r = it->second;
  }
  std::lock_guard rl(r->mu);
  r->tr.reset();
  r->tr_for.clear();
}

std::shared_ptr<HubRouter::Route> HubRouter::Match(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return nullptr;
  const std::string text = Lower(url.substr(0, scheme)) + "://" + Lower(hubHost(url)) + UrlPath(url);
  std::shared_lock lk(mu_);
  std::shared_ptr<Route> best;
  for (const auto& [key, r] : routes_) {
    const bool hit = text == key || (text.size() > key.size() && text.compare(0, key.size(), key) == 0 &&
                                     text[key.size()] == '/');
    if (hit && (!best || key.size() > best->key.size())) best = r;
  }
  return best;
}

Result<net::Response> HubRouter::RoundTrip(const Context& ctx, net::Request req) {
  auto route = Match(req.url);
  if (!route) {
    // Only this computer's own hub is reached plain: anything else would
    // leave the sealed channel unnoticed.
    if (!isLoopbackHost(req.url)) {
      return Fail(Error::New("crossdevice: refusing an unsealed request to " + hubHost(req.url)));
    }
    return (req.on_chunk ? stream_ : base_)->RoundTrip(ctx, std::move(req));
  }
  return RouteTrip(*route, ctx, std::move(req));
}

// Returns the route's cached transport, or builds one when the pin or hub id has changed. A route
// without a service or a usable pin fails with ErrNoPinnedKey, so nothing is sent.
Result<std::shared_ptr<e2e::Transport>> HubRouter::Sealed(Route& r) {
  CrossDeviceSyncService* svc;
  {
    std::lock_guard rl(r.mu);
    svc = r.svc;
  }
  if (!svc) return Fail(e2e::ErrNoPinnedKey);
  // Read without the route's mutex, because hubPin takes the pin lock and reads the database.
  auto pin = svc->hubPin(r.base);
  if (!pin) return Fail(e2e::ErrNoPinnedKey);
  // The cache is tied to both values: a new hub id under the same key also yields a new transport,
  // even though saveHubPin resets the route just for a changed key or source.
  const std::string want = pin->record.Pin + "|" + pin->record.HubID;
  std::lock_guard rl(r.mu);
  if (r.tr && r.tr_for == want) return r.tr;
  auto tr = std::make_shared<e2e::Transport>();
  tr->Base = base_;
  tr->Endpoint = r.base;
  tr->HubID = pin->record.HubID;
  tr->Pins = std::make_shared<RoutePins>(svc, r.base);
  r.tr = tr;
  r.tr_for = want;
  return tr;
}

// Decides how a request on a known route travels: plain for two fixed paths, refused early for a
// session known to be legacy, otherwise sealed. Each sealed outcome is reported to the service,
// which keeps the trust state.
Result<net::Response> HubRouter::RouteTrip(Route& r, const Context& ctx, net::Request req) {
  CrossDeviceSyncService* svc;
  {
    std::lock_guard rl(r.mu);
    svc = r.svc;
  }
  std::string inner = UrlPath(req.url);
  if (const std::string base_path = UrlPath(r.base); !base_path.empty() && base_path != "/") {
    std::string bp = base_path;
    while (!bp.empty() && bp.back() == '/') bp.pop_back();
    if (inner.compare(0, bp.size(), bp) == 0) inner = inner.substr(bp.size());
  }
  // These paths skip the pin, the sealing and the trust state. The key config has to be readable
  // before a channel exists, as it is what a pin is checked against.
  if (inner == "/e2e/v1/config" || inner == "/relay/notify") {
    return (req.on_chunk ? stream_ : base_)->RoundTrip(ctx, std::move(req));
  }
  const std::string auth = req.headers.Get("Authorization");
  {
    std::lock_guard rl(r.mu);
    // A bearer already refused as legacy fails here without another trip to the hub. The two
    // pairing paths stay open, so a device can pair again while still sending the old token; a new
    // token differs and passes.
    if (!auth.empty() && auth == r.legacy_bearer && inner != "/pair/claim" && inner != "/pair/new") {
      return Fail(hubTrustError(kErrLegacyRefused));
    }
  }
  auto tr = Sealed(r);
  if (!tr) {
    if (svc) svc->noteHubE2E(tr.error());
    return Fail(TrustOr(tr.error()));
  }
  // The route's mutex must be free here: a key rotation during the trip goes through UpdatePin and
  // saveHubPin to Reset, which locks it. The local pointer keeps the transport alive when Reset
  // drops the cached one.
  auto resp = (*tr)->RoundTrip(ctx, std::move(req));
  if (!resp) {
    if (svc) svc->noteHubE2E(resp.error());
    return Fail(TrustOr(resp.error()));
  }
  if (resp->status == 401) {
    if (resp->body.size() > kMaxUnauthorizedBody) resp->body.resize(kMaxUnauthorizedBody);
    // Other 401 answers, such as one for an ordinary expired token, fall through and go back to
    // the caller as normal responses.
    if (resp->body.find("legacy_session") != std::string::npos) {
      if (!auth.empty()) {
        std::lock_guard rl(r.mu);
        r.legacy_bearer = auth;
      }
      if (svc) svc->noteHubE2E(kErrLegacyRefused);
      return Fail(hubTrustError(kErrLegacyRefused));
    }
  }
  // Any other answer that came through the sealed channel clears the trust state, whatever its
  // status: a 500 also shows that the hub's key was accepted.
  if (svc) svc->noteHubE2E({});
  return resp;
}

// ---- Trust errors and state.

Error hubTrustError(const Error& cause) {
  const Error* sentinel = nullptr;
  if (Is(cause, e2e::ErrPinMismatch) || Is(cause, e2e::ErrBadConfigSignature) || Is(cause, e2e::ErrHubMismatch)) {
    sentinel = &kErrHubIdentityChanged;
  } else if (Is(cause, e2e::ErrNoPinnedKey)) {
    sentinel = &kErrNoHubPin;
  } else if (Is(cause, kErrLegacyRefused)) {
    sentinel = &kErrLegacySession;
  } else if (Is(cause, e2e::ErrSealedChannelUnsupported)) {
    sentinel = &kErrHubTooOld;
  }
  if (!sentinel) return {};
  // The sentinel's sentence, the hub's failure travelling beside it as the
  // unreachable detail.
  return Error::WithPayload(sentinel->Message(), hubclient::Unreachable{cause.Message()}, *sentinel);
}

namespace {

// Accepts both the channel's raw errors and most of the user-facing ones made from them. No error
// means a healthy channel, the empty state. For anything else, such as a network failure, known is
// false and the state stays as it was.
std::string StateFor(const Error& outcome, bool* known) {
  *known = true;
  if (!outcome) return "";
  if (Is(outcome, e2e::ErrPinMismatch) || Is(outcome, e2e::ErrBadConfigSignature) ||
      Is(outcome, e2e::ErrHubMismatch) || Is(outcome, kErrHubIdentityChanged)) {
    return "identity_changed";
  }
  if (Is(outcome, e2e::ErrNoPinnedKey) || Is(outcome, kErrNoHubPin)) return "no_pin";
  if (Is(outcome, kErrLegacyRefused) || Is(outcome, kErrLegacySession)) return "legacy_session";
  if (Is(outcome, e2e::ErrSealedChannelUnsupported) || Is(outcome, kErrHubTooOld)) return "hub_outdated";
  *known = false;
  return "";
}

}  // namespace

// Acts on changes of state alone: three identity failures in a row give one log line and one
// event, and a success in between arms both again.
void CrossDeviceSyncService::noteHubE2E(const Error& outcome) {
  bool known = false;
  const std::string state = StateFor(outcome, &known);
  if (!known) return;
  std::string before;
  {
    std::lock_guard lk(e2e_mu_);
    // The swap happens under the lock, so of several threads reporting the same failure one sees
    // the change. Logging and the event follow outside the lock.
    before = std::exchange(e2e_state_, state);
  }
  if (before == state) return;
  if (state == "identity_changed") {
    Logf("crossdevice: e2e: the sync server's key config failed the pin (%s) \xE2\x80\x94 sync blocked until this "
         "device is paired again",
         outcome.Message().c_str());
  } else if (state == "legacy_session") {
    Logf("crossdevice: e2e: the sync server refused this device's session as legacy (from before the sealed "
         "channel) \xE2\x80\x94 sync blocked until this device is paired again");
  } else {
    return;
  }
  if (Events) {
    Events->Emit("cloud:health",
                 Json{{"reachable", false}, {"message", ActionableReachMessage(hubTrustError(outcome))}});
  }
}

bool CrossDeviceSyncService::legacySessionBlocked() {
  std::lock_guard lk(e2e_mu_);
  return e2e_state_ == "legacy_session";
}

std::string CrossDeviceSyncService::hubE2EState(bool pinned) {
  // The stored "no_pin" is not returned from here: whether a pin exists now is the caller's
  // knowledge, passed in as pinned. The three states listed below win even when a pin exists.
  if (!sealsHub(BaseURL())) return "local";
  std::lock_guard lk(e2e_mu_);
  if (e2e_state_ == "identity_changed" || e2e_state_ == "hub_outdated" || e2e_state_ == "legacy_session") {
    return e2e_state_;
  }
  return pinned ? "sealed" : "no_pin";
}

// ---- Pins.

std::map<std::string, CrossDeviceSyncService::HubPinRecord> CrossDeviceSyncService::loadPinsLocked() {
  // The caller must hold PinMu. Text that is not a JSON object gives an empty map, and a missing
  // field becomes empty or 0; a record left without a source is then rejected by hubPin.
  std::map<std::string, HubPinRecord> out;
  auto j = ParseJSON(Setting("crossdevice.e2e_pins"));
  if (!j || !j->is_object()) return out;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_object()) continue;
    HubPinRecord r;
    r.URL = v.value("url", "");
    r.HubID = v.value("hubId", "");
    r.Pin = v.value("pin", "");
    r.Source = v.value("source", "");
    r.At = v.value("at", int64_t{0});
    out[k] = std::move(r);
  }
  return out;
}

std::vector<CrossDeviceSyncService::HubPinRecord> CrossDeviceSyncService::pinRecords() {
  std::vector<HubPinRecord> out;
  if (!DB) return out;
  std::lock_guard lk(PinMu());
  for (auto& [k, r] : loadPinsLocked()) out.push_back(std::move(r));
  return out;
}

// Returns only a pin fit for use: its source must be known and its text must parse to a key.
// pinRecords and storedPinRecord return records without these checks.
std::optional<CrossDeviceSyncService::HubPin> CrossDeviceSyncService::hubPin(const std::string& url) {
  if (!DB) return std::nullopt;
  std::lock_guard lk(PinMu());
  auto pins = loadPinsLocked();
  auto it = pins.find(hubKey(url));
  if (it == pins.end() || !ValidSource(it->second.Source)) return std::nullopt;
  auto key = e2e::ParsePin(it->second.Pin);
  if (!key) return std::nullopt;
  return HubPin{it->second, *key};
}

namespace {

Json PinsJSON(const std::map<std::string, CrossDeviceSyncService::HubPinRecord>& pins) {
  Json all = Json::object();
  for (const auto& [k, r] : pins) {
    all[k] = Json{{"url", r.URL}, {"hubId", r.HubID}, {"pin", r.Pin}, {"source", r.Source}, {"at", r.At}};
  }
  return all;
}

}  // namespace

Error CrossDeviceSyncService::saveHubPin(const std::string& url, const std::string& hub_id, std::string_view key,
                                         const std::string& source) {
  // The key is the raw 32 bytes, not its text form; Base64URL is applied below for storage.
  if (key.size() != 32) return Error::New("e2e: bad pin");
  if (!DB) return Error::New("crossdevice: no database");
  const std::string route_key = hubKey(url);
  const std::string pin = keys::Base64URL(key);
  std::optional<HubPinRecord> old;
  {
    std::lock_guard lk(PinMu());
    auto pins = loadPinsLocked();
    if (auto it = pins.find(route_key); it != pins.end()) old = it->second;
    pins[route_key] = HubPinRecord{Trimmed(url), hub_id, pin, source, metasync::NowMillis()};
    if (Error e = db::SetAppSetting(*DB, "crossdevice.e2e_pins", DumpJSON(PinsJSON(pins)), false)) return e;
  }
  // Saving the same pin again just refreshes its time and hub id and keeps the cached transport.
  // The reset comes after PinMu is released, so the pin lock is not held while the router's locks
  // are taken.
  if (!old || old->Pin != pin || old->Source != source) {
    Logf("crossdevice: e2e pin for %s set (%s, fingerprint %s)", Trimmed(url).c_str(), source.c_str(),
         e2e::Fingerprint(key).c_str());
    Router().Reset(route_key);
  }
  return {};
}

std::optional<CrossDeviceSyncService::HubPinRecord> CrossDeviceSyncService::storedPinRecord(const std::string& url) {
  if (!DB) return std::nullopt;
  std::lock_guard lk(PinMu());
  auto pins = loadPinsLocked();
  auto it = pins.find(hubKey(url));
  if (it == pins.end()) return std::nullopt;
  return it->second;
}

// Puts back what storedPinRecord returned earlier, time and source included; an empty old value
// means there was no record, so the entry is erased. The route is reset in either case, as its
// transport may have been built for the pin being undone.
Error CrossDeviceSyncService::restorePinRecord(const std::string& url, const std::optional<HubPinRecord>& old) {
  if (!DB) return Error::New("crossdevice: no database");
  const std::string route_key = hubKey(url);
  {
    std::lock_guard lk(PinMu());
    auto pins = loadPinsLocked();
    if (old) {
      pins[route_key] = *old;
    } else {
      pins.erase(route_key);
    }
    if (Error e = db::SetAppSetting(*DB, "crossdevice.e2e_pins", DumpJSON(PinsJSON(pins)), false)) return e;
  }
  Router().Reset(route_key);
  return {};
}

// Fetches the hub's key config without verifying it; callers must pass it to VerifyConfig before
// using its key. The limit is 10 seconds. A 404 is read as a hub without the sealed channel, and a
// body over 65536 bytes is refused.
Result<e2e::Config> fetchHubConfig(const Context& parent, net::RoundTripper& rt, const std::string& hub) {
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10));
  net::Request req;
  req.url = Trimmed(hub) + "/e2e/v1/config";
  auto resp = rt.RoundTrip(ctx, std::move(req));
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status == 404) return Fail(e2e::ErrSealedChannelUnsupported);
  if (resp->status != 200) return Fail(Error::New("e2e: config fetch: status " + std::to_string(resp->status)));
  if (resp->body.size() > 64 * 1024) return Fail(Error::New("e2e: config decode: too large"));
  auto cfg = e2e::Config::UnmarshalJSON(resp->body);
  if (!cfg) return Fail(Wrap("e2e: config decode", cfg.error()));
  return cfg;
}

std::string CrossDeviceSyncService::expectedHubID(const std::string& url) {
  // The id comes from the address and the configured relay, not from the hub's answer, which gives
  // VerifyConfig something independent to compare.
  return relaySubdomainLabel(url, relayHost(RelayURL));
}

// Checks the link's key against the hub and stores it, then returns the code unchanged for the
// pairing that follows. The key text is checked before any network traffic.
Result<std::string> CrossDeviceSyncService::pinHubFromLink(const Context& ctx, const std::string& hub,
                                                           const std::string& code, const std::string& pin_text) {
  if (TrimSpace(pin_text).empty()) {
    return Fail(Error::New("this link has no server key \xE2\x80\x94 copy a fresh link from your other device"));
  }
  auto key = e2e::ParsePin(pin_text);
  if (!key) return Fail(Error::New("this link has a damaged server key \xE2\x80\x94 copy a fresh link"));
  // Goes through the base transport because the router refuses a plain request to a remote hub
  // that has no route yet.
  auto cfg = fetchHubConfig(ctx, *Router().base(), hub);
  if (!cfg) {
    if (Is(cfg.error(), e2e::ErrSealedChannelUnsupported)) return Fail(kErrHubTooOld);
    return Fail(Error::WithPayload(hubclient::kErrHubUnreachable.Message(),
                                   hubclient::Unreachable{cfg.error().Message()}, hubclient::kErrHubUnreachable));
  }
  auto verified = e2e::VerifyConfig(&*cfg, *key, expectedHubID(hub), EngineClock->Now());
  if (!verified) {
    return Fail(Error::WithPayload(
        "the sync server did not prove it holds the key in this link \xE2\x80\x94 do not continue on this network, "
        "and get a fresh link",
        hubclient::Unreachable{verified.error().Message()}, kErrHubIdentityChanged));
  }
  // Saved only after the proof, so a failed check leaves an earlier pin as it was.
  if (Error e = saveHubPin(hub, cfg->HubID, *key, "link")) return Fail(e);
  return code;
}

// Keeps a pin for a hub that is reached without the sealed channel; a hub that needs the channel
// returns at once and gets its pin by other means.
void CrossDeviceSyncService::ensureLoopbackPin(const Context& ctx) {
  const std::string hub = BaseURL();
  if (hub.empty() || sealsHub(hub)) return;
  bool recheck = false;
  {
    std::lock_guard lk(e2e_mu_);
    const TimePoint now = EngineClock->Now();
    // The time is set before the fetch, so a failed attempt also starts the 300 seconds. After a
    // check at 0 s, a call at 120 s returns early if a loopback pin exists, and otherwise fetches
    // anyway; a call at 300 s checks again.
    if (loopback_pin_at_ == TimePoint{} || now - loopback_pin_at_ >= std::chrono::seconds(300)) {
      loopback_pin_at_ = now;
      recheck = true;
    }
  }
  if (!recheck) {
    auto p = hubPin(hub);
    if (p && p->record.Source == "loopback") return;
  }
  auto cfg = fetchHubConfig(ctx, *Router().base(), hub);
  if (!cfg) return;
  // The key is taken from the same config, so this shows that the config fits its own key, not
  // which hub sent it. On failure the stored pin stays.
  auto verified = e2e::VerifyConfig(&*cfg, cfg->IK, "", EngineClock->Now());
  if (!verified) return;
  Ignore(saveHubPin(hub, cfg->HubID, cfg->IK, "loopback"));
}

std::optional<CrossDeviceSyncService::HubPin> CrossDeviceSyncService::ownHubPin() {
  const std::string hub = BaseURL();
  if (hub.empty()) return std::nullopt;
  if (!sealsHub(hub)) {
    // For a hub without the sealed channel this may wait on the network, so callers can be held up
    // for about 5 seconds.
    auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), std::chrono::seconds(5));
    ensureLoopbackPin(ctx);
    cancel();
  }
  return hubPin(hub);
}

CrossDeviceSyncService::HubTrustInfo CrossDeviceSyncService::HubTrust() {
  HubTrustInfo info;
  if (!DB) {
    info.Mode = "local_server";
    info.State = "local";
    return info;
  }
  const Mode m = DeviceSyncMode();
  info.Mode = m.mode;
  info.HubURL = m.url;
  info.HubID = m.hub_id;
  // Must come before the state is read, as this call may create the pin that decides between
  // "sealed" and "no_pin".
  auto pin = ownHubPin();
  if (pin) {
    info.Fingerprint = e2e::Fingerprint(pin->key);
    if (info.HubID.empty()) info.HubID = pin->record.HubID;
  }
  info.State = hubE2EState(pin.has_value());
  // "hub_outdated" is left out, since pairing again would not give the hub the channel it lacks.
  info.PairAgain = info.State == "no_pin" || info.State == "legacy_session" || info.State == "identity_changed";
  return info;
}

Error CrossDeviceSyncService::RepairHubWithLink(const Context& ctx, const std::string& link) {
  if (!DB) return Error::New("cross-device sync service is not configured");
  ConnectLink parsed = parseConnectLink(link);
  // A link without an address is taken to be for the hub already configured.
  if (parsed.url.empty()) parsed.url = BaseURL();
  if (parsed.url.empty() || parsed.code.empty()) return Error::New("paste the full connection link from your sync server");
  auto finish = beginHubOp("repair", hubHost(parsed.url));
  if (!finish) return finish.error();
  // The lambda gathers every early return into one result, so finish runs exactly once and the
  // operation begun above does not stay open after a failure.
  Error result = [&]() -> Error {
    updateHubOp(hubStep("identity", "Checking the identity of " + hubHost(parsed.url)));
    if (Error e = ConnectToHubWithPin(ctx, parsed.url, parsed.code, parsed.pin)) return e;
    updateHubOp(hubCommit());
    updateHubOp(hubStep("sync", "Starting sync"));
    return {};
  }();
  (*finish)(result);
  // The event and the nudge to sync follow a successful repair only.
  if (result) return result;
  Emit("setup:changed", {{"reason", "hub_repaired"}});
  nudge();
  return {};
}

}  // namespace kestiva::services::crossdevice
