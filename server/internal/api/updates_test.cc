// The update channel and the operator routes over the real chain, with
// real files under the hub's releases directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <functional>

#include "core/html/dom.h"
#include "core/keys/bytes.h"
#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/api/updates.h"

namespace kestiva::server::api {
namespace {

namespace fs = std::filesystem;
constexpr const char* kAdmin = "admin-secret-token";

// Gives each test its own hub with an admin token, a releases directory and channel tokens. The
// hook captures this, so the object must stay where it was built and not be copied or moved. The
// hook is set before Restart, since the tests rely on the restarted server having these settings.
struct ReleaseHub {
  TestHub hub;
  ReleaseHub() {
    hub.configure = [this](Server& s) {
      s.AdminToken = kAdmin;
      s.ReleasesDir = hub.dir() + "/releases";
      // The beta channel needs its token. The stable channel is not listed, and the tests below
      // read it without one.
      s.ChannelTokens = {{"beta", "b3ta-token"}, {"closed", ""}};
    };
    hub.Restart();
  }
  Answer Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return hub.Send(Via::kLoopback, method, target, body, kAdmin);
  }
  // Sends no admin token, so these requests stand for an ordinary client; whatever a channel needs
  // goes in the target or the extra headers.
  Answer Get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return hub.Send(Via::kLoopback, "GET", target, "", "", std::move(h));
  }
};

// Covers three cases of the page: a known Linux kind, a Mac key with no kind, and a system that no
// table entry knows. The sizes come out as 5 MB, 1.5 GB and 2 KB. The tests also upload it to beta
// although it names stable, and the upload is accepted.
const char* kManifest = R"({"schema":1,"channel":"stable","version":"2.4.0","published_at":"2026-03-05T10:00:00+01:00",
 "artifacts":{"linux-x86_64-deb":{"filename":"kestiva_2.4.0_amd64.deb","sha256":"ab","size":5242880},
              "darwin-arm64":{"filename":"Kestiva-2.4.0.dmg","sha256":"cd","size":1610612736},
              "windows-x64-zip":{"filename":"kestiva-2.4.0.zip","sha256":"ef","size":2048}}})";

