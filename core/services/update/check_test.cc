// The check's states, the automatic loop on a fake clock, and the rules of
// the pieces with rules of their own (names, signatures, commands, quoting,
// environments, version prints).
#include <unistd.h>

#include "core/base/clock.h"
#include "core/encryption/base64.h"
#include "core/keys/bytes.h"
#include "core/keys/curve.h"
#include "core/services/update/fixture_test.h"

namespace kestiva::services::update {
namespace {

// These tests build their services by hand where the configuration or the database matters, and
// use the fixture's server, signing seed and event log.
class CheckTest : public UpdateFixture {};

TEST_F(CheckTest, WhatACheckFinds) {
  // One artifact serves all rows. The rpm row lists it too, since only the key in the manifest
  // decides whether a copy finds an entry.
  Artifact deb = PutArtifact("kestiva_1.1.0_amd64.deb", "deb bytes");
  // A release as the manifest describes it, the channel of the build that reads it, and the state
  // that a check without a download must end in.
  struct Case {
    const char* name;
    std::string version;
    std::map<std::string, Artifact> arts;
    std::string build_channel, manifest_channel;
    const char* want_state;
    std::string want_available;
  } cases[] = {
      {"newer with the key", "v1.1.0", {{"linux-x86_64-deb", deb}}, "prod", "prod", "available", "v1.1.0"},
      {"the running version", "v1.0.0", {{"linux-x86_64-deb", deb}}, "prod", "prod", "idle", ""},
      {"older", "v0.9.0", {{"linux-x86_64-deb", deb}}, "prod", "prod", "idle", ""},
      {"no entry for this copy", "v1.1.0", {{"linux-x86_64-rpm", deb}}, "prod", "prod", "idle", ""},
      {"entry without a file name", "v1.1.0", {{"linux-x86_64-deb", Artifact{"", deb.SHA256, deb.Size, ""}}},
       "prod", "prod", "idle", ""},
      {"no build channel takes any", "v1.1.0", {{"linux-x86_64-deb", deb}}, "", "nightly", "available", "v1.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A database for each row, because the newest version offered is remembered: after v1.1.0, the
    // rows with v1.0.0 and v0.9.0 would fail as older instead of ending idle.
    auto fresh = OpenDB(std::string("db-") + c.name);
    ASSERT_OK(fresh);
    UpdateConfig cfg = Config("package");
    cfg.Channel = c.build_channel;
    auto svc = UpdateService::New(*fresh, events_, cfg);
    // Fixes the package manager, and with it the manifest key linux-x86_64-deb, whatever the test
    // machine uses.
    svc->Hooks.pm = "dpkg";
    // Without pkexec, sudo or a terminal the release still downloads: the
    // user runs the command shown.
    svc->Hooks.tool = [](const std::string&) { return std::string(); };
    // The path follows the build's channel while the text names manifest_channel, so a row can
    // make the two differ.
    server_->PublishManifest(c.build_channel, ManifestText(c.version, c.arts, c.manifest_channel), seed_);
    // With false the check stops at "available"; with true, as in the AppImage tests, it goes on
    // to download.
    ASSERT_OK(svc->Check(Context(), false));
    UpdateStatus st = svc->Status();
    EXPECT_EQ(st.State, c.want_state);
    EXPECT_EQ(st.AvailableVersion, c.want_available);
    EXPECT_EQ(st.CanDownload, std::string(c.want_state) == "available");
    // Finding nothing to install is a normal result and not an error.
    EXPECT_EQ(st.LastError, "");
  }
}

// When Kestiva last looked is kept for the next start, the start of the
// version the check found among them: it does not read "Never" there.
TEST_F(CheckTest, TheLastCheckIsShownAgainAfterARestart) {
  EXPECT_EQ(Service("package")->Status().LastCheckedAt, "") << "never checked";
  Publish("v1.1.0", {{"linux-x86_64-deb", PutArtifact("kestiva_1.1.0_amd64.deb", "deb bytes")}});
  auto before = Service("package");
  before->Hooks.pm = "dpkg";
  ASSERT_OK(before->Check(Context(), false));
  const std::string checked = before->Status().LastCheckedAt;
  ASSERT_NE(checked, "");
  // The first service is destroyed here, so the next one can only learn the time from the
  // database.
  before.reset();

  UpdateConfig next = Config("package");
  // This start runs the very version that the check found, so the state must be idle and no longer
  // offer it.
  next.Version = "v1.1.0";
  auto after = UpdateService::New(db_, events_, next);
  EXPECT_EQ(after->Status().LastCheckedAt, checked);
  EXPECT_EQ(after->Status().State, "idle");
}

TEST_F(CheckTest, SwitchedOffTheLoopChecksNothingAndCheckNowStillWorks) {
  Publish("v1.0.0", {});
  FakeClock clock;
  // The clock travels in the context, which lets the test move the loop's sleeps forward by hand.
  auto [ctx, cancel] = WithCancel(WithClock(Context(), clock));
  auto svc = Service("appimage");
  ASSERT_OK(svc->SetAutoCheck(false));
  EXPECT_FALSE(svc->Status().AutoCheck);
  svc->Start(ctx);
  // Waits until the loop is really asleep. Advancing earlier would move the clock before the timer
  // exists, and the loop would sleep on.
  clock.BlockUntilPending(1);
  clock.Advance(std::chrono::seconds(30));
  clock.BlockUntilPending(1);  // back asleep, for a day
  // Not even the manifest was asked for.
  EXPECT_TRUE(server_->Requests().empty());

  // The running loop must notice the switch at its next waking; it is not started again.
  ASSERT_OK(svc->SetAutoCheck(true));
  clock.Advance(std::chrono::hours(24));
  // The fake clock wakes the loop, but the check itself runs on another thread in real time, so
  // this polls for up to 500 times 10 ms, five seconds.
  for (int i = 0; i < 500 && svc->Status().LastCheckedAt.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(svc->Status().LastCheckedAt.empty());
  EXPECT_FALSE(server_->Requests().empty());
  cancel();

  // A database of its own keeps the loop's setting and its last check out of this second part.
  auto off = OpenDB("db-off");
  ASSERT_OK(off);
  auto requested = Service("appimage", *off);
  ASSERT_OK(requested->SetAutoCheck(false));
  auto st = requested->CheckNow(Context());
  ASSERT_OK(st);
  // The published v1.0.0 is the running version, so the requested check ends idle although the
  // automatic one is off.
  EXPECT_EQ(st->State, "idle");
}

TEST_F(CheckTest, ADisabledBuildRunsNothing) {
  UpdateConfig cfg = Config("appimage");
  cfg.PubKey = "";
  auto svc = UpdateService::New(db_, events_, cfg);
  auto st = svc->CheckNow(Context());
  // CheckNow reports a disabled build through its status and not as an error; the three actions
  // below return an error instead.
  ASSERT_OK(st);
  EXPECT_FALSE(st->Enabled);
  EXPECT_TRUE(server_->Requests().empty());
  // Each action must refuse for this reason first. Otherwise ApplyAndRestart, for one, would say
  // that no update is ready yet.
  for (auto got : {svc->DownloadUpdate().error().Message(), svc->ApplyAndRestart().Message(),
                   svc->InstallAndRestart().Message()}) {
    EXPECT_EQ(got, "this build does not receive updates");
  }
  EXPECT_FALSE(svc->CheckInstalledVersion().Enabled);
}

TEST(ManifestSignature, FormsAndRefusals) {
  // A fixed seed is enough, since Ed25519 signatures are deterministic: the same seed and text
  // give the same bytes on each run.
  const std::string seed(32, 's');
  // The signature covers these exact bytes. One row appends a space, which a JSON parser would
  // ignore, and must still be refused.
  const std::string manifest = R"({"schema":1,"version":"v1.1.0"})";
  auto sig = keys::Ed25519Sign(seed, manifest);
  ASSERT_OK(sig);
  auto pub = keys::Ed25519Public(seed);
  ASSERT_OK(pub);
  const std::string key = encryption::Base64Encode(*pub);
  const std::string std_sig = encryption::Base64Encode(*sig);
  // 64 bytes make 86 base64 characters without padding and 88 with it, which is why a later row
  // adds exactly two equals signs.
  std::string unpadded_url = keys::Base64URL(*sig);
  struct Case {
    const char* name;
    std::string manifest, sig, key;
    std::string want;  // "" for success
  } cases[] = {
      {"standard", manifest, std_sig, key, ""},
      {"trailing newline", manifest, std_sig + "\n", "  " + key + "\n", ""},
      {"url-safe without padding", manifest, unpadded_url, keys::Base64URL(*pub), ""},
      {"url-safe with padding", manifest, unpadded_url + "==", key, ""},
      {"one byte more in the manifest", manifest + " ", std_sig, key, "manifest signature does not verify"},
      {"short key", manifest, std_sig, encryption::Base64Encode(pub->substr(0, 31)),
       "update public key is 31 bytes, want 32"},
      {"no key", manifest, std_sig, "", "update public key is not valid base64: empty"},
      {"short signature", manifest, encryption::Base64Encode(sig->substr(0, 63)), key, "signature is 63 bytes, want 64"},
      {"not base64", manifest, "!!!!", key, "signature is not valid base64: "},
  };
  for (const auto& c : cases) {
    Error e = VerifyManifestSignature(c.manifest, c.sig, c.key);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
    } else {
      // Only the start is compared, since some messages go on with details from the decoder. A
      // message shorter than the expected text also fails.
      EXPECT_EQ(e.Message().substr(0, c.want.size()), c.want) << c.name << ": " << e.Message();
    }
  }
}

// Unknown members, and artifacts for other platforms, must not stop the parse, so a manifest can
// grow without breaking older copies. A version made only of blanks counts as missing.
TEST(ManifestParse, Table) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"({"schema":1,"version":" v2.0.0 ","unknown":[1],"artifacts":{"darwin-arm64":{"filename":"x.dmg","size":3}}})", ""},
      {R"({"schema":2,"version":"v2.0.0"})", "unsupported manifest schema 2"},
      {R"({"schema":1,"version":"  "})", "manifest has no version"},
      {R"({"schema":1,"version":"v2","artifacts":{"k":{"size":"big"}}})", "parse manifest: size is not an integer"},
      {R"([1,2])", "parse manifest: not a JSON object"},
      {R"({"schema":1,)", "parse manifest: "},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.json << ": " << m.error().Message();
    } else {
      // Stops the test here if the parse succeeded, because the next line needs an error to read.
      ASSERT_FALSE(m) << c.json;
      EXPECT_EQ(m.error().Message().substr(0, c.want.size()), c.want) << c.json;
    }
  }
  EXPECT_EQ(PathOf("https://updates.example/updates/prod/manifest.json"), "/updates/prod/manifest.json");
  // An address without a path comes back whole and not as an empty string.
  EXPECT_EQ(PathOf("https://updates.example"), "https://updates.example");
}

