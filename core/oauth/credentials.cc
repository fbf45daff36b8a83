// Settings, client credentials and the `.env` file.
//
// The `.env` file is a convenience for developers and the hub: a handful of
// OAuth variables next to the binary or in the user's configuration. A file
// in a parent directory may belong to someone else (a shared /tmp, a
// checked-out tree), so a file is read only when it is owned by this user
// and no one else can write it, and only this package's keys are taken from
// it. The values stay inside the process: writing them into the environment
// of a threaded program races every getenv elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/oauth/internal.h"
#include "core/oauth/oauth.h"

namespace kestiva::oauth {

// The desktop build's own registrations. Google's "installed application"
// clients are public: the secret is not a secret there, which is why it may
// ship inside the program.
const char kDefaultGoogleClientID[] = "1078254339916-kestiva0desktop0signin.apps.googleusercontent.com";
const char kDefaultGoogleClientSecret[] = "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p";
const char kDefaultMicrosoftClientID[] = "6f0c9a7e-5d1b-4c39-9a0e-kestivadesk01";
const char kDefaultGmailPushTopic[] = "projects/kestiva-mail/topics/gmail-push";

namespace {

std::mutex settings_mu;  // guards settings_value, google_override, microsoft_override
Settings& SettingsValue() {
  static Settings* s = new Settings();
  return *s;
}
CredentialOverride google_override;
CredentialOverride microsoft_override;

const char* const kDotenvKeys[] = {
    "KESTIVA_GOOGLE_CLIENT_ID",        "KESTIVA_GOOGLE_CLIENT_SECRET", "KESTIVA_MICROSOFT_CLIENT_ID",
    "KESTIVA_MICROSOFT_CLIENT_SECRET", "KESTIVA_GMAIL_PUSH_TOPIC",     "KESTIVA_CALENDAR_WRITE",
};
constexpr size_t kMaxDotenvLine = 64 * 1024;
// A settings file is a few lines; anything this large is not one.
constexpr size_t kMaxDotenvBytes = 1024 * 1024;
constexpr size_t kDotenvAncestors = 5;  // the working directory and four above it

std::mutex dotenv_mu;  // guards dotenv_loaded, dotenv_values
bool dotenv_loaded = false;
std::map<std::string, std::string> dotenv_values;

bool IsDotenvKey(std::string_view key) {
  for (const char* k : kDotenvKeys) {
    if (key == k) return true;
  }
  return false;
}

// Owned by us and writable by no one else.
bool Trustworthy(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool AcceptableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!Trustworthy(st)) {
    Logf("oauth: ignoring %s: not owned by this user or writable by others", path.c_str());
    return false;
  }
  return true;
}

std::optional<ClientPair> CallOverride(const CredentialOverride& fn) {
  if (!fn) return std::nullopt;
  try {
    return fn();
  } catch (...) {
    // A broken override must not stop sign-in; the other sources still apply.
    return std::nullopt;
  }
}

void EnsureDotenvLoaded() {
  std::lock_guard lock(dotenv_mu);
  if (dotenv_loaded) return;
  dotenv_loaded = true;
  std::string path = FindDotenv(DotenvSearchFromEnvironment());
  if (path.empty()) return;
  for (auto& [k, v] : LoadDotenvFile(path)) dotenv_values.emplace(k, v);  // first one of a key wins
}

void TakeIfEmpty(std::string& field, const char* variable) {
  if (!field.empty()) return;
  if (auto v = LookupVariable(variable)) field = *v;
}

}  // namespace

Settings Settings::HubDefaults() {
  Settings s;
  s.GoogleClientID.clear();
  s.GoogleClientSecret.clear();
  s.MicrosoftClientID.clear();
  s.MicrosoftClientSecret.clear();
  return s;
}

void SetSettings(Settings s) {
  std::lock_guard lock(settings_mu);
  SettingsValue() = std::move(s);
}

Settings CurrentSettings() {
  std::lock_guard lock(settings_mu);
  return SettingsValue();
}

void SetGoogleCredentialOverride(CredentialOverride fn) {
  std::lock_guard lock(settings_mu);
  google_override = std::move(fn);
}

void SetMicrosoftCredentialOverride(CredentialOverride fn) {
  std::lock_guard lock(settings_mu);
  microsoft_override = std::move(fn);
}

Result<ClientPair> GoogleClientCredentials() {
  EnsureDotenvLoaded();
  CredentialOverride fn;
  Settings settings;
  {
    std::lock_guard lock(settings_mu);
    fn = google_override;
    settings = SettingsValue();
  }
  ClientPair pair;
  if (auto o = CallOverride(fn); o && !o->id.empty() && !o->secret.empty()) pair = *o;
  TakeIfEmpty(pair.id, "KESTIVA_GOOGLE_CLIENT_ID");
  TakeIfEmpty(pair.secret, "KESTIVA_GOOGLE_CLIENT_SECRET");
  if (pair.id.empty()) pair.id = settings.GoogleClientID;
  if (pair.secret.empty()) pair.secret = settings.GoogleClientSecret;
  if (pair.id.empty() || pair.secret.empty()) {
    return Fail(Error::New(
        "OAuth client credentials not configured. Either set them in the app's Settings → Advanced panel, set "
        "KESTIVA_GOOGLE_CLIENT_ID and KESTIVA_GOOGLE_CLIENT_SECRET environment variables (or in a .env file next "
        "to the binary), or build the program with its own Google client id and secret."));
  }
  return pair;
}

