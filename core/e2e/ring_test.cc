#include "core/e2e/ring.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <fstream>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/log.h"
#include "core/e2e/fake_sealer_test.h"
#include "core/e2e/internal.h"
#include "core/e2e/memory_key_table_test.h"
#include "testing/tempdir.h"

namespace kestiva::e2e {
namespace {

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogWriter([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override { SetLogWriter(nullptr); }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  testing::TempDir tmp_;
  FakeClock clock_;
  FakeSealer sealer_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(RingTest, KeysAreMadeAdvertisedAndErasedOnSchedule) {
  const std::string dir = tmp_.path() + "/epoch";
  auto ring = Ring::Open(dir, &sealer_, &clock_);
  ASSERT_OK(ring);
  auto pub = (*ring)->Public();
  ASSERT_EQ(pub.size(), 1u);
  const uint32_t first = pub[0].Kid;
  EXPECT_GE(first, 1u);
  EXPECT_LT(first, 1u << 31);
  EXPECT_EQ(pub[0].NotAfter, UnixSeconds(clock_.Now()) + 48 * 3600);
  EXPECT_EQ(Files(dir), std::vector<std::string>{std::to_string(first) + ".key"});
  auto kf = ReadKeyFile(dir + "/" + std::to_string(first) + ".key", &sealer_);
  ASSERT_OK(kf);
  EXPECT_EQ(kf->created, UnixSeconds(clock_.Now()));
  EXPECT_EQ(kf->kid, first);

  // A second open loads the key and makes none.
  auto reopened = Ring::Open(dir, &sealer_, &clock_);
  ASSERT_OK(reopened);
  ASSERT_EQ((*reopened)->Public().size(), 1u);
  EXPECT_EQ((*reopened)->Public()[0].Kid, first);
  EXPECT_EQ(*(*reopened)->Lookup(first), kf->key);

  clock_.Advance(std::chrono::hours(24));
  ASSERT_OK((*ring)->Maintain());
  pub = (*ring)->Public();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[0].Kid, first + 1);
  EXPECT_EQ(pub[1].Kid, first);
  EXPECT_EQ(pub[0].NotAfter - pub[1].NotAfter, 24 * 3600);

  clock_.Advance(std::chrono::hours(24) + std::chrono::minutes(14));  // 48 h 14 min after the first
  ASSERT_OK((*ring)->Maintain());
  EXPECT_TRUE((*ring)->Lookup(first));
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_OK((*ring)->Maintain());
  EXPECT_FALSE((*ring)->Lookup(first));
  EXPECT_EQ(Files(dir), (std::vector<std::string>{std::to_string(first + 1) + ".key", std::to_string(first + 2) + ".key"}));
}

// A second process on the same directory follows the one that maintains
// it: it learns each new key, forgets erased and outlived ones, and never
// touches a file itself.
TEST_F(RingTest, AFollowerTakesTheMaintainersKeysAndErasesNothing) {
  const std::string dir = tmp_.path() + "/epoch";
  auto maintainer = Ring::Open(dir, &sealer_, &clock_);
  ASSERT_OK(maintainer);
  auto follower = Ring::Open(dir, &sealer_, &clock_);
  ASSERT_OK(follower);
  const uint32_t first = (*maintainer)->Public()[0].Kid;
  std::ofstream(dir + "/77.key") << "{being written";

  clock_.Advance(std::chrono::hours(24));
  ASSERT_OK((*maintainer)->Maintain());
  ASSERT_OK((*follower)->Reload());
  auto pub = (*follower)->Public();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[0].Kid, first + 1);
  EXPECT_EQ(*(*follower)->Lookup(first + 1), *(*maintainer)->Lookup(first + 1));
  EXPECT_EQ(Files(dir).size(), 3u);  // the unreadable file is the maintainer's to drop

  // Past the erase age the old key goes here even before the maintainer
  // has erased its file.
  clock_.Advance(std::chrono::hours(24) + std::chrono::minutes(15));
  ASSERT_OK((*follower)->Reload());
  EXPECT_FALSE((*follower)->Lookup(first));
  EXPECT_TRUE((*follower)->Lookup(first + 1));

  // A directory that cannot be listed keeps what is held.
  ASSERT_EQ(::rename(dir.c_str(), (dir + ".moved").c_str()), 0);
  EXPECT_FALSE((*follower)->Reload().ok());
  EXPECT_TRUE((*follower)->Lookup(first + 1));
}

std::vector<uint32_t> KidsOf(const Ring& ring) {
  std::vector<uint32_t> out;
  for (const Key& k : ring.Public()) out.push_back(k.Kid);
  std::sort(out.begin(), out.end());
  return out;
}

// Two processes of one address on one table: whichever finds a key due
// makes it, never both, and each serves what the other made once it
// reloads.
TEST_F(RingTest, ProcessesOnOneTableMakeEachKeyOnceAndServeEachOthersKeys) {
  MemoryKeyTable table;
  auto a = Ring::OpenShared(&table, "", &sealer_, &clock_);
  ASSERT_OK(a);
  auto b = Ring::OpenShared(&table, "", &sealer_, &clock_);
  ASSERT_OK(b);
  const uint32_t first = (*a)->Public()[0].Kid;
  EXPECT_EQ(KidsOf(**b), std::vector<uint32_t>{first});
  EXPECT_EQ(*(*b)->Lookup(first), *(*a)->Lookup(first));
  auto rows = table.Rows();
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().created, UnixSeconds(clock_.Now()));
  EXPECT_EQ(rows->front().key.find(std::string_view(*(*a)->Lookup(first))), std::string::npos);  // sealed