// Follows one artifact from upload through listing and download to deletion. The steps depend on
// each other, so those that later ones need use ASSERT and end the test at once.
TEST(UpdatesTest, UploadListServeAndDelete) {
  ReleaseHub r;
  std::string artifact;
  // The letter at an offset is its remainder by 26, so a range served from a wrong offset shows up
  // as different text. Offset 65536 leaves 16, which is "q".
  for (int i = 0; i < 70000; ++i) artifact += static_cast<char>('a' + i % 26);
  Answer put = r.Admin("PUT", "/admin/releases/stable/artifacts/kestiva_2.4.0_amd64.deb", artifact);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"channel\":\"stable\",\"filename\":\"kestiva_2.4.0_amd64.deb\",\"size\":70000}\n");
  ASSERT_EQ(r.Admin("PUT", "/admin/releases/stable/manifest", kManifest).status, 200);
  ASSERT_EQ(r.Admin("PUT", "/admin/releases/stable/manifest.sig", "sig").status, 200);
  // Landed whole under its name with 0600, nothing temporary left beside it.
  const std::string dir = r.hub.dir() + "/releases/stable/artifacts";
  std::vector<std::string> names;
  // The iterator also returns names that start with a dot, so a temporary upload left behind would
  // make this list differ.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kestiva_2.4.0_amd64.deb"});
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/kestiva_2.4.0_amd64.deb").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A leftover temporary upload is never listed or served.
  std::ofstream(dir + "/.upload-1234") << "partial";

  Answer list = r.Admin("GET", "/admin/releases/stable/artifacts");
  ASSERT_EQ(list.status, 200);
  Json arts = list.json()["artifacts"];
  ASSERT_EQ(arts.size(), 1u);
  // The upload gave no hash, so the listing's value has to come from the stored bytes, here
  // compared with the hash of what was sent.
  EXPECT_EQ(arts[0]["sha256"], keys::Hex(keys::SHA256({artifact})));
  EXPECT_EQ(arts[0]["size"], 70000);
  EXPECT_EQ(r.Admin("GET", "/admin/releases/stable/artifacts?format=text").body,
            keys::Hex(keys::SHA256({artifact})) + " 70000 kestiva_2.4.0_amd64.deb\n");
  // A channel that has had no uploads lists as empty instead of giving an error.
  EXPECT_EQ(r.Admin("GET", "/admin/releases/empty/artifacts").body, "{\"channel\":\"empty\",\"artifacts\":[]}\n");

  // Downloads: whole, ranged, conditional.
  Answer whole = r.Get("/updates/stable/artifacts/kestiva_2.4.0_amd64.deb");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, artifact);
  EXPECT_EQ(whole.headers.Get("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "attachment; filename=\"kestiva_2.4.0_amd64.deb\"");
  // Both ends of a range are included, so 65536-65545 is ten bytes, "qrstuvwxyz". The start lies
  // exactly at 64 KiB.
  Answer ranged = r.Get("/updates/stable/artifacts/kestiva_2.4.0_amd64.deb", {{"Range", "bytes=65536-65545"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, artifact.substr(65536, 10));
  EXPECT_EQ(ranged.headers.Get("Content-Range"), "bytes 65536-65545/70000");
  // A range with no start counts from the end: the last 5 of 70000 bytes begin at 69995.
  EXPECT_EQ(r.Get("/updates/stable/artifacts/kestiva_2.4.0_amd64.deb", {{"Range", "bytes=-5"}}).body,
            artifact.substr(69995));
  // A start beyond the last byte cannot be met and gives 416, not an empty body.
  EXPECT_EQ(r.Get("/updates/stable/artifacts/kestiva_2.4.0_amd64.deb", {{"Range", "bytes=90000-"}}).status, 416);
  // Sends back the server's own Last-Modified text, so the times are equal, which must count as
  // not modified.
  EXPECT_EQ(r.Get("/updates/stable/artifacts/kestiva_2.4.0_amd64.deb",
                  {{"If-Modified-Since", whole.headers.Get("Last-Modified")}})
                .status,
            304);
  Answer manifest = r.Get("/updates/stable/manifest.json");
  // The manifest may be cached for a minute and an artifact for an hour, so clients notice a new
  // release well before cached packages expire.
  EXPECT_EQ(manifest.headers.Get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(manifest.headers.Get("Content-Type"), "application/json; charset=utf-8");

  ASSERT_EQ(r.Admin("DELETE", "/admin/releases/stable/artifacts/kestiva_2.4.0_amd64.deb").status, 200);
  EXPECT_EQ(r.Admin("DELETE", "/admin/releases/stable/artifacts/kestiva_2.4.0_amd64.deb").body, "no such artifact\n");
  EXPECT_EQ(r.Get("/updates/stable/artifacts/kestiva_2.4.0_amd64.deb").status, 404);
}

// Checks who may read a token channel and who may upload, with names that try to leave the
// channel's directory. Each refusal on the reading side has to look like a plain 404.
TEST(UpdatesTest, NamesTokensAndTheAdminCheck) {
  ReleaseHub r;
  ASSERT_EQ(r.Admin("PUT", "/admin/releases/beta/manifest", kManifest).status, 200);
  ASSERT_EQ(r.Admin("PUT", "/admin/releases/beta/artifacts/a.deb", "x").status, 200);
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The encoded slash stays inside one path segment until it is decoded. The beta manifest really
  // exists one level above artifacts, so if the dot-dot name were followed, the answer would be
  // 200 and the case would fail.
  const Case cases[] = {
      {"token channel without a token", "/updates/beta/manifest.json", {}, 404},
      {"token in the query", "/updates/beta/manifest.json?t=b3ta-token", {}, 200},
      {"token in the header", "/updates/beta/manifest.json", {{"X-Kestiva-Beta-Token", "b3ta-token"}}, 200},
      {"last byte wrong", "/updates/beta/manifest.json?t=b3ta-tokeN", {}, 404},
      {"closed channel, any token", "/updates/closed/manifest.json?t=", {}, 404},
      {"dot-dot name", "/updates/beta/artifacts/..%2Fmanifest.json?t=b3ta-token", {}, 404},
      {"hidden name", "/updates/beta/artifacts/.upload-1?t=b3ta-token", {}, 404},
      {"bad channel name", "/updates/Beta/manifest.json", {}, 404},
      {"dot-dot channel", "/updates/..%2F..%2Fcontrol.db/manifest.json", {}, 404},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Get(c.target, c.headers).status, c.status) << c.name;
  EXPECT_EQ(r.Get("/updates/beta/manifest.json?t=b3ta-token").headers.Get("Cache-Control"), "private, no-store");

  // Uploads: the name is judged first, then the token, only from the header.
  struct Up {
    const char* name;
    std::string target;
    std::string token;
    std::string query;
    std::string want;
  };
  // The expected bodies show the order of the checks: a bad name is reported even with no token,
  // while a good name with no token, or with the token in the query, is unauthorized.
  const Up ups[] = {
      {"bad name without a token", "/admin/releases/beta/artifacts/..%2Fx", "", "", "bad artifact filename\n"},
      {"no token", "/admin/releases/beta/artifacts/b.deb", "", "", "unauthorized\n"},
      {"token in the query", "/admin/releases/beta/artifacts/b.deb", "", "?token=admin-secret-token", "unauthorized\n"},
      {"wrong token", "/admin/releases/beta/artifacts/b.deb", "admin-secret-tokeX", "", "unauthorized\n"},
      {"bad channel", "/admin/releases/..%2Fkeys/manifest", kAdmin, "", "bad channel\n"},
  };
  for (const Up& u : ups) {
    Answer a = r.hub.Send(Via::kLoopback, "PUT", u.target + u.query, "data", u.token);
    EXPECT_EQ(a.body, u.want) << u.name;
  }
  // The same rule holds for reading: the right admin token in the query gives 401, and sent
  // through the helper it gives 200.
  EXPECT_EQ(r.Get("/admin/events?token=admin-secret-token").status, 401);
  EXPECT_EQ(r.Admin("GET", "/admin/events").status, 200);
}

// Uploads a file for each artifact in the manifest, then follows the page's links the way a
// browser would, so a mistake in path, escaping or token breaks the test.
TEST(UpdatesTest, TheDownloadPageParsesAndItsLinksResolve) {
  ReleaseHub r;
  ASSERT_EQ(r.Admin("PUT", "/admin/releases/beta/manifest", kManifest).status, 200);
  for (const char* f : {"kestiva_2.4.0_amd64.deb", "Kestiva-2.4.0.dmg", "kestiva-2.4.0.zip"}) {
    ASSERT_EQ(r.Admin("PUT", std::string("/admin/releases/beta/artifacts/") + f, std::string("file ") + f).status, 200)
        << f;
  }
  net::ServerRequest bare;
  bare.method = "GET";
  ASSERT_OK(bare.SetTarget("/updates/beta?t=b3ta-token"));
  Answer redirect = r.hub.Direct(std::move(bare));
  EXPECT_EQ(redirect.status, 301);
  // The redirect must keep the query, or the token would be lost. The added slash is needed
  // because the links are relative: from /updates/beta they would resolve to /updates/artifacts/.
  EXPECT_EQ(redirect.headers.Get("Location"), "/updates/beta/?t=b3ta-token");
  Answer page = r.Get("/updates/beta/?t=b3ta-token");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  auto doc = html::ParseDocument(page.body);
  ASSERT_OK(doc);
  std::vector<std::pair<std::string, std::string>> links;  // text, href
  // A std::function, because the lambda has to call itself. It collects links in document order,
  // which the checks below depend on.
  std::function<void(const html::Node&)> walk = [&](const html::Node& n) {
    if (n.IsElement("a") && n.Attr("href")) links.emplace_back(html::TextContent(n), n.Attr("href")->value);
    for (const auto& c : n.children) walk(*c);
  };
  walk(**doc);
  ASSERT_EQ(links.size(), 3u);
  // The manifest lists the deb first, so this order comes from the page's own table, with the
  // unknown Windows key last.
  EXPECT_EQ(links[0].first, "Kestiva-2.4.0.dmg");  // "Mac" comes first
  EXPECT_EQ(links[1].first, "kestiva_2.4.0_amd64.deb");
  EXPECT_EQ(links[2].first, "kestiva-2.4.0.zip");
  for (const auto& [text, href] : links) {
    EXPECT_TRUE(href.ends_with("?t=b3ta-token")) << href;
    Answer file = r.Get("/updates/beta/" + href);
    EXPECT_EQ(file.status, 200) << href;
    // Each file's content holds its own name, so this proves that the link text and the file
    // behind it belong together.
    EXPECT_EQ(file.body, "file " + text);
  }
  EXPECT_NE(page.body.find("5 March 2026"), std::string::npos);
  EXPECT_NE(page.body.find("2. Install on a Mac"), std::string::npos);
  EXPECT_NE(page.body.find("sudo apt install ./kestiva_2.4.0_amd64.deb"), std::string::npos);

  // The upload accepts a version that is a number; the mismatch appears when the page parses the
  // manifest, as the 500 text.
  ASSERT_EQ(r.Admin("PUT", "/admin/releases/beta/manifest", R"({"version": 3})").status, 200);
  EXPECT_EQ(r.Get("/updates/beta/?t=b3ta-token").body, "the manifest for this channel is unreadable\n");
}

TEST(UpdatesTest, SizesKeysAndDates) {
  struct Size {
    int64_t n;
    const char* want;
  };
  // Units step by 1024, and a whole result has no decimals: 1610612736 divided by 1024 three times
  // is 1.5, while 5242880 gives a plain 5.
  for (const Size& s : {Size{512, "512 B"}, Size{2048, "2 KB"}, Size{1048576, "1 MB"}, Size{5242880, "5 MB"},
                        Size{1610612736, "1.5 GB"}}) {
    EXPECT_EQ(HumanSize(s.n), s.want);
  }
  EXPECT_EQ(SplitArtifactKey("linux-x86_64-deb"), std::make_pair(std::string("linux"), std::string("deb")));
  EXPECT_EQ(SplitArtifactKey("darwin-arm64"), std::make_pair(std::string("darwin"), std::string("")));
  // An ending that is not a known kind is dropped, not returned, so the page treats such a key as
  // having none.
  EXPECT_EQ(SplitArtifactKey("linux-arm64-exe"), std::make_pair(std::string("linux"), std::string("")));
  // An unreadable date does not fail the parse; it only leaves Published empty.
  auto m = ParseUpdateManifest(R"({"version":"1","published_at":"yesterday"})");
  ASSERT_OK(m);
  EXPECT_EQ(BuildUpdatePage("stable", "", *m).Published, "");
}

TEST(AdminTest, DeleteUserRemovesItsDatabaseFiles) {
  // Declared before the hub so that it is destroyed after it, because the server keeps a pointer
  // to this engine.
  RecordingEngine engine;
  ReleaseHub r;
  r.hub.server().Engine = &engine;
  TestHub::Device d = r.hub.NewDevice();
  // Gives the user one account, which makes deletion without force answer 409 and is the 1 in the
  // final reply.
  ASSERT_OK(r.hub.store().PutStandinCredential(d.user, store::StandinCredential{"a@example.org", "", "", "", 0, "", 0,
                                                                                "sealed", "", "", ""}));
  const std::string db = r.hub.dir() + "/users/" + d.user + ".db";
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(r.Admin("DELETE", "/admin/users/" + d.user).status, 409);
  // Only some values count as force: "yes" is refused like no value at all, and "true" is accepted
  // below.
  EXPECT_EQ(r.Admin("DELETE", "/admin/users/" + d.user + "?force=yes").status, 409);
  EXPECT_EQ(r.Admin("DELETE", "/admin/users/nobody").body, "no such user\n");
  // A token in the query is refused here too, and the user must survive it, since the next request
  // still deletes one account.
  EXPECT_EQ(r.hub.Send(Via::kLoopback, "DELETE", "/admin/users/" + d.user + "?force=1&token=" + kAdmin).status, 401);
  Answer del = r.Admin("DELETE", "/admin/users/" + d.user + "?force=true");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, "{\"deleted\":\"" + d.user + "\",\"accounts\":1,\"force\":true}\n");
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(*r.hub.store().UserExists(d.user));
  {
    // The engine's mutex guards purged. The inner scope releases it before the next requests,
    // which may reach the engine again.
    std::lock_guard lock(engine.mu);
    EXPECT_EQ(engine.purged, std::vector<std::string>{d.user});
  }
  // The refused attempts above must leave no event, so exactly one is expected.
  EXPECT_EQ(r.hub.Events("user_deleted").size(), 1u);
  Json status = r.Admin("GET", "/admin/status").json();
  EXPECT_EQ(status["e2e"]["enabled"], true);
  EXPECT_TRUE(status["status"].is_object());
}

}  // namespace
}  // namespace kestiva::server::api
