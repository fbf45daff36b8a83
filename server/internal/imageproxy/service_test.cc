#include "server/internal/imageproxy/service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/db/sqlite/sqlite.h"
#include "core/imageprivacy/imageprivacy.h"
#include "core/netguard/netguard.h"
#include "testing/fake_imagehost/fake_imagehost.h"
#include "testing/tempdir.h"
#include "testing/tls.h"
#include "testing/wait.h"

namespace kestiva::server::imageproxy {
namespace {

namespace fs = std::filesystem;
using kestiva::testing::FakeImageHost;
using kestiva::testing::ImageAnswer;
using std::chrono::hours;
using std::chrono::minutes;

std::string PNG(size_t size) {
  std::string b("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x00\x01\x00\x00\x00\x01", 24);
  b.resize(std::max(size, b.size()), '\0');
  return b;
}

// The engine's view of the users' mail, over a seeded SQLite file: one row
// per e-mail with its user, date and stored HTML, and a deleted flag.
class SeededSource final : public Source {
 public:
  explicit SeededSource(const std::string& path) {
    auto c = db::Conn::Open("file:" + path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(c);
    conn_ = std::move(*c);
    EXPECT_OK(conn_->ExecScript(
        "CREATE TABLE emails (user_id TEXT, id TEXT, date INTEGER, html TEXT, deleted INTEGER DEFAULT 0, "
        "PRIMARY KEY (user_id, id))"));
  }
  void Add(const std::string& user, const std::string& id, TimePoint date, const std::string& html) {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(conn_->Exec("INSERT INTO emails (user_id, id, date, html) VALUES (?, ?, ?, ?)",
                            {user, id, std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count(),
                             html}));
  }
  void Delete(const std::string& user, const std::string& id) {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(conn_->Exec("UPDATE emails SET deleted = 1 WHERE user_id = ? AND id = ?", {user, id}));
  }
  // The user's rules hide this e-mail's remote images.
  void HideImagesOf(const std::string& id) {
    std::lock_guard lk(mu_);
    hidden_.insert(id);
  }

  std::optional<imageprivacy::Analysis> EmailAnalysis(const std::string& u, const std::string& id) override {
    std::lock_guard lk(mu_);
    db::Row r = conn_->QueryRow("SELECT html FROM emails WHERE user_id = ? AND id = ? AND deleted = 0", {u, id});
    if (!r.ok()) return std::nullopt;
    return imageprivacy::Analyze(r.Text(0));
  }
  std::optional<TimePoint> EmailTimestamp(const std::string& u, const std::string& id) override {
    std::lock_guard lk(mu_);
    db::Row r = conn_->QueryRow("SELECT date FROM emails WHERE user_id = ? AND id = ?", {u, id});
    if (!r.ok()) return std::nullopt;
    return TimePoint(std::chrono::seconds(r.Int64(0)));
  }
  Result<std::set<std::string>> LiveEmails(const std::string& u, const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu_);
    std::set<std::string> live;
    for (const auto& id : ids) {
      if (conn_->QueryRow("SELECT 1 FROM emails WHERE user_id = ? AND id = ? AND deleted = 0", {u, id}).ok()) {
        live.insert(id);
      }
    }
    return live;
  }
  Result<std::vector<std::string>> RecentEmails(const std::string& u, TimePoint since, int limit) override {
    std::lock_guard lk(mu_);
    auto rows = conn_->Query(
        "SELECT id FROM emails WHERE user_id = ? AND deleted = 0 AND date >= ? ORDER BY date DESC LIMIT ?",
        {u, std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count(), limit});
    if (!rows) return Fail(rows.error());
    std::vector<std::string> ids;
    while (rows->Next()) ids.push_back(rows->Text(0));
    return ids;
  }
  std::vector<std::string> Users() override { return {"u1"}; }
  bool RemoteImagesAllowed(const std::string&, const std::string& id) override {
    std::lock_guard lk(mu_);
    return !hidden_.count(id);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<db::Conn> conn_;
  std::set<std::string> hidden_;
};

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new kestiva::testing::TempDir("proxycert");
    auto cert = kestiva::testing::MakeTestCert(certs_->path());
    ASSERT_TRUE(cert);
    cert_ = new kestiva::testing::TestCert(*cert);
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete certs_;
  }
  void SetUp() override {
    netguard::SetTestPublicAddressesForTesting(true);
    for (auto [addr, host] : {std::pair{"127.0.0.2", &images_}, std::pair{"127.0.0.3", &trackers_}}) {
      auto h = FakeImageHost::Start(addr, cert_);
      ASSERT_TRUE(h) << h.error().Message();
      *host = std::move(*h);
    }
    source_ = std::make_shared<SeededSource>(dir_.path() + "/mail.db");
    MakeService(Config{});
  }
  void TearDown() override {
    service_.reset();
    netguard::SetTestPublicAddressesForTesting(false);
  }
  void MakeService(Config cfg) {
    service_.reset();
    fetcher_ = std::make_shared<imageprivacy::Fetcher>();
    auto o = fetcher_->ClientOptions();
    o.ca_file = cert_->ca_file;
    fetcher_->Client = std::make_shared<const net::Client>(o);
    service_ = Service::New(dir_.path(), DefaultFetcher(fetcher_), cfg, clock_);
    service_->SetSource(source_);
  }
  // An e-mail of u1 dated now with these image tags.
  imageprivacy::Analysis Mail(const std::string& id, const std::string& body) {
    source_->Add("u1", id, clock_.Now(), "<html><body>" + body + "</body></html>");
    return *source_->EmailAnalysis("u1", id);
  }
  static std::string Img(const std::string& url, const std::string& extra = "") {
    return "<img src=\"" + url + "\" width=\"120\" height=\"80\"" + extra + ">";
  }
  Result<Served> Get(const imageprivacy::Analysis& a, const std::string& id, const std::string& url,
                     const Context& ctx = Context()) {
    return service_->Image(ctx, "u1", id, a, *imageprivacy::KeyForURL(url));
  }

