// What a package or Flatpak install needs on this computer: the package
// tool's command, pkexec or sudo in a terminal, the command a user runs by
// hand, and showing the downloaded file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/update/internal.h"
#include "core/services/update/update.h"

namespace kestiva::services::update {
namespace {

// Finds out how this computer can install a file and builds the matching commands. PkgInstallArgv
// is the base: InstallArgv puts pkexec in front, InstallScript wraps it in sudo for a terminal,
// and FallbackCommand turns it into text for the user. InstallMethod tries the same builders to
// choose between pkexec, terminal and manual, so its answer follows what they can really build.
// TerminalArgv picks a terminal for the script and StartTerminal launches it. The D-Bus calls at
// the top serve only ShowDownloadedUpdate.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return out;
}

bool Executable(const std::string& path) {
  struct stat st;
  // stat follows links. Folders carry execute bits too, so they are ruled out, and a bit for any
  // of owner, group or others is enough.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

struct TerminalEntry {
  const char* name;
  std::vector<std::string> words;
};

// The order is the preference, as TerminalArgv takes the first one it finds. words are what a
// terminal needs ahead of the command: gnome-terminal wants -- before it, while kitty takes the
// command directly.
const std::vector<TerminalEntry>& Terminals() {
  static const std::vector<TerminalEntry> k = {
      {"xdg-terminal-exec", {}}, {"gnome-terminal", {"--"}}, {"konsole", {"-e"}},     {"kitty", {}},
      {"alacritty", {"-e"}},     {"foot", {}},               {"ghostty", {"-e"}},     {"wezterm", {"start", "--"}},
      {"xfce4-terminal", {"-x"}}, {"mate-terminal", {"-x"}}, {"terminator", {"-x"}}, {"x-terminal-emulator", {}},
      {"xterm", {"-e"}},
  };
  return k;
}

Error CallShowItems(const std::string& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    Error e = Errorf("session bus: %s", err->message);
    g_error_free(err);
    return e;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  // The conversion returns null for a path that is not absolute; the plain path is sent then, and
  // g_free accepts the null.
  g_variant_builder_add(&items, "s", uri ? uri : path.c_str());
  g_free(uri);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
                                            nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    Error e = Errorf("file manager: %s", err->message);
    g_error_free(err);
    return e;
  }
  g_variant_unref(r);
  return {};
}

Error CallOpenDirectory(const std::string& path) {
  // The portal takes an open descriptor, since a path inside the sandbox may mean nothing outside
  // it. Until the descriptor list owns it, an error return has to close it here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    ::close(fd);
    Error e = Errorf("session bus: %s", err->message);
    g_error_free(err);
    return e;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
      "OpenDirectory", g_variant_new("(sha{sv})", "", 0, &opts), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, fds, nullptr,
      nullptr, &err);
  g_object_unref(fds);
  g_object_unref(bus);
  if (!r) {
    Error e = Errorf("portal: %s", err->message);
    g_error_free(err);
    return e;
  }
  g_variant_unref(r);
  return {};
}

}  // namespace

