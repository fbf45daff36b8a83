// "remove" (or "uninstall"): stop and delete the service, drop the relay's
// directory claims, delete the program file, and with --purge the data.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <ostream>

#include "core/base/text.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/internal.h"
#include "server/internal/relayagent/relayagent.h"
#include "server/internal/store/store.h"

namespace kestiva::server::cli {

namespace {

// Builds the targets of a removal from the environment, then takes them away in a fixed order.
// DefaultRemoveOptions gathers paths, relay URL and prompt into a RemoveOptions, and RunRemove
// acts on that struct. The confirmation and, for a purge, CheckPurgeTarget come before the first
// change. DropRelayClaims reads the hub's credentials out of the data directory, so it has to run
// before that directory is deleted. Relay and service-manager failures don't stop the removal; a
// refused purge target or a failed data deletion is returned as an error.
std::string UserUnitPath(uid_t euid) {
  if (euid == 0) return std::string("/etc/systemd/system/") + kUnitName;
  // A blank XDG_CONFIG_HOME counts as unset and falls back to ~/.config. With no home either, the
  // empty path makes RunRemove leave the unit file out of both its list and its deletions.
  std::string xdg(TrimSpace(EnvOr("XDG_CONFIG_HOME")));
  if (xdg.empty()) {
    std::string home = HomeDir();
    if (home.empty()) return "";
    xdg = home + "/.config";
  }
  return xdg + "/systemd/user/" + kUnitName;
}

std::string SelfBinaryPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto resolved = std::filesystem::canonical(p, ec);
  // If the link's target can't be resolved, the raw link text is still returned; only an
  // unreadable link gives "".
  return ec ? p.string() : resolved.string();
}

bool Confirm(const std::string& prompt) {
  std::cout << prompt << std::flush;
  std::string line;
  // End of input counts as a refusal, even after text: "y" without a newline sets eof and returns
  // false. A closed stdin therefore never confirms.
  if (!std::getline(std::cin, line) || std::cin.eof()) return false;
  std::string a = ToLowerASCII(TrimSpace(line));
  return a == "y" || a == "yes";
}

std::string CurrentUserName() {
  std::string u(TrimSpace(EnvOr("USER")));
  if (!u.empty()) return u;
  u = std::string(TrimSpace(EnvOr("LOGNAME")));
  // The fallback is meant for the printed loginctl hint, where the user's shell expands it once
  // pasted.
  return u.empty() ? "$(whoami)" : u;
}

}  // namespace

RemoveOptions DefaultRemoveOptions() {
  RemoveOptions o;
  o.unit_path = UserUnitPath(o.tools.euid);
  o.binary_path = SelfBinaryPath();
  o.data_dir = OneShotDataDir();
  o.relay_url = std::string(TrimSpace(EnvOr("KESTIVA_RELAY_URL")));
  o.confirm = Confirm;
  o.user_name = CurrentUserName();
  return o;
}

// Reports its outcome as a sentence to print, never as an error, so an unreachable relay can't
// block the rest of the removal.
std::string DropRelayClaims(const std::string& dir, bool purge, const std::string& relay_url_in) {
  auto creds = relayagent::ReadHubCreds(dir + "/relay-hub.json");
  if (!creds) return "No relay identity found; no relay directory claims to drop.";
  std::string relay_url = relay_url_in;
  if (relay_url.empty()) {
    // The saved URL is used only if it was stored for the same hub ID as the credentials;
    // otherwise the claims would be sent to a relay chosen for another identity.
    if (auto info = relayagent::ReadHubInfo(dir); info && info->first == creds->ID) {
      relay_url = relayagent::RelayBaseFromHubURL(info->first, info->second);
    }
  }
  if (relay_url.empty()) return "Could not find the relay URL; the hub's relay directory claims age out in 7 days.";
  relayagent::Config cfg;
  cfg.RelayURL = relay_url;
  cfg.TunnelID = creds->ID;
  cfg.Token = creds->Token;
  cfg.CAFile = EnvOr("KESTIVA_RELAY_CA_FILE");
  // Bounds the relay call, so a relay that doesn't answer delays the removal by about 20 s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto removed = relayagent::Leave(ctx, purge, cfg);
  cancel();
  if (removed) {
    return purge ? "Dropped " + std::to_string(*removed) + " relay directory claim(s) and deregistered hub " +
                       creds->ID + " at the relay."
                 : "Dropped " + std::to_string(*removed) + " relay directory claim(s) of hub " + creds->ID +
                       " at the relay.";
  }
  if (Is(removed.error(), relayagent::ErrLeaveUnauthorized)) {
    return "The relay no longer knows this hub; it holds no claims for it.";
  }
  if (Is(removed.error(), relayagent::ErrLeaveUnsupported)) {
    return "The relay cannot drop claims yet; the hub's relay directory claims age out in 7 days.";
  }
  return "Could not drop the relay directory claims (" + removed.error().Message() + "); they age out in 7 days.";
}