Result<ClientPair> MicrosoftClientCredentials() {
  EnsureDotenvLoaded();
  CredentialOverride fn;
  Settings settings;
  {
    std::lock_guard lock(settings_mu);
    fn = microsoft_override;
    settings = SettingsValue();
  }
  ClientPair pair;
  if (auto o = CallOverride(fn); o && !o->id.empty()) pair = *o;
  TakeIfEmpty(pair.id, "KESTIVA_MICROSOFT_CLIENT_ID");
  TakeIfEmpty(pair.secret, "KESTIVA_MICROSOFT_CLIENT_SECRET");
  if (pair.id.empty()) pair.id = settings.MicrosoftClientID;
  if (pair.secret.empty()) pair.secret = settings.MicrosoftClientSecret;
  if (pair.id.empty()) {
    return Fail(Error::New(
        "Microsoft OAuth client id not configured. Either set it in the app's Settings → Advanced panel, set "
        "KESTIVA_MICROSOFT_CLIENT_ID (and optionally KESTIVA_MICROSOFT_CLIENT_SECRET) environment variables (or in "
        "a .env file next to the binary), or build the program with its own Microsoft client id."));
  }
  return pair;
}

std::string ResolvedGmailPushTopic() {
  if (auto v = LookupVariable("KESTIVA_GMAIL_PUSH_TOPIC")) {
    std::string t(TrimSpace(*v));
    if (!t.empty()) return t;
  }
  Settings s = CurrentSettings();
  std::string build(TrimSpace(s.GmailPushTopic));
  if (!build.empty()) return build;
  return s.DefaultGmailPushTopic;
}

bool CalendarWriteEnabled() {
  auto v = LookupVariable("KESTIVA_CALENDAR_WRITE");
  if (!v) return true;
  std::string t = ToLowerASCII(TrimSpace(*v));
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

DotenvSearch DotenvSearchFromEnvironment() {
  DotenvSearch s;
  if (const char* p = std::getenv("KESTIVA_DOTENV_PATH")) s.explicit_path = p;
  std::error_code ec;
  s.working_dir = std::filesystem::current_path(ec).string();
  const char* home = std::getenv("HOME");
  if (home) s.home = home;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    s.config_home = x;
  } else if (home && *home) {
    s.config_home = std::string(home) + "/.config";
  }
  return s;
}

std::string FindDotenv(const DotenvSearch& search) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!search.explicit_path.empty() && fs::exists(fs::symlink_status(search.explicit_path, ec)) &&
      AcceptableFile(search.explicit_path)) {
    return search.explicit_path;
  }
  if (!search.working_dir.empty()) {
    fs::path dir = fs::path(search.working_dir);
    for (size_t i = 0; i < kDotenvAncestors; ++i) {
      fs::path candidate = dir / ".env";
      if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec) && AcceptableFile(candidate.string())) {
        return candidate.string();
      }
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;  // the root
      dir = dir.parent_path();
    }
  }
  if (!search.config_home.empty()) {
    std::string p = search.config_home + "/kestiva/.env";
    if (AcceptableFile(p)) return p;
  }
  if (!search.home.empty()) {
    std::string p = search.home + "/.kestiva/.env";
    if (AcceptableFile(p)) return p;
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> LoadDotenvFile(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  // Judge the file that was opened, not whatever the name points at now.
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || !Trustworthy(st)) {
    std::fclose(f);
    return out;
  }
  std::string line;
  size_t total = 0;
  while (total <= kMaxDotenvBytes) {
    line.clear();
    bool more = false;
    bool too_long = false;
    int c;
    while ((c = std::getc(f)) != EOF) {
      more = true;
      ++total;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
      if (line.size() > kMaxDotenvLine) {
        too_long = true;
        break;
      }
    }
    if (too_long) break;  // a line this long ends the reading
    if (!more) break;
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(TrimSpace(t.substr(0, eq)));
    std::string value(TrimSpace(t.substr(eq + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!IsDotenvKey(key)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  std::fclose(f);
  return out;
}

std::optional<std::string> LookupVariable(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);  // present, even empty
  EnsureDotenvLoaded();
  std::lock_guard lock(dotenv_mu);
  if (auto it = dotenv_values.find(name); it != dotenv_values.end()) return it->second;
  return std::nullopt;
}

void ResetDotenvForTesting() {
  std::lock_guard lock(dotenv_mu);
  dotenv_loaded = false;
  dotenv_values.clear();
}

}  // namespace kestiva::oauth
