#include "server/internal/imageproxy/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/base/assert_ok.h"
#include "core/imageprivacy/imageprivacy.h"
#include "testing/tempdir.h"

namespace kestiva::server::imageproxy {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

std::string Key(std::string_view url) { return imageprivacy::KeyOf(url); }

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(0); }
  void Open(int64_t cap) {
    cache_.reset();
    auto c = Cache::OpenCache(dir_.path() + "/images", cap, clock_);
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = std::move(*c);
  }
  std::string Blob(const std::string& key) const { return dir_.path() + "/images/blobs/" + key.substr(0, 2) + "/" + key; }
  Entry MustGet(const std::string& key) {
    auto e = cache_->Get(key);
    EXPECT_TRUE(e && *e) << key;
    return e && *e ? **e : Entry{};
  }

  kestiva::testing::TempDir dir_{"imagecache"};
  FakeClock clock_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(CacheTest, BadKeysAreNeverStored) {
  const std::string good = Key("https://a.example/x.png");
  std::string upper = good;
  upper[0] = 'A';
  for (const std::string& bad : {good.substr(0, 63), good + "0", std::string(64, 'A'), upper, std::string("../../x")}) {
    auto got = cache_->Get(bad);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << bad;
    EXPECT_TRUE(cache_->PutOK(bad, "u", "image/png", "x").SameAs(ErrBadKey)) << bad;
    auto failed = cache_->PutFailed(bad, "u", "r", false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().SameAs(ErrBadKey));
  }
  ASSERT_OK(cache_->LinkEmail("e1", {good.substr(0, 63), good}));
  auto ids = cache_->LinkedEmailIDs("", 10);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"e1"});
}