  static inline kestiva::testing::TempDir* certs_ = nullptr;
  static inline kestiva::testing::TestCert* cert_ = nullptr;
  kestiva::testing::TempDir dir_{"imageproxy"};
  FakeClock clock_;
  std::unique_ptr<FakeImageHost> images_, trackers_;
  std::shared_ptr<SeededSource> source_;
  std::shared_ptr<imageprivacy::Fetcher> fetcher_;
  std::unique_ptr<Service> service_;
};

std::string Refusal(const Error& e) {
  const auto* r = imageprivacy::AsRefused(e);
  return r ? r->Reason : "";
}

TEST_F(ServiceTest, ServesImagesAndRefusesEverythingElse) {
  const std::string png = PNG(300);
  images_->Serve("/png-as-html", {200, "text/html", png});
  images_->Serve("/html-as-png", {200, "image/png", "<html>no</html>"});
  images_->Serve("/huge", {200, "image/png", PNG(5242881), true});
  images_->Redirect("/to-loopback", "http://127.0.0.1:9/a.png");
  images_->Serve("/onload.svg", {200, "image/svg+xml", "<svg onload='x()'/>"});
  images_->Serve("/imageset.svg", {200, "image/svg+xml", "<svg><rect style='fill:image-set(\"https://t.example/a\" 1x)'/></svg>"});
  images_->Serve("/escaped.svg", {200, "image/svg+xml", "<svg><style>a{b:\\75 rl(https://t.example/a)}</style></svg>"});
  trackers_->Serve("/open.gif", {200, "image/gif", "GIF89a\x01\x00\x01\x00"});
  std::string body;
  for (const char* p : {"/png-as-html", "/html-as-png", "/huge", "/to-loopback", "/onload.svg", "/imageset.svg",
                        "/escaped.svg"}) {
    body += Img(images_->URL(p));
  }
  body += "<img src=\"" + trackers_->URL("/open.gif") + "\" width=\"1\" height=\"1\">";
  auto a = Mail("m1", body);
  ASSERT_EQ(a.Trackers.size(), 1u);

  struct Case {
    const char* path;
    const char* reason;  // "" : served
  } cases[] = {
      {"/png-as-html", ""},         {"/html-as-png", "bad_type"},    {"/huge", "too_large"},
      {"/to-loopback", "not_public"}, {"/onload.svg", "unsafe_svg"}, {"/imageset.svg", "unsafe_svg"},
      {"/escaped.svg", "unsafe_svg"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (round ? " again" : ""));
      auto got = Get(a, "m1", images_->URL(c.path));
      if (*c.reason == '\0') {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->ContentType, "image/png");
        EXPECT_EQ(got->Data, png);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(Refusal(got.error()), c.reason) << got.error().Message();
      }
    }
  }
  // The second round came from the index: one upstream request per image.
  for (const Case& c : cases) EXPECT_EQ(images_->Requests(c.path), 1) << c.path;
  auto tracker = Get(a, "m1", trackers_->URL("/open.gif"));
  ASSERT_FALSE(tracker);
  EXPECT_TRUE(Is(tracker.error(), ErrTracker));
  auto stranger = service_->Image(Context(), "u1", "m1", a, *imageprivacy::KeyForURL("https://other.example/x.png"));
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(Is(stranger.error(), ErrNotInEmail));
  EXPECT_EQ(trackers_->TotalRequests(), 0);
}

