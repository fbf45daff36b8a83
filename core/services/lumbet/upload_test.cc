// The upload bound: pages of the last custom tabs go first, built-in tabs
// keep theirs, and a snapshot that cannot fit says so.
#include "core/services/lumbet/upload.h"

#include <gtest/gtest.h>

namespace kestiva::services::lumbet {
namespace {

wire::LumbetTab Tab(const std::string& id, size_t rows) {
  wire::LumbetTab t;
  t.ID = id;
  t.Name = id;
  t.Total = static_cast<int64_t>(rows);
  for (size_t i = 0; i < rows; ++i) {
    wire::LumbetUnreadItem it;
    it.ID = id + std::to_string(i);
    it.Snippet = std::string(100, 's');
    t.Items.push_back(it);
  }
  return t;
}

TEST(LumbetUploadTest, LastCustomTabPagesGoFirst) {
  wire::LumbetSnapshot snap;
  for (int g = 0; g < 2; ++g) {
    wire::LumbetGroup grp;
    grp.ID = g + 1;
    grp.Tabs = {Tab("imbox", 30), Tab("custom.a" + std::to_string(g), 30), Tab("custom.b" + std::to_string(g), 30)};
    snap.Groups.push_back(grp);
  }
  const size_t whole = wire::JSONText(snap).size();
  auto all = FitSnapshot(snap, whole);
  EXPECT_TRUE(all.fits);
  EXPECT_EQ(all.dropped_pages, 0);

  auto one = FitSnapshot(snap, whole - 1);
  EXPECT_TRUE(one.fits);
  EXPECT_EQ(one.dropped_pages, 1);
  EXPECT_EQ(one.json.find("custom.b10"), std::string::npos);  // the last group's last custom tab
  EXPECT_NE(one.json.find("custom.a10"), std::string::npos);
  EXPECT_NE(one.json.find("\"total\":30"), std::string::npos);

  auto none = FitSnapshot(snap, 100);
  EXPECT_FALSE(none.fits);
  EXPECT_EQ(none.dropped_pages, 4);
  EXPECT_NE(none.json.find("imbox29"), std::string::npos);  // built-in pages stay
}

}  // namespace
}  // namespace kestiva::services::lumbet
