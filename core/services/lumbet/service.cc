#include "core/services/lumbet/service.h"

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/net/transient.h"
#include "core/services/detached/detached.h"
#include "core/services/hubclient/session.h"
#include "core/services/lumbet/upload.h"

namespace kestiva::services::lumbet {

const char kHubStarting[] = "your local sync server is still starting — try again in a moment";

namespace {

const char kNoPlane[] = "lumbet: cross-device plane unavailable";

std::string TextOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- LoopWake

void LoopWake::Notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
    blocked_ = false;
  }
  cv_.notify_all();
}

bool LoopWake::Wait(const Context& ctx, Duration d) {
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    gen = ++wait_gen_;
  }
  std::weak_ptr<LoopWake> self = weak_from_this();
  auto timer = ctx.clock().AfterFunc(d, [self, gen] {
    auto me = self.lock();
    if (!me) return;
    {
      std::lock_guard lk(me->mu_);
      me->fired_gen_ = gen;
    }
    me->cv_.notify_all();
  });
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  blocked_ = !pending_;
  cv_.wait(lk, [&] { return pending_ || fired_gen_ == gen || ctx.Done(); });
  blocked_ = false;
  lk.unlock();
  if (timer) timer->Stop();
  if (ctx.Done()) return false;
  lk.lock();
  pending_ = false;
  return true;
}

bool LoopWake::TakePending() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool LoopWake::Blocked() {
  std::lock_guard lk(mu_);
  return blocked_ && !pending_;
}

// ---- Status and switch

OrderedJson ToJSON(const LumbetStatusInfo& s) {
  OrderedJson j;
  j["enabled"] = s.Enabled;
  j["phonesPaired"] = s.PhonesPaired;
  j["paired"] = s.Paired;
  j["hasKey"] = s.HasKey;
  j["pairUrl"] = s.PairURL;
  j["answering"] = s.Answering;
  j["responderName"] = s.ResponderName;
  j["pairPin"] = s.PairPin;
  // Only while a pairing link would not reach this computer's hub.
  if (!s.PairProblem.empty()) {
    j["pairProblem"] = s.PairProblem;
    j["pairProblemDetail"] = s.PairProblemDetail;
    j["pairProblemAdvice"] = s.PairProblemAdvice;
  }
  return j;
}

std::string relayTroubleWords(const RelayStanding& r) {
  std::string host = relayHost(r.relay_url);
  const std::string relay = host.empty() ? std::string("the relay") : "the relay at " + host;
  const std::string_view text = r.problem;
  static constexpr std::string_view kStatus = "relay /hub/register returned ";
  if (size_t at = text.find(kStatus); at != std::string_view::npos) {
    std::string status;
    for (char c : text.substr(at + kStatus.size())) {
      if (c < '0' || c > '9' || status.size() >= 3) break;
      status += c;
    }
    return relay + " turned the registration down (it answered with status " + status + ")";
  }
  switch (net::connectionTrouble(text)) {
    case net::Trouble::kNoHost:
      return "the relay's address" + (host.empty() ? std::string() : ", " + host + ",") +
             " could not be looked up: this computer may be offline, or its name service is not answering";
    case net::Trouble::kRefused: return "nothing answered at the relay's address" + (host.empty() ? "" : ", " + host);
    case net::Trouble::kUnreachable: return "this computer's network cannot reach " + relay;
    case net::Trouble::kClosed: return relay + " closed the connection";
    case net::Trouble::kInsecure: return "a secure connection to " + relay + " could not be made";
    case net::Trouble::kNoAnswer: return relay + " did not answer in time";
    case net::Trouble::kNone: break;
  }
  if (text.find("decode /hub/register") != std::string_view::npos || text.find("empty id or token") != std::string_view::npos) {
    return relay + " gave an answer Kestiva cannot use";
  }
  return relay + " could not be reached";
}

LumbetService::~LumbetService() { Stop(); }

bool LumbetService::enabled() {
  if (!DB) return false;
  auto v = db::GetAppSetting(*DB, "lumbet.enabled");
  return v && v->value == "1";
}

Error LumbetService::EnableLumbet() {
  if (Link) {
    if (Link->ServerURL().empty()) return Error::New(kHubStarting);
    // A computer with a session needs nothing from the hub: a code minted
    // here would only lie about as a credential for its ten minutes.
    if (!Link->HasSession()) {
      auto code = Link->MintPairingCode(services::BackgroundContext(), false);
      if (!code) return code.error();
    }
  }
  if (!DB) return Error::New("lumbet: no database");
  if (Error e = db::SetAppSetting(*DB, "lumbet.enabled", "1", false)) return e;
  trigger_->Notify();
  return Error();
}

Error LumbetService::DisableLumbet() {
  if (!DB) return Error::New("lumbet: no database");
  return db::SetAppSetting(*DB, "lumbet.enabled", "0", false);
}

