// Settings › Cross Device Sync in the real window (see page_harness.h)
// against the real kestiva-sync on loopback: switching sync on reads
// "synced"; the devices panel renames and unlinks the other desktop; the
// alerts panel saves its settings and reports a refused test; a stopped hub
// shows its sentence on the card and as a notice (and the tray's server
// entry says it cannot reach it), and the card reads "synced" again once
// the hub is back; unlinking the last device says that the data is erased.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/open.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/tray/status.h"
#include "testing/sync_hub.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using services::crossdevice::CrossDeviceSyncService;

using pagetest::ToPage;
using pagetest::Until;

// The hub process and a second desktop's engine beside the page's.
struct World {
  testing::TempDir dir{"crossdevice-page"};
  testing::SyncHubProcess hub{KESTIVA_SYNC_BINARY, dir.path() + "/hub"};
  std::shared_ptr<CrossDeviceSyncService> service;  // the page's
  std::shared_ptr<db::Database> other_db;
  std::shared_ptr<CrossDeviceSyncService> other;
};
World* g_world = nullptr;

class CrossDevicePageTest : public db::ListsTest {
 protected:
  void OpenSyncSettings() {
    StartPageOn(db_, group_);
    ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
    ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"),
              true);
  }
};

TEST_F(CrossDevicePageTest, SyncOnDevicesAlertsAndAStoppedHubAsTheUserSeesThem) {
  World& w = *g_world;
  CrossDeviceSyncService& me = *w.service;
  const std::string url = w.hub.URL();
  ASSERT_OK(me.SetServerURL(url));
  auto code = me.PairNew(Context());
  ASSERT_OK(code);
  ASSERT_OK(w.other->SetServerURL(url));
  ASSERT_OK(w.other->PairClaim(Context(), *code));
  auto listed = me.ListDevices(Context());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  const std::string other_id = (*listed)[0].Current ? (*listed)[1].ID : (*listed)[0].ID;

  OpenSyncSettings();
  ASSERT_EQ(Until("const b = byText('[data-part=role] .xdevice-actions button', 'Turn on');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const p = document.querySelector('.xdevice-reach');"
                  "return p && p.textContent === 'synced' ? p.textContent : null;"),
            "synced");

  ASSERT_EQ(Until("const b = byText('.xdevice-actions button', 'Sync now'); return b && !b.disabled ? click(b) : null;"),
            true);
  ASSERT_EQ(Until("const p = [...document.querySelectorAll('[data-part=server] .hint')]"
                  "  .find((e) => e.textContent.startsWith('Last synced ')); return p ? true : null;"),
            true);

  // Set up, the section says what is set up, each part with its one action;
  // the forms for changing it wait behind one button. (The hub here is a
  // process of the test's, not the desktop's stopped runner: with sync
  // reaching it, the runner's state is not told.)
  Json summary = Until(R"JS(
    const s = document.querySelector('.settings-sync');
    const devices = s && [...s.querySelectorAll('[data-part=devices] li')].map((l) => l.textContent);
    if (!devices || devices.length !== 2) return null;
    const texts = (sel) => [...s.querySelectorAll(sel)].map((e) => e.textContent.trim());
    return {
      parts: texts('.xdevice-summary dt'),
      role: s.querySelector('[data-part=role] .xdevice-role')?.textContent ?? '',
      server: s.querySelector('[data-part=server] .xdevice-server-url')?.textContent ?? '',
      actions: [...s.querySelectorAll('.xdevice-summary dd')]
        .map((d) => [...d.querySelectorAll('.xdevice-actions button')].map((b) => b.textContent.trim())),
      thisDevice: devices.filter((t) => t.endsWith('(this device)')).length,
      runner: !!s.querySelector('[data-part=role] .local-hub-state'),
      panels: s.querySelectorAll('.settings-panel').length,
      forms: s.querySelectorAll('form').length,
      change: texts('button.xdevice-change'),
    };)JS");
  ASSERT_TRUE(summary.is_object()) << summary;
  EXPECT_EQ(summary["parts"], Json({"This computer", "Sync server", "Linked devices"}));
  // A sync server on this computer's loopback is its own.
  EXPECT_EQ(summary["role"], "This computer is the sync server for your accounts.");
  EXPECT_EQ(summary["server"], url);
  EXPECT_EQ(summary["actions"], Json::parse(R"([["Turn off"], ["Sync now"], ["Invite a device"]])"));
  EXPECT_EQ(summary["thisDevice"], 1);
  EXPECT_EQ(summary["runner"], false);
  EXPECT_EQ(summary["panels"], 1) << "one summary, no second box";
  EXPECT_EQ(summary["forms"], 0) << "no form before Change…";
  EXPECT_EQ(summary["change"], Json({"Change…"}));
  pagetest::Snapshot("settings-sync-set-up");
  ASSERT_EQ(Until("const b = document.querySelector('button.xdevice-change'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const s = document.querySelector('.xdevice-change-panels');"
                  "return s && s.querySelector('form.xdevice-server') && s.querySelector('form.xdevice-connect') ? true : null;"),
            true);

  // The other desktop, renamed and then unlinked from this one.
  const std::string row = "document.querySelector('li.xdevice-device[data-device=" + pagetest::Quoted(other_id) + "]')";
  ASSERT_EQ(Until("const r = " + row + "; if (!r) return null;"
                  "type(r.querySelector('input'), '  Spare   laptop ');"
                  "const b = byText('button', 'Rename', r); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_TRUE(pagetest::Settles(
      "the other device renamed at the hub",
      [&] {
        auto l = me.ListDevices(Context());
        for (const auto& d : l ? *l : std::vector<CrossDeviceSyncService::SyncDevice>{}) {
          if (d.ID == other_id) return d.Name;
        }
        return std::string("(not listed)");
      },
      "Spare laptop"));
  ASSERT_EQ(Until("const r = " + row + "; const b = r && byText('button', 'Unlink', r);"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return " + row + " ? null : document.querySelectorAll('li.xdevice-device').length;"), 1);
  EXPECT_EQ(Until("const r = document.querySelector('li.xdevice-device.current .xdevice-device-kind');"
                  "return r ? r.textContent : null;"),
            "This device");

  // Alerts: saved with the token, then a test that Telegram refused.
  ASSERT_EQ(Until("const f = document.querySelector('form.xdevice-telegram'); if (!f) return null;"
                  "const [chat, token] = f.querySelectorAll('input[type=text], input[type=password]');"
                  "type(chat, '4242'); type(token, '123:bot-token'); return true;"),
            true);
  // Clicked once the page drew what was typed (its handler reads that).
  ASSERT_EQ(Until("const f = document.querySelector('form.xdevice-telegram');"
                  "return f ? click(byText('button', 'Save', f)) : null;"),
            true);
  EXPECT_EQ(Until("const n = document.querySelector('.settings-panel .hint[role=status]');"
                  "return n && n.textContent === 'Saved.' ? n.textContent : null;"),
            "Saved.");
  ASSERT_EQ(Until("const f = document.querySelector('form.xdevice-telegram');"
                  "const b = f && byText('button', 'Send a test', f); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const n = document.querySelector('.settings-panel .hint[role=status]');"
                  "return n && n.textContent.startsWith('Telegram refused the test') ? true : null;"),
            true);

  // The hub stops: the next cycle finds it gone.
  w.hub.Stop();
  ASSERT_EQ(Until("const b = byText('.xdevice-actions button', 'Sync now'); return b && !b.disabled ? click(b) : null;"),
            true);
  // In words, what the client met under "Details".
  const Json shown = Until(
      "const p = document.querySelector('.xdevice-reach.unreachable'); return p ? [p.querySelector('.error')?.firstChild"
      "?.textContent ?? '', p.querySelector('details code')?.textContent ?? ''] : null;");
  auto st = me.GetStatus();
  ASSERT_OK(st);
  std::string raw = st->value("reachError", std::string());
  if (raw.empty()) raw = "Can't reach your sync server";
  ASSERT_TRUE(shown.is_array()) << shown;
  EXPECT_EQ(shown[0], "Your sync server can't be reached. Kestiva tries again by itself.") << raw;
  EXPECT_EQ(shown[1], raw);
  // The tray's server entry, from the status the tray reads (a hub on
  // loopback is this computer's).
  tray::TrayStatusInputs tray_in;
  tray_in.Server = tray::ServerInputFromStatus(*st);
  EXPECT_EQ(tray::SummarizeTrayStatus(tray_in).ServerLine, "Sync server (this computer): can't reach");
  // The window's status line says it for as long as it lasts.
  const char* status_line = "const n = document.querySelector('.statusbar .hub-unreachable');";
  EXPECT_EQ(Until(std::string(status_line) + "return n && n.textContent.startsWith(\"Can't reach your sync server. \") ? "
                                             "true : null;"),
            true);
  ASSERT_OK(w.hub.Start());
  ASSERT_EQ(Until("const b = byText('.xdevice-actions button', 'Sync now'); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const p = document.querySelector('.xdevice-reach');"
                  "return p && p.textContent === 'synced' ? p.textContent : null;"),
            "synced");
  EXPECT_EQ(Until(std::string(status_line) + "return n ? null : 'gone';"), "gone");

  // This desktop, the last one linked, unlinks itself: the sync server
  // erases the account, and the window says what became of the data.
  ASSERT_EQ(Until("const b = byText('.xdevice-actions button', 'Unlink this device');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  ASSERT_EQ(Until("const d = document.querySelector('.xdevice-unlink'); const b = d && byText('button', 'Unlink', d);"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const n = [...document.querySelectorAll('.notices .notice span')].find((s) => "
                  "/^(Your synced data|Your sync account|This device is unlinked)/.test(s.textContent));"
                  "return n ? n.textContent : null;"),
            "Your synced data is erased from the sync server.");
  EXPECT_EQ(me.Bearer(), "");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("KESTIVA_ENCRYPTION_KEY", "crossdevice-page-key", 0);
  static World world;
  g_world = &world;
  if (Error e = world.hub.Start()) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  std::filesystem::create_directories(world.dir.path() + "/other");
  auto other = db::OpenMailDatabase(world.dir.path() + "/other");
  if (!other) {
    std::fprintf(stderr, "%s\n", other.error().Message().c_str());
    return 1;
  }
  world.other_db = *other;
  world.other = std::make_shared<CrossDeviceSyncService>(world.other_db, nullptr, nullptr);
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    auto metasync = std::make_shared<services::crossdevice::MetasyncService>(initial);
    g_world->service = std::make_shared<CrossDeviceSyncService>(initial, metasync, std::make_shared<ToPage>());
    bound.crossdevice = g_world->service.get();
  };
  extras.shutdown = [] {
    g_world->service.reset();
    g_world->other.reset();
    g_world->hub.Stop();
  };
  return pagetest::RunPageTests("frontend_crossdevice_test", std::move(extras));
}
