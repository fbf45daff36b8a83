#include "desktop/internal/localsync/localhub.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/detached/detached.h"
#include "desktop/internal/localsync/adopt.h"
#include "desktop/internal/localsync/relay.h"

namespace kestiva::localsync {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Endpoint = std::pair<std::string, std::string>;

namespace {

Config Filled(Config c, const std::string& data_dir) {
  if (c.DataDir.empty()) c.DataDir = data_dir + "/kestiva-sync-data";
  if (c.ManagedBinPath.empty()) c.ManagedBinPath = data_dir + "/bin/kestiva-sync";
  if (c.AppPath.empty()) c.AppPath = DefaultAppPath();
  return c;
}

}  // namespace

LocalHub::LocalHub(LocalHubOptions o)
    : o_([&] {
        o.cfg = Filled(std::move(o.cfg), o.data_dir);
        return std::move(o);
      }()),
      sup_(o_.cfg),
      svc_(o_.cfg, o_.runner, o_.systemctl, o_.unit_dir) {}

LocalHub::~LocalHub() { sup_.StopWithin(milliseconds(1500)); }

void LocalHub::Install() {
  auto* cd = o_.crossdevice;
  if (!cd) return;
  cd->ServerDataDir = o_.cfg.DataDir;
  cd->RelayCredsPath = o_.data_dir + "/relay-hub.json";
  cd->PushCredsPath = o_.data_dir + "/relay-push.json";
  cd->JoinRelayURL = o_.relay_disabled ? "" : o_.relay_url;
  cd->EnsureServerRunning = [this](const Context& ctx) { return EnsureServerRunning(ctx); };
  cd->StopServer = [this](const Context& ctx) { return StopServer(ctx); };
  cd->RetireLocalHub = [this](const Context& ctx) { return RetireLocalHub(ctx); };
  cd->RegisterRelay = [this] { return RegisterRelay(); };
  cd->UnregisterRelay = [this] { return UnregisterRelay(); };
  cd->HubConnected = [this] { HubConnected(); };
  // The boot's provisioning is the same own-hub enable the settings run.
  if (!EnableWithLocalHub) EnableWithLocalHub = [cd](const Context& ctx) { return cd->EnableCrossDevice(ctx); };
  // The page's words for a hub that holds its folder without answering
  // follow the supervisor's watch.
  sup_.OnAnswering([cd](bool answering) { cd->LocalHubAnswering(answering); });
  cd->LocalHubStatus = [this] {
    SupervisorStatus st = sup_.Status();
    const bool service = tray_mode_.load() == 1;
    return nlohmann::json{{"state", service ? std::string("service") : st.state},
                          {"lastError", service ? std::string() : st.LastError},
                          {"baseUrl", st.BaseURL},
                          {"service", service}};
  };
}

bool LocalHub::HostsOwnHub() { return o_.subprocess || (o_.crossdevice && o_.crossdevice->HubPlan() == "local"); }

void LocalHub::SetTrayPoke(std::function<void()> poke) {
  std::lock_guard lk(poke_mu_);
  tray_poke_ = std::move(poke);
}

void LocalHub::setTrayMode(int mode) {
  tray_mode_.store(mode);
  std::function<void()> poke;
  {
    std::lock_guard lk(poke_mu_);
    poke = tray_poke_;
  }
  if (poke) poke();
}

void LocalHub::DecideRelayAtStart() {
  auto* cd = o_.crossdevice;
  auto mode = cd ? cd->DeviceSyncMode() : services::crossdevice::CrossDeviceSyncService::Mode{};
  std::string relay_for_services;
  if (o_.relay_disabled) {
    Logf("relay: disabled (KESTIVA_NO_RELAY set) — running without the tunnel/push");
  } else if (mode.mode == "local_server" && cd && cd->HubPlan() != "local") {
    Logf("relay: off — this device does not host its own hub (plan=%s)", cd->HubPlan().c_str());
  } else if (!mode.url.empty() && mode.mode == "local_server") {
    relay_for_services = o_.relay_url;
    HubRegistration cached;
    if (CachedHubRegistration(o_.data_dir + "/relay-hub.json", o_.relay_env, &cached)) {
      Logf("relay: hub registered (id=%s)", cached.id.c_str());
      std::lock_guard lk(relay_mu_);
      start_relay_url_ = o_.relay_url;
      start_relay_id_ = cached.id;
      start_relay_token_ = cached.token;
    } else {
      {
        std::lock_guard lk(relay_mu_);
        relay_settled_ = false;
      }
      services::GoDetached("global", "relay registration", [this](const Context&) {
        auto reg = EnsureHubRegistration(o_.relay_url, o_.data_dir + "/relay-hub.json", o_.relay_env, seconds(15));
        bool retry = false;
        {
          std::lock_guard lk(relay_mu_);
          if (!reg) {
            Logf("relay: hub registration failed, continuing without relay: %s", reg.error().Message().c_str());
            relay_problem_ = reg.error().Message();
            retry = true;
          } else {
            relay_problem_.clear();
            start_relay_url_ = o_.relay_url;
            start_relay_id_ = reg->id;
            start_relay_token_ = reg->token;
            Logf("relay: hub registered (id=%s)", reg->id.c_str());
          }
          relay_settled_ = true;
          relay_cv_.notify_all();
        }
        if (retry) retryRelayLater();
      });
    }
  } else if (!mode.url.empty() && mode.mode == "remote_hub") {
    relay_for_services = o_.relay_url;
    Logf("relay: remote hub mode — thin client; lumbet-url only, no local hub registration");
  } else {
    Logf("relay: off — local hub not provisioned yet; provisioning registers the relay");
  }
  if (cd) cd->RelayURL = relay_for_services;
}

Result<Endpoint> LocalHub::EnsureServerRunning(const Context& ctx) {
  return boot::gatedTierStart(tier_, [this] { return HostsOwnHub(); }, [&] { return start(ctx); });
}

Result<Endpoint> LocalHub::start(const Context& ctx) {
  {
    std::unique_lock lk(relay_mu_);
    while (!relay_settled_) {
      if (ctx.Done()) return Fail(ctx.Err());
      relay_cv_.wait_for(lk, milliseconds(100));
    }
    if (!relay_applied_) {
      relay_applied_ = true;
      if (!start_relay_url_.empty()) {
        sup_.SetRelayConfig(start_relay_url_, start_relay_id_, start_relay_token_);
        svc_.SetRelayConfig(start_relay_url_, start_relay_id_, start_relay_token_);
      }
    }
  }
  if (!o_.subprocess) {
    if (Error err = svc_.InstallAndStart(ctx)) {
      Logf("localsync: background service unavailable (%s); falling back to subprocess", err.Message().c_str());
    } else {
      setTrayMode(1);
      auto url = svc_.WaitHealthy(ctx, o_.service_health);
      if (!url && !ctx.Done()) {
        Logf("localsync: background service not healthy (%s); restarting it once", url.error().Message().c_str());
        if (Error err = svc_.Restart(ctx)) {
          Logf("localsync: background service restart failed: %s", err.Message().c_str());
        } else {
          url = svc_.WaitHealthy(ctx, o_.service_health);
        }
      }
      if (url) {
        // A loopback port is open to every account: the hub must be ours.
        if (!LoopbackListenerOwnedBy(PortOf(*url), ::geteuid())) {
          return Fail(Errorf("localsync: the sync server at %s does not run as this user", url->c_str()));
        }
        auto token = svc_.Token();
        if (!token) return Fail(token.error());
        return Endpoint{*url, *token};
      }
      if (ctx.Done()) return Fail(url.error());
      Logf("localsync: background service still not healthy (%s); removing it and falling back to subprocess",
           url.error().Message().c_str());
      // The subprocess runs the hub from now on: the unit goes, so that
      // nothing starts it behind the desktop's back.
      if (auto removed = svc_.Uninstall(ctx); !removed) {
        return Fail(Error::WithCause("background service unhealthy (" + url.error().Message() +
                                         ") and stop failed: " + removed.error().Message(),
                                     removed.error()));
      }
    }
  }
  sup_.OnHealthy([this] {
    auto* cd = o_.crossdevice;
    if (!cd) return;
    if (HostsOwnHub()) {
      if (Error err = services::crossdevice::PointAtLocalServer(cd, sup_.BaseURL(), sup_.Token())) {
        Logf("local-sync: failed to point desktop at local server: %s", err.Message().c_str());
      } else {
        Logf("local-sync: desktop pointed at %s (subprocess)", sup_.BaseURL().c_str());
      }
    } else {
      Logf("local-sync: not pointing at the local server — this device does not host its own hub (plan=%s)",
           cd->HubPlan().c_str());
    }
  });
  setTrayMode(0);
  if (Error err = sup_.Start(services::BackgroundContext())) return Fail(err);
  return waitChildHealthy(ctx);
}

Result<Endpoint> LocalHub::waitChildHealthy(const Context& ctx) {
  auto [limited, cancel] = WithTimeout(ctx, o_.child_health);
  for (;;) {
    SupervisorStatus st = sup_.Status();
    if (st.state == "unavailable") {
      cancel();
      return Fail(Error::New(st.LastError.empty() ? "kestiva-sync binary not available" : st.LastError));
    }
    if (st.state == "healthy" && !st.BaseURL.empty()) {
      std::string token = sup_.Token();
      if (!token.empty()) {
        cancel();
        return Endpoint{st.BaseURL, token};
      }
    }
    if (!SleepFor(limited, milliseconds(200))) {
      cancel();
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(Errorf("localsync: kestiva-sync did not become healthy within %s (%s)",
                    FormatDuration(o_.child_health).c_str(), st.LastError.empty() ? st.state.c_str() : st.LastError.c_str()));
    }
  }
}

Error LocalHub::StopServer(const Context& ctx) {
  if (tray_mode_.load() == 1) return svc_.Stop(ctx);
  sup_.Stop();
  return {};
}

Error LocalHub::StopService(const Context& ctx) { return svc_.Stop(ctx); }

std::string LocalHub::TrayStatusLabel() {
  if (tray_mode_.load() == 1) return "Agent: running (background service)";
  const State s = sup_.Status().state;
  if (s == "error") return "Agent: reconnecting…";
  if (s == "stopped") return "Agent: stopped";
  if (s == "starting") return "Agent: starting…";
  if (s == "unavailable") return "Agent: not installed";
  return "Agent: running";
}

void LocalHub::BeforeRestart() {
  const State s = sup_.Status().state;
  hub_was_running_.store(s == "starting" || s == "healthy" || s == "error");
  sup_.StopWithin(milliseconds(1500));
}

void LocalHub::AfterRestartFailed() {
  if (!hub_was_running_.exchange(false)) return;
  if (Error err = sup_.Start(services::BackgroundContext())) {
    Logf("update: restart failed and the local hub did not start again: %s", err.Message().c_str());
  }
}

void LocalHub::Shutdown() { sup_.StopWithin(milliseconds(1500)); }

boot::localHubRetirer LocalHub::retirer() {
  boot::localHubRetirer r;
  r.stopDoorbell = StopDoorbell;
  r.stopSubprocess = [this] { sup_.StopWithin(seconds(2)); };
  r.uninstallService = [this](const Context& ctx) {
    auto removed = svc_.Uninstall(ctx);
    setTrayMode(0);
    return removed;
  };
  const std::string join_relay = o_.relay_disabled ? "" : o_.relay_url;
  if (!join_relay.empty()) {
    r.withdraw = [join_relay](const std::string& path) { return WithdrawHubMailboxes(join_relay, path, seconds(15)); };
  }
  r.credsPaths = {o_.data_dir + "/relay-hub.json", o_.data_dir + "/relay-push.json"};
  r.unsupported = ErrLeaveUnsupported;
  return r;
}

Error LocalHub::RetireLocalHub(const Context&) {
  auto* cd = o_.crossdevice;
  return retirer().retireSerialized(tier_, seconds(40), [cd] { return !cd || cd->HubPlan() != "local"; },
                                    "connect to a sync server chosen");
}

void LocalHub::RemoveLeftover(const std::string& reason) {
  auto* cd = o_.crossdevice;
  if (!cd) return;
  auto m = cd->DeviceSyncMode();
  if (!boot::shouldRemoveLocalHub(m.mode, m.url, o_.subprocess)) return;
  services::GoDetached("global", "remove leftover local hub", [this, cd, reason](const Context&) {
    std::lock_guard lk(tier_);
    auto now = cd->DeviceSyncMode();
    if (!boot::shouldRemoveLocalHub(now.mode, now.url, o_.subprocess)) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(20));
    sup_.StopWithin(seconds(2));
    auto removed = svc_.Uninstall(ctx);
    setTrayMode(0);
    cancel();
    if (!removed) {
      Logf("localsync: remote hub mode (%s) — removing the leftover local sync service failed: %s", reason.c_str(),
           removed.error().Message().c_str());
    } else if (*removed) {
      Logf("localsync: remote hub mode (%s) — stopped + uninstalled a leftover local sync service (data dir kept)",
           reason.c_str());
    }
    if (reason != "boot" || (removed && *removed)) retirer().withdrawAll("remote hub mode (" + reason + ")");
  });
}

