// The package road without root: a small kestiva .deb served by the
// loopback update server, downloaded into the user's folder, installed by
// dpkg into a private root through a stand-in pkexec (or sudo in a stand-in
// terminal), and the restart into the installed version.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/services/update/fixture_test.h"
#include "testing/process.h"

namespace kestiva::services::update {
namespace {

using Switches = testing::FakeUpdateServer::Switches;

class LinuxTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    root_ = dir_.path() + "/root";
    // dpkg with --root expects its database folders to exist already, so they are made here along
    // with the folder the program lands in.
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "usr/bin"}) {
      std::filesystem::create_directories(root_ + "/" + d);
    }
    WriteFile(root_ + "/var/lib/dpkg/status", "");
    downloads_ = dir_.path() + "/Downloads";
    temp_ = dir_.path() + "/tmp";
    std::filesystem::create_directories(temp_);
    bin_ = dir_.path() + "/bin";
    Script("pkexec", "exec \"$@\"");
    Script("sudo", "exec \"$@\"");
    // apt-get install -y FILE, as dpkg into the private root.
    Script("apt-get", "exec /usr/bin/dpkg --root=" + root_ +
                          " --force-not-root --force-script-chrootless -i \"$3\"");
    // A terminal window stays up whatever its shell answers.
    Script("xterm", "shift; \"$@\" </dev/null >/dev/null 2>&1; exit 0");
    Deb("9.0.0");
  }

  // Writes an executable script and registers its path in tools_, where the tool hook looks names
  // up. Calling it again with the same name replaces the body, which is how the failure cases
  // change pkexec.
  void Script(const std::string& name, const std::string& body) {
    WriteFile(bin_ + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    tools_[name] = bin_ + "/" + name;
  }

  // A kestiva package whose program prints this program's version lines.
  void Deb(const std::string& v) {
    const std::string pkg = dir_.path() + "/pkg-" + v;
    WriteFile(pkg + "/DEBIAN/control", "Package: kestiva\nVersion: " + v +
                                           "\nArchitecture: all\nMaintainer: Kestiva <dev@kestiva.invalid>\n"
                                           "Description: test package\n");
    // The script serves both steps of BinaryVersion: its bytes hold the marker FileContains looks
    // for, and its output has a version line that parses. For 9.0.0 it prints "version: v9.0.0",
    // with the v that the control file leaves out.
    WriteFile(pkg + "/usr/bin/kestiva",
              "#!/bin/sh\necho \"version: v" + v + "\"\necho \"updater-configured: true\"\n", 0755);
    const std::string deb = dir_.path() + "/kestiva_" + v + "_amd64.deb";
    auto built = testing::RunCommand({"/usr/bin/dpkg-deb", "--root-owner-group", "-b", pkg, deb}, "",
                                     std::chrono::seconds(60));
    ASSERT_OK(built);
    ASSERT_EQ(built->exit_code, 0) << built->err;
    deb_[v] = PutArtifact("kestiva_" + v + "_amd64.deb", ReadFile(deb));
  }

  // Creates a package-kind service whose outside effects go to the fixture. The hooks capture
  // this, so the service and copies of its hooks must not be used after the fixture is gone.
  std::shared_ptr<UpdateService> PackageService() {
    auto svc = Service("package");
    svc->Hooks.pm = "dpkg";
    svc->Hooks.tool = [this](const std::string& name) -> std::string {
      // sh is the real shell; a name absent from tools_ gives an empty path, which is how a test
      // makes a tool look not installed.
      if (name == "sh") return "/bin/sh";
      auto it = tools_.find(name);
      return it == tools_.end() ? "" : it->second;
    };
    svc->Hooks.polkitAgent = [this] { return agent_.load(); };
    svc->Hooks.downloadDir = downloads_;
    svc->Hooks.tempBase = temp_;
    // Ends in the mark ProbePackage requires. Until a program is installed, the path without the
    // mark does not exist, stat fails and the probe answers with an empty version.
    svc->Hooks.selfExeLink = [this]() -> Result<std::string> { return root_ + "/usr/bin/kestiva (deleted)"; };
    svc->Hooks.run = [this](const Context& ctx, const std::vector<std::string>& argv) {
      if (argv.size() == 2 && argv[1] == "--version") ++version_runs_;
      return RunUpdateTool(ctx, argv);
    };
    svc->Hooks.restart = [this](const std::vector<std::string>& argv) {
      std::lock_guard lk(mu_);
      restarts_.push_back(argv);
      return Error();
    };
    svc->timing.TerminalPoll = std::chrono::milliseconds(50);
    // With no spacing, back-to-back CheckInstalledVersion calls both reach the probe, which lets a
    // test see the cache at work.
    svc->timing.InstalledRequestSpacing = Duration::zero();
    return svc;
  }

  // Checks, downloads and waits for the download to be ready.
  void Downloaded(UpdateService& svc) {
    Publish("v9.0.0", {{"linux-x86_64-deb", deb_["9.0.0"]}});
    ASSERT_OK(svc.CheckNow(Context()));
    ASSERT_EQ(svc.Status().State, "available");
    ASSERT_OK(svc.DownloadUpdate());
    ASSERT_TRUE(events_->WaitFor("update:changed", [](const Json& p) { return p["state"] != "downloading"; }));
    ASSERT_EQ(svc.Status().State, "ready") << svc.Status().Notice;
  }

  std::vector<std::vector<std::string>> Restarts() {
    std::lock_guard lk(mu_);
    return restarts_;
  }

  std::string root_, downloads_, temp_, bin_;
  std::map<std::string, std::string> tools_;
  std::map<std::string, Artifact> deb_;
  std::atomic<bool> agent_{true};
  std::atomic<int> version_runs_{0};
  std::mutex mu_;
  std::vector<std::vector<std::string>> restarts_;
};