std::string ShellQuote(std::string_view word) {
  // An empty word is not plain: unquoted it would vanish from the command, so it becomes ''.
  bool plain = !word.empty();
  for (unsigned char c : word) {
    if (!(std::isalnum(c) && c < 0x80) && std::string_view("/._+-=:,@").find(static_cast<char>(c)) == std::string_view::npos) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellJoin(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + ShellQuote(words[i]);
  return out;
}

FlatpakInfo ReadFlatpakInfo(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  FlatpakInfo info;
  info.found = true;
  std::string section, line;
  while (std::getline(in, line)) {
    std::string_view t = TrimSpace(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      section = std::string(t.substr(1, t.size() - 2));
      continue;
    }
    if (section != "Instance") continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || TrimSpace(t.substr(0, eq)) != "app-path") continue;
    // A user's own install lives below ~/.local/share/flatpak/, so an app-path such as
    // /var/lib/flatpak/app/x counts as system wide. Without an app-path line the field keeps its
    // default.
    info.system_wide = t.substr(eq + 1).find("/.local/share/flatpak/") == std::string_view::npos;
  }
  return info;
}

bool IsPolkitAgentCmd(std::string_view name, std::string_view cmdline) {
  // The kernel cuts comm to 15 characters, so the command line is searched along with it:
  // "polkit-gnome-au" alone would not show the word agent.
  const std::string t = ToLowerASCII(std::string(name) + " " + std::string(cmdline));
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  // The daemon and the helper have polkit in their names too but show no dialog, so they must be
  // ruled out before the wider tests below.
  if (has("polkitd") || has("polkit-agent-helper")) return false;
  if (has("polkit") && (has("agent") || has("authentication"))) return true;
  if (has("policykit") && has("agent")) return true;
  for (std::string_view w : {"lxpolkit", "xfce-polkit", "mate-polkit", "polkit-efl", "soteria"}) {
    if (has(w)) return true;
  }
  return false;
}

bool ScanPolkitAgent(const std::string& proc_dir) {
  static const char* kAgents[] = {"gnome-shell",           "cinnamon",           "budgie-wm", "budgie-panel",
                                  "pantheon-agent-polkit", "deepin-polkit-agent"};
  DIR* d = ::opendir(proc_dir.c_str());
  if (!d) return false;
  const uid_t me = ::getuid();
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string dir = proc_dir + "/" + e->d_name;
    struct stat st;
    // An agent in another user's session is of no use here. A process that ended since readdir
    // fails the stat and is passed over.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::string comm(TrimSpace(ReadSmallFile(dir + "/comm")));
    for (const char* a : kAgents) {
      if (comm == a) found = true;
    }
    std::string cmdline = ReadSmallFile(dir + "/cmdline");
    // The kernel separates arguments with zero bytes; blanks turn them into one searchable line.
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (found || IsPolkitAgentCmd(comm, cmdline)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::vector<std::string> TerminalEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    // GDK_BACKEND would force this program's display backend on a GTK terminal, and the JSC_ and
    // WEBKIT_ settings are meant for a web view. An entry without = is compared as a whole.
    if (name == "GDK_BACKEND" || name == "Malloc" || name == "KESTIVA_ENV_REEXEC" || name.starts_with("JSC_") ||
        name.starts_with("WEBKIT_")) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

Error StartTerminal(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("no terminal to start");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own lets the terminal live on when this program exits or restarts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> a = argv, env = TerminalEnv(ProcessEnv());
  std::vector<char*> cargv, cenv;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, a[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("%s: %s", a[0].c_str(), std::strerror(rc));
  // Shared with the thread, which may set the value long after this function has returned.
  auto done = std::make_shared<std::promise<int>>();
  auto exited = done->get_future();
  // Waits as long as the terminal lives, so that it is reaped and does not stay behind as a
  // zombie.
  std::thread([pid, done] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    done->set_value(status);
  }).detach();
  // Catches a terminal that fails at once, for instance without a display. One still running after
  // 1500 ms counts as started, and so does an early exit with status 0, because some terminals
  // hand the window to a server process and leave.
  if (exited.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready) {
    int status = exited.get();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Errorf("the terminal exited at once: exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
  }
  return {};
}

Result<std::vector<std::string>> UpdateService::PkgInstallArgv(const std::string& file) {
  // Judges the text of the path and not the file, which lets InstallMethod probe with a name that
  // need not exist. A relative path, one with .. in it, or a name like -i.deb that a tool could
  // read as an option is refused.
  if (file.empty() || file.front() != '/' || version::CleanPath(file) != file || BaseName(file).starts_with("-")) {
    return Fail(Errorf("refusing to install from %s", Quote(file).c_str()));
  }
  struct Tool {
    const char* name;
    std::vector<std::string> words;
  };
  std::vector<Tool> tools;
  const std::string pm = PackageManager();
  // The order is the preference: apt-get can fetch missing dependencies, which dpkg -i does not.
  // The loop below takes the first tool present.
  if (pm == "dpkg") tools = {{"apt-get", {"install", "-y"}}, {"dpkg", {"-i"}}};
  if (pm == "pacman") tools = {{"pacman", {"-U", "--noconfirm"}}};
  if (pm == "rpm") {
    tools = {{"dnf", {"install", "-y", "--nogpgcheck"}},
             {"zypper", {"--non-interactive", "install", "--allow-unsigned-rpm"}},
             {"rpm", {"-U"}}};
  }
  for (const auto& t : tools) {
    std::string path = HookTool(t.name);
    if (path.empty()) continue;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), t.words.begin(), t.words.end());
    argv.push_back(file);
    return argv;
  }
  return Fail(Error::New("no package manager to install with"));
}

Result<std::vector<std::string>> UpdateService::InstallArgv(const std::string& file) {
  if (cfg_.Kind != version::kPackage) return Fail(Error::New("this install kind does not run an installer"));
  std::string pkexec = HookTool("pkexec");
  if (pkexec.empty()) return Fail(Error::New("pkexec is not installed"));
  auto words = PkgInstallArgv(file);
  if (!words) return words;
  // Gives, for example, pkexec, apt-get, install, -y and the file. ToolName counts on the package
  // tool being the second word.
  words->insert(words->begin(), pkexec);
  return words;
}

std::string UpdateService::InstallMethod() {
  if (cfg_.Kind == version::kFlatpak) return "flatpak";
  if (cfg_.Kind == version::kPackage && !PackageManager().empty() && PkgInstallArgv("/x/probe")) {
    if (InstallArgv("/x/probe") && HasPolkitAgent()) return "pkexec";
    // The command true stands in for the script, since only the presence of a terminal is asked
    // about. Holding an agent but no pkexec, or the reverse, also ends up here.
    if (TerminalArgv("true") && !HookTool("sudo").empty()) return "terminal";
  }
  return "manual";
}

bool UpdateService::CanWrite(const std::string& dir) {
  if (Hooks.dirWritable) return Hooks.dirWritable(dir);
  return ::access(dir.c_str(), W_OK) == 0;
}

bool UpdateService::HasPolkitAgent() { return Hooks.polkitAgent ? Hooks.polkitAgent() : ScanPolkitAgent("/proc"); }

std::string UpdateService::FallbackCommand(const std::string& file) {
  const std::string q = ShellQuote(file);
  if (cfg_.Kind == version::kFlatpak) {
    if (ReadFlatpakInfo(Hooks.flatpakInfo.empty() ? "/.flatpak-info" : Hooks.flatpakInfo).system_wide) {
      return "sudo flatpak install --system -y --bundle " + q;
    }
    return "flatpak install --user -y --bundle " + q;
  }
  const std::string pm = PackageManager();
  if (!pm.empty()) {
    if (auto words = PkgInstallArgv(file)) {
      (*words)[0] = BaseName((*words)[0]);
      // The user pastes this into a shell, so each word is quoted and the tool goes by its bare
      // name.
      return "sudo " + ShellJoin(*words);
    }
    // Reached when no install tool was found or the path was refused; the user still gets the
    // usual command for the package family.
    if (pm == "dpkg") return "sudo apt-get install -y " + q;
    if (pm == "pacman") return "sudo pacman -U " + q;
    return "sudo dnf install -y --nogpgcheck " + q;
  }
  // No package manager is known, so the archive is unpacked over the folder of the running program
  // if this user can write there.
  if (auto exe = ExecutablePath(); exe && CanWrite(DirName(*exe))) {
    return "tar -xzf " + q + " -C " + ShellQuote(DirName(*exe)) + " --strip-components=1";
  }
  // The tilde stays outside the quotes so that the shell expands it. Hold searches the command for
  // this folder to choose its notice, so the two must change together.
  return "mkdir -p ~/Kestiva-app && tar -xzf " + q + " -C ~/Kestiva-app --strip-components=1";
}

std::string UpdateService::TerminalTool(const std::string& name) {
  if (Hooks.tool) return Hooks.tool(name);
  // Looks in fixed folders, in this order, and not in PATH. An empty string means not found.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (Executable(path)) return path;
  }
  return "";
}

Result<std::vector<std::string>> UpdateService::TerminalArgv(const std::string& shell_command) {
  const std::string sh = HookTool("sh");
  if (sh.empty()) return Fail(Error::New("no /bin/sh"));
  for (const auto& t : Terminals()) {
    std::string path = TerminalTool(t.name);
    if (path.empty()) continue;
    std::vector<std::string> words = t.words;
    // On Debian systems this is a link to the chosen terminal and does not tell which arguments
    // that one needs. It is resolved so that the table can say: a link to /usr/bin/xterm yields
    // xterm -e sh -c and the script. A target outside the table is skipped and the search goes on.
    if (std::string_view(t.name) == "x-terminal-emulator") {
      Result<std::string> resolved = Fail(Error::New("unresolved"));
      if (Hooks.resolve) {
        resolved = Hooks.resolve(path);
      } else {
        char buf[PATH_MAX];
        if (::realpath(path.c_str(), buf)) resolved = std::string(buf);
      }
      if (!resolved) continue;
      const std::string target = BaseName(*resolved);
      const TerminalEntry* known = nullptr;
      for (const auto& k : Terminals()) {
        if (target == k.name && std::string_view(k.name) != "x-terminal-emulator") known = &k;
      }
      if (!known) continue;
      path = *resolved;
      words = known->words;
    }
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), {sh, "-c", shell_command});
    return argv;
  }
  return Fail(Error::New("no terminal emulator found"));
}

