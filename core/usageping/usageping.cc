/*
 * Sends a small usage report, holding an install ID, a platform label and a version, at most once
 * per UTC day once the day has been saved. New fills in a Pinger, Run waits and then calls Tick at
 * intervals, and Tick decides whether a ping is due, gets the ID, sends and records the day. The
 * store carries the on/off setting, the ID and the last day across restarts. ShouldRun is not
 * consulted by New, Run or Tick, so it has to be asked separately before starting one.
 */
#include "core/usageping/usageping.h"

#include <glob.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/version/version.h"

namespace kestiva::usageping {
namespace {

bool AllDigits(std::string_view s) {
  // Empty is refused so that a version with a missing part, such as "v1..23", does not pass.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ^v\d+\.\d+\.\d+$
bool IsNormalVersion(std::string_view v) {
  // The shortest valid form, "v0.0.0", has six characters.
  if (v.size() < 6 || v[0] != 'v') return false;
  v.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    std::string_view part = i < 2 ? v.substr(0, dot) : v;
    if (!AllDigits(part)) return false;
    if (i < 2) {
      if (dot == std::string_view::npos) return false;
      v.remove_prefix(dot + 1);
    }
  }
  return true;
}

// Capitals are refused, matching what NewUUIDv4 writes. Empty input passes, so the caller must fix
// the length first.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
bool IsInstallID(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  if (s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (size_t i : {0, 9, 14, 19, 24}) {
    // The groups end at 8, 13, 18, 23 and 36, just before each dash or at the end of the text.
    size_t end = i == 0 ? 8 : i == 24 ? 36 : i + 4;
    if (!IsHex(s.substr(i, end - i))) return false;
  }
  return true;
}

bool Off(std::string_view v) {
  std::string t = ToLowerASCII(TrimSpace(v));
  return t == "0" || t == "no" || t == "off" || t == "false";
}

// The day is taken in UTC, so changing the machine's time zone cannot bring on a second ping.
std::string UTCDay(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];  // room for any int year, so the day is never cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace

Result<Setting> DatabaseStore::GetUserSetting(const std::string& scope, const std::string& key) {
  auto v = db::GetUserSetting(*db_, scope, key);
  if (!v) return Fail(v.error());
  return Setting{v->value, v->found};
}

Error DatabaseStore::SetUserSetting(const std::string& scope, const std::string& key, const std::string& value) {
  return db::SetUserSetting(*db_, scope, key, value);
}

// "1.2.3" becomes "v1.2.3"; anything not a plain three-part release, and "v0.0.0", becomes "dev".
std::string NormalizeVersion(std::string_view text) {
  std::string v(TrimSpace(text));
  if (!v.empty() && v.front() != 'v') v = "v" + v;
  if (!IsNormalVersion(v) || v == "v0.0.0") return "dev";
  return v;
}

// The variable wins in both directions. Unset or unrecognised, it leaves the choice to the
// version: releases run, "dev" does not.
bool ShouldRun(const EnvReader& env, std::string_view version) {
  std::string v = ToLowerASCII(TrimSpace(env ? env("KESTIVA_USAGE_PING") : ""));
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  return NormalizeVersion(version) != "dev";
}

std::string BuildPingVersion(bool configured, std::string_view version) {
  // "dev" is also what makes ShouldRun answer no unless the variable turns pings on.
  return configured ? std::string(version) : "dev";
}

Probe DefaultProbe() {
  Probe p;
  p.os = "linux";
  p.env = [](const char* name) { return version::GetEnv(name); };
  p.exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  p.glob = [](const std::string& pattern) -> Result<std::vector<std::string>> {
    // Zeroed so that globfree has a valid structure to work on even when glob fails.
    glob_t g{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> out;
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    // No match is an ordinary answer and gives an empty list.
    if (rc != 0 && rc != GLOB_NOMATCH) return Fail(Errorf("glob %s failed", pattern.c_str()));
    return out;
  };
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length. If
  // realpath then fails, the unresolved path is kept.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string raw(buf, static_cast<size_t>(n));
    char resolved[PATH_MAX];
    p.exe = ::realpath(raw.c_str(), resolved) ? std::string(resolved) : raw;
  }
  p.distro_family = [] { return version::LocalDistroFamily(); };
  return p;
}

// The first match wins, so the order matters: sandbox and AppImage markers come before the path,
// and the path before the package databases.
std::string DetectPlatform(const Probe& p) {
  if (p.os == "darwin") return "mac";
  if (p.os == "windows") return "windows";
  if (p.os != "linux") return "other";
  auto env = [&](const char* name) { return p.env ? p.env(name) : std::string(); };
  auto exists = [&](const std::string& path) { return p.exists && p.exists(path); };
  if (!env("FLATPAK_ID").empty() || exists("/.flatpak-info")) return "linux-flatpak";
  if (!env("APPIMAGE").empty()) return "linux-other";
  std::string exe(TrimSpace(p.exe));
  if (!exe.empty()) exe = version::CleanPath(exe);
  if (!exe.empty() && exe.front() == '/') {
    bool system = false;
    for (const char* dir : {"/usr/", "/opt/", "/app/", "/tmp/"}) system = system || exe.starts_with(dir);
    // A program run from, say, /home/u/kestiva is a tar copy even if the distribution's package is
    // installed beside it.
    if (!system) return "linux-tar";
  }
  if (exists("/var/lib/dpkg/info/kestiva.list")) return "linux-deb";
  if (p.glob) {
    if (auto m = p.glob("/var/lib/pacman/local/kestiva-[0-9]*"); m && !m->empty()) return "linux-arch";
  }
  if (exe == "/usr/local/bin/kestiva" && p.distro_family && p.distro_family() == "rhel") return "linux-rpm";
  return "linux-other";
}

bool Enabled(Store* store) {
  if (!store) return false;
  auto v = store->GetUserSetting(kScope, kEnabledKey);
  if (!v || !v->found) return true;
  // Only a recognised "off" word disables pings; a setting never stored, or other text, counts as
  // on.
  return !Off(v->value);
}

Result<std::string> NewUUIDv4() {
  auto bytes = TryRandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  std::string b = *bytes;
  // Fixes the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  // IsInstallID looks for these digits at positions 14 and 19.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // Unsigned, since a negative char would shift to a negative index into kHex.
    unsigned char c = static_cast<unsigned char>(b[i]);
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

Result<std::string> Pinger::InstallID() {
  auto v = store->GetUserSetting(kScope, kInstallIDKey);
  if (!v) return Fail(v.error());
  if (v->found && IsInstallID(v->value)) return v->value;
  auto id = NewUUIDv4();
  if (!id) return id;
  // Saved before it is returned: an ID that could not be stored is never sent, or each try would
  // look like a new install.
  if (Error e = store->SetUserSetting(kScope, kInstallIDKey, *id)) return Fail(e);
  return id;
}

// The bool says whether the day is finished, not whether the ping succeeded: 204 gives true
// without an error, 404 true with one, 503 false with one, so that a later tick tries again.
std::pair<bool, Error> Pinger::Send(const Context& ctx, const std::string& id, const std::string& platform,
                                    const std::string& ver) {
  net::Request req;
  req.method = "POST";
  req.url = URL;
  req.headers.Set("Content-Type", "application/json");
  req.body = DumpJSON(OrderedJson{{"id", id}, {"platform", platform}, {"version", ver}});
  auto [sctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  net::Client client = Client ? *Client : net::HTTPClient(std::chrono::seconds(10));
  auto resp = client.Do(sctx, std::move(req));
  cancel();
  if (!resp) return {false, resp.error()};
  const int status = resp->status;
  if (status >= 200 && status <= 299) return {true, Error()};
  if (status == 429 || status >= 500) return {false, Errorf("status %d, retry later", status)};
  return {true, Errorf("status %d, not retried today", status)};
}

bool Pinger::Tick(const Context& ctx) {
  // Held through the request and the saving of the day, so two overlapping ticks cannot both find
  // the day unsent.
  std::lock_guard lk(mu_);
  if (!store || ctx.Done() || !Enabled(store.get())) return false;
  const std::string today = UTCDay(Now ? Now() : RealClock().Now());
  // Compared for equality, not order, so a clock set back to an earlier day also counts as a new
  // day.
  if (auto last = store->GetUserSetting(kScope, kLastDayKey); last && last->found && last->value == today) return false;
  auto id = InstallID();
  if (!id) {
    Logf("usageping: install id: %s", id.error().Message().c_str());
    return false;
  }
  auto [done, err] = Send(ctx, *id, Platform, Version);
  if (err) Logf("usageping: %s", err.Message().c_str());
  if (done) {
    if (Error e = store->SetUserSetting(kScope, kLastDayKey, today)) {
      Logf("usageping: save day: %s", e.Message().c_str());
    }
  }
  // True means a ping was attempted, even if it failed.
  return true;
}

void Pinger::Run(const Context& ctx) {
  // The wait comes first, and a false return from it ends the loop without another ping.
  if (!SleepFor(ctx, InitialDelay)) return;
  Tick(ctx);
  while (SleepFor(ctx, Interval)) Tick(ctx);
}

std::unique_ptr<Pinger> New(std::shared_ptr<Store> store, std::string_view version, const EnvReader& env) {
  auto p = std::make_unique<Pinger>();
  p->store = std::move(store);
  std::string url(TrimSpace(env ? env("KESTIVA_USAGE_URL") : ""));
  // An unset or blank override falls back to the built-in address.
  p->URL = url.empty() ? KESTIVA_USAGE_URL_DEFAULT : url;
  p->Platform = DetectPlatform(DefaultProbe());
  p->Version = NormalizeVersion(version);
  return p;
}

}  // namespace kestiva::usageping