bool LumbetService::leaseHeldNow(TimePoint now) {
  std::lock_guard lk(lease_mu_);
  return lease_held_ && now < lease_until_;
}

LumbetStatusInfo LumbetService::LumbetStatus() {
  LumbetStatusInfo st;
  st.PairURL = lumbetURL();
  std::vector<HubDevice> devices;
  if (Link) {
    // A hub on this computer is reached from a phone only through its
    // address on the relay: without one the link and its QR code lead
    // nowhere, and the screen says why instead.
    const SyncMode mode = Link->DeviceSyncMode();
    const bool explicit_url = Env.lumbet_url && !Trim(*Env.lumbet_url).empty();
    if (Relay && !explicit_url && mode.mode == "local_server" && !Trim(mode.server).empty() &&
        Trim(mode.relay_id).empty()) {
      const RelayStanding relay = Relay();
      if (relay.off) {
        st.PairProblem = "Your phone cannot reach the sync server on this computer: the relay is switched off on this "
                         "computer (KESTIVA_NO_RELAY is set).";
        st.PairProblemAdvice = "Start Kestiva without KESTIVA_NO_RELAY, then pair your phone.";
      } else if (!Trim(relay.problem).empty()) {
        st.PairProblem = "Your phone cannot reach the sync server on this computer yet: it goes through the relay, "
                         "and " + relayTroubleWords(relay) + ".";
        st.PairProblemDetail = Trim(relay.problem);
        st.PairProblemAdvice =
            relay.retrying
                ? "Kestiva tries again by itself, waiting a little longer each time, and pairing opens here once the "
                  "relay answers. A phone cannot pair over your local network meanwhile: the sync server answers "
                  "only on this computer, and a phone's browser opens the companion only at a secure address, "
                  "which the relay gives."
                : "Check that this computer is online, then try again.";
      } else {
        st.PairProblem = "Your phone cannot reach the sync server on this computer yet: it is still registering with "
                         "the relay.";
        st.PairProblemAdvice = "Wait a moment, then try again.";
      }
    }
    st.PairPin = Link->OwnHubPin();
    st.Paired = Link->HasSession();
    st.HasKey = Link->DataKey().has_value();
    if (st.Paired) {
      auto [ctx, cancel] = WithTimeout(services::BackgroundContext(), std::chrono::seconds(10));
      if (auto got = Link->ListDevices(ctx)) devices = std::move(*got);
      cancel();
    }
  }
  st.PhonesPaired = lumbetPhoneCount(devices);
  std::string s;
  if (DB) {
    if (auto v = db::GetAppSetting(*DB, "lumbet.enabled")) s = std::string(TrimSpace(v->value));
  }
  st.Enabled = s != "0" && (s == "1" || st.PhonesPaired > 0);
  bool answering = false;
  std::string owner;
  {
    std::lock_guard lk(lease_mu_);
    answering = lease_held_ && std::chrono::system_clock::now() < lease_until_;
    owner = lease_owner_id_;
  }
  st.Answering = answering;
  std::vector<LumbetDevice> names;
  for (const HubDevice& d : devices) names.push_back({d.ID, d.Name});
  if (answering) {
    std::string me;
    std::string fallback = Link ? Link->DefaultDeviceName() : std::string();
    if (Link) {
      if (auto id = Link->DeviceID()) me = *id;
    }
    st.ResponderName = thisDeviceNameFrom(names, me, fallback);
  } else if (st.Paired) {
    // Only a computer paired with a sync server can have another one
    // answering the phone in its place.
    st.ResponderName = responderNameFrom(names, owner);
  }
  return st;
}

Error LumbetService::RetryRelayRegistration() {
  if (!RegisterRelay) return Error::New("this computer does not host its own sync server");
  return RegisterRelay();
}

std::string LumbetService::lumbetURL() {
  std::optional<SyncMode> mode;
  std::string relay;
  if (Link) {
    mode = Link->DeviceSyncMode();
    relay = Link->RelayURL();
  }
  return lumbet::lumbetURL(mode, relay, Env);
}

// ---- The responder lease

