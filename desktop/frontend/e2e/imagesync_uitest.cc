// The remote-images switch across the user's devices, in the real window
// (see page_harness.h) against the real kestiva-sync on loopback whose image
// proxy fetches from a fake image host on 127.0.0.2. The page's desktop and
// a second desktop's engine share a sync user whose mail the hub holds; the
// user switches remote images off in Settings › Privacy, and the change
// travels as the program sends it: the page's outbox, the push, the second
// desktop's pull and its dispatcher, and the hub's replay into its copy of
// the user's mail settings (the one its prefetch consults).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/messages/bodies.h"
#include "core/db/open.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/net/http_client.h"
#include "core/services/content/content_service.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubimages/privacy.h"
#include "core/services/imageprefs/imageprefs.h"
#include "core/services/ingest/bodies.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/hub_mail_seed.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "testing/fake_imagehost/fake_imagehost.h"
#include "testing/sync_hub.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::Until;
using services::crossdevice::CrossDeviceSyncService;
using services::crossdevice::MetasyncService;

constexpr char kAccount[] = "me@example.com";
constexpr char kSender[] = "news@shop.example";
constexpr char kMessageID[] = "<sale@shop.example>";

// A 1x1 GIF.
const std::string kGIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00"
    "\x01\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;",
    43);

// The hub process, the image host, the second desktop, and the page
// desktop's engine, outbox and image privacy, made over each test's
// database as the program makes them over its own.
struct World {
  testing::TempDir dir{"imagesync-page"};
  std::unique_ptr<testing::FakeImageHost> images;
  testing::SyncHubProcess hub{KESTIVA_SYNC_BINARY, dir.path() + "/hub"};
  std::string html;
  std::shared_ptr<db::Database> other_db;
  std::shared_ptr<CrossDeviceSyncService> other;
  std::shared_ptr<MetasyncService> metasync;
  std::shared_ptr<CrossDeviceSyncService> engine;
  services::hubimages::ImagePrivacyService privacy;
  services::content::ContentService content;
};
World* g_world = nullptr;

Result<net::Response> HubGet(const std::string& path, const std::string& bearer) {
  net::ClientOptions co;
  co.control = {};
  net::Client client(co);
  net::Request req;
  req.url = g_world->hub.URL() + path;
  req.headers.Set("Authorization", "Bearer " + bearer);
  return client.Do(Context::Background(), req);
}

// The hub's copy of the user's mail, written while the hub is stopped.
Error SeedHubMail(const std::string& user) {
  World& w = *g_world;
  w.hub.Stop();
  if (Error e = pagetest::WriteHubMail(w.dir.path() + "/hub/mail/" + user,
                                       {kAccount, kSender, "Shop", kMessageID, "Sale", w.html})) {
    return e;
  }
  return w.hub.Start();
}

class ImageSyncPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    ASSERT_TRUE(db().Exec("UPDATE accounts SET email = ? WHERE id = ?", {kAccount, account_}));
    ASSERT_OK(db::SetUserSetting(db(), "global", "crossdevice_sync.enabled", "1"));
    db::Msg m;
    m.id = "sale";
    m.message_id = kMessageID;
    m.subject = "Sale";
    m.sender = kSender;
    m.sender_name = "Shop";
    m.ts = "2026-12-01T10:00:00Z";
    m.thread_id = "t-sale";
    Put(m);
    ASSERT_OK(db::UpdateEmailBody(db(), "sale", "Sale", g_world->html));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "hub log:\n" << testing::ReadFileTail(g_world->hub.Log(), 6000) << "\n";
    db::ListsTest::TearDown();
  }

  // The hub's answer for the message: what its copy of the user's settings
  // says about remote images.
  Json HubRemoteImages() {
    auto got = HubGet("/mail/body?account=" + std::string(kAccount) + "&messageId=%3Csale%40shop.example%3E",
                      g_world->engine->Bearer());
    if (!got) return Json(got.error().Message());
    auto j = ParseJSON(got->body);
    if (got->status != 200 || !j || !j->contains("remoteImages")) return Json(got->body);
    return (*j)["remoteImages"];
  }

  void Open() {
    ASSERT_EQ(Until(pagetest::kRowBy + "const r = rowBy('Sale'); return r ? click(r) : null;"), true);
    Until("const h = document.querySelector('.reader h2'); return h && h.textContent === 'Sale' ? true : null;");
  }
};

// The logo in the mail frame: its decoded width once it is there.
const char kLogoWidth[] =
    "const d = document.querySelector('.reader iframe.mail-frame')?.contentDocument;"
    "const img = d?.getElementById('logo'); if (!img || !img.complete) return null;";

