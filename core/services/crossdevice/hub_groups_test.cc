// Each group's cloud sync as the settings read it, over a real store.
#include <gtest/gtest.h>

#include "core/services/crossdevice/desktop_fixture_test.h"

namespace kestiva::services::crossdevice {
namespace {

TEST(GroupSyncStatusTest, MarkersCountsAndEachAccountsSwitchesInCreationOrder) {
  ::setenv("KESTIVA_ENCRYPTION_KEY", "groups-test-key", 0);
  testdesk::Desktop d;
  d.Open("7a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d");
  const int64_t second = d.AddAccount("second@example.com");
  ASSERT_OK(db::SetAccountCloudMode(*d.db, second, true));
  ASSERT_OK(db::SetAccountCrossDeviceSync(*d.db, d.account, false));
  db::NewAccountGroup ng;
  ng.Name = "Work";
  auto work = db::CreateAccountGroup(*d.db, ng);
  ASSERT_OK(work);
  ASSERT_OK(d.db->Exec("UPDATE account_groups SET group_uuid = NULL WHERE id = ?", {work->ID}));

  auto info = d.engine->GroupSyncStatus(d.group);
  ASSERT_OK(info);
  EXPECT_TRUE(info->Enabled);
  EXPECT_EQ(info->CloudAccounts, 1);
  ASSERT_EQ(info->Accounts.size(), 2u);
  EXPECT_EQ(info->Accounts[0].Email, "me@example.com");
  EXPECT_FALSE(info->Accounts[0].MetaSync);
  EXPECT_FALSE(info->Accounts[0].Cloud);
  EXPECT_EQ(info->Accounts[1].Email, "second@example.com");
  EXPECT_TRUE(info->Accounts[1].MetaSync);
  EXPECT_TRUE(info->Accounts[1].Cloud);

  auto all = d.engine->GroupSyncStatuses();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  const auto& w = (*all)[0].GroupID == work->ID ? (*all)[0] : (*all)[1];
  EXPECT_FALSE(w.Enabled);
  EXPECT_TRUE(w.Accounts.empty());
  EXPECT_FALSE(w.GroupUUID.empty()) << "a group without a UUID gets one";
  EXPECT_EQ(d.One("SELECT group_uuid FROM account_groups WHERE id = ?", {work->ID}), w.GroupUUID);
  EXPECT_FALSE(d.engine->GroupSyncStatus(work->ID + 100));
}

}  // namespace
}  // namespace kestiva::services::crossdevice
