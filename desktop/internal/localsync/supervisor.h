// The child-process way of running the local hub: start kestiva-sync on a
// loopback port the hub picks itself, wait for its health route, read its
// local token, restart it with a growing delay when it exits, and use a hub
// that already serves the same data directory instead of starting another.
//
// One hub runs on a data directory: the hub holds a lock on it for its
// whole life. A hub that holds it but does not answer (stopped, stuck,
// still starting) is waited for, and said to be silent: used again once it
// answers, replaced once it has ended. No second one is started beside it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/folder_lock.h"
#include "desktop/internal/localsync/config.h"

namespace kestiva::localsync {

using State = std::string;  // "stopped", "starting", "healthy", "error", "unavailable"

struct SupervisorStatus {
  State state;
  bool Running = false;  // a child runs, or an existing hub is used
  bool Healthy = false;
  std::string BaseURL;
  std::string BinPath;
  int PID = 0;
  int Restarts = 0;
  std::string LastError;
};

class Supervisor {
 public:
  explicit Supervisor(Config cfg);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts supervision once; the supervision lives under `ctx` (its clock
  // times every wait). No hub program found is no error: the state becomes
  // "unavailable" and a later Start looks again.
  Error Start(const Context& ctx);
  // Stops supervision and waits for it to end: SIGTERM to the child's
  // process group, SIGKILL after the grace. A positive grace replaces the
  // current one. A hub used rather than started keeps running.
  void StopWithin(Duration grace);
  void Stop() { StopWithin(std::chrono::seconds(5)); }
  // Reaches the hub at its next launch.
  void SetRelayConfig(const std::string& url, const std::string& id, const std::string& token);
  SupervisorStatus Status();
  std::string BaseURL();
  std::string Token();
  // Run on the supervision task, outside the lock, each time the hub is
  // found healthy with its token; must not call Start or StopWithin.
  void OnHealthy(std::function<void()> fn);
  // Run on the supervision task, outside the lock, when the hub that holds
  // the data directory is found not answering (false) and when a hub
  // answers for it again (true); must not block.
  void OnAnswering(std::function<void(bool answering)> fn);

  struct Run;

 private:
  void supervise(Context ctx, std::shared_ptr<Run> done);
  bool adoptExisting(const Context& ctx);
  // How long the child was healthy, and why it ended.
  std::pair<Duration, Error> runOnce(const Context& ctx);
  void setError(const Error& err);
  void clearAdopted();
  void fireHealthy();
  // The hub that holds the data directory, when one does (its lock).
  std::optional<FolderHolder> holder();
  // Says, once until a hub answers again, that the holder is silent.
  void tellSilent(const FolderHolder& h, const std::string& url);
  void tellAnswering();
  void log(const std::string& line);
  // The hub at `url` answers and runs as this user.
  bool trusted(const Context& ctx, const std::string& url);

  Config cfg_;  // relay fields guarded by mu_
  std::mutex life_mu_;
  std::mutex mu_;
  bool started_ = false;
  State state_ = "stopped";
  std::string base_url_;
  std::string bin_path_;
  std::string token_;
  Error last_err_;
  pid_t pid_ = 0;
  int restarts_ = 0;
  CancelFunc run_cancel_;
  std::shared_ptr<Run> run_done_;
  std::thread task_;
  std::function<void()> on_healthy_;
  std::function<void(bool)> on_answering_;
  bool silent_told_ = false;  // tellSilent ran and no hub answered since
  bool adopted_ = false;
  Duration kill_grace_ = std::chrono::seconds(5);
};

// A healthy answer of GET <base>/healthz (status 200 only).
bool PingHealth(const Context& ctx, const std::string& base_url, Duration timeout);

// Splits child output into log lines "prefix: piece"; blank pieces are
// dropped, the others kept as they stand.
void LogChildOutput(const std::function<void(const std::string&)>& log, const std::string& prefix,
                    std::string_view chunk);

}  // namespace kestiva::localsync