Result<std::string> UpdateService::InstallScript(const std::string& file) {
  const std::string sudo = HookTool("sudo");
  if (sudo.empty()) return Fail(Error::New("sudo is not installed"));
  auto words = PkgInstallArgv(file);
  if (!words) return Fail(words.error());
  words->insert(words->begin(), sudo);
  // The status is saved in s at once, because the next echo would overwrite it. The closing read
  // keeps the window open until the user has seen the result.
  return ShellJoin(*words) +
         "; s=$?; echo; if [ \"$s\" -eq 0 ]; then echo 'Kestiva: the update is installed. Go back to Kestiva and "
         "click Restart.'; else echo \"Kestiva: the install did not finish (exit $s).\"; fi; printf 'Press Enter to "
         "close this window. '; read _";
}

Error UpdateService::ShowDownloadedUpdate() {
  std::string path;
  {
    std::lock_guard lk(mu_);
    // Copied out so that mu_ is not held during the D-Bus calls, which may each wait up to three
    // seconds.
    if (lx_) path = lx_->path;
  }
  if (path.empty()) return Error::New("nothing has been downloaded");
  if (Hooks.showFile) return Hooks.showFile(path);
  Error shown = cfg_.Kind == version::kFlatpak ? CallOpenDirectory(path) : CallShowItems(path);
  if (!shown) return {};
  Debugf("update: show the download: %s", shown.Message().c_str());
  const std::string open = HookTool("xdg-open");
  if (open.empty()) return Error::New("no file manager to open");
  // Opens the folder, because xdg-open on the package itself would open it and not show where it
  // is.
  return SpawnDetached({open, DirName(path)}, TerminalEnv(ProcessEnv()));
}

}  // namespace kestiva::services::update
