#include "desktop/internal/localsync/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "desktop/internal/localsync/supervisor.h"

extern char** environ;

namespace kestiva::localsync {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class ExecRunnerImpl final : public Runner {
 public:
  Result<std::string> Run(const Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) override {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return Fail(Errorf("exec: \"%s\": %s", program.c_str(), std::strerror(rc)));
    int st = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) return Fail(Errorf("wait: %s", std::strerror(errno)));
      if (ctx.WaitFor(milliseconds(10))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return Fail(ctx.Err());
      }
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return std::string();
    if (WIFEXITED(st)) return Fail(Errorf("exit status %d", WEXITSTATUS(st)));
    return Fail(Errorf("signal: %s", ::strsignal(WTERMSIG(st))));
  }
};

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool IsSecretName(const std::string& name) {
  return name == "KESTIVA_RELAY_TOKEN" || name == "KESTIVA_GOOGLE_CLIENT_SECRET" ||
         name == "KESTIVA_MICROSOFT_CLIENT_SECRET";
}

std::string Replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A double-quoted C-style literal, as systemd reads Environment= values.
bool UnquoteCLiteral(std::string_view s, std::string* out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  s = s.substr(1, s.size() - 2);
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    switch (char e = s[i]) {
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'v': *out += '\v'; break;
      case '\\': *out += '\\'; break;
      case '"': *out += '"'; break;
      case 'x': {
        if (i + 2 >= s.size()) return false;
        int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (i + n >= s.size()) return false;
        uint32_t r = 0;
        for (size_t k = 1; k <= n; ++k) {
          int d = HexDigitValue(s[i + k]);
          if (d < 0) return false;
          r = r * 16 + static_cast<uint32_t>(d);
        }
        AppendRune(*out, static_cast<char32_t>(r));
        i += n;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The environment file's form: KEY="value" with the shell's escapes inside
// double quotes, so that no "$" or quote in a secret is read as syntax.
std::string EnvFileLine(const std::string& name, const std::string& value) {
  std::string out = name + "=\"";
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"\n";
}

std::map<std::string, std::string> ParseEnvFile(const std::string& text) {
  std::map<std::string, std::string> env;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line(TrimSpace(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos
                                                                                          : nl - start)));
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name(TrimSpace(std::string_view(line).substr(0, eq)));
    std::string_view raw = TrimSpace(std::string_view(line).substr(eq + 1));
    std::string value;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    env[name] = value;
  }
  return env;
}

bool FileOwnedSafely(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct WriteOutcome {
  bool existed = false;
  bool written = false;
};
Result<WriteOutcome> writeFileIfChangedPerm(const std::string& path, const std::string& text, mode_t mode) {
  WriteOutcome o;
  if (auto old = ReadFileText(path)) {
    o.existed = true;
    if (*old == text) {
      ::chmod(path.c_str(), mode);
      return o;
    }
  }
  if (Error err = WriteFileAtomic(path, text, mode)) return Fail(err);
  ::chmod(path.c_str(), mode);
  o.written = true;
  return o;
}

}  // namespace

std::shared_ptr<Runner> ExecRunner() { return std::make_shared<ExecRunnerImpl>(); }

std::string systemdQuoteExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// systemd reads Environment= values as double-quoted C-style literals: the
// text form of Quote, with "%" doubled against specifier expansion.
std::string systemdQuoteEnv(const std::string& name, const std::string& value) {
  return Quote(Replace(name + "=" + value, "%", "%%"));
}

std::string firstSystemdWord(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return "";
  if (text.front() == '"') {
    for (size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] == '"') return std::string(text.substr(0, i + 1));
    }
    return std::string(text);
  }
  size_t end = text.find_first_of(" \t");
  return std::string(text.substr(0, end));
}

std::string unquoteSystemdWord(std::string_view word) {
  std::string w;
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
    std::string_view in = word.substr(1, word.size() - 2);
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\\' && i + 1 < in.size()) ++i;
      w += in[i];
    }
  } else {
    w = std::string(word);
  }
  // The program path is not subject to "$" expansion, so only "%" was
  // doubled when it was written.
  return Replace(w, "%%", "%");
}

