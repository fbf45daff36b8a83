#include "core/e2e/shared_identity.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/assert_ok.h"
#include "core/e2e/fake_sealer_test.h"
#include "core/e2e/internal.h"
#include "core/e2e/memory_key_table_test.h"
#include "testing/tempdir.h"

namespace kestiva::e2e {
namespace {

class SharedIdentityTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  FakeSealer sealer_;
  MemoryKeyTable table_;
  const TimePoint now_ = TimePoint(std::chrono::seconds(1800000000));
};

// A hub that kept its identity in files moves it into the table with the
// rotation statement that vouches for it; every other process then serves
// that identity, and a rotation in the table is vouched for by it.
TEST_F(SharedIdentityTest, TheFilesIdentityMovesInOnceAndRotatesInTheTable) {
  const std::string files = tmp_.path() + "/files";
  auto pinned = LoadOrCreateIdentity(files, &sealer_);
  ASSERT_OK(pinned);
  auto current = RotateIdentity(files, &sealer_, now_);
  ASSERT_OK(current);

  auto moved = LoadOrCreateSharedIdentity(table_, files, &sealer_, now_);
  ASSERT_OK(moved);
  EXPECT_EQ(moved->identity.Public(), current->Public());
  ASSERT_TRUE(moved->rotation);
  EXPECT_EQ(moved->rotation->Prev, pinned->Public());
  EXPECT_EQ(table_.Kids(), (std::vector<uint32_t>{0, 1}));
  auto rows = table_.Rows();
  ASSERT_OK(rows);
  EXPECT_EQ(rows->front().key.find(std::string_view(current->Seed())), std::string::npos);  // sealed
  // The files stay as they were: the embedded store can still run here.
  auto filed = ReadKeyFile(files + "/identity.key", &sealer_);
  ASSERT_OK(filed);
  EXPECT_EQ(filed->key, current->Seed());

  // Another process, whose directory holds nothing: the table's identity,
  // and identity.pub for the hub's own commands.
  const std::string other = tmp_.path() + "/other";
  auto there = LoadOrCreateSharedIdentity(table_, other, &sealer_, now_);
  ASSERT_OK(there);
  EXPECT_EQ(there->identity.Public(), current->Public());
  EXPECT_EQ(*ReadIdentityPub(other), current->Public());

  auto next = RotateSharedIdentity(table_, other, &sealer_, now_ + std::chrono::hours(1));
  ASSERT_OK(next);
  EXPECT_NE(next->Public(), current->Public());
  EXPECT_EQ(*ReadIdentityPub(other), next->Public());
  auto after = LoadOrCreateSharedIdentity(table_, files, &sealer_, now_ + std::chrono::hours(2));
  ASSERT_OK(after);
  EXPECT_EQ(after->identity.Public(), next->Public());
  ASSERT_TRUE(after->rotation);
  EXPECT_EQ(after->rotation->Prev, current->Public());
  // The statement lapses after its 30 days.
  auto late = LoadOrCreateSharedIdentity(table_, files, &sealer_, now_ + std::chrono::hours(24 * 31));
  ASSERT_OK(late);
  EXPECT_FALSE(late->rotation);
}

// Processes that start at once on an empty table end up with one identity.
TEST_F(SharedIdentityTest, ProcessesStartingAtOnceMakeOneIdentity) {
  std::string pubs[4];
  std::vector<std::thread> starts;
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&, i] {
      auto got = LoadOrCreateSharedIdentity(table_, tmp_.path() + "/p" + std::to_string(i), &sealer_, now_);
      EXPECT_OK(got);
      if (got) pubs[i] = got->identity.Public();
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(table_.Kids(), std::vector<uint32_t>{0});
  for (const std::string& p : pubs) EXPECT_EQ(p, pubs[0]);
}

// A stored identity that does not open is never replaced by a new one:
// that would cut off every paired device.
TEST_F(SharedIdentityTest, AStoredIdentityThatDoesNotOpenFailsAndStays) {
  table_.Put({0, "sealed under another vault key", 1});
  for (Sealer* sealer : {static_cast<Sealer*>(&sealer_), static_cast<Sealer*>(nullptr)}) {
    EXPECT_FALSE(LoadOrCreateSharedIdentity(table_, tmp_.path(), sealer, now_));
    EXPECT_FALSE(RotateSharedIdentity(table_, tmp_.path(), sealer, now_));
  }
  auto rows = table_.Rows();
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().key, "sealed under another vault key");
}

}  // namespace
}  // namespace kestiva::e2e
