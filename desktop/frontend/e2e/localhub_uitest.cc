// This computer's own sync server in the real window (see page_harness.h):
// the clean-start notice of onboarding shows and then dismisses, the card of
// a running change of sync server follows it step by step until the sync
// ran, and Settings › Cross Device Sync shows a local hub the desktop
// started (the stand-in hub program) once this computer is the sync server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/crossdevice/service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/localsync/localhub.h"
#include "desktop/internal/shell/app.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using services::crossdevice::CrossDeviceSyncService;

using pagetest::ToPage;
using pagetest::Until;

struct Hub {
  std::shared_ptr<db::Database> initial;
  std::shared_ptr<CrossDeviceSyncService> service;
  testing::TempDir dir{"localhub-page"};
  std::unique_ptr<localsync::LocalHub> local;
};
Hub* g_hub = nullptr;

class LocalHubPageTest : public db::ListsTest {
 protected:
  void OpenSyncSettings() {
    StartPageOn(db_, group_);
    ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
    ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"),
              true);
  }
};

TEST_F(LocalHubPageTest, TheCleanStartNoticeShowsUntilDismissed) {
  services::crossdevice::RecordCleanStart(g_hub->service.get(), "/home/u/.local/share/kestiva.bak-20261219-101500");
  StartPageOn(g_hub->initial, 0);  // no account yet: onboarding
  EXPECT_EQ(Until("const p = document.querySelector('.clean-start-notice .clean-start-path');"
                  "return p ? p.textContent : null;"),
            "/home/u/.local/share/kestiva.bak-20261219-101500");
  ASSERT_EQ(Until("const b = byText('.clean-start-notice button', 'Dismiss'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("return document.querySelector('.clean-start-notice') ? null : true;"), true);
  EXPECT_TRUE(pagetest::Settles("the notice's backup forgotten", [] { return g_hub->service->cleanStartBackup(); }, ""));
  // Gone for good: a reload shows no notice.
  StartPageOn(g_hub->initial, 0);
  EXPECT_EQ(Until("return document.querySelector('form.add-account') ? "
                  "!document.querySelector('.clean-start-notice') : null;"),
            true);
}

TEST_F(LocalHubPageTest, TheProgressCardFollowsAChangeOfSyncServer) {
  OpenSyncSettings();
  CrossDeviceSyncService& s = *g_hub->service;
  auto finish = s.beginHubOp("connect", "hub.example:8443");
  ASSERT_OK(finish);
  s.updateHubOp(CrossDeviceSyncService::hubStep("identity", "Checking the identity of hub.example:8443"));
  EXPECT_EQ(Until("const p = document.querySelector('.hub-progress.active .hub-progress-step');"
                  "return p ? p.textContent : null;"),
            "Checking the identity of hub.example:8443");
  s.updateHubOp(CrossDeviceSyncService::hubAccountStep("ada@example.org", 1, 2));
  EXPECT_EQ(Until("const p = document.querySelector('.hub-progress .hub-progress-step');"
                  "return p && p.textContent.startsWith('Moving') ? p.textContent : null;"),
            "Moving ada@example.org (1 of 2)");
  (*finish)(Error::New("can't reach the sync server — is it running?"));
  // In words, the back end's own under "Details".
  EXPECT_EQ(Until("const e = document.querySelector('.hub-progress.failed .error-box');"
                  "return e ? [e.querySelector('p.error').textContent, e.querySelector('details code').textContent] : null;"),
            Json({"Your sync server can't be reached. Check that the computer it runs on is on and online, then try again.",
                  "can't reach the sync server — is it running?"}));
}

// A change that ended well leaves its card up; its last step, "Starting
// sync", gives way to the sync's own state once the sync ran.
TEST_F(LocalHubPageTest, StartingSyncGoesOnceTheSyncRan) {
  db::Database& d = *g_hub->initial;
  ASSERT_OK(db::SetUserSetting(d, "global", "crossdevice_sync.enabled", "1"));
  ASSERT_OK(db::SetAppSetting(d, "crossdevice.last_sync", "", false));
  OpenSyncSettings();
  CrossDeviceSyncService& s = *g_hub->service;
  auto finish = s.beginHubOp("connect", "hub.example:8443");
  ASSERT_OK(finish);
  s.updateHubOp(CrossDeviceSyncService::hubStep("sync", "Starting sync"));
  EXPECT_EQ(Until("const p = document.querySelector('.hub-progress.active .hub-progress-step');"
                  "return p ? p.textContent : null;"),
            "Starting sync");
  (*finish)(Error());
  EXPECT_EQ(Until("const p = document.querySelector('.hub-progress.ok .hub-progress-step');"
                  "return p && p.textContent !== 'Starting sync' ? p.textContent : null;"),
            "Waiting for the first sync…");
  ASSERT_OK(db::SetAppSetting(d, "crossdevice.last_sync", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::system_clock::now().time_since_epoch())
                                                               .count()), false));
  Json after = Until(R"JS(
    const p = document.querySelector('.hub-progress.ok .hub-progress-step');
    if (!p || !p.textContent.startsWith('Synced at ')) return null;
    return { line: p.textContent, starting: document.querySelector('.settings-sync').textContent.includes('Starting sync') };)JS");
  ASSERT_TRUE(after.is_object()) << after;
  EXPECT_EQ(after["starting"], false);
  pagetest::Snapshot("settings-sync-after-the-change");
  ASSERT_OK(db::SetUserSetting(d, "global", "crossdevice_sync.enabled", "0"));
  ASSERT_OK(db::SetAppSetting(d, "crossdevice.last_sync", "", false));
}

