/*
 * Answers what the program needs to know about its own build and installation: how versions
 * compare, which addresses an update may come from and who installed the running file. For
 * addresses, ParseURL splits the text, and CheckArtifactURL and SameHost judge the parts. For the
 * installation, DetectInstallKind, RunsFromBuildTree and DetectPackageManager supply the three
 * inputs of InstalledFrom. DetectPackageManager cleans the path first and then asks the pacman,
 * dpkg and rpm records in that order. No result is cached, so environment, settings and files are
 * looked at afresh on each call.
 */
#include "core/version/version.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <boost/url/parse.hpp>

#include "core/base/text.h"
#include "core/version/settings.h"

extern char** environ;

namespace kestiva::version {
namespace {

constexpr std::string_view kDefaultBaseURL = "https://updates.kestiva.app";
constexpr std::string_view kDefaultArtifactHost = "downloads.kestiva.app";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Takes plain decimal digits only. The loop is needed because from_chars alone would accept a
// minus sign. A number too large for long makes from_chars report an error, so it is refused
// rather than wrapped.
bool ParseNumber(std::string_view s, long* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// realpath(3) as a Result: the path with every symbolic link resolved.
Result<std::string> ResolveLinks(const std::string& path) {
  // realpath needs room for PATH_MAX bytes in a buffer the caller provides. It also fails for a
  // path that does not exist, which ListOwns relies on to pass over stale entries.
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return Fail(Errorf("resolve %s: %s", path.c_str(), strerror(errno)));
  return std::string(buf);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Trailing slashes go so that a path starting with "/" can be appended without doubling it.
std::string BaseURL() {
  std::string url = Trimmed(settings::UpdateBaseURL());
  if (url.empty()) url = std::string(kDefaultBaseURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Both values come trimmed, so a build setting of blanks only counts as missing.
bool Configured() { return !Version().empty() && !ReleasePublicKey().empty(); }

Parsed Parse(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Everything from the first "-" or "+" is dropped, so 1.4.2-rc1 and 1.4.2 compare as equal and
  // neither is newer than the other.
  s = s.substr(0, s.find_first_of("-+"));
  Parsed out;
  long* fields[3] = {&out.Major, &out.Minor, &out.Patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (!ParseNumber(part, fields[i])) return Parsed{};
    if (i < 2) {
      if (dot == std::string_view::npos) return Parsed{};
      s.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return Parsed{};  // a fourth part
    }
  }
  out.OK = true;
  return out;
}

// Compares as numbers, so 1.10.0 is newer than 1.9.9. If either text does not parse the answer is
// false, as it is for equal versions.
bool IsNewer(std::string_view a, std::string_view b) {
  Parsed x = Parse(a), y = Parse(b);
  if (!x.OK || !y.OK) return false;
  if (x.Major != y.Major) return x.Major > y.Major;
  if (x.Minor != y.Minor) return x.Minor > y.Minor;
  return x.Patch > y.Patch;
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Package is the answer when neither variable is set, so it also covers unpacked archives and
// build folders. InstalledFrom tells those apart.
InstallKind DetectInstallKind(const EnvLookup& env) {
  if (!env("FLATPAK_ID").empty()) return std::string(kFlatpak);
  if (!env("APPIMAGE").empty()) return std::string(kAppImage);
  return std::string(kPackage);
}

bool CanSelfUpdate(std::string_view kind) { return kind == kAppImage; }

// Looks for CMakeCache.txt in the program's folder and up to three folders above it. For
// /src/build/app/bin/kestiva these are bin, app, build and src. A relative or empty path is never
// in a build tree.
bool RunsFromBuildTree(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') return false;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(CleanPath(executable)).parent_path();
  for (int up = 0; up < 4 && !dir.empty(); ++up) {
    if (std::filesystem::is_regular_file(dir / "CMakeCache.txt", ec)) return true;
    // The parent of "/" is "/" again, so without this stop the same folder would be tested
    // repeatedly.
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return false;
}

std::string InstalledFrom(std::string_view kind, const PackageManager& owner, bool build_tree) {
  if (kind != kPackage) return "";
  // A build folder is never a package's, whatever the databases say of a
  // path that happens to match.
  if (build_tree) return "build-tree";
  if (!owner.empty()) return owner;
  return "archive";
}

Result<std::string> SelfPath(const EnvLookup& env) {
  // Inside a running AppImage, /proc/self/exe names the program in the mounted image. The variable
  // names the image file itself.
  if (std::string app = env("APPIMAGE"); !app.empty()) return app;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return Fail(Errorf("readlink /proc/self/exe: %s", strerror(errno)));
  // readlink writes no terminating zero, so the length has to come from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

// An empty list means there is no artifact for this combination, as for the package kind or any
// system other than linux on amd64. A key alone does not mean self-updating: Flatpak has one, yet
// CanSelfUpdate says no to it.
std::vector<std::string> ArtifactKeys(std::string_view kind, std::string_view os,
                                      std::string_view arch) {
  if (os != "linux" || arch != "amd64") return {};
  if (kind == kFlatpak) return {"linux-x86_64-flatpak"};
  if (kind == kAppImage) return {"linux-x86_64-appimage"};
  return {};
}

// Entries are lower-cased here because HostAllowed lowers only the URL's side. " Files:8443,,b "
// gives "files:8443" and "b". A setting of commas alone is not blank, so it gives an empty list,
// which allows no host, rather than the default.
std::vector<std::string> ParseHostAllowlist(std::string_view setting) {
  std::string_view s = TrimSpace(setting);
  if (s.empty()) s = kDefaultArtifactHost;
  std::vector<std::string> hosts;
  while (true) {
    size_t comma = s.find(',');
    std::string entry = ToLowerASCII(TrimSpace(s.substr(0, comma)));
    if (!entry.empty()) hosts.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return hosts;
}

std::vector<std::string> ArtifactHostAllowlist() {
  return ParseHostAllowlist(settings::ArtifactHosts());
}

// Relative references parse too, so success does not promise a scheme or a host and callers must
// check both. The fields are copied out because the parse result only points into text.
Result<ParsedURL> ParseURL(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return Fail(Error::New(r.error().message()));
  ParsedURL u;
  u.Scheme = ToLowerASCII(r->scheme());
  u.Host = std::string(r->encoded_host());
  u.HasPort = r->has_port();
  u.Port = std::string(r->port());
  u.HasUserinfo = r->has_userinfo();
  return u;
}

bool HostAllowed(const ParsedURL* url, const std::vector<std::string>& hosts) {
  if (!url) return false;
  std::string host_port = ToLowerASCII(url->HostPort());
  std::string host_name = ToLowerASCII(url->Host);
  // An entry without a port covers the default https port only. Entry "files" allows "files" and
  // "files:443", while port 8443 needs its own entry "files:8443". Names must be equal, so a
  // subdomain is not covered by its parent.
  bool default_port = url->Port.empty() || url->Port == "443";
  for (const std::string& entry : hosts) {
    if (entry.empty()) continue;
    if (entry == host_port) return true;
    if (default_port && entry == host_name) return true;
  }
  return false;
}

Result<ParsedURL> CheckArtifactURL(std::string_view text, const std::vector<std::string>& hosts) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(Error::New("empty artifact url"));
  auto parsed = ParseURL(trimmed);
  if (!parsed) return Fail(Wrap("artifact url does not parse", parsed.error()));
  // A relative reference has an empty scheme and is refused here as well.
  if (parsed->Scheme != "https") {
    return Fail(Errorf("artifact url scheme %s refused (https only)", Quote(parsed->Scheme).c_str()));
  }
  // Text before an "@" can look like the host although the real host comes after it, so such an
  // address is refused even if that host is in the list.
  if (parsed->HasUserinfo) return Fail(Error::New("artifact url carries userinfo — refused"));
  if (parsed->Host.empty()) return Fail(Error::New("artifact url has no host"));
  if (!HostAllowed(&*parsed, hosts)) {
    return Fail(Errorf("artifact host %s is not in the allowlist", Quote(parsed->HostPort()).c_str()));
  }
  return parsed;
}

// Fills in the default port so that an address with an explicit 443 and one without a port compare
// as equal under https.
std::string CanonHost(const ParsedURL& url) {
  std::string port = url.Port;
  if (port.empty()) {
    if (url.Scheme == "http") port = "80";
    if (url.Scheme == "https") port = "443";
  }
  return ToLowerASCII(url.Host) + ":" + port;
}

bool SameHost(std::string_view a, std::string_view b) {
  auto x = ParseURL(a);
  auto y = ParseURL(b);
  if (!x || !y || x->Host.empty() || y->Host.empty()) return false;
  return CanonHost(*x) == CanonHost(*y);
}

// Works on the text alone and follows no links. "/usr/../home//u/./k" becomes "/home/u/k", and an
// empty path becomes ".", so the result is never empty.
std::string CleanPath(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A kept ".." cannot be cancelled by the next one, so "../../a" stays as it is. In an
      // absolute path a ".." at the root is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool FileHasLine(const std::string& file, std::string_view line) {
  std::ifstream in(file);
  std::string l;
  while (std::getline(in, l)) {
    if (TrimSpace(l) == line) return true;
  }
  return false;
}

// Target must be a cleaned absolute path as seen from the root. An entry matches by its text or,
// failing that, by where its links lead: a list may say /bin/kestiva while /bin is a link to
// /usr/bin and the target is /usr/bin/kestiva.
bool ListOwns(const std::string& list_file, const std::string& target, bool entries_absolute,
              const std::string& root_in) {
  std::ifstream in(list_file);
  if (!in) return false;
  std::string root = root_in;
  if (!root.empty()) {
    // Entries are resolved below, and their results begin with the resolved root. The prefix check
    // works only if the root is in the same form.
    if (auto r = ResolveLinks(root)) root = *r;
  }
  const std::string target_base = BaseName(target);
  constexpr size_t kMaxLine = 1 << 20;
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.size() > kMaxLine) return false;  // a list no package manager writes
    std::string entry = Trimmed(raw);
    // Skips section headings such as "%FILES%" in pacman's lists.
    if (entry.empty() || entry.front() == '%') continue;
    if (!entries_absolute) entry = "/" + entry;
    entry = CleanPath(entry);
    if (entry == target) return true;
    // Resolving touches the disk, so it is kept for entries that share the target's file name.
    // Package lists can be long.
    if (BaseName(entry) != target_base) continue;
    auto resolved = ResolveLinks(root + entry);
    if (!resolved) continue;
    std::string got = *resolved;
    if (!root.empty()) {
      if (got.compare(0, root.size(), root) != 0) continue;  // escapes the root
      // For root "/r", "/r/usr/bin/k" becomes "//usr/bin/k" here. The CleanPath in the comparison
      // below removes the doubled slash.
      got = "/" + got.substr(root.size());
    }
    if (CleanPath(got) == target) return true;
  }
  return false;
}

bool HasRPMDB(const std::string& root) {
  return IsDir(root + "/usr/lib/sysimage/rpm") || IsDir(root + "/var/lib/rpm");
}

// Looks only in the configured folders and never in PATH. A name with a slash is refused because
// it could lead out of them. Folders are skipped since they carry execute bits too.
std::string SystemTool(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  for (const std::string& dir : settings::SystemToolDirs()) {
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return path;
  }
  return "";
}

// Asks the rpm program which packages own the path and waits at most three seconds for its output.
// No database, no tool, a failed start, a timeout or a failing exit all count as not owned.
bool RPMOwnsPath(const std::string& path) {
  if (!HasRPMDB("")) return false;
  std::string rpm = SystemTool("rpm");
  if (rpm.empty()) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {rpm, "-qf", "--qf", "%{NAME}\n", path};
  // These pointers lead into the strings of args, so args must not change or go away before the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, rpm.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or read would never report the end of the
  // output after the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool timed_out = false;
  while (true) {
    // The time left is worked out anew each round, so the limit covers all of the output and not
    // each read separately.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      timed_out = true;
      break;
    }
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    // Past 64 KiB the output is still read but no longer kept. If reading stopped, the child could
    // block on a full pipe.
    if (out.size() < (1 << 16)) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The kill has to come before waitpid, which would otherwise wait for a child that is still
  // running. waitpid is needed in both cases so that no zombie stays behind.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  size_t i = 0;
  // A file can belong to several packages, which rpm prints one per line. One line with exactly
  // this name is enough.
  while (i < out.size()) {
    size_t j = out.find('\n', i);
    if (j == std::string::npos) j = out.size();
    if (TrimSpace(std::string_view(out).substr(i, j - i)) == "kestiva") return true;
    i = j + 1;
  }
  return false;
}

bool PackageManagerProbe::PacmanOwns(const std::string& path) const {
  std::string dir = Root + "/var/lib/pacman/local";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("kestiva-", 0) == 0) names.push_back(name);
  }
  closedir(d);
  // readdir promises no order, so sorting makes the packages be tried in the same order each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string pkg = dir + "/" + name;
    // The folder prefix also fits other packages, such as "kestiva-extras-1.0-1". The name in desc
    // has to stand on a line of its own, which rules them out.
    if (!FileHasLine(pkg + "/desc", "kestiva")) continue;
    if (ListOwns(pkg + "/files", path, false, Root)) return true;
  }
  return false;
}

bool PackageManagerProbe::DpkgOwns(const std::string& path) const {
  std::string dir = Root + "/var/lib/dpkg/info/";
  // dpkg adds the architecture to the list's file name for some packages, so both spellings are
  // tried. Its entries start with "/", unlike pacman's.
  return ListOwns(dir + "kestiva.list", path, true, Root) ||
         ListOwns(dir + "kestiva:amd64.list", path, true, Root);
}

PackageManager PackageManagerProbe::DetectPackageManager(std::string_view raw) const {
  std::string path = CleanPath(raw);
  if (path.empty() || path.front() != '/') return "";
  // A program below the root is an installation there: its package lists
  // name it as the root sees it.
  if (!Root.empty()) {
    std::string root = CleanPath(Root);
    // With Root "/mnt/r", "/mnt/r/usr/bin/kestiva" becomes "/usr/bin/kestiva". The added slash
    // keeps "/mnt/r2" from counting as below the root. A path outside the root stays unchanged.
    if (root != "/" && path.compare(0, root.size() + 1, root + "/") == 0) path = path.substr(root.size());
  }
  if (PacmanOwns(path)) return "pacman";
  if (DpkgOwns(path)) return "dpkg";
  // rpm comes last because it may start another program, while the first two only read files. A
  // caller that sets RPMOwns replaces that step.
  if (RPMOwns ? RPMOwns(path) : RPMOwnsPath(path)) return "rpm";
  return "";
}

// Only whole words count, and the first known word in the text decides, not the order of the
// families. Quotes become blanks, so "ubuntu debian" in quotes still splits into two words.
std::string DistroFamily(std::string_view text) {
  static const std::pair<const char*, std::vector<std::string_view>> kFamilies[] = {
      {"rhel", {"rhel", "suse", "rocky", "fedora", "centos", "opensuse", "almalinux", "opensuse-tumbleweed"}},
      {"debian", {"pop", "ubuntu", "debian", "raspbian", "linuxmint", "elementary"}},
      {"arch", {"arch", "archlinux", "cachyos", "manjaro", "omarchy", "endeavouros"}},
  };
  std::string lower = ToLowerASCII(text);
  for (char& c : lower) {
    if (c == '"') c = ' ';
  }
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    size_t j = i;
    while (j < lower.size() && !std::isspace(static_cast<unsigned char>(lower[j]))) ++j;
    std::string_view word = std::string_view(lower).substr(i, j - i);
    // The shortest known word has 3 letters ("pop") and the longest 19 ("opensuse-tumbleweed"). A
    // new word outside this range would never be found unless the limits change too.
    if (word.size() >= 3 && word.size() <= 19) {
      for (const auto& [family, words] : kFamilies) {
        if (std::find(words.begin(), words.end(), word) != words.end()) return family;
      }
    }
    i = j;
  }
  return "";
}

// ID decides if its family is known, otherwise ID_LIKE does: ID=foo with ID_LIKE="ubuntu debian"
// gives "debian". Keys must match in full, so VERSION_ID is not taken for ID, and a repeated key
// keeps its last value.
std::string DistroFamilyOfOSRelease(std::string_view os_release) {
  std::string id, id_like;
  size_t i = 0;
  while (i < os_release.size()) {
    size_t j = os_release.find('\n', i);
    if (j == std::string_view::npos) j = os_release.size();
    std::string_view line = TrimSpace(os_release.substr(i, j - i));
    i = j + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (key == "ID") id = value;
    if (key == "ID_LIKE") id_like = value;
  }
  std::string family = DistroFamily(id);
  return family.empty() ? DistroFamily(id_like) : family;
}

std::string LocalDistroFamily() {
  std::ifstream in("/etc/os-release");
  // Without a readable file the family is empty, the same answer as for an unknown distribution.
  if (!in) return "";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DistroFamilyOfOSRelease(text);
}

}  // namespace kestiva::version
