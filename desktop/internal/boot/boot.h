// Whether and how this computer's own sync server (the local hub) is booted
// at start: a pure decision from the device's sync mode, the stored hub
// address, the hub plan, whether accounts exist and the child-process
// switch, and the log line each outcome writes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::boot {

enum class BootHub {
  kNone,        // the device has not chosen to host a hub
  kSubprocess,  // the child-process mode is forced: start the local hub
  kRemote,      // a remote hub is used: remove a leftover local hub
  kStart,       // the device hosts its hub and is pointed at it: start it
  kProvision,   // the device chose to host its hub, accounts exist: provision it
  kRetire,      // the user connects to a hub elsewhere: retire a stray local hub
  kAdopt,       // set by the start-up: adopt an earlier installation's hub
};

struct BootInputs {
  std::string mode;     // "local_server" or "remote_hub"
  std::string hub_url;  // the stored hub address, trimmed
  std::string plan;     // "remote", "local", "connect" or "undecided"
  int accounts = 0;
  bool subprocess = false;
};

BootHub decideBootHub(const BootInputs& in);

// The line the start logs for the outcome; empty when it logs none.
std::string BootLogLine(BootHub outcome, const BootInputs& in);

// KESTIVA_LOCAL_SYNC_SUBPROCESS is "1", "on", "yes" or "true".
bool SubprocessSwitch(const char* raw);

// The hub plan: "remote" in remote-hub mode; else "local" when an account
// finished setup, "connect" when the hub choice is "connect", "local" when
// a hub address is stored or the choice is "local"; else "undecided".
std::string HubPlan(const std::string& mode, bool account_set_up, const std::string& hub_choice,
                    const std::string& hub_url);

// Compared by identity.
extern const Error errNotHostingHub;

// A leftover local hub is removed only in remote-hub mode with a hub
// address elsewhere. The loopback test is the engine's own, so that the
// boot and the sealing judge one address alike.
bool shouldRemoveLocalHub(const std::string& mode, const std::string& server_url, bool subprocess);

// Every start, removal and retirement of the local hub holds the tier lock,
// and each checks its condition again once it has it.
Result<std::pair<std::string, std::string>> gatedTierStart(
    std::mutex& tier, const std::function<bool()>& allowed,
    const std::function<Result<std::pair<std::string, std::string>>()>& start);

struct localHubRetirer {
  std::function<void()> stopDoorbell;
  std::function<void()> stopSubprocess;
  std::function<Result<bool>(const Context&)> uninstallService;
  std::function<Result<bool>(const std::string& creds_path)> withdraw;
  std::vector<std::string> credsPaths;
  Error unsupported;
  std::function<void(const std::string& line)> log;

  Error retire(const Context& ctx, const std::string& reason);
  void withdrawAll(const std::string& reason);
  // Under the tier lock, with its own time limit rather than the caller's.
  Error retireSerialized(std::mutex& tier, Duration timeout,
                         const std::function<bool()>& still_wanted, const std::string& reason);

 private:
  void Log(const std::string& line);
};

}  // namespace kestiva::boot
