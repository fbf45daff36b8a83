// Remote images in the real window (see page_harness.h) against the real
// kestiva-sync on loopback, whose image proxy fetches from a fake image host
// on 127.0.0.2: the reader's banner counts the message's trackers, "Load
// images" shows the images as the hub served them (the image host hears
// only the hub, never the web view), and "Always load from this sender"
// holds across a reload and is removed again in Settings › Privacy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/messages/bodies.h"
#include "core/db/open.h"
#include "core/db/senders/sender_rules.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/net/http_client.h"
#include "core/services/content/content_service.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubclient/session.h"
#include "core/services/hubimages/privacy.h"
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

// SetUp and SeedHubMail both use these three values, so the desktop's row and the hub's copy
// describe one message of one account. Change them here and both sides follow.
constexpr char kAccount[] = "me@example.com";
constexpr char kSender[] = "news@shop.example";
constexpr char kMessageID[] = "<sale@shop.example>";

// A 1x1 GIF.
const std::string kGIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00"
    "\x01\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;",
    43);

using pagetest::Until;

// Reads the whole file as raw bytes. A file that can't be opened yields an empty string, not an
// error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The hub process, its same-machine token, the image host it fetches from
// and the desktop's image privacy service.
struct World {
  // Declared before hub because hub's initializer uses dir.path(). Members are destroyed in
  // reverse order, so the hub object goes before its directory does.
  testing::TempDir dir{"imageprivacy-page"};
  std::unique_ptr<testing::FakeImageHost> images;
  testing::SyncHubProcess hub{KESTIVA_SYNC_BINARY, dir.path() + "/hub"};
  // Filled in stages: main sets html, each StartHub sets url and token, and SeedHubMail sets user.
  std::string url, token, user, html;
  services::hubimages::ImagePrivacyService privacy;
  services::content::ContentService content;

  // Runs twice in main: once directly and once at the end of SeedHubMail. Each run reads url and
  // token anew, so whatever copies them must do so after the last start.
  Error StartHub() {
    ::setenv("KESTIVA_SYNC_TEST_IMAGE_HOSTS", "1", 1);
    if (Error e = hub.Start()) return e;
    url = hub.URL();
    // The token goes into an Authorization header, where a trailing newline from the file would
    // not be valid.
    token = std::string(TrimSpace(ReadFile(dir.path() + "/hub/local-auth-token")));
    return {};
  }
  void StopHub() { hub.Stop(); }

  // The user's hub mail: the account and the message the page opens.
  Error SeedHubMail() {
    // The mail directory is named after the hub's user id, which only a running hub can tell.
    // Hence the order: ask for the id, stop the hub, write the mail, start it again.
    net::ClientOptions co;
    co.control = {};
    net::Client client(co);
    net::Request who;
    who.url = url + "/local-user-id";
    who.headers.Set("Authorization", "Bearer " + token);
    auto me = client.Do(Context::Background(), who);
    if (!me) return me.error();
    auto j = ParseJSON(me->body);
    // A body that isn't JSON and one without userId end the same way, with the body quoted in the
    // error.
    if (!j || !j->contains("userId")) return Error::New("no user id: " + me->body);
    user = (*j)["userId"];
    // The mail is written while no hub process is running on that directory.
    StopHub();
    if (Error e = pagetest::WriteHubMail(dir.path() + "/hub/mail/" + user,
                                         {kAccount, kSender, "Shop", kMessageID, "Sale", html})) {
      return e;
    }
    return StartHub();
  }
};
// Set by main before the tests run. The fixture and the captureless lambdas in main reach the
// shared world through it.
World* g_world = nullptr;

class ImagePrivacyPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    // The fixture's account takes the address the hub's mail was seeded under.
    ASSERT_TRUE(db().Exec("UPDATE accounts SET email = ? WHERE id = ?", {kAccount, account_}));
    // This desktop's hub: the same-machine one, with sync on.
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.server_url", g_world->url, false));
    ASSERT_OK(db::SetAppSetting(db(), "crossdevice.access_token", g_world->token, false));
    ASSERT_OK(db::SetUserSetting(db(), "global", "crossdevice_sync.enabled", "1"));
    // Remote images start switched off. The first test's blocked logo and the second test's sender
    // rule mean something only because of this.
    ASSERT_OK(db::SetUserSetting(db(), "global", "remote_images_enabled", "0"));
    db::Msg m;
    m.id = "sale";
    m.message_id = kMessageID;
    m.subject = "Sale";
    m.sender = kSender;
    m.sender_name = "Shop";
    m.ts = "2026-12-01T10:00:00Z";
    m.thread_id = "t-sale";
    Put(m);
    // The same HTML that SeedHubMail gave the hub, so both hold the same image addresses.
    ASSERT_OK(db::UpdateEmailBody(db(), "sale", "Sale", g_world->html));
  }

  // Clicks the row, then waits until the reader's heading is the subject, so later steps don't
  // look at a reader still being filled. The scripts return null to keep waiting.
  void Open() {
    ASSERT_EQ(Until(pagetest::kRowBy + "const r = rowBy('Sale'); return r ? click(r) : null;"), true);
    Until("const h = document.querySelector('.reader h2'); return h && h.textContent === 'Sale' ? true : null;");
  }
  // Looks only at buttons inside the reader's banner. A failed ASSERT leaves this helper but not
  // the test that called it.
  void Press(const std::string& text) {
    ASSERT_EQ(Until("const b = byText('.reader .privacy-banner button', " + pagetest::Quoted(text) +
                    "); return b ? click(b) : null;"),
              true)
        << text;
  }
};

// The logo in the mail frame: its source's start and its decoded width.
const char kLogo[] =
    "const d = document.querySelector('.reader iframe.mail-frame')?.contentDocument;"
    "const img = d?.getElementById('logo'); if (!img || !img.complete) return null;"
    "return { src: img.getAttribute('src').slice(0, 15), width: img.naturalWidth };";

TEST_F(ImagePrivacyPageTest, TheBannerCountsTheTrackersAndLoadImagesShowsThemThroughTheHub) {
  // The image host is shared by all tests in the binary, so silence is measured against this
  // count, not against zero.
  const int before = g_world->images->TotalRequests();
  StartPageOn(db_, group_);
  Open();
  // The two are the list-manage.com image and the 1x1 pixel in main's HTML; only the first adds a
  // name to the text.
  EXPECT_EQ(Until("return document.querySelector('.reader .privacy-banner .trackers-blocked')?.textContent ?? null;"),
            "2 trackers blocked (Mailchimp)");
  // A blocked image also counts as complete, but its natural width is 0; the served GIF's is 1.
  // Width therefore tells the two states apart.
  Json blocked = Until(kLogo);
  EXPECT_EQ(blocked["width"], 0) << blocked;
  EXPECT_EQ(g_world->images->TotalRequests(), before) << "nothing loads before the user asks";

  Press("Load images");
  // The arrow function keeps kLogo's own returns from ending the script. Width 1 is awaited
  // because the blocked logo, complete at width 0, would otherwise be taken for the answer.
  Json shown = Until("const m = (() => {" + std::string(kLogo) + "})(); return m && m.width === 1 ? m : null;");
  ASSERT_TRUE(shown.is_object()) << "the logo never showed";
  // kLogo cuts the source to 15 characters, exactly the length of this prefix. An image loaded
  // straight from its host would start with "http" instead.
  EXPECT_EQ(shown["src"], "data:image/gif;");
  // The image host heard the hub only: one request, with the hub's agent
  // and nothing of the user.
  const auto seen = g_world->images->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/logo.gif");
  EXPECT_EQ(seen[0].user_agent, "Mozilla/5.0");
  EXPECT_EQ(seen[0].cookie, "");
  EXPECT_EQ(seen[0].referer, "");
}