void LocalHub::HubConnected() {
  auto* cd = o_.crossdevice;
  if (!cd) return;
  if (cd->RelayURL.empty() && !cd->JoinRelayURL.empty() && cd->DeviceSyncMode().mode == "remote_hub") {
    cd->RelayURL = cd->JoinRelayURL;
  }
  RemoveLeftover("connected to a remote hub");
}

Error LocalHub::RegisterRelay() {
  if (o_.relay_disabled) {
    Logf("relay: disabled (KESTIVA_NO_RELAY set) — skipping registration on enable");
    return {};
  }
  auto reg = EnsureHubRegistration(o_.relay_url, o_.data_dir + "/relay-hub.json", o_.relay_env, seconds(15));
  {
    std::lock_guard lk(relay_mu_);
    relay_problem_ = reg ? std::string() : reg.error().Message();
  }
  if (!reg) {
    Logf("relay: hub registration failed: %s", reg.error().Message().c_str());
    retryRelayLater();
    return reg.error();
  }
  Logf("relay: hub registered (id=%s)", reg->id.c_str());
  sup_.SetRelayConfig(o_.relay_url, reg->id, reg->token);
  svc_.SetRelayConfig(o_.relay_url, reg->id, reg->token);
  if (o_.crossdevice) o_.crossdevice->RelayURL = o_.relay_url;
  if (tray_mode_.load() != 1) sup_.Stop();
  auto hub = EnsureServerRunning(services::BackgroundContext());
  if (!hub) return Wrap("restart the sync server with relay", hub.error());
  if (o_.crossdevice) {
    if (Error err = services::crossdevice::PointAtLocalServer(o_.crossdevice, hub->first, hub->second)) {
      return Wrap("repoint after relay restart", err);
    }
  }
  if (RefreshDoorbell) RefreshDoorbell();
  return {};
}