TEST(ArtifactRules, MetadataNamesAndStaging) {
  // 64 hex digits are the length of a SHA-256; capitals are accepted as well.
  const std::string digest(64, 'A');
  EXPECT_EQ(CheckArtifactMeta({"a", digest, 0, ""}).Message(), "manifest artifact has no size");
  // 2^30 + 1 is the first size refused; the last check of this group accepts exactly 2^30.
  EXPECT_EQ(CheckArtifactMeta({"a", digest, (int64_t{1} << 30) + 1, ""}).Message(),
            "manifest artifact is too large (1073741825 bytes)");
  // A digest of the wrong length is reported as if there were none.
  EXPECT_EQ(CheckArtifactMeta({"a", "abc", 10, ""}).Message(), "manifest artifact has no sha256");
  EXPECT_FALSE(CheckArtifactMeta({"a", digest, int64_t{1} << 30, ""}));

  // A file name, the manifest key it came under and the refusal expected. Two rows mark the length
  // limit: 197 + 4 = 201 characters are refused, 196 + 4 = 200 pass. ".deb" already fails on its
  // leading dot, while "deb" is a harmless name that lacks the ending its key asks for.
  struct Name {
    std::string name, key;
    std::string want;  // "" when accepted
  } names[] = {
      {"kestiva_1.2.3_amd64.deb", "linux-x86_64-deb", ""},
      {"kestiva_1.2.3_amd64.deb", "linux-x86_64-rpm",
       "artifact \"kestiva_1.2.3_amd64.deb\" does not match its kind linux-x86_64-rpm"},
      {"Kestiva-1.2.3-x86_64.AppImage", "linux-x86_64-appimage", ""},
      {"kestiva-1.2.3.pkg.tar.zst", "linux-x86_64-pkg", ""},
      {"dir/kestiva.deb", "linux-x86_64-deb", "unsafe artifact name \"dir/kestiva.deb\""},
      {"a\\b.deb", "linux-x86_64-deb", "unsafe artifact name \"a\\\\b.deb\""},
      {".kestiva.deb", "linux-x86_64-deb", "unsafe artifact name \".kestiva.deb\""},
      {"kestiva..deb", "linux-x86_64-deb", "unsafe artifact name \"kestiva..deb\""},
      {"kes tiva.deb", "linux-x86_64-deb", "unsafe artifact name \"kes tiva.deb\""},
      {"", "linux-x86_64-deb", "unsafe artifact name \"\""},
      {std::string(197, 'k') + ".deb", "linux-x86_64-deb", "unsafe artifact name"},
      {std::string(196, 'k') + ".deb", "linux-x86_64-deb", ""},
      {".deb", "linux-x86_64-deb", "unsafe artifact name \".deb\""},
      {"deb", "linux-x86_64-deb", "artifact \"deb\" does not match its kind linux-x86_64-deb"},
  };
  for (const auto& n : names) {
    auto got = SafeArtifactName(n.name, n.key);
    if (n.want.empty()) {
      EXPECT_TRUE(got) << n.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << n.name;
      EXPECT_EQ(got.error().Message().substr(0, n.want.size()), n.want) << n.name;
    }
  }

  // Replacement goes by character and not by byte: the slash, the space and the two-byte "ü" give
  // one underscore each.
  EXPECT_EQ(SanitizeVersion("v1.2/3 ü"), "v1.2_3__");
  EXPECT_EQ(SanitizeVersion(""), "staged");
  // Slashes turn into underscores while dots stay, so "v1/../2" remains a single name inside the
  // application's directory.
  EXPECT_EQ(StagePrefix("/opt/apps/Kestiva.AppImage", "v1/../2"), "/opt/apps/.kestiva-update-v1_.._2");
}

