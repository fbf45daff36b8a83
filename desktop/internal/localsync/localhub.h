// The desktop's running of its own hub: the hooks the cross-device engine,
// the updater and the tray call, one tier lock over every start, removal
// and retirement, the relay registration at start and on enable, and what
// the boot decision does. Built once by the start-up code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/services/crossdevice/service.h"
#include "core/services/lumbet/relay_standing.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/localsync/service.h"
#include "desktop/internal/localsync/supervisor.h"
#include "desktop/internal/localsync/upgrade.h"

namespace kestiva::localsync {

// The relay used when KESTIVA_RELAY_URL is not set.
inline constexpr char kDefaultRelayURL[] = "https://relay.kestiva.app";

struct LocalHubOptions {
  std::string data_dir;  // the desktop's data directory
  services::crossdevice::CrossDeviceSyncService* crossdevice = nullptr;
  Config cfg;                 // DataDir, ManagedBinPath and AppPath filled from data_dir when empty
  bool subprocess = false;    // KESTIVA_LOCAL_SYNC_SUBPROCESS
  bool relay_disabled = false;  // KESTIVA_NO_RELAY
  std::string relay_url;      // KESTIVA_RELAY_URL or the default
  std::string relay_env = "prod";
  // The systemd side; tests give a fake systemctl and unit folder.
  std::shared_ptr<Runner> runner = ExecRunner();
  std::string systemctl = "systemctl";
  std::optional<std::string> unit_dir;
  Duration service_health = std::chrono::seconds(20);
  Duration child_health = std::chrono::seconds(25);
  // After a failed relay registration the hub tries again by itself, first
  // after this wait, each later wait doubled up to the cap.
  Duration relay_retry_first = std::chrono::seconds(30);
  Duration relay_retry_cap = std::chrono::minutes(15);
};


class LocalHub {
 public:
  explicit LocalHub(LocalHubOptions o);
  ~LocalHub();

  // Sets the engine's hooks and paths.
  void Install();
  // The relay decision of the start (cached identity, or a background
  // registration whose end the first start waits for).
  void DecideRelayAtStart();
  // Carries out the boot outcome; every start runs on a background task.
  void Boot(boot::BootHub outcome, const std::string& plan, bool adopt);

  // Enabling cross-device sync with the local hub (the hub set-up code);
  // the boot's provisioning runs it.
  std::function<Error(const Context& ctx)> EnableWithLocalHub;
  // The push doorbell's stop and its refresh (start or stop as the
  // conditions now stand); unset: no doorbell.
  std::function<void()> StopDoorbell;
  std::function<void()> RefreshDoorbell;

  bool HostsOwnHub();
  Result<std::pair<std::string, std::string>> EnsureServerRunning(const Context& ctx);
  Error StopServer(const Context& ctx);
  void HubConnected();
  Error RetireLocalHub(const Context& ctx);
  void RemoveLeftover(const std::string& reason);
  Error RegisterRelay();
  Error UnregisterRelay();
  // Why the last relay registration of this computer's hub failed; empty
  // once one succeeded (or none failed).
  std::string RelayProblem();
  services::lumbet::RelayStanding Relay();
  void BeforeRestart();
  void AfterRestartFailed();
  int TrayMode() const { return tray_mode_.load(); }
  // The tray's agent line.
  std::string TrayStatusLabel();
  void SetTrayPoke(std::function<void()> poke);
  Error StopService(const Context& ctx);
  // At the program's end: the child gets 1.5 s.
  void Shutdown();

  Supervisor& supervisor() { return sup_; }
  ServiceManager& service() { return svc_; }
  // The adoption of an earlier installation's hub, as the start runs it.
  bool Adopt(const Context& ctx);

 private:
  Result<std::pair<std::string, std::string>> start(const Context& ctx);
  Result<std::pair<std::string, std::string>> waitChildHealthy(const Context& ctx);
  void setTrayMode(int mode);
  boot::localHubRetirer retirer();
  // Registers again after a failure, waiting longer each time, until one
  // succeeds or this computer no longer hosts its hub; one such task at most.
  void retryRelayLater();

  LocalHubOptions o_;
  Supervisor sup_;
  ServiceManager svc_;
  std::mutex tier_;
  std::atomic<int> tray_mode_{0};
  std::atomic<bool> hub_was_running_{false};
  std::mutex poke_mu_;
  std::function<void()> tray_poke_;

  // The relay registration at start: its cells are written before settled.
  std::mutex relay_mu_;
  std::condition_variable relay_cv_;
  bool relay_settled_ = true;
  bool relay_applied_ = false;
  std::string start_relay_url_, start_relay_id_, start_relay_token_;
  std::string relay_problem_;
  bool relay_retrying_ = false;
};

}  // namespace kestiva::localsync
