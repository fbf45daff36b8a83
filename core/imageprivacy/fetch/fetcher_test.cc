#include "core/imageprivacy/fetch/fetcher.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/imageprivacy/fetch/svgsafe.h"
#include "core/netguard/netguard.h"
#include "testing/fake_imagehost/fake_imagehost.h"
#include "testing/tempdir.h"
#include "testing/tls.h"

namespace kestiva::imageprivacy {
namespace {

using kestiva::testing::FakeImageHost;
using kestiva::testing::ImageAnswer;

std::string PNG(size_t size, uint32_t w = 1, uint32_t h = 1) {
  std::string b("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xFF);
  }
  b.resize(std::max(size, b.size()), '\0');
  return b;
}

// The two stand-in hosts count as public; the rest of loopback does not.
class FetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kestiva::testing::TempDir("fetcher");
    auto cert = kestiva::testing::MakeTestCert(dir_->path());
    ASSERT_TRUE(cert);
    cert_ = new kestiva::testing::TestCert(*cert);
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete dir_;
  }
  void SetUp() override {
    netguard::SetTestPublicAddressesForTesting(true);
    auto tls = FakeImageHost::Start("127.0.0.2", cert_);
    ASSERT_TRUE(tls) << tls.error().Message();
    tls_ = std::move(*tls);
    auto plain = FakeImageHost::Start("127.0.0.3", nullptr);
    ASSERT_TRUE(plain) << plain.error().Message();
    plain_ = std::move(*plain);
    fetcher_.ConnectTimeout = std::chrono::seconds(2);
    net::ClientOptions o = fetcher_.ClientOptions();
    o.ca_file = cert_->ca_file;
    fetcher_.Client = std::make_shared<const net::Client>(o);
  }
  void TearDown() override { netguard::SetTestPublicAddressesForTesting(false); }

  static inline kestiva::testing::TempDir* dir_ = nullptr;
  static inline kestiva::testing::TestCert* cert_ = nullptr;
  std::unique_ptr<FakeImageHost> tls_, plain_;
  Fetcher fetcher_;
};

std::string Reason(const Error& e) {
  const RefusedError* r = AsRefused(e);
  return r ? r->Reason : "not refused: " + e.Message();
}

TEST_F(FetcherTest, AnswersBecomeImagesOrRefusals) {
  const std::string svg_ok =
      "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink'>"
      "<defs><linearGradient id='g'/></defs><rect fill='url(#g)' width='1' height='1'/>"
      "<use xlink:href='#g'/><image href='data:image/png;base64,AAAA'/></svg>";
  struct Case {
    const char* name;
    ImageAnswer answer;
    const char* want_type;  // or nullptr
    const char* want_reason;
    int want_status = 0;
  } cases[] = {
      {"png served as html", {200, "text/html", PNG(100)}, "image/png", ""},
      {"html served as png", {200, "image/png", "<html><body>hello</body></html>"}, nullptr, "bad_type"},
      {"exactly the limit without a length", {200, "image/png", PNG(5242880), true}, "image/png", ""},
      {"one byte over without a length", {200, "image/png", PNG(5242881), true}, nullptr, "too_large"},
      {"declared one byte over", {200, "image/png", PNG(5242881)}, nullptr, "too_large"},
      {"a png declaring 50,000 x 50,000", {200, "image/png", PNG(100, 50000, 50000)}, nullptr, "too_large"},
      {"safe svg", {200, "image/svg+xml", svg_ok}, "image/svg+xml", ""},
      {"svg with onload", {200, "image/svg+xml", "<svg onload='alert(1)'/>"}, nullptr, "unsafe_svg"},
      {"svg with image-set", {200, "image/svg+xml", "<svg><rect style='fill:image-set(\"http://t.example/a.png\" 1x)'/></svg>"},
       nullptr, "unsafe_svg"},
      {"svg with an escaped url", {200, "image/svg+xml", "<svg><style>rect{fill:\\75 rl(http://t.example/x)}</style></svg>"},
       nullptr, "unsafe_svg"},
      {"upstream 404", {404, "text/html", "gone"}, nullptr, "", 404},
      {"upstream 304", {304, "", ""}, nullptr, "", 304},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/" + std::string(c.name).substr(0, 12) + ".img";
    for (char& ch : path) ch = ch == ' ' ? '-' : ch;
    tls_->Serve(path, c.answer);
    auto got = fetcher_.Fetch(Context(), tls_->URL(path));
    if (c.want_type) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ContentType, c.want_type);
      EXPECT_EQ(got->Data, c.answer.body);
    } else if (c.want_status) {
      ASSERT_FALSE(got);
      ASSERT_NE(AsHTTPStatus(got.error()), nullptr) << got.error().Message();
      EXPECT_EQ(AsHTTPStatus(got.error())->Status, c.want_status);
      EXPECT_EQ(got.error().Message(), "image upstream status " + std::to_string(c.want_status));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(Reason(got.error()), c.want_reason);
      EXPECT_EQ(got.error().Message(), std::string("image refused: ") + c.want_reason);
    }
  }
}