TEST_F(CacheTest, StoredImagesRefusalsAndBackOff) {
  const std::string k = Key("https://a.example/x.png");
  // Five failures in a row wait 10, 40, 160 and 640 minutes, then a day; a
  // sixth waits a day too.
  const Duration waits[] = {minutes(10), minutes(40), minutes(160), minutes(640), hours(24), hours(24)};
  for (int i = 0; i < 6; ++i) {
    auto e = cache_->PutFailed(k, "https://a.example/x.png", "image upstream status 500", false);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->Status, "failed");
    EXPECT_EQ(e->FailCount, i + 1);
    ASSERT_TRUE(e->NextRetryAt);
    EXPECT_EQ(*e->NextRetryAt - clock_.Now(), waits[i]) << i;
    clock_.Advance(minutes(1));
  }
  ASSERT_OK(cache_->PutOK(k, "https://a.example/x.png", "image/png", "PNGDATA"));
  Entry ok = MustGet(k);
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.FailCount, 0);
  EXPECT_FALSE(ok.NextRetryAt);
  EXPECT_EQ(ok.Size, 7);
  EXPECT_EQ(cache_->TotalBytes(), 7);
  // A later failure never replaces a stored image.
  auto after = cache_->PutFailed(k, "https://a.example/x.png", "bad_type", true);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "ok");
  auto bytes = cache_->Read(MustGet(k));
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(**bytes, "PNGDATA");

  const std::string r = Key("https://a.example/r.svg");
  auto refused = cache_->PutFailed(r, "https://a.example/r.svg", std::string(300, 'x'), true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, "refused");
  EXPECT_FALSE(refused->NextRetryAt);
  EXPECT_EQ(refused->Reason.size(), 200u);

  struct stat st;
  ASSERT_EQ(stat(Blob(k).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_.path() + "/images/index.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& d : std::vector<std::string>{"/images", "/images/blobs", "/images/blobs/" + k.substr(0, 2)}) {
    ASSERT_EQ(stat((dir_.path() + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // Reopening counts the same bytes.
  Open(0);
  EXPECT_EQ(cache_->TotalBytes(), 7);
}

TEST_F(CacheTest, AFileGoneBehindItsBackIsForgotten) {
  const std::string k = Key("https://a.example/x.png");
  ASSERT_OK(cache_->PutOK(k, "u", "image/png", "12345"));
  Entry e = MustGet(k);
  fs::remove(Blob(k));
  auto got = cache_->Read(e);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  auto row = cache_->Get(k);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  EXPECT_EQ(cache_->TotalBytes(), 0);
}

TEST_F(CacheTest, EvictsLeastRecentlyUsedToNinetyPercent) {
  Open(1000);
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    keys.push_back(Key("https://a.example/" + std::to_string(i)));
    ASSERT_OK(cache_->PutOK(keys.back(), "u", "image/png", std::string(200, 'x')));
    clock_.Advance(minutes(1));
  }
  EXPECT_EQ(cache_->TotalBytes(), 1000);
  ASSERT_OK(cache_->PutOK(Key("https://a.example/last"), "u", "image/png", "x"));  // 1001
  EXPECT_LE(cache_->TotalBytes(), 900);
  EXPECT_EQ(cache_->TotalBytes(), 801);
  auto oldest = cache_->Get(keys[0]);
  ASSERT_TRUE(oldest);
  EXPECT_FALSE(*oldest);
  EXPECT_FALSE(fs::exists(Blob(keys[0])));
  EXPECT_TRUE(fs::exists(Blob(keys[1])));
}

// Links already there are read, not written again; a new key beside them
// is still linked, so only the image no message shows becomes an orphan.
TEST_F(CacheTest, RelinkingKeepsLinksAndAddsNewOnes) {
  const std::string a = Key("https://a.example/a"), b = Key("https://a.example/b"), c = Key("https://a.example/c");
  for (const std::string& k : {a, b, c}) ASSERT_OK(cache_->PutOK(k, "u", "image/png", "abc"));
  ASSERT_OK(cache_->LinkEmail("e1", {a}));
  ASSERT_OK(cache_->LinkEmail("e1", {a}));
  ASSERT_OK(cache_->LinkEmail("e1", {a, b}));
  clock_.Advance(hours(24 * 8));
  auto dropped = cache_->DropOrphans(hours(24 * 7));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 1);
  EXPECT_TRUE(*cache_->Get(a));
  EXPECT_TRUE(*cache_->Get(b));
  EXPECT_FALSE(*cache_->Get(c));
}

TEST_F(CacheTest, OrphansExpiryAndReconcile) {
  const std::string linked = Key("https://a.example/linked"), loose = Key("https://a.example/loose"),
                    refused = Key("https://a.example/refused"), missing = Key("https://a.example/missing");
  for (const std::string& k : {linked, loose, missing}) ASSERT_OK(cache_->PutOK(k, "u", "image/png", "abc"));
  ASSERT_TRUE(cache_->PutFailed(refused, "u", "bad_type", true));
  ASSERT_OK(cache_->LinkEmail("e1", {linked, missing}));
  clock_.Advance(hours(24 * 8));
  auto dropped = cache_->DropOrphans(hours(24 * 7));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 2);  // the loose image and the refusal
  ASSERT_TRUE(*cache_->Get(linked));
  EXPECT_FALSE(*cache_->Get(loose));
  EXPECT_FALSE(*cache_->Get(refused));

  // Strays on disk: a file in the wrong shard, temporary files of two ages,
  // and an indexed image whose file is gone.
  const auto old_time = fs::file_time_type::clock::now() - hours(2);
  std::string wrong_shard = dir_.path() + "/images/blobs/zz/" + linked;
  fs::create_directories(fs::path(wrong_shard).parent_path());
  std::ofstream(wrong_shard) << "x";
  fs::last_write_time(wrong_shard, old_time);
  std::string shard = dir_.path() + "/images/blobs/" + linked.substr(0, 2) + "/";
  std::ofstream(shard + ".tmp-young") << "x";
  fs::last_write_time(shard + ".tmp-young", fs::file_time_type::clock::now() - minutes(30));
  std::ofstream(shard + ".tmp-old") << "x";
  fs::last_write_time(shard + ".tmp-old", old_time);
  std::ofstream(shard + "fresh-stray") << "x";  // under 60 s old: spared
  fs::remove(Blob(missing));
  auto fixed = cache_->Reconcile();
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(*fixed, 3);  // the wrong shard, the old temporary file, the row without a file
  EXPECT_FALSE(fs::exists(wrong_shard));
  EXPECT_TRUE(fs::exists(shard + ".tmp-young"));
  EXPECT_FALSE(fs::exists(shard + ".tmp-old"));
  EXPECT_TRUE(fs::exists(shard + "fresh-stray"));
  EXPECT_FALSE(*cache_->Get(missing));
  EXPECT_EQ(cache_->TotalBytes(), 3);

  // Expiry goes by last use, linked or not.
  auto expired = cache_->ExpireIdle(hours(24));
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, 1);
  EXPECT_EQ(cache_->TotalBytes(), 0);

  ASSERT_OK(cache_->MarkEmailDone("e1"));
  EXPECT_TRUE(cache_->EmailDone("e1"));
  ASSERT_OK(cache_->ForgetEmails({"e1"}));
  EXPECT_FALSE(cache_->EmailDone("e1"));
  EXPECT_TRUE(cache_->LinkedEmailIDs("", 10)->empty());
}

}  // namespace
}  // namespace kestiva::server::imageproxy