// A hub the desktop runs by itself syncs nothing: while nothing is set up
// the section asks its first question and says nothing of that hub; once
// this computer is the sync server, its one part says how the hub runs.
TEST_F(LocalHubPageTest, ALocalHubTheDesktopStartedShowsOnlyOnceThisComputerIsTheSyncServer) {
  // A set-up account: this computer is meant to host its hub, which does
  // not run yet, and sync is not set up.
  db::Database& d = *g_hub->initial;
  db::NewAccountGroup ng;
  ng.Name = "Personal";
  auto group = db::CreateAccountGroup(d, ng);
  ASSERT_OK(group);
  db::NewAccount na;
  na.GroupID = group->ID;
  na.Email = "me@example.com";
  na.Provider = "imap";
  na.IMAPHost = "127.0.0.2";
  na.IMAPPort = 9;
  na.SetupCompleted = true;
  ASSERT_OK(db::CreateAccount(d, na));
  ASSERT_EQ(g_hub->service->HubPlan(), "local");
  OpenSyncSettings();
  Json unset = Until(R"JS(
    const s = document.querySelector('.settings-sync');
    if (!s || !s.querySelector('.xdevice-choices')) return null;
    return { panels: s.querySelectorAll('.settings-panel').length, hubState: !!s.querySelector('.local-hub-state'),
             server: s.textContent.includes('is your sync server') || s.textContent.includes('Stopped') };)JS");
  ASSERT_TRUE(unset.is_object()) << unset;
  EXPECT_EQ(unset["hubState"], false);
  EXPECT_EQ(unset["server"], false);
  pagetest::Snapshot("settings-sync-not-set-up");

  // The desktop starts the hub and points itself at it.
  auto hub = g_hub->local->EnsureServerRunning(Context());
  ASSERT_OK(hub);
  EXPECT_EQ(Until("const r = document.querySelector('[data-part=role] .xdevice-role'); return r ? r.textContent : null;"),
            "This computer is the sync server for your accounts.");
  EXPECT_EQ(Until("const s = document.querySelector('[data-part=role] .local-hub-state.state-healthy');"
                  "return s ? s.textContent : null;"),
            "Running.");
  g_hub->local->Shutdown();
  EXPECT_EQ(Until("const s = document.querySelector('[data-part=role] .local-hub-state.state-stopped');"
                  "return s ? s.textContent : null;"),
            "Stopped.");
  EXPECT_EQ(Until("return document.querySelectorAll('.settings-sync .local-hub-state').length;"), 1);
  ASSERT_OK(d.Exec("DELETE FROM accounts"));
  ASSERT_OK(d.Exec("DELETE FROM account_groups"));
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  static Hub hub;
  g_hub = &hub;
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    g_hub->initial = initial;
    g_hub->service = std::make_shared<services::crossdevice::CrossDeviceSyncService>(initial, nullptr,
                                                                                     std::make_shared<ToPage>());
    localsync::LocalHubOptions o;
    o.data_dir = g_hub->dir.path();
    o.crossdevice = g_hub->service.get();
    o.subprocess = true;  // the child, never a user service, in a test
    o.relay_disabled = true;
    o.cfg.BinPath = KESTIVA_FAKE_LOCALHUB;
    g_hub->local = std::make_unique<localsync::LocalHub>(std::move(o));
    g_hub->local->Install();
    bound.crossdevice = g_hub->service.get();
  };
  extras.shutdown = [] { g_hub->local.reset(); };
  return pagetest::RunPageTests("frontend_localhub_test", std::move(extras));
}