TEST_F(FetcherTest, RedirectsAreBoundedAndGuarded) {
  const std::string png = PNG(64);
  tls_->Serve("/end.png", {200, "image/png", png});
  tls_->Redirect("/r1", tls_->URL("/r2"));
  tls_->Redirect("/r2", tls_->URL("/r3"));
  tls_->Redirect("/r3", tls_->URL("/end.png"));
  tls_->Redirect("/r0", tls_->URL("/r1"));
  tls_->Redirect("/to-loopback", "http://127.0.0.1:9/a.png");
  tls_->Redirect("/to-private", "https://10.0.0.1/a.png");
  tls_->Redirect("/to-ftp", "ftp://127.0.0.2/a.png");
  tls_->Redirect("/to-userinfo", "https://me:pw@127.0.0.2:" + std::to_string(tls_->port()) + "/end.png");
  auto three = fetcher_.Fetch(Context(), tls_->URL("/r1"));
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ(three->Data, png);
  struct Case {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/r0", "too_many_redirects"}, {"/to-loopback", "not_public"}, {"/to-private", "not_public"},
      {"/to-ftp", "bad_url"},        {"/to-userinfo", "bad_url"},
  };
  for (const Case& c : cases) {
    auto got = fetcher_.Fetch(Context(), tls_->URL(c.path));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(Reason(got.error()), c.reason) << c.path;
  }
  EXPECT_EQ(tls_->Requests("/end.png"), 1);
}

TEST_F(FetcherTest, BadURLsAndPrivateHostsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string url;
    const char* reason;
  } cases[] = {
      {"ftp://127.0.0.2/a.png", "bad_url"},
      {"https://user:pw@" + tls_->URL("/a.png").substr(8), "bad_url"},
      {"/relative/a.png", "bad_url"},
      {"https://127.0.0.1:1/a.png", "not_public"},
      {"https://[::1]:1/a.png", "not_public"},
      {"https://[::ffff:127.0.0.1]:1/a.png", "not_public"},
      {"https://localhost:1/a.png", "not_public"},
  };
  for (const Case& c : cases) {
    auto got = fetcher_.Fetch(Context(), c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(Reason(got.error()), c.reason) << c.url;
    auto ping = fetcher_.Ping(Context(), c.url);
    ASSERT_FALSE(ping) << c.url;
    EXPECT_EQ(Reason(ping.error()), c.reason) << c.url;
  }
  EXPECT_EQ(tls_->TotalRequests(), 0);
}

TEST_F(FetcherTest, RequestsCarryNothingOfTheUser) {
  tls_->Serve("/a.png", {200, "image/png", PNG(10)});
  ASSERT_TRUE(fetcher_.Fetch(Context(), tls_->URL("/a.png")));
  ASSERT_TRUE(fetcher_.Ping(Context(), tls_->URL("/a.png")));
  auto seen = tls_->Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.user_agent, "Mozilla/5.0");
    EXPECT_EQ(s.referer, "");
    EXPECT_EQ(s.cookie, "");
    EXPECT_EQ(s.authorization, "");
    EXPECT_EQ(s.accept, "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8");
  }
}

// An http URL is tried over https first; when that cannot connect, plain
// http follows. A host that speaks TLS on the same port is used over https.
TEST_F(FetcherTest, HTTPURLsTryHTTPSFirst) {
  const std::string png = PNG(32);
  plain_->Serve("/p.png", {200, "image/png", png});
  tls_->Serve("/t.png", {200, "image/png", png});
  auto over_http = fetcher_.Fetch(Context(), plain_->URL("/p.png"));
  ASSERT_TRUE(over_http) << over_http.error().Message();
  EXPECT_EQ(over_http->Data, png);
  std::string tls_as_http = "http://" + tls_->URL("/t.png").substr(8);
  auto upgraded = fetcher_.Fetch(Context(), tls_as_http);
  ASSERT_TRUE(upgraded) << upgraded.error().Message();
  EXPECT_EQ(tls_->Requests("/t.png"), 1);
  // Ping loads the URL as written.
  auto ping = fetcher_.Ping(Context(), plain_->URL("/missing"));
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(*ping, 404);
}

TEST_F(FetcherTest, AnEndedContextEndsTheFetch) {
  tls_->Hold();
  auto [ctx, cancel] = WithCancel(Context());
  std::thread later([&, c = cancel] {
    EXPECT_OK(tls_->WaitForHeld(1));
    c();
  });
  auto got = fetcher_.Fetch(ctx, tls_->URL("/held.png"));
  later.join();
  tls_->Release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().Message();
  EXPECT_EQ(AsRefused(got.error()), nullptr);
}

TEST(DeclaredPixels, ReadsEachHeader) {
  std::string gif = std::string("GIF89a") + std::string("\x50\xC3\x50\xC3", 4) + std::string(10, '\0');
  std::string webp_x = std::string("RIFF\0\0\0\0WEBPVP8X", 16) + std::string(8, '\0') + std::string("\x0F\x27\x00\x0F\x27\x00", 6);
  std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x03\xE8\x07\xD0", 17);
  struct Case {
    std::string data;
    const char* type;
    std::optional<int64_t> want;
  } cases[] = {
      {gif, "image/gif", int64_t(50000) * 50000},
      {webp_x, "image/webp", int64_t(10000) * 10000},
      {jpeg, "image/jpeg", int64_t(1000) * 2000},
      {"GIF89a", "image/gif", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DeclaredPixels(c.data, c.type), c.want) << c.type;
}

}  // namespace
}  // namespace kestiva::imageprivacy
