// The update banner and Settings › Updates in the real window (see
// page_harness.h) against the loopback update server: a check the server
// refuses shows its error, Check now shows the offer, and Download shows
// the download's progress, then the downloaded package. Settings › Phone
// warns while the phone shell audit's stored result raises the alert.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/netguard/netguard.h"
#include "core/db/accounts/settings.h"
#include "core/services/shellaudit/shellaudit.h"
#include "core/services/update/update.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "testing/fake_update/fake_update.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using Switches = testing::FakeUpdateServer::Switches;

using pagetest::ToPage;
using pagetest::Until;

// Gives the audit service a fixed answer to which hub this device syncs with, so no real hub is
// needed. The id "hub-7" has to match the key and the hubId that StoreAudit writes, because the
// stored setting maps a hub id to its result.
class RelayedHub final : public services::shellaudit::ShellAuditTarget {
 public:
  std::optional<services::shellaudit::DeviceSync> DeviceSyncMode() override {
    return services::shellaudit::DeviceSync{"remote_hub", "hub-7", "wss://relay.example"};
  }
};

// What main, its bind hook and the tests share. Members are destroyed in reverse order, so the
// service goes before the server it fetches from, and the server before the temporary directory
// that holds its files.
struct Updates {
  testing::TempDir dir{"update-page"};
  // The database the page's services were bound to. StoreAudit writes here so that the audit
  // service, which has the same pointer, reads what the test stored.
  std::shared_ptr<db::Database> audit_db;
  services::shellaudit::LumbetShellAuditService audit;
  std::unique_ptr<testing::FakeUpdateServer> server;
  // Fresh for each run. The manifest is signed with it and the services' PubKey is derived from
  // it, so both sides must keep using this one value.
  std::string seed = RandomBytes(32);
  std::shared_ptr<services::update::UpdateService> service;
};
// Null until main sets it, before any test runs. The hooks in main capture nothing and reach the
// shared state through it.
Updates* g_up = nullptr;

class UpdatePageTest : public db::ListsTest {
 protected:
  // Each script answers null while its button is not on the page yet. A failed ASSERT here leaves
  // only this helper, and the calling test goes on.
  void OpenUpdates() {
    StartPageOn(db_, group_);
    ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
    ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Updates'); return b ? click(b) : null;"), true);
  }
  // Answers null while the button is missing or disabled, so the click waits until the page
  // accepts it. Quoted turns the label into a script string.
  static Json ClickButton(const std::string& label) {
    return Until("const b = byText('button', " + pagetest::Quoted(label) + "); return b && !b.disabled ? click(b) : null;");
  }
  static Json Banner() {
    return Until(R"JS(
      const b = document.querySelector('.update-banner');
      return b ? b.querySelector('p').textContent.trim() : null;)JS");
  }
};

