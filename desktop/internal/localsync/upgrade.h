// The start-up check for a hub an earlier installation ran as a systemd
// user service: keep it, adopt it as this computer's hub (carried out once
// the window has started), or start clean: uninstall the service and move
// the old data aside. Nothing is ever deleted. Runs before logging starts
// and before the device database is opened, which it reads read-only.
#pragma once

#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "desktop/internal/localsync/service.h"

namespace kestiva::localsync {

enum class UpgradeAction { kKeep = 0, kAdopt = 1, kCleanStart = 2 };

struct UpgradeCheckResult {
  UpgradeAction Action = UpgradeAction::kKeep;
  InstalledService Service;
  std::vector<std::string> Lines;  // each begins "upgrade: "
  std::string BackupPath;          // set when something was moved
};

class UpgradeServiceManager {
 public:
  virtual ~UpgradeServiceManager() = default;
  virtual std::optional<InstalledService> Installed() = 0;
  virtual Result<bool> Uninstall(const Context& ctx) = 0;
};
// The service manager as the check sees it.
std::unique_ptr<UpgradeServiceManager> UpgradeView(ServiceManager& m);

struct DeviceFacts {
  bool SetupCompleted = false;
  std::string ServerURL;
  std::string HubChoice;
};

struct UpgradeFacts {
  InstalledService Service;
  std::string ExpectedDataDir;
  DeviceFacts Facts;
  bool DataUsable = true;
  std::string DataProblem;
};

UpgradeCheckResult RunUpgradeCheck(const std::string& data_dir, const std::string& archive_dir, TimePoint now,
                                   UpgradeServiceManager& services, const std::string& relay_env);
std::pair<UpgradeAction, std::string> DecideUpgrade(const UpgradeFacts& f);
Result<DeviceFacts> ReadDeviceFacts(const std::string& path);
// Usable: this user's directory holding a control database that passes
// SQLite's quick check.
std::pair<bool, std::string> CheckHubData(const std::string& hub_data_dir);
struct RecoveredRelay {
  std::string id;
  bool stored = false;
};
Result<RecoveredRelay> RecoverRelayCreds(const std::string& creds_path, const std::string& env,
                                         const InstalledService& service);
std::string BackupPath(const std::string& path, TimePoint t);
// Moves each existing path: the first becomes `dest`, later ones go inside
// it. The moves made ("from -> to"), and the error that stopped it.
std::pair<std::vector<std::string>, Error> MoveAside(const std::string& dest, const std::vector<std::string>& paths);
// A hub data directory we may move: this user's own, holding at least one
// of the files a hub writes there. A unit file can name any folder.
bool LooksLikeHubData(const std::string& dir);
// Why the hub data folder `dir` must not be moved: a hub still runs on it
// (holds its lock), which would go on writing to it wherever it went and
// leave a clean start to begin a second hub beside it. Empty when none does.
Error HubStillRunsOn(const std::string& dir);
bool sameDir(const std::string& a, const std::string& b);
bool isUnder(const std::string& path, const std::string& dir);

}  // namespace kestiva::localsync