TEST(DownloadFolder, UserDirsTable) {
  testing::TempDir dir("xdg");
  const std::string home = dir.path() + "/home";
  // A line of user-dirs.dirs and the folder it must lead to. An absolute path is cleaned of its
  // ".."; $HOME by itself, a relative path and a missing entry all fall back to Downloads in the
  // home directory.
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"", home + "/Fetched"},
      {"  XDG_DOWNLOAD_DIR=\"/srv/dl/../downloads\"", "/srv/downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"relative\"", home + "/Downloads"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"", home + "/Downloads"},
  };
  for (const auto& c : cases) {
    // The comment line on top makes the reader skip something before it meets the entry.
    WriteFile(dir.path() + "/config/user-dirs.dirs", std::string("# written by xdg-user-dirs-update\n") + c.line + "\n");
    EXPECT_EQ(XdgDownloadDir(home, dir.path() + "/config"), c.want) << c.line;
  }
  EXPECT_EQ(XdgDownloadDir("", ""), "");
}

TEST(Commands, QuotingFlatpakInfoAndAgents) {
  EXPECT_EQ(ShellQuote("/home/a/Downloads/kestiva_1.2.3_amd64.deb"), "/home/a/Downloads/kestiva_1.2.3_amd64.deb");
  EXPECT_EQ(ShellQuote("/home/a b/x.deb"), "'/home/a b/x.deb'");
  // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote is
  // written and the string is opened again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  // Only the word with a space is quoted, so the command stays readable when it is shown to the
  // user.
  EXPECT_EQ(ShellJoin({"apt-get", "install", "-y", "/tmp/a b.deb"}), "apt-get install -y '/tmp/a b.deb'");

  testing::TempDir dir("flatpak-info");
  const std::string info = dir.path() + "/.flatpak-info";
  // The app-path tells the two kinds of installation apart: one below the home directory is the
  // user's own, the one under /var/lib/flatpak further down is system-wide.
  WriteFile(info, "[Application]\nname=app.kestiva.Kestiva\n[Instance]\napp-path=/home/a/.local/share/flatpak/app/x\n");
  EXPECT_TRUE(ReadFlatpakInfo(info).found);
  EXPECT_FALSE(ReadFlatpakInfo(info).system_wide);
  // Blanks around the key and the equals sign must not hide the entry.
  WriteFile(info, "[Instance]\n app-path = /var/lib/flatpak/app/app.kestiva.Kestiva/x\n");
  EXPECT_TRUE(ReadFlatpakInfo(info).system_wide);
  EXPECT_FALSE(ReadFlatpakInfo(dir.path() + "/missing").found);

  // Linux cuts comm to 15 characters, so "polkit-gnome-au" and "polkit-agent-he" are all it shows;
  // the command line has to tell an agent from the helper. The polkit daemon is not an agent
  // either.
  struct Agent {
    const char* comm;
    const char* cmdline;
    bool want;
  } agents[] = {
      {"polkit-gnome-au", "/usr/libexec/polkit-gnome-authentication-agent-1", true},
      {"lxpolkit", "lxpolkit", true},
      {"polkitd", "/usr/lib/polkit-1/polkitd --no-debug", false},
      {"polkit-agent-he", "/usr/lib/polkit-1/polkit-agent-helper-1", false},
      {"bash", "bash", false},
  };
  for (const auto& a : agents) EXPECT_EQ(IsPolkitAgentCmd(a.comm, a.cmdline), a.want) << a.cmdline;

  WriteFile(dir.path() + "/proc/4242/comm", "gnome-shell\n");
  // The length of 21 takes in the closing NUL after the 20 characters, as /proc writes it; without
  // the length the string would stop before it.
  WriteFile(dir.path() + "/proc/4242/cmdline", std::string("/usr/bin/gnome-shell\0", 21));
  // This directory outlives 4242, so the last check also proves that names other than numbers are
  // passed over.
  WriteFile(dir.path() + "/proc/self-not-a-pid/comm", "gnome-shell\n");
  EXPECT_TRUE(ScanPolkitAgent(dir.path() + "/proc"));
  std::filesystem::remove_all(dir.path() + "/proc/4242");
  EXPECT_FALSE(ScanPolkitAgent(dir.path() + "/proc"));
}

