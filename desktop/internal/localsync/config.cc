#include "desktop/internal/localsync/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/base/text.h"

extern char** environ;

namespace kestiva::localsync {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The names the desktop always decides itself; an inherited value of one
// of them never reaches the hub.
const std::set<std::string>& ManagedNames() {
  static const std::set<std::string> names = {
      "KESTIVA_LOCAL_AUTH",       "KESTIVA_SYNC_ADDR",          "KESTIVA_SYNC_DATA_DIR",
      "KESTIVA_RELAY_URL",        "KESTIVA_RELAY_ID",           "KESTIVA_RELAY_TOKEN",
      "KESTIVA_GMAIL_PUSH_TOPIC", "KESTIVA_MANAGED_BY",         "KESTIVA_MANAGED_SERVICE",
      "KESTIVA_MANAGED_SERVICE_NAME", "KESTIVA_MANAGED_SERVICE_FILE", "KESTIVA_MANAGED_APP_PATH",
  };
  return names;
}

bool OwnedSafely(const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

EnvPairs managedEnvPairs(const Config& cfg, const std::string& listen_addr) {
  EnvPairs p;
  p.emplace_back("KESTIVA_LOCAL_AUTH", "1");
  p.emplace_back("KESTIVA_SYNC_ADDR", listen_addr);
  p.emplace_back("KESTIVA_SYNC_DATA_DIR", cfg.DataDir);
  p.emplace_back("KESTIVA_MANAGED_BY", "desktop");
  p.emplace_back("KESTIVA_MANAGED_SERVICE", cfg.service.kind.empty() ? "subprocess" : cfg.service.kind);
  if (!cfg.service.name.empty()) p.emplace_back("KESTIVA_MANAGED_SERVICE_NAME", cfg.service.name);
  if (!cfg.service.file.empty()) p.emplace_back("KESTIVA_MANAGED_SERVICE_FILE", cfg.service.file);
  if (!Blank(cfg.AppPath)) p.emplace_back("KESTIVA_MANAGED_APP_PATH", cfg.AppPath);
  if (!Blank(cfg.RelayURL)) {
    p.emplace_back("KESTIVA_RELAY_URL", cfg.RelayURL);
    p.emplace_back("KESTIVA_RELAY_ID", cfg.RelayID);
    p.emplace_back("KESTIVA_RELAY_TOKEN", cfg.RelayToken);
  }
  if (!Blank(cfg.GmailPushTopic)) p.emplace_back("KESTIVA_GMAIL_PUSH_TOPIC", cfg.GmailPushTopic);
  if (!Blank(cfg.GoogleClientID) && !Blank(cfg.GoogleClientSecret)) {
    p.emplace_back("KESTIVA_GOOGLE_CLIENT_ID", cfg.GoogleClientID);
    p.emplace_back("KESTIVA_GOOGLE_CLIENT_SECRET", cfg.GoogleClientSecret);
  }
  if (!Blank(cfg.MicrosoftClientID)) {
    p.emplace_back("KESTIVA_MICROSOFT_CLIENT_ID", cfg.MicrosoftClientID);
    if (!Blank(cfg.MicrosoftClientSecret)) p.emplace_back("KESTIVA_MICROSOFT_CLIENT_SECRET", cfg.MicrosoftClientSecret);
  }
  return p;
}

std::vector<std::string> childEnv(const Config& cfg, const std::string& listen_addr,
                                  const std::vector<std::string>& base) {
  std::vector<std::string> env;
  for (const auto& e : base) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && ManagedNames().count(e.substr(0, eq))) continue;
    env.push_back(e);
  }
  for (const auto& [k, v] : managedEnvPairs(cfg, listen_addr)) env.push_back(k + "=" + v);
  return env;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string RunningProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto canon = std::filesystem::canonical(p, ec);
  return ec ? p.string() : canon.string();
}

bool SafeToRun(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !OwnedSafely(st)) return false;
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  struct stat dir {};
  return ::stat(real.parent_path().c_str(), &dir) == 0 && OwnedSafely(dir);
}

