/*
 * Pins the exact results of version parsing, install detection, address checks, package ownership
 * and path helpers, mostly through tables whose failure message prints the input. The surroundings
 * are passed in as arguments: an environment lookup, a host list, a filesystem root and an rpm
 * query, so that those cases run against fakes. The package tests build their databases below a
 * throw-away root and then probe paths as that root would see them. The lookup of system tools is
 * different, as it reads the real system directories.
 */
#include "core/version/version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace kestiva::version {
namespace {

namespace fs = std::filesystem;

// One leading "v", outer blanks and a "-" or "+" suffix are tolerated; a second "v", an empty part
// or a fourth number is not. "1.-2.3" must fail although "-" can begin a suffix, since three
// numbers do not come before it. The zeros in the refused rows are fillers that are not compared.
TEST(VersionParse, Table) {
  struct Case {
    const char* text;
    bool ok;
    long major, minor, patch;
  } cases[] = {
      {"v0.1.143", true, 0, 1, 143},
      {" 1.10.0 ", true, 1, 10, 0},
      {"1.2.3-rc1", true, 1, 2, 3},
      {"1.2.3+build.7", true, 1, 2, 3},
      {"1.2", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"1..3", false, 0, 0, 0},
      {"1.2.3.4", false, 0, 0, 0},
      {"1.-2.3", false, 0, 0, 0},
      {"vv1.2.3", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_EQ(p.OK, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(p.Major, c.major) << c.text;
      EXPECT_EQ(p.Minor, c.minor) << c.text;
      EXPECT_EQ(p.Patch, c.patch) << c.text;
    }
  }
}

// Parts compare as numbers: 10 beats 9, where a text comparison would put "1.10.0" before "1.9.9".
// Pairs differing only in prefix or suffix are tried both ways round, since equal versions must
// give false in either order. "2.0" does not parse, so it is not newer even than "1.0.0".
TEST(VersionParse, IsNewerComparesNumbersAndIgnoresSuffixes) {
  EXPECT_TRUE(IsNewer("1.10.0", "1.9.9"));
  EXPECT_FALSE(IsNewer("1.9.9", "1.10.0"));
  EXPECT_FALSE(IsNewer("v1.2.3", "1.2.3+x"));
  EXPECT_FALSE(IsNewer("1.2.3+x", "v1.2.3"));
  EXPECT_FALSE(IsNewer("1.2.3", "1.2.3-rc1"));
  EXPECT_FALSE(IsNewer("1.2.3-rc1", "1.2.3"));
  EXPECT_FALSE(IsNewer("2.0", "1.0.0"));
  EXPECT_FALSE(IsNewer("1.0.0", ""));
}

TEST(InstallKind, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, "package"},
      {{{"APPIMAGE", "/home/u/Kestiva.AppImage"}}, "appimage"},
      {{{"FLATPAK_ID", "app.kestiva"}}, "flatpak"},
      {{{"FLATPAK_ID", "app.kestiva"}, {"APPIMAGE", "/x"}}, "flatpak"},
  };
  for (const auto& c : cases) {
    // Answers an unset name with an empty string, as GetEnv does, so the tests do not depend on
    // variables set in the shell that runs them. The row with both variables set proves that
    // FLATPAK_ID wins over APPIMAGE.
    auto env = [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(DetectInstallKind(env), c.want);
  }
  EXPECT_TRUE(CanSelfUpdate("appimage"));
  EXPECT_FALSE(CanSelfUpdate("flatpak"));
  // The key spells the architecture x86_64 where the caller passes "amd64". The "package" kind
  // gives no key because its key depends on the package manager as well.
  EXPECT_EQ(ArtifactKeys("flatpak", "linux", "amd64"), std::vector<std::string>{"linux-x86_64-flatpak"});
  EXPECT_EQ(ArtifactKeys("appimage", "linux", "amd64"), std::vector<std::string>{"linux-x86_64-appimage"});
  EXPECT_TRUE(ArtifactKeys("package", "linux", "amd64").empty());
  EXPECT_TRUE(ArtifactKeys("appimage", "darwin", "arm64").empty());
}

TEST(ArtifactURL, Checks) {
  // The setting is split at commas, each entry is trimmed and put in lower case, and the blank one
  // between the commas is dropped. The table below relies on this list, hence the ASSERT.
  const std::vector<std::string> hosts = ParseHostAllowlist(" dl.example.com, ,Mirror.example.net:8443 ");
  ASSERT_EQ(hosts, (std::vector<std::string>{"dl.example.com", "mirror.example.net:8443"}));
  // An entry without a port stands for the https default: "dl.example.com" admits port 443,
  // written or not, but refuses 8443. An entry with a port admits just that one, so the mirror
  // without ":8443" is refused. The http and userinfo rows name a listed host, which shows that
  // the list alone does not let an address through.
  struct Case {
    const char* url;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"https://dl.example.com/a.AppImage", nullptr},
      {"https://DL.EXAMPLE.COM:443/a", nullptr},
      {"https://dl.example.com:8443/a", "artifact host \"dl.example.com:8443\" is not in the allowlist"},
      {"https://mirror.example.net:8443/a", nullptr},
      {"https://mirror.example.net/a", "artifact host \"mirror.example.net\" is not in the allowlist"},
      {"  ", "empty artifact url"},
      {"http://dl.example.com/a", "artifact url scheme \"http\" refused (https only)"},
      {"https://user@dl.example.com/a", "artifact url carries userinfo — refused"},
      {"https:///a", "artifact url has no host"},
      {"https://evil.example.org/a", "artifact host \"evil.example.org\" is not in the allowlist"},
  };
  for (const auto& c : cases) {
    auto r = CheckArtifactURL(c.url, hosts);
    if (c.err) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().Message(), c.err) << c.url;
    } else {
      EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error().Message());
    }
  }
  auto bad = CheckArtifactURL("ht tp://x", hosts);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this pins the prefix and leaves the
  // parser's own wording after it free to change.
  EXPECT_EQ(bad.error().Message().rfind("artifact url does not parse: ", 0), 0u) << bad.error().Message();
  EXPECT_FALSE(HostAllowed(nullptr, hosts));
  EXPECT_TRUE(ParseHostAllowlist("").size() == 1);
}

