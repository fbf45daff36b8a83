// The AppImage road against the loopback update server: the check that
// downloads and verifies, the swap and relaunch, and every way a manifest,
// its signature, the artifact or the path to it can be wrong.
#include <unistd.h>

#include "core/services/update/fixture_test.h"

namespace kestiva::services::update {
namespace {

using Switches = testing::FakeUpdateServer::Switches;

// Each test publishes a signed manifest on the loopback server and runs an "appimage" service
// beside app_path_, which starts out holding "old program". The bytes at that path therefore tell
// whether a swap took place, and the listing of app_dir_ tells whether a staging file was left
// behind.
class AppImageTest : public UpdateFixture {
 protected:
  // A new release of the "AppImage": its bytes and its manifest entry.
  Artifact Release(const std::string& version = "v1.1.0", const std::string& bytes = "new program 1.1.0") {
    // substr(1) drops the leading "v", so "v1.1.0" becomes Kestiva-1.1.0.AppImage, the name that
    // the tests below spell out in their server paths.
    return PutArtifact("Kestiva-" + version.substr(1) + ".AppImage", bytes);
  }
};

TEST_F(AppImageTest, AutomaticCheckStagesAVerifiedUpdateAndTheRestartSwapsIt) {
  // 307200 bytes; the last progress event must report this number both as received and as total.
  const std::string bytes(300 * 1024, 'k');
  Publish("v1.1.0", {{"linux-x86_64-appimage", Release("v1.1.0", bytes)}});
  auto svc = Service("appimage");
  // The whole vector is compared at the end, so a hook that runs out of turn, twice or without
  // cause fails the test.
  std::vector<std::string> order;
  svc->BeforeRestart = [&] { order.push_back("before"); };
  svc->AfterRestartFailed = [&] { order.push_back("after-failed"); };
  // The hook replaces the real spawn and the exit after it, which would end the test process. It
  // returns an empty Error, which counts as success, so "after-failed" must not appear.
  svc->Hooks.relaunch = [&](const std::string& kind, const std::string& path) {
    order.push_back("relaunch " + kind + " " + path);
    return Error();
  };

  ASSERT_OK(svc->Check(Context(), true));
  UpdateStatus st = svc->Status();
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.AvailableVersion, "v1.1.0");
  EXPECT_EQ(st.LastError, "");
  EXPECT_FALSE(st.LastCheckedAt.empty());
  ASSERT_EQ(events_->Named("update:ready").size(), 1u);
  auto progress = events_->Named("update:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["received"], bytes.size());
  EXPECT_EQ(progress.back().payload["total"], bytes.size());

  // Staged privately next to the application under a name of its own.
  std::string staged;
  // Only the start of the staging name is known here, so the file is found by its prefix; rfind
  // with position 0 matches at the start of the name alone.
  for (const auto& name : Listing(app_dir_)) {
    if (name.rfind(".kestiva-update-v1.1.0.", 0) == 0) staged = app_dir_ + "/" + name;
  }
  ASSERT_FALSE(staged.empty());
  struct stat sst;
  ASSERT_EQ(::stat(staged.c_str(), &sst), 0);
  // The file stays private and not executable while it waits; SwapAppImage gives it 0755 just
  // before the rename.
  EXPECT_EQ(sst.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(app_path_), "old program");

  // A second check of the same version finds it staged and downloads nothing.
  server_->ClearRequests();
  // The request log was emptied first, so it shows this second check alone. Fetching the manifest
  // again is allowed, fetching the AppImage is not.
  ASSERT_OK(svc->Check(Context(), true));
  EXPECT_EQ(svc->Status().State, "ready");
  for (const auto& r : server_->Requests()) EXPECT_EQ(r.path.find(".AppImage"), std::string::npos) << r.path;

  ASSERT_OK(svc->ApplyAndRestart());
  EXPECT_EQ(ReadFile(app_path_), bytes);
  struct stat ast;
  ASSERT_EQ(::stat(app_path_.c_str(), &ast), 0);
  EXPECT_EQ(ast.st_mode & 0777, 0755u);
  // The exact listing shows that the staging file was moved over the application and not copied.
  EXPECT_EQ(Listing(app_dir_), std::set<std::string>{"Kestiva.AppImage"});
  st = svc->Status();
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.AvailableVersion, "");
  // The status now names the version on disk, while CurrentVersion() still names the one this
  // process is running.
  EXPECT_EQ(st.CurrentVersion, "v1.1.0");
  EXPECT_EQ(svc->CurrentVersion(), kRunning);
  EXPECT_EQ(order, (std::vector<std::string>{"before", "relaunch appimage " + app_path_}));
  // The pending update was cleared before the relaunch, so a second apply has nothing to install.
  EXPECT_EQ(svc->ApplyAndRestart().Message(), "no update is ready yet");
}

TEST_F(AppImageTest, RequestedCheckDownloadsInTheBackground) {
  Publish("v1.1.0", {{"linux-x86_64-appimage", Release()}});
  auto svc = Service("appimage");
  auto st = svc->CheckNow(Context());
  ASSERT_OK(st);
  // The download runs beside this thread and may finish before the status is taken, so either
  // state is right here. The event wait below settles it.
  EXPECT_TRUE(st->State == "downloading" || st->State == "ready") << st->State;
  ASSERT_TRUE(events_->WaitFor("update:ready"));
  EXPECT_EQ(svc->Status().State, "ready");
}

TEST_F(AppImageTest, FailedRelaunchKeepsTheSwapAndSaysSo) {
  Publish("v1.1.0", {{"linux-x86_64-appimage", Release()}});
  auto svc = Service("appimage");
  int after = 0;
  svc->AfterRestartFailed = [&] { ++after; };
  // This fails after SwapAppImage has already renamed the file, which is why the new bytes are
  // expected at app_path_ although the call returns an error.
  svc->Hooks.relaunch = [](const std::string&, const std::string&) { return Error::New("exec failed"); };
  ASSERT_OK(svc->Check(Context(), true));
  EXPECT_EQ(svc->ApplyAndRestart().Message(), "exec failed");
  EXPECT_EQ(after, 1);
  EXPECT_EQ(ReadFile(app_path_), "new program 1.1.0");
  // The caller gets the raw "exec failed", while the status carries a sentence the user can act
  // on.
  EXPECT_EQ(svc->Status().LastError, "Kestiva could not restart itself. Quit Kestiva and open it again.");
}

TEST_F(AppImageTest, EmptyStagedFileIsAnErrorAndStaysPending) {
  // A zero-byte artifact never passes its manifest check, so the staged
  // file is made empty after the download, as a disk fault would.
  Publish("v1.1.0", {{"linux-x86_64-appimage", Release()}});
  auto svc = Service("appimage");
  ASSERT_OK(svc->Check(Context(), true));
  // The file is rewritten under its own name, so the path the service remembers still leads to it.
  for (const auto& name : Listing(app_dir_)) {
    if (name.rfind(".kestiva-update-", 0) == 0) WriteFile(app_dir_ + "/" + name, "", 0600);
  }
  // The size test comes before the chmod and the rename, so the old program is untouched. The
  // early return also leaves the pending update in place.
  EXPECT_EQ(svc->ApplyAndRestart().Message(), "staged update is empty");
  EXPECT_EQ(svc->Status().State, "error");
  EXPECT_EQ(ReadFile(app_path_), "old program");
}

// The successor is started for real: a small executable stands in for the
// AppImage and writes down how it was started.
TEST_F(AppImageTest, RelaunchStartsTheNewFileWithoutTheOldMount) {
  const std::string out = dir_.path() + "/started.txt";
  // The script writes to a .tmp name and then moves it, because the wait below looks only for the
  // file's existence and must not read half of it.
  const std::string script = "#!/bin/sh\n{ for a in \"$@\"; do echo \"arg=$a\"; done; env; } > " + out + ".tmp && mv " +
                             out + ".tmp " + out + "\n";
  Publish("v1.1.0", {{"linux-x86_64-appimage", Release("v1.1.0", script)}});
  auto svc = Service("appimage");
  std::atomic<int> exits{0};
  // With this hook set, Relaunch calls it instead of std::_Exit(0), so the test survives its own
  // restart.
  svc->ExitForRestart = [&] { ++exits; };
  ::setenv("APPDIR", "/tmp/.mount_Kestiva1", 1);
  ::setenv("KESTIVA_ENV_REEXEC", "1", 1);
  // PATH is saved to be put back later, and it is also the exact value the successor must see once
  // the mount entry placed in front of it has been removed.
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("/tmp/.mount_Kestiva1/usr/bin:" + path_before).c_str(), 1);
  ASSERT_OK(svc->Check(Context(), true));
  // The result is kept and checked only after the environment is restored: a failing ASSERT
  // returns at once and would leave the changed variables to later tests.
  Error applied = svc->ApplyAndRestart();
  ::setenv("PATH", path_before.c_str(), 1);
  ::unsetenv("APPDIR");
  ::unsetenv("KESTIVA_ENV_REEXEC");
  ASSERT_OK(applied);
  EXPECT_EQ(exits.load(), 1);
  // The successor runs on its own time; 600 rounds of 20 ms give it about 12 seconds.
  for (int i = 0; i < 600 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string seen = ReadFile(out);
  // Relaunch passes the pid of the calling process, which here is the test itself.
  EXPECT_NE(seen.find("arg=--wait-for-previous=" + std::to_string(::getpid()) + "\n"), std::string::npos) << seen;
  // The configured arguments follow in order, and "two words" arrives as one argument because no
  // shell splits the list.
  EXPECT_NE(seen.find("arg=--flag\narg=two words\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("APPDIR="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("KESTIVA_ENV_REEXEC"), std::string::npos) << seen;
  // The leading newline ties the match to the start of a line, so a variable whose name merely
  // ends in PATH cannot satisfy it.
  EXPECT_NE(seen.find("\nPATH=" + path_before + "\n"), std::string::npos) << seen;
}

// One way to spoil a release and the marks it must leave. The check has to fail in each row; the
// defaults below let a row leave out what it does not expect.
struct TamperCase {
  const char* name;
  // Prepares the server for the row.
  std::function<void()> setup;
  std::string want_error;  // contained in the error and LastError
  // Contained in the notice of a refusal no retry can mend; nullptr: no
  // notice (the banner offers Try again).
  const char* want_refusal = nullptr;
  // Compared through Is, so the sentinel must still be found under the text wrapped around it.
  // Null skips the comparison.
  const Error* want_is = nullptr;
};

TEST_F(AppImageTest, TamperTable) {
  const std::string bytes = "new program 1.1.0";
  const std::string file = "/updates/prod/Kestiva-1.1.0.AppImage";
  auto good = [&] { return Release("v1.1.0", bytes); };
  std::vector<TamperCase> cases = {
      {"bad signature",
       [&] {
         // The 32 random bytes are used as the signing seed, so the signature is well formed but
         // made with a different key.
         server_->PublishManifest("prod", ManifestText("v1.1.0", {{"linux-x86_64-appimage", good()}}),
                                     RandomBytes(32));
       },
       "manifest signature does not verify", "it is not signed with Kestiva's release key"},
      {"other channel",
       [&] { Publish("v1.1.0", {{"linux-x86_64-appimage", good()}}, "beta"); },
       "manifest channel \"beta\" does not match build channel \"prod\"", "it is for the \"beta\" channel, not this copy's \"prod\""},
      {"schema 2",
       [&] { Publish("v1.1.0", {{"linux-x86_64-appimage", good()}}, "prod", 2); },
       "unsupported manifest schema 2"},
      {"one byte long",
       [&] {
         Publish("v1.1.0", {{"linux-x86_64-appimage", good()}});
         // The manifest keeps the true size of 17 while the server sends 18 bytes.
         server_->Set(file, Switches{.size_delta = 1});
       },
       "size mismatch: got " + std::to_string(bytes.size() + 1) + " bytes, manifest says " + std::to_string(bytes.size()), "the file did not match the signed release"},
      {"one byte short",
       [&] {
         Publish("v1.1.0", {{"linux-x86_64-appimage", good()}});
         // 16 bytes of 17. Unlike the longer body, this row expects no notice, since a short
         // transfer may succeed the next time.
         server_->Set(file, Switches{.size_delta = -1});
       },
       "size mismatch: got " + std::to_string(bytes.size() - 1) + " bytes"},
      {"digest mismatch",
       [&] {
         Publish("v1.1.0", {{"linux-x86_64-appimage", good()}});
         // A changed byte leaves the length as it was, so the size check passes and the digest has
         // to catch it.
         server_->Set(file, Switches{.flip_byte = true});
       },
       "sha256 mismatch for Kestiva-1.1.0.AppImage", "the file did not match the signed release"},
      {"cut body",
       [&] {
         Publish("v1.1.0", {{"linux-x86_64-appimage", good()}});
         // What follows the colon depends on the transport, so only the start of the message is
         // compared.
         server_->Set(file, Switches{.cut_after = 5});
       },
       "download Kestiva-1.1.0.AppImage: "},
      {"artifact url with http",
       [&] {
         Artifact a = good();
         a.URL = server_->PlainURL() + file;
         Publish("v1.1.0", {{"linux-x86_64-appimage", a}});
       },
       "manifest artifact url refused: artifact url scheme \"http\" refused (https only)", "an address this copy does not download from (127.0.0.1:"},
      {"artifact url with userinfo",
       [&] {
         Artifact a = good();
         // Host and port are the usual ones, which leaves the userinfo as the only ground for
         // refusal. The notice must show the host right after the bracket, without the user name
         // and password.
         a.URL = "https://user:pw@127.0.0.1:" + Port() + file;
         Publish("v1.1.0", {{"linux-x86_64-appimage", a}});
       },
       "manifest artifact url refused: artifact url carries userinfo — refused", "an address this copy does not download from (127.0.0.1:"},
      {"artifact on an unlisted host",
       [&] {
         Artifact a = good();
         // localhost reaches the same machine, but the allowlist goes by the host as written and
         // not by where it leads.
         a.URL = server_->OtherHostURL() + file;
         Publish("v1.1.0", {{"linux-x86_64-appimage", a}});
       },
       "manifest artifact url refused: artifact host \"localhost:" + Port() + "\" is not in the allowlist", "an address this copy does not download from (localhost:"},
      {"redirect from https to http",
       [&] {
         Publish("v1.1.0", {{"linux-x86_64-appimage", good()}});
         // The manifest's own URL is in order here; the downgrade shows only when the redirect is
         // followed.
         server_->Set(file, Switches{.redirect_hops = 1, .redirect_to = Switches::To::kPlainHTTP});
       },
       "redirect downgrades https to http — refused", nullptr, &ErrRedirectDowngrade},
      {"fifth redirect",
       [&] {
         Publish("v1.1.0", {{"linux-x86_64-appimage", good()}});
         // One hop more than the four that the redirect test below gets through. The switch sits
         // on the manifest, so the artifact is never reached.
         server_->Set("/updates/prod/manifest.json", Switches{.redirect_hops = 5});
       },
       "fetch manifest: ", nullptr, &ErrTooManyRedirects},
      {"artifact with a path in its name",
       [&] {
         Artifact a = good();
         a.Filename = "../Kestiva-1.1.0.AppImage";
         Publish("v1.1.0", {{"linux-x86_64-appimage", a}});
       },
       "unsafe artifact name \"../Kestiva-1.1.0.AppImage\"", "the release's file name is not one this copy installs"},
      {"older signed manifest after a newer one",
       [&] {
         // A newer release was offered before: its manifest is on record.
         Publish("v1.2.0", {});
         // This service lives only for the setup. The one made after it shares only the database,
         // so the record of v1.2.0 has to come from there; v1.1.0 is newer than the running
         // version and would otherwise be offered.
         auto first = Service("appimage");
         ASSERT_OK(first->Check(Context(), true));
         Publish("v1.1.0", {{"linux-x86_64-appimage", good()}});
       },
       "manifest version \"v1.1.0\" is older than \"v1.2.0\"", "it offers Kestiva v1.1.0, older than v1.2.0, which it offered before"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row on a fresh database and server state.
    auto fresh = OpenDB("db-" + std::to_string(&c - cases.data()));
    ASSERT_OK(fresh);
    db_ = *fresh;
    // Switches and events of the row before are cleared ahead of setup, which then sets its own.
    server_->ClearSwitches();
    events_->Clear();
    c.setup();
    auto svc = Service("appimage");
    Error e = svc->Check(Context(), true);
    ASSERT_TRUE(e) << "no error";
    EXPECT_NE(e.Message().find(c.want_error), std::string::npos) << e.Message();
    if (c.want_is) {
      EXPECT_TRUE(Is(e, *c.want_is)) << e.Message();
    }
    UpdateStatus st = svc->Status();
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.LastError, e.Message());
    if (c.want_refusal) {
      EXPECT_NE(st.Notice.find(c.want_refusal), std::string::npos) << st.Notice;
      EXPECT_NE(st.Notice.find("Nothing was"), std::string::npos) << st.Notice;
    } else {
      EXPECT_EQ(st.Notice, "") << "a retry may mend it";
    }
    EXPECT_TRUE(events_->Named("update:ready").empty());
    // Nothing under a final name, nothing left staged.
    EXPECT_EQ(Listing(app_dir_), std::set<std::string>{"Kestiva.AppImage"});
    EXPECT_EQ(ReadFile(app_path_), "old program");
    // A failed check must not leave a pending update that an apply could still pick up.
    EXPECT_EQ(svc->ApplyAndRestart().Message(), "no update is ready yet");
  }
}

TEST_F(AppImageTest, FourRedirectsAreFollowedAndTheTokenStaysWithTheUpdateHost) {
  const std::string file = "/updates/prod/Kestiva-1.1.0.AppImage";
  Publish("v1.1.0", {{"linux-x86_64-appimage", Release()}});
  // Four hops are the most that pass; the fifth is refused in the table above.
  server_->Set("/updates/prod/manifest.json", Switches{.redirect_hops = 4});
  server_->Set(file, Switches{.redirect_hops = 1, .redirect_to = Switches::To::kOtherHost});
  UpdateConfig cfg = Config("appimage");
  // The token has to be in the configuration before the service is built, hence the direct call to
  // New.
  cfg.Token = std::string(48, 'a');
  auto svc = UpdateService::New(db_, events_, cfg);
  ASSERT_OK(svc->Check(Context(), true));
  EXPECT_EQ(svc->Status().State, "ready");
  int with_token = 0, other_host = 0;
  for (const auto& r : server_->Requests()) {
    // One server answers under both names, so the Host header is what tells the update host from
    // the other one.
    const bool away = r.Header("Host").rfind("localhost", 0) == 0;
    if (away) {
      ++other_host;
      EXPECT_FALSE(r.HasHeader("X-Kestiva-Beta-Token")) << r.path;
    } else {
      ++with_token;
      EXPECT_EQ(r.Header("X-Kestiva-Beta-Token"), cfg.Token) << r.path;
    }
  }
  EXPECT_EQ(other_host, 1);
  // Seven requests carry the token; the eighth, the artifact's second hop, goes to localhost
  // without it.
  EXPECT_EQ(with_token, 5 + 1 + 1);  // manifest and its four redirects, the signature, the artifact's first hop
}

}  // namespace
}  // namespace kestiva::services::update