std::string LocalHub::RelayProblem() {
  std::lock_guard lk(relay_mu_);
  return relay_problem_;
}

services::lumbet::RelayStanding LocalHub::Relay() {
  services::lumbet::RelayStanding r;
  r.off = o_.relay_disabled;
  r.relay_url = o_.relay_url;
  std::lock_guard lk(relay_mu_);
  r.problem = relay_problem_;
  r.retrying = relay_retrying_;
  return r;
}

void LocalHub::retryRelayLater() {
  if (o_.relay_disabled) return;
  {
    std::lock_guard lk(relay_mu_);
    if (relay_retrying_) return;
    relay_retrying_ = true;
  }
  services::GoDetached("global", "relay registration retry", [this](const Context& ctx) {
    Duration wait = o_.relay_retry_first;
    for (;;) {
      if (ctx.WaitFor(wait)) break;
      {
        std::lock_guard lk(relay_mu_);
        if (relay_problem_.empty()) break;  // a registration of the user's own succeeded meanwhile
      }
      if (!HostsOwnHub()) break;
      // RegisterRelay sees this task running and starts no second one.
      if (!RegisterRelay()) break;
      if (RelayProblem().empty()) break;  // registered; only the restart after it failed
      wait = std::min(wait * 2, o_.relay_retry_cap);
    }
    std::lock_guard lk(relay_mu_);
    relay_retrying_ = false;
  });
}