  clock_.Advance(std::chrono::hours(24));
  std::thread at_a([&] { EXPECT_OK((*a)->Maintain()); });
  std::thread at_b([&] { EXPECT_OK((*b)->Maintain()); });
  at_a.join();
  at_b.join();
  EXPECT_EQ(table.Kids(), (std::vector<uint32_t>{first, first + 1}));
  ASSERT_OK((*a)->Reload());
  ASSERT_OK((*b)->Reload());
  EXPECT_EQ((*a)->Public()[0].Kid, first + 1);
  EXPECT_EQ(*(*b)->Lookup(first + 1), *(*a)->Lookup(first + 1));

  // The one that erases is whichever maintains; the other drops the key
  // when it reloads.
  clock_.Advance(std::chrono::hours(24) + std::chrono::minutes(15));
  ASSERT_OK((*b)->Maintain());
  EXPECT_EQ(table.Kids(), (std::vector<uint32_t>{first + 1, first + 2}));
  EXPECT_TRUE((*a)->Lookup(first));
  ASSERT_OK((*a)->Reload());
  EXPECT_FALSE((*a)->Lookup(first));
  EXPECT_EQ(KidsOf(**a), KidsOf(**b));

  // While the table cannot be reached, the held keys stay and a due key is
  // reported as not persisted.
  table.down = true;
  clock_.Advance(std::chrono::hours(24));
  Error err = (*a)->Maintain();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("e2e: persist epoch key"), std::string::npos) << err.Message();
  EXPECT_FALSE((*a)->Reload().ok());
  EXPECT_TRUE((*a)->Lookup(first + 2));
}

// A hub that kept its ring in files moves it into the table once: the keys
// devices fetched still open, no new key is due for them, and the files
// go. A table that already holds keys takes no file in.
TEST_F(RingTest, ATableWithoutKeysTakesTheRingFilesInOnce) {
  const std::string dir = tmp_.path() + "/epoch";
  auto files = Ring::Open(dir, &sealer_, &clock_);
  ASSERT_OK(files);
  const uint32_t kid = (*files)->Public()[0].Kid;
  ASSERT_OK(WriteKeyFile(dir + "/9.key", std::string(32, 'o'), UnixSeconds(clock_.Now()) - 49 * 3600, 9, &sealer_));
  std::ofstream(dir + "/10.key.tmp") << "partial";

  MemoryKeyTable table;
  auto shared = Ring::OpenShared(&table, dir, &sealer_, &clock_);
  ASSERT_OK(shared);
  EXPECT_EQ(table.Kids(), std::vector<uint32_t>{kid});  // the outlived key stays out
  EXPECT_EQ(*(*shared)->Lookup(kid), *(*files)->Lookup(kid));
  EXPECT_EQ(Files(dir), std::vector<std::string>{"10.key.tmp"});

  ASSERT_OK(WriteKeyFile(dir + "/5.key", std::string(32, 'n'), UnixSeconds(clock_.Now()), 5, &sealer_));
  auto later = Ring::OpenShared(&table, dir, &sealer_, &clock_);
  ASSERT_OK(later);
  EXPECT_EQ(KidsOf(**later), std::vector<uint32_t>{kid});
  EXPECT_EQ(Files(dir), std::vector<std::string>{"10.key.tmp"});
}