// The default port follows the scheme: the third pair compares port 80 with port 443 and differs.
// Two addresses without a host are not the same host, even when their texts are equal.
TEST(ArtifactURL, SameHost) {
  EXPECT_TRUE(SameHost("https://A.example.com/x", "https://a.example.com:443/y"));
  EXPECT_TRUE(SameHost("http://a.example.com", "http://a.example.com:80/"));
  EXPECT_FALSE(SameHost("http://a.example.com", "https://a.example.com"));
  EXPECT_FALSE(SameHost("/relative", "/relative"));
}

// A fake filesystem root with package databases.
class PackageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name keep test processes running side by side out of each other's
    // folders. The removal that follows clears what an interrupted run may have left under the
    // same name.
    root_ = fs::temp_directory_path() / ("kestiva-pm-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // rel must not begin with "/": joining an absolute path would replace root_ and write to the
  // real filesystem. The unnamed stream closes at the end of its statement, so the text is written
  // out before a probe reads it.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The rpm query always says no, so the rpm database of the machine running the tests cannot
  // influence a result.
  PackageManagerProbe Probe() {
    return PackageManagerProbe{root_.string(), [](const std::string&) { return false; }};
  }
  fs::path root_;
};

// Entries in this list have no leading "/", and the section header must do no harm. The second
// path is cleaned to "/usr/bin/kestiva" before it is looked up.
TEST_F(PackageManagerTest, PacmanRelativeEntriesAndSectionHeaders) {
  Write("var/lib/pacman/local/kestiva-0.1.0-1/desc", "%NAME%\nkestiva\n");
  Write("var/lib/pacman/local/kestiva-0.1.0-1/files", "%FILES%\nusr/\nusr/bin/\nusr/bin/kestiva\n");
  EXPECT_EQ(Probe().DetectPackageManager("/usr/bin/kestiva"), "pacman");
  EXPECT_EQ(Probe().DetectPackageManager("/usr/bin/../bin/./kestiva"), "pacman");
  EXPECT_EQ(Probe().DetectPackageManager("/usr/bin/other"), "");
}

// The list does name the file, but the package is kestiva-sync. Matching database folders by the
// prefix "kestiva-" alone would accept it.
TEST_F(PackageManagerTest, PacmanPackageOfAnotherNameIsIgnored) {
  Write("var/lib/pacman/local/kestiva-sync-0.1.0-1/desc", "%NAME%\nkestiva-sync\n");
  Write("var/lib/pacman/local/kestiva-sync-0.1.0-1/files", "usr/bin/kestiva\n");
  EXPECT_EQ(Probe().DetectPackageManager("/usr/bin/kestiva"), "");
}

TEST_F(PackageManagerTest, DpkgListAndLinkedInstall) {
  // The package installs a link in /usr/bin pointing at the real file under
  // /opt; the running program is the link's target.
  Write("opt/Kestiva/kestiva", "binary");
  fs::create_directories(root_ / "usr/bin");
  // The relative target climbs from usr/bin back to root_, so the link resolves inside the fake
  // root. The list names only the link, so the /opt path is owned through the entry with the same
  // base name that leads to it.
  fs::create_symlink("../../opt/Kestiva/kestiva", root_ / "usr/bin/kestiva");
  Write("var/lib/dpkg/info/kestiva:amd64.list", "/.\n/usr\n/usr/bin/kestiva\n");
  EXPECT_EQ(Probe().DetectPackageManager("/opt/Kestiva/kestiva"), "dpkg");
  EXPECT_EQ(Probe().DetectPackageManager("/usr/bin/kestiva"), "dpkg");
}

