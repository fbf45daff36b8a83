// The daily usage ping: at most once per calendar day (UTC) this
// installation tells the usage service that it ran: a random installation
// id, how the program was installed and its version. Nothing else is sent.
//
// The desktop start-up asks ShouldRun, builds a Pinger on its database with
// New and runs Run as a background task. The user's switch and the two
// remembered values are device settings ("usage_ping.enabled",
// "usage_ping.last_day", "usage_ping.install_id").
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::usageping {

struct Setting {
  std::string value;
  bool found = false;
};

// Where the device settings live (the desktop's database).
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<Setting> GetUserSetting(const std::string& scope, const std::string& key) = 0;
  virtual Error SetUserSetting(const std::string& scope, const std::string& key, const std::string& value) = 0;
};

// The desktop database's user settings.
class DatabaseStore final : public Store {
 public:
  explicit DatabaseStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  Result<Setting> GetUserSetting(const std::string& scope, const std::string& key) override;
  Error SetUserSetting(const std::string& scope, const std::string& key, const std::string& value) override;

 private:
  std::shared_ptr<db::Database> db_;
};

inline constexpr char kScope[] = "device";
inline constexpr char kEnabledKey[] = "usage_ping.enabled";
inline constexpr char kLastDayKey[] = "usage_ping.last_day";
inline constexpr char kInstallIDKey[] = "usage_ping.install_id";

using EnvReader = std::function<std::string(const char* name)>;

// KESTIVA_USAGE_PING "0", "no", "off", "false" says no and "1", "on",
// "yes", "true" yes (trimmed, any case); otherwise yes unless the version
// is a development build's.
bool ShouldRun(const EnvReader& env, std::string_view version);
// "v1.2.3" for "1.2.3" or " v1.2.3 "; "dev" for anything else and "v0.0.0".
std::string NormalizeVersion(std::string_view text);
// The version a build pings with: a build that cannot update (no release
// key) is a development build whatever its version text says.
std::string BuildPingVersion(bool configured, std::string_view version);

// What DetectPlatform looks at; absent parts answer empty or no.
struct Probe {
  std::string os;
  EnvReader env{};
  std::function<bool(const std::string& path)> exists{};
  std::function<Result<std::vector<std::string>>(const std::string& pattern)> glob{};
  std::string exe{};
  std::function<std::string()> distro_family{};
};
Probe DefaultProbe();
// "linux-flatpak", "linux-other", "linux-tar", "linux-deb", "linux-arch",
// "linux-rpm", "mac", "windows" or "other".
std::string DetectPlatform(const Probe& probe);

// Off only for a stored "0", "no", "off" or "false"; an absent store is off.
bool Enabled(Store* store);
// A random version-4 UUID in lower-case hex.
Result<std::string> NewUUIDv4();

class Pinger {
 public:
  std::shared_ptr<Store> store;
  std::string URL;
  std::string Platform;
  std::string Version;
  std::optional<net::Client> Client;  // absent: a client with a 10 s limit per ping
  std::function<TimePoint()> Now;     // absent: the system clock
  Duration InitialDelay = std::chrono::minutes(3);
  Duration Interval = std::chrono::hours(1);

  // Waits InitialDelay, then ticks every Interval until ctx ends (on ctx's
  // clock).
  void Run(const Context& ctx);
  // One attempt; true when a ping was sent or tried.
  bool Tick(const Context& ctx);

  Result<std::string> InstallID();
  // Sends the ping; the first value says whether the day counts as done.
  std::pair<bool, Error> Send(const Context& ctx, const std::string& id, const std::string& platform,
                              const std::string& version);

 private:
  std::mutex mu_;  // one attempt at a time
};

// URL from KESTIVA_USAGE_URL (or the build's address), the platform of this
// computer, the normalised version, a 10 s client without cookies.
std::unique_ptr<Pinger> New(std::shared_ptr<Store> store, std::string_view version, const EnvReader& env);

}  // namespace kestiva::usageping