Error LocalHub::UnregisterRelay() {
  {
    std::lock_guard lk(relay_mu_);
    relay_applied_ = true;
  }
  sup_.SetRelayConfig("", "", "");
  svc_.SetRelayConfig("", "", "");
  if (o_.crossdevice) o_.crossdevice->RelayURL.clear();
  if (RefreshDoorbell) RefreshDoorbell();
  return {};
}

bool LocalHub::Adopt(const Context& ctx) {
  auto* cd = o_.crossdevice;
  LocalHubAdopter a;
  a.Start = [this, cd](const Context& c) -> Result<Endpoint> {
    if (!o_.relay_disabled) {
      HubRegistration cached;
      if (CachedHubRegistration(o_.data_dir + "/relay-hub.json", o_.relay_env, &cached)) {
        sup_.SetRelayConfig(o_.relay_url, cached.id, cached.token);
        svc_.SetRelayConfig(o_.relay_url, cached.id, cached.token);
        if (cd) cd->RelayURL = o_.relay_url;
        Logf("upgrade: the earlier sync server keeps its relay hub id %s", cached.id.c_str());
      }
    }
    auto r = boot::gatedTierStart(
        tier_,
        [cd] {
          const std::string plan = cd ? cd->HubPlan() : "undecided";
          return plan == "undecided" || plan == "local";
        },
        [&] { return start(c); });
    if (!r && Is(r.error(), boot::errNotHostingHub)) return Fail(ErrOtherSetupChosen);
    return r;
  };
  a.Probe = ProbeLocalHub;
  a.Adopt = [cd](const std::string& url, const std::string& token) {
    return services::crossdevice::AdoptLocalHub(cd, url, token);
  };
  a.StopSubprocess = [this] { sup_.StopWithin(seconds(2)); };
  a.Uninstall = [this](const Context& c) {
    auto removed = svc_.Uninstall(c);
    setTrayMode(0);
    return removed;
  };
  a.MoveHubDataAside = MoveHubDataAsideFn(o_.data_dir, [] { return RealClock().Now(); }, o_.cfg.DataDir);
  a.CleanStarted = [cd](const std::string& backup) { services::crossdevice::RecordCleanStart(cd, backup); };
  a.Logf = [](const std::string& line) { kestiva::Logf("%s", line.c_str()); };
  return a.Run(ctx);
}