// A program installed below the root (dpkg --root) is looked up as the
// root's own lists name it; a path outside the root is not.
TEST_F(PackageManagerTest, AProgramBelowTheRootIsLookedUpAsTheRootSeesIt) {
  Write("usr/bin/kestiva", "binary");
  Write("var/lib/dpkg/info/kestiva.list", "/.\n/usr\n/usr/bin\n/usr/bin/kestiva\n");
  EXPECT_EQ(Probe().DetectPackageManager((root_ / "usr/bin/kestiva").string()), "dpkg");
  // This path starts with the root's text but lies in a sibling folder, so the root has to match
  // as whole path components.
  EXPECT_EQ(Probe().DetectPackageManager(root_.string() + "-other/usr/bin/kestiva"), "");
  EXPECT_EQ(Probe().DetectPackageManager((root_ / "usr/bin/other").string()), "");
}

// A relative path is given up before rpm is asked, which the counter proves; an absolute one that
// no list names costs exactly one query.
TEST_F(PackageManagerTest, NothingOwnsAndRelativePaths) {
  int rpm_calls = 0;
  PackageManagerProbe probe{root_.string(), [&](const std::string&) { ++rpm_calls; return false; }};
  EXPECT_EQ(probe.DetectPackageManager("usr/bin/kestiva"), "");
  EXPECT_EQ(rpm_calls, 0);
  EXPECT_EQ(probe.DetectPackageManager("/usr/bin/kestiva"), "");
  EXPECT_EQ(rpm_calls, 1);
  PackageManagerProbe rpm_owner{root_.string(), [](const std::string& p) { return p == "/usr/bin/kestiva"; }};
  EXPECT_EQ(rpm_owner.DetectPackageManager("/usr/bin/kestiva"), "rpm");
}

// "../bin/sh" is refused for its slashes, whether or not it leads to a file. The first check needs
// a machine that has /usr/bin/sh.
TEST_F(PackageManagerTest, SystemToolNeedsAPlainName) {
  EXPECT_EQ(SystemTool("sh"), "/usr/bin/sh");
  EXPECT_EQ(SystemTool(""), "");
  EXPECT_EQ(SystemTool("../bin/sh"), "");
  EXPECT_EQ(SystemTool("no-such-tool-kestiva"), "");
}

// ".." at the root stays there, while a relative path keeps what it cannot cancel: in "a/../../b"
// the first ".." removes "a" and the second remains.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/a/./b//c/../d", "/a/b/d"}, {"/../x", "/x"}, {"/", "/"}, {"a/../../b", "../b"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(DistroFamily, OSReleaseTable) {
  struct Case {
    const char* os_release;
    const char* want;
  } cases[] = {
      {"NAME=\"Pop!_OS\"\nID=pop\nID_LIKE=\"ubuntu debian\"\n", "debian"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "rhel"},
      {"ID='linuxmint'\n", "debian"},
      {"ID=nixos\n", ""},
      // An unknown ID falls back to ID_LIKE; the last of each line counts.
      {"ID=debian\nID=garuda\nID_LIKE=arch\n", "arch"},
      {"ID=plan9\nID_LIKE=ab\n", ""},  // words under 3 characters never match
  };
  for (const auto& c : cases) EXPECT_EQ(DistroFamilyOfOSRelease(c.os_release), c.want) << c.os_release;
  EXPECT_EQ(DistroFamily("\"OpenSUSE-Tumbleweed\""), "rhel");
}

// A copy run from its build folder says so, whatever depth the program
// sits at inside it; an installed or unpacked copy does not, even one whose
// folder a few levels further up happens to hold a build.
TEST_F(PackageManagerTest, HowAPackageCopyCameToBeHere) {
  Write("build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=/src\n");
  Write("build/desktop/kestiva", "");
  // From c the search climbs b, a and build, the third folder above, and finds the cache file.
  // From d, one level deeper, it stops at a and finds nothing.
  Write("build/a/b/c/kestiva", "");
  Write("build/a/b/c/d/kestiva", "");
  Write("opt/kestiva/bin/kestiva", "");
  const std::string r = root_.string();
  struct Case {
    std::string exe;
    bool build_tree;
  } cases[] = {
      {r + "/build/desktop/kestiva", true},
      {r + "/build/desktop/../desktop/./kestiva", true},
      {r + "/build/a/b/c/kestiva", true},
      {r + "/build/a/b/c/d/kestiva", false},
      {r + "/opt/kestiva/bin/kestiva", false},
      {"desktop/kestiva", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RunsFromBuildTree(c.exe), c.build_tree) << c.exe;

  struct From {
    std::string kind, owner;
    bool build_tree;
    std::string want;
  } froms[] = {
      {"package", "dpkg", false, "dpkg"},
      {"package", "rpm", false, "rpm"},
      {"package", "", true, "build-tree"},
      {"package", "dpkg", true, "build-tree"},
      {"package", "", false, "archive"},
      {"flatpak", "", false, ""},
      {"appimage", "", true, ""},
  };
  // A build tree outranks an owning package manager, but the kind comes first: an appimage gives
  // "" even with build_tree set.
  for (const From& f : froms) {
    EXPECT_EQ(InstalledFrom(f.kind, f.owner, f.build_tree), f.want) << f.kind << " " << f.owner << " " << f.build_tree;
  }
}

}  // namespace
}  // namespace kestiva::version
