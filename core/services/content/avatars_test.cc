// Sender pictures against a loopback server standing in for both services,
// reached through the address guard's test switch.
#include "core/services/content/avatars.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/files.h"
#include "core/net/http_client.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"
#include "testing/tempdir.h"

namespace kestiva::services::content {
namespace {

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, 'p');
const std::string kGIF = "GIF89a" + std::string(20, 'g');

// One loopback server plays both services and tells them apart by path. An empty gravatar_ or
// favicon_ makes its service answer 404, and each request is recorded so that tests can check what
// was asked and in which order.
class AvatarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      std::string body;
      int status = 404;
      {
        std::lock_guard lk(mu_);
        // The target keeps the query string, which the expected paths spell out; r.path below is
        // matched without it.
        requests_.push_back(r.target);
        agents_.push_back(r.headers.Get("User-Agent"));
        if (r.path.rfind("/avatar/", 0) == 0 && !gravatar_.empty()) {
          status = 200;
          body = gravatar_;
        } else if (r.path == "/s2/favicons" && !favicon_.empty()) {
          status = 200;
          body = favicon_;
        }
      }
      w.SetStatus(status);
      Ignore(w.Write(body));
    });
    ASSERT_OK(s);
    server_ = std::move(*s);
    opts_.CacheDir = dir_.path() + "/avatars";
    opts_.AvatarBase = opts_.FaviconBase = "http://127.0.0.1:" + std::to_string(server_->port());
    opts_.clock = &clock_;
    opts_.IsConsumerDomain = [](std::string_view d) { return d == "gmail.com"; };
  }
  void TearDown() override {
    Ignore(server_->Stop(std::chrono::seconds(2)));
    // The switch outlives the fixture, so it is put back for the tests that follow.
    netguard::SetAllowPrivateForTesting(false);
  }
  void Serve(std::string gravatar, std::string favicon) {
    std::lock_guard lk(mu_);
    gravatar_ = std::move(gravatar);
    favicon_ = std::move(favicon);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Moves the file's modification time back instead of the clock forward; the freshness check
  // compares just these two.
  void Age(const std::string& path, int days) {
    auto t = std::chrono::system_clock::to_time_t(clock_.Now() - std::chrono::hours(24 * days));
    struct utimbuf u {
      t, t
    };
    ASSERT_EQ(::utime(path.c_str(), &u), 0);
  }

  kestiva::testing::TempDir dir_;
  // Starts at the real time because files written by the code get real modification times.
  FakeClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<net::HttpServer> server_;
  AvatarOptions opts_;
  std::mutex mu_;  // guards the fields below
  std::string gravatar_, favicon_;
  std::vector<std::string> requests_, agents_;
};

// Checks both the answer and the exact requests, so a malformed address must cause no request at
// all and a webmail sender just one.
TEST_F(AvatarTest, SourcesInOrder) {
  struct Case {
    std::string name, address, gravatar, favicon, want_source;
    std::vector<std::string> want_paths;  // request paths, in order
  };
  const std::string key = avatarKey("ann@acme.example");
  const Case cases[] = {
      {"hash avatar", " Ann@ACME.example ", kPNG, kGIF, "gravatar", {"/avatar/" + key + "?d=404&s=160"}},
      {"site icon after a 404",
       "ann@acme.example",
       "",
       kGIF,
       "favicon",
       {"/avatar/" + key + "?d=404&s=160", "/s2/favicons?domain=acme.example&sz=128"}},
      {"webmail sender: no site icon",
       "bob@gmail.com",
       "",
       kGIF,
       "",
       {"/avatar/" + avatarKey("bob@gmail.com") + "?d=404&s=160"}},
      {"HTML and SVG are no pictures",
       "ann@acme.example",
       "<html>hi</html>",
       "<svg onload=x>",
       "",
       {"/avatar/" + key + "?d=404&s=160", "/s2/favicons?domain=acme.example&sz=128"}},
      {"no @", "nobody", kPNG, kPNG, "", {}},
      {"two @", "a@b@c.example", kPNG, kPNG, "", {}},
  };
  for (const Case& c : cases) {
    // Several cases share one address; a picture left by an earlier case would still be fresh and
    // answer without a request.
    std::filesystem::remove_all(opts_.CacheDir);
    Serve(c.gravatar, c.favicon);
    size_t before = Requests().size();
    AvatarResult r = fetchSenderAvatar(Context(), c.address, opts_);
    EXPECT_EQ(r.Source, c.want_source) << c.name;
    EXPECT_EQ(r.Path.empty(), c.want_source.empty()) << c.name;
    auto reqs = Requests();
    // requests_ grows across the cases, so only the part past the earlier count belongs to this
    // one.
    std::vector<std::string> sent(reqs.begin() + static_cast<long>(before), reqs.end());
    EXPECT_EQ(sent, c.want_paths) << c.name;
  }
  std::lock_guard lk(mu_);
  for (const auto& a : agents_) EXPECT_EQ(a, "Kestiva/1.0");
}