// The hooks set here decide what the service finds, so the results do not depend on the tools, the
// desktop or the links of the test machine.
class MethodTest : public UpdateFixture {
 protected:
  std::shared_ptr<UpdateService> WithTools(const std::string& pm, std::set<std::string> tools, bool agent) {
    auto svc = Service("package");
    svc->Hooks.pm = pm;
    // An empty string means that the tool is not installed; anything in the set appears under
    // /usr/bin.
    svc->Hooks.tool = [tools](const std::string& name) {
      return tools.count(name) ? "/usr/bin/" + name : std::string();
    };
    svc->Hooks.polkitAgent = [agent] { return agent; };
    // Makes x-terminal-emulator lead to a program the service does not know, and each other path
    // lead to itself.
    svc->Hooks.resolve = [](const std::string& path) -> Result<std::string> {
      return path == "/usr/bin/x-terminal-emulator" ? "/usr/bin/unknown-term" : path;
    };
    return svc;
  }
};

TEST_F(MethodTest, InstallMethodsCommandsAndTerminals) {
  // The tools present, the way of installing they allow and the command shown to the user. pkexec
  // needs a running agent and sudo needs a terminal to ask in; with neither pair the method is
  // "manual". The command names sudo even where sudo was not found, and quotes the path for its
  // space.
  struct Case {
    const char* name;
    std::string pm;
    std::set<std::string> tools;
    bool agent;
    std::string method, fallback;
  } cases[] = {
      {"apt-get before dpkg", "dpkg", {"apt-get", "dpkg", "pkexec", "sh"}, true, "pkexec",
       "sudo apt-get install -y '/d/a b.deb'"},
      {"dpkg alone", "dpkg", {"dpkg", "pkexec", "sh"}, true, "pkexec", "sudo dpkg -i '/d/a b.deb'"},
      {"rpm without dnf and zypper", "rpm", {"rpm", "sudo", "sh", "xterm"}, false, "terminal",
       "sudo rpm -U '/d/a b.deb'"},
      {"pkexec without an agent, no terminal", "dpkg", {"apt-get", "pkexec", "sudo", "sh"}, false, "manual",
       "sudo apt-get install -y '/d/a b.deb'"},
      {"no tool at all", "pacman", {"sh"}, true, "manual", "sudo pacman -U '/d/a b.deb'"},
  };
  for (const auto& c : cases) {
    auto svc = WithTools(c.pm, c.tools, c.agent);
    EXPECT_EQ(svc->InstallMethod(), c.method) << c.name;
    EXPECT_EQ(svc->FallbackCommand("/d/a b.deb"), c.fallback) << c.name;
  }
  auto svc = WithTools("dpkg", {"apt-get"}, true);
  // A relative path, a "..", a file name that could be read as an option and a doubled slash: each
  // is refused before a command is built.
  for (const char* bad : {"relative.deb", "/d/../x.deb", "/d/-rf.deb", "/d//x.deb"}) {
    auto got = svc->PkgInstallArgv(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "refusing to install from \"" + std::string(bad) + "\"");
  }

  // x-terminal-emulator pointing at something unknown is skipped for xterm.
  auto term = WithTools("dpkg", {"apt-get", "sudo", "sh", "x-terminal-emulator", "xterm"}, false);
  auto argv = term->TerminalArgv("true");
  ASSERT_OK(argv);
  // The command stays one argument to sh -c, so the terminal does not split it.
  EXPECT_EQ(*argv, (std::vector<std::string>{"/usr/bin/xterm", "-e", "/usr/bin/sh", "-c", "true"}));
  auto none = WithTools("dpkg", {"sh"}, false);
  EXPECT_EQ(none->TerminalArgv("true").error().Message(), "no terminal emulator found");
  auto script = term->InstallScript("/d/a.deb");
  ASSERT_OK(script);
  // Only the part up to the first semicolon is compared, which is the install command. It uses the
  // full paths the lookup gave, unlike the bare names in the fallback command.
  EXPECT_EQ(script->substr(0, script->find(';')), "/usr/bin/sudo /usr/bin/apt-get install -y /d/a.deb");
}

