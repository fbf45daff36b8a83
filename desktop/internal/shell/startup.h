// Small routines of the desktop program's start-up: the version print, the
// window's zoom and background, the relay address for joining, and the wait
// for a local hub run as a child process.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "desktop/internal/shell/app.h"

namespace kestiva::shell {

// The seven lines of "kestiva --version".
std::string VersionText();
// Writes VersionText to out; the caller exits afterwards.
void printVersion(std::FILE* out = stdout);
// True when the first argument asks for the version.
bool WantsVersion(int argc, char** argv);
// "--help", "-help" or "-h" as the first argument.
bool WantsHelp(int argc, char** argv);
// What `kestiva --help` prints: the flags and the environment variables the
// program reads.
std::string UsageText();

// KESTIVA_UI_ZOOM: a factor from 0.5 to 4 inclusive, or nullopt. An empty
// value is silently nullopt; anything else out of range is logged.
std::optional<double> ParseUIZoom(std::string_view raw);

// Reads the "window_theme" user setting of the scope "global"; empty text
// when there is no reader or the read fails.
using UserSettingReader = std::function<Result<std::string>(std::string_view scope, std::string_view key)>;
std::string readWindowTheme(const UserSettingReader& get_user_setting);
// Dark for exactly "dark", light otherwise.
RGBA WindowBackground(std::string_view theme);

// The relay address that joining uses: none when the no-relay switch is on,
// else the trimmed override, else the default.
std::string joinRelayURLFor(std::string_view no_relay, std::string_view relay_url, std::string_view default_url);

// What the local hub supervisor reports about the hub it runs.
struct SupervisorStatus {
  std::string State;  // "healthy", "starting", "unavailable", ...
  std::string Token;  // local access token
  std::string BaseURL;
};
// Polls status every 200 ms (on ctx's clock) until the hub is healthy with a
// token and an address; answers (base URL, token).
Result<std::pair<std::string, std::string>> waitSupervisorHealthy(
    const Context& ctx, const std::function<SupervisorStatus()>& status, Duration timeout);

}  // namespace kestiva::shell