TEST_F(AvatarTest, CacheFreshnessAndMarkers) {
  Serve(kPNG, "");
  AvatarResult first = fetchSenderAvatar(Context(), "ann@acme.example", opts_);
  ASSERT_EQ(first.Source, "gravatar");
  struct stat st {};
  ASSERT_EQ(::stat(opts_.CacheDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One day inside the 30-day limit; the differently cased address below must map to the same key.
  Age(first.Path, 29);
  size_t before = Requests().size();
  AvatarResult cached = fetchSenderAvatar(Context(), "ANN@acme.example", opts_);
  EXPECT_EQ(cached.Source, "gravatar");
  EXPECT_EQ(cached.Path, first.Path);
  EXPECT_EQ(Requests().size(), before) << "29 days old: served from the cache";

  // The picture itself is still fresh, so the answer comes from cachedSource's fallback although
  // the hash service supplied the image.
  std::filesystem::remove(opts_.CacheDir + "/" + avatarKey("ann@acme.example") + ".src");
  EXPECT_EQ(fetchSenderAvatar(Context(), "ann@acme.example", opts_).Source, "favicon") << "marker missing";

  // Past the limit, with both services answering 404. The earlier request count still serves as
  // the baseline, since the two cached calls sent nothing.
  Age(first.Path, 31);
  Serve("", "");
  AvatarResult stale = fetchSenderAvatar(Context(), "ann@acme.example", opts_);
  EXPECT_EQ(stale.Source, "");
  EXPECT_GT(Requests().size(), before) << "31 days old: asked again";
  EXPECT_TRUE(std::filesystem::exists(first.Path)) << "a stale picture stays when both services fail";
}

TEST_F(AvatarTest, BodiesAreCutAndPrivateAddressesRefused) {
  // 32 bytes of picture plus 2 MiB: the signature survives the cut, so exactly 524288 bytes are
  // stored as a PNG.
  Serve(kPNG + std::string(2 * 1024 * 1024, 'x'), "");
  AvatarResult big = fetchSenderAvatar(Context(), "big@acme.example", opts_);
  ASSERT_EQ(big.Source, "gravatar");
  EXPECT_EQ(std::filesystem::file_size(big.Path), 512u * 1024u);

  netguard::SetAllowPrivateForTesting(false);
  // Both services would serve a picture and the address is new to the cache, so an empty source
  // can come only from the guard.
  Serve(kPNG, kPNG);
  EXPECT_EQ(fetchSenderAvatar(Context(), "new@acme.example", opts_).Source, "") << "loopback is not public";
  netguard::SetAllowPrivateForTesting(true);
}

TEST_F(AvatarTest, DataURLs) {
  struct Case {
    std::string name, bytes, want_prefix;
  };
  // The PNG prefix has ten characters because the 8 signature bytes are 64 bits: ten full base64
  // digits, and 4 bits that mix with the next byte.
  const Case cases[] = {
      {"png", kPNG, "data:image/png;base64,iVBORw0KGg"},
      {"gif", kGIF, "data:image/gif;base64,R0lGODlh"},
      {"jpeg", "\xff\xd8\xff\xe0rest", "data:image/jpeg;base64,"},
      {"svg is no raster image", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ""},
      {"html", "<html><script>x</script>", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    std::string p = dir_.path() + "/" + c.name;
    ASSERT_OK(WriteFileAtomic(p, c.bytes));
    std::string url = AvatarDataURL(p);
    if (c.want_prefix.empty()) {
      EXPECT_EQ(url, "") << c.name;
    } else {
      EXPECT_EQ(url.rfind(c.want_prefix, 0), 0u) << c.name << ": " << url;
    }
  }
  EXPECT_EQ(AvatarDataURL(""), "");
  EXPECT_EQ(AvatarDataURL(dir_.path() + "/missing"), "");
  // Reads the file the png case left behind: 32 bytes are ten groups of three and two over, giving
  // 44 characters with one '=' at the end.
  EXPECT_EQ(AvatarDataURL(dir_.path() + "/png"), "data:image/png;base64,iVBORw0KGgpwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHA=");
}

}  // namespace
}  // namespace kestiva::services::content