bool LumbetService::ensureLumbetLease(const Context& ctx, bool force) {
  if (!Link) return false;
  const TimePoint now = ctx.clock().Now();
  {
    std::lock_guard lk(lease_mu_);
    if (!force && lease_held_ && now + kLeaseRenewBefore < lease_until_) return true;
  }
  auto id = Link->DeviceID();
  if (!id || TrimSpace(*id).empty()) return false;
  const Json req{{"deviceId", *id}, {"ttlMs", kLeaseTTLMs}, {"force", force}};
  auto got = Link->PostJSON(ctx, "/lumbet/lease", DumpJSON(req));
  std::optional<Json> answer;
  if (got) {
    if (auto j = ParseJSON(*got); j && j->is_object()) answer = std::move(*j);
  }
  const Json* granted = answer ? MemberFold(*answer, "granted") : nullptr;
  if (!granted || !granted->is_boolean()) return leaseHeldNow(now);
  int64_t expires = 0;
  if (const Json* at = MemberFold(*answer, "expiresAt")) expires = ExactInteger<int64_t>(*at).value_or(0);
  std::lock_guard lk(lease_mu_);
  lease_held_ = granted->get<bool>();
  lease_owner_id_ = TextOf(*answer, "ownerDeviceId");
  lease_until_ = expires > 0 ? FromUnixMillis(expires) : TimePoint{};
  return lease_held_;
}

Error LumbetService::ClaimLumbetResponder() {
  if (!Link) return Error::New(kNoPlane);
  if (!ensureLumbetLease(services::BackgroundContext(), true)) {
    return Error::New("lumbet: could not claim the responder lease");
  }
  trigger_->Notify();
  return Error();
}

Result<std::string> LumbetService::GenerateLumbetPairCode() {
  if (!Link) return Fail(Error::New(kNoPlane));
  if (Link->ServerURL().empty()) return Fail(Error::New(kHubStarting));
  return Link->MintPairingCode(services::BackgroundContext(), true);
}

// ---- The gate

bool LumbetService::hubBuildsSnapshots(const Context& ctx) {
  const TimePoint now = ctx.clock().Now();
  {
    std::lock_guard lk(gate_mu_);
    if (hub_builds_known_ && now - hub_builds_at_ < kHubBuildsCheckedFor) return hub_builds_;
  }
  auto key = Link->DataKey();
  bool builds = false;
  bool known = true;
  auto got = Link->GetJSON(ctx, "/lumbet/snapshot");
  if (!got) {
    known = false;  // asked again at the next pass
  } else if (auto j = ParseJSON(*got); j && j->is_object() && key) {
    auto sealed = encryption::Base64Decode(TextOf(*j, "blob"));
    auto plain = sealed ? keys::DecryptWithKey(*key, *sealed) : Result<std::string>(Fail(sealed.error()));
    auto snap = plain ? ParseJSON(*plain) : Result<Json>(Fail(plain.error()));
    if (snap && snap->is_object() && snap->contains("caps")) {
      // A stored snapshot with the hub's own keys; a hub whose phone work
      // was switched off since answers 404 on its direct route.
      auto rpc = Link->PostJSON(ctx, "/lumbet/rpc", "{\"blob\":\"\"}");
      const int status = rpc ? 200 : hubclient::StatusCode(rpc.error());
      if (status == 0) known = false;
      builds = status != 404;
    }
  }
  if (known) {
    std::lock_guard lk(gate_mu_);
    hub_builds_ = builds;
    hub_builds_at_ = now;
    hub_builds_known_ = true;
  }
  return builds || !known;
}

// The loops act only when all of these hold: the switch is exactly "1",
// there is a hub address with a session and the data key to seal with,
// and the hub does not build the phone's snapshots itself. Such a hub
// claims the lease at each of its builds; a desktop that won it in between
// would replace the hub's snapshot with one without the keys only the hub
// fills ("caps", "syncHealth", "caught"), and the phone would lose those
// features until the hub's next build.
bool LumbetService::gateOpen(const Context& ctx) {
  if (!enabled() || !Link) return false;
  if (Link->ServerURL().empty() || !Link->HasSession() || !Link->DataKey()) return false;
  return !hubBuildsSnapshots(ctx);
}

// ---- The push loop

Result<std::vector<int64_t>> LumbetService::enabledGroupIDs() {
  if (!DB) return Fail(Error::New("lumbet: no database"));
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return Fail(groups.error());
  std::vector<int64_t> ids;
  for (const auto& g : *groups) ids.push_back(g.ID);
  return ids;
}