Error CheckPurgeTarget(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty()) return Error::New("no data directory");
  // symlink_status looks at the path itself; plain status would follow a link and the symlink test
  // below could never match.
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) return Errorf("%s does not exist", dir.c_str());
  if (fs::is_symlink(st)) return Errorf("%s is a symbolic link; not following it", dir.c_str());
  if (!fs::is_directory(st)) return Errorf("%s is not a directory", dir.c_str());
  auto abs = fs::weakly_canonical(fs::absolute(dir), ec);
  std::string home = HomeDir();
  // Compared in resolved form, so another spelling doesn't slip past: "/home/u/data/.." becomes
  // "/home/u" and is refused when that is the home.
  if (abs == "/" || (!home.empty() && abs == fs::weakly_canonical(home, ec))) {
    return Errorf("%s is not a hub data directory; not deleting it", dir.c_str());
  }
  // A file or folder of the hub's name proves nothing (anyone's folder may
  // hold an "e2e"): only the hub's own store does.
  if (Error e = store::CheckHubStore(dir)) return Errorf("%s; not deleting it", e.Message().c_str());
  return {};
}

Error RunRemove(const std::vector<std::string>& args, const RemoveOptions& o, std::ostream& out) {
  bool purge = false, yes = false;
  for (const auto& a : args) {
    if (a == "--purge") purge = true;
    else if (a == "-y" || a == "--yes") yes = true;
    else return Errorf("unknown flag %s (accepts --purge, --yes)", Quote(a).c_str());
  }
  out << "kestiva-sync remove — this will:\n"
      << "  • stop + disable the kestiva-sync service\n"
      << "  • drop this hub's relay directory claims (so no other computer finds it)\n";
  if (!o.unit_path.empty()) out << "  • delete the service unit  " << o.unit_path << "\n";
  if (!o.binary_path.empty()) out << "  • delete this binary       " << o.binary_path << "\n";
  if (purge) {
    out << "  • DELETE ALL HUB DATA      " << o.data_dir << "  (DBs, credentials, keys — irreversible)\n";
  } else {
    out << "  • KEEP your hub data       " << o.data_dir << "  (pass --purge to delete it too)\n";
  }
  out << std::flush;
  // Without --yes, a missing confirm callback counts as "no". Declining is a normal outcome and
  // returns no error.
  if (!yes && !(o.confirm && o.confirm("Proceed? [y/N] "))) {
    out << "Aborted — nothing was changed.\n";
    return {};
  }
  // Refuse a purge of anything that is not a hub's data before changing
  // anything.
  if (purge) {
    if (Error e = CheckPurgeTarget(o.data_dir)) return Wrap("delete data dir " + o.data_dir, e);
  }
  if (HasCmd(o.tools.systemctl)) {
    std::vector<std::string> argv{o.tools.systemctl};
    for (auto& a : SystemctlArgs(o.tools)) argv.push_back(a);
    auto disable = argv;
    disable.insert(disable.end(), {"disable", "--now", kUnitName});
    // The result is ignored because the service may already be stopped or absent. This runs before
    // the unlink, while systemd can still find the unit file.
    Ignore(RunProgram(disable, true));
    if (!o.unit_path.empty() && ::unlink(o.unit_path.c_str()) == 0) {
      out << "Removed the service unit " << o.unit_path << "\n";
    }
    // Reloading after the unlink makes systemd forget the deleted unit.
    auto reload = argv;
    reload.push_back("daemon-reload");
    Ignore(RunProgram(reload, true));
  }
  out << DropRelayClaims(o.data_dir, purge, o.relay_url) << "\n";
  if (!o.binary_path.empty()) {
    // Linux lets a running program's file be unlinked; the process keeps its copy until exit, so
    // the steps below still run. A file already gone (ENOENT) passes silently.
    if (::unlink(o.binary_path.c_str()) == 0) {
      out << "Removed the binary " << o.binary_path << "\n";
    } else if (errno != ENOENT) {
      out << "Could not remove the binary " << o.binary_path << " (" << std::strerror(errno)
          << ") — delete it by hand.\n";
    }
  }
  if (purge) {
    std::error_code ec;
    std::filesystem::remove_all(o.data_dir, ec);
    // On failure the service and binary are already gone and part of the data may be too.
    if (ec) return Errorf("delete data dir %s: %s", o.data_dir.c_str(), ec.message().c_str());
    out << "Deleted all hub data: " << o.data_dir << "\n";
  } else {
    out << "\nHub data kept: " << o.data_dir << "\n"
        << "  Re-run with --purge to delete it too (DBs, credentials, keys — irreversible).\n";
  }
  if (o.tools.euid != 0 && HasCmd(o.tools.loginctl)) {
    out << "Linger left ON (it is account-wide). If this hub was the only reason you\n"
        << "  enabled it:  loginctl disable-linger " << o.user_name << "\n";
  }
  return {};
}

}  // namespace kestiva::server::cli