std::vector<std::string> serverBinaryCandidates(const Config& cfg, const std::string& self) {
  std::vector<std::string> candidates;
  candidates.push_back(Trimmed(cfg.BinPath));
  if (const char* env = std::getenv("KESTIVA_SYNC_BIN")) candidates.push_back(Trimmed(env));
  if (!self.empty()) {
    const std::filesystem::path dir = std::filesystem::path(self).parent_path();
    candidates.push_back((dir / "kestiva-sync").string());
    // A program run from the tree it was built in.
    if (dir.filename() == "desktop") candidates.push_back((dir.parent_path() / "server" / "kestiva-sync").string());
  }
  candidates.push_back(Trimmed(cfg.ManagedBinPath));
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> resolveServerBinary(const Config& cfg, const std::string& self) {
  for (const auto& c : serverBinaryCandidates(cfg, self)) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!SafeToRun(c)) continue;
    return c;
  }
  return std::nullopt;
}

Error serverBinaryMissing(const Config& cfg, const std::string& self) {
  std::string looked;
  for (const auto& c : serverBinaryCandidates(cfg, self)) looked += (looked.empty() ? "" : ", ") + c;
  return Error::New("kestiva-sync binary not available (looked for it at " + (looked.empty() ? "no place" : looked) +
                    "; set KESTIVA_SYNC_BIN to the hub program)");
}

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path.c_str(), std::strerror(errno ? errno : ENOENT)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: %s", path.c_str(), std::strerror(errno)));
  return ss.str();
}

namespace {
Result<std::string> ReadTrimmed(const std::string& path, const char* empty_message) {
  auto text = ReadFileText(path);
  if (!text) return Fail(text.error());
  std::string t = Trimmed(*text);
  if (t.empty()) return Fail(Error::New(empty_message));
  return t;
}
}  // namespace

Result<std::string> readEndpointFile(const std::string& dir) {
  return ReadTrimmed(dir + "/" + kEndpointFile, "endpoint file is empty");
}
Result<std::string> readTokenFile(const std::string& dir) {
  return ReadTrimmed(dir + "/" + kTokenFile, "token file is empty");
}

int PortOf(const std::string& url_or_addr) {
  std::string s = Trimmed(url_or_addr);
  if (size_t scheme = s.find("://"); scheme != std::string::npos) s = s.substr(scheme + 3);
  if (size_t slash = s.find('/'); slash != std::string::npos) s = s.substr(0, slash);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || (s.find(']') != std::string::npos && colon < s.find(']'))) return 0;
  const std::string digits = s.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  int port = std::stoi(digits);
  return port > 0 && port < 65536 ? port : 0;
}

bool LoopbackListenerOwnedBy(int port, uid_t uid) {
  if (port <= 0) return false;
  // Rows of /proc/net/tcp{,6}: "sl local_address rem_address st ... uid".
  // State 0A is LISTEN; local addresses are hex in the kernel's byte order.
  auto scan = [&](const char* file, bool v6) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    bool found = false;
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string sl, local, remote, state, queues, timer, retr;
      unsigned long owner = 0;
      if (!(row >> sl >> local >> remote >> state >> queues >> timer >> retr >> owner)) continue;
      if (state != "0A") continue;
      size_t colon = local.find(':');
      if (colon == std::string::npos) continue;
      int p = static_cast<int>(std::strtol(local.substr(colon + 1).c_str(), nullptr, 16));
      if (p != port) continue;
      const std::string addr = local.substr(0, colon);
      bool loop = v6 ? (addr == "00000000000000000000000001000000" || addr.rfind("0000000000000000FFFF0000", 0) == 0 ||
                        addr == "00000000000000000000000000000000")
                     : (addr.size() == 8 && (addr.substr(6, 2) == "7F" || addr == "00000000"));
      if (!loop) continue;
      if (owner != uid) return std::optional<bool>(false);
      found = true;
    }
    return found ? std::optional<bool>(true) : std::nullopt;
  };
  auto v4 = scan("/proc/net/tcp", false);
  if (v4 && !*v4) return false;
  auto v6 = scan("/proc/net/tcp6", true);
  if (v6 && !*v6) return false;
  return (v4 && *v4) || (v6 && *v6);
}

}  // namespace kestiva::localsync