TEST_F(ServiceTest, FailuresBackOffOnTheClock) {
  images_->Serve("/flaky.png", {500, "text/plain", "oops"});
  auto a = Mail("m1", Img(images_->URL("/flaky.png")));
  auto first = Get(a, "m1", images_->URL("/flaky.png"));
  ASSERT_FALSE(first);
  ASSERT_NE(AsUnavailable(first.error()), nullptr) << first.error().Message();
  EXPECT_EQ(AsUnavailable(first.error())->RetryAfter, minutes(10));
  clock_.Advance(minutes(3));
  auto waiting = Get(a, "m1", images_->URL("/flaky.png"));
  ASSERT_FALSE(waiting);
  ASSERT_NE(AsUnavailable(waiting.error()), nullptr);
  EXPECT_EQ(AsUnavailable(waiting.error())->RetryAfter, minutes(7));
  EXPECT_EQ(waiting.error().Message(), "image unavailable; retry after 7m0s");
  clock_.Advance(minutes(6) + std::chrono::seconds(40));
  auto soon = Get(a, "m1", images_->URL("/flaky.png"));
  ASSERT_FALSE(soon);
  EXPECT_EQ(AsUnavailable(soon.error())->RetryAfter, minutes(1));  // 20 s left, at least a minute
  EXPECT_EQ(images_->Requests("/flaky.png"), 1);
  clock_.Advance(minutes(1));
  images_->Serve("/flaky.png", {200, "image/png", PNG(40)});
  auto healed = Get(a, "m1", images_->URL("/flaky.png"));
  ASSERT_TRUE(healed) << healed.error().Message();
  EXPECT_EQ(images_->Requests("/flaky.png"), 2);
}

// Lets held requests go however the test ends, so that no fetch it waits
// for outlives it; declared after the futures, it runs before they are
// waited for.
struct ReleaseAtEnd {
  testing::FakeImageHost& host;
  ~ReleaseAtEnd() { host.Release(); }
};

TEST_F(ServiceTest, ACancelledFetchRecordsNothing) {
  images_->Serve("/slow.png", {200, "image/png", PNG(40)});
  auto a = Mail("m1", Img(images_->URL("/slow.png")));
  images_->Hold();
  auto [ctx, cancel] = WithCancel(Context());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return Get(a, "m1", images_->URL("/slow.png"), ctx); });
  ReleaseAtEnd release{*images_};
  ASSERT_OK(images_->WaitForHeld(1));
  cancel();
  auto got = pending.get();
  images_->Release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled)) << got.error().Message();
  auto cache = service_->CacheFor("u1");
  ASSERT_TRUE(cache);
  auto row = (*cache)->Get(*imageprivacy::KeyForURL(images_->URL("/slow.png")));
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  ASSERT_TRUE(Get(a, "m1", images_->URL("/slow.png")));
}

TEST_F(ServiceTest, OneFetchPerImageAndTwoRequestsPerHost) {
  std::string body;
  for (int i = 0; i < 10; ++i) {
    images_->Serve("/i" + std::to_string(i) + ".png", {200, "image/png", PNG(50 + i)});
    body += Img(images_->URL("/i" + std::to_string(i) + ".png"));
  }
  auto a = Mail("m1", body);
  images_->Hold();
  auto same1 = std::async(std::launch::async, [&] { return Get(a, "m1", images_->URL("/i0.png")); });
  ReleaseAtEnd release_first{*images_};
  ASSERT_OK(images_->WaitForHeld(1));
  auto same2 = std::async(std::launch::async, [&] { return Get(a, "m1", images_->URL("/i0.png")); });
  std::vector<std::future<Result<Served>>> others;
  for (int i = 1; i < 10; ++i) {
    others.push_back(std::async(std::launch::async, [&, i] { return Get(a, "m1", images_->URL("/i" + std::to_string(i) + ".png")); }));
  }
  ReleaseAtEnd release_all{*images_};
  ASSERT_OK(images_->WaitForHeld(2));
  images_->Release();
  auto r1 = same1.get(), r2 = same2.get();
  ASSERT_TRUE(r1) << r1.error().Message();
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r1->Data, r2->Data);
  for (auto& f : others) EXPECT_TRUE(f.get());
  EXPECT_EQ(images_->Requests("/i0.png"), 1);
  EXPECT_LE(images_->MaxInFlight(), 2);
  // Nothing holds the host's pool any more: it is gone.
  EXPECT_EQ(service_->HostPools(), 0u);
}