TEST_F(LinuxTest, DownloadInstallThroughPkexecAndRestart) {
  auto svc = PackageService();
  Publish("v9.0.0", {{"linux-x86_64-deb", deb_["9.0.0"]}});
  auto checked = svc->CheckNow(Context());
  ASSERT_OK(checked);
  EXPECT_EQ(checked->State, "available");
  EXPECT_TRUE(checked->CanDownload);
  EXPECT_EQ(checked->ManualHint, "Open Kestiva and press Download v9.0.0 in the update banner.");
  auto offered = events_->Named("update:available");
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].payload, (Json{{"version", "v9.0.0"}, {"kind", "package"}, {"hint", checked->ManualHint}}));

  ASSERT_OK(svc->DownloadUpdate());
  ASSERT_TRUE(events_->WaitFor("update:ready"));
  UpdateStatus st = svc->Status();
  const std::string file = downloads_ + "/kestiva_9.0.0_amd64.deb";
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.DownloadedPath, file);
  EXPECT_EQ(st.InstallMethod, "pkexec");
  EXPECT_EQ(st.InstallCommand, "sudo apt-get install -y " + file);
  EXPECT_EQ(st.ManualHint, st.InstallCommand);
  EXPECT_EQ(ReadFile(file), ReadFile(server_->Root() + "/updates/prod/kestiva_9.0.0_amd64.deb"));
  // The listing must hold the finished file alone, so a leftover partial file would fail here.
  EXPECT_EQ(Listing(downloads_), std::set<std::string>{"kestiva_9.0.0_amd64.deb"});

  ASSERT_OK(svc->InstallAndRestart());
  // dpkg put the new program in place; the private copy is gone.
  EXPECT_NE(ReadFile(root_ + "/usr/bin/kestiva").find("version: v9.0.0"), std::string::npos);
  EXPECT_TRUE(Listing(temp_).empty());
  ASSERT_EQ(Restarts().size(), 1u);
  // The restart uses the path without the deleted mark, and "two words" stays one argument rather
  // than being split at the space.
  EXPECT_EQ(Restarts()[0], (std::vector<std::string>{root_ + "/usr/bin/kestiva", "--flag", "two words"}));
  st = svc->Status();
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.AvailableVersion, "");

  // The running file is gone from disk: the probe reads the new one's
  // version once and offers the restart once.
  st = svc->CheckInstalledVersion();
  EXPECT_EQ(st.RestartVersion, "v9.0.0");
  st = svc->CheckInstalledVersion();
  EXPECT_EQ(st.RestartVersion, "v9.0.0");
  // Size and mtime did not change between the two checks, so the second is answered from probe_
  // and the program is run once.
  EXPECT_EQ(version_runs_.load(), 1);
  // The second check finds RestartVersion already at v9.0.0, so changed is false and no second
  // event goes out.
  ASSERT_EQ(events_->Named("update:restart-needed").size(), 1u);
  EXPECT_EQ(events_->Named("update:restart-needed")[0].payload, (Json{{"version", "v9.0.0"}}));
  ASSERT_OK(svc->RestartToUpdate());
  EXPECT_EQ(Restarts().size(), 2u);
}