TEST_F(MethodTest, TarballFallbackUnpacksBesideTheProgramOrIntoHome) {
  // Whether the program's own directory can be written to decides where the archive is unpacked.
  for (bool writable : {true, false}) {
    auto svc = WithTools("", {}, false);
    svc->Hooks.executable = []() -> Result<std::string> { return std::string("/opt/Kestiva/kestiva"); };
    svc->Hooks.dirWritable = [writable](const std::string&) { return writable; };
    // Stripping one component removes the archive's top folder, so the files land directly in the
    // target. The "~" has to stay unquoted for the shell to expand it.
    EXPECT_EQ(svc->FallbackCommand("/d/k.tar.gz"),
              writable ? "tar -xzf /d/k.tar.gz -C /opt/Kestiva --strip-components=1"
                       : "mkdir -p ~/Kestiva-app && tar -xzf /d/k.tar.gz -C ~/Kestiva-app --strip-components=1");
  }
}

TEST(Environments, TerminalRestartAndRelaunch) {
  // One list for three filters. OWD_OTHER lies in a directory whose name only begins like the
  // mount's, and APPIMAGE names a file outside it, so both must survive each filter.
  const std::vector<std::string> env = {"HOME=/home/a",
                                        "GDK_BACKEND=x11",
                                        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                        "JSC_useJIT=0",
                                        "Malloc=1",
                                        "KESTIVA_ENV_REEXEC=1",
                                        "APPDIR=/tmp/.mount_KestivaX",
                                        "PATH=/tmp/.mount_KestivaX/usr/bin:/usr/bin:/bin",
                                        "LD_LIBRARY_PATH=/tmp/.mount_KestivaX/usr/lib",
                                        "OWD_OTHER=/tmp/.mount_KestivaXY/file",
                                        "APPIMAGE=/home/a/Kestiva.AppImage"};
  // A terminal is spared the display, engine and allocator settings but keeps the mount paths, the
  // reverse of what RelaunchEnv does below.
  EXPECT_EQ(TerminalEnv(env),
            (std::vector<std::string>{"HOME=/home/a", "APPDIR=/tmp/.mount_KestivaX",
                                      "PATH=/tmp/.mount_KestivaX/usr/bin:/usr/bin:/bin",
                                      "LD_LIBRARY_PATH=/tmp/.mount_KestivaX/usr/lib",
                                      "OWD_OTHER=/tmp/.mount_KestivaXY/file", "APPIMAGE=/home/a/Kestiva.AppImage"}));
  auto restart = RestartEnv(env);
  // One entry fewer, and the count below shows which one it was.
  EXPECT_EQ(restart.size(), env.size() - 1);
  EXPECT_EQ(std::count(restart.begin(), restart.end(), "KESTIVA_ENV_REEXEC=1"), 0);
  // PATH loses its first entry and keeps the rest in order; LD_LIBRARY_PATH held nothing but the
  // mount and goes altogether.
  EXPECT_EQ(RelaunchEnv(env),
            (std::vector<std::string>{"HOME=/home/a", "GDK_BACKEND=x11", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                      "JSC_useJIT=0", "Malloc=1", "PATH=/usr/bin:/bin",
                                      "OWD_OTHER=/tmp/.mount_KestivaXY/file", "APPIMAGE=/home/a/Kestiva.AppImage"}));
}