TEST_F(ImagePrivacyPageTest, AlwaysLoadFromThisSenderHoldsAcrossAReloadAndIsRemovedInSettings) {
  StartPageOn(db_, group_);
  Open();
  Press("Always load from this sender");
  ASSERT_TRUE(Until("const m = (() => {" + std::string(kLogo) + "})(); return m && m.width === 1 ? true : null;")
                  .is_boolean());
  // Checks the stored rule, not just the page, and does so before the restart below, which depends
  // on it. A failed read reports "unknown", distinct from "blocked".
  EXPECT_TRUE(pagetest::Settles(
      "the sender's images allowed",
      [&] {
        auto show = db::IsSenderShowImages(db(), account_, kSender);
        return std::string(show ? (*show ? "shown" : "blocked") : "unknown");
      },
      "shown"));

  // A fresh start of the page shows the sender's images by itself.
  StartPageOn(db_, group_);
  // Nothing is pressed after this Open, and the global setting is still "0", so width 1 can come
  // only from the stored rule.
  Open();
  ASSERT_TRUE(Until("const m = (() => {" + std::string(kLogo) + "})(); return m && m.width === 1 ? true : null;")
                  .is_boolean());
  // Passes whether the banner is gone or is present without the button.
  EXPECT_EQ(Until("const b = document.querySelector('.reader .privacy-banner');"
                  "return b ? !byText('button', 'Load images', b) : true;"),
            true);

  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Privacy'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("return document.querySelector('.settings-privacy .sender-rules .sender')?.textContent ?? null;"),
            kSender);
  // Waits until the button is enabled before clicking it.
  ASSERT_EQ(Until("const b = document.querySelector('.settings-privacy .sender-rules button');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  // Waits while the rules list is still there, then also wants a hint on the page, so a blank
  // panel doesn't pass.
  EXPECT_EQ(Until("const p = document.querySelectorAll('.settings-privacy .hint');"
                  "return document.querySelector('.settings-privacy .sender-rules') ? null : p.length > 0;"),
            true);
  EXPECT_TRUE(pagetest::Settles(
      "the sender's rule removed",
      [&] {
        auto show = db::IsSenderShowImages(db(), account_, kSender);
        return std::string(show ? (*show ? "shown" : "blocked") : "unknown");
      },
      "blocked"));
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  services::ingest::InstallStoreHooks();
  // Static, so the raw pointers handed out below stay valid until main has returned.
  static World world;
  g_world = &world;
  auto host = kestiva::testing::FakeImageHost::Start("127.0.0.2", nullptr);
  if (!host) {
    std::fprintf(stderr, "image host: %s\n", host.error().Message().c_str());
    return 1;
  }
  world.images = std::move(*host);
  // The host must be up before the HTML is built, since its URL goes into the logo's source, and
  // the HTML must be ready before SeedHubMail writes it.
  world.images->Serve("/logo.gif", {200, "image/gif", kGIF});
  // One image from the image host, a known tracker and a tracking pixel;
  // neither tracker is ever requested.
  world.html = "<p>Sale</p><img id=\"logo\" src=\"" + world.images->URL("/logo.gif") +
               "\"><img src=\"https://us5.list-manage.com/track/open.php?u=abc&id=1\">"
               "<img src=\"http://127.0.0.3:9/open.gif\" width=\"1\" height=\"1\">";
  if (Error e = world.StartHub()) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  if (Error e = world.SeedHubMail()) {
    // The end of the hub's log is printed too, as the cause may lie in that process.
    std::fprintf(stderr, "seed: %s\n%s\n", e.Message().c_str(),
                 kestiva::testing::ReadFileTail(world.hub.Log(), 4000).c_str());
    return 1;
  }
  world.privacy.Cache = std::make_shared<services::hubimages::HubImageCache>(
      [dir = world.dir.path()] { return dir + "/hub-images"; });
  world.privacy.Init();
  pagetest::PageExtras extras;
  // Hands out plain addresses; the world keeps ownership of both services.
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>&) {
    bound.image_privacy = &g_world->privacy;
    bound.content = &g_world->content;
  };
  // Points both services at the database the harness passes. The hub session gets the same one,
  // where SetUp stored the hub's URL and token.
  extras.use_database = [](const std::shared_ptr<db::Database>& database) {
    g_world->content.DB = database;
    g_world->privacy.DB = database.get();
    g_world->privacy.Hub = std::make_shared<services::hubclient::HubRequester>(
        std::make_shared<services::hubclient::SettingsHubSession>(database, nullptr));
  };
  extras.shutdown = [] { g_world->StopHub(); };
  return pagetest::RunPageTests("frontend_imageprivacy_test", std::move(extras));
}