TEST_F(ServiceTest, PrefetchAndSweep) {
  Config cfg;
  cfg.Workers = 1;  // jobs run in order, so the last one done means all were seen
  MakeService(cfg);
  images_->Serve("/new.png", {200, "image/png", PNG(60)});
  images_->Serve("/old.png", {200, "image/png", PNG(61)});
  images_->Serve("/gone.png", {200, "image/png", PNG(62)});
  source_->Add("u1", "old", clock_.Now() - hours(24 * 46), Img(images_->URL("/old.png")));
  auto old_a = *source_->EmailAnalysis("u1", "old");
  auto gone_a = Mail("gone", Img(images_->URL("/gone.png")));
  auto new_a = Mail("new", Img(images_->URL("/new.png")) + "<img src=\"" + trackers_->URL("/t.gif") + "\" width=1 height=1>");
  EXPECT_TRUE(service_->Enqueue("u1", "old", old_a));
  EXPECT_TRUE(service_->Enqueue("u1", "gone", gone_a));
  EXPECT_TRUE(service_->Enqueue("u1", "new", new_a));
  for (const char* bad : {"", "a/b", "a.b", "\xC3\xA9t\xC3\xA9"}) EXPECT_FALSE(service_->Enqueue(bad, "new", new_a)) << bad;
  EXPECT_FALSE(service_->Enqueue("u1", "", new_a));
  EXPECT_FALSE(service_->Enqueue("u1", "none", imageprivacy::Analysis{}));
  auto [ctx, stop] = WithCancel(Context());
  service_->Start(ctx);
  auto cache = *service_->CacheFor("u1");
  ASSERT_TRUE(testing::WaitUntil("the prefetch of the newest e-mail's images", std::chrono::seconds(30),
                                 [&] { return cache->EmailDone("new"); }))
      << images_->TotalRequests() << " image requests";
  EXPECT_EQ(images_->Requests("/old.png"), 0);  // 46 days old: on demand only
  EXPECT_EQ(images_->Requests("/new.png"), 1);
  EXPECT_EQ(trackers_->TotalRequests(), 0);
  EXPECT_TRUE(cache->EmailDone("gone"));
  ASSERT_TRUE(Get(old_a, "old", images_->URL("/old.png")));

  // The e-mail goes; the sweep forgets its links, and after a week without
  // use its image goes too, while the live e-mail's image stays.
  source_->Delete("u1", "gone");
  clock_.Advance(hours(24 * 8));
  service_->Sweep(ctx, "u1");
  EXPECT_FALSE(*cache->Get(*imageprivacy::KeyForURL(images_->URL("/gone.png"))));
  EXPECT_TRUE(*cache->Get(*imageprivacy::KeyForURL(images_->URL("/new.png"))));
  stop();
}

TEST_F(ServiceTest, PrefetchLeavesImageHostsAloneWhileImagesAreOff) {
  Config cfg;
  cfg.Workers = 1;
  MakeService(cfg);
  images_->Serve("/a.png", {200, "image/png", PNG(60)});
  images_->Serve("/b.png", {200, "image/png", PNG(60)});
  auto off = Mail("off", Img(images_->URL("/a.png")));
  auto on = Mail("on", Img(images_->URL("/b.png")));
  source_->HideImagesOf("off");
  EXPECT_TRUE(service_->Enqueue("u1", "off", off));
  EXPECT_TRUE(service_->Enqueue("u1", "on", on));
  auto [ctx, stop] = WithCancel(Context());
  service_->Start(ctx);
  auto cache = *service_->CacheFor("u1");
  ASSERT_TRUE(testing::WaitUntil("the prefetch of the e-mail whose images are on", std::chrono::seconds(30),
                                 [&] { return cache->EmailDone("on"); }))
      << images_->TotalRequests() << " image requests";
  stop();
  EXPECT_EQ(images_->Requests("/a.png"), 0);
  EXPECT_FALSE(cache->EmailDone("off"));
  // A device that asks gets it all the same.
  ASSERT_TRUE(Get(off, "off", images_->URL("/a.png")));
}