TEST(InstalledVersion, PrintsMarkersAndProbes) {
  // "dev" is not taken as a version, so the search goes on to the next line, whose surrounding
  // blanks are trimmed.
  EXPECT_EQ(ParseVersionOutput("version: dev\n version: v2.3.4 \nchannel: prod\n"), "v2.3.4");
  // The label is matched with its case.
  EXPECT_EQ(ParseVersionOutput("Version: v2.3.4\n"), "");
  // pkexec is only the wrapper, so the tool behind it is named, without its directory.
  EXPECT_EQ(ToolName({"/usr/bin/pkexec", "/usr/bin/apt-get", "install"}), "apt-get");
  EXPECT_EQ(ToolName({"/usr/bin/dnf"}), "dnf");
  // Blanks at the end are cut, those at the front stay. The next check caps a long line at 200
  // characters.
  EXPECT_EQ(LastLine("first\nsecond\n  last line  \n"), "  last line");
  EXPECT_EQ(LastLine(std::string(300, 'x')).size(), 200u);

  testing::TempDir dir("probe");
  // The marker across the 256 KiB pieces of the search is still found.
  const std::string big = dir.path() + "/big";
  // The filler ends five bytes before the border, so "updat" lies in the first piece and the rest
  // of the marker in the second.
  WriteFile(big, std::string(256 * 1024 - 5, 'x') + "updater-configured: true\n");
  EXPECT_TRUE(FileContains(big, "updater-configured: ", int64_t{512} << 20));
  // The last argument is a limit in bytes: 512 MiB is enough for this file, 1000 is not.
  EXPECT_FALSE(FileContains(big, "updater-configured: ", 1000));

  // A program without the marker is never started.
  const std::string stranger = dir.path() + "/stranger";
  WriteFile(stranger, "#!/bin/sh\necho 'version: v9.9.9'\n", 0755);
  int runs = 0;
  // The scripts are really run; the wrapper only counts the starts.
  RunFunc run = [&](const Context& ctx, const std::vector<std::string>& argv) {
    ++runs;
    return RunUpdateTool(ctx, argv);
  };
  EXPECT_EQ(BinaryVersion(Context(), stranger, run), "");
  EXPECT_EQ(runs, 0);
  const std::string ours = dir.path() + "/ours";
  // The marker is part of the script's own text, so the search finds it in the file before
  // anything is started.
  WriteFile(ours, "#!/bin/sh\necho 'version: v9.9.9'\necho 'updater-configured: true'\n", 0755);
  EXPECT_EQ(BinaryVersion(Context(), ours, run), "v9.9.9");
  const std::string failing = dir.path() + "/failing";
  WriteFile(failing, "#!/bin/sh\necho 'version: v9.9.9 updater-configured: '\nexit 3\n", 0755);
  // The file holds the marker and prints a version line, yet a program that ends with status 3
  // must yield no version.
  EXPECT_EQ(BinaryVersion(Context(), failing, run), "");
}

