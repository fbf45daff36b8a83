/*
 * Checks the disk cache, the mapping of hub answers, the shared fetch and the warm-up limits
 * against real files in a temporary directory. The fixture builds its caches over one directory,
 * so a second cache made in the same test acts like a restart: its counters begin empty and the
 * files are already there. Files are planted by hand or through put(), then given a chosen age,
 * and the checks look at the directory as well as at return values. Date-dependent mapping and
 * warm-up checks use a fixed time, which makes waits and day limits exact.
 */
#include "core/services/hubimages/hubimages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/imageprivacy/imageprivacy.h"
#include "testing/tempdir.h"

namespace kestiva::services::hubimages {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

// The length is passed because the bytes contain zeros; without it the string would stop after the
// first 8.
const std::string kPNG("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);

// WarmUpLimits writes these same addresses into its HTML, so Key(i) is the key expected for image
// i there.
std::string Key(int i) { return imageprivacy::KeyOf("https://a.example/" + std::to_string(i)); }

// Has to run after the last write to the file, since a write sets the time again.
void Age(const std::string& path, TimePoint at) {
  fs::last_write_time(path, ToFileTime(at));
}

class HubImageCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<HubImageCache> Cache() {
    return std::make_shared<HubImageCache>([this] { return dir_.path() + "/hub-images"; });
  }
  // Plants a file without put(), so malformed content can reach get(). The path repeats the
  // cache's layout, a folder named by the first two characters of the key, and must follow if
  // path() changes.
  std::string Write(const std::string& key, std::string_view content) {
    std::string p = dir_.path() + "/hub-images/" + key.substr(0, 2) + "/" + key;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  kestiva::testing::TempDir dir_{"hubimages"};
};

// The type's length limit is tested on both sides: "image/" is 6 bytes, so 122 more make 128, a
// hit, and 123 make 129, a miss. A complete header with no image bytes after it is a miss too.
TEST_F(HubImageCacheTest, FilesMustBeWhole) {
  auto cache = Cache();
  struct Case {
    const char* name;
    std::string content;
    bool hit;
  } cases[] = {
      {"good", "KSIMG1 image/png\n" + kPNG, true},
      {"other magic", "KSIMG2 image/png\n" + kPNG, false},
      {"text type", "KSIMG1 text/plain\n" + kPNG, false},
      {"type of 128 bytes", "KSIMG1 image/" + std::string(122, 'x') + "\n" + kPNG, true},
      {"type of 129 bytes", "KSIMG1 image/" + std::string(123, 'x') + "\n" + kPNG, false},
      {"nothing after the line feed", "KSIMG1 image/png\n", false},
      {"no type", "KSIMG1 \n" + kPNG, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A separate key per case keeps the planted files apart, so a hit cannot come from an earlier
    // case.
    Write(Key(int(i)), cases[i].content);
    auto hit = cache->get(Key(int(i)));
    EXPECT_EQ(hit.has_value(), cases[i].hit) << cases[i].name;
    if (hit && cases[i].hit) {
      EXPECT_EQ(hit->Bytes, kPNG) << cases[i].name;
    }
  }
  // An upper-case key is rejected, not folded: path() gives "" and put() must create no folder for
  // it.
  std::string upper = Key(0);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(cache->path(upper), "");
  EXPECT_EQ(cache->path(Key(0).substr(0, 63)), "");
  cache->put(upper, "image/png", kPNG);
  EXPECT_FALSE(fs::exists(dir_.path() + "/hub-images/" + upper.substr(0, 2)));
  // No root: off.
  HubImageCache off([] { return std::string(); });
  off.put(Key(0), "image/png", kPNG);
  EXPECT_FALSE(off.get(Key(0)));
}

// Ages lie just past or just inside a limit: 31 days against 30, 2 hours against 1 for temporary
// files, and 61 and 59 minutes around the age from which a hit renews a file's time.
TEST_F(HubImageCacheTest, UseAgeAndBound) {
  const TimePoint now = RealClock().Now();
  std::string old_file = Write(Key(1), "KSIMG1 image/png\n" + kPNG);
  Age(old_file, now - hours(24 * 31));
  std::string shard = fs::path(old_file).parent_path().string();
  std::ofstream(shard + "/.tmp-old") << "x";
  Age(shard + "/.tmp-old", now - hours(2));
  std::ofstream(shard + "/.tmp-new") << "x";
  std::string touched = Write(Key(2), "KSIMG1 image/png\n" + kPNG);
  Age(touched, now - minutes(61));
  std::string kept = Write(Key(3), "KSIMG1 image/png\n" + kPNG);
  Age(kept, now - minutes(59));

  auto cache = Cache();
  ASSERT_TRUE(cache->get(Key(2)));
  ASSERT_TRUE(cache->get(Key(3)));
  // A hit counts as use, but the 59-minute file keeps its old time, which spares a write for files
  // read often.
  EXPECT_GT(fs::last_write_time(touched), ToFileTime(now - minutes(1)));
  EXPECT_LT(fs::last_write_time(kept), ToFileTime(now - minutes(58)));

  // The first write of a run walks the cache.
  cache->put(Key(4), "image/png", kPNG);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(shard + "/.tmp-old"));
  EXPECT_TRUE(fs::exists(shard + "/.tmp-new"));
  // The sum includes the surviving one-byte .tmp-new, so total() has to count temporary files as
  // well.
  int64_t sum = 0;
  for (auto& f : fs::recursive_directory_iterator(dir_.path() + "/hub-images")) {
    if (f.is_regular_file()) sum += int64_t(f.file_size());
  }
  EXPECT_EQ(cache->total(), sum);
  EXPECT_EQ(fs::status(cache->path(Key(4))).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Over the bound: oldest first, down to 80 %.
  const int64_t file_size = int64_t(std::string("KSIMG1 image/png\n").size() + kPNG.size());
  // A file is 17 + 16 = 33 bytes, so the bound is 330 and 80 % of it is 264. The 100 bytes left
  // from above plus seven puts make 331, which passes the bound and starts the trimming.
  cache->SetBoundForTesting(file_size * 10);
  for (int i = 10; i < 20; ++i) {
    cache->put(Key(i), "image/png", kPNG);
    // put() leaves the current time on the file. Backdating from 30 minutes for i = 10 to 21
    // minutes for i = 19 gives eviction a clear order.
    Age(cache->path(Key(i)), now - minutes(40 - i));
  }
  EXPECT_LE(cache->total(), file_size * 10);
  EXPECT_TRUE(fs::exists(cache->path(Key(19))));
  EXPECT_FALSE(fs::exists(cache->path(Key(10))));
}

TEST(MapHubImageAnswer, Statuses) {
  // This is 22:13:20 GMT on 14 November 2023, so the 22:14:20 in "busy, a date" is 60 s ahead.
  const TimePoint now = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    const char* name;
    int status;
    std::string type, retry, body;
    HubImage want;
  } cases[] = {
      {"png as octet-stream", 200, "application/octet-stream", "", kPNG, {200, DataURL("image/png", kPNG), 0, ""}},
      {"declared image type", 200, "Image/GIF; x=1", "", "GIF89a", {200, DataURL("image/gif", "GIF89a"), 0, ""}},
      {"html", 200, "text/html", "", "<html>", {410, "", 0, "bad_type"}},
      {"empty", 200, "image/png", "", "", {410, "", 0, "too_large"}},
      {"over 12 MiB", 200, "image/png", "", kPNG + std::string(kMaxHubImageBytes, 'x'), {410, "", 0, "too_large"}},
      {"tracker", 410, "", "", R"({"error":"tracker"})", {410, "", 0, "tracker"}},
      {"refused", 410, "", "", R"({"error":"refused","reason":"too_large"})", {410, "", 0, "too_large"}},
      {"410 not json", 410, "", "", "gone", {410, "", 0, ""}},
      {"busy, 900 s", 502, "", "900", "", {502, "", 300, ""}},
      {"busy, -5", 503, "", "-5", "", {502, "", 5, ""}},
      {"busy, no header", 429, "", "", "", {502, "", 5, ""}},
      {"busy, a date", 503, "", "Tue, 14 Nov 2023 22:14:20 GMT", "", {502, "", 60, ""}},
      {"off", 501, "", "", "", {501, "", 0, ""}},
      {"not found", 404, "", "", "", {404, "", 0, ""}},
      {"no route", 405, "", "", "", {404, "", 0, ""}},
      {"teapot", 418, "", "", "", {502, "", 5, ""}},
      {"reauth", 409, "", "", R"({"error":"reauth_required"})", {502, "", 5, ""}},
  };
  for (const Case& c : cases) {
    HubImageRaw got = MapHubImageAnswer(c.status, c.type, c.retry, c.body, now);
    // The comparison covers all four fields, so a stray reason or wait fails a case just as a
    // wrong status does.
    EXPECT_EQ(got.Image, c.want) << c.name << ": " << got.Image.Status << " " << got.Image.Reason;
  }
  // Three date spellings are accepted: 20 s ahead gives 20, 20 s past gives 0, and a year ahead is
  // cut to 300. "1.5" is no whole number and falls back to 5.
  for (auto [v, want] : {std::pair{"0", 0}, std::pair{" 12 ", 12}, std::pair{"1.5", 5}, std::pair{"", 5},
                         std::pair{"Tuesday, 14-Nov-23 22:13:40 GMT", 20}, std::pair{"Tue Nov 14 22:13:00 2023", 0},
                         std::pair{"Tue, 14 Nov 2024 22:13:20 GMT", 300}}) {
    EXPECT_EQ(RetryAfterSeconds(v, now), want) << v;
  }
}

TEST_F(HubImageCacheTest, OneHubFetchPerImageAndTheDiskAfterwards) {
  std::atomic<int> fetches{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto fetch = [&](const std::string&, const std::string&, const std::string& key) {
    ++fetches;
    // Keeps the first fetch open so that the other threads can join it. Once the gate is set,
    // later fetches pass straight through.
    open.wait();
    if (key == Key(2)) return MapHubImageAnswer(502, "", "", "", RealClock().Now());
    return MapHubImageAnswer(200, "application/octet-stream", "", kPNG, RealClock().Now());
  };
  auto loader = std::make_unique<HubImageLoader>(Cache(), fetch);
  std::vector<std::future<HubImage>> calls;
  for (int i = 0; i < 10; ++i) {
    // launch::async is required: a deferred task would not start before get(), and the loop below
    // would spin forever.
    calls.push_back(std::async(std::launch::async, [&] { return loader->Load("Me@x", "<m@x>", Key(1), true); }));
  }
  while (fetches.load() == 0) std::this_thread::yield();
  gate.set_value();
  for (auto& c : calls) EXPECT_EQ(c.get(), (HubImage{200, DataURL("image/png", kPNG), 0, ""}));
  // Another loader (a restart) reads the disk.
  loader = std::make_unique<HubImageLoader>(Cache(), fetch);
  EXPECT_EQ(loader->Load("me@x", "<m@x>", Key(1), false).Status, 200);
  // A failure is not remembered.
  EXPECT_EQ(loader->Load("me@x", "<m@x>", Key(2), true).Status, 502);
  EXPECT_EQ(loader->Load("me@x", "<m@x>", Key(2), true).Status, 502);
  EXPECT_FALSE(fs::exists(loader->cache().path(Key(2))));
  // One fetch for Key(1) despite ten callers and a second loader, and two for Key(2), whose 502
  // left no file.
  EXPECT_EQ(fetches.load(), 3);
  // The account is compared without regard to case, the Message-ID exactly.
  EXPECT_EQ(HubImageFlightID("ME@x", "<m@x>", "k"), HubImageFlightID("me@x", "<m@x>", "k"));
  EXPECT_NE(HubImageFlightID("me@x", "<m@x>", "k"), HubImageFlightID("me@x", "<M@x>", "k"));
}

TEST_F(HubImageCacheTest, WarmUpLimits) {
  const TimePoint now = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_TRUE(HubImageWarmEligible("2023-10-05T22:13:20Z", now));   // 40 days
  EXPECT_FALSE(HubImageWarmEligible("2023-10-04T22:13:20Z", now));  // 41 days
  EXPECT_TRUE(HubImageWarmEligible("2024-01-01T00:00:00Z", now));   // the future
  EXPECT_FALSE(HubImageWarmEligible("yesterday", now));
  std::string html;
  for (int i = 0; i < 60; ++i) html += "<img src=\"https://a.example/" + std::to_string(i) + "\" width=50 height=50>";
  html += "<img srcset=\"https://a.example/s.png 2x\" width=50 height=50><img src=\"https://t.example/o.gif\" width=1 height=1>";
  auto cache = Cache();
  cache->put(Key(0), "image/png", kPNG);
  auto keys = HubImageWarmKeys(imageprivacy::Analyze(html), *cache);
  // Key(0) is on disk already, so the first 40 uncached images are 1 to 40.
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys.front(), Key(1));  // the cached one is left out
  EXPECT_EQ(keys.back(), Key(40));
  WarmedSet warmed;
  EXPECT_TRUE(warmed.Add("e0"));
  EXPECT_FALSE(warmed.Add("e0"));
  // With e0 this fills the set to 2048 ids. The next new id clears it, which is why e0 counts as
  // new again at the end.
  for (int i = 1; i < 2048; ++i) warmed.Add("e" + std::to_string(i));
  EXPECT_TRUE(warmed.Add("e2048"));  // the 2049th empties the set first
  EXPECT_TRUE(warmed.Add("e0"));
}

}  // namespace
}  // namespace kestiva::services::hubimages