TEST_F(ServiceTest, TrackersFireOnceEveryTenMinutes) {
  std::string body;
  for (int i = 0; i < 10; ++i) {
    trackers_->Serve("/t" + std::to_string(i) + ".gif", {200, "image/gif", "GIF89a"});
    body += "<img src=\"" + trackers_->URL("/t" + std::to_string(i) + ".gif") + "\" width=1 height=1>";
  }
  auto a = Mail("m1", body);
  ASSERT_EQ(a.Trackers.size(), 10u);
  auto fired = service_->FireTrackers(Context(), "u1", "m1", a.Trackers);
  ASSERT_TRUE(fired) << fired.error().Message();
  EXPECT_EQ(*fired, (FireResult{8, 0, false}));
  EXPECT_EQ(trackers_->TotalRequests(), 8);
  clock_.Advance(minutes(5));
  EXPECT_EQ(*service_->FireTrackers(Context(), "u1", "m1", a.Trackers), (FireResult{0, 0, true}));
  EXPECT_EQ(*service_->FireTrackers(Context(), "u2", "m1", a.Trackers), (FireResult{8, 0, false}));
  clock_.Advance(minutes(6));
  EXPECT_EQ(*service_->FireTrackers(Context(), "u1", "m1", a.Trackers), (FireResult{8, 0, false}));

  // A 404 counts as fired; a private address as fired and failed; two
  // references with one key make one request; none with the flag claim
  // nothing.
  auto tracker = [](const std::string& url) {
    imageprivacy::Ref r;
    r.Key = imageprivacy::KeyOf(url);
    r.URL = url;
    r.Kind = "img";
    r.Tracker = true;
    return r;
  };
  imageprivacy::Ref missing = tracker(trackers_->URL("/missing.gif")), priv = tracker("https://127.0.0.1:9/t.gif");
  imageprivacy::Ref plain = missing;
  plain.Tracker = false;
  EXPECT_EQ(*service_->FireTrackers(Context(), "u1", "m2", {plain}), (FireResult{0, 0, false}));
  EXPECT_EQ(*service_->FireTrackers(Context(), "u1", "m2", {missing, missing, priv}), (FireResult{2, 1, false}));
  auto bad = service_->FireTrackers(Context(), "u/1", "m2", {missing});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrNotInEmail));
}

TEST(Config, FromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t cache_bytes;
  } cases[] = {{"abc", int64_t(1) << 30}, {"0", int64_t(1) << 30}, {"-5", int64_t(1) << 30}, {" 512 ", int64_t(512) << 20}};
  for (const Case& c : cases) {
    Config cfg = withDefaults(ConfigFromEnv([&](const char* name) -> std::string {
      return std::string(name) == "KESTIVA_IMAGE_CACHE_MB" ? c.value : "";
    }));
    EXPECT_EQ(cfg.MaxCacheBytes, c.cache_bytes) << c.value;
    EXPECT_EQ(cfg.MaxImageBytes, 5 * 1024 * 1024);
  }
  Config cfg = withDefaults(ConfigFromEnv([](const char* name) -> std::string {
    std::string n = name;
    return n == "KESTIVA_IMAGE_MAX_MB" ? "2" : n == "KESTIVA_IMAGE_MAX_AGE_DAYS" ? "7" : "";
  }));
  EXPECT_EQ(cfg.MaxImageBytes, 2 << 20);
  EXPECT_EQ(cfg.MaxAge, hours(24 * 7));
  EXPECT_EQ(cfg.Workers, 3);
  EXPECT_EQ(cfg.PerHost, 2);
  EXPECT_EQ(cfg.OnDemand, 8);
  for (auto [value, on] : {std::pair{"0", false}, std::pair{"", true}, std::pair{"1", true}, std::pair{"00", true}}) {
    EXPECT_EQ(ImagePrivacyOn([v = std::string(value)](const char*) { return v; }), on) << value;
  }
  kestiva::testing::TempDir dir("imageproxyenv");
  auto env = [](const char* off) {
    return [off](const char* name) -> std::string { return std::string(name) == "KESTIVA_IMAGE_PRIVACY" ? off : ""; };
  };
  EXPECT_EQ(FromEnvironment(dir.path(), env("0")), nullptr);
  auto on = FromEnvironment(dir.path(), env(""));
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->config().MaxCacheBytes, int64_t(1) << 30);
}

}  // namespace
}  // namespace kestiva::server::imageproxy