Error LumbetService::PushLumbetSnapshot(const Context& ctx) {
  if (!enabled() || !Link) return Error();
  auto key = Link->DataKey();
  if (!key) return Error();
  if (!Builder) return Error::New("lumbet: no snapshot builder");
  auto ids = enabledGroupIDs();
  if (!ids) return ids.error();
  FittedSnapshot fit = FitSnapshot(Builder->BuildLumbetSnapshot(ctx, *ids));
  {
    std::lock_guard lk(upload_mu_);
    // The hub refused this size before: nothing smaller was built since,
    // so asking again would only be refused again.
    if (refused_size_ != 0 && fit.json.size() >= refused_size_) return Error();
  }
  if (!fit.fits) {
    std::lock_guard lk(upload_mu_);
    refused_size_ = fit.json.size();
    return Error::New("lumbet: the snapshot is " + std::to_string(fit.json.size()) +
                      " bytes even without custom tab pages, above the hub's " + std::to_string(kMaxUpload));
  }
  bool note = false;
  {
    std::lock_guard lk(upload_mu_);
    note = fit.dropped_pages != last_dropped_ && fit.dropped_pages > 0;
    last_dropped_ = fit.dropped_pages;
  }
  if (note) {
    Logf("lumbet: snapshot over %zu bytes: the pages of %d custom tabs were left out", kMaxUpload, fit.dropped_pages);
  }
  auto sealed = keys::EncryptWithKey(*key, fit.json);
  if (!sealed) return sealed.error();
  const Json body{{"blob", encryption::Base64Encode(*sealed)}, {"updatedAt", UnixMillis(ctx.clock().Now())}};
  auto got = Link->PostJSON(ctx, "/lumbet/snapshot", DumpJSON(body));
  if (!got) {
    if (hubclient::StatusCode(got.error()) == 413) {
      std::lock_guard lk(upload_mu_);
      refused_size_ = fit.json.size();
    }
    return got.error();
  }
  std::lock_guard lk(upload_mu_);
  refused_size_ = 0;
  return Error();
}

void LumbetService::pushLoop(const Context& ctx) {
  Duration wait = kFirstPush;
  while (trigger_->Wait(ctx, wait)) {
    if (gateOpen(ctx) && ensureLumbetLease(ctx, false)) {
      if (Error e = PushLumbetSnapshot(ctx)) Logf("lumbet: snapshot push failed: %s", e.Message().c_str());
    }
    push_passes_.fetch_add(1);
    wait = kPushEvery;
  }
}

// ---- The command loop

void LumbetService::commandLoop(const Context& ctx) {
  while (cmd_trigger_->Wait(ctx, kDrainEvery)) {
    if (gateOpen(ctx)) drainCommands(ctx);
    drain_passes_.fetch_add(1);
  }
}

void LumbetService::drainCommands(const Context& ctx) {
  if (!enabled() || !Link) return;
  auto key = Link->DataKey();
  if (!key || !ensureLumbetLease(ctx, false)) return;
  auto got = Link->GetJSON(ctx, "/lumbet/commands");
  if (!got) return;
  auto j = ParseJSON(*got);
  if (!j || !j->is_object()) return;
  auto list = j->find("commands");
  if (list == j->end() || !list->is_array()) return;
  for (const Json& c : *list) {
    if (ctx.Done()) return;
    if (!c.is_object()) continue;
    std::optional<int64_t> id;
    if (auto it = c.find("id"); it != c.end()) id = ExactInteger<int64_t>(*it);
    if (!id) continue;
    handleCommand(ctx, *key, *id, TextOf(c, "blob"));
  }
}

void LumbetService::handleCommand(const Context& ctx, const std::string& key, int64_t id, const std::string& blob) {
  const wire::LumbetResult result = executeCommandBlob(ctx, key, blob);
  const std::string text = wire::JSONText(result);
  auto sealed = keys::EncryptWithKey(key, text);
  if (!sealed) {
    Logf("lumbet: encrypt result for %lld failed: %s", static_cast<long long>(id), sealed.error().Message().c_str());
    return;
  }
  const Json body{{"id", id}, {"blob", encryption::Base64Encode(*sealed)}};
  if (auto got = Link->PostJSON(ctx, "/lumbet/result", DumpJSON(body)); !got) {
    Logf("lumbet: post result for %lld failed: %s", static_cast<long long>(id), got.error().Message().c_str());
  }
}

wire::LumbetResult LumbetService::executeCommandBlob(const Context& ctx, const std::string& key,
                                                     const std::string& blob) {
  auto sealed = encryption::Base64Decode(blob);
  if (!sealed) return wire::LumbetFailure("decode command: " + sealed.error().Message());
  auto plain = keys::DecryptWithKey(key, *sealed);
  if (!plain) return wire::LumbetFailure("decrypt command: " + plain.error().Message());
  auto cmd = wire::ParseLumbetCommand(*plain);
  if (!cmd) return wire::LumbetFailure("parse command: " + cmd.error().Message());
  return dispatchCommand(ctx, *cmd);
}

// ---- Start and stop

void LumbetService::start(const Context& ctx) {
  std::call_once(start_once_, [&] {
    if (Link) {
      std::weak_ptr<LoopWake> wake = cmd_trigger_;
      Link->AddNotifyHook([wake] {
        if (auto w = wake.lock()) w->Notify();
      });
    }
    auto [loop_ctx, cancel] = WithCancel(ctx);
    std::lock_guard lk(threads_mu_);
    stop_ = cancel;
    threads_.emplace_back([this, c = loop_ctx] { pushLoop(c); });
    threads_.emplace_back([this, c = loop_ctx] { commandLoop(c); });
  });
}

void LumbetService::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    if (stop_) stop_();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace kestiva::services::lumbet
