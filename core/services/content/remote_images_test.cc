/*
 * Exercises the signature check directly, and the fetch against a loopback HTTP server that logs
 * each request it gets. Most fetch tests store HTML for a message, run FetchRemoteImagesOnce and
 * compare the returned list, and often the server's log, with what the HTML should lead to. The
 * log matters as much as the result: an address that was requested and then discarded would not
 * show in the answer. The loopback server is reachable only while the netguard testing switch is
 * on.
 */
#include "core/services/content/remote_images.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/base/assert_ok.h"
#include "core/db/messages/bodies.h"
#include "core/db/senders/sender_rules.h"
#include "core/imageprivacy/imageprivacy.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/encryption/base64.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/ingest/bodies.h"

namespace kestiva::services::content {
namespace {

TEST(SniffRasterImageTest, KnowsPicturesByTheirFirstBytes) {
  const struct {
    std::string bytes, want;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "png"},
      {"\xff\xd8\xff\xe0 jfif", "jpeg"},
      {"GIF89a....", "gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {"<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>", ""},
      {"<html>not a picture</html>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffRasterImage(c.bytes), c.want) << Quote(c.bytes);
}

// Only the 8 signature bytes are real PNG; the 40 letters after them are filler. That is enough
// because the fetch looks at first bytes and decodes nothing.
const std::string kLogoPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');

// Runs a small image host for each test on top of the mail store. Requests are logged by full
// target, query included, but answered by path alone, so one logo can stand for many distinct
// image addresses.
class FetchRemoteImagesTest : public db::MailStoreTest {
 protected:
  static void SetUpTestSuite() { ingest::InstallStoreHooks(); }
  void SetUp() override {
    db::MailStoreTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      {
        std::lock_guard lk(mu_);
        paths_.push_back(r.target);
      }
      // The pixel is served with PNG bytes under a .gif name, so it passes the signature check;
      // only the tracker rule keeps it out.
      if (r.path == "/logo.png" || r.path == "/pixel.gif") {
        w.SetHeader("Content-Type", "image/png");
        Ignore(w.Write(kLogoPNG));
      } else if (r.path == "/fake.png") {
        // Says it is a picture; is a page.
        w.SetHeader("Content-Type", "image/png");
        Ignore(w.Write("<html><script>alert(1)</script></html>"));
      } else if (r.path == "/huge.png") {
        // 48 bytes over the per-image limit with a valid signature, so its size is the only reason
        // to leave it out.
        Ignore(w.Write(kLogoPNG + std::string(kMaxRemoteImageBytes, 'x')));
      } else {
        w.SetStatus(404);
      }
    });
    ASSERT_OK(s);
    server_ = std::move(*s);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    Ignore(server_->Stop(std::chrono::seconds(2)));
    netguard::SetAllowPrivateForTesting(false);
  }

  std::unique_ptr<net::HttpServer> server_;
  std::string base_;
  std::mutex mu_;  // guards paths_
  std::vector<std::string> paths_;
};

// One good image and three that fail in different ways: a page labelled as a PNG, a 404 and a body
// over the cap. The call must still succeed and return the good one, as a failed image is skipped
// and not reported as an error.
TEST_F(FetchRemoteImagesTest, AnswersOnlyRealPicturesAsDataURLs) {
  Insert({.id = "m1"});
  ASSERT_OK(db::UpdateEmailBody(db(), "m1", "",
                                "<img src=\"" + base_ + "/logo.png\"><img src=\"" + base_ + "/fake.png\"><img src=\"" +
                                    base_ + "/missing.png\"><img src=\"" + base_ + "/huge.png\">"));
  net::Client client;
  auto got = FetchRemoteImagesOnce(Context(), db(), {.client = &client, .via_hub = {}}, "m1");
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].URL, base_ + "/logo.png");
  EXPECT_EQ((*got)[0].DataURL, "data:image/png;base64," + encryption::Base64Encode(kLogoPNG));
}

TEST_F(FetchRemoteImagesTest, PrivateServersAreRefusedWithoutTheTestingSwitch) {
  Insert({.id = "m1"});
  ASSERT_OK(db::UpdateEmailBody(db(), "m1", "", "<img src=\"" + base_ + "/logo.png\">"));
  // SetUp has turned the switch on, so it is turned off here after the server has started.
  netguard::SetAllowPrivateForTesting(false);
  net::Client client;
  auto got = FetchRemoteImagesOnce(Context(), db(), {.client = &client, .via_hub = {}}, "m1");
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  std::lock_guard lk(mu_);
  // An empty answer alone could also come from a failed download; the empty log shows that no
  // request arrived.
  EXPECT_TRUE(paths_.empty()) << "the loopback server was reached";
}

