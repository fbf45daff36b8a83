// What the program knows about itself for updating: the values fixed at
// build time, version comparison, how this copy was installed, which release
// file fits it, which package manager owns it, and the checks an artifact
// address must pass before anything is downloaded from it.
//
// Plain functions without state and without network traffic. Both programs
// carry it: the desktop for its version print and updater, the hub for the
// host checks and version comparison.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace kestiva::version {

// The build-time values, each trimmed of surrounding white space.
std::string Version();
std::string Channel();
std::string ReleasePublicKey();   // 32-byte Ed25519 key in standard base64
std::string BetaChannelToken();   // may be empty
// A CA bundle the updater trusts besides the system's; empty in releases.
std::string UpdateCAFile();
// The folder the package databases are read under, for the update
// service's package-manager probe: empty (the real root) in every build but
// the update program test's.
std::string PackageDatabaseRoot();
// The update base address: the setting, or the built-in default when empty,
// without trailing "/".
std::string BaseURL();
// Self-update is configured when version and release key are both set.
bool Configured();

// The platform this build is for, as the update manifest names it.
inline constexpr std::string_view kOS = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "amd64";
#endif

// Reads "v1.2.3", "1.2.3-rc1", "1.2.3+build". ok is false for anything that
// is not exactly three non-negative decimal numbers.
struct Parsed {
  long Major = 0, Minor = 0, Patch = 0;
  bool OK = false;
};
Parsed Parse(std::string_view text);
// Whether a is newer than b; false unless both parse.
bool IsNewer(std::string_view a, std::string_view b);

// How this copy was installed: "flatpak", "appimage" or "package".
using InstallKind = std::string;
inline constexpr std::string_view kFlatpak = "flatpak";
inline constexpr std::string_view kAppImage = "appimage";
inline constexpr std::string_view kPackage = "package";

using EnvLookup = std::function<std::string(const char*)>;
// The process environment (unset reads as empty).
std::string GetEnv(const char* name);
InstallKind DetectInstallKind(const EnvLookup& env = GetEnv);
bool CanSelfUpdate(std::string_view kind);
// The file an update replaces: $APPIMAGE when set, else the running
// executable.
Result<std::string> SelfPath(const EnvLookup& env = GetEnv);

// The manifest keys for the kinds whose key does not depend on the package
// manager; empty for every other combination.
std::vector<std::string> ArtifactKeys(std::string_view kind, std::string_view os,
                                      std::string_view arch);

// Lower-case host names that artifact addresses may name.
std::vector<std::string> ArtifactHostAllowlist();
// Same, from an explicit setting text (empty gives the default host).
std::vector<std::string> ParseHostAllowlist(std::string_view setting);

// An address broken into the parts the checks look at.
struct ParsedURL {
  std::string Scheme;     // lower case
  std::string Host;       // host name as written, without port
  std::string Port;       // empty when the address has none
  bool HasPort = false;
  bool HasUserinfo = false;
  // Host as written with ":port" when there is one.
  std::string HostPort() const { return HasPort ? Host + ":" + Port : Host; }
};
Result<ParsedURL> ParseURL(std::string_view text);

// A missing address (nullptr) is never allowed.
bool HostAllowed(const ParsedURL* url, const std::vector<std::string>& hosts);
// Every rule an artifact address must pass; the first failure is returned.
Result<ParsedURL> CheckArtifactURL(std::string_view text,
                                   const std::vector<std::string>& hosts);
bool SameHost(std::string_view a, std::string_view b);
// "host:port" in lower case, with the scheme's default port filled in.
std::string CanonHost(const ParsedURL& url);

// "pacman", "dpkg", "rpm" or "" for none.
using PackageManager = std::string;

struct PackageManagerProbe {
  // Prefix for the package databases; empty is "/". A path below it is
  // looked up as the root sees it.
  std::string Root;
  std::function<bool(const std::string&)> RPMOwns;  // defaults to RPMOwnsPath

  PackageManager DetectPackageManager(std::string_view path) const;
  bool PacmanOwns(const std::string& path) const;
  bool DpkgOwns(const std::string& path) const;
};

// Whether the list file names target. Relative entries get a leading "/";
// an entry with the target's base name that is a link to the target (under
// root) also counts.
bool ListOwns(const std::string& list_file, const std::string& target,
              bool entries_absolute, const std::string& root);
bool FileHasLine(const std::string& file, std::string_view line);
bool HasRPMDB(const std::string& root);
// Asks rpm (bounded to 3 s) whether the kestiva package owns path.
bool RPMOwnsPath(const std::string& path);
// Whether an executable runs from the build folder it was built in (a
// CMakeCache.txt in its own folder or one of the three above it), as a
// developer or a tester runs the program, rather than from a copy that was
// installed or unpacked.
bool RunsFromBuildTree(const std::string& executable);

// How a "package" copy came to be here, for the user to read: the package
// manager that owns it ("dpkg", "rpm", "pacman"), "build-tree" for one run
// from its build folder, else "archive" (an unpacked archive or an installed
// source build); "" for the other install kinds.
std::string InstalledFrom(std::string_view kind, const PackageManager& owner, bool build_tree);

// Absolute path of a system command from the fixed system directories (the
// search path is not consulted), or "".
std::string SystemTool(std::string_view name);

// "/a/./b//c/../d" -> "/a/b/d".
std::string CleanPath(std::string_view path);

// The distribution family of an os-release ID or ID_LIKE text: "rhel",
// "debian", "arch" or "" for none.
std::string DistroFamily(std::string_view text);
// The family of an os-release file's text: of its last ID, or when that
// names none, of its last ID_LIKE.
std::string DistroFamilyOfOSRelease(std::string_view os_release);
// The family of this computer ("/etc/os-release"; "" when unreadable).
std::string LocalDistroFamily();

}  // namespace kestiva::version
