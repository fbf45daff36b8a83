// Settings › Cross Device Sync in the real window (see page_harness.h)
// against the fake hub's sealed channel: the card says the link is end to
// end encrypted; once the hub's identity changes, the next sync is blocked
// and the card says so; a connection link pasted into "Pair again with a
// link" (another device's code and the hub's new key) pairs this device
// again, and after the other device grants the key the card reads "synced".
// The tray's server entry asks to pair again while the identity is changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/open.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/tray/status.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"
#include "testing/fake_hub/sealed/fake_hub_sealed.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using services::crossdevice::CrossDeviceSyncService;

using pagetest::ToPage;
using pagetest::Until;

// The fake hub with its pairing, records and sealed endpoint, and a second
// desktop's engine beside the page's.
struct World {
  testing::TempDir dir{"hubrepair-page"};
  std::unique_ptr<testing::FakeHub> hub;
  std::shared_ptr<testing::FakeHubRecords> records;
  std::shared_ptr<testing::FakeHubPairing> pairing;
  std::shared_ptr<testing::FakeHubSealed> sealed;
  std::shared_ptr<CrossDeviceSyncService> service;  // the page's
  std::shared_ptr<db::Database> other_db;
  std::shared_ptr<CrossDeviceSyncService> other;
};
World* g_world = nullptr;

class HubRepairPageTest : public db::ListsTest {};

// The card's trust line once it shows the state `state`.
std::string TrustProbe(const std::string& state) {
  return "const p = document.querySelector('.xdevice-trust.state-" + state + "'); return p ? p.textContent : null;";
}

TEST_F(HubRepairPageTest, AChangedHubIdentityBlocksSyncUntilALinkPairsThisDeviceAgain) {
  World& w = *g_world;
  CrossDeviceSyncService& me = *w.service;
  const std::string url = w.hub->BaseURL();
  // The fake listens on loopback; the page's engine seals its traffic as a
  // remote hub's, pinned by the first link.
  me.SealLoopback = true;
  ASSERT_OK(me.SetServerURL(url));
  // It joins with a code of the other desktop, which reaches the hub plain
  // (a sync user is made only on the hub's own computer), and is granted
  // the key by it.
  auto first = w.other->PairNew(Context());
  ASSERT_OK(first);
  ASSERT_OK(me.pinHubFromLink(Context(), url, *first, w.sealed->PinText()));
  ASSERT_OK(me.PairClaim(Context(), *first));
  ASSERT_OK(w.other->syncNow(Context()));
  ASSERT_OK(me.syncNow(Context()));
  ASSERT_TRUE(me.dek().has_value());

  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('[data-part=role] .xdevice-actions button', 'Turn on');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const p = document.querySelector('.xdevice-reach');"
                  "return p && p.textContent === 'synced' ? p.textContent : null;"),
            "synced");
  EXPECT_EQ(Until(TrustProbe("sealed")), "End-to-end encrypted.");

  // The hub was set up again: a new identity, and it knows this device no
  // more. The next sync stops at the pin.
  w.sealed->SwapIdentity();
  w.pairing->RemoveDevice(w.pairing->Devices().back().id);
  ASSERT_EQ(Until("const b = byText('.xdevice-actions button', 'Sync now'); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until(TrustProbe("identity_changed")),
            "Your sync server's identity changed. Sync is blocked until you pair again with a new link.");
  // The tray's server entry (a hub on loopback is this computer's).
  auto st = me.GetStatus();
  ASSERT_OK(st);
  tray::TrayStatusInputs tray_in;
  tray_in.Server = tray::ServerInputFromStatus(*st);
  EXPECT_EQ(tray::SummarizeTrayStatus(tray_in).ServerLine, "Sync server (this computer): pair again");

  // The other desktop mints a code; the link carries it and the hub's new
  // key.
  auto code = w.other->GeneratePairingCode(Context());
  ASSERT_OK(code);
  const std::string link = url + "#code=" + *code + "&pk=" + w.sealed->PinText();
  ASSERT_EQ(Until("const f = document.querySelector('form.xdevice-repair'); if (!f) return null;"
                  "type(f.querySelector('input'), " +
                  pagetest::Quoted(link) + "); return true;"),
            true);
  ASSERT_EQ(Until("const f = document.querySelector('form.xdevice-repair');"
                  "const b = f && byText('button', 'Pair again', f); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until(TrustProbe("sealed")), "End-to-end encrypted.");
  EXPECT_EQ(me.HubTrust().State, "sealed");

  // The other desktop grants the key; this one syncs again.
  ASSERT_OK(w.other->syncNow(Context()));
  ASSERT_EQ(Until("const b = byText('.xdevice-actions button', 'Sync now'); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const p = document.querySelector('.xdevice-reach');"
                  "return p && p.textContent === 'synced' ? p.textContent : null;"),
            "synced");
  EXPECT_TRUE(pagetest::Eventually([&] { return me.dek().has_value(); })) << "the repaired desktop never opened the key";
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("KESTIVA_ENCRYPTION_KEY", "hubrepair-page-key", 0);
  static World world;
  g_world = &world;
  auto hub = kestiva::testing::FakeHub::Start("no-shared-token");
  if (!hub) {
    std::fprintf(stderr, "%s\n", hub.error().Message().c_str());
    return 1;
  }
  world.hub = std::move(*hub);
  world.records = kestiva::testing::FakeHubRecords::Attach(*world.hub);
  world.pairing = kestiva::testing::FakeHubPairing::Attach(*world.hub);
  world.sealed = kestiva::testing::FakeHubSealed::Attach(*world.hub);
  std::filesystem::create_directories(world.dir.path() + "/other");
  auto other = db::OpenMailDatabase(world.dir.path() + "/other");
  if (!other) {
    std::fprintf(stderr, "%s\n", other.error().Message().c_str());
    return 1;
  }
  world.other_db = *other;
  world.other = std::make_shared<CrossDeviceSyncService>(
      world.other_db, std::make_shared<services::crossdevice::MetasyncService>(world.other_db), nullptr);
  // The other desktop reaches the same hub plain, under a name of its own
  // (the process has one route per spelling of a hub's address).
  std::string plain = world.hub->BaseURL();
  plain.replace(plain.find("127.0.0.1"), 9, "localhost");
  if (Error e = world.other->SetServerURL(plain)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    auto metasync = std::make_shared<services::crossdevice::MetasyncService>(initial);
    g_world->service = std::make_shared<CrossDeviceSyncService>(initial, metasync, std::make_shared<ToPage>());
    bound.crossdevice = g_world->service.get();
  };
  extras.shutdown = [] {
    g_world->service.reset();
    g_world->other.reset();
    g_world->hub.reset();
  };
  return pagetest::RunPageTests("frontend_hubrepair_test", std::move(extras));
}