Result<RenderedUnit> renderUnit(const Config& cfg, const std::string& bin_path, const std::string& unit_path,
                                const std::string& env_path) {
  if (HasControl(bin_path)) return Fail(Error::New("localsync: the kestiva-sync path holds a control character"));
  Config c = cfg;
  c.service = ManagedService{"systemd", kUnitName, unit_path};
  std::string env_lines, secrets;
  for (const auto& [name, value] : managedEnvPairs(c, "127.0.0.1:0")) {
    if (HasControl(value)) return Fail(Errorf("localsync: the value of %s holds a control character", name.c_str()));
    if (IsSecretName(name)) {
      secrets += EnvFileLine(name, value);
    } else {
      env_lines += "Environment=" + systemdQuoteEnv(name, value) + "\n";
    }
  }
  std::string fp;
  // Streamed: the binary is tens of MiB, read at every start.
  if (auto digest = keys::SHA256File(bin_path)) fp = keys::Hex(*digest).substr(0, 16);
  RenderedUnit out;
  std::string& u = out.unit;
  u += "[Unit]\n";
  u += "Description=Kestiva local sync server (agent host)\n";
  u += "After=network.target\n\n";
  u += "[Service]\nType=simple\n";
  if (!fp.empty()) u += "# kestiva-sync sha256: " + fp + "\n";
  u += "ExecStart=" + systemdQuoteExec(bin_path) + "\n";
  u += env_lines;
  if (!secrets.empty()) {
    if (HasControl(env_path)) return Fail(Error::New("localsync: the environment file path holds a control character"));
    u += "EnvironmentFile=" + systemdQuoteExec(env_path) + "\n";
    out.env_file = "# Secrets of the Kestiva local sync server; keep private.\n" + secrets;
  }
  u += "Restart=always\nRestartSec=2\n\n[Install]\nWantedBy=default.target\n";
  return out;
}