TEST_F(LinuxTest, FailedInstallsExplainThemselves) {
  struct Case {
    const char* name;
    std::string pkexec;  // the stand-in's script body
    bool agent;
    std::string want_error;
    std::string want_notice;
  } cases[] = {
      {"dialog refused", "exit 126", true, "the password dialog was closed or refused",
       "The install did not start. You can run the command yourself, then click Restart."},
      {"127 while an agent runs", "echo 'Error executing command as another user'; exit 127", true,
       "the password dialog was closed or refused",
       "The install did not start. You can run the command yourself, then click Restart."},
      {"the tool fails", "echo 'Reading package lists'; echo 'E: dependency problems'; exit 100", true,
       "apt-get exited 100: E: dependency problems",
       "The install did not finish. You can run the command yourself, then click Restart."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row recorded, so that the waits in Downloaded cannot be met by its
    // events.
    events_->Clear();
    Script("pkexec", c.pkexec);
    agent_ = c.agent;
    auto svc = PackageService();
    Downloaded(*svc);
    Error e = svc->InstallAndRestart();
    // pkexec itself uses 126 and 127 when it does not start the command, so both give the dialog
    // message. Exit code 100 comes from the command, and there the last output line, not the
    // first, ends up in the error.
    EXPECT_EQ(e.Message(), c.want_error);
    UpdateStatus st = svc->Status();
    EXPECT_EQ(st.State, "ready");
    EXPECT_TRUE(st.InstallFailed);
    EXPECT_EQ(st.Notice, c.want_notice);
    EXPECT_TRUE(Listing(temp_).empty());
    EXPECT_TRUE(Restarts().empty());
  }
}

TEST_F(LinuxTest, ADownloadReplacedByALinkIsNeverInstalled) {
  auto svc = PackageService();
  Downloaded(*svc);
  const std::string file = svc->Status().DownloadedPath;
  const std::string elsewhere = dir_.path() + "/elsewhere.deb";
  std::filesystem::copy_file(file, elsewhere);
  std::filesystem::remove(file);
  // The link leads to identical bytes, so a digest alone would pass. The refusal has to come from
  // the file type.
  std::filesystem::create_symlink(elsewhere, file);
  Error e = svc->InstallAndRestart();
  EXPECT_TRUE(Is(e, ErrNotSignedManifestFile)) << e.Message();
  EXPECT_EQ(e.Message(), "the file does not match the signed manifest: not a regular file");
  EXPECT_EQ(svc->Status().Notice, "The downloaded file did not pass the check. Download it again.");
  EXPECT_EQ(ReadFile(root_ + "/usr/bin/kestiva"), "");
  EXPECT_TRUE(Listing(temp_).empty());

  // Same size, other bytes: the second check against the manifest refuses too.
  std::filesystem::remove(file);
  std::string bytes = ReadFile(elsewhere);
  // Flipping the lowest bit of the last byte, for example 0x0a to 0x0b, keeps the size equal, so
  // it takes the sha256 to tell.
  bytes.back() ^= 1;
  WriteFile(file, bytes);
  e = svc->InstallAndRestart();
  EXPECT_EQ(e.Message(), "the file does not match the signed manifest: sha256");
}

TEST_F(LinuxTest, WithoutAnAgentTheInstallRunsInATerminalAndTheWatchSeesIt) {
  // agent_ stays true here. Taking pkexec out of tools_ makes the tool hook return an empty path,
  // and that alone moves the install method from pkexec to terminal.
  tools_.erase("pkexec");
  auto svc = PackageService();
  Downloaded(*svc);
  EXPECT_EQ(svc->Status().InstallMethod, "terminal");
  ASSERT_OK(svc->InstallAndRestart());
  EXPECT_EQ(svc->Status().Notice, "Finish the install in the terminal window. Kestiva offers Restart when it is done.");
  // InstallAndRestart returns with the install left to the terminal, so the result has to be
  // awaited as an event.
  ASSERT_TRUE(events_->WaitFor("update:restart-needed"));
  EXPECT_EQ(svc->Status().RestartVersion, "v9.0.0");
  EXPECT_NE(ReadFile(root_ + "/usr/bin/kestiva").find("version: v9.0.0"), std::string::npos);
  // The watch ends and takes the private folder with it.
  for (int i = 0; i < 500 && !Listing(temp_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above waits at most 500 times 20 ms, about 10 seconds; anything still there after
  // that fails the test.
  EXPECT_TRUE(Listing(temp_).empty());
  ASSERT_OK(svc->RestartToUpdate());
  ASSERT_EQ(Restarts().size(), 1u);
}

// A failure a try may mend offers the download again; a release refused
// for what it is says what was refused and offers nothing to try again.
TEST_F(LinuxTest, FailedDownloadsSayWhatHappenedAndOfferARetryOnlyWhereItCanHelp) {
  const std::string path = "/updates/prod/kestiva_9.0.0_amd64.deb";
  const std::string again = "The download did not finish. Try again.";
  const std::string mismatch =
      "Kestiva refused the download: the file did not match the signed release, so it was deleted. Nothing was "
      "installed; Kestiva checks again later.";
  struct Case {
    const char* name;
    Switches sw;
    bool cancel, other_host;
    std::string want_notice;
    // Whether CanDownload is still true after the failure. A short body may be a broken transfer
    // and can be tried again; a long one or a wrong digest contradicts the manifest. For a
    // 700-byte package, 699 bytes give a retry and 701 a refusal.
    bool want_retry;
  } cases[] = {
      {"cancelled", Switches{.bytes_per_second = 200}, true, false, "Download cancelled.", true},
      {"server error", Switches{.status = 503}, false, false, again, true},
      {"cut on its way", Switches{.cut_after = 5}, false, false, again, true},
      {"ended a byte early", Switches{.size_delta = -1}, false, false, again, true},
      {"wrong digest", Switches{.flip_byte = true}, false, false, mismatch, false},
      {"a byte too long", Switches{.size_delta = 1}, false, false, mismatch, false},
      {"a host off the allow-list", Switches{}, false, true,
       "Kestiva refused the download: the release names its file at an address this copy does not download from "
       "(localhost:" + Port() + "). Nothing was downloaded or installed; Kestiva checks again later.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_->Clear();
    server_->ClearRequests();
    server_->Set(path, c.sw);
    auto svc = PackageService();
    // A copy, so that changing its URL leaves the entry in deb_ intact for the other rows.
    Artifact art = deb_["9.0.0"];
    if (c.other_host) art.URL = server_->OtherHostURL() + path;
    Publish("v9.0.0", {{"linux-x86_64-deb", art}});
    ASSERT_OK(svc->CheckNow(Context()));
    ASSERT_OK(svc->DownloadUpdate());
    if (c.cancel) {
      // A second request while one runs starts nothing. Only the slow
      // download is sure to be running still: the others may have ended,
      // refused or failed, before a second request could come.
      ASSERT_TRUE(events_->WaitFor("update:progress"));
      ASSERT_OK(svc->DownloadUpdate());
      svc->CancelDownload();
    }
    ASSERT_TRUE(events_->WaitFor("update:changed", [](const Json& p) { return p["state"] == "available"; }));
    UpdateStatus st = svc->Status();
    EXPECT_EQ(st.State, "available");
    EXPECT_EQ(st.Notice, c.want_notice);
    // Progress goes back to zero and no partial file stays, whichever way the download failed.
    EXPECT_EQ(st.Received, 0);
    EXPECT_EQ(st.CanDownload, c.want_retry);
    EXPECT_TRUE(Listing(downloads_).empty());
    if (!c.want_retry) {
      // Calling DownloadUpdate without looking at CanDownload shows that the service enforces the
      // refusal itself.
      auto retry = svc->DownloadUpdate();
      ASSERT_FALSE(retry) << "a download offered again";
      EXPECT_EQ(retry.error().Message(), "there is no update to download");
      // The next check offers the release anew.
      ASSERT_OK(svc->CheckNow(Context()));
      EXPECT_TRUE(svc->Status().CanDownload);
      EXPECT_EQ(svc->Status().Notice, "");
    }
    size_t asked = 0;
    for (const auto& r : server_->Requests()) asked += r.path == path;
    if (c.other_host) {
      EXPECT_EQ(asked, 0u) << "asked the host off the allow-list";
    }
    if (c.cancel) {
      EXPECT_EQ(asked, 1u) << "the second request started a download of its own";
    }
    server_->ClearSwitches();
  }
}

// The program restarted between the download and the install (a restart
// before the install starts this same version): the download is offered
// again, until it is installed or a newer release supersedes it.
TEST_F(LinuxTest, ADownloadIsOfferedAgainAfterARestartUntilInstalledOrSuperseded) {
  const std::string file = downloads_ + "/kestiva_9.0.0_amd64.deb";
  // Imitates a program restart: a new service on the same database, with RestoreHeld bringing back
  // the held download. The running version can be set to imitate a start into another build.
  auto restarted = [&](const std::string& running = kRunning) {
    UpdateConfig cfg = Config("package");
    cfg.Version = running;
    auto svc = UpdateService::New(db_, events_, cfg);
    // Takes the hooks of a throwaway PackageService; they point at the fixture, so they outlive
    // that service. Its timing is not copied, so the new service keeps the defaults.
    svc->Hooks = PackageService()->Hooks;
    svc->RestoreHeld();
    return svc;
  };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string running;
    bool offered;
  } cases[] = {
      {"as downloaded", [] {}, kRunning, true},
      {"the file changed", [&] { WriteFile(file, std::string(deb_["9.0.0"].Size, 'x')); }, kRunning, false},
      {"the file was removed", [&] { std::filesystem::remove(file); }, kRunning, false},
      {"the file became a link", [&] {
         // The same bytes stay reachable through the link, so it is the link itself that ends the
         // offer.
         std::filesystem::rename(file, file + ".real");
         std::filesystem::create_symlink(file + ".real", file);
       }, kRunning, false},
      {"this is the downloaded version", [] {}, "v9.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a download folder, since the one before may have left a changed file
    // or a link there.
    std::filesystem::remove_all(downloads_);
    events_->Clear();
    {
      auto first = PackageService();
      Downloaded(*first);
    }
    c.meanwhile();
    events_->Clear();
    auto svc = restarted(c.running);
    UpdateStatus st = svc->Status();
    if (!c.offered) {
      EXPECT_EQ(st.State, "idle");
      EXPECT_EQ(st.DownloadedPath, "");
      // Nor at the start after.
      EXPECT_EQ(restarted(c.running)->Status().State, "idle");
      continue;
    }
    EXPECT_EQ(st.State, "ready");
    EXPECT_EQ(st.AvailableVersion, "v9.0.0");
    EXPECT_EQ(st.DownloadedPath, file);
    EXPECT_EQ(st.InstallMethod, "pkexec");
    EXPECT_EQ(st.InstallCommand, "sudo apt-get install -y " + file);
    EXPECT_FALSE(st.LastCheckedAt.empty()) << "the last check is the one that offered it";
    // Restoring announces the held version through the same event a finished download uses. The
    // log was cleared just before the restart, so this event is the new service's.
    EXPECT_TRUE(events_->WaitFor("update:ready", [](const Json& p) { return p["version"] == "v9.0.0"; }));
  }

  // Installed by hand underneath the program: the restart is on offer, and
  // the download is not offered after it.
  events_->Clear();
  {
    auto svc = PackageService();
    Downloaded(*svc);
  }
  {
    auto svc = restarted();
    ASSERT_EQ(svc->Status().State, "ready");
    WriteFile(root_ + "/usr/bin/kestiva", "#!/bin/sh\necho \"version: v9.0.0\"\necho \"updater-configured: true\"\n",
              0755);
    // Called directly, since this service does not have the zero spacing that PackageService sets
    // for CheckInstalledVersion.
    svc->CheckInstalled(Context());
    EXPECT_EQ(svc->Status().RestartVersion, "v9.0.0");
    // The held v9.0.0 is not newer than the installed v9.0.0, so CheckInstalled drops it and calls
    // SaveHeld, which is why the start below is idle too.
    EXPECT_EQ(svc->Status().State, "idle");
  }
  EXPECT_EQ(restarted()->Status().State, "idle");

  // Superseded by a newer release: not offered after the next start.
  events_->Clear();
  {
    auto svc = PackageService();
    Downloaded(*svc);
  }
  {
    auto svc = restarted();
    ASSERT_EQ(svc->Status().State, "ready");
    Deb("9.1.0");
    Publish("v9.1.0", {{"linux-x86_64-deb", deb_["9.1.0"]}});
    ASSERT_OK(svc->CheckNow(Context()));
    ASSERT_EQ(svc->Status().AvailableVersion, "v9.1.0");
  }
  // The newer release was only offered, not downloaded, so the next start has nothing to restore.
  EXPECT_EQ(restarted()->Status().State, "idle");
}

TEST_F(LinuxTest, AHeldPackageHoldsChecksUntilANewerReleaseSupersedesIt) {
  auto svc = PackageService();
  Downloaded(*svc);
  const std::string held = svc->Status().DownloadedPath;
  server_->ClearRequests();
  ASSERT_OK(svc->CheckNow(Context()));
  UpdateStatus st = svc->Status();
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.DownloadedPath, held);

  // A failed check while held touches only the error and the time.
  server_->Set("/updates/prod/manifest.json", Switches{.status = 503});
  // CheckNow reports the failure to its caller and in LastError, but the held file stays ready to
  // install.
  EXPECT_FALSE(svc->CheckNow(Context()));
  st = svc->Status();
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.LastError, "fetch manifest: /updates/prod/manifest.json: HTTP 503");
  server_->ClearSwitches();

  Deb("9.1.0");
  Publish("v9.1.0", {{"linux-x86_64-deb", deb_["9.1.0"]}});
  ASSERT_OK(svc->CheckNow(Context()));
  st = svc->Status();
  EXPECT_EQ(st.State, "available");
  EXPECT_EQ(st.AvailableVersion, "v9.1.0");
  EXPECT_EQ(st.DownloadedPath, "");
  // Superseding empties DownloadedPath, so an install is refused until v9.1.0 has been downloaded.
  EXPECT_EQ(svc->InstallAndRestart().Message(), "download the update first");
}

}  // namespace
}  // namespace kestiva::services::update
