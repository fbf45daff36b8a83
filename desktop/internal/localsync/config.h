// The local hub: this computer's own sync server (kestiva-sync), run either
// as a systemd user service or as a supervised child of the desktop. This
// header holds what both ways share: the settings record, the environment
// the hub is started with, where its program is found, and the two files
// the hub writes into its data directory once it listens.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::localsync {

// The service manager that runs the hub; all empty for a child process.
struct ManagedService {
  std::string kind;  // "systemd"
  std::string name;  // the unit's name
  std::string file;  // the unit file's path
};

struct Config {
  std::string BinPath;  // first candidate for the hub program
  std::string DataDir;  // required
  std::string ManagedBinPath;  // last candidate
  std::string RelayURL;
  std::string RelayID;
  std::string RelayToken;
  std::string GoogleClientID;
  std::string GoogleClientSecret;
  std::string MicrosoftClientID;
  std::string MicrosoftClientSecret;
  std::string GmailPushTopic;
  std::string AppPath;  // the desktop program that manages the hub
  ManagedService service;
  Duration HealthTimeout{0};  // zero or less: 15 s
  // One call per log line; unset: the process log.
  std::function<void(const std::string& line)> Logger;
};

inline constexpr char kUnitName[] = "kestiva-sync.service";
inline constexpr char kEndpointFile[] = "endpoint";
inline constexpr char kTokenFile[] = "local-auth-token";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The variables the hub is started with, in their fixed order.
EnvPairs managedEnvPairs(const Config& cfg, const std::string& listen_addr);
// The child's whole environment: `base` ("NAME=value" entries, in order)
// without the managed names, then the managed pairs.
std::vector<std::string> childEnv(const Config& cfg, const std::string& listen_addr,
                                  const std::vector<std::string>& base);
// This process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

// The path of the running program with links resolved; "" when unknown.
std::string RunningProgramPath();
// Where the hub program is looked for, in order: the configured path,
// KESTIVA_SYNC_BIN, the program beside the running desktop (`self`, an
// installed layout), the build tree's ("build/server/kestiva-sync" beside
// "build/desktop/kestiva"), then the managed copy. Empty entries left out.
std::vector<std::string> serverBinaryCandidates(const Config& cfg, const std::string& self);
// The first candidate that names an existing regular file that is safe to
// run.
std::optional<std::string> resolveServerBinary(const Config& cfg, const std::string& self = RunningProgramPath());
// "kestiva-sync binary not available", with the places looked at.
Error serverBinaryMissing(const Config& cfg, const std::string& self = RunningProgramPath());
// A program we start must belong to this user or to root and be writable
// by no one else, and so must the folder it sits in: otherwise another
// account could swap in its own code, which would then run as this user
// with the local hub's token.
bool SafeToRun(const std::string& path);

// The trimmed contents of the hub's files in `dir`; a blank file is an
// error ("endpoint file is empty", "token file is empty").
Result<std::string> readEndpointFile(const std::string& dir);
Result<std::string> readTokenFile(const std::string& dir);

// Whether the TCP socket listening on 127.0.0.1/::1 `port` belongs to
// `uid`, from the kernel's socket tables. A loopback port is open to every
// account on the computer, so a hub is trusted with the session token only
// when it runs as this user.
bool LoopbackListenerOwnedBy(int port, uid_t uid);
// The port of a "http://host:port" or "host:port" text; 0 when none.
int PortOf(const std::string& url_or_addr);

// Reads a whole file; an error names the path.
Result<std::string> ReadFileText(const std::string& path);

}  // namespace kestiva::localsync