// A restart is offered when the running program's file was replaced and the new file reports a
// newer version. The test changes one of these conditions at a time, using a shell script as the
// installed program.
class InstalledTest : public UpdateFixture {};

TEST_F(InstalledTest, OnlyAReplacedNewerFileOffersARestart) {
  const std::string exe = dir_.path() + "/usr/bin/kestiva";
  auto write_version = [&](const std::string& v) {
    WriteFile(exe, "#!/bin/sh\necho 'version: " + v + "'\necho 'updater-configured: true'\n", 0755);
  };
  // The hook below captures this by reference, so a later assignment changes what the service
  // sees.
  std::string link = exe;
  auto svc = Service("package");
  svc->Hooks.selfExeLink = [&]() -> Result<std::string> { return link; };
  // The calls follow each other at once; without a spacing between them each one can look at the
  // file anew.
  svc->timing.InstalledRequestSpacing = Duration::zero();
  write_version("v9.0.0");
  // The file already reports a newer version, but the link still names it as it is, so the running
  // program was not replaced.
  EXPECT_EQ(svc->CheckInstalledVersion().RestartVersion, "") << "not replaced on disk";
  // Linux adds this suffix to /proc/self/exe once the running file has been removed or replaced.
  link = exe + " (deleted)";
  write_version(kRunning);
  EXPECT_EQ(svc->CheckInstalledVersion().RestartVersion, "") << "the same version";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a new modification time for the probe's key
  // Both version strings have the same length, so the size of the script does not give the change
  // away.
  write_version("v9.0.0");
  EXPECT_EQ(svc->CheckInstalledVersion().RestartVersion, "v9.0.0");
  // Three checks and one event: the two that found no reason to restart must stay silent.
  EXPECT_EQ(events_->Named("update:restart-needed").size(), 1u);
}

}  // namespace
}  // namespace kestiva::services::update