// "Show once" loads the message's pictures and nothing else its HTML
// names: no frames, media, style sheets, fonts, cursors or list markers,
// and no tracker unless the sender's trackers are allowed. Each spelling
// of a picture gets its data URL.
TEST_F(FetchRemoteImagesTest, LoadsOnlyPicturesAndTrackersOnlyWhenAllowed) {
  Insert({.id = "m1", .sender = "news@shop.example"});
  const std::string& b = base_;
  const std::string html =
      "<style>@import url(" + b + "/import.css); @font-face { src: url(" + b + "/font.woff) }"
      " .x { cursor: url(" + b + "/cursor.png), auto; background-image: url(" + b + "/logo.png?from=css) }</style>"
      "<link rel=stylesheet href=\"" + b + "/sheet.css\">"
      "<img src=\"" + b + "/logo.png?a=1&amp;b=2\" srcset=\"" + b + "/logo.png?x2 2x\">"
      "<picture><source srcset=\"" + b + "/logo.png?pic\"><img src=\"" + b + "/logo.png?fallback\"></picture>"
      "<table background=\"" + b + "/logo.png?table\"><tr><td style=\"background: url('" + b + "/logo.png?cell')\">"
      "<img src=\"" + b + "/pixel.gif\" width=1 height=1>"
      "<iframe src=\"" + b + "/frame.html\"></iframe><embed src=\"" + b + "/embed.swf\">"
      "<video poster=\"" + b + "/poster.png\"><source src=\"" + b + "/video.mp4\"></video>"
      "<audio><source src=\"" + b + "/sound.mp3\"></audio><ul style=\"list-style-image: url(" + b + "/bullet.png)\">"
      "<input type=image src=\"" + b + "/button.png\"><object data=\"" + b + "/object.pdf\"></object>";
  ASSERT_OK(db::UpdateEmailBody(db(), "m1", "", html));
  // Seven targets, told apart by their queries. The first img is written with &amp; in the HTML
  // but is requested, and named in the answer, with a plain &.
  const std::set<std::string> pictures = {"/logo.png?from=css", "/logo.png?a=1&b=2", "/logo.png?x2",
                                          "/logo.png?pic",      "/logo.png?fallback", "/logo.png?table",
                                          "/logo.png?cell"};
  // Returns the targets logged since the last call and empties the log, so each check below sees
  // only its own fetch. Being a set, it hides repeated requests.
  auto asked = [&] {
    std::lock_guard lk(mu_);
    std::set<std::string> out(paths_.begin(), paths_.end());
    paths_.clear();
    return out;
  };
  net::Client client;
  auto got = FetchRemoteImagesOnce(Context(), db(), {.client = &client, .via_hub = {}}, "m1");
  ASSERT_OK(got);
  EXPECT_EQ(asked(), pictures) << "nothing but the pictures, and not the tracking pixel";
  std::set<std::string> answered;
  // Cutting off the base address leaves the path and query, the same form as in the log.
  for (const auto& img : *got) answered.insert(img.URL.substr(b.size()));
  EXPECT_EQ(answered, pictures) << "each spelling as the HTML has it, escapes undone";

  // The sender's trackers allowed: its pixel loads too.
  ASSERT_OK(db::SetSenderAllowTrackers(db(), account_, "news@shop.example", true));
  ASSERT_OK(FetchRemoteImagesOnce(Context(), db(), {.client = &client, .via_hub = {}}, "m1"));
  std::set<std::string> with_pixel = pictures;
  with_pixel.insert("/pixel.gif");
  EXPECT_EQ(asked(), with_pixel);

  // Through the sync server: nothing from here, the pictures by key (the
  // tracker is asked too and refused there, as the server loads trackers
  // only when told to).
  std::vector<std::string> keys;
  const std::string pixel_key = *imageprivacy::KeyForURL(b + "/pixel.gif");
  RemoteImagesOptions via;
  // The client is set although the hub should serve everything: an empty log then proves that the
  // hub was preferred, not that there was nothing to fetch with. The last case below needs it too.
  via.client = &client;
  via.via_hub = [&](const std::string& key) -> std::optional<std::string> {
    keys.push_back(key);
    // An empty string means this one image can't be had, which drops it and goes on to the next
    // key. No value at all would abandon the hub for the whole message.
    if (key == pixel_key) return std::string();
    return "data:image/png;base64," + encryption::Base64Encode(kLogoPNG);
  };
  auto hub = FetchRemoteImagesOnce(Context(), db(), via, "m1");
  ASSERT_OK(hub);
  EXPECT_TRUE(asked().empty()) << "this computer reached the image host";
  std::set<std::string> want_keys = {pixel_key};
  for (const auto& p : pictures) want_keys.insert(*imageprivacy::KeyForURL(b + p));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want_keys);
  // The set comparison above would miss a key asked for twice; the count of 8, seven pictures and
  // the pixel, catches it.
  EXPECT_EQ(keys.size(), want_keys.size()) << "one request per picture";
  // Seven entries, as the pixel's empty answer adds none.
  EXPECT_EQ(hub->size(), pictures.size());

  // A server that does not hold the message: fetched here after all.
  via.via_hub = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto here = FetchRemoteImagesOnce(Context(), db(), via, "m1");
  ASSERT_OK(here);
  EXPECT_EQ(asked(), with_pixel);
}

// The image address is in the plain text part, which is not searched; with empty HTML the fetch
// returns before any analysis.
TEST_F(FetchRemoteImagesTest, AMessageWithoutHTMLHasNoImages) {
  Insert({.id = "plain"});
  ASSERT_OK(db::UpdateEmailBody(db(), "plain", "just text https://a.example/x.png", ""));
  net::Client client;
  auto got = FetchRemoteImagesOnce(Context(), db(), {.client = &client, .via_hub = {}}, "plain");
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace kestiva::services::content