TEST_F(UpdatePageTest, CheckNowShowsTheOfferAndDownloadShowsProgressThenTheDownloadedPackage) {
  testing::FakeUpdateServer& srv = *g_up->server;
  // A package large and slow enough that the page sees it arrive.
  std::string deb(768 * 1024, 'k');
  // The file name in this path must equal the manifest's "filename" below.
  srv.Put("/updates/prod/kestiva_1.1.0_amd64.deb", deb);
  // Hash and size are computed from the same bytes the server hands out, so changing the package
  // keeps them in step. The version must stay above the v1.0.0 that main configures, or there is
  // nothing to offer.
  const std::string manifest = DumpJSON(OrderedJson{
      {"schema", 1},
      {"channel", "prod"},
      {"version", "v1.1.0"},
      {"published_at", "2026-12-01T10:00:00Z"},
      {"artifacts", OrderedJson{{"linux-x86_64-deb", OrderedJson{{"filename", "kestiva_1.1.0_amd64.deb"},
                                                                 {"sha256", testing::SHA256Hex(deb)},
                                                                 {"size", static_cast<int64_t>(deb.size())}}}}}});
  srv.PublishManifest("prod", manifest, g_up->seed);
  // Set before the page opens, so a check made during opening is refused as well and no offer can
  // appear early.
  srv.Set("/updates/prod/manifest.json", Switches{.status = 503});
  OpenUpdates();

  // The facts of this copy: the test runs from its build folder, which no
  // package owns.
  Json facts = Until(R"JS(
    const v = document.querySelector('.update-facts [data-field="version"]');
    return v ? { version: v.textContent, kind: document.querySelector('[data-field="install-kind"]').textContent } : null;)JS");
  // This is the version main's bind hook puts in the config, not one taken from the build.
  EXPECT_EQ(facts["version"], "v1.0.0");
  EXPECT_EQ(facts["kind"], "Not installed (run from its build folder)");
  pagetest::Snapshot("settings-updates");

  // A refusing server: the error, in the banner and beside the button.
  ASSERT_EQ(ClickButton("Check now"), true);
  EXPECT_EQ(Until(R"JS(
    const b = document.querySelector('.update-banner.error p');
    return b && b.textContent.includes('HTTP 503') ? b.textContent.trim() : null;)JS"),
            "The update did not work: fetch manifest: /updates/prod/manifest.json: HTTP 503");
  EXPECT_EQ(Until(R"JS(
    const s = document.querySelector('.update-summary');
    return s && s.textContent.startsWith('The last check failed') ? s.textContent : null;)JS"),
            "The last check failed: fetch manifest: /updates/prod/manifest.json: HTTP 503");

  // The server answers again: the offer with its Download button.
  srv.ClearSwitches();
  ASSERT_EQ(ClickButton("Check now"), true);
  // The filter on "available" passes over the error banner that the refused check may still have
  // on the page.
  EXPECT_EQ(Until(R"JS(
    const b = document.querySelector('.update-banner p');
    return b && b.textContent.includes('available') ? b.textContent.trim() : null;)JS"),
            "Kestiva v1.1.0 is available.");

  // 768 KiB at 256 KiB per second takes about 3 seconds, which leaves the page time to draw a
  // partly filled bar.
  srv.Set("/updates/prod/kestiva_1.1.0_amd64.deb", Switches{.bytes_per_second = 256 * 1024});
  ASSERT_EQ(ClickButton("Download"), true);
  // Waits for the first bytes, then reads value, max and the Cancel button in one script, so all
  // three belong to the same moment.
  Json progress = Until(R"JS(
    const p = document.querySelector('.update-banner progress');
    return p && p.value > 0 ? { value: p.value, max: p.max, cancel: !!byText('.update-banner button', 'Cancel') } : null;)JS");
  ASSERT_TRUE(progress.is_object());
  EXPECT_EQ(progress["max"], static_cast<double>(deb.size()));
  EXPECT_EQ(progress["cancel"], true);
  EXPECT_EQ(Until(R"JS(
    const b = document.querySelector('.update-banner p');
    return b && b.textContent.includes('downloaded') ? b.textContent.trim() : null;)JS"),
            "Kestiva v1.1.0 is downloaded. Run this command in a terminal. Kestiva offers Restart once the new version "
            "is installed.");
  // Waiting for this button first matters for the next look: that script answers "none" at once
  // instead of waiting, so the finished banner has to be drawn already.
  EXPECT_EQ(Until("return byText('.update-banner button', 'Show file') ? true : null;"), true);
  // A restart before the install would start this same version.
  EXPECT_EQ(Until("return byText('.update-banner button', 'Restart') ? 'offered' : 'none';"), "none");
  auto st = g_up->service->Status();
  EXPECT_EQ(st.State, "ready");
  // Must stop the test on an empty path, since file_size throws when the file does not exist.
  ASSERT_FALSE(st.DownloadedPath.empty());
  EXPECT_EQ(std::filesystem::file_size(st.DownloadedPath), deb.size());
}

// The audit's last result as the service stores it.
void StoreAudit(const std::string& state, const std::string& detail) {
  services::shellaudit::Info info;
  info.state = state;
  info.detail = detail;
  info.build = "b199";
  info.hubId = "hub-7";
  info.checkedAt = 1766140000000;
  // Two states raise the alert: "rollback" gives true here and "ok" gives false, which is the
  // change the phone test watches.
  info.alert = state == "tampered" || state == "rollback";
  Json latch{{"signedSeen", true}, {"highestBuild", 200}, {"last", Json(services::shellaudit::ToJSON(info))}};
  ASSERT_OK(db::SetAppSetting(*g_up->audit_db, services::shellaudit::kSettingKey, DumpJSON(Json{{"hub-7", latch}}), false));
}

