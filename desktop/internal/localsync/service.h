// The systemd way of running the local hub: the user unit
// "kestiva-sync.service", written from the shared Config, kept in step with
// the program and settings, started, restarted, stopped and removed through
// "systemctl --user". The unit's secrets (the relay token and the OAuth
// client secrets) go into an environment file of mode 0600 beside the hub's
// data, never into the unit text, which systemd shows to anyone who asks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "desktop/internal/localsync/config.h"

namespace kestiva::localsync {

// Runs a program with its arguments; the output and the error of running it.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::string> Run(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) = 0;
};
// Runs the program as a child bound to the context.
std::shared_ptr<Runner> ExecRunner();

// What an installed unit runs.
struct InstalledService {
  std::string Path;
  std::string BinPath;
  std::string DataDir;
  std::string RelayURL;
  std::string RelayID;
  std::string RelayToken;
  bool Present() const { return !Path.empty(); }
};

// The unit and its environment file, or why they cannot be written.
struct RenderedUnit {
  std::string unit;
  std::string env_file;  // "" when there is no secret to keep
};
// `env_path` is where the environment file goes.
Result<RenderedUnit> renderUnit(const Config& cfg, const std::string& bin_path, const std::string& unit_path,
                                const std::string& env_path);
// Reads a unit's text; the environment file it names is read only when it
// belongs to this user and no one else can write it.
InstalledService parseSystemdUnit(const std::string& text);

// Quoting of the unit's values (exposed for the round-trip tests).
std::string systemdQuoteExec(const std::string& path);
std::string systemdQuoteEnv(const std::string& name, const std::string& value);
std::string firstSystemdWord(std::string_view text);
std::string unquoteSystemdWord(std::string_view word);

std::string defaultUserUnitDir();
// The program path a hub gets as its manager: APPIMAGE when set, a bundle's
// ".app" folder, else the program itself; "" when unknown.
std::string DefaultAppPath();
std::string appPathFor(const std::string& exe);

class ServiceManager {
 public:
  explicit ServiceManager(Config cfg, std::shared_ptr<Runner> runner = ExecRunner(),
                          std::string systemctl = "systemctl", std::optional<std::string> unit_dir = std::nullopt);

  void SetRelayConfig(const std::string& url, const std::string& id, const std::string& token);
  Error InstallAndStart(const Context& ctx);
  Error Restart(const Context& ctx);
  // Stop, then disable; the unit file stays.
  Error Stop(const Context& ctx);
  // Stop, disable, remove the unit and its environment file, reload;
  // whether a unit was there to remove.
  Result<bool> Uninstall(const Context& ctx);
  Result<std::string> Endpoint();
  Result<std::string> Token();
  Result<std::string> WaitHealthy(const Context& ctx, Duration timeout);
  std::optional<InstalledService> Installed();

  std::string unitPath() const;
  std::string envPath() const;

 private:
  Config config();
  Error call(const Context& ctx, std::vector<std::string> args);
  void log(const std::string& line);

  mutable std::mutex mu_;  // guards cfg_
  Config cfg_;
  std::shared_ptr<Runner> runner_;
  std::string systemctl_;
  std::string unit_dir_;
};

}  // namespace kestiva::localsync
