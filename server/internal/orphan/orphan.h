// The orphan watch: a hub that the desktop program installed and manages
// retires itself when that program is deleted or moved to the trash. Once a
// minute it checks the desktop program (or, without one, its own program
// file); after two positive checks in a row it stops the relay tunnel, asks
// the relay to drop its directory claims, removes its service registration
// and ends through the hub's normal shutdown. The data directory stays.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "server/internal/relayagent/relayagent.h"

namespace kestiva::server::orphan {

struct Managed {
  std::string Service;  // "systemd", "launchd" or "subprocess"
  std::string ServiceName;
  std::string ServiceFile;
  std::string AppPath;
};

// A desktop-managed hub with a known service kind; nullopt otherwise.
std::optional<Managed> FromEnv(const std::function<std::string(const char*)>& getenv);

std::vector<std::string> TrashDirs(const std::string& home, const std::string& xdg_data_home);
bool InTrash(const std::string& path, const std::string& home, const std::string& xdg_data_home);

struct Checker {
  Managed managed;
  std::function<Result<std::string>()> Exe;
  // The not-found error is one whose errno payload is ENOENT (see IsNotFound).
  std::function<Error(const std::string& path)> Stat;
  std::string Home;
  std::string XDGDataHome;

  // (orphaned, reason)
  std::pair<bool, std::string> Check() const;
};

// The error Stat returns when nothing exists at the path.
extern const Error ErrNotFound;

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::string> Run(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) = 0;
};
// Runs programs from the search path, killed when ctx ends.
class ExecRunner : public Runner {
 public:
  Result<std::string> Run(const Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) override;
};

// Removes the service registration of the managed kind; every failure is
// collected, one per line.
Error RemoveService(const Context& ctx, Runner& runner, int uid,
                    const std::function<Error(const std::string&)>& remove, const Managed& managed);

struct Watcher {
  Checker checker;
  Duration Interval{0};     // 60 s
  int Confirm = 0;          // 2
  std::function<void()> StopRelay;
  std::function<Error(const Context&)> Leave;
  std::function<bool(const Error&)> Done;  // no error
  Duration LeaveRetry{0};   // 60 s
  Duration LeaveGiveUp{0};  // 10 min
  std::function<Error(const Context&)> RemoveService;
  std::function<void(int status)> Exit;  // the process's normal shutdown
  Duration ExitGrace{0};                 // 15 s
  std::function<void(const std::string& line)> Logf;

  void Defaults();
  // Waits and reads the time on ctx's clock. Returns when ctx ends or
  // after a teardown.
  void Run(const Context& ctx);
  void Teardown(const Context& ctx, const std::string& reason);
};

// Builds the hub's watcher and starts it on its own thread when the hub is
// desktop-managed; the thread ends with ctx. The exit of a teardown sends
// the process SIGTERM, so that it ends through the normal shutdown (drain,
// store closed) with status 0.
std::thread StartOrphanWatch(const Context& ctx, std::function<void()> stop_relay,
                             const std::optional<relayagent::Config>& relay);

}  // namespace kestiva::server::orphan