TEST_F(RingTest, ASharedRingDropsRowsThatDoNotOpenAndNeedsASealer) {
  MemoryKeyTable table;
  table.Put({7, "not sealed by this vault", UnixSeconds(clock_.Now())});
  table.Put({8, *sealer_.Seal(std::string(31, 'k')), UnixSeconds(clock_.Now())});
  auto ring = Ring::OpenShared(&table, "", &sealer_, &clock_);
  ASSERT_OK(ring);
  const std::string log = Log();
  EXPECT_NE(log.find("e2e: dropping unreadable epoch key 7: "), std::string::npos) << log;
  EXPECT_NE(log.find("e2e: dropping bad epoch key 8: "), std::string::npos) << log;
  const auto kids = table.Kids();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(KidsOf(**ring), kids);

  auto unsealed = Ring::OpenShared(&table, "", nullptr, &clock_);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(table.Kids(), kids);
}

TEST_F(RingTest, TheKeyIdWrapsPastTheLargestToOne) {
  const std::string dir = tmp_.path() + "/epoch";
  ASSERT_OK(MakePrivateDir(dir));
  ASSERT_OK(WriteKeyFile(dir + "/4294967295.key", std::string(32, 'k'), UnixSeconds(clock_.Now()), 4294967295u, nullptr));
  auto ring = Ring::Open(dir, nullptr, &clock_);
  ASSERT_OK(ring);
  clock_.Advance(std::chrono::hours(25));
  ASSERT_OK((*ring)->Maintain());
  EXPECT_EQ((*ring)->Public()[0].Kid, 1u);
}

TEST_F(RingTest, BadFilesAreLoggedAndErasedAndTemporaryFilesLeftAlone) {
  const std::string dir = tmp_.path() + "/epoch";
  ASSERT_OK(MakePrivateDir(dir));
  std::ofstream(dir + "/1.key") << "{broken";
  ASSERT_OK(WriteKeyFile(dir + "/2.key", std::string(31, 'k'), UnixSeconds(clock_.Now()), 2, nullptr));
  ASSERT_OK(WriteKeyFile(dir + "/3.key", std::string(32, 'k'), UnixSeconds(clock_.Now()), 3, &sealer_));
  ASSERT_OK(WriteKeyFile(dir + "/4.key", std::string(32, 'k'), 0, 4, nullptr));  // no "created": erased at once
  std::ofstream(dir + "/5.key.tmp") << "partial";
  auto ring = Ring::Open(dir, nullptr, &clock_);
  ASSERT_OK(ring);
  const std::string log = Log();
  EXPECT_NE(log.find("e2e: dropping unreadable epoch key 1.key: e2e: " + dir + "/1.key: "), std::string::npos) << log;
  EXPECT_NE(log.find("e2e: dropping bad epoch key 2.key: "), std::string::npos) << log;
  EXPECT_NE(log.find("e2e: dropping unreadable epoch key 3.key: e2e: " + dir + "/3.key is sealed but no sealer is configured"),
            std::string::npos)
      << log;
  auto pub = (*ring)->Public();
  ASSERT_EQ(pub.size(), 1u);  // every stored key went, so a new one was made
  EXPECT_FALSE((*ring)->Lookup(4));
  std::vector<std::string> want{std::to_string(pub[0].Kid) + ".key", "5.key.tmp"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Files(dir), want);
}

TEST_F(RingTest, InMemoryRingWritesNothingAndMaintenanceLoopFollowsTheClock) {
  auto ring = Ring::Open("", nullptr, &clock_);
  ASSERT_OK(ring);
  EXPECT_TRUE(Files(tmp_.path()).empty());
  auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock_));
  std::thread loop([&, c = ctx] { (*ring)->Run(c, std::chrono::minutes(15)); });
  for (int tick = 0; tick < 4 * 24; ++tick) {
    clock_.BlockUntilPending(1);
    clock_.Advance(std::chrono::minutes(15));
  }
  clock_.BlockUntilPending(1);
  EXPECT_EQ((*ring)->Public().size(), 2u);
  cancel();
  loop.join();
}

}  // namespace
}  // namespace kestiva::e2e