TEST_F(ImageSyncPageTest, ImagesSwitchedOffOnOneDesktopReachTheSecondAndTheHub) {
  World& w = *g_world;
  StartPageOn(db_, group_);
  // The page's desktop makes the sync user, the second desktop joins it and
  // both hold the key; the hub holds the user's mail.
  ASSERT_OK(w.engine->SetServerURL(w.hub.URL()));
  auto code = w.engine->PairNew(Context());
  ASSERT_OK(code);
  ASSERT_OK(w.other->SetServerURL(w.hub.URL()));
  ASSERT_OK(w.other->PairClaim(Context(), *code));
  ASSERT_OK(w.engine->syncNow(Context()));
  ASSERT_OK(w.other->syncNow(Context()));
  ASSERT_TRUE(w.other->dek().has_value());
  auto who = HubGet("/local-user-id", w.engine->Bearer());
  ASSERT_OK(who);
  auto me = ParseJSON(who->body);
  ASSERT_TRUE(me && me->contains("userId")) << who->body;
  ASSERT_OK(SeedHubMail((*me)["userId"]));

  // Images are on everywhere: the message shows its logo through the hub.
  EXPECT_EQ(HubRemoteImages()["enabled"], true);
  ASSERT_TRUE(services::imageprefs::RemoteImagesEnabled(w.other_db.get()));
  StartPageOn(db_, group_);
  Open();
  ASSERT_EQ(Until(std::string(kLogoWidth) + "return img.naturalWidth === 1 ? true : null;"), true);
  const int fetched = w.images->TotalRequests();
  EXPECT_EQ(fetched, 1);

  // Settings › Privacy: the user switches remote images off.
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Privacy'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const i = document.querySelector('.settings-privacy input[type=checkbox]');"
                  "return i && !i.disabled && i.checked ? click(i) : null;"),
            true);
  EXPECT_EQ(Until("const i = document.querySelector('.settings-privacy input[type=checkbox]');"
                  "return i && !i.disabled && !i.checked ? true : null;"),
            true);
  ASSERT_TRUE(pagetest::Eventually([&] { return !services::imageprefs::RemoteImagesEnabled(db_.get()); }))
      << "remote images still on after the switch was turned off";

  // The change goes up with the page desktop's next exchange; the hub
  // replays it into its copy at once, and the second desktop applies it on
  // its next pull.
  ASSERT_OK(w.engine->syncNow(Context()));
  EXPECT_EQ(HubRemoteImages(), (Json{{"enabled", false}, {"senderAlwaysShow", false}, {"show", false}}));
  ASSERT_OK(w.other->syncNow(Context()));
  EXPECT_FALSE(services::imageprefs::RemoteImagesEnabled(w.other_db.get()));

  // Back in the reader the message holds its images and asks first; no
  // request reaches the image host.
  StartPageOn(db_, group_);
  Open();
  EXPECT_EQ(Until("const b = byText('.reader .privacy-banner button', 'Load images'); return b ? true : null;"), true);
  EXPECT_EQ(Until(std::string(kLogoWidth) + "return img.naturalWidth;"), 0);
  EXPECT_EQ(w.images->TotalRequests(), fetched);

  // Switched on again on the second desktop, it comes back to the hub.
  ASSERT_OK(services::imageprefs::SetRemoteImagesEnabled(w.other_db.get(), w.other->Metasync.get(), true));
  ASSERT_OK(w.other->syncNow(Context()));
  EXPECT_EQ(HubRemoteImages()["enabled"], true);
  ASSERT_OK(w.engine->syncNow(Context()));
  EXPECT_TRUE(services::imageprefs::RemoteImagesEnabled(db_.get()));
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("KESTIVA_ENCRYPTION_KEY", "imagesync-page-key", 0);
  ::setenv("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1", 1);
  services::ingest::InstallStoreHooks();
  static World world;
  g_world = &world;
  auto host = kestiva::testing::FakeImageHost::Start("127.0.0.2", nullptr);
  if (!host) {
    std::fprintf(stderr, "image host: %s\n", host.error().Message().c_str());
    return 1;
  }
  world.images = std::move(*host);
  world.images->Serve("/logo.gif", {200, "image/gif", kGIF});
  world.html = "<p>Sale</p><img id=\"logo\" src=\"" + world.images->URL("/logo.gif") + "\">";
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
  Ignore(db::SetUserSetting(*world.other_db, "global", "crossdevice_sync.enabled", "1"));
  world.other = std::make_shared<CrossDeviceSyncService>(
      world.other_db, std::make_shared<MetasyncService>(world.other_db), nullptr);
  world.privacy.Cache = std::make_shared<services::hubimages::HubImageCache>(
      [dir = world.dir.path()] { return dir + "/hub-images"; });
  world.privacy.Init();
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>&) {
    bound.image_privacy = &g_world->privacy;
    bound.content = &g_world->content;
  };
  extras.use_database = [](const std::shared_ptr<db::Database>& database) {
    World& w = *g_world;
    if (w.engine && w.engine->DB == database) return;
    w.metasync = std::make_shared<MetasyncService>(database);
    w.engine = std::make_shared<CrossDeviceSyncService>(database, w.metasync, std::make_shared<pagetest::ToPage>());
    w.content.DB = database;
    w.privacy.DB = database.get();
    w.privacy.Outbox = w.metasync.get();
    w.privacy.Hub = std::make_shared<services::hubclient::HubRequester>(w.engine);
  };
  extras.shutdown = [] {
    g_world->engine.reset();
    g_world->other.reset();
    g_world->hub.Stop();
  };
  return pagetest::RunPageTests("frontend_imagesync_test", std::move(extras));
}