void LocalHub::Boot(boot::BootHub outcome, const std::string& plan, bool adopt) {
  auto* cd = o_.crossdevice;
  if (outcome == boot::BootHub::kNone && adopt && (plan == "undecided" || plan.empty())) outcome = boot::BootHub::kAdopt;
  switch (outcome) {
    case boot::BootHub::kSubprocess:
    case boot::BootHub::kStart:
      services::GoDetached("global", "local hub start", [this, cd](const Context& ctx) {
        auto hub = EnsureServerRunning(ctx);
        if (!hub) {
          Logf("localsync: sync server start failed: %s", hub.error().Message().c_str());
          return;
        }
        if (!cd) return;
        if (HostsOwnHub()) {
          if (Error err = services::crossdevice::PointAtLocalServer(cd, hub->first, hub->second)) {
            Logf("local-sync: failed to point desktop at local server: %s", err.Message().c_str());
          } else {
            Logf("local-sync: desktop pointed at %s", hub->first.c_str());
          }
        } else {
          Logf("local-sync: not pointing at the local server — this device does not host its own hub (plan=%s)",
               cd->HubPlan().c_str());
        }
      });
      break;
    case boot::BootHub::kRemote:
      RemoveLeftover("boot");
      break;
    case boot::BootHub::kProvision:
      services::GoDetached("global", "local hub provisioning", [this](const Context& ctx) {
        Error err = EnableWithLocalHub ? EnableWithLocalHub(ctx)
                                       : Error::New("enabling cross-device sync is not available in this build");
        if (err) {
          Logf("localsync: local-hub provisioning failed (retry next boot): %s", err.Message().c_str());
        } else {
          Logf("localsync: provisioned a local hub (thin client of the loopback server)");
        }
      });
      break;
    case boot::BootHub::kRetire:
      // Through the engine's choice, which also takes the engine off a local
      // hub it still points at.
      services::GoDetached("global", "retire local hub", [this, cd](const Context& ctx) {
        Error err = cd ? cd->RetireStrayLocalHub() : RetireLocalHub(ctx);
        if (err) Logf("localsync: retiring the local hub failed: %s", err.Message().c_str());
      });
      break;
    case boot::BootHub::kAdopt:
      Logf("upgrade: starting the earlier install's sync server on the bundled binary (data dir kept)");
      services::GoDetached("global", "adopt earlier local hub", [this](const Context& ctx) {
        auto [limited, cancel] = WithTimeout(ctx, seconds(120));
        const bool adopted = Adopt(limited);
        cancel();
        if (adopted && RefreshDoorbell) RefreshDoorbell();
      });
      break;
    case boot::BootHub::kNone:
      break;
  }
  if (RefreshDoorbell) RefreshDoorbell();
}

}  // namespace kestiva::localsync