TEST_F(UpdatePageTest, ThePhoneSettingsWarnWhileTheShellAuditRaisesItsAlert) {
  // Stored before the page starts, so its first read already finds the alert.
  StoreAudit("rollback", "The relay serves an older Lumbet build (b199) than before (b200).");
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Phone'); return b ? click(b) : null;"), true);
  Json warning = Until("const w = document.querySelector('.shell-audit-warning'); return w ? w.textContent : null;");
  ASSERT_TRUE(warning.is_string());
  EXPECT_NE(warning.get<std::string>().find("(b199) than before (b200)"), std::string::npos) << warning;

  // A later audit that agrees: the page reads the result again on its event.
  StoreAudit("ok", "The Lumbet code from the relay agrees with the signed release.");
  // The event must follow the store. A page that read on the event first would find the old result
  // and keep its warning.
  pagetest::g_app->Emit(services::shellaudit::kEventName, DumpJSON(Json{{"state", "ok"}, {"alert", false}}));
  // Answers null while the warning is still shown, so the detail text is read only after the
  // warning has gone.
  EXPECT_EQ(Until(R"JS(
    if (document.querySelector('.shell-audit-warning')) return null;
    const d = document.querySelector('.shell-audit-detail');
    return d ? d.textContent : null;)JS"),
            "The Lumbet code from the relay agrees with the signed release.");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  // Static, so the raw pointers handed to the page's services stay valid until the process exits.
  static Updates up;
  g_up = &up;
  // The update server listens on loopback, so private addresses must be allowed before the first
  // fetch.
  netguard::SetAllowPrivateForTesting(true);
  // Started before the window, because the bind hook needs the server's base URL and CA file.
  auto srv = kestiva::testing::FakeUpdateServer::Start(up.dir.path() + "/server");
  if (!srv) {
    std::fprintf(stderr, "update server: %s\n", srv.error().Message().c_str());
    return 1;
  }
  up.server = std::move(*srv);
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    services::update::UpdateConfig c;
    c.Version = "v1.0.0";
    c.Channel = "prod";
    c.BaseURL = g_up->server->BaseURL();
    c.PubKey = kestiva::testing::ReleaseKeyOf(g_up->seed);
    c.ArtifactHosts = {g_up->server->BaseURL().substr(std::string("https://").size())};
    c.CAFile = g_up->server->CAFile();
    c.Kind = "package";
    const std::string home = g_up->dir.path() + "/home";
    // Answers HOME and gives an empty string for any other name, which keeps the machine's own
    // environment out. The path is captured by value because the config outlives this hook.
    c.Env = [home](const char* name) -> std::string { return std::string_view(name) == "HOME" ? home : ""; };
    g_up->service = services::update::UpdateService::New(initial, std::make_shared<ToPage>(), c);
    g_up->service->Hooks.pm = "dpkg";
    // No pkexec, sudo or terminal here: the user installs with the command
    // the banner shows.
    g_up->service->Hooks.tool = [](const std::string&) { return std::string(); };
    g_up->service->Hooks.downloadDir = g_up->dir.path() + "/Downloads";
    g_up->service->Hooks.tempBase = g_up->dir.path();
    // A plain pointer: g_up stays the owner, and the hooks above are set before the page can reach
    // the service.
    bound.update = g_up->service.get();
    g_up->audit_db = initial;
    g_up->audit.DB = initial;
    g_up->audit.Target = std::make_shared<RelayedHub>();
    g_up->audit.PubKey = c.PubKey;
    bound.shell_audit = &g_up->audit;
  };
  // Drops g_up's hold on the service at shutdown rather than at process exit, while the server and
  // directory still exist.
  extras.shutdown = [] { g_up->service.reset(); };
  return pagetest::RunPageTests("frontend_update_test", std::move(extras));
}