InstalledService parseSystemdUnit(const std::string& text) {
  InstalledService s;
  std::map<std::string, std::string> env;
  std::string env_file;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line(
        TrimSpace(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
    if (line.rfind("ExecStart=", 0) == 0) {
      s.BinPath = unquoteSystemdWord(firstSystemdWord(std::string_view(line).substr(10)));
    } else if (line.rfind("EnvironmentFile=", 0) == 0) {
      std::string p = unquoteSystemdWord(firstSystemdWord(std::string_view(line).substr(16)));
      if (!p.empty() && p[0] == '-') p = p.substr(1);
      env_file = p;
    } else if (line.rfind("Environment=", 0) == 0) {
      std::string rest = line.substr(12), pair;
      if (!(rest.size() && rest[0] == '"' && UnquoteCLiteral(rest, &pair))) {
        size_t a = rest.find_first_not_of('"');
        size_t b = rest.find_last_not_of('"');
        pair = a == std::string::npos ? "" : rest.substr(a, b - a + 1);
      }
      pair = Replace(pair, "%%", "%");
      size_t eq = pair.find('=');
      if (eq != std::string::npos) env[std::string(TrimSpace(std::string_view(pair).substr(0, eq)))] = pair.substr(eq + 1);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The secrets file is believed only when it is this user's own.
  if (!env_file.empty() && FileOwnedSafely(env_file)) {
    if (auto t = ReadFileText(env_file)) {
      for (auto& [k, v] : ParseEnvFile(*t)) env[k] = v;
    }
  }
  auto get = [&](const char* k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : std::string(TrimSpace(it->second));
  };
  s.DataDir = get("KESTIVA_SYNC_DATA_DIR");
  s.RelayURL = get("KESTIVA_RELAY_URL");
  s.RelayID = get("KESTIVA_RELAY_ID");
  s.RelayToken = get("KESTIVA_RELAY_TOKEN");
  return s;
}

std::string defaultUserUnitDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && !TrimSpace(x).empty()) {
    return std::string(TrimSpace(x)) + "/systemd/user";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return std::string(home) + "/.config/systemd/user";
}

std::string appPathFor(const std::string& exe) {
  if (exe.empty()) return "";
  if (const char* a = std::getenv("APPIMAGE"); a && !TrimSpace(a).empty()) return std::string(TrimSpace(a));
  if (size_t at = exe.find(".app/Contents/"); at != std::string::npos) return exe.substr(0, at + 4);
  return exe;
}

std::string DefaultAppPath() { return appPathFor(RunningProgramPath()); }

ServiceManager::ServiceManager(Config cfg, std::shared_ptr<Runner> runner, std::string systemctl,
                               std::optional<std::string> unit_dir)
    : cfg_(std::move(cfg)),
      runner_(std::move(runner)),
      systemctl_(std::move(systemctl)),
      unit_dir_(unit_dir ? *unit_dir : defaultUserUnitDir()) {}

Config ServiceManager::config() {
  std::lock_guard lk(mu_);
  return cfg_;
}

void ServiceManager::log(const std::string& line) {
  Config c = config();
  if (c.Logger) {
    c.Logger(line);
  } else {
    Logf("%s", line.c_str());
  }
}

void ServiceManager::SetRelayConfig(const std::string& url, const std::string& id, const std::string& token) {
  std::lock_guard lk(mu_);
  cfg_.RelayURL = url;
  cfg_.RelayID = id;
  cfg_.RelayToken = token;
}

std::string ServiceManager::unitPath() const { return unit_dir_.empty() ? "" : unit_dir_ + "/" + kUnitName; }

std::string ServiceManager::envPath() const {
  std::lock_guard lk(mu_);
  return cfg_.DataDir.empty() ? "" : cfg_.DataDir + "/kestiva-sync.env";
}

Error ServiceManager::call(const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  auto r = runner_->Run(ctx, systemctl_, args);
  return r ? Error() : r.error();
}

Error ServiceManager::InstallAndStart(const Context& ctx) {
  Config c = config();
  auto bin = resolveServerBinary(c);
  if (!bin) return Wrap("localsync: the systemd service", serverBinaryMissing(c));
  if (TrimSpace(c.DataDir).empty()) return Error::New("localsync: DataDir is required for the systemd service");
  std::error_code ec;
  std::filesystem::create_directories(c.DataDir, ec);
  if (ec) return Errorf("create data dir: %s", ec.message().c_str());
  if (unit_dir_.empty()) return Error::New("localsync: cannot resolve ~/.config/systemd/user");
  std::filesystem::create_directories(unit_dir_, ec);
  if (ec) return Errorf("create unit dir: %s", ec.message().c_str());
  auto rendered = renderUnit(c, *bin, unitPath(), envPath());
  if (!rendered) return rendered.error();
  bool changed = false, env_made = false;
  if (!rendered->env_file.empty()) {
    auto w = writeFileIfChangedPerm(envPath(), rendered->env_file, 0600);
    if (!w) return Errorf("write %s: %s", envPath().c_str(), w.error().Message().c_str());
    changed = changed || (w->existed && w->written);
    env_made = !w->existed;
  } else {
    ::unlink(envPath().c_str());
  }
  auto w = writeFileIfChangedPerm(unitPath(), rendered->unit, 0600);
  if (!w) return Errorf("write unit %s: %s", unitPath().c_str(), w.error().Message().c_str());
  changed = changed || (w->existed && w->written);
  // A unit this call made is kept only when systemd takes it: the desktop
  // then runs the hub itself, and a unit left behind would name a program
  // that nothing keeps up to date, and that a removal of the package takes
  // away under it.
  const bool made = !w->existed;
  auto forget = [&] {
    if (!made) return;
    ::unlink(unitPath().c_str());
    if (env_made) ::unlink(envPath().c_str());
  };
  if (Error err = call(ctx, {"daemon-reload"})) {
    forget();
    return Wrap("systemctl daemon-reload", err);
  }
  if (Error err = call(ctx, {"enable", "--now", kUnitName})) {
    // systemd knows the unit now: stopped, disabled and forgotten.
    if (made) Ignore(Uninstall(ctx));
    return Wrap("systemctl enable --now", err);
  }
  if (changed) {
    if (Error err = call(ctx, {"restart", kUnitName})) return Wrap("systemctl restart", err);
    log("localsync: kestiva-sync service unit changed; restarted");
  }
  log("localsync: kestiva-sync systemd user service installed + started (bin=" + *bin + " dataDir=" + c.DataDir +
      ")");
  return {};
}

Error ServiceManager::Restart(const Context& ctx) {
  if (Error err = call(ctx, {"restart", kUnitName})) return Wrap("systemctl restart", err);
  return {};
}

Error ServiceManager::Stop(const Context& ctx) {
  if (Error err = call(ctx, {"stop", kUnitName})) return Wrap("systemctl stop", err);
  if (Error err = call(ctx, {"disable", kUnitName})) return Wrap("systemctl disable", err);
  log("localsync: kestiva-sync systemd user service stopped + disabled");
  return {};
}

Result<bool> ServiceManager::Uninstall(const Context& ctx) {
  struct stat st {};
  if (unit_dir_.empty() || ::lstat(unitPath().c_str(), &st) != 0) return false;
  if (Error first = call(ctx, {"stop", kUnitName})) {
    if (Error second = call(ctx, {"stop", kUnitName})) {
      return Fail(Error::WithCause("systemctl stop (unit kept, so a later retire can stop it): " + first.Message() +
                                  "; retry: " + second.Message(),
                              second));
    }
  }
  Error kept;
  if (Error err = call(ctx, {"disable", kUnitName})) kept = Wrap("systemctl disable", err);
  if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT && !kept) {
    kept = Errorf("remove unit %s: %s", unitPath().c_str(), std::strerror(errno));
  }
  if (std::string env = envPath(); !env.empty()) ::unlink(env.c_str());
  if (Error err = call(ctx, {"daemon-reload"}); err && !kept) kept = Wrap("systemctl daemon-reload", err);
  if (kept) return Fail(Error::WithCause(kept.Message(), kept));
  return true;
}

Result<std::string> ServiceManager::Endpoint() {
  auto ep = readEndpointFile(config().DataDir);
  if (!ep) return Fail(ep.error());
  return "http://" + *ep;
}

Result<std::string> ServiceManager::Token() { return readTokenFile(config().DataDir); }

Result<std::string> ServiceManager::WaitHealthy(const Context& ctx, Duration timeout) {
  Config c = config();
  if (timeout <= Duration::zero()) timeout = c.HealthTimeout > Duration::zero() ? c.HealthTimeout : seconds(15);
  const TimePoint deadline = ctx.clock().Now() + timeout;
  std::string reason;
  for (;;) {
    auto ep = Endpoint();
    if (!ep) {
      reason = ep.error().Message();
    } else if (PingHealth(ctx, *ep, seconds(2))) {
      return *ep;
    } else {
      reason = "endpoint " + *ep + " not healthy yet";
    }
    Duration left = deadline - ctx.clock().Now();
    if (left <= Duration::zero()) {
      return Fail(Error::New("kestiva-sync service health check timed out after " + FormatDuration(timeout) + ": " +
                        (reason.empty() ? "timed out" : reason)));
    }
    if (!SleepFor(ctx, std::min<Duration>(milliseconds(200), left))) return Fail(ctx.Err());
  }
}

std::optional<InstalledService> ServiceManager::Installed() {
  if (unit_dir_.empty()) return std::nullopt;
  auto text = ReadFileText(unitPath());
  if (!text) return std::nullopt;
  InstalledService s = parseSystemdUnit(*text);
  s.Path = unitPath();
  return s;
}

}  // namespace kestiva::localsync
