#include "core/services/content/remote_images.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/base/assert_ok.h"
#include "core/db/messages/bodies.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/encryption/base64.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "core/services/ingest/bodies.h"

namespace kestiva::services::content {
namespace {

TEST(RemoteImageURLsTest, FindsEachRemoteReferenceOnceInOrder) {
  const struct {
    const char* what;
    std::string html;
    std::vector<std::string> want;
  } cases[] = {
      {"image, background and CSS, escapes undone",
       R"(<img src="https://a.example/x.png?a=1&amp;b=2"><td background='http://b.example/bg.gif'>)"
       R"x(<div style="background:url( 'https://c.example/c.jpg' )">)x",
       {"https://a.example/x.png?a=1&b=2", "http://b.example/bg.gif", "https://c.example/c.jpg"}},
      {"source sets and scheme-relative addresses",
       R"(<img srcset="https://a.example/1x.png 1x, //b.example/2x.png 2x">)",
       {"https://a.example/1x.png", "//b.example/2x.png"}},
      {"repeats, inline parts and data URLs are not remote",
       R"(<img src="cid:logo@x"><img src="data:image/png;base64,AAAA"><img src=https://a.example/p.png>)"
       R"(<img src="https://a.example/p.png">)",
       {"https://a.example/p.png"}},
      {"links are not images", R"(<a href="https://a.example/page">page</a>)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteImageURLs(c.html), c.want) << c.what;
}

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

const std::string kLogoPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');

class FetchRemoteImagesTest : public db::MailStoreTest {
 protected:
  static void SetUpTestSuite() { ingest::InstallStoreHooks(); }
  void SetUp() override {
    db::MailStoreTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      {
        std::lock_guard lk(mu_);
        paths_.push_back(r.path);
      }
      if (r.path == "/logo.png") {
        w.SetHeader("Content-Type", "image/png");
        Ignore(w.Write(kLogoPNG));
      } else if (r.path == "/fake.png") {
        // Says it is a picture; is a page.
        w.SetHeader("Content-Type", "image/png");
        Ignore(w.Write("<html><script>alert(1)</script></html>"));
      } else if (r.path == "/huge.png") {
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

TEST_F(FetchRemoteImagesTest, AnswersOnlyRealPicturesAsDataURLs) {
  Insert({.id = "m1"});
  ASSERT_OK(db::UpdateEmailBody(db(), "m1", "",
                                "<img src=\"" + base_ + "/logo.png\"><img src=\"" + base_ + "/fake.png\"><img src=\"" +
                                    base_ + "/missing.png\"><img src=\"" + base_ + "/huge.png\">"));
  net::Client client;
  auto got = FetchRemoteImagesOnce(Context(), db(), client, "m1");
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].URL, base_ + "/logo.png");
  EXPECT_EQ((*got)[0].DataURL, "data:image/png;base64," + encryption::Base64Encode(kLogoPNG));
}

TEST_F(FetchRemoteImagesTest, PrivateServersAreRefusedWithoutTheTestingSwitch) {
  Insert({.id = "m1"});
  ASSERT_OK(db::UpdateEmailBody(db(), "m1", "", "<img src=\"" + base_ + "/logo.png\">"));
  netguard::SetAllowPrivateForTesting(false);
  net::Client client;
  auto got = FetchRemoteImagesOnce(Context(), db(), client, "m1");
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  std::lock_guard lk(mu_);
  EXPECT_TRUE(paths_.empty()) << "the loopback server was reached";
}

TEST_F(FetchRemoteImagesTest, AMessageWithoutHTMLHasNoImages) {
  Insert({.id = "plain"});
  ASSERT_OK(db::UpdateEmailBody(db(), "plain", "just text https://a.example/x.png", ""));
  net::Client client;
  auto got = FetchRemoteImagesOnce(Context(), db(), client, "plain");
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace kestiva::services::content
