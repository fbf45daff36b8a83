// Adopting the hub an earlier installation ran: start it again on this
// build's program with its data kept, check that it answers for a user, and
// make it this computer's hub; when that cannot work, a clean start of the
// hub's data only (stopped, uninstalled, moved aside, never deleted).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::localsync {

extern const Error ErrOtherSetupChosen;

struct LocalHubAdopter {
  std::function<Result<std::pair<std::string, std::string>>(const Context&)> Start;  // base URL, token
  std::function<Result<std::string>(const Context&, const std::string&, const std::string&)> Probe;
  std::function<Error(const std::string&, const std::string&)> Adopt;
  std::function<void()> StopSubprocess;
  std::function<Result<bool>(const Context&)> Uninstall;
  std::function<std::tuple<std::vector<std::string>, std::string, Error>()> MoveHubDataAside;
  std::function<void(const std::string& backup)> CleanStarted;
  std::function<void(const std::string& line)> Logf;

  // Whether the earlier hub was adopted; every failure is only logged.
  bool Run(const Context& ctx);
};

// GET <base>/local-user-id with the token: the user the hub answers for.
// Only a loopback hub is asked.
Result<std::string> ProbeLocalHub(const Context& ctx, const std::string& base_url, const std::string& token);

// Moves the hub data directory into a new backup directory beside the
// desktop's data directory.
std::function<std::tuple<std::vector<std::string>, std::string, Error>()> MoveHubDataAsideFn(
    const std::string& data_dir, std::function<TimePoint()> now, const std::string& hub_data_dir);

}  // namespace kestiva::localsync
